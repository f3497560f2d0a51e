#include "support/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "support/thread_safety.hpp"

namespace lorimet::support::stop_signals {

namespace {

// What the handler reads: plain atomics, nothing that takes a lock.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::atomic<int> g_caught{0};
std::atomic<int> g_fd{-1};
std::atomic<int> g_taken{0};
// A signal was kept while nobody had taken them: the dispositions put back get it.
std::atomic<int> g_untaken{0};
// Per signal: the default action was in place when the catching began.
std::array<std::atomic<bool>, kSignals.size()> g_was_default{};

// The dispositions, changed only by the first Catching and the last.
struct Dispositions {
  Mutex mu;
  int users GUARDED_BY(mu) = 0;
  std::array<struct sigaction, kSignals.size()> found GUARDED_BY(mu){};
  std::array<bool, kSignals.size()> ours GUARDED_BY(mu){};
};

// Never destroyed: a command may end while the process exits.
Dispositions& dispositions() {
  static Dispositions* const d = new Dispositions;
  return *d;
}

extern "C" void on_stop_signal(int signo) {
  const int saved = errno;
  if (g_taken.load() == 0)
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      if (kSignals[i] == signo && g_was_default[i].load()) end_by(signo);
  int none = 0;
  g_caught.compare_exchange_strong(none, signo);
  if (g_taken.load() == 0) {
    none = 0;
    g_untaken.compare_exchange_strong(none, signo);
  }
  if (const int fd = g_fd.load(); fd >= 0) {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot block or fail short of a closed descriptor.
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

}  // namespace

void end_by(int signo) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
}

Catching::Catching() {
  Dispositions& d = dispositions();
  Lock lock(d.mu);
  if (d.users++ > 0) return;
  g_caught.store(0);
  g_untaken.store(0);
  g_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct sigaction ours {};
  ours.sa_handler = on_stop_signal;
  sigemptyset(&ours.sa_mask);
  for (int s : kSignals) sigaddset(&ours.sa_mask, s);
  ours.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction now {};
    d.ours[i] = false;
    if (::sigaction(kSignals[i], nullptr, &now) != 0) continue;
    d.found[i] = now;
    g_was_default[i].store(!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL);
    d.ours[i] = ::sigaction(kSignals[i], &ours, nullptr) == 0;
  }
}

Catching::~Catching() {
  int untaken = 0;
  {
    Dispositions& d = dispositions();
    Lock lock(d.mu);
    if (--d.users > 0) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (!d.ours[i]) continue;
      d.ours[i] = false;
      ::sigaction(kSignals[i], &d.found[i], nullptr);
    }
    // No handler writes to it any more: it goes.
    if (const int fd = g_fd.exchange(-1); fd >= 0) ::close(fd);
    untaken = g_untaken.exchange(0);
  }
  // One no command took (it ended before its own handling was in place) goes to whoever
  // handles it now, a Python host's handler say, as if it came now.
  if (untaken != 0) ::raise(untaken);
}

Taking::Taking() {
  g_taken.fetch_add(1);
  g_untaken.store(0);  // the command takes what was kept too
}
Taking::~Taking() { g_taken.fetch_sub(1); }

Watch::Watch(std::function<void()> on_signal) {
  quit_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int caught = fd();
  if (caught < 0 || !quit_) {
    on_signal();
    return;
  }
  thread_ = std::thread([caught, quit = quit_.get(), on_signal = std::move(on_signal)] {
    pollfd fds[2] = {{caught, POLLIN, 0}, {quit, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        on_signal();
        return;
      }
    }
  });
}

Watch::~Watch() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(quit_.get(), &one, sizeof one);
  thread_.join();
}

int caught() { return g_caught.load(); }
int fd() { return g_fd.load(); }

}  // namespace lorimet::support::stop_signals
