// The only translation unit of the daemon client that sees Asio and Beast.
#include "app/daemon/client/http.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "support/os_error.hpp"

namespace lorimet::daemon::client::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// System errors read like every other OS failure of the program; the libraries' own
// conditions (end of file, a malformed answer) keep their own words.
std::string describe(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return support::os_error_text(ec.value());
  return ec.message();
}

}  // namespace

// --- Connection ---------------------------------------------------------------------------

struct Connection::Impl {
  asio::io_context io{1};
  tcp::socket socket{io};
  // Taken to close the socket and by interrupt(), which may run on another thread.
  std::mutex closing;

  // Starts one asynchronous operation through `start`, then runs it on this thread until it
  // completes or the deadline passes. On the deadline the socket is closed, which aborts the
  // operation; its handler still runs here before this returns, so nothing is left pending.
  template <class Start>
  std::expected<std::size_t, Failure> run(Deadline deadline, Start start) {
    std::optional<error_code> result;
    std::size_t transferred = 0;
    start([&](const error_code& ec, std::size_t n) {
      result = ec;
      transferred = n;
    });
    io.restart();
    if (deadline)
      io.run_until(*deadline);
    else
      io.run();
    if (!result) {
      error_code ignored;
      {
        std::lock_guard lock(closing);
        socket.close(ignored);
      }
      io.restart();
      io.run();
      return std::unexpected(Failure{true, {}, transferred});
    }
    if (*result) return std::unexpected(Failure{false, describe(*result), transferred});
    return transferred;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, Failure> Connection::open(std::uint16_t port, Deadline deadline) {
  try {
    auto impl = std::make_unique<Impl>();
    const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    auto done = impl->run(deadline, [&](auto handler) {
      impl->socket.async_connect(to, [handler](const error_code& ec) mutable { handler(ec, 0); });
    });
    if (!done) return std::unexpected(std::move(done.error()));
    error_code ignored;
    impl->socket.set_option(tcp::no_delay(true), ignored);
    return Connection(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(Failure{false, e.what()});
  }
}

std::expected<void, Failure> Connection::write(std::string_view bytes, Deadline deadline) {
  try {
    auto done = impl_->run(deadline, [&](auto handler) {
      asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), handler);
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(Failure{false, e.what()});
  }
}

std::expected<std::size_t, Failure> Connection::read_some(std::span<char> into, Deadline deadline) {
  try {
    std::optional<bool> at_end;
    auto done = impl_->run(deadline, [&](auto handler) {
      impl_->socket.async_read_some(
          asio::buffer(into.data(), into.size()),
          [handler, &at_end](const error_code& ec, std::size_t n) mutable {
            // The peer's orderly end is no failure here: the
            // answer's framing decides whether it came too early.
            at_end = ec == asio::error::eof;
            handler(*at_end ? error_code{} : ec, n);
          });
    });
    if (done && at_end && *at_end) return std::size_t{0};
    return done;
  } catch (const std::exception& e) {
    return std::unexpected(Failure{false, e.what()});
  }
}

void Connection::interrupt() noexcept {
  std::lock_guard lock(impl_->closing);
  if (impl_->socket.is_open()) ::shutdown(impl_->socket.native_handle(), SHUT_RDWR);
}

bool Connection::reusable() {
  if (!impl_->socket.is_open()) return false;
  char byte;
  const ssize_t n = ::recv(impl_->socket.native_handle(), &byte, 1,
                           MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// --- AnswerParser -------------------------------------------------------------------------

namespace {

// A body that appends what arrives to a string the owner may empty at any time. Unlike
// Beast's string body it reserves nothing for a announced length, so a lying
// content-length cannot make it allocate.
struct AppendBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

struct AnswerParser::Impl {
  bhttp::response_parser<AppendBody> parser;
  std::string pending;  // bytes fed but not yet taken by the parser (an unfinished head)
  bool ended = false;

  // Gives `bytes` to the parser until it has taken all it can; returns how many it took.
  std::expected<std::size_t, std::string> put(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && !parser.is_done()) {
      error_code ec;
      const std::size_t n =
          parser.put(asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      // Beast loses the error of a too long content-length when it goes on eagerly into the
      // body in the same call; parsing the head alone keeps it.
      if (parser.is_header_done()) parser.eager(true);
      if (ec == bhttp::error::need_more) break;
      if (ec) return std::unexpected(describe(ec));
      if (n == 0) break;
    }
    return used;
  }
};

AnswerParser::AnswerParser(std::optional<std::uint64_t> body_limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->parser.eager(false);  // until the head is done, see Impl::put
  impl_->parser.header_limit(64 * 1024);
  // No limit is the largest one: Beast 1.74 compares a content-length with an empty limit as
  // if the limit were below every number.
  impl_->parser.body_limit(body_limit.value_or(std::numeric_limits<std::uint64_t>::max()));
}
AnswerParser::AnswerParser(AnswerParser&&) noexcept = default;
AnswerParser& AnswerParser::operator=(AnswerParser&&) noexcept = default;
AnswerParser::~AnswerParser() = default;

std::expected<void, std::string> AnswerParser::feed(std::string_view bytes) {
  try {
    Impl& m = *impl_;
    if (m.parser.is_done()) return {};
    if (m.pending.empty()) {
      // The common case: parse straight from the caller's bytes, keep only what is left.
      auto used = m.put(bytes);
      if (!used) return std::unexpected(std::move(used.error()));
      if (!m.parser.is_done()) m.pending.assign(bytes.substr(*used));
      return {};
    }
    m.pending.append(bytes);
    auto used = m.put(m.pending);
    if (!used) return std::unexpected(std::move(used.error()));
    if (m.parser.is_done())
      m.pending.clear();
    else
      m.pending.erase(0, *used);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> AnswerParser::feed_end() {
  try {
    Impl& m = *impl_;
    if (m.parser.is_done()) return {};
    if (!m.parser.got_some() && m.pending.empty())
      return std::unexpected(describe(bhttp::error::end_of_stream));
    error_code ec;
    if (!m.parser.got_some()) {
      ec = bhttp::error::partial_message;
    } else {
      m.parser.put_eof(ec);
    }
    if (!ec && !m.parser.is_done()) ec = bhttp::error::partial_message;
    if (ec) return std::unexpected(describe(ec));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool AnswerParser::head_done() const { return impl_->parser.is_header_done(); }
std::uint16_t AnswerParser::status() const {
  return static_cast<std::uint16_t>(impl_->parser.get().result_int());
}
bool AnswerParser::done() const { return impl_->parser.is_done(); }
std::string& AnswerParser::body() { return impl_->parser.get().body(); }

std::optional<std::string> AnswerParser::header(std::string_view name) const {
  const auto& fields = impl_->parser.get();
  const auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value().data(), it->value().size());
}

bool AnswerParser::keep_alive() const { return impl_->parser.keep_alive(); }

std::string status_text(unsigned code) {
  const bhttp::status s = bhttp::int_to_status(code);
  // Beast also names three codes that no standard registers (444, 499, 599).
  if (s == bhttp::status::unknown || s == bhttp::status::connection_closed_without_response ||
      s == bhttp::status::client_closed_request ||
      s == bhttp::status::network_connect_timeout_error)
    return fmt::format("{}", code);
  const auto reason = bhttp::obsolete_reason(s);
  return fmt::format("{} {}", code, std::string_view(reason.data(), reason.size()));
}

}  // namespace lorimet::daemon::client::http
