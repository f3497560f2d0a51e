#pragma once
// Test helper: a scripted daemon that speaks just enough MCP over HTTP for a client's
// session. It answers `initialize` (with a session id) and the initialized notification by
// itself and every other request (tool calls, /report, DELETE) through a callback, on as many
// kept-alive connections as the client opens. Requests are kept in order, byte for byte, in
// the server's log (fake_http.hpp).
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

inline const std::string kDaemonToken = "tok-1";
inline const std::string kAccepted = "HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n";

// One request as the server read it.
struct HttpRequest {
  std::string method, target, body;
  lorimet::support::json::Value json() const {
    return lorimet::support::json_read::parse(body).value_or(lorimet::support::json::Value());
  }
  // The JSON-RPC method of the body, else empty.
  std::string rpc() const {
    const auto v = json();
    return v.is_object() && v.contains("method") && v["method"].is_string()
               ? v["method"].get<std::string>()
               : std::string();
  }
};

inline HttpRequest parse_request(const std::string& raw) {
  HttpRequest r;
  const std::size_t end = raw.find("\r\n\r\n");
  const std::string line = raw.substr(0, raw.find("\r\n"));
  r.method = line.substr(0, line.find(' '));
  r.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  r.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
  return r;
}

inline std::string json_answer(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + std::string(extra_headers) +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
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

// The daemon: `respond` answers every request past the handshake; nullopt leaves the default
// (202 for /report and DELETE, a JSON-RPC error for anything else).
using Respond = std::function<std::optional<std::string>(const HttpRequest&)>;

inline FakeHttpServer::Script mcp_daemon(Respond respond, std::string session = "s-1") {
  return [respond = std::move(respond), session](FakeConn& c) {
    while (auto raw = c.read_request()) {
      const HttpRequest req = parse_request(*raw);
      const std::string m = req.rpc();
      if (m == "initialize") {
        c.send(json_answer(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})",
                           "mcp-session-id: " + session + "\r\n"));
        continue;
      }
      if (m == "notifications/initialized") {
        c.send(kAccepted);
        continue;
      }
      if (auto answer = respond ? respond(req) : std::nullopt) {
        c.send(*answer);
        continue;
      }
      if (req.method == "DELETE" || req.target == "/report") {
        c.send(kAccepted);
        continue;
      }
      const auto v = req.json();
      c.send(json_answer(R"({"jsonrpc":"2.0","id":)" +
                         lorimet::support::json::compact(v.is_object() && v.contains("id")
                                                             ? v["id"]
                                                             : lorimet::support::json::Value()) +
                         R"(,"error":{"code":-32601,"message":"not scripted"}})"));
    }
  };
}

inline lorimet::persist::lock::Endpoint daemon_endpoint(std::uint16_t port) {
  lorimet::persist::lock::Endpoint e;
  e.port = port;
  e.token = kDaemonToken;
  return e;
}

// Every request the server read, parsed.
inline std::vector<HttpRequest> parsed_requests(const FakeHttpServer& server) {
  std::vector<HttpRequest> out;
  for (const auto& raw : server.requests()) out.push_back(parse_request(raw));
  return out;
}

}  // namespace lorimet_test
