#include "app/mcp/stdio.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/os_error.hpp"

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

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Up to `max_workers` threads, started as work comes and nobody is idle, over a queue of at
// most `max_queue` jobs. Jobs must not throw.
class Pool {
 public:
  Pool(std::size_t max_workers, std::size_t max_queue)
      : max_workers_(max_workers == 0 ? 1 : max_workers),
        max_queue_(max_queue == 0 ? 1 : max_queue) {}
  ~Pool() { finish(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits while the queue is full. Throws only when no worker exists and none can be started.
  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return queue_.size() < max_queue_; });
    queue_.push_back(std::move(job));
    if (idle_ == 0 && workers_.size() < max_workers_) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // The running workers take the job; without any the loop cannot go on.
        if (workers_.empty()) {
          queue_.pop_back();
          throw;
        }
      }
    }
    lock.unlock();
    ready_.notify_one();
  }

  // Runs what is queued, then joins every worker.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

 private:
  void work() {
    block_sigpipe();
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      space_.notify_one();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_workers_;
  const std::size_t max_queue_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The answer to one message; a failure while answering (only running out of memory gets
// here) answers -32603 for that request alone.
std::optional<std::string> answer(ServerSession& session, const jsonrpc::Message& message) {
  try {
    return session.receive(message);
  } catch (...) {
    if (const auto* request = std::get_if<jsonrpc::Request>(&message)) {
      try {
        return jsonrpc::encode_error(request->id, jsonrpc::internal_error());
      } catch (...) {
      }
    }
    return std::nullopt;
  }
}

// How the reader ended.
struct Ended {
  bool handshake = false;  // an `initialize` was answered
  std::optional<std::string> failure;  // reading failed: the OS error text
};

Ended read_loop(Discoverable& wrapper, ServerSession& session, Pool& pool) {
  Ended ended;
  for (;;) {
    auto next = wrapper.receive();
    if (!next) {
      ended.failure = std::move(next.error());
      return ended;
    }
    if (!*next) return ended;
    Incoming& incoming = **next;
    if (!incoming) {
      if (const auto& refused = incoming.error().answer)
        wrapper.send(jsonrpc::encode_error(refused->id, refused->error));
      continue;
    }
    if (!ended.handshake) {
      // The handshake runs here, in order, so no request races the `initialize` before it.
      const auto* request = std::get_if<jsonrpc::Request>(&*incoming);
      const bool initialize = request != nullptr && request->method == "initialize";
      auto out = answer(session, *incoming);
      const bool sent = out && wrapper.send(*out);
      if (initialize && sent && session.initialized()) ended.handshake = true;
      continue;
    }
    pool.submit([&session, &wrapper, message = std::move(*incoming)] {
      try {
        if (auto out = answer(session, message)) wrapper.send(*out);
      } catch (...) {
        // Nothing may leave a worker; a lost answer is all that can happen here.
      }
    });
  }
}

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
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    ssize_t n = ::read(input_, buffer_.data() + old, kReadChunk);
    const int err = errno;
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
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

std::expected<void, std::string> serve_stdio(std::shared_ptr<Server> server,
                                             const StdioOptions& options) {
  bool handshake = false;
  try {
    Fd wake{::eventfd(0, EFD_CLOEXEC)};
    if (wake.fd < 0)
      return std::unexpected(failure(false, support::os_error_text(errno)));
    StdioTransport inner(options.input, options.output, wake.fd, options.max_line);
    Discoverable wrapper(inner, server->get_info());
    ServerSession session(server);
    Ended ended;
    {
      Pool pool(options.workers, options.queue);
      std::exception_ptr failed;
      std::thread reader([&] {
        block_sigpipe();
        try {
          ended = read_loop(wrapper, session, pool);
        } catch (...) {
          failed = std::current_exception();
        }
      });
      reader.join();
      handshake = ended.handshake;
      pool.finish();
      if (failed) std::rethrow_exception(failed);
    }
    if (ended.failure) return std::unexpected(failure(handshake, *ended.failure));
    if (!handshake) return std::unexpected(failure(false, kEndedEarly));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(failure(handshake, e.what()));
  } catch (...) {
    return std::unexpected(failure(handshake, "unknown failure"));
  }
}

std::expected<void, std::string> serve_stdio(LorimetServer server) {
  return serve_stdio(std::make_shared<LorimetServer>(std::move(server)), StdioOptions{});
}

}  // namespace lorimet::mcp
