// The bus: subscribing, publishing and the table of connected clients.
#include <utility>

#include "app/events/ring.hpp"

namespace lorimet::events {

Events::Events() : bus_(std::make_shared<detail::Bus>()) {}

// Closing sets the closed flag and signals every waker, so a subscriber asleep in next() wakes and
// gets closed instead of waiting out its deadline.
Events::~Events() { bus_->close(); }

std::size_t Events::subscribers() const { return bus_->subscribers.load(); }

Subscription Events::subscribe() {
  auto waker = std::make_shared<detail::Waker>();
  bus_->change_wakers(waker, true);
  bus_->subscribers.fetch_add(1);
  // Starting at the current tail means a new subscriber sees only events published after it
  // joined, never older ones still in the ring.
  return Subscription(bus_, std::move(waker), bus_->tail.load());
}

void Events::publish(Event event) {
  detail::Bus& bus = *bus_;
  if (bus.subscribers.load() == 0) return;
  std::shared_ptr<Published> item;
  try {
    detail::cut_texts(event);
    item = std::make_shared<Published>();
    item->event = std::move(event);
    item->json = item->event.json();
  } catch (...) {
    return;  // out of memory: the event is dropped, as with nobody listening
  }
  // The sequence number is taken only after building the item succeeded, so a dropped event leaves
  // no gap for subscribers to wait on.
  item->seq = bus.tail.fetch_add(1);
  bus.put(std::move(item));
  // Waking comes after put has stamped the slot, so a woken subscriber's poll finds the event.
  bus.wake_armed();
}

std::uint64_t Events::joined(std::string_view client, std::string_view namespace_) {
  const std::uint64_t id = next_id_.fetch_add(1);
  Event e = Event::about(client, namespace_);
  e.kind = "connected";
  Connected entry{e.client, std::string(namespace_)};
  detail::cut(entry.client);
  detail::cut(entry.namespace_);
  {
    support::Lock lock(table_mutex_);
    table_.insert_or_assign(id, std::move(entry));
  }
  publish(std::move(e));
  return id;
}

void Events::left(std::uint64_t id) {
  Connected gone;
  {
    support::Lock lock(table_mutex_);
    auto it = table_.find(id);
    // An unknown or already removed id does nothing, so calling left twice publishes one
    // disconnected event.
    if (it == table_.end()) return;
    gone = std::move(it->second);
    table_.erase(it);
  }
  // The stored, already cut names replace the empty client, so the event matches its connected
  // one.
  Event e = Event::about("", std::nullopt);
  e.kind = "disconnected";
  e.client = std::move(gone.client);
  e.namespace_ = std::move(gone.namespace_);
  publish(std::move(e));
}

std::vector<Connected> Events::connected() const {
  support::Lock lock(table_mutex_);
  std::vector<Connected> out;
  out.reserve(table_.size());
  for (const auto& [id, c] : table_) out.push_back(c);
  return out;
}

}  // namespace lorimet::events
