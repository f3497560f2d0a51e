#pragma once
// The stdio MCP server: one MCP session over the process's standard input and output, one
// JSON-RPC message per line in each direction. Both stdio roads run on it: the private server
// of `lorimet mcp --ephemeral` and the proxy of `lorimet mcp`.
//
// Reading: one reader at a time with plain blocking reads, so a pipe, a terminal and a regular
// file all work (a poll on the input and a wake-up descriptor lets a broken output stop a
// reader that is waiting). Blank lines are skipped and a carriage return before the line feed
// is dropped. A line longer than 16 MiB is dropped with a parse error (-32700, id null) and
// reading goes on, so one huge line costs at most 16 MiB of memory.
//
// Discovery (`server/discover`) is answered by the reader itself, from the server information
// taken once when serving starts; the request never reaches the server object, and the next
// line is read only once the answer is written, so discovery answers leave in request order.
//
// The handshake: until an `initialize` has been answered, the reader handles every message
// itself, in order (before it only `ping` and discovery are answered; other requests get
// -32600 and the wait goes on). After it, a fixed set of at most `workers` threads take turns:
// the one that reads a request that may wait hands reading to an idle thread and answers the
// request itself, so several run at once and no request waits for a hand-over (with
// `keep_turn`, the hand-over waits until the answer would block); a request that
// cannot wait (the `concurrent` option says which) is answered by the reader in order. While
// every thread is busy nobody reads: a flood of input waits in the pipe, in order, not in
// memory, which therefore stays within about `workers` lines of at most 16 MiB each. A request
// whose handling throws is answered -32603; the others go on.
//
// Writing: one lock held for the whole of one line, so messages never interleave. A write that
// fails (a closed output: EPIPE; SIGPIPE is blocked in every thread started here) is reported
// nowhere and ends serving like the end of the input.
//
// Ending: at the end of the input (or a broken output) `on_input_end` runs, the requests already
// read finish and their answers are written, every thread is joined, and serving returns:
// normally once the handshake is done, with "cannot start the MCP server: the input ended before
// `initialize`" before it. A failure of the loop itself (reading fails, no thread can be
// started) is "the MCP server stopped with an error: {}" ("cannot start the MCP server: {}"
// before the handshake).
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp/jsonrpc.hpp"
#include "app/mcp/server.hpp"
#include "app/mcp/server_session.hpp"

namespace lorimet::mcp {

inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;

// One JSON-RPC message per line over two file descriptors (neither is closed here).
class StdioTransport {
 public:
  struct Line {
    std::string text;
    bool too_long = false;  // the line went over the limit; its text was dropped
  };

  // `wake` is an eventfd: once it is signalled, receiving reports the end of the input.
  StdioTransport(int input, int output, int wake, std::size_t max_line = kMaxLine);

  // The next non-blank line; nullopt at the end of the input, after `close`, or once the
  // output is broken; the OS error text when reading fails.
  [[nodiscard]] std::expected<std::optional<Line>, std::string> receive();
  // Writes `message` and a line feed under the output lock; false when the output is broken
  // (by this write or an earlier one).
  bool send(std::string_view message);
  // Ends receiving: a receive waiting for input returns the end of the input.
  void close();
  // Whether the next receive has something without reading the input: bytes already read, its
  // end, or a close. Only the thread that receives may ask.
  bool pending() const { return !buffer_.empty() || eof_ || closed_.load(); }

 private:
  [[nodiscard]]
  std::expected<bool, std::string> fill();  // false at the end of the input
  std::optional<Line> take(std::size_t end);

  int input_;
  int output_;
  int wake_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // no line feed in buffer_[0, scanned_)
  bool discarding_ = false;  // inside a line that went over the limit
  bool eof_ = false;
  std::atomic<bool> closed_{false};
  // Guards no member: one message at a time on the output descriptor.
  std::mutex output_mutex_;
};

// What receiving through the wrapper yields: a message, or a line that holds none (with the
// error answer to send back, if any).
using Incoming = std::expected<jsonrpc::Message, jsonrpc::Refusal>;

// The transport with discovery answered on the way in.
class Discoverable {
 public:
  Discoverable(StdioTransport& inner, const ServerInfo& info);

  // The next message that is not a discovery request; nullopt when the input has ended or a
  // discovery answer could not be written.
  [[nodiscard]] std::expected<std::optional<Incoming>, std::string> receive();
  bool send(std::string_view message) { return inner_.send(message); }
  void close() { inner_.close(); }
  bool pending() const { return inner_.pending(); }

 private:
  StdioTransport& inner_;
  // The discovery result of the server information, written once.
  std::string result_json_;
};

struct StdioOptions {
  int input = 0;
  int output = 1;
  std::size_t max_line = kMaxLine;
  std::size_t workers = 16;  // most requests handled at once (and threads started)
  // Which requests may wait and so run beside others; the reader answers the rest itself, in
  // order. Unset: every request after the handshake.
  std::function<bool(const jsonrpc::Request&)> concurrent;
  // The requests whose reader keeps the turn to read while it answers, and passes it on only
  // once the answer would block: input arrives while it waits in the daemon client's poll, it
  // calls support::turn::give_up() before any other wait, or the output is full. A stream of
  // such requests one after another then needs no other thread woken. Only requests whose every
  // wait is covered so (every call of the proxy; a one-key call answered from memory under the
  // store's own short locks); unset, the turn passes before every answer.
  std::function<bool(const jsonrpc::Request&)> keep_turn;
  // Runs once the input has ended, before the requests still running are waited for.
  std::function<void()> on_input_end;
};

// How serving ended: whether an `initialize` was answered, and the failure of the loop itself
// (a read that failed, no thread to be had), if any.
struct StdioEnd {
  bool handshake = false;
  std::optional<std::string> failure;
};

// Serves `server` until the input ends. Blocks; every thread it starts is joined before it
// returns.
StdioEnd serve_lines(std::shared_ptr<Server> server, const StdioOptions& options);

// The same with the stdio server's failure texts.
[[nodiscard]]
std::expected<void, std::string> serve_stdio(std::shared_ptr<Server> server,
                                             const StdioOptions& options);
// The private server's (`lorimet mcp --ephemeral`) road: calls keep the turn to read when
// small_one_key_call says so.
[[nodiscard]] std::expected<void, std::string> serve_stdio(LorimetServer server);

// The most a call's arguments may hold (their strings, numbers and names, in bytes) and still
// keep the turn to read in the private server.
inline constexpr std::size_t kSmallCall = std::size_t{8} << 10;
// Whether a request is a `lorimet_put`, `lorimet_get`, `lorimet_delete` or `lorimet_at` call
// that names one key (a string `key` argument) with arguments of at most kSmallCall bytes: a
// call answered from memory at once, which keeps the turn to read while it answers. A whole
// listing (`lorimet_at` without a key) and a large value hand reading on first.
bool small_one_key_call(const jsonrpc::Request& request);

}  // namespace lorimet::mcp
