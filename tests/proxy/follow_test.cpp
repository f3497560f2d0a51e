// The proxy's git step against a scripted daemon: when it asks for the saved cursor and posts
// what git did, when it stays silent, how a failed post or a switched-off project resets the
// follower, that the machine policy leaves it as it is, and that overlapping calls post their
// observations in the order they were made.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/guard/policy.hpp"
#include "app/proxy/proxy.hpp"
#include "support/json.hpp"
#include "tests/common/fake_mcp.hpp"
#include "tests/common/git_repo.hpp"
#include "tests/common/pin_policy.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::proxy {
namespace {

const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(
    new guards_test::PinPolicy("/nonexistent/lorimet-proxy-follow-test/policy.toml"));

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorimet_test::HandRepo;
using lorimet_test::Req;
using support::json::compact;
using support::json::Value;

const std::string kFollowOn = "[follow]\ngit_branch = true\n";

std::string http_status(int code) {
  return "HTTP/1.1 " + std::to_string(code) + " Nope\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";
}

// A daemon that records every /autopilot body and answers it with `answer` (the cursor
// request with `cursor`, a follow with {"notes":[]}), and every tool call with {}.
struct Daemon {
  std::mutex mu;
  std::vector<Value> posts;
  std::string cursor = "null";  // the `cursor` member of the cursor answer, as JSON
  // Set: answers a follow with this status, or holds it (see below).
  std::function<std::optional<std::string>(const Value& body)> follow_answer;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  lorimet_test::FakeHttpServer server;

  Daemon()
      : server(lorimet_test::mcp_daemon([this](const Req& r) { return respond(r); }),
               lorimet_test::FakeHttpServer::Mode::Concurrent) {}

  std::optional<std::string> respond(const Req& r) {
    if (r.target == "/autopilot") {
      const Value body = r.json();
      std::function<std::optional<std::string>(const Value&)> custom;
      std::string saved;
      {
        std::lock_guard lock(mu);
        posts.push_back(body);
        custom = follow_answer;
        saved = cursor;
      }
      if (body["action"] == "cursor") return lorimet_test::json_answer(R"({"cursor":)" + saved + "}");
      const int now = ++in_flight;
      for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
      }
      std::optional<std::string> given = custom ? custom(body) : std::nullopt;
      --in_flight;
      return given ? *given : lorimet_test::json_answer(R"({"notes":[]})");
    }
    if (lorimet_test::rpc_method(r) == "tools/call")
      return lorimet_test::rpc_result(r.json()["id"], lorimet_test::tool_result("{}"));
    return std::nullopt;
  }

  void set_cursor(std::string json) {
    std::lock_guard lock(mu);
    cursor = std::move(json);
  }
  void answer_follows(std::function<std::optional<std::string>(const Value& body)> answer) {
    std::lock_guard lock(mu);
    follow_answer = std::move(answer);
  }

  // The actions posted since the last call, "cursor" or "follow", in order.
  std::vector<std::string> take_actions() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Value& p : posts) out.push_back(p["action"].get<std::string>());
    taken_.insert(taken_.end(), posts.begin(), posts.end());
    posts.clear();
    return out;
  }
  // The last follow body taken.
  Value last_follow() {
    std::lock_guard lock(mu);
    for (auto it = taken_.rbegin(); it != taken_.rend(); ++it)
      if ((*it)["action"] == "follow") return *it;
    return Value();
  }

 private:
  std::vector<Value> taken_;
};

struct Project {
  fs::path root = lorimet_test::fresh_test_dir("proxyfollow");
  HandRepo git{root};
  Daemon daemon;
  std::atomic<bool> reachable{true};

  Project() {
    git.loose("main");
    git.log("commit (initial): first");
    lorimet_test::spit(root / "lorimet-autopilot.toml", kFollowOn);
  }

  Proxy proxy(std::optional<fs::path> at = std::nullopt) {
    return Proxy::make_at(
        [this](const Hello& hello, const auto&) -> std::expected<std::unique_ptr<Upstream>, std::string> {
          if (!reachable) return std::unexpected(std::string("no daemon here"));
          auto up = Upstream::connect(lorimet_test::endpoint(daemon.server.port()), hello);
          if (!up) return std::unexpected(up.error().display());
          return std::move(*up);
        },
        "shop", at.value_or(root));
  }
  std::string key() const { return fs::canonical(root / ".git").string(); }
};

std::vector<std::string> merges_of(const Value& follow) {
  std::vector<std::string> out;
  for (const Value& m : follow["merges"]) out.push_back(m["source"].get<std::string>() + ">" + m["target"].get<std::string>());
  return out;
}

using Actions = std::vector<std::string>;

TEST(ProxyFollow, TheFirstCallAsksForTheCursorThenFollows) {
  Project p;
  Proxy proxy = p.proxy();
  Value call = Value::object();
  call["name"] = "lorimet_get";
  call["arguments"] = Value{{"key", "k"}};
  ASSERT_TRUE(proxy.call_tool(call).has_value());
  EXPECT_EQ(p.daemon.take_actions(), (Actions{"cursor", "follow"}));
  const Value follow = p.daemon.last_follow();
  EXPECT_EQ(compact(follow),
            R"({"action":"follow","session":")" + proxy.session() + R"(","namespace":"shop","repo":")" + p.key() +
                R"(","worktree":")" + p.key() + R"(","head":"branch","branch":"main","from":null,"merges":[],"cursor":)" +
                std::to_string(p.git.reflog_size()) + R"(,"git_branches":["main"]})");

  // Nothing moved: later calls send nothing, however many.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(proxy.call_tool(call).has_value());
  p.git.log("commit: work");
  ASSERT_TRUE(proxy.call_tool(call).has_value());
  EXPECT_EQ(p.daemon.take_actions(), Actions{});
  p.git.checkout("main", "topic");
  ASSERT_TRUE(proxy.call_tool(call).has_value());
  EXPECT_EQ(p.daemon.take_actions(), Actions{"follow"});
  EXPECT_EQ(p.daemon.last_follow()["branch"], "topic");
  EXPECT_EQ(p.daemon.last_follow()["from"], "main");
}

TEST(ProxyFollow, Silence) {
  const struct {
    const char* name;
    std::function<void(Project&)> make;
  } cases[] = {
      {"no project file", [](Project& p) { fs::remove(p.root / "lorimet-autopilot.toml"); }},
      {"autopilot switched off in the file",
       [](Project& p) { lorimet_test::spit(p.root / "lorimet-autopilot.toml", "enabled = false\n" + kFollowOn); }},
      {"following switched off in the file",
       [](Project& p) { lorimet_test::spit(p.root / "lorimet-autopilot.toml", "[follow]\ngit_branch = false\n"); }},
      {"an unusable project file",
       [](Project& p) { lorimet_test::spit(p.root / "lorimet-autopilot.toml", "surprise = 1\n"); }},
      {"no repository at the root", [](Project& p) { fs::remove_all(p.root / ".git"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.git.checkout("main", "topic");
    c.make(p);
    Proxy proxy = p.proxy();
    proxy.follow();
    proxy.follow();
    EXPECT_EQ(p.daemon.take_actions(), Actions{});
  }
}

TEST(ProxyFollow, CursorAnswers) {
  const struct {
    std::string cursor;  // the daemon's answer, as JSON
    bool from_saved;     // the merge recorded after the saved point is sent
  } cases[] = {{"null", false}, {"-1", false}, {"1.5", false}, {R"("12")", false}, {"true", false}, {"SAVED", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    Project p;
    const std::uint64_t saved = p.git.reflog_size();
    p.git.log("merge fix: Fast-forward");
    p.daemon.set_cursor(c.cursor == "SAVED" ? std::to_string(saved) : c.cursor);
    Proxy proxy = p.proxy();
    proxy.follow_as(Following::On);
    EXPECT_EQ(p.daemon.take_actions(), (Actions{"cursor", "follow"}));
    EXPECT_EQ(p.daemon.last_follow()["cursor"], p.git.reflog_size());
    EXPECT_EQ(merges_of(p.daemon.last_follow()), c.from_saved ? Actions{"fix>main"} : Actions{});
  }
}

TEST(ProxyFollow, AFailedFollowAsksForTheCursorAgainAndRereads) {
  Project p;
  Proxy proxy = p.proxy();
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), (Actions{"cursor", "follow"}));
  const std::uint64_t saved = p.git.reflog_size();
  p.daemon.set_cursor(std::to_string(saved));

  p.git.log("merge fix: Fast-forward");
  p.daemon.answer_follows([](const Value&) { return http_status(500); });
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), Actions{"follow"});
  EXPECT_EQ(merges_of(p.daemon.last_follow()), Actions{"fix>main"});

  p.daemon.answer_follows(nullptr);
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), (Actions{"cursor", "follow"}));
  EXPECT_EQ(merges_of(p.daemon.last_follow()), Actions{"fix>main"}) << "the same lines again";
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), Actions{});
}

TEST(ProxyFollow, SwitchingOffResetsAndThePolicyKeeps) {
  Project p;
  Proxy proxy = p.proxy();
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), (Actions{"cursor", "follow"}));

  // The machine policy: nothing is sent and nothing is read; the follower keeps its place, so
  // the next followed call goes on from there without asking for a cursor.
  p.git.checkout("main", "topic");
  proxy.follow_as(Following::Blocked);
  proxy.follow_as(Following::Blocked);
  EXPECT_EQ(p.daemon.take_actions(), Actions{});
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), Actions{"follow"});
  EXPECT_EQ(p.daemon.last_follow()["branch"], "topic");

  // The project switching following off resets it: switched on again, it asks first.
  proxy.follow_as(Following::Off);
  EXPECT_EQ(p.daemon.take_actions(), Actions{});
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), (Actions{"cursor", "follow"}));
  EXPECT_EQ(p.daemon.last_follow()["branch"], "topic") << "a reset follower tells HEAD again";

  // The same through the project file itself.
  lorimet_test::spit(p.root / "lorimet-autopilot.toml", "enabled = false\n");
  proxy.follow();
  lorimet_test::spit(p.root / "lorimet-autopilot.toml", kFollowOn);
  proxy.follow();
  EXPECT_EQ(p.daemon.take_actions(), (Actions{"cursor", "follow"}));
}

TEST(ProxyFollow, WithoutADaemonNothingIsObserved) {
  Project p;
  Proxy proxy = p.proxy();
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), (Actions{"cursor", "follow"}));
  p.reachable = false;
  p.git.log("merge fix: Fast-forward");
  // The proxy holds no session yet that fails: make it connect again.
  proxy.upstream()->doubt(proxy.upstream()->held());
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), Actions{});
  p.reachable = true;
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), Actions{"follow"});
  EXPECT_EQ(merges_of(p.daemon.last_follow()), Actions{"fix>main"}) << "the cursor did not move meanwhile";
}

TEST(ProxyFollow, CopiesShareTheFollower) {
  Project p;
  Proxy proxy = p.proxy();
  Proxy copy = proxy;
  proxy.follow_as(Following::On);
  copy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), (Actions{"cursor", "follow"}));
}

// Overlapping calls observe one after another; their posts must reach the daemon in that
// order, one at a time, or memory could end on a branch git has left and the saved cursor go
// back. The daemon answers each follow after a random pause.
TEST(ProxyFollow, OverlappingCallsPostInOrder) {
  Project p;
  Proxy proxy = p.proxy();
  proxy.follow_as(Following::On);
  p.daemon.take_actions();
  std::mt19937 random(7);
  std::mutex random_mu;
  p.daemon.answer_follows([&](const Value&) -> std::optional<std::string> {
    int pause;
    {
      std::lock_guard lock(random_mu);
      pause = std::uniform_int_distribution<int>(0, 8)(random);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    return std::nullopt;
  });

  constexpr int kCalls = 40;
  std::vector<std::thread> calls;
  std::mutex git_mu;
  for (int i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      {
        std::lock_guard lock(git_mu);
        p.git.checkout(i % 2 ? "b" : "a", i % 2 ? "a" : "b");
      }
      proxy.follow_as(Following::On);
    });
  for (auto& t : calls) t.join();

  std::vector<std::uint64_t> cursors;
  {
    std::lock_guard lock(p.daemon.mu);
    for (const Value& post : p.daemon.posts) cursors.push_back(post["cursor"].get<std::uint64_t>());
  }
  ASSERT_FALSE(cursors.empty());
  EXPECT_TRUE(std::is_sorted(cursors.begin(), cursors.end())) << "posted out of order";
  EXPECT_EQ(p.daemon.most_in_flight.load(), 1);
  // Whatever the interleaving, the last post tells where git ended.
  p.daemon.take_actions();
  EXPECT_EQ(p.daemon.last_follow()["branch"], lorimet_test::slurp(p.git.git_dir / "HEAD").substr(16, 1));
}

// A post that fails resets the follower and drops the observations queued behind it: they
// read from a place the daemon never acknowledged.
TEST(ProxyFollow, AFailedPostDropsThoseQueuedBehindIt) {
  Project p;
  Proxy proxy = p.proxy();
  proxy.follow_as(Following::On);
  p.daemon.take_actions();

  std::mutex gate_mu;
  std::condition_variable gate;
  bool held = false, released = false;
  p.daemon.answer_follows([&](const Value&) -> std::optional<std::string> {
    std::unique_lock lock(gate_mu);
    held = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
    return http_status(500);
  });
  p.git.checkout("main", "a");
  std::thread first([&] { proxy.follow_as(Following::On); });
  {
    std::unique_lock lock(gate_mu);
    gate.wait(lock, [&] { return held; });
  }
  p.git.checkout("a", "b");
  std::thread second([&] { proxy.follow_as(Following::On); });
  std::this_thread::sleep_for(300ms);  // the second call observes and waits its turn
  {
    std::lock_guard lock(gate_mu);
    released = true;
    gate.notify_all();
  }
  first.join();
  second.join();
  EXPECT_EQ(p.daemon.take_actions(), Actions{"follow"}) << "the queued post was dropped";
  EXPECT_EQ(p.daemon.last_follow()["branch"], "a");

  p.daemon.answer_follows(nullptr);
  p.daemon.set_cursor("null");
  proxy.follow_as(Following::On);
  EXPECT_EQ(p.daemon.take_actions(), (Actions{"cursor", "follow"}));
  EXPECT_EQ(p.daemon.last_follow()["branch"], "b");
}

// The machine policy is read once per process: switched off, the step reads nothing.
TEST(ProxyFollow, ThePolicyBlocksFollowing) {
  GUARDS_CHILD_ONLY();
  ASSERT_FALSE(guard::policy::allows(guard::policy::Feature::Autopilot));
  Project p;
  EXPECT_EQ(p.proxy().following(), Following::Blocked);
}

TEST(ProxyFollow, ThePolicyIsAsked) {
  Project p;
  EXPECT_EQ(p.proxy().following(), Following::On);
  EXPECT_EQ(p.proxy(p.root / "elsewhere").following(), Following::Off) << "no repository there";
  guards_test::TempDir dir;
  const auto path = dir.write("policy.toml", "autopilot = false\n");
  guards_test::run_child("ProxyFollow.ThePolicyBlocksFollowing", {{"LORIMET_TEST_MACHINE_FILE", path.string()}});
}

}  // namespace
}  // namespace lorimet::proxy
