#pragma once
// Every text the autopilot engine shows: request errors, notes, event details, journal details,
// settle results and the advice of the state view, side by side. Placeholders are filled in the
// order the comment beside each text gives.
#include <string_view>

namespace lorimet::autopilot_engine::texts {

// The writer autopilot acts as, in events, lessons, counters and the journal.
inline constexpr std::string_view kWriter = "lorimet-autopilot";
// The rule an edit sweep forks under.
inline constexpr std::string_view kEditsRule = "edits";

// --- request errors (status 400) ---
inline constexpr std::string_view kNoAction = "the request names no action";
// the action as sent
inline constexpr std::string_view kUnknownAction = "`{}` is not an autopilot action";
// the field
inline constexpr std::string_view kNeeds = "the request needs `{}`";
inline constexpr std::string_view kBadOutcome = "`outcome` must be passed, failed or none";

// --- forks ---
// the number of files in the sweep, the limit
inline constexpr std::string_view kEditsAction = "edits to {} files, past the limit of {}";
// the rule, the action text (the detail of fork and discard events)
inline constexpr std::string_view kRuleAction = "{}: {}";
// the open fork, the new action text
inline constexpr std::string_view kProtected = "already protected by fork `{}`; `{}` runs on it";
// the action text, the store's error
inline constexpr std::string_view kForkFailed = "autopilot could not fork memory before `{}`: {}";
// the new fork, the action text, the rule
inline constexpr std::string_view kForked = "memory forked to `{}` before `{}` (rule: {})";
// the number of sessions
inline constexpr std::string_view kShared =
    "{} sessions of this client in this project share this fork and settle together; one "
    "session per project is the intended use";
// the number of sessions
inline constexpr std::string_view kSharedEvent = "{} sessions share a fork";

// --- settling ---
// the fork, the target
inline constexpr std::string_view kRoute = "{} -> {}";
// the clipped check command
inline constexpr std::string_view kCheckPassed = "`{}` passed";
inline constexpr std::string_view kExitZero = "exit 0";
// one conflicting key; the keys are joined by kKeySeparator
inline constexpr std::string_view kQuotedKey = "`{}`";
inline constexpr std::string_view kKeySeparator = ", ";
// the fork
inline constexpr std::string_view kGone = "fork `{}` is already gone; nothing to settle";
// the action, the check label, the fork, the target
inline constexpr std::string_view kMerged = "`{}` worked ({}): memory merged `{}` into `{}`";
// the action, the fork, the target, the conflict list
inline constexpr std::string_view kConflict =
    "`{}` worked, but memory on `{}` conflicts with `{}` on {}: the fork is kept, nothing "
    "changed";
// the fork, the target
inline constexpr std::string_view kConflictEvent = "conflict: {} into {}";
// the fork, the target
inline constexpr std::string_view kConflictHint =
    "Look at the keys, then call lorimet_merge with source `{}`, target `{}` and policy `ours` "
    "or `theirs`, and lorimet_discard the fork.";
// the fork, the target, the store's error
inline constexpr std::string_view kMergeFailed = "memory could not merge `{}` into `{}`: {}";
// why the lesson was not written
inline constexpr std::string_view kLessonUnwritten = "could not be written: {}";
// the action, the fork, the target
inline constexpr std::string_view kDiscarded =
    "`{}` failed: memory fork `{}` discarded, lesson kept on `{}`";
// the action, the fork, the target, why the lesson was not written
inline constexpr std::string_view kDiscardedNoLesson =
    "`{}` failed: memory fork `{}` discarded, but the lesson could not be written on `{}`: {}";
// the action, the fork, the store's error
inline constexpr std::string_view kDiscardFailed =
    "`{}` failed, but fork `{}` could not be discarded: {}";
// the fork, the action, the target
inline constexpr std::string_view kKept =
    "fork `{}` kept: no check is configured to judge `{}`; merge it with lorimet_merge into "
    "`{}`, or discard it with a lesson";
inline constexpr std::string_view kKeptEvent = "kept: no check configured";

// --- the lesson of a failed step ---
// the action, the rule
inline constexpr std::string_view kLessonHead = "autopilot: `{}` (rule: {}) failed";
// the check command, clipped
inline constexpr std::string_view kLessonCheck = " {}";
inline constexpr std::string_view kLessonTimedOut = ", timed out";
// the time limit in seconds
inline constexpr std::string_view kLessonAfter = " after {} s";
// the exit code
inline constexpr std::string_view kLessonExit = ", exit {}";
// the last line of output
inline constexpr std::string_view kLessonLastLine = ": {}";

// --- following git ---
// the session's memory branch
inline constexpr std::string_view kDetached = "git HEAD is detached; memory stays on `{}`";
inline constexpr std::string_view kDetachedEvent = "detached HEAD";
// git's branch
inline constexpr std::string_view kSwitched = "memory switched to `{}` with git";
inline constexpr std::string_view kSwitchedEvent = "switched";
// git's branch, the parent used
inline constexpr std::string_view kFollowForked = "memory forked `{}` from `{}` with git";
// the parent used
inline constexpr std::string_view kFollowForkedEvent = "forked from {}";
// git's branch, the store's error
inline constexpr std::string_view kFollowFailed = "memory could not follow git to `{}`: {}";
// the parent tried
inline constexpr std::string_view kFollowFailedEvent = "could not fork from {}";
// the session's memory branch (the git branch's name is never repeated)
inline constexpr std::string_view kNotFollowed =
    "git is on a branch whose name looks like a credential: memory does not follow it and stays "
    "on `{}`";
inline constexpr std::string_view kNotFollowedEvent = "not followed: the git branch's name looks like a credential";
// the source, the target, the result word
inline constexpr std::string_view kGitMerged = "memory merged `{}` into `{}` with git ({})";
// the source (the detail of every merge event of following)
inline constexpr std::string_view kGitMergeEvent = "git merge {}";
// the source, the target, the conflict list
inline constexpr std::string_view kGitConflict =
    "git merged `{}` into `{}`, but memory conflicts on {}: nothing changed";
// the source, the target
inline constexpr std::string_view kGitConflictHint =
    "Look at the keys, then call lorimet_merge with source `{}`, target `{}` and policy `ours` "
    "or `theirs`.";
// the source, the target, the store's error: kMergeFailed above
// The result words of a merge, after the store's outcome.
inline constexpr std::string_view kUpToDate = "already up to date";
inline constexpr std::string_view kFastForward = "fast-forward";
inline constexpr std::string_view kMergedWord = "merged";
inline constexpr std::string_view kNoSession = "no such session";

// --- the state view ---
inline constexpr std::string_view kOrphanWhy =
    "git branch deleted, or squash-merged: memory was not merged";
// An orphan whose head main's history already holds: deleting a merged branch is how a
// feature ends, and nothing of it is lost by discarding it.
inline constexpr std::string_view kMergedOrphanWhy =
    "git branch deleted; memory was merged: main already holds its head";
// the branch, the target
inline constexpr std::string_view kOrphanMerge = "lorimet merge {} --branch {}";
// The advice always merges into this branch, whatever the store's default.
inline constexpr std::string_view kOrphanTarget = "main";
// the branch: after a merge, or when main already holds it, the branch taught no lesson
inline constexpr std::string_view kOrphanDiscard = "lorimet discard {}";
// the branch: given up without a merge, its lesson is kept
inline constexpr std::string_view kOrphanDiscardLesson = "lorimet discard {} --lesson \"<what it taught>\"";

}  // namespace lorimet::autopilot_engine::texts
