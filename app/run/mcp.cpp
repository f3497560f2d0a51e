#include "app/run/mcp.hpp"

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "app/launch/resolve.hpp"
#include "app/daemon/client/lifecycle.hpp"
#include "app/mcp/server.hpp"
#include "app/mcp/stdio.hpp"
#include "app/proxy/serve.hpp"
#include "app/run/context.hpp"
#include "app/style/style.hpp"
#include "app/tools/session.hpp"
#include "support/diag.hpp"
#include "support/display.hpp"
#include "support/fill.hpp"
#include "support/json.hpp"
#include "support/stderr.hpp"

namespace lorimet::run {

namespace {

// Store settings given to `mcp` while a daemon already serves: the settings as typed, the
// directory, the stop command for it.
constexpr std::string_view kSettingsNotApplied =
    "the daemon already serving {1} keeps the settings it was started with; {0} apply only to a "
    "daemon this command starts (`{2}` ends that one, and the next tool call starts one with "
    "them)";
// A daemon that serves the directory but opened no session (stopped by a signal, or too busy
// to answer): its process, the failure, the doctor command for the directory.
constexpr std::string_view kNoSession =
    "the Lorimet daemon (process {}) is running but did not open a session: {}. It may be "
    "stopped or busy; run `{}` to see the state of the data directory.";

std::string namespace_line(const persist::namespace_::Resolved& ns) {
  return fmt::format("project namespace `{}` ({})", ns.name, persist::namespace_::text(ns.source));
}

void say(std::string_view text) { support::stderr_lock::write(fmt::format("lorimet: {}\n", text)); }

int fail(const cli::GlobalArgs& globals, std::string_view text) {
  if (globals.json) {
    support::json::Value v = support::json::Value::object();
    v["error"] = text;
    support::stderr_lock::write(support::json::compact(v) + "\n");
  } else {
    say(text);
  }
  return 1;
}

// The private server: a fresh in-memory store, answered in this process. Its only branch is
// the one every store starts with, so any other --branch is known to be missing before serving
// and ends the command there, as a missing branch ends `lorimet call`.
std::expected<void, std::string> serve_private(const cli::PersistArgs& persist,
                                               const persist::namespace_::Resolved& ns,
                                               const std::string& branch) {
  auto opened = open_database(persist);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto session = tools::dispatch::Session::in_namespace(opened->db, ns.name);
  if (auto on = start_on(*session, branch); !on) return std::unexpected(std::move(on.error()));
  say(fmt::format("{}; {}", "in memory only; nothing will be kept", namespace_line(ns)));
  session->root = project_root();
  return mcp::serve_stdio(mcp::LorimetServer(std::move(session)));
}

// The proxy cannot know whether --branch exists before a daemon answers, and it contacts none
// before the first tool call: its first session is checked out there, and a branch that does
// not exist is told in the first answer.
std::expected<void, std::string> serve_shared(const cli::PersistArgs& persist,
                                              const persist::namespace_::Resolved& ns,
                                              const std::string& branch) {
  auto dir = data_dir(persist.data_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto connector =
      make_connector(*dir, launch::resolve(), persist.idle_timeout, store_settings(persist));
  // Only a daemon of another version stops us here; none, or ours, is found again later.
  if (auto usable = daemon::client::usable(*dir); !usable) return std::unexpected(usable.error().text());
  say(fmt::format("sharing the memory in {}; the daemon starts when a tool is called; {}",
                  style::path(*dir), namespace_line(ns)));
  auto proxy = proxy::Proxy::make(std::move(connector), ns.name, persist.idle_timeout);
  proxy.start_on(branch);
  return proxy::serve_stdio(std::move(proxy));
}

}  // namespace

std::vector<std::string> store_settings(const cli::PersistArgs& persist) {
  const cli::PersistArgs defaults;
  std::vector<std::string> words;
  if (persist.fsync != defaults.fsync) words.insert(words.end(), {"--fsync", persist.fsync});
  if (persist.retention != defaults.retention)
    words.insert(words.end(), {"--retention", std::to_string(persist.retention)});
  if (persist.memory_budget)
    words.insert(words.end(), {"--memory-budget", std::to_string(*persist.memory_budget)});
  if (persist.half_life != defaults.half_life)
    words.insert(words.end(), {"--half-life", support::display::f64(persist.half_life)});
  return words;
}

proxy::Connector make_connector(std::filesystem::path dir, launch::Launch launch,
                                std::uint64_t idle_timeout, std::vector<std::string> settings) {
  auto told = std::make_shared<std::once_flag>();
  return [dir = std::move(dir), launch = std::move(launch), idle_timeout,
          settings = std::move(settings), told](
             const proxy::Hello& hello, const std::optional<persist::lock::Endpoint>& refused)
             -> std::expected<std::unique_ptr<proxy::Upstream>, proxy::NotConnected> {
    // A daemon found serving was started by someone else, with settings of its own.
    if (!settings.empty())
      if (auto running = daemon::client::usable(dir); running && *running && (*running)->port)
        std::call_once(*told, [&] {
          say(support::fill(kSettingsNotApplied, daemon::client::tried(settings),
                            style::path(dir), daemon::client::stop_command(dir)));
        });
    // A daemon found just as it began to stop refuses the session unopened: the next lookup
    // passes it by, waits for it to let go and starts another.
    constexpr int kAttempts = 3;
    std::optional<persist::lock::Endpoint> passed = refused;
    for (int attempt = 1;; ++attempt) {
      std::optional<persist::lock::Endpoint> endpoint;
      try {
        auto found = passed ? daemon::client::ensure_instead_of(*passed, dir, launch, idle_timeout,
                                                               daemon::client::still_starting,
                                                               settings)
                            : daemon::client::ensure(dir, launch, idle_timeout, settings);
        // A stopping daemon that no other took over from, or that outlasted the wait, is no
        // daemon that failed to start; a start that failed tells it whole, with the doctor
        // command for this directory.
        if (!found)
          return std::unexpected(proxy::NotConnected{
              found.error().text(),
              std::holds_alternative<daemon::client::NotTakenOver>(found.error().v) ||
                  std::holds_alternative<daemon::client::DidNotStart>(found.error().v) ||
                  std::holds_alternative<daemon::client::StillStopping>(found.error().v)});
        endpoint = std::move(*found);
      } catch (const std::exception& e) {
        return std::unexpected(fmt::format("the daemon lookup task failed: {}", e.what()));
      } catch (...) {
        return std::unexpected(std::string("the daemon lookup task failed: unknown failure"));
      }
      auto session = proxy::Upstream::connect(*endpoint, hello);
      if (session) return std::move(*session);
      // Opening a session writes nothing: one whose daemon ended the connection unanswered
      // (it died) is opened again, with the daemon the next lookup finds or starts.
      const proxy::UpstreamError& why = session.error();
      const bool again = why.refused_unsent() || (why.unanswered() && !why.timed_out());
      // The daemon is there (found, or started just now): it did not fail to start.
      if (attempt == kAttempts || !again)
        return std::unexpected(proxy::NotConnected{
            support::fill(kNoSession, endpoint->pid, why.display(),
                          daemon::client::doctor_command(dir)),
            true});
      // The daemon that refused it unrun, or died under it, is passed by: its record may name
      // it for a moment yet.
      if (why.not_run() || why.unanswered()) passed = std::move(*endpoint);
    }
  };
}

int run_mcp(const cli::GlobalArgs& globals, const cli::Command::Mcp& command) {
  const cli::PersistArgs persist = merged_persist(globals, command.persist);
  support::diag::install_from_env();

  auto ns = session_namespace(command.namespace_);
  if (!ns) return fail(globals, ns.error());
  auto served = persist.ephemeral ? serve_private(persist, *ns, globals.branch)
                                   : serve_shared(persist, *ns, globals.branch);
  if (!served) return fail(globals, served.error());
  return 0;
}

}  // namespace lorimet::run
