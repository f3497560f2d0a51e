/*
 * Tests when the spinner animates and what reaches the terminal in its animated, plain and silent
 * forms. StderrOnPty points descriptor 2 at the slave end of a fresh pseudo-terminal and reads
 * from the master end. The spinner therefore writes to a real terminal while the test sees the
 * bytes. The helper must outlive every spinner in its scope, because its destructor restores the
 * old standard error and closes both ends. The animation test also counts the process's threads
 * before and after, so any thread a spinner starts must be gone once it is destroyed.
 */
#include "app/style/spinner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

namespace lorimet::style {
namespace {

// Standard error pointed at a new pseudo-terminal for the life of the object; `drain` reads
// what reached it.
class StderrOnPty {
 public:
  StderrOnPty() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Standard error is saved before the redirection so the destructor can put it back.
    saved_ = ::dup(2);
    ::dup2(slave_, 2);
  }
  ~StderrOnPty() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(slave_);
    ::close(master_);
  }
  // What reaches the terminal until every one of `wanted` has (or a minute has passed, which
  // only a hang takes).
  std::string drain_until(std::initializer_list<std::string_view> wanted) {
    std::string out;
    const auto all_seen = [&] {
      return std::all_of(wanted.begin(), wanted.end(),
                         [&](std::string_view w) { return out.find(w) != std::string::npos; });
    };
    // Reads in slices of at most one second and rechecks everything gathered after each slice. A
    // wanted string split across two reads is still found.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!all_seen() && std::chrono::steady_clock::now() < end) out += drain(std::chrono::seconds(1));
    return out;
  }

  // What reaches the terminal within `span` (less when it falls quiet for that long first).
  std::string drain(std::chrono::milliseconds span) {
    std::string out;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + span;
    // Each poll waits only for the time still left. A timeout, a poll error, end-of-file or a read
    // error all end the loop early with what was gathered.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1, saved_ = -1;
};

std::size_t threads_now() {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process, so the count is the number of
  // live threads.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Animation needs the Person channel and a terminal on standard error. Never always turns it off.
// Always overrides a redirected standard output, CI and NO_COLOR, but not a non-terminal standard
// error or a dumb terminal. Auto gives way to all of them.
TEST(Spinner, AnimatesOnlyForAPersonAtATerminal) {
  Surroundings s;
  s.stdout_tty = s.stderr_tty = true;
  EXPECT_TRUE(Spinner::animates(s, ColorChoice::Auto, Channel::Person));
  EXPECT_TRUE(Spinner::animates(s, ColorChoice::Always, Channel::Person));
  EXPECT_FALSE(Spinner::animates(s, ColorChoice::Never, Channel::Person));
  EXPECT_FALSE(Spinner::animates(s, ColorChoice::Auto, Channel::Program));
  EXPECT_FALSE(Spinner::animates(s, ColorChoice::Always, Channel::Nobody));
  Surroundings redirected = s;
  redirected.stdout_tty = false;
  EXPECT_FALSE(Spinner::animates(redirected, ColorChoice::Auto, Channel::Person));
  EXPECT_TRUE(Spinner::animates(redirected, ColorChoice::Always, Channel::Person));
  Surroundings pipe_err = s;
  pipe_err.stderr_tty = false;
  EXPECT_FALSE(Spinner::animates(pipe_err, ColorChoice::Always, Channel::Person));
  Surroundings dumb = s;
  dumb.dumb = true;
  EXPECT_FALSE(Spinner::animates(dumb, ColorChoice::Always, Channel::Person));
  // Pointers to members let one loop try both flags. Each one stops Auto but not Always.
  for (auto flag : {&Surroundings::ci, &Surroundings::no_color}) {
    Surroundings t = s;
    t.*flag = true;
    EXPECT_FALSE(Spinner::animates(t, ColorChoice::Auto, Channel::Person));
    EXPECT_TRUE(Spinner::animates(t, ColorChoice::Always, Channel::Person));
  }
}

TEST(Spinner, DrawsFramesShowsUpdatesAndClearsTheLine) {
  StderrOnPty pty;
  const std::size_t before = threads_now();
  {
    Spinner sp = Spinner::begin(ColorChoice::Always, Channel::Person, "reading the store", true);
    ASSERT_TRUE(sp.animating());
    // The wanted strings may arrive across several frames. The escape sequence is the accent
    // colour of a frame.
    std::string seen =
        pty.drain_until({"\r\x1b[2K", "reading the store", "\x1b[38;2;61;220;151m"});
    EXPECT_NE(seen.find("\r\x1b[2K"), std::string::npos);
    EXPECT_NE(seen.find("reading the store"), std::string::npos);
    EXPECT_NE(seen.find("\x1b[38;2;61;220;151m"), std::string::npos);  // the accent frame
    sp.update("still reading");
    seen = pty.drain_until({"still reading"});
    EXPECT_NE(seen.find("still reading"), std::string::npos);
    // Dropped, it clears its line before the drop returns.
    { Spinner gone = std::move(sp); }
    seen = pty.drain(std::chrono::milliseconds(50));
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.substr(seen.size() - 5), "\r\x1b[2K");
  }
  // Equal counts show the animating spinner left no thread running.
  EXPECT_EQ(threads_now(), before);
}

TEST(Spinner, PlainAndSilentForms) {
  StderrOnPty pty;
  // Even on the pty, these Surroundings say no stream is a terminal. The spinner falls back to
  // plain lines prefixed with the program name.
  Surroundings redirected;  // nothing is a terminal
  {
    Spinner sp =
        Spinner::begin_with(redirected, ColorChoice::Auto, Channel::Person, "msg", true);
    EXPECT_FALSE(sp.animating());
    sp.update("next");
  }
  // The pty turns "\n" into "\r\n" on output.
  EXPECT_EQ(pty.drain(std::chrono::milliseconds(50)), "lorimet: msg\r\nlorimet: next\r\n");
  {
    Spinner quiet =
        Spinner::begin_with(redirected, ColorChoice::Auto, Channel::Person, "msg", false);
    Surroundings tty;
    tty.stdout_tty = tty.stderr_tty = true;
    // The Nobody channel prints nothing even at a terminal with Always. The quiet spinner, begun
    // with false, skips its starting message but still prints its update.
    Spinner nobody =
        Spinner::begin_with(tty, ColorChoice::Always, Channel::Nobody, "hidden", true);
    EXPECT_FALSE(nobody.animating());
    nobody.update("still hidden");
    quiet.update("shown");
  }
  EXPECT_EQ(pty.drain(std::chrono::milliseconds(50)), "lorimet: shown\r\n");
}

}  // namespace
}  // namespace lorimet::style
