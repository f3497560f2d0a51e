#pragma once
// Test helper: a scripted HTTP/1.1 server on 127.0.0.1 over plain sockets. One thread accepts
// connections and runs the script on each, one after another (or each on a thread of its own
// when the server is concurrent); the destructor stops accepting and joins every thread. The script decides what goes on the wire, byte for byte, so tests can
// send answers no real server would (cut bodies, resets, stalls).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lorimet_test {

// Every request a server read, in order.
class RequestLog {
 public:
  void add(std::string request) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// One accepted connection.
class FakeConn {
 public:
  FakeConn(int fd, RequestLog& log) : fd_(fd), log_(log) {}
  FakeConn(const FakeConn&) = delete;
  FakeConn& operator=(const FakeConn&) = delete;
  ~FakeConn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The next request, head and body (by its content-length), byte for byte, also kept in the
  // server's log; nullopt when the peer closed first.
  std::optional<std::string> read_request() {
    for (;;) {
      const std::size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::string head = lower(buf_.substr(0, end));
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
        if (buf_.size() >= end + 4 + length) {
          std::string req = buf_.substr(0, end + 4 + length);
          buf_.erase(0, req.size());
          log_.add(req);
          return req;
        }
      }
      if (!fill()) return std::nullopt;
    }
  }

  void send(std::string_view bytes) { (void)try_send(bytes); }
  // False once the peer has gone (a script that trickles stops there).
  bool try_send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits until the peer closes its end (reading and dropping whatever it sends).
  void wait_closed() {
    while (fill()) buf_.clear();
  }

  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  RequestLog& log_;
  std::string buf_;
};

class FakeHttpServer {
 public:
  using Script = std::function<void(FakeConn&)>;

  enum class Mode { OneAtATime, Concurrent };

  explicit FakeHttpServer(Script script, Mode mode = Mode::OneAtATime)
      : script_(std::move(script)), mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;
  ~FakeHttpServer() {
    // Wakes the blocked accept; a script still running ends when its peer goes away.
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : connection_threads_) t.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

  std::vector<std::string> requests() const { return log_.all(); }

  // A script that reads one request and sends `answer`.
  static Script answer(std::string answer) {
    return [answer = std::move(answer)](FakeConn& c) {
      if (c.read_request()) c.send(answer);
    };
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto run = [this, fd] {
        FakeConn conn(fd, log_);
        script_(conn);
      };
      if (mode_ == Mode::Concurrent)
        connection_threads_.emplace_back(run);
      else
        run();
    }
  }

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  Mode mode_;
  RequestLog log_;
  std::thread thread_;
  std::vector<std::thread> connection_threads_;  // touched by thread_ only, until it is joined
};

// An HTTP/1.1 answer with a content-length.
inline std::string http_answer(int status, std::string_view reason, std::string_view body,
                               std::string_view type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\ncontent-type: " + std::string(type) +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The head of an answer whose body comes in chunks, and one chunk of it (never empty: an empty
// chunk ends the body, which kChunkEnd does).
inline std::string chunked_head(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\ncontent-type: application/x-ndjson\r\ntransfer-encoding: chunked\r\n\r\n";
}
inline std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}
inline constexpr std::string_view kChunkEnd = "0\r\n\r\n";

}  // namespace lorimet_test
