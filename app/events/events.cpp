#include "app/events/events.hpp"

#include <time.h>

#include <array>
#include <condition_variable>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/clients/registry/display.hpp"
#include "support/de_error.hpp"
#include "support/json_read.hpp"
#include "support/version.hpp"

namespace lorimet::events {

namespace jr = support::json_read;
namespace json = support::json;

// ---------------------------------------------------------------------------------------------
// Records and their JSON.

namespace {

void append_member(std::string& out, std::string_view name, std::string_view text) {
  out.push_back(',');
  json::append_string(out, name);
  out.push_back(':');
  json::append_string(out, text);
}

void append_optional(std::string& out, std::string_view name,
                     const std::optional<std::string>& text) {
  if (text) append_member(out, name, *text);
}

const jr::Record<Event>& event_record() {
  static const jr::Record<Event> r = [] {
    jr::Record<Event> rec{"Event",
                          {jr::required("schema", &Event::schema),
                           jr::required("time", &Event::time),
                           jr::required("kind", &Event::kind),
                           jr::required("client", &Event::client),
                           jr::optional("client_id", &Event::client_id),
                           jr::optional("namespace", &Event::namespace_),
                           jr::optional("operation", &Event::operation),
                           jr::optional("key", &Event::key),
                           jr::optional("branch", &Event::branch),
                           jr::optional("detail", &Event::detail),
                           jr::required("ok", &Event::ok),
                           jr::optional("error", &Event::error)}};
    // The array form takes every field: a short array is no event.
    rec.array_form = false;
    return rec;
  }();
  return r;
}

jr::Status read_event_array(jr::Reader& r, Event& e) {
  const auto& fields = event_record().fields;
  std::size_t n = 0;
  auto s = jr::read_array(r, "struct Event", [&]() -> jr::Status {
    const std::size_t i = n++;
    return i < fields.size() ? fields[i].read(r, e) : r.skip();
  });
  if (!s) return s;
  if (n != fields.size())
    return std::unexpected(r.error(support::de::invalid_length(
        n, support::de::struct_with_elements("Event", fields.size()))));
  return {};
}

// Cuts a text to kTextLimit bytes at most, "…" included, without splitting a character.
void cut(std::string& s) {
  if (s.size() <= kTextLimit) return;
  constexpr std::string_view kEllipsis = "…";
  std::size_t end = kTextLimit - kEllipsis.size();
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k)
    --end;
  s.resize(end);
  s += kEllipsis;
}

void cut(std::optional<std::string>& s) {
  if (s) cut(*s);
}

void cut_texts(Event& e) {
  cut(e.time);
  cut(e.kind);
  cut(e.client);
  cut(e.client_id);
  cut(e.namespace_);
  cut(e.operation);
  cut(e.key);
  cut(e.branch);
  cut(e.detail);
  cut(e.error);
}

}  // namespace

Event Event::about(std::string_view client, std::optional<std::string_view> namespace_) {
  Event e;
  e.client = clients::display_for_writer(client);
  e.time = now();
  e.kind = "operation";
  if (!client.empty() && client != e.client) e.client_id = std::string(client);
  if (namespace_) e.namespace_ = std::string(*namespace_);
  return e;
}

void Event::append_json(std::string& out) const {
  out += "{\"schema\":";
  out += std::to_string(schema);
  append_member(out, "time", time);
  append_member(out, "kind", kind);
  append_member(out, "client", client);
  append_optional(out, "client_id", client_id);
  append_optional(out, "namespace", namespace_);
  append_optional(out, "operation", operation);
  append_optional(out, "key", key);
  append_optional(out, "branch", branch);
  append_optional(out, "detail", detail);
  out += ok ? ",\"ok\":true" : ",\"ok\":false";
  append_optional(out, "error", error);
  out.push_back('}');
}

std::string Event::json() const {
  std::string out;
  append_json(out);
  return out;
}

std::expected<Event, std::string> Event::read(std::string_view text) {
  Event e;
  jr::Reader r(text);
  auto first = r.peek();
  jr::Status s = first && *first == '[' ? read_event_array(r, e)
                                        : jr::read_record(r, e, event_record());
  if (s) s = r.finish();
  if (!s) return std::unexpected(s.error().text());
  return e;
}

void Connected::append_json(std::string& out) const {
  out += "{\"client\":";
  json::append_string(out, client);
  append_member(out, "namespace", namespace_);
  out.push_back('}');
}

json::Value Connected::value() const {
  json::Value v = json::Value::object();
  v["client"] = client;
  v["namespace"] = namespace_;
  return v;
}

std::string Hello::json() const {
  std::string out = "{\"schema\":1,\"kind\":\"hello\",\"version\":";
  json::append_string(out, kVersion);
  out += ",\"port\":";
  out += std::to_string(port);
  out += ",\"clients\":[";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i) out.push_back(',');
    clients[i].append_json(out);
  }
  out += "]}";
  return out;
}

// ---------------------------------------------------------------------------------------------
// The broadcast ring.
//
// Publishers take a sequence number with one fetch-add and put the event into slot
// seq % kCapacity, unless a newer event got there first, then stamp the slot with seq + 1. A
// subscriber reading position p looks at the stamp of p's slot: an older stamp means p is not
// published yet (wait), p's own stamp means read it, a newer one means the slot went round
// (it lagged, and skips to the oldest position still held). Each slot's lock is held only to
// swap or copy one pointer; a subscriber that finds nothing takes no lock at all.
//
// Waking: a subscriber that found nothing arms itself and looks again; a publisher, after
// stamping, wakes the armed subscribers. Stamps and the armed count are sequentially
// consistent, so either the subscriber's second look sees the event or the publisher sees it
// armed. While nobody is armed a publisher reads one counter and does nothing per subscriber.

namespace detail {

struct Waker {
  std::atomic<bool> armed{false};
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;    // something may be ready
  bool interrupted = false;  // wake() was called
  std::function<void()> hook;

  void signal(bool interrupt) {
    std::lock_guard lock(m);
    (interrupt ? interrupted : signalled) = true;
    cv.notify_all();
    if (hook) {
      try {
        hook();
      } catch (...) {
      }
    }
  }
};

using WakerList = std::vector<std::shared_ptr<Waker>>;

struct Slot {
  std::atomic<std::uint64_t> stamp{0};  // seq + 1 of the event held; 0 while empty
  std::mutex m;
  std::shared_ptr<const Published> item;
};

struct Bus {
  std::array<Slot, Events::kCapacity> ring;
  alignas(64) std::atomic<std::uint64_t> tail{0};  // the next sequence number
  alignas(64) std::atomic<std::size_t> subscribers{0};
  std::atomic<std::size_t> armed{0};
  std::atomic<bool> closed{false};
  // The subscribers' wakers, replaced whole on (un)subscribing; the lock is held only to copy or
  // replace the pointer, never while waking.
  std::mutex wakers_mutex;
  std::shared_ptr<const WakerList> wakers = std::make_shared<const WakerList>();

  std::shared_ptr<const WakerList> current_wakers() {
    std::lock_guard lock(wakers_mutex);
    return wakers;
  }

  void change_wakers(const std::shared_ptr<Waker>& w, bool add) {
    std::shared_ptr<const WakerList> old;  // freed after the lock is let go
    std::lock_guard lock(wakers_mutex);
    auto list = std::make_shared<WakerList>(*wakers);
    if (add)
      list->push_back(w);
    else
      std::erase(*list, w);
    old = std::exchange(wakers, std::move(list));
  }

  void put(std::shared_ptr<const Published> mine) {
    const std::uint64_t seq = mine->seq;
    Slot& slot = ring[seq % Events::kCapacity];
    {
      std::lock_guard lock(slot.m);
      if (slot.item && slot.item->seq > seq) return;  // overtaken: already lost to everyone
      slot.item.swap(mine);  // the old event is freed after the lock is let go
      slot.stamp.store(seq + 1);
    }
  }

  void wake_armed() {
    if (armed.load() == 0) return;
    for (const auto& w : *current_wakers())
      if (w->armed.load() && w->armed.exchange(false)) {
        armed.fetch_sub(1);
        w->signal(false);
      }
  }

  void close() {
    closed.store(true);
    for (const auto& w : *current_wakers()) w->signal(false);
  }
};

}  // namespace detail

Subscription::Subscription(std::shared_ptr<detail::Bus> bus, std::shared_ptr<detail::Waker> waker,
                           std::uint64_t next)
    : bus_(std::move(bus)), waker_(std::move(waker)), next_(next) {}

Subscription::Subscription(Subscription&& o) noexcept
    : bus_(std::move(o.bus_)), waker_(std::move(o.waker_)), next_(o.next_) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    release();
    bus_ = std::move(o.bus_);
    waker_ = std::move(o.waker_);
    next_ = o.next_;
  }
  return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  if (!bus_) return;
  disarm();
  bus_->change_wakers(waker_, false);
  bus_->subscribers.fetch_sub(1);
  {
    // A publisher holding the old list may still signal; it must not call the hook any more.
    std::lock_guard lock(waker_->m);
    waker_->hook = nullptr;
  }
  bus_.reset();
  waker_.reset();
}

void Subscription::arm() {
  if (!waker_->armed.exchange(true)) bus_->armed.fetch_add(1);
}

void Subscription::disarm() {
  if (waker_->armed.exchange(false)) bus_->armed.fetch_sub(1);
}

Subscription::Next Subscription::poll() {
  detail::Slot& slot = bus_->ring[next_ % Events::kCapacity];
  const std::uint64_t stamp = slot.stamp.load();
  if (stamp <= next_) return {};  // not published yet
  if (stamp == next_ + 1) {
    std::shared_ptr<const Published> item;
    {
      std::lock_guard lock(slot.m);
      item = slot.item;
    }
    if (item->seq == next_) {
      ++next_;
      return {State::event, std::move(item), 0};
    }
  }
  // The slot went round at least once more: everything before tail - kCapacity is gone.
  const std::uint64_t oldest = bus_->tail.load() - Events::kCapacity;
  const std::uint64_t missed = oldest - next_;
  next_ = oldest;
  return {State::lagged, nullptr, missed};
}

Subscription::Next Subscription::try_next() {
  if (!bus_) return {State::closed, nullptr, 0};
  if (Next n = poll(); n.state != State::empty) return n;
  arm();
  if (Next n = poll(); n.state != State::empty) {
    disarm();
    return n;
  }
  if (bus_->closed.load()) {
    disarm();
    return {State::closed, nullptr, 0};
  }
  return {};
}

Subscription::Next Subscription::next(std::chrono::steady_clock::time_point deadline) {
  if (!bus_) return {State::closed, nullptr, 0};
  // A reader that has just caught up usually finds the next event within microseconds while
  // events come fast: look a few times before going to sleep, so publishers need not wake it.
  for (int spin = 0; spin < 64; ++spin) {
    if (Next n = poll(); n.state != State::empty) return n;
    if (bus_->closed.load() || waker_->armed.load()) break;
    std::this_thread::yield();
  }
  detail::Waker& w = *waker_;
  for (;;) {
    {
      std::lock_guard lock(w.m);
      w.signalled = false;
    }
    if (Next n = try_next(); n.state != State::empty) return n;
    std::unique_lock lock(w.m);
    if (!w.cv.wait_until(lock, deadline, [&] { return w.signalled || w.interrupted; }))
      return {};
    if (w.interrupted) {
      w.interrupted = false;
      return {};
    }
  }
}

void Subscription::wake() {
  if (waker_) waker_->signal(true);
}

void Subscription::on_wake(std::function<void()> hook) {
  if (!waker_) return;
  std::lock_guard lock(waker_->m);
  waker_->hook = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// The bus.

Events::Events() : bus_(std::make_shared<detail::Bus>()) {}

Events::~Events() { bus_->close(); }

std::size_t Events::subscribers() const { return bus_->subscribers.load(); }

Subscription Events::subscribe() {
  auto waker = std::make_shared<detail::Waker>();
  bus_->change_wakers(waker, true);
  bus_->subscribers.fetch_add(1);
  return Subscription(bus_, std::move(waker), bus_->tail.load());
}

void Events::publish(Event event) {
  detail::Bus& bus = *bus_;
  if (bus.subscribers.load() == 0) return;
  std::shared_ptr<Published> item;
  try {
    cut_texts(event);
    item = std::make_shared<Published>();
    item->event = std::move(event);
    item->json = item->event.json();
  } catch (...) {
    return;  // out of memory: the event is dropped, as with nobody listening
  }
  item->seq = bus.tail.fetch_add(1);
  bus.put(std::move(item));
  bus.wake_armed();
}

std::uint64_t Events::joined(std::string_view client, std::string_view namespace_) {
  const std::uint64_t id = next_id_.fetch_add(1);
  Event e = Event::about(client, namespace_);
  e.kind = "connected";
  Connected entry{e.client, std::string(namespace_)};
  cut(entry.client);
  cut(entry.namespace_);
  {
    std::lock_guard lock(table_mutex_);
    table_.insert_or_assign(id, std::move(entry));
  }
  publish(std::move(e));
  return id;
}

void Events::left(std::uint64_t id) {
  Connected gone;
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    gone = std::move(it->second);
    table_.erase(it);
  }
  Event e = Event::about("", std::nullopt);
  e.kind = "disconnected";
  e.client = std::move(gone.client);
  e.namespace_ = std::move(gone.namespace_);
  publish(std::move(e));
}

std::vector<Connected> Events::connected() const {
  std::lock_guard lock(table_mutex_);
  std::vector<Connected> out;
  out.reserve(table_.size());
  for (const auto& [id, c] : table_) out.push_back(c);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Time texts.

namespace {

using std::chrono::days;
using std::chrono::sys_days;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads fixed-width decimal digits.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool is_digit() const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  std::optional<int> digits(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (!is_digit()) return std::nullopt;
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
};

// Seconds since the epoch of an RFC 3339 time, or nothing.
std::optional<std::int64_t> parse_instant(std::string_view text) {
  Scanner sc{text};
  auto year = sc.digits(4);
  if (!year || !sc.eat('-')) return std::nullopt;
  auto month = sc.digits(2);
  if (!month || !sc.eat('-')) return std::nullopt;
  auto day = sc.digits(2);
  if (!day || !(sc.eat('T') || sc.eat('t') || sc.eat(' '))) return std::nullopt;
  auto hour = sc.digits(2);
  if (!hour || !sc.eat(':')) return std::nullopt;
  auto minute = sc.digits(2);
  if (!minute || !sc.eat(':')) return std::nullopt;
  auto second = sc.digits(2);
  if (!second) return std::nullopt;
  if (sc.eat('.') || sc.eat(',')) {
    int n = 0;
    while (sc.is_digit() && n < 9) ++sc.i, ++n;
    if (n == 0 || sc.is_digit()) return std::nullopt;
  }
  int offset = 0;
  if (!(sc.eat('Z') || sc.eat('z'))) {
    int sign = sc.eat('+') ? 1 : sc.eat('-') ? -1 : 0;
    if (sign == 0) return std::nullopt;
    auto oh = sc.digits(2);
    if (!oh || *oh > 23) return std::nullopt;
    int om = 0;
    const bool colon = sc.eat(':');
    if (colon || sc.is_digit()) {
      auto m = sc.digits(2);
      if (!m || *m > 59) return std::nullopt;
      om = *m;
    }
    offset = sign * (*oh * 3600 + om * 60);
  }
  // Bracketed annotations: [Europe/Paris], [!u-ca=iso8601].
  while (sc.eat('[')) {
    sc.eat('!');
    const std::size_t start = sc.i;
    while (sc.i < text.size() && text[sc.i] != ']' && text[sc.i] != '[') ++sc.i;
    if (sc.i == start || !sc.eat(']')) return std::nullopt;
  }
  if (!sc.done()) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                        std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const int sec = *second == 60 ? 59 : *second;  // a leap second shows as :59
  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  return day_count * 86400 + *hour * 3600 + *minute * 60 + sec - offset;
}

}  // namespace

std::string time_text(std::chrono::system_clock::time_point t) {
  // Nanosecond ticks in 64 bits cover 1677..2262, so rounding to the millisecond cannot leave
  // the range here.
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t ms = ns / 1'000'000;
  const std::int64_t rest = ns % 1'000'000;
  if (rest >= 500'000)
    ++ms;
  else if (rest <= -500'000)
    --ms;
  const std::int64_t secs = floor_div(ms, 1000);
  const int frac = static_cast<int>(ms - secs * 1000);
  const std::int64_t day_count = floor_div(secs, 86400);
  const std::int64_t in_day = secs - day_count * 86400;
  const std::chrono::year_month_day ymd{sys_days{days{day_count}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), in_day / 3600,
                                in_day / 60 % 60, in_day % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string now() { return time_text(std::chrono::system_clock::now()); }

std::string local_clock(std::string_view time) {
  const auto instant = parse_instant(time);
  if (!instant) return std::string(time);
  const time_t t = static_cast<time_t>(*instant);
  struct tm tm {};
  // tzset picks up the zone the environment names now; none at all gives UTC.
  tzset();
  if (!localtime_r(&t, &tm)) {
    const std::int64_t in_day = *instant - floor_div(*instant, 86400) * 86400;
    return fmt::format("{:02}:{:02}:{:02}", in_day / 3600, in_day / 60 % 60, in_day % 60);
  }
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace lorimet::events
