// The daemon as a process (tests/daemon/serve_driver.cpp does the serve command's steps around
// daemon::run): the endpoint it publishes, start failures, the idle stop and the asked stop,
// the sidecar set aside, termination signals, running out of descriptors.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/daemon/client/lifecycle.hpp"
#include "app/persist/lock.hpp"
#include "app/persist/store.hpp"
#include "support/owned_fd.hpp"
#include "tests/common/child_process.hpp"
#include "tests/common/sanitized.hpp"
#include "tests/common/test_files.hpp"
#include "tests/daemon/raw_http.hpp"

extern char** environ;

using namespace lorimet;
namespace fs = std::filesystem;
using lorimet_test::RawHttp;
using namespace std::chrono_literals;

namespace {

// One daemon process with its standard error in a file.
class Daemon {
 public:
  Daemon(const fs::path& dir, std::vector<std::string> args)
      : err_(dir.parent_path() / (dir.filename().string() + ".err")),
        out_(dir.parent_path() / (dir.filename().string() + ".out")) {
    std::vector<std::string> argv = {std::string(LORIMET_BINARY_DIR) + "/tests/serve_driver", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    if (posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The endpoint once it names a port (the daemon serves), or nothing after `within`.
  std::optional<persist::lock::Endpoint> serving(const fs::path& dir, std::chrono::milliseconds within = 20s) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto e = persist::lock::read_endpoint(dir); e && e->port) return e;
      if (std::chrono::steady_clock::now() >= until || exited(0ms)) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The exit status once the process has ended within the time.
  std::optional<int> exited(std::chrono::milliseconds within) {
    if (status_) return status_;
    if (!lorimet_test::process_ends(pid_, within)) return std::nullopt;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    exited_at_ = std::chrono::steady_clock::now();
    return status_;
  }
  std::chrono::steady_clock::time_point exited_at() const { return exited_at_; }

  std::string err() const { return lorimet_test::slurp(err_); }
  std::string out() const { return lorimet_test::slurp(out_); }

 private:
  fs::path err_;
  fs::path out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point exited_at_;
};

std::string request(const persist::lock::Endpoint& e, std::string_view method, std::string_view target,
                    std::string_view body = {}) {
  return RawHttp::request(method, target, *e.port, *e.token, body);
}

std::optional<lorimet_test::Answer> ask(const persist::lock::Endpoint& e, std::string_view method,
                                        std::string_view target, std::string_view body = {}) {
  RawHttp c(*e.port);
  if (!c.send(request(e, method, target, body))) return std::nullopt;
  return c.answer(30s);
}

bool hex64(const std::optional<std::string>& t) {
  return t && t->size() == 64 && t->find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Serve, PublishesPortAndTokensThenStopsWhenAsked) {
  const auto dir = lorimet_test::fresh_test_dir("serve");
  Daemon d(dir, {"--idle", "0"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  EXPECT_NE(*e->port, 0);
  EXPECT_TRUE(hex64(e->token));
  EXPECT_TRUE(hex64(e->read_token));
  EXPECT_NE(*e->token, *e->read_token);
  EXPECT_EQ(e->pid, static_cast<std::uint32_t>(d.pid()));
  EXPECT_EQ(lorimet_test::mode_of(dir / "lorimet.endpoint"), 0600u);

  // The test's static page needs no token.
  RawHttp page(*e->port);
  ASSERT_TRUE(page.send(RawHttp::request("GET", "/brain/app.js", *e->port, "")));
  auto a = page.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "// app\n");

  a = ask(*e, "POST", "/shutdown");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "stopping\n");
  ASSERT_EQ(d.exited(20s), 0) << d.err();
  EXPECT_EQ(lines(d.err()).back(), "lorimet: daemon stopped (Asked)");
  EXPECT_FALSE(fs::exists(dir / "lorimet.endpoint"));
  EXPECT_FALSE(persist::lock::owner(dir)) << "the lock is free";
}

TEST(Serve, TheEndpointIsKeptTrueWhileServing) {
  const auto dir = lorimet_test::fresh_test_dir("serve-endpoint");
  Daemon d(dir, {"--idle", "0"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  const auto path = dir / "lorimet.endpoint";
  auto foreign = *e;
  foreign.pid = 1;
  foreign.port = 1;
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"removed", [&] { fs::remove(path); }},
      {"another owner's", [&] { lorimet_test::spit(path, foreign.render()); }},
      {"not JSON", [&] { lorimet_test::spit(path, "{"); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<persist::lock::Endpoint> back;
    // The daemon looks every 250 ms; publishing syncs the file and its folder, which can take
    // seconds on a disk that parallel tests keep busy: the minute only catches a hang.
    while (std::chrono::steady_clock::now() - t0 < 60s) {
      back = persist::lock::read_endpoint(dir);
      if (back == e) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(back, e) << c.name << " was not put back";
    EXPECT_EQ(lorimet_test::mode_of(path), 0600u) << c.name;
  }
  auto a = ask(*e, "POST", "/cli", "put k v");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok\n");
  ASSERT_TRUE(ask(*e, "POST", "/shutdown"));
  EXPECT_EQ(d.exited(20s), 0) << d.err();
}

// The data directory removed under a serving daemon and made anew by the next one: the first
// never publishes there again and never removes the new owner's record; it refuses what still
// reaches it as unrun (its log is gone: nothing is acknowledged there), says why and exits with
// status 1.
TEST(Serve, ADaemonWhoseDirectoryWasRemovedLeavesItToTheNext) {
  const auto dir = lorimet_test::fresh_test_dir("serve-removed");
  Daemon first(dir, {"--idle", "0"});
  auto was = first.serving(dir);
  ASSERT_TRUE(was) << first.err();
  ASSERT_EQ(ask(*was, "POST", "/cli", "put k v")->body, "ok\n");
  fs::remove_all(dir);
  Daemon next(dir, {"--idle", "0"});
  auto now = next.serving(dir);
  ASSERT_TRUE(now) << next.err();
  ASSERT_EQ(now->pid, static_cast<std::uint32_t>(next.pid()));

  // Whatever still reaches the first daemon until it is gone: the first write finds the log
  // removed and is refused, and so is everything after it.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (int n = 0; n < 3 && std::chrono::steady_clock::now() < until; ++n) {
    RawHttp c(*was->port);
    if (!c.send(request(*was, "POST", "/cli", fmt::format("put late{} v", n)))) break;
    const auto a = c.answer(10s);
    if (!a) break;  // closed while stopping
    EXPECT_TRUE(a->status == 503 && a->header("lorimet-not-run")) << a->status << " " << a->body;
  }
  ASSERT_EQ(first.exited(20s), 1) << first.err();
  const auto said = lines(first.err());
  const std::string why = fmt::format(
      "lorimet: {} is no longer the lock file this daemon holds (the data directory was removed "
      "or replaced): it publishes nothing more there, refuses new requests and stops",
      (dir / "lorimet.lock").string());
  EXPECT_NE(std::find(said.begin(), said.end(), why), said.end()) << first.err();
  EXPECT_EQ(said.back(), fmt::format("lorimet: the daemon stopped because its data directory {} "
                                     "was removed or replaced",
                                     dir.string()));

  EXPECT_EQ(persist::lock::read_endpoint(dir), now) << "the new owner's record, untouched";
  EXPECT_EQ(ask(*now, "POST", "/cli", "put k2 v")->body, "ok\n");
  ASSERT_TRUE(ask(*now, "POST", "/shutdown"));
  EXPECT_EQ(next.exited(20s), 0) << next.err();
}

// Only the log removed: the first write after it is refused unrun, as is everything after it,
// and the daemon says why and stops, leaving the directory free.
TEST(Serve, ADaemonWhoseLogWasRemovedRefusesWhatReachesItAsUnrunAndStops) {
  const auto dir = lorimet_test::fresh_test_dir("serve-log-removed");
  Daemon d(dir, {"--idle", "0"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  ASSERT_EQ(ask(*e, "POST", "/cli", "put k v")->body, "ok\n");
  fs::remove(dir / "lorimet.wal");
  for (int n = 0; n < 3; ++n) {
    RawHttp c(*e->port);
    if (!c.send(request(*e, "POST", "/cli", fmt::format("put late{} v", n)))) break;
    const auto a = c.answer(10s);
    if (!a) break;  // closed while stopping
    EXPECT_TRUE(a->status == 503 && a->header("lorimet-not-run")) << a->status << " " << a->body;
    // Withdrawn before the refusal went out: a client that looks again waits for the next daemon.
    const auto now = persist::lock::read_endpoint(dir);
    EXPECT_TRUE(!now || !now->port) << "the refusing daemon is still named, at refusal " << n;
  }
  ASSERT_EQ(d.exited(20s), 1) << d.err();
  const auto said = lines(d.err());
  const std::string why = fmt::format(
      "lorimet: {} was removed under this daemon: it takes no more writes, refuses new requests "
      "and stops",
      (dir / "lorimet.wal").string());
  EXPECT_NE(std::find(said.begin(), said.end(), why), said.end()) << d.err();
  EXPECT_FALSE(persist::lock::owner(dir)) << "the lock is free";
  EXPECT_FALSE(fs::exists(dir / "lorimet.wal")) << "nothing was written there again";
}

// Requests on their way when the daemon finds its store gone (the data directory moved away,
// or its log removed) each get an answer by what took effect: one none of whose changes took
// effect is answered unrun (503, `lorimet-not-run`), for its client to send it to the next
// daemon; one whose write went into the moved directory keeps its answer (here the failure of
// its later write). The endpoint the directory names no longer leads to this daemon by the time
// the first refusal goes out, and the daemon says why and exits with status 1.
TEST(Serve, RequestsOnTheirWayWhenTheStoreGoesAreAnsweredByWhatTookEffect) {
  struct Case {
    const char* name;
    bool moved;  // else only the log removed
  };
  for (const Case c : {Case{"the directory moved", true}, Case{"the log removed", false}}) {
    SCOPED_TRACE(c.name);
    const auto dir = lorimet_test::fresh_test_dir("serve-gone");
    const fs::path old = dir.string() + ".old";
    fs::remove_all(old);
    Daemon d(dir, {"--idle", "0"});
    const auto e = d.serving(dir);
    ASSERT_TRUE(e) << d.err();
    RawHttp unwritten(*e->port), half_written(*e->port);
    ASSERT_TRUE(unwritten.send(request(*e, "POST", "/cli", "await refusal\nput a 1")));
    ASSERT_TRUE(half_written.send(request(*e, "POST", "/cli", "put b 1\nawait refusal\nput b2 1")));
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto waiting = [&] {
      const auto out = d.out();
      std::size_t n = 0;
      for (auto at = out.find("awaiting refusal"); at != std::string::npos;
           at = out.find("awaiting refusal", at + 1))
        ++n;
      return n;
    };
    while (waiting() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(waiting(), 2u);

    // The refusal that comes first, and what the directory names when it arrives.
    std::optional<lorimet_test::Answer> first;
    std::optional<persist::lock::Endpoint> named_then;
    if (c.moved) {
      fs::rename(dir, old);
      first = unwritten.answer(20s);
      named_then = persist::lock::read_endpoint(dir);
    } else {
      fs::remove(dir / "lorimet.wal");
      RawHttp noticing(*e->port);  // its write finds the log gone
      ASSERT_TRUE(noticing.send(request(*e, "POST", "/cli", "put c 1")));
      first = noticing.answer(20s);
      named_then = persist::lock::read_endpoint(dir);
      const auto a = unwritten.answer(20s);
      ASSERT_TRUE(a);
      EXPECT_TRUE(a->status == 503 && a->header("lorimet-not-run")) << a->status << " " << a->body;
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 503) << first->body;
    EXPECT_EQ(first->header("lorimet-not-run"), "stopping");
    EXPECT_EQ(first->body, "the daemon is stopping; nothing of this request was done\n");
    EXPECT_TRUE(!named_then || !named_then->port) << "the refusing daemon was still named";

    const auto half = half_written.answer(20s);
    ASSERT_TRUE(half);
    if (c.moved) {
      EXPECT_EQ(half->status, 500);
      EXPECT_EQ(half->body, fmt::format("the data directory {} was removed or replaced under this "
                                        "process; nothing more is written to it\n",
                                        dir.string()));
    } else {
      // Nothing this daemon ever wrote is where the next one reads.
      EXPECT_TRUE(half->status == 503 && half->header("lorimet-not-run")) << half->status;
    }
    ASSERT_EQ(d.exited(20s), 1) << d.err();
    const auto said = lines(d.err());
    const std::string why =
        c.moved ? fmt::format("lorimet: {} is no longer the lock file this daemon holds (the data "
                              "directory was removed or replaced): it publishes nothing more "
                              "there, refuses new requests and stops",
                              (dir / "lorimet.lock").string())
                : fmt::format("lorimet: {} was removed under this daemon: it takes no more writes, "
                              "refuses new requests and stops",
                              (dir / "lorimet.wal").string());
    EXPECT_NE(std::find(said.begin(), said.end(), why), said.end()) << d.err();
    if (c.moved) {
      // The moved directory holds the write made before the move was noticed, and no other.
      auto o = persist::Store::open(old, {});
      ASSERT_TRUE(o) << o.error().message();
      EXPECT_EQ((*o->db.get("main", "b"))->value.str(), "1");
      for (const char* k : {"a", "b2"}) EXPECT_FALSE(*o->db.get("main", k)) << k;
    }
    fs::remove_all(old);
    fs::remove_all(dir);
  }
}

// A fold whose sync of the directory after the new log's rename fails leaves the log refusing
// every write until the directory is opened again: the daemon withdraws its endpoint, refuses
// what reaches it unrun, says why and exits with status 1, so that the next call starts a
// daemon that opens the store anew. That one holds every acknowledged write and takes new ones.
TEST(Serve, ADaemonWhoseLogBrokeStopsSoThatTheNextOpensItAnew) {
  const auto dir = lorimet_test::fresh_test_dir("serve-broken");
  const std::string log = (dir / "lorimet.wal").string();
  int acknowledged = 0;
  {
    Daemon d(dir, {"--idle", "0", "--retention", "10", "--fsync", "never",
                   "--fail-fold-dir-sync", "1"});
    const auto e = d.serving(dir);
    ASSERT_TRUE(e) << d.err();
    // Puts until one is refused: past the retention window by the margin, a fold comes.
    std::optional<lorimet_test::Answer> refused;
    std::optional<persist::lock::Endpoint> named_then;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!refused && std::chrono::steady_clock::now() < until) {
      auto a = ask(*e, "POST", "/cli", fmt::format("put k{} {}", acknowledged, acknowledged));
      ASSERT_TRUE(a) << "no answer after " << acknowledged << " puts";
      if (a->status == 200) {
        ASSERT_EQ(a->body, "ok\n");
        ++acknowledged;
        continue;
      }
      named_then = persist::lock::read_endpoint(dir);
      refused = a;
    }
    ASSERT_TRUE(refused) << "no fold broke the log after " << acknowledged << " puts";
    EXPECT_GT(acknowledged, 1000);
    EXPECT_EQ(refused->status, 503) << refused->body;
    EXPECT_EQ(refused->header("lorimet-not-run"), "stopping");
    EXPECT_TRUE(!named_then || !named_then->port) << "the refusing daemon was still named";

    ASSERT_EQ(d.exited(20s), 1) << d.err();
    const auto said = lines(d.err());
    const std::string why = fmt::format(
        "lorimet: {} could not be made whole after a failed write (cannot flush the directory of "
        "{}: Input/output error (os error 5)): this daemon takes no more writes, refuses new "
        "requests and stops, so that the next call opens the data directory anew",
        log, log);
    EXPECT_NE(std::find(said.begin(), said.end(), why), said.end()) << d.err();
    EXPECT_EQ(said.back(), fmt::format("lorimet: the daemon stopped because a failed write left {} "
                                       "unable to take more writes",
                                       log));
    EXPECT_FALSE(persist::lock::owner(dir)) << "the lock is free";
  }
  Daemon next(dir, {"--idle", "0", "--retention", "10"});
  const auto e = next.serving(dir);
  ASSERT_TRUE(e) << next.err();
  EXPECT_EQ(ask(*e, "POST", "/cli", "put after 1")->body, "ok\n");
  ASSERT_TRUE(ask(*e, "POST", "/shutdown"));
  ASSERT_EQ(next.exited(20s), 0) << next.err();
  auto o = persist::Store::open(dir, {});
  ASSERT_TRUE(o) << o.error().message();
  for (int i = 0; i < acknowledged; ++i) {
    const auto got = o->db.get("main", fmt::format("k{}", i));
    ASSERT_TRUE(got && *got) << "acknowledged put k" << i << " is lost";
    EXPECT_EQ((*got)->value.str(), std::to_string(i));
  }
  EXPECT_FALSE(*o->db.get("main", fmt::format("k{}", acknowledged)));
  EXPECT_TRUE(*o->db.get("main", "after"));
}

TEST(Serve, TheEndpointNeverNamesAPortThatRefuses) {
  // From the stop on, the record is withdrawn before the listener closes: whenever the file
  // names the port, a connection to it is taken.
  const auto dir = lorimet_test::fresh_test_dir("serve-withdraw");
  for (int round = 0; round < 5; ++round) {
    Daemon d(dir, {"--idle", "0"});
    auto e = d.serving(dir);
    ASSERT_TRUE(e) << d.err();
    std::atomic<bool> done{false};
    std::atomic<int> looked{0};
    int refused_while_named = 0;
    std::thread prober([&] {
      while (!done) {
        auto now = persist::lock::read_endpoint(dir);
        if (!now || now->port != e->port) continue;
        RawHttp c(*e->port);
        ++looked;
        // Named before the connect began, so the port must still take it unless the record
        // changed meanwhile.
        if (!c.ok() && persist::lock::read_endpoint(dir) == now) ++refused_while_named;
      }
    });
    // The stop is asked for once the prober is connecting (a fixed pause was not enough on a
    // loaded machine: the stop could come before its first look).
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (looked == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    const bool stopped = ask(*e, "POST", "/shutdown").has_value();
    const auto exited = d.exited(20s);
    done = true;
    prober.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(exited, 0) << d.err();
    EXPECT_GT(looked.load(), 0);
    EXPECT_EQ(refused_while_named, 0) << "round " << round;
  }
}

TEST(Serve, ShutdownStopsEvenWhenTheClientHangsUpFirst) {
  const auto dir = lorimet_test::fresh_test_dir("serve-hangup");
  Daemon d(dir, {"--idle", "0"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  {
    RawHttp c(*e->port);
    ASSERT_TRUE(c.send(request(*e, "POST", "/shutdown")));
  }  // gone before the answer
  ASSERT_EQ(d.exited(20s), 0) << d.err();
  EXPECT_EQ(lines(d.err()).back(), "lorimet: daemon stopped (Asked)");
}

TEST(Serve, PortInUse) {
  const auto dir = lorimet_test::fresh_test_dir("serve");
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  Daemon d(dir, {"--port", std::to_string(port)});
  ASSERT_EQ(d.exited(20s), 1);
  EXPECT_EQ(lines(d.err()).back(),
            fmt::format("lorimet: cannot listen on 127.0.0.1:{}: Address already in use (os error 98)", port));
  EXPECT_FALSE(fs::exists(dir / "lorimet.endpoint"));
  ::close(s);
}

TEST(Serve, IdleStopAfterTheLastCountedRequestEvenWithAWatcher) {
  const auto dir = lorimet_test::fresh_test_dir("serve");
  // Idle for 4 s: the request below comes a second after the start's activity, far enough from
  // the deadline that a slow machine (a sanitizer build among other tests) still meets it first.
  Daemon d(dir, {"--idle", "4"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  RawHttp watcher(*e->port);
  ASSERT_TRUE(watcher.send(RawHttp::request("GET", "/events", *e->port, *e->read_token)));
  ASSERT_TRUE(watcher.answer());
  ASSERT_TRUE(watcher.next_chunk());
  // Views keep nothing alive; a refused /mcp is still activity.
  std::this_thread::sleep_for(1s);
  RawHttp wrong(*e->port);
  // The daemon's last activity lies between the request's sending and its answer's arrival;
  // the clock it reads counts whole milliseconds, so it may stop up to 1 ms before 4 s.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(wrong.send(RawHttp::request("POST", "/mcp", *e->port, "nope")));
  auto refused = wrong.answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The stream ends the moment the daemon stops: the open stream kept nothing alive (the
  // minute only catches a hang), and the refused request counted, so the stop comes no sooner
  // than the idle time after it was sent.
  EXPECT_EQ(watcher.next_chunk(60s), std::optional<std::string>(""));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_GE(std::chrono::duration<double>(stopped - sent).count(), 3.999);
  ASSERT_EQ(d.exited(20s), 0) << d.err();
  EXPECT_EQ(lines(d.err()).back(), "lorimet: daemon stopped (Idle)");
  EXPECT_FALSE(fs::exists(dir / "lorimet.endpoint"));
  EXPECT_FALSE(persist::lock::owner(dir));
}

TEST(Serve, RequestLongerThanTheIdleTimeoutFinishesFirst) {
  const auto dir = lorimet_test::fresh_test_dir("serve");
  Daemon d(dir, {"--idle", "1"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  // The request ends at least 2.5 s after it was sent, and its end is activity: the daemon
  // stops no sooner than the idle second after that (it counts whole milliseconds). Had only
  // its start counted, the stop would come as soon as the request ended. A slow machine only
  // makes the stop later.
  const auto sent = std::chrono::steady_clock::now();
  auto a = ask(*e, "POST", "/cli", "sleep 2500");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "slept\n");
  ASSERT_EQ(d.exited(60s), 0) << d.err();
  EXPECT_GE(std::chrono::duration<double>(d.exited_at() - sent).count(), 3.499)
      << "the end of a request is activity";
  EXPECT_EQ(lines(d.err()).back(), "lorimet: daemon stopped (Idle)");
}

// Sends the job `body` to a serving daemon and, once the job says it runs, asks the daemon to
// stop: the connection on which the job's answer comes.
std::unique_ptr<RawHttp> stop_during(const persist::lock::Endpoint& e, const std::string& body) {
  RawHttp watcher(*e.port);
  EXPECT_TRUE(watcher.send(request(e, "GET", "/events")));
  EXPECT_TRUE(watcher.answer());
  EXPECT_TRUE(watcher.next_chunk());
  auto slow = std::make_unique<RawHttp>(*e.port);
  EXPECT_TRUE(slow->send(request(e, "POST", "/cli", body)));
  const auto started = watcher.next_chunk();
  EXPECT_NE(started.value_or("").find(R"("key":"sleeping")"), std::string::npos)
      << started.value_or("(nothing)");
  EXPECT_TRUE(ask(e, "POST", "/shutdown"));
  return slow;
}

TEST(Serve, StoppingWaitsForRunningJobsAndSendsTheirAnswers) {
  const auto dir = lorimet_test::fresh_test_dir("serve");
  Daemon d(dir, {"--idle", "0"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  const auto slow = stop_during(*e, "sleep 800");
  auto a = slow->answer(20s);
  ASSERT_TRUE(a) << d.err();
  EXPECT_EQ(a->body, "slept\n");
  ASSERT_EQ(d.exited(20s), 0) << d.err();
  EXPECT_EQ(lines(d.err()).back(), "lorimet: daemon stopped (Asked)");
}

// A daemon held in its stop by a running job keeps its token in its record and loses the
// port; a stop asked then waits for it as for one it asked (it was once told "not a daemon").
// The job ends only once that stop has read the record, so the order does not hang on timing.
TEST(Serve, AStopWhileTheDaemonStopsWaitsForIt) {
  const auto dir = lorimet_test::fresh_test_dir("serve-stopping");
  const fs::path go = dir.string() + ".go";
  fs::remove(go);
  Daemon d(dir, {"--idle", "0"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  const auto slow = stop_during(*e, "wait " + go.string());
  // The deadlines below only turn a hang into a failure.
  std::optional<persist::lock::Endpoint> now = persist::lock::read_endpoint(dir);
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       (!now || now->port) && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms))
    now = persist::lock::read_endpoint(dir);
  ASSERT_TRUE(now && !now->port) << d.err();
  EXPECT_EQ(now->token, e->token);
  EXPECT_FALSE(now->read_token);
  // From here on only the stop reads the record: its first read lets the job end.
  const support::OwnedFd reads(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(reads);
  ASSERT_GE(::inotify_add_watch(reads.get(), dir.c_str(), IN_CLOSE_NOWRITE), 0);
  std::expected<std::string, std::string> said = std::unexpected("not run");
  std::thread stopper([&] { said = daemon::client::stop(dir); });
  bool read = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !read && std::chrono::steady_clock::now() < until;) {
    pollfd p{reads.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(reads.get(), events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(events + at);
      read = read || (ev->len > 0 && std::string(ev->name) == persist::lock::kEndpointFile);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  EXPECT_TRUE(read);
  lorimet_test::spit(go, "");
  stopper.join();
  fs::remove(go);
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, fmt::format("stopped the daemon (process {}) on {}", e->pid, dir.string()));
  auto a = slow->answer();
  ASSERT_TRUE(a) << d.err();
  EXPECT_EQ(a->body, "slept\n");
  ASSERT_EQ(d.exited(60s), 0) << d.err();
  EXPECT_EQ(lines(d.err()).back(), "lorimet: daemon stopped (Asked)");
}

TEST(Serve, SidecarThatIsNotJsonIsSetAside) {
  const auto dir = lorimet_test::fresh_test_dir("serve");
  lorimet_test::spit(dir / "lorimet-sidecar.json", "this is not json");
  Daemon d(dir, {"--idle", "0"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  auto a = ask(*e, "POST", "/cli", "put k v");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok\n");
  ASSERT_TRUE(ask(*e, "POST", "/shutdown"));
  ASSERT_EQ(d.exited(20s), 0) << d.err();
  const auto out = lines(d.err());
  ASSERT_EQ(out.size(), 3u) << d.err();
  EXPECT_TRUE(out[1].starts_with("lorimet: ")) << out[1];
  EXPECT_NE(out[1].find("was set aside as"), std::string::npos) << out[1];
  EXPECT_TRUE(fs::exists(dir / "lorimet-sidecar.json.unreadable"));
  EXPECT_EQ(out[2], "lorimet: daemon stopped (Asked)");
}

TEST(Serve, TerminationSignalsStopAndLoseNoAcknowledgedPut) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const auto dir = lorimet_test::fresh_test_dir("serve");
    int acknowledged = 0;
    {
      Daemon d(dir, {"--idle", "0", "--fsync", "interval"});
      auto e = d.serving(dir);
      ASSERT_TRUE(e) << d.err();
      RawHttp c(*e->port);
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(c.send(request(*e, "POST", "/cli", fmt::format("put k{} v{}", i, i))));
        auto a = c.answer(30s);
        ASSERT_TRUE(a);
        ASSERT_EQ(a->body, "ok\n");
        ++acknowledged;
      }
      ::kill(d.pid(), sig);
      ASSERT_EQ(d.exited(20s), 0) << strsignal(sig) << d.err();
      EXPECT_EQ(lines(d.err()).back(), "lorimet: daemon stopped (Asked)");
      EXPECT_EQ(d.out(), "handlers restored\n") << "the handlers from before serving are back";
      EXPECT_FALSE(fs::exists(dir / "lorimet.endpoint"));
    }
    auto opened = persist::Store::open(dir, {});
    ASSERT_TRUE(opened) << opened.error().message();
    for (int i = 0; i < acknowledged; ++i)
      EXPECT_TRUE(opened->db.get("main", fmt::format("k{}", i))) << strsignal(sig) << " k" << i;
  }
}

// CPU time (user + system) of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto fields = stat.substr(stat.rfind(')') + 2);
  std::istringstream f(fields);
  std::string x;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    f >> x;
    if (i == 14) utime = std::stol(x);
    if (i == 15) stime = std::stol(x);
  }
  return utime + stime;
}

// A field of /proc/PID/status in KiB ("VmHWM", the peak resident set), or -1.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

TEST(Serve, UnauthenticatedBodiesAreRefusedWithoutBeingRead) {
  const auto dir = lorimet_test::fresh_test_dir("serve");
  Daemon d(dir, {"--idle", "0"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  ASSERT_TRUE(ask(*e, "POST", "/cli", "put warm v"));
  const long before = status_kib(d.pid(), "VmHWM");
  ASSERT_GT(before, 0);

  constexpr int kClients = 24;
  const std::string chunk(1u << 20, 'x');
  std::vector<int> status(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      RawHttp c(*e->port);
      if (!c.send(fmt::format("POST /cli HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n",
                              *e->port, 60u << 20)))
        return;
      // The whole body goes out behind the head, as a client that does not wait would send it.
      std::thread body([&] {
        for (int m = 0; m < 60 && c.send(chunk); ++m) {
        }
      });
      // The refusal does not wait for the body (the peak memory below shows it unread); the
      // minute only catches a hang.
      auto a = c.answer(60s);
      if (a) status[i] = a->status;
      body.join();
    });
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(status[i], 401) << "client " << i;
  const long grown = status_kib(d.pid(), "VmHWM") - before;
  EXPECT_LT(grown, 64 * 1024) << "KiB";
  RecordProperty("peak_rss_growth_kib", std::to_string(grown));
  std::cout << "peak RSS grew by " << grown << " KiB (from " << before << " KiB)\n";
  auto a = ask(*e, "POST", "/cli", "put after v");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok\n");
  ASSERT_TRUE(ask(*e, "POST", "/shutdown"));
  EXPECT_EQ(d.exited(20s), 0) << d.err();
}

TEST(Serve, OutOfDescriptorsPausesAcceptingAndRecovers) {
#if LORIMET_TEST_SANITIZED
  // The sanitizer runtimes open descriptors of their own to check a pointer (UBSan's type check
  // probes memory through a pipe); with none left they report false errors.
  GTEST_SKIP() << "not under sanitizers";
#endif
  const auto dir = lorimet_test::fresh_test_dir("serve");
  Daemon d(dir, {"--idle", "0", "--nofile", "48"});
  auto e = d.serving(dir);
  ASSERT_TRUE(e) << d.err();
  std::vector<std::unique_ptr<RawHttp>> held;
  for (int i = 0; i < 80; ++i) held.push_back(std::make_unique<RawHttp>(*e->port));
  // Let the daemon hit the limit, then measure it while saturated.
  std::this_thread::sleep_for(300ms);
  const long ticks_per_s = ::sysconf(_SC_CLK_TCK);
  const long before = cpu_ticks(d.pid());
  std::this_thread::sleep_for(2s);
  const double cpu = static_cast<double>(cpu_ticks(d.pid()) - before) / ticks_per_s / 2.0;
  EXPECT_LT(cpu, 0.10) << "accepting must pause, not spin";
  held.clear();
  auto a = ask(*e, "POST", "/cli", "put after v");
  ASSERT_TRUE(a) << "serving resumes\n" << d.err();
  EXPECT_EQ(a->body, "ok\n");
  ASSERT_TRUE(ask(*e, "POST", "/shutdown"));
  EXPECT_EQ(d.exited(20s), 0) << d.err();
}

}  // namespace
