#pragma once
// Project namespaces: the short name under which a project's keys live in the shared store.
//
// A namespace is 1 to 64 characters from a-z, 0-9, `.`, `_` and `-`, neither starting nor
// ending with `.` or `-`. It comes from --namespace, else LORIMET_NAMESPACE (both checked, never
// altered), else the git repository's or working directory's name (made valid), else "default".
//
// (`namespace` is a keyword, hence the trailing underscore.)
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lorimet::persist::namespace_ {

inline constexpr std::string_view kFallback = "default";

enum class Source { Flag, Environment, Repository, Directory, Fallback };
// "from --namespace", "from LORIMET_NAMESPACE", ..., "nothing better could be worked out"
std::string_view text(Source s);

struct Resolved {
  std::string name;
  Source source = Source::Fallback;
  bool operator==(const Resolved&) const = default;
};

// nullopt when `name` is a valid namespace, otherwise the reason it is not.
std::optional<std::string_view> validate(std::string_view name);
// The refusal of a namespace named by an argument: "`namespace` `{name}` is not usable: {why}",
// or nothing when the name is usable.
std::optional<std::string> refusal(std::string_view name);
// A valid namespace made from any text, or nullopt when nothing usable remains.
std::optional<std::string> sanitise(std::string_view text);
// The nearest of `dir` and its ancestors that holds an entry named `.git` (file or directory).
// The walk follows the given path's own components; nothing is made absolute.
std::optional<std::filesystem::path> repository_root(const std::filesystem::path& dir);
// The namespace worked out from a directory; never fails (ends at "default").
Resolved detect(const std::filesystem::path& dir);
// The namespace from the --namespace value, LORIMET_NAMESPACE's value (both optional) and the
// working directory; an error text when a given name breaks the rules.
[[nodiscard]]
std::expected<Resolved, std::string> resolve(std::optional<std::string_view> flag,
                                             std::optional<std::string_view> env_value,
                                             const std::filesystem::path& cwd);
// "ns:kind:"
std::string prefix(std::string_view ns, std::string_view kind);

}  // namespace lorimet::persist::namespace_
