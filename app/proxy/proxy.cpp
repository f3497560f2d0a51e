#include "app/proxy/proxy.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "app/mcp/prompts.hpp"
#include "app/mcp/server.hpp"
#include "app/persist/namespace.hpp"
#include "app/tools/dispatch.hpp"
#include "app/tools/errors.hpp"
#include "support/diag.hpp"
#include "support/unicode.hpp"

namespace lorimet::proxy {

namespace {

using mcp::jsonrpc::ErrorObject;
using support::json::Value;

constexpr std::string_view kStopping = "the MCP proxy is stopping";

ErrorObject internal(std::string message) {
  ErrorObject e;
  e.code = mcp::jsonrpc::code::internal_error;
  e.message = std::move(message);
  return e;
}

Value wrapped(std::string_view name, Value value) {
  Value out = Value::object();
  out[name] = std::move(value);
  return out;
}

const Value* member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::shared_ptr<Upstream>, std::string> UpstreamSlot::current(
    const std::function<std::expected<std::unique_ptr<Upstream>, std::string>()>& connect) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !connecting_ || stopping_; });
  if (stopping_) return std::unexpected(std::string(kStopping));
  if (session_) return session_;
  connecting_ = true;
  lock.unlock();
  std::expected<std::unique_ptr<Upstream>, std::string> made =
      std::unexpected(std::string("the connector failed"));
  try {
    made = connect();
  } catch (const std::exception& e) {
    made = std::unexpected(std::string(e.what()));
  } catch (...) {
  }
  lock.lock();
  connecting_ = false;
  cv_.notify_all();
  if (!made) return std::unexpected(std::move(made.error()));
  session_ = std::shared_ptr<Upstream>(std::move(*made));
  return session_;
}

std::shared_ptr<Upstream> UpstreamSlot::held() const {
  std::lock_guard lock(mu_);
  return session_;
}

void UpstreamSlot::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

bool UpstreamSlot::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

Proxy Proxy::make(Connector connector, std::string namespace_) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd.clear();
  std::filesystem::path root = cwd;
  if (!cwd.empty())
    if (auto repo = namespace_::repository_root(cwd)) root = *repo;
  return make_at(std::move(connector), std::move(namespace_), std::move(root));
}

Proxy Proxy::make_at(Connector connector, std::string namespace_, std::filesystem::path root) {
  Proxy p;
  p.upstream_ = std::make_shared<UpstreamSlot>();
  p.connector_ = std::make_shared<const Connector>(std::move(connector));
  p.namespace_value_ = std::move(namespace_);
  p.client_ = std::make_shared<ClientName>();
  p.session_ = tools::dispatch::new_session_id();
  p.root_ = std::move(root);
  p.hasher_ = std::make_shared<facts::Hasher>();
  p.kept_ = std::make_shared<Kept>();
  return p;
}

Hello Proxy::hello() const {
  Hello h;
  h.namespace_ = namespace_value_;
  h.client = client();
  h.session = session_;
  return h;
}

void Proxy::set_client(std::string_view name) {
  std::string trimmed = support::unicode::trim_white_space(name);
  if (trimmed.empty()) return;
  std::lock_guard lock(client_->mu);
  client_->name = std::move(trimmed);
}

std::optional<std::string> Proxy::client() const {
  std::lock_guard lock(client_->mu);
  return client_->name;
}

std::expected<Value, ErrorObject> Proxy::call_tool(const Value& params) const {
  auto session = upstream_->current([this] {
    support::diag::event(support::diag::Level::Debug, "lorimet::proxy",
                         "connecting to the Lorimet daemon");
    return (*connector_)(hello());
  });
  if (!session) {
    if (session.error() == kStopping) return std::unexpected(internal(session.error()));
    return std::unexpected(internal(fmt::format(
        "the Lorimet daemon could not be started: {}. Run `lorimet doctor` to see the state "
        "of the data directory.",
        session.error())));
  }
  auto answered = (*session)->call_tool(params);
  if (!answered) return std::unexpected(as_mcp_error(answered.error()));
  return std::move(*answered);
}

std::string_view negotiated(std::string_view settled) {
  for (auto version : mcp::kProtocolVersions)
    if (version == settled && version < std::string_view("2026-07-28")) return version;
  return mcp::kDefaultVersion;
}

mcp::ServerInfo ProxyServer::get_info() const { return mcp::server_info(proxy_.namespace_()); }

std::optional<mcp::Answer> ProxyServer::handle_request(const mcp::jsonrpc::Request& request,
                                                       const mcp::RequestContext& context) {
  const std::string& method = request.method;
  static const Value no_params = Value::object();
  const Value& params =
      request.params && request.params->is_object() ? *request.params : no_params;

  if (method == "initialize") {
    if (const Value* info = member(params, "clientInfo"))
      if (const Value* name = member(*info, "name"); name && name->is_string())
        proxy_.set_client(name->get_ref<const std::string&>());
    return mcp::initialize_result(get_info(), negotiated(context.protocol_version));
  }
  if (method == "tools/list") return wrapped("tools", mcp::tool_list());
  if (method == "prompts/list") return wrapped("prompts", prompts::list());
  if (method == "resources/list") return wrapped("resources", Value::array());
  if (method == "resources/templates/list") return wrapped("resourceTemplates", Value::array());
  if (method == "completion/complete")
    return wrapped("completion", wrapped("values", Value::array()));
  // What the session answers by itself; every other method is unknown here, and the error
  // names the method alone.
  if (method == "ping" || method == "server/discover") return std::nullopt;
  if (method != "prompts/get" && method != "tools/call") {
    ErrorObject unknown;
    unknown.code = mcp::jsonrpc::code::method_not_found;
    unknown.message = method;
    return std::unexpected(std::move(unknown));
  }

  if (request.params && !request.params->is_object())
    return std::unexpected(mcp::jsonrpc::params_not_object(method));
  if (method == "tools/call") {
    auto answered = proxy_.call_tool(params);
    if (!answered) return std::unexpected(std::move(answered.error()));
    return std::move(*answered);
  }
  const Value* name = member(params, "name");
  if (name == nullptr || !name->is_string())
    return std::unexpected(mcp::jsonrpc::invalid_params(
        tools::dispatch::required("name", "a string").text()));
  const Value* arguments = member(params, "arguments");
  auto got = prompts::get(name->get_ref<const std::string&>(),
                          arguments && !arguments->is_null() ? arguments : nullptr,
                          proxy_.namespace_());
  if (!got) return std::unexpected(mcp::jsonrpc::invalid_params(std::move(got.error())));
  return std::move(*got);
}

}  // namespace lorimet::proxy
