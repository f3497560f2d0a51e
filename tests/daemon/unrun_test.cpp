// Requests left unrun by a store that takes no more writes (app/daemon/unrun.hpp): a route
// whose work runs on the blocking pool, wrapped as the daemon wraps its routes, answering a
// request still on its way when the store stops taking writes. It is answered unrun exactly when
// nothing of it took effect where the next daemon reads, and the daemon hears of it before the
// answer goes out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/daemon/pool.hpp"
#include "app/daemon/unrun.hpp"
#include "support/file_ops.hpp"
#include "support/os_error.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

using namespace lorimet;
using namespace lorimet::daemon;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using lorimet_test::val;

namespace {

// Holds every request at its "await" step until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return open_; })) << "the gate was never opened";
  }
  void wait_for_waiters(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return waiting_ >= n; }));
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// A log's disk on which the next sync fails and, while `breaking`, every cut fails: a put that
// meets it breaks the log, and its frame stays for the next open to replay.
struct UndoFails {
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<bool> breaking{false};
  static int fsync(int fd) {
    if (armed.exchange(false)) return errno = EIO, -1;
    return ::fsync(fd);
  }
  static int ftruncate(int fd, off_t length) {
    if (breaking) return errno = EIO, -1;
    return ::ftruncate(fd, length);
  }
};

// A store, a blocking pool, and a route whose body is a script run on the pool, one step a
// line: "put KEY VALUE", or "await" (until the gate opens). It answers 200 "ok\n", or 500 with
// the first failure.
struct Fixture {
  fs::path dir;
  std::optional<persist::Opened> opened;
  Pool pool{8};  // room beside the four requests held at the gate
  Gate gate;
  std::mutex mu;
  std::vector<std::string> happened;  // "lose" and "answer", in order
  int ran = 0;                        // scripts the route began

  explicit Fixture(const std::string& name) : dir(lorimet_test::fresh_test_dir(name, false)) {
    auto o = persist::Store::open(dir, {persist::wal::FsyncPolicy::Always, 0});
    if (!o) throw std::runtime_error(o.error().message());
    opened.emplace(std::move(*o));
  }
  ~Fixture() { pool.close(); }

  void note(std::string what) {
    std::lock_guard lock(mu);
    happened.push_back(std::move(what));
  }

  Handler route() {
    Handler script = [this](Request&& request, Respond respond) {
      {
        std::lock_guard lock(mu);
        ++ran;
      }
      const bool taken = pool.post(carried([this, body = std::move(request.body), respond] {
        std::istringstream steps(body);
        for (std::string step; std::getline(steps, step);) {
          if (step == "await") {
            gate.wait();
            continue;
          }
          std::istringstream words(step);
          std::string put, key, value;
          words >> put >> key >> value;
          auto r = opened->db.put("main", key, val(value));
          if (!r) return respond(text(500, r.error().to_string() + "\n"));
        }
        respond(text(200, "ok\n"));
      }));
      EXPECT_TRUE(taken);
    };
    return unrun_once_the_store_refuses(std::move(script), opened->store, [this] { note("lose"); });
  }

  // Sends `body` through the route; the answer arrives through the future.
  std::future<Response> send(const Handler& handler, std::string body) {
    auto promise = std::make_shared<std::promise<Response>>();
    auto answer = promise->get_future();
    Request request;
    request.method = "POST";
    request.target = "/test";
    request.body = std::move(body);
    handler(std::move(request), Respond([this, promise](Response r) {
              note("answer");
              promise->set_value(std::move(r));
            }));
    return answer;
  }
};

struct Answered {
  unsigned status;
  std::string body;
  bool not_run;
};

Answered answered(std::future<Response>& f) {
  if (f.wait_for(30s) != std::future_status::ready) return {0, "no answer within 30 s", false};
  Response r = f.get();
  return {r.status, r.body, r.header(kNotRun).has_value()};
}

// What a store opened anew on `dir` holds on main.
std::vector<std::string> keys_in(const fs::path& dir) {
  auto o = persist::Store::open(dir, {});
  if (!o) return {"cannot open: " + o.error().message()};
  const auto entries = o->db.list("main", "");
  std::vector<std::string> keys;
  for (const auto& [k, e] : *entries) keys.push_back(k);
  return keys;
}

void expect_answered(std::future<Response>& f, const Answered& expected) {
  const Answered a = answered(f);
  EXPECT_EQ(a.status, expected.status);
  EXPECT_EQ(a.body, expected.body);
  EXPECT_EQ(a.not_run, expected.not_run);
}

}  // namespace

// Requests on their way (held at "await") when the store stops taking writes, for each way it
// comes to: each is answered unrun unless one of its changes took effect (or, with the log
// removed, whatever it did), and the daemon hears of it before any answer goes out. A request
// whose own write broke the log keeps its failure: its frame could not be cut off, and the next
// open replays it. A request arriving afterwards is refused unrun without running.
TEST(Unrun, ARequestIsAnsweredUnrunOnlyWhenNothingOfItTookEffect) {
  struct Case {
    const char* name;
    // Makes the store stop taking writes; returns the text a write then gets.
    std::function<std::string(Fixture&, const Handler&)> refuse;
    bool everything_unrun;          // the log removed: applied or not, nothing is kept
    std::vector<std::string> kept;  // the keys a store opened anew on the directory holds
  };
  const auto moved = [](Fixture& f, const Handler&) {
    f.opened->store->disown();  // as the daemon does once it finds its directory replaced
    return f.opened->store->disowned_text();
  };
  const auto log_removed = [](Fixture& f, const Handler&) {
    fs::remove(f.dir / "lorimet.wal");
    EXPECT_FALSE(f.opened->db.put("main", "noticed", val("1")));
    return f.opened->store->disowned_text();
  };
  const auto broken = [](Fixture& f, const Handler& route) {
    const std::string log = (f.dir / "lorimet.wal").string();
    UndoFails::armed = true;
    UndoFails::breaking = true;
    auto breaks = f.send(route, "put breaks 1");
    expect_answered(breaks,
                    {500, "cannot flush " + log + ": " + support::os_error_text(EIO) + "\n", false});
    return "cannot append to " + log + ": an earlier failed write could not be undone (" +
           support::os_error_text(EIO) + "); open the data directory again";
  };
  const Case cases[] = {
      {"the directory moved away", moved, false, {"a", "c"}},
      {"the log removed", log_removed, true, {}},
      {"the log broken", broken, false, {"a", "breaks", "c"}},
  };
  const Answered unrun{503, std::string(kNotRunText), true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UndoFails::armed = false;
    UndoFails::breaking = false;
    const support::file_ops::Override disk(
        {.fsync = &UndoFails::fsync, .ftruncate = &UndoFails::ftruncate});
    fs::path dir;
    {
      Fixture f(fmt::format("unrun-{}", &c - cases));
      dir = f.dir;
      const Handler route = f.route();
      auto write_after = f.send(route, "await\nput b 1");
      auto write_then_write = f.send(route, "put a 1\nawait\nput d 1");
      auto write_then_answer = f.send(route, "put c 1\nawait");
      auto read_only = f.send(route, "await");
      f.gate.wait_for_waiters(4);
      const std::string refusal = c.refuse(f, route);
      ASSERT_TRUE(f.opened->store->refusing());
      f.gate.open();

      expect_answered(write_after, unrun);
      expect_answered(write_then_write,
                      c.everything_unrun ? unrun : Answered{500, refusal + "\n", false});
      expect_answered(write_then_answer, c.everything_unrun ? unrun : Answered{200, "ok\n", false});
      expect_answered(read_only, unrun);
      {
        std::lock_guard lock(f.mu);
        ASSERT_FALSE(f.happened.empty());
        EXPECT_EQ(f.happened.front(), "lose") << "told before the first answer the refusal decided";
      }

      // Afterwards: refused unrun without running.
      const int ran = f.ran;
      auto late = f.send(route, "put e 1");
      expect_answered(late, unrun);
      std::lock_guard lock(f.mu);
      EXPECT_EQ(f.ran, ran);
      ASSERT_GE(f.happened.size(), 2u);
      EXPECT_EQ(f.happened[f.happened.size() - 2], "lose");
    }
    UndoFails::breaking = false;
    EXPECT_EQ(keys_in(dir), c.kept);
    fs::remove_all(dir);
  }
}
