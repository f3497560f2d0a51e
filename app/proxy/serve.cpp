#include "app/proxy/serve.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "app/mcp/stdio.hpp"
#include "support/diag.hpp"

namespace lorimet::proxy {

std::expected<void, std::string> serve_stdio(Proxy proxy, int in, int out) {
  auto slot = proxy.upstream();
  const Proxy work = proxy;  // shares the acceptance runs and the kept claims
  mcp::StdioOptions options;
  options.input = in;
  options.output = out;
  options.workers = kCallsInFlight;
  options.concurrent = [](const mcp::jsonrpc::Request& r) { return r.method == "tools/call"; };
  // Every wait of a call gives up the turn to read first (support::turn), or watches the input.
  options.keep_turn = true;
  options.on_input_end = [&slot, &work] {
    slot->stop();
    work.stop_local_work();
  };
  const mcp::StdioEnd ended =
      mcp::serve_lines(std::make_shared<ProxyServer>(std::move(proxy)), options);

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
