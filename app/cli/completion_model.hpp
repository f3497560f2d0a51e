#pragma once
// The command tree as the completion scripts carry it: one node per command, named n0, n1, ...
// (names that are safe to write unquoted in every shell), with what to offer at each.
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/grammar.hpp"

namespace lorimet::cli::completions {

struct Candidate {
  std::string word;
  std::string help;  // one line
};

struct Option {
  std::string long_name;   // with its dashes; empty when it has only a short form
  std::string short_name;  // "-b", or empty
  std::string help;
  bool takes_value = false;
  std::vector<std::string> values;  // its word list, if any
};

struct Node {
  std::string id;
  std::vector<std::pair<std::string, std::string>> children;  // word -> node id, hidden too
  std::vector<std::string> value_options;  // every spelling of a value-taking option, hidden too
  std::vector<Candidate> subcommands;      // offered: visible ones and `help`
  std::vector<Option> options;             // offered: visible ones in scope, -h, -V
  std::vector<std::vector<std::string>> positional_values;  // by position; empty: free text
};

struct Model {
  std::string program;
  std::vector<Node> nodes;  // nodes[0] is the program
};

Model build_model(const grammar::Command& root);

// The program's name as part of a shell function name: letters, digits and `_` kept, every
// other byte `_`.
std::string identifier(std::string_view name);

// Help texts on one line: line breaks become spaces.
std::string one_line(std::string_view text);

std::string bash_script(const Model& m);
std::string zsh_script(const Model& m);
std::string fish_script(const Model& m);
std::string powershell_script(const Model& m);
std::string elvish_script(const Model& m);

}  // namespace lorimet::cli::completions
