// The command tree: the 34 subcommands with their arguments and help texts, the actions of
// `task`, `plan` and `autopilot`, and the readers that turn the matches of a parse back into
// `Command` values. Argument ids are the field names they fill.
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/cli/command.hpp"
#include "app/cli/read.hpp"
#include "app/cli/tree.hpp"

namespace lorimet::cli {

using grammar::Arg;
using grammar::Kind;
using G = grammar::Command;

const NumericDefaults& numeric_defaults() {
  static std::once_flag once;
  static NumericDefaults d;
  std::call_once(once, [] {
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
constexpr const char* kNamespace = "The project. Defaults to the one this directory belongs to";

Arg required_positional(std::string id, std::string value_name, std::string help) {
  return Arg::positional(std::move(id), std::move(value_name), std::move(help)).make_required();
}
Arg namespace_option() { return Arg::option("namespace", "namespace", "NAME", kNamespace); }
Arg allow_secret_option(const char* help = kAllowSecret) {
  return Arg::option("allow_secret", "allow-secret", "RULE", help);
}
Arg task_id() { return required_positional("id", "ID", "The task's id"); }

// A subcommand whose group lists its arguments' ids in registration order.
G with_group(G cmd, std::string group) {
  grammar::Group g{std::move(group), {}};
  for (const auto& a : cmd.args) g.members.push_back(a.id);
  cmd.groups.insert(cmd.groups.begin(), std::move(g));
  return cmd;
}

// `task`, `plan` and `autopilot`: an action is required, and the bare word shows the help.
void require_action(G& cmd) {
  cmd.subcommand_required = true;
  cmd.help_on_empty = true;
}

// `mcp`, `serve`, `crash-writer`: an empty group of their own, then the persistence options.
G persistent(std::string name, std::string group) {
  G cmd(std::move(name));
  cmd.add_group({std::move(group), {}});
  PersistArgs::add_options(cmd);
  return cmd;
}

G put_command() {
  return with_group(
      G("put")
          .with_about("Write a key")
          .arg(required_positional("key", "KEY", "The key to write"))
          .arg(required_positional("value", "VALUE",
                                   "The value to store. Opaque bytes; JSON by convention"))
          .arg(Arg::option("importance", "importance", "IMPORTANCE", "Retention weight in [0, 1]")
                   .with_kind(Kind::f32))
          .arg(Arg::option("embedding", "embedding", "EMBEDDING",
                           "Comma-separated vector, e.g. `0.1,0.2,0.3`"))
          .arg(Arg::option("ttl_commits", "ttl-commits", "TTL_COMMITS",
                           "Expire this entry after this many commits on its branch")
                   .with_kind(Kind::u64))
          .arg(Arg::option("meta", "meta", "KEY=VALUE",
                           "Metadata pair, repeatable: `--meta source=notes`")
                   .make_repeatable())
          .arg(Arg::option("sources", "source", "PATH",
                           "A file this finding came from, relative to the project; repeat for "
                           "several. Makes the entry a fact that says when those files change")
                   .make_repeatable())
          .arg(allow_secret_option()),
      "Put");
}

G data_commands_1(G host) {
  const NumericDefaults& d = numeric_defaults();
  host.add_subcommand(put_command());
  host.add_subcommand(with_group(
      G("get").with_about("Read a key").arg(required_positional("key", "KEY", "The key to read")),
      "Get"));
  host.add_subcommand(with_group(
      G("del").with_about("Remove a key").arg(required_positional("key", "KEY", "The key to remove")),
      "Del"));
  host.add_subcommand(with_group(
      G("ls").with_about("List keys, in ascending order")
          .arg(Arg::positional("prefix", "PREFIX", "Only keys starting with this prefix")
                   .with_default(""))
          .arg(Arg::option("limit", "limit", "LIMIT", "Stop after this many keys")
                   .with_kind(Kind::usize))
          .arg(Arg::flag("full", "full",
                         "On a terminal, print every value whole rather than cut to the "
                         "terminal's width. Output to a pipe or a file is always whole")),
      "Ls"));
  host.add_subcommand(with_group(
      G("search").with_about("Search by cosine similarity against a query vector")
          .arg(required_positional("embedding", "EMBEDDING",
                                   "Comma-separated query vector, e.g. `0.1,0.2,0.3`"))
          .arg(Arg::option("k", "k", "K", "How many results to return")
                   .with_kind(Kind::usize)
                   .with_default(d.k))
          .arg(Arg::option("prefix", "prefix", "PREFIX",
                           "Only consider keys starting with this prefix")),
      "Search"));
  host.add_subcommand(with_group(
      G("fork").with_about("Create a branch pointing at another branch, optionally at a past commit")
          .with_long_about("Create a branch pointing at another branch, optionally at a past "
                           "commit.\n\nFork before any risky or exploratory step: it costs the "
                           "same whether the branch holds ten keys or ten million.")
          .arg(required_positional("name", "NAME", "Name of the new branch"))
          .arg(Arg::option("from", "from", "FROM", "Branch to fork from. Defaults to `--branch`"))
          .arg(Arg::option("at_seq", "at-seq", "AT_SEQ",
                           "Fork from this sequence number instead of the head")
                   .with_kind(Kind::u64)),
      "Fork"));
  host.add_subcommand(with_group(
      G("merge").with_about("Merge one branch into another")
          .arg(required_positional("source", "SOURCE", "Branch to merge from"))
          .arg(Arg::option("target", "target", "TARGET",
                           "Branch to merge into. Defaults to `--branch`"))
          .arg(Arg::option("policy", "policy", "POLICY", "What to do with keys both sides changed")
                   .with_words({"fail", "ours", "theirs"})
                   .with_default("fail")),
      "Merge"));
  host.add_subcommand(with_group(
      G("discard").with_about("Delete a branch and everything only it could reach")
          .arg(required_positional("name", "NAME", "Name of the branch to delete"))
          .arg(Arg::option("lesson", "lesson", "LESSON",
                           "One line on what was learned, kept on the branch it was forked from "
                           "after everything else on this one is gone"))
          .arg(allow_secret_option()),
      "Discard"));
  return host;
}

G project_commands(G host) {
  const NumericDefaults& d = numeric_defaults();
  host.add_subcommand(with_group(
      G("find").with_about("Find entries by words in their keys and values, best match first")
          .arg(required_positional("text", "TEXT", "The words to look for"))
          .arg(Arg::option("k", "k", "K", "How many results, at most 50")
                   .with_kind(Kind::usize)
                   .with_default(d.k))
          .arg(Arg::option("prefix", "prefix", "PREFIX", "Only look at keys starting with this")),
      "Find"));

  G task("task");
  task.add_group({"Task", {"namespace", "allow_secret"}});
  TaskAction::add_subcommands(task);
  require_action(task);
  task.add_arg(namespace_option().make_global());
  task.add_arg(allow_secret_option().make_global());
  task.about = "Share out work: add, claim, release and finish tasks";
  host.add_subcommand(std::move(task));

  G plan("plan");
  plan.add_group({"Plan", {"namespace", "allow_secret"}});
  PlanAction::add_subcommands(plan);
  require_action(plan);
  plan.add_arg(namespace_option().make_global());
  plan.add_arg(allow_secret_option("Write it even though something in it looks like a "
                                   "credential: the rule id the refusal named. Only for "
                                   "something that is not a secret")
                   .make_global());
  plan.about = "Plans: tasks with dependencies and acceptance commands, from a file";
  host.add_subcommand(std::move(plan));

  host.add_subcommand(with_group(
      G("facts").with_about("List the facts in a project, and whether their source files have "
                            "changed since each was written")
          .arg(Arg::positional("prefix", "PREFIX",
                               "Only keys starting with this. Defaults to the project's own"))
          .arg(namespace_option()),
      "Facts"));
  host.add_subcommand(with_group(
      G("maintain").with_about("Maintenance tasks: whether Lorimet may add them to a project when "
                               "its memory needs tidying")
          .arg(required_positional("setting", "SETTING", "on, off, or status")
                   .with_words({"on", "off", "status"}))
          .arg(namespace_option()),
      "Maintain"));
  host.add_subcommand(with_group(
      G("flags").with_about("Duplicates and contradictions in a project worth a look: decisions "
                            "made differently on different branches, the same value under "
                            "near-identical keys, facts from the same files that disagree. "
                            "Lorimet never fixes these itself")
          .arg(namespace_option()),
      "Flags"));
  host.add_subcommand(with_group(
      G("lessons").with_about("The lessons left by discarded attempts in a project, newest first")
          .arg(namespace_option()),
      "Lessons"));
  host.add_subcommand(with_group(
      G("stats").with_about("What Lorimet saved and served: briefings and their size, lessons, "
                            "facts found fresh or stale, claims. Bytes and approximate tokens only")
          .arg(Arg::option("project", "project", "NAME", "Only this project")),
      "Stats"));
  return host;
}

G data_commands_2(G host) {
  host.add_subcommand(G("branches").with_about("List branches"));
  host.add_subcommand(with_group(
      G("log").with_about("Show a branch's history, newest first")
          .arg(Arg::option("limit", "limit", "LIMIT", "Stop after this many commits")
                   .with_kind(Kind::usize))
          .arg(Arg::flag("graph", "graph",
                         "Draw every branch as a tree: forks, merges and discarded attempts, "
                         "newest first")),
      "Log"));
  host.add_subcommand(with_group(
      G("at").with_about("Read a branch as it was after a past commit")
          .arg(required_positional("seq", "SEQ",
                                   "The sequence number to read at. 0 is the empty genesis state")
                   .with_kind(Kind::u64))
          .arg(Arg::option("key", "key", "KEY", "Read one key instead of listing"))
          .arg(Arg::option("prefix", "prefix", "PREFIX", "Only list keys starting with this prefix"))
          .arg(Arg::flag("full", "full",
                         "On a terminal, print every listed value whole rather than cut to the "
                         "terminal's width. Output to a pipe or a file is always whole")),
      "At"));
  host.add_subcommand(with_group(
      G("diff").with_about("Show key-level differences between two branches or commit ids")
          .arg(required_positional("a", "A", "The left side"))
          .arg(required_positional("b", "B", "The right side")),
      "Diff"));
  return host;
}

G local_commands(G host) {
  const NumericDefaults& d = numeric_defaults();
  host.add_subcommand(with_group(
      G("run").with_about("Run a batch of commands against one in-memory database")
          .with_long_about("Run a batch of commands against one in-memory database.\n\nEach line "
                           "is a subcommand exactly as it would be typed, `#` starts a comment, "
                           "and blank lines are ignored. Against an in-memory database this is "
                           "the way to run more than one operation against the same state.")
          .arg(required_positional("script", "SCRIPT",
                                   "Script file to run, or `-` to read standard input")),
      "Run"));

  host.add_subcommand(
      persistent("mcp", "Mcp")
          .with_about("Serve the MCP tools over stdio")
          .with_long_about("Serve the MCP tools over stdio.\n\nThis is what an MCP client runs. "
                           "State is kept in the data directory and survives restarts, unless "
                           "`--ephemeral` says otherwise.")
          .arg(Arg::option("namespace", "namespace", "NAME",
                           "The project namespace this session works in. Defaults to "
                           "LORIMET_NAMESPACE, else the repository's top-level directory name, "
                           "else the working directory's name. Lowercase letters, digits, `.`, "
                           "`_` and `-`")));

  host.add_subcommand(with_group(
      G("tools").with_about("Print the tool definitions in a vendor's function-calling format")
          .with_long_about("Print the tool definitions in a vendor's function-calling format.\n\n"
                           "For models that do not speak MCP at all. Pair it with `lorimet call`.")
          .arg(Arg::option("format", "format", "FORMAT", "Which vendor's format to print")
                   .with_words({"openai", "anthropic", "gemini"})
                   .make_required()),
      "Tools"));

  host.add_subcommand(with_group(
      G("call").with_about("Execute one tool call and print the result")
          .with_long_about("Execute one tool call and print the result.\n\nSingle-shot, like the "
                           "other one-off subcommands: the database is created for this call and "
                           "discarded after it. Since durability, use `lorimet run` to put "
                           "several operations on one state.")
          .arg(required_positional("tool", "TOOL", "Tool name, for example `lorimet_put`"))
          .arg(Arg::positional("arguments", "ARGUMENTS",
                               "Arguments as a JSON object. Defaults to `{}`")
                   .with_default("{}")),
      "Call"));

  host.add_subcommand(with_group(
      G("init").with_about("Register the MCP server with the MCP clients installed here")
          .with_long_about("Register the MCP server with the MCP clients installed here.\n\n"
                           "Prefers each client's own `mcp add` command, and falls back to "
                           "editing its config file — changing only the Lorimet entry, and "
                           "keeping a timestamped backup. Re-running changes nothing.")
          .arg(Arg::flag("dry_run", "dry-run",
                         "Print what would change without running or writing anything"))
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
          .arg(Arg::flag("remove", "remove", "With --project: take the block out again, and nothing else")
                   .requires_arg("project"))
          .arg(Arg::flag("autopilot", "autopilot",
                         "With --project: switch autopilot on for this repository. Writes "
                         "`lorimet-autopilot.toml`, so memory follows the git branch, and "
                         "installs the hooks of the clients whose hook system is verified, so "
                         "memory is forked before a risky step. With --remove, takes both out "
                         "again. `lorimet autopilot status` reports what is on")
                   .requires_arg("project")),
      "Init"));

  G autopilot("autopilot");
  autopilot.add_group({"Autopilot", {}});
  AutopilotAction::add_subcommands(autopilot);
  require_action(autopilot);
  autopilot.about =
      "Autopilot: memory that follows the git branch and forks itself before a risky step, per "
      "repository. Off until `lorimet init --project --autopilot` switches it on";
  host.add_subcommand(std::move(autopilot));

  host.add_subcommand(with_group(
      G("doctor").with_about("Report version, paths, the daemon, the policy in force and which "
                             "clients know about Lorimet. Short by default; `--verbose` has it all")
          .arg(Arg::flag("verbose", "verbose",
                         "The full report: how each client was asked, every config path, where "
                         "each registry entry was verified, and the persistence note")),
      "Doctor"));

  G crash = persistent("crash-writer", "CrashWriter")
                .with_about("Commit in a loop until killed, for the crash-recovery tests")
                .with_long_about("Commit in a loop until killed, for the crash-recovery tests.\n\n"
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
  crash.hidden = true;
  host.add_subcommand(std::move(crash));

  host.add_subcommand(
      persistent("serve", "Serve")
          .with_about("Run the shared daemon that several clients can use at once")
          .with_long_about("Run the shared daemon that several clients can use at once.\n\n"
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
                   .make_hidden()));

  host.add_subcommand(
      G("stop").with_about("Stop the daemon for a data directory, gracefully")
          .with_long_about("Stop the daemon for a data directory, gracefully.\n\nIt flushes, "
                           "releases the directory and removes its endpoint file. Use this before "
                           "upgrading, so the new version starts its own daemon rather than "
                           "refusing to talk to the old one."));

  host.add_subcommand(with_group(
      G("completions").with_about("Print a completion script for a shell, to source or install")
          .with_long_about(
              "Print a completion script for a shell, to source or install.\n\nFor example "
              "`lorimet completions bash > ~/.local/share/bash-completion/completions/lorimet`, "
              "`lorimet completions zsh > \"${fpath[1]}/_lorimet\"`, `lorimet completions fish > "
              "~/.config/fish/completions/lorimet.fish`, or in PowerShell `lorimet completions "
              "powershell | Out-String | Invoke-Expression`.")
          .arg(required_positional("shell", "SHELL",
                                   "The shell: bash, zsh, fish, powershell or elvish")
                   .with_words({"bash", "zsh", "fish", "powershell", "elvish"})),
      "Completions"));

  host.add_subcommand(with_group(
      G("watch").with_about("Show what the daemon is doing as it happens: which client did what, "
                            "to which key or branch, including handoffs and resumes")
          .with_long_about("Show what the daemon is doing as it happens: which client did what, "
                           "to which key or branch, including handoffs and resumes.\n\nRuns until "
                           "interrupted, waiting for a daemon if none is running. `--json` prints "
                           "one JSON object per line.")
          .arg(Arg::option("count", "count", "N", "Stop after this many events")
                   .with_kind(Kind::usize)),
      "Watch"));

  host.add_subcommand(with_group(
      G("brain").with_about("Open the Brain: a read-only page, served by the daemon on this "
                            "machine only, that shows the memory graph and what the engine did "
                            "with it. Starts the daemon if none is running")
          .with_long_about("Open the Brain: a read-only page, served by the daemon on this "
                           "machine only, that shows the memory graph and what the engine did "
                           "with it. Starts the daemon if none is running.\n\nThe address it "
                           "prints carries the daemon's read token after the `#`, so the page can "
                           "read and nothing more. The token dies with the daemon; run this again "
                           "for a fresh link.")
          .arg(Arg::flag("no_open", "no-open", "Print the address and do not open a browser")),
      "Brain"));

  host.add_subcommand(with_group(
      G("demo").with_about("Play a scripted session on a throwaway store, with the Brain open on "
                           "it: two scripted clients store, plan, fork, discard, hand off and "
                           "resume, and the page shows it all moving. Nothing is spent, no AI "
                           "tool is needed, and your own memory is never touched; the store is "
                           "removed when the demo ends")
          .arg(Arg::flag("no_open", "no-open", "Print the page's address and do not open a browser"))
          .arg(Arg::flag("fast", "fast", "No pauses between steps"))
          .arg(Arg::flag("exit", "exit", "Stop when the script ends, rather than waiting for Ctrl+C"))
          .arg(Arg::option("agents", "agents", "A,B",
                           "The two clients to stand in for, comma separated. Defaults to the "
                           "first two in the client registry")),
      "Demo"));
  return host;
}

// --- reading ---------------------------------------------------------------------------------

// Takes typed values out of one command's matches in field order; the first failure is kept
// and every later take is skipped.
class Take {
 public:
  explicit Take(Matches& m) : m_(m) {}

  std::string text(std::string_view id) { return req<std::string>(id); }
  std::optional<std::string> opt_text(std::string_view id) { return opt<std::string>(id); }
  std::vector<std::string> texts(std::string_view id) {
    if (error) return {};
    auto v = read::texts(m_, id);
    if (!v) return fail(std::move(v.error())), std::vector<std::string>{};
    return std::move(*v);
  }
  std::uint64_t u64(std::string_view id) { return req<std::uint64_t>(id); }
  std::optional<std::uint64_t> opt_u64(std::string_view id) { return opt<std::uint64_t>(id); }
  std::uint16_t u16(std::string_view id) { return static_cast<std::uint16_t>(u64(id)); }
  std::optional<float> opt_f32(std::string_view id) { return opt<float>(id); }
  bool flag(std::string_view id) { return req<bool>(id); }
  PersistArgs persist() {
    if (error) return {};
    auto p = PersistArgs::from_matches(m_);
    if (!p) return fail(std::move(p.error())), PersistArgs{};
    return std::move(*p);
  }
  template <class A>
  A action() {
    if (error) return {};
    auto a = A::from_matches(m_);
    if (!a) return fail(std::move(a.error())), A{};
    return std::move(*a);
  }

  std::optional<Error> error;

 private:
  template <class T>
  std::optional<T> opt(std::string_view id) {
    if (error) return std::nullopt;
    auto v = read::optional<T>(m_, id);
    if (!v) return fail(std::move(v.error())), std::nullopt;
    return std::move(*v);
  }
  template <class T>
  T req(std::string_view id) {
    if (error) return T{};
    auto v = read::required<T>(m_, id);
    if (!v) return fail(std::move(v.error())), T{};
    return std::move(*v);
  }
  void fail(Error e) {
    if (!error) error = std::move(e);
  }

  Matches& m_;
};

// The chosen subcommand of `m` and the index of its word among `words`, or the reader's error.
template <std::size_t N>
std::expected<std::pair<std::size_t, Matches>, Error> choose(Matches& m,
                                                              const std::string_view (&words)[N]) {
  auto sub = m.take_subcommand();
  if (!sub)
    return std::unexpected(read::bare(ErrorKind::missing_subcommand,
                                      "a subcommand is required but one was not provided"));
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == sub->first) return std::pair{i, std::move(sub->second)};
  return std::unexpected(read::bare(ErrorKind::invalid_subcommand,
                                    fmt::format("the subcommand '{}' wasn't recognized", sub->first)));
}

template <class T>
std::expected<T, Error> done(Take& t, T value) {
  if (t.error) return std::unexpected(std::move(*t.error));
  return value;
}

constexpr std::string_view kTaskWords[] = {"add", "claim", "renew", "release", "done", "list"};
constexpr std::string_view kPlanWords[] = {"write", "check", "show", "new", "templates"};
constexpr std::string_view kAutopilotWords[] = {"status", "on", "off", "rules", "check", "hook"};

}  // namespace

G& Command::add_subcommands(G& host) {
  host = local_commands(data_commands_2(project_commands(data_commands_1(std::move(host)))));
  host.about = "Everything `lorimet` can be asked to do";
  return host;
}

G& TaskAction::add_subcommands(G& parent) {
  const NumericDefaults& d = numeric_defaults();
  parent.add_subcommand(with_group(
      G("add").with_about("Add a task")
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
                   .with_kind(Kind::u64)),
      "Add"));
  parent.add_subcommand(with_group(
      G("claim").with_about("Claim a task, so nobody else starts it")
          .arg(task_id())
          .arg(Arg::option("lease", "lease", "LEASE", "How long the claim lasts, in seconds")
                   .with_kind(Kind::u64)
                   .with_default(d.lease)),
      "Claim"));
  parent.add_subcommand(with_group(G("renew").with_about("Keep a claim alive").arg(task_id()), "Renew"));
  parent.add_subcommand(
      with_group(G("release").with_about("Give a claimed task back, still open").arg(task_id()),
                 "Release"));
  parent.add_subcommand(with_group(
      G("done").with_about("Mark a task done. A task with an acceptance command is done only "
                           "when that command exits 0 here; if it fails the task is reopened and "
                           "a lesson recorded")
          .arg(task_id())
          .arg(Arg::option("fork", "fork", "BRANCH",
                           "For a maintenance task: the fork the work was done on, to be checked "
                           "and merged")),
      "Done"));
  parent.add_subcommand(with_group(
      G("list").with_about("List tasks")
          .arg(Arg::option("status", "status", "STATUS",
                           "Which: ready, blocked, open, claimed, done, unfinished or all")
                   .with_words({"ready", "blocked", "open", "claimed", "done", "unfinished", "all"})
                   .with_default("unfinished")),
      "List"));
  return parent;
}

G& PlanAction::add_subcommands(G& parent) {
  const char* default_file = "The plan file. Defaults to lorimet-plan.toml at the top of the project";
  parent.add_subcommand(with_group(
      G("write").with_about("Put a plan file's tasks on the board, in one step. A task already "
                            "there is replaced only while it is open and unclaimed")
          .arg(Arg::positional("file", "FILE", default_file)),
      "Write"));
  parent.add_subcommand(with_group(
      G("check").with_about("Check a plan file without writing anything: its shape, its ids, and "
                            "that it has no cycle")
          .arg(Arg::positional("file", "FILE", default_file)),
      "Check"));
  parent.add_subcommand(G("show").with_about("Show the board as a plan: what is ready, what is "
                                             "blocked and by what, who holds what, and what is done"));
  parent.add_subcommand(with_group(
      G("new").with_about("Start a plan file from a template, to fill in and then write")
          .arg(Arg::option("template", "template", "TEMPLATE",
                           "Which template; `lorimet plan templates` lists them")
                   .make_required())
          .arg(Arg::positional("file", "FILE",
                               "Where to write it. Defaults to lorimet-plan.toml at the top of the "
                               "project"))
          .arg(Arg::flag("force", "force", "Replace a file that is already there")),
      "New"));
  parent.add_subcommand(
      G("templates").with_about("List the templates `lorimet plan new` can start from: the "
                                "built-in ones and any of your own in the data directory's "
                                "`plans` folder"));
  parent.about = "What `lorimet plan` does";
  return parent;
}

G& AutopilotAction::add_subcommands(G& parent) {
  parent.add_subcommand(
      G("status").with_about("What is in force for this repository: the file, each half, the "
                             "check, which clients' hooks are installed, forks left open, memory "
                             "branches whose git branch is gone, and what autopilot did lately"));
  parent.add_subcommand(
      G("on").with_about("Switch autopilot on again in an existing `lorimet-autopilot.toml`"));
  parent.add_subcommand(
      G("off").with_about("Switch autopilot off for this repository: one command, nothing "
                          "removed. `lorimet init --project --autopilot --remove` uninstalls"));
  parent.add_subcommand(
      G("rules").with_about("The rules that make a shell command risky, with an example each"));
  parent.add_subcommand(with_group(
      G("check").with_about("Which rule, if any, a command matches, so nobody has to guess why "
                            "memory was forked")
          .arg(required_positional("command", "COMMAND", "The command line to judge")),
      "Check"));
  G hook = with_group(
      G("hook").with_about("What a client's hook runs, with the event as JSON on stdin. Prints "
                           "nothing and always exits 0; when Lorimet is not running it does "
                           "nothing at all")
          .arg(Arg::option("client", "client", "ID", "The client whose hook this is, by registry id")
                   .with_default("claude-code")),
      "Hook");
  hook.hidden = true;
  parent.add_subcommand(std::move(hook));
  return parent;
}

std::expected<TaskAction, Error> TaskAction::from_matches(Matches& parent) {
  auto chosen = choose(parent, kTaskWords);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  Take t(chosen->second);
  switch (chosen->first) {
    case 0: {
      // Field by field: a braced list is evaluated in order, so the first failure is the
      // first field's.
      Add add{t.text("title"), t.opt_text("id"), t.opt_text("detail"), t.texts("depends_on"),
              t.opt_text("accept"), t.opt_u64("timeout_seconds")};
      return done<TaskAction>(t, std::move(add));
    }
    case 1: return done<TaskAction>(t, Claim{t.text("id"), t.u64("lease")});
    case 2: return done<TaskAction>(t, Renew{t.text("id")});
    case 3: return done<TaskAction>(t, Release{t.text("id")});
    case 4: return done<TaskAction>(t, Done{t.text("id"), t.opt_text("fork"), std::nullopt});
    default: return done<TaskAction>(t, List{t.text("status")});
  }
}

std::expected<PlanAction, Error> PlanAction::from_matches(Matches& parent) {
  auto chosen = choose(parent, kPlanWords);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  Take t(chosen->second);
  switch (chosen->first) {
    case 0: return done<PlanAction>(t, Write{t.opt_text("file"), std::nullopt, std::nullopt});
    case 1: return done<PlanAction>(t, Check{t.opt_text("file")});
    case 2: return done<PlanAction>(t, Show{});
    case 3: return done<PlanAction>(t, New{t.text("template"), t.opt_text("file"), t.flag("force")});
    default: return done<PlanAction>(t, Templates{});
  }
}

std::expected<AutopilotAction, Error> AutopilotAction::from_matches(Matches& parent) {
  auto chosen = choose(parent, kAutopilotWords);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  Take t(chosen->second);
  switch (chosen->first) {
    case 0: return done<AutopilotAction>(t, Status{});
    case 1: return done<AutopilotAction>(t, On{});
    case 2: return done<AutopilotAction>(t, Off{});
    case 3: return done<AutopilotAction>(t, Rules{});
    case 4: return done<AutopilotAction>(t, Check{t.text("command")});
    default: return done<AutopilotAction>(t, Hook{t.text("client")});
  }
}

std::expected<Command, Error> Command::from_matches(Matches& host) {
  auto chosen = choose(host, kSubcommandWords);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  Take t(chosen->second);
  switch (chosen->first) {
    case 0: {
      Put put{t.text("key"), t.text("value"), t.opt_f32("importance"), t.opt_text("embedding"),
              t.opt_u64("ttl_commits"), t.texts("meta"), t.texts("sources"), std::nullopt,
              t.opt_text("allow_secret")};
      return done<Command>(t, std::move(put));
    }
    case 1: return done<Command>(t, Get{t.text("key")});
    case 2: return done<Command>(t, Del{t.text("key")});
    case 3: return done<Command>(t, Ls{t.text("prefix"), t.opt_u64("limit"), t.flag("full")});
    case 4: return done<Command>(t, Search{t.text("embedding"), t.u64("k"), t.opt_text("prefix")});
    case 5: return done<Command>(t, Fork{t.text("name"), t.opt_text("from"), t.opt_u64("at_seq")});
    case 6: return done<Command>(t, Merge{t.text("source"), t.opt_text("target"), t.text("policy")});
    case 7:
      return done<Command>(t, Discard{t.text("name"), t.opt_text("lesson"), t.opt_text("allow_secret")});
    case 8: return done<Command>(t, Find{t.text("text"), t.u64("k"), t.opt_text("prefix")});
    case 9: {
      // The action first, then the command's own options.
      TaskAction action = t.action<TaskAction>();
      return done<Command>(t, Task{std::move(action), t.opt_text("namespace"), t.opt_text("allow_secret")});
    }
    case 10: {
      PlanAction action = t.action<PlanAction>();
      return done<Command>(t, Plan{std::move(action), t.opt_text("namespace"), t.opt_text("allow_secret")});
    }
    case 11: return done<Command>(t, Facts{t.opt_text("prefix"), t.opt_text("namespace")});
    case 12: return done<Command>(t, Maintain{t.text("setting"), t.opt_text("namespace")});
    case 13: return done<Command>(t, Flags{t.opt_text("namespace")});
    case 14: return done<Command>(t, Lessons{t.opt_text("namespace")});
    case 15: return done<Command>(t, Stats{t.opt_text("project")});
    case 16: return done<Command>(t, Branches{});
    case 17: return done<Command>(t, Log{t.opt_u64("limit"), t.flag("graph")});
    case 18:
      return done<Command>(t, At{t.u64("seq"), t.opt_text("key"), t.opt_text("prefix"), t.flag("full")});
    case 19: return done<Command>(t, Diff{t.text("a"), t.text("b")});
    case 20: return done<Command>(t, Run{t.text("script")});
    case 21: {
      PersistArgs persist = t.persist();
      return done<Command>(t, Mcp{std::move(persist), t.opt_text("namespace")});
    }
    case 22: return done<Command>(t, Tools{t.text("format")});
    case 23: return done<Command>(t, Call{t.text("tool"), t.text("arguments")});
    case 24:
      return done<Command>(t, Init{t.flag("dry_run"), t.texts("client"), t.text("scope"),
                                   t.flag("project"), t.flag("all"), t.flag("remove"),
                                   t.flag("autopilot")});
    case 25: return done<Command>(t, Autopilot{t.action<AutopilotAction>()});
    case 26: return done<Command>(t, Doctor{t.flag("verbose")});
    case 27: {
      PersistArgs persist = t.persist();
      return done<Command>(t, CrashWriter{std::move(persist), t.text("progress"), t.u64("limit")});
    }
    case 28: {
      PersistArgs persist = t.persist();
      return done<Command>(t, Serve{std::move(persist), t.u16("port"), t.u64("session_timeout")});
    }
    case 29: return done<Command>(t, Stop{});
    case 30: return done<Command>(t, Completions{t.text("shell")});
    case 31: return done<Command>(t, Watch{t.opt_u64("count")});
    case 32: return done<Command>(t, Brain{t.flag("no_open")});
    default:
      return done<Command>(t, Demo{t.flag("no_open"), t.flag("fast"), t.flag("exit"),
                                   t.opt_text("agents")});
  }
}

}  // namespace lorimet::cli
