#pragma once
// A board on a settable clock over a fresh store, for the board's tests.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/board/board.hpp"
#include "support/json_read.hpp"

namespace lorimet::board::testing {

using namespace std::chrono_literals;

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000))) : at_(start.time_since_epoch().count()) {}
  Time now() const override { return Time(Time::duration(at_.load())); }
  std::string debug() const override { return "FakeClock"; }
  void set(Time t) { at_ = t.time_since_epoch().count(); }
  void advance(Time::duration d) { at_ += d.count(); }

 private:
  std::atomic<Time::rep> at_;
};

struct BoardFixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Board board;
  Db db = Db::build("main");

  BoardFixture() { board.clock = clock; }

  // Stores raw bytes under a key, as any client could.
  void put_raw(const std::string& key, const std::string& bytes) {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes(bytes);
    ASSERT_TRUE(db.put("main", key, v).has_value());
  }
  // The stored task object (null when absent).
  json::Value stored(const std::string& key, const std::string& branch = "main") const {
    auto e = db.get(branch, key);
    if (!e || !*e) return nullptr;
    return read_task((*e)->value.view());
  }
  std::string head(const std::string& branch = "main") const {
    return db.head(branch)->to_hex();
  }
  std::string last_message(const std::string& branch = "main") const {
    auto log = db.log(branch, 1);
    return log && !log->empty() && (*log)[0].message ? *(*log)[0].message : "";
  }
};

}  // namespace lorimet::board::testing
