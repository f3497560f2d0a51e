#pragma once
// Test helper: a plain blocking HTTP/1.1 client on a socket, so the daemon's tests see the
// bytes on the wire (exact heads, repeated headers, chunks one at a time) and control when a
// connection opens and closes. Every read has a deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorimet_test {

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

class RawHttp {
 public:
  explicit RawHttp(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawHttp() { close(); }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // A request with a Host for `port`, the token (when not empty) and the body.
  static std::string request(std::string_view method, std::string_view target, std::uint16_t port,
                             std::string_view token, std::string_view body = {},
                             std::string_view extra_headers = {}) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) r += "Authorization: Bearer " + std::string(token) + "\r\n";
    r += std::string(extra_headers);
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += std::string(body);
    return r;
  }

  // Reads one answer: its head and a body by content-length, or, when chunked, only the head
  // (read the chunks with next_chunk). The default wait only catches an answer that never
  // comes: a loaded 2-core machine has been seen to take 10 s over one the daemon makes in
  // milliseconds.
  std::optional<Answer> answer(std::chrono::milliseconds within = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    Answer a;
    std::string_view head(buf_.data(), end);
    auto line_end = head.find("\r\n");
    const auto status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    a.status = std::stoi(std::string(status_line.substr(9, 3)));
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
      auto e = head.find("\r\n");
      auto line = head.substr(0, e);
      head.remove_prefix(e == std::string_view::npos ? head.size() : e + 2);
      const auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace_back(name, std::string(value));
    }
    buf_.erase(0, end + 4);
    if (a.header("transfer-encoding") == "chunked") return a;
    const auto length = a.header("content-length");
    const std::size_t n = length ? std::stoul(*length) : 0;
    while (buf_.size() < n)
      if (!fill(deadline)) return std::nullopt;
    a.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return a;
  }

  // The next chunk of a chunked body; "" for the last chunk; nothing on a deadline or a close.
  // The default wait, as answer's, only catches a chunk that never comes.
  std::optional<std::string> next_chunk(std::chrono::milliseconds within = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    const std::size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
    while (buf_.size() < e + 2 + size + 2)
      if (!fill(deadline)) return std::nullopt;
    std::string chunk = buf_.substr(e + 2, size);
    buf_.erase(0, e + 2 + size + 2);
    return chunk;
  }

  // True once bytes wait to be read, within the time; they stay unread.
  bool arriving(std::chrono::milliseconds within) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1 && (p.revents & POLLIN) != 0;
  }

  // True when the server closes the connection within the time.
  bool closed_by_peer(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      buf_.clear();
      if (!fill(deadline)) return !timed_out_;
    }
  }

 private:
  // Reads more into the buffer; false on close, error or deadline (timed_out_ says which).
  bool fill(std::chrono::steady_clock::time_point deadline) {
    timed_out_ = false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r == 0) {
      timed_out_ = true;
      return false;
    }
    if (r < 0) return false;
    char tmp[65536];
    const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool timed_out_ = false;
};

}  // namespace lorimet_test
