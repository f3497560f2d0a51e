// The command tree: the grammar of every subcommand and action (its arguments and help texts)
// and the reader that turns the matches of a parse back into its `Command` value, each found by
// the command's type; the command table (app/cli/command_table.hpp) gives their order and words.
// Argument ids are the field names they fill.
#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/cli/command.hpp"
#include "app/cli/read.hpp"
#include "app/cli/tree.hpp"

namespace lorimet::cli {

using grammar::Arg;
using grammar::Kind;
using G = grammar::Command;

// Turns the default constants into the strings that with_default takes. std::call_once fills the
// static d on the first call, even when several threads make that call at once. Every call returns
// the same object, which lives until the program ends. search and find take k from it, claim takes
// lease, crash-writer takes crash_limit, and serve takes port and session_timeout.
const NumericDefaults& numeric_defaults() {
  static std::once_flag once;
  static NumericDefaults d;
  std::call_once(once, [] {
    // std::to_string writes plain decimal digits, so each default is spelled the way a person
    // would type that number.
    d.k = std::to_string(kDefaultK);
    d.lease = std::to_string(kDefaultLease);
    d.crash_limit = std::to_string(kDefaultCrashLimit);
    d.port = std::to_string(kDefaultPort);
    d.session_timeout = std::to_string(kDefaultSessionTimeout);
  });
  return d;
}

namespace {

// --- building --------------------------------------------------------------------------------

constexpr const char* kAllowSecret =
    "Write it even though it looks like a credential: the rule id the refusal named. Only for "
    "something that is not a secret";
// Shared help text of namespace_option; session_namespace_option has its own wording.
constexpr const char* kNamespace = "The project. Defaults to the one this directory belongs to";

// Every positional built here is marked required. The readers take these ids with t.text or t.u64,
// which turn a missing value into a missing-required-argument error naming the id. Optional
// positionals, such as the prefix of ls or facts, call Arg::positional directly.
Arg required_positional(std::string id, std::string value_name, std::string help) {
  return Arg::positional(std::move(id), std::move(value_name), std::move(help)).make_required();
}
// The id and the long name are both `namespace`. task and plan register it as global, while facts,
// maintain, flags and lessons keep it local; every reader takes it with opt_text.
Arg namespace_option() { return Arg::option("namespace", "namespace", "NAME", kNamespace); }
// The namespace of a session a command opens (`mcp`, `call`).
Arg session_namespace_option() {
  // It has the same id and long name as namespace_option, so the mcp and call readers take it the
  // same way; only the help text differs.
  return Arg::option("namespace", "namespace", "NAME",
                     "The project namespace this session works in. Defaults to "
                     "LORIMET_NAMESPACE, else the repository's top-level directory name, else "
                     "the working directory's name. Lowercase letters, digits, `.`, `_` and `-`");
}
// The help defaults to kAllowSecret, and plan passes its own wording. put and discard add it as a
// plain option, task and plan as a global one, and every reader takes it as optional text.
Arg allow_secret_option(const char* help = kAllowSecret) {
  return Arg::option("allow_secret", "allow-secret", "RULE", help);
}
// The required `id` positional of claim, renew, release and done, each read with t.text("id").
Arg task_id() { return required_positional("id", "ID", "The task's id"); }

// The grammar and the reader of each command and action are found by its type: `For<T>` names
// it (app/cli/command_table.hpp lists the types).
template <class T>
struct For {};

// A subcommand named by the word of its row.
template <class T>
G named() {
  // The word comes from the type's row, so changing a command's word means changing its row, and
  // the grammar follows.
  return G(std::string(Row<T>::word));
}

// A subcommand whose group, named after its type, lists its arguments' ids in registration
// order.
template <class T>
G grouped(G cmd) {
  // For example, get has only `key`, so its group is {Row<Get>::wire, {"key"}}. Only arguments
  // already on cmd are listed, so each grammar adds all of its arguments before wrapping them in
  // grouped.
  grammar::Group g{std::string(Row<T>::wire), {}};
  for (const auto& a : cmd.args) g.members.push_back(a.id);
  // The group goes ahead of any group cmd already had.
  cmd.groups.insert(cmd.groups.begin(), std::move(g));
  return cmd;
}

// `task`, `plan` and `autopilot`: an action is required, and the bare word shows the help.
void require_action(G& cmd) {
  // Set for task, plan and autopilot, whose readers go straight to t.action; if no action was
  // matched, choose reports missing_subcommand.
  cmd.subcommand_required = true;
  cmd.help_on_empty = true;
}

// `mcp`, `serve`, `crash-writer`: an empty group of their own, then the persistence options.
template <class T>
G persistent() {
  G cmd = named<T>();
  // Unlike grouped, the group starts empty and is added before the persistence options. The
  // readers of mcp, serve and crash-writer take those options back first, with Take::persist.
  cmd.add_group({std::string(Row<T>::wire), {}});
  PersistArgs::add_options(cmd);
  return cmd;
}

// --- the grammar of the subcommands ---

G grammar_of(For<command::Put>) {
  // The reader takes these ids in this order to build Command::Put: key, value, importance as f32,
  // embedding as the text typed, ttl_commits as u64, then every meta text and every sources text.
  // The long name of `sources` is `--source`, so the reader must pass the id, not the flag word.
  // The meta texts stay as whole KEY=VALUE strings here.
  return grouped<command::Put>(
      named<command::Put>()
          .with_about("Write a key")
          .arg(required_positional("key", "KEY", "The key to write"))
          .arg(required_positional("value", "VALUE",
                                   "The value to store. Opaque bytes; JSON by convention"))
          .arg(Arg::option("importance", "importance", "IMPORTANCE", "Retention weight in [0, 1]")
                   .with_kind(Kind::f32))
          .arg(Arg::option("embedding", "embedding", "EMBEDDING",
                           "Comma-separated vector, e.g. `0.1,0.2,0.3`"))
          .arg(Arg::option("ttl_commits", "ttl-commits", "TTL_COMMITS",
                           "A number of commits, stored with the entry (and part of its hash); "
                           "Lorimet expires nothing on its account")
                   .with_kind(Kind::u64))
          .arg(Arg::option("meta", "meta", "KEY=VALUE",
                           "Metadata pair, repeatable: `--meta source=notes`")
                   .make_repeatable())
          .arg(Arg::option("sources", "source", "PATH",
                           "A file this finding came from, relative to the project; repeat for "
                           "several. Makes the entry a fact that says when those files change")
                   .make_repeatable())
          .arg(allow_secret_option()));
}

G grammar_of(For<command::Get>) {
  // There is one required positional, so the group is {wire, {"key"}} and the reader needs only
  // t.text("key").
  return grouped<command::Get>(named<command::Get>()
                                   .with_about("Read a key")
                                   .arg(required_positional("key", "KEY", "The key to read")));
}

G grammar_of(For<command::Del>) {
  // Same shape as get: one required `key`, read as text.
  return grouped<command::Del>(named<command::Del>()
                                   .with_about("Remove a key")
                                   .arg(required_positional("key", "KEY", "The key to remove")));
}

G grammar_of(For<command::Ls>) {
  // prefix is an optional positional with the default "", so it always holds a value and an empty
  // prefix is a prefix of every key. limit is declared usize but read with opt_u64, so the matches
  // must hold its value as a std::uint64_t, or the read fails with mismatched types. full is a
  // flag.
  return grouped<command::Ls>(
      named<command::Ls>()
          .with_about("List keys, in ascending order")
          .arg(Arg::positional("prefix", "PREFIX", "Only keys starting with this prefix")
                   .with_default(""))
          .arg(Arg::option("limit", "limit", "LIMIT", "Stop after this many keys")
                   .with_kind(Kind::usize))
          .arg(Arg::flag("full", "full",
                         "On a terminal, print every value whole rather than cut to the "
                         "terminal's width. Output to a pipe or a file is always whole")));
}

G grammar_of(For<command::Search>) {
  const NumericDefaults& d = numeric_defaults();
  // k is usize with the default from numeric_defaults, so it always has a value. prefix has no
  // default and reaches Command::Search as an empty optional when it is left out. The query vector
  // is kept as the text typed.
  return grouped<command::Search>(
      named<command::Search>()
          .with_about("Search by cosine similarity against a query vector")
          .arg(required_positional("embedding", "EMBEDDING",
                                   "Comma-separated query vector, e.g. `0.1,0.2,0.3`"))
          .arg(Arg::option("k", "k", "K", "How many results to return")
                   .with_kind(Kind::usize)
                   .with_default(d.k))
          .arg(Arg::option("prefix", "prefix", "PREFIX",
                           "Only consider keys starting with this prefix")));
}

G grammar_of(For<command::Fork>) {
  // from and at_seq have no default, so leaving them out gives empty optionals in Command::Fork.
  // at_seq is a u64 and is read with opt_u64.
  return grouped<command::Fork>(
      named<command::Fork>()
          .with_about("Create a branch pointing at another branch, optionally at a past commit")
          .with_long_about("Create a branch pointing at another branch, optionally at a past "
                           "commit.\n\nFork before any risky or exploratory step: it costs the "
                           "same whether the branch holds ten keys or ten million.")
          .arg(required_positional("name", "NAME", "Name of the new branch"))
          .arg(Arg::option("from", "from", "FROM", "Branch to fork from. Defaults to `--branch`"))
          .arg(Arg::option("at_seq", "at-seq", "AT_SEQ",
                           "Fork from this sequence number instead of the head")
                   .with_kind(Kind::u64)));
}

G grammar_of(For<command::Merge>) {
  // policy carries the words fail, ours and theirs, with fail as its default. The reader can
  // therefore take it as required text even when the option is not given.
  return grouped<command::Merge>(
      named<command::Merge>()
          .with_about("Merge one branch into another")
          .arg(required_positional("source", "SOURCE", "Branch to merge from"))
          .arg(Arg::option("target", "target", "TARGET",
                           "Branch to merge into. Defaults to `--branch`"))
          .arg(Arg::option("policy", "policy", "POLICY", "What to do with keys both sides changed")
                   .with_words({"fail", "ours", "theirs"})
                   .with_default("fail")));
}

G grammar_of(For<command::Discard>) {
  // name is required. lesson and allow_secret are plain options with no default, read as optional
  // text after name.
  return grouped<command::Discard>(
      named<command::Discard>()
          .with_about("Delete a branch and everything only it could reach")
          .arg(required_positional("name", "NAME", "Name of the branch to delete"))
          .arg(Arg::option("lesson", "lesson", "LESSON",
                           "One line on what was learned, kept on the branch it was forked from "
                           "after everything else on this one is gone"))
          .arg(allow_secret_option()));
}

G grammar_of(For<command::Find>) {
  const NumericDefaults& d = numeric_defaults();
  // The same arguments as search, with `text` in place of the vector: k defaults from
  // numeric_defaults and prefix is optional text.
  return grouped<command::Find>(
      named<command::Find>()
          .with_about("Find entries by words in their keys and values, best match first")
          .arg(required_positional("text", "TEXT", "The words to look for"))
          .arg(Arg::option("k", "k", "K", "How many results, at most 50")
                   .with_kind(Kind::usize)
                   .with_default(d.k))
          .arg(Arg::option("prefix", "prefix", "PREFIX", "Only look at keys starting with this")));
}

G grammar_of(For<command::Task>) {
  // This is built step by step rather than through grouped. The group is added first and names
  // namespace and allow_secret before either exists; then come the actions, then require_action,
  // then both options as globals. about is assigned as a field because no builder call is chained
  // here.
  G task = named<command::Task>();
  task.add_group({"Task", {"namespace", "allow_secret"}});
  TaskAction::add_subcommands(task);
  require_action(task);
  task.add_arg(namespace_option().make_global());
  task.add_arg(allow_secret_option().make_global());
  task.about = "Share out work: add, claim, release and finish tasks";
  return task;
}

G grammar_of(For<command::Plan>) {
  // Built the same way as task; only the help of allow_secret and the about differ.
  G plan = named<command::Plan>();
  plan.add_group({"Plan", {"namespace", "allow_secret"}});
  PlanAction::add_subcommands(plan);
  require_action(plan);
  plan.add_arg(namespace_option().make_global());
  plan.add_arg(allow_secret_option("Write it even though something in it looks like a "
                                   "credential: the rule id the refusal named. Only for "
                                   "something that is not a secret")
                   .make_global());
  plan.about = "Plans: tasks with dependencies and acceptance commands, from a file";
  return plan;
}

G grammar_of(For<command::Facts>) {
  // Unlike in ls, prefix here has no default, so the reader takes it with opt_text and an absent
  // prefix stays empty.
  return grouped<command::Facts>(
      named<command::Facts>()
          .with_about("List the facts in a project, and whether their source files have "
                      "changed since each was written")
          .arg(Arg::positional("prefix", "PREFIX",
                               "Only keys starting with this. Defaults to the project's own"))
          .arg(namespace_option()));
}

G grammar_of(For<command::Maintain>) {
  // setting is a required positional that carries the words on, off and status; the reader takes
  // it as text.
  return grouped<command::Maintain>(
      named<command::Maintain>()
          .with_about("Maintenance tasks: whether Lorimet may add them to a project when "
                      "its memory needs tidying")
          .arg(required_positional("setting", "SETTING", "on, off, or status")
                   .with_words({"on", "off", "status"}))
          .arg(namespace_option()));
}

G grammar_of(For<command::Flags>) {
  // Only namespace, read as optional text.
  return grouped<command::Flags>(
      named<command::Flags>()
          .with_about("Duplicates and contradictions in a project worth a look: decisions "
                      "made differently on different branches, the same value under "
                      "near-identical keys, facts from the same files that disagree. "
                      "Lorimet never fixes these itself")
          .arg(namespace_option()));
}

G grammar_of(For<command::Lessons>) {
  // The same single namespace option as flags.
  return grouped<command::Lessons>(
      named<command::Lessons>()
          .with_about("The lessons left by discarded attempts in a project, newest first")
          .arg(namespace_option()));
}

G grammar_of(For<command::Stats>) {
  // One option, `project`, with no default; the reader passes it on as optional text.
  return grouped<command::Stats>(
      named<command::Stats>()
          .with_about("What Lorimet saved and served: briefings and their size, lessons, "
                      "facts found fresh or stale, claims. Bytes and approximate tokens only")
          .arg(Arg::option("project", "project", "NAME", "Only this project")));
}

G grammar_of(For<command::Branches>) {
  // No arguments, so no group is added; the reader builds an empty Command::Branches.
  return named<command::Branches>().with_about("List branches");
}

G grammar_of(For<command::Log>) {
  // limit is usize but read with opt_u64, and is absent when not given; graph is a flag.
  return grouped<command::Log>(
      named<command::Log>()
          .with_about("Show a branch's history, newest first")
          .arg(Arg::option("limit", "limit", "LIMIT", "Stop after this many commits")
                   .with_kind(Kind::usize))
          .arg(Arg::flag("graph", "graph",
                         "Draw every branch as a tree: forks, merges and discarded attempts, "
                         "newest first")));
}

G grammar_of(For<command::At>) {
  // seq is a required positional of kind u64, read with t.u64. key and prefix are optional text
  // and full is a flag; all are taken in this order.
  return grouped<command::At>(
      named<command::At>()
          .with_about("Read a branch as it was after a past commit")
          .arg(required_positional("seq", "SEQ",
                                   "The sequence number to read at. 0 is the empty genesis state")
                   .with_kind(Kind::u64))
          .arg(Arg::option("key", "key", "KEY", "Read one key instead of listing"))
          .arg(
              Arg::option("prefix", "prefix", "PREFIX", "Only list keys starting with this prefix"))
          .arg(Arg::flag("full", "full",
                         "On a terminal, print every listed value whole rather than cut to the "
                         "terminal's width. Output to a pipe or a file is always whole")));
}

G grammar_of(For<command::Diff>) {
  // The reader takes a before b, matching the order in which they are added here.
  return grouped<command::Diff>(
      named<command::Diff>()
          .with_about("Show key-level differences between two branches or commit ids")
          .arg(required_positional("a", "A", "The left side"))
          .arg(required_positional("b", "B", "The right side")));
}

G grammar_of(For<command::Run>) {
  // script is required text; `-` reaches Command::Run as that text, and nothing special is done
  // with it here.
  return grouped<command::Run>(
      named<command::Run>()
          .with_about("Run a batch of commands against one in-memory database")
          .with_long_about("Run a batch of commands against one in-memory database.\n\nEach line "
                           "is a subcommand exactly as it would be typed, `#` starts a comment, "
                           "and blank lines are ignored. Against an in-memory database this is "
                           "the way to run more than one operation against the same state.")
          .arg(required_positional("script", "SCRIPT",
                                   "Script file to run, or `-` to read standard input")));
}

G grammar_of(For<command::Mcp>) {
  // Builds on persistent, so the group named after mcp is empty, and adds the session namespace.
  // The reader takes the persistence options first, then namespace.
  return persistent<command::Mcp>()
      .with_about("Serve the MCP tools over stdio")
      .with_long_about(
          "Serve the MCP tools over stdio.\n\nThis is what an MCP client runs. "
          "State is kept in the data directory and survives restarts, unless "
          "`--ephemeral` says otherwise.\n\nWithout `--ephemeral` the data directory's shared "
          "daemon does the work: `--fsync`, `--retention`, `--memory-budget` and `--half-life` "
          "apply to a daemon this command starts. A daemon already running keeps the settings "
          "it was started with, and a notice on standard error says so.")
      .arg(session_namespace_option());
}

G grammar_of(For<command::Tools>) {
  // format is an option made required and given three words, so the reader takes it with the
  // required t.text.
  return grouped<command::Tools>(
      named<command::Tools>()
          .with_about("Print the tool definitions in a vendor's function-calling format")
          .with_long_about("Print the tool definitions in a vendor's function-calling format.\n\n"
                           "For models that do not speak MCP at all. Pair it with `lorimet call`.")
          .arg(Arg::option("format", "format", "FORMAT", "Which vendor's format to print")
                   .with_words({"openai", "anthropic", "gemini"})
                   .make_required()));
}

G grammar_of(For<command::Call>) {
  // arguments defaults to the text {}, so the reader always gets a value. tool is required, and
  // the session namespace is optional text.
  return grouped<command::Call>(
      named<command::Call>()
          .with_about("Execute one tool call and print the result")
          .with_long_about("Execute one tool call and print the result.\n\nThe call goes to the "
                           "data directory's shared daemon (started when none runs) and its "
                           "store, as an agent's calls do: what it writes is kept, and every "
                           "other client of that directory sees it. With `--ephemeral` it runs "
                           "on a throwaway in-memory store instead, gone when the command ends.")
          .arg(required_positional("tool", "TOOL", "Tool name, for example `lorimet_put`"))
          .arg(Arg::positional("arguments", "ARGUMENTS",
                               "Arguments as a JSON object. Defaults to `{}`")
                   .with_default("{}"))
          .arg(session_namespace_option()));
}

G grammar_of(For<command::Init>) {
  // The constraints are these: project conflicts with scope; all conflicts with client and
  // requires project; remove and autopilot each require project. scope has the default user and is
  // read as required text, while client is repeatable and read as a list. The reader takes
  // dry_run, client, scope, project, all, remove and autopilot in that order, which matches the
  // fields of Command::Init.
  return grouped<command::Init>(
      named<command::Init>()
          .with_about("Register the MCP server with the MCP clients installed here")
          .with_long_about("Register the MCP server with the MCP clients installed here.\n\n"
                           "Prefers each client's own `mcp add` command, and falls back to "
                           "editing its config file — changing only the Lorimet entry, and "
                           "keeping a timestamped backup. Re-running changes nothing.")
          .arg(Arg::flag("dry_run", "dry-run",
                         "Print what would change: runs no `mcp add` and writes nothing "
                         "(registering still asks each installed client's own status command, "
                         "which only reads)"))
          .arg(Arg::option("client", "client", "ID",
                           "Only configure this client, by registry id. Repeat for several")
                   .make_repeatable())
          .arg(Arg::option("scope", "scope", "SCOPE",
                           "Register for this user everywhere, or only for this project")
                   .with_words({"user", "project"})
                   .with_default("user"))
          .arg(Arg::flag("project", "project",
                         "Instead of registering, write Lorimet's instruction block into the "
                         "instruction files of this repository's clients. Run inside a "
                         "repository. Only the block is ever touched")
                   .conflicts_with("scope"))
          .arg(Arg::flag("all", "all",
                         "With --project: every client in the registry, installed or not, for a "
                         "repository shared by people using different tools")
                   .conflicts_with("client")
                   .requires_arg("project"))
          .arg(Arg::flag("remove", "remove",
                         "With --project: take the block out again, and nothing else")
                   .requires_arg("project"))
          .arg(Arg::flag("autopilot", "autopilot",
                         "With --project: switch autopilot on for this repository. Writes "
                         "`lorimet-autopilot.toml`, so memory follows the git branch, and "
                         "installs the hooks of the clients whose hook system is verified, so "
                         "memory is forked before a risky step. With --remove, takes both out "
                         "again. `lorimet autopilot status` reports what is on")
                   .requires_arg("project")));
}

G grammar_of(For<command::Autopilot>) {
  // Autopilot has no options of its own, so its group is empty and the reader has only the action
  // to take.
  G autopilot = named<command::Autopilot>();
  autopilot.add_group({"Autopilot", {}});
  AutopilotAction::add_subcommands(autopilot);
  require_action(autopilot);
  autopilot.about =
      "Autopilot: memory that follows the git branch and forks itself before a risky step, per "
      "repository. Off until `lorimet init --project --autopilot` switches it on";
  return autopilot;
}

G grammar_of(For<command::Doctor>) {
  // One flag, verbose, read with t.flag.
  return grouped<command::Doctor>(
      named<command::Doctor>()
          .with_about("Report version, paths, the daemon, the policy in force and which "
                      "clients know about Lorimet. Short by default; `--verbose` has it all")
          .arg(Arg::flag("verbose", "verbose",
                         "The full report: how each client was asked, every config path, where "
                         "each registry entry was verified, and the persistence note")));
}

G grammar_of(For<command::CrashWriter>) {
  const NumericDefaults& d = numeric_defaults();
  // Builds on persistent. progress is an option made required. limit is a u64 with the crash_limit
  // default, so the reader's t.u64 always finds a value.
  G crash = persistent<command::CrashWriter>()
                .with_about("Commit in a loop until killed, for the crash-recovery tests")
                .with_long_about(
                    "Commit in a loop until killed, for the crash-recovery tests.\n\n"
                    "Hidden because it is a test fixture, not a feature: it exists so "
                    "the crash tests can kill a real process mid-write rather than "
                    "simulate one.")
                .arg(Arg::option("progress", "progress", "PATH",
                                 "Where to append the id of every commit that is durable")
                         .make_required())
                .arg(Arg::option("limit", "limit", "LIMIT",
                                 "Stop after this many commits, in case nothing kills it")
                         .with_kind(Kind::u64)
                         .with_default(d.crash_limit));
  // Set on the command after building, because hidden is a plain field and not a builder call.
  crash.hidden = true;
  return crash;
}

G grammar_of(For<command::Serve>) {
  const NumericDefaults& d = numeric_defaults();
  // port is declared u16 but is read back by Take::u16, which reads a u64 and narrows it, so the
  // matches must hold the port as a std::uint64_t. session_timeout has a default and is read with
  // t.u64. demo_pid has none and reaches Command::Serve as an empty optional when left out. Both
  // of these last two are marked hidden.
  return persistent<command::Serve>()
      .with_about("Run the shared daemon that several clients can use at once")
      .with_long_about(
          "Run the shared daemon that several clients can use at once.\n\n"
          "Started for you when a client needs one, so there is rarely a reason "
          "to run it by hand. Binds loopback only and needs the token from its "
          "own endpoint file, so nothing off this machine can reach it.")
      .arg(Arg::option("port", "port", "PORT",
                       "Port to listen on, on 127.0.0.1 only. Zero lets the system choose")
               .with_kind(Kind::u16)
               .with_default(d.port)
               .with_long_help("Port to listen on, on 127.0.0.1 only. Zero lets the system "
                               "choose.\n\nThe chosen port goes in the endpoint file, so "
                               "clients find it without being told."))
      .arg(Arg::option("session_timeout", "session-timeout", "SECONDS",
                       "Forget a client session after this many seconds without a request. "
                       "For tests; the default suits everything else")
               .with_kind(Kind::u64)
               .with_default(d.session_timeout)
               .make_hidden())
      .arg(Arg::option("demo_pid", "demo-pid", "PID",
                       "The process of the `lorimet demo` this daemon serves: once it ends, stop. "
                       "Whenever it stops, the daemon removes the demo's throwaway directory. "
                       "For the demo only")
               .with_kind(Kind::u64)
               .make_hidden());
}

G grammar_of(For<command::Stop>) {
  // No arguments and no group; the reader builds an empty Command::Stop.
  return named<command::Stop>()
      .with_about("Stop the daemon for a data directory, gracefully")
      .with_long_about(
          "Stop the daemon for a data directory, gracefully.\n\nIt flushes, "
          "releases the directory and removes its endpoint file. Use this before "
          "upgrading, so the new version starts its own daemon rather than "
          "refusing to talk to the old one.");
}

G grammar_of(For<command::Completions>) {
  // shell is required and carries the five shell words the help names; the reader takes it as
  // text.
  return grouped<command::Completions>(
      named<command::Completions>()
          .with_about("Print a completion script for a shell, to source or install")
          .with_long_about(
              "Print a completion script for a shell, to source or install.\n\nFor example "
              "`lorimet completions bash > ~/.local/share/bash-completion/completions/lorimet`, "
              "`lorimet completions zsh > \"${fpath[1]}/_lorimet\"`, `lorimet completions fish > "
              "~/.config/fish/completions/lorimet.fish`, or in PowerShell `lorimet completions "
              "powershell | Out-String | Invoke-Expression`.")
          .arg(required_positional("shell", "SHELL",
                                   "The shell: bash, zsh, fish, powershell or elvish")
                   .with_words({"bash", "zsh", "fish", "powershell", "elvish"})));
}

G grammar_of(For<command::Watch>) {
  // count is an optional usize, read with opt_u64, and is empty when left out.
  return grouped<command::Watch>(
      named<command::Watch>()
          .with_about("Show what the daemon is doing as it happens: which client did what, "
                      "to which key or branch, including handoffs and resumes")
          .with_long_about("Show what the daemon is doing as it happens: which client did what, "
                           "to which key or branch, including handoffs and resumes.\n\nRuns until "
                           "interrupted, waiting for a daemon if none is running. `--json` prints "
                           "one JSON object per line.")
          .arg(Arg::option("count", "count", "N", "Stop after this many events")
                   .with_kind(Kind::usize)));
}

G grammar_of(For<command::Brain>) {
  // One flag, whose id is no_open while its long name is no-open.
  return grouped<command::Brain>(
      named<command::Brain>()
          .with_about("Open the Brain: a read-only page, served by the daemon on this "
                      "machine only, that shows the memory graph and what the engine did "
                      "with it. Starts the daemon if none is running")
          .with_long_about("Open the Brain: a read-only page, served by the daemon on this "
                           "machine only, that shows the memory graph and what the engine did "
                           "with it. Starts the daemon if none is running.\n\nThe address it "
                           "prints carries the daemon's read token after the `#`, so the page can "
                           "read and nothing more. The token dies with the daemon; run this again "
                           "for a fresh link.")
          .arg(Arg::flag("no_open", "no-open", "Print the address and do not open a browser")));
}

G grammar_of(For<command::Demo>) {
  // Three flags and one option. agents is a single text such as `a,b`; it is kept whole here and
  // passed on as optional text. The reader takes no_open, fast, exit and agents in that order.
  return grouped<command::Demo>(
      named<command::Demo>()
          .with_about("Play a scripted session on a throwaway store, with the Brain open on "
                      "it: two scripted clients store, plan, fork, discard, hand off and "
                      "resume, and the page shows it all moving. Nothing is spent, no AI "
                      "tool is needed, and your own memory is never touched; the store is "
                      "removed when the demo ends")
          .arg(
              Arg::flag("no_open", "no-open", "Print the page's address and do not open a browser"))
          .arg(Arg::flag("fast", "fast", "No pauses between steps"))
          .arg(Arg::flag("exit", "exit",
                         "Stop when the script ends, rather than waiting for Ctrl+C"))
          .arg(Arg::option("agents", "agents", "A,B",
                           "The two clients to stand in for, comma separated. Defaults to the "
                           "first two in the client registry")));
}

// --- the grammar of the `task` actions ---

G grammar_of(For<task_action::Add>) {
  // id is optional, so leaving it out gives an empty optional. depends_on is repeatable under the
  // long name `--depends-on`, and timeout_seconds is given as `--timeout`, so the reader must use
  // the ids, not the flag words. timeout_seconds is a u64 read with opt_u64.
  return grouped<task_action::Add>(
      named<task_action::Add>()
          .with_about("Add a task")
          .arg(required_positional("title", "TITLE", "What the task is, in a line"))
          .arg(Arg::option("id", "id", "ID", "Its id. Leave it out for the next number"))
          .arg(Arg::option("detail", "detail", "DETAIL", "Anything more it needs"))
          .arg(Arg::option("depends_on", "depends-on", "ID",
                           "A task that must be done first; repeat for several")
                   .make_repeatable())
          .arg(Arg::option("accept", "accept", "COMMAND",
                           "A command that exits 0 in the project when the task is done. It runs "
                           "only if the repository's plan file holds the same command"))
          .arg(Arg::option("timeout_seconds", "timeout", "SECONDS",
                           "How long that command may take, in seconds (at most 3600)")
                   .with_kind(Kind::u64)));
}

G grammar_of(For<task_action::Claim>) {
  const NumericDefaults& d = numeric_defaults();
  // lease is a u64 with the default from numeric_defaults, so the reader's t.u64("lease") always
  // finds a value.
  return grouped<task_action::Claim>(
      named<task_action::Claim>()
          .with_about("Claim a task, so nobody else starts it")
          .arg(task_id())
          .arg(Arg::option("lease", "lease", "LEASE", "How long the claim lasts, in seconds")
                   .with_kind(Kind::u64)
                   .with_default(d.lease)));
}

G grammar_of(For<task_action::Renew>) {
  // Only the task id.
  return grouped<task_action::Renew>(
      named<task_action::Renew>().with_about("Keep a claim alive").arg(task_id()));
}

G grammar_of(For<task_action::Release>) {
  // Only the task id, as for renew.
  return grouped<task_action::Release>(named<task_action::Release>()
                                           .with_about("Give a claimed task back, still open")
                                           .arg(task_id()));
}

G grammar_of(For<task_action::Done>) {
  // fork is optional text. The reader leaves the third field of TaskAction::Done empty, since no
  // argument here fills it.
  return grouped<task_action::Done>(
      named<task_action::Done>()
          .with_about("Mark a task done. A task with an acceptance command is done only "
                      "when that command exits 0 here; if it fails the task is reopened and "
                      "a lesson recorded")
          .arg(task_id())
          .arg(Arg::option("fork", "fork", "BRANCH",
                           "For a maintenance task: the fork the work was done on, to be checked "
                           "and merged")));
}

G grammar_of(For<task_action::List>) {
  // status defaults to unfinished and carries seven words, so the reader always gets one of them
  // as text.
  return grouped<task_action::List>(
      named<task_action::List>()
          .with_about("List tasks")
          .arg(Arg::option("status", "status", "STATUS",
                           "Which: ready, blocked, open, claimed, done, unfinished or all")
                   .with_words({"ready", "blocked", "open", "claimed", "done", "unfinished", "all"})
                   .with_default("unfinished")));
}

// --- the grammar of the `plan` actions ---

constexpr const char* kPlanFile =
    "The plan file. Defaults to lorimet-plan.toml at the top of the project";

G grammar_of(For<plan_action::Write>) {
  // file is an optional positional with no default, so the reader takes it with opt_text; the
  // other two fields of PlanAction::Write start empty.
  return grouped<plan_action::Write>(
      named<plan_action::Write>()
          .with_about("Put a plan file's tasks on the board, in one step. A task already "
                      "there is replaced only while it is open and unclaimed")
          .arg(Arg::positional("file", "FILE", kPlanFile)));
}

G grammar_of(For<plan_action::Check>) {
  // The same single optional file as write.
  return grouped<plan_action::Check>(
      named<plan_action::Check>()
          .with_about("Check a plan file without writing anything: its shape, its ids, and "
                      "that it has no cycle")
          .arg(Arg::positional("file", "FILE", kPlanFile)));
}

G grammar_of(For<plan_action::Show>) {
  // No arguments, so there is no group.
  return named<plan_action::Show>().with_about(
      "Show the board as a plan: what is ready, what is "
      "blocked and by what, who holds what, and what is done");
}

G grammar_of(For<plan_action::New>) {
  // template is an option made required, file is an optional positional and force is a flag; the
  // reader takes them in that order.
  return grouped<plan_action::New>(
      named<plan_action::New>()
          .with_about("Start a plan file from a template, to fill in and then write")
          .arg(Arg::option("template", "template", "TEMPLATE",
                           "Which template; `lorimet plan templates` lists them")
                   .make_required())
          .arg(Arg::positional("file", "FILE",
                               "Where to write it. Defaults to lorimet-plan.toml at the top of the "
                               "project"))
          .arg(Arg::flag("force", "force", "Replace a file that is already there")));
}

G grammar_of(For<plan_action::Templates>) {
  // No arguments; the reader builds an empty PlanAction::Templates.
  return named<plan_action::Templates>().with_about(
      "List the templates `lorimet plan new` can start from: the "
      "built-in ones and any of your own in the data directory's "
      "`plans` folder");
}

// --- the grammar of the `autopilot` actions ---

G grammar_of(For<autopilot_action::Status>) {
  // status, on, off and rules take no arguments and use named alone, with no group.
  return named<autopilot_action::Status>().with_about(
      "What is in force for this repository: the file, each half, the "
      "check, which clients' hooks are installed, forks left open, memory "
      "branches whose git branch is gone, and what autopilot did lately");
}

G grammar_of(For<autopilot_action::On>) {
  return named<autopilot_action::On>().with_about(
      "Switch autopilot on again in an existing `lorimet-autopilot.toml`");
}

G grammar_of(For<autopilot_action::Off>) {
  return named<autopilot_action::Off>().with_about(
      "Switch autopilot off for this repository: one command, nothing "
      "removed. `lorimet init --project --autopilot --remove` uninstalls");
}

G grammar_of(For<autopilot_action::Rules>) {
  return named<autopilot_action::Rules>().with_about(
      "The rules that make a shell command risky, with an example each");
}

G grammar_of(For<autopilot_action::Check>) {
  // command is one required positional, taken as a single text.
  return grouped<autopilot_action::Check>(
      named<autopilot_action::Check>()
          .with_about("Which rule, if any, a command matches, so nobody has to guess why "
                      "memory was forked")
          .arg(required_positional("command", "COMMAND", "The command line to judge")));
}

// client defaults to claude-code, so the reader's required t.text always has a value. The action
// is marked hidden after grouping.
G grammar_of(For<autopilot_action::Hook>) {
  G hook = grouped<autopilot_action::Hook>(
      named<autopilot_action::Hook>()
          .with_about("What a client's hook runs, with the event as JSON on stdin. Prints "
                      "nothing and always exits 0; when Lorimet is not running it does "
                      "nothing at all")
          .arg(
              Arg::option("client", "client", "ID", "The client whose hook this is, by registry id")
                  .with_default("claude-code")));
  hook.hidden = true;
  return hook;
}

// --- reading ---------------------------------------------------------------------------------

// Takes typed values out of one command's matches in field order; the first failure is kept
// and every later take is skipped.
class Take {
 public:
  // Holds a reference to m, so the Matches must outlive this Take.
  explicit Take(Matches& m) : m_(m) {}

  // text, u64 and flag are required reads: a missing value sets error to a
  // missing-required-argument error that names the id.
  std::string text(std::string_view id) { return req<std::string>(id); }
  std::optional<std::string> opt_text(std::string_view id) { return opt<std::string>(id); }
  // Lists have their own reader, so this does not go through opt or req. Once error is set, it
  // returns an empty list without calling read::texts.
  std::vector<std::string> texts(std::string_view id) {
    if (error) return {};
    auto v = read::texts(m_, id);
    // The comma operator runs fail, which returns nothing, and then yields the empty vector as the
    // return value; persist, action, opt and req use the same pattern.
    if (!v) return fail(std::move(v.error())), std::vector<std::string>{};
    return std::move(*v);
  }
  std::uint64_t u64(std::string_view id) { return req<std::uint64_t>(id); }
  std::optional<std::uint64_t> opt_u64(std::string_view id) { return opt<std::uint64_t>(id); }
  // Reads a u64 and narrows it to 16 bits with static_cast, so a stored 8080 gives 8080. After an
  // earlier failure it gives 0.
  std::uint16_t u16(std::string_view id) { return static_cast<std::uint16_t>(u64(id)); }
  std::optional<float> opt_f32(std::string_view id) { return opt<float>(id); }
  // Unlike read::flag, which treats no value as false, this is a required read. Every flag read
  // here must therefore have a value in the matches; an absent one becomes a
  // missing-required-argument error.
  bool flag(std::string_view id) { return req<bool>(id); }
  // Hands the whole matches to PersistArgs::from_matches, which picks out its own options; this is
  // skipped once an earlier read has failed.
  PersistArgs persist() {
    if (error) return {};
    auto p = PersistArgs::from_matches(m_);
    if (!p) return fail(std::move(p.error())), PersistArgs{};
    return std::move(*p);
  }
  // Used by task, plan and autopilot: A::from_matches picks the chosen action out of this
  // command's matches. It is skipped after an earlier failure and returns a default A.
  template <class A>
  A action() {
    if (error) return {};
    auto a = A::from_matches(m_);
    if (!a) return fail(std::move(a.error())), A{};
    return std::move(*a);
  }

  // The first failure, set at most once, by fail. It is public so that done can check it and move
  // it out.
  std::optional<Error> error;

 private:
  // Optional read: an absent value gives nullopt, and so does any failure, with error set.
  template <class T>
  std::optional<T> opt(std::string_view id) {
    if (error) return std::nullopt;
    auto v = read::optional<T>(m_, id);
    if (!v) return fail(std::move(v.error())), std::nullopt;
    return std::move(*v);
  }
  // Required read: every failure yields T{}, a placeholder that done later discards.
  template <class T>
  T req(std::string_view id) {
    if (error) return T{};
    auto v = read::required<T>(m_, id);
    if (!v) return fail(std::move(v.error())), T{};
    return std::move(*v);
  }
  // Keeps only the first error, so the one reported belongs to the earliest field read.
  void fail(Error e) {
    if (!error) error = std::move(e);
  }

  Matches& m_;
};

// The chosen subcommand of `m` and the index of its word among `words`, or the reader's error.
template <std::size_t N>
std::expected<std::pair<std::size_t, Matches>, Error> choose(
    Matches& m, const std::array<std::string_view, N>& words) {
  // Takes the subcommand's name and its own matches out of m.
  auto sub = m.take_subcommand();
  if (!sub)
    return std::unexpected(read::bare(ErrorKind::missing_subcommand,
                                      "a subcommand is required but one was not provided"));
  // A linear search. i indexes both words and the reader table of read_variant, so kWords[i] must
  // be the word of the variant's i-th alternative; when the second word matches, the second reader
  // runs.
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == sub->first) return std::pair{i, std::move(sub->second)};
  // Covers a word that no entry of words names.
  return std::unexpected(read::bare(ErrorKind::invalid_subcommand,
                                    fmt::format("the subcommand '{}' wasn't recognized", sub->first)));
}

// Every reader ends here. After any failure the value was built from placeholders, so the stored
// error is returned instead of it.
template <class T>
std::expected<T, Error> done(Take& t, T value) {
  if (t.error) return std::unexpected(std::move(*t.error));
  return value;
}

// --- the readers of the subcommands ---

std::expected<Command, Error> read_of(For<command::Put>, Take& t) {
  // Braced aggregate initialisation evaluates left to right, so the ids are taken in field order
  // and a failure in key hides any later one. The eighth field is not taken from any argument and
  // starts empty.
  Command::Put put{t.text("key"),
                   t.text("value"),
                   t.opt_f32("importance"),
                   t.opt_text("embedding"),
                   t.opt_u64("ttl_commits"),
                   t.texts("meta"),
                   t.texts("sources"),
                   std::nullopt,
                   t.opt_text("allow_secret")};
  // Returns the first error if any take failed.
  return done<Command>(t, std::move(put));
}
std::expected<Command, Error> read_of(For<command::Get>, Take& t) {
  return done<Command>(t, Command::Get{t.text("key")});
}
std::expected<Command, Error> read_of(For<command::Del>, Take& t) {
  return done<Command>(t, Command::Del{t.text("key")});
}
std::expected<Command, Error> read_of(For<command::Ls>, Take& t) {
  // prefix can be a required read only because its grammar gives it the default "".
  return done<Command>(t, Command::Ls{t.text("prefix"), t.opt_u64("limit"), t.flag("full")});
}
std::expected<Command, Error> read_of(For<command::Search>, Take& t) {
  return done<Command>(t, Command::Search{t.text("embedding"), t.u64("k"), t.opt_text("prefix")});
}
std::expected<Command, Error> read_of(For<command::Fork>, Take& t) {
  return done<Command>(t, Command::Fork{t.text("name"), t.opt_text("from"), t.opt_u64("at_seq")});
}
std::expected<Command, Error> read_of(For<command::Merge>, Take& t) {
  // source, target and policy are taken in the field order of Command::Merge.
  return done<Command>(t, Command::Merge{t.text("source"), t.opt_text("target"), t.text("policy")});
}
std::expected<Command, Error> read_of(For<command::Discard>, Take& t) {
  return done<Command>(
      t, Command::Discard{t.text("name"), t.opt_text("lesson"), t.opt_text("allow_secret")});
}
std::expected<Command, Error> read_of(For<command::Find>, Take& t) {
  return done<Command>(t, Command::Find{t.text("text"), t.u64("k"), t.opt_text("prefix")});
}
std::expected<Command, Error> read_of(For<command::Task>, Take& t) {
  // The action first, then the command's own options.
  TaskAction action = t.action<TaskAction>();
  // If reading the action fails, namespace and allow_secret are never read.
  return done<Command>(
      t, Command::Task{std::move(action), t.opt_text("namespace"), t.opt_text("allow_secret")});
}
std::expected<Command, Error> read_of(For<command::Plan>, Take& t) {
  // The same order as task: the action is read before the options.
  PlanAction action = t.action<PlanAction>();
  return done<Command>(
      t, Command::Plan{std::move(action), t.opt_text("namespace"), t.opt_text("allow_secret")});
}
std::expected<Command, Error> read_of(For<command::Facts>, Take& t) {
  return done<Command>(t, Command::Facts{t.opt_text("prefix"), t.opt_text("namespace")});
}
std::expected<Command, Error> read_of(For<command::Maintain>, Take& t) {
  return done<Command>(t, Command::Maintain{t.text("setting"), t.opt_text("namespace")});
}
std::expected<Command, Error> read_of(For<command::Flags>, Take& t) {
  return done<Command>(t, Command::Flags{t.opt_text("namespace")});
}
std::expected<Command, Error> read_of(For<command::Lessons>, Take& t) {
  return done<Command>(t, Command::Lessons{t.opt_text("namespace")});
}
std::expected<Command, Error> read_of(For<command::Stats>, Take& t) {
  return done<Command>(t, Command::Stats{t.opt_text("project")});
}
std::expected<Command, Error> read_of(For<command::Branches>, Take& t) {
  return done<Command>(t, Command::Branches{});
}
std::expected<Command, Error> read_of(For<command::Log>, Take& t) {
  return done<Command>(t, Command::Log{t.opt_u64("limit"), t.flag("graph")});
}
std::expected<Command, Error> read_of(For<command::At>, Take& t) {
  return done<Command>(
      t, Command::At{t.u64("seq"), t.opt_text("key"), t.opt_text("prefix"), t.flag("full")});
}
std::expected<Command, Error> read_of(For<command::Diff>, Take& t) {
  return done<Command>(t, Command::Diff{t.text("a"), t.text("b")});
}
std::expected<Command, Error> read_of(For<command::Run>, Take& t) {
  return done<Command>(t, Command::Run{t.text("script")});
}
std::expected<Command, Error> read_of(For<command::Mcp>, Take& t) {
  // The persistence options are read into a local first, so an error among them is the one
  // reported, ahead of namespace.
  PersistArgs persist = t.persist();
  return done<Command>(t, Command::Mcp{std::move(persist), t.opt_text("namespace")});
}
std::expected<Command, Error> read_of(For<command::Tools>, Take& t) {
  return done<Command>(t, Command::Tools{t.text("format")});
}
std::expected<Command, Error> read_of(For<command::Call>, Take& t) {
  return done<Command>(
      t, Command::Call{t.text("tool"), t.text("arguments"), t.opt_text("namespace")});
}
std::expected<Command, Error> read_of(For<command::Init>, Take& t) {
  // Flags and texts are taken in the field order of Command::Init, so the first failing id is the
  // one reported.
  return done<Command>(
      t, Command::Init{t.flag("dry_run"), t.texts("client"), t.text("scope"), t.flag("project"),
                       t.flag("all"), t.flag("remove"), t.flag("autopilot")});
}
std::expected<Command, Error> read_of(For<command::Autopilot>, Take& t) {
  // The action is the only field, read inside the braced list.
  return done<Command>(t, Command::Autopilot{t.action<AutopilotAction>()});
}
std::expected<Command, Error> read_of(For<command::Doctor>, Take& t) {
  return done<Command>(t, Command::Doctor{t.flag("verbose")});
}
std::expected<Command, Error> read_of(For<command::CrashWriter>, Take& t) {
  // Reads persist, then progress, then limit.
  PersistArgs persist = t.persist();
  return done<Command>(
      t, Command::CrashWriter{std::move(persist), t.text("progress"), t.u64("limit")});
}
std::expected<Command, Error> read_of(For<command::Serve>, Take& t) {
  // Reads persist first, then port through u16, then session_timeout, then demo_pid as an
  // optional.
  PersistArgs persist = t.persist();
  return done<Command>(t,
                       Command::Serve{std::move(persist), t.u16("port"), t.u64("session_timeout"),
                                      t.opt_u64("demo_pid")});
}
std::expected<Command, Error> read_of(For<command::Stop>, Take& t) {
  return done<Command>(t, Command::Stop{});
}
std::expected<Command, Error> read_of(For<command::Completions>, Take& t) {
  return done<Command>(t, Command::Completions{t.text("shell")});
}
std::expected<Command, Error> read_of(For<command::Watch>, Take& t) {
  return done<Command>(t, Command::Watch{t.opt_u64("count")});
}
std::expected<Command, Error> read_of(For<command::Brain>, Take& t) {
  return done<Command>(t, Command::Brain{t.flag("no_open")});
}
std::expected<Command, Error> read_of(For<command::Demo>, Take& t) {
  return done<Command>(
      t, Command::Demo{t.flag("no_open"), t.flag("fast"), t.flag("exit"), t.opt_text("agents")});
}

// --- the readers of the actions ---

std::expected<TaskAction, Error> read_of(For<task_action::Add>, Take& t) {
  // Field by field: a braced list is evaluated in order, so the first failure is the
  // first field's.
  TaskAction::Add add{t.text("title"),       t.opt_text("id"),     t.opt_text("detail"),
                      t.texts("depends_on"), t.opt_text("accept"), t.opt_u64("timeout_seconds")};
  // done discards the placeholder Add if any field failed.
  return done<TaskAction>(t, std::move(add));
}
std::expected<TaskAction, Error> read_of(For<task_action::Claim>, Take& t) {
  return done<TaskAction>(t, TaskAction::Claim{t.text("id"), t.u64("lease")});
}
std::expected<TaskAction, Error> read_of(For<task_action::Renew>, Take& t) {
  return done<TaskAction>(t, TaskAction::Renew{t.text("id")});
}
std::expected<TaskAction, Error> read_of(For<task_action::Release>, Take& t) {
  return done<TaskAction>(t, TaskAction::Release{t.text("id")});
}
std::expected<TaskAction, Error> read_of(For<task_action::Done>, Take& t) {
  // The third field is not read from the arguments and starts empty.
  return done<TaskAction>(t, TaskAction::Done{t.text("id"), t.opt_text("fork"), std::nullopt});
}
std::expected<TaskAction, Error> read_of(For<task_action::List>, Take& t) {
  return done<TaskAction>(t, TaskAction::List{t.text("status")});
}

std::expected<PlanAction, Error> read_of(For<plan_action::Write>, Take& t) {
  // The last two fields are not read from the arguments and start empty.
  return done<PlanAction>(t, PlanAction::Write{t.opt_text("file"), std::nullopt, std::nullopt});
}
std::expected<PlanAction, Error> read_of(For<plan_action::Check>, Take& t) {
  return done<PlanAction>(t, PlanAction::Check{t.opt_text("file")});
}
std::expected<PlanAction, Error> read_of(For<plan_action::Show>, Take& t) {
  return done<PlanAction>(t, PlanAction::Show{});
}
std::expected<PlanAction, Error> read_of(For<plan_action::New>, Take& t) {
  return done<PlanAction>(t,
                          PlanAction::New{t.text("template"), t.opt_text("file"), t.flag("force")});
}
std::expected<PlanAction, Error> read_of(For<plan_action::Templates>, Take& t) {
  return done<PlanAction>(t, PlanAction::Templates{});
}

std::expected<AutopilotAction, Error> read_of(For<autopilot_action::Status>, Take& t) {
  return done<AutopilotAction>(t, AutopilotAction::Status{});
}
std::expected<AutopilotAction, Error> read_of(For<autopilot_action::On>, Take& t) {
  return done<AutopilotAction>(t, AutopilotAction::On{});
}
std::expected<AutopilotAction, Error> read_of(For<autopilot_action::Off>, Take& t) {
  return done<AutopilotAction>(t, AutopilotAction::Off{});
}
std::expected<AutopilotAction, Error> read_of(For<autopilot_action::Rules>, Take& t) {
  return done<AutopilotAction>(t, AutopilotAction::Rules{});
}
std::expected<AutopilotAction, Error> read_of(For<autopilot_action::Check>, Take& t) {
  return done<AutopilotAction>(t, AutopilotAction::Check{t.text("command")});
}
std::expected<AutopilotAction, Error> read_of(For<autopilot_action::Hook>, Take& t) {
  // client always has a value because of its default.
  return done<AutopilotAction>(t, AutopilotAction::Hook{t.text("client")});
}

// --- by type ---------------------------------------------------------------------------------

// Adds the grammar of every variant of an enumeration to `parent`, in variant order.
template <class... Alts>
void add_grammars(G& parent, std::variant<Alts...>*) {
  (parent.add_subcommand(grammar_of(For<Alts>{})), ...);
}
template <class E>
void add_grammars(G& parent) {
  // Casting nullptr to a pointer to E::Variant lets overload deduction expose the alternatives
  // without constructing a variant; the fold then adds one subcommand per alternative, left to
  // right.
  add_grammars(parent, static_cast<typename E::Variant*>(nullptr));
}

// Reads the subcommand chosen in `parent` with the reader of its type.
template <class E, class... Alts>
std::expected<E, Error> read_variant(std::size_t i, Take& t, std::variant<Alts...>*) {
  using Reader = std::expected<E, Error> (*)(Take&);
  // One reader per alternative, in variant order. Each is a lambda turned into a plain function
  // pointer by unary +, and the array is built once for each E.
  static constexpr Reader kReaders[] = {
      +[](Take& take) -> std::expected<E, Error> { return read_of(For<Alts>{}, take); }...};
  // i comes from choose and must be below the number of alternatives, which is why kWords has to
  // follow the variant's order.
  return kReaders[i](t);
}
template <class E>
std::expected<E, Error> read_chosen(Matches& parent) {
  // Missing and unknown subcommand errors come straight from choose.
  auto chosen = choose(parent, E::kWords);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // This Take reads the chosen subcommand's own matches, not the parent's.
  Take t(chosen->second);
  return read_variant<E>(chosen->first, t, static_cast<typename E::Variant*>(nullptr));
}

}  // namespace

G& Command::add_subcommands(G& host) {
  // Registers every alternative of Command as a subcommand of host, in variant order, then sets
  // the top-level about.
  add_grammars<Command>(host);
  host.about = "Everything `lorimet` can be asked to do";
  return host;
}

G& TaskAction::add_subcommands(G& parent) {
  // No about is set here; the task grammar assigns its own after this call.
  add_grammars<TaskAction>(parent);
  return parent;
}

G& PlanAction::add_subcommands(G& parent) {
  add_grammars<PlanAction>(parent);
  // grammar_of for plan calls this first and then assigns plan.about, so this text is replaced
  // there.
  parent.about = "What `lorimet plan` does";
  return parent;
}

G& AutopilotAction::add_subcommands(G& parent) {
  add_grammars<AutopilotAction>(parent);
  return parent;
}

std::expected<TaskAction, Error> TaskAction::from_matches(Matches& parent) {
  // Reads the action chosen under parent; the task reader reaches it through Take::action.
  return read_chosen<TaskAction>(parent);
}

std::expected<PlanAction, Error> PlanAction::from_matches(Matches& parent) {
  return read_chosen<PlanAction>(parent);
}

std::expected<AutopilotAction, Error> AutopilotAction::from_matches(Matches& parent) {
  return read_chosen<AutopilotAction>(parent);
}

std::expected<Command, Error> Command::from_matches(Matches& host) {
  // The entry point: it reads the top-level subcommand of host and dispatches to that command's
  // reader.
  return read_chosen<Command>(host);
}

}  // namespace lorimet::cli
