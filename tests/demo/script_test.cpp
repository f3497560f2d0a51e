// The demo's script against a scripted daemon (every call, in order, with its arguments; the
// first failure ends it; a trigger stops a pause and a call in flight), its narration with
// colour off and on, the names of --agents, and pauses.
#include "app/demo/demo.hpp"
#include "app/demo/interrupt.hpp"
#include "app/demo/narration.hpp"
#include "app/demo/script.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/json.hpp"
#include "tests/common/fake_mcp.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorimet_test::Req;
using support::json::compact;
using support::json::Value;

// A writer into a string.
struct Caught {
  std::mutex mu;
  std::string text;
  Writer writer() {
    return [this](std::string_view s) -> std::expected<void, std::string> {
      std::lock_guard lock(mu);
      text += s;
      return {};
    };
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

style::Style colour(bool on) {
  style::Style s;
  s.color = on;
  return s;
}

TEST(DemoNarrate, ChapterThree) {
  const std::string text =
      "It writes a plan and claims the first ready task. The plan is data in the store; the "
      "engine knows what is ready, what is blocked, and who holds what.\n";
  Caught plain, coloured;
  ASSERT_TRUE(narrate(plain.writer(), colour(false), 2));
  ASSERT_TRUE(narrate(coloured.writer(), colour(true), 2));
  EXPECT_EQ(plain.get(), "\n3/9 Coordination without an orchestrator\n" + text);
  EXPECT_EQ(coloured.get(),
            "\n\x1b[38;2;28;114;147m3/9\x1b[0m \x1b[1;38;2;158;179;194mCoordination without an "
            "orchestrator\x1b[0m\n" + text);
  const Writer broken = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("Broken pipe (os error 32)");
  };
  EXPECT_EQ(narrate(broken, colour(false), 8).error(), "Broken pipe (os error 32)");
}

TEST(DemoNames, Agents) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    const char* given;
    std::optional<Pair> names;
  } cases[] = {{"X, ,Y", Pair("X", "Y")},      {"A,B,C", Pair("A", "B")},
               {" Ann Lee ,\tBob ", Pair("Ann Lee", "Bob")}, {"Solo", std::nullopt},
               {",", std::nullopt},            {"A,,  ,", std::nullopt}};
  for (const Case& c : cases) {
    auto got = agent_names(c.given);
    if (c.names)
      EXPECT_EQ(got.value_or(Pair()), *c.names) << c.given;
    else
      EXPECT_EQ(got.error(), "--agents needs two names, separated by a comma") << c.given;
  }
}

TEST(DemoPause, FastAndInterrupted) {
  Interrupt interrupt;
  // A fast demo skips an hour's pause (the minute's bound only catches it being waited out).
  const auto started = std::chrono::steady_clock::now();
  pause(Options{.fast = true, .agents = std::nullopt}, interrupt, std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

  // A pause in progress wakes at the trigger; the trigger is set once the pause has begun.
  std::promise<void> begun;
  auto paused = std::async(std::launch::async, [&] {
    begun.set_value();
    pause(Options{}, interrupt, std::chrono::hours(1));
  });
  ASSERT_EQ(begun.get_future().wait_for(60s), std::future_status::ready);
  interrupt.trigger();
  ASSERT_EQ(paused.wait_for(60s), std::future_status::ready);  // not the hour
  EXPECT_TRUE(interrupt.triggered());
  // Once triggered, a pause returns at once (an hour's wait would be a hang).
  EXPECT_TRUE(interrupt.sleep(std::chrono::hours(1)));
}

// A daemon answering every tool call with `{}` except those `hold` or `fail` pick.
class Script : public ::testing::Test {
 public:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t calls_ = 0;
  std::size_t fail_at_ = 0;  // the call (1-based) that answers an error; 0: none
  std::size_t hold_at_ = 0;  // the call (1-based) held until released; 0: none
  bool released_ = false;
  lorimet_test::FakeHttpServer server_{
      lorimet_test::mcp_daemon([this](const Req& r) { return respond(r); }),
      lorimet_test::FakeHttpServer::Mode::Concurrent};
  fs::path dir_ = lorimet_test::fresh_test_dir("demo-script");
  Stage stage_;

  void SetUp() override {
    fs::create_directories(dir_ / "repo/src/auth");
    lorimet_test::spit(dir_ / "repo/src/auth/login.rs", "pub fn login(user: &str) -> Session {\n    // the entry point\n}\n");
    stage_ = Stage{lorimet_test::endpoint(server_.port()), dir_ / "repo",
                   dir_ / "repo/src/auth/login.rs", "Claude Code", "Codex CLI"};
  }
  void TearDown() override {
    release();
    fs::remove_all(dir_);
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::optional<std::string> respond(const Req& r) {
    const Value v = r.json();
    if (lorimet_test::rpc_method(r) != "tools/call") return std::nullopt;
    std::unique_lock lock(mu_);
    const std::size_t n = ++calls_;
    cv_.notify_all();
    if (n == hold_at_) cv_.wait_for(lock, 60s, [this] { return released_; });
    return lorimet_test::rpc_result(
        v["id"], lorimet_test::tool_result(R"({"error":"no"})", n == fail_at_));
  }

  // Each request as one line: "connect {client}", "call {tool} {arguments}", "disconnect".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const Req& r : lorimet_test::parsed_requests(server_)) {
      const std::string m = lorimet_test::rpc_method(r);
      const Value v = r.json();
      if (m == "initialize")
        out.push_back("connect " + compact(v["params"]["capabilities"]["experimental"]
                                            ["lorimet/session"]["client"]));
      else if (m == "tools/call") {
        Value arguments = v["params"]["arguments"];
        // The hash of the seeded file is the hasher's business; that it is sent is the point.
        if (arguments.contains("source_hashes"))
          for (auto& [path, hash] : arguments["source_hashes"].items())
            hash = hash.is_string() ? "<hash>" : "<none>";
        out.push_back("call " + v["params"]["name"].get<std::string>() + " " + compact(arguments));
      } else if (r.method == "DELETE")
        out.push_back("disconnect");
    }
    return out;
  }
};

TEST_F(Script, EveryCallInOrder) {
  Caught out;
  Interrupt interrupt;
  auto played = play(out.writer(), Options{.fast = true, .agents = std::nullopt}, colour(false), stage_, interrupt);
  ASSERT_TRUE(played) << played.error();
  std::string got;
  for (const std::string& line : lines()) got += line + "\n";
  EXPECT_EQ(got, lorimet_test::slurp(fs::path(LORIMET_SOURCE_DIR) / "tests/golden/demo_script.txt"));
  const std::string text = out.get();
  for (std::size_t i = 1; i <= 9; ++i)
    EXPECT_NE(text.find(fmt::format("\n{}/9 ", i)), std::string::npos) << i;
  EXPECT_EQ(lorimet_test::slurp(stage_.login),
            "pub fn login(user: &str, otp: &str) -> Session {\n    // the entry point, now with a "
            "second factor\n}\n");
  EXPECT_EQ(lorimet_test::slurp(stage_.login).size(), 100u);
}

TEST_F(Script, TheFirstFailureEndsIt) {
  fail_at_ = 4;  // the plan
  Caught out;
  Interrupt interrupt;
  auto played = play(out.writer(), Options{.fast = true, .agents = std::nullopt}, colour(false), stage_, interrupt);
  EXPECT_EQ(played.error(), "`lorimet_task` failed: {\"error\":\"no\"}");
  const auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().substr(0, 31), "call lorimet_task {\"action\":\"pl");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& l) { return l.starts_with("call"); }), 4);
  EXPECT_EQ(out.get().find("\n4/9 "), std::string::npos);
}

TEST_F(Script, ATriggerStopsACallInFlight) {
  hold_at_ = 2;
  Caught out;
  Interrupt interrupt;
  auto played = std::async(std::launch::async, [&] {
    return play(out.writer(), Options{}, colour(false), stage_, interrupt);
  });
  // However the test ends, the script is not left waiting on the daemon.
  struct Ending {
    Script& test;
    Interrupt& interrupt;
    ~Ending() {
      interrupt.trigger();
      test.release();
    }
  } ending{*this, interrupt};
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [this] { return calls_ >= 2; }));
  }
  interrupt.trigger();
  ASSERT_EQ(played.wait_for(30s), std::future_status::ready);
  (void)played.get();
  release();
  EXPECT_EQ(out.get().find("\n3/9 "), std::string::npos);
  std::lock_guard lock(mu_);
  EXPECT_EQ(calls_, 2u);
}

}  // namespace
}  // namespace lorimet::demo
