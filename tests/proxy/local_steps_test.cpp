// The local steps around a tool call, on JSON values and a project directory: source
// hashes, which `done` needs an acceptance run, the stored record of a lookup, which claim is
// kept, and the fact check with its report.
#include "app/proxy/local_steps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/json.hpp"
#include "support/json_read.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::proxy::local_steps_test {
namespace {

namespace fs = std::filesystem;
using support::json::compact;
using support::json::Value;

// A text that does not parse throws from value() and fails the test, so every case table below
// must hold well-formed JSON.
Value parse(std::string_view text) { return support::json_read::parse(text).value(); }

// Builds the expected hashes with the same hasher type the code under test uses, so the table
// compares against real results. The byte count is discarded, and value() throws for a file that
// cannot be hashed, so this is only called on files the test has written.
std::string hash_of(const fs::path& root, std::string_view path) {
  upkeep::facts::Hasher h;
  std::uint64_t bytes = 0;
  return h.hash(root, path, bytes).value();
}

TEST(SourceHashes, WhatIsAddedAndWhatIsLeftAsSent) {
  const fs::path root = lorimet_test::fresh_test_dir("hashes");
  fs::create_directories(root / "src");
  lorimet_test::spit(root / "a.txt", "alpha\n");
  lorimet_test::spit(root / "src/b.rs", "fn b() {}\n");
  const std::string a = hash_of(root, "a.txt"), b = hash_of(root, "src/b.rs");
  // Builds the array "f0" to "f32", 33 names: i=0 gives "\"f0\"" and every later i adds ",\"fN\"".
  // The table expects a list of this length to pass through untouched.
  std::string many = "[";
  for (int i = 0; i < 33; ++i) many += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  many += "]";

  // Expected results are compact text, so key order is checked too. For example, "src\\b.rs" and
  // "./a.txt" normalise to src/b.rs and a.txt, duplicates collapse, and the keys come out as
  // a.txt, gone, src/b.rs in byte order. A client's own source_hashes keeps its place but gets the
  // real values.
  const struct {
    const char* name;
    std::string tool;
    std::string arguments;
    std::string expected;  // compact
  } cases[] = {
      {"one file", "lorimet_put", R"({"key":"k","sources":["a.txt"]})",
       R"({"key":"k","sources":["a.txt"],"source_hashes":{"a.txt":")" + a + R"("}})"},
      {"a missing file is null", "lorimet_put", R"({"sources":["gone.txt"]})",
       R"({"sources":["gone.txt"],"source_hashes":{"gone.txt":null}})"},
      {"normalised once each, in byte order", "lorimet_put",
       R"({"sources":["src\\b.rs","./a.txt","a.txt","gone"]})",
       R"({"sources":["src\\b.rs","./a.txt","a.txt","gone"],"source_hashes":{"a.txt":")" + a +
           R"(","gone":null,"src/b.rs":")" + b + R"("}})"},
      {"an empty list is an empty object", "lorimet_put", R"({"sources":[]})",
       R"({"sources":[],"source_hashes":{}})"},
      {"the client's own hashes are replaced where they stand", "lorimet_put",
       R"({"source_hashes":{"a.txt":"forged"},"sources":["a.txt"],"value":"v"})",
       R"({"source_hashes":{"a.txt":")" + a + R"("},"sources":["a.txt"],"value":"v"})"},
      {"33 sources: as sent", "lorimet_put", R"({"sources":)" + many + "}",
       R"({"sources":)" + many + "}"},
      {"a path climbing out: as sent", "lorimet_put",
       R"({"sources":["a.txt","../x"],"source_hashes":{"x":"y"}})",
       R"({"sources":["a.txt","../x"],"source_hashes":{"x":"y"}})"},
      {"sources as one text: as sent", "lorimet_put", R"({"sources":"a.txt"})",
       R"({"sources":"a.txt"})"},
      {"a list with a number: as sent", "lorimet_put", R"({"sources":["a.txt",1]})",
       R"({"sources":["a.txt",1]})"},
      {"no sources", "lorimet_put", R"({"key":"k"})", R"({"key":"k"})"},
      {"another tool", "lorimet_get", R"({"sources":["a.txt"]})", R"({"sources":["a.txt"]})"},
  };
  // add_source_hashes edits arguments in place. Every case that is not lorimet_put with a clean
  // list of strings must come back exactly as parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upkeep::facts::Hasher hasher;
    Value arguments = parse(c.arguments);
    add_source_hashes(c.tool, arguments, root, hasher);
    EXPECT_EQ(compact(arguments), c.expected);
  }
}

// The key is namespace:task:id, and a namespace that is not a string falls back to the given
// default. Any acceptance key, even null, means no run is needed. So do a non-string id, an action
// other than done, and another tool.
TEST(Acceptance, WhichDoneNeedsARunAndUnderWhichKey) {
  const struct {
    const char* tool;
    const char* arguments;
    std::optional<std::string> key;
  } cases[] = {
      {"lorimet_task", R"({"action":"done","id":"t1"})", "shop:task:t1"},
      {"lorimet_task", R"({"action":"done","id":"t1","namespace":"x"})", "x:task:t1"},
      {"lorimet_task", R"({"action":"done","id":"t1","namespace":7})", "shop:task:t1"},
      {"lorimet_task", R"({"action":"done","id":"t1","acceptance":null})", std::nullopt},
      {"lorimet_task", R"({"action":"done","id":1})", std::nullopt},
      {"lorimet_task", R"({"action":"claim","id":"t1"})", std::nullopt},
      {"lorimet_get", R"({"action":"done","id":"t1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // "shop" is the default namespace used when the arguments give none.
    auto got = pending_done(c.tool, parse(c.arguments), "shop");
    ASSERT_EQ(got.has_value(), c.key.has_value());
    if (got) {
      // The expected id is always "t1", because every case that yields a key has id "t1".
      EXPECT_EQ(got->key, *c.key);
      EXPECT_EQ(got->id, "t1");
    }
  }
}

TEST(Acceptance, TheRecordOfALookupAndWhatThePreparationAdds) {
  // A record is found only when structuredContent.value is a string holding JSON text. Text that
  // is not JSON, an object in value, a missing value and a missing structuredContent all give
  // nothing.
  EXPECT_EQ(compact(*task_record(parse(R"({"structuredContent":{"value":"{\"accept\":\"x\"}"}})"))),
            R"({"accept":"x"})");
  for (const char* no : {R"({"structuredContent":{"value":"{not json"}})",
                         R"({"structuredContent":{"value":{"accept":"x"}}})",
                         R"({"structuredContent":{}})", R"({"content":[]})", "3"})
    EXPECT_FALSE(task_record(parse(no)).has_value()) << no;

  Value arguments = parse(R"({"action":"done","id":"t"})");
  // apply_prepared returns a refusal text or nothing. NothingToRun returns nothing and leaves the
  // arguments as they were.
  EXPECT_FALSE(apply_prepared(board::plans::NothingToRun{}, arguments));
  EXPECT_EQ(compact(arguments), R"({"action":"done","id":"t"})");
  // A refusal hands back its text unchanged and does not touch the arguments.
  EXPECT_EQ(apply_prepared(board::plans::Refusal{"no"}, arguments), "no");
  EXPECT_EQ(compact(arguments), R"({"action":"done","id":"t"})");
  // The Acceptance fields map in order onto command, exit_code, timed_out, seconds and output. The
  // empty exit code becomes null, and the object is appended after the existing keys.
  EXPECT_FALSE(apply_prepared(board::plans::Acceptance{"make", std::nullopt, true, 3, "out"}, arguments));
  EXPECT_EQ(compact(arguments),
            R"({"action":"done","id":"t","acceptance":{"command":"make","exit_code":null,"timed_out":true,"seconds":3,"output":"out"}})");

}

// A claim is kept only for action claim with a string id, claimed exactly true and a string key.
// The lease is taken only from a non-negative integer lease_seconds, 0 included. A missing value,
// -5, 1.5 or "9" gives 300.
TEST(Claims, WhichAnswerStartsKeepingAndWithWhichLease) {
  const struct {
    const char* arguments;
    const char* content;
    bool kept;
    std::uint64_t lease;
    std::optional<std::string> namespace_;
  } cases[] = {
      {R"({"action":"claim","id":"t"})", R"({"claimed":true,"key":"n:task:t","lease_seconds":60})",
       true, 60, std::nullopt},
      {R"({"action":"claim","id":"t","namespace":"x"})",
       R"({"claimed":true,"key":"n:task:t","lease_seconds":0})", true, 0, "x"},
      {R"({"action":"claim","id":"t"})", R"({"claimed":true,"key":"n:task:t"})", true, 300,
       std::nullopt},
      {R"({"action":"claim","id":"t"})", R"({"claimed":true,"key":"n:task:t","lease_seconds":-5})",
       true, 300, std::nullopt},
      {R"({"action":"claim","id":"t"})", R"({"claimed":true,"key":"n:task:t","lease_seconds":1.5})",
       true, 300, std::nullopt},
      {R"({"action":"claim","id":"t"})", R"({"claimed":true,"key":"n:task:t","lease_seconds":"9"})",
       true, 300, std::nullopt},
      {R"({"action":"claim","id":7})", R"({"claimed":true,"key":"n:task:7"})", false, 0,
       std::nullopt},
      {R"({"action":"claim","id":"t"})", R"({"claimed":false,"key":"n:task:t"})", false, 0,
       std::nullopt},
      {R"({"action":"claim","id":"t"})", R"({"claimed":"true","key":"n:task:t"})", false, 0,
       std::nullopt},
      {R"({"action":"claim","id":"t"})", R"({"claimed":true,"key":5})", false, 0, std::nullopt},
      {R"({"action":"release","id":"t"})", R"({"claimed":true,"key":"n:task:t"})", false, 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arguments) + c.content);
    // The scripted content is wrapped as the daemon's structuredContent, the place kept_claim
    // reads.
    Value answer = Value::object();
    answer["structuredContent"] = parse(c.content);
    auto got = kept_claim("lorimet_task", parse(c.arguments), answer);
    ASSERT_EQ(got.has_value(), c.kept);
    if (!got) continue;
    // The key comes from the answer, not the arguments: it stays "n:task:t" even when the claim
    // named namespace "x".
    EXPECT_EQ(got->key, "n:task:t");
    EXPECT_EQ(got->id, "t");
    EXPECT_EQ(got->lease_seconds, c.lease);
    // The namespace is only the one the arguments gave, and it stays empty when none was sent.
    EXPECT_EQ(got->namespace_, c.namespace_);
  }
  // An answer with no structuredContent keeps nothing.
  EXPECT_FALSE(kept_claim("lorimet_task", parse(R"({"action":"claim","id":"t"})"),
                          parse(R"({"content":[]})")));
}

// The recorded hash "00" cannot match the hash of the rewritten a.txt, so the fact is stale. The
// rebuilt content drops recorded and adds the fact status and the stale sources. The report pairs
// each key with its status under the given client and namespace.
TEST(Facts, AStaleFactIsMarkedReportedAndTheAnswerRebuilt) {
  const fs::path root = lorimet_test::fresh_test_dir("facts");
  lorimet_test::spit(root / "a.txt", "changed\n");
  upkeep::facts::Hasher hasher;
  const Value answer = parse(
      R"({"content":[{"type":"text","text":"old"}],"structuredContent":{"key":"f","value":"v",)"
      R"("recorded":{"a.txt":"00"},"sources":["a.txt"]},"isError":false,"_meta":{"x":1}})");
  // A copy is passed so that answer stays as parsed.
  Value taken = answer;
  FactCheck got = check_answer(taken, root, hasher, "Ann", "shop");
  ASSERT_TRUE(got.content);
  EXPECT_EQ(compact(*got.content),
            R"({"key":"f","value":"v","sources":["a.txt"],"fact":"stale","stale_sources":["a.txt"]})");
  ASSERT_TRUE(got.report);
  EXPECT_EQ(compact(*got.report), R"({"client":"Ann","namespace":"shop","facts":[["f","stale"]]})");

  // Left as they were: a failed call, no structured content, no fact met.
  for (const char* same :
       {R"({"structuredContent":{"key":"f","recorded":{"a.txt":"00"},"sources":["a.txt"]},"isError":true})",
        R"({"content":[{"type":"text","text":"t"}]})",
        R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"value":"v"},"isError":false})"}) {
    // Each of these answers is compared with a fresh parse of itself. This shows that a failed
    // call, an answer without structured content, or content without a fact key is left as it was
    // and produces neither content nor a report.
    Value unchanged = parse(same);
    FactCheck none = check_answer(unchanged, root, hasher, "Ann", "shop");
    EXPECT_EQ(compact(unchanged), compact(parse(same)));
    EXPECT_FALSE(none.content);
    EXPECT_FALSE(none.report);
  }
}

}  // namespace
}  // namespace lorimet::proxy::local_steps_test
