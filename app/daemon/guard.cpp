#include "app/daemon/guard.hpp"

#include <exception>
#include <fmt/format.h>

#include "app/daemon/brain_route.hpp"
#include "app/daemon/event_stream.hpp"
#include "app/daemon/log.hpp"

namespace lorimet::daemon {

Clock::Clock() : start_(std::chrono::steady_clock::now()) {}

std::uint64_t Clock::since_start() const {
  const auto d = std::chrono::steady_clock::now() - start_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void Clock::touch() { last_.store(since_start(), std::memory_order_relaxed); }

std::uint64_t Clock::idle_ms() const {
  const auto now = since_start();
  const auto last = last_.load(std::memory_order_relaxed);
  return now > last ? now - last : 0;
}

void Clock::end() {
  // Touch first: the idle watcher that sees the count drop also sees the new activity.
  touch();
  busy_.fetch_sub(1, std::memory_order_relaxed);
}

bool is_view_path(std::string_view path) {
  return path == "/brain" || path == "/events" || path.starts_with("/brain/");
}

bool same_token(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < presented.size(); ++i)
    acc |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  return acc == 0;
}

namespace {

// Tabs and visible ASCII (space through tilde) only.
bool plain(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool host_ok(const Request& request, std::uint16_t port) {
  const auto hosts = request.all("host");
  // Two Host headers are one too many: which one a proxy or a client library reads differs.
  if (hosts.size() != 1 || !plain(hosts[0])) return false;
  std::string host(trim_ows(hosts[0]));
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

// The token after "Bearer ", or empty (a missing, repeated or malformed header). The scheme's
// name is matched without regard to case, as HTTP has it ("bearer", "BEARER"); the token is
// compared exactly.
std::string_view presented_token(const Request& request) {
  constexpr std::string_view kScheme = "Bearer";
  const auto values = request.all("authorization");
  if (values.size() != 1) return {};
  const auto v = values[0];
  if (!plain(v) || v.size() <= kScheme.size() || !iequals(v.substr(0, kScheme.size()), kScheme) ||
      v[kScheme.size()] != ' ')
    return {};
  return v.substr(kScheme.size() + 1);
}

// Steps 1 to 4, on the head alone: the answer that ends the request (a refusal, a static
// page), or nothing when it goes on to its route. `view` says whether the path is a view path.
std::optional<Response> judge(const Guard& g, const Request& request, bool& view) {
  const std::string_view path = request.path();

  // 1. Only loopback names with our port: a page in a browser that resolved some other name
  // to 127.0.0.1 is refused before anything else.
  if (!host_ok(request, g.port)) return text(403, std::string(texts::kHost));

  // The Brain answers nothing, not even its documents, while the machine policy switches it off.
  if (auto off = brain_switched_off(path)) return off;

  // 2. The Brain's static pages need no token.
  if (g.routes->static_asset) {
    if (auto page = g.routes->static_asset(path, request.method)) return page;
  }

  // 3. Activity, refused or not.
  view = is_view_path(path);
  if (!view) g.clock->touch();

  // 4. The token. Both comparisons run, whatever the first one says.
  const auto presented = presented_token(request);
  const bool daemon = same_token(presented, g.token);
  const bool reader = same_token(presented, g.read_token);
  if (!daemon) {
    if (!reader) return text(401, std::string(texts::kToken));
    if (!view) return text(401, std::string(texts::kReadOnly));
  }

  // Once the stopping daemon has withdrawn its endpoint nothing new starts: the request is
  // refused unrun, so that its client can send it to the next daemon. (A repeated /shutdown
  // still says "stopping".)
  if (g.refusing.fired() && path != "/shutdown") return not_run();
  return std::nullopt;
}

void dispatch(const Guard& g, Request&& request, const Respond& respond) {
  bool view = false;
  if (auto answer = judge(g, request, view)) return respond(std::move(*answer));
  // A counted request holds the idle stop off until it is answered.
  if (!view) {
    g.clock->begin();
    respond.on_answer([clock = g.clock] { clock->end(); });
  }
  const std::string path(request.path());

  // 5. The route. A body too large to be read gets the server's 413, except where the route
  // has its own answer for an unreadable body (/cli, /report, /autopilot) or ignores it
  // (/shutdown).
  if (request.body_fault && path != "/cli" && path != "/report" && path != "/autopilot" &&
      path != "/shutdown")
    return respond(text(413, *request.body_fault + "\n"));
  if (path.starts_with("/brain/")) return g.routes->brain(std::move(request), respond);
  if (path == "/shutdown") {
    g.stop.fire();
    return respond(text(200, std::string(texts::kStopping)));
  }
  if (path == "/events") return respond(event_stream(g.events, g.port, g.stop));
  if (path == "/cli") return g.routes->cli(std::move(request), respond);
  if (path == "/report") return g.routes->report(std::move(request), respond);
  if (path == "/autopilot") return g.routes->autopilot(std::move(request), respond);
  g.routes->mcp(std::move(request), respond);
}

// A counted request whose body is still being read: in progress for the idle stop.
struct Reading {
  std::shared_ptr<Clock> clock;
  explicit Reading(std::shared_ptr<Clock> c) : clock(std::move(c)) { clock->begin(); }
  ~Reading() { clock->end(); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
};

}  // namespace

Screened Guard::screen(const Request& head) const {
  Screened out;
  try {
    bool view = false;
    out.answer = judge(*this, head, view);
    out.trusted = !out.answer;
    if (out.trusted && !view) out.hold = std::make_shared<Reading>(clock);
  } catch (...) {
    log_line(fmt::format("a request's head could not be judged: {}; it is answered 500",
                         exception_text(std::current_exception())));
    out.answer = text(500, "the request failed\n");
    out.trusted = false;
  }
  return out;
}

void Guard::call(Request&& request, Respond respond) const {
  try {
    dispatch(*this, std::move(request), respond);
  } catch (const std::exception& e) {
    log_line(fmt::format("a request failed: {}; it is answered 500", e.what()));
    respond(json_error(500, fmt::format("the request failed: {}", e.what())));
  } catch (...) {
    log_line(fmt::format("a request failed: {}; it is answered 500",
                         exception_text(std::current_exception())));
    respond(json_error(500, "the request failed"));
  }
}

}  // namespace lorimet::daemon
