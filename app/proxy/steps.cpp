// The client-side steps around a forwarded tool call: the work only the client's machine can
// do (git follow, source hashes, the acceptance run before `done`, lease keeping after a
// claim, the fact check of the answer). Proxy::call_tool runs them in its fixed order.
#include "app/proxy/proxy.hpp"

namespace lorimet::proxy {

using support::json::Value;

// Not done by this proxy yet: following the repository's HEAD.
void Proxy::follow() const {}

void Proxy::hash_sources(Value&) const {}

std::expected<void, std::string> Proxy::prepare_acceptance(Value&) const { return {}; }

void Proxy::keep_claimed(const Value&, const Value&) const {}

mcp::Result Proxy::check_facts(Value result) const { return result; }

}  // namespace lorimet::proxy
