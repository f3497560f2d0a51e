/*
 * Drives a progress line on standard error: begin_with picks a drawing thread, one plain line or
 * silence, and the returned Spinner owns that thread plus a shared state of message, stop flag,
 * mutex and condition variable. The thread redraws the line every 90 ms with the next frame,
 * dropping the mutex while it writes so that update can swap the message meanwhile. stop sets the
 * flag under the mutex, wakes the thread and joins it, and the thread blanks the line as it
 * leaves. Moving a spinner carries its thread along, and assigning into one first stops the thread
 * it had.
 */
#include "app/style/spinner.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/stderr.hpp"

namespace lorimet::style {

namespace {

constexpr std::array<std::string_view, 10> kUnicodeFrames{"⠋", "⠙", "⠹", "⠸", "⠼",
                                                          "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::array<std::string_view, 4> kAsciiFrames{"|", "/", "-", "\\"};
constexpr auto kTick = std::chrono::milliseconds(90);

void print_line(std::string_view message) {
  support::stderr_lock::write(fmt::format("lorimet: {}\n", message));
}

}  // namespace

// Only a person with standard error on a terminal that is not dumb ever sees animation. Always
// then forces it and Never forbids it; Auto also needs standard output on a terminal, outside CI,
// with NO_COLOR unset. For example, with stderr a terminal and stdout piped, Auto gives false.
bool Spinner::animates(const Surroundings& s, ColorChoice choice, Channel channel) {
  if (channel != Channel::Person || !s.stderr_tty || s.dumb) return false;
  switch (choice) {
    case ColorChoice::Always: return true;
    case ColorChoice::Never: return false;
    case ColorChoice::Auto: return s.stdout_tty && !s.ci && !s.no_color;
  }
  return false;
}

Spinner Spinner::begin(ColorChoice choice, Channel channel, std::string_view message,
                       bool print_once) {
  return begin_with(Surroundings::here(), choice, channel, message, print_once);
}

Spinner Spinner::begin_with(const Surroundings& s, ColorChoice choice, Channel channel,
                            std::string_view message, bool print_once) {
  Spinner sp;
  if (channel == Channel::Nobody) {
    // Callers pass nobody precisely so that nothing appears: updates stay silent too.
    sp.silent_ = true;
    return sp;
  }
  if (animates(s, choice, channel)) {
    auto shared = std::make_shared<Shared>(std::string(message));
    const bool unicode = s.utf8;
    try {
      // The thread keeps its own copy of the shared pointer, so the state lives as long as the
      // thread does.
      sp.thread_ = std::thread([shared, unicode] {
        Style style;
        style.color = true;
        std::size_t counter = 0;
        support::Lock lock(shared->mutex);
        for (;;) {
          // The counter picks frames in a cycle: with ASCII frames, a counter of 5 gives 5 % 4 =
          // 1, so "/".
          const std::string_view frame = unicode ? kUnicodeFrames[counter % kUnicodeFrames.size()]
                                                 : kAsciiFrames[counter % kAsciiFrames.size()];
          // Carriage return and erase-line come first, so each frame overwrites the previous one
          // in place.
          const std::string text =
              fmt::format("\r\x1b[2K{} {}", style.accent(frame), shared->message);
          // The text is already built, so the mutex is released for the write and update never
          // waits on standard error.
          lock.unlock();
          support::stderr_lock::write(text);
          lock.lock();
          // The predicate is checked before any waiting, so a stop set while the frame was being
          // written ends the loop at once instead of after another tick.
          if (shared->wake.wait_for(lock.held(), kTick,
                                    [&]() REQUIRES(shared->mutex) { return shared->stop; }))
            break;
          ++counter;
        }
        lock.unlock();
        support::stderr_lock::write("\r\x1b[2K");
      });
      sp.shared_ = std::move(shared);
      return sp;
    } catch (const std::system_error&) {
      // No drawing thread: fall back to a plain line rather than fail the command.
    }
  }
  // This is reached both when the spinner does not animate and when the thread could not be
  // started.
  if (print_once) print_line(message);
  return sp;
}

Spinner::Spinner(Spinner&& o) noexcept
    : shared_(std::move(o.shared_)), thread_(std::move(o.thread_)), silent_(o.silent_) {}

Spinner& Spinner::operator=(Spinner&& o) noexcept {
  if (this != &o) {
    // This spinner's own thread is stopped and joined before the other's is taken over, so no
    // thread is left unjoined.
    stop();
    shared_ = std::move(o.shared_);
    thread_ = std::move(o.thread_);
    silent_ = o.silent_;
  }
  return *this;
}

Spinner::~Spinner() { stop(); }

void Spinner::stop() {
  if (shared_) {
    {
      support::Lock lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->wake.notify_all();
  }
  // shared_ is reset only after the join, so animating() turns false once the line has been
  // cleared.
  if (thread_.joinable()) thread_.join();
  shared_.reset();
}

void Spinner::update(std::string_view message) {
  // While animating, only the text is replaced; it appears with the next frame, at most one tick
  // later.
  if (animating()) {
    support::Lock lock(shared_->mutex);
    shared_->message = std::string(message);
    return;
  }
  if (!silent_) print_line(message);
}

}  // namespace lorimet::style
