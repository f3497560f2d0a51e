#pragma once
// Folds a store's history in the background, off the writers' path: whenever a write takes some
// branch's head past its retention window by the margin (checked ten times a second; within
// kMinBetween of the last fold's end only once a branch is a whole retention past its window),
// and once more when asked to finish (the daemon's stop). Nothing runs with a retention of 0,
// nor once the store takes no more writes (Store::refusing(): a fold there could only fail).
// A fold that failed and left the store refusing is not tried again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/persist/store.hpp"
#include "core/db.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::persist {

class Folder {
 public:
  // Told of each fold that failed (the store goes on; the fold is tried again when due, after
  // retry_after).
  using Notice = std::function<void(const std::string&)>;

  Folder(lorimet::core::db::Db db, std::shared_ptr<Store> store, Notice notice);
  ~Folder();  // stops the thread (without the last fold finish() makes)
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Stops the thread and folds once more whatever lies before the windows (unless the store
  // takes no more writes).
  void finish();

  // How far past its window a branch goes before a fold: a tenth of the retention, and at
  // least 1,000 commits.
  static std::uint64_t margin(std::uint64_t retention) {
    return retention / 10 > 1000 ? retention / 10 : 1000;
  }
  // A fold costs about what the windows hold and holds writers for a moment: under a stream of
  // writers fast enough to pass the margin again at once, folds are spaced by this much, unless
  // a branch gets a whole retention past its window (so what is held stays bounded).
  static constexpr std::chrono::milliseconds kMinBetween{1000};
  // A fold that failed (a full disk, say) is tried again this soon, then twice as late each
  // time it fails again, up to kLongestRetry; a fold that succeeds starts this over. The log
  // grows while folds fail, so the first retries come soon.
  static constexpr std::chrono::milliseconds kFirstRetry{1000};
  static constexpr std::chrono::milliseconds kLongestRetry{10000};
  // The wait after a failure, given the wait after the one before (zero: none failed before).
  static std::chrono::milliseconds retry_after(std::chrono::milliseconds previous) {
    if (previous.count() <= 0) return kFirstRetry;
    return previous >= kLongestRetry / 2 ? kLongestRetry : previous * 2;
  }
  // Whether to fold now, `since` the last fold ended.
  static bool due(const lorimet::core::db::Db& db, std::uint64_t retention,
                  std::chrono::steady_clock::duration since) {
    if (!db.fold_due(retention, margin(retention))) return false;
    return since >= kMinBetween || db.fold_due(retention, retention);
  }

 private:
  void run();
  void stop();

  lorimet::core::db::Db db_;
  std::shared_ptr<Store> store_;
  Notice notice_;
  support::Mutex mu_;
  std::condition_variable cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace lorimet::persist
