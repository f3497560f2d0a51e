// Keeping claimed leases alive: the interval rule, the renewal call, the success test, and the
// keeping itself with a scripted renewal (one keeping per key, ended by any answer but a
// confirmed renewal, restarted by a new claim, dropped where it waits when the proxy stops).
#include "app/proxy/leases.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "support/json_read.hpp"

namespace lorimet::proxy {
namespace {

using namespace std::chrono_literals;
using support::json::compact;
using support::json::Value;
using Clock = std::chrono::steady_clock;

Value parse(std::string_view text) { return support::json_read::parse(text).value(); }

TEST(Renewal, IntervalIsHalfTheLeaseWithinItsBounds) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t lease, idle;
    std::chrono::milliseconds interval;
  } cases[] = {
      {1, 0, 500ms},        {0, 0, 250ms},       {60, 0, 30s},
      {300, 0, 60s},        {300, 600, 60s},     {300, 30, 15s},
      {300, 1, 500ms},      {1, 1, 500ms},       {0, 1, 250ms},
      {kHuge, 0, 60s},      {kHuge, kHuge, 60s}, {kHuge / 1000 + 1, 0, 60s},
      {kHuge, 10, 5s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renewal_interval(c.lease, c.idle), c.interval) << c.lease << " " << c.idle;
}

TEST(Renewal, CallCarriesTheNamespaceOnlyWhenGiven) {
  EXPECT_EQ(compact(renewal_call(Claim{"x:task:t", "t", "x", 1})),
            R"({"name":"lorimet_task","arguments":{"action":"renew","id":"t","namespace":"x"}})");
  EXPECT_EQ(compact(renewal_call(Claim{"d:task:t", "t", std::nullopt, 1})),
            R"({"name":"lorimet_task","arguments":{"action":"renew","id":"t"}})");
}

TEST(Renewal, OnlyAConfirmedRenewalCounts) {
  EXPECT_TRUE(renewed(parse(R"({"structuredContent":{"renewed":true}})")));
  for (const char* no : {R"({"structuredContent":{"renewed":false,"hint":"h"}})",
                         R"({"structuredContent":{"renewed":"true"}})",
                         R"({"structuredContent":{"error":"x"},"isError":true})",
                         R"({"structuredContent":[true]})", R"({"content":[]})", "true"})
    EXPECT_FALSE(renewed(parse(no))) << no;
}

// A renewal that answers from a script and lets the test wait for each call.
class ScriptedRenewal {
 public:
  explicit ScriptedRenewal(std::deque<std::optional<std::string>> answers)
      : answers_(std::move(answers)) {}

  Leases::Renew renew() {
    return [this](const Value& params) -> std::optional<Value> {
      std::lock_guard lock(mu_);
      calls_.push_back(compact(params));
      times_.push_back(Clock::now());
      std::optional<std::string> answer;
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
      cv_.notify_all();
      if (!answer) return std::nullopt;
      return parse(*answer);
    };
  }

  // Waits (at most 10 s) until `n` renewals were made.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<std::string> calls_;
  std::vector<Clock::time_point> times_;
};

const std::string kYes = R"({"structuredContent":{"renewed":true}})";
const std::string kNo = R"({"structuredContent":{"renewed":false}})";

// Waits (at most 10 s) until the key is no longer kept.
bool wait_unkept(const Leases& leases, std::string_view key) {
  const auto until = Clock::now() + 10s;
  while (leases.kept(key))
    if (Clock::now() > until) return false;
    else std::this_thread::sleep_for(1ms);
  return true;
}

TEST(Leases, OneKeepingPerKeyEndedByAnUnconfirmedRenewalAndStartedAgainByANewClaim) {
  Leases leases;
  ScriptedRenewal script({kYes, kNo, std::nullopt});
  const Claim claim{"n:task:t", "t", "x", 0};
  const auto start = Clock::now();
  EXPECT_TRUE(leases.keep(claim, script.renew()));
  EXPECT_TRUE(leases.kept("n:task:t"));
  // A second claim of the key while it is kept starts nothing.
  EXPECT_FALSE(leases.keep(Claim{"n:task:t", "t", std::nullopt, 600}, script.renew()));

  ASSERT_TRUE(script.wait_calls(2));
  ASSERT_TRUE(wait_unkept(leases, "n:task:t"));
  auto times = script.times();
  ASSERT_EQ(times.size(), 2u);
  // Never at once: one interval (250 ms for a lease of 0) before each renewal.
  EXPECT_GE(times[0] - start, 250ms);
  EXPECT_GE(times[1] - times[0], 250ms);
  for (const auto& c : script.calls())
    EXPECT_EQ(c, R"({"name":"lorimet_task","arguments":{"action":"renew","id":"t","namespace":"x"}})");

  // Keeping ended; a new claim starts it again, and a failed call ends it too.
  EXPECT_TRUE(leases.keep(claim, script.renew()));
  ASSERT_TRUE(script.wait_calls(3));
  ASSERT_TRUE(wait_unkept(leases, "n:task:t"));
  EXPECT_EQ(script.calls().size(), 3u);
}

TEST(Leases, StoppingDropsKeepingsWhereTheyWaitAndStartsNoneAfterwards) {
  Leases leases;
  ScriptedRenewal script({});
  EXPECT_TRUE(leases.keep(Claim{"n:task:a", "a", std::nullopt, 300}, script.renew()));
  EXPECT_TRUE(leases.keep(Claim{"n:task:b", "b", std::nullopt, 300}, script.renew()));
  leases.stop();  // returns without waiting the 60 s interval
  EXPECT_TRUE(script.calls().empty());
  EXPECT_FALSE(leases.keep(Claim{"n:task:c", "c", std::nullopt, 0}, script.renew()));
}

}  // namespace
}  // namespace lorimet::proxy
