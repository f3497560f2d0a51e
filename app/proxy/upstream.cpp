#include "app/proxy/upstream.hpp"

#include <limits>

#include <fmt/format.h>

#include "app/daemon/client/http.hpp"
#include "support/fill.hpp"
#include "support/json_read.hpp"
#include "support/version.hpp"

namespace lorimet::proxy {

namespace {

namespace json = support::json;
using Unreachable = UpstreamError::Unreachable;
using Unexpected = UpstreamError::Unexpected;

// The session's messages, side by side (the display texts are with UpstreamError).
constexpr std::string_view kRejected = "the daemon rejected our token; it may have been restarted";
// Always paired with Delivery::NotDelivered, so a caller can tell that the request was never run.
constexpr std::string_view kNotRun = "it was stopping, and did not run the request";
constexpr std::string_view kReportedError = "the daemon reported an error";
// The daemon's MCP endpoint refused the message unread for its size (HTTP 413).
constexpr std::string_view kTooLarge = "the request is larger than the Lorimet daemon's limit of {} MiB";

// A status text with no space carries no reason phrase, so a marker is added: if status_text gives
// "599", the result reads "HTTP 599 <unknown status code>: " followed by the body.
std::string http_failure(std::uint16_t status, std::string_view body) {
  std::string line = daemon::client::http::status_text(status);
  if (line.find(' ') == std::string::npos) line += " <unknown status code>";
  return fmt::format("HTTP {}: {}", line, body);
}
std::string no_result(std::string_view text) { return fmt::format("no result in {}", text); }
std::string not_parsed(std::string_view why) {
  return fmt::format("the answer did not parse: {}", why);
}
std::string cannot_encode(std::string_view why) {
  return fmt::format("cannot encode the call: {}", why);
}

// A session id the daemon may give back: visible ASCII, spaces and tabs; anything else
// (a control character, a byte above ASCII) is no usable header value.
bool usable_session_id(std::string_view id) {
  // Tab is the only control character allowed; for example, an id ending in a newline is refused,
  // because it could split the header line.
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The error object's code when it is an integer that fits 64 signed bits, else 0.
std::int64_t error_code(const json::Value& error) {
  if (!error.is_object()) return 0;
  const auto it = error.find("code");
  if (it == error.end()) return 0;
  if (it->is_number_unsigned()) {
    // Unsigned codes above INT64_MAX become 0: 2^63 gives 0. Negative JSON-RPC codes such as
    // -32601 are not unsigned, so they pass through the integer branch below.
    const auto n = it->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(n)
               : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::string error_message(const json::Value& error) {
  if (error.is_object()) {
    const auto it = error.find("message");
    if (it != error.end() && it->is_string()) return it->get<std::string>();
  }
  // A missing or non-string message still yields a readable text, so an MCP error never carries an
  // empty message.
  return std::string(kReportedError);
}

wire::Clock::time_point after(std::chrono::milliseconds limit) {
  return wire::Clock::now() + limit;
}

// An exchange that gave no answer: a daemon not reached (or whose answer could not be read), or
// one that answered with too much, which asking again cannot mend.
UpstreamError no_answer(std::string at, wire::Failure failure) {
  // Too large is reported as an MCP error rather than Unreachable, so it is not treated as a
  // daemon that could not be reached.
  if (failure.too_large)
    return UpstreamError::Mcp{mcp::jsonrpc::code::internal_error,
                              daemon::client::Daemon::too_large_for_tool()};
  return Unreachable{std::move(at), std::move(failure.reason), failure.delivery};
}

}  // namespace

json::Value Hello::capabilities() const {
  json::Value session_cap = json::Value::object();
  session_cap["namespace"] = namespace_;
  if (client) session_cap["client"] = *client;
  if (session) session_cap["session"] = *session;
  json::Value experimental = json::Value::object();
  experimental["lorimet/session"] = std::move(session_cap);
  json::Value caps = json::Value::object();
  caps["experimental"] = std::move(experimental);
  return caps;
}

// base_ is computed from daemon_.port(), so daemon_ must be declared before base_ in the class for
// it to be initialised first.
Upstream::Upstream(persist::lock::Endpoint endpoint, daemon::client::Daemon daemon, Limits limits)
    : endpoint_(std::move(endpoint)),
      daemon_(std::move(daemon)),
      limits_(limits),
      base_(address(Route::Mcp)),
      pool_(daemon_.port()) {}

std::expected<std::unique_ptr<Upstream>, UpstreamError> Upstream::connect(
    const persist::lock::Endpoint& endpoint, const Hello& hello, Limits limits) {
  auto daemon = daemon::client::Daemon::create(endpoint);
  if (!daemon) return std::unexpected(Unexpected{std::move(daemon.error())});
  std::unique_ptr<Upstream> up(new Upstream(endpoint, std::move(*daemon), limits));

  json::Value client_info = json::Value::object();
  client_info["name"] = kClientName;
  client_info["version"] = support::kVersion;
  json::Value params = json::Value::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = hello.capabilities();
  params["clientInfo"] = std::move(client_info);
  // A failed handshake returns its error, and `up` is destroyed with it; no half-opened Upstream
  // is handed out.
  if (auto init = up->request("initialize", std::move(params)); !init)
    return std::unexpected(std::move(init.error()));

  json::Value note = json::Value::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/initialized";
  note["params"] = json::Value::object();
  // The note has no "id", so exchange reads its whole answer instead of stopping once a message
  // settles.
  if (auto sent = up->post(note); !sent) return std::unexpected(std::move(sent.error()));
  return up;
}

std::string_view Upstream::path(Route route) {
  // Route::Mcp and any other value fall through to "/mcp".
  switch (route) {
    case Route::Report:
      return "/report";
    case Route::Autopilot:
      return "/autopilot";
    case Route::Mcp:
      break;
  }
  return "/mcp";
}

std::string Upstream::address(Route route) const {
  return fmt::format("http://127.0.0.1:{}{}", daemon_.port(), path(route));
}

std::expected<std::string, std::string> Upstream::build(
    std::string_view method, Route route, std::string body,
    const std::optional<std::string>& session) const {
  // The daemon client refuses a token or path that could smuggle a header in.
  auto req = daemon_.request(method, path(route), std::move(body));
  // Only the authorization value is taken from the daemon client's headers; it is matched in lower
  // case exactly, and the clear below drops every other header.
  if (!req) return std::unexpected(std::move(req.error()));
  std::string auth;
  for (auto& [name, value] : req->headers)
    if (name == "authorization") auth = std::move(value);
  req->headers.clear();
  auto add = [&](std::string_view name, std::string value) {
    req->headers.emplace_back(std::string(name), std::move(value));
  };
  if (route != Route::Mcp) {
    add("Content-Type", "application/json");
    add("Authorization", std::move(auth));
  } else if (method == "DELETE") {
    add("Authorization", std::move(auth));
    add("Mcp-Session-Id", session.value_or(""));
    add("MCP-Protocol-Version", std::string(kProtocolVersion));
  } else {
    add("Content-Type", "application/json");
    add("Accept", "application/json, text/event-stream");
    add("Authorization", std::move(auth));
    add("MCP-Protocol-Version", std::string(kProtocolVersion));
    // The first `initialize` goes out before any id is known, so the header is left out rather
    // than sent empty.
    if (session) add("Mcp-Session-Id", *session);
  }
  return req->wire();
}

std::optional<std::string> Upstream::session_id() const {
  support::Lock lock(session_mu_);
  return session_;
}

void Upstream::keep_session_id(const std::optional<std::string>& value) {
  // An absent or unusable id leaves any id kept earlier in place.
  if (!value || !usable_session_id(*value)) return;
  support::Lock lock(session_mu_);
  session_ = *value;
}

std::expected<wire::Answer, UpstreamError> Upstream::exchange(const json::Value& message) {
  // The session id is read once here, and the same value frames the request and is tested again in
  // the 404 check below.
  auto request = build("POST", Route::Mcp, json::compact(message), session_id());
  if (!request)
    return std::unexpected(Unreachable{base_, std::move(request.error()), Delivery::NotDelivered});
  // A request's answer is read only until it settles its message; a notification's whole.
  const bool settle = message.is_object() && message.contains("id");
  // keep_session_id runs on each id the pool reports, so a session id arriving with the
  // `initialize` answer is stored before the next message is built.
  auto answer = pool_.exchange(*request, after(limits_.message), settle,
                               [this](const auto& id) { keep_session_id(id); }, false, limits_.message);
  if (!answer) return std::unexpected(no_answer(base_, std::move(answer.error())));
  // Refused unrun by a daemon that is stopping: the next daemon may be asked.
  if (answer->not_run)
    return std::unexpected(Unreachable{base_, std::string(kNotRun), Delivery::NotDelivered, true});
  const std::uint16_t status = answer->status;
  // A 404 counts as a lost session only while an id is held; before one is kept it falls through
  // to the generic HTTP failure.
  if (status == 404 && session_id()) return std::unexpected(UpstreamError::SessionLost{});
  if (status == 401) return std::unexpected(Unexpected{std::string(kRejected), true});
  // Too large is the sender's fault, not the daemon's, and sending it again cannot help: the
  // caller's parameters are invalid.
  if (status == 413)
    return std::unexpected(UpstreamError::Mcp{mcp::jsonrpc::code::invalid_params,
                                              support::fill(kTooLarge, mcp::jsonrpc::kMaxHttpMessage >> 20)});
  // Any 2xx is success; 3xx and other codes not handled above become an Unexpected carrying the
  // status and body.
  if (status >= 200 && status <= 299) return std::move(*answer);
  return std::unexpected(Unexpected{http_failure(status, answer->body)});
}

std::expected<std::string, UpstreamError> Upstream::post(const json::Value& message) {
  auto answer = exchange(message);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->body);
}

std::expected<json::Value, UpstreamError> Upstream::request(std::string_view method,
                                                            json::Value params) {
  // fetch_add hands out a distinct id to each request, even when calls from several threads share
  // this Upstream.
  const std::uint64_t id = next_id_.fetch_add(1);
  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  auto exchanged = exchange(message);
  if (!exchanged) return std::unexpected(std::move(exchanged.error()));
  const std::string& text = exchanged->body;
  // The message read while the answer arrived, or the body read now.
  auto answer = exchanged->message ? std::move(*exchanged->message) : parse_message(text);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // "error" is checked before "result", so a message carrying both is reported as an error.
  if (answer->is_object()) {
    if (const auto error = answer->find("error"); error != answer->end())
      return std::unexpected(UpstreamError::Mcp{error_code(*error), error_message(*error)});
    if (const auto result = answer->find("result"); result != answer->end())
      return std::move(*result);
  }
  // The whole body text is quoted, so a non-object answer or one with neither field can be
  // diagnosed.
  return std::unexpected(Unexpected{no_result(text)});
}

std::expected<json::Value, UpstreamError> Upstream::call_tool(const json::Value& params) {
  // These checks refuse malformed parameters before anything is sent, keeping them off the wire.
  if (!params.is_object())
    return std::unexpected(Unexpected{cannot_encode("the parameters are not an object")});
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return std::unexpected(Unexpected{cannot_encode("`name` must be a string")});
  const auto arguments = params.find("arguments");
  // `arguments` may be absent or null; any other non-object is refused.
  if (arguments != params.end() && !arguments->is_object() && !arguments->is_null())
    return std::unexpected(Unexpected{cannot_encode("`arguments` must be an object")});
  return request("tools/call", params);
}

std::expected<json::Value, UpstreamError> Upstream::call_tool(std::string_view name,
                                                              json::Value arguments) {
  json::Value params = json::Value::object();
  params["name"] = name;
  params["arguments"] = std::move(arguments);
  return call_tool(params);
}

// Close and report run on the way out of a client; whatever happens, they return quietly.
void Upstream::close() noexcept {
  // With no session held, nothing is sent.
  try {
    const auto session = session_id();
    if (!session) return;
    auto request = build("DELETE", Route::Mcp, {}, session);
    if (!request) return;
    // Best effort: a session the daemon never hears closed ends with its idle timeout.
    (void)pool_.exchange(*request, after(limits_.close), false, nullptr, true);
  } catch (const std::exception&) {
  }
}

// Stopping the pool is what ends a pending wait for a connect or an answer.
void Upstream::stop() noexcept { pool_.stop(); }

void Upstream::report(const json::Value& body) noexcept {
  try {
    // A report does not use the MCP session (no session id is sent) and borrows the short close
    // limit, so it cannot delay the way out for long.
    auto request = build("POST", Route::Report, json::compact(body), std::nullopt);
    if (!request) return;
    (void)pool_.exchange(*request, after(limits_.close), false, nullptr);  // a report is a hint
  } catch (const std::exception&) {
  }
}

std::expected<json::Value, UpstreamError> Upstream::autopilot(const json::Value& body) {
  // Autopilot posts use the /autopilot route outside the MCP session, with their own time limit,
  // and the answer body is parsed as plain JSON.
  const std::string at = address(Route::Autopilot);
  auto request = build("POST", Route::Autopilot, json::compact(body), std::nullopt);
  if (!request)
    return std::unexpected(Unreachable{at, std::move(request.error()), Delivery::NotDelivered});
  auto answer = pool_.exchange(*request, after(limits_.autopilot), false, nullptr);
  if (!answer) return std::unexpected(no_answer(at, std::move(answer.error())));
  if (answer->not_run)
    return std::unexpected(Unreachable{at, std::string(kNotRun), Delivery::NotDelivered, true});
  // Any status outside 2xx is a failure, and its body is quoted in the message.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(Unexpected{http_failure(answer->status, answer->body)});
  auto value = support::json_read::parse(answer->body);
  if (!value) return std::unexpected(Unexpected{not_parsed(value.error().text())});
  return std::move(*value);
}

}  // namespace lorimet::proxy
