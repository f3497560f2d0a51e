// The process-wide shared state: one instance seen by every holder, separate per local run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/tools/shared.hpp"

namespace lorimet::tools {
namespace {

namespace fs = std::filesystem;

// Checks Shared, the state that sessions reach through a shared pointer: a lease board, a counters
// sidecar, a hasher and a directory of live sessions. Holders of one pointer see each other's
// writes, while each in_memory call makes an independent instance. A daemon may replace the
// sidecar with one opened from disk. lease builds a five-minute lease with an empty session for
// the given holder.
board::Lease lease(std::string holder) {
  return board::Lease{.holder = std::move(holder),
                     .session = "",
                     .expires = std::chrono::system_clock::now() + std::chrono::minutes(5)};
}

// An in-memory state uses the system clock and has no sidecar file path. Its sidecar starts at
// version 1 and not dirty, with no leases, cached hashes or sessions.
TEST(Shared, DefaultState) {
  auto s = Shared::in_memory();
  ASSERT_NE(s->board.clock, nullptr);
  EXPECT_EQ(s->board.clock->debug(), "SystemClock");
  EXPECT_TRUE(s->board.leases.with([](auto& m) { return m.empty(); }));
  EXPECT_FALSE(s->sidecar.path().has_value());
  EXPECT_EQ(s->sidecar.data().version, 1u);
  EXPECT_FALSE(s->sidecar.dirty());
  EXPECT_EQ(s->hasher.cached(), 0u);
  EXPECT_TRUE(s->sessions.live().empty());
}

// Both pointers name one instance, so a lease and a counter written through one are read back
// through the other.
TEST(Shared, HoldersOfOneStateSeeTheSameLeasesAndSidecar) {
  auto daemon = Shared::in_memory();
  std::shared_ptr<Shared> session_a = daemon, session_b = daemon;
  session_a->board.leases.with([](auto& m) { m["p:task:1"] = lease("alice"); });
  auto seen = session_b->board.leases.with([](auto& m) { return m.at("p:task:1").holder; });
  EXPECT_EQ(seen, "alice");
  session_a->sidecar.count("p", "c", upkeep::sidecar::Counters{.claims = 1});
  EXPECT_EQ(session_b->sidecar.stats("p")["total"]["claims"], 1u);
}

TEST(Shared, LocalRunsAreSeparate) {
  auto one = Shared::in_memory(), two = Shared::in_memory();
  one->board.leases.with([](auto& m) { m["k"] = lease("x"); });
  one->sidecar.count("p", "c", upkeep::sidecar::Counters{.finds = 1});
  EXPECT_TRUE(two->board.leases.with([](auto& m) { return m.empty(); }));
  EXPECT_EQ(two->sidecar.stats(std::nullopt)["total"]["finds"], 0u);
}

// Opening over a malformed sidecar file returns a notice. After a flush, both the sidecar file and
// a file named with .unreadable appended exist in the directory.
TEST(Shared, DaemonPutsItsOpenedSidecarInPlace) {
  std::string tmpl = (fs::temp_directory_path() / "shared-test-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  { std::ofstream(dir / "lorimet-sidecar.json") << "{broken"; }
  auto opened = upkeep::sidecar::Sidecar::open(dir);
  EXPECT_TRUE(opened.notice.has_value());
  auto s = std::make_shared<Shared>();
  s->sidecar = std::move(opened.sidecar);
  EXPECT_EQ(s->sidecar.path(), dir / "lorimet-sidecar.json");
  s->sidecar.count("p", "c", upkeep::sidecar::Counters{.finds = 2});
  ASSERT_TRUE(s->sidecar.flush().has_value());
  EXPECT_TRUE(fs::exists(dir / "lorimet-sidecar.json"));
  EXPECT_TRUE(fs::exists(dir / "lorimet-sidecar.json.unreadable"));
  fs::remove_all(dir);
}

TEST(Shared, SessionDirectoryPrunesEndedSessions) {
  // Sessions are opaque here; stand-ins share a control block with a live or ended owner.
  auto fake = [](const std::shared_ptr<int>& owner) {
    using Session = tools::dispatch::Session;
    return std::shared_ptr<Session>(owner, reinterpret_cast<Session*>(owner.get()));
  };
  // live() returns only entries whose owner is still alive. After gone leaves scope, just the
  // entry for keep remains, identified by its address.
  tools::dispatch::Directory dir;
  auto keep = std::make_shared<int>(1);
  {
    auto gone = std::make_shared<int>(2);
    dir.add(fake(keep));
    dir.add(fake(gone));
    EXPECT_EQ(dir.live().size(), 2u);
  }
  auto live = dir.live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(static_cast<void*>(live[0].get()), static_cast<void*>(keep.get()));
}

}  // namespace
}  // namespace lorimet::tools
