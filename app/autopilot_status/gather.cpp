// Building a report: everything is read afresh, nothing is written, and whatever cannot be
// learned is left absent.
#include <chrono>
#include <exception>
#include <string_view>

#include "app/autopilot_status/report.hpp"
#include "app/autopilot/git/repo.hpp"
#include "app/registry/registry.hpp"
#include "app/daemon/client/daemon.hpp"
#include "app/guard/policy.hpp"
#include "app/persist/datadir.hpp"
#include "app/persist/lock.hpp"
#include "app/persist/namespace.hpp"
#include "support/env.hpp"

namespace lorimet::autopilot_status {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// The whole exchange with the daemon, answer body included: a daemon that trickles its answer
// must not hold up `autopilot status` or `doctor`.
constexpr std::chrono::milliseconds kDaemonLimit{5000};

std::string namespace_for(const fs::path& root) {
  // A value that is not UTF-8 counts as unset; one that breaks the rules gives the fallback.
  const auto resolved = persist::namespace_::resolve(std::nullopt, support::env::text("LORIMET_NAMESPACE"), root);
  return resolved ? resolved->name : std::string(persist::namespace_::kFallback);
}

// `relative` ("/"-separated, as the registry writes it) joined onto `root` one piece at a time,
// so that no piece can replace the root.
fs::path below(const fs::path& root, std::string_view relative) {
  fs::path out = root;
  while (true) {
    const std::size_t slash = relative.find('/');
    const std::string_view piece = relative.substr(0, slash);
    if (!piece.empty()) out /= fs::path(std::string(piece));
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return out;
}

void gather_clients(const fs::path& root, Report& r) {
  for (const registry::Client& client : registry::all()) {
    if (!client.hooks) {
      r.unverified_clients.push_back(client.display);
      continue;
    }
    r.clients.push_back(ClientHooksState{
        .display = client.display,
        .id = client.id,
        .file = client.hooks->project_local,
        .hooks = clients::hooks::installed(below(root, client.hooks->project_local)),
    });
  }
}

// The daemon's `status` view of the namespace, asked only of a daemon that already owns the
// data directory; none at the first step that fails.
std::optional<json::Value> daemon_view(const fs::path& root, const std::optional<fs::path>& data_dir,
                                       const std::string& ns) {
  const auto dir = persist::datadir::choose(data_dir);
  if (!dir) return std::nullopt;
  const auto owner = persist::lock::owner(dir->path);
  if (!owner || !owner->port) return std::nullopt;
  const auto daemon = daemon::client::Daemon::create(*owner);
  if (!daemon) return std::nullopt;

  json::Value body = json::Value::object();
  body["action"] = "status";
  body["namespace"] = ns;
  // With `repo` the daemon checks for orphans first. The branches sent include those checked out
  // before their first commit, and an incomplete listing goes as null, so a branch missing from
  // it is never taken for one git deleted.
  if (const auto repo = autopilot::git::Repo::open(root)) {
    body["repo"] = repo->key();
    const autopilot::git::Branches listing = repo->live_branches();
    body["git_branches"] = listing.complete ? json::Value(listing.names) : json::Value(nullptr);
  }
  auto answer = daemon->post_all_within("/autopilot", body, kDaemonLimit);
  if (!answer || answer->status != 200) return std::nullopt;
  return std::move(answer->value);
}

}  // namespace

Report report(const fs::path& root, const std::optional<fs::path>& data_dir) {
  Report r;
  r.root = root;
  // Each step stands alone: a failure inside one (memory, the registry) leaves its part empty.
  try {
    r.namespace_ = namespace_for(root);
  } catch (const std::exception&) {
    r.namespace_ = std::string(persist::namespace_::kFallback);
  }
  try {
    gather_clients(root, r);
  } catch (const std::exception&) {
  }
  try {
    r.file = autopilot::config::read(root);
  } catch (const std::exception& e) {
    r.file = autopilot::config::Unusable{e.what()};
  }
  r.policy_allows = guard::policy::allows(guard::policy::Feature::Autopilot);
  try {
    r.daemon = daemon_view(root, data_dir, r.namespace_);
  } catch (const std::exception&) {
    r.daemon.reset();
  }
  return r;
}

}  // namespace lorimet::autopilot_status
