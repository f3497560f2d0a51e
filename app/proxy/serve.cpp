#include "app/proxy/serve.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/mcp/stdio.hpp"
#include "support/diag.hpp"
#include "support/owned_fd.hpp"

namespace lorimet::proxy {

namespace {

// Watches the output once the input has ended, while the calls read before its end finish: a
// client that has gone altogether (its end of the pipe or socket closed) reads no answer, so
// `on_gone` runs once, at once. An output that cannot tell (a file, a terminal that stays) is
// never taken for gone. The watch ends, its thread joined, when this goes.
class GoneWatch {
 public:
  GoneWatch(int output, std::function<void()> on_gone) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_) return;  // without a way to end it, no watch: the calls end by their limits
    try {
      thread_ = std::thread([this, output, on_gone = std::move(on_gone)] {
        // No event asked for: a pipe whose reader closed reports POLLERR, a socket whose peer
        // closed POLLHUP, whatever is asked.
        pollfd fds[2] = {{output, 0, 0}, {wake_.get(), POLLIN, 0}};
        for (;;) {
          const int ready = ::poll(fds, 2, -1);
          if (ready < 0 && errno == EINTR) continue;
          if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) return;
          if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
            on_gone();
            return;
          }
        }
      });
    } catch (...) {
      // No thread to be had: the calls end by their own limits all the same.
    }
  }
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;
  ~GoneWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  support::OwnedFd wake_;
  std::thread thread_;
};

}  // namespace

std::expected<void, std::string> serve_stdio(Proxy proxy, int in, int out) {
  auto slot = proxy.upstream();
  const Proxy work = proxy;  // shares the acceptance runs and the kept claims
  // Ends what the client asked for at once: waits for a connect or an answer, acceptance runs
  // and lease keeping. Run when the client has gone, and once every call has been answered.
  const auto stop = [&slot, &work] {
    slot->stop();
    work.stop_local_work();
  };
  std::optional<GoneWatch> gone;
  mcp::StdioOptions options;
  options.input = in;
  options.output = out;
  options.workers = kCallsInFlight;
  options.concurrent = [](const mcp::jsonrpc::Request& r) { return r.method == "tools/call"; };
  // Every wait of a call gives up the turn to read first (support::turn), or watches the input.
  options.keep_turn = [](const mcp::jsonrpc::Request&) { return true; };
  // A client that sent its requests and closed its input still reads the answers: the calls
  // already read go on, each within the forwarding's own limits, unless the client has gone.
  options.on_input_end = [&gone, out, &stop] { gone.emplace(out, stop); };
  const mcp::StdioEnd ended =
      mcp::serve_lines(std::make_shared<ProxyServer>(std::move(proxy)), options);
  gone.reset();
  stop();

  if (auto held = slot->held()) {
    support::diag::event(support::diag::Level::Debug, "lorimet::proxy",
                         "closing the upstream session");
    held->close();
  }
  if (!ended.handshake)
    return std::unexpected(fmt::format(
        "cannot start the MCP proxy: {}",
        ended.failure.value_or("the client closed its input before `initialize`")));
  if (ended.failure)
    return std::unexpected(fmt::format("the MCP proxy stopped with an error: {}", *ended.failure));
  return {};
}

}  // namespace lorimet::proxy
