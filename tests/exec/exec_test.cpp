/*
 * These tests cover execute_in, which runs one parsed command on a branch of a Db and returns an
 * Outcome of text lines and a JSON value, or an ExecError. Put is checked for its metadata rules,
 * the order of its checks, the report of what the memory budget evicted, and the writer recorded
 * per context. Reads (get, del, ls, search, at and diff) are checked for their output, along with
 * the refusal of commands that are not database operations, the target() summary of a command, and
 * small formatting helpers. A second block checks puts and discards that go through Context::tool,
 * whose own rules apply and which records a writer.
 */
#include "app/exec/exec.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "support/json.hpp"

namespace lorimet::exec::exec_test {
namespace {

using C = cli::Command;
using lorimet::core::db::Db;

// Each call returns a Context with no writer, so puts on this road record no lorimet.by. The
// daemon test copies it and sets a writer.
Context local() { return Context{"web", std::nullopt, std::nullopt, tools::Shared::in_memory()}; }

Result<Outcome> run(Db& db, C command, const Context& ctx = local(), std::string branch = "main") {
  return execute_in(db, branch, command, ctx);
}

std::string compact(const Value& v) { return support::json::compact(v); }

// Only key and value are set and every other field keeps its default. The stored entry then has
// importance 0.5, no embedding and no meta.
C::Put put(std::string key, std::string value) {
  C::Put p;
  p.key = std::move(key);
  p.value = std::move(value);
  return p;
}

// The text line shows the first 12 hex digits of the new head, while the JSON carries the full id.
TEST(ExecPut, DirectRoad) {
  Db db = Db::build("main");
  auto out = run(db, put("k", "v"));
  ASSERT_TRUE(out) << out.error().text();
  const auto head = db.log("main", 1)->front().id.to_hex();
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_EQ(out->lines[0], "put k on main @ " + head.substr(0, 12));
  EXPECT_EQ(compact(out->json),
            R"({"op":"put","branch":"main","key":"k","commit":")" + head + R"("})");
  auto e = db.get("main", "k");
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->importance, 0.5f);
  EXPECT_FALSE((*e)->embedding);
  EXPECT_TRUE((*e)->meta.empty());  // no writer on the local roads
}

// A --meta item is split at its first '=', so the value may itself contain '=' and may be empty. A
// later repeat of a key wins. An empty key is refused, and so is any key starting with lorimet.; a
// refused put stores nothing.
TEST(ExecPut, MetaTable) {
  struct Case {
    std::vector<std::string> meta;
    std::optional<std::pair<std::string, std::string>> stored;  // nullopt: refused
    std::string error;
  };
  const Case cases[] = {
      {{"a=b=c"}, std::pair<std::string, std::string>{"a", "b=c"}, ""},
      {{"a="}, std::pair<std::string, std::string>{"a", ""}, ""},
      {{"a=1", "a=2"}, std::pair<std::string, std::string>{"a", "2"}, ""},
      {{"=x"}, std::nullopt, "`=x` is not a KEY=VALUE pair"},
      {{"lorimet.by=x"}, std::nullopt,
       "`--meta lorimet.by` is reserved: keys starting with `lorimet.` are set by Lorimet itself"},
  };
  for (const Case& c : cases) {
    Db db = Db::build("main");
    auto p = put("k", "v");
    p.meta = c.meta;
    auto out = run(db, p);
    if (c.stored) {
      ASSERT_TRUE(out) << out.error().text();
      auto e = db.get("main", "k");
      EXPECT_EQ((*e)->meta.at(c.stored->first), c.stored->second);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.error);
      EXPECT_FALSE(*db.get("main", "k"));  // a failed put writes nothing
    }
  }
}

// The checks run in a fixed order: meta pairs, then the scan of the value for credentials, then
// parsing the embedding, then the importance range. Each step clears one fault so the next check
// fires. The credential refusal names the value field but never repeats its text. After four
// refusals the branch is still empty.
TEST(ExecPut, ChecksComeInOrderAndNeverShowTheSecret) {
  const std::string secret = "AKIA" "IOSFODNN7EXAMPLE";
  Db db = Db::build("main");
  auto p = put("k", secret);
  p.meta = {"=bad"};
  auto a = run(db, p);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "`=bad` is not a KEY=VALUE pair");  // --meta before credentials
  p.meta.clear();
  p.embedding = "1,x";
  auto b = run(db, p);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text().find("value"), std::string::npos);  // the credential before --embedding
  EXPECT_EQ(b.error().text().find(secret), std::string::npos);
  p.value = "plain";
  auto c = run(db, p);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "`x` is not a number");
  p.embedding.reset();
  p.importance = std::numeric_limits<float>::quiet_NaN();
  auto d = run(db, p);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "importance must be in [0, 1] and not NaN, got NaN");
  EXPECT_TRUE(db.list("main", "", std::nullopt)->empty());
}

// Under a memory budget the put's line is followed by one naming what its eviction removed,
// on the direct road and on the tool's (a put with sources); a put too large for the budget
// fails and writes nothing.
TEST(ExecPut, SaysWhatTheBudgetEvicted) {
  // The whole scenario runs twice, the second time with sources, which sends each put through the
  // tool.
  for (const bool with_sources : {false, true}) {
    SCOPED_TRACE(with_sources);
    Db db = Db::build("main");
    auto p = [&](std::string key, float importance) {
      C::Put c = put(std::move(key), std::string(100, 'v'));
      c.importance = importance;
      if (with_sources) c.sources = {"a.rs"};
      return c;
    };
    ASSERT_TRUE(run(db, p("a", 0.2f)));
    ASSERT_TRUE(run(db, p("b", 0.1f)));
    ASSERT_TRUE(run(db, p("c", 0.9f)));
    const std::uint64_t entry = (*db.get("main", "c"))->accounted_size;
    // The budget is twice one entry's accounted size; every entry here has a one-byte key and a
    // 100-byte value, so the sizes match. Putting d makes four entries. Eviction drops the lowest
    // importance first but spares the new entry: b (0.1), then a (0.2), keeping c and d. The
    // eviction is its own commit, newest in the log, with the put just before it.
    db.set_budget(2 * entry, 1000);
    auto two = run(db, p("d", 0.1f));  // its own entry stays, however low its importance
    ASSERT_TRUE(two) << two.error().text();
    const auto eviction = db.log("main", 2)->at(0).id.to_hex();
    ASSERT_EQ(two->lines.size(), 2u);
    EXPECT_EQ(two->lines[1], "evicted 2 entries over budget: b, a");
    EXPECT_EQ(compact(two->json["evicted"]), R"(["b","a"])");
    EXPECT_EQ(two->json["eviction_commit"], eviction);
    EXPECT_EQ(two->json["commit"], db.log("main", 2)->at(1).id.to_hex());
    // e (0.5) makes three entries. Of c, d and e, the lowest one not just written is d (0.1), so d
    // alone is evicted.
    auto one = run(db, p("e", 0.5f));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->lines.at(1), "evicted 1 entry over budget: d");
    // Putting e again replaces its entry, the total stays at two entries, and the output has no
    // eviction line and no evicted key.
    auto none = run(db, p("e", 0.5f));  // replaces e's entry: nothing more to evict
    ASSERT_TRUE(none);
    EXPECT_EQ(none->lines.size(), 1u);
    EXPECT_FALSE(none->json.contains("evicted"));

    const auto before = db.log("main", 1)->at(0).id;
    // The reported size, 128 + 3 + 2*entry, is more than the budget of 2*entry, so the put is
    // refused and the head is unchanged.
    auto big = run(db, put("big", std::string(2 * entry, 'v')));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(),
              fmt::format("the entry for `big` takes {} bytes, more than the memory budget of {} bytes",
                          128 + 3 + 2 * entry, 2 * entry));
    EXPECT_EQ(db.log("main", 1)->at(0).id, before);
  }
}

// Setting writer on the context makes the put record it under lorimet.by.
TEST(ExecPut, WriterIsRecordedOnTheDaemonRoad) {
  Db db = Db::build("main");
  Context daemon = local();
  daemon.writer = "lorimet-cli";
  ASSERT_TRUE(run(db, put("k", "v"), daemon));
  EXPECT_EQ((*db.get("main", "k"))->meta.at("lorimet.by"), "lorimet-cli");
}

TEST(ExecRead, GetDelLsSearchAtDiff) {
  Db db = Db::build("main");
  ASSERT_TRUE(run(db, put("a", "v1")));
  auto bytes = put("bbb", "v2");
  ASSERT_TRUE(run(db, bytes));
  lorimet::core::entry::Value odd;
  // This value has a byte that is not valid UTF-8 and a 2-dimensional embedding, and it is written
  // straight to Db.
  odd.value = lorimet::core::entry::Bytes(std::string("a\xff" "b"));
  odd.embedding = std::vector<float>{1, 0};
  ASSERT_TRUE(db.put("main", "odd", odd));

  auto missing = run(db, C::Get{"nope"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->lines.empty());
  EXPECT_EQ(compact(missing->json), R"({"op":"get","branch":"main","key":"nope","found":false})");
  auto got = run(db, C::Get{"odd"});
  ASSERT_TRUE(got);
  // The invalid byte comes out as the replacement character in both the line and the JSON.
  // created_seq is 3 because this was the third commit after the seq-0 start.
  EXPECT_EQ(got->lines, std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
  EXPECT_EQ(compact(got->json),
            "{\"op\":\"get\",\"branch\":\"main\",\"key\":\"odd\",\"found\":true,\"value\":\"a\xEF\xBF\xBD"
            "b\",\"importance\":0.5,\"created_seq\":3,\"last_access_seq\":3,\"ttl_commits\":null,"
            "\"embedding_dim\":2,\"meta\":{}}");
  auto nobranch = run(db, C::Get{"a"}, local(), "x");
  ASSERT_FALSE(nobranch);
  EXPECT_EQ(nobranch.error().text(), "no such branch: x");

  const auto head = db.log("main", 1)->front().id;
  // Deleting a missing key succeeds, and it reports the head taken before the call, so no commit
  // was added.
  auto del = run(db, C::Del{"nope"});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->lines[0], "deleted nope on main @ " + short_id(head));

  C::Ls ls;
  ls.prefix = "";
  ls.limit = 2;
  auto listed = run(db, ls);
  ASSERT_TRUE(listed);
  // Keys are padded to a common width: "bbb" plus two spaces. The limit of 2 returns a and bbb,
  // leaving odd out.
  EXPECT_EQ(listed->lines, (std::vector<std::string>{"a    v1", "bbb  v2"}));
  EXPECT_EQ(compact(listed->json),
            R"({"op":"ls","branch":"main","prefix":"","keys":[{"key":"a","value":"v1"},{"key":"bbb","value":"v2"}]})");
  ls.prefix = "zz";
  auto none = run(db, ls);
  EXPECT_TRUE(none->lines.empty());
  EXPECT_EQ(compact(none->json["keys"]), "[]");

  // The comma-separated embedding accepts a blank item. Only odd has an embedding, so it is the
  // only hit, shown as score, tab, key.
  C::Search s;
  s.embedding = "1, ,2";
  s.k = 5;
  auto hits = run(db, s);
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->lines.size(), 1u);
  EXPECT_EQ(hits->lines[0].substr(hits->lines[0].find('\t')), "\todd");
  s.embedding = "1,x";
  EXPECT_EQ(run(db, s).error().text(), "`x` is not a number");
  s.embedding = "1,1";
  auto half = run(db, s);
  // [1,1] against [1,0] gives a cosine of 1/√2 ≈ 0.707107.
  EXPECT_EQ(half->lines[0], "0.707107\todd");

  // Seq 9 is past the head at seq 3 and is refused. At seq 1 the branch held only a, so bbb is
  // reported as not found.
  C::At at;
  at.seq = 9;
  EXPECT_EQ(run(db, at).error().text(), "branch `main` has no commit at seq 9 (head is at seq 3)");
  at.seq = 1;
  auto past = run(db, at);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->lines, std::vector<std::string>{"a  v1"});
  EXPECT_EQ(past->json["keys"].size(), 1u);
  at.key = "bbb";
  auto past_key = run(db, at);
  EXPECT_TRUE(past_key->lines.empty());
  EXPECT_EQ(compact(past_key->json), R"({"op":"at","branch":"main","seq":1,"key":"bbb","found":false})");

  ASSERT_TRUE(db.fork("main", "x"));
  ASSERT_TRUE(db.put("x", "new", odd));
  // Diff names both sides itself, so the current branch "whatever", which does not exist, is not
  // consulted.
  auto diff = run(db, C::Diff{"main", "x"}, local(), "whatever");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->lines, std::vector<std::string>{"+ new"});
  EXPECT_EQ(compact(diff->json),
            R"({"op":"diff","a":"main","b":"x","changes":[{"key":"new","kind":"added"}]})");

  // A commit id is looked up whole; a piece of one, such as the 12 digits `log` shows, is taken
  // as a branch name, and the refusal says where the whole ids are.
  const std::string x_head = db.log("x")->at(0).id.to_hex();
  ASSERT_TRUE(run(db, C::Diff{"main", x_head}, local(), "whatever"));
  const std::string hint = " (a commit id is given whole: `lorimet --json log` shows them)";
  // A name that could be part of an id gets the hint: 12 or 63 hex digits, or "CAFE". "abc" is too
  // short to be taken for an id, and 65 digits is longer than the 64 of a whole id.
  const struct {
    std::string name;
    bool hinted;
  } refused[] = {
      {x_head.substr(0, 12), true},
      {x_head.substr(0, 63), true},
      {"CAFE", true},
      {"abc", false},         // too short to be taken for an id
      {x_head + "0", false},  // longer than any id
      {"nope", false},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    for (const C::Diff& d : {C::Diff{r.name, "main"}, C::Diff{"main", r.name}}) {
      auto out = run(db, d, local(), "whatever");
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), "no such branch: " + r.name + (r.hinted ? hint : ""));
    }
  }
}

// Each of these commands is refused with its own message instead of running against the store.
TEST(ExecFrame, LocalCommandsAreRefused) {
  Db db = Db::build("main");
  EXPECT_EQ(run(db, C::Run{"s"}).error().text(), "`run` cannot be executed from inside a script");
  EXPECT_EQ(run(db, C::Watch{}).error().text(), "`lorimet watch` is not an operation on a database");
  EXPECT_EQ(run(db, C::CrashWriter{}).error().text(),
            "`lorimet crash-writer` is not an operation on a database");
}

// target(command, branch) gives what the command acts on, plus a branch label. A put's target is
// its key. An ls left at its defaults has none, while a search or at with an empty prefix targets
// "". Merge is shown as "source -> current", diff as "a .. b" and fork as the new name. A task
// claim targets the task id, written as "ns:task:id" only when the namespace is not empty.
TEST(ExecFrame, TargetTable) {
  struct Case {
    C command;
    std::optional<std::string> target;
    std::string branch;
  };
  C::Ls empty_ls;
  C::Search search_empty;
  search_empty.prefix = "";
  C::Merge merge;
  merge.source = "x";
  C::Task claim;
  claim.action = cli::TaskAction{cli::task_action::Claim{"t1", 300}};
  C::Task claim_ns = claim;
  claim_ns.namespace_ = "proj";
  C::Task claim_empty_ns = claim;
  claim_empty_ns.namespace_ = "";
  C::At at_prefix;
  at_prefix.prefix = "";
  const Case cases[] = {
      {C(put("k", "v")), "k", "main"},
      {C(empty_ls), std::nullopt, "main"},
      {C(search_empty), "", "main"},
      {C(merge), std::nullopt, "x -> main"},
      {C(C::Diff{"a", "b"}), std::nullopt, "a .. b"},
      {C(C::Fork{"f", std::nullopt, std::nullopt}), std::nullopt, "f"},
      {C(claim), "t1", "main"},
      {C(claim_ns), "proj:task:t1", "main"},
      {C(claim_empty_ns), "t1", "main"},
      {C(at_prefix), "", "main"},
      {C(C::Branches{}), std::nullopt, "main"},
  };
  for (const Case& c : cases) {
    const Target t = target(c.command, "main");
    EXPECT_EQ(t.target, c.target) << c.command.subcommand();
    EXPECT_EQ(t.branch, c.branch) << c.command.subcommand();
  }
}

// join_keys skips non-string items (the 1), joins the rest with ", " and puts " and " before the
// last. Anything that is not an array gives "". short_id is always 12 characters.
TEST(ExecFrame, JoinKeysShortAndMessages) {
  EXPECT_EQ(join_keys(Value::array({"a"})), "a");
  EXPECT_EQ(join_keys(Value::array({"a", "b"})), "a and b");
  EXPECT_EQ(join_keys(Value::array({"a", 1, "b", "c"})), "a, b and c");
  EXPECT_EQ(join_keys(Value("a")), "");
  EXPECT_EQ(join_keys(Value(nullptr)), "");
  Db db = Db::build("main");
  EXPECT_EQ(short_id(db.log("main", 1)->front().id).size(), 12u);
  EXPECT_EQ(ExecError::message("T").text(), "T");
}

// Each thread captures a copy of db by value, which the mutable lambda lets it call. Keys carry
// the thread number and cycle through 20, and every put, get, ls and del must succeed.
TEST(ExecFrame, ConcurrentCommandsOnOneStore) {
  Db db = Db::build("main");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([db, t]() mutable {
      for (int i = 0; i < 200; ++i) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i % 20);
        switch (i % 4) {
          case 0: EXPECT_TRUE(run(db, put(key, "v"))); break;
          case 1: EXPECT_TRUE(run(db, C::Get{key})); break;
          case 2: EXPECT_TRUE(run(db, C::Ls{"k", 5, false})); break;
          case 3: EXPECT_TRUE(run(db, C::Del{key})); break;
        }
      }
    });
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace lorimet::exec::exec_test

namespace lorimet::exec::exec_test {
namespace {

// With sources, put goes through the tool. Its line adds "(a fact with N source)", plural from 2.
// With no writer in the context, lorimet-cli is recorded. A reserved meta key is refused by the
// tool's rule, whose message names meta.lorimet.by instead of --meta.
TEST(ExecTool, PutWithSourcesGoesThroughTheTool) {
  Db db = Db::build("main");
  auto p = put("k", "v");
  p.sources = {"a.rs"};
  auto one = run(db, p);
  ASSERT_TRUE(one) << one.error().text();
  const auto head = db.log("main", 1)->front().id.to_hex();
  EXPECT_EQ(one->lines, std::vector<std::string>{"put k on main @ " + head.substr(0, 12) +
                                                 " (a fact with 1 source)"});
  EXPECT_EQ(one->json["commit"], head);
  EXPECT_EQ((*db.get("main", "k"))->meta.at("lorimet.by"), "lorimet-cli");  // no writer: the CLI's
  p.sources = {"a.rs", "b.rs"};
  auto two = run(db, p);
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->lines[0].ends_with(" (a fact with 2 sources)"));
  p.meta = {"lorimet.by=x"};
  auto reserved = run(db, p);  // the tool's own rule decides on this road
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text(),
            "`meta.lorimet.by` is reserved: keys starting with `lorimet.` are set by Lorimet itself");
}

// Context::tool refuses arguments that are not an object as an internal error. The branch
// parameter wins over a "branch" in the arguments. An unknown branch comes back as the Store
// variant of ExecError.
TEST(ExecTool, ArgumentsAndBranch) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.fork("main", "dev"));
  const Context ctx = local();
  auto bad = ctx.tool(db, "main", "lorimet_get", Value::array());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "internal: tool arguments must be an object");
  Value args = Value::object();
  args["key"] = "k";
  args["value"] = "v";
  args["branch"] = "main";
  auto r = ctx.tool(db, "dev", "lorimet_put", args);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*db.get("dev", "k"));  // the branch given, not the one the arguments held
  EXPECT_FALSE(*db.get("main", "k"));
  auto missing = ctx.tool(db, "nope", "lorimet_get", Value::object({{"key", "k"}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<ExecError::Store>(missing.error().v));
  EXPECT_EQ(missing.error().text(), "no such branch: nope");
}

// Discarding with a lesson also writes a lesson entry on the default branch, under a key starting
// with the context's "web" and ":lesson:". The default branch is still refused, even with a
// lesson.
TEST(ExecTool, DiscardWithALesson) {
  Db db = Db::build("main");
  ASSERT_TRUE(db.fork("main", "x"));
  auto out = run(db, C::Discard{"x", std::string("the cache was stale"), std::nullopt});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->lines.size(), 2u);
  EXPECT_EQ(out->lines[0], "discarded x");
  EXPECT_TRUE(out->lines[1].starts_with("  lesson kept on main as web:lesson:")) << out->lines[1];
  EXPECT_EQ(run(db, C::Discard{"main", std::string("no"), std::nullopt}).error().text(),
            "the default branch `main` cannot be discarded");
}

}  // namespace
}  // namespace lorimet::exec::exec_test
