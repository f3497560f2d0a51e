#include "support/child_groups.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "support/stop_signals.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::support::child_groups {

namespace {

// The signals that end a command: SIGINT, SIGTERM and SIGHUP.
using stop_signals::kSignals;

// Room for this many groups at once; a run beyond them is not stopped by a signal (it still
// has its own time limit). No command of ours runs nearly as many.
constexpr std::size_t kSlots = 256;
// How long the handler waits for a spawn in progress to register, and for the leaders it
// killed to end, before it ends the process all the same.
constexpr long kHandlerWaitNs = 2'000'000'000;

// What the handler reads: plain atomics, nothing that takes a lock.
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::array<std::atomic<pid_t>, kSlots> g_groups{};  // 0: a free slot
std::atomic<int> g_spawning{0};   // threads between a spawn and its registration
std::atomic<int> g_ending{0};     // the signal ending the process, once the handler took over
std::atomic<bool> g_armed{false};  // some run is alive (the handler is not a leftover)
std::atomic<pid_t> g_owner{0};     // the process that installed the handler

// The dispositions, changed only by the first and the last run.
struct Dispositions {
  Mutex mu;
  int runs GUARDED_BY(mu) = 0;
  std::array<bool, 3> ours GUARDED_BY(mu){};  // the handler was put in place for this signal
};

// Never destroyed: a run may end while the process exits.
Dispositions& dispositions() {
  static Dispositions* const d = new Dispositions;
  return *d;
}

long long now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void nap() {
  const timespec t{0, 5'000'000};
  ::nanosleep(&t, nullptr);
}

[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

extern "C" void on_ending_signal(int signo) {
  const int saved = errno;
  // A handler left behind (someone kept it and put it back after the last run), or inherited
  // through a fork: no group of ours to stop.
  if (!g_armed.load() || ::getpid() != g_owner.load()) {
    stop_signals::end_by(signo);  // what it would have done without us
    errno = saved;
    return;
  }
  // One handler does the work; a signal on another thread meanwhile waits for it to end us.
  int none = 0;
  if (!g_ending.compare_exchange_strong(none, signo)) wait_for_the_end();
  const long long until = now_ns() + kHandlerWaitNs;
  // A spawn in progress registers its group first (or, seeing the end, spawns nothing).
  while (g_spawning.load() > 0 && now_ns() < until) nap();
  std::array<pid_t, kSlots> killed{};
  std::size_t count = 0;
  for (auto& slot : g_groups) {
    const pid_t group = slot.load();
    if (group <= 0) continue;
    ::kill(-group, SIGKILL);
    killed[count++] = group;
  }
  // Their runs wait for the end without reaping (forget), so each leader is reaped here.
  for (;;) {
    std::size_t left = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (killed[i] == 0) continue;
      int status = 0;
      const pid_t r = ::waitpid(killed[i], &status, WNOHANG);
      if (r == killed[i] || (r < 0 && errno != EINTR))
        killed[i] = 0;
      else
        ++left;
    }
    if (left == 0 || now_ns() >= until) break;
    nap();
  }
  ::_exit(128 + signo);
}

// fork() copies none of the runs: the child starts with the defaults back and no group.
void before_fork() NO_THREAD_SAFETY_ANALYSIS { dispositions().mu.lock(); }
void after_fork_parent() NO_THREAD_SAFETY_ANALYSIS { dispositions().mu.unlock(); }
void after_fork_child() NO_THREAD_SAFETY_ANALYSIS {
  Dispositions& d = dispositions();
  g_armed.store(false);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (!d.ours[i]) continue;
    d.ours[i] = false;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(kSignals[i], &dfl, nullptr);
  }
  d.runs = 0;
  for (auto& slot : g_groups) slot.store(0);
  g_spawning.store(0);
  g_ending.store(0);
  d.mu.unlock();
}

bool is_ours(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == on_ending_signal;
}

}  // namespace

Running::Running() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
  Dispositions& d = dispositions();
  Lock lock(d.mu);
  if (d.runs++ > 0) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction now {};
    if (::sigaction(kSignals[i], nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
    struct sigaction ours {};
    ours.sa_handler = on_ending_signal;
    sigemptyset(&ours.sa_mask);
    for (int s : kSignals) sigaddset(&ours.sa_mask, s);
    d.ours[i] = ::sigaction(kSignals[i], &ours, nullptr) == 0;
  }
  g_owner.store(::getpid());
  g_armed.store(true);
}

Running::~Running() {
  Dispositions& d = dispositions();
  Lock lock(d.mu);
  if (--d.runs > 0) return;
  g_armed.store(false);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (!d.ours[i]) continue;
    d.ours[i] = false;
    struct sigaction now {};
    if (::sigaction(kSignals[i], nullptr, &now) != 0 || !is_ours(now)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(kSignals[i], &dfl, nullptr);
  }
}

std::expected<pid_t, int> start(const std::function<std::expected<pid_t, int>()>& spawn) {
  // Held off on this thread and counted as spawning for as long as this lives, even when the
  // spawn throws.
  struct Spawning {
    sigset_t previous;
    Spawning() {
      sigset_t three;
      sigemptyset(&three);
      for (int s : kSignals) sigaddset(&three, s);
      ::pthread_sigmask(SIG_BLOCK, &three, &previous);
      g_spawning.fetch_add(1);
    }
    ~Spawning() {
      g_spawning.fetch_sub(1);
      // A signal that came meanwhile is handled here, with the group registered.
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    Spawning(const Spawning&) = delete;
    Spawning& operator=(const Spawning&) = delete;
  };
  {
    const Spawning spawning;
    // Either the handler sees this spawn in progress and waits for its registration, or this
    // sees the process ending and starts nothing (both atomics are sequentially consistent).
    if (g_ending.load() == 0) {
      auto pid = spawn();
      if (pid) {
        for (auto& slot : g_groups) {
          pid_t free = 0;
          if (slot.compare_exchange_strong(free, *pid)) break;
        }
      }
      return pid;
    }
  }
  wait_for_the_end();
}

void forget(pid_t group) {
  for (auto& slot : g_groups) {
    pid_t held = group;
    if (slot.compare_exchange_strong(held, 0)) break;
  }
  // Either the handler no longer sees the group, or this sees the process ending and leaves
  // the leader to the handler.
  if (g_ending.load() != 0) wait_for_the_end();
}

}  // namespace lorimet::support::child_groups
