// The HTTP server on Boost.Beast. Beside app/daemon/client/http.cpp (the daemon client's side of
// the connection) it is the only unit that includes Beast: keep it that way (each one costs
// ~25 s to compile, several minutes under ASan).
#include <utility>  // before Asio's awaitable.hpp, which needs it in Boost 1.74

// Boost 1.74 enables co_await for clang only with <experimental/coroutine>, which libstdc++ does
// not have; clang's C++20 coroutines with <coroutine> work (the fuzz build uses clang).
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif

#include "app/daemon/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <list>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "app/daemon/log.hpp"
#include "support/cores.hpp"
#include "support/os_error.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::daemon {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using boost::system::error_code;

namespace {

std::string reason(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == net::error::get_system_category())
    return support::os_error_text(ec.value());
  return ec.message();
}

beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

// Lets threads outside the I/O threads (blocking jobs, publishers, the stop signal) hand work to
// a connection. Closed before the I/O threads stop, so nothing is posted into a context that is
// being torn down. Posts share the lock, so one poster that loses its core while holding it
// (a post may wake an I/O thread, which takes a while) holds up no other; closing waits for
// every post in flight.
struct Gate {
  support::SharedMutex mutex;
  bool open GUARDED_BY(mutex) = true;

  template <class Executor, class F>
  void post(const Executor& ex, F&& f) {
    support::SharedLock lk(mutex);
    if (open) net::post(ex, std::forward<F>(f));
  }
  void close() {
    support::WriteLock lk(mutex);
    open = false;
  }
};

// The most one send of an answer hands the kernel. A whole graph answer in one send keeps its
// I/O thread in the kernel for milliseconds while the other connections of that thread wait;
// in slices, the thread runs them between two.
constexpr std::size_t kSendSlice = 256 * 1024;

struct Connection;

// One I/O thread with its own context, so a connection's work never hops between threads. Its
// connections are listed for the sweeper, which closes those past their deadline (one timer per
// thread instead of one per read and write).
struct Worker {
  net::io_context io{1};
  net::steady_timer sweep{io};
  std::list<std::weak_ptr<Connection>> connections;
  std::thread thread;
  // Where the bytes a lingering connection still receives are thrown. Shared by the worker's
  // connections: every read into it completes on this one thread, and nothing reads it back.
  std::array<char, 16 * 1024> sink{};
};

}  // namespace

struct Server::Impl {
  std::vector<std::unique_ptr<Worker>> workers;  // workers[0] also accepts
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> pause;
  std::unique_ptr<net::steady_timer> drain;
  std::size_t next_worker = 0;
  Limits limits;
  std::chrono::milliseconds sweep_every{1000};
  std::uint16_t port = 0;
  Handler service;
  Screen screen;
  StopSignal stop;
  std::uint64_t stop_hook = 0;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  bool started = false;

  std::atomic<std::size_t> connections{0};
  // Connections not yet trusted, oldest first: the first to go when the table is full.
  support::Mutex table_mutex;
  std::list<std::weak_ptr<Connection>> untrusted GUARDED_BY(table_mutex);
  support::Mutex mutex;
  std::condition_variable cv;
  // Requests read whose answer is not yet written.
  std::size_t answering GUARDED_BY(mutex) = 0;
  bool accept_ended GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;
  std::condition_variable drained;
  bool draining GUARDED_BY(mutex) = false;  // finish() waits for answering to reach 0

  void answering_add(int d) {
    bool wake = false;
    {
      support::Lock lk(mutex);
      answering += d;
      wake = draining && answering == 0;
    }
    if (wake) drained.notify_all();
  }

  // Counts one request as being answered until it goes: its answer written, or the coroutine
  // that holds it unwound by a fault.
  struct Answering {
    Server::Impl& server;
    explicit Answering(Server::Impl& s) : server(s) { server.answering_add(1); }
    ~Answering() { server.answering_add(-1); }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;
  };

  awaitable<void> accept_loop();
  void sweep(Worker& w);
  void list_untrusted(const std::shared_ptr<Connection>& c);
  void unlist(Connection& c);
  // Closes the oldest connection not yet trusted (it stops counting at once); false when
  // there is none.
  bool evict_oldest_untrusted();
  static void uncount(Server::Impl& s, Connection& c);
  void accept_end() {
    error_code ignored;
    acceptor->close(ignored);
    {
      support::Lock lk(mutex);
      accept_ended = true;
    }
    cv.notify_all();
  }
};

namespace {

bool out_of_resources(const error_code& ec) {
  const int v = ec.value();
  return ec.category() == net::error::get_system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

using SteadyClock = std::chrono::steady_clock;

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Server::Impl& server, Worker& worker, tcp::socket socket)
      : server(server), worker(worker), socket(std::move(socket)), wake(worker.io) {}

  Server::Impl& server;
  Worker& worker;
  tcp::socket socket;
  beast::flat_buffer buffer;
  net::steady_timer wake;  // cancelled to wake the connection's coroutine
  bool peer_gone = false;
  // Past this instant the sweeper closes the connection; max while nothing is awaited from
  // the peer (a handler working, a stream waiting for events).
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  // While a request head is read: when the sweeper first saw part of it. The head time limit
  // counts from there (so from the first byte, give or take one sweep).
  bool reading_head = false;
  std::optional<SteadyClock::time_point> head_seen;
  // While an untrusted connection waits for a request: by when its request line must be in.
  std::optional<SteadyClock::time_point> line_by;
  // Whether a head of this connection has passed the screen.
  bool trusted = false;
  // A request has been read and no byte of its answer written yet: a fault now is answered 500.
  bool owes_answer = false;
  // While a body is read: its parser and when the reading began (for the minimum rate).
  const http::request_parser<http::string_body>* parsing = nullptr;
  SteadyClock::time_point body_began;
  std::list<std::weak_ptr<Connection>>::iterator listed;
  // In the server's count of open connections (an evicted one leaves it at once).
  std::atomic<bool> counted{true};
  // Its place among the untrusted connections (under the server's table_mutex).
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> untrusted_at;

  void within(std::chrono::milliseconds d) {
    const auto now = SteadyClock::now();
    deadline = d >= std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now)
                   ? SteadyClock::time_point::max()
                   : now + d;
  }
  void no_deadline() { deadline = SteadyClock::time_point::max(); }

  // Wakes the coroutine from any thread.
  std::function<void()> waker() {
    return [weak = weak_from_this(), gate = server.gate, ex = worker.io.get_executor()] {
      gate->post(ex, [weak] {
        if (auto self = weak.lock()) self->wake.cancel();
      });
    };
  }

  awaitable<void> sleep() {
    error_code ec;
    wake.expires_at(net::steady_timer::time_point::max());
    co_await wake.async_wait(net::redirect_error(use_awaitable, ec));
  }

  // Watches the socket while an answer is made: once the client has closed its end (or the
  // connection broke), `left` runs. A client that sends its next request meanwhile has not
  // gone, and is watched no more. Cancelled with the socket's other waits.
  void watch_for_leaving(std::function<void()> left) {
    socket.async_wait(tcp::socket::wait_read, [weak = weak_from_this(), left = std::move(left)](const error_code& ec) {
      if (ec == net::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self) return;
      char c;
      const ssize_t n = ::recv(self->socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return self->watch_for_leaving(left);
      left();
    });
  }

  awaitable<void> run();
  awaitable<void> linger();
  awaitable<bool> write(Response response, bool keep_alive);
  awaitable<bool> write_stream(Response response);
  awaitable<void> refuse(unsigned status, std::string message) {
    error_code ec;
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(message);
    res.keep_alive(false);
    res.prepare_payload();
    within(server.limits.idle_timeout);
    co_await http::async_write(socket, res, net::redirect_error(use_awaitable, ec));
  }
};

void put_headers(http::fields& fields, const Headers& headers) {
  for (const auto& [name, value] : headers) fields.insert(bsv(name), bsv(value));
}

}  // namespace

awaitable<void> Connection::run() {
  const auto& limits = server.limits;
  for (;;) {
    error_code ec;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    // Nothing at all for the idle time, or a head begun and not finished within the head time
    // limit, or (not trusted yet) no request line in time: the sweeper closes the connection.
    within(limits.idle_timeout);
    reading_head = true;
    head_seen.reset();
    if (buffer.size() > 0) head_seen = SteadyClock::now();
    if (!trusted) line_by = SteadyClock::now() + limits.request_line_timeout;
    co_await http::async_read_header(socket, buffer, parser, net::redirect_error(use_awaitable, ec));
    reading_head = false;
    line_by.reset();
    if (ec == http::error::header_limit) {
      co_await refuse(431, fmt::format("the request head is larger than {} bytes\n", limits.header_bytes));
      co_await linger();
      co_return;
    }
    // A body over the limit is not read; the request still goes to the service, which knows
    // what each path answers then (the guard's 413 for most). A content-length over the limit
    // is seen with the head, so a client waiting for 100-continue never sends the body.
    std::optional<std::string> body_fault;
    if (ec == http::error::body_limit) body_fault = too_large(limits.body_bytes);
    else if (ec) co_return;

    owes_answer = true;
    Request request;
    {
      const auto& head = parser.get();
      request.method = std::string(head.method_string());
      request.target = std::string(head.target());
      for (const auto& field : head)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }

    // The head is judged before any of the body is read: a refusal costs the daemon neither
    // the body's memory nor the time to receive it.
    std::shared_ptr<void> hold;
    if (server.screen) {
      Screened verdict;
      try {
        verdict = server.screen(request);
      } catch (...) {
        log_line(fmt::format("a request's head could not be judged: {}; it is answered 500",
                             exception_text(std::current_exception())));
        verdict.answer = text(500, "the request failed\n");
        verdict.trusted = false;
      }
      if (verdict.trusted && !trusted) {
        trusted = true;
        server.unlist(*this);
      }
      if (verdict.answer) {
        const bool whole = !body_fault && parser.is_done();
        const bool keep_alive = whole && parser.get().keep_alive() && verdict.answer->status < 400;
        bool written;
        {
          Server::Impl::Answering answering(server);
          written = co_await write(std::move(*verdict.answer), keep_alive);
        }
        if (written && keep_alive) continue;
        if (written && !whole) co_await linger();
        break;
      }
      hold = std::move(verdict.hold);
    }

    if (!body_fault && !parser.is_done() &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      within(limits.idle_timeout);
      co_await http::async_write(socket, cont, net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
    if (!body_fault && !parser.is_done()) {
      within(limits.idle_timeout);
      parsing = &parser;
      body_began = SteadyClock::now();
      co_await http::async_read(socket, buffer, parser, net::redirect_error(use_awaitable, ec));
      parsing = nullptr;
      if (ec == http::error::body_limit) body_fault = too_large(limits.body_bytes);
      else if (ec) co_return;
    }
    no_deadline();

    auto message = parser.release();
    // What is left of an unread body cannot be told from the next request: the connection ends.
    const bool keep_alive = !body_fault && message.keep_alive();
    if (body_fault) request.body_fault = std::move(body_fault);
    else request.body = std::move(message.body());

    // The answer may come from any thread; it lands in `slot`. Most answers come at once,
    // inside the call, and then nothing needs waking.
    struct Slot {
      support::Mutex mutex;
      std::optional<Response> response GUARDED_BY(mutex);
      bool sleeping GUARDED_BY(mutex) = false;
    };
    auto slot = std::make_shared<Slot>();
    std::optional<Server::Impl::Answering> answering(std::in_place, server);
    std::function<void()> left;
    {
      Respond respond([slot, wake = waker()](Response r) {
        bool sleeping;
        {
          support::Lock lk(slot->mutex);
          slot->response = std::move(r);
          sleeping = slot->sleeping;
        }
        if (sleeping) wake();
      });
      left = respond.leaver();
      try {
        server.service(std::move(request), respond);
      } catch (...) {
        log_line(fmt::format("a request failed: {}; it is answered 500",
                             exception_text(std::current_exception())));
        respond(text(500, "the request failed\n"));
      }
    }
    hold.reset();  // the service counts the request from here on
    std::optional<Response> response;
    bool watching = false;
    for (;;) {
      {
        support::Lock lk(slot->mutex);
        if (slot->response) response = std::move(slot->response);
        else slot->sleeping = true;  // a wake posted from now on lands after the wait begins
      }
      if (response) break;
      // An answer that takes a while is made for a client that may go away meanwhile: its end
      // is watched for, so that what the answer holds goes at once and nobody waits for it.
      if (!watching) {
        watching = true;
        watch_for_leaving(left);
      }
      co_await sleep();
    }
    if (watching) {
      error_code ignored;
      socket.cancel(ignored);
    }
    bool go_on;
    if (response->stream) {
      go_on = co_await write_stream(std::move(*response));
    } else {
      go_on = co_await write(std::move(*response), keep_alive);
    }
    answering.reset();
    if (!go_on) break;
    if (!keep_alive) {
      // A body left unread (over the limit) may still be arriving.
      if (body_fault) co_await linger();
      break;
    }
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> Connection::linger() {
  // The answer is out: say so, then take (and drop) what the client still sends for a moment,
  // so that closing with unread bytes does not reset the connection before it reads the answer.
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  buffer.consume(buffer.size());
  within(server.limits.linger);
  constexpr std::size_t kAtMost = 4 * 1024 * 1024;
  std::size_t taken = 0;
  while (taken < kAtMost) {
    const std::size_t n =
        co_await socket.async_read_some(net::buffer(worker.sink), net::redirect_error(use_awaitable, ec));
    if (ec) break;
    taken += n;
  }
  no_deadline();
}

awaitable<bool> Connection::write(Response response, bool keep_alive) {
  error_code ec;
  {
    http::response<http::string_body> res;
    res.version(11);
    res.result(response.status);
    put_headers(res, response.headers);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    http::response_serializer<http::string_body> sr{res};
    sr.limit(kSendSlice);
    owes_answer = false;
    // One deadline for the whole answer, however many slices it takes.
    within(server.limits.idle_timeout);
    co_await http::async_write(socket, sr, net::redirect_error(use_awaitable, ec));
    no_deadline();
  }
  // The body is freed: what held memory for it (the answer budget) lets go now.
  response.hold.reset();
  co_return !ec;
}

awaitable<bool> Connection::write_stream(Response response) {
  http::response<http::empty_body> res;
  res.version(11);
  res.result(response.status);
  put_headers(res, response.headers);
  res.chunked(true);
  // Whatever the client sends while the stream runs is not read, so the connection ends with it.
  res.keep_alive(false);
  http::response_serializer<http::empty_body> sr{res};
  error_code ec;
  owes_answer = false;
  within(server.limits.idle_timeout);
  co_await http::async_write_header(socket, sr, net::redirect_error(use_awaitable, ec));
  no_deadline();
  if (ec) co_return false;

  auto body = std::move(response.stream);
  body->set_waker(waker());
  // A watcher that goes away is noticed at once: the socket turns readable (end of file). A
  // client that sends something instead is done with this answer too.
  socket.async_wait(tcp::socket::wait_read, [weak = weak_from_this()](const error_code& wec) {
    if (wec == net::error::operation_aborted) return;
    if (auto self = weak.lock()) {
      self->peer_gone = true;
      self->wake.cancel();
    }
  });
  bool ok = true;
  for (;;) {
    if (peer_gone) {
      ok = false;
      break;
    }
    std::string piece;
    BodyStream::Pull pulled;
    try {
      pulled = body->pull(piece);
    } catch (...) {
      log_line(fmt::format("an event stream failed: {}; it ends here",
                           exception_text(std::current_exception())));
      pulled = BodyStream::Pull::end;
    }
    if (pulled == BodyStream::Pull::end) break;
    if (pulled == BodyStream::Pull::wait) {
      co_await sleep();
      continue;
    }
    if (piece.empty()) continue;  // an empty chunk would end the body
    within(server.limits.idle_timeout);
    co_await net::async_write(socket, http::make_chunk(net::buffer(piece)),
                              net::redirect_error(use_awaitable, ec));
    no_deadline();
    if (ec) {
      ok = false;
      break;
    }
  }
  body.reset();  // the subscription goes with it, now rather than when the connection closes
  if (ok) {
    within(server.limits.idle_timeout);
    co_await net::async_write(socket, http::make_chunk_last(), net::redirect_error(use_awaitable, ec));
    no_deadline();
  }
  error_code ignored;
  socket.cancel(ignored);
  co_return false;
}

namespace {

awaitable<void> serve_connection(std::shared_ptr<Connection> c) {
  // Runs on the connection's worker thread, as does everything that touches its list.
  c->worker.connections.push_front(c);
  c->listed = c->worker.connections.begin();
  if (c->server.screen) c->server.list_untrusted(c);
  else c->trusted = true;
  std::optional<std::string> failed;
  try {
    co_await c->run();
  } catch (...) {
    failed = exception_text(std::current_exception());
  }
  if (failed) {
    // Nothing the fault left half done may be looked at again (the parser was the coroutine's).
    c->parsing = nullptr;
    c->reading_head = false;
    c->line_by.reset();
    // A request read and not yet answered gets its 500 (no co_await inside a catch block).
    log_line(fmt::format("a connection failed: {}; {}", *failed,
                         c->owes_answer ? "its request is answered 500 and it is closed" : "it is closed"));
    if (c->owes_answer) {
      try {
        co_await c->refuse(500, "the request failed\n");
      } catch (...) {
        log_line(fmt::format("the 500 could not be sent either: {}",
                             exception_text(std::current_exception())));
      }
    }
  }
  c->server.unlist(*c);
  c->worker.connections.erase(c->listed);
  Server::Impl::uncount(c->server, *c);
}

}  // namespace

void Server::Impl::list_untrusted(const std::shared_ptr<Connection>& c) {
  support::Lock lk(table_mutex);
  untrusted.push_back(c);
  c->untrusted_at = std::prev(untrusted.end());
}

void Server::Impl::unlist(Connection& c) {
  support::Lock lk(table_mutex);
  if (c.untrusted_at) untrusted.erase(*c.untrusted_at);
  c.untrusted_at.reset();
}

void Server::Impl::uncount(Server::Impl& s, Connection& c) {
  if (c.counted.exchange(false)) --s.connections;
}

bool Server::Impl::evict_oldest_untrusted() {
  std::shared_ptr<Connection> victim;
  {
    support::Lock lk(table_mutex);
    while (!victim && !untrusted.empty()) {
      victim = untrusted.front().lock();
      if (victim) victim->untrusted_at.reset();
      untrusted.pop_front();
    }
  }
  if (!victim) return false;
  uncount(*this, *victim);
  // The socket belongs to its worker's thread: closed there, its pending read ends.
  gate->post(victim->worker.io.get_executor(), [victim] {
    error_code ignored;
    victim->socket.close(ignored);
  });
  return true;
}

namespace {

// Whether the start of a head holds a whole request line.
bool has_request_line(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view seen(static_cast<const char*>(data.data()), data.size());
  return seen.find('\n') != std::string_view::npos;
}

}  // namespace

void Server::Impl::sweep(Worker& w) {
  // Armed first, so that a fault below costs one sweep, never the sweeper.
  w.sweep.expires_after(sweep_every);
  w.sweep.async_wait([this, &w](const error_code& ec) {
    if (!ec) sweep(w);
  });
  const auto now = SteadyClock::now();
  for (auto& weak : w.connections) {
    auto c = weak.lock();
    if (!c) continue;
    bool late = c->deadline <= now;
    if (c->reading_head && c->buffer.size() > 0) {
      if (!c->head_seen) c->head_seen = now;
      late = late || now - *c->head_seen >= limits.head_timeout;
    }
    if (c->reading_head && c->line_by && now >= *c->line_by) {
      if (has_request_line(c->buffer)) c->line_by.reset();
      else late = true;
    }
    if (c->parsing && limits.body_min_rate > 0) {
      // Behind the minimum rate once the grace has passed: what has arrived would have been
      // enough for the time spent only if it were sent at body_min_rate after the grace.
      const auto received = static_cast<double>(c->parsing->get().body().size());
      const auto allowed = limits.body_grace + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(received / limits.body_min_rate));
      late = late || now - c->body_began > allowed;
    }
    if (late) {
      error_code ignored;
      c->socket.close(ignored);  // its pending read or write ends with an error
    }
  }
}

awaitable<void> Server::Impl::accept_loop() {
  // Once the stop signal fires, accepting goes on for stop_drain (the service refuses what
  // comes, unrun), so a client that found the port just before the stop is answered instead of
  // being reset in the listen queue; then the listener closes.
  std::optional<SteadyClock::time_point> drain_end;
  for (;;) {
    if (stop.fired()) {
      if (!drain_end) {
        drain_end = SteadyClock::now() + limits.stop_drain;
        drain->expires_at(*drain_end);
        drain->async_wait([this](const error_code& ec) {
          error_code ignored;
          if (!ec) acceptor->cancel(ignored);
        });
      }
      if (SteadyClock::now() >= *drain_end) break;
    }
    if (connections.load() >= limits.max_connections) {
      // Full. Once a new connection waits, the oldest untrusted one makes room for it; when
      // every one is trusted, look again after a pause (a closing connection does not wake this).
      error_code ec;
      co_await acceptor->async_wait(tcp::acceptor::wait_read, net::redirect_error(use_awaitable, ec));
      if (ec) continue;
      if (connections.load() >= limits.max_connections && !evict_oldest_untrusted()) {
        pause->expires_after(limits.accept_pause);
        co_await pause->async_wait(net::redirect_error(use_awaitable, ec));
        continue;
      }
    }
    Worker& w = *workers[next_worker++ % workers.size()];
    error_code ec;
    tcp::socket socket(w.io);
    co_await acceptor->async_accept(socket, net::redirect_error(use_awaitable, ec));
    if (ec == net::error::operation_aborted) continue;
    if (ec) {
      if (out_of_resources(ec)) {
        // Retrying at once would spin: the descriptor or memory a retry needs is not there,
        // unless an untrusted connection gives its descriptor up (closed on its own thread
        // in a moment).
        error_code ignored;
        pause->expires_after(evict_oldest_untrusted() ? std::chrono::milliseconds(1) : limits.accept_pause);
        co_await pause->async_wait(net::redirect_error(use_awaitable, ignored));
      }
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ++connections;
    auto c = std::make_shared<Connection>(*this, w, std::move(socket));
    net::co_spawn(w.io, serve_connection(c), [this, c](std::exception_ptr e) {
      // Only serve_connection's own bookkeeping can throw here (a failed allocation).
      if (e) log_line(fmt::format("a connection could not be served: {}; it is closed", exception_text(e)));
      uncount(*this, *c);
    });
  }
  accept_end();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { finish(std::chrono::milliseconds(0)); }

std::expected<std::unique_ptr<Server>, std::string> Server::listen(std::uint16_t port,
                                                                   Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->sweep_every = std::min({std::chrono::milliseconds(1000), limits.head_timeout, limits.idle_timeout,
                                limits.request_line_timeout, limits.body_grace, limits.linger});
  if (impl->sweep_every.count() <= 0) impl->sweep_every = std::chrono::milliseconds(1);
  std::size_t threads = limits.io_threads;
  if (threads == 0) threads = std::clamp<std::size_t>(support::usable_cores(), 2, 8);
  for (std::size_t i = 0; i < threads; ++i)
    impl->workers.push_back(std::make_unique<Worker>());
  auto& io0 = impl->workers[0]->io;
  impl->acceptor = std::make_unique<tcp::acceptor>(io0);
  impl->pause = std::make_unique<net::steady_timer>(io0);
  impl->drain = std::make_unique<net::steady_timer>(io0);
  error_code ec;
  const tcp::endpoint at(net::ip::address_v4::loopback(), port);
  auto fail = [&] { return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, reason(ec))); };
  impl->acceptor->open(at.protocol(), ec);
  if (ec) return fail();
  impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail();
  impl->acceptor->bind(at, ec);
  if (ec) return fail();
  impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail();
  const auto bound = impl->acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(fmt::format("cannot read the port that was bound: {}", reason(ec)));
  impl->port = bound.port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::connections() const { return impl_->connections.load(); }

void Server::start(Handler service, StopSignal stop, Screen screen) {
  auto& s = *impl_;
  s.service = std::move(service);
  s.screen = std::move(screen);
  s.stop = stop;
  s.started = true;
  auto& io0 = s.workers[0]->io;
  s.stop_hook = stop.on_fire([gate = s.gate, &s, ex = io0.get_executor()] {
    gate->post(ex, [&s] {
      error_code ignored;
      s.acceptor->cancel(ignored);
      s.pause->cancel();
    });
  });
  net::co_spawn(io0, s.accept_loop(), [&s](std::exception_ptr e) {
    if (!e) return;
    // Without its accept loop the daemon would leave every new client waiting: it stops instead
    // (the listener closes, so a client is refused at once and starts another daemon).
    log_line(fmt::format("the daemon stopped taking connections: {}; it stops", exception_text(e)));
    s.accept_end();
    s.stop.fire();
  });
  for (auto& w : s.workers) {
    Worker& worker = *w;
    s.sweep(worker);  // also keeps the context running while it has nothing else to do
    worker.thread = std::thread([&worker] {
      for (;;) {
        try {
          worker.io.run();
          return;
        } catch (...) {
          // A handler that threw: the work it held is lost, the thread goes on. The connection
          // coroutines catch their own faults, so what is lost here is a wake-up or a close; the
          // sweeper, which re-arms first, still closes a connection past its deadline.
          log_line(fmt::format("an I/O thread's handler failed: {}; the work it held is lost",
                               exception_text(std::current_exception())));
        }
      }
    });
  }
}

void Server::wait_accepting_ended() {
  auto& s = *impl_;
  support::Lock lk(s.mutex);
  if (!s.started) return;
  s.cv.wait(lk.held(), [&]() REQUIRES(s.mutex) { return s.accept_ended; });
}

void Server::finish(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  {
    support::Lock lk(s.mutex);
    if (s.finished) return;
    s.finished = true;
    s.draining = true;
    if (grace.count() > 0)
      s.drained.wait_for(lk.held(), grace, [&]() REQUIRES(s.mutex) { return s.answering == 0; });
  }
  if (s.stop_hook) s.stop.forget(s.stop_hook);
  s.gate->close();
  for (auto& w : s.workers) w->io.stop();
  for (auto& w : s.workers)
    if (w->thread.joinable()) w->thread.join();
  // What is still open goes with the contexts. The first one's goes first: the accept loop,
  // should it still be there, holds a socket of another context.
  s.pause.reset();
  s.drain.reset();
  s.acceptor.reset();
  for (auto& w : s.workers) w.reset();
}

}  // namespace lorimet::daemon
