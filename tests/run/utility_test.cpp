// `run_tools` and `run_completions` called directly: the names the command-line grammar never
// lets through (other letter case, unknown), the scripts against the generator, and a full
// device on standard output.
#include "app/run/utility.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/cli/completions.hpp"
#include "app/cli/tree.hpp"
#include "app/tools/table.hpp"
#include "app/tools/vendor.hpp"
#include "support/json.hpp"

namespace lorimet::run {
namespace {

// What `call` wrote to standard output, and its result; standard output is `target` meanwhile
// (a temporary file when none is given).
template <class F>
std::pair<std::string, std::expected<void, std::string>> caught(F call,
                                                                const char* target = nullptr) {
  // A temporary file is opened even when target is given, so the read-back below always has a
  // stream. With a target, nothing is written to the file, so text comes back empty.
  std::FILE* file = std::tmpfile();
  const int fd = target ? ::open(target, O_WRONLY | O_CLOEXEC) : ::fileno(file);
  // Standard output is saved before dup2 so it can be restored afterwards. While it is redirected,
  // every write to descriptor 1 lands in fd.
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  std::expected<void, std::string> result;
  {
    // The inner braces end out's lifetime before descriptor 1 is restored.
    support::stdout_lock::Locked out;
    result = call(out);
  }
  ::dup2(saved, 1);
  ::close(saved);
  if (target) ::close(fd);
  std::string text;
  // Writes went through the raw descriptor, which shares the stream's file offset. Rewinding is
  // needed to read from the start.
  std::rewind(file);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  return {text, std::move(result)};
}

// Letter case of the format name is ignored. The output must equal the pretty-printed vendor
// rendering of every tool, followed by one newline.
TEST(RunTools, FormatsInAnyLetterCase) {
  struct Case {
    const char* given;
    tools::vendor::Format format;
  } cases[] = {{"openai", tools::vendor::Format::openai},
               {"OpenAI", tools::vendor::Format::openai},
               {"ANTHROPIC", tools::vendor::Format::anthropic},
               {"Gemini", tools::vendor::Format::gemini}};
  for (const Case& c : cases) {
    auto [text, result] = caught([&](auto& out) { return run_tools(out, c.given); });
    ASSERT_TRUE(result) << c.given;
    EXPECT_EQ(text, support::json::pretty(tools::vendor::render(tools::all(), c.format)) + "\n")
        << c.given;
  }
}

TEST(RunTools, UnknownFormatWritesNothing) {
  // The empty name and the leading space show that names are neither trimmed nor defaulted. The
  // error quotes the name exactly as given.
  for (const char* given : {"xml", "", " openai"}) {
    auto [text, result] = caught([&](auto& out) { return run_tools(out, given); });
    EXPECT_EQ(text, "");
    EXPECT_EQ(result.error(),
              fmt::format("unknown format `{}`; expected openai, anthropic or gemini", given));
  }
}

TEST(RunCompletions, EachShellIsTheGeneratorsScript) {
  using cli::completions::Shell;
  struct Case {
    const char* given;
    Shell shell;
  } cases[] = {{"bash", Shell::bash},   {"Bash", Shell::bash},
               {"ZSH", Shell::zsh},     {"fish", Shell::fish},
               {"PowerShell", Shell::powershell}, {"elvish", Shell::elvish}};
  // Each script is compared whole against the generator run on the same command tree, so every
  // spelling of a shell yields the same bytes.
  for (const Case& c : cases) {
    auto [text, result] = caught([&](auto& out) { return run_completions(out, c.given); });
    ASSERT_TRUE(result) << c.given;
    EXPECT_EQ(text, cli::completions::generate(c.shell, cli::Cli::command())) << c.given;
  }
  // An unsupported shell writes nothing and is named in the error.
  auto [text, result] = caught([](auto& out) { return run_completions(out, "tcsh"); });
  EXPECT_EQ(text, "");
  EXPECT_EQ(result.error(), "no completion script for `tcsh`");
}

// /dev/full opens for writing but fails every write for lack of space. Both commands must return
// that failure as an error value with the same text.
TEST(RunUtility, FullDevice) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string full = "cannot write output: No space left on device (os error 28)";
  EXPECT_EQ(caught([](auto& out) { return run_tools(out, "gemini"); }, "/dev/full").second.error(),
            full);
  EXPECT_EQ(
      caught([](auto& out) { return run_completions(out, "fish"); }, "/dev/full").second.error(),
      full);
}

}  // namespace
}  // namespace lorimet::run
