#include "app/proxy/wire.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "app/daemon/client/http.hpp"
#include "app/proxy/answer.hpp"
#include "support/thread_safety.hpp"
#include "support/unicode.hpp"

namespace lorimet::proxy::wire {

namespace {

namespace http = daemon::client::http;

constexpr std::string_view kNoAnswer = kNoAnswerInTime;
constexpr std::string_view kStopped = "the session was stopped";
// The header of a daemon's refusal of a request it did not run (it was stopping).
constexpr std::string_view kNotRunHeader = "lorimet-not-run";
constexpr std::size_t kReadSize = 64 * 1024;
// Idle connections kept at most; more are closed when they come back.
constexpr std::size_t kMaxIdle = 16;

std::string unreadable(std::string_view why) {
  return fmt::format("the answer could not be read: {}", why);
}

// A fault in an answer's body: one over the cap, or one that could not be read.
Failure body_fault(const http::AnswerParser& parser, std::string_view why) {
  Failure f{unreadable(why)};
  f.too_large = parser.over_limit();
  return f;
}

Failure fault(const http::Failure& f, Delivery delivery) {
  return {f.timed_out ? std::string(kNoAnswer) : f.text, delivery};
}

struct Idle {
  http::Connection connection;
  Clock::time_point since;
};

}  // namespace

struct Pool::Impl {
  std::uint16_t port;
  mutable support::Mutex mu;
  std::vector<Idle> idle GUARDED_BY(mu);  // the most recently used last
  // Connections waiting for an answer, which stop() interrupts; an exchange takes its own
  // out before the connection goes back to the idle list or is dropped.
  std::vector<http::Connection*> waiting GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;

  // Registers a connection that waits for its answer; false once stopped.
  bool wait_on(http::Connection* c, bool after_stop) {
    support::Lock lock(mu);
    if (stopped && !after_stop) return false;
    waiting.push_back(c);
    return true;
  }
  void done_waiting(http::Connection* c) {
    support::Lock lock(mu);
    std::erase(waiting, c);
  }
  bool is_stopped() const {
    support::Lock lock(mu);
    return stopped;
  }

  // The freshest idle connection still open, if any; stale and closed ones are dropped.
  std::optional<http::Connection> take() {
    support::Lock lock(mu);
    const auto now = Clock::now();
    while (!idle.empty()) {
      Idle last = std::move(idle.back());
      idle.pop_back();
      if (now - last.since < kIdleLimit && last.connection.reusable())
        return std::move(last.connection);
    }
    return std::nullopt;
  }

  void give_back(http::Connection connection) {
    support::Lock lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back({std::move(connection), Clock::now()});
  }
};

Pool::Pool(std::uint16_t port) : impl_(std::make_unique<Impl>()) { impl_->port = port; }
Pool::~Pool() = default;

void Pool::stop() noexcept {
  support::Lock lock(impl_->mu);
  impl_->stopped = true;
  for (http::Connection* c : impl_->waiting) c->interrupt();
}

std::size_t Pool::idle() const {
  support::Lock lock(impl_->mu);
  return impl_->idle.size();
}

std::expected<Answer, Failure> Pool::exchange(std::string_view request,
                                              Clock::time_point deadline, bool settle_message,
                                              const OnHead& on_head, bool after_stop,
                                              std::optional<Clock::duration> body_pause) {
  const auto stopped = [] { return Failure{std::string(kStopped), Delivery::NotDelivered}; };
  if (!after_stop && impl_->is_stopped()) return std::unexpected(stopped());
  try {
    // A kept connection that fails before any byte of the request left is replaced by a
    // new one: nothing was sent on it.
    std::optional<http::Connection> connection = impl_->take();
    for (;;) {
      const bool reused = connection.has_value();
      if (!reused) {
        auto opened = http::Connection::open(impl_->port, deadline);
        if (!opened) return std::unexpected(fault(opened.error(), Delivery::NotDelivered));
        connection.emplace(std::move(*opened));
      }
      auto written = connection->write(request, deadline);
      if (written) break;
      if (written.error().sent > 0) return std::unexpected(fault(written.error(), Delivery::PossiblyDelivered));
      if (!reused || written.error().timed_out)
        return std::unexpected(fault(written.error(), Delivery::NotDelivered));
      connection.reset();
    }

    // From here on the request may have been acted on: a stop ends the wait for its answer.
    if (!impl_->wait_on(&*connection, after_stop)) {
      Failure f = stopped();
      f.delivery = Delivery::PossiblyDelivered;
      return std::unexpected(std::move(f));
    }
    struct Waiting {
      Impl& pool;
      http::Connection* c;
      ~Waiting() { pool.done_waiting(c); }
    } waiting{*impl_, &*connection};

    // Not cleared first: only what a read put there is looked at.
    const auto buf = std::make_unique_for_overwrite<char[]>(kReadSize);
    http::AnswerParser parser(kBodyCap);
    auto read = [&]() -> std::expected<std::size_t, Failure> {
      // Once the head is in, a body that keeps coming is read to its end.
      if (body_pause && parser.head_done()) deadline = std::max(deadline, Clock::now() + *body_pause);
      auto n = connection->read_some(std::span<char>(buf.get(), kReadSize), deadline);
      if (!n) return std::unexpected(fault(n.error(), Delivery::PossiblyDelivered));
      // An interrupted read sees the end of the stream.
      if (*n == 0 && !after_stop && impl_->is_stopped())
        return std::unexpected(Failure{std::string(kStopped), Delivery::PossiblyDelivered});
      return *n;
    };
    while (!parser.head_done()) {
      auto n = read();
      if (!n) return std::unexpected(std::move(n.error()));
      auto fed = *n ? parser.feed(std::string_view(buf.get(), *n)) : parser.feed_end();
      if (!fed) {
        if (parser.head_done()) return std::unexpected(body_fault(parser, fed.error()));
        return std::unexpected(Failure{std::move(fed.error())});
      }
    }
    if (on_head) on_head(parser.header("Mcp-Session-Id"));

    const std::uint16_t status = parser.status();
    std::optional<AnswerScan> scan;
    if (settle_message && status >= 200 && status <= 299) scan.emplace();
    std::optional<std::size_t> settled;
    if (scan) settled = scan->settled(parser.body());
    while (!parser.done() && !settled) {
      auto n = read();
      if (!n) {
        if (n.error().reason != kNoAnswer) n.error().reason = unreadable(n.error().reason);
        return std::unexpected(std::move(n.error()));
      }
      auto fed = *n ? parser.feed(std::string_view(buf.get(), *n)) : parser.feed_end();
      if (!fed) return std::unexpected(body_fault(parser, fed.error()));
      if (scan) settled = scan->settled(parser.body());
    }
    std::string_view body = parser.body();
    if (settled) body = body.substr(0, *settled);
    Answer answer{status, support::unicode::lossy_utf8(body),
                  status == 503 && parser.header(kNotRunHeader).has_value(),
                  settled ? scan->take() : std::nullopt};
    // Only a connection whose answer was read to its end can carry the next request.
    if (parser.done() && parser.keep_alive()) {
      impl_->done_waiting(&*connection);
      impl_->give_back(std::move(*connection));
    }
    return answer;
  } catch (const std::exception& e) {
    return std::unexpected(Failure{e.what()});
  }
}

}  // namespace lorimet::proxy::wire
