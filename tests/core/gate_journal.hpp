#pragma once
// A journal for tests that holds up the first batch holding a record `holds` picks until the
// test decides what becomes of it, so that writers queue up behind it; it takes or refuses a
// batch as a whole, and keeps every batch it was handed.
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/journal.hpp"

namespace lorimet_test {

class GateJournal : public lorimet::core::journal::Journal {
 public:
  using Record = lorimet::core::journal::Record;
  explicit GateJournal(std::function<bool(const Record&)> holds) : holds_(std::move(holds)) {}

  std::expected<void, std::string> append(const Record& r) override {
    auto a = append_all(std::span<const Record>(&r, 1));
    if (a.error) return std::unexpected(*a.error);
    return {};
  }
  lorimet::core::journal::Appended append_all(std::span<const Record> records) override {
    std::unique_lock lock(mu_);
    batches_.emplace_back(records.begin(), records.end());
    bool held = false;
    if (!holding_done_) {
      for (const Record& r : records) held = held || holds_(r);
    }
    bool refuse = refuse_rest_;
    if (held) {
      holding_done_ = true;
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return decided_; });
      refuse = refuse_held_;
    }
    if (refuse) return {0, std::string("refused"), kept_out_};
    return {records.size(), std::nullopt};
  }
  std::string describe() const override { return "GateJournal"; }

  // Returns once the held batch is waiting.
  void wait_for_writer() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  // Lets the held batch through (or refuses it); `refuse_rest` refuses every batch after it.
  void decide(bool refuse_held, bool refuse_rest = false) {
    std::lock_guard lock(mu_);
    decided_ = true;
    refuse_held_ = refuse_held;
    refuse_rest_ = refuse_rest;
    cv_.notify_all();
  }
  void open() { decide(false); }
  // Whether a refusal says that nothing of the refused records is kept (false at first).
  void keep_out(bool kept_out) {
    std::lock_guard lock(mu_);
    kept_out_ = kept_out;
  }

  std::vector<std::vector<Record>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::function<bool(const Record&)> holds_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool holding_done_ = false;
  bool decided_ = false;
  bool refuse_held_ = false;
  bool refuse_rest_ = false;
  bool kept_out_ = false;
  std::vector<std::vector<Record>> batches_;
};

}  // namespace lorimet_test
