#pragma once
// Test helper: the events a subscription holds right now, in order of publication. Publishing
// is synchronous, so after a call returns its events are already there.
#include <vector>

#include "app/events/events.hpp"

namespace lorimet_test {

inline std::vector<lorimet::events::Event> published(lorimet::events::Subscription& sub) {
  std::vector<lorimet::events::Event> out;
  for (auto n = sub.try_next(); n.state == lorimet::events::Subscription::State::event;
       n = sub.try_next())
    out.push_back(n.event->event);
  return out;
}

}  // namespace lorimet_test
