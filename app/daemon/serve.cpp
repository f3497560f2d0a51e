#include "app/daemon/serve.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/daemon/client/daemon.hpp"
#include "app/daemon/log.hpp"
#include "app/daemon/pool.hpp"
#include "app/daemon/routes.hpp"
#include "app/daemon/unrun.hpp"
#include "app/guard/policy.hpp"
#include "app/persist/folder.hpp"
#include "app/persist/lock.hpp"
#include "support/cores.hpp"
#include "support/reaper.hpp"
#include "support/stderr.hpp"
#include "support/stop_signals.hpp"
#include "support/thread_safety.hpp"
#include "support/unicode.hpp"

namespace lorimet::daemon {

std::string_view name(Stopped why) {
  switch (why) {
    case Stopped::Idle: return "Idle";
    case Stopped::Asked: return "Asked";
    case Stopped::Abandoned: return "Abandoned";
    case Stopped::PolicyChanged: return "PolicyChanged";
  }
  return "Asked";
}

bool Asking::over(std::uint64_t bytes) const {
  return !too_large.empty() && bytes > client::Daemon::kBodyCap;
}

std::expected<Response, std::string> admitted(const std::shared_ptr<AnswerBudget>& budget, Response r,
                                              bool may_wait, Turn turn, const Asking& asking) {
  if (turn.refused) return std::unexpected(std::move(*turn.refused));
  // Nobody waits for it: dropped unsent, and what its build held goes with `turn`.
  if (asking.gone()) return std::unexpected(std::string(AnswerBudget::kGone));
  // More than its client reads: refused at once, never told to ask again.
  if (asking.over(r.body.size())) return std::unexpected(asking.too_large);
  if (!budget) return r;
  if (!may_wait || turn.held.use_count() > 0) {
    // The turn taken before building goes once the answer holds its own bytes.
    r.hold = budget->count(r.body.size());
    return r;
  }
  auto ticket = budget->admit(r.body.size(), asking.by, [&asking] { return asking.gone(); });
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  r.hold = std::move(*ticket);
  return r;
}

support::answer_turn::Wait turn_wait(const std::shared_ptr<AnswerBudget>& budget, const Asking& asking,
                                     bool& too_large) {
  if (!budget && (asking.copies == 0 || asking.too_large.empty())) return {};
  return [budget, &asking, &too_large](std::uint64_t bytes) -> std::expected<std::shared_ptr<void>, std::string> {
    // The answer carries each byte at least `copies` times: past what the client reads, it is
    // refused before anything of it is built.
    if (asking.copies > 0 && asking.over(bytes * asking.copies)) {
      too_large = true;
      return std::unexpected(asking.too_large);
    }
    if (!budget) return nullptr;
    auto ticket = budget->admit(bytes * AnswerBudget::kBuildCost, asking.by, [&asking] { return asking.gone(); });
    if (!ticket || ticket->use_count() == 0 || !asking.respond) return ticket;
    // Given back as soon as the client goes, while the build may still run: nobody waits for
    // it, and what it builds is dropped unsent.
    struct Returnable {
      support::Mutex mutex;
      std::shared_ptr<void> ticket GUARDED_BY(mutex);
      void give_back() {
        std::shared_ptr<void> going;  // let go after the lock
        support::Lock lk(mutex);
        going = std::move(ticket);
      }
    };
    auto held = std::make_shared<Returnable>();
    {
      support::Lock lk(held->mutex);
      held->ticket = std::move(*ticket);
    }
    asking.respond->on_gone([weak = std::weak_ptr<Returnable>(held)] {
      if (auto h = weak.lock()) h->give_back();
    });
    return std::shared_ptr<void>(std::move(held));
  };
}

std::uint64_t seconds_to_ms(std::uint64_t seconds) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return seconds > max / 1000 ? max : seconds * 1000;
}

namespace {

// How often the idle watcher looks, and the sidecar flusher writes.
constexpr auto kIdleCheck = std::chrono::milliseconds(250);
// How often the watcher looks at the machine policy's files.
constexpr auto kPolicyCheck = std::chrono::seconds(1);
constexpr auto kSidecarEvery = std::chrono::seconds(5);
// How long answers already in progress get to be written once the daemon stops.
constexpr auto kAnswerGrace = std::chrono::seconds(2);

// Keeps the endpoint file true while the daemon serves: a record that went missing or names
// someone else (a temporary-file cleaner removed it, say) is published again at the next look;
// when the daemon stops, the record is withdrawn (published again without its port and read
// token) before the listener closes, so no client is sent to a port about to close. The daemon
// token stays in it: a record with a token and no port is a daemon that stops, which `lorimet
// stop` waits for, where one with neither is a process that holds the store without serving it.
//
// Each look first makes sure the data directory is still the daemon's: `lorimet.lock` there is
// still the file it locked. Once it is not (the directory was removed, perhaps made anew for
// another daemon), the daemon has lost it: nothing is published again, not even the withdrawal,
// the store refuses every write from then on, and the daemon stops. So it does once its log was
// removed, or broken by a failed write that could not be undone: only an open of the directory
// anew, by the next daemon, makes that log whole again.
class EndpointKeeper {
 public:
  EndpointKeeper(std::shared_ptr<persist::Store> store, persist::lock::Endpoint serving)
      : store_(std::move(store)), serving_(std::move(serving)) {}

  // False once the directory is no longer the daemon's, or the store takes no more writes (its
  // log removed or broken); the first look that finds it says why.
  bool ours() {
    if (lost_.load()) return false;
    const bool held = store_->still_held();
    if (held && !store_->refusing()) return true;
    if (!lost_.exchange(true)) {
      if (!held) {
        store_->disown();
        log_line(fmt::format(
            "{} is no longer the lock file this daemon holds (the data directory was removed or "
            "replaced): it publishes nothing more there, refuses new requests and stops",
            (store_->dir() / persist::lock::kLockFile).string()));
      } else if (store_->log_removed()) {
        log_line(fmt::format(
            "{} was removed under this daemon: it takes no more writes, refuses new requests and "
            "stops",
            store_->log_path().string()));
      } else {
        log_line(fmt::format(
            "{} could not be made whole after a failed write ({}): this daemon takes no more "
            "writes, refuses new requests and stops, so that the next call opens the data "
            "directory anew",
            store_->log_path().string(), store_->broken_text()));
      }
    }
    return false;
  }

  // One look: false once the directory is lost.
  bool keep() {
    if (!ours()) return false;
    support::Lock lk(mu_);
    if (withdrawn_) return true;
    if (persist::lock::read_endpoint(store_->dir()) == serving_) return true;
    if (auto p = store_->publish(serving_); !p) {
      if (!failing_) log_line(fmt::format("cannot publish the endpoint again: {}", p.error().message()));
      failing_ = true;
      return true;
    }
    failing_ = false;
    log_line("the endpoint file was missing or changed, and is published again");
    return true;
  }

  void withdraw() {
    // A directory whose log alone was removed is still the daemon's: clients read there that it
    // stops, and wait for the next one.
    const bool publish = ours() || store_->still_held();
    support::Lock lk(mu_);
    if (withdrawn_) return;
    withdrawn_ = true;
    if (!publish) return;
    auto stopping = serving_;
    stopping.port.reset();
    stopping.read_token.reset();
    (void)store_->publish(stopping);  // best effort: the record goes with the lock soon after
  }

 private:
  support::Mutex mu_;
  std::shared_ptr<persist::Store> store_;
  const persist::lock::Endpoint serving_;
  std::atomic<bool> lost_{false};
  bool withdrawn_ GUARDED_BY(mu_) = false;
  bool failing_ GUARDED_BY(mu_) = false;  // the last attempt failed (said once per stretch)
};

}  // namespace

std::expected<Stopped, std::string> run(lorimet::core::db::Db db,
                                        std::shared_ptr<persist::Store> store,
                                        std::uint64_t idle_timeout, std::uint64_t session_timeout,
                                        std::uint16_t port, Settings settings) {
  // The process served alone, watched from now on: its id cannot name another process later.
  std::optional<support::reaper::Watch> served;
  if (settings.serves) served.emplace(*settings.serves);

  // The tokens: the daemon's own first, then the read token.
  auto token = persist::lock::new_token();
  if (!token) return std::unexpected(token.error().message());
  auto read_token = persist::lock::new_token();
  if (!read_token) return std::unexpected(read_token.error().message());

  // The listener, bound before anything is published, and the port it got.
  auto server = Server::listen(port, settings.limits);
  if (!server) return std::unexpected(server.error());
  const std::uint16_t bound = (*server)->port();

  // A termination signal (SIGTERM, SIGINT, SIGHUP; also one that came before, which
  // support/stop_signals keeps) stops the daemon in order from before the moment clients (and
  // whoever would send the signal) can find it until serving has ended.
  StopSignal stop;
  std::optional<support::stop_signals::Watch> signals(std::in_place, [stop] { stop.fire(); });

  // Publishing the endpoint record: from here clients find the daemon.
  auto endpoint = persist::lock::Endpoint::for_this_process();
  endpoint.port = bound;
  endpoint.token = *token;
  endpoint.read_token = *read_token;
  if (auto p = store->publish(endpoint); !p) return std::unexpected(p.error().message());
  // The process that started the daemon has what it waited for: what is said from here on goes
  // to the log alone.
  support::stderr_lock::end_copy();

  // The activity clock the idle timeout reads, and the event bus.
  auto clock = std::make_shared<Clock>();
  clock->touch();
  auto events = std::make_shared<events::Events>();

  // The sidecar, opened from the data directory, inside the state the tool sessions share.
  auto opened = upkeep::sidecar::Sidecar::open(store->dir());
  if (opened.notice) log_line(*opened.notice);
  auto shared = std::make_shared<tools::Shared>();
  shared->sidecar = std::move(opened.sidecar);
  shared->data_dir = store->dir();

  const std::size_t pool_threads = std::max<std::size_t>(1, settings.blocking_threads);
  auto pool = std::make_shared<Pool>(pool_threads);

  // The routes, built on the services above.
  const Services services{
      .db = db,
      .store = store,
      .events = events,
      .shared = shared,
      .port = bound,
      .session_timeout = std::max<std::uint64_t>(1, session_timeout),
      .stop = stop,
      .blocking = [pool](std::function<void()> job) { return pool->post(carried(std::move(job))); },
      .blocking_threads = pool_threads,
      .usable_cores = support::usable_cores(),
      .answers = std::make_shared<AnswerBudget>(AnswerBudget::kDefault, stop),
  };
  // Once the store takes no more writes the daemon goes at once: it says why, withdraws its
  // endpoint and stops, before the first request is answered unrun, so that its client looking
  // again finds the directory's next daemon and never this one.
  EndpointKeeper keeper(store, endpoint);
  const auto lose = [&keeper, stop] {
    (void)keeper.ours();  // says why, the first time
    keeper.withdraw();
    stop.fire();
  };

  Routes made = settings.routes ? settings.routes(services) : standard_routes(services);
  for (Handler* h : {&made.brain, &made.cli, &made.report, &made.autopilot, &made.mcp})
    if (*h) *h = unrun_once_the_store_refuses(std::move(*h), store, lose);
  auto routes = std::make_shared<Routes>(std::move(made));

  // The history older than each branch's retention window is folded into the snapshot in the
  // background, and once more at the stop.
  persist::Folder folder(db, store, [](const std::string& text) { log_line(text); });

  // The endpoint is withdrawn the moment the stop signal fires, before the server's own hook
  // (registered later, so run later) starts closing the listener.
  StopSignal refusing;
  const auto withdraw_hook = stop.on_fire([&keeper, refusing] {
    keeper.withdraw();
    refusing.fire();
  });

  // The sidecar flusher: every 5 s, from the end of the last flush; the sidecar is written by
  // the directory's path, so only while the directory is still the daemon's.
  std::thread flusher([stop, shared, &keeper] {
    while (!stop.wait_until(std::chrono::steady_clock::now() + kSidecarEvery)) {
      if (!keeper.ours()) continue;
      if (auto f = shared->sidecar.flush(); !f) log_line(f.error());
    }
  });

  // The watcher: every 250 ms it keeps the endpoint file true, and fires the stop signal once
  // the data directory is no longer the daemon's, once the daemon has been idle for its idle
  // timeout (when it has one), or once the process the daemon serves alone has ended; once a
  // second, it fires it when a file of the machine policy has changed since the daemon read it,
  // since the policy is read once per process. It leaves the reason behind.
  std::atomic<Stopped> fired_by{Stopped::Asked};
  std::thread watcher([stop, clock, idle_timeout, &fired_by, &keeper, &served, &settings] {
    const auto limit = seconds_to_ms(idle_timeout);
    auto policy_looked = std::chrono::steady_clock::now();
    while (!stop.wait_until(std::chrono::steady_clock::now() + kIdleCheck)) {
      if (!keeper.keep()) {
        stop.fire();
        return;
      }
      if (const auto now = std::chrono::steady_clock::now(); now - policy_looked >= kPolicyCheck) {
        policy_looked = now;
        if (const auto changed = guard::policy::changed_source()) {
          log_line(fmt::format(
              "the machine policy file {} changed: this daemon stops, so that the next call "
              "starts one under the policy as it is now",
              support::unicode::lossy_utf8(*changed)));
          fired_by.store(Stopped::PolicyChanged);
          stop.fire();
          return;
        }
      }
      // A counted request still being answered holds the daemon up; its end is activity.
      if (idle_timeout != 0 && clock->busy() == 0 && clock->idle_ms() >= limit) {
        fired_by.store(Stopped::Idle);
        stop.fire();
        return;
      }
      if (served && served->wait_gone(std::chrono::steady_clock::now())) {
        log_line(fmt::format("process {}, the only one this daemon serves, has ended", *settings.serves));
        fired_by.store(Stopped::Abandoned);
        stop.fire();
        return;
      }
    }
  });

  // Serving until the stop signal fires.
  {
    Guard guard{*token, *read_token, bound, clock, stop, events, routes, refusing};
    (*server)->start([guard](Request&& request, Respond respond) { guard.call(std::move(request), respond); },
                     stop,
                     [guard](const Request& head) { return guard.screen(head); });
    (*server)->wait_accepting_ended();
  }
  // Answers in progress get their grace from the stop, however long the jobs still running take.
  const auto answers_until = std::chrono::steady_clock::now() + kAnswerGrace;
  signals.reset();

  // Stopping: the threads end, answers in progress get their grace and the connections end, then
  // queued jobs finish, the sidecar and the log are flushed, and the server and the routes go.
  watcher.join();
  stop.forget(withdraw_hook);
  const Stopped why = fired_by.load();
  flusher.join();
  // Answers made (or being made) within the grace reach their clients; then every connection
  // ends. A job that finishes later still does its work, only its answer is given up.
  (*server)->finish(std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 answers_until - std::chrono::steady_clock::now())));
  // Jobs already running or queued finish, so no store write is cut short.
  pool->close();
  // The last fold and sidecar write go into the directory by its path: not into one that is no
  // longer the daemon's (the store refuses the fold then too). A store whose log broke folds
  // nothing more, in a directory still the daemon's.
  const bool lost = !keeper.ours();
  const bool broken = lost && store->log_broken() && store->still_held() && !store->log_removed();
  if (!lost) folder.finish();
  if (!lost || broken)
    if (auto f = shared->sidecar.flush(); !f) log_line(f.error());
  auto flushed = store->flush();
  server->reset();
  routes.reset();
  if (broken)
    return std::unexpected(fmt::format(
        "the daemon stopped because a failed write left {} unable to take more writes",
        store->log_path().string()));
  if (lost)
    return std::unexpected(fmt::format(
        "the daemon stopped because its data directory {} was removed or replaced",
        store->dir().string()));
  if (!flushed) return std::unexpected(flushed.error().message());
  return why;
}

}  // namespace lorimet::daemon
