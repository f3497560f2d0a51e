/*
 * Reports what git did in a working tree between tool calls and turns it into the daemon's follow
 * request. `start` places the reflog cursor; each `observe` reads HEAD, moves the cursor over the
 * complete lines git appended, replays their checkouts to credit each merge to the branch HEAD was
 * on then, and keeps HEAD in `last_` for the next comparison; `to_request` serializes the result.
 */
#include "app/autopilot/follow/follower.hpp"

#include <utility>

namespace lorimet::autopilot::follow {

namespace json = support::json;

namespace {

// Whether HEAD changed: two absent values and two detached ones (whatever commit) are alike.
bool changed(const std::optional<git::Head>& before, const std::optional<git::Head>& now) {
  return before != now;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

void Follower::start(std::optional<std::uint64_t> cursor) {
  // Reading without a cursor returns no lines and the file's size, so history already in the
  // reflog is never replayed: a 5000-byte log starts the cursor at 5000.
  cursor_ = cursor ? *cursor : repo_.reflog_since(std::nullopt).end;
  started_ = true;
}

void Follower::reset() {
  // Clearing `last_` makes the next observe count as a HEAD change, whatever HEAD is then; the old
  // cursor stays until the next start replaces it.
  started_ = false;
  last_.reset();
}

std::optional<Observation> Follower::observe() {
  std::optional<git::Head> head = repo_.head();
  git::ReflogRead read = repo_.reflog_since(cursor_);
  cursor_ = read.end;

  const bool head_changed = !last_ || changed(*last_, head);
  std::optional<std::string> tracked;
  // Replay starts from the branch HEAD named at the previous observation, the state the first new
  // line applies to; a detached or unread HEAD leaves it empty.
  if (last_ && *last_ && (*last_)->branch) tracked = (*last_)->branch;

  Observation seen;
  for (const git::ReflogLine& line : read.lines) {
    if (auto moved = line.checkout()) {
      if (git::is_object_id(moved->second))
        tracked.reset();
      else
        tracked = std::move(moved->second);
    } else if (auto merged = line.merged_branch()) {
      std::optional<std::string> target = tracked;
      // With no branch known from the replay, the merge goes to the branch HEAD is on now; with
      // none there either, the merge is dropped.
      if (!target && head) target = head->branch;
      if (target) seen.merges.push_back(Merge{std::move(*merged), std::move(*target)});
    }
  }

  // With neither a HEAD change nor merges nothing is returned, but the cursor has still moved past
  // the lines read.
  if (head_changed) {
    if (head && head->branch) seen.from = repo_.came_from(*head->branch);
  } else if (seen.merges.empty()) {
    return std::nullopt;
  }
  seen.git_branches = repo_.live_branches();
  seen.head = head;
  seen.cursor = read.end;
  last_ = std::move(head);
  return seen;
}

json::Value Observation::to_request(std::string_view session, std::string_view namespace_,
                                    const git::Repo& repo) const {
  json::Value out = json::Value::object();
  out["action"] = "follow";
  out["session"] = session;
  out["namespace"] = namespace_;
  out["repo"] = repo.key();
  out["worktree"] = repo.worktree_key();
  out["head"] = !head ? "unknown" : head->branch ? "branch" : "detached";
  out["branch"] = head ? text_or_null(head->branch) : json::Value(nullptr);
  out["from"] = text_or_null(from);
  json::Value merge_list = json::Value::array();
  for (const Merge& m : merges) {
    json::Value pair = json::Value::object();
    pair["source"] = m.source;
    pair["target"] = m.target;
    merge_list.push_back(std::move(pair));
  }
  out["merges"] = std::move(merge_list);
  out["cursor"] = cursor;
  if (git_branches.complete) {
    json::Value names = json::Value::array();
    for (const std::string& name : git_branches.names) names.push_back(name);
    out["git_branches"] = std::move(names);
  } else {
    out["git_branches"] = nullptr;
  }
  return out;
}

}  // namespace lorimet::autopilot::follow
