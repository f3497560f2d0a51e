#pragma once
// HTTP exchanges of an upstream session with its daemon: a pool of kept-alive loopback
// connections, and one request sent and its answer read under a single deadline.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/daemon/client/daemon.hpp"
#include "app/proxy/error.hpp"
#include "support/json.hpp"

namespace lorimet::proxy::wire {

using Clock = std::chrono::steady_clock;

// What an answer was.
struct Answer {
  std::uint16_t status = 0;
  // The body as text (invalid UTF-8 replaced); for a message settled early, the part up to
  // the line that settled it.
  std::string body;
  // A 503 with the daemon's "lorimet-not-run" header: it was stopping and ran none of it.
  bool not_run = false;
  // For a message settled early: its message as parse_message reads `body`, read once
  // already while the answer arrived.
  std::optional<std::expected<support::json::Value, UpstreamError>> message;
};

// Why an exchange gave no answer: the reason for an Unreachable, and whether the request can
// have reached the daemon.
struct Failure {
  std::string reason;
  Delivery delivery = Delivery::PossiblyDelivered;
  // The daemon answered, with a body over kBodyCap: it was reached, and asked too much of.
  bool too_large = false;
};

// Called once the answer's head is in, with the value of its "Mcp-Session-Id" header when it
// has one (before the body is read, so a body that fails later still leaves it seen).
using OnHead = std::function<void(const std::optional<std::string>& session_id)>;

// Idle connections to 127.0.0.1:port, shared by every exchange of a session (and safe to use
// from several threads at once). An idle connection is kept for up to 90 seconds, and is
// looked at before reuse: one the daemon closed meanwhile is dropped and a new one opened,
// so a request is never written into a dead connection.
class Pool {
 public:
  static constexpr std::uint64_t kBodyCap = daemon::client::Daemon::kBodyCap;
  static constexpr std::chrono::seconds kIdleLimit{90};

  explicit Pool(std::uint16_t port);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends `request` (its wire bytes) and reads the whole answer, connecting, writing, the
  // head and the body all before `deadline`; with `body_pause`, only connecting, writing and
  // the head, and the body then for as long as it keeps coming, each pause in it at most
  // `body_pause` long. A body over 64 MiB is refused (`too_large`). With
  // `settle_message`, a 2xx answer is read only until it settles its message (an event
  // stream kept open after its response does not hold the call).
  // Failures: "it did not answer in time", the client's description of a connection fault,
  // "the answer could not be read: {}", and "the session was stopped" once stop() was called
  // (unless `after_stop`, which a closing message uses).
  [[nodiscard]]
  std::expected<Answer, Failure> exchange(std::string_view request, Clock::time_point deadline,
                                          bool settle_message, const OnHead& on_head,
                                          bool after_stop = false,
                                          std::optional<Clock::duration> body_pause = std::nullopt);

  // Ends every exchange waiting for its answer at once and refuses later ones (other than
  // those sent `after_stop`): a client that quits does not wait for a daemon that is silent.
  void stop() noexcept;

  // Connections held idle now.
  std::size_t idle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorimet::proxy::wire
