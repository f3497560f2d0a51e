/*
 * Directory keeps weak references to sessions under one mutex: add appends one, and live turns
 * each into a strong reference, in insertion order.
 */
#include "app/autopilot/engine.hpp"

#include <utility>
#include <vector>

namespace lorimet::autopilot::engine {

void Directory::add(std::weak_ptr<tools::dispatch::Session> session) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(std::move(session));
}

std::vector<std::shared_ptr<tools::dispatch::Session>> Directory::live() {
  std::vector<std::shared_ptr<tools::dispatch::Session>> out;
  std::lock_guard lock(mutex_);
  // One pass under the lock both collects the live sessions and erases expired ones.
  std::erase_if(sessions_, [&](const std::weak_ptr<tools::dispatch::Session>& weak) {
    auto strong = weak.lock();
    if (!strong) return true;
    out.push_back(std::move(strong));
    return false;
  });
  return out;
}

}  // namespace lorimet::autopilot::engine
