#include "app/proxy/proxy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>
#include <utility>

#include "app/guard/secrets.hpp"
#include "app/mcp/prompts.hpp"
#include "app/mcp/server.hpp"
#include "app/persist/namespace.hpp"
#include "app/tools/session.hpp"
#include "app/tools/errors.hpp"
#include "app/tools/table.hpp"
#include "support/diag.hpp"
#include "support/fill.hpp"
#include "support/turn.hpp"
#include "support/unicode.hpp"

namespace lorimet::proxy {

namespace {

using mcp::jsonrpc::ErrorObject;
using support::json::find_member;
using support::json::Value;

constexpr std::string_view kStopping = "the MCP proxy is stopping";
// What a client is told when a forward fails for want of a daemon, side by side.
constexpr std::string_view kNotStarted =
    "the Lorimet daemon could not be started: {}. Run `lorimet doctor` to see the state of the "
    "data directory.";
constexpr std::string_view kNotRestarted =
    "the Lorimet daemon stopped and could not be restarted: {}. Run `lorimet doctor` to see the "
    "state of the data directory.";
constexpr std::string_view kStillUnreachable =
    "the Lorimet daemon stopped, was restarted, and still could not be reached: {}";
// A session opened anew that could not be put back on the client's branch: the branch, why.
constexpr std::string_view kNotPutBack = "the new session could not go back to branch `{}`: {}";
// The daemon refused to put it back: the branch, the daemon's reason, the branch it is on
// (twice).
constexpr std::string_view kLeftOn =
    "the Lorimet daemon stopped or forgot this session, and the new session could not go back "
    "to branch `{0}` ({1}): it is on `{2}` now, and calls without a `branch` argument work on "
    "`{2}`";

// The same two for the branch given with --branch, which no session has reached yet.
constexpr std::string_view kNotPutOn =
    "the new session could not be put on branch `{}` given with --branch: {}";
constexpr std::string_view kNotStartedOn =
    "the branch `{0}` given with --branch could not be checked out ({1}): this session is on "
    "`{2}`, and calls without a `branch` argument work on `{2}`";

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

// Whether a daemon's `result` reads as a tool result: an object with a `content` list of
// content blocks (objects with a text `type`; a text block with its `text`), and `isError` a
// boolean when given.
bool is_tool_result(const Value& result) {
  if (!result.is_object()) return false;
  const Value* content = find_member(result, "content");
  if (content == nullptr || !content->is_array()) return false;
  for (const Value& block : *content) {
    const Value* type = find_member(block, "type");
    if (type == nullptr || !type->is_string()) return false;
    if (*type == "text") {
      const Value* text = find_member(block, "text");
      if (text == nullptr || !text->is_string()) return false;
    }
  }
  const Value* flag = find_member(result, "isError");
  return flag == nullptr || flag->is_boolean() || flag->is_null();
}

bool is_error(const Value& result) {
  const Value* flag = find_member(result, "isError");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

Value* structured_object(Value& result) {
  if (!result.is_object()) return nullptr;
  auto it = result.find("structuredContent");
  return it == result.end() || !it->is_object() ? nullptr : &*it;
}

// Why the daemon refused a tool call, in its words: the `error` of the structured content.
std::string refusal(const Value& result) {
  const Value* content = find_member(result, "structuredContent");
  const Value* error = content != nullptr ? find_member(*content, "error") : nullptr;
  return error != nullptr && error->is_string() ? error->get<std::string>()
                                                : support::json::compact(result);
}

}  // namespace

std::expected<UpstreamSlot::Held, std::string> UpstreamSlot::read() {
  support::Lock lock(mu_);
  if (connecting()) {
    // The stdio reader's turn passes on before a wait for a connect, which may take seconds.
    lock.unlock();
    support::turn::give_up();
    lock.lock();
  }
  cv_.wait(lock.held(), [&]() REQUIRES(mu_) { return !writing_ || stopping_; });
  if (stopping_) return std::unexpected(std::string(kStopping));
  return held_;
}

UpstreamSlot::Connected UpstreamSlot::write(const Work& work) {
  support::Lock lock(mu_);
  if (connecting()) {
    // The stdio reader's turn passes on before a wait for a connect, which may take seconds.
    lock.unlock();
    support::turn::give_up();
    lock.lock();
  }
  cv_.wait(lock.held(), [&]() REQUIRES(mu_) { return !writing_ || stopping_; });
  if (stopping_) return std::unexpected(NoSession{std::string(kStopping)});
  writing_ = true;
  Held held = held_;
  lock.unlock();

  Connected out = std::unexpected(NoSession{"the connector failed"});
  try {
    out = work(held);
  } catch (const std::exception& e) {
    out = std::unexpected(NoSession{e.what()});
  } catch (...) {
  }

  lock.lock();
  writing_ = false;
  if (held.session != held_.session && held.session) {
    std::erase_if(made_, [](const auto& w) { return w.expired(); });
    made_.push_back(held.session);
    // The client quit while this connect ran: the session is kept only to be closed.
    if (stopping_) held.session->stop();
  }
  held_ = std::move(held);
  cv_.notify_all();
  if (stopping_ && out) return std::unexpected(NoSession{std::string(kStopping)});
  return out;
}

void UpstreamSlot::doubt(const std::shared_ptr<Upstream>& session) {
  support::Lock lock(mu_);
  if (session && held_.session == session) held_.doubtful = true;
}

std::shared_ptr<Upstream> UpstreamSlot::held() const {
  support::Lock lock(mu_);
  return held_.session;
}

void UpstreamSlot::stop() {
  support::Lock lock(mu_);
  stopping_ = true;
  for (const auto& made : made_)
    if (auto session = made.lock()) session->stop();
  cv_.notify_all();
}

bool UpstreamSlot::stopping() const {
  support::Lock lock(mu_);
  return stopping_;
}

Proxy Proxy::make(Connector connector, std::string namespace_,
                  std::uint64_t idle_timeout_seconds) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd.clear();
  std::filesystem::path root = cwd;
  if (!cwd.empty())
    if (auto repo = persist::namespace_::repository_root(cwd)) root = *repo;
  return make_at(std::move(connector), std::move(namespace_), std::move(root),
                 idle_timeout_seconds);
}

Proxy Proxy::make_at(Connector connector, std::string namespace_, std::filesystem::path root,
                     std::uint64_t idle_timeout_seconds) {
  Proxy p;
  p.upstream_ = std::make_shared<UpstreamSlot>();
  p.connector_ = std::make_shared<const Connector>(std::move(connector));
  p.namespace_value_ = std::move(namespace_);
  p.client_ = std::make_shared<ClientName>();
  p.session_ = tools::dispatch::new_session_id();
  p.root_ = std::move(root);
  p.hasher_ = std::make_shared<upkeep::facts::Hasher>();
  p.kept_ = std::make_shared<Leases>(idle_timeout_seconds);
  p.runs_ = std::make_shared<support::process::Stopper>();
  p.follow_ = std::make_shared<Follow>();
  p.place_ = std::make_shared<Place>();
  if (!p.root_.empty())
    if (auto repo = autopilot::git::Repo::open(p.root_)) {
      support::Lock lock(p.follow_->mu);  // nobody else sees it yet
      p.follow_->follower.emplace(std::move(*repo));
    }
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
  // It travels to the daemon as the session's writer and in fact reports: never a credential.
  trimmed = guard::secrets::client_name(trimmed);
  support::Lock lock(client_->mu);
  client_->name = std::move(trimmed);
}

std::optional<std::string> Proxy::client() const {
  support::Lock lock(client_->mu);
  return client_->name;
}

UpstreamSlot::Connected Proxy::connect_into(
    UpstreamSlot::Held& held, const std::optional<persist::lock::Endpoint>& refused) const {
  support::diag::event(support::diag::Level::Debug, "lorimet::proxy",
                       "connecting to the Lorimet daemon");
  support::turn::give_up();  // starting a daemon may take seconds
  auto made = (*connector_)(hello(), refused);
  if (!made)
    return std::unexpected(
        UpstreamSlot::NoSession{std::move(made.error().why), made.error().whole});
  if (auto back = put_back(**made); !back) {
    (*made)->close();
    return std::unexpected(UpstreamSlot::NoSession{std::move(back.error()), true});
  }
  held.session = std::shared_ptr<Upstream>(std::move(*made));
  held.doubtful = false;
  return held.session;
}

void Proxy::start_on(std::string branch) const {
  if (branch == kStartBranch) return;
  support::Lock lock(place_->mu);
  place_->branch = std::move(branch);
  place_->given = true;
}

std::expected<void, std::string> Proxy::put_back(Upstream& session) const {
  std::string branch;
  bool given = false;
  {
    support::Lock lock(place_->mu);
    if (!place_->branch || *place_->branch == kStartBranch) return {};
    branch = *place_->branch;
    given = place_->given;
  }
  const std::string_view unsent = given ? kNotPutOn : kNotPutBack;
  Value arguments = Value::object();
  arguments["name"] = branch;
  auto answer = session.call_tool("lorimet_checkout", std::move(arguments));
  if (!answer) return std::unexpected(support::fill(unsent, branch, answer.error().display()));
  if (!is_tool_result(*answer))
    return std::unexpected(support::fill(unsent, branch, support::json::compact(*answer)));
  if (!is_error(*answer)) {
    remember_branch(*answer);
    support::Lock lock(place_->mu);
    place_->given = false;
    return {};
  }
  // A checkout the daemon refused changed nothing: the session is where every session starts.
  support::Lock lock(place_->mu);
  place_->branch = std::string(kStartBranch);
  place_->given = false;
  place_->notices.push_back(
      support::fill(given ? kNotStartedOn : kLeftOn, branch, refusal(*answer), kStartBranch));
  return {};
}

void Proxy::remember_branch(const Value& result) const {
  if (!is_tool_result(result) || is_error(result)) return;
  const Value* content = find_member(result, "structuredContent");
  const Value* branch = content != nullptr ? find_member(*content, "current_branch") : nullptr;
  if (branch == nullptr || !branch->is_string()) return;
  support::Lock lock(place_->mu);
  place_->branch = branch->get<std::string>();
}

std::optional<std::string> Proxy::owed_notice() const {
  std::vector<std::string> notices;
  {
    support::Lock lock(place_->mu);
    notices.swap(place_->notices);
  }
  if (notices.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(notices, "; "));
}

void Proxy::tell(Value& result) const {
  Value* content = structured_object(result);
  if (content == nullptr) return;
  auto notice = owed_notice();
  if (!notice) return;
  (*content)["notice"] = std::move(*notice);
  // The text block is the structured content as compact JSON, as the daemon makes it.
  Value block = Value::object();
  block["type"] = "text";
  block["text"] = support::json::compact(*content);
  Value blocks = Value::array();
  blocks.push_back(std::move(block));
  result["content"] = std::move(blocks);
}

UpstreamSlot::Connected Proxy::current() const {
  auto seen = upstream_->read();
  if (!seen) return std::unexpected(UpstreamSlot::NoSession{std::move(seen.error())});
  if (seen->session && !seen->doubtful) return std::move(seen->session);
  return upstream_->write([this](UpstreamSlot::Held& held) -> UpstreamSlot::Connected {
    // Another call may have connected while this one waited for the lock.
    if (held.session && !held.doubtful) return held.session;
    return connect_into(held);
  });
}

UpstreamSlot::Connected Proxy::reconnect(
    const std::optional<persist::lock::Endpoint>& refused) const {
  // No DELETE for the old session: calls in flight may still be using it.
  return upstream_->write(
      [this, &refused](UpstreamSlot::Held& held) { return connect_into(held, refused); });
}

std::expected<Value, ErrorObject> Proxy::with_retry(const Operation& operation,
                                                     bool reads) const {
  auto attempt = [&](const std::shared_ptr<Upstream>& session)
      -> std::expected<Value, UpstreamError> {
    try {
      return operation(session);
    } catch (const std::exception& e) {
      return std::unexpected(UpstreamError::Unexpected{e.what()});
    }
  };
  auto stopping = [&] { return upstream_->stopping(); };
  auto stopped = [] { return std::unexpected(internal(std::string(kStopping))); };
  // No session to send on: the proxy stopping says so; a daemon that could not be reached or
  // started is told in `text`; a session made whose branch could not be set, or a stopping
  // daemon's refusal that no other daemon took over, says just that.
  auto unconnected = [&](const UpstreamSlot::NoSession& no, std::string_view text) {
    if (no.why == kStopping) return stopped();
    return std::unexpected(internal(no.whole ? no.why : fmt::format(fmt::runtime(text), no.why)));
  };

  // A failure after the message may have reached the daemon: a write says it may be done.
  auto told = [&](ErrorObject error, const UpstreamError& why) {
    if (why.unanswered() && !reads) error.message = may_have_run(std::move(error.message));
    return std::unexpected(std::move(error));
  };

  auto session = current();
  if (!session) return unconnected(session.error(), kNotStarted);
  auto first = attempt(*session);
  if (first) return std::move(*first);
  if (stopping()) return stopped();
  // Only a message the daemon surely did not act on is sent again: a put, a fork or a task
  // change that may have been applied must not be applied twice. A read whose connection
  // ended unanswered goes to the daemon that takes over; one that went silent is not waited
  // for twice.
  const bool read_again = reads && first.error().unanswered() && !first.error().timed_out();
  if (!first.error().refused_unsent() && !read_again) {
    if (first.error().as<UpstreamError::Unreachable>()) upstream_->doubt(*session);
    return told(as_mcp_error(first.error()), first.error());
  }

  // A daemon that refused it unrun as it stopped, or died under it, is not asked again: the new
  // session is with the one that takes over.
  std::optional<persist::lock::Endpoint> refused;
  if (first.error().not_run() || read_again) refused = (*session)->endpoint();
  auto renewed = reconnect(refused);
  if (!renewed) return unconnected(renewed.error(), kNotRestarted);
  auto second = attempt(*renewed);
  if (second) return std::move(*second);
  if (stopping()) return stopped();
  if (!second.error().refused_unsent() && second.error().as<UpstreamError::Unreachable>())
    upstream_->doubt(*renewed);
  return told(internal(fmt::format(kStillUnreachable, second.error().display())), second.error());
}

std::expected<Value, ErrorObject> Proxy::forward(const Value& params) const {
  const Value* name = find_member(params, "name");
  const bool reads = name != nullptr && name->is_string() &&
                     tools::writes_nothing(name->get_ref<const std::string&>());
  auto answered = with_retry(
      [&params](const std::shared_ptr<Upstream>& session) { return session->call_tool(params); },
      reads);
  if (answered) remember_branch(*answered);
  return answered;
}

mcp::Answer Proxy::call_tool(const Value& params) const {
  Value working = params;
  const Value* named = find_member(working, "name");
  const std::string name =
      named != nullptr && named->is_string() ? named->get<std::string>() : std::string();

  follow();
  if (name == "lorimet_put") hash_sources(working);
  if (name == "lorimet_task")
    if (auto prepared = prepare_acceptance(working); !prepared) {
      Value refused = Value::object();
      refused["error"] = std::move(prepared.error());
      refused["tool"] = "lorimet_task";
      if (auto notice = owed_notice()) refused["notice"] = std::move(*notice);
      return mcp::tool_result(refused, true);
    }

  // Each attempt sends its own copy of the working request.
  auto answered = forward(working);
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (!is_tool_result(*answered)) return mcp::tool_result(*answered, false);
  tell(*answered);

  if (name == "lorimet_task") keep_claimed(working, *answered);
  return check_facts(std::move(*answered));
}

std::string_view negotiated(std::string_view settled) {
  for (auto version : mcp::kProtocolVersions)
    if (version == settled && version < mcp::kNewestVersion) return version;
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
    if (const Value* info = find_member(params, "clientInfo"))
      if (const Value* name = find_member(*info, "name"); name && name->is_string())
        proxy_.set_client(name->get_ref<const std::string&>());
    return mcp::initialize_result(get_info(), negotiated(context.protocol_version));
  }
  if (method == "tools/list") return wrapped("tools", mcp::tool_list());
  if (method == "prompts/list") return wrapped("prompts", mcp::prompts::list());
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
    // Refused here as the daemon refuses it, before anything runs: git is not followed and no
    // local step looks at a call that cannot be made.
    if (auto call = mcp::read_tool_call(params); !call) return std::unexpected(std::move(call.error()));
    return proxy_.call_tool(params);
  }
  const Value* name = find_member(params, "name");
  if (name == nullptr || !name->is_string())
    return std::unexpected(mcp::jsonrpc::invalid_params(
        tools::dispatch::required("name", "a string").text()));
  const Value* arguments = find_member(params, "arguments");
  auto got = mcp::prompts::get(name->get_ref<const std::string&>(),
                          arguments && !arguments->is_null() ? arguments : nullptr,
                          proxy_.namespace_());
  if (!got) return std::unexpected(mcp::jsonrpc::invalid_params(std::move(got.error())));
  return std::move(*got);
}

}  // namespace lorimet::proxy
