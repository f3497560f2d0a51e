// The doctor's findings on a test's own machine (HOME, LORIMET_HOME and the XDG folders in the
// test's folder, a PATH holding only fake client programs): every client as gathering sees it,
// the status word and the registration rule, where memory would be kept and who holds it, and
// the autopilot facts inside and outside a repository.
#include "app/doctor/facts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/registry/registry.hpp"
#include "app/persist/lock.hpp"
#include "tests/clients/init/private_home.hpp"
#include "tests/common/child_process.hpp"
#include "tests/common/pin_policy.hpp"
#include "tests/common/scoped_env.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::doctor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clients::AnotherCopy;
using clients::Asked;
using clients::NotChecked;
using clients::NotRegistered;
using clients::Read;
using clients::Registered;
using clients::Unknown;
using testing::ScopedEnv;

const auto* const kPinPolicy = ::testing::AddGlobalTestEnvironment(
    new guards_test::PinPolicy("/nonexistent/lorimet-doctor-test/policy.toml"));

const launch::Launch kLaunch{"/usr/bin/lorimet", {}};

class DoctorFacts : public lorimet_test::PrivateHome {
 protected:
  const ClientReport& find(const std::vector<ClientReport>& all, std::string_view id) {
    for (const ClientReport& c : all)
      if (c.id == id) return c;
    ADD_FAILURE() << "no client " << id;
    return all.front();
  }
  ScopedEnv data_env_{"LORIMET_DATA_DIR", std::nullopt};
};

// Without a home directory nothing is asked or read: every client is unknown for that reason,
// not installed, without paths, and none needs registration, even with its program on PATH.
TEST_F(DoctorFacts, NoHomeDirectory) {
  const fs::path marker = dir_ / "asked";
  program("claude", "touch '" + marker.native() + "'; echo 'lorimet: /usr/bin/lorimet mcp'");
  ScopedEnv no_home("LORIMET_HOME", "");
  ASSERT_FALSE(registry::home_dir().has_value());
  const auto all = gather(registry::home_dir(), kLaunch);
  ASSERT_EQ(all.size(), registry::all().size());
  for (const ClientReport& c : all) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.registration, clients::Registration(Unknown{"no home directory"}));
    EXPECT_EQ(c.checked, clients::Checked(NotChecked{}));
    EXPECT_FALSE(c.installed);
    EXPECT_FALSE(c.user_config.has_value());
    EXPECT_FALSE(c.project_config.has_value());
    EXPECT_EQ(status_word(c), "not installed");
    EXPECT_FALSE(needs_registration(c));
  }
  EXPECT_TRUE(find(all, "claude-code").command_on_path);
  EXPECT_FALSE(fs::exists(marker));
}

// One machine with a client in each state, read back in registry order with the registry's own
// fields copied.
TEST_F(DoctorFacts, EveryClientAsGatheringSeesIt) {
  program("claude", "[ \"$*\" = 'mcp get lorimet' ] && echo 'lorimet: /usr/bin/lorimet mcp'");
  program("codex", "echo 'lorimet  /elsewhere/bin/lorimet mcp'");
  // A program that would not answer for ten minutes: its report says the one-second limit
  // ended the question, and the program is ended with it (the wait only catches a hang).
  const fs::path gemini_pid = home() / ".gemini-pid";
  program("gemini", fmt::format("echo $$ > '{}'; exec /bin/sleep 600", gemini_pid.string()));
  file(home() / ".cursor/mcp.json", "{\"mcpServers\": ");
  fs::create_directories(home() / ".kiro");

  const auto all = gather(home().native(), kLaunch, 1s);
  // (A program ended before it could write its id has nothing left to end.)
  if (fs::exists(gemini_pid) && !lorimet_test::slurp(gemini_pid).empty()) {
    EXPECT_TRUE(lorimet_test::process_ends(std::stoi(lorimet_test::slurp(gemini_pid)), 60s));
  }

  const auto registry = registry::all();
  ASSERT_EQ(all.size(), registry.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(registry[i].id);
    EXPECT_EQ(all[i].id, registry[i].id);
    EXPECT_EQ(all[i].display, registry[i].display);
    EXPECT_EQ(all[i].docs, registry[i].docs);
    EXPECT_EQ(all[i].verified, registry[i].verified);
    EXPECT_EQ(all[i].unverified, registry[i].unverified);
    EXPECT_EQ(all[i].command.has_value(), registry[i].cli.has_value());
  }

  struct Row {
    std::string id;
    clients::Registration registration;
    clients::Checked checked;
    bool installed;
    std::string_view word;
    bool needs;
  };
  const std::string home_text = home().native();
  const std::vector<Row> rows = {
      {"claude-code", Registered{}, Asked{"claude mcp get lorimet"}, true, "registered", false},
      {"codex", AnotherCopy{"/elsewhere/bin/lorimet"}, Asked{"codex mcp list"}, true,
       "registered, but not to this Lorimet", true},
      {"gemini-cli", Unknown{"`gemini mcp list` did not answer within 1 second"},
       Asked{"gemini mcp list"}, true, "unknown", false},
      {"cursor", Unknown{""}, Read{home_text + "/.cursor/mcp.json"}, true, "unknown", false},
      {"kiro", NotRegistered{}, Read{home_text + "/.kiro/settings/mcp.json"}, true,
       "not registered", true},
      {"grok", NotRegistered{}, Read{home_text + "/.grok/config.toml"}, false, "not installed",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const ClientReport& c = find(all, row.id);
    if (const auto* unknown = std::get_if<Unknown>(&row.registration); unknown && unknown->reason.empty())
      EXPECT_TRUE(std::holds_alternative<Unknown>(c.registration));  // the reader's own words
    else
      EXPECT_EQ(c.registration, row.registration);
    EXPECT_EQ(c.checked, row.checked);
    EXPECT_EQ(c.installed, row.installed);
    EXPECT_EQ(status_word(c), row.word);
    EXPECT_EQ(needs_registration(c), row.needs);
  }

  // The command and where the configuration lives.
  const ClientReport& cursor = find(all, "cursor");
  EXPECT_FALSE(cursor.command.has_value());
  EXPECT_EQ(cursor.user_config, home_text + "/.cursor/mcp.json");
  EXPECT_EQ(cursor.project_config, ".cursor/mcp.json");
  const ClientReport& grok = find(all, "grok");
  EXPECT_EQ(grok.command, "grok");
  EXPECT_FALSE(grok.command_on_path);
  EXPECT_TRUE(find(all, "codex").command_on_path);
  EXPECT_FALSE(find(all, "windsurf").project_config.has_value());
  // The client whose user file Lorimet does not read has no user path.
  EXPECT_FALSE(find(all, "claude-code").user_config.has_value());
  EXPECT_EQ(find(all, "claude-code").project_config, ".mcp.json");
}

// The word every text shows and the rule behind the closing line, over every answer.
TEST(DoctorStatus, WordsAndTheRegistrationRule) {
  struct Row {
    clients::Registration registration;
    bool installed;
    std::string_view word;
    bool needs;
  };
  const std::vector<Row> rows = {
      {Registered{}, true, "registered", false},
      {Registered{}, false, "registered", false},
      {AnotherCopy{"/x/lorimet"}, true, "registered, but not to this Lorimet", true},
      {AnotherCopy{}, false, "registered, but not to this Lorimet", false},
      {clients::SwitchedOff{}, true, "registered, but switched off", true},
      {clients::SwitchedOff{}, false, "registered, but switched off", false},
      {NotRegistered{}, true, "not registered", true},
      {NotRegistered{}, false, "not installed", false},
      {Unknown{"why"}, true, "unknown", false},
      {Unknown{"why"}, false, "not installed", false},
  };
  for (const Row& row : rows) {
    ClientReport c;
    c.registration = row.registration;
    c.installed = row.installed;
    SCOPED_TRACE(std::string(row.word) + (row.installed ? ", installed" : ""));
    EXPECT_EQ(status_word(c), row.word);
    EXPECT_EQ(needs_registration(c), row.needs);
  }
}

// Where memory would be kept, and its holder only when another process holds the lock and its
// endpoint reads.
TEST_F(DoctorFacts, Storage) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  ScopedEnv data_dir("LORIMET_DATA_DIR", data.native());

  // A free lock with a left-over endpoint: the probe removes it.
  lorimet_test::spit(data / "lorimet.lock", "");
  lorimet_test::spit(data / "lorimet.endpoint", persist::lock::Endpoint::for_this_process().render());
  Storage s = storage();
  EXPECT_EQ(s.dir, data);
  EXPECT_EQ(s.origin, persist::datadir::Source::Environment);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_FALSE(s.owner.has_value());
  EXPECT_FALSE(fs::exists(data / "lorimet.endpoint"));

  {
    // Held (a lock is per open file, so this process's own probe finds it taken), with an
    // endpoint that is missing, then broken, then whole.
    auto lock = persist::lock::DirLock::acquire(data);
    ASSERT_TRUE(lock) << lock.error().message();
    fs::remove(data / "lorimet.endpoint");
    EXPECT_FALSE(storage().owner.has_value());
    lorimet_test::spit(data / "lorimet.endpoint", "{\"pid\": ");
    EXPECT_FALSE(storage().owner.has_value());
    persist::lock::Endpoint e = persist::lock::Endpoint::for_this_process();
    e.port = 4711;
    ASSERT_TRUE(lock->publish(e));
    EXPECT_EQ(storage().owner, e);
  }

  // The project's own directory, then none at all.
  ScopedEnv unset("LORIMET_DATA_DIR", std::nullopt);
  fs::create_directories(work() / ".lorimet");
  s = storage();
  EXPECT_EQ(s.origin, persist::datadir::Source::Project);
  fs::remove(work() / ".lorimet");
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  s = storage();
  EXPECT_FALSE(s.dir.has_value());
  EXPECT_FALSE(s.origin.has_value());
  EXPECT_FALSE(s.owner.has_value());
  ASSERT_TRUE(s.error.has_value());
  EXPECT_FALSE(s.error->empty());
}

// --data-dir names the directory the report is about, over LORIMET_DATA_DIR.
TEST_F(DoctorFacts, StorageOfTheDirectoryGivenWithDataDir) {
  const fs::path data = dir_ / "data";
  const fs::path other = dir_ / "other";
  ScopedEnv data_dir("LORIMET_DATA_DIR", data.native());
  EXPECT_EQ(storage().dir, data);
  EXPECT_EQ(storage(other).dir, other);
}

// What stops `lorimet init` from writing a settings file is said as what to mend by hand; a
// file that can be written, or none yet, stops nothing.
TEST_F(DoctorFacts, SettingsFilesInitCannotWrite) {
  const fs::path plain = dir_ / "plain.json";
  lorimet_test::spit(plain, "{}");
  EXPECT_EQ(write_blocked(plain), std::nullopt);
  EXPECT_EQ(write_blocked(dir_ / "missing.json"), std::nullopt);

  const fs::path dangling = dir_ / "dangling.json";
  fs::create_symlink(dir_ / "gone" / "settings.json", dangling);
  EXPECT_EQ(write_blocked(dangling),
            "it is a link to " + (dir_ / "gone" / "settings.json").string() +
                ", which cannot be reached (No such file or directory (os error 2)): create that "
                "file, or replace the link with a file");

  const fs::path frozen = dir_ / "frozen.json";
  lorimet_test::spit(frozen, "{}");
  const std::string chattr = "chattr +i '" + frozen.string() + "' 2>/dev/null";
  if (std::system(chattr.c_str()) != 0) GTEST_SKIP() << "no immutable flag on this file system";
  const auto blocked = write_blocked(frozen);
  EXPECT_EQ(std::system(("chattr -i '" + frozen.string() + "'").c_str()), 0);
  EXPECT_EQ(blocked,
            "it cannot be written (Operation not permitted (os error 1)): make it writable "
            "(`chmod u+w`, or `chattr -i` as root for an immutable file)");
}

// The autopilot facts are the status report of the repository around the working directory.
TEST_F(DoctorFacts, AutopilotOnlyInsideARepository) {
  EXPECT_FALSE(autopilot().has_value());
  fs::create_directories(work() / ".git");
  fs::create_directories(work() / "src/deep");
  fs::current_path(work() / "src/deep");
  const auto report = autopilot();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->root, work());
  EXPECT_FALSE(report->daemon.has_value());
}

}  // namespace
}  // namespace lorimet::doctor
