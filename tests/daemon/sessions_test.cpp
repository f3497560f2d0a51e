// The MCP service's per-session factory: each server object gets its own tool session on the
// daemon's store, event bus and shared state, listed weakly in autopilot's directory.
#include <gtest/gtest.h>

#include "app/daemon/sessions.hpp"
#include "tests/daemon/route_services.hpp"

using namespace lorimet;

TEST(SessionFactory, FreshSessionsOnTheDaemonsStateListedWeakly) {
  const daemon::Services services = lorimet_test::route_services(false);
  auto make = daemon::session_factory(services);
  auto a = make();
  auto b = make();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session(), b->session());
  EXPECT_EQ(a->session()->events, services.events);
  EXPECT_EQ(a->session()->shared, services.shared);
  EXPECT_EQ(a->session()->namespace_(), "default");
  EXPECT_EQ(a->session()->branch(), "main");
  EXPECT_NE(a->session()->who().second, b->session()->who().second);
  EXPECT_EQ(services.shared->sessions.live().size(), 2u);
  a.reset();
  const auto live = services.shared->sessions.live();
  ASSERT_EQ(live.size(), 1u) << "the directory keeps no session alive";
  EXPECT_EQ(live[0], b->session());
}
