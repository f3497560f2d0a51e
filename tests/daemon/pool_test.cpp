// The blocking pool: every job posted runs once, on at most as many threads as the pool has,
// however the posts and the threads' idle times interleave (a wake-up lost between a thread
// going idle and a post would leave a job waiting forever); close() runs what was queued and
// refuses what comes after. A job that throws ends only itself: the log says so and a request
// it held is answered.
#include "app/daemon/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/daemon/http.hpp"

using lorimet::daemon::Pool;
using lorimet::daemon::Respond;
using lorimet::daemon::Response;
using namespace std::chrono_literals;

namespace {

// Counts finished jobs; waits for a count with its own deadline.
struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;

  void add() {
    {
      std::lock_guard lock(mutex);
      ++done;
    }
    changed.notify_all();
  }
  bool reaches(int n, std::chrono::seconds within = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, within, [&] { return done >= n; });
  }
};

TEST(Pool, EveryJobRunsOnceOnAtMostItsThreads) {
  constexpr int kThreads = 3;
  constexpr int kPosters = 6;
  constexpr int kEach = 2000;
  Tally tally;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  {
    Pool pool(kThreads);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          // Short jobs and brief pauses, so threads keep going idle and being handed work.
          ASSERT_TRUE(pool.post([&, i] {
            const int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            if (i % 97 == 0) std::this_thread::sleep_for(50us);
            --running;
            tally.add();
          }));
          if ((i + p) % 41 == 0) std::this_thread::sleep_for(20us);
        }
      });
    for (auto& t : posters) t.join();
    EXPECT_TRUE(tally.reaches(kPosters * kEach)) << tally.done << " of " << kPosters * kEach;
  }  // close() joins the threads: no job runs after this
  EXPECT_EQ(tally.done, kPosters * kEach);
  EXPECT_LE(most.load(), kThreads);
}

TEST(Pool, CloseRunsWhatWasQueuedAndRefusesLaterJobs) {
  Tally tally;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  Pool pool(2);
  // Both threads held up, so the next jobs wait in the queue.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(pool.post([&] {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait_for(lock, 30s, [&] { return open; });
      tally.add();
    }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&] { tally.add(); }));
  // A job that throws changes nothing for the others.
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("lost"); }));
  std::thread closer([&] { pool.close(); });
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  closer.join();
  EXPECT_EQ(tally.done, 7);
  EXPECT_FALSE(pool.post([&] { tally.add(); }));
  pool.close();  // again: nothing to do
  EXPECT_EQ(tally.done, 7);
}

// The request a throwing job held is answered 500 as the job goes, never left waiting, and the
// daemon's log (its standard error) says what was lost and why.
TEST(Pool, AJobThatThrowsIsLoggedAndItsRequestAnswered) {
  std::promise<Response> promise;
  std::future<Response> answered = promise.get_future();
  ::testing::internal::CaptureStderr();
  {
    Pool pool(1);
    Respond respond([&promise](Response r) { promise.set_value(std::move(r)); });
    ASSERT_TRUE(pool.post([held = std::move(respond)] { throw std::runtime_error("the disk went away"); }));
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const Response r = answered.get();
  EXPECT_EQ(r.status, 500u);
  EXPECT_NE(r.body.find("the request did not finish"), std::string::npos) << r.body;
  EXPECT_EQ(log,
            "lorimet: a job of the blocking pool failed: the disk went away; what it was doing is lost, "
            "and a request it held is answered 500\n");
}

}  // namespace
