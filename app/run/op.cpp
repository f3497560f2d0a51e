#include "app/run/op.hpp"

#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "app/board/plans/acceptance.hpp"
#include "app/board/task.hpp"
#include "app/daemon/client/lifecycle.hpp"
#include "app/persist/namespace.hpp"
#include "app/proxy/local_steps.hpp"
#include "app/run/context.hpp"
#include "app/run/emit.hpp"
#include "app/tools/readers.hpp"
#include "app/upkeep/facts.hpp"
#include "support/fill.hpp"
#include "support/json_lenient.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::run {

namespace {

using support::json::Value;
using tools::dispatch::member;
using tools::dispatch::string_member;

using Failure = std::unexpected<std::string>;

Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// A request that left and was not answered may have been carried out: sending a write again
// could make it twice, so the person is told how to look first. The failure, the daemon log.
constexpr std::string_view kMayHaveRun =
    "{}\nThe request was sent, so the daemon may have carried it out: check with `lorimet get` "
    "(a key) or `lorimet log` (the latest commits) before you run the command again; the "
    "daemon's log is {}.";

// Whether a command only reads: sent again after its daemon broke off the answer, it cannot
// make anything twice.
bool writes_nothing(const cli::Command& command) {
  using C = cli::Command;
  if (const auto* task = command.get_if<C::Task>())
    return task->action.get_if<cli::TaskAction::List>() != nullptr;
  return command.get_if<C::Get>() || command.get_if<C::Ls>() || command.get_if<C::Search>() ||
         command.get_if<C::Find>() || command.get_if<C::Branches>() || command.get_if<C::Log>() ||
         command.get_if<C::At>() || command.get_if<C::Diff>();
}

// The daemon a command talks to. A request it turned away before running any of it (the
// connection was refused, or it was stopping) goes once more, to the daemon that takes over
// the directory, which then serves the rest of the command; a stopping daemon that refused it
// is never asked again.
class Road {
 public:
  Road(std::filesystem::path dir, style::ColorChoice choice, const std::string& branch,
       const std::optional<std::string>& ns, persist::lock::Endpoint endpoint,
       daemon::client::Daemon daemon)
      : dir_(std::move(dir)), choice_(choice), branch_(branch), ns_(ns),
        endpoint_(std::move(endpoint)), daemon_(std::move(daemon)) {}

  // `query` says what of the result to send (answer_query).
  std::expected<daemon::client::Answer, std::string> send(const cli::Command& command,
                                                          std::string_view query = {}) {
    const Value body = cli_body(branch_, command, ns_);
    const std::string path = fmt::format("/cli{}", query);
    auto answer = daemon_.post_telling(path, body);
    // A read whose daemon ended the connection unanswered (it died) goes to the next one too;
    // one that went silent past the limit is not waited for twice.
    const bool again = !answer && (answer.error().unsent ||
                                   (answer.error().unanswered && !answer.error().timed_out &&
                                    writes_nothing(command)));
    if (again) {
      // Not the daemon that refused it unrun, nor one that died under it (its record may name
      // it for a moment yet).
      std::optional<persist::lock::Endpoint> refused;
      if (answer.error().not_run || answer.error().unanswered) refused = endpoint_;
      auto next = daemon_for(dir_, choice_, refused);
      if (!next) return Failure(std::move(next.error()));
      auto daemon = daemon::client::Daemon::create(*next);
      if (!daemon) return Failure(std::move(daemon.error()));
      endpoint_ = std::move(*next);
      daemon_ = std::move(*daemon);
      answer = daemon_.post_telling(path, body);
    }
    if (!answer && answer.error().unanswered && !writes_nothing(command))
      return Failure(support::fill(kMayHaveRun, answer.error().text,
                                   support::unicode::lossy_utf8(
                                       daemon::client::log_file(dir_).native())));
    if (!answer) return Failure(std::move(answer.error().text));
    return std::move(*answer);
  }

  // The daemon that answered last.
  const daemon::client::Daemon& daemon() const { return daemon_; }
  const std::optional<std::string>& ns() const { return ns_; }

 private:
  std::filesystem::path dir_;
  style::ColorChoice choice_;
  const std::string& branch_;
  const std::optional<std::string>& ns_;
  persist::lock::Endpoint endpoint_;
  daemon::client::Daemon daemon_;
};

// A put's source files hashed as they are now: one entry per distinct normalised path, none
// for a file that cannot be hashed. The sources themselves travel as typed.
std::expected<void, std::string> hash_sources(cli::Command& copy,
                                              const std::filesystem::path& root,
                                              upkeep::facts::Hasher& hasher) {
  auto* put = copy.get_if<cli::Command::Put>();
  if (put == nullptr || put->sources.empty()) return {};
  auto paths = upkeep::facts::normalise(put->sources);
  if (!paths) return Failure(std::move(paths.error()));
  cli::SourceHashes hashes;
  for (auto& [path, hash] : hasher.record(root, *paths)) hashes.emplace(path, std::move(hash));
  put->source_hashes = std::move(hashes);
  return {};
}

// Before a `task done`: the task's stored record is looked up, and when it names an
// acceptance command that the repository's plan file trusts, the command runs here, in the
// project, and its outcome travels with the done. A lookup the daemon refuses, or a record
// that cannot be read, sends the done unchanged and leaves the decision to the daemon.
std::expected<void, std::string> accept_before_done(cli::Command& copy, Road& road,
                                                    const std::filesystem::path& root) {
  auto* task = copy.get_if<cli::Command::Task>();
  if (task == nullptr) return {};
  auto* done = task->action.get_if<cli::TaskAction::Done>();
  if (done == nullptr) return {};
  const std::string lookup_ns =
      task->namespace_ ? *task->namespace_
                       : road.ns().value_or(std::string(persist::namespace_::kFallback));
  const cli::Command lookup{cli::Command::Get{board::task_key(lookup_ns, done->id)}};
  auto answer = road.send(lookup, "?answer=json");
  if (!answer) return Failure(std::move(answer.error()));
  if (answer->status != 200) return {};
  const Value* json = member(answer->value, "json");
  const auto stored = json ? string_member(*json, "value") : std::nullopt;
  if (!stored) return {};
  auto record = support::json_read::parse(*stored);
  if (!record) return {};
  board::plans::Prepared prepared = board::plans::prepare_done(root, done->id, *record);
  if (auto* refused = std::get_if<board::plans::Refusal>(&prepared))
    return Failure(std::move(refused->message));
  if (auto* ran = std::get_if<board::plans::Acceptance>(&prepared))
    done->acceptance = std::move(*ran);
  else
    done->acceptance.reset();
  return {};
}

// A listing: `ls`, or `at` without a key.
bool is_listing(const cli::Command& command) {
  const auto* at = command.get_if<cli::Command::At>();
  return command.is<cli::Command::Ls>() || (at != nullptr && !at->key);
}

// What of a command's result to ask the daemon for: what this command prints and reads, so
// that nothing travels twice. A listing comes as its value alone (its lines are made here from
// it), with the values cut to what the terminal shows when they are shown cut; `get` and
// `search` print their lines alone; with --json the value alone, except for a task command,
// whose refusal is told in its lines. Everything else comes whole, as its rendering or the fact
// check may read either part.
std::string answer_query(const cli::Command& command, bool json, const style::Style& style) {
  if (is_listing(command)) {
    const auto* ls = command.get_if<cli::Command::Ls>();
    const auto* at = command.get_if<cli::Command::At>();
    const bool full = ls != nullptr ? ls->full : at->full;
    // The widest a value is shown is the terminal's width (at least 16); two characters more
    // survive folding the cut text again and still show it was cut.
    if (!json && !full && style.width)
      return fmt::format("?answer=json&cut={}", std::max<std::size_t>(*style.width, 16) + 2);
    return "?answer=json";
  }
  if (json) return command.is<cli::Command::Task>() ? "" : "?answer=json";
  const auto* at = command.get_if<cli::Command::At>();
  if (command.is<cli::Command::Get>() || command.is<cli::Command::Search>() || at != nullptr)
    return "?answer=text";
  return "";
}

}  // namespace

Value cli_body(std::string_view branch, const cli::Command& command,
               const std::optional<std::string>& ns) {
  Value body = Value::object();
  body["branch"] = std::string(branch);
  body["command"] = command.to_json();
  body["namespace"] = text_or_null(ns);
  return body;
}

std::expected<exec::Outcome, std::string> outcome_of(daemon::client::Answer&& answer) {
  if (answer.status != 200) {
    if (auto error = string_member(answer.value, "error")) return Failure(std::string(*error));
    return Failure("the daemon refused the operation");
  }
  exec::Outcome outcome;
  if (!answer.value.is_object()) return outcome;
  if (auto text = answer.value.find("text"); text != answer.value.end() && text->is_array())
    for (Value& line : *text)
      if (line.is_string()) outcome.lines.push_back(std::move(line.get_ref<std::string&>()));
  if (auto json = answer.value.find("json"); json != answer.value.end()) outcome.json = std::move(*json);
  return outcome;
}

std::expected<void, std::string> run_op(support::stdout_lock::Locked& out,
                                        const cli::Command& command,
                                        const cli::GlobalArgs& globals, style::ColorChoice choice,
                                        const style::Style& style) {
  auto dir = data_dir(globals.data_dir);
  if (!dir) return Failure(std::move(dir.error()));
  // A namespace that cannot be used is refused before any daemon is asked for or started;
  // only an unreadable working directory goes on without one.
  auto ns = request_namespace();
  if (!ns) return Failure(std::move(ns.error()));
  // What must not be sent (an importance that is not a number would arrive as null and be read
  // as none; an override this process's policy forbids) is refused before a daemon is asked for.
  if (auto refused = cli::unsendable(command)) return Failure(std::move(*refused));
  auto endpoint = daemon_for(*dir, choice);
  if (!endpoint) return Failure(std::move(endpoint.error()));
  auto daemon = daemon::client::Daemon::create(*endpoint);
  if (!daemon) return Failure(std::move(daemon.error()));
  const std::filesystem::path root = project_root();

  // One hasher for the sources of a put and the fact check of its answer, so a file is read
  // once while it stays unchanged.
  upkeep::facts::Hasher hasher;
  cli::Command copy = command.clone();
  if (auto hashed = hash_sources(copy, root, hasher); !hashed) return hashed;
  if (auto prepared = prepare_here(copy); !prepared) return prepared;
  Road road(*dir, choice, globals.branch, *ns, std::move(*endpoint), std::move(*daemon));
  if (auto accepted = accept_before_done(copy, road, root); !accepted) return accepted;

  auto answer = road.send(copy, answer_query(copy, globals.json, style));
  if (!answer) return Failure(std::move(answer.error()));
  auto outcome = outcome_of(std::move(*answer));
  if (!outcome) return Failure(std::move(outcome.error()));
  // A listing came as its value alone: its lines are made from it, as the daemon makes them.
  if (is_listing(copy) && outcome->lines.empty())
    outcome->lines = exec::key_value_lines(support::json::lenient::member(outcome->json, "keys"));

  // The facts in the answer are checked against this working tree; the daemon hears the
  // tally before anything is printed. The report's own outcome changes nothing here.
  const upkeep::facts::Checked checked = upkeep::facts::check(outcome->json, root, hasher);
  if (!checked.checks.empty())
    (void)road.daemon().post("/report", proxy::fact_report(kCliClient, *ns, checked));

  return finish(out, copy, *outcome, globals.json, style);
}

}  // namespace lorimet::run
