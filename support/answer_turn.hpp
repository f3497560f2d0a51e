#pragma once
// A large answer's turn, taken before the answer is built. Building a listing costs a few times
// its size while it is made (the rows, their JSON, the text sent); the daemon's budget of large
// answers (app/daemon/answer_budget.hpp) counts an answer once it is made, so many built at once
// would each cost that much before any of them waited. A reader that knows its answer's size
// before building it (a listing adds up the sizes of the values it will take) asks for its turn
// here; the daemon installs, on the thread that runs the request, what makes it wait, and turns
// the held turn into the answer's own ticket once the answer is made.
//
// Outside a daemon's request (the command line's own store, a test) nothing waits.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lorimet::support::answer_turn {

// Waits for room for `bytes` and holds it until the result is dropped, or says why not.
using Wait = std::function<std::expected<std::shared_ptr<void>, std::string>(std::uint64_t bytes)>;

// While a Scope lives, take() on its thread waits through `wait`; what it took stays in the
// Scope, and a refusal's text too. Scopes nest: the inner one is in force until it ends.
class Scope {
 public:
  explicit Scope(Wait wait);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The turns taken so far (owning nothing when none), and the refusal, if one came.
  std::shared_ptr<void> held() const { return held_; }
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  friend std::expected<void, std::string> take(std::uint64_t bytes);
  Wait wait_;
  std::shared_ptr<void> held_;
  std::optional<std::string> refused_;
  Scope* outer_;
};

// Takes a turn for an answer of about `bytes` before it is built: waits for room, or gives the
// refusal's text (the answer is then not to be built). Without a Scope on this thread, at once.
[[nodiscard]] std::expected<void, std::string> take(std::uint64_t bytes);

}  // namespace lorimet::support::answer_turn
