#pragma once
// Completion scripts for bash, zsh, fish, PowerShell and Elvish, generated from the grammar.
// Each script carries the command tree as data (which word leads to which command, which
// options take a value, what to offer where) and a small walker in the shell's own language
// that finds the command being typed. Every text from the grammar is quoted for its shell,
// so sourcing a script or completing with it never runs anything the texts hold; hidden
// commands and options are never offered (though the walker still steps over them).
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/grammar.hpp"

namespace lorimet::cli::completions {

enum class Shell { bash, zsh, fish, powershell, elvish };

// "bash", "zsh", "fish", "powershell", "elvish".
std::optional<Shell> shell_from_name(std::string_view name);

// The script for `root`, whose name is the program completed.
std::string generate(Shell shell, const grammar::Command& root);

}  // namespace lorimet::cli::completions
