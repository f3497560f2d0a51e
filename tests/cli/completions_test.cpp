// Completion scripts of a test grammar whose help texts and one word list hold backquotes,
// `$(...)`, quotes and `${fpath[1]}`: each script passes its shell's syntax check, sourcing
// it and completing with it runs nothing (no marker file appears), the word-list values and
// subcommands are offered, and hidden items are not. PowerShell, which Debian does not ship,
// is compared with a golden file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/completions.hpp"
#include "support/process.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::cli::completions {
namespace {

namespace fs = std::filesystem;
using grammar::Arg;
using grammar::Command;

const std::string kBad =
    "Print `touch marker` and $(touch marker) and ' and \" and ${fpath[1]} and \\ and % and ‘x’";

Command test_grammar() {
  Command c = Command("tst").with_about(kBad).with_version("1.0");
  c.propagate_version = true;
  c.subcommand_required = true;
  c.add_arg(Arg::option("branch", "branch", "BRANCH", kBad).with_short('b').make_global());
  c.add_arg(Arg::flag("json", "json", kBad).make_global());
  c.add_arg(Arg::option("mode", "mode", "MODE", kBad)
                .with_words({"fast", "slow", "it's", "$(touch marker)"})
                .make_global());
  c.add_subcommand(Command("pick")
                       .with_about(kBad)
                       .arg(Arg::positional("shell", "SHELL", kBad).with_words({"bash", "zsh", "fish"}).make_required())
                       .arg(Arg::option("hide", "hidden-opt", "X", kBad).make_hidden()));
  Command secret = Command("secret").with_about(kBad);
  secret.hidden = true;
  c.add_subcommand(std::move(secret));
  Command task = Command("task").with_about(kBad);
  task.subcommand_required = true;
  task.add_arg(Arg::option("namespace", "namespace", "NAME", kBad).make_global());
  task.add_subcommand(Command("add").with_about(kBad).arg(Arg::positional("title", "TITLE", kBad)));
  c.add_subcommand(std::move(task));
  return c;
}

class Completions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = lorimet_test::fresh_test_dir("cli-completions");
    fs::create_directories(dir_ / "home");
  }

  fs::path write(Shell shell, std::string_view name) {
    const fs::path p = dir_ / name;
    lorimet_test::spit(p, generate(shell, test_grammar()));
    return p;
  }

  // Runs a shell in the test directory with a private home; returns its standard output and
  // expects it to succeed.
  std::string run(std::vector<std::string> argv) {
    support::process::Options o;
    o.argv = std::move(argv);
    o.cwd = dir_;
    o.env_set = {{"HOME", (dir_ / "home").string()},
                 {"XDG_CONFIG_HOME", (dir_ / "home").string()},
                 {"XDG_DATA_HOME", (dir_ / "home").string()}};
    o.timeout = std::chrono::seconds(60);
    auto r = support::process::run(o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()) << " (is the shell installed? scripts/setup.sh)";
    if (!r) return {};
    EXPECT_TRUE(r->success()) << o.argv[0] << " failed:\n" << r->stdout_tail << r->stderr_tail;
    EXPECT_FALSE(fs::exists(dir_ / "marker")) << o.argv[0] << " ran a command from a help text";
    return r->stdout_tail;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(l.substr(0, l.find('\t')));
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(Completions, Bash) {
  const fs::path script = write(Shell::bash, "c.bash");
  run({"bash", "-n", script.string()});
  const auto complete = [&](std::string words, int cword) {
    return lines(run({"bash", "--norc", "--noprofile", "-c",
                      "source ./c.bash; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(cword) +
                          "; _tst; printf '%s\\n' \"${COMPREPLY[@]}\""}));
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(complete("tst pick ''", 2), (V{"bash", "zsh", "fish"}));
  EXPECT_EQ(complete("tst --mode ''", 2), (V{"fast", "slow", "it's", "$(touch marker)"}));
  EXPECT_EQ(complete("tst pick --mode = s", 4), (V{"slow"}));
  EXPECT_EQ(complete("tst -b pick ''", 3), (V{"pick", "task", "help"}));
  EXPECT_EQ(complete("tst ''", 1), (V{"pick", "task", "help"}));
  const V options = complete("tst task --namespace x add -", 5);
  EXPECT_EQ(options, (V{"--namespace", "--branch", "-b", "--json", "--mode", "--help", "-h", "--version", "-V"}));
  EXPECT_EQ(complete("tst pick --", 2), (V{"--branch", "--json", "--mode", "--help", "--version"}));
}

TEST_F(Completions, Zsh) {
  const fs::path script = write(Shell::zsh, "_tst");
  run({"zsh", "-n", script.string()});
  const std::string out = run({"zsh", "-f", "-c",
                               "autoload -U compinit && compinit -u -d ./zcompdump && source ./_tst && "
                               "print -r -- ${_comps[tst]}"});
  EXPECT_EQ(lines(out), std::vector<std::string>{"_tst"});
  // The completer itself, with the completion system's functions standing in: what it
  // hands to _describe.
  const auto complete = [&](const std::string& words, int current) {
    return lines(run({"zsh", "-f", "-c",
                      "compdef() { }; source ./_tst; _describe() { print -rl -- \"${(@P)4}\" }; "
                      "_default() { print default }; compset() { }; words=(" + words + "); CURRENT=" +
                          std::to_string(current) + "; _tst"}));
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(complete("tst pick ''", 3), (V{"bash", "zsh", "fish"}));
  EXPECT_EQ(complete("tst --mode ''", 3), (V{"fast", "slow", "it's", "$(touch marker)"}));
  EXPECT_EQ(complete("tst --mode=s", 2), (V{"fast", "slow", "it's", "$(touch marker)"}));
  EXPECT_EQ(complete("tst pick x ''", 4), (V{"default"}));
  const V subcommands = complete("tst ''", 2);
  ASSERT_EQ(subcommands.size(), 3u);
  EXPECT_TRUE(subcommands[0].starts_with("pick:Print `touch marker`"));
  EXPECT_EQ(subcommands[2], "help:Print this message or the help of the given subcommand(s)");
  const V options = complete("tst task --namespace x add --", 6);
  EXPECT_TRUE(options.front().starts_with("--namespace:"));
  EXPECT_EQ(options.back(), "-V:Print version");
}

TEST_F(Completions, Fish) {
  const fs::path script = write(Shell::fish, "c.fish");
  run({"fish", "--no-execute", script.string()});
  const auto complete = [&](const std::string& line) {
    auto got = lines(run({"fish", "--no-config", "-c", "source ./c.fish; complete -C '" + line + "'"}));
    std::sort(got.begin(), got.end());
    return got;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(complete("tst pick "), (V{"bash", "fish", "zsh"}));
  EXPECT_EQ(complete("tst --mode "), (V{"$(touch marker)", "fast", "it's", "slow"}));
  EXPECT_EQ(complete("tst task --namespace x add --"),
            (V{"--branch", "--help", "--json", "--mode", "--namespace", "--version"}));
  EXPECT_EQ(complete("tst "), (V{"help", "pick", "task"}));
  EXPECT_EQ(complete("tst pick --"), (V{"--branch", "--help", "--json", "--mode", "--version"}));
}

TEST_F(Completions, Elvish) {
  const fs::path script = write(Shell::elvish, "c.elv");
  std::string text = lorimet_test::slurp(script);
  // Everything but the registration, which needs the interactive `edit:` module, compiles
  // and runs; a stand-in collects the candidates.
  const std::string last = "set edit:completion:arg-completer['tst'] = $completer\n";
  ASSERT_TRUE(text.ends_with(last));
  text.resize(text.size() - last.size());
  std::string runnable = text;
  for (std::size_t at; (at = runnable.find("edit:complex-candidate")) != std::string::npos;) {
    runnable.replace(at, 22, "cand");
  }
  lorimet_test::spit(dir_ / "body.elv", text);
  run({"elvish", "-compileonly", (dir_ / "body.elv").string()});
  lorimet_test::spit(dir_ / "run.elv",
                     "fn cand {|w &display=''| echo $w }\n" + runnable +
                         "$completer tst pick ''\n$completer tst --mode ''\n$completer tst ''\n"
                         "$completer tst pick --h\n");
  const auto got = lines(run({"elvish", "-norc", (dir_ / "run.elv").string()}));
  EXPECT_EQ(got, (std::vector<std::string>{"bash", "zsh", "fish", "fast", "slow", "it's", "$(touch marker)",
                                           "pick", "task", "help", "--help"}));
}

TEST_F(Completions, PowerShellMatchesItsGoldenFile) {
  const std::string script = generate(Shell::powershell, test_grammar());
  const fs::path golden = fs::path(LORIMET_SOURCE_DIR) / "tests/cli/golden/completions.ps1";
  if (std::getenv("LORIMET_UPDATE_GOLDEN")) lorimet_test::spit(golden, script);
  EXPECT_EQ(script, lorimet_test::slurp(golden));
  // Hidden items never appear among the offered results.
  EXPECT_EQ(script.find("[CompletionResult]::new('secret'"), std::string::npos);
  EXPECT_EQ(script.find("[CompletionResult]::new('--hidden-opt'"), std::string::npos);
}

TEST(CompletionShells, Names) {
  EXPECT_EQ(shell_from_name("bash"), Shell::bash);
  EXPECT_EQ(shell_from_name("elvish"), Shell::elvish);
  EXPECT_EQ(shell_from_name("powershell"), Shell::powershell);
  EXPECT_FALSE(shell_from_name("Bash"));
  EXPECT_FALSE(shell_from_name("pwsh"));
}

}  // namespace
}  // namespace lorimet::cli::completions
