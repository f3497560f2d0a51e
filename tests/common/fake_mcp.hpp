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

}  // namespace lorimet_test
