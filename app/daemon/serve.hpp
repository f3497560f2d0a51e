#pragma once
// The inside of `lorimet serve`: turns an opened store into the running daemon of its data
// directory, serves it over HTTP on 127.0.0.1 until it is asked to stop (/shutdown, or SIGTERM,
// SIGINT, SIGHUP), has been idle too long or finds the machine policy changed, then closes it
// down in a fixed order: the listener, the answers in progress (given two seconds from the
// stop), the blocking jobs still running, the sidecar, the log.
//
// run() owns everything it starts (the I/O threads, the blocking pool, the sidecar flusher,
// the idle watcher, the signal watcher) and joins all of it before it returns.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/daemon/answer_budget.hpp"
#include "support/answer_turn.hpp"
#include "app/daemon/guard.hpp"
#include "app/daemon/server.hpp"
#include "app/daemon/stop.hpp"
#include "app/events/events.hpp"
#include "app/persist/store.hpp"
#include "app/tools/shared.hpp"
#include "core/db.hpp"

namespace lorimet::daemon {

// Why the daemon stopped: idle too long, asked to, the process it serves has ended, or a file
// of the machine policy it runs under has changed (the next call starts a daemon under it).
enum class Stopped { Idle, Asked, Abandoned, PolicyChanged };
// "Idle", "Asked", "Abandoned" or "PolicyChanged".
std::string_view name(Stopped why);

// What the daemon shares with its routes. Copies share everything.
struct Services {
  lorimet::core::db::Db db;
  std::shared_ptr<persist::Store> store;
  std::shared_ptr<events::Events> events;
  std::shared_ptr<tools::Shared> shared;
  std::uint16_t port = 0;
  // How long an MCP session may go without a request (seconds, at least 1).
  std::uint64_t session_timeout = 1;
  StopSignal stop;
  // Runs a job on the blocking pool; false (the job dropped, so a Respond it holds answers
  // 500) once the daemon is stopping.
  std::function<bool(std::function<void()>)> blocking;
  // How many threads `blocking` runs jobs on (routes that must leave room for others take a
  // share of them).
  std::size_t blocking_threads = 8;
  // How many cores the daemon may run on (support::usable_cores() when it starts): routes whose
  // jobs keep a core busy take a share bounded by it.
  std::size_t usable_cores = 8;
  // The bytes of large answers the daemon holds while they are sent; none: not counted.
  std::shared_ptr<AnswerBudget> answers = nullptr;
};

// What a job's build took of the answer budget before making its answer
// (support/answer_turn.hpp), or why it was refused its turn (the answer is then that refusal).
// `too_large`: the build was refused because its answer would be over what its client reads; the
// job's own answer then says so, in its route's words, and goes as it is.
struct Turn {
  std::shared_ptr<void> held;
  std::optional<std::string> refused;
  bool too_large = false;
};

// What the answer budget knows of one request while its answer is made.
struct Asking {
  // By when the budget must have answered: the request's arrival and AnswerBudget::kPatience.
  AnswerBudget::Clock::time_point by = AnswerBudget::Clock::now() + AnswerBudget::kPatience;
  // The request's answer: whether its client went away (nothing waits for it then, and what it
  // held of the budget goes at once). None: a client that never goes.
  std::optional<Respond> respond;
  // The least number of times the answer carries each byte a listing takes (its keys and
  // values), from what the route sends of it; 0 when it may carry less than them.
  unsigned copies = 0;
  // The refusal of an answer over the 64 MiB a client reads, in its client's words; empty: the
  // route's clients read any size.
  std::string too_large;

  // Whether an answer of at least `bytes` is more than its client reads.
  bool over(std::uint64_t bytes) const;
  // Whether its client went away.
  bool gone() const { return respond && respond->gone(); }
};

// The answer a job made, admitted by the answer budget (held by it until written), or the
// budget's refusal text. Without a budget, the answer as it is. `may_wait` false (an answer
// made on an I/O thread): counted at once, never waiting, never refused.
// `turn`: what the job's build took before it made the answer (built_in_turn below); the
// answer then holds its real size in its place, at once, having waited already. A build that
// was refused its turn is refused here with that text; so is an answer whose client went away
// (AnswerBudget::kGone), which is dropped unsent.
[[nodiscard]]
std::expected<Response, std::string> admitted(const std::shared_ptr<AnswerBudget>& budget, Response r,
                                              bool may_wait = true, Turn turn = {}, const Asking& asking = {});

// What a listing's turn waits through: a listing whose answer would be over what its client
// reads is refused at once (asking.too_large); one that will be large waits for room for what
// its build holds (AnswerBudget::kBuildCost for each byte it takes), until asking.by, while its
// client is there. Records in `too_large` a refusal for the answer's size. Nothing to wait
// through without a budget or a size to refuse.
support::answer_turn::Wait turn_wait(const std::shared_ptr<AnswerBudget>& budget, const Asking& asking,
                                     bool& too_large);

// Runs `build` on this thread with the budget's turns in force (turn_wait). Without a budget,
// `build` as it is, listings over what the client reads refused all the same.
template <class Build>
auto built_in_turn(const std::shared_ptr<AnswerBudget>& budget, Build&& build, Turn& turn,
                   const Asking& asking = {}) {
  bool too_large = false;
  support::answer_turn::Scope scope(turn_wait(budget, asking, too_large));
  struct Keep {
    support::answer_turn::Scope& scope;
    Turn& turn;
    bool& too_large;
    ~Keep() { turn = Turn{scope.held(), too_large ? std::nullopt : scope.refused(), too_large}; }
  } keep{scope, turn, too_large};
  return std::forward<Build>(build)();
}

// Builds the routes that are not the guard's own (MCP, /cli, /report, /autopilot, the Brain)
// once the daemon's services exist; the MCP service makes its server objects with
// session_factory (sessions.hpp). None given: the daemon's own (standard_routes, routes.hpp).
using MakeRoutes = std::function<Routes(const Services&)>;

struct Settings {
  MakeRoutes routes;
  Limits limits;
  // Calls that write hold a thread while the log syncs; the writers waiting meanwhile share
  // the next sync, so there must be enough of them for a batch to be worth it.
  std::size_t blocking_threads = 64;
  // The process this daemon serves alone (a demo's): once it has ended, the daemon stops as
  // Abandoned. None: the daemon serves whoever comes.
  std::optional<pid_t> serves;
};

// Serves until stopped. Failures before serving: the token maker's, "cannot listen on
// 127.0.0.1:{}: {}", "cannot read the port that was bound: {}", the endpoint publish's; after
// serving, "the daemon stopped because its data directory {} was removed or replaced" (it stops
// by itself once `lorimet.lock` there is no longer the file it locked, or its log was removed),
// "the daemon stopped because a failed write left {log} unable to take more writes" (it stops by
// itself once its log is broken, so that the next daemon opens the directory anew), then the
// final log flush's. Start-up notices and sidecar flush failures go to standard error as
// "lorimet: {}" lines.
[[nodiscard]]
std::expected<Stopped, std::string> run(lorimet::core::db::Db db,
                                        std::shared_ptr<persist::Store> store,
                                        std::uint64_t idle_timeout, std::uint64_t session_timeout,
                                        std::uint16_t port, Settings settings = {});

// Seconds as milliseconds, saturating instead of overflowing.
std::uint64_t seconds_to_ms(std::uint64_t seconds);

}  // namespace lorimet::daemon
