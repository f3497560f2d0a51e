#pragma once
// Where the registry's paths lead: the scope a registration is made for, the operating system a
// path is chosen for, the home directory and the path variables ($HOME, $APPDATA,
// $LOCALAPPDATA, $XDG_CONFIG_HOME, $XDG_DATA_HOME) that registry paths are written with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorimet::registry {

// User or project scope. A struct around the choice so that it can parse itself.
struct Scope {
  enum Kind : std::uint8_t { User, Project };
  Kind kind;

  constexpr Scope(Kind k) : kind(k) {}  // NOLINT: Scope::User reads as a Scope
  // ASCII case folded: "user" and "project"; anything else (the empty text too) is none.
  // Callers word the refusal.
  static std::optional<Scope> parse(std::string_view text);
  // "user" or "project": the first word of the per-system path keys.
  std::string_view name() const;

  friend constexpr bool operator==(Scope, Scope) = default;
};

// The operating system a registry path is chosen for.
enum class Os : std::uint8_t { Linux, Macos, Windows };
// This machine.
inline constexpr Os kThisOs = Os::Linux;
// "linux", "macos" or "windows": the last word of the per-system path keys.
std::string_view os_name(Os os);

// The home directory the registry's user paths hang from: LORIMET_HOME when it is set and not
// empty; else HOME when set and not empty; else the password database's entry for this user;
// else none. LORIMET_HOME set to the empty text counts as no home directory at all (the paths
// would otherwise hang from the root), and HOME set to the empty text as unset. Bytes that are
// not UTF-8 are replaced by U+FFFD.
std::optional<std::string> home_dir();

// The values of the path variables used to expand registry paths.
struct Vars {
  std::string home;
  std::string appdata;
  std::string localappdata;
  std::string xdg_config_home;
  std::string xdg_data_home;

  // Every variable derived from `home` by the system's convention: trailing "/" and "\"
  // stripped, then AppData/Roaming, AppData/Local, .config and .local/share below it, joined by
  // "\" on Windows and "/" elsewhere.
  static Vars for_home(std::string_view home, Os os);
  // for_home for this machine, with APPDATA, LOCALAPPDATA, XDG_CONFIG_HOME and XDG_DATA_HOME
  // taken from the environment when set to non-empty UTF-8 text, unless LORIMET_HOME is set
  // (to anything, the empty text included): then nothing comes from the environment.
  static Vars here(std::string_view home);

  // `path` with every $XDG_CONFIG_HOME, then $XDG_DATA_HOME, $LOCALAPPDATA, $APPDATA and $HOME
  // replaced by its value (plain text replacement, in that order), then every "/" and "\"
  // turned into the system's separator. Empty parts stay. Never fails.
  std::string expand(std::string_view path, Os os) const;

  bool operator==(const Vars&) const = default;
};

}  // namespace lorimet::registry
