#include "app/demo/agent.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/registry/registry.hpp"
#include "app/proxy/local_steps.hpp"

namespace lorimet::demo {

namespace {

using support::json::Value;

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The reason of a tool's error answer: the text of its first content element.
std::string reason_of(const Value& answer) {
  if (answer.contains("content")) {
    const Value& content = answer["content"];
    if (content.is_array() && content.size() > 0) {
      const Value& first = content[0];
      if (first.is_object() && first.contains("text") && first["text"].is_string())
        return first["text"].get<std::string>();
    }
  }
  return "no reason given";
}

}  // namespace

std::pair<std::string, std::string> default_pair(const std::vector<registry::Client>& registry) {
  std::vector<std::string> kept;
  for (const registry::Client& c : registry) {
    if (c.unverified || c.mcp_names.empty()) continue;
    kept.push_back(c.display);
    if (kept.size() == 2) break;
  }
  return {kept.size() > 0 ? kept[0] : "Agent A", kept.size() > 1 ? kept[1] : "Agent B"};
}

std::pair<std::string, std::string> default_pair() { return default_pair(registry::cached()); }

std::string mcp_name_for(std::string_view display, const std::vector<registry::Client>& registry) {
  for (const registry::Client& c : registry) {
    if (!same_ignoring_ascii_case(c.display, display)) continue;
    if (c.mcp_names.empty()) break;
    std::string name = c.mcp_names.front();
    while (!name.empty() && name.back() == '*') name.pop_back();
    return name;
  }
  return std::string(display);
}

std::string mcp_name_for(std::string_view display) {
  return mcp_name_for(display, registry::cached());
}

std::string session_for(std::string_view display) {
  return fmt::format("fake-{}-{}", mcp_name_for(display), ::getpid());
}

std::expected<FakeAgent, std::string> FakeAgent::connect(const persist::lock::Endpoint& endpoint,
                                                         std::string_view display,
                                                         std::string_view namespace_,
                                                         std::filesystem::path root) {
  proxy::Hello hello;
  hello.namespace_ = std::string(namespace_);
  hello.client = mcp_name_for(display);
  hello.session = session_for(display);
  auto upstream = proxy::Upstream::connect(endpoint, hello);
  if (!upstream) return std::unexpected(upstream.error().display());
  return FakeAgent(std::move(*upstream), std::string(display), std::string(namespace_),
                   std::move(root));
}

std::expected<Value, std::string> FakeAgent::call(std::string_view tool, Value arguments) {
  if (!arguments.is_object()) arguments = Value::object();
  proxy::add_source_hashes(tool, arguments, root_, *hasher_);
  auto answer = upstream_->call_tool(tool, std::move(arguments));
  if (!answer) return std::unexpected(answer.error().display());
  if (answer->is_object() && answer->contains("isError") && (*answer)["isError"].is_boolean() &&
      (*answer)["isError"].get<bool>())
    return std::unexpected(fmt::format("`{}` failed: {}", tool, reason_of(*answer)));
  Value content;
  if (answer->is_object() && answer->contains("structuredContent"))
    content = (*answer)["structuredContent"];
  const upkeep::facts::Checked checked = upkeep::facts::check(content, root_, *hasher_);
  if (!checked.checks.empty())
    upstream_->report(proxy::fact_report(mcp_name_for(display_), namespace_, checked));
  return content;
}

void FakeAgent::disconnect(FakeAgent agent) noexcept { agent.upstream_->close(); }

}  // namespace lorimet::demo
