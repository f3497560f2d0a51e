// The local steps around a forwarded tool call: the work only the caller's own machine can
// do (git follow, source hashes, the acceptance run before `done`, lease keeping after a
// claim, the fact check of the answer). Proxy::call_tool runs them in its fixed order; the
// steps themselves are in local_steps.hpp, shared with `lorimet call`.
#include <exception>
#include <utility>

#include "app/autopilot/config/config.hpp"
#include "app/guard/policy.hpp"
#include "app/mcp/server.hpp"
#include "app/proxy/local_steps.hpp"
#include "app/proxy/leases.hpp"
#include "app/proxy/proxy.hpp"
#include "app/tools/session.hpp"
#include "support/turn.hpp"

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

void Proxy::follow() const {
  try {
    follow_as(following());
  } catch (...) {
    // Following is a side step: nothing of it may fail or hold up the call.
  }
}

Following Proxy::following() const {
  {
    support::Lock lock(follow_->mu);
    if (!follow_->follower) return Following::Off;
  }
  if (!guard::policy::allows(guard::policy::Feature::Autopilot)) return Following::Blocked;
  const auto read = autopilot::config::read(root_);
  const auto* config = std::get_if<autopilot::config::Config>(&read);
  return config && config->enabled && config->git_branch ? Following::On : Following::Off;
}

namespace {

// The daemon's saved cursor in a `cursor` answer: a non-negative integer, else none.
std::optional<std::uint64_t> saved_cursor(const Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("cursor");
  if (it == answer.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

void Proxy::follow_as(Following following) const {
  if (following == Following::Blocked) return;
  Follow& f = *follow_;
  bool started = false;
  {
    support::Lock lock(f.mu);
    if (!f.follower) return;
    if (following == Following::Off) {
      if (f.follower->started()) f.follower->reset();
      return;
    }
    started = f.follower->started();
  }

  auto session = current();
  if (!session) return;
  if (!started) {
    std::string worktree;
    {
      support::Lock lock(f.mu);
      worktree = f.follower->repo().worktree_key();
    }
    Value ask = Value::object();
    ask["action"] = "cursor";
    ask["worktree"] = std::move(worktree);
    auto answer = (*session)->autopilot(ask);
    const std::optional<std::uint64_t> cursor = answer ? saved_cursor(*answer) : std::nullopt;
    support::Lock lock(f.mu);
    // A call that overlapped this one may have started it already and observed from there:
    // starting again would go back and post the same lines twice.
    if (!f.follower->started()) f.follower->start(cursor);
  }

  // Observations are numbered as they are made, under the lock; each post waits until those
  // before it have gone, so the daemon follows git in the order git moved and the cursor it
  // saves never goes back.
  support::Lock lock(f.mu);
  if (!f.follower->started()) return;  // reset by a failed post meanwhile
  auto seen = f.follower->observe();
  if (!seen) return;
  Value request = seen->to_request(session_, namespace_value_, f.follower->repo());
  const std::uint64_t ticket = f.next++;
  if (f.serving < ticket) {
    // The stdio reader's turn passes on before a wait for other calls' posts.
    lock.unlock();
    support::turn::give_up();
    lock.lock();
  }
  f.turn.wait(lock.held(), [&]() REQUIRES(f.mu) { return f.serving >= ticket; });
  if (f.serving > ticket) return;  // dropped behind a post that failed
  bool posted = false;
  struct Done {
    Follow& f;
    support::Lock& lock;
    const bool& posted;
    std::uint64_t ticket;
    // Takes the lock back when the post let it go (it did unless something threw before), a
    // relock on one branch only that the analysis cannot follow.
    ~Done() NO_THREAD_SAFETY_ANALYSIS {
      if (!lock.held().owns_lock()) lock.lock();
      if (posted) {
        f.serving = ticket + 1;
      } else {
        f.follower->reset();
        f.serving = f.next;  // drops every post queued behind this one
      }
      f.turn.notify_all();
    }
  } done{f, lock, posted, ticket};
  lock.unlock();
  posted = (*session)->autopilot(request).has_value();
}

void Proxy::hash_sources(Value& request) const {
  if (Value* arguments = arguments_of(request))
    add_source_hashes("lorimet_put", *arguments, root_, *hasher_);
}

std::expected<void, std::string> Proxy::prepare_acceptance(Value& request) const {
  Value* arguments = arguments_of(request);
  if (arguments == nullptr) return {};
  auto done = pending_done("lorimet_task", *arguments, namespace_value_);
  if (!done) return {};
  support::turn::give_up();  // the acceptance command may run for minutes

  Value lookup = Value::object();
  lookup["key"] = done->key;
  if (auto branch = arguments->find("branch"); branch != arguments->end())
    lookup["branch"] = *branch;
  Value params = Value::object();
  params["name"] = "lorimet_get";
  params["arguments"] = std::move(lookup);
  auto answer = forward(params);
  if (!answer) return std::unexpected(std::move(answer.error().message));
  auto record = task_record(*answer);
  if (!record) return {};

  // This call has a thread of its own, so a long command holds up no other call. A proxy that
  // stops kills the command's process group; the done is then not sent.
  board::plans::Prepared prepared;
  try {
    prepared = board::plans::prepare_done(root_, done->id, *record, runs_);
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
    auto answer = renewer.forward(params);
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
