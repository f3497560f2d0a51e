#pragma once
// The daemon's HTTP messages as its routes see them, free of the HTTP library: a request read
// whole, an answer with a fixed body or a body produced piece by piece (event streams, MCP
// streams), and the answer builders every route uses.
//
// A route answers through a Respond: called once, from any thread, at any later time (after a
// job on the blocking pool, say). A Respond dropped without being called answers 500, so a
// lost job never leaves a client waiting.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace lorimet::daemon {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, "GET"
  std::string target;  // path and query, as sent
  Headers headers;     // names and values as sent, in order
  std::string body;
  // Why the body could not be read whole (too large: too_large's text), when it could not.
  // The body is then empty, nothing more of it is read, and the connection ends after the
  // answer. Only the routes that answer such a request in their own form see it; the guard
  // answers it for the others (413).
  std::optional<std::string> body_fault;

  // The path: the target up to the first "?"; an empty one reads "/".
  std::string_view path() const;
  // The text after the first "?", empty when there is none.
  std::string_view query() const;
  // The values of every header of that name (names compared without regard to ASCII case).
  std::vector<std::string_view> all(std::string_view name) const;
};

// A response body of unknown length, pulled one piece at a time by the connection. Each piece
// is sent as one chunk.
class BodyStream {
 public:
  enum class Pull { piece, wait, end };
  virtual ~BodyStream() = default;
  // `piece`: `out` holds the next piece; `wait`: nothing yet, and the waker will be called once
  // something may be ready; `end`: the body is complete. Never blocks.
  virtual Pull pull(std::string& out) = 0;
  // Called once before the first pull. The waker may be called from any thread, any number of
  // times (spuriously too), and must be quick.
  virtual void set_waker(std::function<void()> waker) = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // when set, the body is this stream (chunked)
  // Kept until the answer is written or given up, and let go after its body (what a large
  // answer holds of the answer budget, app/daemon/answer_budget.hpp).
  std::shared_ptr<void> hold;

  // Replaces a header of that name (ASCII case ignored) or adds it.
  Response& set(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// How the routes that read a JSON body (/cli, /autopilot) refuse it, answered 400 with the text
// as the error. Placeholders: why it could not be read (unreadable_body), the JSON reader's
// message.
namespace body_texts {
inline constexpr std::string_view kUnread = "the request could not be read: {}";
inline constexpr std::string_view kUnparsed = "the request did not parse: {}";
}  // namespace body_texts

// "the request body is larger than {limit} bytes"
std::string too_large(std::uint64_t limit);

// The largest body a route reads (the server's default limit too). A route holds to it
// whatever limit the server was given.
inline constexpr std::uint64_t kRouteBodyLimit = std::uint64_t{64} << 20;
// Why the request's body is not to be read: the server's fault, or too_large(kRouteBodyLimit)
// for a body read whole past that limit; nothing when it may be read.
std::optional<std::string> unreadable_body(const Request& request);

// Status, "content-type: text/plain; charset=utf-8" and the message as the body, unchanged.
Response text(unsigned status, std::string message);

// A request refused before any of it ran, because the daemon is stopping: 503, kNotRunText and
// the header kNotRun. A client that sees the header may send the same request to the next
// daemon: nothing of it was done here.
inline constexpr std::string_view kNotRun = "lorimet-not-run";
inline constexpr std::string_view kNotRunText = "the daemon is stopping; nothing of this request was done\n";
Response not_run();
// Status, "content-type: application/json" and the value as compact JSON.
Response json_response(unsigned status, const support::json::Value& value);
// json_response with the object {"error": message}: how a route answers a failure in JSON.
Response json_error(unsigned status, std::string message);

namespace detail {
struct Reply;
}

// Answers one request once. Copies share the answer: the first call wins, later ones are
// ignored. When every copy is gone without a call, the request is answered 500.
class Respond {
 public:
  explicit Respond(std::function<void(Response)> deliver);
  void operator()(Response response) const;
  // Runs `after` (once) when the answer is given, before it is delivered.
  void on_answer(std::function<void()> after) const;

  // Whether the client went away before the answer was given: the connection saw it end while
  // the answer was being made. The answer is then wanted by nobody.
  bool gone() const;
  // Runs `then` once if the client goes away before the answer is given (at once when it has
  // gone already); never once the answer is given.
  void on_gone(std::function<void()> then) const;
  // What the connection calls when its client goes away; it does not keep the answer alive.
  std::function<void()> leaver() const;

 private:
  std::shared_ptr<detail::Reply> reply_;
};

// A route: given the request, answers it through the Respond (at once or later). Must not
// block: slow work goes to the blocking pool.
using Handler = std::function<void(Request&&, Respond)>;

// What a request's head alone decides, before a byte of its body is read.
struct Screened {
  // An answer that ends the request at once (a refusal, a static page). The body is not read;
  // unless the request was complete and the answer a success, the connection ends after it.
  std::optional<Response> answer;
  // The head carried a token that opens its path. A connection that has never sent such a
  // head is the first to be closed when the connection table is full, and gets only a short
  // time to send a request.
  bool trusted = false;
  // Kept while the body is read, then released (a request in progress for the idle stop).
  std::shared_ptr<void> hold;
};
// Judges a head (the request without its body; `body` is empty). Must not block.
using Screen = std::function<Screened(const Request& head)>;

bool iequals(std::string_view a, std::string_view b);
// Without the spaces and tabs around it (a header value's optional white space).
std::string_view trim_ows(std::string_view v);

}  // namespace lorimet::daemon
