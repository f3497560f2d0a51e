// The one translation unit that uses Boost.Beast: keep it that way (each one costs ~25 s to
// compile, several minutes under ASan).
#include <utility>  // before Asio's awaitable.hpp, which needs it in Boost 1.74

#include "app/daemon/server.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

#include "support/os_error.hpp"

namespace lorimet::serve {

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
// being torn down.
struct Gate {
  std::mutex mutex;
  bool open = true;

  template <class Executor, class F>
  void post(const Executor& ex, F&& f) {
    std::lock_guard lk(mutex);
    if (open) net::post(ex, std::forward<F>(f));
  }
  void close() {
    std::lock_guard lk(mutex);
    open = false;
  }
};

}  // namespace

struct Server::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  net::strand<net::io_context::executor_type> accept_strand{io.get_executor()};
  net::steady_timer pause{accept_strand};
  Limits limits;
  std::uint16_t port = 0;
  Handler service;
  StopSignal stop;
  std::uint64_t stop_hook = 0;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::vector<std::thread> threads;

  std::atomic<std::size_t> connections{0};
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t answering = 0;   // requests read whose answer is not yet written
  bool accept_ended = false;
  bool finished = false;

  void answering_add(int d) {
    {
      std::lock_guard lk(mutex);
      answering += d;
    }
    if (d < 0) cv.notify_all();
  }

  awaitable<void> accept_loop();
  void accept_end() {
    error_code ignored;
    acceptor.close(ignored);
    {
      std::lock_guard lk(mutex);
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

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Server::Impl& server, tcp::socket socket)
      : server(server),
        stream(std::move(socket)),
        wake(stream.get_executor()) {}

  Server::Impl& server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  net::steady_timer wake;  // cancelled to wake the connection's coroutine
  bool peer_gone = false;  // set on the strand

  // Wakes the coroutine from any thread.
  std::function<void()> waker() {
    return [weak = weak_from_this(), gate = server.gate, ex = stream.get_executor()] {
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

  awaitable<void> run();
  awaitable<bool> write(Response response, bool keep_alive);
  awaitable<bool> write_stream(Response response);
  awaitable<void> refuse(unsigned status, std::string message) {
    error_code ec;
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(message);
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(server.limits.idle_timeout);
    co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
  }
};

awaitable<void> Connection::run() {
  const auto& limits = server.limits;
  for (;;) {
    error_code ec;
    // Wait for the first byte of the next request, for at most the idle time.
    if (buffer.size() == 0) {
      stream.expires_after(limits.idle_timeout);
      const auto n = co_await stream.async_read_some(
          buffer.prepare(4096), net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    stream.expires_after(limits.head_timeout);
    co_await http::async_read_header(stream, buffer, parser, net::redirect_error(use_awaitable, ec));
    if (ec == http::error::header_limit) {
      co_await refuse(431, fmt::format("the request head is larger than {} bytes\n", limits.header_bytes));
      co_return;
    }
    if (ec == http::error::body_limit) {  // a content-length over the limit is seen with the head
      co_await refuse(413, fmt::format("the request body is larger than {} bytes\n", limits.body_bytes));
      co_return;
    }
    if (ec) co_return;
    auto& head = parser.get();
    if (head[http::field::expect].size() && beast::iequals(head[http::field::expect], "100-continue") &&
        !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      stream.expires_after(limits.idle_timeout);
      co_await http::async_write(stream, cont, net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
    if (!parser.is_done()) {
      stream.expires_after(limits.idle_timeout);
      co_await http::async_read(stream, buffer, parser, net::redirect_error(use_awaitable, ec));
      if (ec == http::error::body_limit) {
        co_await refuse(413, fmt::format("the request body is larger than {} bytes\n", limits.body_bytes));
        co_return;
      }
      if (ec) co_return;
    }
    stream.expires_never();

    auto message = parser.release();
    const bool keep_alive = message.keep_alive();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());

    // The answer may come from any thread; it lands in `slot` and wakes this coroutine.
    struct Slot {
      std::mutex mutex;
      std::optional<Response> response;
    };
    auto slot = std::make_shared<Slot>();
    server.answering_add(1);
    {
      Respond respond([slot, wake = waker()](Response r) {
        {
          std::lock_guard lk(slot->mutex);
          slot->response = std::move(r);
        }
        wake();
      });
      try {
        server.service(std::move(request), respond);
      } catch (...) {
        respond(text(500, "the request failed\n"));
      }
    }
    std::optional<Response> response;
    for (;;) {
      {
        std::lock_guard lk(slot->mutex);
        if (slot->response) response = std::move(slot->response);
      }
      if (response) break;
      co_await sleep();
    }
    bool go_on;
    if (response->stream) {
      go_on = co_await write_stream(std::move(*response));
    } else {
      go_on = co_await write(std::move(*response), keep_alive);
    }
    server.answering_add(-1);
    if (!go_on || !keep_alive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void put_headers(http::fields& fields, const Headers& headers) {
  for (const auto& [name, value] : headers) fields.insert(bsv(name), bsv(value));
}

awaitable<bool> Connection::write(Response response, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(response.status);
  put_headers(res, response.headers);
  res.body() = std::move(response.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  error_code ec;
  stream.expires_after(server.limits.idle_timeout);
  co_await http::async_write(stream, res, net::redirect_error(use_awaitable, ec));
  stream.expires_never();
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
  stream.expires_after(server.limits.idle_timeout);
  co_await http::async_write_header(stream, sr, net::redirect_error(use_awaitable, ec));
  if (ec) co_return false;

  auto body = std::move(response.stream);
  body->set_waker(waker());
  // A watcher that goes away is noticed at once: the socket turns readable (end of file). A
  // client that sends something instead is done with this answer too.
  stream.socket().async_wait(tcp::socket::wait_read,
                             [weak = weak_from_this()](const error_code& wec) {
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
      pulled = BodyStream::Pull::end;
    }
    if (pulled == BodyStream::Pull::end) break;
    if (pulled == BodyStream::Pull::wait) {
      co_await sleep();
      continue;
    }
    if (piece.empty()) continue;  // an empty chunk would end the body
    stream.expires_after(server.limits.idle_timeout);
    co_await net::async_write(stream, http::make_chunk(net::buffer(piece)),
                              net::redirect_error(use_awaitable, ec));
    if (ec) {
      ok = false;
      break;
    }
  }
  body.reset();  // the subscription goes with it, now rather than when the connection closes
  if (ok) {
    stream.expires_after(server.limits.idle_timeout);
    co_await net::async_write(stream, http::make_chunk_last(), net::redirect_error(use_awaitable, ec));
  }
  error_code ignored;
  stream.socket().cancel(ignored);
  stream.expires_never();
  co_return false;
}

awaitable<void> serve_connection(std::shared_ptr<Connection> c) {
  try {
    co_await c->run();
  } catch (...) {
  }
}

}  // namespace

awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    if (stop.fired()) break;
    if (connections.load() >= limits.max_connections) {
      // Full: look again after a pause (a closing connection does not wake this).
      error_code ec;
      pause.expires_after(limits.accept_pause);
      co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
      continue;
    }
    error_code ec;
    tcp::socket socket(net::make_strand(io));
    co_await acceptor.async_accept(socket, net::redirect_error(use_awaitable, ec));
    if (stop.fired()) break;
    if (ec) {
      if (out_of_resources(ec)) {
        // Retrying at once would spin: the descriptor or memory a retry needs is not there.
        error_code ignored;
        pause.expires_after(limits.accept_pause);
        co_await pause.async_wait(net::redirect_error(use_awaitable, ignored));
      }
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ++connections;
    auto c = std::make_shared<Connection>(*this, std::move(socket));
    auto ex = c->stream.get_executor();
    net::co_spawn(ex, serve_connection(std::move(c)), [this](std::exception_ptr) { --connections; });
  }
  accept_end();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { finish(std::chrono::milliseconds(0)); }

std::expected<std::unique_ptr<Server>, std::string> Server::listen(std::uint16_t port,
                                                                   Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  error_code ec;
  const tcp::endpoint at(net::ip::address_v4::loopback(), port);
  auto fail = [&] { return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, reason(ec))); };
  impl->acceptor.open(at.protocol(), ec);
  if (ec) return fail();
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail();
  impl->acceptor.bind(at, ec);
  if (ec) return fail();
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail();
  const auto bound = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(fmt::format("cannot read the port that was bound: {}", reason(ec)));
  impl->port = bound.port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::connections() const { return impl_->connections.load(); }

void Server::start(Handler service, StopSignal stop) {
  auto& s = *impl_;
  s.service = std::move(service);
  s.stop = stop;
  s.stop_hook = stop.on_fire([gate = s.gate, &s] {
    gate->post(s.accept_strand, [&s] {
      error_code ignored;
      s.acceptor.cancel(ignored);
      s.pause.cancel();
    });
  });
  net::co_spawn(s.accept_strand, s.accept_loop(), net::detached);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, s.limits.io_threads); ++i)
    s.threads.emplace_back([&s] {
      for (;;) {
        try {
          s.io.run();
          return;
        } catch (...) {
          // A handler that threw: the work it held is lost, the thread goes on.
        }
      }
    });
}

void Server::wait_accepting_ended() {
  auto& s = *impl_;
  std::unique_lock lk(s.mutex);
  if (s.threads.empty()) return;
  s.cv.wait(lk, [&] { return s.accept_ended; });
}

void Server::finish(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  {
    std::unique_lock lk(s.mutex);
    if (s.finished) return;
    s.finished = true;
    if (grace.count() > 0) s.cv.wait_for(lk, grace, [&] { return s.answering == 0; });
  }
  if (s.stop_hook) s.stop.forget(s.stop_hook);
  s.gate->close();
  s.io.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  // Connections still open go with their coroutines when the context is destroyed.
}

}  // namespace lorimet::serve
