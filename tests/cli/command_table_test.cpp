// The command table drives every list of subcommands: whatever a row's place, its word parses
// to a value of the row's own type (so the grammar and the reader found for that type belong
// together), the value goes through the wire form and back under its own name, and the word
// shows in the help page unless the row is hidden, and in the completion scripts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli/completions.hpp"
#include "app/cli/tree.hpp"

namespace lorimet::cli {
namespace {

using Words = std::vector<std::string>;

// A value the argument accepts.
std::string value_for(const grammar::Arg& a) {
  switch (a.kind) {
    case grammar::Kind::words: return a.words.front();
    case grammar::Kind::u64:
    case grammar::Kind::usize:
    case grammar::Kind::u16: return "1";
    case grammar::Kind::f32:
    case grammar::Kind::f64: return "0.5";
    default: return "x";
  }
}

// The words after `lorimet` that choose `cmd` (and, below it, the action `action` when it has
// actions) with every required argument given.
Words minimal(const grammar::Command& cmd, const grammar::Command* action) {
  Words out{cmd.name};
  const grammar::Command* levels[] = {&cmd, action};
  for (const grammar::Command* level : levels) {
    if (!level) continue;
    if (level == action) out.push_back(action->name);
    for (const auto& a : level->args) {
      if (!a.required) continue;
      if (!a.is_positional()) out.push_back("--" + a.long_name);
      out.push_back(value_for(a));
    }
  }
  return out;
}

std::expected<Cli, Error> parse(const Words& words) {
  Words argv{"lorimet"};
  argv.insert(argv.end(), words.begin(), words.end());
  return Cli::parse(argv);
}

// The index of the action a command holds, or none for a command without actions.
std::optional<std::size_t> action_index(const Command& c) {
  if (const auto* t = c.get_if<Command::Task>()) return t->action.index();
  if (const auto* p = c.get_if<Command::Plan>()) return p->action.index();
  if (const auto* a = c.get_if<Command::Autopilot>()) return a->action.index();
  return std::nullopt;
}

TEST(CommandTable, EveryRowParsesToItsOwnTypeAndTravelsUnderItsOwnName) {
  const grammar::Command tree = Cli::command();
  ASSERT_EQ(tree.subcommands.size(), Command::kVariants);
  for (std::size_t i = 0; i < Command::kVariants; ++i) {
    const grammar::Command& cmd = tree.subcommands[i];
    std::vector<const grammar::Command*> actions;
    for (const auto& sub : cmd.subcommands) actions.push_back(&sub);
    if (actions.empty()) actions.push_back(nullptr);
    for (std::size_t j = 0; j < actions.size(); ++j) {
      const Words words = minimal(cmd, actions[j]);
      SCOPED_TRACE(testing::PrintToString(words));
      auto parsed = parse(words);
      ASSERT_TRUE(parsed) << parsed.error().text;
      const Command& c = parsed->subcommand;
      EXPECT_EQ(c.index(), i);
      EXPECT_EQ(c.subcommand(), kSubcommandWords[i]);
      EXPECT_EQ(c.subcommand(), cmd.name);
      if (actions[j]) {
        EXPECT_EQ(action_index(c), j);
      } else {
        EXPECT_EQ(action_index(c), std::nullopt);
      }

      const support::json::Value wire = c.to_json();
      const std::string name(kCommandNames[i]);
      EXPECT_TRUE(wire.is_string() ? wire == name : wire.contains(name)) << wire.dump();
      auto back = Command::from_json(support::json::compact(wire));
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, c);
    }
  }
}

TEST(CommandTable, EveryShownRowIsInTheHelpAndEveryRowInTheCompletions) {
  const grammar::Command tree = Cli::command();
  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  // The bash walker knows every word, hidden ones included, so it can step over them.
  const std::string bash = completions::generate(completions::Shell::bash, tree);
  for (const auto& cmd : tree.subcommands) {
    SCOPED_TRACE(cmd.name);
    EXPECT_EQ(help.error().text.find("\n  " + cmd.name + " ") != std::string::npos, !cmd.hidden);
    EXPECT_NE(bash.find("'n0:" + cmd.name + "'"), std::string::npos);
  }
}

}  // namespace
}  // namespace lorimet::cli
