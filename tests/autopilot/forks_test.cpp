// Fork names read back into their base, and commands clipped to one short line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/autopilot/forks.hpp"
#include "app/autopilot/session_state.hpp"
#include "support/json.hpp"

namespace lorimet::autopilot {
namespace {

// Each row pairs a name with the base that parent_of_fork should recover, or nullopt when the name
// is not a fork name. The prefix is case-sensitive and the base must not be empty. Only the last
// segment is removed, so a fork of a fork gives back its own parent fork. That segment must be
// decimal digits, with an optional leading plus, and must fit in 64 bits: 18446744073709551615 is
// read, one more is not.
TEST(ParentOfFork, Table) {
  const struct {
    std::string name;
    std::optional<std::string> parent;
  } cases[] = {
      {"autopilot/main/1", "main"},
      {"autopilot/a/b/12", "a/b"},
      {"autopilot/main/+7", "main"},
      {"autopilot/main/18446744073709551615", "main"},
      {"autopilot/autopilot/main/3/1", "autopilot/main/3"},
      {"autopilot/main", std::nullopt},
      {"autopilot//1", std::nullopt},
      {"autopilot/main/", std::nullopt},
      {"autopilot/main/+", std::nullopt},
      {"autopilot/main/-1", std::nullopt},
      {"autopilot/main/x1", std::nullopt},
      {"autopilot/main/1x", std::nullopt},
      {"autopilot/main/18446744073709551616", std::nullopt},
      {"autopilot/main/99999999999999999999", std::nullopt},
      {"autopilot/", std::nullopt},
      {"Autopilot/main/1", std::nullopt},
      {"main", std::nullopt},
      {"", std::nullopt},
  };
  // The name is streamed as the failure message so that a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(parent_of_fork(c.name), c.parent) << c.name;
}

// Round trip: bases with a slash or a space, at both ends of the counter's range, come back
// unchanged from parse_of_fork.
TEST(ForkName, ReadsBackItsBase) {
  for (std::string base : {"main", "feature/x", "a b"}) {
    EXPECT_EQ(parent_of_fork(fork_name(base, 1)), base);
    EXPECT_EQ(parent_of_fork(fork_name(base, UINT64_MAX)), base);
  }
  EXPECT_EQ(fork_name("main", 3), "autopilot/main/3");
}

// clip_action should collapse each run of whitespace to one space, Unicode spaces and line
// separators included, and trim both ends. Results of up to 80 characters, counted by code point
// and not by byte, are kept whole. Anything longer becomes its first 79 characters followed by an
// ellipsis.
TEST(ClipAction, Table) {
  const std::string a80(80, 'a');
  const std::string e80 = std::string(79, 'x') + "é";  // 80 characters, 81 bytes
  const struct {
    std::string command;
    std::string action;
  } cases[] = {
      {"rm  -rf\tbuild\n&& ls", "rm -rf build && ls"},
      {"  \t\n ", ""},
      {"", ""},
      {"\u3000cargo\u00a0test\u2028", "cargo test"},
      {a80, a80},
      {e80, e80},
      {a80 + "b", std::string(79, 'a') + "\u2026"},
      {std::string(100, 'y') + " z", std::string(79, 'y') + "\u2026"},
      {std::string(90, ' ') + "ls" + std::string(90, ' '), "ls"},
      {std::string(40, 'a') + std::string(50, ' ') + std::string(39, 'b'),
       std::string(40, 'a') + " " + std::string(39, 'b')},
      {"\u00e9" + std::string(85, 'x'), "\u00e9" + std::string(78, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_action(c.command), c.action) << c.command;
}

// The JSON keeps every field except tool_use_id, in declaration order, and writes the Edit kind as
// "edits".
TEST(OpenFork, JsonLeavesOutTheToolUseId) {
  OpenFork fork{.fork = "autopilot/main/1",
                .parent = "main",
                .rule = "rm",
                .action = "rm -rf build",
                .tool_use_id = "toolu_1",
                .kind = ForkKind::Command};
  EXPECT_EQ(support::json::compact(fork.to_json()),
            R"({"fork":"autopilot/main/1","parent":"main","rule":"rm","action":"rm -rf build","kind":"command"})");
  fork.kind = ForkKind::Edit;
  EXPECT_EQ(fork.to_json()["kind"], "edits");
}

}  // namespace
}  // namespace lorimet::autopilot
