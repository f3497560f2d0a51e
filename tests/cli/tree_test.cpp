// The command tree end to end: argument vectors parsed into `Cli` values (or refused with the
// right kind), the same words as batch-script lines, help and version requests, the help pages
// against golden files, completion scripts for the whole tree, the readers' own texts on
// hand-built matches, and building the tree from many threads at once.
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/cli/completions.hpp"
#include "app/cli/tree.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::cli::tree_test {
namespace {

namespace fs = std::filesystem;
using Cmd = Command;
using Words = std::vector<std::string>;

Cli with(Cmd c, GlobalArgs g = {}) { return Cli{std::move(g), std::move(c)}; }
GlobalArgs branch_json(std::string branch, bool json) {
  GlobalArgs g;
  g.branch = std::move(branch);
  g.json = json;
  return g;
}
Cmd put(std::vector<std::string> meta = {}, std::vector<std::string> sources = {}) {
  return Cmd::Put{"k", "v", {}, {}, {}, std::move(meta), std::move(sources), {}, {}};
}
Cmd task(TaskAction a, std::optional<std::string> ns = {}, std::optional<std::string> secret = {}) {
  return Cmd::Task{std::move(a), std::move(ns), std::move(secret)};
}
Cmd init(bool project, bool all, bool remove, bool autopilot, std::vector<std::string> client = {}) {
  return Cmd::Init{false, std::move(client), "user", project, all, remove, autopilot};
}
PersistArgs persist() { return PersistArgs{}; }

// What a case expects: the whole parsed value, or the kind of the refusal.
using Outcome = std::variant<Cli, ErrorKind>;

struct Case {
  Words args;  // without the program name
  Outcome want;
};

std::vector<Case> cases() {
  using K = ErrorKind;
  using TA = TaskAction;
  using PA = PlanAction;
  using AA = AutopilotAction;
  return {
      // Entries.
      {{"put", "k", "v"}, with(put())},
      {{"put", "k", "v", "--meta", "a=1", "--meta", "b=2"}, with(put({"a=1", "b=2"}))},
      {{"put", "k", "v", "--meta", "novalue"}, with(put({"novalue"}))},
      {{"put", "k", "v", "--source", "1,2"}, with(put({}, {"1,2"}))},
      {{"put", "k", "v", "--source", "a", "--source", "b"}, with(put({}, {"a", "b"}))},
      {{"put", "k", "v", "--sources", "a"}, K::unknown_argument},
      {{"put", "k", "v", "--importance", "2"},
       with(Cmd::Put{"k", "v", 2.0f, {}, {}, {}, {}, {}, {}})},
      {{"put", "k", "v", "--importance", "high"}, K::invalid_value},
      {{"put", "k", "v", "--embedding", "0.1,0.2", "--ttl-commits", "5", "--allow-secret", "r"},
       with(Cmd::Put{"k", "v", {}, "0.1,0.2", 5, {}, {}, {}, "r"})},
      {{"put", "k"}, K::missing_required_argument},
      {{"get", "a"}, with(Cmd::Get{"a"})},
      {{"get"}, K::missing_required_argument},
      {{"del", "a"}, with(Cmd::Del{"a"})},
      {{"ls"}, with(Cmd::Ls{"", {}, false})},
      {{"ls", "ab", "--limit", "0"}, with(Cmd::Ls{"ab", 0, false})},
      {{"ls", "--limit", "2.5"}, K::invalid_value},
      {{"ls", "--prefix", "x"}, K::unknown_argument},
      {{"search", "0.1,0.2"}, with(Cmd::Search{"0.1,0.2", 10, {}})},
      {{"search", "v", "--k=3"}, with(Cmd::Search{"v", 3, {}})},
      {{"search", "v", "--k", "3"}, with(Cmd::Search{"v", 3, {}})},
      {{"search", "v", "-k", "3"}, K::unknown_argument},
      {{"fork", "exp", "--at-seq", "0"}, with(Cmd::Fork{"exp", {}, 0})},
      {{"fork", "exp", "--from", "main"}, with(Cmd::Fork{"exp", "main", {}})},
      {{"merge", "feature"}, with(Cmd::Merge{"feature", {}, "fail"})},
      {{"merge", "f", "--policy", "theirs", "--target", "t"}, with(Cmd::Merge{"f", "t", "theirs"})},
      {{"merge", "f", "--policy", "OURS"}, K::invalid_value},
      {{"merge", "f", "--policy", "our"}, K::invalid_value},
      {{"discard", "x", "--lesson", "l"}, with(Cmd::Discard{"x", "l", {}})},
      {{"branches"}, with(Cmd::Branches{})},
      {{"branches", "x"}, K::unknown_argument},
      {{"log"}, with(Cmd::Log{{}, false})},
      {{"log", "--graph", "--graph"}, K::repeated_argument},
      {{"log", "--limit", "3", "--graph"}, with(Cmd::Log{3, true})},
      {{"at", "0"}, with(Cmd::At{0, {}, {}, false})},
      {{"at", "-1"}, K::invalid_value},
      {{"at"}, K::missing_required_argument},
      {{"at", "5", "--key", "k", "--full"}, with(Cmd::At{5, "k", {}, true})},
      {{"diff", "a", "b"}, with(Cmd::Diff{"a", "b"})},
      {{"diff", "a"}, K::missing_required_argument},
      {{"diff", "a", "b", "c"}, K::unknown_argument},
      // Projects and tasks.
      {{"find", "retry policy"}, with(Cmd::Find{"retry policy", 10, {}})},
      {{"find", "retry", "policy"}, K::unknown_argument},
      {{"find", "x", "--k", "500"}, with(Cmd::Find{"x", 500, {}})},
      {{"find"}, K::missing_required_argument},
      {{"task", "--namespace", "web", "list"}, with(task(TA::List{"unfinished"}, "web"))},
      {{"task", "list", "--namespace", "web"}, with(task(TA::List{"unfinished"}, "web"))},
      {{"task", "--namespace", "web"}, K::missing_subcommand},
      {{"task"}, K::display_help_on_missing},
      {{"task", "claim", "7"}, with(task(TA::Claim{"7", 300}))},
      {{"task", "claim", "7", "--lease", "0"}, with(task(TA::Claim{"7", 0}))},
      {{"task", "add", "t"}, with(task(TA::Add{"t", {}, {}, {}, {}, {}}))},
      {{"task", "add", "t", "--timeout", "7200"}, with(task(TA::Add{"t", {}, {}, {}, {}, 7200}))},
      {{"task", "add", "t", "--timeout", "-1"}, K::invalid_value},
      {{"task", "add", "t", "--depends-on", "1", "--depends-on", "2", "--namespace", "web"},
       with(task(TA::Add{"t", {}, {}, {"1", "2"}, {}, {}}, "web"))},
      {{"task", "add", "t", "--depends-on", "1,2", "--id", "007", "--detail", "d", "--accept", "make"},
       with(task(TA::Add{"t", "007", "d", {"1,2"}, "make", {}}))},
      {{"task", "done", "007"}, with(task(TA::Done{"007", {}, {}}))},
      {{"task", "done", "5", "--fork", "f", "--allow-secret", "r"}, with(task(TA::Done{"5", "f", {}}, {}, "r"))},
      {{"task", "renew", "1"}, with(task(TA::Renew{"1"}))},
      {{"task", "release", "1"}, with(task(TA::Release{"1"}))},
      {{"task", "list"}, with(task(TA::List{"unfinished"}))},
      {{"task", "list", "--status", "all"}, with(task(TA::List{"all"}))},
      {{"task", "list", "--status", "Ready"}, K::invalid_value},
      {{"task", "list", "--status", "finished"}, K::invalid_value},
      {{"task", "start"}, K::invalid_subcommand},
      {{"plan"}, K::display_help_on_missing},
      {{"plan", "--allow-secret", "r1", "write"},
       with(Cmd::Plan{PA::Write{{}, {}, {}}, {}, "r1"})},
      {{"plan", "write", "p.toml"}, with(Cmd::Plan{PA::Write{"p.toml", {}, {}}, {}, {}})},
      {{"plan", "check"}, with(Cmd::Plan{PA::Check{{}}, {}, {}})},
      {{"plan", "show", "--namespace", "web"}, with(Cmd::Plan{PA::Show{}, "web", {}})},
      {{"plan", "new"}, K::missing_required_argument},
      {{"plan", "new", "--template", "x"}, with(Cmd::Plan{PA::New{"x", {}, false}, {}, {}})},
      {{"plan", "new", "--template", "x", "f.toml", "--force"},
       with(Cmd::Plan{PA::New{"x", "f.toml", true}, {}, {}})},
      {{"plan", "templates"}, with(Cmd::Plan{PA::Templates{}, {}, {}})},
      {{"facts"}, with(Cmd::Facts{{}, {}})},
      {{"facts", "ab"}, with(Cmd::Facts{"ab", {}})},
      {{"facts", "--project", "x"}, K::unknown_argument},
      {{"maintain", "status"}, with(Cmd::Maintain{"status", {}})},
      {{"maintain", "off", "--namespace", "web"}, with(Cmd::Maintain{"off", "web"})},
      {{"maintain", "On"}, K::invalid_value},
      {{"maintain"}, K::missing_required_argument},
      {{"flags", "--namespace", "web"}, with(Cmd::Flags{"web"})},
      {{"lessons"}, with(Cmd::Lessons{{}})},
      {{"lessons", "--namespace", "web"}, with(Cmd::Lessons{"web"})},
      {{"stats", "--project", "web"}, with(Cmd::Stats{"web"})},
      {{"stats", "--namespace", "web"}, K::unknown_argument},
      {{"--namespace", "web", "flags"}, K::unknown_argument},
      // Local commands.
      {{"run", "s.txt"}, with(Cmd::Run{"s.txt"})},
      {{"run"}, K::missing_required_argument},
      {{"mcp"}, with(Cmd::Mcp{persist(), {}})},
      {{"mcp", "--namespace", "x", "--fsync", "never"},
       with(Cmd::Mcp{PersistArgs{false, {}, "never", 10000, {}, 1000.0, 600}, "x"})},
      {{"tools", "--format", "openai"}, with(Cmd::Tools{"openai"})},
      {{"tools", "--format", "OpenAI"}, K::invalid_value},
      {{"tools"}, K::missing_required_argument},
      {{"call", "lorimet_put"}, with(Cmd::Call{"lorimet_put", "{}", {}})},
      {{"call", "lorimet_put", R"({"key":"a"})"}, with(Cmd::Call{"lorimet_put", R"({"key":"a"})", {}})},
      {{"call", "lorimet_put", "--namespace", "web", "{}"}, with(Cmd::Call{"lorimet_put", "{}", "web"})},
      {{"call", "--namespace", "web"}, K::missing_required_argument},
      {{"init"}, with(init(false, false, false, false))},
      {{"init", "--project"}, with(init(true, false, false, false))},
      {{"init", "--project", "--scope", "user"}, K::argument_conflict},
      {{"init", "--all"}, K::missing_required_argument},
      {{"init", "--remove"}, K::missing_required_argument},
      {{"init", "--project", "--all", "--client", "x"}, K::argument_conflict},
      {{"init", "--project", "--remove", "--autopilot"}, with(init(true, false, true, true))},
      {{"init", "--client", "a", "--client", "b", "--dry-run"},
       with(Cmd::Init{true, {"a", "b"}, "user", false, false, false, false})},
      {{"init", "--scope", "project"}, with(Cmd::Init{false, {}, "project", false, false, false, false})},
      {{"autopilot"}, K::display_help_on_missing},
      {{"autopilot", "status"}, with(Cmd::Autopilot{AA::Status{}})},
      {{"autopilot", "off"}, with(Cmd::Autopilot{AA::Off{}})},
      {{"autopilot", "check", "rm -rf x"}, with(Cmd::Autopilot{AA::Check{"rm -rf x"}})},
      {{"autopilot", "check", "rm", "-rf", "x"}, K::unknown_argument},
      {{"autopilot", "hook"}, with(Cmd::Autopilot{AA::Hook{"claude-code"}})},
      {{"autopilot", "hook", "--client", "codex"}, with(Cmd::Autopilot{AA::Hook{"codex"}})},
      {{"doctor", "--verbose"}, with(Cmd::Doctor{true})},
      {{"crash-writer"}, K::missing_required_argument},
      {{"crash-writer", "--progress", "p"}, with(Cmd::CrashWriter{persist(), "p", 100000})},
      {{"serve"}, with(Cmd::Serve{persist(), 0, 1800})},
      {{"serve", "--port", "65535"}, with(Cmd::Serve{persist(), 65535, 1800})},
      {{"serve", "--port", "65536"}, K::invalid_value},
      {{"serve", "--port", "-1"}, K::invalid_value},
      {{"serve", "--session-timeout", "5"}, with(Cmd::Serve{persist(), 0, 5})},
      {{"serve", "--demo-pid", "42"}, with(Cmd::Serve{persist(), 0, 1800, 42})},
      {{"serve", "--demo-pid", "-1"}, K::invalid_value},
      {{"serve", "--fsync", "Always"}, K::invalid_value},
      {{"serve", "--retention", "0", "--idle-timeout", "0", "--memory-budget", "9", "--half-life", "0.5"},
       with(Cmd::Serve{PersistArgs{false, {}, "always", 0, 9, 0.5, 0}, 0, 1800})},
      {{"serve", "--retention", "-1"}, K::invalid_value},
      // Every command that takes a half-life refuses one that is not a finite number of at
      // least 0.001.
      {{"serve", "--half-life", "0"}, K::invalid_value},
      {{"mcp", "--half-life", "nan"}, K::invalid_value},
      {{"crash-writer", "--progress", "p", "--half-life", "-1"}, K::invalid_value},
      {{"put", "k", "v", "--fsync", "never"}, K::unknown_argument},
      {{"stop"}, with(Cmd::Stop{})},
      {{"stop", "--json"}, with(Cmd::Stop{}, branch_json("main", true))},
      {{"completions", "elvish"}, with(Cmd::Completions{"elvish"})},
      {{"completions", "Bash"}, K::invalid_value},
      {{"watch"}, with(Cmd::Watch{{}})},
      {{"watch", "--count", "0"}, with(Cmd::Watch{0})},
      {{"brain", "--no-open"}, with(Cmd::Brain{true})},
      {{"demo", "--agents", "abc"}, with(Cmd::Demo{false, false, false, "abc"})},
      {{"demo", "--fast", "--exit", "--no-open"}, with(Cmd::Demo{true, true, true, {}})},
      // Global options, before or after the subcommand.
      {{"put", "k", "v", "--json", "-b", "feature"}, with(put(), branch_json("feature", true))},
      {{"-b", "feature", "--json", "put", "k", "v"}, with(put(), branch_json("feature", true))},
      {{"-b", "dev", "task", "add", "t", "--namespace", "web"},
       with(task(TA::Add{"t", {}, {}, {}, {}, {}}, "web"), branch_json("dev", false))},
      {{"--color", "never", "get", "a"}, with(Cmd::Get{"a"}, GlobalArgs{"main", false, "never", false, {}})},
      {{"--color", "AUTO", "get", "a"}, K::invalid_value},
      {{"--ephemeral", "--data-dir", "/d", "serve"},
       with(Cmd::Serve{persist(), 0, 1800}, GlobalArgs{"main", false, "auto", true, "/d"})},
      {{}, K::display_help_on_missing},
      {{"-b", "x"}, K::missing_subcommand},
      {{"nope"}, K::invalid_subcommand},
      {{"--help"}, K::display_help},
      {{"-h"}, K::display_help},
      {{"help", "put"}, K::display_help},
      {{"--version"}, K::display_version},
      {{"-V"}, K::display_version},
      {{"put", "--version"}, K::display_version},
      {{"task", "add", "-V"}, K::display_version},
      {{"put", "-h"}, K::display_help},
  };
}

std::string show(const std::expected<Cli, Error>& r) {
  if (r) return "Cli " + std::string(r->subcommand.variant_name()) + " " +
                support::json::compact(r->subcommand.to_json());
  return "error: " + r.error().text;
}

Words with_program(const Words& args) {
  Words w{"lorimet"};
  w.insert(w.end(), args.begin(), args.end());
  return w;
}

TEST(CliTree, ArgumentVectors) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = Cli::parse(with_program(c.args));
    if (const Cli* want = std::get_if<Cli>(&c.want)) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->globals, want->globals);
      EXPECT_EQ(got->subcommand, want->subcommand) << show(got);
    } else {
      ASSERT_FALSE(got) << show(got);
      EXPECT_EQ(got.error().kind, std::get<ErrorKind>(c.want)) << got.error().text;
    }
  }
}

// A non-finite importance parses (the range is the store's to judge); NaN is compared apart.
TEST(CliTree, ImportanceIsNotRangeChecked) {
  auto nan = Cli::parse({"lorimet", "put", "k", "v", "--importance", "nan"});
  ASSERT_TRUE(nan) << nan.error().text;
  const auto* p = nan->subcommand.get_if<Cmd::Put>();
  ASSERT_TRUE(p && p->importance);
  EXPECT_TRUE(std::isnan(*p->importance));
  EXPECT_TRUE(unsendable(nan->subcommand));
}

// Every accepted vector whose only global option is `-b` parses as a script line to the same
// command, with the line's branch set only when it was given.
TEST(CliTree, ScriptLinesParseLikeTheCommandLine) {
  int checked = 0;
  for (const Case& c : cases()) {
    const Cli* want = std::get_if<Cli>(&c.want);
    if (!want) continue;
    bool only_branch = true;
    for (const auto& w : c.args)
      if (w == "--json" || w == "--color" || w == "--ephemeral" || w == "--data-dir") only_branch = false;
    if (!only_branch) continue;
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = ScriptLine::parse(c.args);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->subcommand, want->subcommand);
    std::optional<std::string> branch;
    if (want->globals.branch != "main") branch = want->globals.branch;
    EXPECT_EQ(got->globals.branch, branch);
    ++checked;
  }
  EXPECT_GT(checked, 80);

  auto dev = ScriptLine::parse(Words{"-b", "dev", "put", "k", "v"});
  ASSERT_TRUE(dev) << dev.error().text;
  EXPECT_EQ(*dev, (ScriptLine{{"dev"}, put()}));
  struct Refused {
    Words words;
    ErrorKind kind;
  };
  const Refused refused[] = {
      {{"lorimet", "put", "k", "v"}, ErrorKind::invalid_subcommand},
      {{"put", "k", "v", "--json"}, ErrorKind::unknown_argument},
      {{"--ephemeral", "get", "a"}, ErrorKind::unknown_argument},
      {{}, ErrorKind::display_help_on_missing},
      {{"put", "--version"}, ErrorKind::unknown_argument},
  };
  for (const auto& r : refused) {
    auto got = ScriptLine::parse(r.words);
    ASSERT_FALSE(got) << testing::PrintToString(r.words);
    EXPECT_EQ(got.error().kind, r.kind) << got.error().text;
  }
}

TEST(CliTree, VersionIsPropagated) {
  for (const Words& w : {Words{"lorimet", "--version"}, Words{"lorimet", "put", "--version"},
                         Words{"lorimet", "task", "claim", "-V"}}) {
    auto r = Cli::parse(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::display_version);
    EXPECT_NE(r.error().text.find("0.3.0"), std::string::npos) << r.error().text;
  }
}

// The file-name part of the program's name names it in usage texts.
TEST(CliTree, ProgramNameComesFromTheArgumentVector) {
  auto r = Cli::parse({"/usr/local/bin/lm", "get"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Usage: lm get"), std::string::npos) << r.error().text;
  auto plain = Cli::parse({"lorimet", "get"});
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text.find("Usage: lorimet get"), std::string::npos) << plain.error().text;
}

// The readers' own texts: the grammar never lets them be reached, so the matches are built by
// hand.
TEST(CliTree, ReadersRefuseIncompleteMatches) {
  // One level of subcommand: its word and at most one text value.
  struct Link {
    std::string word;
    std::string id = {};  // empty: no value
    std::string value = {};
  };
  struct Case {
    std::vector<Link> chain;  // outermost first
    std::string message;
    ErrorKind kind;
  };
  auto nest = [](const std::vector<Link>& chain) {
    Matches inner;
    for (std::size_t i = chain.size(); i-- > 0;) {
      Matches level;
      if (!chain[i].id.empty()) level.entry(chain[i].id).values.push_back(Value{chain[i].value});
      if (i + 1 < chain.size()) level.set_subcommand(chain[i + 1].word, std::move(inner));
      inner = std::move(level);
    }
    Matches top;
    if (!chain.empty()) top.set_subcommand(chain[0].word, std::move(inner));
    return top;
  };
  const std::string missing = "the following required argument was not provided: ";
  const std::string no_sub = "a subcommand is required but one was not provided";
  const Case cases[] = {
      {{}, no_sub, ErrorKind::missing_subcommand},
      {{{"nope"}}, "the subcommand 'nope' wasn't recognized", ErrorKind::invalid_subcommand},
      {{{"Get"}}, "the subcommand 'Get' wasn't recognized", ErrorKind::invalid_subcommand},
      {{{"get"}}, missing + "key", ErrorKind::missing_required_argument},
      {{{"put", "key", "k"}}, missing + "value", ErrorKind::missing_required_argument},
      {{{"task"}}, no_sub, ErrorKind::missing_subcommand},
      {{{"task"}, {"finish"}}, "the subcommand 'finish' wasn't recognized", ErrorKind::invalid_subcommand},
      {{{"task"}, {"claim", "id", "7"}}, missing + "lease", ErrorKind::missing_required_argument},
      {{{"task"}, {"list"}}, missing + "status", ErrorKind::missing_required_argument},
      {{{"plan"}}, no_sub, ErrorKind::missing_subcommand},
      {{{"plan"}, {"new", "template", "t"}}, missing + "force", ErrorKind::missing_required_argument},
      {{{"autopilot"}, {"hook"}}, missing + "client", ErrorKind::missing_required_argument},
      {{{"autopilot"}, {"lint"}}, "the subcommand 'lint' wasn't recognized", ErrorKind::invalid_subcommand},
      {{{"serve"}}, missing + "fsync", ErrorKind::missing_required_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Matches m = nest(c.chain);
    auto r = Command::from_matches(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

// Help pages, pinned by golden files (LORIMET_UPDATE_GOLDEN=1 rewrites them).
TEST(CliTree, HelpPages) {
  struct Page {
    Words args;
    const char* golden;
  };
  const Page pages[] = {
      {{"--help"}, "lorimet_help.txt"},     {{"fork", "-h"}, "fork_h.txt"},
      {{"fork", "--help"}, "fork_help.txt"}, {{"task", "-h"}, "task_h.txt"},
      {{"task", "add", "-h"}, "task_add_h.txt"}, {{"serve", "--help"}, "serve_help.txt"},
      {{"autopilot", "-h"}, "autopilot_h.txt"}, {{"merge", "-h"}, "merge_h.txt"},
      {{"search", "-h"}, "search_h.txt"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.golden);
    auto r = Cli::parse(with_program(p.args));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, ErrorKind::display_help);
    const fs::path golden = fs::path(LORIMET_SOURCE_DIR) / "tests/cli/golden" / p.golden;
    if (std::getenv("LORIMET_UPDATE_GOLDEN")) lorimet_test::spit(golden, r.error().text);
    EXPECT_EQ(r.error().text, lorimet_test::slurp(golden));
  }
  auto page = [](Words args) {
    auto r = Cli::parse(with_program(args));
    return r ? std::string() : r.error().text;
  };
  const std::string top = page({"--help"});
  EXPECT_EQ(top.find("crash-writer"), std::string::npos);
  EXPECT_NE(top.find(kProgramAbout), std::string::npos);
  EXPECT_NE(page({"fork", "--help"}).find("ten million."), std::string::npos);
  EXPECT_EQ(page({"fork", "-h"}).find("ten million."), std::string::npos);
  const std::string serve = page({"serve", "--help"});
  EXPECT_EQ(serve.find("session-timeout"), std::string::npos);
  EXPECT_EQ(serve.find("demo-pid"), std::string::npos);
  EXPECT_NE(serve.find("survives a process crash but not a machine one."), std::string::npos);
  EXPECT_NE(serve.find("clients find it without being told."), std::string::npos);
  EXPECT_EQ(page({"autopilot", "-h"}).find("\n  hook"), std::string::npos);
  EXPECT_NE(page({"autopilot", "-h"}).find("\n  rules"), std::string::npos);
  const std::string add = page({"task", "add", "-h"});
  EXPECT_NE(add.find("--namespace"), std::string::npos);
  EXPECT_NE(add.find("--allow-secret"), std::string::npos);
  EXPECT_NE(page({"plan", "-h"}).find("something in it looks like a credential"), std::string::npos);
  // A bare command shows the same short page it would for -h, as a refusal.
  auto bare = Cli::parse({"lorimet", "task"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text, page({"task", "-h"}));
}

class CliCompletions : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = lorimet_test::fresh_test_dir("cli-tree-completions"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string run(std::vector<std::string> argv) {
    support::process::Options o;
    o.argv = std::move(argv);
    o.cwd = dir_;
    o.env_set = {{"HOME", dir_.string()}, {"XDG_CONFIG_HOME", dir_.string()}, {"XDG_DATA_HOME", dir_.string()}};
    o.timeout = std::chrono::seconds(60);
    auto r = support::process::run(o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_TRUE(r->success()) << o.argv[0] << " failed:\n" << r->stdout_tail << r->stderr_tail;
    return r->stdout_tail;
  }
  fs::path dir_;
};

TEST_F(CliCompletions, ScriptsForTheWholeTreePassTheShellsChecks) {
  using completions::Shell;
  const grammar::Command tree = Cli::command();
  lorimet_test::spit(dir_ / "c.bash", completions::generate(Shell::bash, tree));
  lorimet_test::spit(dir_ / "_lorimet", completions::generate(Shell::zsh, tree));
  lorimet_test::spit(dir_ / "c.fish", completions::generate(Shell::fish, tree));
  run({"bash", "-n", (dir_ / "c.bash").string()});
  run({"zsh", "-n", (dir_ / "_lorimet").string()});
  run({"fish", "--no-execute", (dir_ / "c.fish").string()});
  std::string elvish = completions::generate(Shell::elvish, tree);
  const std::string last = "set edit:completion:arg-completer['lorimet'] = $completer\n";
  ASSERT_TRUE(elvish.ends_with(last));
  elvish.resize(elvish.size() - last.size());
  lorimet_test::spit(dir_ / "body.elv", elvish);
  run({"elvish", "-compileonly", (dir_ / "body.elv").string()});
  EXPECT_FALSE(completions::generate(Shell::powershell, tree).empty());

  const std::string out =
      run({"bash", "--norc", "--noprofile", "-c",
           "source ./c.bash; COMP_WORDS=(lorimet merge --policy ''); COMP_CWORD=3; _lorimet; "
           "printf '%s\\n' \"${COMPREPLY[@]}\""});
  EXPECT_EQ(out, "fail\nours\ntheirs\n");
}

// Building the tree from many threads at once renders each numeric default once, and every
// build shows the same texts (run under ThreadSanitizer too).
TEST(CliTree, TreesBuiltConcurrentlyShareTheirDefaults) {
  std::vector<const NumericDefaults*> seen(16, nullptr);
  std::vector<std::string> k(16), lease(16);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] {
        const grammar::Command tree = Cli::command();
        seen[i] = &numeric_defaults();
        k[i] = *tree.find_subcommand("search")->find_arg("k")->default_text;
        lease[i] = *tree.find_subcommand("task")->find_subcommand("claim")->find_arg("lease")->default_text;
      });
  }
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(k[i], "10");
    EXPECT_EQ(lease[i], "300");
  }
  const grammar::Command tree = Cli::command();
  EXPECT_EQ(*tree.find_subcommand("find")->find_arg("k")->default_text, "10");
  EXPECT_EQ(*tree.find_subcommand("crash-writer")->find_arg("limit")->default_text, "100000");
  EXPECT_EQ(*tree.find_subcommand("serve")->find_arg("port")->default_text, "0");
  EXPECT_EQ(*tree.find_subcommand("serve")->find_arg("session_timeout")->default_text, "1800");
  EXPECT_EQ(*tree.find_subcommand("serve")->find_arg("half_life")->default_text, "1000");
}

// The tree's shape: 34 subcommands in variant order, groups named after their variants.
TEST(CliTree, SubcommandsInVariantOrder) {
  const grammar::Command tree = Cli::command();
  ASSERT_EQ(tree.subcommands.size(), Command::kVariants);
  for (std::size_t i = 0; i < Command::kVariants; ++i) {
    EXPECT_EQ(tree.subcommands[i].name, kSubcommandWords[i]);
    const auto& groups = tree.subcommands[i].groups;
    if (kSubcommandWords[i] == "branches" || kSubcommandWords[i] == "stop") {
      EXPECT_TRUE(groups.empty());
    } else {
      ASSERT_FALSE(groups.empty()) << kSubcommandWords[i];
      EXPECT_EQ(groups.front().id, kCommandNames[i]);
    }
  }
  EXPECT_EQ(tree.name, "lorimet");
  EXPECT_EQ(tree.version, "0.3.0");
  EXPECT_TRUE(tree.long_about.empty());
  EXPECT_EQ(tree.groups.front().id, "Cli");
  const grammar::Command line = ScriptLine::command();
  EXPECT_EQ(line.name, "");
  EXPECT_EQ(line.version, "");
  EXPECT_EQ(line.about, kScriptLineAbout);
  EXPECT_EQ(line.groups.front().id, "ScriptLine");
  EXPECT_EQ(tree.find_subcommand("put")->groups.front().members,
            (std::vector<std::string>{"key", "value", "importance", "embedding", "ttl_commits",
                                      "meta", "sources", "allow_secret"}));
  EXPECT_EQ(tree.find_subcommand("serve")->groups[1].id, "PersistArgs");
}

}  // namespace
}  // namespace lorimet::cli::tree_test
