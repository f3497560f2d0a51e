// Feeds arbitrary bytes, one message per line, to a protocol session over a small server, and
// the whole input to a stateless answer. Every line that decodes as a request must get exactly
// one answer, with its id, that reads back as JSON; nothing else may be answered except a
// refusal of a malformed request. Each line is also decoded both ways (member by member, and
// as a whole value first), which must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <memory>
#include <string_view>
#include <variant>

#include "app/mcp/server_session.hpp"
#include "support/json_read.hpp"

namespace {

namespace mcp = lorimet::mcp;
namespace rpc = lorimet::mcp::jsonrpc;

class Server : public mcp::Server {
 public:
  mcp::ServerInfo get_info() const override {
    mcp::ServerInfo info;
    info.name = "fuzz";
    info.version = "1";
    info.capabilities = mcp::Value{{"tools", mcp::Value::object()}};
    info.instructions = "none";
    return info;
  }
  std::optional<mcp::Answer> handle_request(const rpc::Request& request,
                                            const mcp::RequestContext&) override {
    if (request.method == "echo") return request.params.value_or(nullptr);
    if (request.method == "throw") throw std::runtime_error("thrown");
    if (request.method == "fail") return std::unexpected(rpc::invalid_params("failed"));
    return std::nullopt;
  }
};

// The member-by-member reading of a message object must agree with reading the whole value
// first: the same message, or the same refusal, and a parse error exactly when the text is not
// JSON.
std::string outcome(const std::expected<rpc::Message, rpc::Refusal>& m) {
  if (m) return rpc::encode(*m);
  if (!m.error().answer) return "drop";
  return std::to_string(m.error().answer->error.code) + " " +
         (m.error().answer->id ? lorimet::support::json::compact(m.error().answer->id->value())
                               : "null");
}

void check_decoders(std::string_view line) {
  auto message = rpc::decode(line);
  auto value = lorimet::support::json_read::parse(line);
  if (!value) {
    if (message || !message.error().answer ||
        message.error().answer->error.code != rpc::code::parse_error)
      std::abort();
    return;
  }
  if (outcome(message) != outcome(rpc::decode_value(std::move(*value)))) std::abort();
}

void check(std::string_view line, const std::optional<std::string>& answer) {
  check_decoders(line);
  auto message = rpc::decode(line);
  if (message && std::holds_alternative<rpc::Request>(*message)) {
    if (!answer) std::abort();
    auto v = lorimet::support::json_read::parse(*answer);
    if (!v || (*v)["id"] != std::get<rpc::Request>(*message).id.value()) std::abort();
    if (v->contains("result") == v->contains("error")) std::abort();
  } else if (message) {
    if (answer) std::abort();
  } else if (answer.has_value() != message.error().answer.has_value()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto server = std::make_shared<Server>();
  mcp::ServerSession session(server);
  std::string_view rest = input;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    check(line, session.receive(line));
  }
  check(input, mcp::ServerSession::stateless(*server, input));
  return 0;
}
