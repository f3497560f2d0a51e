/*
 * Builds a task's store key from its namespace and id, and gives the wall clock's reading and its
 * fixed debug text.
 */
#include "app/board/board.hpp"

namespace lorimet::board {

// Reserves the exact length, six being ":task:", so one allocation suffices; namespace "web" and
// id "7" give "web:task:7".
std::string task_key(std::string_view ns, std::string_view task_id) {
  std::string key;
  key.reserve(ns.size() + task_id.size() + 6);
  key.append(ns).append(":task:").append(task_id);
  return key;
}

Time SystemClock::now() const { return std::chrono::system_clock::now(); }

std::string SystemClock::debug() const { return "SystemClock"; }

}  // namespace lorimet::board
