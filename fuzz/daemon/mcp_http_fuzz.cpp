// Feeds arbitrary requests to the MCP service: the first line is the method, then header lines
// "name:value" up to an empty line, then the body. A session id of "@" stands for a session
// opened at start, so the fuzzer reaches the in-session paths. Whatever comes in, the service
// answers exactly once with one of its statuses, 405 exactly for the methods it does not take,
// and never holds more sessions than its cap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/daemon/mcp_http.hpp"
#include "fuzz/daemon/input_lines.hpp"

using namespace lorimet::daemon;

namespace {

constexpr std::size_t kCap = 8;

struct Fixture {
  Services services{
      .db = lorimet::core::db::Db::build("main"),
      .store = nullptr,
      .events = std::make_shared<lorimet::events::Events>(),
      .shared = std::make_shared<lorimet::tools::Shared>(),
      .port = 1,
      .session_timeout = 3600,
      .stop = StopSignal(),
      // The pool runs each job at once, so every answer is in before handle() returns.
      .blocking = [](std::function<void()> job) {
        job();
        return true;
      },
  };
  McpService service{session_factory(services), services.blocking, services.stop,
                     McpOptions{.keep_alive = std::chrono::hours(1), .max_sessions = kCap}};
  std::string session;

  Fixture() { open(); }

  // Opens the fixture's session again when an input ended it (DELETE, or evicted by others).
  void keep_open() {
    Request r;
    r.method = "POST";
    r.target = "/mcp";
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}, {"Mcp-Session-Id", session}};
    r.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    unsigned status = 0;
    service.handle(std::move(r), Respond([&](Response a) { status = a.status; }));
    if (status == 404) open();
  }

  void open() {
    session.clear();
    Request r;
    r.method = "POST";
    r.target = "/mcp";
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}};
    r.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
    service.handle(std::move(r), Respond([this](Response a) {
                     if (auto id = a.header("mcp-session-id")) session = *id;
                   }));
    if (session.empty()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& f = fixture();
  f.keep_open();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in] { return lorimet_fuzz::next_line(in); };
  Request req;
  req.method = line();
  req.target = "/mcp";
  while (!in.empty()) {
    auto h = line();
    if (h.empty()) break;
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string value = h.substr(colon + 1);
    if (value == "@") value = f.session;
    req.headers.emplace_back(h.substr(0, colon), std::move(value));
  }
  req.body = std::string(in);
  const bool known = req.method == "GET" || req.method == "POST" || req.method == "DELETE";

  int answers = 0;
  Response got;
  f.service.handle(std::move(req), Respond([&](Response r) {
                     ++answers;
                     got = std::move(r);
                   }));
  if (answers != 1) std::abort();
  static constexpr unsigned kStatuses[] = {200, 202, 400, 404, 405, 406, 409, 413, 415};
  if (std::find(std::begin(kStatuses), std::end(kStatuses), got.status) == std::end(kStatuses)) std::abort();
  if ((got.status == 405) == known) std::abort();
  if (got.stream) {
    // A stream opened on the fixture's session: its first piece is a comment.
    got.stream->set_waker([] {});
    std::string piece;
    if (got.stream->pull(piece) == BodyStream::Pull::piece && !piece.starts_with(":")) std::abort();
  }
  if (f.service.sessions() > kCap) std::abort();
  return 0;
}
