/*
 * Keeps weak references to live sessions, in the order they were added, behind a mutex. `add` and
 * `live` drop ended sessions while they hold the lock. `by_id` and `of` work on the copy that
 * `live` returns, so no session is used while the lock is held. `of` compares each session's
 * writer, through `registry::display_for_writer`, with the name `display_of_client` gives for the
 * requested client.
 */
#include "app/tools/directory.hpp"

#include <string>
#include <utility>

#include "app/registry/registry.hpp"
#include "app/tools/session.hpp"

namespace lorimet::tools::dispatch {

namespace {

void prune(std::vector<std::weak_ptr<Session>>& sessions) {
  std::erase_if(sessions, [](const std::weak_ptr<Session>& weak) { return weak.expired(); });
}

}  // namespace

// An unknown id gets the same rendering as a writer name, so `of` can still match sessions whose
// writer is that id.
std::string display_of_client(std::string_view id) {
  if (auto client = registry::find(id)) return std::move(client->display);
  return registry::display_for_writer(id);
}

void Directory::add(std::weak_ptr<Session> session) {
  support::Lock lock(mutex_);
  prune(sessions_);
  sessions_.push_back(std::move(session));
}

// One pass both prunes the ended sessions and copies out strong references to the others.
std::vector<std::shared_ptr<Session>> Directory::live() {
  std::vector<std::shared_ptr<Session>> out;
  support::Lock lock(mutex_);
  std::erase_if(sessions_, [&](const std::weak_ptr<Session>& weak) {
    auto strong = weak.lock();
    if (!strong) return true;
    out.push_back(std::move(strong));
    return false;
  });
  return out;
}

std::shared_ptr<Session> Directory::by_id(std::string_view id) {
  for (auto& session : live())
    if (session->who().second == id) return session;
  return nullptr;
}

std::vector<std::shared_ptr<Session>> Directory::of(std::string_view client, std::string_view ns) {
  // Computed once, then compared with each session's writer display name; a session with no writer
  // is skipped.
  const std::string wanted = display_of_client(client);
  std::vector<std::shared_ptr<Session>> out;
  for (auto& session : live()) {
    if (session->namespace_() != ns) continue;
    const auto writer = session->writer();
    if (!writer || registry::display_for_writer(*writer) != wanted) continue;
    out.push_back(std::move(session));
  }
  return out;
}

}  // namespace lorimet::tools::dispatch
