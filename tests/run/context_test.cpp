/*
 * Tests the helpers that set up a run from the working directory: path normalising, output error
 * text, the session namespace and project root, the local context, loading a plan into a `plan
 * write` command, opening the database, reading a plan file, and finding or starting the daemon.
 * The `InProject` fixture makes a temporary directory holding `.git` and moves the process into
 * it, so every helper that looks for the project from the working directory finds that directory.
 * `TearDown` moves back before deleting it. The daemon tests start `fake_daemon_driver` through
 * `LORIMET_LAUNCH`, capture standard error through a pipe or a pseudo-terminal, and stop the
 * daemon themselves at the end.
 */
#include "app/run/context.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/scoped_env.hpp"

#include <cstdlib>
#include <thread>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/daemon/client/lifecycle.hpp"
#include "core/db.hpp"

namespace lorimet::run {
namespace {

namespace fs = std::filesystem;

// Wraps text as a byte value, the form `db.put` takes.
lorimet::core::entry::Value text(std::string s) {
  lorimet::core::entry::Value v;
  v.value = lorimet::core::entry::Bytes(std::move(s));
  return v;
}

using lorimet::testing::ScopedEnv;

// Runs the test from a fresh project directory (with .git) and goes back afterwards.
class InProject : public ::testing::Test {
 protected:
  // `mkdtemp` fills in the X's in place, so the buffer must be writable; `.git` marks the
  // directory as the project root.
  void SetUp() override {
    char tmpl[] = "/tmp/lorimet-run-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directory(dir_ / ".git");
    old_ = fs::current_path();
    // The working directory belongs to the whole process; `TearDown` moves back before deleting
    // the directory, or later tests would start from a removed path.
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path dir_, old_;
};

// Works on the text alone: `..` removes the part before it and cannot climb above the root, `.`
// and a trailing slash disappear, and the disk is never read.
TEST(Lexical, Table) {
  EXPECT_EQ(lexical("/a/b/../c/./d"), fs::path("/a/c/d"));
  EXPECT_EQ(lexical("/../x"), fs::path("/x"));
  EXPECT_EQ(lexical("/a/../../.."), fs::path("/"));
  EXPECT_EQ(lexical("/a/b/"), fs::path("/a/b"));
}

TEST(IoErr, Text) { EXPECT_EQ(io_err("Broken pipe (os error 32)"), "cannot write output: Broken pipe (os error 32)"); }

TEST_F(InProject, NamespaceAndRootFromARemovedDirectory) {
  {
    // A value that is not valid UTF-8 is treated as unset, so the namespace comes from the
    // repository.
    ScopedEnv ns("LORIMET_NAMESPACE", "\xff\xfe");
    auto n = session_namespace(std::nullopt);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->source, persist::namespace_::Source::Repository);  // as if unset
  }
  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  // Removing the current directory makes reading the working directory fail; `session_namespace`
  // reports it and `project_root` falls back to an empty path.
  fs::remove(dir_ / "gone");
  auto n = session_namespace(std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "cannot read the working directory: No such file or directory (os error 2)");
  EXPECT_EQ(project_root(), fs::path());
}

TEST_F(InProject, LocalContext) {
  const exec::Context here = local_context();
  EXPECT_EQ(here.namespace_, session_namespace(std::nullopt)->name);
  EXPECT_EQ(here.project_root, dir_);
  EXPECT_FALSE(here.writer);
  ASSERT_TRUE(here.shared);
  // Each call makes a new shared state, so two contexts never share one by accident.
  EXPECT_NE(local_context().shared, here.shared);  // a fresh shared state each time

  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  fs::remove(dir_ / "gone");
  const exec::Context lost = local_context();
  // The local context does not fail here; it falls back to the "default" namespace and an empty
  // root.
  EXPECT_EQ(lost.namespace_, "default");
  EXPECT_EQ(lost.project_root, fs::path());
}

TEST_F(InProject, PrepareHere) {
  using cli::Command;
  // Starts with three tasks and a stale plan file name, so the test can see that `prepare_here`
  // replaces both with what the file gives.
  auto plan_write = [](std::optional<std::string> file) {
    Command::Plan plan;
    cli::PlanAction::Write write;
    write.file = std::move(file);
    write.tasks = std::vector<board::plans::PlanTask>(3);  // carried in: replaced by the file's
    write.plan_file = "stale.toml";
    plan.action = write;
    return Command{plan};
  };
  auto write_of = [](Command& c) {
    return c.get_if<Command::Plan>()->action.get_if<cli::PlanAction::Write>();
  };

  // With no file named, the plan is read from lorimet-plan.toml at the project root.
  write(dir_ / "lorimet-plan.toml", "[[task]]\nid = \"a\"\ntitle = \"A\"\n");
  Command c = plan_write(std::nullopt);
  ASSERT_TRUE(prepare_here(c));
  ASSERT_TRUE(write_of(c)->tasks);
  ASSERT_EQ(write_of(c)->tasks->size(), 1u);
  EXPECT_EQ(write_of(c)->tasks->front().id, "a");
  EXPECT_EQ(write_of(c)->plan_file, "lorimet-plan.toml");

  write(dir_ / "sub" / "p.toml", "[[task]]\nid = \"b\"\ntitle = \"B\"\n");
  fs::current_path(dir_ / "sub");
  Command nested = plan_write("p.toml");
  ASSERT_TRUE(prepare_here(nested));
  // The name is taken relative to the working directory (sub) and stored relative to the project
  // root.
  EXPECT_EQ(write_of(nested)->plan_file, "sub/p.toml");
  fs::current_path(dir_);

  char tmpl[] = "/tmp/lorimet-outside-XXXXXX";
  const fs::path outside = ::mkdtemp(tmpl);
  write(outside / "p.toml", "[[task]]\nid = \"c\"\ntitle = \"C\"\n");
  Command far = plan_write((outside / "p.toml").string());
  ASSERT_TRUE(prepare_here(far));
  EXPECT_EQ(write_of(far)->tasks->size(), 1u);
  // A plan outside the project is still loaded, but no plan file name is recorded for it.
  EXPECT_FALSE(write_of(far)->plan_file);  // none outside the project
  fs::remove_all(outside);

  // A failure leaves the command as it was.
  const Command missing = plan_write("missing.toml");
  Command tried = missing;
  auto failed = prepare_here(tried);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot read ")) << failed.error();
  // `tried` is a copy, so comparing it with `missing` shows that the failed read changed nothing.
  EXPECT_EQ(tried, missing);

  // Every other command passes unchanged, `plan show` too.
  Command::Plan show;
  show.action = cli::PlanAction::Show{};
  for (const Command& other : {Command{Command::Get{"k"}}, Command{show}}) {
    Command copy = other;
    ASSERT_TRUE(prepare_here(copy));
    EXPECT_EQ(copy, other);
  }
}

TEST_F(InProject, OpenDatabase) {
  cli::PersistArgs eph;
  eph.ephemeral = true;
  eph.data_dir = (dir_ / "never").string();
  // A budget of 300 bytes and three values of 100 bytes each: all three puts succeed, two keys are
  // listed, and the task key can still be read.
  eph.memory_budget = 300;
  auto m = open_database(eph);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->description, "in memory only; nothing will be kept");
  EXPECT_FALSE(m->store);
  EXPECT_FALSE(fs::exists(dir_ / "never"));
  // The budget holds in memory too, tasks and handoff notes aside.
  ASSERT_TRUE(m->db.put("main", "a", text(std::string(100, 'x'))));
  ASSERT_TRUE(m->db.put("main", "web:task:1", text(std::string(100, 'x'))));
  ASSERT_TRUE(m->db.put("main", "b", text(std::string(100, 'x'))));
  EXPECT_EQ(m->db.list("main", "", std::nullopt)->size(), 2u);
  EXPECT_TRUE(*m->db.get("main", "web:task:1"));
  // A half-life of 0 is refused; 1000 restores a valid value for the cases after it.
  eph.half_life = 0;
  EXPECT_EQ(open_database(eph).error(),
            "the half-life must be a finite number of at least 0.001 commits, got 0");
  eph.half_life = 1000;

  cli::PersistArgs args;
  args.data_dir = (dir_ / "data").string();
  {
    auto o = open_database(args);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->description, "data directory " + (dir_ / "data").string());
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(o->db.put("main", fmt::format("k{}", i), text("v")));
  }
  {
    auto o = open_database(args);
    ASSERT_TRUE(o) << o.error();
    // The second open replays the 12 puts of the first from the log, because no snapshot was
    // written.
    EXPECT_EQ(o->description, "data directory " + (dir_ / "data").string() +
                                  "; recovered 0 change(s) from the snapshot and 12 from the log");
    args.fsync = "ALWAYS";
    // The store is still held open by `o`, so a second open fails on the directory's lock.
    auto held = open_database(args);
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().find("in use by process"), std::string::npos) << held.error();
  }
  args.fsync = "sometimes";
  auto bad = open_database(args);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown fsync policy `sometimes`");
  // A torn tail is reported even when nothing else was recovered.
  args.fsync = "always";
  args.data_dir = (dir_ / "torn").string();
  { ASSERT_TRUE(open_database(args)); }
  {
    std::ofstream log(dir_ / "torn" / "lorimet.wal", std::ios::app | std::ios::binary);
    log << std::string("\x05\x00\x00", 3);
  }
  auto torn = open_database(args);
  ASSERT_TRUE(torn) << torn.error();
  EXPECT_TRUE(torn->description.starts_with("data directory " + (dir_ / "torn").string() +
                                            "; discarded an incomplete final record ("))
      << torn->description;
  // Damage is not called a torn tail: what was set aside and where is said instead.
  args.data_dir = (dir_ / "damaged").string();
  std::uint64_t second = 0;
  {
    auto o = open_database(args);
    ASSERT_TRUE(o) << o.error();
    for (int i = 0; i < 4; ++i) {
      // Before the second put, the log's size is where the second record will begin.
      if (i == 1) second = std::filesystem::file_size(dir_ / "damaged" / "lorimet.wal");
      ASSERT_TRUE(o->db.put("main", fmt::format("k{}", i), text("v")));
    }
  }
  {
    std::fstream log(dir_ / "damaged" / "lorimet.wal", std::ios::in | std::ios::out | std::ios::binary);
    // Changing a byte 20 bytes into the second record breaks its checksum. The first record is
    // replayed, and the damaged record plus the two after it (3, and size - second bytes) are
    // moved to lorimet.wal.cut-<offset>.
    log.seekp(static_cast<std::streamoff>(second + 20));
    log.put('#');
  }
  const std::uint64_t size = std::filesystem::file_size(dir_ / "damaged" / "lorimet.wal");
  auto damaged = open_database(args);
  ASSERT_TRUE(damaged) << damaged.error();
  const std::string copy = (dir_ / "damaged" / fmt::format("lorimet.wal.cut-{}", second)).string();
  EXPECT_EQ(damaged->description,
            fmt::format("data directory {}; recovered 0 change(s) from the snapshot and 1 from the "
                        "log; the log is damaged (the record at offset {} does not match its "
                        "checksum): 3 records ({} bytes) cut off the log at offset {} were set "
                        "aside in {} and not replayed: the first is damaged, and 2 whole "
                        "record(s) follow it",
                        (dir_ / "damaged").string(), second, size - second, second, copy));

  // A store folded with one retention, opened with another, says so; its refusals name the
  // retention the history was folded with.
  args.data_dir = (dir_ / "folded").string();
  args.retention = 5;
  {
    auto o = open_database(args);
    ASSERT_TRUE(o) << o.error();
    // Twelve versions of one key, folded with retention 5, so the earliest versions are no longer
    // kept.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(o->db.put("main", "k", text(std::to_string(i))));
    ASSERT_TRUE(o->store->fold(o->db));
  }
  // Reopened with the same retention (nothing is said), a larger one, and 0; the last two add a
  // note about the retention the history was folded with.
  for (const std::uint64_t retention : {std::uint64_t{5}, std::uint64_t{10000}, std::uint64_t{0}}) {
    args.retention = retention;
    auto o = open_database(args);
    ASSERT_TRUE(o) << o.error();
    const std::string said = "; the history was folded with retention 5, and ";
    if (retention == 5) {
      EXPECT_EQ(o->description.find(said), std::string::npos) << o->description;
    } else {
      EXPECT_TRUE(o->description.ends_with(said + (retention == 0 ? std::string("this store folds no more")
                                                                   : "folds from now on keep 10000")))
          << o->description;
    }
    // Version 1 was folded away, and the refusal names retention 5, the one the history was folded
    // with, not the one the store was opened with.
    auto at = o->db.at("main", 1);
    ASSERT_FALSE(at);
    EXPECT_TRUE(at.error().to_string().ends_with("(retention 5)")) << at.error();
  }
}

TEST_F(InProject, ReadPlan) {
  // No plan file at the root.
  auto none = read_plan(std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cannot read " + (dir_ / "lorimet-plan.toml").string() +
                              ": No such file or directory (os error 2); write one, or start "
                              "from a template with `lorimet plan new --template <name>`");
  auto named = read_plan(fs::path("missing.toml"), std::nullopt);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(),
            "cannot read " + (dir_ / "missing.toml").string() + ": No such file or directory (os error 2)");

  write(dir_ / "plan.toml", "[[task]]\nid = \"a\"\ntitle = \"A\"\n");
  // `sub` does not exist; the path is resolved on its text, so it still reaches plan.toml.
  auto sub = read_plan(fs::path("sub/../plan.toml"), std::nullopt);
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(sub->shown, "plan.toml");
  EXPECT_EQ(sub->relative, "plan.toml");
  ASSERT_EQ(sub->tasks.size(), 1u);

  // A credential wins over a parse error; allowed, the parse error shows.
  const std::string key = "AKIA" "IOSFODNN7EXAMPLE";
  // The title trips the credential check and `what` is an unknown field: the refusal names the
  // file and never repeats the matched text.
  write(dir_ / "bad.toml", "[[task]]\nid = \"a\"\ntitle = \"" + key + "\"\nwhat = 1\n");
  auto refused = read_plan(fs::path("bad.toml"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("plan file bad.toml"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find(key), std::string::npos);
  // The second argument names a rule to allow; an unknown rule name is reported back in the error.
  auto unknown_rule = read_plan(fs::path("bad.toml"), std::string("no-such-rule"));
  ASSERT_FALSE(unknown_rule);
  EXPECT_NE(unknown_rule.error().find("no-such-rule"), std::string::npos) << unknown_rule.error();

  // Outside the project: fine without acceptance commands, refused with one.
  char tmpl[] = "/tmp/lorimet-outside-XXXXXX";
  const fs::path outside = ::mkdtemp(tmpl);
  write(outside / "p.toml", "[[task]]\nid = \"a\"\ntitle = \"A\"\n");
  auto out = read_plan(outside / "p.toml", std::nullopt);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->shown, (outside / "p.toml").string());
  // Outside the project there is no relative path, and the full path is shown.
  EXPECT_FALSE(out->relative);
  write(outside / "q.toml", "[[task]]\nid = \"a\"\ntitle = \"A\"\naccept = \"make test\"\n");
  auto acc = read_plan(outside / "q.toml", std::nullopt);
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error(), (outside / "q.toml").string() + " is outside this project (" +
                             dir_.string() +
                             "), and it has acceptance commands, which run only from a plan file "
                             "in the project; move it inside");
  fs::remove_all(outside);
}

TEST_F(InProject, DaemonFor) {
  const fs::path driver = fs::path(LORIMET_BINARY_DIR) / "tests" / "fake_daemon_driver";
  // The command to launch, as a JSON array: the fake driver and the mode it plays.
  ScopedEnv launch("LORIMET_LAUNCH", fmt::format(R"(["{}","port-later"])", driver.string()));
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  // Standard error is a pipe here: the message is one plain line.
  int fds[2];
  // A pipe is not a terminal, so the progress message comes as one plain line with no animation.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  auto e = daemon_for(data, style::ColorChoice::Auto);
  // The second call finds the daemon the first one started, prints nothing, and reports the same
  // pid.
  auto again = daemon_for(data, style::ColorChoice::Auto);  // usable: nothing printed
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  std::string err;
  char buf[512];
  // Reads until end of file, which comes only because both write ends (stderr and fds[1]) were
  // closed above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->port);  // published a second after taking the directory, and waited for
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pid, e->pid);
  EXPECT_EQ(err, "lorimet: starting the Lorimet daemon and reading the store\n");
  // Stops the daemon so no process outlives the test's directory.
  EXPECT_TRUE(daemon::client::stop(data));
}

// Standard error pointed at a pseudo-terminal while `body` runs; what reached it.
template <class F>
std::string stderr_on_pty(F&& body) {
  // The slave end becomes standard error, so the code under test sees a terminal; the test reads
  // what was written from the master end.
  int master = -1, slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int saved = ::dup(2);
  ::dup2(slave, 2);
  std::string seen;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    char buf[4096];
    while (true) {
      pollfd p{master, POLLIN, 0};
      // Polls every 50 ms; the loop ends only on a poll that times out after `done` is set, so
      // output still queued is read first.
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      } else if (done) {
        break;
      }
    }
  });
  body();
  ::dup2(saved, 2);
  ::close(saved);
  // Set only after standard error is restored, so nothing written by `body` is missed.
  done = true;
  reader.join();
  ::close(slave);
  ::close(master);
  return seen;
}

TEST_F(InProject, DaemonForOnATerminalAndAgainstAnotherVersion) {
  const fs::path driver = fs::path(LORIMET_BINARY_DIR) / "tests" / "fake_daemon_driver";
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  {
    // In slow-start mode the daemon takes long enough that the three-second waiting message
    // appears.
    ScopedEnv launch("LORIMET_LAUNCH", fmt::format(R"(["{}","slow-start"])", driver.string()));
    std::expected<persist::lock::Endpoint, std::string> e = std::unexpected(std::string());
    const std::string seen =
        stderr_on_pty([&] { e = daemon_for(data, style::ColorChoice::Always); });
    ASSERT_TRUE(e) << e.error();
    // The animated line shows the first message, then after three seconds the waiting one, and
    // is cleared when the daemon serves.
    EXPECT_NE(seen.find("starting the Lorimet daemon and reading the store"), std::string::npos);
    EXPECT_NE(seen.find("still starting the Lorimet daemon (3s so far); a first start can take a "
                        "while as the system checks a new program and the store is read"),
              std::string::npos);
    ASSERT_GE(seen.size(), 5u);
    // The last bytes are a carriage return and the erase-line sequence, which leave the terminal
    // line blank.
    EXPECT_EQ(seen.substr(seen.size() - 5), "\r\x1b[2K");
    EXPECT_TRUE(daemon::client::stop(data));
  }
  {
    ScopedEnv launch("LORIMET_LAUNCH", fmt::format(R"(["{}","serve"])", driver.string()));
    // The driver reports 0.2.9, so the running daemon does not match this build and `daemon_for`
    // refuses instead of using it.
    ScopedEnv version("FAKE_VERSION", "0.2.9");
    auto other = daemon_for(data, style::ColorChoice::Never);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().starts_with("a Lorimet daemon from version 0.2.9 already owns " +
                                          data.string() + ", and this is version 0.3.0.\n"))
        << other.error();
    EXPECT_TRUE(daemon::client::stop(data));
  }
}

}  // namespace
}  // namespace lorimet::run
