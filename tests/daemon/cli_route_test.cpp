// The command route as the command line meets it: a daemon served in this process with the
// standard routes, its bodies and answers, the event each command leaves on the bus, many
// commands at once, and a stop that comes while a command is still on its way.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/daemon/cli_route.hpp"
#include "app/daemon/client/daemon.hpp"
#include "app/daemon/routes.hpp"
#include "app/exec/exec.hpp"
#include "app/persist/lock.hpp"
#include "app/persist/store.hpp"
#include "support/answer_turn.hpp"
#include "tests/common/test_files.hpp"
#include "tests/daemon/raw_http.hpp"
#include "tests/daemon/route_services.hpp"

using namespace lorimet;
using namespace lorimet::daemon;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Value = support::json::Value;
using lorimet_test::RawHttp;

namespace {

Value parse(std::string_view text) {
  auto v = support::json_read::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

std::string wire(const cli::Command& c) { return support::json::compact(c.to_json()); }

// A body for `command` on `branch`, with the namespace when there is one.
std::string body(std::string_view branch, const cli::Command& command,
                 std::optional<std::string> ns = std::nullopt) {
  Value v = Value::object();
  v["branch"] = branch;
  v["command"] = command.to_json();
  v["namespace"] = ns ? Value(*ns) : Value();
  return support::json::compact(v);
}

// A daemon on a fresh data directory, served by daemon::run on a thread of this process with
// the standard routes; `adjust` may change them once the daemon's services exist.
class Served {
 public:
  using Adjust = std::function<void(const Services&, Routes&)>;

  explicit Served(const fs::path& dir, Adjust adjust = {}, Settings settings = {}) : dir_(dir) {
    auto opened = persist::Store::open(dir_, {});
    if (!opened) throw std::runtime_error(opened.error().message());
    settings.routes = [this, adjust](const Services& s) {
      auto routes = standard_routes(s);
      if (adjust) adjust(s, routes);
      {
        std::lock_guard lk(mu_);
        services_ = s;
      }
      cv_.notify_all();
      return routes;
    };
    thread_ = std::thread([this, db = opened->db, store = opened->store, settings]() mutable {
      auto r = daemon::run(std::move(db), std::move(store), 0, 1800, 0, settings);
      std::lock_guard lk(mu_);
      stopped_ = std::move(r);
    });
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 20s, [this] { return services_.has_value(); }))
      throw std::runtime_error("the daemon did not start");
    lk.unlock();
    // The routes are made after the endpoint with port and token is published.
    auto e = persist::lock::read_endpoint(dir_);
    if (!e || !e->port || !e->token) throw std::runtime_error("no endpoint");
    endpoint_ = *e;
  }
  ~Served() { stop(); }

  // Stops the daemon and waits for daemon::run to return: the store is let go of.
  void stop() {
    if (!thread_.joinable()) return;
    services().stop.fire();
    thread_.join();
  }

  const Services& services() const { return *services_; }
  std::uint16_t port() const { return *endpoint_.port; }
  const std::string& token() const { return *endpoint_.token; }
  client::Daemon client() const { return *client::Daemon::create(endpoint_); }

  lorimet_test::Answer raw(std::string_view method, std::string_view bytes) const {
    RawHttp c(port());
    EXPECT_TRUE(c.send(RawHttp::request(method, "/cli", port(), token(), bytes)));
    auto a = c.answer();
    EXPECT_TRUE(a.has_value());
    return a ? *a : lorimet_test::Answer{};
  }

 private:
  fs::path dir_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Services> services_;
  std::optional<std::expected<Stopped, std::string>> stopped_;
  persist::lock::Endpoint endpoint_;
};

// Every event the subscription holds now.
std::vector<events::Event> drain(events::Subscription& sub) {
  std::vector<events::Event> out;
  for (;;) {
    auto n = sub.try_next();
    if (n.state != events::Subscription::State::event) return out;
    out.push_back(n.event->event);
  }
}

const cli::Command kFlags{cli::Command::Flags{std::nullopt}};

cli::Command put(std::string key, std::string value) {
  cli::Command::Put p;
  p.key = std::move(key);
  p.value = std::move(value);
  return p;
}

class CliRoute : public ::testing::Test {
 protected:
  fs::path dir = lorimet_test::fresh_test_dir("cli-route");
};

TEST_F(CliRoute, Bodies) {
  Served d(dir);
  const auto flags = wire(kFlags);
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    int status;
    std::string error;  // for a refusal, the whole `error`; else a text the lines mention
    bool event;
    std::optional<std::string> event_namespace = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"no namespace runs in default", "POST", body("main", kFlags), 200, "`default`", true},
      {"an invalid namespace runs in default, the event keeps it", "POST",
       body("main", kFlags, "Web App"), 200, "`default`", true, "Web App"},
      {"a valid namespace is used", "POST", body("main", kFlags, "proj"), 200, "`proj`", true, "proj"},
      {"an extra key is ignored", "POST",
       R"({"extra":[1,{"x":null}],"branch":"main","command":)" + flags + "}", 200, "`default`", true},
      {"the array form runs", "POST", R"(["main",)" + flags + R"(,"proj"])", 200, "`proj`", true, "proj"},
      {"a GET is served like a POST", "GET", body("main", kFlags), 200, "`default`", true},
      {"serve is refused", "POST", body("main", cli::Command{cli::Command::Serve{}}), 400,
       "`lorimet serve` is not an operation on the store", false},
      {"crash-writer names itself with its hyphen", "POST",
       body("main", cli::Command{cli::Command::CrashWriter{}}), 400,
       "`lorimet crash-writer` is not an operation on the store", false},
      {"stop, a unit variant, is refused", "POST", R"({"branch":"main","command":"Stop"})", 400,
       "`lorimet stop` is not an operation on the store", false},
      {"empty body", "POST", "", 400, "the request did not parse: EOF while parsing a value at line 1 column 0",
       false},
      {"empty array", "POST", "[]", 400,
       "the request did not parse: invalid length 0, expected struct Call with 3 elements at line 1 column 2",
       false},
      {"array without the namespace", "POST", R"(["main",)" + flags + "]", 400,
       fmt::format("the request did not parse: invalid length 2, expected struct Call with 3 elements at "
                   "line 1 column {}",
                   9 + flags.size()),
       false},
      {"a number", "POST", "5", 400,
       "the request did not parse: invalid type: integer `5`, expected struct Call at line 1 column 1", false},
      {"missing command", "POST", R"({"branch":"main"})", 400,
       "the request did not parse: missing field `command` at line 1 column 17", false},
      {"two branch keys", "POST", R"({"branch":"main","branch":"x","command":)" + flags + "}", 400,
       "the request did not parse: duplicate field `branch` at line 1 column 25", false},
      {"an error inside the command", "POST", R"({"branch":"main","command":{"Get":{}}})", 400,
       "the request did not parse: missing field `key` at line 1 column 36", false},
  };
  auto sub = d.services().events->subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = d.raw(c.method, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.header("content-type"), "application/json");
    const auto v = parse(a.body);
    if (c.status == 200) {
      ASSERT_TRUE(v.contains("text"));
      std::string lines;
      for (const auto& l : v["text"]) lines += l.get<std::string>() + "\n";
      EXPECT_NE(lines.find(c.error), std::string::npos) << lines;
    } else {
      EXPECT_EQ(v, Value({{"error", c.error}}));
    }
    const auto seen = drain(sub);
    if (!c.event) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].operation, "flags");
    EXPECT_EQ(seen[0].namespace_, c.event_namespace);
    EXPECT_EQ(seen[0].branch, "main");
    EXPECT_EQ(seen[0].key, std::nullopt);
    EXPECT_TRUE(seen[0].ok);
    EXPECT_EQ(seen[0].error, std::nullopt);
    EXPECT_EQ(seen[0].detail, std::nullopt);
  }
}

// What the bus holds at the moment each /cli answer is given, seen from the answer's side.
struct AtAnswer {
  std::mutex mu;
  events::Subscription sub;
  std::vector<events::Event> seen;

  static Served::Adjust watch(std::shared_ptr<AtAnswer> w) {
    return [w](const Services& s, Routes& r) {
      w->sub = s.events->subscribe();
      r.cli = [inner = r.cli, w](Request&& q, Respond respond) {
        inner(std::move(q), Respond([w, respond](Response a) {
                {
                  std::lock_guard lk(w->mu);
                  for (auto& e : drain(w->sub)) w->seen.push_back(std::move(e));
                }
                respond(std::move(a));
              }));
      };
    };
  }
  std::vector<events::Event> take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
};

TEST_F(CliRoute, EventsComeBeforeTheAnswer) {
  auto w = std::make_shared<AtAnswer>();
  Served d(dir, AtAnswer::watch(w));
  auto daemon = d.client();

  // A failure: 422 with the store's text, and its event already published when the answer
  // arrives.
  auto a = daemon.post("/cli", parse(body("nope", cli::Command{cli::Command::Get{"k"}})));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 422);
  EXPECT_EQ(a->value, Value({{"error", "no such branch: nope"}}));
  auto seen = w->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "operation");
  EXPECT_EQ(seen[0].operation, "get");
  EXPECT_EQ(seen[0].key, "k");
  EXPECT_EQ(seen[0].branch, "nope");
  EXPECT_FALSE(seen[0].ok);
  EXPECT_EQ(seen[0].error, "no such branch: nope");
  EXPECT_EQ(seen[0].namespace_, std::nullopt);

  // A command the executor refuses: its text, unchanged, in the answer and the event.
  a = daemon.post("/cli", parse(body("main", cli::Command{cli::Command::Plan{
                                                  cli::plan_action::Templates{}, std::nullopt, std::nullopt}})));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 422);
  seen = w->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].operation, "plan");
  EXPECT_FALSE(seen[0].ok);
  EXPECT_EQ(a->value, Value({{"error", *seen[0].error}}));

  // A put, then an ls: 200, `text` before `json`.
  a = daemon.post("/cli", parse(body("main", put("a/b", "v"))));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << support::json::compact(a->value);
  auto ls = d.raw("POST", body("main", cli::Command{cli::Command::Ls{"a/", std::nullopt, false}}));
  EXPECT_EQ(ls.status, 200);
  EXPECT_TRUE(ls.body.starts_with(R"({"text":[)")) << ls.body;
  EXPECT_NE(ls.body.find(R"(],"json":{"op":"ls")"), std::string::npos) << ls.body;
  EXPECT_TRUE(ls.body.ends_with("}}")) << ls.body;

  // The branch texts of fork, merge and diff, and no key.
  w->take();
  struct Case {
    cli::Command command;
    std::string operation, branch;
  };
  const std::vector<Case> cases = {
      {cli::Command::Fork{"side", std::nullopt, std::nullopt}, "fork", "side"},
      {cli::Command::Merge{"side", std::nullopt, "fail"}, "merge", "side -> main"},
      {cli::Command::Diff{"main", "side"}, "diff", "main .. side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    a = daemon.post("/cli", parse(body("main", c.command)));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << support::json::compact(a->value);
    seen = w->take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].operation, c.operation);
    EXPECT_EQ(seen[0].branch, c.branch);
    EXPECT_EQ(seen[0].key, std::nullopt);
    EXPECT_TRUE(seen[0].ok);
  }
}

TEST_F(CliRoute, ConcurrentPuts) {
  Served d(dir);
  auto daemon = d.client();
  constexpr int kClients = 64, kBranches = 8;
  for (int b = 0; b < kBranches; ++b) {
    auto a = daemon.post("/cli", parse(body("main", cli::Command{cli::Command::Fork{
                                                        fmt::format("b{}", b), std::nullopt, std::nullopt}})));
    ASSERT_TRUE(a && a->status == 200);
  }
  auto sub = d.services().events->subscribe();
  // Round 0: every client on main; round 1: spread over the branches.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto branch_of = [&](int i) { return round == 0 ? std::string("main") : fmt::format("b{}", i % kBranches); };
    std::vector<std::thread> threads;
    std::vector<int> status(kClients, 0);
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        const auto command = put(fmt::format("k{}-{}", round, i), fmt::format("v{}", i));
        auto a = daemon.post("/cli", parse(body(branch_of(i), command)));
        status[i] = a ? a->status : -1;
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(status[i], 200) << i;
    std::multiset<std::string> keys;
    for (const auto& e : drain(sub)) {
      EXPECT_EQ(e.operation, "put");
      EXPECT_TRUE(e.ok);
      keys.insert(*e.key);
    }
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kClients));
    for (int i = 0; i < kClients; ++i) {
      const auto key = fmt::format("k{}-{}", round, i);
      EXPECT_EQ(keys.count(key), 1u) << key;
      auto got = d.services().db.get(branch_of(i), key);
      ASSERT_TRUE(got.has_value()) << key;
    }
  }
}

// A job that throws is a failed operation, told to the bus and to the client alike; something
// thrown that is no exception says so.
TEST_F(CliRoute, ThrowingJob) {
  const struct {
    std::function<void()> toss;
    std::string error;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "the operation did not finish: boom"},
      {[] { throw 42; }, "the operation did not finish: the job failed without saying why"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Served d(dir, [&c](const Services& s, Routes& r) {
      run_cli route{s};
      route.execute = [&c](auto&&...) -> exec::Result<exec::Outcome> {
        c.toss();
        return std::unexpected(exec::ExecError::message("not thrown"));
      };
      r.cli = route;
    });
    auto sub = d.services().events->subscribe();
    auto a = d.client().post("/cli", parse(body("main", kFlags, "proj")));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 422);
    EXPECT_EQ(a->value, Value({{"error", c.error}}));
    auto seen = drain(sub);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].ok);
    EXPECT_EQ(seen[0].error, c.error);
    EXPECT_EQ(seen[0].namespace_, "proj");
  }
}

// Called straight, without a daemon: a pool that no longer takes jobs, and the body limit the
// route keeps whatever the server's is.
TEST_F(CliRoute, WithoutADaemon) {
  const Services s = lorimet_test::route_services(false);
  auto sub = s.events->subscribe();
  auto call = [&](std::string b) {
    std::optional<Response> answer;
    Request request;
    request.method = "POST";
    request.target = "/cli";
    request.body = std::move(b);
    run_cli{s}(std::move(request), Respond([&](Response r) { answer = std::move(r); }));
    EXPECT_TRUE(answer.has_value());
    return answer ? std::pair(answer->status, parse(answer->body)) : std::pair(0u, Value());
  };

  // A pool that no longer takes jobs: the command never ran, and says so (no event either).
  std::optional<Response> unrun;
  {
    Request request;
    request.method = "POST";
    request.target = "/cli";
    request.body = body("main", put("k", "v"));
    run_cli{s}(std::move(request), Respond([&](Response r) { unrun = std::move(r); }));
  }
  ASSERT_TRUE(unrun);
  EXPECT_EQ(unrun->status, 503u);
  EXPECT_EQ(unrun->body, kNotRunText);
  EXPECT_EQ(unrun->header(kNotRun), "stopping");
  EXPECT_TRUE(drain(sub).empty());
  EXPECT_FALSE(s.db.get("main", "k").has_value() && *s.db.get("main", "k"));
  Value v;
  unsigned status = 0;

  std::tie(status, v) = call(std::string(kRouteBodyLimit + 1, ' '));
  EXPECT_EQ(status, 400u);
  EXPECT_EQ(v, Value({{"error", "the request could not be read: the request body is larger than 67108864 bytes"}}));
  EXPECT_TRUE(drain(sub).empty());
}

// Past the server's limit the body is not read: the head alone is answered, in the route's
// form, and nothing runs. The MCP service keeps the server's plain refusal.
TEST_F(CliRoute, BodyOverTheLimit) {
  Settings settings;
  settings.limits.body_bytes = 1000;
  Served d(dir, {}, settings);
  auto sub = d.services().events->subscribe();
  for (const std::string_view path : {"/cli", "/mcp"}) {
    SCOPED_TRACE(path);
    RawHttp c(d.port());
    ASSERT_TRUE(c.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                   "Content-Length: 5000\r\n\r\n",
                                   path, d.port(), d.token())));
    auto a = c.answer();
    ASSERT_TRUE(a);
    if (path == "/cli") {
      EXPECT_EQ(a->status, 400);
      EXPECT_EQ(parse(a->body),
                Value({{"error", "the request could not be read: the request body is larger than 1000 bytes"}}));
    } else {
      EXPECT_EQ(a->status, 413);
      EXPECT_EQ(a->body, "the request body is larger than 1000 bytes\n");
    }
    EXPECT_EQ(a->header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer(60s));  // only a hang takes that long
  }
  EXPECT_TRUE(drain(sub).empty());
}

// A put still on its way when the daemon is asked to stop is carried out, answered and kept:
// the exit waits for the blocking job, and the answer reaches the client.
// A /report that holds one blocking thread until `released`, saying so through `holding`.
Handler holding_report(const Services& s, std::promise<void>& holding, std::shared_future<void> released) {
  return [s, &holding, released](Request&&, Respond respond) {
    s.blocking([&holding, released, respond] {
      holding.set_value();
      released.wait();
      respond(text(200, "held\n"));
    });
  };
}

// Writes `value` under `key` on main, straight into the served store.
void put_value(const Served& d, std::string_view key, std::string value) {
  core::entry::Value v;
  v.value = core::entry::Bytes(std::move(value));
  auto db = d.services().db;
  ASSERT_TRUE(db.put("main", key, v));
}

const cli::Command kLs{cli::Command::Ls{"", std::nullopt, false}};

// The client asks for what it prints: the lines, the value, or the value with a listing's
// values cut to what its terminal shows.
TEST_F(CliRoute, AnswerParts) {
  Served d(dir);
  put_value(d, "a", "short");
  put_value(d, "b", "  one\n two   three " + std::string(40, 'x'));
  put_value(d, "wide-é", "é" + std::string(30, 'y'));
  auto both = d.client().post("/cli", parse(body("main", kLs)));
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->status, 200);
  const Value& lines = both->value["text"];
  const Value& whole = both->value["json"];
  ASSERT_EQ(whole["keys"].size(), 3u);

  // The client makes a listing's lines from its value exactly as the daemon does.
  EXPECT_EQ(Value(exec::key_value_lines(whole["keys"])), lines);

  Value cut = whole;
  cut["keys"][1]["value"] = "one two three xxx";  // folded, then 17 characters
  cut["keys"][2]["value"] = "é" + std::string(16, 'y');
  struct Case {
    std::string query;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"", Value{{"text", lines}, {"json", whole}}},
      {"?answer=json", Value{{"json", whole}}},
      {"?answer=text", Value{{"text", lines}}},
      {"?answer=json&cut=17", Value{{"json", cut}}},
      {"?cut=17&answer=json", Value{{"json", cut}}},
      {"?answer=neither&other=1", Value{{"text", lines}, {"json", whole}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = d.client().post("/cli" + c.query, parse(body("main", kLs)));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->value, c.expected);
  }
}

// A listing of 36 values of 1 MiB is sent once: as the value alone it is read whole; the same
// answer carrying it twice is more than a client reads, and the daemon says so instead of
// sending it.
TEST_F(CliRoute, LargeListingSentOnce) {
  Served d(dir);
  constexpr std::size_t kValues = 36;
  for (std::size_t i = 0; i < kValues; ++i)
    put_value(d, fmt::format("blob:{:02}", i), std::string(std::size_t{1} << 20, static_cast<char>('a' + i % 26)));
  auto once = d.client().post("/cli?answer=json", parse(body("main", kLs)));
  ASSERT_TRUE(once) << once.error();
  ASSERT_EQ(once->status, 200);
  EXPECT_FALSE(once->value.contains("text"));
  ASSERT_EQ(once->value["json"]["keys"].size(), kValues);
  EXPECT_EQ(once->value["json"]["keys"][35]["value"].get_ref<const std::string&>().size(), std::size_t{1} << 20);

  auto twice = d.client().post("/cli", parse(body("main", kLs)));
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->status, 422);
  EXPECT_EQ(twice->value, Value({{"error", client::Daemon::too_large_for_command()}}));
  EXPECT_EQ(client::Daemon::too_large_for_command(),
            "the answer is larger than the 64 MiB a command reads; ask for less: a `--limit`, or a key prefix");

  // Every large answer has given back what it held of the budget.
  EXPECT_EQ(d.services().answers->in_flight(), 0u);
}

// A stateless MCP call of `tool` with `arguments` (a JSON object's text) on the served daemon:
// the JSON-RPC answer.
Value mcp_call(const Served& d, std::string_view tool, std::string_view arguments) {
  RawHttp c(d.port());
  const std::string call = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", tool, arguments);
  EXPECT_TRUE(c.send(RawHttp::request("POST", "/mcp", d.port(), d.token(), call,
                                      "Accept: application/json, text/event-stream\r\n"
                                      "Content-Type: application/json\r\n")));
  auto a = c.answer(120s);
  EXPECT_TRUE(a);
  return a ? parse(a->body) : Value();
}

// A store of a little over the 64 MiB a client reads, in five values of 14 MiB: every listing
// whose answer would carry more than that (its keys and values once for each part a command asks
// for whole, twice in a tool's result) is refused with the client's own words before it is
// built: it takes no turn of the answer budget. Under the limit, or cut to a terminal, it is
// served.
TEST_F(CliRoute, ListingsOverWhatAClientReadsAreRefusedBeforeTheyAreBuilt) {
  Served d(dir);
  constexpr std::size_t kValue = std::size_t{14} << 20;
  const std::vector<std::string> keys = {"big:1a", "big:1b", "big:1c", "big:2a", "big:2b"};
  for (std::size_t i = 0; i < keys.size(); ++i) put_value(d, keys[i], std::string(kValue, static_cast<char>('a' + i)));
  const std::uint64_t seq = d.services().db.read("main")->seq();
  const auto at = [&](std::optional<std::string> prefix) {
    return cli::Command{cli::Command::At{seq, std::nullopt, std::move(prefix), false}};
  };
  const auto ls = [](std::string prefix) { return cli::Command{cli::Command::Ls{std::move(prefix), std::nullopt, false}}; };
  const std::string command_refusal = client::Daemon::too_large_for_command();
  struct Case {
    std::string what;
    std::string query;
    cli::Command command;
    std::size_t served;  // values listed, 0: refused
  };
  const std::vector<Case> cases = {
      {"ls as a value", "?answer=json", ls(""), 0},
      {"ls as lines", "?answer=text", ls(""), 0},
      {"ls whole", "", ls(""), 0},
      {"at as a value", "?answer=json", at(std::nullopt), 0},
      {"ls of 42 MiB, both parts", "", ls("big:1"), 0},
      {"at of 42 MiB, both parts", "", at("big:1"), 0},
      {"ls of 28 MiB, both parts", "", ls("big:2"), 2},
      {"ls cut to a terminal", "?answer=json&cut=80", ls(""), 5},
      {"at cut to a terminal", "?cut=80", at(std::nullopt), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t turns = d.services().answers->returned();
    auto a = d.client().post("/cli" + c.query, parse(body("main", c.command)));
    ASSERT_TRUE(a) << a.error();
    if (c.served == 0) {
      EXPECT_EQ(a->status, 422);
      EXPECT_EQ(a->value, Value({{"error", command_refusal}}));
      EXPECT_EQ(d.services().answers->returned(), turns) << "a turn was taken for it";
    } else {
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(a->value["json"]["keys"].size(), c.served);
    }
  }
  // A cut listing carries each value folded and cut, its lines too.
  auto cut = d.client().post("/cli?cut=80", parse(body("main", ls(""))));
  ASSERT_TRUE(cut) << cut.error();
  ASSERT_EQ(cut->status, 200);
  EXPECT_EQ(cut->value["json"]["keys"][1]["value"], std::string(80, 'b'));
  EXPECT_EQ(cut->value["text"][1], "big:1b  " + std::string(80, 'b'));

  // Tool calls: refused -32603 in a tool caller's words.
  const std::string tool_refusal = client::Daemon::too_large_for_tool();
  const struct {
    const char* tool;
    std::string arguments;
    std::size_t served;
  } calls[] = {
      {"lorimet_list", "{}", 0},
      {"lorimet_list", R"({"prefix":"big:1"})", 0},
      {"lorimet_at", fmt::format(R"({{"seq":{}}})", seq), 0},
      {"lorimet_at", fmt::format(R"({{"seq":{},"prefix":"big:1"}})", seq), 0},
      {"lorimet_at", fmt::format(R"({{"seq":{},"prefix":"big:2a"}})", seq), 1},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const std::uint64_t turns = d.services().answers->returned();
    const Value a = mcp_call(d, c.tool, c.arguments);
    if (c.served == 0) {
      EXPECT_EQ(a["error"], Value({{"code", -32603}, {"message", tool_refusal}}));
      EXPECT_EQ(d.services().answers->returned(), turns) << "a turn was taken for it";
    } else {
      EXPECT_EQ(a["result"]["structuredContent"]["entries"].size(), c.served);
    }
  }
  EXPECT_EQ(d.services().answers->in_flight(), 0u);
}

// A client that goes away while its listing is being built gives back what the build held of
// the answer budget at once: the next large listing is served, not kept waiting until it is
// refused. The build's answer is dropped unsent.
TEST_F(CliRoute, AClientThatGoesAwayGivesBackWhatItsListingHeld) {
  // Each listing takes a turn of nearly the whole budget (cut, so it is never too large to send).
  constexpr std::uint64_t kTaken = (AnswerBudget::kDefault - (std::uint64_t{32} << 20)) / AnswerBudget::kBuildCost;
  std::promise<void> building;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  run_cli::Execute execute = [&](core::db::Db db, const std::string& branch, const cli::Command& command,
                                 const exec::Context& context) -> exec::Result<exec::Outcome> {
    if (auto turn = support::answer_turn::take(kTaken); !turn)
      return std::unexpected(exec::ExecError::message(turn.error()));
    if (calls.fetch_add(1) == 0) {
      building.set_value();
      released.wait();
    }
    return exec::execute_in(std::move(db), branch, command, context);
  };
  Served d(dir, [&](const Services& s, Routes& r) { r.cli = run_cli{s, execute}; });
  put_value(d, "k", "v");
  {
    RawHttp gone(d.port());
    ASSERT_TRUE(gone.send(RawHttp::request("POST", "/cli?answer=json&cut=80", d.port(), d.token(), body("main", kLs))));
    ASSERT_EQ(building.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(d.services().answers->in_flight(), kTaken * AnswerBudget::kBuildCost);
  }
  // Its client has gone: the build still runs, and holds nothing.
  const auto by = std::chrono::steady_clock::now() + 60s;
  while (d.services().answers->in_flight() != 0 && std::chrono::steady_clock::now() < by)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d.services().answers->in_flight(), 0u);

  auto next = d.client().post("/cli?answer=json&cut=80", parse(body("main", kLs)));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->status, 200) << next->value.dump();
  EXPECT_EQ(next->value["json"]["keys"].size(), 1u);

  release.set_value();
  d.stop();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(d.services().answers->in_flight(), 0u);
}

// A stop while a large answer is still being sent, and a job still runs: the answer is given up
// after its grace, without waiting for the job, whose work still finishes before the daemon
// lets go of the store.
TEST_F(CliRoute, StopGivesUpALargeAnswer) {
  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  Settings settings;
  settings.blocking_threads = 2;
  Served d(
      dir,
      [&](const Services& s, Routes& r) {
        r.report = holding_report(s, holding, released);
      },
      settings);
  for (std::size_t i = 0; i < 16; ++i)
    put_value(d, fmt::format("blob:{:02}", i), std::string(std::size_t{1} << 20, 'z'));

  RawHttp hold(d.port());
  ASSERT_TRUE(hold.send(RawHttp::request("POST", "/report", d.port(), d.token())));
  ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);

  // A listing asked for and not read: its answer fills the socket and waits.
  RawHttp slow(d.port());
  ASSERT_TRUE(slow.send(RawHttp::request("POST", "/cli?answer=json", d.port(), d.token(), body("main", kLs))));
  ASSERT_TRUE(slow.arriving(60s));

  RawHttp stop(d.port());
  ASSERT_TRUE(stop.send(RawHttp::request("POST", "/shutdown", d.port(), d.token())));
  auto stopping = stop.answer();
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->status, 200);

  // The answer's connection ends while the held job is still running.
  EXPECT_TRUE(slow.closed_by_peer(120s));
  release.set_value();
  d.stop();
  EXPECT_EQ(d.services().answers->in_flight(), 0u);
}

TEST_F(CliRoute, StopWaitsForAnAcknowledgedChange) {
  std::promise<void> holding, queued;
  std::promise<void> release;
  auto released = release.get_future().share();
  Settings settings;
  settings.blocking_threads = 1;
  {
    Served d(
        dir,
        [&](const Services& s, Routes& r) {
          r.report = holding_report(s, holding, released);
          Services counted = s;
          counted.blocking = [s, &queued](std::function<void()> job) {
            const bool ok = s.blocking(std::move(job));
            queued.set_value();
            return ok;
          };
          r.cli = run_cli{counted};
        },
        settings);
    RawHttp hold(d.port());
    ASSERT_TRUE(hold.send(RawHttp::request("POST", "/report", d.port(), d.token())));
    ASSERT_EQ(holding.get_future().wait_for(20s), std::future_status::ready);

    auto daemon = d.client();
    auto posted = std::async(std::launch::async, [&] {
      return daemon.post("/cli", parse(body("main", put("kept", "yes"))));
    });
    ASSERT_EQ(queued.get_future().wait_for(20s), std::future_status::ready);

    RawHttp stop(d.port());
    ASSERT_TRUE(stop.send(RawHttp::request("POST", "/shutdown", d.port(), d.token())));
    auto stopping = stop.answer();
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->status, 200);

    release.set_value();
    auto a = posted.get();
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 200) << support::json::compact(a->value);
    d.stop();
  }
  auto reopened = persist::Store::open(dir, {});
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto got = reopened->db.get("main", "kept");
  ASSERT_TRUE(got && *got);
}

}  // namespace
