#pragma once
// The git follower: runs inside the stdio proxy and tells, before each forwarded tool call, what
// git did in the proxy's working tree since the previous call: whether HEAD moved to another
// branch or became detached, and which merges git recorded. It only reads git's files; the proxy
// posts the observation to the daemon, which moves, forks and merges memory branches to match.
//
// Not thread-safe: the proxy keeps it behind a mutex held for the whole of `start`, `observe`
// (file reads included) and `to_request`, and never across a request to the daemon.
//
//   created        no cursor, HEAD never observed, not started
//   start(c)       the cursor c, or the reflog's current end without one (no history replayed)
//   observe()      reads HEAD, the reflog from the cursor and the branches; moves the cursor
//   reset()        not started and HEAD never observed; the next start replaces the cursor
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/autopilot/git/repo.hpp"
#include "support/json.hpp"

namespace lorimet::autopilot::follow {

// Git merged `source` into `target`.
struct Merge {
  std::string source;
  std::string target;
  bool operator==(const Merge&) const = default;
};

// What git did since the previous observation.
struct Observation {
  std::optional<git::Head> head;    // none: HEAD could not be read
  std::optional<std::string> from;  // where git came from, when HEAD changed to a branch
  std::vector<Merge> merges;        // in reflog order
  git::Branches git_branches;       // Repo::live_branches: checked-out branches included
  std::uint64_t cursor = 0;         // the reflog end after this observation

  // The follow request for the daemon, keys in this order: "action" "follow", "session",
  // "namespace", "repo" (Repo::key), "worktree" (Repo::worktree_key), "head" ("branch",
  // "detached" or "unknown"), "branch" (or null), "from" (or null), "merges" ([{"source",
  // "target"}]), "cursor", "git_branches" (a list; null when the listing is incomplete, which
  // leaves the daemon's orphan list as it was).
  support::json::Value to_request(std::string_view session, std::string_view namespace_,
                                  const git::Repo& repo) const;

  bool operator==(const Observation&) const = default;
};

class Follower {
 public:
  explicit Follower(git::Repo repo) : repo_(std::move(repo)) {}

  void start(std::optional<std::uint64_t> cursor);
  // An observation when HEAD changed (the first observation after creation or a reset always
  // counts as one) or git recorded merges; none otherwise. Moves the cursor either way.
  std::optional<Observation> observe();
  void reset();

  bool started() const { return started_; }
  std::optional<std::uint64_t> cursor() const { return cursor_; }
  const git::Repo& repo() const { return repo_; }

 private:
  git::Repo repo_;
  std::optional<std::uint64_t> cursor_;
  // HEAD at the previous observation: never observed, or observed (absent included).
  std::optional<std::optional<git::Head>> last_;
  bool started_ = false;
};

}  // namespace lorimet::autopilot::follow
