#pragma once
// The daemon's HTTP/1.1 server on 127.0.0.1: persistent connections, `Expect: 100-continue`,
// chunked bodies for streamed answers, `Connection: close` honoured, explicit limits. Each
// request's head goes first to a screen (the request guard's checks), which may answer it at
// once without a byte of its body being read; a request it lets on is read whole and goes to
// one service (the request guard). The only place that knows the HTTP library; the rest of the
// daemon sees http.hpp.
//
// Connections: a connection is trusted once one of its heads carried a token that opens its
// path (without a screen, every connection is). A connection not yet trusted must send a
// request line within request_line_timeout of waiting for it; any head must be complete within
// head_timeout of its first byte; nothing at all for idle_timeout closes a connection; a body
// must arrive at body_min_rate bytes a second on average once body_grace has passed. At
// max_connections the oldest connection not yet trusted is closed to make room; when every
// connection is trusted, more wait in the listen queue. An accept failure for want of
// descriptors or memory also closes the oldest untrusted connection, or, when there is none,
// pauses accepting for accept_pause rather than retrying at once. A refusal is followed by a
// short lingering read (at most `linger`, the bytes thrown away), so that the client reads
// the answer rather than a reset. When the stop signal fires the listener stays open for
// stop_drain more (the service refuses what comes), then closes.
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
  std::chrono::milliseconds request_line_timeout{5'000};
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{300'000};
  std::uint64_t body_min_rate = 16 * 1024;
  std::chrono::milliseconds body_grace{10'000};
  std::chrono::milliseconds linger{1'000};
  std::chrono::milliseconds stop_drain{100};
  std::size_t max_connections = 1024;
  std::chrono::milliseconds accept_pause{100};
  std::size_t io_threads = 0;  // 0: one per core the process may use, from 2 to 8
};

class Server {
 public:
  // Binds 127.0.0.1:port (0: the system chooses). Failures: "cannot listen on 127.0.0.1:{}:
  // {}" (the requested port, the system's reason) and "cannot read the port that was bound: {}".
  [[nodiscard]]
  static std::expected<std::unique_ptr<Server>, std::string> listen(std::uint16_t port,
                                                                    Limits limits = {});
  ~Server();  // finish(0)
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  // Starts the I/O threads and the accept loop, which shows every request head to `screen`
  // (when given) and every request it lets on, read whole, to `service`; runs until `stop` fires.
  void start(Handler service, StopSignal stop, Screen screen = {});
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
