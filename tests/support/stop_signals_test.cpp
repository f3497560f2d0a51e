// The termination signals a long-running command catches from its start: kept for the command
// once it takes them, ending the process as before while nobody has and they were at their
// default action, and handed back to a host's handler when the command never took them. Each
// case changes process-wide dispositions, so each runs in a child process of its own.
#include "support/stop_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

namespace stop_signals = lorimet::support::stop_signals;

std::atomic<int> g_host_saw{0};
extern "C" void host_handler(int signo) { g_host_saw.store(signo); }

// A host's own handler, as a Python program's interpreter has one for SIGINT.
void host_handles(int signo) {
  struct sigaction a {};
  a.sa_handler = host_handler;
  sigemptyset(&a.sa_mask);
  ::sigaction(signo, &a, nullptr);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Runs `body` in a child process: it passes when the body returns true and the child exits 0.
void in_child(const std::function<bool()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(StopSignals, AHostsSignalIsKeptAndHandedBackWhenNobodyTookIt) {
  in_child([] {
    host_handles(SIGINT);
    {
      const stop_signals::Catching catching;
      if (stop_signals::caught() != 0 || readable(stop_signals::fd())) return false;
      ::raise(SIGINT);
      if (stop_signals::caught() != SIGINT || !readable(stop_signals::fd())) return false;
      if (g_host_saw.load() != 0) return false;  // not while the command runs
    }
    // The host's handler is back, and gets the signal as the catching ends.
    return g_host_saw.load() == SIGINT && stop_signals::fd() == -1;
  });
}

TEST(StopSignals, OneCaughtBeforeTheCommandTakesThemIsItsAndNotTheHosts) {
  in_child([] {
    host_handles(SIGTERM);
    {
      const stop_signals::Catching catching;  // the entry's
      ::raise(SIGTERM);
      const stop_signals::Taking taking;  // the command's own handling, later
      if (stop_signals::caught() != SIGTERM || !readable(stop_signals::fd())) return false;
    }
    if (g_host_saw.load() != 0) return false;
    ::raise(SIGTERM);  // the host's handler is back
    return g_host_saw.load() == SIGTERM;
  });
}

TEST(StopSignals, AtTheDefaultActionTheProcessEndsAtOnceUntilTheCommandTakesThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const stop_signals::Catching catching;
        ::raise(SIGHUP);
        std::_Exit(0);  // not reached
      },
      ::testing::KilledBySignal(SIGHUP), "");
  in_child([] {
    const stop_signals::Taking taking;
    ::raise(SIGINT);
    ::raise(SIGHUP);
    return stop_signals::caught() == SIGINT;  // the first is named
  });
}

TEST(StopSignals, AWatchActsOnASignalThatCameBeforeIt) {
  in_child([] {
    host_handles(SIGINT);
    const stop_signals::Catching catching;
    ::raise(SIGINT);
    std::atomic<bool> acted = false;
    {
      const stop_signals::Watch watch([&] { acted.store(true); });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!acted.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return acted.load();
  });
  // Without a signal, a watch that goes ends its thread and does nothing.
  in_child([] {
    std::atomic<bool> acted = false;
    { const stop_signals::Watch watch([&] { acted.store(true); }); }
    return !acted.load();
  });
}

}  // namespace
