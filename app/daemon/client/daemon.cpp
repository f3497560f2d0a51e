#include "app/daemon/client/daemon.hpp"

#include <fmt/format.h>

#include "app/daemon/client/http.hpp"
#include "app/daemon/client/lines.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::daemon::client {

namespace {

namespace json = support::json;
using http::Clock;

// The client's messages, side by side.
constexpr std::string_view kNoPort = "the endpoint file names no port";
constexpr std::string_view kNoToken = "the endpoint file carries no token";
constexpr std::string_view kNoAnswer = "the daemon did not answer in time";
constexpr std::string_view kRejected = "the daemon rejected the token; it may have been restarted";
constexpr std::string_view kStopping = "the daemon was stopping";
// The header of a stopping daemon's refusal of a request it did not run.
constexpr std::string_view kNotRun = "lorimet-not-run";

std::string cannot_build(std::string_view why) {
  return fmt::format("cannot build the request: {}", why);
}
std::string unreachable(std::uint16_t port, std::string_view why) {
  return fmt::format("cannot reach the daemon on port {}: {}", port, why);
}
std::string unreadable(std::string_view why) {
  return fmt::format("the answer could not be read: {}", why);
}
std::string not_json(std::uint16_t status, std::string_view why, std::string_view body) {
  return fmt::format("the daemon answered HTTP {} with something that is not JSON ({}): {}", status,
                     why, body);
}
std::string refused(std::uint16_t status) {
  return fmt::format("the daemon answered HTTP {}", http::status_text(status));
}
std::string broke(std::string_view why) { return fmt::format("the stream broke: {}", why); }

constexpr std::size_t kShownChars = 200;
constexpr std::size_t kReadSize = 64 * 1024;

// A token character of a request line's method.
bool method_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// Visible ASCII: what a path or a token may hold without opening a way to smuggle a header.
bool visible(unsigned char c) { return c > 0x20 && c < 0x7f; }

// The first byte of `text` outside `ok`, described for the "cannot build" message.
template <class Ok>
std::optional<std::string> first_bad(std::string_view what, std::string_view text, Ok ok) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!ok(c)) return fmt::format("invalid byte 0x{:02x} in the {} at offset {}", c, what, i);
  }
  return std::nullopt;
}

// `limit` from now; a limit too far away to represent is no deadline at all.
http::Deadline after(std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return std::nullopt;
  return now + limit;
}

// A sent request whose answer's head has arrived.
struct Sent {
  http::Connection connection;
  http::AnswerParser parser;
  // A fault met in the bytes after the head (such as a length over the cap), read with it.
  std::optional<std::string> body_fault;
};

// What became of a request that failed before the head of its answer was in.
struct Fate {
  bool unsent = false;      // no byte of it left: the daemon cannot have seen it
  bool unanswered = false;  // some of it left, and no answer came: it may have been carried out
  bool timed_out = false;   // unanswered, as the deadline passed
};

// Connects, sends `req` and reads until the head of the answer is in, all before `deadline`.
// `fate`, when given, learns what became of a request that failed.
std::expected<Sent, std::string> send(std::uint16_t port, const Request& req,
                                      http::Deadline deadline,
                                      std::optional<std::uint64_t> body_limit, std::string& buf,
                                      Fate* fate = nullptr, int stop_fd = -1) {
  Fate ignored;
  Fate& told = fate ? *fate : ignored;
  auto fail = [&](const http::Failure& f) {
    return f.timed_out ? std::string(kNoAnswer) : unreachable(port, f.text);
  };
  auto connection = http::Connection::open(port, deadline);
  if (!connection) {
    told.unsent = !connection.error().timed_out;
    return std::unexpected(fail(connection.error()));
  }
  connection->stop_on(stop_fd);
  if (auto w = connection->write(req.wire(), deadline); !w) {
    told.unsent = w.error().sent == 0 && !w.error().timed_out;
    told.unanswered = w.error().sent > 0;
    told.timed_out = told.unanswered && w.error().timed_out;
    return std::unexpected(fail(w.error()));
  }
  http::AnswerParser parser(body_limit);
  while (!parser.head_done()) {
    auto n = connection->read_some(buf, deadline);
    if (!n) {
      told.unanswered = true;
      told.timed_out = n.error().timed_out;
      return std::unexpected(fail(n.error()));
    }
    auto fed = *n ? parser.feed(std::string_view(buf.data(), *n)) : parser.feed_end();
    if (!fed) {
      if (parser.head_done())
        return Sent{std::move(*connection), std::move(parser), std::move(fed.error())};
      told.unanswered = true;
      return std::unexpected(unreachable(port, fed.error()));
    }
  }
  return Sent{std::move(*connection), std::move(parser), std::nullopt};
}

}  // namespace

std::string Daemon::too_large_for_command() {
  return fmt::format(
      "the answer is larger than the {} MiB a command reads; ask for less: a `--limit`, or a key "
      "prefix",
      kBodyCap >> 20);
}

std::string Daemon::too_large_for_tool() {
  return fmt::format(
      "the answer is larger than the {} MiB a Lorimet client reads; ask for less: a `limit`, or a "
      "`prefix`",
      kBodyCap >> 20);
}

std::string Request::wire() const {
  // The address is ours ("http://127.0.0.1:P/..."): the host runs up to the path.
  const std::string_view rest = std::string_view(url).substr(std::string_view("http://").size());
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view target = slash == std::string_view::npos ? "/" : rest.substr(slash);
  std::string out = fmt::format("{} {} HTTP/1.1\r\nhost: {}\r\n", method, target, host);
  for (const auto& [name, value] : headers)
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  if (method != "GET" || !body.empty())
    fmt::format_to(std::back_inserter(out), "content-length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

std::expected<Daemon, std::string> Daemon::create(const persist::lock::Endpoint& endpoint) {
  if (!endpoint.port) return std::unexpected(std::string(kNoPort));
  if (!endpoint.token) return std::unexpected(std::string(kNoToken));
  return Daemon(*endpoint.port, *endpoint.token);
}

std::expected<Request, std::string> Daemon::request(std::string_view method, std::string_view path,
                                                    std::string body) const {
  if (method.empty()) return std::unexpected(cannot_build("an empty method"));
  if (auto bad = first_bad("method", method, method_char))
    return std::unexpected(cannot_build(*bad));
  if (!path.starts_with('/'))
    return std::unexpected(cannot_build("the path does not begin with \"/\""));
  if (auto bad = first_bad("path", path, visible)) return std::unexpected(cannot_build(*bad));
  if (auto bad = first_bad("token", token_, visible)) return std::unexpected(cannot_build(*bad));
  Request req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
  req.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + token_}};
  req.body = std::move(body);
  return req;
}

std::expected<Answer, std::string> Daemon::post(std::string_view path,
                                                const json::Value& value) const {
  return post_within(path, value, kPostLimit);
}

std::expected<Answer, std::string> Daemon::post_within(std::string_view path,
                                                       const json::Value& value,
                                                       std::chrono::milliseconds limit) const {
  auto posted = exchange(path, value, limit, false);
  if (!posted) return std::unexpected(std::move(posted.error().text));
  return std::move(*posted);
}

std::expected<Answer, std::string> Daemon::post_all_within(std::string_view path,
                                                           const json::Value& value,
                                                           std::chrono::milliseconds limit) const {
  auto posted = exchange(path, value, limit, true);
  if (!posted) return std::unexpected(std::move(posted.error().text));
  return std::move(*posted);
}

std::expected<Answer, Daemon::Failed> Daemon::post_telling(std::string_view path,
                                                           const json::Value& value,
                                                           std::chrono::milliseconds limit) const {
  return exchange(path, value, limit, false);
}

std::expected<Answer, Daemon::Failed> Daemon::exchange(std::string_view path, const json::Value& value,
                                                       std::chrono::milliseconds limit,
                                                       bool whole) const {
  auto failed = [](std::string text, bool unsent = false) {
    return std::unexpected(Failed{std::move(text), unsent, false});
  };
  // The request went out and its answer broke off: it may have been carried out.
  auto unheard = [](std::string text, bool timed_out) {
    return std::unexpected(Failed{std::move(text), false, false, true, timed_out});
  };
  try {
    auto req = request("POST", path, json::compact(value));
    if (!req) return failed(std::move(req.error()));
    std::string buf(kReadSize, '\0');
    const http::Deadline deadline = after(limit);
    Fate fate;
    auto sent = send(port_, *req, deadline, kBodyCap, buf, &fate);
    if (!sent && fate.unanswered) return unheard(std::move(sent.error()), fate.timed_out);
    if (!sent) return failed(std::move(sent.error()), fate.unsent);
    auto& [connection, parser, body_fault] = *sent;
    if (parser.status() == 503 && parser.header(kNotRun))
      return std::unexpected(Failed{std::string(kStopping), true, true});
    if (parser.over_limit()) return failed(Daemon::too_large_for_command());
    if (body_fault) return unheard(unreadable(*body_fault), false);
    // Unless the limit covers the whole exchange, the body has no overall deadline (a slow but
    // steady answer is waited for); a gap of `limit` without a byte is a failure.
    while (!parser.done()) {
      auto n = connection.read_some(buf, whole ? deadline : after(limit));
      if (!n && whole && n.error().timed_out) return unheard(std::string(kNoAnswer), true);
      if (!n)
        return unheard(
            unreadable(n.error().timed_out ? fmt::format("nothing arrived for {} ms", limit.count())
                                           : n.error().text),
            n.error().timed_out);
      auto fed = *n ? parser.feed(std::string_view(buf.data(), *n)) : parser.feed_end();
      if (!fed && parser.over_limit()) return failed(Daemon::too_large_for_command());
      if (!fed) return unheard(unreadable(fed.error()), false);
    }
    const std::uint16_t status = parser.status();
    if (status == 401) return failed(std::string(kRejected));
    const std::string& body = parser.body();
    auto parsed = support::json_read::parse(body);
    if (!parsed) {
      // Each character takes at most four bytes, so the first 200 lie within 800 bytes.
      namespace uni = support::unicode;
      const std::string shown = uni::lossy_utf8(std::string_view(body).substr(0, 4 * kShownChars));
      return failed(not_json(status, parsed.error().text(), uni::cut_scalars(shown, kShownChars)));
    }
    return Answer{status, std::move(*parsed)};
  } catch (const std::exception& e) {
    return failed(unreadable(e.what()));
  }
}

std::expected<void, std::string> Daemon::stream_lines(std::string_view path,
                                                      const LineHandler& handler,
                                                      int stop_fd) const {
  try {
    auto req = request("GET", path, {});
    if (!req) return std::unexpected(std::move(req.error()));
    std::string buf(kReadSize, '\0');
    auto sent = send(port_, *req, after(kPostLimit), std::nullopt, buf, nullptr, stop_fd);
    if (!sent) return std::unexpected(std::move(sent.error()));
    auto& [connection, parser, body_fault] = *sent;
    if (parser.status() < 200 || parser.status() > 299)
      return std::unexpected(refused(parser.status()));

    LineBuffer lines;
    auto on_line = [&](std::string_view raw) {
      std::string text = support::unicode::lossy_utf8(raw);
      if (text.empty()) return true;
      auto value = support::json_read::parse(text);
      if (!value) return true;
      return handler(text, *value);
    };
    std::expected<void, std::string> fed;
    if (body_fault) fed = std::unexpected(std::move(*body_fault));
    for (;;) {
      // Whatever body bytes the last read brought (the first come with the head), also those
      // that arrived before the fault that ends the stream.
      std::string& body = parser.body();
      if (!body.empty()) {
        auto go_on = lines.push(body, on_line);
        body.clear();
        if (!go_on) return std::unexpected(broke(go_on.error()));
        if (!*go_on) return {};
      }
      if (!fed) return std::unexpected(broke(fed.error()));
      if (parser.done()) return {};
      auto n = connection.read_some(buf, std::nullopt);
      if (!n) return std::unexpected(broke(n.error().text));
      fed = *n ? parser.feed(std::string_view(buf.data(), *n)) : parser.feed_end();
    }
  } catch (const std::exception& e) {
    return std::unexpected(broke(e.what()));
  }
}

}  // namespace lorimet::daemon::client
