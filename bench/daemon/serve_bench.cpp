// The daemon's guarded round trip (daemon token, a route that does no store work) over
// persistent connections, 1 and 64 clients at once, measured in the same run against two bare
// Beast servers answering the same bytes: an asynchronous one built like the daemon's (one
// context per I/O thread, as many threads, coroutines), which shows what the guard and the
// daemon's plumbing cost; and a synchronous one with a thread per connection, the floor on
// this machine. p50 and p99 latency per request. Then the daemon's CPU use while idle for 10 s.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "bench/daemon/in_process.hpp"
#include "bench/daemon/latency.hpp"
#include "support/cores.hpp"

using namespace lorimet;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

// Requests per client in the single iteration of a point: with 64 clients that makes 128,000 timed
// round trips.
constexpr int kPerClient = 2000;

// Usable cores clamped to between 2 and 8, so one core still gets 2 I/O threads and 16 cores get
// 8.
std::size_t io_threads() { return std::clamp<std::size_t>(lorimet::support::usable_cores(), 2, 8); }

// ---- peer 1: a bare asynchronous Beast server, threaded like the daemon ----
class BareAsync {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, read back into port_. The accept
  // coroutine is spawned before any thread runs. Each work guard keeps its context's run() from
  // returning while it has no work.
  BareAsync() {
    for (std::size_t i = 0; i < io_threads(); ++i) ios_.push_back(std::make_unique<net::io_context>(1));
    acceptor_ = std::make_unique<net::ip::tcp::acceptor>(*ios_[0], net::ip::tcp::endpoint{net::ip::address_v4::loopback(), 0});
    port_ = acceptor_->local_endpoint().port();
    net::co_spawn(*ios_[0], accept(), net::detached);
    for (auto& io : ios_) {
      guards_.emplace_back(io->get_executor());
      // The contexts sit behind unique_ptr, so the reference each thread holds does not move.
      threads_.emplace_back([&io = *io] { io.run(); });
    }
  }
  // Stopping every context makes run() return despite the work guards, so the joins finish. The
  // acceptor goes before the contexts it was built on.
  ~BareAsync() {
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
    acceptor_.reset();
    guards_.clear();
    ios_.clear();
  }
  std::uint16_t port() const { return port_; }

 private:
  net::awaitable<void> accept() {
    // Connection n goes to context n % size: with 4 contexts the fifth connection lands on context
    // 0 again. Each session then runs on its socket's executor, so all of its I/O stays on that
    // one thread. An accept error ends the loop, and no further connections are taken.
    for (std::size_t n = 0;; ++n) {
      boost::system::error_code ec;
      net::ip::tcp::socket s(*ios_[n % ios_.size()]);
      co_await acceptor_->async_accept(s, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      s.set_option(net::ip::tcp::no_delay(true), ec);
      auto ex = s.get_executor();
      net::co_spawn(ex, session(std::move(s)), net::detached);
    }
  }
  // Answers every request with the same 200 "ok\n" that the daemon's test route sends, until a
  // read or write fails. buf lives across requests, so bytes already read for the next request are
  // kept.
  static net::awaitable<void> session(net::ip::tcp::socket s) {
    boost::beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      http::request<http::string_body> req;
      co_await http::async_read(s, buf, req, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "ok\n";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  std::vector<std::unique_ptr<net::io_context>> ios_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::unique_ptr<net::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// ---- peer 2: a bare synchronous Beast server, one thread per connection ----
class Bare {
 public:
  // One thread blocks in accept, and each accepted connection gets a thread of its own that serves
  // the same answer.
  Bare() : acceptor_(io_, {net::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept(); });
  }
  // Shutting the listening socket down makes the blocking accept fail, so the accept thread
  // returns. Session threads end only when their read fails, normally when the client closes, so
  // the last join waits for every client connection.
  ~Bare() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept() {
    for (;;) {
      boost::system::error_code ec;
      net::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      sessions_.emplace_back([s = std::move(s)]() mutable {
        boost::beast::flat_buffer buf;
        for (;;) {
          http::request<http::string_body> req;
          boost::system::error_code ec;
          http::read(s, buf, req, ec);
          if (ec) return;
          http::response<http::string_body> res{http::status::ok, 11};
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.body() = "ok\n";
          res.keep_alive(req.keep_alive());
          res.prepare_payload();
          http::write(s, res, ec);
          if (ec) return;
        }
      });
    }
  }
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

// ---- the daemon, with one route that answers at once ----
lorimet_bench::InProcessDaemon served() {
  // A fresh directory named after the process id with default options. The only route is cli,
  // which answers at once and does no store work.
  return lorimet_bench::InProcessDaemon(
      fs::temp_directory_path() / fmt::format("lorimet-serve-bench-{}", ::getpid()), {},
      [](const daemon::Services&) {
        daemon::Routes r;
        r.cli = [](daemon::Request&&, daemon::Respond respond) { respond(daemon::text(200, "ok\n")); };
        return r;
      });
}

// An empty POST carrying the bearer token. The bare servers never look at it, which is why they
// are given "x".
std::string request(std::string_view target, std::uint16_t port, std::string_view token) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                     "Content-Length: 0\r\n\r\n",
                     target, port, token);
}

// Reads one answer whose body is "ok\n" (the head ends with the blank line, then 3 bytes).
bool read_answer(int fd, std::string& buf) {
  // Depends on the body being exactly 3 bytes. If the blank line starts at offset 60, the answer
  // needs 67 bytes, and all 67 are erased; bytes past them stay in buf for the next answer.
  for (;;) {
    const auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos && buf.size() >= end + 4 + 3) {
      buf.erase(0, end + 4 + 3);
      return true;
    }
    char tmp[4096];
    const auto n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// Each client connects and builds its request before the clock starts. The shared_ptr keeps the
// Conn, and its open fd, alive as long as the callable. A short write or a failed read aborts the
// whole run.
void round_trips(benchmark::State& state, std::uint16_t port, const std::string& token) {
  const int clients = static_cast<int>(state.range(0));
  std::vector<double> all;
  for (auto _ : state) {
    all = lorimet_bench::timed_clients(state, clients, kPerClient, [&](int) {
      struct Conn {
        int fd = -1;
        std::string req, buf;
        ~Conn() { ::close(fd); }
      };
      auto conn = std::make_shared<Conn>();
      conn->fd = lorimet_bench::connect_loopback(port);
      conn->req = request("/cli", port, token);
      return [conn](int) {
        if (::write(conn->fd, conn->req.data(), conn->req.size()) != static_cast<ssize_t>(conn->req.size()))
          std::abort();
        if (!read_answer(conn->fd, conn->buf)) std::abort();
      };
    });
  }
  lorimet_bench::report(state, std::move(all));
}

void BM_Daemon(benchmark::State& state) {
  // Static, so one daemon serves both the 1- and 64-client points. It lives until the process
  // exits.
  static auto daemon = served();
  round_trips(state, daemon.port(), daemon.token());
}
void BM_BareBeastAsync(benchmark::State& state) {
  // Static like the daemon, so both of its points share one server and its threads.
  static BareAsync bare;
  round_trips(state, bare.port(), "x");
}
void BM_BareBeastSync(benchmark::State& state) {
  static Bare bare;
  round_trips(state, bare.port(), "x");
}

double cpu_seconds() {
  // User plus system CPU time of the whole process, in seconds. The microsecond fields are divided
  // by 1e6.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The whole process's CPU while only an idle daemon runs in it.
void BM_DaemonIdleCpu(benchmark::State& state) {
  auto daemon = served();
  for (auto _ : state) {
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // CPU seconds over the 10 s of wall time as a percentage: 0.05 s of CPU gives 0.5.
    state.counters["idle_cpu_percent"] = (cpu_seconds() - before) / 10.0 * 100.0;
  }
}

}  // namespace

// One iteration per point. The reported time is the manual time that timed_clients sets, from the
// first client's start until every client has joined.
BENCHMARK(BM_BareBeastAsync)->Arg(1)->Arg(64)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBeastSync)->Arg(1)->Arg(64)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Daemon)->Arg(1)->Arg(64)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// A single 10-second iteration reported in seconds. The idle percentage comes from the counter set
// inside the loop.
BENCHMARK(BM_DaemonIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
