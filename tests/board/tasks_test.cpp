// Adding tasks, views, lists, readiness and the dependency graph.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "app/board/listing.hpp"
#include "tests/board/fixture.hpp"

namespace lorimet::board {
namespace {

using namespace std::chrono_literals;
using testing::BoardFixture;

// Board calls with fixed defaults: branch "main", namespace "web", writer "alice".
struct Tasks : BoardFixture, ::testing::Test {
  Result<json::Value> add(NewTask t, std::optional<std::string_view> writer = "alice",
                          std::string ns = "web") {
    return board.add(db, "main", ns, t, writer);
  }
  // Returns the id the board assigned. On failure it returns "" after recording a test failure, so
  // later expectations fail instead of crashing.
  std::string add_id(NewTask t = {.title = "t"}) {
    auto r = add(std::move(t));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? (*r)["id"].get<std::string>() : "";
  }
  json::Value list(std::string_view filter) {
    auto r = board.list(db, "main", "web", filter);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : json::Value();
  }
  // Collects the ids of a listing's tasks in the order the listing gives them.
  std::vector<std::string> ids(const json::Value& listed) {
    std::vector<std::string> out;
    for (const auto& v : listed["tasks"]) out.push_back(v["id"]);
    return out;
  }
  // Expects an error. Returns its message, or "(no message)" when the call succeeded or the error
  // carries none.
  std::string message(const Result<json::Value>& r) {
    EXPECT_FALSE(r.has_value());
    if (r || !r.error().message()) return "(no message)";
    return *r.error().message();
  }
};

// Without an id, a task gets one more than the largest all-digit id. The comparison is numeric: 1,
// 2, 9 gives 10, not a lexical maximum. "007" counts as 7, so 7 and 007 give 8, and "+5" counts as
// 5. A number too big for 64 bits, a negative, "3a" and a bare "+" are all ignored, giving 1.
// 18446744073709551614 still leaves room for one more.
TEST_F(Tasks, Numbering) {
  struct Case {
    std::vector<std::string> ids;
    std::string next;
  };
  for (const Case& c : {Case{{}, "1"}, Case{{"1", "2", "9"}, "10"}, Case{{"login", "signup"}, "1"},
                        Case{{"7", "007"}, "8"}, Case{{"+5"}, "6"},
                        Case{{"99999999999999999999", "-3", "3a", "+"}, "1"},
                        Case{{"18446744073709551614"}, "18446744073709551615"}}) {
    BoardFixture f;
    for (const auto& id : c.ids) f.put_raw(task_key("web", id), R"({"title":"t"})");
    // These keys share the "web:task" prefix but are not under "web:task:". They must not be
    // counted: the 40 would otherwise make the next id 41 in the first case.
    f.put_raw("web:task", "not a task");
    f.put_raw("web:taskx:40", "not a task either");
    auto r = f.board.add(f.db, "main", "web", {.title = "t"}, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ((*r)["id"], c.next) << fmt::format("{}", fmt::join(c.ids, ","));
  }
  // With the largest 64-bit number taken, no number is left. Adding then fails and asks for an
  // explicit id.
  BoardFixture full;
  full.put_raw("web:task:18446744073709551615", R"({"title":"t"})");
  auto r = full.board.add(full.db, "main", "web", {.title = "t"}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "the tasks of `web` already reach the largest task number, 18446744073709551615; "
            "give the new task an id");
}

// Deleting claimed task 3 makes 3 the next number again. The new task 3 does not inherit the old
// lease: it has no holder, and nothing counts as claimed.
TEST_F(Tasks, DeletingTheHighestFreesItsNumberAndItsLease) {
  for (int i = 0; i < 3; ++i) add_id();
  ASSERT_TRUE(board.claim(db, "main", "web:task:3", {"bob", "s"}, 600).has_value());
  ASSERT_TRUE(db.del("main", "web:task:3").has_value());
  EXPECT_EQ(add_id(), "3");
  EXPECT_EQ(board.holder("web:task:3"), std::nullopt);
  EXPECT_EQ(list("claimed")["count"], 0);
}

// The title is trimmed and cut to 200 characters, and a whitespace-only detail is dropped. Without
// an accept command, timeout_seconds is not stored at all.
TEST_F(Tasks, AddResultAndStoredTask) {
  auto r = add({.title = "  " + std::string(300, 'x') + " ", .detail = "  ",
                .accept = std::nullopt, .timeout_seconds = 30});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::compact(*r),
            R"({"action":"add","id":"1","key":"web:task:1","task":{"title":")" +
                std::string(200, 'x') + R"(","status":"open","holder":null,"claims":0},"commit":")" +
                head() + R"("})");
  // The commit message is "put <key>", and the writer is kept as the entry's lorimet.by metadata.
  EXPECT_EQ(last_message(), "put web:task:1");
  EXPECT_EQ(stored("web:task:1"), (*r)["task"]);
  EXPECT_EQ((*db.get("main", "web:task:1"))->meta.at("lorimet.by"), "alice");

  // With an accept command set, the detail and the command are trimmed and timeout_seconds is
  // kept.
  r = add({.id = "full", .title = "t", .detail = " why ", .depends_on = {"1"},
           .accept = " make test ", .timeout_seconds = 30});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::compact((*r)["task"]),
            R"({"title":"t","detail":"why","depends_on":["1"],"accept":"make test","timeout_seconds":30,"status":"open","holder":null,"claims":0})");
}

// Each refusal below leaves the branch head where it was. The id-7 case also has bad dependencies
// and a zero timeout, yet only the duplicate id is reported, so that check runs first. Tasks
// without an id are named `8` in messages: the number they would get after 7.
TEST_F(Tasks, AddRefusals) {
  add_id({.id = "7", .title = "t"});
  const std::string before = head();
  struct Case {
    NewTask task;
    std::string message;
  };
  const std::string id_rule = "`a b` is not a usable task id: up to 64 letters, digits, `.`, `_` or `-`";
  for (const Case& c : {
           Case{{.title = " \t "}, "a task needs a `title`"},
           Case{{.id = "a b", .title = "t"}, id_rule},
           Case{{.id = "7", .title = "t", .depends_on = {"nope", "7"}, .timeout_seconds = 0},
                "a task `7` already exists in `web`; choose another id or leave it out"},
           Case{{.title = "t", .depends_on = {"x"}},
                "task `8` depends on `x`, which is not a task in this project or this plan"},
           Case{{.id = "s", .title = "t", .depends_on = {"s"}}, "task `s` depends on itself"},
           Case{{.title = "t", .timeout_seconds = 0}, "task `8`: `timeout_seconds` must be 1 to 3600"},
       })
    EXPECT_EQ(message(add(c.task)), c.message);
  EXPECT_EQ(head(), before);
  // On an unknown branch the error comes from the storage engine, not from a board message.
  auto unknown = board.add(db, "nope", "web", {.title = "t"}, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().engine(), nullptr);
}

// A cycle already stored on the board makes even an unrelated add fail.
TEST_F(Tasks, ACycleOnTheBoardFailsLaterAdds) {
  put_raw("web:task:a", R"({"title":"a","depends_on":["b"]})");
  put_raw("web:task:b", R"({"title":"b","depends_on":["a"]})");
  EXPECT_EQ(message(add({.title = "t"})),
            "the plan has a cycle, so none of it could ever be ready: a -> b -> a");
}

// d's status "Done" counts as done, since n depends only on d and has no blockers. m depends on
// "gone", 4, d and n. The missing "gone" blocks it, the non-string 4 is ignored, d is done, and n
// is still open, so m's blockers are gone and n. d is done, so it does not appear in the readiness
// map.
TEST_F(Tasks, ReadinessAndDependencies) {
  put_raw("web:task:d", R"({"title":"d","status":"Done"})");
  add_id({.id = "n", .title = "needs d", .depends_on = {"d"}});
  put_raw("web:task:m", R"({"title":"m","depends_on":["gone",4,"d","n"]})");
  auto r = board.readiness(db, "main", "web");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Readiness{{"m", {"gone", "n"}}, {"n", {}}}));
  json::Value blocked = list("blocked");
  ASSERT_EQ(ids(blocked), std::vector<std::string>{"m"});
  EXPECT_EQ(blocked["tasks"][0]["blocked_by"], json::Value::parse(R"(["gone","n"])"));
  EXPECT_EQ(ids(list("ready")), std::vector<std::string>{"n"});
  EXPECT_TRUE(board.uses_plans(db, "main", "web"));
  EXPECT_FALSE(board.uses_plans(db, "main", "other"));
  EXPECT_FALSE(board.uses_plans(db, "nope", "web"));
  // The graph reads every key under the prefix except the ids in the given set. n therefore has no
  // node of its own, but m still lists it. Done task d is kept, and m's non-string 4 is dropped
  // while the others keep their stored order.
  auto g = Board::graph(db, "main", "web:task:", {"n"});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, (board::plans::DependencyMap{{"d", {}}, {"m", {"gone", "d", "n"}}}));
  // Both the graph and readiness fail on an unknown branch rather than returning empty.
  EXPECT_FALSE(Board::graph(db, "nope", "web:task:", {}).has_value());
  EXPECT_FALSE(board.readiness(db, "nope", "web").has_value());
}

// The view uses a fixed key order and drops unknown keys (zz), holder, claims, plan_file and
// timeout_seconds, as well as the non-string dependency. A stored "claimed" without a live lease
// shows as open, and a missing title is null. "by" is null until someone holds the task.
TEST_F(Tasks, ViewKeysInOrder) {
  put_raw("web:task:v", R"({"zz":1,"accept":"make","done_by":"x","depends_on":["a",1],"status":"claimed","detail":"d","claims":3,"holder":"h","plan_file":"p","timeout_seconds":9})");
  auto e = *db.get("main", "web:task:v");
  EXPECT_EQ(json::compact(board.view("web:task:v", *e, "web:task:")),
            R"({"id":"v","key":"web:task:v","title":null,"detail":"d","status":"open","done_by":"x","depends_on":["a"],"accept":"make","by":null})");
  ASSERT_TRUE(board.claim(db, "main", "web:task:v", {"bob", "s"}, 90).has_value());
  // Half a second into a 90-second lease, seconds_left still reads 90.
  clock->advance(500ms);
  e = *db.get("main", "web:task:v");
  EXPECT_EQ(json::compact(board.view("web:task:v", *e, "web:task:")),
            R"({"id":"v","key":"web:task:v","title":null,"detail":"d","status":"claimed","held_by":"bob","seconds_left":90,"done_by":"x","depends_on":["a"],"accept":"make","by":"bob"})");
  // A key outside the prefix is used whole as its id.
  EXPECT_EQ(board.view("other:7", *e, "web:task:")["id"], "other:7");
}

TEST_F(Tasks, ListFilters) {
  // o: open; c: stored claimed, lease gone; l: live lease, dependencies done; x: done;
  // b: blocked by a missing task.
  put_raw("web:task:o", R"({"title":"o","status":"open"})");
  put_raw("web:task:c", R"({"title":"c","status":"claimed","holder":"old"})");
  put_raw("web:task:l", R"({"title":"l","status":"open"})");
  put_raw("web:task:x", R"({"title":"x","status":"done"})");
  put_raw("web:task:b", R"({"title":"b","depends_on":["missing"]})");
  ASSERT_TRUE(board.claim(db, "main", "web:task:l", {"bob", "s"}, 60).has_value());
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  };
  // Each filter returns ids in sorted order. c's stored claim has no lease, so c counts as open
  // and ready. l holds a live lease, so it is claimed and appears in neither open nor ready.
  // unfinished is everything except the done x.
  for (const Case& c : {Case{"all", {"b", "c", "l", "o", "x"}}, Case{"open", {"b", "c", "o"}},
                        Case{"claimed", {"l"}}, Case{"done", {"x"}},
                        Case{"unfinished", {"b", "c", "l", "o"}}, Case{"ready", {"c", "o"}},
                        Case{"blocked", {"b"}}}) {
    json::Value r = list(c.filter);
    EXPECT_EQ(ids(r), c.ids) << c.filter;
    EXPECT_EQ(r["count"], c.ids.size());
    EXPECT_EQ(r["omitted"], 0);
  }
  json::Value all = list("all");
  EXPECT_EQ(json::compact(all["tasks"][2]),
            R"({"id":"l","key":"web:task:l","title":"l","status":"claimed","held_by":"bob","seconds_left":60,"by":"bob","ready":true})");
  EXPECT_EQ(json::compact(all["tasks"][1]),
            R"({"id":"c","key":"web:task:c","title":"c","status":"open","by":null,"ready":true})");
  EXPECT_FALSE(all["tasks"][4].contains("ready"));  // done tasks are not in the readiness map
  // Without its tasks, the listing echoes the request and gives counts.
  all.erase("tasks");
  EXPECT_EQ(json::compact(all),
            R"({"action":"list","namespace":"web","branch":"main","status":"all","count":5,"omitted":0})");
}

// The filter is checked before the branch is read, so an unknown branch still yields the filter
// message. Matching is exact: "Open" and "" are refused. With a valid filter, the missing branch
// surfaces as an engine error.
TEST_F(Tasks, ABadFilterFailsBeforeAnyRead) {
  for (const char* bad : {"Open", "", "todo"}) {
    auto r = board.list(db, "no-such-branch", "web", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("`status` must be open, claimed, done, unfinished, ready, blocked or "
                          "all; got `{}`",
                          bad));
  }
  auto r = board.list(db, "no-such-branch", "web", "all");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().engine(), nullptr);
}

// The zero-padded ids make key order match numeric order, so the 200 views kept are 000 through
// 199. count stays at 250, and omitted holds the other 50.
TEST_F(Tasks, ListKeepsTwoHundredViews) {
  lorimet::core::txn::Txn txn = *lorimet::core::txn::Txn::open(db, "main");
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(txn.put(fmt::format("web:task:{:03}", i), value(json::Value::parse(R"({"title":"t"})"), std::nullopt)).has_value());
  ASSERT_TRUE(std::move(txn).commit("many").has_value());
  json::Value r = list("unfinished");
  EXPECT_EQ(r["count"], 250);
  EXPECT_EQ(r["tasks"].size(), 200u);
  EXPECT_EQ(r["tasks"][199]["id"], "199");
  EXPECT_EQ(r["omitted"], 50);
}

// The quick reading of bulk listings never disagrees with reading the whole object.
TEST(Listing, SummariesAgreeWithTheTaskObject) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The cases cover duplicate keys at the top level and nested, escaped characters in keys and
  // values, and wrong value types. They also cover trailing garbage, a trailing comma, invalid
  // UTF-8, 200 levels of nesting, a non-object, bare text, empty input, and status case.
  for (std::string bytes : {
           std::string(R"({"status":"DONE","depends_on":["a",1,null,"b"]})"),
           std::string(R"({"status":"done","status":"open"})"),
           std::string(R"({"depends_on":["a"],"depends_on":["b"]})"),
           std::string(R"({"status":"done","x":{"a":1,"a":2}})"),
           std::string(R"({"status":"done","x":[{"a":1,"a":2}]})"),
           std::string(R"({"status":"done","depends_on":[["a"],"b"]})"),
           std::string(R"({"status":"d\u006fne","depends_on":"a"})"),
           std::string(R"({"st\u0061tus":"done"})"),
           std::string(R"({"status":7,"depends_on":{"a":1}})"),
           std::string(R"({"status":"done"} x)"),
           std::string(R"({"status":"done",})"),
           std::string("{\"status\":\"done\",\"t\":\"\xff\"}"),
           std::string(R"({"status":"done","x":)") + deep + "}",
           std::string(R"(["status","done"])"),
           std::string("done"),
           std::string(""),
           std::string(R"({"title":"plain","status":"Claimed","holder":null,"claims":2})"),
       }) {
    const json::Value task = read_task(bytes);
    const listing::Summary s = listing::summarize(bytes);
    EXPECT_EQ(s.status, status_of(task)) << bytes;
    EXPECT_EQ(s.depends_on, depends_of(task)) << bytes;
  }
}

// Eight concurrent adds must each get a different id from 1 to 8, with none lost. A failed add
// leaves its slot empty, which breaks the set comparison.
TEST_F(Tasks, ConcurrentAddsTakeDistinctIds) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = board.add(db, "main", "web", {.title = "t"}, fmt::format("w{}", i));
      if (r) got[i] = (*r)["id"];
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(list("all")["count"], 8);
}

}  // namespace
}  // namespace lorimet::board
