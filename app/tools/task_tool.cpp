// "lorimet_task": agents share out work on the task board. Every text the board will store
// goes through the credential gate first; claims and failed acceptances are counted on the
// session's own usage row, whatever project the call names.
#include "app/tools/task_tool.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/board/messages.hpp"
#include "app/board/task.hpp"
#include "app/tools/session.hpp"
#include "app/upkeep/facts.hpp"
#include "app/upkeep/lessons.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::tools::dispatch {

namespace {

using support::json::Value;

// Used when a claim sends no `lease_seconds`; it matches the "default 300" in lorimet_task's
// description.
constexpr std::uint64_t kDefaultLeaseSeconds = 300;

// Copies a borrowed view into an owned string, so the NewTask built from it no longer points into
// the call's arguments.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Filled by read_args from kAddArgs; every field is optional, so a missing title or id is not an
// error at this stage.
struct AddArgs {
  std::optional<std::string_view> title;
  std::optional<std::string_view> detail;
  std::optional<std::string_view> accept;
  std::vector<std::string> depends_on;
  std::optional<std::string_view> id;
};
// Pairs each JSON property name with the AddArgs member that read_args fills from it.
constexpr std::array kAddArgs{arg<&AddArgs::title>("title"), arg<&AddArgs::detail>("detail"),
                              arg<&AddArgs::accept>("accept"),
                              arg<&AddArgs::depends_on>("depends_on"), arg<&AddArgs::id>("id")};

// Reads the arguments and puts every text that will be stored through the credential gate. Only
// then does it read the timeout and hand one NewTask to the board, so a refused text stops the
// call before anything is written.
Result<Value> add(Session& s, const std::string& branch, std::string_view ns, const Args& args) {
  auto a = read_args(args, kAddArgs);
  if (!a) return std::unexpected(a.error());

  // The id becomes part of the task's key, so it is checked like the texts.
  std::vector<guard::secrets::Field> fields;
  if (a->id) fields.push_back({"id", *a->id});
  // The title is gated even when it is absent, as an empty string, which is also what the task
  // receives.
  fields.push_back({"title", a->title.value_or("")});
  if (a->detail) fields.push_back({"detail", *a->detail});
  if (a->accept) fields.push_back({"accept", *a->accept});
  if (auto gate = s.refuse_secrets(args, fields); !gate) return std::unexpected(gate.error());
  auto timeout = opt_u64(args, "timeout_seconds");
  if (!timeout) return std::unexpected(timeout.error());

  board::NewTask task{.id = owned(a->id),
                      .title = std::string(a->title.value_or("")),
                      .detail = owned(a->detail),
                      .depends_on = std::move(a->depends_on),
                      .accept = owned(a->accept),
                      .timeout_seconds = *timeout};
  // Keeping the writer in a local keeps its string alive for as long as the view passed to the
  // board needs it.
  const auto writer = s.writer();
  return from_board(s.shared->board.add(s.db, branch, ns, task,
                                        writer ? std::optional<std::string_view>(*writer) : std::nullopt));
}

// Needs `tasks`, parses the whole list, then gates every id, title, detail and accept under an
// indexed field name such as "tasks[2].detail", so a refusal says which task and which field
// tripped it.
Result<Value> plan(Session& s, const std::string& branch, std::string_view ns, const Args& args) {
  const Value* given_tasks = member(args, "tasks");
  if (!given_tasks) return std::unexpected(ToolError::message("the `plan` action needs `tasks`"));
  auto tasks = board::plans::tasks_from_value(*given_tasks);
  if (!tasks) {
    return std::unexpected(ToolError::message(fmt::format(
        "`tasks` must be a list of tasks, each with an `id` and a `title`, and optionally "
        "`detail`, `depends_on`, `accept` and `timeout_seconds`: {}",
        tasks.error())));
  }

  std::vector<guard::secrets::Field> fields;
  for (std::size_t i = 0; i < tasks->size(); ++i) {
    const board::plans::PlanTask& t = (*tasks)[i];
    fields.push_back({fmt::format("tasks[{}].id", i), t.id});
    fields.push_back({fmt::format("tasks[{}].title", i), t.title});
    if (t.detail) fields.push_back({fmt::format("tasks[{}].detail", i), *t.detail});
    if (t.accept) fields.push_back({fmt::format("tasks[{}].accept", i), *t.accept});
  }
  if (auto gate = s.refuse_secrets(args, fields); !gate) return std::unexpected(gate.error());

  auto plan_file = opt_str(args, "plan_file");
  if (!plan_file) return std::unexpected(plan_file.error());
  std::optional<std::string> path;
  if (*plan_file) {
    // normalise takes a list, here a list of one path; its error text becomes the tool error, and
    // an empty result leaves `path` unset, so the board gets no plan file.
    auto normalised = upkeep::facts::normalise({std::string(**plan_file)});
    if (!normalised) return std::unexpected(ToolError::message(std::move(normalised.error())));
    if (!normalised->empty()) path = std::move(normalised->front());
  }
  const auto writer = s.writer();
  return from_board(s.shared->board.plan(
      s.db, branch, ns, std::move(*tasks), path ? std::optional<std::string_view>(*path) : std::nullopt,
      writer ? std::optional<std::string_view>(*writer) : std::nullopt));
}

// A renewal the board refused says why, so that the advice fits: a task that is not there or
// is done cannot be claimed again, one somebody else holds is theirs; only one left free may be.
Value renew(Session& s, const std::string& branch, const std::string& key,
            const board::Claimant& who) {
  // The board's own answer is kept as the base; the lookups below only add `status`, `hint` and
  // holder details to it when the renewal failed.
  Value out = s.shared->board.renew(key, who);
  if (const Value* renewed = member(out, "renewed"); renewed && renewed->is_boolean() &&
                                                     renewed->get<bool>())
    return out;
  auto head = s.db.read(branch);
  // When the head cannot be read, the refusal goes back without advice, not as an error.
  if (!head) return out;
  const auto entry = head->get(key);
  if (!entry) {
    out["status"] = "missing";
    out["hint"] = board::msg::no_task(key, branch);
  } else if (board::status_of(board::read_task(entry->value.view())) == "done") {
    out["status"] = "done";
    out["hint"] = board::msg::kAlreadyDone;
  } else if (auto holding = s.shared->board.holder(key)) {
    out["status"] = "claimed";
    out["held_by"] = holding->holder;
    out["seconds_left"] = holding->seconds_left;
    out["hint"] = board::msg::kHeldElsewhere;
  }
  return out;
}

// `id` is a plain view, not an optional, so read_args must find it; `lease_seconds` may be left
// out.
struct ClaimArgs {
  std::optional<std::uint64_t> lease_seconds;
  std::string_view id;
};
constexpr std::array kClaimArgs{arg<&ClaimArgs::lease_seconds>("lease_seconds"),
                                arg<&ClaimArgs::id>("id")};

Result<Value> claim(Session& s, const std::string& branch, std::string_view ns,
                    const board::Claimant& who, const Args& args) {
  auto a = read_args(args, kClaimArgs);
  if (!a) return std::unexpected(a.error());
  auto claimed = from_board(s.shared->board.claim(s.db, branch, board::task_key(ns, a->id), who,
                                                  a->lease_seconds.value_or(kDefaultLeaseSeconds)));
  if (!claimed) return std::unexpected(claimed.error());
  // Counting happens only after the board answered without error: a successful claim adds one to
  // `claims`, a claim held by someone else adds one to `claim_conflicts`, and claiming a done task
  // counts nothing.
  switch (claimed->second) {
    case board::ClaimOutcome::Claimed: s.count(upkeep::sidecar::Counters{.claims = 1}); break;
    case board::ClaimOutcome::HeldElsewhere: s.count(upkeep::sidecar::Counters{.claim_conflicts = 1}); break;
    case board::ClaimOutcome::AlreadyDone: break;
  }
  return std::move(claimed->first);
}

// The ids that `after` finds ready and `before` found blocked, in byte order (the maps are).
Value now_ready(const board::Readiness& before, const board::Readiness& after) {
  Value ids = Value::array();
  for (const auto& [id, waiting] : after) {
    if (!waiting.empty()) continue;
    auto was = before.find(id);
    if (was != before.end() && !was->second.empty()) ids.push_back(id);
  }
  return ids;
}

// The order matters: a maintenance answer short-circuits; the acceptance is settled next;
// readiness is read before done() so that now_ready can compare; then either a lesson or the newly
// ready ids are added.
Result<Value> done(Session& s, const std::string& branch, std::string_view ns,
                   const board::Claimant& who, const Args& args) {
  auto id = req_str(args, "id");
  if (!id) return std::unexpected(id.error());
  const std::string key = board::task_key(ns, *id);

  // An error ends the call; a present answer means the maintenance path handled the task
  // completely.
  auto maintenance = s.done_maintenance(branch, ns, key, who, args);
  if (!maintenance) return std::unexpected(maintenance.error());
  if (*maintenance) return std::move(**maintenance);

  // Present means present, null included: a client that sends one must send a usable one.
  std::optional<board::plans::Acceptance> acceptance;
  if (const Value* sent = member(args, "acceptance")) {
    auto read = board::plans::acceptance_from_value(*sent);
    if (!read) {
      return std::unexpected(
          ToolError::message(fmt::format("`acceptance` is not usable: {}", read.error())));
    }
    acceptance = std::move(*read);
  }

  // With a project root the command is run here: what the client says it saw does not count.
  auto entry = s.db.get(branch, key);
  if (!entry) return std::unexpected(ToolError(std::move(entry.error())));
  if (*entry && s.root) {
    // With a stored task and a project root, prepare_done decides: a Refusal ends the call, an
    // Acceptance it ran replaces whatever the client sent, and any other outcome drops the
    // acceptance entirely.
    const board::plans::Prepared prepared = board::plans::prepare_done(*s.root, *id, stored_json((*entry)->value.view()));
    if (const auto* refused = std::get_if<board::plans::Refusal>(&prepared))
      return std::unexpected(ToolError::message(refused->message));
    if (const auto* ran = std::get_if<board::plans::Acceptance>(&prepared))
      acceptance = *ran;
    else
      acceptance.reset();
  }

  board::Board& board = s.shared->board;
  // Taken before done() runs; afterwards the dependents of this task would already look ready.
  auto before = from_board(board.readiness(s.db, branch, ns));
  if (!before) return std::unexpected(before.error());
  auto result = from_board(board.done(s.db, branch, key, who, acceptance));
  if (!result) return std::unexpected(result.error());

  // A failed command reopened the task: a lesson about it. When another holder kept the task,
  // nothing was reopened and the answer goes back as it is.
  const Value* accepted = member(*result, "accepted");
  const Value* changed = member(*result, "changed");
  if (changed && *changed == false) return std::move(*result);
  if (accepted && *accepted == false) {
    // Without an acceptance there is no command to describe, so the reopened task goes back with
    // no lesson attached.
    if (acceptance) {
      const std::string text = acceptance_lesson(*id, *acceptance);
      const auto writer = s.writer();
      auto recorded = upkeep::lessons::record_about_task(
          s.db, branch, text, *id, ns, writer ? std::optional<std::string_view>(*writer) : std::nullopt);
      if (!recorded) return std::unexpected(ToolError(std::move(recorded.error())));
      // Counted only after the lesson was recorded; the lesson's key, branch and text are echoed
      // so the client need not look them up.
      s.count(upkeep::sidecar::Counters{.lessons_recorded = 1});
      Value lesson = Value::object();
      lesson["key"] = recorded->key;
      lesson["branch"] = recorded->branch;
      lesson["lesson"] = text;
      (*result)["lesson"] = std::move(lesson);
    }
    return std::move(*result);
  }
  // now_ready is computed only when the task actually reached done; other outcomes skip the second
  // readiness read.
  if (string_member(*result, "status") == "done") {
    auto after = from_board(board.readiness(s.db, branch, ns));
    if (!after) return std::unexpected(after.error());
    (*result)["now_ready"] = now_ready(*before, *after);
  }
  return std::move(*result);
}

}  // namespace

// Text that does not parse yields a default-constructed Value, not an error, so prepare_done still
// gets something to read.
Value stored_json(std::string_view bytes) {
  auto parsed = support::json_read::parse(bytes);
  return parsed ? std::move(*parsed) : Value();
}

// The outcome is picked in order: a timeout wins over an exit code, and neither gives "did not
// finish". Example: `make test` exiting 2 with output "ok\nFAIL x\n\n" gives "acceptance failed
// for task 7: `make test` exited 2: FAIL x".
std::string acceptance_lesson(std::string_view id, const board::plans::Acceptance& acceptance) {
  const std::string outcome = acceptance.timed_out          ? std::string("ran out of time")
                              : acceptance.exit_code        ? fmt::format("exited {}", *acceptance.exit_code)
                                                            : std::string("did not finish");
  std::string text = fmt::format("acceptance failed for task {}: `{}` {}", id, acceptance.command, outcome);

  // The last line that is not blank, read from the end.
  std::string_view rest = acceptance.output;
  std::string last;
  // Walks lines from the end; in the example the two trailing newlines give two blank lines, which
  // are dropped before "FAIL x" is reached. Output with no non-blank line adds nothing.
  while (last.empty() && !rest.empty()) {
    const std::size_t cut = rest.rfind('\n');
    const std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    last = support::unicode::trim_white_space(line);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
  }
  if (!last.empty()) {
    // A rule set that did not load hides the line too: a lesson is shown to every agent.
    const bool secret = guard::secrets::check("output", last, guard::secrets::Allow{}).has_value();
    text += ": ";
    text += secret ? std::string("(its last line looked like a credential)") : last;
  }
  // When tidy fails, the untidied text is used rather than losing the lesson.
  auto tidied = upkeep::lessons::tidy(text);
  return tidied ? std::move(*tidied) : text;
}

// Reads `action` and the namespace first, so a bad namespace fails every action. One claimant,
// built from who(), serves claim, done, renew and release alike.
Result<Value> Session::task(const std::string& branch, const Args& args) {
  auto action = req_str(args, "action");
  if (!action) return std::unexpected(action.error());
  auto ns = namespace_arg(args);
  if (!ns) return std::unexpected(ns.error());
  auto [holder, session] = who();
  const board::Claimant claimant{std::move(holder), std::move(session)};

  if (*action == "add") return add(*this, branch, *ns, args);
  if (*action == "plan") return plan(*this, branch, *ns, args);
  if (*action == "claim") return claim(*this, branch, *ns, claimant, args);
  if (*action == "done") return done(*this, branch, *ns, claimant, args);
  // renew and release share the id check; release hands the task back to the board with
  // Target::Open.
  if (*action == "renew" || *action == "release") {
    auto id = req_str(args, "id");
    if (!id) return std::unexpected(id.error());
    const std::string key = board::task_key(*ns, *id);
    if (*action == "renew") return renew(*this, branch, key, claimant);
    return from_board(shared->board.finish(db, branch, key, claimant, board::Target::Open));
  }
  if (*action == "list") {
    auto status = opt_str(args, "status");
    if (!status) return std::unexpected(status.error());
    // An absent `status` means "unfinished", the default the tool's schema text gives.
    return from_board(shared->board.list(db, branch, *ns, status->value_or("unfinished")));
  }
  // Any other action, including a differently cased one, is refused with the value it got quoted
  // back.
  return std::unexpected(ToolError::message(fmt::format(
      "`action` must be add, plan, claim, renew, release, done or list; got `{}`", *action)));
}

}  // namespace lorimet::tools::dispatch
