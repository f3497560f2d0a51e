// The hook runner from event to outcome, against a scripted daemon: the data directory is
// locked by this process and its endpoint names the fake's port, as a running daemon's would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/autopilot_hook/hook.hpp"
#include "app/persist/lock.hpp"
#include "support/json.hpp"
#include "tests/common/fake_http.hpp"
#include "tests/common/scoped_env.hpp"
#include "tests/common/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorimet::autopilot_hook::run;
using lorimet::persist::lock::DirLock;
using lorimet::persist::lock::Endpoint;
using lorimet::testing::ScopedEnv;
using lorimet_test::FakeConn;
using lorimet_test::FakeHttpServer;
using lorimet_test::http_answer;

// Client name passed to every run; it reappears as "client":"claude-code" in the bodies that head
// builds.
constexpr std::string_view kClient = "claude-code";

// A 200 OK reply carrying body, built by http_answer.
std::string ok(std::string_view body) { return http_answer(200, "OK", body); }

// A daemon that answers each request with the next scripted answer (200 {} once they run out)
// and keeps every request.
class ScriptedDaemon {
 public:
  // Copies the answers into a queue. The server takes one connection at a time and sends nothing
  // when a request cannot be read.
  explicit ScriptedDaemon(std::vector<std::string> answers)
      : answers_(answers.begin(), answers.end()),
        server_(
            [this](FakeConn& c) {
              if (!c.read_request()) return;
              c.send(next());
            },
            FakeHttpServer::Mode::OneAtATime) {}

  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    // A body is whatever follows the first blank line; the +4 steps over the "\r\n\r\n" itself.
    for (const std::string& r : server_.requests()) out.push_back(r.substr(r.find("\r\n\r\n") + 4));
    return out;
  }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  // Called from the server's handler, so mu_ guards the queue; answers are used front to back.
  std::string next() {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return ok("{}");
    std::string a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  std::mutex mu_;
  std::deque<std::string> answers_;
  // Declared last, so it is built after mu_ and answers_, which its handler reads, and destroyed
  // before them.
  FakeHttpServer server_;
};

// A repository holding a project file, a data directory this process owns, and the
// environment that leads the hook runner to them.
class HookRun : public ::testing::Test {
 protected:
  // The repository is named shop, the namespace the bodies expect while LORIMET_NAMESPACE is
  // unset. .git marks its root and src is a directory below it. The empty project file switches
  // autopilot on with defaults; removing it gives "autopilot is not switched on here".
  void SetUp() override {
    base_ = lorimet_test::fresh_test_dir("hook-run");
    repo_ = base_ / "shop";
    fs::create_directories(repo_ / ".git");
    fs::create_directories(repo_ / "src");
    project("");
  }
  // Releases the data-directory lock so the next test can acquire it.
  void TearDown() override { lock_.reset(); }

  void project(std::string_view text) { lorimet_test::spit(repo_ / "lorimet-autopilot.toml", text); }

  // Locks the data directory and publishes an endpoint; port 0 publishes none.
  void own_data_dir(std::uint16_t port, std::optional<std::string> token = "tok",
                    std::optional<std::string> version = std::nullopt) {
    // An ASSERT in this void helper returns only from the helper, so a caller goes on without a
    // lock.
    auto lock = DirLock::acquire(data_);
    ASSERT_TRUE(lock) << lock.error().message();
    Endpoint e = Endpoint::for_this_process();
    // Port 0 keeps the port for_this_process gives, which WhichDaemonToTell treats as a daemon
    // still starting.
    if (port != 0) e.port = port;
    e.token = std::move(token);
    // Set only when asked; the "0.0.1" case leads the hook to report that no daemon is running.
    if (version) e.lorimet_version = version;
    ASSERT_TRUE(lock->publish(e));
    // Held until TearDown or an explicit lock_.reset(), which the loops below call between cases.
    lock_.emplace(std::move(*lock));
  }

  // Builds an event for the repository root and adds a comma only when there are members, so
  // event("Stop") gives {"hook_event_name":"Stop","cwd":"<root>"}.
  std::string event(std::string_view name, std::string_view members = "") const {
    return fmt::format(R"({{"hook_event_name":"{}","cwd":"{}"{}{}}})", name, repo_.string(),
                       members.empty() ? "" : ",", members);
  }

  // The first members of every body, for a request about tool use `id` (null: none).
  std::string head(std::string_view action, std::string_view id = "\"t1\"") const {
    // Leaves the object open: callers append their members and "}", as in head("open") + "}". The
    // default id is the quoted t1 of kRmBuild; "null" is passed where the event carries none.
    return fmt::format(R"({{"action":"{}","client":"claude-code","namespace":"shop","tool_use_id":{})",
                       action, id);
  }

  fs::path base_, repo_;
  // Declared before data_env_, which reads it, so the path exists when the variable is set.
  fs::path data_ = lorimet_test::fresh_test_dir("hook-data", false);
  ScopedEnv data_env_{"LORIMET_DATA_DIR", data_.string()};
  // Unset for the test's lifetime, so the namespace and root come from the event unless a case
  // sets them.
  ScopedEnv ns_env_{"LORIMET_NAMESPACE", std::nullopt};
  ScopedEnv project_env_{"CLAUDE_PROJECT_DIR", std::nullopt};
  std::optional<DirLock> lock_;
};

// Members of a Bash PreToolUse event that the built-in recursive-delete rule forks on.
constexpr std::string_view kRmBuild = R"("tool_name":"Bash","tool_use_id":"t1","tool_input":{"command":"rm -rf build"})";
// An open answer listing one fork, which the runs report as "settled 1".
constexpr std::string_view kOpenOne = R"({"open":[{"branch":"autopilot/main/1","session":"s1"}]})";

// Each case runs against its own scripted daemon and must return its outcome and send exactly its
// bodies, in order.
TEST_F(HookRun, EveryOutcomeWithTheBodiesSent) {
  struct Case {
    std::string name;
    std::string project;
    std::string event_name;
    // Members placed after hook_event_name and cwd.
    std::string members;
    // Served one per request in order; once used up, the daemon answers 200 {}.
    std::vector<std::string> answers;
    std::string outcome;
    // Every body sent, in order; empty where the hook stops before reaching the daemon, as for
    // "not risky" or "switched off".
    std::vector<std::string> bodies;
  };
  // Takes the place of a credential's value in what is sent: the password after PGPASSWORD= goes
  // out as this text, while the rule still sees the command as typed.
  const std::string withheld = "[withheld: looked like a credential]";
  // The settle a Stop event sends: no tool use id, outcome none, and every check field null.
  const std::string settle_none_stop =
      head("settle", "null") +
      R"(,"outcome":"none","check":null,"exit_code":null,"timed_out":false,"timeout_seconds":null,"last_line":null})";
  // Clamps and defaults, read from the bodies: max_files 0 goes out as 1 and the default is 5;
  // timeout_seconds 7000 goes out as 3600 and the default is 300. An edit inside the repository is
  // sent relative to it (nb/a.ipynb), one outside keeps its absolute path. A passing check
  // outweighs the wrapper's "exit: 9". A fork answer without forked is reported as "forked null".
  const std::vector<Case> cases = {
      {"not risky", "", "PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"ls"})", {},
       "not risky", {}},
      {"fork", "", "PreToolUse", std::string(kRmBuild),
       {ok(R"({"sessions":1,"forked":["autopilot/main/1"]})")}, R"(forked ["autopilot/main/1"])",
       {head("fork") + R"(,"rule":"recursive-delete","command":"rm -rf build"})"}},
      {"fork, the whole command sent", "", "PreToolUse",
       R"("tool_name":"PowerShell","tool_input":{"command":"rm -rf build )" + std::string(17000, 'x') +
           R"("})",
       {ok(R"({"sessions":0})")}, "forked null",
       {head("fork", "null") + R"(,"rule":"recursive-delete","command":"rm -rf build )" +
        std::string(17000, 'x') + R"("})"}},
      // Only the withheld form of a credential leaves the hook; the rule still judges the
      // command as typed.
      {"fork, a credential withheld", "", "PreToolUse",
       R"("tool_name":"Bash","tool_use_id":"t1","tool_input":{"command":"PGPASSWORD=hunter2 rm -rf build"})",
       {ok(R"({"forked":[]})")}, "forked []",
       {head("fork") + R"(,"rule":"recursive-delete","command":"PGPASSWORD=)" + withheld +
        R"( rm -rf build"})"}},
      {"fork refused", "", "PreToolUse", std::string(kRmBuild),
       {http_answer(400, "Bad Request", R"({"error":"the request needs `rule`"})")},
       "the daemon could not be told", {head("fork") + R"(,"rule":"recursive-delete","command":"rm -rf build"})"}},
      {"fork answered with text", "", "PreToolUse", std::string(kRmBuild),
       {http_answer(200, "OK", "not json", "text/plain")}, "the daemon could not be told",
       {head("fork") + R"(,"rule":"recursive-delete","command":"rm -rf build"})"}},
      {"rule ignored", "[fork]\nignore_rules = ['recursive-delete']\n", "PreToolUse",
       std::string(kRmBuild), {}, "not risky", {}},
      {"project rule", "[fork]\nextra_rules = ['make\\s+deploy']\n", "PreToolUse",
       R"("tool_name":"Bash","tool_use_id":"t1","tool_input":{"command":"make deploy"})",
       {ok(R"({"forked":[]})")}, "forked []",
       {head("fork") + R"(,"rule":"project","command":"make deploy"})"}},
      // A project pattern that does not compile is left out; the built-in rules and the
      // project's other patterns still fork.
      {"a bad pattern skipped", "[fork]\nextra_rules = ['(', '(a)\\1']\n", "PreToolUse",
       std::string(kRmBuild), {ok(R"({"forked":[]})")}, "forked []",
       {head("fork") + R"(,"rule":"recursive-delete","command":"rm -rf build"})"}},
      {"a good pattern beside a bad one", "[fork]\nextra_rules = ['(', 'make\\s+deploy']\n",
       "PreToolUse", R"("tool_name":"Bash","tool_use_id":"t1","tool_input":{"command":"make deploy"})",
       {ok(R"({"forked":[]})")}, "forked []",
       {head("fork") + R"(,"rule":"project","command":"make deploy"})"}},
      {"no command", "", "PreToolUse", R"("tool_name":"Bash","tool_input":{"cmd":"ls"})", {},
       "no command", {}},
      {"notebook edit", "[fork]\nmax_files = 0\n", "PreToolUse",
       R"("tool_name":"NotebookEdit","tool_use_id":"t1","tool_input":{"notebook_path":")" +
           (repo_ / "nb" / "a.ipynb").string() + R"("})",
       {ok(R"({"sessions":1,"forked":[]})")}, "edit noted; forked []",
       {head("edit") + R"(,"file":"nb/a.ipynb","max_files":1})"}},
      {"edit outside", "", "PreToolUse",
       R"("tool_name":"Write","tool_use_id":"t1","tool_input":{"file_path":"/tmp/x"})",
       {ok(R"({"sessions":1,"forked":["autopilot/main/2"]})")},
       R"(edit noted; forked ["autopilot/main/2"])",
       {head("edit") + R"(,"file":"/tmp/x","max_files":5})"}},
      {"no file", "", "PreToolUse", R"("tool_name":"Edit","tool_input":{})", {}, "no file", {}},
      {"read", "", "PreToolUse", R"("tool_name":"Read","tool_input":{"file_path":"a"})", {},
       "not a tool autopilot watches", {}},
      {"no tool", "", "PreToolUse", "", {}, "not a tool autopilot watches", {}},
      {"settle by the wrapper's exit line", "", "PostToolUse",
       R"("tool_name":"Bash","tool_use_id":"t1","tool_response":{"stdout":"boom\n\nexit: 3"})",
       {ok(kOpenOne), ok(R"({"settled":[{"outcome":"discarded"}]})")},
       R"(settled 1 as failed: [{"outcome":"discarded"}])",
       {head("open") + "}",
        head("settle") +
            R"(,"outcome":"failed","check":null,"exit_code":3,"timed_out":false,"timeout_seconds":null,"last_line":"boom"})"}},
      {"settle a failure", "", "PostToolUseFailure",
       R"("tool_name":"Bash","tool_use_id":"t1","error":"Exit code 2\nfatal: bad")",
       {ok(kOpenOne), ok(R"({"settled":[]})")}, "settled 1 as failed: []",
       {head("open") + "}",
        head("settle") +
            R"(,"outcome":"failed","check":null,"exit_code":2,"timed_out":false,"timeout_seconds":null,"last_line":"fatal: bad"})"}},
      {"settle by the check", "[fork]\ncheck = 'echo checked; true'\ntimeout_seconds = 7000\n",
       "PostToolUse",
       R"("tool_name":"Bash","tool_use_id":"t1","tool_response":{"stdout":"exit: 9"})",
       {ok(kOpenOne), ok(R"({})")}, "settled 1 as passed: null",
       {head("open") + "}",
        head("settle") +
            R"(,"outcome":"passed","check":"echo checked; true","exit_code":0,"timed_out":false,"timeout_seconds":3600,"last_line":"checked"})"}},
      {"settle, a credential withheld", "[fork]\ncheck = \"echo 'token=abc'; true\"\n", "PostToolUse",
       R"("tool_name":"Bash","tool_use_id":"t1")", {ok(kOpenOne), ok(R"({})")},
       "settled 1 as passed: null",
       {head("open") + "}",
        head("settle") + R"(,"outcome":"passed","check":"echo 'token=)" + withheld +
            R"('; true","exit_code":0,"timed_out":false,"timeout_seconds":300,"last_line":"token=)" +
            withheld + R"("})"}},
      {"nothing open", "", "PostToolUse", R"("tool_name":"Bash","tool_use_id":"t1")",
       {ok(R"({"open":[]})")}, "no fork is open for this action", {head("open") + "}"}},
      {"open refused", "", "PostToolUse", R"("tool_name":"Bash","tool_use_id":"t1")",
       {http_answer(500, "Internal Server Error", R"({"error":"x"})")},
       "no fork is open for this action", {head("open") + "}"}},
      {"settle refused", "", "PostToolUse", R"("tool_name":"Bash","tool_use_id":"t1")",
       {ok(kOpenOne), http_answer(500, "Internal Server Error", R"({"error":"x"})")},
       "the daemon could not be told",
       {head("open") + "}",
        head("settle") +
            R"(,"outcome":"passed","check":null,"exit_code":0,"timed_out":false,"timeout_seconds":null,"last_line":null})"}},
      {"settled by a read", "", "PostToolUse", R"("tool_name":"Read")", {},
       "not a tool autopilot settles by", {}},
      {"stop", "", "Stop", R"("tool_use_id":"t9")", {ok(kOpenOne), ok(R"({"settled":[1]})")},
       "settled at stop as none: [1]", {head("open", "null") + "}", settle_none_stop}},
      {"stop with a check", "[fork]\ncheck = 'echo checked; exit 4'\n", "Stop", "",
       {ok(kOpenOne), ok(R"({"settled":[]})")}, "settled at stop as failed: []",
       {head("open", "null") + "}",
        head("settle", "null") +
            R"(,"outcome":"failed","check":"echo checked; exit 4","exit_code":4,"timed_out":false,"timeout_seconds":300,"last_line":"checked"})"}},
      // Stop ends the edit sweep even when nothing was forked: the settle still goes out.
      {"stop, nothing open", "[fork]\ncheck = 'exit 1'\n", "Stop", "", {ok(R"({"open":[]})")},
       "nothing is open", {head("open", "null") + "}", settle_none_stop}},
      {"stop, open refused", "", "Stop", "", {http_answer(500, "Internal Server Error", "{}")},
       "nothing is open", {head("open", "null") + "}"}},
      {"forks off", "[fork]\nbefore_risky = false\n", "Stop", "", {}, "automatic forks are off here",
       {}},
      {"switched off", "enabled = false\n", "PreToolUse", std::string(kRmBuild), {},
       "automatic forks are off here", {}},
      {"unusable file", "colour = 1\n", "PreToolUse", std::string(kRmBuild), {},
       "autopilot is not switched on here", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new daemon per case, so each one starts with its own answers and an empty request log.
    ScriptedDaemon daemon(c.answers);
    // Publishes that daemon's port with token tok, the bearer every request must carry.
    own_data_dir(daemon.port());
    project(c.project);
    EXPECT_EQ(run(kClient, event(c.event_name, c.members)), c.outcome);
    EXPECT_EQ(daemon.bodies(), c.bodies);
    for (const std::string& r : daemon.requests()) {
      // Every call the hook makes, whether fork, edit, open or settle, is a POST to /autopilot.
      EXPECT_TRUE(r.starts_with("POST /autopilot HTTP/1.1\r\n")) << r;
      EXPECT_NE(r.find("\r\nauthorization: Bearer tok\r\n"), std::string::npos) << r;
    }
    // Released so the next case's own_data_dir can lock the directory again.
    lock_.reset();
  }
}

TEST_F(HookRun, ACheckThatRunsPastItsLimitFails) {
  ScriptedDaemon daemon({ok(kOpenOne), ok(R"({"settled":[]})")});
  own_data_dir(daemon.port());
  // A check that would run for ten minutes: settled as timed out, so the limit ended it.
  project("[fork]\ncheck = 'sleep 600'\ntimeout_seconds = 0\n");
  EXPECT_EQ(run(kClient, event("PostToolUse", R"("tool_name":"Bash","tool_use_id":"t1")")),
            "settled 1 as failed: []");
  // Open, then settle. timeout_seconds 0 went out as 1, so sleep 600 was cut short: no exit code,
  // timed_out true, outcome failed.
  const auto bodies = daemon.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto settle = lorimet::support::json::Value::parse(bodies[1]);
  EXPECT_EQ(settle["outcome"], "failed");
  EXPECT_EQ(settle["exit_code"], nullptr);
  EXPECT_EQ(settle["timed_out"], true);
  EXPECT_EQ(settle["timeout_seconds"], 1);
}

// One daemon for every case. Its script is empty, so each fork is answered 200 {} and reported as
// "forked null".
TEST_F(HookRun, WhereAndWhetherToAct) {
  ScriptedDaemon daemon({});
  const std::string rm = std::string(kRmBuild);
  struct Case {
    std::string name;
    std::string input;
    std::string outcome;
  };
  own_data_dir(daemon.port());
  const fs::path elsewhere = lorimet_test::fresh_test_dir("hook-elsewhere");
  // Unreadable input stops at parsing. Event names match case-sensitively. A cwd below the root
  // still finds the repository, while one outside it does not.
  const std::vector<Case> cases = {
      {"empty", "", "the event could not be read"},
      {"array", "[]", "the event could not be read"},
      {"no name", R"({"cwd":"/"})", "the event could not be read"},
      {"lower case", event("pretooluse", rm), "not an event autopilot acts on"},
      {"other event", event("SessionStart"), "not an event autopilot acts on"},
      {"outside a repository",
       fmt::format(R"({{"hook_event_name":"PreToolUse","cwd":"{}",{}}})", elsewhere.string(), rm),
       "not in a repository"},
      {"below the root", fmt::format(R"({{"hook_event_name":"PreToolUse","cwd":"{}",{}}})",
                                     (repo_ / "src").string(), rm),
       "forked null"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(kClient, c.input), c.outcome) << c.name;

  // Without `cwd`, CLAUDE_PROJECT_DIR decides; with it, the variable is ignored.
  const std::string no_cwd = "{\"hook_event_name\":\"PreToolUse\"," + rm + "}";
  {
    // Points at the repository, so the event without cwd still forks through it.
    ScopedEnv project_dir("CLAUDE_PROJECT_DIR", repo_.string());
    EXPECT_EQ(run(kClient, no_cwd), "forked null");
    EXPECT_EQ(run(kClient, fmt::format(R"({{"hook_event_name":"PreToolUse","cwd":"{}",{}}})",
                                       elsewhere.string(), rm)),
              "not in a repository");
  }
  {
    ScopedEnv project_dir("CLAUDE_PROJECT_DIR", elsewhere.string());
    EXPECT_EQ(run(kClient, no_cwd), "not in a repository");
  }
  {
    // A name with inner spaces and a '!' is refused before anything is sent.
    ScopedEnv ns("LORIMET_NAMESPACE", "Not A Name!");
    EXPECT_EQ(run(kClient, event("PreToolUse", rm)), "no usable namespace");
  }
  {
    // Surrounding spaces are trimmed, and the body carries "orders".
    ScopedEnv ns("LORIMET_NAMESPACE", "  orders  ");
    EXPECT_EQ(run(kClient, event("PreToolUse", rm)), "forked null");
    EXPECT_NE(daemon.bodies().back().find(R"("namespace":"orders")"), std::string::npos);
  }
  // Without the project file the hook stops before the daemon, even though this daemon is still
  // published.
  fs::remove(repo_ / "lorimet-autopilot.toml");
  EXPECT_EQ(run(kClient, event("PreToolUse", rm)), "autopilot is not switched on here");
}

// The same event meets no lock, a lock without a port, an endpoint without a token, one with
// version 0.0.1, and then no data directory at all; each lock is released before the next is made.
TEST_F(HookRun, WhichDaemonToTell) {
  const std::string rm = event("PreToolUse", std::string(kRmBuild));
  // Nothing has locked the data directory yet.
  EXPECT_EQ(run(kClient, rm), "no daemon is running");
  own_data_dir(0);  // still starting: no port yet
  EXPECT_EQ(run(kClient, rm), "no daemon is running");
  lock_.reset();
  // Port 1 without a token: the endpoint counts as unusable rather than absent.
  own_data_dir(1, std::nullopt);
  EXPECT_EQ(run(kClient, rm), "the endpoint file is unusable");
  lock_.reset();
  own_data_dir(1, "tok", "0.0.1");
  EXPECT_EQ(run(kClient, rm), "no daemon is running");
  lock_.reset();
  {
    // These scopes restore the three variables when they end, so the later own_data_dir(1) locks
    // data_ again.
    ScopedEnv data("LORIMET_DATA_DIR", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(run(kClient, rm), "no data directory");
  }
  // A daemon that has gone away since it published: the post fails, the hook still ends.
  own_data_dir(1);
  EXPECT_EQ(run(kClient, rm), "the daemon could not be told");
}

TEST_F(HookRun, ADaemonThatDoesNotAnswerInTimeIsLeftBehind) {
  struct Case {
    std::string name;
    FakeHttpServer::Script script;
  };
  const std::string body = R"({"sessions":1,"forked":["autopilot/main/1"]})";
  const std::vector<Case> cases = {
      {"silent", [](FakeConn& c) {
         if (c.read_request()) c.wait_closed();
       }},
      {"head only", [](FakeConn& c) {
         if (!c.read_request()) return;
         // Promises 100 body bytes but sends one, then waits for the hook to close.
         c.send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{");
         c.wait_closed();
       }},
      // The head at once, then the body a byte at a time: no gap is long, the whole is.
      {"trickled", [body](FakeConn& c) {
         if (!c.read_request()) return;
         const std::string answer = http_answer(200, "OK", body);
         // Offset just past the blank line that ends the head.
         const std::size_t head = answer.find("\r\n\r\n") + 4;
         if (!c.try_send(answer.substr(0, head))) return;
         for (char ch : answer.substr(head)) {
           // try_send fails once the hook has closed the connection, which ends the trickle early.
           if (!c.try_send(std::string_view(&ch, 1))) return;
           // The 44-byte body at 200 ms a byte would take about 8.8 seconds in all.
           std::this_thread::sleep_for(200ms);
         }
       }},
  };
  for (const Case& c : cases) {
    // A fresh server per case, running that case's script.
    FakeHttpServer server(c.script);
    own_data_dir(server.port());
    // Given up on: the trickled answer would be whole after about nine seconds, the others
    // never.
    EXPECT_EQ(run(kClient, event("PreToolUse", std::string(kRmBuild))), "the daemon could not be told")
        << c.name;
    lock_.reset();
  }
}

TEST_F(HookRun, TheMachinePolicyCanSwitchItOff) {
  // The threadsafe style runs the child as a fresh run of the test binary instead of a plain fork,
  // which matters here because a server thread is already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path policy = base_ / "policy.toml";
  lorimet_test::spit(policy, "autopilot = false\n");
  ScriptedDaemon daemon({});
  own_data_dir(daemon.port());
  const std::string rm = event("PreToolUse", std::string(kRmBuild));
  // setenv inside the death statement sets the policy file only in the child, so this process and
  // later tests never see it; _Exit ends the child without running destructors.
  EXPECT_EXIT(
      {
        ::setenv("LORIMET_POLICY_FILE", policy.c_str(), 1);
        std::_Exit(run(kClient, rm) == "the machine policy switches autopilot off" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The daemon this process runs received no request.
  EXPECT_TRUE(daemon.bodies().empty());
}

}  // namespace
