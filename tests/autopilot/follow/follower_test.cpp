// The git follower on hand-written working trees: what each sequence of git moves yields as an
// observation, how the cursor moves, starting and resetting, and the follow request's form.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/autopilot/follow/follower.hpp"
#include "support/json.hpp"
#include "tests/common/git_repo.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::autopilot::follow {
namespace {

namespace fs = std::filesystem;
using lorimet_test::HandRepo;
using lorimet_test::reflog_line;

// 40-character strings, the length of a full commit id, used as checkout targets and HEAD contents
// that are not branch names.
const std::string kId(40, 'd');
const std::string kOtherId(40, 'e');

// "none", or HEAD ("main", "detached", "unknown"), then " from X" and " merge S>T" for each pair.
std::string describe(const std::optional<Observation>& o) {
  if (!o) return "none";
  // An observation without a head is "unknown"; a head without a branch is "detached".
  std::string s = !o->head ? "unknown" : o->head->branch ? *o->head->branch : "detached";
  if (o->from) s += " from " + *o->from;
  for (const Merge& m : o->merges) s += " merge " + m.source + ">" + m.target;
  return s;
}

struct Step {
  std::function<void(const HandRepo&)> git;  // what git does before the observation
  std::string seen;                           // describe() of the observation
  // False only where git has written part of a line, which the cursor must not pass yet.
  bool cursor_at_end = true;                  // the cursor is the reflog's size afterwards
};

struct FollowCase {
  const char* name;
  std::function<void(const HandRepo&)> before;  // the tree before the follower starts
  std::vector<Step> steps;
};

// A step in which git does nothing.
const auto nothing = [](const HandRepo&) {};

// Each case gets a fresh tree with one initial reflog line. The follower starts with no saved
// cursor, so it begins at the reflog's end, and then each step changes the tree and observes once.
TEST(Follower, Observations) {
  const FollowCase cases[] = {
      {"the first observation tells where HEAD is, without history",
       [](const HandRepo& r) { r.checkout("main", "topic"); },
       {{nothing, "topic from main"}}},
      {"staying on a branch sends nothing while the cursor advances",
       nothing,
       {{nothing, "main"},
        {[](const HandRepo& r) { r.log("commit: one"); }, "none"},
        {[](const HandRepo& r) { r.log("commit: two"); }, "none"},
        {nothing, "none"}}},
      {"a checkout of a new branch", nothing,
       {{nothing, "main"}, {[](const HandRepo& r) { r.checkout("main", "topic"); }, "topic from main"}}},
      {"a checkout of a commit", nothing,
       {{nothing, "main"}, {[](const HandRepo& r) { r.checkout("main", kId); }, "detached"}}},
      {"a merge on another branch is filed under the branch it was made on", nothing,
       {{nothing, "main"},
        {[](const HandRepo& r) {
           // All three moves happen before one observation. The merge is filed under topic, the
           // branch current when its line was written, while the head reported is main.
           r.checkout("main", "topic");
           r.log("merge fix: Merge made by the 'ort' strategy.");
           r.checkout("topic", "main");
         },
         "main merge fix>topic"}}},
      {"a merge on the current branch", nothing,
       {{nothing, "main"}, {[](const HandRepo& r) { r.log("merge fix: Fast-forward"); }, "main merge fix>main"}}},
      {"a merge while detached with no branch known is dropped",
       [](const HandRepo& r) { r.detach(); },
       {{nothing, "detached"}, {[](const HandRepo& r) { r.log("merge fix: Fast-forward"); }, "none"}}},
      {"a merge after a checkout of a commit is dropped", nothing,
       {{nothing, "main"},
        {[](const HandRepo& r) {
           // After the checkout of a commit no branch is current, so the merge is dropped and only
           // "detached" is seen.
           r.checkout("main", kId);
           r.log("merge fix: Fast-forward");
         },
         "detached"}}},
      {"switching between two detached commits sends nothing",
       [](const HandRepo& r) { r.detach(); },
       {{nothing, "detached"},
        {[](const HandRepo& r) {
           // The reflog line and HEAD both change, yet detached to detached is no change to
           // report.
           r.log("checkout: moving from " + std::string(40, 'a') + " to " + kOtherId);
           r.head(kOtherId + "\n");
         },
         "none"}}},
      {"HEAD unreadable is unknown, and stays unchanged", nothing,
       {{nothing, "main"},
        {[](const HandRepo& r) { r.head("garbage\n"); }, "unknown"},
        {[](const HandRepo& r) { r.head("still garbage\n"); }, "none"},
        {[](const HandRepo& r) { r.on("main"); }, "main"}}},
      {"back to a branch from a detached HEAD has no from",
       [](const HandRepo& r) { r.detach(); },
       {{nothing, "detached"}, {[](const HandRepo& r) { r.checkout(std::string(40, 'a'), "main"); }, "main"}}},
      {"a checkout git is still writing waits until it is whole", nothing,
       {{nothing, "main"},
        {[](const HandRepo& r) {
           // The last 4 bytes ("pic\n") are held back, so the line has no end yet and the cursor
           // stops before it.
           const std::string line = reflog_line("checkout: moving from main to topic");
           r.append(line.substr(0, line.size() - 4));
         },
         "none", false},
        {[](const HandRepo& r) {
           // The rest of the line arrives and HEAD moves, so the whole checkout is now read.
           r.append("pic\n");
           r.on("topic");
         },
         "topic from main"}}},
      {"a reflog that vanished starts again from its beginning", nothing,
       {{[](const HandRepo& r) { r.log("commit: one"); }, "main"},
        {[](const HandRepo& r) { fs::remove(r.git_dir / "logs/HEAD"); }, "none"},
        {[](const HandRepo& r) {
           // After the reflog file was removed, these lines are the start of a new file, and both
           // show up in one observation.
           r.checkout("main", "topic");
           r.log("merge fix: Fast-forward");
         },
         "topic from main merge fix>topic"}}},
      {"a reflog cut short moves the cursor to its new end", nothing,
       {{[](const HandRepo& r) {
           r.log("commit: one");
           r.log("commit: two");
         },
         "main"},
        {[](const HandRepo& r) {
           // `spit` replaces the reflog with one line, fewer than the cursor points past. Nothing
           // is reported, and the cursor is moved to the new end.
           lorimet_test::spit(r.git_dir / "logs/HEAD", reflog_line("checkout: moving from main to x"));
         },
         "none"},
        {[](const HandRepo& r) { r.checkout("main", "topic"); }, "topic from main"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandRepo r(lorimet_test::fresh_test_dir("follow"));
    r.log("commit (initial): first");
    c.before(r);
    auto repo = git::Repo::open(r.root);
    ASSERT_TRUE(repo);
    Follower follower(*repo);
    EXPECT_FALSE(follower.started());
    follower.start(std::nullopt);
    EXPECT_TRUE(follower.started());
    // With no saved cursor nothing already in the reflog is replayed.
    EXPECT_EQ(follower.cursor(), r.reflog_size()) << "no saved cursor: the reflog's end";
    int n = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      step.git(r);
      const auto seen = follower.observe();
      EXPECT_EQ(describe(seen), step.seen);
      // Checked only where the step expects the cursor at the reflog's end.
      if (step.cursor_at_end) { EXPECT_EQ(follower.cursor(), r.reflog_size()); }
      // An observation carries the cursor it was made at, which is the follower's cursor after it.
      if (seen) { EXPECT_EQ(seen->cursor, follower.cursor()); }
    }
  }
}

// The saved cursor is taken after the checkout but before the merge, so only the merge line lies
// beyond it.
TEST(Follower, StartingAndResetting) {
  HandRepo r(lorimet_test::fresh_test_dir("follow"));
  r.checkout("main", "topic");
  const std::uint64_t saved = r.reflog_size();
  r.log("merge fix: Fast-forward");
  auto repo = git::Repo::open(r.root);
  ASSERT_TRUE(repo);

  // From a saved cursor: the merges git recorded since then.
  Follower follower(*repo);
  follower.start(saved);
  EXPECT_EQ(describe(follower.observe()), "topic from main merge fix>topic");
  // A second observation with nothing new yields nothing.
  EXPECT_EQ(describe(follower.observe()), "none");

  // A reset forgets HEAD, so the next observation tells it again; the cursor stays until the
  // next start replaces it.
  follower.reset();
  EXPECT_FALSE(follower.started());
  // `reset` clears the started state and the known HEAD but leaves the cursor.
  EXPECT_EQ(follower.cursor(), r.reflog_size());
  follower.start(saved);
  EXPECT_EQ(describe(follower.observe()), "topic from main merge fix>topic") << "the same lines again";
  follower.reset();
  follower.start(std::nullopt);
  EXPECT_EQ(describe(follower.observe()), "topic from main");

  // Start leaves HEAD as last seen.
  follower.start(saved);
  // Without a reset HEAD is still known, so the replayed merge comes without the "from main".
  EXPECT_EQ(describe(follower.observe()), "topic merge fix>topic");
}

// The exact JSON of a follow request, and how a detached or unknown HEAD and an incomplete branch
// listing appear in it.
TEST(Follower, TheFollowRequest) {
  const fs::path root = lorimet_test::fresh_test_dir("follow");
  HandRepo r(root / "tree");
  r.loose("main");
  r.loose("feature/x");
  r.checkout("main", "topic");
  r.log("merge fix: Fast-forward");
  auto repo = git::Repo::open(r.root);
  ASSERT_TRUE(repo);
  Follower follower(*repo);
  // Cursor 0 replays the reflog from its beginning.
  follower.start(0);
  auto seen = follower.observe();
  ASSERT_TRUE(seen);
  // Repo and worktree are the same canonical git folder in this tree, and both appear in the
  // request.
  const std::string key = fs::canonical(r.git_dir).string();
  // The branch names in the request come out sorted.
  EXPECT_EQ(support::json::compact(seen->to_request("s1", "shop", *repo)),
            R"({"action":"follow","session":"s1","namespace":"shop","repo":")" + key +
                R"(","worktree":")" + key +
                R"(","head":"branch","branch":"topic","from":"main","merges":[{"source":"fix","target":"topic"}],"cursor":)" +
                std::to_string(r.reflog_size()) + R"(,"git_branches":["feature/x","main","topic"]})")
      << "topic, checked out but without a ref yet, is among git's branches";

  // Detached and unknown HEADs; an incomplete listing is sent as null.
  Observation other = *seen;
  other.head = git::Head::detached();
  other.from.reset();
  other.merges.clear();
  // Marking the listing incomplete makes `git_branches` null rather than a partial list.
  other.git_branches.complete = false;
  const auto detached = other.to_request("s1", "shop", *repo);
  EXPECT_EQ(support::json::compact(detached["head"]), R"("detached")");
  EXPECT_EQ(support::json::compact(detached["branch"]), "null");
  EXPECT_EQ(support::json::compact(detached["from"]), "null");
  EXPECT_EQ(support::json::compact(detached["merges"]), "[]");
  EXPECT_EQ(support::json::compact(detached["git_branches"]), "null");
  other.head.reset();
  // With no head at all the request says "unknown".
  EXPECT_EQ(support::json::compact(other.to_request("s1", "shop", *repo)["head"]), R"("unknown")");
}

TEST(Follower, AnIncompleteListingIsSentAsNull) {
  // 1,001 branches: the listing is incomplete, and the request says so with null.
  HandRepo r(lorimet_test::fresh_test_dir("follow"));
  // 1001 loose refs, one more than the listing holds.
  for (int i = 0; i < 1001; ++i) r.loose("b" + std::to_string(1000 + i));
  auto repo = git::Repo::open(r.root);
  ASSERT_TRUE(repo);
  Follower follower(*repo);
  follower.start(std::nullopt);
  auto seen = follower.observe();
  ASSERT_TRUE(seen);
  // The listing keeps 1000 names but is incomplete, so the request still sends null.
  EXPECT_EQ(seen->git_branches.names.size(), 1000u);
  EXPECT_EQ(support::json::compact(seen->to_request("s", "n", *repo)["git_branches"]), "null");
}

}  // namespace
}  // namespace lorimet::autopilot::follow
