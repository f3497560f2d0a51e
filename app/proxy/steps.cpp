// The local steps around a forwarded tool call: the work only the caller's own machine can
// do (git follow, source hashes, the acceptance run before `done`, lease keeping after a
// claim, the fact check of the answer). Proxy::call_tool runs them in its fixed order; the
// steps themselves are in local_steps.hpp, shared with `lorimet call`.
#include <exception>
#include <utility>

#include "app/mcp/server.hpp"
#include "app/proxy/local_steps.hpp"
#include "app/proxy/leases.hpp"
#include "app/proxy/proxy.hpp"
#include "app/tools/session.hpp"

namespace lorimet::proxy {

namespace {

using support::json::Value;

constexpr std::string_view kStoppingRun = "the MCP proxy is stopping";

Value* arguments_of(Value& request) {
  if (!request.is_object()) return nullptr;
  auto it = request.find("arguments");
  return it == request.end() || !it->is_object() ? nullptr : &*it;
}

const Value* arguments_of(const Value& request) {
  if (!request.is_object()) return nullptr;
  auto it = request.find("arguments");
  return it == request.end() || !it->is_object() ? nullptr : &*it;
}

}  // namespace

// Not done by this proxy yet: following the repository's HEAD.
void Proxy::follow() const {}

void Proxy::hash_sources(Value& request) const {
  if (Value* arguments = arguments_of(request))
    add_source_hashes("lorimet_put", *arguments, root_, *hasher_);
}

std::expected<void, std::string> Proxy::prepare_acceptance(Value& request) const {
  Value* arguments = arguments_of(request);
  if (arguments == nullptr) return {};
  auto done = pending_done("lorimet_task", *arguments, namespace_value_);
  if (!done) return {};

  Value lookup = Value::object();
  lookup["key"] = done->key;
  if (auto branch = arguments->find("branch"); branch != arguments->end())
    lookup["branch"] = *branch;
  Value params = Value::object();
  params["name"] = "lorimet_get";
  params["arguments"] = std::move(lookup);
  auto answer = with_retry(
      [&params](const std::shared_ptr<Upstream>& session) { return session->call_tool(params); });
  if (!answer) return std::unexpected(std::move(answer.error().message));
  auto record = task_record(*answer);
  if (!record) return {};

  // This call has a thread of its own, so a long command holds up no other call. A proxy that
  // stops kills the command's process group; the done is then not sent.
  plans::Prepared prepared;
  try {
    prepared = plans::prepare_done(root_, done->id, *record, runs_);
  } catch (const std::exception& e) {
    return std::unexpected(acceptance_run_failed(e.what()));
  }
  if (runs_->stopped()) return std::unexpected(acceptance_run_failed(kStoppingRun));
  if (auto refused = apply_prepared(std::move(prepared), *arguments))
    return std::unexpected(std::move(*refused));
  return {};
}

void Proxy::keep_claimed(const Value& request, const Value& result) const {
  const Value* arguments = arguments_of(request);
  if (arguments == nullptr) return;
  if (auto claim = kept_claim("lorimet_task", *arguments, result)) keep_alive(*claim);
}

void Proxy::keep_alive(const Claim& claim) const {
  // The renewal's own copy of the proxy shares the session slot and the connector; it holds
  // no handle on the kept claims, which own the renewal threads.
  Proxy renewer = *this;
  renewer.kept_.reset();
  kept_->keep(claim, [renewer = std::move(renewer)](const Value& params) -> std::optional<Value> {
    auto answer = renewer.with_retry(
        [&params](const std::shared_ptr<Upstream>& session) { return session->call_tool(params); });
    if (!answer) return std::nullopt;
    return std::move(*answer);
  });
}

mcp::Result Proxy::check_facts(Value result) const {
  const std::string client_name =
      client().value_or(std::string(tools::dispatch::kUnknownClient));
  FactCheck found = check_answer(result, root_, *hasher_, client_name, namespace_value_);
  if (!found.content) return result;
  // Sent before the answer, without a retry: a report that cannot go changes nothing.
  if (auto session = current()) (*session)->report(*found.report);
  return mcp::tool_result(*found.content, false);
}

void Proxy::stop_local_work() const {
  runs_->stop();
  kept_->stop();
}

}  // namespace lorimet::proxy
