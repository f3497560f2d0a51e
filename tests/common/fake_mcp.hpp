#pragma once
// Test helper: the MCP side of a scripted daemon on top of fake_http: requests read back
// into their parts, the handshake answered, and the endpoint record that points at it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/persist/lock.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"
#include "tests/common/fake_http.hpp"

namespace lorimet_test {

inline const std::string kToken = "tok-1";
inline const std::string kAccepted = "HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n";

// One request as the server read it.
struct Req {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    return std::nullopt;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
  lorimet::support::json::Value json() const {
    return lorimet::support::json_read::parse(body).value_or(lorimet::support::json::Value());
  }
};

inline Req parse(const std::string& raw) {
  Req r;
  const std::size_t end = raw.find("\r\n\r\n");
  std::string_view head(raw.data(), end);
  r.body = raw.substr(end + 4);
  std::size_t at = head.find("\r\n");
  const std::string_view line = head.substr(0, at);
  r.method = line.substr(0, line.find(' '));
  r.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  while (at != std::string_view::npos) {
    const std::size_t from = at + 2;
    at = head.find("\r\n", from);
    const std::string_view h = head.substr(from, at == std::string_view::npos ? at : at - from);
    const std::size_t colon = h.find(':');
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(h.substr(colon + 2)));
  }
  return r;
}

inline std::string method_of(const std::string& raw) {
  const lorimet::support::json::Value v = parse(raw).json();
  return v.is_object() && v.contains("method") ? v["method"].get<std::string>() : "";
}

// The answer to `initialize`, carrying `session` as its "Mcp-Session-Id" when given.
inline std::string init_answer(std::optional<std::string> session = "s-1") {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})";
  std::string extra = session ? "mcp-session-id: " + *session + "\r\n" : "";
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + extra +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers the handshake on `c`: true once both messages were answered.
inline bool handshake(FakeConn& c, std::optional<std::string> session = "s-1") {
  if (!c.read_request()) return false;
  c.send(init_answer(std::move(session)));
  if (!c.read_request()) return false;
  c.send(kAccepted);
  return true;
}

// A daemon that answers the handshake itself and every other request with `respond`, on
// as many kept-alive connections as the client opens.
inline FakeHttpServer::Script daemon(std::function<std::string(const std::string&)> respond,
                                     std::optional<std::string> session = "s-1") {
  return [respond = std::move(respond), session](FakeConn& c) {
    while (auto raw = c.read_request()) {
      const std::string m = method_of(*raw);
      if (m == "initialize")
        c.send(init_answer(session));
      else if (m == "notifications/initialized")
        c.send(kAccepted);
      else
        c.send(respond(*raw));
    }
  };
}

inline std::string json_answer(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + std::string(extra_headers) +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline lorimet::persist::lock::Endpoint endpoint(std::optional<std::uint16_t> port,
                                                 std::optional<std::string> token = kToken) {
  lorimet::persist::lock::Endpoint e;
  e.port = port;
  e.token = std::move(token);
  return e;
}

// The JSON-RPC method of a request's body, else empty.
inline std::string rpc_method(const Req& r) {
  const lorimet::support::json::Value v = r.json();
  return v.is_object() && v.contains("method") && v["method"].is_string()
             ? v["method"].get<std::string>()
             : std::string();
}

// A JSON-RPC answer to request `id` with `result` (compact JSON text).
inline std::string rpc_result(const lorimet::support::json::Value& id, std::string_view result) {
  return json_answer(R"({"jsonrpc":"2.0","id":)" + lorimet::support::json::compact(id) +
                     R"(,"result":)" + std::string(result) + "}");
}

// The tool result of a structured value: one text item and the structured content.
inline std::string tool_result(std::string_view structured, bool is_error = false) {
  std::string text;
  lorimet::support::json::append_string(text, structured);
  return R"({"content":[{"type":"text","text":)" + text + R"(}],"structuredContent":)" +
         std::string(structured) + (is_error ? R"(,"isError":true})" : R"(,"isError":false})");
}

// A daemon whose `respond` sees every request past the handshake, read back; nullopt leaves
// the default answer: 202 for a DELETE and for /report, a JSON-RPC error for anything else.
// With `one_per_connection` every answer says "connection: close" and the connection ends
// after it, so the server can go away while its client still holds a session.
using Respond = std::function<std::optional<std::string>(const Req&)>;
inline FakeHttpServer::Script mcp_daemon(Respond respond, bool one_per_connection = false) {
  auto answer = [respond = std::move(respond)](const std::string& raw) {
    const Req req = parse(raw);
    const std::string m = rpc_method(req);
    if (m == "initialize") return init_answer();
    if (m == "notifications/initialized") return kAccepted;
    if (auto given = respond(req)) return *given;
    if (req.method == "DELETE" || req.target == "/report") return kAccepted;
    const auto v = req.json();
    return json_answer(
        R"({"jsonrpc":"2.0","id":)" +
        lorimet::support::json::compact(v.is_object() && v.contains("id")
                                            ? v["id"]
                                            : lorimet::support::json::Value()) +
        R"(,"error":{"code":-32601,"message":"not scripted"}})");
  };
  return [answer = std::move(answer), one_per_connection](FakeConn& c) {
    while (auto raw = c.read_request()) {
      std::string out = answer(*raw);
      if (one_per_connection) {
        out.insert(out.find("\r\n") + 2, "connection: close\r\n");
        c.send(out);
        return;
      }
      c.send(out);
    }
  };
}

// Every request the server read, in order, read back.
inline std::vector<Req> parsed_requests(const FakeHttpServer& server) {
  std::vector<Req> out;
  for (const auto& raw : server.requests()) out.push_back(parse(raw));
  return out;
}

}  // namespace lorimet_test
