#pragma once
// The client through which other processes talk to a running daemon on 127.0.0.1: the
// command line's data commands and `doctor` post to "/cli" and "/report", the autopilot hook
// runner to "/autopilot", and `watch` follows "/events". Every failure is one line of text
// that the caller passes on.
//
// Every call is blocking and opens its own connection (loopback connects are cheap), so a
// connection the daemon closed between two requests can never fail the second one. Connect,
// write and the answer's head have deadlines; no call leaves a thread behind.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/persist/lock.hpp"
#include "support/json.hpp"

namespace lorimet::daemon::client {

// A request ready to send.
struct Request {
  std::string method;
  std::string url;  // "http://127.0.0.1:{port}{path}"
  // content-type, then authorization; the host and content-length headers are added on the wire.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The bytes sent: request line, host, the headers in order, content-length (unless a GET
  // without a body), an empty line and the body.
  std::string wire() const;
};

// The status and JSON value of an answer.
struct Answer {
  std::uint16_t status = 0;
  support::json::Value value;
};

// Called for each line of a stream that holds JSON, with the line's text (decoded lossily; a
// carriage return before the line feed stays) and its value; answers whether to go on. A
// handler that meets a failure keeps it where its owner can see it and answers false.
using LineHandler = std::function<bool(std::string_view line, const support::json::Value& value)>;

class Daemon {
 public:
  static constexpr std::chrono::milliseconds kPostLimit{60'000};
  // The most an answer's body may hold, as the daemon's routes take at most this much from a
  // client: reading it, parsing it and printing it takes several times as much memory. A
  // larger answer fails as one to ask less of ("the answer is larger than the 64 MiB a command
  // reads; ask for less: a `--limit`, or a key prefix"), never as a daemon not reached.
  static constexpr std::uint64_t kBodyCap = std::uint64_t{64} << 20;
  // What a client says of an answer over kBodyCap, in the words of its caller: a command's
  // ("the answer is larger than the 64 MiB a command reads; ask for less: a `--limit`, or a key
  // prefix") or a tool call's ("the answer is larger than the 64 MiB a Lorimet client reads; ask
  // for less: a `limit`, or a `prefix`"). The daemon says the same itself of an answer it can
  // tell is too large before it sends it.
  static std::string too_large_for_command();
  static std::string too_large_for_tool();

  // "the endpoint file names no port", then "the endpoint file carries no token".
  [[nodiscard]]
  static std::expected<Daemon, std::string> create(const persist::lock::Endpoint& endpoint);

  // "cannot build the request: {}" when the method, the path or the token holds a byte that
  // cannot go into a request line or a header (only visible ASCII does).
  [[nodiscard]]
  std::expected<Request, std::string> request(std::string_view method, std::string_view path,
                                              std::string body) const;

  // post_within with 60 seconds.
  [[nodiscard]]
  std::expected<Answer, std::string> post(std::string_view path,
                                          const support::json::Value& value) const;

  // Posts `value` as compact JSON. `limit` bounds connecting, sending and the wait for the
  // answer's head; the body may take longer as long as no gap between its bytes reaches
  // `limit`. Status 401 is a failure; any other status with a JSON body is a success.
  [[nodiscard]]
  std::expected<Answer, std::string> post_within(std::string_view path,
                                                 const support::json::Value& value,
                                                 std::chrono::milliseconds limit) const;
  // The same, but `limit` covers the whole exchange, the answer's body included: for a caller
  // that someone waits on (a client's hook), where a daemon trickling its answer must not hold
  // it up. Past the limit: "the daemon did not answer in time".
  [[nodiscard]]
  std::expected<Answer, std::string> post_all_within(std::string_view path,
                                                     const support::json::Value& value,
                                                     std::chrono::milliseconds limit) const;

  // Why a post failed, and whether the daemon surely did nothing with it: the connection was
  // refused before a byte of the request left, or a daemon that is stopping refused it unrun
  // (503 with its "lorimet-not-run" header; `text` is then "the daemon was stopping", and
  // `not_run` is set: that daemon serves no more requests, though its record may still name it
  // for a moment). Such a request may be sent again, to the daemon that takes over.
  // `unanswered` is the opposite case: the request left, and no whole answer came back (the
  // daemon went silent past the limit, or its connection ended): it may have been carried out.
  struct Failed {
    std::string text;
    bool unsent = false;
    bool not_run = false;
    bool unanswered = false;
    bool timed_out = false;  // an unanswered request whose limit passed
  };
  // post() (post_within `limit`), with failures told apart so.
  [[nodiscard]]
  std::expected<Answer, Failed> post_telling(std::string_view path,
                                             const support::json::Value& value,
                                             std::chrono::milliseconds limit = kPostLimit) const;

  // GETs `path` and hands each JSON line of the answer to `handler` as soon as it is whole,
  // until the answer ends (success), the handler answers stop (success; the connection is
  // dropped) or reading fails. Empty lines, lines that are not JSON and an unfinished last
  // line are skipped. Connecting, sending and the answer's head take at most 60 seconds;
  // the body is followed as long as it lasts, or until `stop_fd` (when not -1) turns readable:
  // then the stream fails at once with "the stream broke: stopped" (or "cannot reach the
  // daemon on port {}: stopped" before the head).
  [[nodiscard]]
  std::expected<void, std::string> stream_lines(std::string_view path,
                                                const LineHandler& handler,
                                                int stop_fd = -1) const;

  std::uint16_t port() const { return port_; }

 private:
  Daemon(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  // post_within (`whole` false) and post_all_within (`whole` true), failures told apart.
  [[nodiscard]]
  std::expected<Answer, Failed> exchange(std::string_view path, const support::json::Value& value,
                                         std::chrono::milliseconds limit, bool whole) const;

  std::uint16_t port_;
  std::string token_;
};

}  // namespace lorimet::daemon::client
