// The answer budget: what a large answer holds while it is sent is counted, given back once
// the answer goes, and an answer past the budget waits its turn or is refused saying why.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "app/daemon/answer_budget.hpp"
#include "app/daemon/client/daemon.hpp"
#include "app/daemon/serve.hpp"
#include "app/exec/exec.hpp"
#include "app/tools/dispatch.hpp"
#include "app/tools/session.hpp"
#include "core/db.hpp"
#include "support/answer_turn.hpp"

using namespace lorimet::daemon;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(AnswerBudget, CountsLargeAnswersUntilTheyGo) {
  auto budget = std::make_shared<AnswerBudget>(10 * kMiB);
  // Small answers are not counted.
  auto small = budget->admit(AnswerBudget::kLarge - 1, 0ms);
  ASSERT_TRUE(small);
  EXPECT_EQ(budget->in_flight(), 0u);

  auto first = budget->admit(6 * kMiB, 0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(budget->in_flight(), 6 * kMiB);
  auto second = budget->admit(4 * kMiB, 0ms);  // exactly fills the budget
  ASSERT_TRUE(second);
  EXPECT_EQ(budget->in_flight(), 10 * kMiB);

  // Past the budget, with no patience: refused, saying how much is in flight and what to do.
  auto third = budget->admit(2 * kMiB, 0ms);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), AnswerBudget::refused_text(10 * kMiB, 10 * kMiB, 2 * kMiB));
  EXPECT_EQ(third.error(),
            "the daemon is sending 10 MiB of answers, its limit being 10 MiB: this answer of 2 MiB "
            "was not sent; ask again in a moment, or ask for less (a limit, or a key prefix)");
  EXPECT_EQ(budget->in_flight(), 10 * kMiB);

  // An answer made where nothing may wait is counted all the same, never refused.
  {
    auto counted = budget->count(2 * kMiB);
    EXPECT_EQ(budget->in_flight(), 12 * kMiB);
  }
  EXPECT_EQ(budget->in_flight(), 10 * kMiB);
  EXPECT_EQ(budget->returned(), 1u);

  // An answer sent gives its bytes back (and its memory to the system).
  first->reset();
  EXPECT_EQ(budget->in_flight(), 4 * kMiB);
  EXPECT_EQ(budget->returned(), 2u);
  second->reset();
  EXPECT_EQ(budget->in_flight(), 0u);
  EXPECT_EQ(budget->returned(), 3u);

  // With nothing in flight, one answer goes whatever its size.
  auto huge = budget->admit(100 * kMiB, 0ms);
  ASSERT_TRUE(huge);
  EXPECT_EQ(budget->in_flight(), 100 * kMiB);
}

TEST(AnswerBudget, AWaitingAnswerGoesOnceThereIsRoom) {
  auto budget = std::make_shared<AnswerBudget>(4 * kMiB);
  auto held = budget->admit(3 * kMiB, 0ms);
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return budget->admit(2 * kMiB, 600s); });
  held->reset();
  auto admitted = waiting.get();
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(budget->in_flight(), 2 * kMiB);
}

TEST(AnswerBudget, AStopEndsTheWait) {
  StopSignal stop;
  auto budget = std::make_shared<AnswerBudget>(4 * kMiB, stop);
  auto held = budget->admit(3 * kMiB, 0ms);
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return budget->admit(2 * kMiB, 600s); });
  stop.fire();
  auto refused = waiting.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AnswerBudget::refused_text(3 * kMiB, 4 * kMiB, 2 * kMiB));
}

// The patience runs to a point given by the request's arrival: past it, no room is refused at
// once. A client that goes away ends the wait too.
TEST(AnswerBudget, AWaitEndsAtItsRequestsDeadlineOrWhenItsClientGoes) {
  auto budget = std::make_shared<AnswerBudget>(4 * kMiB);
  auto held = budget->admit(3 * kMiB, 0ms);
  ASSERT_TRUE(held);
  auto late = budget->admit(2 * kMiB, AnswerBudget::Clock::now() - 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), AnswerBudget::refused_text(3 * kMiB, 4 * kMiB, 2 * kMiB));
  std::atomic<bool> gone{false};
  auto waiting = std::async(std::launch::async, [&] {
    return budget->admit(2 * kMiB, AnswerBudget::Clock::now() + 600s, [&] { return gone.load(); });
  });
  gone = true;
  auto left = waiting.get();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), AnswerBudget::kGone);
  // Room is never refused, however late.
  auto fits = budget->admit(kMiB, AnswerBudget::Clock::now() - 1s);
  EXPECT_TRUE(fits);
  // Well inside what every client waits for an answer to begin, so that its refusal reaches it.
  EXPECT_TRUE(AnswerBudget::kPatience < std::chrono::seconds(30) / 2) << "the proxy waits 30 seconds";
  EXPECT_TRUE(AnswerBudget::kPatience < client::Daemon::kPostLimit / 2);
}

// A listing whose answer carries its bytes `copies` times past what a client reads is refused
// before it is built, in the route's words, with or without a budget and however empty it is.
// Under it, it takes its turn; its client going away gives the turn back while it builds, and
// its answer is then dropped.
TEST(AnswerBudget, WhatATurnKnowsOfItsRequest) {
  constexpr std::uint64_t kCap = std::uint64_t{64} << 20;
  for (const auto& budget : {std::make_shared<AnswerBudget>(AnswerBudget::kDefault), std::shared_ptr<AnswerBudget>()}) {
    SCOPED_TRACE(budget ? "a budget" : "no budget");
    for (const unsigned copies : {1u, 2u}) {
      Asking asking;
      asking.copies = copies;
      asking.too_large = "ask for less";
      Turn turn;
      bool built = false;
      built_in_turn(budget, [&] { return built = lorimet::support::answer_turn::take(kCap / copies + 1).has_value(); },
                    turn, asking);
      EXPECT_FALSE(built);
      EXPECT_TRUE(turn.too_large);
      EXPECT_FALSE(turn.refused);
      Turn fits;
      built_in_turn(budget, [&] { return built = lorimet::support::answer_turn::take(kCap / copies).has_value(); },
                    fits, asking);
      EXPECT_TRUE(built);
      EXPECT_FALSE(fits.too_large);
    }
  }
  {
    // An answer made over the limit all the same is refused, never told to ask again.
    Asking asking;
    asking.too_large = "ask for less";
    auto over = admitted(std::make_shared<AnswerBudget>(AnswerBudget::kDefault), text(200, std::string(kCap + 1, 'x')),
                         true, {}, asking);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "ask for less");
  }

  auto budget = std::make_shared<AnswerBudget>(AnswerBudget::kDefault);
  Respond respond([](Response) {});
  Asking asking;
  asking.respond = respond;
  Turn turn;
  auto r = built_in_turn(budget, [&] {
    EXPECT_TRUE(lorimet::support::answer_turn::take(10 * kMiB));
    EXPECT_EQ(budget->in_flight(), 10 * kMiB * AnswerBudget::kBuildCost);
    respond.leaver()();
    EXPECT_EQ(budget->in_flight(), 0u) << "kept after its client went";
    return text(200, std::string(2 * kMiB, 'x'));
  }, turn, asking);
  EXPECT_TRUE(respond.gone());
  auto dropped = admitted(budget, std::move(r), true, std::move(turn), asking);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), AnswerBudget::kGone);
  EXPECT_EQ(budget->in_flight(), 0u);
}

TEST(AnswerBudget, AnAdmittedAnswerHoldsItsTicketUntilItIsDropped) {
  auto budget = std::make_shared<AnswerBudget>(4 * kMiB);
  {
    auto let = admitted(budget, text(200, std::string(2 * kMiB, 'x')));
    ASSERT_TRUE(let);
    EXPECT_EQ(budget->in_flight(), 2 * kMiB);
    EXPECT_EQ(let->body.size(), 2 * kMiB);
  }
  EXPECT_EQ(budget->in_flight(), 0u);
  // Without a budget nothing is counted.
  auto plain = admitted(nullptr, text(200, std::string(2 * kMiB, 'x')));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->hold, nullptr);
}

// A listing takes its turn before it builds its answer, for what the build will hold; the answer
// made then holds its own size in the turn's place.
TEST(AnswerBudget, ABuildTakesItsTurnBeforeItMakesTheAnswer) {
  auto budget = std::make_shared<AnswerBudget>(100 * kMiB);
  Turn turn;
  std::uint64_t during = 0;
  auto r = built_in_turn(budget, [&] {
    EXPECT_TRUE(lorimet::support::answer_turn::take(2 * kMiB));
    during = budget->in_flight();
    return text(200, std::string(3 * kMiB, 'x'));
  }, turn);
  EXPECT_EQ(during, 2 * kMiB * AnswerBudget::kBuildCost);
  ASSERT_GT(turn.held.use_count(), 0);
  EXPECT_FALSE(turn.refused);
  {
    auto let = admitted(budget, std::move(r), true, std::move(turn));
    ASSERT_TRUE(let);
    EXPECT_EQ(budget->in_flight(), 3 * kMiB);  // the real size, the turn given back
  }
  EXPECT_EQ(budget->in_flight(), 0u);

  // No room and the daemon stopping: the build is told so and does not make its answer; the
  // refusal is the budget's own text.
  StopSignal stop;
  auto full = std::make_shared<AnswerBudget>(4 * kMiB, stop);
  auto held = full->admit(3 * kMiB, 0ms);
  ASSERT_TRUE(held);
  stop.fire();
  bool built = false;
  Turn refused;
  built_in_turn(full, [&] {
    if (lorimet::support::answer_turn::take(kMiB)) built = true;
    return 0;
  }, refused);
  EXPECT_FALSE(built);
  ASSERT_TRUE(refused.refused);
  EXPECT_EQ(*refused.refused, AnswerBudget::refused_text(3 * kMiB, 4 * kMiB, kMiB * AnswerBudget::kBuildCost));
  EXPECT_EQ(refused.held.use_count(), 0);
  EXPECT_EQ(full->in_flight(), 3 * kMiB);

  // Outside a daemon's request, or without a budget, nothing waits and nothing is counted.
  EXPECT_TRUE(lorimet::support::answer_turn::take(1u << 30));
  Turn none;
  built_in_turn(nullptr, [] { return lorimet::support::answer_turn::take(1u << 30).has_value(); }, none);
  EXPECT_EQ(none.held.use_count(), 0);
  EXPECT_FALSE(none.refused);
}

// Every road of a listing (the command line's `ls` and `at`, the MCP `lorimet_list` and
// `lorimet_at`) asks for its turn with the bytes of the keys and values it will carry, before
// building.
TEST(AnswerBudget, ListingsAskForTheBytesTheyWillCarry) {
  using lorimet::core::db::Db;
  Db db = Db::build("main");
  std::uint64_t carried = 0;
  for (const auto& [key, size] : {std::pair{"a:1", 10}, {"a:2", 5000}, {"b:1", 70}}) {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes(std::string(size, 'v'));
    ASSERT_TRUE(db.put("main", key, v));
    if (std::string_view(key).starts_with("a:")) carried += 3 + size;
  }
  const std::uint64_t seq = db.read("main")->seq();
  struct Road {
    const char* name;
    std::function<bool()> list;
    std::uint64_t carried;
  };
  auto session = lorimet::tools::dispatch::Session::create(db);
  auto command = [&](lorimet::cli::Command c, std::optional<std::size_t> cut = std::nullopt) {
    return [&db, c = std::move(c), cut] {
      const lorimet::exec::Context context{.namespace_ = "default", .writer = "t", .project_root = std::nullopt,
                                           .shared = lorimet::tools::Shared::in_memory(), .cut = cut};
      return lorimet::exec::execute_in(db, "main", c, context).has_value();
    };
  };
  auto tool = [&](const char* name, lorimet::support::json::Value arguments) {
    return [&session, name, arguments] {
      const auto& handlers = *lorimet::tools::dispatch::builtin_handlers();
      return handlers.find(name)->second(*session, "main", arguments).has_value();
    };
  };
  using lorimet::cli::Command;
  const std::vector<Road> roads{
      {"ls", command(Command{Command::Ls{"a:", std::nullopt, false}}), carried},
      {"at", command(Command{Command::At{seq, std::nullopt, "a:", false}}), carried},
      // Cut to a terminal, a value carries at most 4 bytes for each character shown.
      {"ls cut", command(Command{Command::Ls{"a:", std::nullopt, false}}, 100), 3 + 10 + 3 + 400},
      {"lorimet_list", tool("lorimet_list", {{"prefix", "a:"}}), carried},
      {"lorimet_at", tool("lorimet_at", {{"seq", seq}, {"prefix", "a:"}}), carried},
  };
  for (const auto& road : roads) {
    const std::uint64_t carried = road.carried;
    std::vector<std::uint64_t> asked;
    {
      lorimet::support::answer_turn::Scope scope([&](std::uint64_t bytes) {
        asked.push_back(bytes);
        return std::expected<std::shared_ptr<void>, std::string>(nullptr);
      });
      EXPECT_TRUE(road.list()) << road.name;
    }
    EXPECT_EQ(asked, std::vector<std::uint64_t>{carried}) << road.name;
    // Refused its turn, the listing fails with the refusal's text and builds nothing.
    lorimet::support::answer_turn::Scope no([](std::uint64_t) {
      return std::expected<std::shared_ptr<void>, std::string>(std::unexpected("no room"));
    });
    EXPECT_FALSE(road.list()) << road.name;
    EXPECT_EQ(no.refused(), std::optional<std::string>("no room")) << road.name;
  }
}

}  // namespace
