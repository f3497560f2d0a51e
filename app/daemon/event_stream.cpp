/*
 * Serves the daemon's event feed as a streamed HTTP response of newline-delimited JSON: first a
 * hello line carrying the port and the count of connected clients, then each event from a fresh
 * subscription. The body is pulled piece by piece; it answers wait when nothing is queued and ends
 * once the stop signal fires or the subscription closes. The waker it is given is hooked to both,
 * so a waiting stream is resumed by either.
 */
#include "app/daemon/event_stream.hpp"

#include <utility>

namespace lorimet::daemon {

namespace {

class EventLines final : public BodyStream {
 public:
  EventLines(std::string hello, events::Subscription subscription, StopSignal stop)
      : hello_(std::move(hello)), sub_(std::move(subscription)), stop_(std::move(stop)) {}

  // Unhooks the waker from the stop signal and the subscription so neither calls into a destroyed
  // stream.
  ~EventLines() override {
    if (stop_hook_) stop_.forget(stop_hook_);
    sub_.on_wake({});
  }

  Pull pull(std::string& out) override {
    if (!hello_sent_) {
      hello_sent_ = true;
      out = std::move(hello_);
      out.push_back('\n');
      return Pull::piece;
    }
    for (;;) {
      // Checked before every event, so a fired stop ends the stream even with events still queued.
      if (stop_.fired()) return Pull::end;
      auto next = sub_.try_next();
      switch (next.state) {
        case events::Subscription::State::event:
          out = next.event->json;
          out.push_back('\n');
          return Pull::piece;
        case events::Subscription::State::lagged:
          continue;  // the oldest event still held comes next, with no marker of the gap
        case events::Subscription::State::empty:
          return Pull::wait;
        case events::Subscription::State::closed:
          return Pull::end;
      }
    }
  }

  void set_waker(std::function<void()> waker) override {
    sub_.on_wake(waker);
    stop_hook_ = stop_.on_fire(std::move(waker));
  }

 private:
  std::string hello_;
  bool hello_sent_ = false;
  events::Subscription sub_;
  StopSignal stop_;
  // Zero means no hook was set, and the destructor then forgets nothing.
  std::uint64_t stop_hook_ = 0;
};

}  // namespace

Response event_stream(const std::shared_ptr<events::Events>& events, std::uint16_t port,
                      const StopSignal& stop) {
  events::Hello hello;
  hello.port = port;
  hello.clients = events->connected();
  auto subscription = events->subscribe();
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "application/x-ndjson");
  r.headers.emplace_back("cache-control", "no-store");
  r.stream = std::make_shared<EventLines>(hello.json(), std::move(subscription), stop);
  return r;
}

}  // namespace lorimet::daemon
