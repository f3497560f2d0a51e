#include "app/demo/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace lorimet::demo {

void Interrupt::trigger() {
  support::Lock lock(mu_);
  triggered_ = true;
  for (proxy::Upstream* session : sessions_) session->stop();
  cv_.notify_all();
}

bool Interrupt::triggered() const {
  support::Lock lock(mu_);
  return triggered_;
}

bool Interrupt::sleep(std::chrono::milliseconds ms) {
  support::Lock lock(mu_);
  return cv_.wait_for(lock.held(), ms, [this]() REQUIRES(mu_) { return triggered_; });
}

void Interrupt::wait() {
  support::Lock lock(mu_);
  cv_.wait(lock.held(), [this]() REQUIRES(mu_) { return triggered_; });
}

Interrupt::Watch::Watch(Interrupt& interrupt, proxy::Upstream& session)
    : interrupt_(interrupt), session_(session) {
  support::Lock lock(interrupt_.mu_);
  interrupt_.sessions_.insert(&session_);
  // A trigger that came just before: the call about to start must not wait for its answer.
  if (interrupt_.triggered_) session_.stop();
}

Interrupt::Watch::~Watch() {
  support::Lock lock(interrupt_.mu_);
  interrupt_.sessions_.erase(&session_);
}

namespace {

// Where a signal handler leaves its byte for the watcher thread; -1 while none is installed.
std::atomic<int> g_wake_fd{-1};

extern "C" void on_signal(int) {
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char byte = 's';
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(Interrupt& interrupt) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    interrupt.trigger();
    return;
  }
  read_.reset(ends[0]);
  write_.reset(ends[1]);
  // The handler must never block on a full pipe: without that, no handler is installed.
  const int flags = ::fcntl(write_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(write_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    read_.reset();
    write_.reset();
    interrupt.trigger();
    return;
  }
  thread_ = std::thread([fd = read_.get(), &interrupt] {
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 'q') return;
      interrupt.trigger();
    }
  });
  g_wake_fd.store(write_.get());
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_[i] = ::sigaction(kSignals[i], &action, &previous_[i]) == 0;
    if (!installed_[i]) interrupt.trigger();
  }
}

SignalWatch::~SignalWatch() {
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  g_wake_fd.store(-1);
  if (thread_.joinable()) {
    const char quit = 'q';
    while (::write(write_.get(), &quit, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
}

}  // namespace lorimet::demo
