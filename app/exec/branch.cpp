// How the commands that work on branches run: fork, merge, discard and branches.
#include <fmt/format.h>

#include "app/exec/ancestry.hpp"
#include "app/exec/commands.hpp"
#include "app/guard/secrets.hpp"
#include "core/merge.hpp"
#include "support/json_lenient.hpp"

namespace lorimet::exec::commands {

namespace {
namespace lj = support::json::lenient;
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Fork& c, const Context&) {
  // A branch name is stored, listed and shown like any value.
  if (auto refused = guard::secrets::check("name", c.name, guard::secrets::Allow{}))
    return std::unexpected(ExecError::message(refused->text()));
  // Without --from, the fork starts from the branch the command runs on.
  const std::string from = c.from.value_or(branch);
  // With at_seq, the fork is taken at that sequence number of `from` through fork_at. Without it,
  // db.fork is called with no sequence.
  auto head = c.at_seq ? db.fork_at(from, *c.at_seq, c.name) : db.fork(from, c.name);
  if (!head) return std::unexpected(ExecError(head.error()));
  Value json = Value::object();
  json["op"] = "fork";
  json["name"] = c.name;
  json["from"] = from;
  // at_seq is written as null when none was given, so the key is present either way.
  json["at_seq"] = c.at_seq ? Value(*c.at_seq) : Value(nullptr);
  json["commit"] = head->to_hex();
  return Outcome::line(fmt::format("forked {} from {} @ {}", c.name, from, short_id(*head)),
                       std::move(json));
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Merge& c, const Context&) {
  const std::string target = c.target.value_or(branch);
  // The policy text is parsed before the store is touched, so an unknown policy name fails without
  // any merge taking place.
  const auto policy = lorimet::core::merge::MergePolicy::parse(c.policy);
  if (!policy)
    return std::unexpected(ExecError::message(fmt::format("unknown merge policy `{}`", c.policy)));
  auto merged = db.merge(c.source, target, *policy);
  if (!merged) return std::unexpected(ExecError(merged.error()));
  const std::string kind(lorimet::core::merge::to_text(merged->kind));
  Outcome out;
  out.lines.push_back(fmt::format("{}: {} into {} @ {} ({} key(s) changed)", kind, c.source, target,
                                  short_id(merged->head), merged->changed.size()));
  // Each resolved conflict key gets its own indented line after the summary, and the JSON carries
  // the same keys as a list.
  for (const auto& k : merged->conflicts) out.lines.push_back(fmt::format("  resolved conflict: {}", k));
  out.json = Value::object();
  out.json["op"] = "merge";
  out.json["source"] = c.source;
  out.json["target"] = target;
  out.json["policy"] = std::string(policy->text());
  out.json["kind"] = kind;
  out.json["commit"] = merged->head.to_hex();
  out.json["base"] = merged->base.to_hex();
  out.json["changed"] = merged->changed;
  out.json["conflicts"] = merged->conflicts;
  return out;
}

Result<Outcome> run(Db& db, const std::string& branch, const C::Discard& c, const Context& ctx) {
  Value json = Value::object();
  json["op"] = "discard";
  json["name"] = c.name;
  // With a lesson, the discard is done by the lorimet_discard tool call instead of db.discard. The
  // branch and key under which the lesson was kept are read back from the tool's result for the
  // report.
  if (c.lesson) {
    Value args = Value::object();
    args["name"] = c.name;
    args["lesson"] = *c.lesson;
    // allow_secret is passed as null when it was not given.
    args["allow_secret"] = c.allow_secret ? Value(*c.allow_secret) : Value(nullptr);
    auto result = ctx.tool(db, branch, "lorimet_discard", std::move(args));
    if (!result) return std::unexpected(result.error());
    const Value& lesson = lj::member(*result, "lesson");
    Outcome out;
    out.lines.push_back(fmt::format("discarded {}", c.name));
    out.lines.push_back(fmt::format("  lesson kept on {} as {}", lj::text(lj::member(lesson, "branch")),
                                    lj::text(lj::member(lesson, "key"))));
    json["lesson"] = lesson;
    out.json = std::move(json);
    return out;
  }
  // Without a lesson, the store discards the branch directly and the JSON carries only op and
  // name.
  auto done = db.discard(c.name);
  if (!done) return std::unexpected(ExecError(done.error()));
  return Outcome::line(fmt::format("discarded {}", c.name), std::move(json));
}

Result<Outcome> run(Db& db, const std::string&, const C::Branches&, const Context&) {
  // Branches and commits from one read of the store, so every listed head is in the lookup.
  const auto graph = db.graph();
  const Ancestry ancestry = Ancestry::of(graph.commits);
  // The default branch's ancestors are marked once here and then compared with every other head,
  // so the default history is walked only once rather than once per branch.
  std::optional<Ancestry::Marks> default_marks;
  std::optional<lorimet::core::id::CommitId> default_head;
  // Only the first branch flagged as default is used. If no branch is flagged, default_marks stays
  // empty.
  for (const auto& b : graph.branches)
    if (b.is_default) {
      default_head = b.head;
      default_marks = ancestry.mark(b.head);
      break;
    }
  Outcome out;
  Value list = Value::array();
  for (const auto& b : graph.branches) {
    out.lines.push_back(fmt::format("{}{}\t{}\tseq {}\t{} key(s)", b.is_default ? "* " : "  ", b.name,
                                    short_id(b.head), b.seq, b.key_count));
    std::pair<std::uint64_t, std::uint64_t> ab{0, 0};
    // The default branch itself reports 0 ahead and 0 behind, and so does every branch when there
    // is no default.
    if (default_marks && !b.is_default) ab = ancestry.ahead_behind(b.head, *default_marks);
    // forked_at may name a commit the lookup lacks. In that case find returns null and
    // forked_at_seq is written as null.
    const auto* fork_point = ancestry.find(b.forked_at);
    const auto writer = ancestry.writer(b.head);
    Value e = Value::object();
    e["name"] = b.name;
    e["head"] = b.head.to_hex();
    e["seq"] = b.seq;
    e["key_count"] = b.key_count;
    e["is_default"] = b.is_default;
    e["forked_at"] = b.forked_at.to_hex();
    e["forked_at_seq"] = fork_point ? Value(fork_point->seq) : Value(nullptr);
    e["ahead"] = ab.first;
    e["behind"] = ab.second;
    // written_by is null when the head is not among the commits read, or when writer_of finds no
    // writer.
    e["written_by"] = writer ? Value(*writer) : Value(nullptr);
    list.push_back(std::move(e));
  }
  out.json = Value::object();
  out.json["op"] = "branches";
  out.json["branches"] = std::move(list);
  return out;
}

}  // namespace lorimet::exec::commands
