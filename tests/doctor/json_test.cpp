// The doctor's JSON form over facts given by hand: the whole object against a golden file (key
// order included), and the values that stand for missing facts.
#include "app/doctor/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/doctor/texts.hpp"
#include "support/json_read.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::doctor {
namespace {

namespace fs = std::filesystem;
using persist::datadir::Source;
using persist::lock::Endpoint;
using support::json::Value;

// The same twelve characters serve as this installation's build and as the daemon's page build in
// `machine()`, so the two match. The "another build" case swaps the daemon's value to make
// `page_build_matches` false.
constexpr std::string_view kBuild = "0123456789ab";

// Builds the installation that every `machine()` shares: a launch through an interpreter with two
// arguments, a policy that names a machine file, and `kBuild` as its build.
Installation installation() {
  guard::policy::Policy p;
  p.machine_file = "/etc/lorimet/policy.toml";
  return Installation{launch::Launch{"/usr/bin/python3", {"-m", "lorimet app"}}, p,
                      std::string(kBuild), 16};
}

// Fills only the per-client fields copied from the registry. Everything else keeps
// `ClientReport`'s defaults, which the tests below read as the missing facts: no command, nothing
// checked, not installed.
ClientReport client(std::string id) {
  ClientReport c;
  c.id = id;
  c.display = id + " display";
  c.docs = "https://example.com/" + id;
  c.verified = "2026-09-20";
  return c;
}

// One machine whose data directory is held by a daemon with a port and a version. Its four clients
// cover these states: registered by asking, another copy found by reading and installed, another
// copy with no path and not installed, and switched off and not installed. Of these, only codex is
// installed and needs registration, so it alone makes `needs_init` true.
Facts machine() {
  Facts f;
  f.home = "/home/ada";
  f.storage.dir = "/home/ada/.local/share/lorimet";
  f.storage.origin = Source::PerUser;
  Endpoint e;
  e.pid = 4242;
  e.port = 47001;
  e.lorimet_version = "0.3.0";
  e.page_build = std::string(kBuild);
  f.storage.owner = e;
  f.installation = installation();
  {
    ClientReport c = client("claude-code");
    c.command = "claude";
    c.command_on_path = true;
    c.installed = true;
    c.checked = clients::Asked{"claude mcp get lorimet"};
    c.registration = clients::Registered{};
    c.project_config = ".mcp.json";
    f.clients.push_back(std::move(c));
  }
  {
    ClientReport c = client("codex");
    c.command = "codex";
    c.installed = true;
    c.checked = clients::Read{"/home/ada/.codex/config.toml"};
    c.registration = clients::AnotherCopy{"/opt/old/lorimet"};
    c.user_config = "/home/ada/.codex/config.toml";
    c.unverified = "its Windows path";
    f.clients.push_back(std::move(c));
  }
  {
    ClientReport c = client("cursor");
    c.registration = clients::AnotherCopy{};
    f.clients.push_back(std::move(c));
  }
  {
    ClientReport c = client("cline");
    c.checked = clients::Read{"/home/ada/.config/cline_mcp_settings.json"};
    c.registration = clients::SwitchedOff{};
    f.clients.push_back(std::move(c));
  }
  return f;
}

// Returns the entry whose id matches. When none does, it records a failure and returns the whole
// report, so the caller still gets a valid reference to read from.
const Value& client_named(const Value& report, std::string_view id) {
  for (const Value& c : report["clients"])
    if (c["id"] == id) return c;
  ADD_FAILURE() << id;
  return report;
}

TEST(DoctorJson, TheWholeObject) {
  Facts f = machine();
  f.autopilot = autopilot_status::Report{};
  f.autopilot->root = "/work/shop";
  f.autopilot->namespace_ = "shop";
  // The trailing newline matches the golden file's last line. With `LORIMET_UPDATE_GOLDEN` set,
  // the file is first rewritten from this output, so the comparison that follows cannot fail.
  const std::string shown = support::json::pretty(json(f)) + "\n";
  const fs::path golden = fs::path(LORIMET_SOURCE_DIR) / "tests/doctor/golden/full.json";
  if (std::getenv("LORIMET_UPDATE_GOLDEN")) lorimet_test::spit(golden, shown);
  EXPECT_EQ(shown, lorimet_test::slurp(golden));

  // The pieces other parts build go in unchanged.
  const Value v = json(f);
  EXPECT_EQ(v["autopilot"], f.autopilot->to_json());
  EXPECT_EQ(v["policy"], f.installation.policy->to_json());
  EXPECT_EQ(v["persistence"]["note"], std::string(texts::kPersistence));
  EXPECT_TRUE(v["needs_init"].get<bool>());
  // Index 1 is codex. Without it, claude-code is registered and cursor and cline are not
  // installed, so nothing needs `init`.
  f.clients.erase(f.clients.begin() + 1);
  EXPECT_FALSE(json(f)["needs_init"].get<bool>());
  // An entry switched off is present but not registered, and `init` switches it on.
  const Value report = json(f);
  EXPECT_EQ(client_named(report, "cline")["registered"], false);
  EXPECT_EQ(client_named(report, "cline")["switched_off"], true);
  EXPECT_EQ(client_named(report, "cursor")["switched_off"], false);
  // `back()` is cline, which is switched off. Once it is installed it needs registration, as a
  // switched-off entry does in the status rule, so `needs_init` turns true again.
  f.clients.back().installed = true;
  EXPECT_TRUE(json(f)["needs_init"].get<bool>());
}

// What opens cut off the log is listed after the data directory, only when there is any.
TEST(DoctorJson, WhatOpensCutOffTheLog) {
  Facts f = machine();
  EXPECT_FALSE(json(f).contains("set_aside"));
  // Fields in order: copy, offset, bytes, whole records. In the first entry, five whole records
  // after a damaged one are told as 6 records with damaged true. In the second, zero whole records
  // is told as an incomplete final record with damaged false.
  f.storage.set_aside = {{"/d/lorimet.wal.cut-4096", 4096, 2120, 5}, {"/d/lorimet.wal.cut-9000.1", 9000, 9, 0}};
  const Value v = json(f);
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.items()) keys.push_back(key);
  const auto at = std::find(keys.begin(), keys.end(), "set_aside");
  ASSERT_NE(at, keys.end());
  // The placement check reads key order from `items()`, so it holds only while the object keeps
  // its keys in insertion order.
  EXPECT_EQ(*(at - 1), "data_dir_source");
  EXPECT_EQ(support::json::compact(v["set_aside"]),
            R"([{"copy":"/d/lorimet.wal.cut-4096","offset":4096,"bytes":2120,"whole_records":5,"damaged":true,)"
            R"("text":"6 records (2120 bytes) cut off the log at offset 4096 were set aside in /d/lorimet.wal.cut-4096 )"
            R"(and not replayed: the first is damaged, and 5 whole record(s) follow it"},)"
            R"({"copy":"/d/lorimet.wal.cut-9000.1","offset":9000,"bytes":9,"whole_records":0,"damaged":false,)"
            R"("text":"an incomplete final record (9 bytes) cut off the log at offset 9000 was kept in /d/lorimet.wal.cut-9000.1"}])");
}

// Every missing fact as its JSON stand-in.
TEST(DoctorJson, MissingFacts) {
  {
    SCOPED_TRACE("no data directory");
    Facts f = machine();
    // An empty `Storage` has no directory, origin or owner, so every key built from them turns
    // null. The error's wording is kept out of the JSON, as checked below.
    f.storage = Storage{};
    f.storage.error = "no data directory can be chosen: a reason only the text shows";
    const Value v = json(f);
    for (const char* key : {"data_dir", "data_dir_source", "lock", "daemon", "autopilot"})
      EXPECT_TRUE(v[key].is_null()) << key;
    EXPECT_TRUE(v["brain"]["url"].is_null());
    EXPECT_EQ(support::json::compact(v).find("a reason only the text shows"), std::string::npos);
  }
  {
    SCOPED_TRACE("a lock held without a port");
    Facts f = machine();
    // Without a port the lock is still shown with its pid, but there is no daemon to report and no
    // Brain URL to build.
    f.storage.owner->port.reset();
    const Value v = json(f);
    EXPECT_EQ(support::json::compact(v["lock"]), R"({"pid":4242,"port":null})");
    EXPECT_TRUE(v["daemon"].is_null());
    EXPECT_TRUE(v["brain"]["url"].is_null());
  }
  {
    SCOPED_TRACE("a daemon without a version, another build");
    Facts f = machine();
    f.storage.owner->lorimet_version.reset();
    // A missing version gives a null version and `version_matches` false. A build other than
    // `kBuild` gives `page_build_matches` false.
    f.storage.owner->page_build = "fedcba987654";
    EXPECT_EQ(support::json::compact(json(f)["daemon"]),
              R"({"port":47001,"pid":4242,"version":null,"version_matches":false,)"
              R"("page_build":"fedcba987654","page_build_matches":false})");
  }
  {
    SCOPED_TRACE("the Brain switched off, a daemon serving");
    Facts f = machine();
    // Switched off by the machine file, the Brain is not allowed. Its URL is still built from the
    // owner's port, because a daemon is serving.
    f.installation.policy->machine_file_present = true;
    f.installation.policy->switched_off = {{guard::policy::Feature::Brain, guard::policy::Origin::Machine}};
    EXPECT_EQ(support::json::compact(json(f)["brain"]),
              R"({"built":true,"build":"0123456789ab","allowed":false,)"
              R"("url":"http://127.0.0.1:47001/brain"})");
  }
  {
    SCOPED_TRACE("an unreadable policy");
    Facts f = machine();
    const guard::policy::Error e{"/etc/lorimet/policy.toml", "not valid TOML"};
    // With the policy unreadable, the JSON carries the error's own text and the file's path, and
    // the Brain is not allowed.
    f.installation.policy = std::unexpected(e);
    const Value v = json(f);
    EXPECT_EQ(v["policy"]["error"], e.text());
    EXPECT_EQ(v["policy"]["file"], "/etc/lorimet/policy.toml");
    EXPECT_FALSE(v["brain"]["allowed"].get<bool>());
  }
  {
    SCOPED_TRACE("clients");
    Facts f = machine();
    ClientReport unknown = client("gemini-cli");
    unknown.command = "gemini";
    unknown.registration = clients::Unknown{"`gemini mcp list` could not be run"};
    // An unknown registration gives a null `registered` and a stated reason. Unknown never needs
    // registration, so `needs_init` still comes from codex.
    f.clients.push_back(unknown);
    const Value v = json(f);
    const Value& cursor = client_named(v, "cursor");
    EXPECT_TRUE(cursor["command"].is_null());
    EXPECT_TRUE(cursor["command_on_path"].is_null());
    EXPECT_FALSE(cursor["registered"].get<bool>());
    EXPECT_TRUE(cursor["points_at"].is_null());
    const Value& gemini = client_named(v, "gemini-cli");
    EXPECT_EQ(gemini["command_on_path"], false);
    EXPECT_TRUE(gemini["registered"].is_null());
    EXPECT_EQ(gemini["unknown_because"], "`gemini mcp list` could not be run");
    EXPECT_FALSE(gemini["installed"].get<bool>());
    EXPECT_TRUE(v["needs_init"].get<bool>());  // codex, not gemini
  }
  {
    SCOPED_TRACE("no home directory");
    Facts f = machine();
    f.home.reset();
    // Each client is rebuilt keeping only its id and command, so every other field is back at its
    // default, and `checked` shows as "nothing" with a null detail.
    for (ClientReport& c : f.clients) {
      ClientReport bare;
      bare.registration = clients::Unknown{"no home directory"};
      bare.id = c.id;
      bare.command = c.command;
      c = std::move(bare);
    }
    const Value v = json(f);
    EXPECT_TRUE(v["home"].is_null());
    EXPECT_FALSE(v["needs_init"].get<bool>());
    for (const Value& c : v["clients"]) {
      EXPECT_TRUE(c["registered"].is_null());
      EXPECT_EQ(c["unknown_because"], "no home directory");
      EXPECT_EQ(support::json::compact(c["checked"]), R"({"how":"nothing","detail":null})");
      EXPECT_TRUE(c["user_config"].is_null());
    }
  }
}

}  // namespace
}  // namespace lorimet::doctor
