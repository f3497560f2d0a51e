// Result helpers (clip, item_json, fact fields, size restatement, task state) and the sidecar
// records of briefings and fact checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tools/entry_json.hpp"
#include "app/tools/records.hpp"
#include "app/upkeep/facts.hpp"
#include "support/json_read.hpp"
#include "tests/common/published.hpp"
#include "support/unicode.hpp"

namespace lorimet::tools {
namespace {

using lorimet::core::entry::Bytes;
using lorimet::core::entry::Entry;
using support::json::Value;

// Dereferences the parse result unchecked, so it is only for JSON text known to be valid.
Value json(std::string_view text) { return *support::json_read::parse(text); }

// Builds a bare entry from a value and optional metadata, leaving every other field at its
// default.
Entry entry(std::string value, lorimet::core::entry::Meta meta = {}) {
  Entry e;
  e.value = Bytes(std::move(value));
  e.meta = std::move(meta);
  return e;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Clip, ThreeHundredCharactersAreKept) {
  // Characters of 1, 2 and 4 UTF-8 bytes, so the limit is shown to count characters, not bytes.
  for (std::string_view ch : {"a", "é", "😀"}) {
    SCOPED_TRACE(std::string(ch));
    bool clipped = false;
    const std::string whole = repeat(ch, 300);
    EXPECT_EQ(handoff::clip(whole, clipped), whole);
    EXPECT_FALSE(clipped);

    const std::string longer = repeat(ch, 301);
    const std::string cut = handoff::clip(longer, clipped);
    EXPECT_TRUE(clipped);
    // 299 characters plus the ellipsis make 300, the same count as an uncut value may have.
    EXPECT_EQ(cut, repeat(ch, 299) + "…");
    EXPECT_EQ(support::unicode::scalar_count(cut), 300u);

    // The flag is never set back.
    EXPECT_EQ(handoff::clip("short", clipped), "short");
    EXPECT_TRUE(clipped);
  }
}

TEST(ItemJson, KeyValueAndWriter) {
  bool clipped = false;
  // The invalid byte 0xFF becomes U+FFFD, and `by` is null when the entry has no `lorimet.by`.
  EXPECT_EQ(support::json::compact(handoff::item_json("k", entry("v\xff"), clipped)),
            "{\"key\":\"k\",\"value\":\"v\xEF\xBF\xBD\",\"by\":null}");
  // A 400-character value is clipped to 299 characters plus the ellipsis, and the call sets the
  // shared `clipped` flag.
  EXPECT_EQ(support::json::compact(
                handoff::item_json("k", entry(repeat("x", 400), {{"lorimet.by", "ann"}}), clipped)),
            "{\"key\":\"k\",\"value\":\"" + repeat("x", 299) + "…\",\"by\":\"ann\"}");
  EXPECT_TRUE(clipped);
}

TEST(WithFactFields, SourcesAndRecordedHashes) {
  upkeep::sidecar::Sidecar car;
  const std::vector<std::string> sources{"src/a.rs", "src/b.rs"};
  const Entry fact = entry("the login checks tokens", {{"lorimet.sources", upkeep::facts::sources_meta(sources)}});

  // An entry without `lorimet.sources` leaves the object unchanged.
  Value plain = json(R"({"key":"k","value":"v"})");
  handoff::with_fact_fields(plain, "k", entry("v"), car);
  EXPECT_EQ(support::json::compact(plain), R"({"key":"k","value":"v"})");

  // A `sources` field already present is overwritten, and `recorded` is null while the sidecar has
  // no record for this version.
  Value unrecorded = json(R"({"key":"k","sources":"old"})");
  handoff::with_fact_fields(unrecorded, "k", fact, car);
  EXPECT_EQ(support::json::compact(unrecorded),
            R"({"key":"k","sources":["src/a.rs","src/b.rs"],"recorded":null})");

  // The record id is built from key, value and source list; a null hash is kept as null in the
  // answer.
  car.record_fact(upkeep::facts::record_id("k", fact.value.view(), sources),
                  {{"src/a.rs", "abc"}, {"src/b.rs", std::nullopt}});
  Value recorded = json(R"({"key":"k"})");
  handoff::with_fact_fields(recorded, "k", fact, car);
  EXPECT_EQ(support::json::compact(recorded),
            R"({"key":"k","sources":["src/a.rs","src/b.rs"],"recorded":{"src/a.rs":"abc","src/b.rs":null}})");

  // Another key is another version of the fact: no record.
  Value other = json("{}");
  handoff::with_fact_fields(other, "k2", fact, car);
  EXPECT_TRUE(other["recorded"].is_null());

  // A target that is not an object is left as it is.
  Value not_object = json("[1]");
  handoff::with_fact_fields(not_object, "k", fact, car);
  EXPECT_EQ(support::json::compact(not_object), "[1]");
}

TEST(RestateSize, StatesTheFinalLength) {
  // Without `budget.limit_bytes` nothing is restated.
  Value no_limit = json(R"({"budget":{"bytes":1},"x":"y"})");
  handoff::restate_size(no_limit);
  EXPECT_EQ(support::json::compact(no_limit), R"({"budget":{"bytes":1},"x":"y"})");

  // For each padding, `bytes` must equal the compact length of the whole result with the size
  // fields already in it, and `approx_tokens` is that length divided by 4 and rounded up, e.g. 101
  // bytes give 26.
  for (std::size_t pad : {0u, 5u, 93u, 994u}) {
    Value v = json(R"({"budget":{"limit_bytes":8000},"items":[]})");
    v["items"].push_back(repeat("z", pad));
    handoff::restate_size(v);
    const std::uint64_t len = support::json::compact(v).size();
    EXPECT_EQ(v["budget"]["bytes"], len);
    EXPECT_EQ(v["budget"]["approx_tokens"], (len + 3) / 4);
  }
}

TEST(TaskState, LenientReading) {
  struct Case {
    std::string value;
    handoff::TaskState want;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Fields are status, holder, done_by and title; a missing status reads "open"; without a usable
  // title, the whole value, made valid UTF-8, stands as the title.
  const Case cases[] = {
      {R"({"title":"Fix it","status":"claimed","holder":"ann","done_by":"bob"})",
       {"claimed", "ann", "bob", "Fix it"}},
      {R"({"title":"Fix it"})", {"open", std::nullopt, std::nullopt, "Fix it"}},
      {R"({"status":3,"holder":null})",
       {"open", std::nullopt, std::nullopt, R"({"status":3,"holder":null})"}},
      {"not json \xff", {"open", std::nullopt, std::nullopt, "not json \xEF\xBF\xBD"}},
      {"[1,2]", {"open", std::nullopt, std::nullopt, "[1,2]"}},
      // Nesting beyond the reader's depth limit is not JSON, and is never walked recursively.
      {deep, {"open", std::nullopt, std::nullopt, deep}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 60));
    EXPECT_EQ(handoff::task_state(entry(c.value)), c.want);
  }
}

TEST(BriefingRecord, KeysHandoffAndCounts) {
  const Value briefing = json(R"({
    "latest_handoff": {"key": "p:handoff:00000003"},
    "lessons": [{"key": "p:lesson:1"}, {"key": 2}, "x", {"key": "p:lesson:2"}],
    "recent_decisions": [],
    "facts": {"key": "not a list"},
    "open_tasks": [{"key": "p:task:7"}],
    "omitted": {"lessons": 2, "decisions": 0, "facts": 0, "tasks": 0, "neg": -1, "half": 1.5,
                "hint": "ask for more"},
    "since_last": {"commits": 4},
    "task": "7"
  })");
  // `order` starts at 0, and `seq`, branch, reader and byte count come straight from the
  // arguments.
  const upkeep::sidecar::Briefing r = dispatch::briefing_record(briefing, "main", "ann", 1234, 9);
  EXPECT_EQ(r.order, 0u);
  EXPECT_EQ(r.seq, 9u);
  EXPECT_EQ(r.branch, "main");
  EXPECT_EQ(r.to, "ann");
  EXPECT_EQ(r.bytes, 1234u);
  // Keys are gathered in order from the handoff, lessons, decisions, facts and tasks; items that
  // are not objects or whose key is not a string are skipped, and a `facts` that is not a list
  // adds nothing.
  EXPECT_EQ(r.keys, (std::vector<std::string>{"p:handoff:00000003", "p:lesson:1", "p:lesson:2",
                                              "p:task:7"}));
  EXPECT_EQ(r.handoff, "p:handoff:00000003");
  EXPECT_EQ(r.since_commits, 4u);
  // Only positive whole counts are kept; zero, negative, fractional and text values are dropped.
  EXPECT_EQ(r.omitted, (upkeep::sidecar::Map<std::uint64_t>{{"lessons", 2}}));
  EXPECT_EQ(r.task, "7");

  // An empty briefing, one whose change report is unavailable, and one that is no object.
  const Value empty = json(R"({"lessons":[],"recent_decisions":[],"facts":[],"open_tasks":[],
                               "since_last":{"unavailable":"no such branch"}})");
  // Each gives an empty record, yet `bytes` still comes from the argument.
  for (const Value& b : {empty, json("[]"), json("null")}) {
    const upkeep::sidecar::Briefing e = dispatch::briefing_record(b, "main", "ann", 10, 1);
    EXPECT_TRUE(e.keys.empty());
    EXPECT_EQ(e.handoff, std::nullopt);
    EXPECT_EQ(e.since_commits, std::nullopt);
    EXPECT_TRUE(e.omitted.empty());
    EXPECT_EQ(e.task, std::nullopt);
    EXPECT_EQ(e.bytes, 10u);
  }
}

TEST(RecordChecked, SetsCountsAndEvents) {
  upkeep::sidecar::Sidecar car;
  events::Events bus;
  auto sub = bus.subscribe();
  // Earlier notes mark A stale and B fresh, so the tally below must replace them.
  car.note_facts("p", std::vector<std::pair<std::string, std::string>>{{"A", "stale"}, {"B", "fresh"}});

  // With no checks, nothing is recorded and nothing is published, even though the counts are
  // nonzero.
  upkeep::facts::Checked empty{.checks = {}, .fresh = 3, .stale = 1, .unverified = 0};
  dispatch::record_checked(car, &bus, "ann", "p", empty);
  EXPECT_EQ(car.stats("p")["total"]["facts_fresh"], 0u);
  EXPECT_TRUE(lorimet_test::published(sub).empty());

  upkeep::facts::Checked tally{.checks = {{"A", "fresh"}, {"B", "stale"}, {"C", "unverified"}},
                       .fresh = 1, .stale = 1, .unverified = 1};
  dispatch::record_checked(car, &bus, "ann", "p", tally);
  EXPECT_EQ(car.fresh_facts("p"), std::vector<std::string>{"A"});
  EXPECT_EQ(car.stale_facts("p"), std::vector<std::string>{"B"});
  const Value row = car.stats("p")["projects"]["p"]["ann"];
  EXPECT_EQ(row["facts_fresh"], 1u);
  EXPECT_EQ(row["facts_stale"], 1u);
  EXPECT_EQ(row["facts_unverified"], 1u);
  // One event is published for each check, in the order of the checks.
  const auto published = lorimet_test::published(sub);
  ASSERT_EQ(published.size(), 3u);
  const char* details[] = {"fresh", "stale", "unverified"};
  const char* keys[] = {"A", "B", "C"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(published[i].operation, "fact");
    EXPECT_EQ(published[i].key, keys[i]);
    EXPECT_EQ(published[i].detail, details[i]);
    EXPECT_EQ(published[i].namespace_, "p");
    EXPECT_TRUE(published[i].ok);
  }

  // Without a bus the sidecar still records.
  dispatch::record_checked(car, nullptr, "ann", "p", tally);
  EXPECT_EQ(car.stats("p")["projects"]["p"]["ann"]["facts_fresh"], 2u);
  EXPECT_TRUE(lorimet_test::published(sub).empty());
}

}  // namespace
}  // namespace lorimet::tools
