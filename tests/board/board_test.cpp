// Task records: keys, the id rule, reading and writing task objects, and lease arithmetic.
#include "app/board/board.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace lorimet::board {
namespace {

TEST(Board, TaskKeyAndClock) {
  // task_key joins project, ":task:" and id without checking the id, so an empty id leaves a
  // trailing colon.
  EXPECT_EQ(task_key("proj", "maintain-x-1"), "proj:task:maintain-x-1");
  EXPECT_EQ(task_key("web", "7"), "web:task:7");
  EXPECT_EQ(task_key("web", ""), "web:task:");
  SystemClock clock;
  EXPECT_EQ(clock.debug(), "SystemClock");
  auto before = std::chrono::system_clock::now();
  // now() must not be earlier than a system_clock reading taken just before it.
  EXPECT_GE(clock.now(), before);
}

TEST(Records, IdRule) {
  const std::string bad_e = "\xc3\xa9";
  // Ids of 1 to 64 characters from letters, digits, '.', '_' and '-' pass. An empty id, 65
  // characters, a space, a colon or a non-ASCII letter each fail.
  for (std::string ok : {std::string("a"), std::string("A-b_c.9"), std::string(64, 'x')})
    EXPECT_TRUE(validate_id(ok).has_value()) << ok;
  for (std::string bad : {std::string(""), std::string(65, 'x'), std::string("a b"),
                          std::string("a:b"), bad_e}) {
    auto r = validate_id(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    ASSERT_NE(r.error().message(), nullptr);
  }
  EXPECT_EQ(validate_id(bad_e).error().to_string(),
            "`\xc3\xa9` is not a usable task id: up to 64 letters, digits, `.`, `_` or `-`");
}

TEST(Records, AnythingUnderATaskKeyReadsAsATask) {
  struct Case {
    std::string bytes;
    std::string title;
  };
  // A million nested brackets must not fail the reader; this text is still taken whole as the
  // title.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string deep_title = R"({"title":)" + deep + "}";
  for (const Case& c : {Case{"fix the login", "fix the login"}, Case{R"(["a",1])", R"(["a",1])"},
                        Case{"{broken", "{broken"}, Case{deep_title, deep_title}}) {
    // Any text that is not a JSON object becomes a two-key object: title first holding the text,
    // then status "open".
    json::Value t = read_task(c.bytes);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.begin().key(), "title");
    EXPECT_EQ(t["title"], c.title);
    EXPECT_EQ(t["status"], "open");
  }
  // Invalid UTF-8 is replaced before the text is used.
  EXPECT_EQ(read_task("a\xff")["title"], "a\xef\xbf\xbd");
  // An object is kept as stored, with its own key order and no added keys, since it already has a
  // status.
  json::Value obj = read_task(R"({"status":"Done","zeta":1,"alpha":2})");
  EXPECT_EQ(obj.begin().key(), "status");
  EXPECT_EQ(obj.size(), 3u);
}

TEST(Records, StatusOf) {
  struct Case {
    const char* text;
    const char* status;
  };
  // Status is lowercased; a missing or non-string status reads as "open".
  for (const Case& c : {Case{R"({"status":"Done"})", "done"}, Case{R"({})", "open"},
                        Case{R"({"status":3})", "open"}, Case{R"({"status":"CLAIMED"})", "claimed"},
                        Case{R"({"status":"WIP"})", "wip"}})
    EXPECT_EQ(status_of(read_task(c.text)), c.status) << c.text;
}

TEST(Records, ClipCutsCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "\xc3\xa9";
  // 2,500 "é" is 5,000 bytes. After trimming, the clip keeps 2,000 characters, which is 4,000
  // bytes, never splitting a character.
  std::string clipped = clip("  " + text + "\n");
  EXPECT_EQ(clipped.size(), 4000u);
  // Trimming also removes the non-breaking space U+00A0, not only ASCII whitespace.
  EXPECT_EQ(clip(" \t x \u00a0"), "x");
  EXPECT_EQ(trim_cut(std::string(300, 't'), kTitleChars), std::string(200, 't'));
}

TEST(Records, LenientReaders) {
  json::Value t = read_task(R"({"depends_on":["a",3,"b"],"claims":-2})");
  // Non-string dependency entries are skipped, and a negative claim count reads as 0.
  EXPECT_EQ(depends_of(t), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(claims_of(t), 0u);
  EXPECT_TRUE(depends_of(read_task(R"({"depends_on":"a"})")).empty());
  EXPECT_EQ(claims_of(read_task(R"({"claims":4})")), 4u);
  // Only a whole-number claim count counts; 4.0 reads as 0.
  EXPECT_EQ(claims_of(read_task(R"({"claims":4.0})")), 0u);
}

TEST(Records, ValueOfATaskObject) {
  json::Value t = json::Value::object();
  t["title"] = "x";
  t["holder"] = nullptr;
  // The value is the compact JSON in insertion order, with importance 0.5 and no embedding, TTL or
  // meta unless a writer is given.
  auto plain = value(t, std::nullopt);
  EXPECT_EQ(plain.value.view(), R"({"title":"x","holder":null})");
  EXPECT_TRUE(plain.meta.empty());
  EXPECT_FLOAT_EQ(plain.importance, 0.5f);
  EXPECT_FALSE(plain.embedding.has_value());
  EXPECT_FALSE(plain.ttl_commits.has_value());
  auto by = value(t, "alice");
  EXPECT_EQ(by.meta, (lorimet::core::entry::Meta{{"lorimet.by", "alice"}}));
}

// depends_on is written whenever non-empty. timeout_seconds and plan_file are written only
// alongside an accept command, and each only when present.
TEST(Records, PlanFields) {
  board::plans::PlanTask p{.id = "a", .title = "A", .depends_on = {"x", "y"}, .timeout_seconds = 30};
  json::Value t = json::Value::object();
  plan_fields(t, p, "lorimet-plan.toml");
  EXPECT_EQ(json::compact(t), R"({"depends_on":["x","y"]})");
  p.accept = "make test";
  t = json::Value::object();
  plan_fields(t, p, "lorimet-plan.toml");
  EXPECT_EQ(json::compact(t),
            R"({"depends_on":["x","y"],"accept":"make test","timeout_seconds":30,"plan_file":"lorimet-plan.toml"})");
  p.depends_on.clear();
  p.timeout_seconds.reset();
  t = json::Value::object();
  plan_fields(t, p, std::nullopt);
  EXPECT_EQ(json::compact(t), R"({"accept":"make test"})");
}

TEST(Records, Annotate) {
  // Task 1 has no blockers and is ready; task 2 waits on 1 and 9.
  Readiness r{{"1", {}}, {"2", {"1", "9"}}};
  json::Value v = json::Value::parse(R"({"id":"2","ready":"stale","title":"t"})");
  annotate(v, r);
  // The stale ready value is replaced in place, keeping its position, and blocked_by is appended.
  EXPECT_EQ(json::compact(v), R"({"id":"2","ready":false,"title":"t","blocked_by":["1","9"]})");
  v = json::Value::parse(R"({"id":"1","title":"t"})");
  annotate(v, r);
  EXPECT_EQ(json::compact(v), R"({"id":"1","title":"t","ready":true})");
  // Records whose id is unknown, not a string or absent, and values that are not objects, are left
  // byte-for-byte unchanged.
  for (const char* untouched : {R"({"id":"3"})", R"({"id":3})", R"({"title":"t"})", "[1]"}) {
    v = json::Value::parse(untouched);
    annotate(v, r);
    EXPECT_EQ(json::compact(v), untouched);
  }
}

TEST(Leases, ArithmeticSaturates) {
  using namespace std::chrono_literals;
  const Time t0(1000s);
  EXPECT_EQ(later(t0, 5), t0 + 5s);
  // Adding past the end of time saturates at Time::max instead of overflowing, including for the
  // largest uint64 count of seconds.
  EXPECT_EQ(later(Time::max() - 1s, 3600), Time::max());
  EXPECT_EQ(later(Time::min(), 3600), Time::min() + 3600s);
  EXPECT_EQ(later(t0, std::numeric_limits<std::uint64_t>::max()), Time::max());
  // Partial seconds round up, so 200ms left reads as 1; no time left or a past expiry reads as 0.
  EXPECT_EQ(seconds_left(t0 + 200ms, t0), 1u);
  EXPECT_EQ(seconds_left(t0 + 2s, t0), 2u);
  EXPECT_EQ(seconds_left(t0, t0), 0u);
  EXPECT_EQ(seconds_left(t0, t0 + 1s), 0u);
  // The whole span from Time::min to Time::max is computed without overflow and rounds up to
  // 18,446,744,074 seconds.
  EXPECT_EQ(seconds_left(Time::max(), Time::min()),
            (static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max()) + 1) /
                    1'000'000'000 +
                1);
  EXPECT_EQ(seconds_left(Time::min(), Time::max()), 0u);
}

}  // namespace
}  // namespace lorimet::board
