// Time texts: `time_text` rounding and layout, and `local_clock` in children that run
// under a given TZ (the time zone is process-wide).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/rfc3339.hpp"
#include "tests/common/child_process.hpp"

namespace lorimet::support::rfc3339 {
namespace {

using namespace std::chrono;

TEST(TimeText, RoundsToTheMillisecondAndDropsTrailingZeros) {
  // 2024-05-01T09:30:15Z
  const sys_seconds base = sys_days{year{2024} / 5 / 1} + hours{9} + minutes{30} + seconds{15};
  struct Case {
    nanoseconds after;
    std::string text;
  } cases[] = {
      {milliseconds{42}, "2024-05-01T09:30:15.042Z"},
      {milliseconds{120}, "2024-05-01T09:30:15.12Z"},
      {milliseconds{500}, "2024-05-01T09:30:15.5Z"},
      {milliseconds{0}, "2024-05-01T09:30:15Z"},
      {nanoseconds{499'999}, "2024-05-01T09:30:15Z"},
      {nanoseconds{500'000}, "2024-05-01T09:30:15.001Z"},
      {nanoseconds{999'600'000}, "2024-05-01T09:30:16Z"},
      {hours{14} + minutes{29} + seconds{44} + nanoseconds{999'500'000}, "2024-05-02T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text(base + c.after), c.text);

  // Before 1970 a half millisecond rounds away from zero too.
  const system_clock::time_point epoch{};
  EXPECT_EQ(time_text(epoch - nanoseconds{500'000}), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(time_text(epoch - milliseconds{500}), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(time_text(epoch), "1970-01-01T00:00:00Z");

  EXPECT_TRUE(std::regex_match(now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?Z)")));
}

const char* const kClockInputs[] = {
    "2024-05-01T09:30:15.042Z",
    "2024-05-01T11:30:15+02:00",
    "2024-05-01T11:30:15+0200",
    "2024-05-01T07:00:15-02:30",
    "2024-05-01t09:30:15z",
    "2024-05-01 09:30:15Z",
    "2024-05-01T09:30:15.123456789Z",
    "2024-05-01T11:30:15+02:00[Europe/Paris]",
    "2024-05-01T09:30:15Z[!u-ca=iso8601]",
    "2024-05-01T09:30:60Z",
    // Not times: given back as they are.
    "hello",
    "",
    "2024-13-01T00:00:00Z",
    "2023-02-29T00:00:00Z",
    "2024-05-01T24:00:00Z",
    "2024-05-01T09:30:15",
    "2024-05-01T09:30:15.1234567890Z",
    "2024-05-01T09:30:15.Z",
    "2024-05-01T09:30:15Z[]",
    "2024-05-01T09:30:15Z ",
    "2024-05-01T09:30:15+24:00",
};

// Child: prints local_clock of every input, one per line, under the TZ its parent chose.
TEST(LocalClockChild, Print) {
  if (!std::getenv("LORIMET_TEST_CLOCK_CHILD")) GTEST_SKIP() << "runs as a child only";
  for (const char* in : kClockInputs) lorimet_test::say("clock:" + local_clock(in));
}

std::vector<std::string> clock_under(const std::string& tz) {
  lorimet_test::Child child("LocalClockChild.Print", {{"LORIMET_TEST_CLOCK_CHILD", "1"}, {"TZ", tz}});
  EXPECT_TRUE(child.started());
  std::vector<std::string> out;
  while (auto line = child.read_line(std::chrono::seconds(30)))
    if (line->starts_with("clock:")) out.push_back(line->substr(6));
  EXPECT_EQ(child.wait(), 0);
  return out;
}

TEST(LocalClock, FollowsTheZoneOfTheEnvironment) {
  // The ten times show one instant (the last one a leap second); the rest come back as given.
  auto expect = [](const std::string& time, const std::string& leap) {
    std::vector<std::string> v(9, time);
    v.push_back(leap);
    v.insert(v.end(), std::begin(kClockInputs) + 10, std::end(kClockInputs));
    return v;
  };
  EXPECT_EQ(clock_under("UTC"), expect("09:30:15", "09:30:59"));
  // An empty or unknown zone is UTC.
  EXPECT_EQ(clock_under(""), expect("09:30:15", "09:30:59"));
  EXPECT_EQ(clock_under("Nowhere/Atlantis"), expect("09:30:15", "09:30:59"));
  EXPECT_EQ(clock_under("Asia/Kolkata"), expect("15:00:15", "15:00:59"));
}

}  // namespace
}  // namespace lorimet::support::rfc3339
