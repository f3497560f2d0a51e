#pragma once
// The request guard: every request to the daemon passes through it. In order: the loopback
// `Host` check, the Brain's refusal while the machine policy switches it off, the Brain's static
// pages, activity for the idle stop, the Bearer token (the daemon token opens everything, the
// read token only the view paths), then the route by path.
//
// The routes that need the store, the MCP service or the Brain are handlers given to the guard
// (Routes). /shutdown and /events are the guard's own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/daemon/http.hpp"
#include "app/daemon/stop.hpp"
#include "app/events/events.hpp"

namespace lorimet::daemon {

// The activity clock: the start instant and the milliseconds from it to the last activity,
// and the number of counted requests not yet answered (the idle stop waits for them).
class Clock {
 public:
  Clock();
  // Sets the last activity to now.
  void touch();
  // Milliseconds from the last activity to now (0 when the clock reads earlier).
  std::uint64_t idle_ms() const;
  std::uint64_t last_ms() const { return last_.load(std::memory_order_relaxed); }

  void begin() { busy_.fetch_add(1, std::memory_order_relaxed); }
  // A counted request was answered: it stops counting, and its end is activity.
  void end();
  std::uint64_t busy() const { return busy_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t since_start() const;

  std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> last_{0};
  std::atomic<std::uint64_t> busy_{0};
};

// The Brain's static pages: an answer for the paths it serves, nothing for every other path.
using StaticAsset =
    std::function<std::optional<Response>(std::string_view path, std::string_view method)>;

struct Routes {
  StaticAsset static_asset;  // /brain, /brain/app.css, /brain/app.js (before any token)
  Handler brain;             // /brain/<anything else>
  Handler cli;               // /cli
  Handler report;            // /report
  Handler autopilot;         // /autopilot
  Handler mcp;               // every other path
};

// View paths: /brain, /events and everything under /brain/. The read token opens only these,
// and they are never activity.
bool is_view_path(std::string_view path);

// The guard's texts, side by side.
namespace texts {
inline constexpr std::string_view kHost = "this lorimet daemon answers only to 127.0.0.1\n";
inline constexpr std::string_view kToken =
    "this lorimet daemon needs the token from its endpoint file\n";
inline constexpr std::string_view kReadOnly =
    "this token only reads; the daemon's own token is needed here\n";
inline constexpr std::string_view kStopping = "stopping\n";
}  // namespace texts

struct Guard {
  std::string token;       // the daemon token
  std::string read_token;  // opens only view paths
  std::uint16_t port = 0;
  std::shared_ptr<Clock> clock;
  StopSignal stop;
  std::shared_ptr<events::Events> events;
  std::shared_ptr<const Routes> routes;
  // Fired once the daemon has withdrawn its endpoint as it stops: from then on every request
  // but /shutdown is refused unrun (not_run()), so a client sent away looks again and no
  // longer finds this daemon. (Fire it with `stop` where there is no endpoint to withdraw.)
  StopSignal refusing;

  // Answers the request through `respond`, now or later. Never throws: a handler that throws
  // is answered 500.
  void call(Request&& request, Respond respond) const;
  // The Host check, the static pages, activity and the token on a request's head, before its
  // body is read: a refusal or a page is answered at once; a request that may go on is
  // trusted, and counted as in progress while its body is read. `call` makes the same checks
  // again on the whole request (they are cheap and change nothing a second time).
  Screened screen(const Request& head) const;
};

// Compares in time that depends only on the lengths: a byte-wise exclusive-or accumulated
// over the whole text when the lengths are equal; unequal lengths fail at once.
bool same_token(std::string_view presented, std::string_view expected);

}  // namespace lorimet::daemon
