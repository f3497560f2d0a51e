#pragma once
// The access log: per branch, the sequence at which each key was last read. Fed only while a
// memory budget is set; eviction scores use it to spare recently read entries.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace lorimet_core::access {

// Key -> sequence of its last read on one branch.
using BranchAccess = std::map<std::string, std::uint64_t, std::less<>>;

// Two levels of mutex, always taken outer first: the outer one over the branch map is held
// while a branch's log is locked and changed.
class AccessLog {
 public:
  // Notes every key as read at `seq` (replacing what was there, even a larger value). An empty
  // list creates no log.
  void record(std::string_view branch, std::uint64_t seq, std::span<const std::string> keys);
  void record(std::string_view branch, std::uint64_t seq, std::string_view key);
  // A copy of the branch's log (empty when it has none).
  BranchAccess snapshot(std::string_view branch) const;
  // Gives `to` a copy of `from`'s log, replacing any log under that name; nothing when the
  // source log is empty.
  void fork(std::string_view from, std::string_view to);
  // Drops the entries of the branch's log whose key fails `keep`.
  void retain(std::string_view branch, const std::function<bool(std::string_view)>& keep);
  // Drops the branch's whole log.
  void forget(std::string_view branch);

 private:
  struct Log {
    std::mutex mu;
    BranchAccess seqs;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Log>, std::less<>> logs_;
};

}  // namespace lorimet_core::access
