#pragma once
// The daemon's event bus: what happens in the daemon (tool calls, commands, autopilot actions,
// clients connecting and going away), broadcast to every watcher of the event stream.
//
// Producers build an Event with Event::about, fill in what they know and publish it on the one
// Events of the daemon. Publishing never blocks and never fails: the event is written as JSON
// once and put into a ring of kCapacity slots shared by every subscriber; each subscriber keeps
// only its own position. A subscriber that falls more than kCapacity events behind skips to the
// oldest event still held and is told how many it missed. With nobody subscribed the event is
// dropped. The bus also keeps the table of connected MCP clients the stream's hello line shows.
//
// A Subscription is read by one thread at a time. It can be waited on with a deadline, woken
// from any thread (wake), and given a hook that is called when it may have become ready, which
// is how an event loop (Boost.Asio) waits for it without blocking a thread.
//
// The code is in three files: record.cpp (events and their JSON), ring.cpp with ring.hpp (the
// broadcast ring and subscriptions) and bus.cpp (publishing and the connected table).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/rfc3339.hpp"
#include "support/thread_safety.hpp"

namespace lorimet::events {

// Each text field of a published event (and of a connected-clients entry) is cut to at most
// this many bytes, on a character boundary, ending in "…": a producer's huge text (a tool name
// echoed in an error) must not be kept once per slot of the ring.
inline constexpr std::size_t kTextLimit = 4096;

struct Event {
  // Fields in the order they are written; absent optional fields are left out of the JSON.
  std::uint32_t schema = 1;
  std::string time;
  std::string kind;    // "operation", "connected" or "disconnected"
  std::string client;  // display name
  std::optional<std::string> client_id;  // the raw client name, when it differs from `client`
  std::optional<std::string> namespace_;
  std::optional<std::string> operation;
  std::optional<std::string> key;
  std::optional<std::string> branch;
  std::optional<std::string> detail;
  bool ok = true;
  std::optional<std::string> error;

  // A new "operation" event for the client of that self-reported name: `client` is its display
  // name, `client_id` the raw name when not empty and different, `time` is now(); an empty
  // namespace counts as given.
  static Event about(std::string_view client, std::optional<std::string_view> namespace_);

  // Compact JSON object, keys in field order.
  std::string json() const;
  void append_json(std::string& out) const;

  // Reads one event from JSON text: an object (schema, time, kind, client and ok required;
  // optional fields absent, null or a text; unknown names skipped; a repeated name refused) or
  // an array of exactly twelve values in field order. The error text says why it is no event.
  [[nodiscard]] static std::expected<Event, std::string> read(std::string_view text);

  bool operator==(const Event&) const = default;
};

// One connected MCP client: its display name and the namespace its session works in.
struct Connected {
  std::string client;
  std::string namespace_;

  void append_json(std::string& out) const;
  support::json::Value value() const;

  bool operator==(const Connected&) const = default;
};

// The first line of every event stream.
struct Hello {
  std::uint16_t port = 0;
  std::vector<Connected> clients;

  // {"schema":1,"kind":"hello","version":"0.3.0","port":N,"clients":[...]}
  std::string json() const;
};

// An event as the bus hands it out: shared by every subscriber, its JSON written once.
struct Published {
  std::uint64_t seq = 0;  // place in the bus's order of publication, from 0
  Event event;            // text fields cut to kTextLimit
  std::string json;       // event.json()
};

namespace detail {
struct Bus;
struct Waker;
// Cut a text (every text of an event) to kTextLimit bytes at most, "…" included, without
// splitting a character.
void cut(std::string& s);
void cut_texts(Event& e);
}  // namespace detail

class Subscription {
 public:
  enum class State {
    event,   // `event` holds the next event
    lagged,  // `missed` events were lost; the next read gives the oldest one still held
    empty,   // nothing new yet (or the deadline passed, or wake() was called)
    closed,  // the bus is gone and everything it held has been read
  };
  struct Next {
    State state = State::empty;
    std::shared_ptr<const Published> event;
    std::uint64_t missed = 0;
  };

  Subscription() = default;  // reads as closed
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Never waits. After an empty answer the wake hook is called once something may be ready.
  Next try_next();
  // Waits until an event, a lag or the close, the deadline, or wake(); empty for the last two.
  Next next(std::chrono::steady_clock::time_point deadline);

  // From any thread: makes the current or the next wait of `next` return at once, and calls the
  // wake hook.
  void wake();

  // The hook is called, on the thread that publishes, closes the bus or calls wake(), whenever
  // the subscription may have become ready after try_next or next came back empty. It runs
  // under this subscription's lock: it must be quick (post to an executor, write an eventfd),
  // must not call into this subscription, and an exception it throws is swallowed (the hook is
  // then called again at the next event, as it woke nobody). Calls may be spurious; one is
  // never lost. May be set from any thread; an empty hook removes it.
  void on_wake(std::function<void()> hook);

 private:
  friend class Events;
  Subscription(std::shared_ptr<detail::Bus> bus, std::shared_ptr<detail::Waker> waker,
               std::uint64_t next);
  Next poll();
  void arm();
  void disarm();
  void release();

  std::shared_ptr<detail::Bus> bus_;
  std::shared_ptr<detail::Waker> waker_;
  std::uint64_t next_ = 0;
};

class Events {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // A new bus: no subscriber, an empty table, next client id 1.
  Events();
  // Closes the bus: subscriptions read what they still hold, then closed.
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Registers a connected client under a fresh id (never reused), publishes its "connected"
  // event and returns the id.
  std::uint64_t joined(std::string_view client, std::string_view namespace_);
  // Removes the client and publishes its "disconnected" event; an unknown id does nothing.
  void left(std::uint64_t id);
  // Hands the event to every current subscriber; never waits, never fails.
  void publish(Event event);
  // The connected clients in ascending id order.
  std::vector<Connected> connected() const;
  // Receives every event published from now on.
  Subscription subscribe();
  // How many subscriptions are open.
  std::size_t subscribers() const;

 private:
  std::shared_ptr<detail::Bus> bus_;
  mutable support::Mutex table_mutex_;
  std::map<std::uint64_t, Connected> table_ GUARDED_BY(table_mutex_);
  std::atomic<std::uint64_t> next_id_{1};
};

// Event time texts (support/rfc3339.hpp): `now` is the time of a new event, `local_clock` shows
// one as local "%H:%M:%S".
using support::rfc3339::local_clock;
using support::rfc3339::now;

}  // namespace lorimet::events
