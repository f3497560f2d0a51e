/*
 * Checks the run layer's entry points: which output channel a parsed command line gets, which
 * subcommand counts as a hook, how a failure is written for a person or as JSON, parse exit
 * statuses, and that the first call to from_argv fixes the style preferences. Cases list only the
 * words after the program name, because parsed puts the program name in front before calling
 * cli::Cli::parse.
 */
#include "app/run/run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace lorimet::run {
namespace {

// Puts the program name in first place, as the parser expects. If a case fails to parse, the
// parser's error text is recorded.
cli::Cli parsed(std::vector<std::string> words) {
  words.insert(words.begin(), "lorimet");
  auto c = cli::Cli::parse(words);
  EXPECT_TRUE(c) << c.error().text;
  return *c;
}

TEST(Run, ChannelByCommandAndJson) {
  struct Case {
    std::vector<std::string> words;
    style::Channel channel;
  };
  const Case cases[] = {
      {{"get", "k"}, style::Channel::Person},
      {{"--json", "get", "k"}, style::Channel::Program},
      {{"--json", "doctor"}, style::Channel::Program},
      // The long-running commands own their streams: nobody reads them on a terminal.
      {{"--json", "mcp"}, style::Channel::Nobody},
      {{"--json", "serve"}, style::Channel::Nobody},
      {{"--json", "crash-writer", "--progress", "p"}, style::Channel::Nobody},
      {{"serve"}, style::Channel::Nobody},
  };
  // The first word of each case tags a failing check.
  for (const Case& c : cases)
    EXPECT_EQ(channel_for(parsed(c.words)), c.channel) << c.words.front();
}

TEST(Run, OnlyTheHookIsAHook) {
  EXPECT_TRUE(is_hook(parsed({"autopilot", "hook", "--client", "x"}).subcommand));
  EXPECT_FALSE(is_hook(parsed({"autopilot", "status"}).subcommand));
  EXPECT_FALSE(is_hook(parsed({"get", "k"}).subcommand));
}

TEST(Run, FailureLines) {
  // The person form puts the program name in front. The second argument picks the JSON form
  // instead.
  EXPECT_EQ(failure_line("no such branch", false), "lorimet: no such branch\n");
  // One compact line whatever the text holds.
  EXPECT_EQ(failure_line("two\nlines \"quoted\"", true),
            "{\"error\":\"two\\nlines \\\"quoted\\\"\"}\n");
}

// The first command of a process fixes the preferences; a later one keeps them.
TEST(RunDeathTest, PreferencesAreSetOnce) {
  // The block runs in a child process, so the environment change and the process-wide PREFERENCES
  // stay out of other tests. The child exits 0 only if the second call's --color always, and its
  // lack of --json, were both ignored.
  EXPECT_EXIT(
      {
        ::setenv("LORIMET_POLICY_FILE", "/nonexistent/policy.toml", 1);
        from_argv({"lorimet", "--color", "never", "--json", "--ephemeral", "branches"});
        from_argv({"lorimet", "--color", "always", "--ephemeral", "branches"});
        const auto p = style::PREFERENCES.read();
        const bool kept = p && p->choice == style::ColorChoice::Never &&
                          p->channel == style::Channel::Program;
        std::_Exit(kept ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// An unknown option, a missing subcommand and an argv with no program name all give status 1.
TEST(Run, ParseStatuses) {
  EXPECT_EQ(from_argv({"lorimet", "--version"}), 0);
  EXPECT_EQ(from_argv({"lorimet", "--no-such-option"}), 1);
  EXPECT_EQ(from_argv({"lorimet"}), 1);
  EXPECT_EQ(from_argv({}), 1);
}

}  // namespace
}  // namespace lorimet::run
