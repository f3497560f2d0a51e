#pragma once
// The daemon served by daemon::run on a thread of the benchmark's process, over a fresh data
// directory, and plain blocking loopback connections to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/daemon/serve.hpp"
#include "app/persist/lock.hpp"
#include "app/persist/store.hpp"

namespace lorimet_bench {

// A connection to 127.0.0.1:`port` with Nagle's delay off; aborts when it cannot connect.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class InProcessDaemon {
 public:
  // Serves a store opened afresh at `dir` with `routes`, after `fill` (when given) wrote what the
  // run needs; returns once the endpoint is published.
  InProcessDaemon(std::filesystem::path dir, lorimet::persist::Options options,
                  lorimet::daemon::MakeRoutes routes,
                  const std::function<void(lorimet::core::db::Db&)>& fill = {})
      : dir_(std::move(dir)) {
    std::filesystem::remove_all(dir_);
    auto opened = lorimet::persist::Store::open(dir_, options);
    if (!opened) std::abort();
    if (fill) fill(opened->db);
    thread_ = std::thread([db = opened->db, store = opened->store, routes = std::move(routes)] {
      lorimet::daemon::Settings settings;
      settings.routes = routes;
      (void)lorimet::daemon::run(db, store, 0, 1800, 0, settings);
    });
    for (;;) {
      if (auto e = lorimet::persist::lock::read_endpoint(dir_); e && e->port && e->token) {
        port_ = *e->port;
        token_ = *e->token;
        read_token_ = e->read_token.value_or("");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Asks the daemon to stop, waits for it, and removes the directory.
  ~InProcessDaemon() {
    const int fd = connect_loopback(port_);
    const auto req = fmt::format("POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                 "Content-Length: 0\r\n\r\n",
                                 port_, token_);
    (void)!::write(fd, req.data(), req.size());
    char b[512];
    (void)!::read(fd, b, sizeof b);
    ::close(fd);
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& read_token() const { return read_token_; }

 private:
  std::filesystem::path dir_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string read_token_;
};

}  // namespace lorimet_bench
