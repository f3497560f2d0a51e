/*
 * Registers three option sets on a command and reads each back from that command's matches. Each
 * add_options adds a named group listing the ids and then the options. The matching from_matches
 * reads flags with read::flag, options that have a registered default with read::required, and
 * options without one with read::optional, returning the first read error unchanged. Numeric
 * persistence defaults reach the grammar as text rendered from a default-constructed PersistArgs,
 * so the struct's initialisers and the grammar's defaults stay equal. refusal applies the
 * half-life rule to settings that did not come through the grammar.
 */
#include "app/cli/options.hpp"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "app/cli/read.hpp"
#include "support/display.hpp"

namespace lorimet::cli {

using grammar::Arg;
using grammar::Kind;

namespace {

// Numeric defaults as the text a person would type, rendered once per process.
struct PersistDefaults {
  std::string retention, half_life, idle_timeout;
};

const PersistDefaults& persist_defaults() {
  // call_once fills the statics on the first call from any thread. Later calls return the same
  // object, whose strings live for the rest of the process.
  static std::once_flag once;
  static PersistDefaults d;
  std::call_once(once, [] {
    const PersistArgs p;
    d.retention = std::to_string(p.retention);
    // The double goes through support::display::f64 because std::to_string would print six fixed
    // decimals, for example 1000.000000 for the default half-life.
    d.half_life = support::display::f64(p.half_life);
    d.idle_timeout = std::to_string(p.idle_timeout);
  });
  return d;
}

// Shared by both global sets. GlobalArgs adds the default `main` and ScriptGlobalArgs adds none,
// so the script's branch is read back through read::optional.
Arg branch_option() {
  return Arg::option("branch", "branch", "BRANCH", "Branch to operate on").with_short('b').make_global();
}

}  // namespace

grammar::Command& GlobalArgs::add_options(grammar::Command& cmd) {
  cmd.add_group({"GlobalArgs", {"branch", "json", "color", "ephemeral", "data_dir"}});
  // The default `main` matches the struct's initialiser and lets from_matches read the branch as
  // required.
  cmd.add_arg(branch_option().with_default("main"));
  cmd.add_arg(Arg::flag("json", "json", "Print machine-readable JSON instead of text. Never coloured")
                  .make_global());
  cmd.add_arg(Arg::option("color", "color", "WHEN",
                          "When to use colour: `auto` for a terminal that wants it, `always` even "
                          "when piped, in CI or with NO_COLOR set, `never`. `--json` and `lorimet "
                          "mcp` are never coloured")
                  .with_words({"auto", "always", "never"})
                  .with_default("auto")
                  .make_global());
  cmd.add_arg(Arg::flag("ephemeral", "ephemeral",
                        "Keep nothing and share nothing: work on a fresh in-memory database, with "
                        "no daemon and no data directory. Without it, `put`, `get` and the other "
                        "operations work on the shared store through the daemon, starting it if "
                        "need be")
                  .make_global());
  // No default is registered, so from_matches reads it with read::optional and leaves data_dir
  // unset when the option is absent.
  cmd.add_arg(Arg::option("data_dir", "data-dir", "PATH",
                          "Where the data is kept. Defaults to a per-user directory, or to "
                          "`./.lorimet` if that directory already exists")
                  .make_global());
  return cmd;
}

// Reads in registration order. The first failing read ends the function with its error, and the
// ids after it are left unread.
std::expected<GlobalArgs, Error> GlobalArgs::from_matches(Matches& m) {
  GlobalArgs g;
  auto branch = read::required<std::string>(m, "branch");
  if (!branch) return std::unexpected(branch.error());
  g.branch = std::move(*branch);
  auto json = read::flag(m, "json");
  if (!json) return std::unexpected(json.error());
  g.json = *json;
  auto color = read::required<std::string>(m, "color");
  if (!color) return std::unexpected(color.error());
  g.color = std::move(*color);
  auto ephemeral = read::flag(m, "ephemeral");
  if (!ephemeral) return std::unexpected(ephemeral.error());
  g.ephemeral = *ephemeral;
  auto data_dir = read::optional<std::string>(m, "data_dir");
  if (!data_dir) return std::unexpected(data_dir.error());
  g.data_dir = std::move(*data_dir);
  return g;
}

grammar::Command& ScriptGlobalArgs::add_options(grammar::Command& cmd) {
  cmd.add_group({"ScriptGlobalArgs", {"branch"}});
  cmd.add_arg(branch_option());
  return cmd;
}

std::expected<ScriptGlobalArgs, Error> ScriptGlobalArgs::from_matches(Matches& m) {
  auto branch = read::optional<std::string>(m, "branch");
  if (!branch) return std::unexpected(branch.error());
  return ScriptGlobalArgs{std::move(*branch)};
}

grammar::Command& PersistArgs::add_options(grammar::Command& cmd) {
  // Fetched before registering, so the three numeric defaults below are the texts rendered from
  // PersistArgs's own initialisers.
  const PersistDefaults& d = persist_defaults();
  cmd.add_group({"PersistArgs", {"fsync", "retention", "memory_budget", "half_life", "idle_timeout"}});
  cmd.add_arg(Arg::option("fsync", "fsync", "FSYNC", "When to flush the log to disk")
                  .with_words({"always", "interval", "never"})
                  .with_default("always")
                  .with_long_help(
                      "When to flush the log to disk.\n\n`always` (the default) means an "
                      "acknowledged change has reached the disk. `interval` batches flushes and "
                      "risks the last window to a power cut. `never` risks everything since the "
                      "last snapshot, and survives a process crash but not a machine one."));
  cmd.add_arg(Arg::option("retention", "retention", "COMMITS",
                          "How many commits of each branch's history to keep. Older commits are "
                          "folded into the snapshot, so memory, the log and start-up time follow "
                          "the live data; reads at a past sequence, `log`, `diff` and forks reach "
                          "back this far. Zero keeps every commit")
                  .with_kind(Kind::u64)
                  .with_default(d.retention));
  // Value stores Kind::usize as std::uint64_t, which is why from_matches reads this option as
  // std::uint64_t. It has no default, so it stays unset unless typed.
  cmd.add_arg(Arg::option("memory_budget", "memory-budget", "BYTES",
                          "Approximate memory ceiling per branch, in bytes. Without one, nothing is "
                          "ever evicted")
                  .with_kind(Kind::usize));
  cmd.add_arg(Arg::option("half_life", "half-life", "COMMITS",
                          "How many commits it takes for an unread entry's eviction score to "
                          "halve. Only meaningful alongside a memory budget")
                  .with_kind(Kind::f64)
                  .with_at_least(kMinHalfLife)
                  .with_default(d.half_life));
  cmd.add_arg(Arg::option("idle_timeout", "idle-timeout", "SECONDS",
                          "How long a daemon started for this session stays alive with nothing to "
                          "do. Zero means never exit")
                  .with_kind(Kind::u64)
                  .with_default(d.idle_timeout));
  return cmd;
}

std::expected<PersistArgs, Error> PersistArgs::from_matches(Matches& m) {
  PersistArgs p;
  auto fsync = read::required<std::string>(m, "fsync");
  if (!fsync) return std::unexpected(fsync.error());
  p.fsync = std::move(*fsync);
  auto retention = read::required<std::uint64_t>(m, "retention");
  if (!retention) return std::unexpected(retention.error());
  p.retention = *retention;
  auto budget = read::optional<std::uint64_t>(m, "memory_budget");
  if (!budget) return std::unexpected(budget.error());
  p.memory_budget = *budget;
  auto half_life = read::required<double>(m, "half_life");
  if (!half_life) return std::unexpected(half_life.error());
  p.half_life = *half_life;
  auto idle = read::required<std::uint64_t>(m, "idle_timeout");
  if (!idle) return std::unexpected(idle.error());
  p.idle_timeout = *idle;
  return p;
}

std::optional<std::string> PersistArgs::refusal() const {
  // std::isfinite is needed for positive infinity, which passes the >= test; NaN fails both tests.
  // For example, 1000 passes, while 0.0005 and infinity get the message.
  if (std::isfinite(half_life) && half_life >= kMinHalfLife) return std::nullopt;
  return fmt::format("the half-life must be a finite number of at least {} commits, got {}",
                     support::display::f64(kMinHalfLife), support::display::f64(half_life));
}

}  // namespace lorimet::cli
