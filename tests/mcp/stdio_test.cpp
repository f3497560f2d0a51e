// The stdio server over real file descriptors: discovery answered on the way in, the handshake,
// the endings and their texts, a broken output, line handling and its limit, bounded reading,
// and many requests at once.
#include "app/mcp/stdio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/instructions.hpp"
#include "support/json_read.hpp"
#include "support/turn.hpp"

namespace stdio_test {
namespace {

namespace mcp = lorimet::mcp;
namespace rpc = lorimet::mcp::jsonrpc;
namespace json = lorimet::support::json;
using mcp::Value;
using namespace std::chrono_literals;

constexpr std::string_view kEndedEarly =
    "cannot start the MCP server: the input ended before `initialize`";

std::string req(const std::string& id, std::string_view method, std::string_view params = {}) {
  std::string s = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + std::string(method) + '"';
  if (!params.empty()) s += R"(,"params":)" + std::string(params);
  return s + "}\n";
}
std::string req(int id, std::string_view method, std::string_view params = {}) {
  return req(std::to_string(id), method, params);
}
std::string init(int id, std::string_view capabilities = "{}") {
  return req(id, "initialize",
             R"({"protocolVersion":"2025-06-18","capabilities":)" + std::string(capabilities) +
                 R"(,"clientInfo":{"name":"t","version":"1"}})");
}
std::string without_lf(std::string line) {
  line.pop_back();
  return line;
}
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";

// Counts what reaches it. "slow" waits until `release` fast calls ("echo") have been handled,
// or until it is released by hand, giving up the turn to read first as a server served with
// `keep_turn` must ("stubborn" does not); "boom" throws.
class Stub : public mcp::Server {
 public:
  mcp::ServerInfo get_info() const override {
    const int n = ++infos;
    return {.name = "stub", .title = "Stub", .version = "1",
            .instructions = "ask " + std::to_string(n)};
  }
  std::optional<mcp::Answer> handle_request(const rpc::Request& request,
                                            const mcp::RequestContext&) override {
    ++handled;
    if (request.method == "boom") throw std::runtime_error("it broke");
    if (request.method == "echo") {
      std::lock_guard lock(mutex);
      ++fast;
      changed.notify_all();
      return request.params ? *request.params : Value::object();
    }
    if (request.method == "slow" || request.method == "stubborn") {
      // "stubborn" waits as "slow" does without a word about the turn: only a server that hands
      // reading on before it answers lets the calls it waits for be read.
      if (request.method == "slow") lorimet::support::turn::give_up();
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      // A deadline so that a fault fails the test instead of hanging it.
      bool done = changed.wait_for(lock, 60s, [&] { return released || fast >= release; });
      --running;
      return Value{{"released", done}};
    }
    return std::nullopt;
  }
  void let_go() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return running >= n; });
  }

  mutable std::atomic<int> infos{0};
  std::atomic<int> handled{0};
  std::mutex mutex;
  std::condition_variable changed;
  int fast = 0;
  int running = 0;
  int release = 1 << 30;
  bool released = false;
};

// An unnamed regular file holding `text`, read from its start.
int file_with(std::string_view text) {
  int fd = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string contents(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
  return out;
}

// Every output line read as JSON; a line that is not one whole message fails the test.
std::vector<Value> answers(const std::string& output) {
  std::vector<Value> out;
  std::size_t from = 0;
  while (from < output.size()) {
    auto nl = output.find('\n', from);
    EXPECT_NE(nl, std::string::npos) << "the output ends inside a line";
    if (nl == std::string::npos) break;
    auto v = lorimet::support::json_read::parse(std::string_view(output).substr(from, nl - from));
    EXPECT_TRUE(v.has_value()) << output.substr(from, nl - from);
    out.push_back(v ? *v : Value());
    from = nl + 1;
  }
  return out;
}

struct Served {
  std::expected<void, std::string> result;
  std::vector<Value> answers;
};

// Serves `input` from a regular file, the output going to another.
Served serve_file(std::shared_ptr<mcp::Server> server, std::string_view input,
                  mcp::StdioOptions options = {}) {
  options.input = file_with(input);
  options.output = file_with("");
  Served s{mcp::serve_stdio(std::move(server), options), {}};
  s.answers = answers(contents(options.output));
  ::close(options.input);
  ::close(options.output);
  return s;
}

// The answer with `id` (exactly one), or null.
Value answer_to(const std::vector<Value>& all, const Value& id) {
  const Value* found = nullptr;
  for (const auto& a : all) {
    if (a.contains("id") && a["id"] == id) {
      EXPECT_EQ(found, nullptr) << "answered twice: " << id.dump();
      found = &a;
    }
  }
  EXPECT_NE(found, nullptr) << "no answer to " << id.dump();
  return found ? *found : Value();
}

std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void send(std::string_view text) const {
    EXPECT_EQ(::write(write, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // One line, without its line feed.
  std::string line() const {
    std::string out;
    char c;
    while (::read(read, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
};

struct StdioTest : ::testing::Test {
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  std::shared_ptr<Stub> stub = std::make_shared<Stub>();
};

struct LorimetStdioTest : StdioTest {
  std::shared_ptr<mcp::Session> session =
      mcp::Session::in_namespace(lorimet::core::db::Db::build("main"), "proj");
  std::shared_ptr<mcp::Server> server = std::make_shared<mcp::LorimetServer>(session);
};

TEST_F(LorimetStdioTest, DiscoveryBeforeInitializeThenTheHandshake) {
  auto s = serve_file(server, req(R"("abc")", "server/discover") + req(7, "server/discover") +
                                  init(1) + kInitialized + req(2, "tools/list"));
  ASSERT_TRUE(s.result) << s.result.error();
  ASSERT_EQ(s.answers.size(), 4u);
  // In request order, each id echoed with its type.
  EXPECT_EQ(s.answers[0]["id"], "abc");
  EXPECT_EQ(s.answers[1]["id"], 7);
  for (int i : {0, 1}) {
    const Value& r = s.answers[i]["result"];
    EXPECT_EQ(keys(r), (std::vector<std::string>{"resultType", "supportedVersions", "capabilities",
                                                 "instructions", "ttlMs", "cacheScope", "_meta"}));
    EXPECT_EQ(r["resultType"], "complete");
    EXPECT_EQ(r["supportedVersions"],
              Value({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
    EXPECT_EQ(json::compact(r["capabilities"]), R"({"prompts":{},"tools":{}})");
    EXPECT_EQ(r["instructions"], mcp::instructions("proj"));
    EXPECT_EQ(r["ttlMs"], 0);
    EXPECT_EQ(r["cacheScope"], "private");
    EXPECT_EQ(keys(r["_meta"]), (std::vector<std::string>{"io.modelcontextprotocol/serverInfo"}));
    const Value& identity = r["_meta"]["io.modelcontextprotocol/serverInfo"];
    EXPECT_EQ(json::compact(identity),
              R"({"name":"lorimet","title":"Lorimet — branchable agent memory","version":"0.3.0"})");
  }
  EXPECT_EQ(s.answers[2]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(s.answers[3]["result"]["tools"].size(), 16u);
}

TEST_F(LorimetStdioTest, DiscoveryAfterAdoptionStillNamesTheStartNamespace) {
  auto s = serve_file(
      server, init(1, R"({"experimental":{"lorimet/session":{"namespace":"other"}}})") +
                  req(2, "server/discover"));
  ASSERT_TRUE(s.result) << s.result.error();
  ASSERT_EQ(s.answers.size(), 2u);
  EXPECT_EQ(session->namespace_(), "other");
  EXPECT_EQ(s.answers[0]["result"]["instructions"], mcp::instructions("other"));
  EXPECT_EQ(s.answers[1]["result"]["instructions"], mcp::instructions("proj"));
}

TEST_F(StdioTest, DiscoveryNeverReachesTheServerObject) {
  auto s = serve_file(stub, req(1, "server/discover") + req(2, "server/discover"));
  EXPECT_EQ(s.result, std::unexpected(std::string(kEndedEarly)));
  ASSERT_EQ(s.answers.size(), 2u);
  EXPECT_EQ(s.answers[0]["id"], 1);
  EXPECT_EQ(s.answers[1]["id"], 2);
  EXPECT_EQ(s.answers[1]["result"]["instructions"], "ask 1");
  EXPECT_EQ(stub->handled, 0);
  EXPECT_EQ(stub->infos, 1);  // taken once, when serving started
}

TEST_F(StdioTest, EndingsAndTheirTexts) {
  struct Case {
    std::string label;
    std::string input;
    std::optional<std::string> failure;  // nullopt: a normal end
    std::vector<std::string> answered;   // the ids answered, in the output's order, as JSON
  };
  const std::string ping_first = req(1, "ping") + req(2, "tools/list") + init(3) + req(4, "echo");
  const Case cases[] = {
      {"empty input", "", std::string(kEndedEarly), {}},
      {"blank lines only", "\n  \r\n\t\n", std::string(kEndedEarly), {}},
      {"only a notification", kInitialized, std::string(kEndedEarly), {}},
      {"a refused initialize is no handshake", req(1, "initialize", "[1]"),
       std::string(kEndedEarly), {"1"}},
      {"initialize then the end", init(1), std::nullopt, {"1"}},
      {"initialize, a call, the end", init(1) + kInitialized + req(2, "echo"), std::nullopt,
       {"1", "2"}},
      // Before the handshake: ping answered, others refused, and the wait goes on.
      {"requests before initialize", ping_first, std::nullopt, {"1", "2", "3", "4"}},
      {"a last line without a line feed", init(1) + without_lf(req(2, "echo")), std::nullopt,
       {"1", "2"}},
      {"carriage returns and blank lines",
       "\r\n" + without_lf(init(1)) + "\r\n\n \n" + req(2, "ping"), std::nullopt, {"1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = serve_file(std::make_shared<Stub>(), c.input);
    if (c.failure)
      EXPECT_EQ(s.result, std::unexpected(*c.failure));
    else
      EXPECT_TRUE(s.result) << s.result.error();
    std::vector<std::string> ids;
    for (const auto& a : s.answers) ids.push_back(json::compact(a["id"]));
    EXPECT_EQ(ids, c.answered);
  }
  auto s = serve_file(stub, ping_first);
  ASSERT_EQ(s.answers.size(), 4u);
  EXPECT_EQ(json::compact(s.answers[0]), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(s.answers[1]["error"]["code"], rpc::code::invalid_request);
  EXPECT_TRUE(s.answers[2].contains("result"));
  EXPECT_TRUE(s.answers[3].contains("result"));
}

TEST_F(StdioTest, AFailingRequestIsAnsweredAloneAndServingGoesOn) {
  auto s = serve_file(stub, init(1) + req(2, "boom") + req(3, "echo") + "not json\n" +
                                R"({"jsonrpc":"2.0","id":4})" "\n" + req(5, "ping"));
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(answer_to(s.answers, 2)["error"]["code"], rpc::code::internal_error);
  EXPECT_EQ(answer_to(s.answers, 3)["result"], Value::object());
  EXPECT_EQ(answer_to(s.answers, nullptr)["error"]["code"], rpc::code::parse_error);
  EXPECT_EQ(answer_to(s.answers, 4)["error"]["code"], rpc::code::invalid_request);
  EXPECT_EQ(answer_to(s.answers, 5)["result"], Value::object());
}

TEST_F(StdioTest, LinesOverTheLimitAreRefusedAndReadingGoesOn) {
  const std::size_t limit = mcp::kMaxLine;
  // A request line of exactly `len` bytes.
  const std::size_t bare = without_lf(req(2, "echo", R"({"pad":""})")).size();
  auto echo_of_length = [](int id, std::size_t len) {
    std::string line = without_lf(req(id, "echo", R"({"pad":""})"));
    line.insert(line.size() - 3, len - line.size(), 'x');
    return line;
  };
  auto s = serve_file(stub, init(1) + echo_of_length(2, limit) + "\r\n" +
                                echo_of_length(3, limit + 1) + "\n" + req(4, "ping") +
                                std::string(limit + 1, ' ') + "\n" + req(5, "ping") +
                                echo_of_length(6, limit + 1));
  ASSERT_TRUE(s.result) << s.result.error();
  ASSERT_EQ(s.answers.size(), 7u);
  EXPECT_EQ(answer_to(s.answers, 2)["result"]["pad"].get_ref<const std::string&>().size(),
            limit - bare);
  EXPECT_EQ(answer_to(s.answers, 4)["result"], Value::object());
  EXPECT_EQ(answer_to(s.answers, 5)["result"], Value::object());
  // Three lines over the limit: in the middle, all blank, and the last one without a line feed.
  int refused = 0;
  for (const auto& a : s.answers) {
    if (!a["id"].is_null()) continue;
    ++refused;
    EXPECT_EQ(a["error"]["code"], rpc::code::parse_error);
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(stub->handled, 4);  // initialize, 2, 4 and 5: nothing of the refused lines
}

TEST_F(StdioTest, AReadFailureBeforeTheHandshakeCannotStart) {
  mcp::StdioOptions options;
  options.input = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  options.output = file_with("");
  auto r = mcp::serve_stdio(stub, options);
  EXPECT_EQ(r, std::unexpected(
                   std::string("cannot start the MCP server: Is a directory (os error 21)")));
  ::close(options.input);
  ::close(options.output);
}

TEST_F(StdioTest, AClosedOutputEndsServingLikeTheEndOfInput) {
  // Before the handshake: the discovery answer cannot be written, and nothing more is read.
  {
    Pipe out;
    out.close_read();
    mcp::StdioOptions options;
    options.input = file_with(req(1, "server/discover") + init(2) + req(3, "echo"));
    options.output = out.write;
    EXPECT_EQ(mcp::serve_stdio(stub, options), std::unexpected(std::string(kEndedEarly)));
    EXPECT_EQ(stub->handled, 0);
    ::close(options.input);
  }
  // After it, with the input still open: a discovery answer or a worker's answer that cannot be
  // written ends serving normally.
  for (std::string last : {req(9, "server/discover"), req(9, "echo")}) {
    SCOPED_TRACE(last);
    Pipe in, out;
    mcp::StdioOptions options;
    options.input = in.read;
    options.output = out.write;
    auto served = std::async(std::launch::async, [&] { return mcp::serve_stdio(stub, options); });
    in.send(init(1));
    EXPECT_NE(out.line().find(R"("id":1,"result")"), std::string::npos);
    out.close_read();
    in.send(last);
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(served.get());
  }
}

TEST_F(StdioTest, ManyRequestsAreEachAnsweredOnceWhileSlowCallsRun) {
  // Every third request is a discovery; the slow calls end once every other one is handled.
  // The same whether the reader hands reading on before each answer or keeps its turn.
  constexpr int kFast = 1000;
  std::string input = init(0);
  for (int i = 1; i <= 8; ++i) input += req(-i, "slow");
  for (int i = 1; i <= kFast; ++i)
    input += req(i, i % 3 == 0 ? "server/discover" : "echo", R"({"n":)" + std::to_string(i) + "}");
  for (const bool keep_turn : {false, true}) {
    SCOPED_TRACE(keep_turn ? "keeping the turn" : "handing reading on");
    stub = std::make_shared<Stub>();
    stub->release = kFast - kFast / 3;
    mcp::StdioOptions options;
    if (keep_turn) options.keep_turn = [](const rpc::Request&) { return true; };
    auto s = serve_file(stub, input, options);
    ASSERT_TRUE(s.result) << s.result.error();
    EXPECT_EQ(s.answers.size(), 1u + 8 + kFast);
    std::set<std::string> seen;
    for (const auto& a : s.answers) EXPECT_TRUE(seen.insert(json::compact(a["id"])).second);
    for (int i = 1; i <= 8; ++i)
      EXPECT_EQ(answer_to(s.answers, -i)["result"]["released"], true) << i;
    for (int i = 1; i <= kFast; ++i) {
      const Value a = answer_to(s.answers, i);
      if (i % 3 == 0)
        EXPECT_EQ(a["result"]["resultType"], "complete");
      else
        EXPECT_EQ(a["result"]["n"], i);
    }
    // Discovery answers keep their order among themselves.
    int last = 0;
    for (const auto& a : s.answers) {
      if (!a["result"].contains("resultType")) continue;
      EXPECT_GT(a["id"].get<int>(), last);
      last = a["id"].get<int>();
    }
  }
}

TEST_F(StdioTest, OnlyTheRequestsNamedKeepTheTurnToRead) {
  // The fast calls keep the turn; a stubborn call that waits for them without handing reading
  // on first must not, or the calls it waits for, sent only once it runs, are never read and it
  // waits out its deadline.
  constexpr int kFast = 20;
  Pipe in, out;
  stub->release = kFast;
  mcp::StdioOptions options;
  options.input = in.read;
  options.output = out.write;
  options.keep_turn = [](const rpc::Request& r) { return r.method == "echo"; };
  auto served = std::async(std::launch::async, [&] { return mcp::serve_stdio(stub, options); });
  in.send(init(0) + kInitialized);
  EXPECT_FALSE(out.line().empty());
  in.send(req(-1, "stubborn"));
  ASSERT_TRUE(stub->wait_running(1));
  for (int i = 1; i <= kFast; ++i) in.send(req(i, "echo", R"({"n":)" + std::to_string(i) + "}"));
  in.close_write();
  ASSERT_EQ(served.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  out.close_write();
  std::string output;
  for (std::string line = out.line(); !line.empty(); line = out.line()) output += line + "\n";
  const auto all = answers(output);
  EXPECT_EQ(all.size(), 1u + kFast);
  EXPECT_EQ(answer_to(all, -1)["result"]["released"], true);
  for (int i = 1; i <= kFast; ++i) EXPECT_EQ(answer_to(all, i)["result"]["n"], i);
}

// Tool calls as the private server gets them: a call of one key (a string `key`) with small
// arguments keeps the turn; a whole listing, a large value, or any other tool hands it on.
TEST(SmallOneKeyCall, WhichCallsKeepTheTurnToRead) {
  const std::string small(mcp::kSmallCall / 2, 'v');
  const std::string large(mcp::kSmallCall + 1, 'v');
  auto call = [](std::string_view name, const Value& arguments) {
    return rpc::Request{.id = rpc::Id::number(1),
                        .method = "tools/call",
                        .params = Value{{"name", name}, {"arguments", arguments}}};
  };
  const struct {
    const char* what;
    rpc::Request request;
    bool keeps;
  } cases[] = {
      {"a get", call("lorimet_get", {{"key", "k"}}), true},
      {"a put of a note", call("lorimet_put", {{"key", "k"}, {"value", small}}), true},
      {"a delete", call("lorimet_delete", {{"key", "k"}}), true},
      {"an at of one key", call("lorimet_at", {{"seq", 3}, {"key", "k"}}), true},
      {"a whole at", call("lorimet_at", {{"seq", 3}}), false},
      {"an at of a prefix", call("lorimet_at", {{"seq", 3}, {"prefix", "k"}}), false},
      {"an at whose key is no string", call("lorimet_at", {{"seq", 3}, {"key", 7}}), false},
      {"a large put", call("lorimet_put", {{"key", "k"}, {"value", large}}), false},
      {"a put with large meta", call("lorimet_put", {{"key", "k"}, {"value", "v"}, {"meta", {{"m", large}}}}),
       false},
      {"a put with a long embedding", call("lorimet_put", {{"key", "k"}, {"embedding", Value(mcp::kSmallCall, 0.5)}}),
       false},
      {"a get of a huge key", call("lorimet_get", {{"key", large}}), false},
      {"a get without arguments", rpc::Request{.id = rpc::Id::number(1), .method = "tools/call",
                                               .params = Value{{"name", "lorimet_get"}}}, false},
      {"a listing", call("lorimet_list", Value::object()), false},
      {"a search", call("lorimet_search", {{"text", "k"}}), false},
      {"another method", rpc::Request{.id = rpc::Id::number(1), .method = "tools/list", .params = std::nullopt}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::small_one_key_call(c.request), c.keeps) << c.what;
}

// A slow call ahead of small gets, as the private server's rule would keep the turn for it or
// not: every get is answered while it runs, before it. The slow call waits for the gets (up to
// its deadline), so a call that kept the turn would leave them unread until its answer.
TEST_F(StdioTest, SmallGetsAreAnsweredBeforeASlowListingOrLargePutAheadOfThem) {
  constexpr int kGets = 10;
  const std::string value(1 << 20, 'v');
  const std::pair<const char*, std::string> slow[] = {
      {"a whole at", R"({"name":"lorimet_at","arguments":{"seq":1}})"},
      {"an at of a prefix", R"({"name":"lorimet_at","arguments":{"seq":1,"prefix":"k"}})"},
      {"a 1 MB put", R"({"name":"lorimet_put","arguments":{"key":"big","value":")" + value + R"("}})"},
      {"a listing", R"({"name":"lorimet_list","arguments":{}})"},
  };
  // The stub's "tools/call": a small call of one key is fast, any other waits for the gets.
  struct Tools : Stub {
    std::optional<mcp::Answer> handle_request(const rpc::Request& request,
                                              const mcp::RequestContext& context) override {
      if (request.method != "tools/call") return Stub::handle_request(request, context);
      if (mcp::small_one_key_call(request))
        return Stub::handle_request(rpc::Request{request.id, "echo", request.params}, context);
      return Stub::handle_request(rpc::Request{request.id, "stubborn", request.params}, context);
    }
  };
  for (const auto& [what, params] : slow) {
    SCOPED_TRACE(what);
    auto tools = std::make_shared<Tools>();
    tools->release = kGets;
    Pipe in, out;
    mcp::StdioOptions options;
    options.input = in.read;
    options.output = out.write;
    options.keep_turn = mcp::small_one_key_call;
    auto served = std::async(std::launch::async, [&] { return mcp::serve_stdio(tools, options); });
    in.send(init(0) + kInitialized);
    EXPECT_FALSE(out.line().empty());
    in.send(req(-1, "tools/call", params));
    ASSERT_TRUE(tools->wait_running(1));
    for (int i = 1; i <= kGets; ++i)
      in.send(req(i, "tools/call", R"({"name":"lorimet_get","arguments":{"key":"k)" + std::to_string(i) + R"("}})"));
    in.close_write();
    ASSERT_EQ(served.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(served.get());
    out.close_write();
    std::vector<Value> order;
    for (std::string line = out.line(); !line.empty(); line = out.line()) order.push_back(answers(line + "\n").at(0));
    ASSERT_EQ(order.size(), 1u + kGets);
    // The slow call ends once the last get is handled, and its answer may overtake the answers of
    // the last gets, handled on other threads while it woke (about 2 runs in 100 saw two); the
    // gets before them were answered before it, where a call that kept the turn made them all
    // wait behind it.
    std::size_t slow_at = 0;
    while (slow_at < order.size() && order[slow_at]["id"] != -1) ++slow_at;
    ASSERT_LT(slow_at, order.size());
    EXPECT_GE(slow_at, std::size_t{kGets - 3}) << "the slow call was answered before the gets behind it";
    EXPECT_EQ(order[slow_at]["result"]["released"], true);
  }
}

TEST_F(StdioTest, NothingIsReadWhileEveryThreadIsBusy) {
  // Lines longer than one read, so the input's offset tells how many the reader has taken.
  const std::string pad(100 * 1024, 'x');
  const std::string first = init(0);
  std::string input = first;
  std::string slow = req(1, "slow", R"({"pad":")" + pad + R"("})");
  for (int i = 0; i < 40; ++i) input += slow;
  mcp::StdioOptions options;
  options.workers = 2;
  options.input = file_with(input);
  options.output = file_with("");
  auto served = std::async(std::launch::async, [&] { return mcp::serve_stdio(stub, options); });
  ASSERT_TRUE(stub->wait_running(2));
  // Two running and nobody reading: two lines taken, and at most the start of a third.
  auto offset = [&] { return static_cast<std::size_t>(::lseek(options.input, 0, SEEK_CUR)); };
  const std::size_t bound = first.size() + 3 * slow.size();
  EXPECT_GE(offset(), first.size() + 2 * slow.size());
  // That it reads no further is an absence, which no event signals: give an unbounded reader
  // a moment to show itself.
  const auto grace = std::chrono::steady_clock::now() + 200ms;
  while (offset() < bound && std::chrono::steady_clock::now() < grace) std::this_thread::yield();
  EXPECT_LT(offset(), bound);
  stub->let_go();
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_EQ(answers(contents(options.output)).size(), 41u);
  ::close(options.input);
  ::close(options.output);
}

}  // namespace

}  // namespace stdio_test
