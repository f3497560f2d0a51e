#pragma once
// The directory of live tool sessions: every MCP session the daemon serves, listed weakly in the
// order the sessions were made. Autopilot finds through it the sessions a request names (a
// client in a namespace, or one MCP session id), and settling moves every session off a fork
// that is gone. Held by the process-wide shared state.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/thread_safety.hpp"

namespace lorimet::tools::dispatch {

class Session;

class Directory {
 public:
  // Drops the sessions that have ended, then lists `session` last. Never keeps it alive.
  void add(std::weak_ptr<Session> session);
  // The sessions still alive, in the order they were added; drops the ended ones.
  std::vector<std::shared_ptr<Session>> live();
  // The first live session whose MCP session id is `id`.
  std::shared_ptr<Session> by_id(std::string_view id);
  // The live sessions of client `client` (a registry id) in namespace `ns`, in directory order:
  // a session counts when its namespace is `ns` and its writer name shows as the client's
  // display name. A session whose client never named itself is never among them.
  std::vector<std::shared_ptr<Session>> of(std::string_view client, std::string_view ns);

 private:
  // The directory's lock is held only while the list is pruned, appended to or copied out, never
  // while a session is used.
  support::Mutex mutex_;
  std::vector<std::weak_ptr<Session>> sessions_ GUARDED_BY(mutex_);
};

// The display name the sessions of the client with registry id `id` go by: the registry's, or,
// for an id the registry does not know, the id shown as a writer name would be.
std::string display_of_client(std::string_view id);

}  // namespace lorimet::tools::dispatch
