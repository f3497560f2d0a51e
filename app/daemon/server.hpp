#pragma once
// The daemon's HTTP/1.1 server on 127.0.0.1: persistent connections, `Expect: 100-continue`,
// chunked bodies for streamed answers, `Connection: close` honoured, explicit limits. Every
// request read whole goes to one service (the request guard). The only place that knows the
// HTTP library; the rest of the daemon sees http.hpp.
//
// Connections: at most max_connections at once (more wait in the listen queue); a connection
// that sends no complete request head within head_timeout of its first byte, or nothing at
// all for idle_timeout, is closed. An accept failure for want of descriptors or memory pauses
// accepting for accept_pause rather than retrying at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/daemon/http.hpp"
#include "app/daemon/stop.hpp"

namespace lorimet::daemon {

struct Limits {
  std::size_t header_bytes = 16 * 1024;
  std::uint64_t body_bytes = 64ull * 1024 * 1024;
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds idle_timeout{300'000};
  std::size_t max_connections = 1024;
  std::chrono::milliseconds accept_pause{100};
  std::size_t io_threads = 0;  // 0: one per core, from 2 to 8
};

class Server {
 public:
  // Binds 127.0.0.1:port (0: the system chooses). Failures: "cannot listen on 127.0.0.1:{}:
  // {}" (the requested port, the system's reason) and "cannot read the port that was bound: {}".
  static std::expected<std::unique_ptr<Server>, std::string> listen(std::uint16_t port,
                                                                    Limits limits = {});
  ~Server();  // finish(0)
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  // Starts the I/O threads and the accept loop, which passes every request to `service` and
  // runs until `stop` fires.
  void start(Handler service, StopSignal stop);
  // Waits until the accept loop has ended and the listener is closed.
  void wait_accepting_ended();
  // Gives answers in progress up to `grace` to be written, then ends every connection and
  // joins the I/O threads. Nothing the server owns runs after it returns. Idempotent.
  void finish(std::chrono::milliseconds grace);

  // Open connections, for tests and measurements.
  std::size_t connections() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorimet::daemon
