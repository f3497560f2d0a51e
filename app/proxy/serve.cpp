#include "app/proxy/serve.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "app/proxy/threads.hpp"
#include "support/diag.hpp"
#include "support/fs.hpp"
#include "support/os_error.hpp"

namespace lorimet::proxy {

namespace {

using mcp::jsonrpc::Request;

// One writer for the whole output: each answer goes out as one line, whole.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}

  void line(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mu_);
    if (broken_) return;
    if (const int err = support::fs::write_all(fd_, text); err != 0) {
      // The client stopped reading; what is left to say cannot reach it.
      broken_ = true;
      support::diag::event(support::diag::Level::Debug, "lorimet::proxy",
                           fmt::format("cannot write an answer: {}", support::os_error_text(err)));
    }
  }

  bool broken() const {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  int fd_;
  mutable std::mutex mu_;
  bool broken_ = false;
};

}  // namespace

std::expected<void, ServeFailure> serve_lines(mcp::ServerSession& session, int in, int out,
                                              const LineServer& options) {
  Writer writer(out);
  Threads calls;  // the concurrent requests

  auto handle = [&](std::string_view text) {
    auto message = mcp::jsonrpc::decode(text);
    if (!message) {
      if (message.error().answer)
        writer.line(mcp::jsonrpc::encode_error(message.error().answer->id,
                                               message.error().answer->error));
      return;
    }
    const auto* request = std::get_if<Request>(&*message);
    if (request != nullptr && options.concurrent && options.concurrent(*request)) {
      auto owned = std::make_shared<mcp::jsonrpc::Message>(std::move(*message));
      const bool started = calls.start([&session, &writer, owned] {
        if (auto answer = session.receive(*owned)) writer.line(std::move(*answer));
      });
      if (!started)
        writer.line(mcp::jsonrpc::encode_error(
            std::get<Request>(*owned).id,
            mcp::jsonrpc::internal_error("cannot start a thread for the request")));
      return;
    }
    if (auto answer = session.receive(*message)) writer.line(std::move(*answer));
  };

  std::optional<ServeFailure> failure;
  std::string buffer;
  bool skipping = false;  // inside a line that grew too long
  char chunk[65536];
  for (;;) {
    if (writer.broken()) break;
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = ServeFailure{ServeFailure::Kind::Stopped,
                             fmt::format("cannot read standard input: {}",
                                         support::os_error_text(errno))};
      break;
    }
    if (n == 0) break;
    std::size_t start = 0;
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t nl = got.find('\n', start);
      if (nl == std::string_view::npos) {
        if (!skipping) buffer.append(got.substr(start));
        if (buffer.size() > kMaxLine) {
          buffer.clear();
          buffer.shrink_to_fit();
          skipping = true;
        }
        break;
      }
      if (skipping) {
        skipping = false;
        writer.line(mcp::jsonrpc::encode_error(
            std::nullopt, mcp::jsonrpc::parse_error("the message is longer than 64 MiB")));
      } else {
        buffer.append(got.substr(start, nl - start));
        if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
        if (buffer.find_first_not_of(" \t") != std::string::npos) handle(buffer);
        buffer.clear();
      }
      start = nl + 1;
    }
  }
  // A last message without its line feed still counts.
  if (!failure && !skipping && buffer.find_first_not_of(" \t\r") != std::string::npos)
    handle(buffer);

  if (options.on_input_end) options.on_input_end();
  calls.join_all();

  if (!session.initialized())
    return std::unexpected(ServeFailure{
        ServeFailure::Kind::NotEstablished,
        failure ? failure->reason
                : std::string("the client closed its input before `initialize`")});
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<void, std::string> serve_stdio(Proxy proxy, int in, int out) {
  auto slot = proxy.upstream();
  const Proxy work = proxy;  // shares the acceptance runs and the kept claims
  mcp::ServerSession session(std::make_shared<ProxyServer>(std::move(proxy)));
  LineServer options;
  options.concurrent = [](const Request& r) { return r.method == "tools/call"; };
  options.on_input_end = [&slot, &work] {
    slot->stop();
    work.stop_local_work();
  };
  auto served = serve_lines(session, in, out, options);

  if (auto held = slot->held()) {
    support::diag::event(support::diag::Level::Debug, "lorimet::proxy",
                         "closing the upstream session");
    held->close();
  }
  if (served) return {};
  if (served.error().kind == ServeFailure::Kind::NotEstablished)
    return std::unexpected(fmt::format("cannot start the MCP proxy: {}", served.error().reason));
  return std::unexpected(
      fmt::format("the MCP proxy stopped with an error: {}", served.error().reason));
}

}  // namespace lorimet::proxy
