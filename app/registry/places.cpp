/*
 * Resolves where the registry's paths point: it parses scopes, names operating systems, finds the
 * home directory, builds the path variables and expands paths written with them. home_dir supplies
 * the home that Vars::for_home and Vars::here derive the variables from. Vars::expand substitutes
 * those values into a ClientFile path or a client's detection directories. path_for prefers a
 * per-system key over the general user or project path, and path_here and detect_dirs_here always
 * expand for kThisOs.
 */
#include "app/registry/places.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/registry/records.hpp"
#include "support/env.hpp"
#include "support/unicode.hpp"

namespace lorimet::registry {

namespace {

char separator(Os os) { return os == Os::Windows ? '\\' : '/'; }

// The password database's home for this user, when it names one.
std::optional<std::string> password_home() {
  // sysconf returns -1 when the system sets no limit, so a non-positive answer falls back to a
  // 16384-byte buffer.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. Doubling stops at 1 MiB: 16384 doubles six times to
    // 1048576, and a further ERANGE then fails the size test and falls through to the none branch.
    if (err == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A lookup error, no entry for this uid, or an entry with a null or empty directory all give
    // none, so home_dir then reports no home at all.
    if (err != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return support::unicode::lossy_utf8(entry.pw_dir);
  }
}

// The search resumes just past the inserted text, so a replacement that itself contains `from` is
// not scanned again and cannot loop.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Only ASCII A–Z is folded, so "USER" and "Project" parse, while any other byte must already match
// exactly.
std::optional<Scope> Scope::parse(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "user") return Scope::User;
  if (lower == "project") return Scope::Project;
  return std::nullopt;
}

std::string_view Scope::name() const { return kind == User ? "user" : "project"; }

std::string_view os_name(Os os) {
  switch (os) {
    case Os::Linux: return "linux";
    case Os::Macos: return "macos";
    case Os::Windows: return "windows";
  }
  // Reached only for a value outside the three enumerators, which is then named as Linux.
  return "linux";
}

std::optional<std::string> home_dir() {
  // A set LORIMET_HOME wins even when it is empty. The empty case returns none here instead of
  // falling through to HOME.
  if (const char* home = std::getenv("LORIMET_HOME")) {
    if (home[0] == '\0') return std::nullopt;
    return support::unicode::lossy_utf8(home);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return support::unicode::lossy_utf8(home);
  }
  return password_home();
}

Vars Vars::for_home(std::string_view home, Os os) {
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
  const char sep = separator(os);
  Vars v;
  v.home = std::string(home);
  // For home "/home/a" on Linux this gives "/home/a/AppData/Roaming", and xdg_data_home becomes
  // "/home/a/.local/share".
  v.appdata = v.home + sep + "AppData" + sep + "Roaming";
  v.localappdata = v.home + sep + "AppData" + sep + "Local";
  v.xdg_config_home = v.home + sep + ".config";
  v.xdg_data_home = v.home + sep + ".local" + sep + "share";
  return v;
}

Vars Vars::here(std::string_view home) {
  Vars v = for_home(home, kThisOs);
  const support::env::RealEnv env;
  // With LORIMET_HOME set, every variable stays derived from that home, so none of the real
  // environment's directories leak in.
  if (env.is_set("LORIMET_HOME")) return v;
  for (auto [name, value] : {std::pair{"APPDATA", &v.appdata},
                             std::pair{"LOCALAPPDATA", &v.localappdata},
                             std::pair{"XDG_CONFIG_HOME", &v.xdg_config_home},
                             std::pair{"XDG_DATA_HOME", &v.xdg_data_home}}) {
    // Only variables for which env.get yields a value override the derived ones; the rest keep
    // their for_home values.
    if (auto set = env.get(name)) *value = std::move(*set);
  }
  return v;
}

std::string Vars::expand(std::string_view path, Os os) const {
  std::string out(path);
  // Replacement is sequential, so a value substituted earlier is itself expanded by the later
  // steps. For example, an xdg_config_home of "$HOME/cfg" ends with the home in place of "$HOME".
  replace_all(out, "$XDG_CONFIG_HOME", xdg_config_home);
  replace_all(out, "$XDG_DATA_HOME", xdg_data_home);
  replace_all(out, "$LOCALAPPDATA", localappdata);
  replace_all(out, "$APPDATA", appdata);
  replace_all(out, "$HOME", home);
  const char sep = separator(os);
  // Separators are normalised after substitution, so substituted values follow the target system
  // as well. On Windows, "$HOME/.x" with home "C:\Users\a" becomes "C:\Users\a\.x".
  for (char& c : out) {
    if (c == '/' || c == '\\') c = sep;
  }
  return out;
}

std::optional<std::string> ClientFile::path_for(Scope scope, Os os, const Vars& vars) const {
  // The key joins scope and system, for example "user_macos" or "project_windows".
  const std::string key = std::string(scope.name()) + "_" + std::string(os_name(os));
  if (const toml::node* per_system = other_keys.get(key)) {
    // A per-system key whose value is not a string is ignored, and the general path is used
    // instead.
    if (const auto* s = per_system->as_string()) return vars.expand(s->get(), os);
  }
  const std::optional<std::string>& general = scope == Scope::User ? user : project;
  if (!general) return std::nullopt;
  return vars.expand(*general, os);
}

std::optional<std::string> ClientFile::path_here(Scope scope, std::string_view home) const {
  return path_for(scope, kThisOs, Vars::here(home));
}

std::vector<std::string> OneOrMany::list() const {
  // A monostate, the absent key, falls through both checks and yields the empty list.
  if (const auto* one = std::get_if<std::string>(&value)) return {*one};
  if (const auto* many = std::get_if<std::vector<std::string>>(&value)) return *many;
  return {};
}

std::vector<std::string> Client::detect_dirs_here(const Vars& vars) const {
  std::vector<std::string> out = detect_dirs.list();
  // Each directory is expanded for kThisOs, whatever system the variables were built for.
  for (std::string& dir : out) dir = vars.expand(dir, kThisOs);
  return out;
}

}  // namespace lorimet::registry
