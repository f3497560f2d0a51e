// Building a report from a repository on disk and the daemon that owns the data directory: a
// scripted daemon (the data directory locked by this process, its endpoint naming the fake's
// port, as a running daemon's would), no daemon at all, and a real one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/autopilot_status/report.hpp"
#include "app/registry/registry.hpp"
#include "app/persist/lock.hpp"
#include "app/persist/store.hpp"
#include "support/json.hpp"
#include "tests/common/fake_http.hpp"
#include "tests/common/git_repo.hpp"
#include "tests/common/pin_policy.hpp"
#include "tests/common/scoped_env.hpp"
#include "tests/common/test_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = lorimet::support::json;
namespace config = lorimet::autopilot::config;
using namespace std::chrono_literals;
using lorimet::autopilot_status::report;
using lorimet::autopilot_status::Report;
using lorimet::clients::hooks::State;
using lorimet::persist::lock::DirLock;
using lorimet::persist::lock::Endpoint;
using lorimet::testing::ScopedEnv;
using lorimet_test::FakeConn;
using lorimet_test::FakeHttpServer;
using lorimet_test::http_answer;

const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(
    new guards_test::PinPolicy("/nonexistent/lorimet-status-test/policy.toml"));

constexpr std::string_view kStatusBody = R"({"action":"status","namespace":"shop"})";
constexpr std::string_view kView =
    R"({"namespace":"shop","open":[],"kept_forks":["autopilot/main/1"],"orphans":[],"journal":[]})";

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// A repository `shop` with its own home directory, and a data directory nobody owns yet.
class StatusReport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo_);
    fs::create_directories(home_);
  }

  // Locks the data directory and publishes an endpoint; no port publishes none.
  void own_data_dir(std::optional<std::uint16_t> port, std::optional<std::string> token = "tok") {
    auto lock = DirLock::acquire(data_);
    ASSERT_TRUE(lock) << lock.error().message();
    Endpoint e = Endpoint::for_this_process();
    e.port = port;
    e.token = std::move(token);
    ASSERT_TRUE(lock->publish(e));
    lock_.emplace(std::move(*lock));
  }

  Report gather() { return report(repo_, data_); }

  fs::path base_ = lorimet_test::fresh_test_dir("status");
  fs::path repo_ = base_ / "shop";
  fs::path home_ = base_ / "home";
  fs::path data_ = base_ / "data";
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv lorimet_home_env_{"LORIMET_HOME", home_.string()};
  ScopedEnv ns_env_{"LORIMET_NAMESPACE", std::nullopt};
  ScopedEnv data_env_{"LORIMET_DATA_DIR", std::nullopt};
  std::optional<DirLock> lock_;
};

// The clients' hook files are looked for below the root, each registry client with a hooks
// table in order and the others named as unverified; the project file is read as it is.
TEST_F(StatusReport, ClientsAndTheProjectFile) {
  lorimet_test::spit(repo_ / "lorimet-autopilot.toml", "[fork]\ncheck = \"make test\"\nmax_files = 9\n");
  std::vector<std::string> unverified;
  std::vector<std::pair<std::string, std::string>> hooked;
  for (const auto& client : lorimet::registry::all()) {
    if (client.hooks)
      hooked.emplace_back(client.id, client.hooks->project_local);
    else
      unverified.push_back(client.display);
  }
  ASSERT_FALSE(hooked.empty());
  ASSERT_FALSE(unverified.empty());

  Report before = gather();
  ASSERT_EQ(before.clients.size(), hooked.size());
  for (std::size_t i = 0; i < hooked.size(); ++i) {
    EXPECT_EQ(before.clients[i].id, hooked[i].first);
    EXPECT_EQ(before.clients[i].file, hooked[i].second);
    EXPECT_EQ(before.clients[i].hooks, State::NotInstalled);
  }
  EXPECT_EQ(before.unverified_clients, unverified);
  EXPECT_EQ(before.namespace_, "shop");
  EXPECT_TRUE(before.policy_allows);
  ASSERT_TRUE(before.config());
  EXPECT_EQ(before.config()->check, "make test");
  EXPECT_EQ(before.config()->max_files, 9u);
  EXPECT_EQ(before.file, config::read(repo_));

  // The first client's hooks, written where the registry says, relative to the root.
  const lorimet::launch::Launch launch{"lorimet", {}};
  auto edited = lorimet::clients::hooks::put_in("{}", launch, hooked[0].first);
  ASSERT_TRUE(edited);
  fs::create_directories((repo_ / hooked[0].second).parent_path());
  lorimet_test::spit(repo_ / hooked[0].second, edited->text);
  EXPECT_EQ(gather().clients[0].hooks, State::Installed);
}

// With nobody owning the data directory nothing is asked, no daemon is started and the
// directory gains nothing; a data directory that does not exist stays absent.
TEST_F(StatusReport, NoDaemonIsStartedOrLookedFor) {
  fs::create_directories(data_);
  const Report r = gather();
  EXPECT_FALSE(r.daemon.has_value());
  EXPECT_EQ(r.lines(lorimet::style::Style{}).back(),
            "  daemon        not running; open forks, orphans and the journal are shown while one is");
  EXPECT_TRUE(r.to_json()["daemon"].is_null());
  EXPECT_TRUE(fs::is_empty(data_));

  fs::remove(data_);
  EXPECT_FALSE(gather().daemon.has_value());
  EXPECT_FALSE(fs::exists(data_));
}

// What the daemon is asked and which answers count.
TEST_F(StatusReport, TheDaemonsAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> kept;  // the answer as kept, compact; none: absent
  };
  const std::vector<Case> cases = {
      {"the state view", http_answer(200, "OK", kView), std::string(kView)},
      {"200, not an object", http_answer(200, "OK", "[1,\"two\"]"), "[1,\"two\"]"},
      {"500 with an error", http_answer(500, "Internal Server Error", R"({"error":"boom"})"), std::nullopt},
      {"404", http_answer(404, "Not Found", R"({"error":"`status` is not an autopilot action"})"), std::nullopt},
      {"401", http_answer(401, "Unauthorized", R"({"error":"token"})"), std::nullopt},
      {"200, not JSON", http_answer(200, "OK", "<html>hello</html>", "text/html"), std::nullopt},
      {"200, cut short", "HTTP/1.1 200 OK\r\ncontent-length: 50\r\n\r\n{\"open\":", std::nullopt},
      {"closed at once", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(FakeHttpServer::answer(c.answer));
    own_data_dir(server.port());
    const Report r = gather();
    ASSERT_EQ(r.daemon.has_value(), c.kept.has_value());
    if (c.kept) {
      EXPECT_EQ(json::compact(*r.daemon), *c.kept);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("POST /autopilot HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("\r\nauthorization: Bearer tok\r\n"), std::string::npos) << requests[0];
    EXPECT_EQ(body_of(requests[0]), kStatusBody);
    lock_.reset();
  }
}

// An endpoint without a port or without a token: nothing is asked.
TEST_F(StatusReport, AnEndpointThatNamesNoDaemon) {
  FakeHttpServer server(FakeHttpServer::answer(http_answer(200, "OK", kView)));
  own_data_dir(std::nullopt);
  EXPECT_FALSE(gather().daemon.has_value());
  lock_.reset();
  own_data_dir(server.port(), std::nullopt);
  EXPECT_FALSE(gather().daemon.has_value());
  EXPECT_EQ(server.connections(), 0);
}

// With a repository at the root the request names it and its branches, so the daemon can look
// for orphans; a listing that may miss branches goes as null, so none of them is taken for
// deleted. A `.git` that names no usable git directory is no repository.
TEST_F(StatusReport, TheRepositoryAtTheRoot) {
  const lorimet_test::HandRepo hand(repo_);
  hand.loose("main");
  hand.loose("feature/x");
  hand.packed("# pack-refs with: peeled fully-peeled sorted\n" + std::string(40, 'c') + " refs/heads/release\n" +
              std::string(40, 'd') + " refs/tags/v1\n");
  const std::string key = fs::canonical(repo_ / ".git").string();
  FakeHttpServer server(FakeHttpServer::answer(http_answer(200, "OK", kView)));
  own_data_dir(server.port());

  ASSERT_TRUE(gather().daemon.has_value());
  for (int i = 0; i < 1000; ++i) hand.loose(fmt::format("b{:04}", i));
  ASSERT_TRUE(gather().daemon.has_value());
  fs::remove_all(repo_ / ".git");
  lorimet_test::spit(repo_ / ".git", "gitdir: /nonexistent/lorimet-status-test/git\n");
  ASSERT_TRUE(gather().daemon.has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(body_of(requests[0]),
            fmt::format(R"({{"action":"status","namespace":"shop","repo":"{}","git_branches":["feature/x","main","release"]}})",
                        key));
  EXPECT_EQ(body_of(requests[1]),
            fmt::format(R"({{"action":"status","namespace":"shop","repo":"{}","git_branches":null}})", key));
  EXPECT_EQ(body_of(requests[2]), kStatusBody);
}

// The 5-second limit covers the whole answer: a daemon that sends its head at once and then
// trickles the body one byte every half second is left behind.
TEST_F(StatusReport, ATrickledAnswerIsGivenUp) {
  const std::string body(std::string(kView) + std::string(40, ' '));
  FakeHttpServer server([&body](FakeConn& c) {
    if (!c.read_request()) return;
    if (!c.try_send(fmt::format("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {}\r\n\r\n",
                                body.size())))
      return;
    for (char ch : body) {
      if (!c.try_send(std::string(1, ch))) return;
      std::this_thread::sleep_for(500ms);
    }
  });
  own_data_dir(server.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gather().daemon.has_value());
  // Given up at the limit, not sooner; had it read on, the whole body would have taken more
  // than a minute, and the report would hold the daemon's view.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  lock_.reset();
}

// Children of this test: the process's environment and policy are read as the report is built.
TEST_F(StatusReport, TheNamespaceFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::string value;
    std::string asked;
  };
  const std::vector<Case> cases = {
      {"valid", "orders", "orders"},
      {"breaks the rules", "Not A Namespace!", "default"},
      {"not UTF-8: unset", "sh\xff\xfeop", "shop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          FakeHttpServer server(FakeHttpServer::answer(http_answer(200, "OK", "{}")));
          own_data_dir(server.port());
          ::setenv("LORIMET_NAMESPACE", c.value.c_str(), 1);
          const Report r = gather();
          const auto requests = server.requests();
          const bool ok = r.namespace_ == c.asked && requests.size() == 1 &&
                          body_of(requests[0]) == fmt::format(R"({{"action":"status","namespace":"{}"}})", c.asked) &&
                          r.lines(lorimet::style::Style{})[0] == fmt::format("autopilot for {} (project `{}`)",
                                                                             repo_.string(), c.asked);
          lock_.reset();
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(StatusReport, TheMachinePolicyCanSwitchItOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path policy = base_ / "policy.toml";
  lorimet_test::spit(policy, "autopilot = false\n");
  lorimet_test::spit(repo_ / "lorimet-autopilot.toml", "enabled = true\n");
  EXPECT_EXIT(
      {
        ::setenv("LORIMET_POLICY_FILE", policy.c_str(), 1);
        const Report r = gather();
        std::_Exit(!r.policy_allows && r.config() && r.summary() == "switched off by the machine policy" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(gather().policy_allows);
}

// A real daemon holding the data directory gives its state view whole.
TEST_F(StatusReport, ARealDaemonsStateView) {
  {
    auto opened = lorimet::persist::Store::open(data_, {});
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(opened->db.fork("main", "autopilot/main/1"));
  }
  const std::string driver = std::string(LORIMET_BINARY_DIR) + "/tests/serve_driver";
  std::vector<std::string> args = {driver, data_.string(), "--routes", "standard", "--fsync", "never"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (base_ / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!(lorimet::persist::lock::read_endpoint(data_) && lorimet::persist::lock::read_endpoint(data_)->port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << lorimet_test::slurp(base_ / "daemon.err");
    std::this_thread::sleep_for(10ms);
  }
  const Report r = gather();
  ASSERT_TRUE(r.daemon.has_value()) << lorimet_test::slurp(base_ / "daemon.err");
  EXPECT_EQ(json::compact(*r.daemon), kView);
  const auto lines = r.lines(lorimet::style::Style{});
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{
                "  daemon        connected",
                "  open forks    none",
                "  kept forks    autopilot/main/1: merge with `lorimet merge <fork>` or discard with `lorimet "
                "discard <fork> --lesson`",
                "  orphans       none: every branch memory followed still exists in git",
                "  journal       nothing yet",
            }));
}

}  // namespace
