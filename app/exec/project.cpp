// How the commands that look after a project's memory rather than single keys run: find,
// facts, maintain, flags, lessons and stats. Only maintain changes anything (the sidecar's
// per-project switch); the rest read.
#include <fmt/format.h>

#include "app/exec/commands.hpp"
#include "app/exec/project.hpp"
#include "app/guard/policy.hpp"
#include "app/persist/namespace.hpp"
#include "app/persist/wal.hpp"
#include "app/tools/entry_json.hpp"
#include "app/upkeep/facts.hpp"
#include "app/upkeep/flags.hpp"
#include "app/upkeep/lessons.hpp"
#include "support/json_lenient.hpp"
#include "support/unicode.hpp"

namespace lorimet::exec::project {

namespace lj = support::json::lenient;

std::vector<std::string> find_lines(const Value& answer) {
  const auto& hits = lj::list(lj::member(answer, "hits"));
  const auto key_of = [](const Value& hit) { return lj::text(lj::member(hit, "key")); };
  const std::size_t width = widest(hits, key_of);
  std::vector<std::string> lines;
  lines.reserve(hits.size());
  for (const Value& hit : hits) {
    std::string line = support::unicode::padded(key_of(hit), width) + "  ";
    line += lj::text(lj::member(hit, "snippet"));
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string flag_line(const Value& flag) {
  const std::string_view kind = lj::text(lj::member(flag, "kind"));
  if (kind == "duplicate")
    return fmt::format("the same value is under {}", join_keys(lj::member(flag, "keys")));
  if (kind == "conflicting_decisions") {
    std::string pieces;
    for (const Value& b : lj::list(lj::member(flag, "branches"))) {
      if (!pieces.empty()) pieces += " and ";
      pieces += fmt::format("{} (by {})", lj::text(lj::member(b, "branch")),
                            lj::text(lj::member(b, "by"), "?"));
    }
    return fmt::format("{} is decided differently on {}", lj::text(lj::member(flag, "key")),
                       pieces);
  }
  return fmt::format("{} come from the same files and disagree",
                     join_keys(lj::member(flag, "keys")));
}

std::string lesson_line(const Value& lesson) {
  return fmt::format("{}  {}  (from {}, by {})", lj::text(lj::member(lesson, "key")),
                     lj::text(lj::member(lesson, "lesson")),
                     lj::text(lj::member(lesson, "branch"), "?"),
                     lj::text(lj::member(lesson, "by"), "unknown"));
}

}  // namespace lorimet::exec::project

namespace lorimet::exec::commands {

namespace {

// The project a command works on: its own namespace when it names one, else the context's. A
// name no project could have is refused as the tools refuse it: finding nothing under it
// would read as an empty project.
Result<std::string> project_of(const std::optional<std::string>& given, const Context& ctx) {
  if (!given) return ctx.namespace_;
  if (auto refused = persist::namespace_::refusal(*given))
    return std::unexpected(ExecError::message(std::move(*refused)));
  return *given;
}

// The shared state the context holds; a context without one works on a fresh private state,
// as an ephemeral run does.
std::shared_ptr<tools::Shared> state_of(const Context& ctx) {
  return ctx.shared ? ctx.shared : tools::Shared::in_memory();
}

// The lessons listed at most.
constexpr std::size_t kLessonsShown = 200;

// The answer of flags and lessons: one line per item (or the line for none) and the object
// `op`, `branch`, `namespace`, then the items under `member`.
Outcome project_listing(const char* op, const std::string& branch, const std::string& ns,
                        const char* member, std::vector<Value> items,
                        std::string (*line_of)(const Value&), std::string when_none) {
  Outcome out;
  for (const Value& item : items) out.lines.push_back(line_of(item));
  if (items.empty()) out.lines.push_back(std::move(when_none));
  Value list = Value::array();
  for (Value& item : items) list.push_back(std::move(item));
  out.json = Value::object();
  out.json["op"] = op;
  out.json["branch"] = branch;
  out.json["namespace"] = ns;
  out.json[member] = std::move(list);
  return out;
}

}  // namespace

Result<Outcome> run(Db& db, const std::string& branch, const C::Find& c, const Context& ctx) {
  Value args = Value::object();
  args["text"] = c.text;
  args["k"] = c.k;
  if (c.prefix) args["prefix"] = *c.prefix;
  auto result = ctx.tool(db, branch, "lorimet_search", std::move(args));
  if (!result) return std::unexpected(result.error());

  Outcome out;
  out.lines = project::find_lines(*result);
  out.json = Value::object();
  out.json["op"] = "find";
  out.json["branch"] = branch;
  out.json["result"] = std::move(*result);
  return out;
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Facts& c, const Context& ctx) {
  const auto project = project_of(c.namespace_, ctx);
  if (!project) return std::unexpected(project.error());
  const std::string& ns = *project;
  const std::string prefix = c.prefix ? *c.prefix : ns + ":";
  // Every entry under the prefix is looked at; only the facts handed over count as read.
  auto head = db.read(branch);
  if (!head) return std::unexpected(ExecError(head.error()));
  const auto entries = head->list(prefix, std::nullopt);

  const auto state = state_of(ctx);
  Value facts = Value::array();
  std::vector<std::string_view> read;
  for (const auto& [key, entry] : entries) {
    if (!upkeep::facts::sources_of(entry->meta)) continue;
    read.push_back(key);
    Value fact = Value::object();
    fact["key"] = key;
    fact["value"] = value_text(*entry);
    const auto by = entry->meta.find(lorimet::core::entry::kWriterMetaKey);
    fact["by"] = by != entry->meta.end() ? Value(by->second) : Value(nullptr);
    tools::handoff::with_fact_fields(fact, key, *entry, state->sidecar);
    facts.push_back(std::move(fact));
  }
  db.note_reads(branch, head->seq(), read);
  Outcome out;
  out.json = Value::object();
  out.json["op"] = "facts";
  out.json["branch"] = branch;
  out.json["prefix"] = prefix;
  out.json["facts"] = std::move(facts);
  if (ctx.project_root) upkeep::facts::check(out.json, *ctx.project_root, state->hasher);
  return out;
}

Result<Outcome> run(Db&, const std::string&, const C::Maintain& c, const Context& ctx) {
  const auto project = project_of(c.namespace_, ctx);
  if (!project) return std::unexpected(project.error());
  const std::string& ns = *project;
  const bool allowed = guard::policy::allows(guard::policy::Feature::MaintenanceTasks);
  const bool on = c.setting == "on";
  const bool off = c.setting == "off";
  // A switch is kept in the sidecar (and, in the daemon, on disk) under the project's name, so
  // it is only written for a name that another road could name too.
  if (on || off)
    if (auto refused = persist::namespace_::refusal(ns))
      return std::unexpected(ExecError::message(std::move(*refused)));
  if (on && !allowed)
    return std::unexpected(
        ExecError::message(guard::policy::refusal(guard::policy::Feature::MaintenanceTasks)));
  const auto state = state_of(ctx);
  upkeep::sidecar::Sidecar& sidecar = state->sidecar;
  if (on || off) sidecar.set_maintenance(ns, on);

  const bool in_force = sidecar.maintenance_on(ns) && allowed;
  const auto fired = sidecar.fired_all(ns);
  Outcome out;
  out.lines.push_back(fmt::format("maintenance tasks are {} for `{}`{}", in_force ? "on" : "off",
                                  ns, allowed ? "" : " (switched off by the machine policy)"));
  Value outstanding = Value::object();
  for (const auto& [target, key] : fired) {
    out.lines.push_back(fmt::format("  {}: {} is outstanding", target, key));
    outstanding[target] = key;
  }
  out.json = Value::object();
  out.json["op"] = "maintain";
  out.json["namespace"] = ns;
  out.json["on"] = in_force;
  out.json["outstanding"] = std::move(outstanding);
  out.json["policy_allows"] = allowed;
  return out;
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Flags& c, const Context& ctx) {
  const auto project = project_of(c.namespace_, ctx);
  if (!project) return std::unexpected(project.error());
  const std::string& ns = *project;
  auto found = upkeep::flags::scan(db, branch, ns);
  if (!found) return std::unexpected(ExecError(found.error()));

  return project_listing("flags", branch, ns, "flags", std::move(*found), project::flag_line,
                         fmt::format("nothing to look at in `{}`", ns));
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Lessons& c, const Context& ctx) {
  const auto project = project_of(c.namespace_, ctx);
  if (!project) return std::unexpected(project.error());
  const std::string& ns = *project;
  auto recent = upkeep::lessons::recent(db, branch, ns, kLessonsShown);
  if (!recent) return std::unexpected(ExecError(recent.error()));

  return project_listing(
      "lessons", branch, ns, "lessons", std::move(*recent), project::lesson_line,
      fmt::format("no lessons in `{}`; leave one with `lorimet discard <branch> --lesson <text>`",
                  ns));
}

Result<Outcome> run(Db&, const std::string&, const C::Stats& c, const Context& ctx) {
  std::optional<std::string_view> project;
  if (c.project) {
    if (auto refused = persist::namespace_::refusal(*c.project))
      return std::unexpected(ExecError::message(std::move(*refused)));
    project = *c.project;
  }
  Outcome out;
  out.json = Value::object();
  out.json["op"] = "stats";
  const auto state = state_of(ctx);
  out.json["stats"] = state->sidecar.stats(project);
  // Counts that are not being kept are told beside them, not only in the daemon's log.
  if (auto unsaved = state->sidecar.unsaved()) out.json["unsaved"] = std::move(*unsaved);
  // So is what an open cut off the log, for as long as its copy is kept.
  if (state->data_dir) {
    Value cut = Value::array();
    for (const auto& s : persist::wal::set_aside(*state->data_dir)) cut.push_back(s.to_json());
    if (!cut.empty()) out.json["set_aside"] = std::move(cut);
  }
  return out;
}

}  // namespace lorimet::exec::commands
