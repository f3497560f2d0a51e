#include "app/daemon/answer_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace lorimet::daemon {

namespace {

// MiB for a person, rounded up so that a counted answer never reads as 0 MiB.
std::uint64_t mebibytes(std::uint64_t bytes) { return (bytes >> 20) + ((bytes & ((1u << 20) - 1)) != 0); }

// How often a waiting answer looks at the stop signal and at its client.
constexpr auto kStopLook = std::chrono::milliseconds(50);

}  // namespace

AnswerBudget::AnswerBudget(std::uint64_t limit, StopSignal stop) : limit_(limit), stop_(std::move(stop)) {}

std::string AnswerBudget::refused_text(std::uint64_t in_flight, std::uint64_t limit, std::uint64_t bytes) {
  return fmt::format(
      "the daemon is sending {} MiB of answers, its limit being {} MiB: this answer of {} MiB was "
      "not sent; ask again in a moment, or ask for less (a limit, or a key prefix)",
      mebibytes(in_flight), mebibytes(limit), mebibytes(bytes));
}

std::expected<std::shared_ptr<void>, std::string> AnswerBudget::admit(std::uint64_t bytes, Clock::time_point by,
                                                                      const Gone& gone) {
  if (bytes < kLarge) return nullptr;
  {
    support::Lock lk(mutex_);
    // Room, or nothing else in flight: one answer always goes, whatever its size.
    auto fits = [&]() REQUIRES(mutex_) { return in_flight_ == 0 || in_flight_ + bytes <= limit_; };
    while (!fits()) {
      const auto now = Clock::now();
      if (now >= by || stop_.fired()) return std::unexpected(refused_text(in_flight_, limit_, bytes));
      if (gone && gone()) return std::unexpected(std::string(kGone));
      room_.wait_for(lk.held(), std::min<Clock::duration>(by - now, kStopLook));
    }
    in_flight_ += bytes;
  }
  return ticket(bytes);
}

std::shared_ptr<void> AnswerBudget::count(std::uint64_t bytes) {
  if (bytes < kLarge) return nullptr;
  {
    support::Lock lk(mutex_);
    in_flight_ += bytes;
  }
  return ticket(bytes);
}

std::shared_ptr<void> AnswerBudget::ticket(std::uint64_t bytes) {
  // The ticket holds the budget alive too: an answer may outlive the routes that made it.
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), bytes](void*) { self->release(bytes); });
}

void AnswerBudget::release(std::uint64_t bytes) {
  {
    support::Lock lk(mutex_);
    in_flight_ -= std::min(in_flight_, bytes);
    ++returned_;
  }
  room_.notify_all();
  // The answer's buffers are freed by now (the ticket goes after the body it travels with):
  // what the allocator kept of them goes back to the system.
  malloc_trim(0);
}

std::uint64_t AnswerBudget::in_flight() const {
  support::Lock lk(mutex_);
  return in_flight_;
}

std::uint64_t AnswerBudget::returned() const {
  support::Lock lk(mutex_);
  return returned_;
}

}  // namespace lorimet::daemon
