// Reads arbitrary bytes as the body of a /cli request. Whatever reads as a Call, written in the
// command runner's form and read again, gives an equal Call; whatever does not gives a message
// that says where the reader stopped. (A command that cannot be sent, an importance past the
// 32-bit range, is skipped: it reads as an infinity that is written as null.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/daemon/cli_route.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = lorimet::support::json;
  using lorimet::daemon::run_cli;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = run_cli::read(text);
  if (!call) {
    if (call.error().line == 0 || call.error().text().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  if (lorimet::cli::unsendable(call->command)) return 0;
  json::Value v = json::Value::object();
  v["branch"] = call->branch;
  v["command"] = call->command.to_json();
  v["namespace"] = call->namespace_ ? json::Value(*call->namespace_) : json::Value();
  auto back = run_cli::read(json::compact(v));
  if (!back || *back != *call) std::abort();
  return 0;
}
