// Autopilot's hook groups in a settings file: installation and removal on the edge cases, each
// compared byte for byte with a golden file in tests/clients/golden/hooks/ (LORIMET_UPDATE_GOLDEN
// rewrites them), the refusals, the plan around a file, and what `installed` reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/clients/edit/scanner.hpp"
#include "app/clients/hooks/hooks.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::clients::hooks {
namespace {

namespace fs = std::filesystem;
using clients::project::Action;

// The default launch is a bare program, so hook args carry nothing before the runner words.
const launch::Launch kHere{"/usr/bin/lorimet", {}};
// A launch at another path with an argument, used to make existing groups stale. Its "-q" lands
// before "autopilot" and "hook" in the args.
const launch::Launch kMoved{"/opt/new/lorimet", {"-q"}};

// LORIMET_SOURCE_DIR must be defined when building, because goldens are read from and written to
// the source tree.
fs::path golden_dir() { return fs::path(LORIMET_SOURCE_DIR) / "tests/clients/golden/hooks"; }

std::string golden(const std::string& name) { return lorimet_test::slurp(golden_dir() / name); }

// With LORIMET_UPDATE_GOLDEN set, the text is written to the golden before the comparison, so the
// check passes and the file then holds the new output.
void expect_golden(const std::string& name, const std::string& text) {
  if (std::getenv("LORIMET_UPDATE_GOLDEN")) lorimet_test::spit(golden_dir() / name, text);
  EXPECT_EQ(text, golden(name)) << name;
}

// One edit case: remove selects taking the groups out instead of putting them in, and change is
// the Action the edit must report.
struct Case {
  std::string name;
  std::string input;  // a text, or "@file" for a golden input
  bool remove;
  launch::Launch launch;
  Action change;
  std::string output;  // golden file name; empty: the input unchanged
};

// Runs edit() over in-place texts and golden inputs and compares each result byte for byte with a
// golden output. Removal takes out only the groups recognised as ours and leaves a person's groups
// and other settings in place.
TEST(Hooks, EditGoldens) {
  const std::string user_settings =
      "{\n    \"model\": \"x\", // mine\n    \"permissions\": {\"allow\": []}\n}\n";
  const Case cases[] = {
      {"an empty file", "", false, kHere, Action::Create, "fresh.json"},
      {"a line of four spaces sets the unit", "    \n", false, kHere, Action::Create,
       "fresh-four.json"},
      {"{}", "{}", false, kHere, Action::AddBlock, "into-empty.json"},
      {"other settings", user_settings, false, kHere, Action::AddBlock, "into-settings.json"},
      {"installing twice", "@fresh.json", false, kHere, Action::UpToDate, ""},
      {"the program moved", "@commented.in.json", false, kMoved, Action::UpdateBlock,
       "moved.json"},
      {"a person's group beside ours", "@mixed.in.json", false, kMoved, Action::UpdateBlock,
       "mixed-moved.json"},
      {"keys in another order", "@reordered.in.json", false, kHere, Action::UpToDate, ""},
      {"a timeout of 5.0", "@float-timeout.in.json", false, kHere, Action::UpdateBlock,
       "float-timeout.json"},
      {"tabs and a trailing comma", "@tabs.in.json", false, kHere, Action::UpdateBlock,
       "tabs.json"},
      {"removing what was installed", "@into-settings.json", true, kHere, Action::RemoveBlock,
       "removed-settings.json"},
      {"removing leaves {} and what followed", "@fresh.json", true, kHere, Action::RemoveBlock,
       "removed-all.json"},
      {"removing only ours, both copies", "@mixed.in.json", true, kHere, Action::RemoveBlock,
       "mixed-removed.json"},
      {"removing from an empty file", "  \n", true, kHere, Action::NoBlock, ""},
      {"removing without hooks", user_settings, true, kHere, Action::NoBlock, ""},
      {"removing when hooks is a list", "{\"hooks\": []}", true, kHere, Action::NoBlock, ""},
      {"removing passes over an event that is no list", "{\"hooks\": {\"Stop\": {}}}", true, kHere,
       Action::NoBlock, ""},
      {"removing passes over a group that does not read",
       "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"args\": [\"autopilot\", \"hook\"]}], \"x\": {\"a\": 1, \"a\": 2}}]}}",
       true, kHere, Action::NoBlock, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "@name" inputs are read from the golden directory, so several cases start from another
    // case's output, such as removal from into-settings.json.
    const std::string input = c.input.starts_with('@') ? golden(c.input.substr(1)) : c.input;
    // A golden input read as empty would quietly turn the case into an empty-file case, so it
    // fails here.
    ASSERT_FALSE(c.input.starts_with('@') && input.empty());
    auto edited = edit(input, c.launch, "claude-code", c.remove);
    ASSERT_TRUE(edited.has_value()) << edited.error();
    EXPECT_EQ(edited->change, c.change);
    // An empty output name means the edit must return the input's exact bytes.
    if (c.output.empty()) {
      EXPECT_EQ(edited->text, input);
    } else {
      expect_golden(c.output, edited->text);
    }
    // What installation leaves is up to date, byte for byte.
    if (!c.remove) {
      // A second install over the first one's output must report UpToDate and change no byte.
      auto again = put_in(edited->text, c.launch, "claude-code");
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(again->change, Action::UpToDate);
      EXPECT_EQ(again->text, edited->text);
    }
  }
}

// Installing and taking out are checked on the same texts. An empty removal string means take_out
// still succeeds with NoBlock and keeps the text, while nullopt means it fails with the install
// error. So shape errors under hooks block only installing, while text that does not parse blocks
// both.
TEST(Hooks, Refusals) {
  struct Refusal {
    std::string name;
    std::string text;
    std::string install;  // the error; the same for removal unless `removal` says otherwise
    std::optional<std::string> removal;
  };
  const Refusal cases[] = {
      {"hooks a list", "{\"hooks\": []}", "`hooks` exists but is not an object", ""},
      {"hooks a string", "{\"hooks\": \"x\"}", "`hooks` exists but is not an object", ""},
      {"an event that is an object", "{\"hooks\": {\"PostToolUse\": {}}}",
       "`hooks.PostToolUse` exists but is not a list", ""},
      {"text after the root", "{} []", "this file has text after its top-level object",
       std::nullopt},
      {"a root list", "[]", "this file's top level is not a JSON object", std::nullopt},
      {"a misspelt literal", "{\"a\": nul}", edit::not_valid_json("an invalid value", 6),
       std::nullopt},
      {"hooks twice", "{\"hooks\": {}, \"hooks\": {\"Stop\": []}}",
       edit::not_valid_json("a second `hooks`", 14), std::nullopt},
      {"an event twice", "{\"hooks\": {\"Stop\": [], \"Stop\": []}}",
       edit::not_valid_json("a second `Stop`", 23), std::nullopt},
      {"an unclosed list", "{\"hooks\": {\"Stop\": [}}", edit::not_valid_json("expected a value", 20),
       std::nullopt},
  };
  // Offsets are zero-based, as in the config tests: the second `Stop` key's quote sits at 23, and
  // the missing value in the unclosed list is reported at the `}` at 20.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto installing = put_in(c.text, kHere, "claude-code");
    ASSERT_FALSE(installing.has_value());
    EXPECT_EQ(installing.error(), c.install);
    auto removing = take_out(c.text);
    if (c.removal && c.removal->empty()) {
      ASSERT_TRUE(removing.has_value()) << removing.error();
      EXPECT_EQ(removing->change, Action::NoBlock);
      EXPECT_EQ(removing->text, c.text);
    } else {
      ASSERT_FALSE(removing.has_value());
      EXPECT_EQ(removing.error(), c.removal.value_or(c.install));
    }
  }
}

// plan() takes the project root, the settings path relative to it, the client's display name, the
// launch, the client id and whether to remove. Its errors name the relative path, not the full
// one.
TEST(Hooks, PlanAroundTheFile) {
  const fs::path root = lorimet_test::fresh_test_dir("hooks-plan");
  const std::string local = ".claude/settings.local.json";
  const fs::path path = root / ".claude" / "settings.local.json";

  // With no file, installing plans a Create whose text equals the fresh.json golden and records no
  // old text.
  auto missing = plan(root, local, "Claude Code", kHere, "claude-code", false);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(missing->file, local);
  EXPECT_EQ(missing->path, path);
  EXPECT_EQ(missing->clients, std::vector<std::string>{"Claude Code"});
  EXPECT_EQ(missing->old_text, std::nullopt);
  EXPECT_EQ(missing->action, Action::Create);
  EXPECT_EQ(missing->new_text, golden("fresh.json"));

  // Removing when no file exists plans NoBlock with an empty new text and creates no directory.
  auto nothing = plan(root, local, "Claude Code", kHere, "claude-code", true);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->action, Action::NoBlock);
  EXPECT_EQ(nothing->new_text, "");
  EXPECT_FALSE(fs::exists(root / ".claude"));

  fs::create_directories(path.parent_path());
  // "{} x" fails to parse, and the error has the relative path prepended.
  lorimet_test::spit(path, "{} x");
  EXPECT_EQ(plan(root, local, "Claude Code", kHere, "claude-code", false).error(),
            local + ": this file has text after its top-level object");
  // Invalid UTF-8 is refused for removal as well as for installing.
  lorimet_test::spit(path, "{\"a\": \"\xff\"}");
  EXPECT_EQ(plan(root, local, "Claude Code", kHere, "claude-code", true).error(),
            local + " is not UTF-8 text, so Lorimet will not edit it");
  fs::remove(path);
  // A fifo nobody writes to: refused, never opened for reading (which would block for good).
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(plan(root, local, "Claude Code", kHere, "claude-code", false).error(),
            "cannot read " + local + ": not a regular file");
  // installed() on the same fifo reports NotInstalled instead of hanging on the read.
  EXPECT_EQ(installed(path), State::NotInstalled);
}

// installed() reports Installed, Partial or NotInstalled and never fails. A missing, unreadable or
// wrongly shaped file all give NotInstalled.
TEST(Hooks, Installed) {
  const fs::path dir = lorimet_test::fresh_test_dir("hooks-installed");
  // A group whose only hook is ours. foreign_beside holds ours plus a foreign hook in the same
  // group, and installed() does not count that group.
  const std::string ours =
      R"({"hooks": [{"type": "command", "command": "/x", "args": ["autopilot", "hook"]}]})";
  const std::string foreign_beside =
      R"({"hooks": [{"args": ["autopilot", "hook"]}, {"args": ["lint", "--fix"]}]})";
  struct Case {
    std::string name;
    std::optional<std::string> text;
    State state;
  };
  // PreToolUse alone gives Partial, while the fresh golden gives Installed.
  const Case cases[] = {
      {"all four, as installed", golden("fresh.json"), State::Installed},
      {"with comments and trailing commas", golden("tabs.json"), State::Installed},
      {"PreToolUse only", "{\"hooks\": {\"PreToolUse\": [" + ours + "]}}", State::Partial},
      {"our hook beside a foreign one does not count",
       "{\"hooks\": {\"PreToolUse\": [" + foreign_beside + "]}}", State::NotInstalled},
      {"an empty list", "{\"hooks\": {\"PreToolUse\": []}}", State::NotInstalled},
      {"hooks of the wrong type", "{\"hooks\": []}", State::NotInstalled},
      {"a file that does not read", "{\"hooks\": ", State::NotInstalled},
      {"no file", std::nullopt, State::NotInstalled},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / "settings.json";
    fs::remove(path);
    if (c.text) lorimet_test::spit(path, *c.text);
    EXPECT_EQ(installed(path), c.state) << c.name;
  }
}

// A group is ours when its hooks list holds a hook whose args contain "autopilot" directly
// followed by "hook", anywhere in the list. Reversed words, a lone "autopilot", the words inside a
// command string, an empty list or a bare array all fail.
TEST(Hooks, GroupsAreOursByTheRunnerWords) {
  const auto v = [](const char* text) { return support::json::Value::parse(text); };
  // A group built from the table counts as ours, here kTable[3] with the moved launch and another
  // client id.
  EXPECT_TRUE(group_is_ours(group_value(kTable[3], kMoved, "codex")));
  EXPECT_TRUE(group_is_ours(v(R"({"hooks": [{"args": ["x", "autopilot", "hook", "y"]}]})")));
  EXPECT_FALSE(group_is_ours(v(R"({"hooks": [{"args": ["hook", "autopilot"]}]})")));
  EXPECT_FALSE(group_is_ours(v(R"({"hooks": []})")));
  EXPECT_FALSE(group_is_ours(v(R"({"hooks": [{"args": ["autopilot"]}]})")));
  EXPECT_FALSE(group_is_ours(v(R"({"hooks": [{"command": "lorimet autopilot hook"}]})")));
  EXPECT_FALSE(group_is_ours(v(R"([{"args": ["autopilot", "hook"]}])")));
  // In the group built from kTable[0], the launch args come first, then the runner words and
  // --client with the client id, and the hook gets a timeout of 5.
  EXPECT_EQ(support::json::compact(group_value(kTable[0], kMoved, "claude-code")),
            R"({"matcher":"Bash|PowerShell|Edit|Write|MultiEdit|NotebookEdit","hooks":[{"type":)"
            R"("command","command":"/opt/new/lorimet","args":["-q","autopilot","hook","--client",)"
            R"("claude-code"],"timeout":5}]})");
}

}  // namespace
}  // namespace lorimet::clients::hooks
