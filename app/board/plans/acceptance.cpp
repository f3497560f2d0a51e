/*
 * Handles a task's acceptance command from its stored record to a run result. done_command reads
 * the command, plan file and timeout from a task. The plan-file check lets a command run only when
 * the project's plan file gives the same command for the same task id. run executes it through the
 * shell in the project root and records the exit code, timeout, elapsed seconds and output tail.
 * prepare_done chains these steps. The Acceptance record also travels as JSON: it is read as an
 * object or as a positional array, and to_json writes it back as an object.
 */
#include "app/board/plans/acceptance.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/board/plans/plan.hpp"
#include "app/upkeep/facts.hpp"
#include "support/fs.hpp"
#include "support/json_read.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"

namespace lorimet::board::plans {

namespace jr = support::json_read;

// Found by the JSON reader through argument-dependent lookup. Two shapes: as an object every
// field but "command" may be missing; by position the first two must be there.
const jr::Record<Acceptance>& json_record(std::type_identity<Acceptance>) {
  // Built once. Unknown keys are ignored, because deny_unknown is false.
  static const jr::Record<Acceptance> r{
      "Acceptance",
      {jr::required("command", &Acceptance::command),
       jr::optional("exit_code", &Acceptance::exit_code),
       jr::optional("timed_out", &Acceptance::timed_out),
       jr::optional("seconds", &Acceptance::seconds),
       jr::optional("output", &Acceptance::output)},
      /*deny_unknown=*/false,
      /*array_form=*/false};
  return r;
}

namespace {

const jr::Record<Acceptance>& positional_record() {
  // Copies the object record, makes the second field (exit_code) required and switches to array
  // form. A positional result must therefore start with the command and the exit code, for example
  // ["make test", 0].
  static const jr::Record<Acceptance> r = [] {
    auto rec = json_record(std::type_identity<Acceptance>{});
    rec.fields[1].required = true;
    rec.array_form = true;
    return rec;
  }();
  return r;
}

}  // namespace

jr::Status read_acceptance(jr::Reader& r, Acceptance& out) {
  auto c = r.peek();
  // The first character picks the shape. Anything other than '[' goes to the object record, which
  // reports input that is not an object.
  if (c && *c == '[') return jr::read_record(r, out, positional_record());
  return jr::read_record(r, out, json_record(std::type_identity<Acceptance>{}));
}

namespace {

std::expected<Acceptance, std::string> decode(std::string_view text, bool with_position) {
  Acceptance a;
  jr::Reader r(text);
  jr::Status s = read_acceptance(r, a);
  // finish makes text left over after the record an error.
  if (s) s = r.finish();
  if (!s) return std::unexpected(with_position ? s.error().text() : s.error().message);
  return a;
}

// The plan file's text, read only beneath the root and only as a regular UTF-8 file.
std::optional<std::string> read_beneath(const std::filesystem::path& root,
                                        const std::string& rel) {
  // A missing or non-regular file, a read past kMaxPlanFileBytes, or bytes that are not UTF-8 all
  // give nullopt. The caller reports every one of them as "no readable" file.
  auto file = support::fs::open_regular_beneath(root, rel);
  if (!file) return std::nullopt;
  auto bytes = file->read_all(kMaxPlanFileBytes);
  if (!bytes || !support::unicode::valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Why the plan file does not vouch for the command, or nothing when it does.
std::optional<std::string> distrust(const std::filesystem::path& root, const std::string& rel,
                                    std::string_view id, std::string_view command) {
  auto text = read_beneath(root, rel);
  if (!text) return fmt::format("there is no readable `{}` in this project", rel);
  auto tasks = parse(*text);
  if (!tasks) return fmt::format("`{}` could not be read: {}", rel, tasks.error());
  auto task = std::find_if(tasks->begin(), tasks->end(),
                           [&](const PlanTask& t) { return t.id == id; });
  if (task == tasks->end()) return fmt::format("`{}` has no task `{}`", rel, id);
  if (!task->accept) return fmt::format("`{}` gives task `{}` no command", rel, id);
  // Compares the command as done_command trimmed it with the plan file's accept as parse returns
  // it, byte for byte, for the first task with that id.
  if (*task->accept == command) return std::nullopt;
  return fmt::format("`{}` gives task `{}` the command `{}`", rel, id, *task->accept);
}

}  // namespace

support::json::Value to_json(const Acceptance& a) {
  support::json::Value v = support::json::Value::object();
  v["command"] = a.command;
  // Writes null when no exit code was recorded.
  v["exit_code"] = a.exit_code ? support::json::Value(*a.exit_code) : support::json::Value();
  v["timed_out"] = a.timed_out;
  v["seconds"] = a.seconds;
  v["output"] = a.output;
  return v;
}

std::expected<Acceptance, std::string> acceptance_from_json(std::string_view text) {
  return decode(text, true);
}

std::expected<Acceptance, std::string> acceptance_from_value(const support::json::Value& v) {
  // A parsed value has no positions worth showing: its compact text is not what was sent.
  return decode(support::json::compact(v), false);
}

std::optional<DoneCommand> done_command(const support::json::Value& record) {
  // Returns nothing, meaning no command, for a record that is not an object and for an accept that
  // is missing, not a string, or blank after trimming.
  if (!record.is_object()) return std::nullopt;
  auto accept = record.find("accept");
  if (accept == record.end() || !accept->is_string()) return std::nullopt;
  DoneCommand done;
  done.command = support::unicode::trim_white_space(accept->get_ref<const std::string&>());
  if (done.command.empty()) return std::nullopt;
  if (auto plan = record.find("plan_file"); plan != record.end() && plan->is_string())
    done.plan_file = plan->get<std::string>();
  // An unsigned or non-negative integer is clamped to the range from kMinTimeout to kMaxTimeout. A
  // negative number, a fraction or any other type leaves the default timeout in place.
  if (auto t = record.find("timeout_seconds"); t != record.end()) {
    std::optional<std::uint64_t> seconds;
    if (t->is_number_unsigned()) seconds = t->get<std::uint64_t>();
    else if (t->is_number_integer() && t->get<std::int64_t>() >= 0)
      seconds = static_cast<std::uint64_t>(t->get<std::int64_t>());
    if (seconds)
      done.timeout = std::chrono::seconds(std::clamp<std::uint64_t>(
          *seconds, kMinTimeout.count(), kMaxTimeout.count()));
  }
  return done;
}

std::expected<void, std::string> trusted(const std::filesystem::path& root,
                                         const std::optional<std::string>& plan_file,
                                         std::string_view id, std::string_view command) {
  // A task without a plan_file is checked against kDefaultPlanFile. The path goes through
  // upkeep::facts::normalise as a one-item list, and its first result is used.
  const std::string given = plan_file.value_or(std::string(kDefaultPlanFile));
  auto cleaned = upkeep::facts::normalise({given});
  if (!cleaned)
    return std::unexpected(fmt::format("the task's plan file cannot be used: {}", cleaned.error()));
  const std::string& rel = cleaned->front();
  auto reason = distrust(root, rel, id, command);
  if (!reason) return {};
  return std::unexpected(fmt::format(
      "task `{}` has the acceptance command `{}`, but {}. An acceptance command runs only when "
      "the repository's plan file holds the same command for the same task, so a command "
      "written into shared memory cannot run on its own. Add it to `{}` (then `lorimet plan "
      "write {}`), or remove it from the task.",
      id, command, *reason, rel, rel));
}

Acceptance run(const std::filesystem::path& root, std::string_view command,
               std::chrono::seconds timeout,
               std::shared_ptr<support::process::Stopper> stopper) {
  const auto start = std::chrono::steady_clock::now();
  Acceptance a;
  a.command = std::string(command);
  support::process::Options options;
  options.argv = support::process::shell(command);
  options.cwd = root;
  options.timeout = timeout;
  options.exit_grace = kExitGrace;
  // The last kOutputBytes of the two streams joined never reach further back in either.
  options.tail_bytes = kOutputBytes;
  options.stopper = std::move(stopper);
  auto result = support::process::run(options);
  // A command that cannot start leaves exit_code empty, so the pass check in claims.cpp treats the
  // result as failed.
  if (!result) {
    a.output = fmt::format("the command could not be started: {}", result.error());
    return a;
  }
  a.exit_code = result->exit_code;
  a.timed_out = result->timed_out;
  std::string bytes = std::move(result->stdout_tail);
  bytes += result->stderr_tail;
  // Stdout comes first and stderr second, and only the last kOutputBytes of the joined text are
  // kept. For example, with a limit of 10, 8 stdout bytes plus 6 stderr bytes make 14, so the
  // first 4 are dropped.
  if (bytes.size() > kOutputBytes) bytes.erase(0, bytes.size() - kOutputBytes);
  // The conversion to UTF-8 runs after the cut, which may split a multi-byte sequence.
  a.output = support::unicode::lossy_utf8(bytes);
  if (a.timed_out) a.output += fmt::format("\n(stopped after {} seconds)", timeout.count());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Whole seconds, truncated and never below 0.
  a.seconds = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  return a;
}

// Returns one of three outcomes: nothing to run, a refusal when the plan file does not give the
// same command, or the result of the run.
Prepared prepare_done(const std::filesystem::path& root, std::string_view id,
                      const support::json::Value& record,
                      std::shared_ptr<support::process::Stopper> stopper) {
  auto done = done_command(record);
  if (!done) return NothingToRun{};
  if (auto ok = trusted(root, done->plan_file, id, done->command); !ok)
    return Refusal{std::move(ok.error())};
  return run(root, done->command, done->timeout, std::move(stopper));
}

}  // namespace lorimet::board::plans
