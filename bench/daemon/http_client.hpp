#pragma once
// Requests to an in-process daemon over a benchmark connection (bench/daemon/conn.hpp): with
// its token, and in an MCP session opened over the connection.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench/daemon/conn.hpp"
#include "bench/daemon/in_process.hpp"

namespace lorimet_bench {

// A request to the daemon with its bearer token and a JSON body; `extra` holds more header
// lines, each ending in CRLF.
inline std::string http_request(const InProcessDaemon& d, std::string_view method,
                                std::string_view path, std::string_view body,
                                std::string_view extra = {}) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n{}"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     method, path, d.port(), d.token(), extra, body.size(), body);
}

inline constexpr std::string_view kMcpAccept = "Accept: application/json, text/event-stream\r\n";

// Opens an MCP session on the connection: initialize, then the initialized notification.
// Returns the header lines every later request of the session carries.
inline std::string open_mcp_session(const InProcessDaemon& d, Conn& conn, std::string_view client) {
  const auto init = conn.exchange(http_request(
      d, "POST", "/mcp",
      fmt::format(R"({{"jsonrpc":"2.0","id":0,"method":"initialize","params":{{"protocolVersion":"2025-03-26",)"
                  R"("capabilities":{{}},"clientInfo":{{"name":"{}","version":"1"}}}}}})",
                  client),
      kMcpAccept));
  std::string head = init.head;
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto at = head.find("\r\nmcp-session-id: ");
  if (init.status != 200 || at == std::string::npos) {
    std::fprintf(stderr, "MCP initialize failed: %d %s\n", init.status, init.body.c_str());
    std::abort();
  }
  const auto from = at + 18, end = init.head.find("\r\n", from);
  std::string session = fmt::format("{}Mcp-Session-Id: {}\r\n", kMcpAccept, init.head.substr(from, end - from));
  (void)conn.exchange(http_request(d, "POST", "/mcp",
                                   R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session));
  return session;
}

// True when an MCP answer reports a failed call.
inline bool mcp_failed(const Conn::Answer& a) {
  return a.status != 200 || a.body.find("\"isError\":true") != std::string::npos ||
         a.body.find("\"error\":{") != std::string::npos;
}

}  // namespace lorimet_bench
