// The sidecar document's bytes: exact layout, strict reading, and round trips.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/upkeep/sidecar.hpp"
#include "app/upkeep/sidecar/codec.hpp"

namespace lorimet::upkeep::sidecar {
namespace {

// Pins down the exact bytes that encode writes for a sidecar Data value, and the rules decode
// applies when reading text back. The tests fix the member order of the top-level object and of
// each record, the byte order of map keys, string escaping, and which malformed inputs decode
// refuses and with what message fragment. decode's result exposes has_value() and error(), so
// every check reads success first and the refusal text second. Round trips over a hand-built Data
// and over random ones require that whatever encode writes, decode reads back as an equal Data.
// kEmpty is the exact text for a Data whose only set member is version 1.
constexpr std::string_view kEmpty =
    R"({"version":1,"stats":{},"facts":{},"next_order":0,"seen":{},"maintenance":{},)"
    R"("stale":{},"fresh":{},"briefings":{},"autopilot":{},"reflog_cursors":{},"followed":{}})";

TEST(SidecarCodec, EmptyDataAsTheStoreKeepsIt) {
  Data d;
  d.version = 1;
  EXPECT_EQ(encode(d), kEmpty);
  // 163 is the byte length of kEmpty; the store tests reuse this number to recognise an empty
  // store without spelling the text out again.
  EXPECT_EQ(encode(d).size(), 163u);
  // A freshly built Sidecar holds version 1 and nothing else, so it encodes to the same bytes as d
  // above.
  EXPECT_EQ(encode(Sidecar().data()), kEmpty);
}

TEST(SidecarCodec, EmptyObjectDecodesToTheEmptyData) {
  // Every member may be absent: the missing ones take Data's default values, with no error.
  auto d = decode("{}");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(*d, Data{});
}

TEST(SidecarCodec, EveryRecordInMemberOrder) {
  Data d;
  d.version = 1;
  d.next_order = 9;
  // The Counters entry is created first and one field set on it; every other counter stays zero
  // yet is still written out.
  d.stats["p"]["c"] = Counters{};
  d.stats["p"]["c"].finds = 2;
  // A null hash is distinct from an absent file: "gone" maps to nullopt and is written as JSON
  // null rather than dropped.
  d.facts["id"] = FactRecord{3, {{"a.txt", std::string("ab")}, {"gone", std::nullopt}}};
  d.seen["p"]["c"]["main"] = SeenRecord{"c0ffee", 4, 5};
  d.maintenance["p"] = Maintenance{true, {{"t", "p:task:maintain-t-1"}}, 1};
  // Sets are written sorted, so k1 comes before k2 in the output although they were listed as k2,
  // k1.
  d.stale["p"] = {"k2", "k1"};
  // An empty set still writes its key, with an empty array.
  d.fresh["p"] = {};
  Briefing b;
  b.order = 6;
  b.to = "cli";
  // Briefing keys are a list, not a set: "z","a" keep their order in the output.
  b.keys = {"z", "a"};
  b.omitted["facts"] = 2;
  d.briefings["p"].push_back(b);
  // push_back stored a copy, so the first briefing keeps null handoff, since_commits and task,
  // while the second carries these values.
  b.handoff = "h";
  b.since_commits = 3;
  b.task = "t1";
  d.briefings["p"].push_back(b);
  // Journal entries are positional: order, time, kind, optional branch, detail. A nullopt branch
  // is written as null; an empty detail is written as "".
  d.autopilot["ns"].journal.push_back({7, "now", "fork", std::nullopt, "x"});
  d.autopilot["ns"].journal.push_back({8, "later", "merge", "b", ""});
  // Orphans keep their insertion order, unlike the sets above.
  d.autopilot["ns"].orphans = {"o2", "o1"};
  d.reflog_cursors["w"] = 11;
  d.followed["r"] = {"b"};

  // Top-level members follow kEmpty's order. Each record's members come in a fixed order, and
  // optional members are written as null instead of being left out.
  const std::string want =
      R"({"version":1,"stats":{"p":{"c":{"briefings":0,"briefing_bytes":0,"memory_bytes":0,)"
      R"("lessons_recorded":0,"lessons_served":0,"facts_fresh":0,"facts_stale":0,)"
      R"("facts_unverified":0,"claims":0,"claim_conflicts":0,"finds":2,"handoffs_picked_up":0}}},)"
      R"("facts":{"id":{"order":3,"hashes":{"a.txt":"ab","gone":null}}},"next_order":9,)"
      R"("seen":{"p":{"c":{"main":{"commit":"c0ffee","seq":4,"order":5}}}},)"
      R"("maintenance":{"p":{"off":true,"fired":{"t":"p:task:maintain-t-1"},"next":1}},)"
      R"("stale":{"p":["k1","k2"]},"fresh":{"p":[]},"briefings":{"p":[)"
      R"({"order":6,"seq":0,"branch":"","to":"cli","bytes":0,"keys":["z","a"],"handoff":null,)"
      R"("since_commits":null,"omitted":{"facts":2},"task":null},)"
      R"({"order":6,"seq":0,"branch":"","to":"cli","bytes":0,"keys":["z","a"],"handoff":"h",)"
      R"("since_commits":3,"omitted":{"facts":2},"task":"t1"}]},)"
      R"("autopilot":{"ns":{"journal":[{"order":7,"time":"now","kind":"fork","branch":null,)"
      R"("detail":"x"},{"order":8,"time":"later","kind":"merge","branch":"b","detail":""}],)"
      R"("orphans":["o2","o1"]}},"reflog_cursors":{"w":11},"followed":{"r":["b"]}})";
  EXPECT_EQ(encode(d), want);
  auto back = decode(want);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, d);
}

// Byte order puts "\0" before "B" (uppercase below lowercase), and a prefix "a" before "ab".
TEST(SidecarCodec, KeysInByteOrderAndEscaping) {
  Data d;
  d.reflog_cursors["b"] = 1;
  d.reflog_cursors["B"] = 2;
  d.reflog_cursors["a"] = 3;
  d.reflog_cursors["ab"] = 4;
  d.reflog_cursors[std::string("t\tq\x1f" "d\x7f" "\xc3\xa9\"\\\n\b\f\r", 14)] = 5;
  d.reflog_cursors[std::string("\0", 1)] = 6;
  const std::string enc = encode(d);
  const std::string want =
      "\"reflog_cursors\":{\"\\u0000\":6,\"B\":2,\"a\":3,\"ab\":4,\"b\":1,"
      "\"t\\tq\\u001fd\x7f\xc3\xa9\\\"\\\\\\n\\b\\f\\r\":5}";
  // find, not equality: only the reflog_cursors member is checked, wherever it sits in the
  // document.
  EXPECT_NE(enc.find(want), std::string::npos) << enc;
  auto back = decode(enc);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->reflog_cursors, d.reflog_cursors);
}

TEST(SidecarCodec, DecodeTable) {
  struct Case {
    const char* doc;
    bool ok;
    const char* message_part;  // for refusals: a part of the message
  };
  // Accepted here: whitespace around the document, any u32 version, the full u64 range for
  // next_order, duplicate keys in plain maps, repeated set items, and unknown members at any
  // depth. Refused: negative or too-large integers, floats even when integral, null for
  // non-optional members, duplicate fields inside a record, missing required record fields, wrong
  // types, trailing or doubled documents, a non-object top level, a trailing comma and the byte
  // 0xff.
  const Case cases[] = {
      {" \n{ } \t", true, ""},
      {R"({"version":7})", true, ""},
      {R"({"version":4294967295})", true, ""},
      {R"({"version":-1})", false, "-1"},
      {R"({"version":4294967296})", false, "4294967296"},
      {R"({"version":"1"})", false, "invalid type"},
      {R"({"version":1.0})", false, "floating point `1.0`, expected u32"},
      {R"({"next_order":18446744073709551615})", true, ""},
      {R"({"next_order":18446744073709551616})", false, ""},
      {R"({"next_order":1e2})", false, ""},
      {R"({"next_order":1.5})", false, ""},
      {R"({"next_order":null})", false, "null"},
      {R"({"stats":null})", false, "null"},
      {R"({"version":1,"version":1})", false, "duplicate field `version`"},
      {R"({"facts":{"x":{"order":1}}})", false, "missing field `hashes`"},
      {R"({"facts":{"x":{"hashes":{}}}})", false, "missing field `order`"},
      {R"({"facts":{"x":{"order":1,"hashes":{"a":null,"b":"h"}}}})", true, ""},
      {R"({"facts":{"x":{"order":1,"hashes":{"a":1}}}})", false, "invalid type"},
      {R"({"seen":{"p":{"c":{"b":{"seq":1,"order":2}}}}})", false, "missing field `commit`"},
      {R"({"seen":{"p":{"c":{"b":{"commit":"x","order":2}}}}})", false, "missing field `seq`"},
      {R"({"seen":{"p":{"c":{"b":{"commit":"x","seq":1,"order":2,"order":3}}}}})", false,
       "duplicate field `order`"},
      {R"({"briefings":{"p":[{"order":3}]}})", true, ""},
      {R"({"briefings":{"p":[{"handoff":null,"since_commits":null,"task":null}]}})", true, ""},
      {R"({"briefings":{"p":[{"keys":null}]}})", false, "null"},
      {R"({"maintenance":{"p":{"off":1}}})", false, "invalid type"},
      {R"({"autopilot":{"n":{"journal":[{"kind":"a","kind":"b"}]}}})", false,
       "duplicate field `kind`"},
      {R"({"autopilot":{"n":{"journal":[{"extra":[{}],"branch":null}]}}})", true, ""},
      {R"({"new_member":{"deep":[1,2,{"x":null}]},"stats":{"p":{"c":{"finds":2,"zz":1}}}})",
       true, ""},
      {R"({"reflog_cursors":{"w":1,"w":2}})", true, ""},
      {R"({"stale":{"p":["b","a","b"]}})", true, ""},
      {R"({"stale":{"p":"a"}})", false, "invalid type"},
      {"", false, ""},
      {"[1", false, ""},
      {"{} x", false, ""},
      {"{}{}", false, ""},
      {"null", false, ""},
      {"{\"version\":1,}", false, ""},
      {"{\"stale\":{\"p\":[\"\xff\"]}}", false, ""},
  };
  for (const auto& c : cases) {
    auto d = decode(c.doc);
    // error() is only reached through the ternary when decode refused, so it is never asked of a
    // success.
    EXPECT_EQ(d.has_value(), c.ok) << c.doc << " -> " << (d ? "ok" : d.error());
    // An empty message_part matches any refusal, because find("") returns 0.
    if (!d && !c.ok) {
      EXPECT_NE(d.error().find(c.message_part), std::string::npos) << c.doc << " -> " << d.error();
    }
  }
}

TEST(SidecarCodec, NormalisedReads) {
  // A duplicated map key keeps its last value (w ends as 2). A duplicated set key keeps only its
  // last array. Repeated set items collapse, and unknown members at every level are dropped.
  auto d = decode(
      R"({"version":7,"reflog_cursors":{"w":1,"x":5,"w":2},"stale":{"p":["b","a","b"]},)"
      R"("followed":{"r":["z","y"],"r":["q"]},"briefings":{"p":[{"order":3,"unknown":true}]},)"
      R"("autopilot":{"n":{"journal":[{"detail":"d","zz":{}}]}},"top":1})");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->version, 7u);
  EXPECT_EQ(d->reflog_cursors, (Map<std::uint64_t>{{"w", 2}, {"x", 5}}));
  EXPECT_EQ(d->stale["p"], (Set{"a", "b"}));
  EXPECT_EQ(d->followed["r"], (Set{"q"}));
  Briefing only_order;
  only_order.order = 3;
  EXPECT_EQ(d->briefings["p"], std::vector<Briefing>{only_order});
  // A journal entry with only detail gets order 0, empty time and kind, and no branch.
  EXPECT_EQ(d->autopilot["n"].journal,
            (std::vector<upkeep::sidecar::JournalEntry>{{0, "", "", std::nullopt, "d"}}));
  // Unknown members do not survive the next write.
  EXPECT_EQ(encode(*d).find("\"unknown\""), std::string::npos);
  EXPECT_EQ(encode(*d).find("\"top\""), std::string::npos);
}

// Random documents survive encode then decode unchanged.
TEST(SidecarCodec, RoundTripOfRandomDocuments) {
  // A fixed seed makes the 200 documents the same on every run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  auto text = [&] {
    // The length 10 takes the literal's nine visible bytes plus its terminating NUL, so NUL is one
    // of the picks; é's two bytes follow at indices 10 and 11.
    static const std::string alphabet = std::string("aB\t\x1f\x7f\"\\/ ", 10) + "\xc3\xa9";
    std::string s;
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
      // i runs over 0..10. Indices 0 to 9 pick a single byte, and 10 appends é whole, so a lone
      // half of é is never produced.
      std::size_t i = rng() % (alphabet.size() - 1);
      if (i == alphabet.size() - 2) s += "\xc3\xa9"; else s += alphabet[i];
    }
    return s;
  };
  // One draw in three lands within 2 of the u64 maximum, to test the top of the range; the rest
  // fall in 0..999. For version, the u32 cast turns those near-max values into near-max u32
  // values.
  auto num = [&] { return rng() % 3 == 0 ? ~std::uint64_t{0} - rng() % 3 : rng() % 1000; };
  for (int iter = 0; iter < 200; ++iter) {
    Data d;
    d.version = static_cast<std::uint32_t>(num());
    d.next_order = num();
    // Zero to two rounds per document. text() may return "" or repeat a key, so a later round can
    // overwrite an earlier entry; the check still holds because both sides come from the same d.
    for (int i = rng() % 3; i > 0; --i) {
      Counters c;
      c.briefings = num();
      c.handoffs_picked_up = num();
      d.stats[text()][text()] = c;
      d.facts[text()] = FactRecord{num(), {{text(), std::nullopt}, {text(), text()}}};
      d.seen[text()][text()][text()] = SeenRecord{text(), num(), num()};
      d.maintenance[text()] = Maintenance{rng() % 2 == 0, {{text(), text()}}, num()};
      d.stale[text()] = {text(), text()};
      d.fresh[text()] = {};
      Briefing b;
      b.order = num();
      b.branch = text();
      b.keys = {text(), text()};
      if (rng() % 2) b.handoff = text();
      if (rng() % 2) b.since_commits = num();
      b.omitted[text()] = num();
      d.briefings[text()].push_back(b);
      // Built positionally: a one-entry journal and a single orphan.
      d.autopilot[text()] = AutopilotSide{{{num(), text(), text(), text(), text()}}, {text()}};
      d.reflog_cursors[text()] = num();
      d.followed[text()] = {text()};
    }
    auto back = decode(encode(d));
    ASSERT_TRUE(back.has_value()) << back.error();
    // Streaming encode(d) shows the document that failed to come back equal.
    ASSERT_EQ(*back, d) << encode(d);
  }
}

}  // namespace
}  // namespace lorimet::upkeep::sidecar
