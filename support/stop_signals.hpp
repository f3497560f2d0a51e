#pragma once
// The three signals that end a long-running command (SIGINT, SIGTERM, SIGHUP), caught from the
// moment the command is entered until it returns, so that none is lost on its way to the
// command's own handling: not to a Python host's handler (which only notes the signal for an
// interpreter that does not run while the command does), nor to an ignored disposition. A
// caught signal is kept: `caught()` names the first, and `fd()` turns readable.
//
// Until the command takes them (`Taking`), a signal whose disposition was the default action
// when the catching began ends the process at once, as it would have: a command the `lorimet`
// program runs still ends at once wherever it is blocked before its own handling is in place
// (opening a store, say). Once taken, every one is kept for the command to act on.
//
// Both nest, and may be made from any thread: the first `Catching` of the process puts the
// handler in place, the last puts back the dispositions the first found, and a signal kept
// while nobody had taken them (a command that ended before its own handling was in place) is
// raised again then, for whoever handles it now. The handler only reads and writes atomics and
// calls sigaction, pthread_sigmask, raise and write.
//
//   stop_signals::Catching catching;   // the whole command (the Python entry makes one)
//   ...
//   stop_signals::Taking taking;       // the command's own handling is in place
//   poll stop_signals::fd(), or ask stop_signals::caught()
//   stop_signals::Watch watch([&] { stop.fire(); });   // or have a thread do it
#include <signal.h>

#include <array>
#include <functional>
#include <thread>

#include "support/owned_fd.hpp"

namespace lorimet::support::stop_signals {

inline constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

class Catching {
 public:
  Catching();
  ~Catching();
  Catching(const Catching&) = delete;
  Catching& operator=(const Catching&) = delete;
};

// The command's own handling: from now on every caught signal is kept for it.
class Taking {
 public:
  Taking();
  ~Taking();
  Taking(const Taking&) = delete;
  Taking& operator=(const Taking&) = delete;

 private:
  Catching catching_;
};

// Takes them, and runs `on_signal` once, on a thread of its own, when one is caught (one
// caught before included), or at once when none can be waited for. The thread is joined when
// this goes; `on_signal` must be quick and must not throw.
class Watch {
 public:
  explicit Watch(std::function<void()> on_signal);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Taking taking_;  // first: in place before the wait begins
  OwnedFd quit_;   // ends the wait
  std::thread thread_;
};

// Ends the process by `signo` as its default action would: the disposition set back to the
// default, the signal unblocked on this thread and raised. Safe in a signal handler.
void end_by(int signo);

// The first of the three caught since the outermost Catching began; 0 when none was.
int caught();
// A descriptor that is readable once one was caught, while a Catching lives; -1 when none
// could be made (or no Catching lives): the caller then cannot wait for a signal and acts as
// if one had come.
int fd();

}  // namespace lorimet::support::stop_signals
