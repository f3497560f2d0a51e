/*
 * Builds the fixed list of tool definitions that agents see and answers lookups on it. build()
 * pushes one ToolDef per tool through tool(), which checks each name at compile time against
 * kNames and appends the shared branch note when asked. The common properties come from three
 * helpers, so their texts read the same in every tool that has them. table() keeps the one built
 * vector for the process, and all() and find() hand out copies of it. names(), reads_memory_only()
 * and writes_nothing() answer from fixed name lists and never build the table.
 */
#include "app/tools/table.hpp"

#include <algorithm>
#include <utility>

#include "app/tools/schema.hpp"

namespace lorimet::tools {

namespace {

namespace s = schema;
using support::json::Value;

// Texts that recur across the table, each kept once.

// Appended, after one space, to the description of every tool that works on a branch and
// reports it, except lorimet_put.
constexpr std::string_view kBranchNote =
    "Omit `branch` unless you mean a branch other than the one you are on; every result says "
    "which that is, in `current_branch`.";

// Text of the `branch` property that branch() gives each tool; it points to the same
// `current_branch` field that kBranchNote mentions, so the two must agree.
constexpr std::string_view kBranchText =
    "Branch to act on. Defaults to the branch you are on, which every result reports as "
    "`current_branch`.";

// Text of the `namespace` property; only lorimet_resume, lorimet_task and lorimet_handoff list it.
constexpr std::string_view kNamespaceText =
    "Project namespace. Defaults to this session's, which the server instructions name; give "
    "another only to work on a different project.";

// Text of the `allow_secret` property, listed by the tools that store free text: lorimet_put,
// lorimet_discard (for its lesson), lorimet_task and lorimet_handoff.
constexpr std::string_view kAllowSecretText =
    "Only after a write was refused as looking like a credential and it is not one: the rule id "
    "the refusal named (several separated by commas).";

// The common properties; a tool that has them lists them last, in this order.
s::Property allow_secret() { return {"allow_secret", s::string(kAllowSecretText)}; }
// The trailing underscore keeps this helper distinct from the keyword `namespace`; the property
// name it produces is plain "namespace".
s::Property namespace_() { return {"namespace", s::string(kNamespaceText)}; }
// Each call builds a fresh Property with the same name and text, so a tool's schema owns its own
// copy.
s::Property branch() { return {"branch", s::string(kBranchText)}; }

// Chooses whether tool() appends kBranchNote to a description; with a named enum, each call site
// says which it wants.
enum class Note { without, with };

// A tool's name, checked against kNames as the program builds: a definition of a tool that is
// not listed there (and so has no handler) does not compile.
struct Listed {
  // Points at the string literal it was built from, which has static storage, so ToolDef::name
  // stays valid in every copy handed out.
  std::string_view name;
  // consteval makes each conversion from a literal run while compiling. A throw reached during
  // constant evaluation is not a constant expression, so a name missing from kNames stops the
  // build instead of failing at run time.
  consteval Listed(const char* n) : name(n) {  // NOLINT: implicit, so a call site reads plainly
    if (!is_tool(name)) throw "a tool that kNames in table.hpp does not list";
  }
};

// Builds one definition: name and title stay views of literals, while the description is an owned
// string, because the branch note may be appended to it.
ToolDef tool(Listed listed, std::string_view title, std::string_view text, Note note,
             Value input_schema) {
  const std::string_view name = listed.name;
  std::string description(text);
  // Example: lorimet_get's text ends "...if the key is not there." and gains " Omit `branch`
  // unless...", joined by one space.
  if (note == Note::with) {
    description += ' ';
    description += kBranchNote;
  }
  return ToolDef{name, title, std::move(description), std::move(input_schema)};
}

// Definitions are pushed in kNames order, so all() and the header's promise of "lorimet_put" first
// and "lorimet_diff" last depend on keeping these calls in that order.
std::vector<ToolDef> build() {
  std::vector<ToolDef> t;
  // Sixteen matches the size of kNames, so the pushes below never reallocate.
  t.reserve(16);

  // Takes `branch` but uses Note::without, which is the exception kBranchNote's comment names;
  // `key` and `value` are required, and there is no `namespace` property because the project is
  // part of the key itself.
  t.push_back(tool(
      "lorimet_put", "Store a memory",
      "Write a value under a key, replacing any previous value. Use this to record anything "
      "worth recalling later: a decision and its reasoning, a fact discovered, a plan, an "
      "intermediate result. Keys are colon-separated, project first: `<project>:<kind>:<id>`, "
      "for example `shop:decision:payment-provider` or `shop:task:12`, which makes them listable "
      "by prefix; the server instructions name this session's project. Store each decision with "
      "its reason under `<project>:decision:<topic>` as soon as it is made, and open work under "
      "`<project>:task:<id>`, so the next agent can pick it up. Supply `embedding` if you want "
      "the entry to be findable by lorimet_search. After exploring code, record what you found "
      "with `sources` naming the files it came from: it becomes a fact that is marked fresh "
      "while they are unchanged and stale once they change. Raise `importance` for entries that "
      "should survive longest when memory is tight. The result repeats the value it stored and "
      "says whether it replaced anything, so there is no need to read the key back to check. "
      "Under a memory budget, storing may evict other entries, those of least importance and "
      "longest unused (never this one, nor tasks and handoff notes); the result lists their "
      "keys in `evicted`.",
      Note::without,
      s::object(
          {
              {"key", s::string("Key to write, at most 1024 bytes. Convention: "
                                "`<project>:<kind>:<id>`.")},
              {"value", s::string("Value to store. Opaque text; JSON by convention.")},
              {"importance", s::number("How much this is worth keeping, 0 to 1. Defaults to 0.5.")},
              {"embedding", s::number_array("Optional vector for similarity search. Every "
                                            "embedding in one database must have the same "
                                            "length.")},
              {"ttl_commits", s::integer("A number of commits, stored with the entry (and part of "
                                         "its hash); Lorimet expires nothing on its account.")},
              {"meta", s::free_object("Optional string-to-string metadata, such as a source or "
                                      "a tag.")},
              {"sources", s::string_array("Files this finding came from, relative to the project, "
                                          "such as `src/auth/login.rs`. Makes the entry a fact: "
                                          "whenever it is read back it says whether those files "
                                          "have changed since.")},
              allow_secret(),
              branch(),
          },
          {"key", "value"})));

  // Schema has just `key` (required) and `branch`; the description gains the branch note.
  t.push_back(tool(
      "lorimet_get", "Recall one memory",
      "Read the value stored under one key. Use this before acting on something you may already "
      "have decided or discovered, rather than working it out again. Returns `found: false` if "
      "the key is not there.",
      Note::with, s::object({{"key", s::string("Key to read.")}, branch()}, {"key"})));

  // Same shape as lorimet_get: `key` required, plus `branch`.
  t.push_back(tool(
      "lorimet_delete", "Forget one memory",
      "Remove one key. Use this when something recorded turns out to be wrong or obsolete. "
      "History is kept, so the old value is still reachable with lorimet_at.",
      Note::with, s::object({{"key", s::string("Key to remove.")}, branch()}, {"key"})));

  // The empty required list lets a call send no arguments at all, which lists every key.
  t.push_back(tool(
      "lorimet_list", "List memories by prefix",
      "List keys and values in ascending key order, optionally limited to a prefix. Use this to "
      "see what you already know before adding to it, for example prefix `shop:decision:` to "
      "review every decision in project `shop`.",
      Note::with,
      s::object(
          {
              {"prefix", s::string("Only keys starting with this. Omit for all keys.")},
              {"limit", s::integer("Stop after this many keys.")},
              branch(),
          },
          {})));

  // The schema requires nothing, so it does not force a choice between `text` and `embedding`; the
  // limits on `k` appear only in its description text.
  t.push_back(tool(
      "lorimet_search", "Find memories",
      "Find what memory already knows about something, by words: give `text` and get the "
      "best-matching entries, ranked, with a snippet of each. Use this before asking the user "
      "something memory may already answer, and before working out again what an earlier agent "
      "found. Facts in the results say whether their source files are still unchanged: trust a "
      "fresh one; re-check a stale one, then update it. Give `embedding` instead to search by a "
      "vector you supply.",
      Note::with,
      s::object(
          {
              {"text", s::string("Words to look for, in keys and values.")},
              {"embedding", s::number_array("Instead of text: a query vector, the same length as "
                                            "the stored ones.")},
              {"k", s::integer("How many results to return. Defaults to 10, at most 50.")},
              {"prefix", s::string("Only consider keys starting with this.")},
              branch(),
          },
          {})));

  // Has no `branch` property (`from` names the source) and so no branch note; only `name` is
  // required.
  t.push_back(tool(
      "lorimet_fork", "Branch before a risky step",
      "Create a branch holding a copy of the current state, and switch to it. Fork before any "
      "risky or exploratory step — a refactor, a speculative plan, anything you might want to "
      "abandon. It costs the same whether memory holds ten entries or ten million, so there is "
      "no reason to hesitate. You are on the new branch as soon as this returns, so there is no "
      "separate checkout step and the next write lands on the fork without naming it. "
      "Afterwards call lorimet_merge if the attempt worked, or lorimet_discard if it did not. "
      "Nothing you write on the fork is visible to the branch you came from until you merge.",
      Note::without,
      s::object(
          {
              {"name", s::string("Name for the new branch.")},
              {"from", s::string("Branch to fork from. Defaults to the current branch.")},
              {"at_seq", s::integer("Fork from this point in history instead of the latest "
                                    "state. Use it to go back to how things were before a "
                                    "mistake.")},
          },
          {"name"})));

  // The only property is the required `name`; no branch note, since the result of switching is the
  // new branch.
  t.push_back(tool(
      "lorimet_checkout", "Switch branch",
      "Switch to a branch you are not currently on. You do not need this after lorimet_fork, "
      "which already switches, nor after lorimet_discard, which moves you off the branch it "
      "deleted — both report where you ended up. Reach for this to return to a branch you left "
      "earlier; lorimet_branches lists what exists.",
      Note::without, s::object({{"name", s::string("Branch to switch to.")}}, {"name"})));

  // `policy` is a string enum of exactly fail, ours and theirs; only `source` is required, and
  // `target` falls back to the current branch.
  t.push_back(tool(
      "lorimet_merge", "Keep a branch's work",
      "Fold one branch's changes into another. Use this when work on a fork turned out well and "
      "should become part of the main line. A key changed on both sides to different values is "
      "a conflict: with policy `fail` (the default) nothing changes and the conflicting keys are "
      "returned, so you can look at them and decide; `ours` keeps the target's values and "
      "`theirs` takes the source's.",
      Note::without,
      s::object(
          {
              {"source", s::string("Branch to merge from.")},
              {"target", s::string("Branch to merge into. Defaults to the current branch.")},
              {"policy", s::string_enum("What to do with keys both sides changed. Defaults to "
                                        "`fail`.",
                                        {"fail", "ours", "theirs"})},
          },
          {"source"})));

  // Takes `allow_secret` because `lesson` is free text that gets stored; it has no `branch`
  // property, since `name` is the branch acted on.
  t.push_back(tool(
      "lorimet_discard", "Throw a branch away",
      "Delete a branch and everything only it could reach. Use this when an attempt did not "
      "work out: the branch you forked from is left exactly as it was, with no trace of the "
      "attempt. The default branch cannot be discarded. If the session is on the branch being "
      "discarded, it switches back to the default branch. Leave a `lesson` when you discard: one "
      "line on what did not work, kept on the branch you forked from so the next agent does not "
      "try it again.",
      Note::without,
      s::object(
          {
              {"name", s::string("Branch to delete.")},
              {"lesson", s::string("One line on what was learned, kept on the parent branch "
                                   "after everything else on this one is gone.")},
              allow_secret(),
          },
          {"name"})));

  // Empty properties and empty required list: the tool takes no arguments.
  t.push_back(tool(
      "lorimet_branches", "List branches",
      "List every branch with its current position and how many entries it holds. Use this to "
      "get your bearings — to see which attempts are still open before starting another.",
      Note::without, s::object({}, {})));

  // Schema is `limit` plus `branch`, neither required.
  t.push_back(tool(
      "lorimet_log", "Review what changed",
      "List a branch's history, newest first: what changed, in what order, with each point's "
      "sequence number. Use this to find the sequence number to pass to lorimet_at or to "
      "lorimet_fork's `at_seq` when you need to go back.",
      Note::with,
      s::object({{"limit", s::integer("Stop after this many entries.")}, branch()}, {})));

  // `seq` is required; `key` and `prefix` are optional and choose between reading one entry and
  // listing.
  t.push_back(tool(
      "lorimet_at", "Read the past",
      "Read memory as it was after a past change, without altering anything now. Use this to "
      "check what you believed earlier, or what a value was before it was overwritten. "
      "Sequence 0 is the empty starting state; lorimet_log shows which sequence number is "
      "which. Give `key` to read one entry, or `prefix` to list.",
      Note::with,
      s::object(
          {
              {"seq", s::integer("Point in history to read at, as shown by lorimet_log.")},
              {"key", s::string("Read this one key instead of listing.")},
              {"prefix", s::string("When listing, only keys starting with this.")},
              branch(),
          },
          {"seq"})));

  // Nothing is required; `namespace` then `branch` come last, in the order the common-properties
  // comment sets.
  t.push_back(tool(
      "lorimet_resume", "Pick up where work left off",
      "Get one short briefing on a project: the latest handoff note, lessons from abandoned "
      "attempts, the decisions, facts and open tasks that matter most. Call this first, when "
      "you start work in a project or take over from another agent, before deciding anything, "
      "so you continue from what was already decided and done instead of starting over. Say "
      "what you are about to do in `task` to get what is most relevant to it, and cap its size "
      "with `budget`. It starts with what changed since you last looked (`since_last`); coming "
      "back to a project you know, pass `since_last_only` to get just that. If more is stored "
      "it says so and where to look. A project with nothing stored returns `empty: true`.",
      Note::with,
      s::object(
          {
              {"task", s::string("What you are about to do, to rank what is most relevant to "
                                 "it.")},
              {"budget", s::integer("Most bytes the briefing may take, 1024 to 65536. Defaults "
                                    "to 6144. Tokens are roughly bytes divided by four.")},
              {"since_last_only", s::boolean("Only what changed since you last looked. With no "
                                             "record of you here, the whole briefing comes back "
                                             "instead.")},
              namespace_(),
              branch(),
          },
          {})));

  // Only `action` is required at the schema level; the other properties apply to particular
  // actions, as their texts say. The nested `tasks` array requires `id` and `title` in each
  // element.
  t.push_back(tool(
      "lorimet_task", "Share out work",
      "The task board, so agents never do the same work twice. To find work, list with "
      "`status` ready: open tasks whose dependencies are done. Claim a task before you start "
      "it: `action` claim with its `id`. A claim lasts `lease_seconds` (default 300) and is kept "
      "alive while your session is; if somebody else holds it you are told who, and should "
      "pick another. Mark it done when finished, or release it if you stop; a task with an "
      "acceptance command is done only when that command passes, and is reopened with a lesson "
      "if it fails. Also: add (with a `title`, and optionally `depends_on` and `accept`), plan "
      "(several tasks at once, in `tasks`), renew, and list by `status`.",
      Note::with,
      s::object(
          {
              {"action", s::string_enum("What to do.", {"add", "plan", "claim", "renew",
                                                        "release", "done", "list"})},
              {"id", s::string("The task's id. Leave it out when adding to get the next "
                               "number.")},
              {"title", s::string("When adding: what the task is, in a line.")},
              {"detail", s::string("When adding: anything more the task needs.")},
              {"depends_on", s::string_array("When adding: ids of tasks in this project that "
                                             "must be done first.")},
              {"accept", s::string("When adding: a command that exits 0 in the project when the "
                                   "task is done. It runs only if the repository's plan file "
                                   "holds the same command for this task.")},
              {"timeout_seconds", s::integer("When adding: how long the acceptance command may "
                                             "take, 1 to 3600.")},
              {"tasks",
               s::object_array(
                   "When planning: the tasks, each with an `id` and a `title`.",
                   {
                       {"id", s::string("The task's id.")},
                       {"title", s::string("What it is, in a line.")},
                       {"detail", s::string("Anything more.")},
                       {"depends_on", s::string_array("Ids that must be done first.")},
                       {"accept", s::string("A command that exits 0 when it is done.")},
                       {"timeout_seconds", s::integer("How long that command may take.")},
                   },
                   {"id", "title"})},
              {"lease_seconds", s::integer("When claiming: how long the claim lasts, 1 to "
                                           "3600.")},
              {"fork", s::string("When marking a maintenance task done: the fork you did the "
                                 "work on. Lorimet checks it and merges it, or discards it with a "
                                 "lesson.")},
              {"status", s::string_enum("When listing: which tasks. Defaults to unfinished.",
                                        {"ready", "blocked", "open", "claimed", "done",
                                         "unfinished", "all"})},
              allow_secret(),
              namespace_(),
              branch(),
          },
          {"action"})));

  // Only `summary` is required; the four lists are optional, and `allow_secret` comes first among
  // the common properties because the note's text is stored.
  t.push_back(tool(
      "lorimet_handoff", "Leave a handoff note",
      "Record where the work stands so that another agent, or you in a later session, can "
      "resume it with lorimet_resume. Call this before you stop, before switching to another "
      "tool or model, and whenever you are asked to pause or wrap up. Say what is done, what "
      "should happen next, what is blocking, and any open questions. Each call adds a new note; "
      "earlier ones are kept as history.",
      Note::with,
      s::object(
          {
              {"summary", s::string("Where things stand, in a sentence or two.")},
              {"done", s::string_array("What was finished.")},
              {"next", s::string_array("What should happen next, most important first.")},
              {"blockers", s::string_array("What is in the way, if anything.")},
              {"questions", s::string_array("Open questions that need someone's answer.")},
              allow_secret(),
              namespace_(),
              branch(),
          },
          {"summary"})));

  // Both sides are named explicitly as `a` and `b`, both required, so there is no `branch`
  // property or branch note.
  t.push_back(tool(
      "lorimet_diff", "Compare two branches",
      "Show which keys differ between two branches, and how: added, removed or modified. Use "
      "this before merging to see what a branch would change, or to compare an attempt against "
      "the state it started from.",
      Note::without,
      s::object(
          {
              {"a", s::string("Left side: a branch name or a commit id.")},
              {"b", s::string("Right side: a branch name or a commit id.")},
          },
          {"a", "b"})));

  return t;
}

// Built once, on first use; every caller then gets copies, so a tool call's lookup costs a copy
// of one definition instead of building all sixteen.
const std::vector<ToolDef>& table() {
  // A function-local static is initialised once, on the first call, and C++ makes that
  // initialisation thread-safe; later calls return the same vector.
  static const std::vector<ToolDef> built = build();
  return built;
}

}  // namespace

// Returns a copy of the whole vector, so a caller may change its descriptions or schemas without
// touching the shared table.
std::vector<ToolDef> all() { return table(); }

// Linear search over sixteen entries, comparing `name` through the ToolDef::name projection.
std::optional<ToolDef> find(std::string_view name) {
  const auto& t = table();
  auto it = std::ranges::find(t, name, &ToolDef::name);
  if (it == t.end()) return std::nullopt;
  // Copies the one matching definition out of the shared table.
  return *it;
}

// Builds the vector straight from kNames, not from the table, so calling it never triggers
// build().
std::vector<std::string_view> names() { return {kNames.begin(), kNames.end()}; }

// A single string comparison; every other tool name, and any unknown name, gives false.
bool reads_memory_only(std::string_view name) { return name == "lorimet_get"; }

bool writes_nothing(std::string_view name) {
  // The seven read-only tool names; an unknown name is not found here and gives false.
  constexpr std::array<std::string_view, 7> kReads = {
      "lorimet_get", "lorimet_list", "lorimet_search", "lorimet_branches",
      "lorimet_log", "lorimet_at",   "lorimet_diff"};
  return std::find(kReads.begin(), kReads.end(), name) != kReads.end();
}

}  // namespace lorimet::tools
