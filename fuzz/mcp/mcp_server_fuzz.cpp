// Feeds arbitrary bytes, one message per line, to the MCP server object on a fresh in-memory
// store: identity adoption, tool calls, prompts. Every line that decodes as a request must get
// exactly one answer with its id that reads back as JSON, and the session's identity must stay
// within its limits whatever the client announced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <variant>

#include "app/mcp/server.hpp"
#include "app/persist/namespace.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mcp = lorimet::mcp;
  namespace rpc = lorimet::mcp::jsonrpc;
  namespace unicode = lorimet::support::unicode;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto session = mcp::Session::create(lorimet::core::db::Db::build("main"));
  mcp::ServerSession protocol(std::make_shared<mcp::LorimetServer>(session));
  std::string_view rest = input;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto answer = protocol.receive(line);
    auto message = rpc::decode(line);
    if (message && std::holds_alternative<rpc::Request>(*message)) {
      if (!answer) std::abort();
      auto v = lorimet::support::json_read::parse(*answer);
      if (!v || (*v)["id"] != std::get<rpc::Request>(*message).id.value()) std::abort();
    } else if (message && answer) {
      std::abort();
    }
  }
  if (lorimet::persist::namespace_::validate(session->namespace_())) std::abort();
  if (auto writer = session->writer(); writer && unicode::scalar_count(*writer) > 128) std::abort();
  if (unicode::scalar_count(session->who().second) > 64) std::abort();
  return 0;
}
