// `lorimet mcp` driven as an MCP client drives it: raw JSON-RPC lines over pipes to the
// program, its person-facing lines read from standard error.
#include "app/run/mcp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../common/fake_http.hpp"
#include "../common/test_files.hpp"
#include "app/mcp/instructions.hpp"
#include "app/persist/lock.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"

extern char** environ;

namespace lorimet::run {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using namespace std::chrono_literals;

// Every Proc runs the mcp_driver program built beside the tests, which parses the arguments as
// `lorimet` does.
const fs::path kDriver = fs::path(LORIMET_BINARY_DIR) / "tests" / "mcp_driver";

// The program with pipes on its three standard streams.
class Proc {
 public:
  // Makes three close-on-exec pipes and spawns the driver with their child ends on descriptors 0,
  // 1 and 2. dup2 clears close-on-exec on the copies. The child starts in `cwd` with exactly `env`
  // as its environment and no inherited variables. If a pipe cannot be made, the constructor
  // returns early and every descriptor and the pid stay -1.
  Proc(const std::vector<std::string>& args, const fs::path& cwd,
       const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Needs glibc's non-portable chdir action, so the working directory is set in the child alone
    // and the test process keeps its own.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> argv_s{kDriver.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // On a failed spawn pid_ becomes -1, so the destructor kills nothing and finish never waits.
    if (::posix_spawn(&pid_, kDriver.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only its own ends. Closing the child's ends first lets a read see end of
    // file once the child exits, instead of waiting on a copy the parent still holds.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // Closing standard input comes first. SIGKILL and waitpid run only if finish has not already
  // reaped the child, since finish resets pid_ to -1.
  ~Proc() {
    close_stdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Each JSON-RPC message is one line, so a newline is appended. A short or failed write fails the
  // test and ends only this call.
  void send(std::string_view line) {
    std::string l(line);
    l.push_back('\n');
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Safe to call again: the descriptor is closed once and then marked -1.
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output, or nullopt at its end or after 20 seconds.
  std::optional<std::string> line() {
    // One deadline covers every poll and read for this line, so a trickle of partial output cannot
    // stretch the wait past 20 seconds.
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      // A whole line already buffered is returned before reading more, so several lines arriving
      // in one read come back one per call, in order.
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string l = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A poll timeout or error gives nullopt, and a read of 0 or less below means the child
      // closed its output.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // A missing line gives a null Value, and a line that is not JSON is kept whole as a string Value
  // so the failure shows what arrived.
  Value answer() {
    auto l = line();
    if (!l) return Value();
    auto v = support::json_read::parse(*l);
    return v ? *v : Value(*l);
  }

  struct End {
    // Stays -1 unless the child was reaped; a signal death is stored as 128 plus the signal
    // number.
    int status = -1;
    std::string out;  // standard output not read by line()
    std::string err;
  };
  // Closes standard input and waits (20 s at most) for the end of both outputs and the exit.
  End finish() {
    // Closing standard input is what tells the program its client is gone; the tests then expect
    // it to exit.
    close_stdin();
    End end;
    // Output already read by line() but not yet returned moves here first, so nothing read is
    // lost.
    end.out = std::move(out_buf_);
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < until) {
      // poll skips negative descriptors, so a stream already at its end stays in the array without
      // being watched.
      pollfd p[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
      if (::poll(p, 2, 1000) < 0) break;
      char buf[65536];
      for (int i = 0; i < 2; ++i) {
        // POLLHUP is read too, because the zero-byte read that follows is how the end of a stream
        // is noticed.
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? out_open : err_open) = false;
        } else {
          (i == 0 ? end.out : end.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    // At the deadline with a stream still open, no wait is made; the destructor kills the child
    // later.
    if (out_open || err_open) return end;  // the caller sees status -1
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) {
      // Same encoding as a shell: a child killed by SIGKILL (9) reports 137.
      end.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
    }
    return end;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
};

// Doubled braces are literal in fmt. With no params the member is left out: request(100, "ping")
// gives {"jsonrpc":"2.0","id":100,"method":"ping"}.
std::string request(int id, std::string_view method, std::string_view params = {}) {
  if (params.empty()) return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, method);
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method,
                     params);
}
// A minimal initialize with empty capabilities. `name` becomes clientInfo.name, the client name
// sent on to the daemon.
std::string initialize(int id, std::string_view version, std::string_view name = "t") {
  Value params = Value::object();
  params["protocolVersion"] = version;
  params["capabilities"] = Value::object();
  params["clientInfo"] = Value::object();
  params["clientInfo"]["name"] = name;
  params["clientInfo"]["version"] = "1";
  return request(id, "initialize", support::json::compact(params));
}
// A notification carries no id, so the program sends no line back for it.
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class McpCommand : public ::testing::Test {
 protected:
  // The working directory is named "widget" because that name becomes the namespace when none is
  // given. The data directory is named but never created, so tests can check nothing made it.
  void SetUp() override {
    root_ = lorimet_test::fresh_test_dir("mcp");
    work_ = root_ / "widget";
    fs::create_directories(work_);
    data_ = root_ / "data";
  }
  // A bare environment: HOME and XDG_DATA_HOME point inside the test directory so the program
  // cannot touch the real user's files. `extra` adds or sets variables per test.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e{"PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string(),
                               "XDG_DATA_HOME=" + (root_ / "xdg").string()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // Global arguments go before the subcommand: the data directory first, then "mcp", then the
  // command's own flags.
  std::vector<std::string> shared(std::vector<std::string> more = {}) const {
    std::vector<std::string> a{"--data-dir", data_.string(), "mcp"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  fs::path root_, work_, data_;
};

TEST_F(McpCommand, NegotiatesDownAndAnswersTheHandshakeByteForByte) {
  Proc p(shared({"--namespace", "shop"}), work_, env());
  struct Case {
    std::string asked, answered;
  };
  // Versions it knows are echoed; a newer date or unparseable text settles on 2025-11-25.
  const std::vector<Case> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
      {"junk", "2025-11-25"}};
  int id = 1;
  for (const auto& c : cases) {
    p.send(initialize(id, c.asked));
    const std::string got = p.line().value_or("");
    // The whole answer is compared as text, so member order, spacing and the server title must
    // match exactly.
    std::string want = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"result":{{"protocolVersion":"{}","capabilities":{{"prompts":{{}},"tools":{{}}}},"serverInfo":{{"name":"lorimet","title":"Lorimet — branchable agent memory","version":"0.3.0"}},"instructions":)",
        id, c.answered);
    // append_string writes the instructions as an escaped JSON string, the way the program must
    // have encoded them.
    support::json::append_string(want, mcp::instructions("shop"));
    // Closes the result object and the outer message.
    want += "}}";
    EXPECT_EQ(got, want) << c.asked;
    ++id;
  }
  // The last client asked for the newest version and was given an older one: ping is judged by
  // what was settled.
  p.send(kInitialized);
  // After several initialize calls, ping answers under the protocol version settled by the last
  // one.
  p.send(request(100, "ping"));
  EXPECT_EQ(p.line(), R"({"jsonrpc":"2.0","id":100,"result":{}})");
  auto end = p.finish();
  EXPECT_EQ(end.status, 0);
  // Everything written was read by line(); any further output line would fail here.
  EXPECT_EQ(end.out, "");
}

TEST_F(McpCommand, AnswersListsPromptsAndResourcesWithoutADaemon) {
  Proc p(shared({"--namespace", "shop"}), work_, env());
  p.send(initialize(1, "2025-06-18"));
  p.answer();
  p.send(kInitialized);

  p.send(request(2, "tools/list"));
  Value tools = p.answer();
  ASSERT_TRUE(tools.contains("result")) << tools.dump();
  const Value& list = tools["result"]["tools"];
  // Sixteen tools, in a fixed order from lorimet_put to lorimet_diff.
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list.front()["name"], "lorimet_put");
  EXPECT_EQ(list.back()["name"], "lorimet_diff");
  for (const auto& t : list) {
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    // Iterating the object gives member order, so each tool must list exactly these four members
    // in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description", "inputSchema"}));
  }

  struct Case {
    std::string request, answer;
  };
  // An unknown prompt gets -32602 and names every prompt. An unsupported method gets -32601 with
  // the method name as its message. The two list methods answer with empty lists.
  const std::vector<Case> cases = {
      {request(3, "prompts/get", R"({"name":"x"})"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"there is no prompt `x`; the prompts are: resume, handoff, review-decisions, tidy-memory, next-task"}})"},
      {request(4, "resources/list"), R"({"jsonrpc":"2.0","id":4,"result":{"resources":[]}})"},
      {request(5, "resources/read", R"({"uri":"x:y"})"),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"resources/read"}})"},
      {request(6, "resources/templates/list"),
       R"({"jsonrpc":"2.0","id":6,"result":{"resourceTemplates":[]}})"},
      {request(7, "logging/setLevel", R"({"level":"info"})"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"logging/setLevel"}})"},
  };
  for (const auto& c : cases) {
    p.send(c.request);
    EXPECT_EQ(p.line(), c.answer);
  }

  p.send(request(8, "prompts/list"));
  Value prompts = p.answer();
  ASSERT_EQ(prompts["result"]["prompts"].size(), 5u);
  p.send(request(9, "prompts/get", R"({"name":"handoff"})"));
  Value handoff = p.answer();
  // The handoff prompt's text names keys prefixed with the project namespace, here "shop".
  EXPECT_NE(handoff["result"]["messages"][0]["content"]["text"].get<std::string>().find("`shop:decision:"),
            std::string::npos);
  p.send(request(10, "server/discover"));
  Value discover = p.answer();
  EXPECT_EQ(discover["result"]["supportedVersions"].size(), 5u);
  EXPECT_EQ(discover["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "lorimet");

  auto end = p.finish();
  EXPECT_EQ(end.status, 0);
  // Standard error holds exactly this one line: where the memory lives, that the daemon starts
  // lazily, and where the namespace came from.
  EXPECT_EQ(end.err,
            fmt::format("lorimet: sharing the memory in {}; the daemon starts when a tool is "
                        "called; project namespace `shop` (from --namespace)\n",
                        data_.string()));
  // Nothing touched the data directory: no daemon, no endpoint file, not even the directory.
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(McpCommand, PersonFacingLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;  // "{data}" stands for the data directory
  };
  // One case per namespace source: the working directory's name, --namespace (with --ephemeral),
  // and LORIMET_NAMESPACE. The message names each source.
  const std::vector<Case> cases = {
      {"outside a repository", shared(), {}, 0,
       "lorimet: sharing the memory in {data}; the daemon starts when a tool is called; project "
       "namespace `widget` (from the working directory's name)\n"},
      {"ephemeral", {"--ephemeral", "mcp", "--namespace", "shop"}, {}, 0,
       "lorimet: in memory only; nothing will be kept; project namespace `shop` (from "
       "--namespace)\n"},
      {"environment", shared(), {"LORIMET_NAMESPACE=shop2"}, 0,
       "lorimet: sharing the memory in {data}; the daemon starts when a tool is called; project "
       "namespace `shop2` (from LORIMET_NAMESPACE)\n"},
  };
  for (const auto& c : cases) {
    Proc p(c.args, work_, env(c.env));
    p.send(initialize(1, "2025-06-18"));
    EXPECT_TRUE(p.line()) << c.name;
    auto end = p.finish();
    EXPECT_EQ(end.status, c.status) << c.name;
    std::string want = c.err;
    // "{data}" is six characters, which is why six are replaced.
    if (auto at = want.find("{data}"); at != std::string::npos)
      want.replace(at, 6, data_.string());
    EXPECT_EQ(end.err, want) << c.name;
  }
  EXPECT_FALSE(fs::exists(data_));
  // Neither the data directory nor the XDG data home was created by any case.
  EXPECT_FALSE(fs::exists(root_ / "xdg"));
}

TEST_F(McpCommand, FailuresBeforeServingReadNoInput) {
  // A daemon of another version owns the directory: the test holds its lock.
  fs::create_directories(data_);
  // Holding an exclusive flock on the lock file makes the directory look owned by a running
  // daemon.
  const int lock = ::open((data_ / persist::lock::kLockFile).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  persist::lock::Endpoint other;
  other.pid = static_cast<std::uint32_t>(::getpid());
  other.port = 9;
  other.token = std::string(64, 'a');
  other.lorimet_version = "0.2.9";
  // The endpoint file names a version other than the program's, which the program must refuse.
  lorimet_test::spit(data_ / persist::lock::kEndpointFile, other.render());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err_start;
  };
  // "Shop" has a capital letter and is refused; only the "lorimet: " prefix is checked for it.
  const std::vector<Case> cases = {
      {"bad namespace", shared(), {"LORIMET_NAMESPACE=Shop"}, "lorimet: "},
      {"other version", shared(), {},
       "lorimet: a Lorimet daemon from version 0.2.9 already owns " + data_.string()},
      {"other version, json", {"--json", "--data-dir", data_.string(), "mcp"}, {},
       R"({"error":"a Lorimet daemon from version 0.2.9 already owns )"},
  };
  for (const auto& c : cases) {
    Proc p(c.args, work_, env(c.env));
    // Nothing is sent: the command must end by itself, before reading its input.
    auto end = p.finish();
    EXPECT_EQ(end.status, 1) << c.name;
    EXPECT_EQ(end.out, "") << c.name;
    EXPECT_EQ(end.err.substr(0, c.err_start.size()), c.err_start) << c.name << ": " << end.err;
    // A failure before serving must not print the startup line first.
    EXPECT_EQ(end.err.find("sharing the memory"), std::string::npos) << c.name;
  }
  ::close(lock);
}

// With standard input closed at once and nothing sent, the program exits 1.
TEST_F(McpCommand, EndOfInputBeforeInitializeIsAFailure) {
  Proc p(shared({"--namespace", "shop"}), work_, env());
  auto end = p.finish();
  EXPECT_EQ(end.status, 1);
  EXPECT_NE(end.err.find("lorimet: cannot start the MCP proxy: the client closed its input "
                         "before `initialize`\n"),
            std::string::npos)
      << end.err;
}

// A daemon of this version that the test plays: it owns the directory (the test holds the
// lock) and answers on a fake HTTP server.
class FakeDaemon {
 public:
  // The server runs in concurrent mode and the lock is held for the object's life. The endpoint
  // names this process, the server's port and version 0.3.0, the same version the handshake
  // reports.
  FakeDaemon(const fs::path& dir, lorimet_test::FakeHttpServer::Script script)
      : server_(std::move(script), lorimet_test::FakeHttpServer::Mode::Concurrent) {
    fs::create_directories(dir);
    lock_ = ::open((dir / persist::lock::kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock_, LOCK_EX | LOCK_NB);
    persist::lock::Endpoint ours;
    ours.pid = static_cast<std::uint32_t>(::getpid());
    ours.port = server_.port();
    ours.token = std::string(64, 'b');
    ours.lorimet_version = "0.3.0";
    lorimet_test::spit(dir / persist::lock::kEndpointFile, ours.render());
  }
  // Closing the descriptor releases the flock, so a later daemon could take the directory.
  ~FakeDaemon() { ::close(lock_); }
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  lorimet_test::FakeHttpServer server_;
  int lock_ = -1;
};

// The "lorimet/session" capability of each initialize the daemon was sent.
std::vector<Value> identities(const std::vector<std::string>& requests) {
  std::vector<Value> out;
  for (const auto& r : requests) {
    // Only requests with a body after the blank line that ends the headers and an initialize
    // method are kept; anything else is skipped.
    const auto body = r.find("\r\n\r\n");
    if (body == std::string::npos || r.find(R"("method":"initialize")") == std::string::npos)
      continue;
    auto v = support::json_read::parse(r.substr(body + 4));
    if (v) out.push_back((*v)["params"]["capabilities"]["experimental"]["lorimet/session"]);
  }
  return out;
}

TEST_F(McpCommand, TheClientNameOfTheLatestInitializeIsSentAtConnect) {
  // Every initialize is refused, so each tool call connects anew.
  FakeDaemon daemon(data_, [](lorimet_test::FakeConn& c) {
    while (c.read_request())
      c.send(lorimet_test::http_answer(500, "Internal Server Error", "down"));
  });
  Proc p(shared({"--namespace", "shop"}), work_, env());
  // Whitespace is trimmed, and a name that ends up empty does not replace the one before. The
  // first connect (" \t ") sends no client at all. Then "Ann", then "Bob", and then "" keeps
  // "Bob".
  const std::vector<std::string> names = {" \t ", " Ann\t", "Bob", ""};
  int id = 1;
  for (const auto& name : names) {
    p.send(initialize(id++, "2025-06-18", name));
    p.answer();
    p.send(request(id++, "tools/call", R"({"name":"lorimet_get","arguments":{"key":"k"}})"));
    Value failed = p.answer();
    EXPECT_EQ(failed["error"]["code"], -32603);
    // The daemon serves: what failed is the session, not a start.
    const std::string message = failed["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("the Lorimet daemon (process ")) << message;
    EXPECT_NE(message.find(" is running but did not open a session: the Lorimet daemon answered "
                           "unexpectedly: HTTP 500"),
              std::string::npos)
        << message;
  }
  auto end = p.finish();
  EXPECT_EQ(end.status, 0);

  auto seen = identities(daemon.requests());
  ASSERT_EQ(seen.size(), 4u);
  const std::string session = seen[0]["session"];
  // A 32-character session id is made once and reused on every connect, so all four carry the same
  // one.
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(support::json::compact(seen[0]),
            fmt::format(R"({{"namespace":"shop","session":"{}"}})", session));
  const std::vector<std::string> clients = {"", "Ann", "Bob", "Bob"};
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["client"], clients[i]) << i;
    EXPECT_EQ(seen[i]["session"], session) << i;
  }
}

TEST_F(McpCommand, AToolCallIsForwardedAndTheSessionClosedOnceAtTheEnd) {
  FakeDaemon daemon(data_, [](lorimet_test::FakeConn& c) {
    while (auto r = c.read_request()) {
      if (r->rfind("DELETE ", 0) == 0) {
        c.send(lorimet_test::http_answer(200, "OK", ""));
      } else if (r->find(R"("method":"initialize")") != std::string::npos) {
        // The body is padded with spaces to 64 characters by {:<64}, so it always matches the
        // fixed content-length header.
        c.send(
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nmcp-session-id: s1\r\n"
            "content-length: 64\r\n\r\n" +
            fmt::format("{:<64}", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"x"}})"));
      } else if (r->find(R"("method":"notifications/initialized")") != std::string::npos) {
        // The initialized notification gets 202 with an empty body, so there is no reply to
        // forward.
        c.send("HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n");
      } else {
        const std::string body =
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[],"structuredContent":{"v":1},"isError":false}})";
        c.send(lorimet_test::http_answer(200, "OK", body));
      }
    }
  });
  Proc p(shared({"--namespace", "shop"}), work_, env());
  p.send(initialize(1, "2025-06-18", "Ann"));
  p.answer();
  p.send(request(2, "tools/call", R"({"name":"lorimet_get","arguments":{"key":"k"}})"));
  EXPECT_EQ(p.line(),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[],"structuredContent":{"v":1},"isError":false}})");
  auto end = p.finish();
  EXPECT_EQ(end.status, 0);
  int deletes = 0, initializes = 0;
  for (const auto& r : daemon.requests()) {
    if (r.rfind("DELETE ", 0) == 0) ++deletes;
    if (r.find(R"("method":"initialize")") != std::string::npos) ++initializes;
  }
  // One session is opened for the tool call and closed with one DELETE when standard input ends.
  EXPECT_EQ(initializes, 1);
  EXPECT_EQ(deletes, 1);
}

TEST_F(McpCommand, ADaemonThatExitsAtOnceFailsEveryCallAndTheProxyKeepsServing) {
  // LORIMET_LAUNCH makes the program start /bin/true as its daemon, and it exits with code 0
  // before serving.
  Proc p(shared({"--namespace", "shop"}), work_, env({R"(LORIMET_LAUNCH=["/bin/true"])"}));
  p.send(initialize(1, "2025-06-18"));
  p.answer();
  p.send(kInitialized);
  // Both calls fail with the same full report, so the failed start is not remembered as final.
  for (int id = 2; id <= 3; ++id) {
    p.send(request(id, "tools/call", R"({"name":"lorimet_get","arguments":{"key":"k"}})"));
    Value failed = p.answer();
    EXPECT_EQ(failed["id"], id);
    EXPECT_EQ(failed["error"]["code"], -32603);
    const Value& text = failed["error"]["message"];
    const std::string message = text.is_string() ? text.get<std::string>() : failed.dump();
    // The start's own report, whole: its advice names the doctor command for this directory.
    EXPECT_EQ(message.rfind("the Lorimet daemon did not start after ", 0), 0u) << message;
    EXPECT_NE(message.find("exited with code 0 before serving"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("; run `lorimet --data-dir " + data_.string() +
                                  " doctor` to see the state of the data directory."))
        << message;
  }
  // Still serving: what needs no daemon is answered.
  p.send(request(4, "tools/list"));
  // After the failed starts, a request that needs no daemon is still answered.
  EXPECT_EQ(p.answer()["result"]["tools"].size(), 16u);
  auto end = p.finish();
  EXPECT_EQ(end.status, 0);
}

TEST_F(McpCommand, ThePrivateServerKeepsWhatItIsGivenForItsOwnLife) {
  // With --ephemeral the program serves from its own in-memory store, so a value put is there for
  // the next get.
  Proc p({"--ephemeral", "mcp", "--namespace", "shop"}, work_, env());
  p.send(initialize(1, "2025-06-18"));
  p.answer();
  p.send(request(2, "tools/call", R"({"name":"lorimet_put","arguments":{"key":"k","value":"v"}})"));
  EXPECT_EQ(p.answer()["result"]["isError"], false);
  p.send(request(3, "tools/call", R"({"name":"lorimet_get","arguments":{"key":"k"}})"));
  Value got = p.answer();
  EXPECT_EQ(got["result"]["isError"], false) << got.dump();
  // The stored value appears inside the tool's text, and dump escapes its quotes, hence \"v\".
  EXPECT_NE(got.dump().find(R"(\"v\")"), std::string::npos) << got.dump();
  EXPECT_EQ(p.finish().status, 0);
  // Nothing was written under the XDG data home.
  EXPECT_FALSE(fs::exists(root_ / "xdg"));
}

TEST_F(McpCommand, DiagnosticsGoToStandardErrorWhenAsked) {
  FakeDaemon daemon(data_, [](lorimet_test::FakeConn& c) {
    while (c.read_request()) c.send(lorimet_test::http_answer(500, "Internal Server Error", ""));
  });
  // LORIMET_LOG=debug turns on diagnostics, which go to standard error and not to the protocol
  // stream.
  Proc p(shared({"--namespace", "shop"}), work_, env({"LORIMET_LOG=debug"}));
  p.send(initialize(1, "2025-06-18"));
  p.answer();
  p.send(request(2, "tools/call", R"({"name":"lorimet_get","arguments":{"key":"k"}})"));
  p.answer();
  auto end = p.finish();
  EXPECT_EQ(end.status, 0);
  // The tool call's connect attempt is logged at debug level.
  EXPECT_NE(end.err.find(" DEBUG lorimet::proxy: connecting to the Lorimet daemon\n"),
            std::string::npos)
      << end.err;
}

}  // namespace
}  // namespace lorimet::run
