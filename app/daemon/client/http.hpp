#pragma once
// The HTTP/1.1 wire under the daemon client: a loopback TCP connection whose blocking calls
// take deadlines, and a parser of the daemon's answers that is fed whatever bytes arrived.
// Beast stays inside http.cpp (one translation unit that is slow to compile).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorimet::daemon::client::http {

using Clock = std::chrono::steady_clock;
// The moment a call gives up; nullopt waits as long as it takes.
using Deadline = std::optional<Clock::time_point>;

struct Failure {
  bool timed_out = false;
  std::string text;  // the description of the fault (empty when the deadline passed)
  // Bytes of a write that left before it failed: a request none of whose bytes left can
  // not have reached the peer.
  std::size_t sent = 0;
};

// One TCP connection to 127.0.0.1. Each call runs until it is done or its deadline passes;
// a connection whose call timed out is closed and good for nothing but dropping. No call
// starts a thread.
class Connection {
 public:
  [[nodiscard]]
  static std::expected<Connection, Failure> open(std::uint16_t port, Deadline deadline);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  [[nodiscard]] std::expected<void, Failure> write(std::string_view bytes, Deadline deadline);
  // Waits for at least one byte and takes what has arrived, at most into.size(); 0 means
  // the peer ended the stream.
  [[nodiscard]]
  std::expected<std::size_t, Failure> read_some(std::span<char> into, Deadline deadline);

  // Whether a connection that sat idle can take another request: the peer has neither
  // closed it nor sent anything unasked. Never waits.
  bool reusable();

  // Ends the call in progress on another thread at once (its read sees the end of the
  // stream) and every later one. Safe from any thread while the connection lives.
  void interrupt() noexcept;
  // From now on every call also ends, failing with the text "stopped", once `fd` is readable
  // (-1: never). Called by the connection's owner between calls.
  void stop_on(int fd) noexcept;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads one HTTP/1.1 answer (status line, headers, a body framed by its length, by chunks or
// by the end of the connection) from bytes fed in pieces of any size. Body bytes are appended
// to body(), which the owner may empty between feeds.
class AnswerParser {
 public:
  // body_limit: the most body bytes accepted in all (nullopt: no limit).
  explicit AnswerParser(std::optional<std::uint64_t> body_limit);
  AnswerParser(AnswerParser&&) noexcept;
  AnswerParser& operator=(AnswerParser&&) noexcept;
  ~AnswerParser();

  // The next bytes of the connection. Bytes after the end of the answer are ignored.
  [[nodiscard]] std::expected<void, std::string> feed(std::string_view bytes);
  // The peer ended the connection: completes an answer whose body runs to the end, and fails
  // for anything unfinished.
  [[nodiscard]] std::expected<void, std::string> feed_end();

  bool head_done() const;
  // Whether feeding failed because the body went over the limit (by its announced length or by
  // what arrived): the answer came, and was too large to take.
  bool over_limit() const;
  std::uint16_t status() const;  // once head_done()
  bool done() const;
  std::string& body();
  // The value of the answer's first header named `name` (any letter case), once head_done().
  std::optional<std::string> header(std::string_view name) const;
  // Whether the connection may carry another request after this answer, once done().
  bool keep_alive() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "403 Forbidden": the code and its standard reason phrase, or the code alone without one.
std::string status_text(unsigned code);

}  // namespace lorimet::daemon::client::http
