#pragma once
// Plain blocking HTTP/1.1 clients of an in-process daemon for the benchmarks: one connection
// that sends a request and reads one whole answer, and an MCP session opened over it.
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench/daemon/in_process.hpp"

namespace lorimet_bench {

// One client connection: a request out, one whole answer back.
class Conn {
 public:
  explicit Conn(std::uint16_t port) : port_(port) {}
  ~Conn() { drop(); }

  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };

  // Sends the request, reconnecting once when the daemon had closed the connection.
  Answer exchange(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) connect();
      if (send_all(request)) {
        Answer a;
        if (read_answer(a)) return a;
      }
      drop();
    }
    std::fprintf(stderr, "no answer from the daemon\n");
    std::abort();
  }

 private:
  void connect() {
    fd_ = lorimet_bench::connect_loopback(port_);
    buf_.clear();
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(std::string_view b) {
    while (!b.empty()) {
      const auto n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool fill() {
    char tmp[16384];
    const auto n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  static std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  // Reads a head, then a body by content-length or by chunks.
  bool read_answer(Answer& a) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::from_chars(a.head.data() + 9, a.head.data() + 12, a.status);
    const auto head = lower(a.head);
    const bool close = head.find("\r\nconnection: close\r\n") != std::string::npos;
    if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return false;
        std::size_t size = 0;
        std::from_chars(buf_.data(), buf_.data() + eol, size, 16);
        while (buf_.size() < eol + 2 + size + 2)
          if (!fill()) return false;
        a.body.append(buf_, eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      std::size_t length = 0;
      if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos)
        std::from_chars(head.data() + at + 18, head.data() + head.size(), length);
      while (buf_.size() < length)
        if (!fill()) return false;
      a.body = buf_.substr(0, length);
      buf_.erase(0, length);
    }
    if (close) drop();
    return true;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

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
