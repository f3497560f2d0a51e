#pragma once
// Every text of the doctor report, side by side. Top-level lines are two spaces and a label
// padded so that the value starts at the 17th character; a client's nested lines are four
// spaces and a label padded to the same column. The padding is written out in each literal.
// Placeholders are filled in the order the comment beside a text gives.
#include <cstddef>
#include <string_view>

namespace lorimet::doctor::texts {

// --- client status words and the closing line ---
inline constexpr std::string_view kRegistered = "registered";
inline constexpr std::string_view kAnotherCopy = "registered, but not to this Lorimet";
inline constexpr std::string_view kSwitchedOff = "registered, but switched off";
inline constexpr std::string_view kNotRegistered = "not registered";
inline constexpr std::string_view kNotInstalled = "not installed";
inline constexpr std::string_view kUnknown = "unknown";

// the display names of the clients that need registration, joined by kNameSeparator
inline constexpr std::string_view kRunInit = "Run `lorimet init` to register with: {}.";
// a client whose settings file `lorimet init` cannot write: its display name, the file, what to
// fix (kLinkToNothing or kCannotWrite)
inline constexpr std::string_view kInitBlocked =
    "`lorimet init` cannot register with {} until {} is fixed by hand: {}; then run `lorimet "
    "init`.";
// the link's target, why it cannot be reached
inline constexpr std::string_view kLinkToNothing =
    "it is a link to {}, which cannot be reached ({}): create that file, or replace the link with "
    "a file";
// why the file cannot be written
inline constexpr std::string_view kCannotWrite =
    "it cannot be written ({}): make it writable (`chmod u+w`, or `chattr -i` as root for an "
    "immutable file)";
inline constexpr std::string_view kAllRegistered = "Every detected client has Lorimet registered.";
// the number of installed clients whose answer is unknown, their display names joined by
// kNameSeparator
inline constexpr std::string_view kSomeUnknown = "Registration is unknown for {} detected client(s): {}.";
inline constexpr std::string_view kNoClients = "No MCP clients were detected here.";
inline constexpr std::string_view kNameSeparator = ", ";

// --- the header ---
// the program's version
inline constexpr std::string_view kTitle = "lorimet {}";
inline constexpr std::string_view kBinary = "  binary        {}";
inline constexpr std::string_view kLaunchesAs = "  launches as   {}";
inline constexpr std::string_view kHome = "  home          {}";
inline constexpr std::string_view kHomeNotFound = "(not found)";
inline constexpr std::string_view kDataDir = "  data dir      {}";
// the directory, the origin's words
inline constexpr std::string_view kDataDirChosen = "{} ({})";
inline constexpr std::string_view kOriginPolicy = "pinned by the machine policy";
inline constexpr std::string_view kOriginOption = "from the --data-dir option";
inline constexpr std::string_view kOriginEnvironment = "from LORIMET_DATA_DIR";
inline constexpr std::string_view kOriginProject = "this project's own";
inline constexpr std::string_view kOriginPerUser = "per-user";
// the first line of the error's message
inline constexpr std::string_view kDataDirNone = "(none: {})";
inline constexpr std::string_view kDataDirUnknown = "(cannot be determined)";

// what an open cut off the log and set aside (persist::wal::SetAside::text), one line each
inline constexpr std::string_view kSetAside = "  set aside     {}";
inline constexpr std::string_view kDaemon = "  daemon        {}";
inline constexpr std::string_view kDaemonNotRunning = "not running (one starts when a client needs it)";
// the holder's process id
inline constexpr std::string_view kDaemonNotServing =
    "not running; process {} holds the directory without serving";
// port, process id, version, page build, then a suffix or nothing
inline constexpr std::string_view kDaemonServing = "127.0.0.1:{}, process {}, version {}, page build {}{}";
inline constexpr std::string_view kDaemonUnknownValue = "unknown";
inline constexpr std::string_view kOtherVersion =
    "  <- a different version from this one; run `lorimet stop`";
inline constexpr std::string_view kOtherBuild = "  <- a different build from this one; run `lorimet stop`";

inline constexpr std::string_view kBrain = "  brain         {}";
inline constexpr std::string_view kBrainOff = "switched off by the machine policy";
// the daemon's port
inline constexpr std::string_view kBrainAt =
    "http://127.0.0.1:{}/brain (`lorimet brain` opens it with the read token)";
inline constexpr std::string_view kBrainStarts = "`lorimet brain` starts the daemon and opens it";

// this program's page build
inline constexpr std::string_view kPageBuild =
    "  page build    {}  (the page's footer shows the daemon's; the two match when the daemon was "
    "started from this binary)";

inline constexpr std::string_view kAutopilot = "  autopilot     {}";
inline constexpr std::string_view kNoRepository = "not in a repository; autopilot is per repository";
// Under the autopilot line, one per project pattern autopilot leaves out: why, in the pattern
// compiler's words
inline constexpr std::string_view kSkippedRule = "  skipped rule  {}";

inline constexpr std::string_view kPolicy = "  policy        {}";
// the policy error's detail
inline constexpr std::string_view kPolicyUnreadable = "UNREADABLE: {}";
// the machine file's path, or kMachineLocation
inline constexpr std::string_view kPolicyNone = "none (an administrator may place one at {})";
inline constexpr std::string_view kMachineLocation = "the machine location";

// --- the rest of the full report ---
// the engine's version
inline constexpr std::string_view kEngine = "  engine        lorimet-core {}";
// the number of memory tools
inline constexpr std::string_view kMcpTools = "  mcp tools     {}";
inline constexpr std::string_view kLock = "  lock          {}";
inline constexpr std::string_view kLockFree = "free";
// the holder's process id
inline constexpr std::string_view kLockHeld = "held by process {}";

inline constexpr std::string_view kPersistenceTitle = "Persistence";
inline constexpr std::string_view kPersistence =
    "Memory is written to the data directory below and survives restarts. Several clients can "
    "share it: the first one that needs the store starts a daemon that owns it, and the rest "
    "connect to that. The daemon exits once nothing has needed it for a while, and `lorimet stop` "
    "ends it now. A client run with --ephemeral keeps nothing and shares nothing.";
// The paragraph is wrapped at this many bytes, each line written after kParagraphIndent.
inline constexpr std::size_t kWrapWidth = 74;
inline constexpr std::string_view kParagraphIndent = "  ";

inline constexpr std::string_view kPolicyTitle = "Policy";
// the policy file's path as the error names it
inline constexpr std::string_view kPolicyFile = "  file          {}";
// the error's detail
inline constexpr std::string_view kPolicyFileUnreadable = "  UNREADABLE    {}";
inline constexpr std::string_view kEveryCommandStops =
    "  Every command but this one stops until an administrator fixes it.";
// the machine file's path or kNoMachineLocation, then kPresent or kNotPresent
inline constexpr std::string_view kMachineFile = "  machine file  {} ({})";
inline constexpr std::string_view kNoMachineLocation = "(no machine location)";
inline constexpr std::string_view kPresent = "present, in force";
inline constexpr std::string_view kNotPresent = "not present";
// the extra file's path, kPolicyVariable
inline constexpr std::string_view kExtraFile =
    "  extra file    {} (from {}; the machine file wins where both speak)";
// kPolicyVariable
inline constexpr std::string_view kNoExtraFile = "  extra file    none ({} is not set)";
// kPolicyVariable, the path it names
inline constexpr std::string_view kMissingExtraFile =
    "  extra file    none ({} names {}, which does not exist)";
inline constexpr std::string_view kPolicyVariable = "LORIMET_POLICY_FILE";
// A feature line: two spaces, the feature's name in a field of kFeatureWidth characters (never
// cut), one space, kFeatureOff or kFeatureAllowed.
inline constexpr std::size_t kFeatureWidth = 13;
inline constexpr std::string_view kFeatureOff = "off";
inline constexpr std::string_view kFeatureAllowed = "allowed";
// the pinned data directory, or kNotPinned
inline constexpr std::string_view kPinnedDataDir = "  data_dir      {}";
inline constexpr std::string_view kNotPinned = "not pinned";

// --- the autopilot block ---
inline constexpr std::string_view kAutopilotTitle = "Autopilot";
// the report's one-line state
inline constexpr std::string_view kAutopilotState = "  state         {}";
inline constexpr std::string_view kAutopilotNoDaemon =
    "  daemon        not running; forks and orphans are listed while one is";
// What stands for a missing fork, action, rule or orphan branch in the daemon's answer.
inline constexpr std::string_view kMissing = "?";
// the fork, the action, the rule
inline constexpr std::string_view kOpenFork = "  open fork     {} before `{}` (rule: {})";
// the kept forks' names, joined by kNameSeparator
inline constexpr std::string_view kKeptForks =
    "  kept forks    {}: `lorimet merge <fork>` or `lorimet discard <fork> --lesson \"...\"`";
inline constexpr std::string_view kNoOrphans = "  orphans       none";
// the branch, why it is an orphan
inline constexpr std::string_view kOrphan = "  orphan        {} ({})";
// one command of the orphan's merge advice
inline constexpr std::string_view kOrphanMerge = "                  {}";
// the orphan's discard command (at kOrphanMerge, without "or", for an orphan already merged)
inline constexpr std::string_view kOrphanDiscard = "                or {}";

// --- the client blocks of the full report ---
inline constexpr std::string_view kClientsTitle = "Clients";
// display name, id, status word
inline constexpr std::string_view kClientTitle = "  {} ({})  [{}]";
inline constexpr std::string_view kCommandNone = "    command     (this client ships none)";
// the command's program name
inline constexpr std::string_view kCommandFound = "    command     {} (found on PATH)";
inline constexpr std::string_view kCommandMissing = "    command     {} (not on PATH)";
inline constexpr std::string_view kChecked = "    checked     {}";
// the command line that was run
inline constexpr std::string_view kAsked = "asked `{}`";
// the configuration file that was read
inline constexpr std::string_view kRead = "read {}";
inline constexpr std::string_view kNotChecked = "not checked";
// the reason the answer is unknown
inline constexpr std::string_view kWhy = "    why         {}";
// what the entry points at, or kAnotherLorimet
inline constexpr std::string_view kPointsAt = "    points at   {}";
inline constexpr std::string_view kAnotherLorimet = "another Lorimet";
inline constexpr std::string_view kFix = "    fix         run `lorimet init` to point it here";
inline constexpr std::string_view kFixSwitchedOff = "    fix         run `lorimet init` to switch it on";
// what to fix by hand before `lorimet init` can write the settings file
inline constexpr std::string_view kFixByHand = "    fix         by hand, then run `lorimet init`: {}";
inline constexpr std::string_view kUser = "    user        {}";
inline constexpr std::string_view kUserKept =
    "    user        (kept by the client; Lorimet neither reads nor writes it)";
inline constexpr std::string_view kProject = "    project     {}";
// the verified date, the documentation address (an em dash between them)
inline constexpr std::string_view kVerified = "    verified    {} \u2014 {}";
inline constexpr std::string_view kUnverified = "    unverified  {}";

// --- the summary's client lines: two spaces, the padded display name, two spaces, the status
// word, then the two optional parts ---
inline constexpr std::string_view kSummaryGap = "  ";
// what the entry points at, or kAnotherLorimet
inline constexpr std::string_view kSummaryPointsAt = " (points at {})";
inline constexpr std::string_view kSummaryUnverified = "  (registry entry unverified)";

// --- the JSON form ---
inline constexpr std::string_view kBrainUrl = "http://127.0.0.1:{}/brain";
inline constexpr std::string_view kHowCommand = "command";
inline constexpr std::string_view kHowFile = "file";
inline constexpr std::string_view kHowNothing = "nothing";

}  // namespace lorimet::doctor::texts
