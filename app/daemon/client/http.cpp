// The only translation unit of the daemon client that sees Beast (its answer parser).
#include "app/daemon/client/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "support/os_error.hpp"
#include "support/owned_fd.hpp"
#include "support/turn.hpp"

namespace lorimet::daemon::client::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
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

// A non-blocking socket driven by plain system calls: a write goes straight out and waits in
// poll() only when the socket is full; a read waits in poll() and takes what arrived. A
// loopback exchange thus costs a send, a poll and a receive, not an event loop's round.
struct Connection::Impl {
  // Changed only by the thread that owns the connection, under `closing`; that thread reads it
  // without the lock, interrupt() (from any thread) under it. Left out of the lock analysis,
  // which cannot tell the owner's reads from another thread's.
  support::OwnedFd fd;
  std::mutex closing;
  int stop_fd = -1;  // readable: every wait ends (stop_on)

  ~Impl() { close(); }

  void close() {
    std::lock_guard lock(closing);
    fd.reset();
  }

  enum class Waited { Ready, TimedOut, Stopped };
  // Waits until the socket is ready for `events`, the deadline passes or `stop_fd` turns
  // readable: Ready when ready (or in a state a system call on it will report).
  Waited wait(short events, Deadline deadline) const {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        // Rounded up, so a wait never ends just before the deadline and spins; one that has
        // passed still looks once.
        const auto ms = left <= Clock::duration::zero()
                            ? 0
                            : std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
      }
      // A thread holding a turn others wait for (the stdio reader's) keeps it while it waits
      // here, until there is input for the next holder.
      const int watched = support::turn::watched();
      // Unused entries hold -1, which poll skips.
      pollfd p[3] = {{fd.get(), events, 0}, {watched, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int ready = ::poll(p, 3, timeout);
      if (ready > 0 && p[2].revents != 0) return Waited::Stopped;
      if (ready > 0 && watched >= 0 && p[1].revents != 0) {
        support::turn::give_up();
        if (p[0].revents == 0) continue;
      }
      if (ready > 0) return Waited::Ready;
      if (ready < 0 && errno != EINTR) return Waited::Ready;  // the next call reports the fault
      if (ready == 0 && timeout == 0) return Waited::TimedOut;
    }
  }

  // A wait that did not end ready: the deadline passed (the socket is then closed, as a
  // timed-out connection is good for nothing), or the stop descriptor turned readable.
  Failure not_ready(Waited waited, std::size_t sent) {
    if (waited == Waited::Stopped) return Failure{false, "stopped", sent};
    return timed_out(sent);
  }

  // The deadline passed: the socket is closed, as a timed-out connection is good for nothing.
  Failure timed_out(std::size_t sent) {
    close();
    return Failure{true, {}, sent};
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, Failure> Connection::open(std::uint16_t port, Deadline deadline) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!impl->fd) return std::unexpected(Failure{false, support::os_error_text(errno)});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(impl->fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      // An interrupted connect goes on by itself, as one in progress does.
      if (errno != EINPROGRESS && errno != EINTR)
        return std::unexpected(Failure{false, support::os_error_text(errno)});
      if (const auto w = impl->wait(POLLOUT, deadline); w != Impl::Waited::Ready)
        return std::unexpected(impl->not_ready(w, 0));
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(impl->fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
      if (err != 0) return std::unexpected(Failure{false, support::os_error_text(err)});
    }
    const int one = 1;
    ::setsockopt(impl->fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Connection(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(Failure{false, e.what()});
  }
}

std::expected<void, Failure> Connection::write(std::string_view bytes, Deadline deadline) {
  Impl& m = *impl_;
  if (!m.fd) return std::unexpected(Failure{false, support::os_error_text(EBADF)});
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(m.fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(Failure{false, support::os_error_text(errno), sent});
    if (const auto w = m.wait(POLLOUT, deadline); w != Impl::Waited::Ready)
      return std::unexpected(m.not_ready(w, sent));
  }
  return {};
}

std::expected<std::size_t, Failure> Connection::read_some(std::span<char> into, Deadline deadline) {
  Impl& m = *impl_;
  if (!m.fd) return std::unexpected(Failure{false, support::os_error_text(EBADF)});
  if (into.empty()) return std::size_t{0};
  for (;;) {
    // An answer is nearly always awaited: waiting first spares a receive that finds nothing.
    if (const auto w = m.wait(POLLIN, deadline); w != Impl::Waited::Ready)
      return std::unexpected(m.not_ready(w, 0));
    // The peer's orderly end is no failure here (0 bytes): the answer's framing decides
    // whether it came too early.
    const ssize_t n = ::recv(m.fd.get(), into.data(), into.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(Failure{false, support::os_error_text(errno)});
  }
}

void Connection::stop_on(int fd) noexcept { impl_->stop_fd = fd; }

void Connection::interrupt() noexcept {
  std::lock_guard lock(impl_->closing);
  if (impl_->fd) ::shutdown(impl_->fd.get(), SHUT_RDWR);
}

bool Connection::reusable() {
  if (!impl_->fd) return false;
  char byte;
  const ssize_t n = ::recv(impl_->fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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
  bool over_limit = false;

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
      if (ec == bhttp::error::body_limit) over_limit = true;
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
bool AnswerParser::over_limit() const { return impl_->over_limit; }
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
