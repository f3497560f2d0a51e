#include "app/mcp/stdio.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/os_error.hpp"
#include "support/owned_fd.hpp"
#include "support/thread_safety.hpp"
#include "support/turn.hpp"

namespace lorimet::mcp {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kEndedEarly = "the input ended before `initialize`";

// The failure text: before the handshake serving never started.
std::string failure(bool handshake, std::string_view reason) {
  if (handshake) return fmt::format("the MCP server stopped with an error: {}", reason);
  return fmt::format("cannot start the MCP server: {}", reason);
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Writing to a closed pipe must come back as EPIPE, not end the process: threads started here
// block SIGPIPE (a signal raised by a write goes to the writing thread and is dropped with it).
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Answers one message, handing the answer's text, when there is one, to `send`: what `send`
// gave, or false with nothing to send. A request whose answering fails (only running out of
// memory gets here) is answered -32603 alone; and when not even that answer can be built, with
// the same text built on the stack, so that no request is left without an answer.
template <class Send>
[[nodiscard]] bool answer(ServerSession& session, const jsonrpc::Message& message, Send&& send) {
  std::optional<std::string> out;
  try {
    out = session.receive(message);
  } catch (...) {
    const auto* request = std::get_if<jsonrpc::Request>(&message);
    if (request == nullptr) return false;
    try {
      out = jsonrpc::encode_error(request->id, jsonrpc::internal_error());
    } catch (...) {
      // No memory at all: this answer is built on the stack and written as it is.
      std::array<char, jsonrpc::kInPlaceErrorBytes> spare;
      return send(jsonrpc::encode_internal_error_in(request->id, spare));
    }
  }
  return out && send(*out);
}

// The threads of one run, as leader and followers: one thread at a time reads (the leader);
// once it has a message for the server it hands reading to an idle thread (starting one when
// none is idle and fewer than the most run) and answers the message itself. A request is thus
// answered by the thread that read it, with no hand-over on its way, and several run at once.
// When every thread is busy nobody reads: the input waits in the pipe, not in memory.
class Loop {
 public:
  Loop(Discoverable& wrapper, ServerSession& session, const StdioOptions& options)
      : wrapper_(wrapper),
        session_(session),
        options_(options),
        max_threads_(options.workers == 0 ? 1 : options.workers) {}

  // Runs until the input ends and every thread has finished. The failure is the OS error text
  // of a failed read, or the description of a failure of the loop itself.
  StdioEnd run() {
    support::Lock lock(mutex_);
    start_thread();  // throws when not even one can start
    ended_cv_.wait(lock.held(), [&]() REQUIRES(mutex_) { return ended_; });
    // No thread starts once the input has ended: the list is complete.
    auto threads = std::move(threads_);
    lock.unlock();
    if (options_.on_input_end) {
      try {
        options_.on_input_end();
      } catch (...) {
        // The requests still running end by themselves; they are waited for all the same.
      }
    }
    for (auto& t : threads) t.join();
    return result_;
  }

 private:
  void start_thread() REQUIRES(mutex_) { threads_.emplace_back([this] { work(); }); }

  void work() {
    block_sigpipe();
    support::Lock lock(mutex_);
    bool reading = false;  // this thread kept the turn to read from its last request
    for (;;) {
      if (!reading) {
        ++idle_;
        turn_.wait(lock.held(), [&]() REQUIRES(mutex_) { return ended_ || !reading_; });
        --idle_;
        if (ended_) return;
        reading_ = true;
      }
      lock.unlock();
      std::optional<jsonrpc::Message> message = lead();
      lock.lock();
      if (!message) {
        reading_ = false;
        ended_ = true;
        turn_.notify_all();
        ended_cv_.notify_all();
        return;
      }
      lock.unlock();
      reading = answer_holding(*message);
      message.reset();
      lock.lock();
    }
  }

  // Answers `message` read while this thread holds the turn to read; whether it holds the turn
  // still. Without `keep_turn`, or with input already read and waiting, the turn passes on at
  // once; with it, only once answering would block or input arrives meanwhile.
  bool answer_holding(const jsonrpc::Message& message) {
    support::turn::Held held(options_.input, &Loop::pass_turn, this);
    // With other answers under way calls are arriving together: the turn passes at once, so
    // the next request is read without first waking this thread from its wait.
    struct Answering {
      std::atomic<std::size_t>& count;
      const bool alone = count.fetch_add(1) == 0;
      ~Answering() { count.fetch_sub(1); }
    } answering{answering_};
    const auto* request = std::get_if<jsonrpc::Request>(&message);
    const bool keep = request != nullptr && options_.keep_turn && options_.keep_turn(*request);
    if (!keep || !answering.alone || wrapper_.pending()) held.give_up();
    try {
      // An answer that could not be written has closed the transport, which ends serving: the
      // reader sees it, nothing is left to do here.
      (void)answer(session_, message, [&](std::string_view out) {
        // An output the client does not read would stop the input too.
        if (!held.given_up() && !writable(options_.output)) held.give_up();
        return wrapper_.send(out);
      });
    } catch (...) {
      // Nothing may leave a thread; a lost answer is all that can happen here.
    }
    return !held.given_up();
  }

  static bool writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
  }

  // Lets the next thread read: an idle one, or a new one when none is idle and fewer than the
  // most run.
  static void pass_turn(void* self) noexcept { static_cast<Loop*>(self)->pass_turn(); }
  void pass_turn() noexcept {
    support::Lock lock(mutex_);
    reading_ = false;
    const bool wake = idle_ > 0;
    if (!wake && threads_.size() < max_threads_) {
      try {
        start_thread();
      } catch (...) {
        // This thread reads again once it is done; the run goes on with fewer at once.
      }
    }
    lock.unlock();
    // Woken after the lock is let go, so the new reader does not wait for it.
    if (wake) turn_.notify_one();
  }

  // Reads as the leader until a request that may wait is to be answered after the handshake;
  // nullopt at the end (the outcome then in result_). Refusals are answered here, and so are
  // the handshake and every message that cannot wait, in order, so that no request races the
  // `initialize` before it.
  std::optional<jsonrpc::Message> lead() {
    try {
      for (;;) {
        auto next = wrapper_.receive();
        if (!next) {
          result_.failure = std::move(next.error());
          return std::nullopt;
        }
        if (!*next) return std::nullopt;
        Incoming& incoming = **next;
        if (!incoming) {
          if (const auto& refused = incoming.error().answer)
            wrapper_.send(jsonrpc::encode_error(refused->id, refused->error));
          continue;
        }
        const auto* request = std::get_if<jsonrpc::Request>(&*incoming);
        if (result_.handshake &&
            (!options_.concurrent || (request != nullptr && options_.concurrent(*request))))
          return std::move(*incoming);
        const bool initialize = request != nullptr && request->method == "initialize";
        const bool sent =
            answer(session_, *incoming, [&](std::string_view out) { return wrapper_.send(out); });
        if (initialize && sent && session_.initialized()) result_.handshake = true;
      }
    } catch (const std::exception& e) {
      result_.failure = e.what();
    } catch (...) {
      result_.failure = "unknown failure";
    }
    return std::nullopt;
  }

  Discoverable& wrapper_;
  ServerSession& session_;
  const StdioOptions& options_;
  const std::size_t max_threads_;
  support::Mutex mutex_;
  std::condition_variable turn_;      // reading is free, or the input ended
  std::condition_variable ended_cv_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  std::atomic<std::size_t> answering_ = 0;  // requests being answered after the handshake
  bool reading_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  StdioEnd result_;  // written by the leader only
};

}  // namespace

StdioTransport::StdioTransport(int input, int output, int wake, std::size_t max_line)
    : input_(input), output_(output), wake_(wake), max_line_(max_line) {}

std::expected<std::optional<StdioTransport::Line>, std::string> StdioTransport::receive() {
  for (;;) {
    if (closed_.load()) return std::nullopt;
    const char* data = buffer_.data();
    const void* nl = std::memchr(data + scanned_, '\n', buffer_.size() - scanned_);
    if (nl != nullptr) {
      std::size_t end = static_cast<const char*>(nl) - data;
      if (auto line = take(end)) return line;
      continue;
    }
    scanned_ = buffer_.size();
    // A line may end in a carriage return that is not part of it.
    if (!discarding_ && buffer_.size() > max_line_ + 1) discarding_ = true;
    if (discarding_) {
      buffer_.clear();
      scanned_ = 0;
    }
    if (eof_) {
      if (discarding_) {
        discarding_ = false;
        return Line{{}, true};
      }
      if (buffer_.empty()) return std::nullopt;
      buffer_.push_back('\n');
      continue;
    }
    auto more = fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) eof_ = true;
  }
}

// Takes the line ending at buffer_[end] (a line feed): nullopt when it is blank.
std::optional<StdioTransport::Line> StdioTransport::take(std::size_t end) {
  std::string_view text(buffer_.data(), end);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::optional<Line> line;
  if (discarding_ || text.size() > max_line_)
    line = Line{{}, true};
  else if (!blank(text))
    line = Line{std::string(text), false};
  discarding_ = false;
  buffer_.erase(0, end + 1);
  scanned_ = 0;
  return line;
}

std::expected<bool, std::string> StdioTransport::fill() {
  pollfd fds[2] = {{input_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::os_error_text(errno));
    }
    if (fds[1].revents != 0) {
      closed_.store(true);
      return false;
    }
    if (fds[0].revents == 0) continue;
    // Read straight into the buffer's tail, which is not cleared first: every message would
    // otherwise cost a clearing of the whole read size.
    ssize_t n = 0;
    int err = 0;
    const std::size_t old = buffer_.size();
    buffer_.resize_and_overwrite(old + kReadChunk, [&](char* data, std::size_t) {
      n = ::read(input_, data + old, kReadChunk);
      err = errno;
      return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n > 0) return true;
    if (n == 0) return false;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
    return std::unexpected(support::os_error_text(err));
  }
}

bool StdioTransport::send(std::string_view message) {
  std::lock_guard lock(output_mutex_);
  if (closed_.load()) return false;
  iovec parts[2] = {{const_cast<char*>(message.data()), message.size()},
                    {const_cast<char*>("\n"), 1}};
  iovec* next = parts;
  int left = 2;
  while (left > 0) {
    ssize_t n = ::writev(output_, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{output_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      // The output is gone: serving ends as if the input had ended.
      close();
      return false;
    }
    auto written = static_cast<std::size_t>(n);
    while (left > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return true;
}

void StdioTransport::close() {
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot block or fail short of a closed descriptor.
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

Discoverable::Discoverable(StdioTransport& inner, const ServerInfo& info)
    : inner_(inner), result_json_(support::json::compact(discover_result(info))) {}

std::expected<std::optional<Incoming>, std::string> Discoverable::receive() {
  for (;;) {
    auto line = inner_.receive();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return std::nullopt;
    if ((*line)->too_long)
      return Incoming(std::unexpected(jsonrpc::Refusal{jsonrpc::ErrorResponse{
          std::nullopt, jsonrpc::parse_error("the line is longer than 16 MiB")}}));
    Incoming incoming = jsonrpc::decode((*line)->text);
    const auto* request = incoming ? std::get_if<jsonrpc::Request>(&*incoming) : nullptr;
    if (request == nullptr || request->method != "server/discover") return incoming;
    if (!inner_.send(jsonrpc::encode_encoded_result(request->id, result_json_)))
      return std::nullopt;
  }
}

StdioEnd serve_lines(std::shared_ptr<Server> server, const StdioOptions& options) {
  try {
    support::OwnedFd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake) return {false, support::os_error_text(errno)};
    StdioTransport inner(options.input, options.output, wake.get(), options.max_line);
    Discoverable wrapper(inner, server->get_info());
    ServerSession session(server);
    return Loop(wrapper, session, options).run();
  } catch (const std::exception& e) {
    // Only a failure to start: once the first thread runs, nothing is thrown here.
    return {false, e.what()};
  } catch (...) {
    return {false, "unknown failure"};
  }
}

std::expected<void, std::string> serve_stdio(std::shared_ptr<Server> server,
                                             const StdioOptions& options) {
  const StdioEnd ended = serve_lines(std::move(server), options);
  if (ended.failure) return std::unexpected(failure(ended.handshake, *ended.failure));
  if (!ended.handshake) return std::unexpected(failure(false, kEndedEarly));
  return {};
}

namespace {

// The bytes `value` holds as its strings and numbers say, counted until they pass `left`: false
// once they do. Nesting is bounded by the decoder's depth limit.
bool fits(const support::json::Value& value, std::size_t& left) {
  std::size_t cost = 8;  // a number, a literal, or the room a member takes
  if (value.is_string()) cost += value.get_ref<const std::string&>().size();
  if (cost > left) return false;
  left -= cost;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name.size() > left) return false;
      left -= name.size();
      if (!fits(member, left)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (!fits(element, left)) return false;
  }
  return true;
}

}  // namespace

bool small_one_key_call(const jsonrpc::Request& request) {
  static constexpr std::array<std::string_view, 4> kKeyTools = {"lorimet_put", "lorimet_get",
                                                                 "lorimet_delete", "lorimet_at"};
  if (request.method != "tools/call" || !request.params || !request.params->is_object()) return false;
  const auto name = request.params->find("name");
  if (name == request.params->end() || !name->is_string()) return false;
  const auto& tool = name->get_ref<const std::string&>();
  if (std::find(kKeyTools.begin(), kKeyTools.end(), tool) == kKeyTools.end()) return false;
  // One key named: without one, `lorimet_at` lists a whole commit.
  const auto arguments = request.params->find("arguments");
  if (arguments == request.params->end() || !arguments->is_object()) return false;
  const auto key = arguments->find("key");
  if (key == arguments->end() || !key->is_string()) return false;
  // Small: a put's cost grows with its value (the credential check reads all of it).
  std::size_t left = kSmallCall;
  return fits(*arguments, left);
}

std::expected<void, std::string> serve_stdio(LorimetServer server) {
  StdioOptions options;
  // A small write or read of one key answers from memory under the store's own locks, in well
  // under a millisecond: a stream of them is answered by the thread that reads it, with no other
  // thread woken and its caches warm. Every other call (a listing or a search that may run long,
  // a large value, one that may run a command or wait on the board) hands reading on first.
  options.keep_turn = small_one_key_call;
  return serve_stdio(std::make_shared<LorimetServer>(std::move(server)), options);
}

}  // namespace lorimet::mcp
