#pragma once
// A blocking keep-alive HTTP/1.1 connection to the daemon on 127.0.0.1: one request out, one
// whole answer back (by content-length or chunks), reconnecting once when the daemon closed it.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/daemon/in_process.hpp"

namespace lorimet_bench {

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
      // The body is read straight into its place, as large as the kernel hands it over.
      const std::size_t have = std::min(length, buf_.size());
      a.body.resize(length);
      buf_.copy(a.body.data(), have);
      buf_.erase(0, have);
      for (std::size_t got = have; got < length;) {
        const auto n = ::read(fd_, a.body.data() + got, length - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
      }
    }
    if (close) drop();
    return true;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace lorimet_bench
