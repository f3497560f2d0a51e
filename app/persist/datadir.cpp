/*
 * Picks the data directory a process works in, or explains in words why none could be picked.
 * here_with and choose_with take the policy outcome, an environment and a working directory as
 * arguments, so each rule can be driven with made-up inputs. here() and choose() pass the real
 * ones, read at call time. choose_with hands over to here_with when the policy pins nothing and no
 * --data-dir was given. Every failure comes back as a NoDataDir whose text() renders its reason.
 */
#include "app/persist/datadir.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace lorimet::persist::datadir {
namespace {

constexpr std::string_view kDataDirVar = "LORIMET_DATA_DIR";
constexpr std::string_view kForbidVar = "LORIMET_FORBID_PER_USER_DATA_DIR";

std::string shown(const std::filesystem::path& p) { return support::unicode::lossy_utf8(p.native()); }

}  // namespace

std::string_view text(Source s) {
  switch (s) {
    case Source::Policy: return "policy";
    case Source::Option: return "option";
    case Source::Environment: return "environment";
    case Source::Project: return "project";
    case Source::PerUser: return "per-user";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
  // back to the per-user word.
  return "per-user";
}

std::string NoDataDir::text() const {
  struct Visitor {
    std::string operator()(const Nowhere&) const {
      return fmt::format("cannot work out where to keep data; set {}", kDataDirVar);
    }
    std::string operator()(const PerUserForbidden& f) const {
      return fmt::format(
          "refusing to use the real per-user data directory {}.\n         {} is set, which tests "
          "do so that a test which          forgets to choose a directory fails here instead of "
          "writing into          somebody's own store. Set {} to a temporary directory.",
          shown(f.path), kForbidVar, kDataDirVar);
    }
    std::string operator()(const Pinned& p) const {
      return fmt::format(
          "the machine policy pins the data directory to {}, so {} cannot be used. Drop "
          "--data-dir and {}: memory for every user on this machine is kept where the policy "
          "says, and only an administrator can change that.",
          p.pinned, p.requested, kDataDirVar);
    }
    // A policy that could not be read reports its own error's text unchanged.
    std::string operator()(const PolicyUnreadable& u) const { return u.error.text(); }
  };
  return std::visit(Visitor{}, reason);
}

std::optional<std::filesystem::path> per_user_dir(const Env& env) {
  // The XDG base directory rules: a relative XDG_DATA_HOME is invalid and ignored.
  if (std::optional<std::string> xdg = env.get("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "lorimet";
  }
  std::optional<std::string> home = env.get("HOME");
  // USERPROFILE is consulted only when HOME is unset; with neither, the caller reports Nowhere.
  if (!home) home = env.get("USERPROFILE");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share" / "lorimet";
}

Choice here_with(const guard::policy::Outcome& policy, const Env& env, const std::filesystem::path& cwd) {
  if (!policy) return std::unexpected(NoDataDir{PolicyUnreadable{policy.error()}});
  if (policy->data_dir) return DataDir{policy->data_dir->path, Source::Policy};
  // The variable's text is taken as it stands, relative or not, and is not checked to exist.
  if (std::optional<std::string> dir = env.get(kDataDirVar)) return DataDir{*dir, Source::Environment};
  const std::filesystem::path project = cwd / ".lorimet";
  std::error_code ec;
  // An error from the check, such as a permission failure, counts as no project directory, so the
  // search goes on.
  if (std::filesystem::is_directory(project, ec) && !ec) return DataDir{project, Source::Project};
  std::optional<std::filesystem::path> per_user = per_user_dir(env);
  if (!per_user) return std::unexpected(NoDataDir{Nowhere{}});
  // The forbid variable matters only once every earlier rule has failed, so a test that names a
  // directory is never refused here.
  if (env.is_set(kForbidVar)) return std::unexpected(NoDataDir{PerUserForbidden{*per_user}});
  return DataDir{*per_user, Source::PerUser};
}

Choice choose_with(const guard::policy::Outcome& policy, const Env& env, const std::filesystem::path& cwd,
                   const std::optional<std::filesystem::path>& requested) {
  if (!policy) return std::unexpected(NoDataDir{PolicyUnreadable{policy.error()}});
  if (!policy->data_dir) {
    if (requested) return DataDir{*requested, Source::Option};
    return here_with(policy, env, cwd);
  }
  const std::string& pin = policy->data_dir->path;
  // A missing request, or one same_path equates with the pin, yields the pin: pin /srv/l and
  // --data-dir /srv//l/ agree. Any other request is refused and names both paths.
  if (!requested || same_path(*requested, pin)) return DataDir{pin, Source::Policy};
  return std::unexpected(NoDataDir{Pinned{pin, shown(*requested)}});
}

namespace {
std::filesystem::path working_directory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // An unreadable current directory becomes "." so the project check still runs relative to the
  // process.
  if (ec) return ".";
  return cwd;
}
}  // namespace

Choice here() {
  return here_with(guard::policy::outcome(), RealEnv{}, working_directory());
}

Choice choose(const std::optional<std::filesystem::path>& requested) {
  return choose_with(guard::policy::outcome(), RealEnv{}, working_directory(), requested);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Identical native bytes settle the common case before both paths are split into components.
  return a.native() == b.native() || support::fs::path_components(a.native()) == support::fs::path_components(b.native());
}

}  // namespace lorimet::persist::datadir
