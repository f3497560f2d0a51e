#include "app/launch/host.hpp"

#include <mutex>
#include <utility>

namespace lorimet::launch {

namespace {

// Guards host_slot()'s value. Both are function-local statics, which the thread-safety
// analysis cannot name, so this stays a plain std::mutex.
std::mutex& host_mutex() {
  static std::mutex m;
  return m;
}

std::optional<Host>& host_slot() {
  static std::optional<Host> slot;
  return slot;
}

}  // namespace

void record_host(Host host) {
  std::lock_guard lock(host_mutex());
  host_slot() = std::move(host);
}

std::optional<Host> recorded_host() {
  std::lock_guard lock(host_mutex());
  return host_slot();
}

}  // namespace lorimet::launch
