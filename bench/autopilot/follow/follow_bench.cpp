// The git follower's cost per tool call, beside asking the git program the same questions in the
// same run: an observation when nothing changed (HEAD and the reflog's tail are read) beside
// `git rev-parse --abbrev-ref HEAD`; an observation after a change (HEAD, the reflog, where the
// checkout came from and the whole branch listing) with 10 branches, 1,000 loose and 1,000
// packed ones, beside `git for-each-ref refs/heads` on the same repository. The repositories are
// made by git (one commit, 200 checkouts in the reflog); the extra branches are written as ref
// files, then packed with `git pack-refs --all`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/autopilot/follow/follower.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace git = lorimet::autopilot::git;
namespace process = lorimet::support::process;

enum Kind { kTen = 0, kLoose = 1, kPacked = 2 };

std::string run_git(const fs::path& dir, std::vector<std::string> args) {
  process::Options options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  options.env_set = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                     {"GIT_AUTHOR_NAME", "A"}, {"GIT_AUTHOR_EMAIL", "a@example.com"},
                     {"GIT_COMMITTER_NAME", "A"}, {"GIT_COMMITTER_EMAIL", "a@example.com"}};
  auto done = process::run(options);
  if (!done || !done->success()) {
    fmt::print(stderr, "git {} failed\n", fmt::join(args, " "));
    std::exit(1);
  }
  return done->stdout_tail;
}

void append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// A repository made by git with `branches` branches, packed or loose.
fs::path make_repo(const fs::path& base, Kind kind) {
  const fs::path root = base / fmt::format("repo{}", static_cast<int>(kind));
  fs::create_directories(root);
  run_git(root, {"init", "-q", "-b", "main"});
  std::ofstream(root / "README") << "hello\n";
  run_git(root, {"add", "README"});
  run_git(root, {"commit", "-q", "-m", "first"});
  std::string id = run_git(root, {"rev-parse", "HEAD"});
  id.resize(40);
  const int branches = kind == kTen ? 10 : 1000;
  for (int i = 1; i < branches; ++i)
    std::ofstream(root / fmt::format(".git/refs/heads/b{:04}", i)) << id << "\n";
  // A reflog with some history, as a working tree has after a while.
  std::string log;
  for (int i = 0; i < 200; ++i)
    log += fmt::format("{0} {0} A <a@example.com> 1700000000 +0000\tcheckout: moving from main to main\n", id);
  append(root / ".git/logs/HEAD", log);
  if (kind == kPacked) run_git(root, {"pack-refs", "--all"});
  return root;
}

fs::path& scratch() {
  static fs::path base;
  return base;
}

// The arguments of the change rows: 0 ten branches, 1 a thousand loose, 2 a thousand packed.
const std::map<Kind, fs::path>& repos() {
  static const std::map<Kind, fs::path> made = [] {
    char pattern[] = "/tmp/lorimet-follow-bench-XXXXXX";
    const fs::path base = ::mkdtemp(pattern);
    scratch() = base;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    std::map<Kind, fs::path> out;
    for (Kind k : {kTen, kLoose, kPacked}) out[k] = make_repo(base, k);
    return out;
  }();
  return made;
}

void Observe_NoChange(benchmark::State& state) {
  auto repo = git::Repo::open(repos().at(kTen));
  lorimet::autopilot::follow::Follower follower(*repo);
  follower.start(std::nullopt);
  (void)follower.observe();
  for (auto _ : state) benchmark::DoNotOptimize(follower.observe());
}
BENCHMARK(Observe_NoChange);

void Git_RevParse(benchmark::State& state) {
  const fs::path root = repos().at(kTen);
  for (auto _ : state) benchmark::DoNotOptimize(run_git(root, {"rev-parse", "--abbrev-ref", "HEAD"}));
}
BENCHMARK(Git_RevParse)->Unit(benchmark::kMicrosecond);

// After a reset the next observation always counts as a change: it reads everything a change
// reads.
void Observe_Change(benchmark::State& state) {
  auto repo = git::Repo::open(repos().at(static_cast<Kind>(state.range(0))));
  lorimet::autopilot::follow::Follower follower(*repo);
  follower.start(std::nullopt);
  std::size_t names = 0;
  for (auto _ : state) {
    follower.reset();
    follower.start(follower.cursor());
    auto seen = follower.observe();
    names = seen->git_branches.names.size();
    benchmark::DoNotOptimize(seen);
  }
  state.counters["branches"] = static_cast<double>(names);
}
BENCHMARK(Observe_Change)->Arg(kTen)->Arg(kLoose)->Arg(kPacked)->Unit(benchmark::kMicrosecond);

void Git_ForEachRef(benchmark::State& state) {
  const fs::path root = repos().at(static_cast<Kind>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(run_git(root, {"for-each-ref", "refs/heads"}));
}
BENCHMARK(Git_ForEachRef)->Arg(kTen)->Arg(kLoose)->Arg(kPacked)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
