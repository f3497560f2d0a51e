/*
 * Works out and checks the namespace that prefixes a project's keys. `resolve` takes the
 * --namespace value first and LORIMET_NAMESPACE second, each trimmed of white space and checked by
 * `validate`; a bad one fails with a suggestion built by `sanitise`. When neither gives a name,
 * `detect` sanitises the last component of the nearest directory holding `.git`, found by
 * `repository_root` walking up through `parent`, or else of the directory itself, and ends at
 * kFallback. `prefix` then joins a namespace and a kind into a key prefix.
 */
#include "app/persist/namespace.hpp"

#include <vector>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace lorimet::persist::namespace_ {
namespace {

// `validate` counts this limit in Unicode scalars, while `sanitise` counts it in bytes, which is
// the same there because its output is ASCII only.
constexpr std::size_t kMaxLength = 64;

// Takes a char32_t so that `sanitise` can test decoded characters and `validate` can test single
// bytes against the same set.
bool allowed(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'.' || c == U'_' ||
         c == U'-';
}

// Characters that may not begin or end a name; `_` may, so "_x_" is valid.
bool edge(char c) { return c == '.' || c == '-'; }

// Path components as owned texts (see support::fs::path_components).
std::vector<std::string> components(const std::string& s) {
  std::vector<std::string> out;
  for (std::string_view piece : support::fs::path_components(s)) out.emplace_back(piece);
  return out;
}

// The path without its last component; nullopt at a root or when nothing is left.
std::optional<std::string> parent(const std::string& s) {
  std::vector<std::string> comps = components(s);
  if (comps.empty() || comps.back() == "/") return std::nullopt;
  comps.pop_back();
  std::string out;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i > 0 && out != "/") out += '/';
    out += comps[i];
  }
  return out;
}

}  // namespace

std::string_view text(Source s) {
  switch (s) {
    case Source::Flag: return "from --namespace";
    case Source::Environment: return "from LORIMET_NAMESPACE";
    case Source::Repository: return "from the repository's directory name";
    case Source::Directory: return "from the working directory's name";
    case Source::Fallback: return "nothing better could be worked out";
  }
  return "nothing better could be worked out";
}

// The checks run in this order, so an over-long name reports its length even when it also holds
// bad characters.
std::optional<std::string_view> validate(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (support::unicode::scalar_count(name) > kMaxLength) return "it is longer than 64 characters";
  for (char c : name) {
    // Any byte of a non-ASCII character is outside the allowed set, like the character itself.
    if (!allowed(static_cast<unsigned char>(c))) {
      return "only lowercase letters, digits, `.`, `_` and `-` are allowed";
    }
  }
  if (edge(name.front()) || edge(name.back())) return "it may not start or end with `.` or `-`";
  return std::nullopt;
}

// Each run of characters outside the set, `-` included, becomes a single `-`, and none is added at
// the start: "My Repo!" becomes "my-repo-" and then "my-repo". Text that does not decode leaves
// `out` empty, which gives nullopt. Runs of `.` are kept as they are.
std::optional<std::string> sanitise(std::string_view text) {
  const std::string lower = support::unicode::to_lower(text);
  const std::optional<std::u32string> chars = support::unicode::decode(lower);
  std::string out;
  if (chars) {
    for (char32_t c : *chars) {
      if (c != U'-' && allowed(c)) {
        out += static_cast<char>(c);
      } else if (!out.empty() && out.back() != '-') {
        out += '-';
      }
    }
  }
  auto trim_edges = [&out] {
    while (!out.empty() && edge(out.back())) out.pop_back();
    std::size_t lead = 0;
    while (lead < out.size() && edge(out[lead])) ++lead;
    out.erase(0, lead);
  };
  trim_edges();
  // Cutting to 64 bytes can leave a `.` or `-` at the end, so the edges are trimmed a second time.
  if (out.size() > kMaxLength) out.resize(kMaxLength);  // all ASCII now: bytes are characters
  trim_edges();
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> repository_root(const std::filesystem::path& dir) {
  std::optional<std::string> current = dir.native();
  while (current) {
    std::error_code ec;
    // An error while checking for `.git` counts as not found, and the walk moves on to the parent.
    if (std::filesystem::exists(std::filesystem::path(*current) / ".git", ec) && !ec) {
      return std::filesystem::path(*current);
    }
    current = parent(*current);
  }
  return std::nullopt;
}

Resolved detect(const std::filesystem::path& dir) {
  Resolved result{std::string(kFallback), Source::Fallback};
  std::filesystem::path base = dir;
  Source source = Source::Directory;
  if (std::optional<std::filesystem::path> root = repository_root(dir)) {
    base = *root;
    source = Source::Repository;
  }
  const std::vector<std::string> comps = components(base.native());
  if (comps.empty()) return result;
  const std::string& last = comps.back();
  // A root, ".", ".." or a last component that is not valid UTF-8 names no project, so the
  // fallback is used.
  if (last == "/" || last == "." || last == ".." || !support::unicode::valid_utf8(last)) return result;
  if (std::optional<std::string> name = sanitise(last)) return Resolved{std::move(*name), source};
  return result;
}

// A flag that is empty after trimming counts as absent, so a flag of only white space lets
// LORIMET_NAMESPACE or the directory decide.
std::expected<Resolved, std::string> resolve(std::optional<std::string_view> flag,
                                             std::optional<std::string_view> env_value,
                                             const std::filesystem::path& cwd) {
  std::string candidate;
  std::string_view label;
  Source source = Source::Flag;
  if (flag) candidate = support::unicode::trim_white_space(*flag);
  if (!candidate.empty()) {
    label = "--namespace";
  } else {
    if (env_value) candidate = support::unicode::trim_white_space(*env_value);
    if (candidate.empty()) return detect(cwd);
    label = "LORIMET_NAMESPACE";
    source = Source::Environment;
  }
  if (std::optional<std::string_view> reason = validate(candidate)) {
    // The suggestion is only advice; when sanitising leaves nothing, "default" is offered instead.
    const std::string suggestion = sanitise(candidate).value_or(std::string(kFallback));
    return std::unexpected(fmt::format("{} `{}` is not a usable namespace: {}. Something like `{}` would be.",
                                       label, candidate, *reason, suggestion));
  }
  // A given name is only trimmed, never otherwise changed, so it must already be valid.
  return Resolved{std::move(candidate), source};
}

std::optional<std::string> refusal(std::string_view name) {
  if (auto problem = validate(name))
    return fmt::format("`namespace` `{}` is not usable: {}", name, *problem);
  return std::nullopt;
}

// prefix("proj", "kv") gives "proj:kv:".
std::string prefix(std::string_view ns, std::string_view kind) {
  return fmt::format("{}:{}:", ns, kind);
}

}  // namespace lorimet::persist::namespace_
