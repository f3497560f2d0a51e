// The data tools through a session's call pipeline: results key by key, argument failures in
// the order they are found, and what each tool writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/board/task.hpp"
#include "app/tools/coordination.hpp"
#include "app/tools/notes.hpp"
#include "app/tools/session.hpp"
#include "tests/common/tool_session.hpp"
#include "tests/core/values.hpp"

namespace lorimet::tools::dispatch::data_tools_test {
namespace {

using lorimet::core::db::Db;
using lorimet::core::error::Error;
using support::json::Value;

using lorimet_test::json;

class DataToolsTest : public lorimet_test::ToolSessionTest {
 protected:
  // Counts every commit on the main branch, the genesis commit included, so a fresh fixture
  // answers 1; the tests compare it before and after a call to show that a refusal or a no-op
  // wrote nothing.
  std::size_t commits() { return db.log("main")->size(); }
};

TEST_F(DataToolsTest, PutAnswersWhatItStored) {
  // The first put of a key answers `replaced` false; `sources` and `sources_recorded` are null
  // when no sources are given; `commit` is the new head; `current_branch` comes last.
  const std::string first = support::json::compact(ok("lorimet_put", R"({"key":"k","value":"v"})"));
  EXPECT_EQ(first, R"({"branch":"main","key":"k","stored":true,"value":"v","replaced":false,)"
                   R"("commit":")" + head() + R"(","sources":null,"sources_recorded":null,)"
                   R"("current_branch":"main"})");
  // A second put of the same key replaces it and moves the head, so the old head must be read
  // before the call.
  const std::string before = head();
  const Value again = ok("lorimet_put", R"({"key":"k","value":"w","importance":0.7})");
  EXPECT_EQ(again["replaced"], true);
  EXPECT_NE(again["commit"], before);
  EXPECT_EQ(again["commit"], head());
  // Importance is kept as a 32-bit float: 0.7 comes back widened to a double as 0.699999988079071,
  // not as 0.7.
  EXPECT_EQ(support::json::compact(ok("lorimet_get", R"({"key":"k"})")["importance"]),
            "0.699999988079071");
}

TEST_F(DataToolsTest, PutRefusals) {
  struct Case {
    const char* args;
    const char* message;
  };
  // Each case fails on one argument check; when two checks could fail, the case shows which one
  // the tool runs first.
  const Case cases[] = {
      {R"({"key":"k","value":"v","meta":{"lorimet.by":"x"}})",
       "`meta.lorimet.by` is reserved: keys starting with `lorimet.` are set by Lorimet itself"},
      // A bad importance is found before a reserved metadata key.
      {R"({"key":"k","value":"v","meta":{"lorimet.by":"x"},"importance":"x"})",
       R"(`importance` must be a number, got "x")"},
      {R"({"key":"k","value":"v","sources":["../x"]})",
       "`../x` climbs out of the project with `..`; name files inside it"},
      {R"({"value":"v"})", "`key` is required and must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(fails("lorimet_put", c.args).text(), c.message);
  }
  // Thirty-three sources, one over the limit of 32; the arguments are built as a Value and passed
  // to the session directly rather than through the text helper.
  Value many = json(R"({"key":"k","value":"v","sources":[]})");
  for (int i = 0; i < 33; ++i) many["sources"].push_back("f" + std::to_string(i));
  auto r = s->call("lorimet_put", many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a fact may name at most 32 source files; this names 33");

  // A credential in a metadata value is refused under its label.
  const ToolError secret =
      fails("lorimet_put", R"({"key":"k","value":"v","meta":{"note":"AKIAQ7W2E9R4T1Y6U3I8"}})");
  // The refusal carries the finding, and its field names the dotted path of the offending metadata
  // value.
  ASSERT_NE(secret.found(), nullptr);
  EXPECT_EQ(secret.found()->field, "meta.note");
  // The store checks the importance's range.
  const ToolError range = fails("lorimet_put", R"({"key":"k","value":"v","importance":2})");
  ASSERT_NE(range.get_if<ToolError::Store>(), nullptr);
  EXPECT_NE(range.get_if<ToolError::Store>()->get_if<Error::BadImportance>(), nullptr);
  // Nothing of any refusal was written.
  EXPECT_EQ(commits(), 1u);
}

TEST_F(DataToolsTest, PutMetadataAndSources) {
  // The session's writer is stored under the reserved `lorimet.by` key next to the caller's own
  // metadata.
  s->set_writer("w");
  ok("lorimet_put", R"({"key":"k","value":"v","meta":{"tag":"a"}})");
  EXPECT_EQ(support::json::compact(ok("lorimet_get", R"({"key":"k"})")["meta"]),
            R"({"lorimet.by":"w","tag":"a"})");

  // An empty source list is answered like no sources at all: both fields are null.
  Value empty = ok("lorimet_put", R"({"key":"e","value":"v","sources":[]})");
  EXPECT_TRUE(empty["sources"].is_null());
  EXPECT_TRUE(empty["sources_recorded"].is_null());

  // No hashes given and no project root: no record, but the sources are stored.
  Value bare = ok("lorimet_put", R"({"key":"b","value":"v","sources":"./src/a.cpp"})");
  EXPECT_EQ(support::json::compact(bare["sources"]), R"(["src/a.cpp"])");
  EXPECT_EQ(bare["sources_recorded"], false);
  // The source list is stored in the entry's metadata as JSON array text under `lorimet.sources`.
  EXPECT_EQ((**db.get("main", "b")).meta.at("lorimet.sources"), R"(["src/a.cpp"])");
  EXPECT_EQ(support::json::compact(ok("lorimet_get", R"({"key":"b"})")["recorded"]), "null");

  // Hashes sent along are recorded; a path they do not name has none.
  Value hashed = ok("lorimet_put", R"({"key":"h","value":"v","sources":["a","b"],
                                       "source_hashes":{"a":"aa","b":5,"c":"cc"}})");
  EXPECT_EQ(hashed["sources_recorded"], true);
  const Value got = ok("lorimet_get", R"({"key":"h"})");
  EXPECT_EQ(support::json::compact(got["sources"]), R"(["a","b"])");
  EXPECT_EQ(support::json::compact(got["recorded"]), R"({"a":"aa","b":null})");
}

TEST_F(DataToolsTest, PutWarnings) {
  s->set_writer("alice");
  // "similar" only when a near-identical sibling holds the same bytes.
  EXPECT_FALSE(ok("lorimet_put", R"({"key":"proj:x:database_url","value":"pg"})").contains("similar"));
  EXPECT_EQ(support::json::compact(
                ok("lorimet_put", R"({"key":"proj:x:databaseurl","value":"pg"})")["similar"]),
            R"(["proj:x:database_url"])");

  // Another client decided otherwise on another branch.
  ASSERT_TRUE(db.fork("main", "other"));
  for (const char* key : {"proj:decision:db", "proj:note:db"})
    ASSERT_TRUE(db.put("other", key,
                       lorimet_test::val("postgres")
                           .with_meta("lorimet.by", "bob")));
  const Value decided = ok("lorimet_put", R"({"key":"proj:decision:db","value":"sqlite"})");
  ASSERT_TRUE(decided.contains("conflicts"));
  EXPECT_EQ(support::json::compact(decided["conflicts"]),
            R"([{"branch":"other","by":"bob","value":"postgres"}])");
  // A note key with the same disagreement draws no conflict, since only decision keys are
  // compared.
  EXPECT_FALSE(ok("lorimet_put", R"({"key":"proj:note:db","value":"sqlite"})").contains("conflicts"));
  // The prefix is the session's namespace, not any namespace.
  s->set_namespace("else");
  EXPECT_FALSE(ok("lorimet_put", R"({"key":"proj:decision:db","value":"mysql"})").contains("conflicts"));
}

TEST_F(DataToolsTest, PutWhoseEvictionIsRefusedStillStored) {
  // Fails every journal append of a commit whose message starts with "evict" and lets all other
  // records through, so only the eviction's write is refused.
  struct NoEvictions : lorimet::core::journal::Journal {
    std::expected<void, std::string> append(const lorimet::core::journal::Record& r) override {
      const auto* c = r.get_if<lorimet::core::journal::Record::Commit>();
      if (c && c->message && c->message->starts_with("evict")) return std::unexpected("disk full");
      return {};
    }
  };
  db.set_journal(std::make_shared<NoEvictions>());
  // Entry sizes here are 128 plus the key length plus the value length; keys `a` and `k` with
  // value `v` take 130 each, so the second put must evict the first.
  db.set_budget(128 + 1 + 1, 0);  // room for one entry like these
  ok("lorimet_put", R"({"key":"a","value":"v"})");
  const Value put = ok("lorimet_put", R"({"key":"k","value":"v"})");
  EXPECT_EQ(put["stored"], true);
  // Head is the put's own commit, so the refused eviction left no commit behind.
  EXPECT_EQ(put["commit"], head());
  EXPECT_EQ(put["warning"], "disk full");
  EXPECT_TRUE(*db.get("main", "k"));
  // Keys of the put come first; the warning follows them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : put.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "key", "stored", "value", "replaced",
                                            "commit", "sources", "sources_recorded", "warning",
                                            "current_branch"}));
}

// Under a memory budget with room for three entries of 128 + 3 + 1 bytes: a key like "p:a"
// holding one byte. Tasks and handoff notes are exempt, as the command runner sets it.
class BudgetToolsTest : public DataToolsTest {
 protected:
  // 128 + 3 + 1: a three-character key holding a one-byte value.
  static constexpr std::uint64_t kEntry = 132;
  // Allows exactly three such entries, 396 bytes; `coordination_key` marks which keys the budget
  // neither counts nor evicts.
  void SetUp() override { db.set_budget(3 * kEntry, 1000, tools::coordination_key); }
  // Puts `key` with value `v` plus any `extra` JSON members and returns the keys the put evicted,
  // or an empty list when the answer has no `evicted` field.
  std::vector<std::string> evicted_by(std::string_view key, std::string_view extra = "") {
    const Value put = ok("lorimet_put", fmt::format(R"({{"key":"{}","value":"v"{}}})", key, extra));
    std::vector<std::string> out;
    if (put.contains("evicted"))
      for (const Value& k : put["evicted"]) out.push_back(k.get<std::string>());
    return out;
  }
};

TEST_F(BudgetToolsTest, PutNeverEvictsItsOwnEntryAndNamesWhatItEvicted) {
  // Three entries at 0.8 fill the 396-byte budget exactly, so none of these puts evicts anything.
  for (const char* key : {"p:a", "p:b", "p:c"}) EXPECT_TRUE(evicted_by(key, R"(,"importance":0.8)").empty());
  // The new entry at 0.5 is the least important of the four, yet it is kept, and the oldest of the
  // others goes.
  const Value put = ok("lorimet_put", R"({"key":"p:d","value":"v","importance":0.5})");
  EXPECT_EQ(support::json::compact(put["evicted"]), R"(["p:a"])");
  EXPECT_EQ(put["eviction_commit"], head());
  // The log is read newest first: the eviction commit is the head and the put's own commit is the
  // one just before it.
  EXPECT_EQ(put["commit"], db.log("main", 2)->at(1).id.to_hex());
  std::vector<std::string> keys;
  for (const auto& [k, v] : put.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "key", "stored", "value", "replaced",
                                            "commit", "sources", "sources_recorded", "evicted",
                                            "eviction_commit", "current_branch"}));
  EXPECT_EQ(ok("lorimet_get", R"({"key":"p:d"})")["found"], true);

  // An entry larger than the whole budget is refused, and nothing is written.
  const std::size_t commits_before = commits();
  // 128 + 5 + 400 = 533 bytes, more than the whole 396-byte budget, so no eviction could make
  // room.
  const ToolError big = fails("lorimet_put", fmt::format(R"({{"key":"p:big","value":"{}"}})",
                                                         std::string(400, 'x')));
  EXPECT_EQ(big.text(),
            "the entry for `p:big` takes 533 bytes, more than the memory budget of 396 bytes");
  EXPECT_EQ(commits(), commits_before);
}

// The tool's own looks (the similar-keys look of every put, the candidates of a word search,
// the briefing's scans) note no read; what goes back to the caller does.
TEST_F(BudgetToolsTest, OnlyWhatIsHandedOverCountsAsRead) {
  // Oldest first: p:c goes, not p:a (had each put's look noted its siblings, all three would
  // tie and the smallest key would go).
  for (const char* key : {"p:c", "p:b", "p:a"}) EXPECT_TRUE(evicted_by(key).empty());
  // The budget is full with three entries, so p:d's put evicts the oldest one still unread.
  EXPECT_EQ(evicted_by("p:d"), std::vector<std::string>{"p:c"});

  // A word search that finds nothing counts nothing as read: p:b, the oldest, goes.
  ASSERT_EQ(ok("lorimet_search", R"({"text":"nothing matches"})")["count"], 0);
  EXPECT_EQ(evicted_by("p:e"), std::vector<std::string>{"p:b"});
  // Its hits count: p:a, found, stays; p:d, older now, goes.
  ASSERT_EQ(ok("lorimet_search", R"({"text":"v","prefix":"p:a"})")["count"], 1);
  EXPECT_EQ(evicted_by("p:f"), std::vector<std::string>{"p:d"});

  // A briefing counts what it hands over (the decision), not what it looked at (the notes).
  Db fresh = Db::build("main");
  // A separate store and session in namespace "proj", so that the fixture's reads and budget play
  // no part.
  auto session = tools::dispatch::Session::in_namespace(fresh, "proj");
  // The decision key has 15 characters and each note key 11, giving 144 and 140 bytes.
  const std::uint64_t decision = 128 + 15 + 1, note = 128 + 11 + 1;
  // One byte short of a decision plus three notes: after three puts (424 bytes), the fourth put
  // forces exactly one eviction.
  fresh.set_budget(decision + 3 * note - 1, 1000, tools::coordination_key);
  for (const char* key : {"proj:decision:a", "proj:note:b", "proj:note:c"})
    ASSERT_TRUE(session->call("lorimet_put", json(fmt::format(R"({{"key":"{}","value":"v"}})", key))));
  // The briefing hands over the decision and marks it read; the notes it only scanned stay unread,
  // so the oldest note goes.
  ASSERT_TRUE(session->call("lorimet_resume", json("{}")));
  auto put = session->call("lorimet_put", json(R"({"key":"proj:note:d","value":"v"})"));
  ASSERT_TRUE(put);
  EXPECT_EQ(support::json::compact((*put)["evicted"]), R"(["proj:note:b"])");
}

// Tasks, their claims and handoff notes are neither counted nor evicted.
TEST_F(BudgetToolsTest, TasksAndHandoffNotesStay) {
  // The task, its claim and the handoff are written before any p: entry, so they would be the
  // oldest and go first if they were counted.
  ok("lorimet_task", R"({"action":"add","id":"t1","title":"an open task"})");
  ok("lorimet_task", R"({"action":"claim","id":"t1"})");
  ok("lorimet_handoff", R"({"summary":"where things stand","next":["t1"]})");
  // Six puts into room for three leave three p: entries; the coordination keys survive all the
  // evictions.
  for (int i = 0; i < 6; ++i) evicted_by("p:" + std::to_string(i), R"(,"importance":0.7)");
  EXPECT_EQ(ok("lorimet_list", R"({"prefix":"p:"})")["count"], 3);
  const Value tasks = ok("lorimet_task", R"({"action":"list","status":"unfinished"})");
  EXPECT_NE(support::json::compact(tasks).find("an open task"), std::string::npos);
  EXPECT_EQ(ok("lorimet_list", R"({"prefix":"proj:handoff:"})")["count"], 1);

  // The key shapes are the board's and the handoff notes' own.
  struct Case {
    std::string key;
    bool kept;
  };
  // A coordination key needs a single lowercase namespace segment followed by `:task:` or the
  // handoff prefix; an empty id after `task:` still counts, but a key without the trailing colon,
  // with an uppercase or leading-hyphen namespace, with extra segments or with no namespace does
  // not.
  const Case cases[] = {
      {board::task_key("shop", "12"), true},
      {tools::handoff::note_prefix("shop") + "00000001", true},
      {"shop:task:", true},
      {"shop:task", false},
      {"shop:decision:db", false},
      {"Shop:task:1", false},
      {"-shop:handoff:1", false},
      {"x:y:task:1", false},
      {"task:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::coordination_key(c.key), c.kept) << c.key;
}

TEST_F(DataToolsTest, GetDeleteAndList) {
  // A missing key answers only branch, key and `found` false, with no value fields.
  EXPECT_EQ(handled("lorimet_get", R"({"key":"k"})"), R"({"branch":"main","key":"k","found":false})");
  s->set_writer("w");
  ok("lorimet_put", R"({"key":"k","value":"v","importance":0.7,"ttl_commits":5,"embedding":[1,0]})");
  EXPECT_EQ(handled("lorimet_get", R"({"key":"k"})"),
            R"({"branch":"main","key":"k","found":true,"value":"v","importance":0.699999988079071,)"
            R"("created_seq":1,"ttl_commits":5,"has_embedding":true,"written_by":"w",)"
            R"("meta":{"lorimet.by":"w"}})");

  const std::string before = head();
  // Deleting an absent key writes no commit and reports the current head; the count stays at 2,
  // the genesis commit plus the put.
  EXPECT_EQ(handled("lorimet_delete", R"({"key":"nope"})"),
            R"({"branch":"main","key":"nope","deleted":false,"commit":")" + before + "\"}");
  EXPECT_EQ(commits(), 2u);
  const Value gone = ok("lorimet_delete", R"({"key":"k"})");
  EXPECT_EQ(gone["deleted"], true);
  EXPECT_EQ(gone["commit"], head());

  for (const char* k : {"a:1", "a:2", "b:1"})
    ok("lorimet_put", std::string(R"({"key":")") + k + R"(","value":"x"})");
  // Entries come in key order; the limit of 2 leaves out b:1, and the importance nobody set reads
  // 0.5.
  EXPECT_EQ(handled("lorimet_list", R"({"limit":2})"),
            R"({"branch":"main","prefix":"","count":2,"entries":[)"
            R"({"key":"a:1","value":"x","importance":0.5},{"key":"a:2","value":"x","importance":0.5}]})");
  EXPECT_EQ(ok("lorimet_list", R"({"prefix":"b:"})")["count"], 1);
  EXPECT_EQ(fails("lorimet_list", R"({"limit":-1})").text(),
            "`limit` must be a whole number of zero or more, got -1");
  // An unknown branch surfaces the store's own `NoSuchBranch` text unchanged.
  EXPECT_EQ(fails("lorimet_get", R"({"key":"k","branch":"nope"})").text(),
            Error(Error::NoSuchBranch{"nope"}).to_string());
}

TEST_F(DataToolsTest, WordSearch) {
  s->set_writer("w");
  // Sixty entries matching "apple" plus m:1 make 61 searched entries, more than the default and
  // the largest result counts.
  for (int i = 0; i < 60; ++i)
    ok("lorimet_put", R"({"key":"n:)" + std::to_string(100 + i) + R"(","value":"apple pie"})");
  ok("lorimet_put", R"({"key":"m:1","value":"the quick brown fox likes apple pie","sources":["a"],
                        "source_hashes":{"a":"h"}})");
  struct Case {
    const char* args;
    std::size_t hits;
    std::size_t searched;
  };
  // Word search returns 10 hits by default, raises k 0 to one hit and caps k at 50; `searched`
  // counts only the entries under the prefix; a null embedding counts as no embedding.
  const Case cases[] = {
      {R"({"text":"apple"})", 10, 61},
      {R"({"text":"apple","k":0})", 1, 61},
      {R"({"text":"apple","k":500})", 50, 61},
      {R"({"text":"apple","k":500,"prefix":"n:"})", 50, 60},
      {R"({"text":"apple","prefix":"zz"})", 0, 0},
      {R"({"text":"fox","embedding":null})", 1, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Value r = ok("lorimet_search", c.args);
    EXPECT_EQ(r["count"], c.hits);
    EXPECT_EQ(r["hits"].size(), c.hits);
    EXPECT_EQ(r["searched"], c.searched);
  }
  // A hit on a fact carries its writer, sources and recorded hashes.
  EXPECT_EQ(handled("lorimet_search", R"({"text":"fox"})"),
            R"({"branch":"main","text":"fox","count":1,"searched":61,"hits":[{"key":"m:1",)"
            R"("score":12,"snippet":"the quick brown fox likes apple pie","by":"w",)"
            R"("sources":["a"],"recorded":{"a":"h"}}]})");
  // The snippet is cut around the hit, far into a long value.
  std::string filler;
  // 480 characters of filler push the hit well past the start of the value.
  for (int i = 0; i < 80; ++i) filler += "lorem ";
  ok("lorimet_put", R"({"key":"long","value":")" + filler + R"(zebra stripes"})");
  const Value zebra = ok("lorimet_search", R"({"text":"zebra"})")["hits"][0];
  const std::string snippet = zebra["snippet"];
  EXPECT_TRUE(snippet.starts_with("…")) << snippet;
  EXPECT_TRUE(snippet.ends_with("zebra stripes")) << snippet;
  // Each word search counts one find on the session's own row (the calls above too).
  const Value stats = s->shared->sidecar.stats("proj");
  EXPECT_EQ(stats["projects"]["proj"]["w"]["finds"], 8);
}

TEST_F(DataToolsTest, VectorSearch) {
  ok("lorimet_put", R"({"key":"a","value":"x","embedding":[1,0]})");
  ok("lorimet_put", R"({"key":"b","value":"y","embedding":[0,1]})");
  ok("lorimet_put", R"({"key":"c","value":"z"})");
  // Entry c has no embedding and is never a vector hit, so even the largest k finds only a and b.
  EXPECT_EQ(handled("lorimet_search", R"({"embedding":[1,0],"k":1})"),
            R"({"branch":"main","count":1,"hits":[{"key":"a","score":1.0,"value":"x"}]})");
  // k passes through unchanged: the largest k is no harm, 0 finds nothing.
  EXPECT_EQ(ok("lorimet_search", R"({"embedding":[1,0],"k":18446744073709551615,"text":null})")
                ["count"], 2);
  EXPECT_EQ(ok("lorimet_search", R"({"embedding":[1,0],"k":0})")["count"], 0);
  EXPECT_EQ(ok("lorimet_search", R"({"embedding":[1,0],"prefix":"b"})")["count"], 1);
  // Vector searches count no finds: the session's project has no row at all.
  EXPECT_FALSE(s->shared->sidecar.stats("proj")["projects"].contains("proj"));

  // The stored vectors have 2 dimensions and the query has 3; the store reports the mismatch.
  const ToolError wrong = fails("lorimet_search", R"({"embedding":[1,0,0]})");
  ASSERT_NE(wrong.get_if<ToolError::Store>(), nullptr);
  EXPECT_EQ(wrong.text(), Error(Error::QueryDimensionMismatch{2, 3}).to_string());
  EXPECT_EQ(fails("lorimet_search", R"({"text":"x","embedding":[1]})").text(),
            "give either `text` or `embedding`, not both");
  // An empty object and one whose fields are all null both count as giving neither field.
  for (const char* none : {"{}", R"({"text":null,"embedding":null})"})
    EXPECT_EQ(fails("lorimet_search", none).text(),
              "give `text` to search by words, or `embedding` to search by a vector");
  EXPECT_EQ(fails("lorimet_search", R"({"text":5})").text(), "`text` must be a string, got 5");
}

TEST_F(DataToolsTest, At) {
  // Sequence 0 is the genesis commit, before any of the three puts.
  const std::string genesis = head();
  ok("lorimet_put", R"({"key":"a","value":"1"})");
  ok("lorimet_put", R"({"key":"a","value":"2"})");
  ok("lorimet_put", R"({"key":"b","value":"3"})");
  // A missing `seq` and a null `seq` are refused with different messages.
  EXPECT_EQ(fails("lorimet_at", "{}").text(), "`seq` is required and must be a whole number");
  EXPECT_EQ(fails("lorimet_at", R"({"seq":null})").text(),
            "`seq` must be a whole number of zero or more, got null");
  EXPECT_EQ(fails("lorimet_at", R"({"seq":1.5})").text(),
            "`seq` must be a whole number of zero or more, got 1.5");
  // Without a key the answer lists entries as of that sequence; the genesis has none.
  EXPECT_EQ(handled("lorimet_at", R"({"seq":0})"),
            R"({"branch":"main","seq":0,"commit":")" + genesis + R"(","count":0,"entries":[]})");
  EXPECT_EQ(handled("lorimet_at", R"({"seq":1,"key":"a"})"),
            R"({"branch":"main","seq":1,"key":"a","found":true,"value":"1"})");
  // At sequence 2 only the two puts of `a` exist, so `b` is not found and its value is null.
  EXPECT_EQ(handled("lorimet_at", R"({"seq":2,"key":"b"})"),
            R"({"branch":"main","seq":2,"key":"b","found":false,"value":null})");
  // 3.0 is a whole number and is reported as 3; a prefix filters the listed entries.
  EXPECT_EQ(handled("lorimet_at", R"({"seq":3.0,"prefix":"b"})"),
            R"({"branch":"main","seq":3,"commit":")" + head() +
                R"(","count":1,"entries":[{"key":"b","value":"3"}]})");
  // Sequence 4 is past the last commit; the store refuses it with `NoCommitAtSeq`.
  const ToolError beyond = fails("lorimet_at", R"({"seq":4})");
  ASSERT_NE(beyond.get_if<ToolError::Store>(), nullptr);
  EXPECT_NE(beyond.get_if<ToolError::Store>()->get_if<Error::NoCommitAtSeq>(), nullptr);
}

}  // namespace
}  // namespace lorimet::tools::dispatch::data_tools_test
