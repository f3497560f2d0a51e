#pragma once
// A progress line on standard error: animated by a drawing thread of its own when a person
// watches a terminal, a single plain line when not, and nothing at all for `Channel::Nobody`.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/style/style.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::style {

class Spinner {
 public:
  // Begins a spinner. `print_once`: when not animating, write "lorimet: {message}" once.
  static Spinner begin(ColorChoice choice, Channel channel, std::string_view message,
                       bool print_once);
  // The same with the surroundings given (tests).
  static Spinner begin_with(const Surroundings& s, ColorChoice choice, Channel channel,
                            std::string_view message, bool print_once);
  // Whether a spinner begun in these surroundings with these choices animates.
  static bool animates(const Surroundings& s, ColorChoice choice, Channel channel);

  Spinner(Spinner&&) noexcept;
  Spinner& operator=(Spinner&&) noexcept;
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  // Stops the drawing thread (the line is left empty) and waits for it.
  ~Spinner();

  // Animating: the next frame shows `message`. Not animating: one more plain line, except for
  // a spinner begun for nobody, which stays silent.
  void update(std::string_view message);

  bool animating() const { return shared_ != nullptr && thread_.joinable(); }

 private:
  struct Shared {
    explicit Shared(std::string first) : message(std::move(first)) {}

    support::Mutex mutex;
    std::condition_variable wake;
    std::string message GUARDED_BY(mutex);
    bool stop GUARDED_BY(mutex) = false;
  };
  Spinner() = default;
  void stop();

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool silent_ = false;
};

}  // namespace lorimet::style
