#pragma once
// Threads that one owner starts and joins: finished ones are joined as new ones start, the
// rest by join_all (and at the latest by the destructor). Not thread-safe itself: the owner
// starts and joins from one thread at a time.
#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <utility>

namespace lorimet::proxy {

class Threads {
 public:
  Threads() = default;
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads() { join_all(); }

  // Runs `work` on a new thread; false when no thread could be started.
  template <class F>
  bool start(F&& work) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      running_.push_back(Entry{std::thread([done, work = std::forward<F>(work)]() mutable {
                                 work();
                                 done->store(true);
                               }),
                               done});
      return true;
    } catch (...) {
      return false;
    }
  }

  void join_all() {
    for (auto& e : running_)
      if (e.thread.joinable()) e.thread.join();
    running_.clear();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap() {
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::list<Entry> running_;
};

}  // namespace lorimet::proxy
