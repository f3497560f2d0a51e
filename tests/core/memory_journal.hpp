/*
 * Keeps each appended journal record in a vector under a mutex. While a refusal text is set, it
 * turns every append away with that text and keeps nothing. records() and size() read back what
 * was kept.
 */
#pragma once
// A journal for tests: keeps every record in memory, or refuses with a fixed text.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/journal.hpp"

namespace lorimet_test {

class MemoryJournal : public lorimet::core::journal::Journal {
 public:
  std::expected<void, std::string> append(const lorimet::core::journal::Record& r) override {
    std::lock_guard lock(mu_);
    if (refusal_) return std::unexpected(*refusal_);
    records_.push_back(r);
    return {};
  }
  std::string describe() const override { return "MemoryJournal"; }

  // Passing nullopt lets appends through again.
  void refuse(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(text);
  }
  // Returns a copy made under the lock, so a test can inspect it while writers keep appending.
  std::vector<lorimet::core::journal::Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return records_.size();
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> refusal_;
  std::vector<lorimet::core::journal::Record> records_;
};

}  // namespace lorimet_test
