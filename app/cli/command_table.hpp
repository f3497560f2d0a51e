#pragma once
// The subcommands of `lorimet` and the actions of `task`, `plan` and `autopilot`: one row each.
//
// Everything else that lists them is derived from these rows or found by the command's type,
// never by a position of its own:
//   - the `Command` variant and its aliases (`Command::Put`), in row order, which is also the
//     order of `lorimet --help`, of the completions and of the wire form's variant index;
//   - the word typed (`subcommand()`), the wire name (the type's name, `variant_name()`) and
//     the road (`is_data_command()`);
//   - the grammar and the reader of a command (app/cli/tree.cpp: `grammar_of(For<T>)`,
//     `read_of(For<T>, Take&)`), its wire shape (app/cli/wire.cpp: `shape(std::type_identity<T>)`),
//     the runner's handler (app/run/run.cpp: `kHandler<T>`, the data road's for a store
//     operation that names none) and what a store runs for it (app/exec/commands.hpp:
//     `commands::run`).
// A row whose type has no grammar, reader, wire shape or handler, or that is a store operation
// without its `commands::run`, does not build; a type that is not in a row is not a command
// anywhere.
//
// A subcommand's columns: its type (a struct in namespace `command`, declared in command.hpp;
// the type's name is its wire name), the word typed, and its road:
//   Data        an operation on the store: through the data directory's daemon, or in memory
//               with `--ephemeral`; a daemon's /cli runs it
//   Local       the runner handles it itself, with standard output held
//   OwnStreams  a handler that owns the standard streams itself (a daemon, an MCP server)
// clang-format off
#define LORIMET_COMMANDS(ROW)                   \
  ROW(Put,         "put",          Data)        \
  ROW(Get,         "get",          Data)        \
  ROW(Del,         "del",          Data)        \
  ROW(Ls,          "ls",           Data)        \
  ROW(Search,      "search",       Data)        \
  ROW(Fork,        "fork",         Data)        \
  ROW(Merge,       "merge",        Data)        \
  ROW(Discard,     "discard",      Data)        \
  ROW(Find,        "find",         Data)        \
  ROW(Task,        "task",         Data)        \
  ROW(Plan,        "plan",         Data)        \
  ROW(Facts,       "facts",        Data)        \
  ROW(Maintain,    "maintain",     Data)        \
  ROW(Flags,       "flags",        Data)        \
  ROW(Lessons,     "lessons",      Data)        \
  ROW(Stats,       "stats",        Data)        \
  ROW(Branches,    "branches",     Data)        \
  ROW(Log,         "log",          Data)        \
  ROW(At,          "at",           Data)        \
  ROW(Diff,        "diff",         Data)        \
  ROW(Run,         "run",          Local)       \
  ROW(Mcp,         "mcp",          OwnStreams)  \
  ROW(Tools,       "tools",        Local)       \
  ROW(Call,        "call",         Local)       \
  ROW(Init,        "init",         Local)       \
  ROW(Autopilot,   "autopilot",    Local)       \
  ROW(Doctor,      "doctor",       Local)       \
  ROW(CrashWriter, "crash-writer", OwnStreams)  \
  ROW(Serve,       "serve",        OwnStreams)  \
  ROW(Stop,        "stop",         OwnStreams)  \
  ROW(Completions, "completions",  Local)       \
  ROW(Watch,       "watch",        Local)       \
  ROW(Brain,       "brain",        Local)       \
  ROW(Demo,        "demo",         OwnStreams)

// The actions: their type (a struct in namespace task_action, plan_action or
// autopilot_action; its name is the wire name) and the word typed.
#define LORIMET_TASK_ACTIONS(ROW) \
  ROW(Add,     "add")             \
  ROW(Claim,   "claim")           \
  ROW(Renew,   "renew")           \
  ROW(Release, "release")         \
  ROW(Done,    "done")            \
  ROW(List,    "list")

#define LORIMET_PLAN_ACTIONS(ROW) \
  ROW(Write,     "write")         \
  ROW(Check,     "check")         \
  ROW(Show,      "show")          \
  ROW(New,       "new")           \
  ROW(Templates, "templates")

#define LORIMET_AUTOPILOT_ACTIONS(ROW) \
  ROW(Status, "status")                \
  ROW(On,     "on")                    \
  ROW(Off,    "off")                   \
  ROW(Rules,  "rules")                 \
  ROW(Check,  "check")                 \
  ROW(Hook,   "hook")
// clang-format on
