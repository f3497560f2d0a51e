// Following git in memory: the `follow` action the proxy's git follower posts, the branch step
// of one session and the orphan check that `status` runs too.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/autopilot/forks.hpp"
#include "app/autopilot_engine/engine.hpp"
#include "app/autopilot_engine/internal.hpp"
#include "app/autopilot_engine/texts.hpp"
#include "app/guard/record_shapes.hpp"
#include "app/guard/secrets.hpp"
#include "app/guard/judge.hpp"
#include "core/merge.hpp"
#include "support/fill.hpp"
#include "support/json_lenient.hpp"

namespace lorimet::autopilot_engine {

using support::fill;

namespace json = support::json;
namespace lenient = support::json::lenient;
using lorimet::core::error::Error;
using tools::dispatch::Session;

namespace {

std::string_view result_word(lorimet::core::merge::MergeKind kind) {
  using lorimet::core::merge::MergeKind;
  switch (kind) {
    case MergeKind::UpToDate:
      return texts::kUpToDate;
    case MergeKind::FastForward:
      return texts::kFastForward;
    case MergeKind::Merged:
      break;
  }
  return texts::kMergedWord;
}

json::Value follow_note(std::string_view kind, std::string_view branch) {
  json::Value note = json::Value::object();
  note["kind"] = kind;
  note["branch"] = branch;
  return note;
}

// A "follow" note about `branch` that is told as an event and written to the journal too.
json::Value told_follow(const Engine& engine, std::string_view ns, const std::string& branch,
                        const std::string& message, std::string event_detail, bool ok,
                        const std::optional<std::string>& from = std::nullopt) {
  event(engine, ns, "follow", branch, std::move(event_detail), ok);
  journal(engine, ns, "follow", branch, message);
  json::Value note = follow_note("follow", branch);
  if (from) note["from"] = *from;
  note["note"] = message;
  return note;
}

json::Value merge_note(std::string_view kind, std::string_view source, std::string_view target) {
  json::Value note = json::Value::object();
  note["kind"] = kind;
  note["source"] = source;
  note["target"] = target;
  return note;
}

// Whether a part of a branch's name gives a secret a value with a dash or an underscore, as a
// branch's name cannot hold `=` (`ci/PGPASSWORD-Harbor2025`, `tmp/db_pass_Xk9fQ2mZ`): a name that
// marks a secret, then one word that reads as a password people make or as random text (not
// `fix/refresh-token-expiry`).
bool gives_a_secret_a_value(std::string_view branch) {
  std::size_t start = 0;
  while (start <= branch.size()) {
    const std::size_t slash = std::min(branch.find('/', start), branch.size());
    const std::string_view part = branch.substr(start, slash - start);
    for (std::size_t at = part.find_first_of("-_"); at != std::string_view::npos; at = part.find_first_of("-_", at + 1)) {
      const std::string_view name = part.substr(0, at), value = part.substr(at + 1);
      if (value.find_first_of("-_") != std::string_view::npos || !guard::record_shapes::marks_secret(name)) continue;
      const std::optional<guard::judge::Place> place = guard::record_shapes::name_place(name, guard::judge::Place::Argument);
      if (place && guard::judge::judge(value, *place) == guard::judge::Verdict::Refuse) return true;
    }
    start = slash + 1;
  }
  return false;
}

// Puts `session` on the memory branch `branch` (git's), switching to it or forking it from
// `from`, the parent of the session's autopilot fork, or its current branch. No note when the
// session already follows it, or when git is on the branch its open autopilot fork protects
// (the risky step's writes stay on the fork); nothing for autopilot's own fork names and
// names the store refuses. Runs under the session's step lock.
std::optional<json::Value> follow_branch(Engine& engine, Session& session, std::string_view ns,
                                         std::string_view repo, const std::string& branch,
                                         const std::optional<std::string>& from) {
  lorimet::core::db::Db& db = engine.db;
  upkeep::sidecar::Sidecar& sidecar = engine.shared->sidecar;
  if (autopilot::is_fork_branch(branch)) return std::nullopt;
  if (!lorimet::core::db::validate_branch_name(branch)) return std::nullopt;
  // A memory branch's name is kept and shown everywhere: one named like a credential is never
  // made, and the records say why without the name.
  if (guard::secrets::check("branch", branch, {}) || guard::secrets::withhold(branch) != branch ||
      gives_a_secret_a_value(branch)) {
    const std::string current = session.branch();
    return told_follow(engine, ns, current, fill(texts::kNotFollowed, current),
                       std::string(texts::kNotFollowedEvent), false);
  }

  // One autopilot step of a session at a time: a fork or settle in between would see the
  // session's branch change under it.
  auto step = session.autopilot_step();
  const std::string current = session.branch();
  std::optional<autopilot::OpenFork> open;
  {
    auto state = session.autopilot();
    open = state->open;
  }
  // Git on the branch that the session's open fork protects, while the session works on that
  // fork: the risky step's writes stay on the fork until it is settled.
  const bool protected_by_fork = open && open->parent == branch && open->fork == current &&
                                 db.has_branch(open->fork);
  if (current == branch || protected_by_fork) {
    sidecar.note_followed(repo, branch);
    return std::nullopt;
  }

  if (db.has_branch(branch)) {
    session.set_branch(branch);
    sidecar.note_followed(repo, branch);
    return told_follow(engine, ns, branch, fill(texts::kSwitched, branch),
                       std::string(texts::kSwitchedEvent), true);
  }

  std::string parent = current;
  if (from && !autopilot::is_fork_branch(*from) && db.has_branch(*from)) {
    parent = *from;
  } else if (autopilot::is_fork_branch(current)) {
    if (auto base = autopilot::parent_of_fork(current); base && db.has_branch(*base)) parent = *base;
  }
  // The fork copies the head and the access log in one store call.
  auto made = db.fork(parent, branch);
  if (!made) {
    event(engine, ns, "follow", branch, fill(texts::kFollowFailedEvent, parent), false);
    json::Value note = follow_note("follow", branch);
    note["note"] = fill(texts::kFollowFailed, branch, made.error().to_string());
    return note;
  }
  session.set_branch(branch);
  sidecar.note_followed(repo, branch);
  return told_follow(engine, ns, branch, fill(texts::kFollowForked, branch, parent),
                     fill(texts::kFollowForkedEvent, parent), true, parent);
}

}  // namespace

void note_orphans(Engine& engine, std::string_view ns, std::string_view repo, const json::Value& request) {
  const json::Value* listed = json::find_member(request, "git_branches");
  if (!listed || !listed->is_array()) return;
  std::set<std::string> git;
  for (const json::Value& name : *listed)
    if (name.is_string()) git.insert(name.get<std::string>());
  std::vector<std::string> memory = branch_names(engine.db.branches());
  std::sort(memory.begin(), memory.end());

  std::vector<std::string> followed = engine.shared->sidecar.followed(repo);
  std::sort(followed.begin(), followed.end());
  std::vector<std::string> orphans;
  for (std::string& name : followed)
    if (std::binary_search(memory.begin(), memory.end(), name) && !git.contains(name))
      orphans.push_back(std::move(name));
  engine.shared->sidecar.set_orphans(ns, std::move(orphans));
}

Reply Engine::follow(const json::Value& request) {
  std::string fields[4];
  const std::string_view names[4] = {"namespace", "session", "repo", "worktree"};
  for (int i = 0; i < 4; ++i) {
    auto given = required_text(request, names[i]);
    if (!given) return std::unexpected(std::move(given.error()));
    fields[i] = std::move(*given);
  }
  const std::string& ns = fields[0];
  const std::string& repo = fields[2];
  const std::string& worktree = fields[3];
  const std::shared_ptr<Session> session = shared->sessions.by_id(fields[1]);
  if (!session) return std::unexpected(Failure{404, std::string(texts::kNoSession)});

  const auto head = lenient::text_if(lenient::member(request, "head"));
  std::optional<std::string> branch;
  if (head == "branch") {
    auto given = required_text(request, "branch");
    if (!given) return std::unexpected(std::move(given.error()));
    branch = std::move(*given);
  }

  std::vector<json::Value> notes;
  if (head == "detached") {
    bool first = false;
    {
      auto state = session->autopilot();
      first = !std::exchange(state->detached_noted, true);
    }
    if (first) {
      const std::string current = session->branch();
      const std::string message = fill(texts::kDetached, current);
      event(*this, ns, "autopilot", current, std::string(texts::kDetachedEvent), true);
      journal(*this, ns, "detached", current, message);
      json::Value note = follow_note("detached", current);
      note["note"] = message;
      notes.push_back(std::move(note));
    }
  } else if (branch) {
    session->autopilot()->detached_noted = false;
    if (auto note = follow_branch(*this, *session, ns, repo, *branch, optional_text(request, "from")))
      notes.push_back(std::move(*note));
  }

  if (const json::Value* merges = json::find_member(request, "merges"); merges && merges->is_array()) {
    for (const json::Value& pair : *merges) {
      const auto source = lenient::text_if(lenient::member(pair, "source"));
      const auto target = lenient::text_if(lenient::member(pair, "target"));
      if (!source || !target || *source == *target) continue;
      const std::string from_branch(*source), into(*target);
      if (!db.has_branch(from_branch) || !db.has_branch(into)) continue;
      const std::string route = fill(texts::kRoute, from_branch, into);
      const std::string detail = fill(texts::kGitMergeEvent, from_branch);
      auto merged = db.merge(from_branch, into, lorimet::core::merge::MergePolicy::Fail);
      if (merged) {
        const std::string_view word = result_word(merged->kind);
        const std::string message = fill(texts::kGitMerged, from_branch, into, word);
        event(*this, ns, "merge", route, detail, true);
        journal(*this, ns, "merge", into, message);
        json::Value note = merge_note("merge", from_branch, into);
        note["result"] = word;
        note["note"] = message;
        notes.push_back(std::move(note));
      } else if (const auto* conflict = merged.error().get_if<Error::MergeConflict>()) {
        const std::string message =
            fill(texts::kGitConflict, from_branch, into, conflict_list(conflict->keys));
        event(*this, ns, "autopilot", route, fill(texts::kConflictEvent, from_branch, into), false);
        journal(*this, ns, "conflict", into, message);
        json::Value note = merge_note("conflict", from_branch, into);
        json::Value keys = json::Value::array();
        for (const std::string& key : conflict->keys) keys.push_back(key);
        note["conflicts"] = std::move(keys);
        note["note"] = message;
        note["hint"] = fill(texts::kGitConflictHint, from_branch, into);
        notes.push_back(std::move(note));
      } else {
        event(*this, ns, "merge", route, detail, false);
        json::Value note = merge_note("merge", from_branch, into);
        note["note"] = fill(texts::kMergeFailed, from_branch, into, merged.error().to_string());
        notes.push_back(std::move(note));
      }
    }
  }

  if (auto cursor = optional_count(request, "cursor")) shared->sidecar.set_reflog_cursor(worktree, *cursor);
  note_orphans(*this, ns, repo, request);

  json::Value list = json::Value::array();
  for (json::Value& note : notes) {
    queue_note(*session, note);
    list.push_back(std::move(note));
  }
  json::Value reply = json::Value::object();
  reply["notes"] = std::move(list);
  return reply;
}

}  // namespace lorimet::autopilot_engine
