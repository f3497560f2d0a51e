#include "app/guard/policy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/common/guards_test_support.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"

namespace {

using namespace lorimet::guard::policy;
using guards_test::MapEnv;
using guards_test::run_child;
using guards_test::TempDir;

constexpr std::string_view kTail =
    "\nLorimet stops rather than run with a machine-wide rule it cannot understand. An "
    "administrator would fix that file; `lorimet doctor` reports it in the meantime.";

TEST(PolicyFile, ParsesEveryKey) {
  EXPECT_EQ(parse("p.toml", "").value(), File{});
  EXPECT_EQ(parse("p.toml", "# nothing here\n").value(), File{});
  const File all = parse("p.toml",
                         "brain = false\nrace = true\nautopilot = false\nmaintenance_tasks = true\n"
                         "sampling = false\nsecret_overrides = true\ndata_dir = \"~/memory\"\n")
                       .value();
  EXPECT_EQ(all, (File{false, true, false, true, false, true, "~/memory"}));
}

TEST(PolicyFile, FaultsMakeTheWholeFileAnError) {
  struct Case {
    std::string text;
    std::string detail_start;
  };
  const std::vector<Case> cases = {
      {"brian = false\n",
       "unknown field `brian`, expected one of `brain`, `race`, `autopilot`, "
       "`maintenance_tasks`, `sampling`, `secret_overrides`, `data_dir` at line 1 column 1"},
      {"race = true\nzzz = 1\naaa = 2\n", "unknown field `zzz`"},  // document order, not sorted
      {"brain = \"false\"\n", "invalid type: string \"false\", expected a boolean"},
      {"sampling = 0\n", "invalid type: integer `0`, expected a boolean"},
      {"data_dir = 3\n", "invalid type: integer `3`, expected a string"},
      {"[brain]\nx = 1\n", "invalid type: map, expected a boolean"},
      {"brain = false\nbrain = true\n", ""},
      {"brain = \n", ""},
  };
  for (const Case& c : cases) {
    const auto parsed = parse("/etc/lorimet/policy.toml", c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().path, "/etc/lorimet/policy.toml");
    EXPECT_TRUE(parsed.error().detail.starts_with(c.detail_start)) << parsed.error().detail;
    EXPECT_FALSE(parsed.error().detail.empty());
    EXPECT_EQ(parsed.error().text(), "the policy file /etc/lorimet/policy.toml could not be read: " +
                                         parsed.error().detail + std::string(kTail));
  }
}

TEST(PolicyFile, Read) {
  TempDir dir;
  EXPECT_EQ(read(dir.path() / "missing.toml").value(), std::nullopt);
  EXPECT_EQ(read(dir.write("p.toml", "brain = false\n")).value(), "brain = false\n");

  const auto directory = read(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().path, dir.path().string());
  EXPECT_EQ(directory.error().detail, "Is a directory (os error 21)");

  const auto binary = read(dir.write("bin.toml", "brain = \"\xff\"\n"));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().detail, "stream did not contain valid UTF-8");

  if (::geteuid() != 0) {
    const auto locked = dir.write("locked.toml", "brain = false\n");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    const auto denied = read(locked);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().detail, "Permission denied (os error 13)");
  }
}

TEST(PolicyFile, MachineFileLocation) {
  EXPECT_EQ(machine_file_path(Family::Other, MapEnv{}), "/etc/lorimet/policy.toml");
  EXPECT_EQ(machine_file_path(Family::MacOs, MapEnv{}),
            "/Library/Application Support/lorimet/policy.toml");
  EXPECT_EQ(machine_file_path(Family::Windows, MapEnv{}), std::nullopt);
  EXPECT_EQ(machine_file_path(Family::Windows, MapEnv{{"ProgramData", "C:\\ProgramData\\\\"}}),
            "C:\\ProgramData\\lorimet\\policy.toml");
  EXPECT_EQ(machine_file_path(Family::Windows,
                              MapEnv{{"ProgramData", ""}, {"ALLUSERSPROFILE", "D:\\All/"}}),
            "D:\\All\\lorimet\\policy.toml");
  EXPECT_EQ(machine_file_path(Family::Windows, MapEnv{{"PROGRAMDATA", "\\/\\"}}),
            "\\lorimet\\policy.toml");
}

File off(std::initializer_list<Feature> features) {
  File f;
  for (Feature feature : features) {
    switch (feature) {
      case Feature::Brain: f.brain = false; break;
      case Feature::Race: f.race = false; break;
      case Feature::Autopilot: f.autopilot = false; break;
      case Feature::MaintenanceTasks: f.maintenance_tasks = false; break;
      case Feature::Sampling: f.sampling = false; break;
      case Feature::SecretOverrides: f.secret_overrides = false; break;
    }
  }
  return f;
}

TEST(PolicyCombine, MachineFileWins) {
  using Off = std::vector<std::pair<Feature, Origin>>;
  const std::string m = "/etc/lorimet/policy.toml";
  auto with_extra = [](File f) { return std::make_optional(std::pair<std::string, File>{"/x.toml", f}); };
  File brain_on;
  brain_on.brain = true;
  File pin_m;
  pin_m.data_dir = "/srv/machine";
  File pin_x;
  pin_x.data_dir = "/srv/extra";
  struct Case {
    std::string name;
    std::optional<File> machine;
    std::optional<std::pair<std::string, File>> extra;
    Off switched_off;
    std::optional<Pin> pin;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, {}, std::nullopt},
      {"empty machine file", File{}, std::nullopt, {}, std::nullopt},
      {"extra off, machine on", brain_on, with_extra(off({Feature::Brain})), {}, std::nullopt},
      {"both off", off({Feature::Brain}), with_extra(off({Feature::Brain})),
       {{Feature::Brain, Origin::Machine}}, std::nullopt},
      {"sorted by feature", off({Feature::Autopilot}), with_extra(off({Feature::Brain})),
       {{Feature::Brain, Origin::Extra}, {Feature::Autopilot, Origin::Machine}}, std::nullopt},
      {"extra decides what machine leaves unset", brain_on,
       with_extra(off({Feature::Sampling, Feature::Race})),
       {{Feature::Race, Origin::Extra}, {Feature::Sampling, Origin::Extra}}, std::nullopt},
      {"pins: machine wins", pin_m, with_extra(pin_x), {}, Pin{"/srv/machine", Origin::Machine}},
      {"pin from extra", File{}, with_extra(pin_x), {}, Pin{"/srv/extra", Origin::Extra}},
  };
  for (const Case& c : cases) {
    const Policy p = combine(m, c.machine, c.extra);
    EXPECT_EQ(p.switched_off, c.switched_off) << c.name;
    EXPECT_EQ(p.data_dir, c.pin) << c.name;
    EXPECT_EQ(p.machine_file, m) << c.name;
    EXPECT_EQ(p.machine_file_present, c.machine.has_value()) << c.name;
    EXPECT_EQ(p.extra_file, c.extra ? std::optional<std::string>("/x.toml") : std::nullopt) << c.name;
  }
}

TEST(PolicyLoad, FromFiles) {
  TempDir dir;
  const std::string machine = dir.write("machine.toml", "autopilot = false\n").string();
  const std::string extra = dir.write("extra.toml", "brain = false\nautopilot = true\n").string();
  const std::string broken = dir.write("broken.toml", "brain = 1\n").string();
  const std::string also_broken = dir.write("broken2.toml", "brian = false\n").string();
  const std::string absent = (dir.path() / "absent.toml").string();

  const Policy none = load_from(absent, MapEnv{}).value();
  EXPECT_EQ(none, combine(absent, std::nullopt, std::nullopt));
  EXPECT_EQ(load_from(absent, MapEnv{{"LORIMET_POLICY_FILE", ""}}).value(), none);
  // A file the variable names that is not there takes no part, and the policy says which it
  // was, for a report to name.
  Policy named_absent = none;
  named_absent.missing_extra_file = absent;
  EXPECT_EQ(load_from(absent, MapEnv{{"LORIMET_POLICY_FILE", absent}}).value(), named_absent);
  EXPECT_EQ(none.missing_extra_file, std::nullopt);

  // An empty machine file takes part: it is present, in force and switches nothing off.
  const std::string empty = dir.write("empty.toml", "").string();
  const Policy present = load_from(empty, MapEnv{}).value();
  EXPECT_TRUE(present.machine_file_present);
  EXPECT_TRUE(present.switched_off.empty());
  EXPECT_EQ(present.summary(), "a policy file is present and switches nothing off");
  EXPECT_EQ(present.to_json()["in_force"], true);

  const Policy both = load_from(machine, MapEnv{{"LORIMET_POLICY_FILE", extra}}).value();
  EXPECT_EQ(both.switched_off, (std::vector<std::pair<Feature, Origin>>{
                                   {Feature::Brain, Origin::Extra},
                                   {Feature::Autopilot, Origin::Machine}}));
  EXPECT_EQ(both.extra_file, extra);
  EXPECT_TRUE(both.machine_file_present);

  // The first error ends the load: a broken machine file hides a broken extra file.
  EXPECT_EQ(load_from(broken, MapEnv{{"LORIMET_POLICY_FILE", also_broken}}).error().path, broken);
  EXPECT_EQ(load_from(machine, MapEnv{{"LORIMET_POLICY_FILE", also_broken}}).error().path,
            also_broken);
  EXPECT_EQ(load_from(dir.path().string(), MapEnv{}).error().detail, "Is a directory (os error 21)");
  EXPECT_EQ(load_from(std::nullopt, MapEnv{{"LORIMET_POLICY_FILE", extra}}).value().machine_file,
            std::nullopt);
}

Policy policy_with(std::vector<std::pair<Feature, Origin>> switched_off, bool machine_present,
                   std::optional<std::string> extra, std::optional<Pin> pin = std::nullopt) {
  Policy p;
  p.switched_off = std::move(switched_off);
  p.machine_file = "/etc/lorimet/policy.toml";
  p.machine_file_present = machine_present;
  p.extra_file = std::move(extra);
  p.data_dir = std::move(pin);
  return p;
}

TEST(PolicyReports, Summary) {
  EXPECT_EQ(policy_with({}, false, std::nullopt).summary(), "none");
  EXPECT_EQ(policy_with({}, true, std::nullopt).summary(),
            "a policy file is present and switches nothing off");
  EXPECT_EQ(policy_with({}, false, "/x.toml").summary(),
            "a policy file is present and switches nothing off");
  EXPECT_EQ(policy_with({{Feature::Autopilot, Origin::Machine},
                         {Feature::SecretOverrides, Origin::Extra}},
                        true, "/x.toml", Pin{"~/shared memory", Origin::Machine})
                .summary(),
            "autopilot off, secret overrides off, data directory pinned to ~/shared memory");
  EXPECT_EQ(policy_with({{Feature::Brain, Origin::Machine}}, true, std::nullopt).summary(),
            "the Brain off");
  EXPECT_EQ(policy_with({}, true, std::nullopt, Pin{"/srv/m", Origin::Machine}).summary(),
            "data directory pinned to /srv/m");
}

TEST(PolicyReports, Refusal) {
  const std::string tail =
      ". Nothing on the command line, in the environment or in a project can turn it back on; "
      "an administrator would change that file.";
  const Policy p = policy_with({{Feature::Brain, Origin::Machine},
                                {Feature::MaintenanceTasks, Origin::Extra}},
                               true, "/home/u/extra.toml");
  EXPECT_EQ(p.refusal(Feature::Brain),
            "The Brain is switched off by the machine policy at /etc/lorimet/policy.toml" + tail);
  EXPECT_EQ(p.refusal(Feature::MaintenanceTasks),
            "Maintenance tasks are switched off by the machine policy at /home/u/extra.toml" + tail);
  EXPECT_EQ(p.refusal(Feature::SecretOverrides),
            "Secret overrides are switched off by the machine policy at /etc/lorimet/policy.toml" + tail);
  Policy nowhere = p;
  nowhere.machine_file.reset();
  nowhere.extra_file.reset();
  EXPECT_EQ(nowhere.refusal(Feature::Brain),
            "The Brain is switched off by the machine policy at the policy" + tail);
  EXPECT_EQ(nowhere.refusal(Feature::MaintenanceTasks),
            "Maintenance tasks are switched off by the machine policy at the policy" + tail);

  EXPECT_FALSE(p.allows(Feature::Brain));
  EXPECT_TRUE(p.allows(Feature::Race));
  EXPECT_EQ(verb(Feature::Race), "is");
  EXPECT_EQ(verb(Feature::SecretOverrides), "are");
}

TEST(PolicyReports, Json) {
  using lorimet::support::json::compact;
  EXPECT_EQ(compact(policy_with({}, false, std::nullopt).to_json()),
            R"({"machine_file":"/etc/lorimet/policy.toml","machine_file_present":false,)"
            R"("extra_file":null,"in_force":false,"allows":{"brain":true,"race":true,)"
            R"("autopilot":true,"maintenance_tasks":true,"sampling":true,"secret_overrides":true},)"
            R"("data_dir":null})");
  Policy p = policy_with({{Feature::Race, Origin::Extra}, {Feature::Sampling, Origin::Machine}},
                         false, "/x.toml", Pin{"/srv/m", Origin::Extra});
  p.machine_file.reset();
  EXPECT_EQ(compact(p.to_json()),
            R"({"machine_file":null,"machine_file_present":false,"extra_file":"/x.toml",)"
            R"("in_force":true,"allows":{"brain":true,"race":false,"autopilot":true,)"
            R"("maintenance_tasks":true,"sampling":false,"secret_overrides":true},)"
            R"("data_dir":"/srv/m"})");
}

TEST(PolicyReports, FirstUpper) {
  EXPECT_EQ(first_upper(""), "");
  EXPECT_EQ(first_upper("the Brain"), "The Brain");
  EXPECT_EQ(first_upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // été -> Été
  EXPECT_EQ(first_upper("\xC3\x9F" "x"), "SSx");                     // ß -> SS
  EXPECT_EQ(first_upper("1a"), "1a");
}

// ---- The process's policy: loaded once, so each case runs in its own process. ----

void machine_file_from_env() {
  const char* machine = std::getenv("LORIMET_TEST_MACHINE_FILE");
  ASSERT_NE(machine, nullptr);
  ASSERT_TRUE(for_tests::set_machine_file(std::string(machine)));
}

TEST(PolicyProcessChild, NoFiles) {
  GUARDS_CHILD_ONLY();
  machine_file_from_env();
  // The first use from several threads at once loads once: everyone sees the same policy.
  std::vector<const Policy*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &current().value().get(); });
  }
  for (auto& t : threads) t.join();
  for (const Policy* p : seen) EXPECT_EQ(p, seen[0]);
  const auto policy = current();
  ASSERT_TRUE(policy);
  EXPECT_EQ(&policy->get(), seen[0]);
  EXPECT_EQ(policy->get().summary(), "none");
  EXPECT_EQ(policy->get().machine_file, std::getenv("LORIMET_TEST_MACHINE_FILE"));
  EXPECT_FALSE(policy->get().machine_file_present);
  EXPECT_EQ(policy->get().extra_file, std::nullopt);
  for (Feature f : kFeatures) EXPECT_TRUE(allows(f));
  EXPECT_EQ(stops_command("put"), std::nullopt);
  EXPECT_FALSE(for_tests::set_machine_file(std::nullopt)) << "already loaded";
}

TEST(PolicyProcessChild, SwitchedOff) {
  GUARDS_CHILD_ONLY();
  machine_file_from_env();
  // The machine file turns the Brain back on; the extra file switches maintenance tasks off.
  EXPECT_TRUE(allows(Feature::Brain));
  EXPECT_FALSE(allows(Feature::MaintenanceTasks));
  EXPECT_FALSE(allows(Feature::Autopilot));
  EXPECT_TRUE(refusal(Feature::MaintenanceTasks)
                  .starts_with("Maintenance tasks are switched off by the machine policy at " +
                               std::string(std::getenv("LORIMET_POLICY_FILE")) + "."));
  EXPECT_EQ(current()->get().summary(), "autopilot off, maintenance tasks off");
  // Changing the files later changes nothing in this process.
  std::filesystem::remove(std::getenv("LORIMET_POLICY_FILE"));
  EXPECT_FALSE(allows(Feature::MaintenanceTasks));
}

TEST(PolicyProcessChild, Unreadable) {
  GUARDS_CHILD_ONLY();
  machine_file_from_env();
  const auto policy = current();
  ASSERT_FALSE(policy);
  const Error error = policy.error();
  EXPECT_EQ(error.path, std::getenv("LORIMET_POLICY_FILE"));
  EXPECT_TRUE(error.detail.starts_with("unknown field `brian`")) << error.detail;
  for (Feature f : kFeatures) {
    EXPECT_FALSE(allows(f));
    EXPECT_EQ(refusal(f), error.text());
  }
  EXPECT_EQ(stops_command("put"), error);
  EXPECT_EQ(stops_command("serve"), error);
  EXPECT_EQ(stops_command("doctor"), std::nullopt);
  // Fixing the file does not help this process: the error is kept, never retried.
  ASSERT_TRUE(lorimet::support::fs::write_atomic(std::getenv("LORIMET_POLICY_FILE"), "brain = true\n"));
  EXPECT_EQ(current().error(), error);
}

TEST(PolicyProcessChild, NoticesTheFilesChanging) {
  GUARDS_CHILD_ONLY();
  machine_file_from_env();
  const std::string machine = std::getenv("LORIMET_TEST_MACHINE_FILE");
  const std::string extra = std::getenv("LORIMET_POLICY_FILE");
  // Both files are watched, the extra one although it did not exist when the policy was read.
  ASSERT_EQ(sources().size(), 2u);
  EXPECT_EQ(sources()[0].path, machine);
  EXPECT_EQ(sources()[1].path, extra);
  EXPECT_EQ(sources()[1].stamp.error, ENOENT);
  EXPECT_EQ(changed_source(), std::nullopt);
  std::ofstream(extra) << "brain = false\n";
  EXPECT_EQ(changed_source(), extra);
  // The process keeps the policy it read; a daemon restarts to take the new one.
  EXPECT_TRUE(allows(Feature::Brain));
}

// Whether a file looks different after `change`, one case per way a policy file changes (and
// one where nothing happens).
TEST(PolicyStamp, EveryChangeShows) {
  TempDir dir;
  const std::string path = (dir.path() / "policy.toml").string();
  const auto write = [&](const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::function<void()> change;
    bool shows;
  };
  const std::vector<Case> cases = {
      {"untouched", "brain = true\n", [] {}, false},
      {"appears", std::nullopt, [&] { write("brain = false\n"); }, true},
      {"removed", "brain = false\n", [&] { std::filesystem::remove(path); }, true},
      {"rewritten longer", "brain = true\n", [&] { write("brain = false\n"); }, true},
      {"replaced by a rename",
       "brain = true\n",
       [&] {
         std::ofstream(path + ".new") << "brain = true\n";
         std::filesystem::rename(path + ".new", path);
       },
       true},
      // The same size with its modification time put back (a copy that keeps times): only the
      // status-change time tells.
      {"rewritten, same size, same time",
       "brain = true\n",
       [&] {
         const Stamp before = Stamp::of(path);
         // Status-change times come from a coarse clock: the rewrite must fall on a later tick.
         timespec now{};
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         do {
           ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
         } while (now.tv_sec * 1'000'000'000LL + now.tv_nsec <= before.changed_ns &&
                  std::chrono::steady_clock::now() < deadline);
         write("race = false\n");
         const timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(before.modified_ns / 1'000'000'000),
                                     static_cast<long>(before.modified_ns % 1'000'000'000)}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         ASSERT_EQ(Stamp::of(path).modified_ns, before.modified_ns);
         ASSERT_EQ(Stamp::of(path).size, before.size);
       },
       true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    if (c.before) write(*c.before);
    const Stamp before = Stamp::of(path);
    EXPECT_EQ(before.error, c.before ? 0 : ENOENT) << c.what;
    c.change();
    EXPECT_EQ(Stamp::of(path) != before, c.shows) << c.what;
  }
}

TEST(PolicyProcess, InTheirOwnProcesses) {
  TempDir dir;
  const std::string absent = (dir.path() / "absent.toml").string();
  const std::string machine = dir.write("machine.toml", "brain = true\nautopilot = false\n").string();
  const std::string extra = dir.write("extra.toml", "brain = false\nmaintenance_tasks = false\n").string();
  const std::string broken = dir.write("broken.toml", "brian = false\n").string();
  run_child("PolicyProcessChild.NoFiles", {{"LORIMET_TEST_MACHINE_FILE", absent}});
  run_child("PolicyProcessChild.NoFiles",
            {{"LORIMET_TEST_MACHINE_FILE", absent}, {"LORIMET_POLICY_FILE", ""}});
  run_child("PolicyProcessChild.SwitchedOff",
            {{"LORIMET_TEST_MACHINE_FILE", machine}, {"LORIMET_POLICY_FILE", extra}});
  run_child("PolicyProcessChild.Unreadable",
            {{"LORIMET_TEST_MACHINE_FILE", machine}, {"LORIMET_POLICY_FILE", broken}});
  run_child("PolicyProcessChild.NoticesTheFilesChanging",
            {{"LORIMET_TEST_MACHINE_FILE", machine},
             {"LORIMET_POLICY_FILE", (dir.path() / "appears.toml").string()}});
}

}  // namespace
