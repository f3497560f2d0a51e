#include "support/reaper.hpp"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "support/thread_safety.hpp"

namespace lorimet::support::reaper {

namespace {

// A child without a process descriptor (none could be had) is looked at this often.
constexpr int kSweepMs = 100;

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

struct State {
  Mutex mu;
  std::condition_variable reaped;  // after every reap
  // Handed over, not reaped yet: id → process descriptor (none when it could not be had).
  std::map<pid_t, OwnedFd> children GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;  // the reaper thread is alive
  OwnedFd wake GUARDED_BY(mu);  // eventfd: tells the thread its set of children changed
};

// Never destroyed: the thread may still wait while the process exits.
State& state() {
  static State* const s = new State;
  return *s;
}

// fork() copies the state but not the thread: the child starts with no children of ours (the
// ones listed are its parent's) and no reaper running. The lock is taken before the fork and let
// go after it, in another function: the analysis is off for these three.
void before_fork() NO_THREAD_SAFETY_ANALYSIS { state().mu.lock(); }
void after_fork_parent() NO_THREAD_SAFETY_ANALYSIS { state().mu.unlock(); }
void after_fork_child() NO_THREAD_SAFETY_ANALYSIS {
  State& s = state();
  s.children.clear();  // closes their descriptors
  s.running = false;
  s.wake.reset();
  // Waiters of the parent do not exist here.
  new (&s.reaped) std::condition_variable;
  s.mu.unlock();
}

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
}

// Reaps every listed child that has ended. A child someone else reaped (or that was never
// ours) is forgotten the same way.
void sweep(State& s) REQUIRES(s.mu) {
  bool any = false;
  for (auto it = s.children.begin(); it != s.children.end();) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(it->first, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == it->first || (r < 0 && errno == ECHILD)) {
      it = s.children.erase(it);  // closes its descriptor
      any = true;
    } else {
      ++it;
    }
  }
  if (any) s.reaped.notify_all();
}

// The reaper thread: sleeps until a child ends or the set changes, reaps, and ends once no
// child is left.
void run() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are for the host's own threads
  State& s = state();
  Lock lock(s.mu);
  std::vector<pollfd> fds;
  for (;;) {
    sweep(s);
    if (s.children.empty()) {
      s.running = false;
      return;
    }
    fds.clear();
    fds.push_back({s.wake.get(), POLLIN, 0});
    bool blind = false;  // a child without a descriptor: look again after a while
    for (const auto& [pid, fd] : s.children) {
      if (fd)
        fds.push_back({fd.get(), POLLIN, 0});
      else
        blind = true;
    }
    lock.unlock();
    const int ready = ::poll(fds.data(), fds.size(), blind ? kSweepMs : -1);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(fds[0].fd, &count, sizeof count);
    }
    lock.lock();
  }
}

}  // namespace

void adopt(pid_t child) {
  if (child <= 0) return;
  install_fork_handlers();
  State& s = state();
  Lock lock(s.mu);
  if (s.children.contains(child)) return;
  if (!s.wake) s.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  OwnedFd fd(pidfd_open(child));
  if (!fd && errno == ESRCH) return;  // reaped already
  s.children.emplace(child, std::move(fd));
  if (s.running) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.wake.get(), &one, sizeof one);
    return;
  }
  try {
    std::thread(run).detach();
    s.running = true;
  } catch (...) {
    // No thread to be had: reap what has ended now; the next hand-over tries again.
    sweep(s);
  }
}

bool adopted(pid_t pid) {
  State& s = state();
  Lock lock(s.mu);
  return s.children.contains(pid);
}

Watch::Watch(pid_t pid) : pid_(pid) {
  if (pid_ <= 0) return;
  fd_.reset(pidfd_open(pid_));
  if (!fd_ && errno == ESRCH) pid_ = 0;  // gone already
}

Watch::~Watch() = default;

bool Watch::wait_gone(Clock::time_point deadline) {
  if (pid_ <= 0) return true;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (fd_) {
      pollfd p{fd_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) break;  // cannot watch: go by the reaper alone
    } else {
      // No descriptor: ask every few milliseconds (a zombie still answers; ours gets reaped).
      if (::kill(pid_, 0) != 0 && errno == ESRCH) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (Clock::now() >= deadline) return false;
  }
  State& s = state();
  Lock lock(s.mu);
  return s.reaped.wait_until(lock.held(), deadline,
                             [&]() REQUIRES(s.mu) { return !s.children.contains(pid_); });
}

}  // namespace lorimet::support::reaper
