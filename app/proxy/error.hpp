#pragma once
// How an upstream MCP session fails, as values: the daemon or the session is gone (callers
// reconnect), or the answer is final. Every text a person may see is here, side by side.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/mcp/jsonrpc.hpp"

namespace lorimet::proxy {

// Whether a message that failed can have reached the daemon. A message that surely did not
// can be sent again on a new session without being acted on twice.
enum class Delivery {
  NotDelivered,       // nothing of it was written (refused connect, closed idle connection)
  PossiblyDelivered,  // some of it was written; the daemon may have acted on it
};

// The reason of an Unreachable whose deadline passed before the answer came.
inline constexpr std::string_view kNoAnswerInTime = "it did not answer in time";

class UpstreamError {
 public:
  // The daemon could not be reached or its answer not read.
  struct Unreachable {
    std::string at;  // the address tried
    std::string reason;
    Delivery delivery = Delivery::PossiblyDelivered;
    // The daemon was stopping and refused the message unrun (503 with its "lorimet-not-run"
    // header): it serves nothing more, though its record may still name it for a moment.
    bool not_run = false;
  };
  // An answer the session cannot use.
  struct Unexpected {
    std::string message;
    // HTTP 401: the daemon refused the message before acting on it (a new daemon on the old
    // port, or a changed token).
    bool token_rejected = false;
  };
  // HTTP 404 while a session id is held: the daemon refused the message.
  struct SessionLost {};
  // The daemon answered a request with a JSON-RPC error object, refused one as larger than
  // its MCP endpoint reads (an error of the caller's parameters, -32602), or answered with more
  // than a client reads (-32603, saying to ask for less).
  struct Mcp {
    std::int64_t code = 0;
    std::string message;
  };
  using Kind = std::variant<Unreachable, Unexpected, SessionLost, Mcp>;

  // Implicit from any of the four kinds, so a kind can be returned where an error is due.
  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  UpstreamError(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT

  const Kind& kind() const { return kind_; }
  template <class K>
  const K* as() const {
    return std::get_if<K>(&kind_);
  }

  // "cannot reach the Lorimet daemon at {at}: {reason}", "the Lorimet daemon answered
  // unexpectedly: {message}", "the Lorimet daemon has forgotten this session", or an Mcp
  // error's bare message.
  std::string display() const;

  // True when the daemon surely did not act on the message: an Unreachable marked not
  // delivered, SessionLost, or a rejected token. Such a message may be sent again after a
  // reconnect; any other failure may not.
  bool refused_unsent() const;
  // True for an Unreachable that a stopping daemon refused unrun: the message may go to the
  // daemon that takes over, never to that one again.
  bool not_run() const;
  // True for an Unreachable whose message may have reached the daemon: it may have been acted
  // on, and no answer says whether. timed_out(): one of those, as the daemon went silent.
  bool unanswered() const;
  bool timed_out() const;

 private:
  Kind kind_;
};

// The error answer for the stdio side, without data: an Mcp error keeps its message and the
// low 32 bits of its code (as a signed 32-bit code); every other kind becomes -32603
// (internal error) with its display text.
mcp::jsonrpc::ErrorObject as_mcp_error(const UpstreamError& error);

// The failure of a tool call that may have been carried out (UpstreamError::unanswered), with
// how to look before calling again: "{failure}\nThe call was sent, so the daemon may have
// carried it out: check with `lorimet_get` (a key) or `lorimet_log` (the latest commits) before
// calling it again."
std::string may_have_run(std::string failure);

}  // namespace lorimet::proxy
