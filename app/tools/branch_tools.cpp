/*
 * Implements the branch tools fork, checkout, merge, discard, list, log and diff against the
 * session's store. Most read their arguments through read_args with a constexpr table, or through
 * single helpers such as req_str. Each calls the store, turns a store error into a ToolError, and
 * answers with a JSON object. fork and checkout switch the session's branch. discard may first
 * record a lesson, and moves the session to the default branch when it was on the discarded one. A
 * merge conflict comes back as an ordinary reply rather than an error.
 */
#include "app/tools/branch_tools.hpp"

#include <fmt/format.h>

#include "app/upkeep/lessons.hpp"

namespace lorimet::tools::dispatch::branches {

namespace {

using support::json::Value;
using lorimet::core::error::Error;
namespace merge_ = lorimet::core::merge;

// Sent as the hint of a merge reply whose result is "conflict".
constexpr std::string_view kConflictHint =
    "Inspect the conflicting keys, then merge again with policy `ours` to keep the target's "
    "values or `theirs` to take the source's.";

// These are the texts of the reply's result field. The return after the switch covers values
// outside the three enumerators.
std::string_view kind_name(merge_::MergeKind kind) {
  switch (kind) {
    case merge_::MergeKind::UpToDate: return "up_to_date";
    case merge_::MergeKind::FastForward: return "fast_forward";
    case merge_::MergeKind::Merged: return "merged";
  }
  return "merged";
}

// Changed is reported as "modified", not "changed".
std::string_view change_name(lorimet::core::view::ChangeKind kind) {
  switch (kind) {
    case lorimet::core::view::ChangeKind::Added: return "added";
    case lorimet::core::view::ChangeKind::Removed: return "removed";
    case lorimet::core::view::ChangeKind::Changed: return "modified";
  }
  return "modified";
}

ToolError no_such_branch(std::string_view name) {
  return ToolError(Error::NoSuchBranch{std::string(name)});
}

// Writes the lesson of a discard on the branch the fork came from, after the checks a discard
// itself would make, so that a discard the store will refuse leaves no lesson behind.
Result<Value> record_lesson(Session& s, std::string_view name, std::string_view lesson,
                            const Args& args) {
  // The checks run in a fixed order: secrets in the lesson, then the branch's existence, then the
  // refusal of the default branch, then tidying. Any failure returns before record, so the store
  // is left untouched.
  const guard::secrets::Field field{"lesson", lesson};
  if (auto gate = s.refuse_secrets(args, {&field, 1}); !gate)
    return std::unexpected(gate.error());
  if (!s.db.has_branch(name)) return std::unexpected(no_such_branch(name));
  if (name == s.db.default_branch())
    return std::unexpected(ToolError(Error::CannotDiscardDefault{std::string(name)}));
  auto tidied = upkeep::lessons::tidy(lesson);
  if (!tidied) return std::unexpected(ToolError::message(std::move(tidied.error())));
  // A session without a writer passes nullopt on to record.
  const auto writer = s.writer();
  auto recorded = upkeep::lessons::record(s.db, name, *tidied, s.namespace_(),
                                  writer ? std::optional<std::string_view>(*writer) : std::nullopt);
  if (!recorded) return std::unexpected(ToolError(std::move(recorded.error())));
  // The lessons counter moves only after the record has succeeded.
  s.count(upkeep::sidecar::Counters{.lessons_recorded = 1});

  Value out = Value::object();
  out["key"] = recorded->key;
  out["branch"] = recorded->branch;
  out["lesson"] = *tidied;
  out["commit"] = recorded->commit.to_hex();
  return out;
}

// Only name is required; from and at_seq are optional fields that stay empty when absent. The
// table below binds each field to its JSON member name.
struct ForkArgs {
  std::string_view name;
  std::optional<std::string_view> from;
  std::optional<std::uint64_t> at_seq;
};
constexpr std::array kForkArgs{arg<&ForkArgs::name>("name"), arg<&ForkArgs::from>("from"),
                               arg<&ForkArgs::at_seq>("at_seq")};

struct MergeArgs {
  std::string_view source;
  std::optional<std::string_view> target;
  std::optional<std::string_view> policy;
};
constexpr std::array kMergeArgs{arg<&MergeArgs::source>("source"),
                                arg<&MergeArgs::target>("target"),
                                arg<&MergeArgs::policy>("policy")};

struct DiscardArgs {
  std::string_view name;
  std::optional<std::string_view> lesson;
};
constexpr std::array kDiscardArgs{arg<&DiscardArgs::name>("name"),
                                  arg<&DiscardArgs::lesson>("lesson")};

struct DiffArgs {
  std::string_view a;
  std::string_view b;
};
constexpr std::array kDiffArgs{arg<&DiffArgs::a>("a"), arg<&DiffArgs::b>("b")};

}  // namespace

Result<Value> fork(Session& s, const std::string& branch, const Args& args) {
  auto a = read_args(args, kForkArgs);
  if (!a) return std::unexpected(a.error());
  // Without from, the fork starts at the branch passed in; for example, from absent with branch
  // "main" gives source "main".
  const std::string_view source = a->from.value_or(branch);
  // A branch name is stored, listed and shown like any value.
  const guard::secrets::Field field{"name", a->name};
  if (auto gate = s.refuse_secrets(args, {&field, 1}); !gate) return std::unexpected(gate.error());

  // With at_seq the store's fork_at gets that sequence number; otherwise fork is used.
  auto point = a->at_seq ? s.db.fork_at(source, *a->at_seq, a->name) : s.db.fork(source, a->name);
  if (!point) return std::unexpected(ToolError(std::move(point.error())));
  // The session switches to the new branch only once the fork has succeeded.
  s.set_branch(std::string(a->name));

  Value out = Value::object();
  out["name"] = a->name;
  out["from"] = source;
  out["commit"] = point->to_hex();
  return out;
}

Result<Value> checkout(Session& s, const std::string&, const Args& args) {
  auto name = req_str(args, "name");
  if (!name) return std::unexpected(name.error());
  if (!s.db.has_branch(*name)) return std::unexpected(no_such_branch(*name));
  // The switch happens before the head is read, so the session stays on the new branch even if
  // that read fails.
  s.set_branch(std::string(*name));
  auto head = s.db.read(*name);
  if (!head) return std::unexpected(ToolError(std::move(head.error())));

  Value out = Value::object();
  out["seq"] = head->seq();
  out["count"] = head->entries().size();
  return out;
}

Result<Value> merge(Session& s, const std::string& branch, const Args& args) {
  auto a = read_args(args, kMergeArgs);
  if (!a) return std::unexpected(a.error());
  const std::string_view target = a->target.value_or(branch);
  // An absent policy means Fail. Unknown text makes parse return empty; for example, "mine" gets
  // the message error below.
  std::optional<merge_::MergePolicy> policy = merge_::MergePolicy::Fail;
  if (a->policy) {
    policy = merge_::MergePolicy::parse(*a->policy);
    if (!policy)
      return std::unexpected(ToolError::message(fmt::format(
          "`policy` must be one of fail, ours or theirs; got `{}`", *a->policy)));
  }

  auto merged = s.db.merge(a->source, target, *policy);
  Value out = Value::object();
  out["source"] = a->source;
  out["target"] = target;
  out["policy"] = policy->text();
  if (!merged) {
    // Only MergeConflict becomes a normal reply, marked with nothing_changed; every other store
    // error is returned as a ToolError.
    const auto* conflict = merged.error().get_if<Error::MergeConflict>();
    if (!conflict) return std::unexpected(ToolError(std::move(merged.error())));
    out["result"] = "conflict";
    out["conflicts"] = conflict->keys;
    out["nothing_changed"] = true;
    out["hint"] = kConflictHint;
    return out;
  }
  out["result"] = kind_name(merged->kind);
  out["commit"] = merged->head.to_hex();
  out["changed"] = merged->changed;
  out["conflicts"] = merged->conflicts;
  return out;
}

Result<Value> discard(Session& s, const std::string&, const Args& args) {
  auto a = read_args(args, kDiscardArgs);
  if (!a) return std::unexpected(a.error());

  // The reply's lesson is null when none was given.
  Value lesson = nullptr;
  if (a->lesson) {
    // The lesson is written before the branch is discarded. A refused lesson ends the call before
    // discard is reached.
    auto recorded = record_lesson(s, a->name, *a->lesson, args);
    if (!recorded) return std::unexpected(recorded.error());
    lesson = std::move(*recorded);
  }
  if (auto gone = s.db.discard(a->name); !gone) return std::unexpected(ToolError(gone.error()));
  // This compares against the branch the session was on before the discard.
  const bool switched = s.branch() == a->name;
  if (switched) s.set_branch(s.db.default_branch());

  Value out = Value::object();
  out["name"] = a->name;
  out["discarded"] = true;
  out["switched_branch"] = switched;
  out["lesson"] = std::move(lesson);
  return out;
}

Result<Value> list(Session& s, const std::string&, const Args&) {
  // The current branch is read once, and each row's is_current compares its name against it.
  const std::string current = s.branch();
  Value rows = Value::array();
  for (const auto& b : s.db.branches()) {
    Value row = Value::object();
    row["name"] = b.name;
    row["commit"] = b.head.to_hex();
    row["seq"] = b.seq;
    row["count"] = b.key_count;
    row["is_default"] = b.is_default;
    row["is_current"] = b.name == current;
    rows.push_back(std::move(row));
  }
  Value out = Value::object();
  out["branches"] = std::move(rows);
  return out;
}

Result<Value> log(Session& s, const std::string& branch, const Args& args) {
  // The limit is optional, and its value, empty or not, goes straight to history.
  auto limit = opt_usize(args, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto history = s.db.history(branch, *limit);
  if (!history) return std::unexpected(ToolError(std::move(history.error())));
  Value rows = Value::array();
  for (const auto& c : history->rows) {
    Value row = Value::object();
    row["commit"] = c.id.to_hex();
    row["seq"] = c.seq;
    row["message"] = c.message ? Value(*c.message) : Value(nullptr);
    row["changes"] = c.op_count;
    row["count"] = c.key_count;
    // A commit with exactly two parents is reported as a merge.
    row["is_merge"] = c.parents.size() == 2;
    rows.push_back(std::move(row));
  }
  Value out = Value::object();
  out["branch"] = branch;
  out["entries"] = std::move(rows);
  // kept_from and folded appear only when the history was folded; otherwise both members are
  // absent.
  if (history->folded_from) {
    // The rest was folded into the snapshot: where what is kept begins, and why.
    out["kept_from"] = *history->folded_from;
    out["folded"] = lorimet::core::error::Error(lorimet::core::error::Error::FoldedHistory{
                        branch, *history->folded_from, history->retention})
                        .to_string();
  }
  return out;
}

Result<Value> diff(Session& s, const std::string&, const Args& args) {
  auto pair = read_args(args, kDiffArgs);
  if (!pair) return std::unexpected(pair.error());
  auto changes = s.db.diff(pair->a, pair->b);
  if (!changes) return std::unexpected(ToolError(std::move(changes.error())));
  Value rows = Value::array();
  for (const auto& c : *changes) {
    Value row = Value::object();
    row["key"] = c.key;
    row["change"] = change_name(c.kind);
    rows.push_back(std::move(row));
  }
  Value out = Value::object();
  out["a"] = pair->a;
  out["b"] = pair->b;
  // count always equals the number of rows in changes.
  out["count"] = changes->size();
  out["changes"] = std::move(rows);
  return out;
}

}  // namespace lorimet::tools::dispatch::branches
