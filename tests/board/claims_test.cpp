// Claims, renewals, finishes and done, on a settable clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/board/fixture.hpp"

namespace lorimet::board {
namespace {

using namespace std::chrono_literals;
using testing::BoardFixture;

// The two Alice claimants share a name but differ in session; the tests show a different session
// counts as someone else when a task is held.
const Claimant kAlice{"alice", "s1"};
const Claimant kAliceAgain{"alice", "s2"};
const Claimant kBob{"bob", "s3"};
const std::string kKey = "web:task:7";

// These hints are returned word for word in refusals, and the tests compare them exactly.
constexpr std::string_view kHeldHint =
    "Somebody else is working on this. Pick another task, or wait for the claim to be released "
    "or to run out.";
constexpr std::string_view kFinishHeldHint =
    "Somebody else holds this task; only the holder can release it or mark it done while the "
    "claim lasts.";

struct Claims : BoardFixture, ::testing::Test {
  // Every test starts from one open, unclaimed task at kKey on branch main.
  Claims() { put_raw(kKey, R"({"title":"t","status":"open","holder":null,"claims":0})"); }

  // Claims and checks both success and the expected outcome, returning the result object or null
  // when the claim failed, so a test can go on after a failure.
  json::Value claim(const Claimant& who, std::uint64_t seconds = 60,
                    ClaimOutcome want = ClaimOutcome::Claimed) {
    auto r = board.claim(db, "main", kKey, who, seconds);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r) return nullptr;
    EXPECT_EQ(r->second, want);
    return r->first;
  }
  LeaseTable::Map leases() {
    // Returns a copy of the lease map taken under the table's lock, so later comparisons do not
    // race with the board.
    return board.leases.with([](auto& m) { return m; });
  }
};

TEST_F(Claims, LeaseLengthIsClamped) {
  // Asked lengths are clamped to 1..3600 seconds: 0 gives 1, 10,000 gives 3600, and 90 stays. Each
  // round is a re-claim by the same claimant, which is allowed.
  for (auto [asked, got] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {10'000, 3600},
                            {90, 90}}) {
    json::Value r = claim(kAlice, asked);
    EXPECT_EQ(r["lease_seconds"], got);
    EXPECT_EQ(leases().at(kKey).seconds, got);
    EXPECT_EQ(leases().at(kKey).expires, clock->now() + std::chrono::seconds(got));
  }
}

TEST_F(Claims, ClaimedResultAndCommit) {
  json::Value r = claim(kAlice);
  // A successful claim commits: the result carries the new head, the message is "claim <key>", the
  // record gains status, holder and a claims count of 1, and lorimet.by names the claimant.
  EXPECT_EQ(json::compact(r),
            R"({"action":"claim","key":"web:task:7","claimed":true,"lease_seconds":60,"commit":")" +
                head() + R"("})");
  EXPECT_EQ(last_message(), "claim web:task:7");
  EXPECT_EQ(json::compact(stored(kKey)),
            R"({"title":"t","status":"claimed","holder":"alice","claims":1})");
  EXPECT_EQ((*db.get("main", kKey))->meta.at("lorimet.by"), "alice");
  // The lease records name, session, expiry and its own length, which a later renew reuses.
  EXPECT_EQ(leases().at(kKey), (Lease{"alice", "s1", clock->now() + 60s, 60}));
}

TEST_F(Claims, ASecondClaimantIsTurnedAway) {
  claim(kAlice, 60);
  clock->advance(10s);
  const std::string before = head();
  for (auto [who, same] : {std::pair{kAliceAgain, true}, std::pair{kBob, false}}) {
    json::Value r = claim(who, 30, ClaimOutcome::HeldElsewhere);
    // Ten seconds into a 60-second lease, seconds_left is 50. same_client is true only for the
    // same name under another session, and either way the claim is turned away.
    EXPECT_EQ(json::compact(r), R"({"action":"claim","key":"web:task:7","claimed":false,"held_by":"alice","same_client":)" +
                                    std::string(same ? "true" : "false") +
                                    R"(,"seconds_left":50,"hint":")" + std::string(kHeldHint) + R"("})");
  }
  // A turned-away claim makes no commit and leaves the first lease, session s1, in place.
  EXPECT_EQ(head(), before);
  EXPECT_EQ(leases().at(kKey).session, "s1");
}

TEST_F(Claims, TheSameClaimantClaimsAgain) {
  claim(kAlice, 60);
  clock->advance(30s);
  claim(kAlice, 60);
  EXPECT_EQ(stored(kKey)["claims"], 2);
  EXPECT_EQ(leases().at(kKey).expires, clock->now() + 60s);
  // A repeat claim by the holder commits again, adds one to claims and restarts the lease from
  // now.
  EXPECT_EQ(db.log("main")->size(), 4u);  // genesis, the put and two claims
}

TEST_F(Claims, ExpiryRenewalAndTakeover) {
  claim(kAlice, 60);
  clock->advance(61s);
  // One second past expiry there is no holder, but the lease entry is still kept for renew.
  EXPECT_EQ(board.holder(kKey), std::nullopt);
  // Before anybody else claims, the holder may revive its lease for the stored length.
  json::Value renewed = board.renew(kKey, kAlice);
  EXPECT_EQ(json::compact(renewed),
            R"({"action":"renew","key":"web:task:7","renewed":true,"lease_seconds":60})");
  EXPECT_EQ(board.holder(kKey), (Holding{"alice", 60}));
  clock->advance(61s);
  claim(kBob, 120);
  json::Value refused = board.renew(kKey, kAlice);
  EXPECT_EQ(json::compact(refused),
            R"({"action":"renew","key":"web:task:7","renewed":false,"hint":"You do not hold this task any more. Claim it again before carrying on with it."})");
  EXPECT_EQ(board.holder(kKey), (Holding{"bob", 120}));
  EXPECT_EQ(stored(kKey)["holder"], "bob");
  // Renewing a key with no lease reports renewed false rather than an error.
  EXPECT_EQ(board.renew("web:task:8", kAlice)["renewed"], false);
}

TEST_F(Claims, HolderRoundsUp) {
  claim(kAlice, 1);
  clock->advance(800ms);
  // With 200ms left, holder rounds up to 1 second; held_elsewhere names the holder for anyone but
  // the exact name and session.
  EXPECT_EQ(board.holder(kKey), (Holding{"alice", 1}));
  EXPECT_EQ(board.held_elsewhere(kKey, kBob), "alice");
  EXPECT_EQ(board.held_elsewhere(kKey, kAlice), std::nullopt);
  EXPECT_EQ(board.held_elsewhere(kKey, kAliceAgain), "alice");
  clock->advance(200ms);
  // At exactly the expiry time the lease no longer holds, so nobody is blocked.
  EXPECT_EQ(board.holder(kKey), std::nullopt);
  EXPECT_EQ(board.held_elsewhere(kKey, kBob), std::nullopt);
}

TEST_F(Claims, ReleaseAndItsRefusal) {
  // With no lease, anyone may release: the commit sets status open and holder null.
  auto r = board.finish(db, "main", kKey, kBob, Target::Open);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::compact(*r), R"({"action":"release","key":"web:task:7","changed":true,"status":"open","commit":")" +
                                   head() + R"("})");
  EXPECT_EQ(last_message(), "release web:task:7");
  EXPECT_EQ(stored(kKey)["status"], "open");
  EXPECT_EQ(stored(kKey)["holder"], nullptr);

  claim(kAlice);
  const std::string before = head();
  // While Alice's lease lasts, Bob's finish of any kind returns changed false with the holder and
  // hint, commits nothing and keeps her lease.
  for (Target t : {Target::Open, Target::Done, Target::Reopen}) {
    r = board.finish(db, "main", kKey, kBob, t);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["changed"], false);
    EXPECT_EQ((*r)["held_by"], "alice");
    EXPECT_EQ((*r)["hint"], kFinishHeldHint);
  }
  EXPECT_EQ(json::compact(*board.finish(db, "main", kKey, kBob, Target::Reopen)),
            R"({"action":"reopen","key":"web:task:7","changed":false,"held_by":"alice","hint":")" +
                std::string(kFinishHeldHint) + R"("})");
  EXPECT_EQ(head(), before);
  EXPECT_TRUE(leases().contains(kKey));
  // An expired lease blocks nobody and is dropped by anybody's finish.
  clock->advance(61s);
  r = board.finish(db, "main", kKey, kBob, Target::Done);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "done");
  EXPECT_EQ(last_message(), "done web:task:7");
  // done_by names whoever marked it done, here Bob after Alice's lease ran out.
  EXPECT_EQ(stored(kKey)["done_by"], "bob");
  EXPECT_FALSE(leases().contains(kKey));
}

TEST_F(Claims, MissingAndDoneTasks) {
  auto r = board.claim(db, "main", "web:task:9", kAlice, 60);
  ASSERT_FALSE(r.has_value());
  // Claiming a missing task errors with advice to add it, while finish errors without it; neither
  // creates a lease.
  EXPECT_EQ(r.error(), BoardError(BoardError::Message{"there is no task `web:task:9` on `main`; add it first"}));
  auto f = board.finish(db, "main", "web:task:9", kAlice, Target::Open);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().to_string(), "there is no task `web:task:9` on `main`");
  EXPECT_FALSE(leases().contains("web:task:9"));

  // A task stored as "Done", in any case, cannot be claimed: the answer is AlreadyDone, with no
  // commit and no lease.
  put_raw(kKey, R"({"title":"t","status":"Done"})");
  const std::string before = head();
  json::Value done = claim(kAlice, 60, ClaimOutcome::AlreadyDone);
  EXPECT_EQ(json::compact(done),
            R"({"action":"claim","key":"web:task:7","claimed":false,"status":"done","hint":"This task is already done."})");
  EXPECT_EQ(head(), before);
  EXPECT_TRUE(leases().empty());
}

TEST_F(Claims, PlainTextAndForeignKeysSurvive) {
  put_raw("web:task:p", "just text");
  auto r = board.claim(db, "main", "web:task:p", kAlice, 60);
  ASSERT_TRUE(r.has_value());
  // Plain text under a task key is rewritten as an object whose title is that text.
  EXPECT_EQ(json::compact(stored("web:task:p")),
            R"({"title":"just text","status":"claimed","holder":"alice","claims":1})");
  // Unknown keys are kept; a non-number claims value counts as 0, so this claim stores 1, and
  // holder is appended at the end because it was absent.
  put_raw(kKey, R"({"mine":[1],"status":"open","claims":"x"})");
  claim(kAlice);
  EXPECT_EQ(json::compact(stored(kKey)),
            R"({"mine":[1],"status":"claimed","claims":1,"holder":"alice"})");
}

TEST_F(Claims, UnknownBranchChangesNoLease) {
  claim(kAlice);
  const auto before = leases();
  clock->advance(61s);
  // Even with Alice's lease expired, an unknown branch fails with the engine's NoSuchBranch and
  // takes no lease for Bob.
  auto r = board.claim(db, "nope", kKey, kBob, 60);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().engine(), nullptr);
  EXPECT_TRUE(r.error().engine()->holds<lorimet::core::error::Error::NoSuchBranch>());
  auto f = board.finish(db, "nope", kKey, kBob, Target::Open);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().engine(), nullptr);
  EXPECT_EQ(leases(), before);
}

TEST_F(Claims, AHeadThatNeverStopsMovingWinsAfterSixteenAttempts) {
  claim(kAlice, 60);
  clock->advance(61s);
  const auto before = leases();
  int attempts = 0;
  lorimet::core::entry::Value other;
  other.value = lorimet::core::entry::Bytes("x");
  // The hook runs once per attempt before its commit. A put to another key moves the head each
  // time, so every attempt fails.
  board.on_transaction = [&](std::string_view branch) {
    ++attempts;
    ASSERT_TRUE(db.put(std::string(branch), "web:other", other).has_value());
  };
  auto r = board.claim(db, "main", kKey, kBob, 60);
  ASSERT_FALSE(r.has_value());
  // Claim gives up after 16 attempts and returns the last BranchMoved error, whose found head is
  // the current one; no lease or record changes.
  EXPECT_EQ(attempts, 16);
  const auto* moved = r.error().engine()->get_if<lorimet::core::error::Error::BranchMoved>();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->found.to_hex(), head());  // the last attempt's error
  EXPECT_EQ(leases(), before);
  EXPECT_EQ(stored(kKey)["holder"], "alice");

  attempts = 0;
  auto f = board.finish(db, "main", kKey, kBob, Target::Done);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(attempts, 16);
  EXPECT_EQ(leases(), before);

  // A head that moves a few times only costs attempts.
  board.on_transaction = [&](std::string_view branch) {
    if (++attempts <= 3) {
      ASSERT_TRUE(db.put(std::string(branch), "web:other", other).has_value());
    }
  };
  attempts = 0;
  ASSERT_TRUE(board.claim(db, "main", kKey, kBob, 60).has_value());
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(stored(kKey)["claims"], 2);
}

TEST_F(Claims, LeasesSaturateAtTheEndOfTime) {
  // Ten seconds before the end of time, a 3600-second lease saturates at Time::max with 10 seconds
  // left.
  clock->set(Time::max() - 10s);
  json::Value r = claim(kAlice, 3600);
  EXPECT_EQ(leases().at(kKey).expires, Time::max());
  EXPECT_EQ(board.holder(kKey)->seconds_left, 10u);
  // With the clock at Time::min, more than 18 billion seconds remain, and a renew restarts a full
  // 3600-second lease from there.
  clock->set(Time::min());
  EXPECT_GT(board.holder(kKey)->seconds_left, 18'000'000'000u);
  EXPECT_EQ(claim(kBob, 60, ClaimOutcome::HeldElsewhere)["held_by"], "alice");
  EXPECT_EQ(board.renew(kKey, kAlice)["renewed"], true);
  EXPECT_EQ(board.holder(kKey)->seconds_left, 3600u);
}

// ---- done ----

struct Done : Claims {
  // The accept command is padded with spaces, so a sent result must name the trimmed "make test".
  Done() { put_raw(kKey, R"({"title":"t","accept":" make test ","status":"open","holder":null})"); }
  // Builds a result with 3 seconds and "last line" as output, varying only command, exit code and
  // timeout.
  static board::plans::Acceptance result(std::string command, std::optional<int> exit, bool timed_out = false) {
    return board::plans::Acceptance{std::move(command), exit, timed_out, 3, "last line"};
  }
};

TEST_F(Done, WithoutAResultNothingChanges) {
  const std::string before = head();
  // With an accept command set, done without a result is refused, and so is a result whose command
  // differs from the trimmed one, even by a leading space; neither commits.
  auto r = board.done(db, "main", kKey, kAlice, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "`web:task:7` is done only when its acceptance command (`make test`) exits 0 in the "
            "project, and it runs where the project is: mark it done through `lorimet mcp` or "
            "`lorimet task done`, which run it and send the result");
  auto m = board.done(db, "main", kKey, kAlice, result(" make test", 0));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().to_string(),
            "the acceptance result sent was for ` make test`, but `web:task:7` now says `make "
            "test`; mark it done again");
  EXPECT_EQ(head(), before);
  auto missing = board.done(db, "main", "web:task:9", kAlice, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "there is no task `web:task:9` on `main`");
}

TEST_F(Done, APassingResultMarksItDone) {
  claim(kAlice);
  // Exit 0 without a timeout passes: the task is done with accepted true, and the lease is
  // dropped.
  auto r = board.done(db, "main", kKey, kAlice, result("make test", 0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::compact(*r), R"({"action":"done","key":"web:task:7","changed":true,"status":"done","commit":")" +
                                   head() + R"(","accepted":true})");
  EXPECT_EQ(stored(kKey)["done_by"], "alice");
  EXPECT_TRUE(leases().empty());
}

TEST_F(Done, AFailingResultReopens) {
  // A timeout (even with exit 0), a signal death (no exit code) and a nonzero exit each fail. The
  // task reopens and the result carries exit_code, timed_out and output. Each round claims again
  // because reopening drops the lease.
  for (auto [exit, timed_out] : {std::pair<std::optional<int>, bool>{0, true}, {std::nullopt, false}, {2, false}}) {
    claim(kAlice);
    auto r = board.done(db, "main", kKey, kAlice, result("make test", exit, timed_out));
    ASSERT_TRUE(r.has_value());
    json::Value want = json::Value::parse(
        R"({"action":"reopen","key":"web:task:7","changed":true,"status":"open"})");
    want["commit"] = head();
    want["accepted"] = false;
    want["exit_code"] = exit ? json::Value(*exit) : json::Value(nullptr);
    want["timed_out"] = timed_out;
    want["output"] = "last line";
    EXPECT_EQ(json::compact(*r), json::compact(want));
    EXPECT_EQ(last_message(), "reopen web:task:7");
    EXPECT_EQ(stored(kKey)["status"], "open");
    EXPECT_FALSE(stored(kKey).contains("done_by"));
    EXPECT_TRUE(leases().empty());
  }
}

TEST_F(Done, NoAcceptanceCommandIgnoresTheResult) {
  // A blank accept means there is nothing to judge, so any result is ignored and the task is done
  // with no accepted key.
  put_raw(kKey, R"({"title":"t","accept":"  ","status":"open"})");
  auto r = board.done(db, "main", kKey, kAlice, result("whatever", 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "done");
  EXPECT_FALSE(r->contains("accepted"));
}

TEST_F(Done, HeldByAnotherStillCarriesTheJudgement) {
  claim(kBob);
  const std::string before = head();
  for (auto exit : {0, 1}) {
    // Alice's done on Bob's task commits nothing but still reports the verdict, which failure
    // would give; failure details appear only for a failing result.
    auto r = board.done(db, "main", kKey, kAlice, result("make test", exit));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["changed"], false);
    EXPECT_EQ((*r)["held_by"], "bob");
    EXPECT_EQ((*r)["action"], exit == 0 ? "done" : "reopen");
    EXPECT_EQ((*r)["accepted"], exit == 0);
    // What a failed command did, as a finished done tells it; nothing of a passed one.
    for (const char* k : {"exit_code", "timed_out", "output"}) EXPECT_EQ(r->contains(k), exit != 0) << k;
  }
  EXPECT_EQ(head(), before);
  EXPECT_TRUE(leases().contains(kKey));
}

TEST_F(Done, ACommandChangedMeanwhileIsRefused) {
  // Another writer edits the command between done's first read and its commit.
  int attempts = 0;
  board.on_transaction = [&](std::string_view) {
    // The first attempt's edit moves the head, so a second attempt reads "make check" and refuses
    // the stale result; hence two attempts.
    if (attempts++ == 0) put_raw(kKey, R"({"title":"t","accept":"make check","status":"open"})");
  };
  const std::string before_lease = json::compact(stored(kKey));
  auto r = board.done(db, "main", kKey, kAlice, result("make test", 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "the acceptance result sent was for `make test`, but `web:task:7` now says `make "
            "check`; mark it done again");
  EXPECT_EQ(stored(kKey)["status"], "open");
  EXPECT_EQ(attempts, 2);
  // A command removed meanwhile leaves nothing to judge: done, as a done without one would be.
  attempts = 0;
  put_raw(kKey, R"({"title":"t","accept":"make test","status":"open"})");
  board.on_transaction = [&](std::string_view) {
    // Once the command is removed mid-way, the retry finds nothing to judge, so the failing result
    // is ignored and the task is done.
    if (attempts++ == 0) put_raw(kKey, R"({"title":"t","status":"open"})");
  };
  auto d = board.done(db, "main", kKey, kAlice, result("make test", 1));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)["status"], "done");
  EXPECT_FALSE(d->contains("accepted"));
}

// ---- concurrency ----

TEST_F(Claims, SixteenClaimantsOneWinner) {
  // Sixteen distinct claimants race for one open task: exactly one wins, the other fifteen see it
  // held, and claims is 1.
  std::atomic<int> claimed{0}, held{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto r = board.claim(db, "main", kKey, Claimant{fmt::format("c{}", i), "s"}, 60);
      if (r && r->second == ClaimOutcome::Claimed) ++claimed;
      if (r && r->second == ClaimOutcome::HeldElsewhere) ++held;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed, 1);
  EXPECT_EQ(held, 15);
  EXPECT_EQ(stored(kKey)["claims"], 1);
}

// A writer keeps moving the head while eight threads each claim their own task twenty times. Every
// call either commits (Claimed) or runs out of attempts with BranchMoved.
TEST_F(Claims, ClaimsRacingPutsCommitOrRunOutOfAttempts) {
  for (int i = 0; i < 8; ++i) put_raw("web:task:" + std::to_string(i), R"({"title":"t"})");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    lorimet::core::entry::Value v;
    v.value = lorimet::core::entry::Bytes("x");
    while (!stop) ASSERT_TRUE(db.put("main", "web:noise", v).has_value());
  });
  std::vector<std::thread> threads;
  std::atomic<int> committed{0}, lost{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        auto r = board.claim(db, "main", "web:task:" + std::to_string(i), Claimant{"c", std::to_string(i)}, 60);
        if (r) {
          EXPECT_EQ(r->second, ClaimOutcome::Claimed);
          ++committed;
        } else {
          ASSERT_NE(r.error().engine(), nullptr);
          EXPECT_TRUE(r.error().engine()->holds<lorimet::core::error::Error::BranchMoved>());
          ++lost;
        }
      }
    });
  for (auto& t : threads) t.join();
  stop = true;
  writer.join();
  std::uint64_t claims = 0;
  for (int i = 0; i < 8; ++i) claims += claims_of(stored("web:task:" + std::to_string(i)));
  // The summed claim counts equal the commits, so no increment was lost or doubled, and every one
  // of the 160 calls is accounted for.
  EXPECT_EQ(claims, static_cast<std::uint64_t>(committed.load()));
  EXPECT_EQ(committed + lost, 160);
}

}  // namespace
}  // namespace lorimet::board
