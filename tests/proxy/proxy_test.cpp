// The proxy's own behaviour in this process: its root, and serving over pipes while tool calls
// wait for a connect.
#include "app/proxy/proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "../common/test_files.hpp"
#include "app/proxy/serve.hpp"
#include "support/json_read.hpp"

namespace lorimet::proxy {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

Connector refusing(std::string why) {
  return [why = std::move(why)](const Hello&, const auto&) -> std::expected<std::unique_ptr<Upstream>, std::string> {
    return std::unexpected(why);
  };
}

TEST(Proxy, RootIsTheRepositoryTopOrTheWorkingDirectory) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  const fs::path dir = lorimet_test::fresh_test_dir("proxy-root");
  fs::create_directories(dir / "repo" / ".git");
  fs::create_directories(dir / "repo" / "src" / "deep");
  fs::create_directories(dir / "plain" / "sub");
  struct Case {
    fs::path cwd, root;
  };
  const Case cases[] = {{dir / "repo" / "src" / "deep", dir / "repo"},
                        {dir / "repo", dir / "repo"},
                        {dir / "plain" / "sub", dir / "plain" / "sub"}};
  for (const auto& c : cases) {
    // The working directory is the process's: each case runs in a child of its own.
    EXPECT_EXIT(
        {
          fs::current_path(c.cwd);
          auto p = Proxy::make(refusing("x"), "ns");
          std::_Exit(p.root() == c.root && p.session().size() == 32 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.cwd;
  }
}

TEST(Proxy, ClientNameIsTrimmedAndABlankOneKeepsTheOld) {
  auto p = Proxy::make_at(refusing("x"), "ns", "/");
  EXPECT_EQ(support::json::compact(p.hello().capabilities()),
            R"({"experimental":{"lorimet/session":{"namespace":"ns","session":")" + p.session() +
                R"("}}})");
  const std::pair<std::string, std::optional<std::string>> steps[] = {
      {"", std::nullopt}, {" \t\n", std::nullopt}, {"\tAnn  ", "Ann"}, {"  ", "Ann"},
      {"Bob", "Bob"}};
  for (const auto& [given, kept] : steps) {
    p.set_client(given);
    EXPECT_EQ(p.hello().client, kept) << given;
  }
  // Copies share the name.
  Proxy copy = p;
  copy.set_client("Cy");
  EXPECT_EQ(p.client(), "Cy");
}

// serve_stdio on a pair of pipes, on a thread of its own.
class Served {
 public:
  explicit Served(Proxy proxy) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_ = in[1];
    from_ = out[0];
    result_ = std::async(std::launch::async, [proxy = std::move(proxy), r = in[0], w = out[1]] {
      auto served = serve_stdio(proxy, r, w);
      ::close(r);
      ::close(w);
      return served;
    });
  }
  ~Served() {
    close_input();
    if (result_.valid()) result_.wait();
    close_output();
  }
  void send(std::string line) { send_raw(line + "\n"); }
  void send_raw(const std::string& line) {
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // The client goes altogether: it reads nothing more.
  void close_output() {
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }
  Value answer() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto v = support::json_read::parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        return v ? *v : Value();
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) return Value();
      char b[4096];
      const ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return Value();
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  std::future<std::expected<void, std::string>>& result() { return result_; }

 private:
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::future<std::expected<void, std::string>> result_;
};

// Both calls wait for one connect while the lists are answered. The client closes its input
// and reads on: both calls are still answered, the second after a connect of its own once the
// first failed, and serving ends after them. A client gone altogether (its output closed too)
// has its waiting call end at once, with no connect of its own.
TEST(ProxyServe, WaitingToolCallsHoldUpNothingAndAreAnsweredAfterTheInput) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "the client gone" : "the input closed");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> connects = 0;
    std::promise<void> entered;
    Connector slow = [&, released](const Hello&, const auto&)
        -> std::expected<std::unique_ptr<Upstream>, std::string> {
      if (++connects == 1) entered.set_value();
      released.wait();
      return std::unexpected(std::string("no daemon here"));
    };
    const Proxy proxy = Proxy::make_at(slow, "ns", "/");  // a copy shares its upstream slot
    Served s(proxy);
    s.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(s.answer()["id"], 1);
    s.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"lorimet_get","arguments":{"key":"k"}}})");
    entered.get_future().wait();
    s.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"lorimet_get","arguments":{"key":"k"}}})");
    s.send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
    s.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
    // Both calls wait for the one connect; the others are answered meanwhile.
    EXPECT_EQ(support::json::compact(s.answer()), R"({"jsonrpc":"2.0","id":4,"result":{}})");
    EXPECT_EQ(s.answer()["id"], 5);

    if (gone) s.close_output();
    s.close_input();
    if (gone) {
      // Seen gone, the proxy stops: nothing connects any more.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!proxy.upstream()->stopping() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(proxy.upstream()->stopping());
    }
    // Serving waits for the connecting call, which the connector holds.
    EXPECT_EQ(s.result().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    if (!gone) {
      EXPECT_FALSE(proxy.upstream()->stopping()) << "the input ended, nothing stops";
    }
    release.set_value();
    const std::string not_started =
        "the Lorimet daemon could not be started: no daemon here. Run `lorimet doctor` to see "
        "the state of the data directory.";
    if (!gone) {
      // Each call is answered from its own thread, so the two answers come in either order.
      std::set<int> ids;
      for (int k = 0; k < 2; ++k) {
        Value failed = s.answer();
        ids.insert(failed["id"].is_number_integer() ? failed["id"].get<int>() : -1);
        EXPECT_EQ(failed["error"]["code"], -32603);
        EXPECT_EQ(failed["error"]["message"], not_started);
      }
      EXPECT_EQ(ids, (std::set<int>{2, 3}));
    }
    auto served = s.result().get();
    EXPECT_TRUE(served) << served.error();
    EXPECT_EQ(connects.load(), gone ? 1 : 2);
  }
}

TEST(ProxyServe, LinesThatAreNoMessagesAndTheLastLineWithoutItsLineFeed) {
  Served s(Proxy::make_at(refusing("x"), "ns", "/"));
  s.send("not json");
  EXPECT_EQ(s.answer()["error"]["code"], -32700);
  s.send("");
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Before initialize only the handshake is answered.
  EXPECT_EQ(s.answer()["error"]["code"], -32600);
  s.send(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\r");
  EXPECT_EQ(s.answer()["result"]["protocolVersion"], "2025-06-18");
  // A last message without its line feed is still answered.
  s.send_raw(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  s.close_input();
  EXPECT_EQ(support::json::compact(s.answer()), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_TRUE(s.result().get());
}

// A tool call the daemon would refuse for its parameters is refused here the same way, -32602
// with the daemon's words, before anything runs: no daemon is asked for (the connector would
// fail the call with -32603), so the tool call's other steps never start either.
TEST(ProxyServe, AToolCallWithParametersTheDaemonRefusesIsInvalidParams) {
  std::atomic<int> connects = 0;
  Connector counting = [&](const Hello&, const auto&)
      -> std::expected<std::unique_ptr<Upstream>, NotConnected> {
    ++connects;
    return std::unexpected(std::string("no daemon here"));
  };
  Served s(Proxy::make_at(counting, "ns", "/"));
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  EXPECT_EQ(s.answer()["id"], 1);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"lorimet_get","arguments":[1,2]})", "`arguments` must be an object, got [1,2]"},
      {R"({"name":"lorimet_get","arguments":"k"})", R"(`arguments` must be an object, got "k")"},
      {R"({"arguments":{"key":"k"}})", "`name` is required and must be a string"},
      {R"({"name":7})", "`name` is required and must be a string"},
      {R"({"name":null,"arguments":{}})", "`name` is required and must be a string"},
      {"[1]", "`tools/call` takes an object of parameters"},
  };
  int id = 2;
  for (const auto& [params, message] : cases) {
    SCOPED_TRACE(params);
    s.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" +
           params + "}");
    EXPECT_EQ(support::json::compact(s.answer()),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":-32602,"message":)" +
                  support::json::compact(Value(message)) + "}}");
    ++id;
  }
  // Arguments given as null are no arguments: that call goes on, to the missing daemon.
  s.send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"lorimet_get","arguments":null}})");
  EXPECT_EQ(s.answer()["error"]["code"], -32603);
  EXPECT_EQ(connects.load(), 1);
}

}  // namespace
}  // namespace lorimet::proxy
