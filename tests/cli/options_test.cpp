// The global, script-line and persistence option sets on a host command with two test
// subcommands, parsed end to end by the matcher.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli/matcher.hpp"
#include "app/cli/options.hpp"

namespace lorimet::cli::options_test {
namespace {

using grammar::Arg;
using grammar::Command;

Command subcommands(Command host) {
  host.add_subcommand(Command("put")
                          .with_about("Write a key")
                          .arg(Arg::positional("key", "KEY", "The key to write").make_required())
                          .arg(Arg::positional("value", "VALUE", "The value").make_required()));
  Command serve = Command("serve").with_about("Run the shared daemon");
  serve.add_group({"Serve", {}});
  PersistArgs::add_options(serve);
  serve.add_arg(Arg::option("port", "port", "PORT", "Port to listen on")
                    .with_kind(grammar::Kind::u16)
                    .with_default("0"));
  host.add_subcommand(std::move(serve));
  host.subcommand_required = true;
  host.help_on_empty = true;
  return host;
}

Command program() {
  Command c = Command("lorimet").with_about("Branchable memory").with_version("0.3.0");
  c.propagate_version = true;
  c.add_group({"Cli", {}});
  GlobalArgs::add_options(c);
  return subcommands(std::move(c));
}

Command script_line() {
  Command c = Command("").with_about("One line of a batch script");
  c.no_program_name = true;
  c.add_group({"ScriptLine", {}});
  ScriptGlobalArgs::add_options(c);
  return subcommands(std::move(c));
}

std::expected<Matches, Error> parse(const Command& c, std::vector<std::string> words) {
  return match(c, words);
}

GlobalArgs globals(std::vector<std::string> words) {
  auto m = parse(program(), std::move(words));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text);
  if (!m) return {};
  auto g = GlobalArgs::from_matches(*m);
  EXPECT_TRUE(g.has_value());
  return g.value_or(GlobalArgs{});
}

TEST(GlobalArgs, SameMatchesBeforeAndAfterTheSubcommand) {
  const GlobalArgs after = globals({"lorimet", "put", "k", "v", "--json", "-b", "feature"});
  const GlobalArgs before = globals({"lorimet", "-b", "feature", "--json", "put", "k", "v"});
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.branch, "feature");
  EXPECT_TRUE(after.json);
  // The subcommand's own matches see the globals too.
  auto m = parse(program(), {"lorimet", "-b", "x", "put", "k", "v"});
  ASSERT_TRUE(m);
  auto sub = m->take_subcommand();
  ASSERT_TRUE(sub);
  EXPECT_EQ(std::get<std::string>(sub->second.get("branch")->values.at(0)), "x");
}

TEST(GlobalArgs, DefaultsWithNoOptions) {
  const GlobalArgs g = globals({"lorimet", "put", "k", "v"});
  EXPECT_EQ(g.branch, "main");
  EXPECT_FALSE(g.json);
  EXPECT_EQ(g.color, "auto");
  EXPECT_FALSE(g.ephemeral);
  EXPECT_FALSE(g.data_dir.has_value());
  EXPECT_EQ(globals({"lorimet", "--data-dir", "/d", "put", "k", "v"}).data_dir, "/d");
}

TEST(GlobalArgs, GivenAtTwoLevelsTheLaterWinsTwiceAtOneIsRefused) {
  EXPECT_EQ(globals({"lorimet", "-b", "a", "put", "k", "v", "-b", "c"}).branch, "c");
  auto twice = parse(program(), {"lorimet", "put", "-b", "a", "k", "v", "--branch=c"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ErrorKind::repeated_argument);
}

TEST(OptionValues, WordListsAreExactAndNumbersStrict) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"lorimet", "--color", "AUTO", "put", "k", "v"}, false},
      {{"lorimet", "--color", "never", "put", "k", "v"}, true},
      {{"lorimet", "--color", " never", "put", "k", "v"}, false},
      {{"lorimet", "serve", "--fsync", "Always"}, false},
      {{"lorimet", "serve", "--fsync", "interval"}, true},
      {{"lorimet", "serve", "--idle-timeout", "0", "--retention", "0"}, true},
      {{"lorimet", "serve", "--retention", "-1"}, false},
      {{"lorimet", "serve", "--retention", "18446744073709551615"}, true},
      {{"lorimet", "serve", "--retention", "18446744073709551616"}, false},
      {{"lorimet", "serve", "--retention", "+007"}, true},
      {{"lorimet", "serve", "--retention", "1.5"}, false},
      {{"lorimet", "serve", "--memory-budget", " 5"}, false},
      {{"lorimet", "serve", "--half-life", "1e"}, false},
      // A half-life is a finite number of commits, at least 0.001.
      {{"lorimet", "serve", "--half-life", "-0.5"}, false},
      {{"lorimet", "serve", "--half-life", "nan"}, false},
      {{"lorimet", "serve", "--half-life", "inf"}, false},
      {{"lorimet", "serve", "--half-life", "-1"}, false},
      {{"lorimet", "serve", "--half-life", "0"}, false},
      {{"lorimet", "serve", "--half-life", "1e-300"}, false},
      {{"lorimet", "serve", "--half-life", "0.0009"}, false},
      {{"lorimet", "serve", "--half-life", "0.001"}, true},
      {{"lorimet", "serve", "--half-life", "0.01"}, true},
      {{"lorimet", "serve", "--half-life", "1e300"}, true},
      {{"lorimet", "serve", "--port", "65535"}, true},
      {{"lorimet", "serve", "--port", "65536"}, false},
      {{"lorimet", "put", "k", "v", "--fsync", "always"}, false},
  };
  for (const auto& c : cases) {
    auto m = parse(program(), c.words);
    EXPECT_EQ(m.has_value(), c.ok) << fmt::format("{}", fmt::join(c.words, " "));
    if (!m && !c.ok) {
      EXPECT_TRUE(m.error().kind == ErrorKind::invalid_value ||
                  m.error().kind == ErrorKind::unknown_argument)
          << m.error().text;
    }
  }
}

TEST(PersistArgs, HalfLifeRefusalSaysWhy) {
  auto m = parse(program(), {"lorimet", "serve", "--half-life", "nan"});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text.find("invalid value 'nan' for '--half-life <COMMITS>': expected a "
                                "finite number of at least 0.001"),
            std::string::npos)
      << m.error().text;
  // Settings that came another way are held to the same rule.
  PersistArgs p;
  EXPECT_EQ(p.refusal(), std::nullopt);
  p.half_life = -1;
  EXPECT_EQ(p.refusal(), "the half-life must be a finite number of at least 0.001 commits, got -1");
}

TEST(PersistArgs, DefaultsAsIfTyped) {
  auto m = parse(program(), {"lorimet", "serve"});
  ASSERT_TRUE(m) << m.error().text;
  auto sub = m->take_subcommand();
  ASSERT_TRUE(sub);
  auto p = PersistArgs::from_matches(sub->second);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, PersistArgs{});
  EXPECT_EQ(p->fsync, "always");
  EXPECT_EQ(p->retention, 10000u);
  EXPECT_FALSE(p->memory_budget);
  EXPECT_EQ(p->half_life, 1000.0);
  EXPECT_EQ(p->idle_timeout, 600u);

  auto given = parse(program(), {"lorimet", "serve", "--memory-budget", "4096", "--half-life=2.5"});
  ASSERT_TRUE(given);
  auto s = given->take_subcommand();
  auto q = PersistArgs::from_matches(s->second);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->memory_budget, 4096u);
  EXPECT_EQ(q->half_life, 2.5);
}

TEST(ScriptGlobalArgs, BranchAbsentUnlessGivenAndNoOtherGlobal) {
  auto bare = parse(script_line(), {"put", "k", "v"});
  ASSERT_TRUE(bare) << bare.error().text;
  auto g = ScriptGlobalArgs::from_matches(*bare);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->branch.has_value());

  auto side = parse(script_line(), {"-b", "side", "put", "k", "v"});
  ASSERT_TRUE(side);
  EXPECT_EQ(ScriptGlobalArgs::from_matches(*side)->branch, "side");

  for (std::vector<std::string> words : {std::vector<std::string>{"--json", "put", "k", "v"},
                                         {"put", "k", "v", "--json"},
                                         {"put", "k", "v", "--ephemeral"}}) {
    auto m = parse(script_line(), words);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrorKind::unknown_argument);
  }
  // A line that starts with the program's name takes it as the subcommand.
  auto named = parse(script_line(), {"lorimet", "put", "k", "v"});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind, ErrorKind::invalid_subcommand);
  // No version on a script line.
  EXPECT_EQ(parse(script_line(), {"-V"}).error().kind, ErrorKind::unknown_argument);
}

TEST(Help, DefaultsListsAndTheLongTextOfFsync) {
  auto short_help = parse(program(), {"lorimet", "serve", "-h"});
  ASSERT_FALSE(short_help);
  EXPECT_EQ(short_help.error().kind, ErrorKind::display_help);
  const std::string& s = short_help.error().text;
  EXPECT_NE(s.find("--fsync <FSYNC>"), std::string::npos) << s;
  EXPECT_NE(s.find("[default: always] [possible values: always, interval, never]"), std::string::npos);
  EXPECT_NE(s.find("[default: 1000]"), std::string::npos);
  EXPECT_EQ(s.find("1000.0"), std::string::npos);
  EXPECT_NE(s.find("[default: 10000]"), std::string::npos);
  EXPECT_NE(s.find("[default: 600]"), std::string::npos);
  EXPECT_EQ(s.find("batches flushes"), std::string::npos);
  // Globals are listed below their command.
  EXPECT_NE(s.find("-b, --branch <BRANCH>"), std::string::npos);
  // Persistence options come before the subcommand's own.
  EXPECT_LT(s.find("--fsync"), s.find("--port"));

  auto long_help = parse(program(), {"lorimet", "serve", "--help"});
  ASSERT_FALSE(long_help);
  const std::string& l = long_help.error().text;
  EXPECT_NE(l.find("`interval` batches flushes and risks the last window to a power cut."),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find("1000.0"), std::string::npos);

  auto top = parse(program(), {"lorimet", "--help"});
  const std::string& t = top.error().text;
  EXPECT_LT(t.find("--data-dir"), std::string::npos);
  EXPECT_LT(t.find("--json"), t.find("--color"));
}

}  // namespace
}  // namespace lorimet::cli::options_test
