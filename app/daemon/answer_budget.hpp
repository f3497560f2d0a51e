#pragma once
// The daemon's budget for large answers: the bytes of the answers it holds while they are sent.
// A route admits an answer once it is made and before it is handed to the connection; the
// ticket it gets travels with the answer (Response::hold) and gives the bytes back once the
// answer is written or given up. Answers under kLarge are not counted. One large answer is
// always admitted, however large, when nothing else is in flight; past the budget, an answer
// waits its turn on its job's thread (so the pool makes no more of them meanwhile) for at most
// the patience given, and is refused with refused_text when that runs out or the daemon stops.
// The patience runs from the request's arrival, and is well short of what every client waits
// for an answer (the proxy 30 seconds, a command 60), so a refusal reaches its client. An answer
// whose client went away waits no more.
//
// What a large answer took is given back to the system once it is sent: the allocator keeps
// freed memory for itself otherwise, and a daemon that once sent a few large listings would
// hold gigabytes it no longer uses.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/daemon/stop.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::daemon {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  // Answers from this size on are counted, and given back to the system once sent.
  static constexpr std::uint64_t kLarge = std::uint64_t{1} << 20;
  // The daemon's budget when it has no other: 512 MiB of answers in flight.
  static constexpr std::uint64_t kDefault = std::uint64_t{512} << 20;
  // What building a listing holds at its height, for each byte of the values it carries: the
  // rows, their JSON and the text sent are all alive at once (measured: an MCP listing peaks near
  // six times its values, a command's listing near four). A build's turn is taken for that much,
  // and the answer made holds only its own size in its place.
  static constexpr std::uint64_t kBuildCost = 6;
  // How long an answer may wait for room, counted from its request's arrival, before it is
  // refused: a third of the 30 seconds the proxy waits for an answer (a command waits 60), which
  // leaves the rest for the answer's build and its sending.
  static constexpr std::chrono::seconds kPatience{10};

  using Clock = std::chrono::steady_clock;
  // Whether the client of the answer went away (nothing waits for it then).
  using Gone = std::function<bool()>;

  explicit AnswerBudget(std::uint64_t limit, StopSignal stop = {});

  // Holds `bytes` until dropped (nullptr for an answer too small to count), or the refusal's
  // text: refused_text once `by` has passed or the daemon stops, kGone once `gone` says so.
  [[nodiscard]]
  std::expected<std::shared_ptr<void>, std::string> admit(std::uint64_t bytes, Clock::time_point by,
                                                          const Gone& gone = {});
  // The same with `patience` from now.
  [[nodiscard]]
  std::expected<std::shared_ptr<void>, std::string> admit(std::uint64_t bytes,
                                                          std::chrono::milliseconds patience = kPatience) {
    return admit(bytes, Clock::now() + patience);
  }

  // Holds `bytes` at once, whatever is in flight: for an answer made where nothing may wait (an
  // I/O thread), which is never a large one of its own making.
  std::shared_ptr<void> count(std::uint64_t bytes);

  // Bytes of the answers admitted and not yet sent.
  std::uint64_t in_flight() const;
  // Large answers sent (or given up) so far, each followed by giving memory back.
  std::uint64_t returned() const;

  // "the daemon is sending {in flight} MiB of answers, its limit being {limit} MiB: this answer
  // of {bytes} MiB was not sent; ask again in a moment, or ask for less (a limit, or a key
  // prefix)"
  static std::string refused_text(std::uint64_t in_flight, std::uint64_t limit, std::uint64_t bytes);
  // Why an answer whose client went away was not sent (only the daemon's log reads it).
  static constexpr std::string_view kGone = "its client went away";

 private:
  void release(std::uint64_t bytes);
  std::shared_ptr<void> ticket(std::uint64_t bytes);

  const std::uint64_t limit_;
  StopSignal stop_;
  mutable support::Mutex mutex_;
  std::condition_variable room_;
  std::uint64_t in_flight_ GUARDED_BY(mutex_) = 0;
  std::uint64_t returned_ GUARDED_BY(mutex_) = 0;
};

}  // namespace lorimet::daemon
