#pragma once
// Every text the autopilot status report shows, side by side: the one-line state, the labels
// and values of the text form, and the words of the JSON form. Placeholders are filled in the
// order the comment beside each text gives. Wherever a text names the project file it names it
// by its fixed file name, never by its path.
#include <cstddef>
#include <string_view>

namespace lorimet::autopilot_status::texts {

// --- the one-line state (`Report::summary`), first rule that applies ---
inline constexpr std::string_view kPolicyOff = "switched off by the machine policy";
// the project file's name
inline constexpr std::string_view kNoFile =
    "off (no {} here; `lorimet init --project --autopilot` switches it on)";
// the project file's message
inline constexpr std::string_view kFileUnusable = "off: {}";
// the project file's name
inline constexpr std::string_view kDisabled = "off ({}: enabled = false)";
// the parts below, joined by kPartSeparator
inline constexpr std::string_view kOn = "on: {}";
inline constexpr std::string_view kPartSeparator = "; ";
inline constexpr std::string_view kFollows = "memory follows the git branch";
// the display names of the clients whose hooks are in place, joined by kNameSeparator
inline constexpr std::string_view kForksThrough = "forks before risky steps through {}";
inline constexpr std::string_view kForksNoHooks = "forks before risky steps: no client's hooks installed";
inline constexpr std::string_view kBothHalvesOff = "on, with both halves switched off in the file";
inline constexpr std::string_view kNameSeparator = ", ";

// --- the text form (`Report::lines`) ---
// the repository root, the namespace
inline constexpr std::string_view kHeading = "autopilot for {} (project `{}`)";
// A labelled line: two spaces, the label padded to kLabelWidth characters, one space, the value.
inline constexpr std::string_view kIndent = "  ";
inline constexpr std::size_t kLabelWidth = 13;

inline constexpr std::string_view kStateLabel = "state";

inline constexpr std::string_view kFileLabel = "file";
// the project file's name
inline constexpr std::string_view kFileAbsent = "{} (absent)";
// the project file's name, its message
inline constexpr std::string_view kFileCannotBeUsed = "{} cannot be used: {}";
// the project file's name, then `enabled`, `git_branch` and `before_risky` as "true"/"false"
inline constexpr std::string_view kFileConfig =
    "{}: enabled = {}, follow.git_branch = {}, fork.before_risky = {}";

inline constexpr std::string_view kCheckLabel = "check";
// the check command, its time limit in seconds
inline constexpr std::string_view kCheck = "`{}`, up to {} s";
inline constexpr std::string_view kNoCheck =
    "none: a command is judged by its own outcome, an edit sweep is kept as a fork";

inline constexpr std::string_view kMaxFilesLabel = "max files";
// the number of files
inline constexpr std::string_view kMaxFiles = "{} distinct files in one sweep before memory is forked";

inline constexpr std::string_view kRulesLabel = "rules";
// the number of the project's own rules in force (those written, less those skipped), the
// number of built-in rules switched off (as written)
inline constexpr std::string_view kRules = "{} of this project's own, {} built-in switched off";

// One line per project pattern left out of the rules in force: why, as a sentence that names the
// pattern (the compiler's words, or that it is beyond the limit of 50 patterns).
inline constexpr std::string_view kSkippedRuleLabel = "skipped rule";

inline constexpr std::string_view kPolicyLabel = "policy";
inline constexpr std::string_view kPolicyAllows = "allows autopilot";
inline constexpr std::string_view kPolicySwitchesOff = "switches autopilot off machine-wide";

// A client's line is labelled with its display name: the hook state, the settings file
// the hook state's text
inline constexpr std::string_view kClient = "{} ({})";
inline constexpr std::string_view kHooksInstalled = "hooks installed";
inline constexpr std::string_view kHooksPartial =
    "hooks partly installed; run `lorimet init --project --autopilot` again";
inline constexpr std::string_view kHooksNotInstalled = "hooks not installed";

inline constexpr std::string_view kOtherClientsLabel = "other clients";
// the display names, joined by kNameSeparator
inline constexpr std::string_view kOtherClients =
    "automatic forks are off for {}: their hook systems are unverified";

inline constexpr std::string_view kDaemonLabel = "daemon";
inline constexpr std::string_view kNotRunning =
    "not running; open forks, orphans and the journal are shown while one is";
inline constexpr std::string_view kConnected = "connected";

// What stands for a missing fork, parent, action, rule or orphan branch in the daemon's answer.
inline constexpr std::string_view kUnknown = "?";

inline constexpr std::string_view kOpenForkLabel = "open fork";
// the fork, its parent, the action, the rule, then kOpenForkClient or nothing
inline constexpr std::string_view kOpenFork = "{} from {} before `{}` (rule: {}){}";
// the client
inline constexpr std::string_view kOpenForkClient = ", {}";
inline constexpr std::string_view kOpenForksLabel = "open forks";
inline constexpr std::string_view kNone = "none";

inline constexpr std::string_view kKeptForksLabel = "kept forks";
// the fork names, joined by kNameSeparator
inline constexpr std::string_view kKeptForks =
    "{}: merge with `lorimet merge <fork>` or discard with `lorimet discard <fork> --lesson`";

inline constexpr std::string_view kOrphanLabel = "orphan";
// the branch, why it is an orphan
inline constexpr std::string_view kOrphan = "{} ({})";
// Under an orphan: each command of its merge advice, then the discard advice (at the merge
// advice's indent, without "or", for an orphan already merged).
inline constexpr std::size_t kMergeAdviceIndent = 18;
inline constexpr std::size_t kDiscardAdviceIndent = 16;
// the discard command
inline constexpr std::string_view kOrDiscard = "or {}";
inline constexpr std::string_view kOrphansLabel = "orphans";
inline constexpr std::string_view kNoOrphans = "none: every branch memory followed still exists in git";

inline constexpr std::string_view kJournalLabel = "journal";
inline constexpr std::string_view kNewestLast = "newest last";
inline constexpr std::string_view kNothingYet = "nothing yet";
// How many of the newest journal entries the text shows, and their layout: four spaces, the
// time of day, two spaces, the kind padded to kKindWidth characters, one space, the detail.
inline constexpr std::size_t kJournalShown = 8;
inline constexpr std::string_view kJournalIndent = "    ";
inline constexpr std::string_view kJournalGap = "  ";
inline constexpr std::size_t kKindWidth = 9;

// --- the JSON form (`Report::to_json`) ---
inline constexpr std::string_view kOp = "autopilot status";
inline constexpr std::string_view kJsonInstalled = "installed";
inline constexpr std::string_view kJsonPartial = "partial";
inline constexpr std::string_view kJsonNotInstalled = "not installed";

}  // namespace lorimet::autopilot_status::texts
