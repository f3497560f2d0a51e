#pragma once
// What ends every blocked step of the demo at once: the interrupt, which pauses wait on and
// which stops a tool call in flight (a support::stop_signals::Watch triggers it on SIGINT,
// SIGTERM and SIGHUP).
#include <chrono>
#include <condition_variable>
#include <set>

#include "app/proxy/upstream.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::demo {

// Set by a signal (through a watcher thread) and waited on by pauses; a tool call in flight is
// stopped through the session it was registered with.
class Interrupt {
 public:
  void trigger();
  bool triggered() const;
  // Sleeps `ms`, or less when triggered: whether it was.
  bool sleep(std::chrono::milliseconds ms);
  // Until triggered.
  void wait();

  // A session whose calls a trigger stops, for as long as this lives.
  class Watch {
   public:
    Watch(Interrupt& interrupt, proxy::Upstream& session);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    Interrupt& interrupt_;
    proxy::Upstream& session_;
  };

 private:
  mutable support::Mutex mu_;
  std::condition_variable cv_;
  bool triggered_ GUARDED_BY(mu_) = false;
  std::set<proxy::Upstream*> sessions_ GUARDED_BY(mu_);
};

}  // namespace lorimet::demo
