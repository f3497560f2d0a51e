// The matcher and its help pages on a grammar shaped like the program's: option forms,
// globals, relations, defaults, help and version requests, and the kind and one-line first
// line of every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli/help.hpp"
#include "app/cli/matcher.hpp"
#include "app/cli/read.hpp"

namespace lorimet::cli::matcher_test {
namespace {

using grammar::Arg;
using grammar::Command;
using grammar::Kind;
using Words = std::vector<std::string>;

Command program() {
  Command root = Command("prog").with_about("A test program").with_version("0.3.0");
  root.propagate_version = true;
  root.subcommand_required = true;
  root.help_on_empty = true;
  root.add_arg(Arg::option("branch", "branch", "BRANCH", "Branch").with_short('b').with_default("main").make_global());
  root.add_arg(Arg::flag("json", "json", "JSON output").make_global());

  root.add_subcommand(Command("put")
                          .with_about("Write a key")
                          .arg(Arg::positional("key", "KEY", "The key").make_required())
                          .arg(Arg::positional("value", "VALUE", "The value").make_required())
                          .arg(Arg::option("importance", "importance", "IMPORTANCE", "Weight").with_kind(Kind::f32))
                          .arg(Arg::option("meta", "meta", "KEY=VALUE", "Pair").make_repeatable())
                          .arg(Arg::option("lesson", "lesson", "LESSON", "A line"))
                          .arg(Arg::option("ttl", "ttl", "TTL", "Commits").with_kind(Kind::u64)));
  root.add_subcommand(Command("search")
                          .with_about("Search")
                          .arg(Arg::positional("embedding", "EMBEDDING", "Vector").make_required())
                          .arg(Arg::option("k", "k", "K", "How many").with_kind(Kind::usize).with_default("10")));
  root.add_subcommand(
      Command("init")
          .with_about("Register")
          .arg(Arg::flag("dry_run", "dry-run", "Dry"))
          .arg(Arg::option("client", "client", "ID", "Client").make_repeatable())
          .arg(Arg::option("scope", "scope", "SCOPE", "Scope").with_words({"user", "project"}).with_default("user"))
          .arg(Arg::flag("project", "project", "Project").conflicts_with("scope"))
          .arg(Arg::flag("all", "all", "All").conflicts_with("client").requires_arg("project"))
          .arg(Arg::flag("remove", "remove", "Remove").requires_arg("project")));
  Command task = Command("task").with_about("Tasks");
  task.subcommand_required = true;
  task.help_on_empty = true;
  task.add_arg(Arg::option("namespace", "namespace", "NAME", "The project").make_global());
  task.add_subcommand(Command("add")
                          .with_about("Add a task")
                          .arg(Arg::positional("title", "TITLE", "What").make_required())
                          .arg(Arg::option("depends_on", "depends-on", "ID", "First").make_repeatable()));
  task.add_subcommand(Command("list").with_about("List tasks").arg(
      Arg::option("status", "status", "STATUS", "Which").with_words({"open", "done", "all"}).with_default("open")));
  root.add_subcommand(std::move(task));
  Command writer = Command("crash-writer").with_about("Commit in a loop");
  writer.hidden = true;
  writer.add_arg(Arg::option("progress", "progress", "PATH", "Where").make_required());
  root.add_subcommand(std::move(writer));
  root.add_subcommand(Command("serve").with_about("Serve").arg(
      Arg::option("session_timeout", "session-timeout", "SECONDS", "Forget").with_kind(Kind::u64).with_default("1800").make_hidden()));
  return root;
}

std::expected<Matches, Error> parse(Words words) {
  words.insert(words.begin(), "prog");
  return match(program(), words);
}

Matches ok(Words words) {
  auto m = parse(words);
  EXPECT_TRUE(m) << (m ? "" : m.error().text);
  return m ? std::move(*m) : Matches{};
}

Matches sub(Matches m) { return m.take_subcommand().value_or(std::pair{std::string(), Matches{}}).second; }

std::string text(Matches& m, std::string_view id) { return read::required<std::string>(m, id).value_or("<none>"); }
std::string text(Matches&& m, std::string_view id) { return text(m, id); }
std::uint64_t number(Matches&& m, std::string_view id) { return read::required<std::uint64_t>(m, id).value_or(99); }

TEST(Matcher, OptionForms) {
  Matches put = sub(ok({"put", "k", "v", "--lesson=a=b", "--meta", "x=1", "--meta=y=2", "-bdev"}));
  EXPECT_EQ(text(put, "lesson"), "a=b");
  EXPECT_EQ(read::texts(put, "meta").value(), (Words{"x=1", "y=2"}));
  EXPECT_EQ(text(put, "branch"), "dev");
  EXPECT_EQ(text(sub(ok({"put", "k", "v", "-b", "x"})), "branch"), "x");
  EXPECT_EQ(text(sub(ok({"put", "k", "v", "-b=x"})), "branch"), "x");
  EXPECT_EQ(text(sub(ok({"put", "k", "v", "--lesson="})), "lesson"), "");

  // After `--` every word is a positional, however it looks.
  Matches dashed = sub(ok({"put", "--", "-k", "--json"}));
  EXPECT_EQ(text(dashed, "key"), "-k");
  EXPECT_EQ(text(dashed, "value"), "--json");
  EXPECT_FALSE(read::flag(dashed, "json").value());
  // A lone `-` is a value.
  EXPECT_EQ(text(sub(ok({"put", "-", "v"})), "key"), "-");
  EXPECT_EQ(text(sub(ok({"put", "k", "v", "--lesson", "-"})), "lesson"), "-");
}

TEST(Matcher, NegativeNumbersAreValuesOtherDashWordsAreOptions) {
  Matches put = sub(ok({"put", "k", "v", "--importance", "-0.5"}));
  EXPECT_EQ(read::required<float>(put, "importance").value(), -0.5f);
  EXPECT_EQ(text(sub(ok({"put", "-1", "-2e3"})), "value"), "-2e3");
  EXPECT_EQ(text(sub(ok({"put", "k", "v", "--lesson=-x"})), "lesson"), "-x");

  auto dash = parse({"put", "k", "v", "--lesson", "-x"});
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().kind, ErrorKind::missing_value);
  EXPECT_NE(dash.error().first_line().find("'--lesson=-x'"), std::string::npos) << dash.error().text;
  // A negative number is still refused where the kind is unsigned.
  EXPECT_EQ(parse({"put", "k", "v", "--ttl", "-1"}).error().kind, ErrorKind::invalid_value);
}

TEST(Matcher, RefusalsCarryTheirKindAndAOneLineFirstLine) {
  struct Case {
    Words words;
    ErrorKind kind;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"put", "k", "v", "--json", "--json"}, ErrorKind::repeated_argument,
       "error: the argument '--json' cannot be used multiple times"},
      {{"put", "k", "v", "--lesson"}, ErrorKind::missing_value,
       "error: a value is required for '--lesson <LESSON>' but none was supplied"},
      {{"put", "k", "v", "--bogus"}, ErrorKind::unknown_argument, "error: unexpected argument '--bogus' found"},
      {{"put", "k", "v", "-k"}, ErrorKind::unknown_argument, "error: unexpected argument '-k' found"},
      {{"put", "k", "v", "w"}, ErrorKind::unknown_argument, "error: unexpected argument 'w' found"},
      {{"put", "k", "v", "--json=yes"}, ErrorKind::unexpected_value,
       "error: unexpected value 'yes' for '--json' found; no more were expected"},
      {{"put", "k"}, ErrorKind::missing_required_argument,
       "error: the following required argument was not provided: <VALUE>"},
      {{"put"}, ErrorKind::missing_required_argument,
       "error: the following required arguments were not provided: <KEY>, <VALUE>"},
      {{"put", "k", "v", "--importance", "high"}, ErrorKind::invalid_value,
       "error: invalid value 'high' for '--importance <IMPORTANCE>': expected a decimal number"},
      {{"put", "k", "v", "--ttl", "1\n2"}, ErrorKind::invalid_value,
       "error: invalid value '1\\n2' for '--ttl <TTL>': expected a whole number from 0 to 18446744073709551615"},
      {{"task", "list", "--status", "Open"}, ErrorKind::invalid_value,
       "error: invalid value 'Open' for '--status <STATUS>': expected one of: open, done, all"},
      {{"init", "--project", "--scope", "user"}, ErrorKind::argument_conflict,
       "error: the argument '--project' cannot be used with '--scope <SCOPE>'"},
      {{"init", "--project", "--all", "--client", "x"}, ErrorKind::argument_conflict,
       "error: the argument '--all' cannot be used with '--client <ID>'"},
      {{"init", "--all"}, ErrorKind::missing_required_argument,
       "error: the argument '--all' requires '--project', which was not given"},
      {{"bogus"}, ErrorKind::invalid_subcommand, "error: unrecognized subcommand 'bogus'"},
      {{"task", "--namespace", "web"}, ErrorKind::missing_subcommand,
       "error: 'prog task' requires a subcommand but one was not provided"},
      {{"task", "finish"}, ErrorKind::invalid_subcommand, "error: unrecognized subcommand 'finish'"},
      {{"help", "nothing"}, ErrorKind::invalid_subcommand, "error: unrecognized subcommand 'nothing'"},
      {{"crash-writer"}, ErrorKind::missing_required_argument,
       "error: the following required argument was not provided: --progress <PATH>"},
      {{"put", "k\xff", "v"}, ErrorKind::invalid_utf8,
       "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.words);
    ASSERT_FALSE(m) << c.first_line;
    EXPECT_EQ(m.error().kind, c.kind) << m.error().text;
    EXPECT_EQ(m.error().first_line(), c.first_line);
    EXPECT_TRUE(m.error().text.starts_with(c.first_line + "\n")) << m.error().text;
    EXPECT_NE(m.error().text.find("\nUsage: prog"), std::string::npos) << m.error().text;
    EXPECT_EQ(m.error().message, c.first_line.substr(7));
  }
}

// A refused command line does not print a credential back: the word is shown with the
// credential withheld, in every refusal that quotes what was typed.
TEST(Matcher, RefusalsWithholdCredentialsInWhatTheyQuote) {
  const std::string m = "[withheld: looked like a credential]";
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7x9Lq2Wm8Tz=\nb3BlbnNzaC1rZXk\n-----END RSA PRIVATE KEY-----";
  const std::string aws = "AKIAQ7W2E9R4T1Y6U3I8";
  struct Case {
    Words words;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"put", "k", pem}, "error: unexpected argument '" + m + "' found"},
      {{"put", "k", "v", "--bogus=" + aws}, "error: unexpected argument '--bogus=" + m + "' found"},
      {{"put", "k", "v", "postgres://app:correcthorsebatterystaple@db"},
       "error: unexpected argument 'postgres://app:" + m + "@db' found"},
      {{"put", "k", "v", "--json=PASSWORD=hunter2"},
       "error: unexpected value 'PASSWORD=" + m + "' for '--json' found; no more were expected"},
      {{"put", "k", "v", "--importance", aws},
       "error: invalid value '" + m + "' for '--importance <IMPORTANCE>': expected a decimal number"},
      {{"put", "k", "v", "--lesson", "--password=hunter2"},
       "error: a value is required for '--lesson <LESSON>' but none was supplied; to give '--password=" + m +
           "' as its value, write '--lesson=--password=" + m + "'"},
      {{"ghp_aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uVwXyZ"}, "error: unrecognized subcommand '" + m + "'"},
      {{"help", "curl -u bob:hunter2"}, "error: unrecognized subcommand 'curl -u " + m + "'"},
  };
  for (const auto& c : cases) {
    auto refused = parse(c.words);
    ASSERT_FALSE(refused) << c.first_line;
    EXPECT_EQ(refused.error().first_line(), c.first_line);
    for (std::string_view secret : {"MIIEpAIBAAKCAQEA7x9Lq2Wm8Tz", "b3BlbnNzaC1rZXk", "hunter2", "AKIAQ7W2E9R4T1Y6U3I8",
                                    "correcthorse", "aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uVwXyZ"})
      EXPECT_EQ(refused.error().text.find(secret), std::string::npos) << refused.error().text;
  }
  // Words that hold no credential are shown as typed.
  EXPECT_EQ(parse({"put", "k", "v", "--bogus=8080:80"}).error().first_line(),
            "error: unexpected argument '--bogus=8080:80' found");
}

TEST(Matcher, RelationsAreJudgedOnGivenOptionsOnly) {
  Matches init = sub(ok({"init", "--project", "--remove"}));
  EXPECT_EQ(text(init, "scope"), "user");
  EXPECT_FALSE(init.given("scope"));
  EXPECT_TRUE(read::flag(init, "remove").value());
  EXPECT_FALSE(read::flag(init, "all").value());
  Matches clients = sub(ok({"init", "--client", "a", "--client", "b"}));
  EXPECT_EQ(read::texts(clients, "client").value(), (Words{"a", "b"}));
}

TEST(Matcher, DefaultsReadAsIfTyped) {
  Matches search = sub(ok({"search", "0.1,0.2"}));
  EXPECT_EQ(read::required<std::uint64_t>(search, "k").value(), 10u);
  Matches list = sub(sub(ok({"task", "list"})));
  EXPECT_EQ(text(list, "status"), "open");
  Matches serve = sub(ok({"serve", "--session-timeout", "5"}));
  EXPECT_EQ(read::required<std::uint64_t>(serve, "session_timeout").value(), 5u);
  EXPECT_EQ(number(sub(ok({"serve"})), "session_timeout"), 1800u);
}

TEST(Matcher, CommandGlobalsReachItsActionsOnly) {
  for (const Words& words : {Words{"task", "--namespace", "web", "add", "t"}, Words{"task", "add", "t", "--namespace", "web"}}) {
    Matches task = sub(ok(words));
    EXPECT_EQ(text(task, "namespace"), "web");
    auto add = task.take_subcommand();
    ASSERT_TRUE(add);
    EXPECT_EQ(add->first, "add");
    EXPECT_EQ(text(add->second, "namespace"), "web");
    EXPECT_EQ(text(add->second, "title"), "t");
  }
  EXPECT_EQ(parse({"put", "k", "v", "--namespace", "web"}).error().kind, ErrorKind::unknown_argument);
  // Root globals reach two levels down, and the deepest given wins everywhere below the root.
  Matches root = ok({"-b", "a", "task", "add", "t", "-b", "c"});
  EXPECT_EQ(text(root, "branch"), "c");
  // A global given twice at one level is refused even when spelled differently.
  EXPECT_EQ(parse({"task", "add", "t", "-b", "a", "--branch", "c"}).error().kind, ErrorKind::repeated_argument);
}

TEST(Help, RequestsAndTheirKinds) {
  struct Case {
    Words words;
    ErrorKind kind;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {{}, ErrorKind::display_help_on_missing, "A test program\n\nUsage: prog [OPTIONS] <COMMAND>\n"},
      {{"task"}, ErrorKind::display_help_on_missing, "Tasks\n\nUsage: prog task [OPTIONS] <COMMAND>\n"},
      {{"-h"}, ErrorKind::display_help, "A test program\n"},
      {{"--help"}, ErrorKind::display_help, "A test program\n"},
      {{"help"}, ErrorKind::display_help, "A test program\n"},
      {{"help", "task", "add"}, ErrorKind::display_help, "Add a task\n\nUsage: prog task add [OPTIONS] <TITLE>\n"},
      {{"task", "help", "add"}, ErrorKind::display_help, "Add a task\n"},
      {{"put", "-h"}, ErrorKind::display_help, "Write a key\n\nUsage: prog put [OPTIONS] <KEY> <VALUE>\n"},
      {{"put", "--bogus", "-h"}, ErrorKind::unknown_argument, "error: unexpected argument '--bogus' found\n"},
      {{"-V"}, ErrorKind::display_version, "prog 0.3.0\n"},
      {{"put", "--version"}, ErrorKind::display_version, "prog 0.3.0\n"},
      {{"task", "add", "-V"}, ErrorKind::display_version, "prog 0.3.0\n"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.words);
    ASSERT_FALSE(m) << c.starts;
    EXPECT_EQ(m.error().kind, c.kind) << m.error().text;
    EXPECT_TRUE(m.error().text.starts_with(c.starts)) << m.error().text;
  }
}

TEST(Help, HiddenItemsAreLeftOutButParse) {
  const std::string top = parse({"--help"}).error().text;
  EXPECT_EQ(top.find("crash-writer"), std::string::npos) << top;
  EXPECT_NE(top.find("  task"), std::string::npos);
  EXPECT_NE(top.find("  help  "), std::string::npos);
  const std::string serve = parse({"serve", "-h"}).error().text;
  EXPECT_EQ(serve.find("session-timeout"), std::string::npos) << serve;
  ok({"crash-writer", "--progress", "p"});

  const std::string list = parse({"task", "list", "-h"}).error().text;
  EXPECT_NE(list.find("--status <STATUS>"), std::string::npos) << list;
  EXPECT_NE(list.find("  Which [default: open] [possible values: open, done, all]\n"), std::string::npos) << list;
  // The command's own global and the program's are listed on the action too.
  EXPECT_NE(list.find("--namespace <NAME>"), std::string::npos);
  EXPECT_NE(list.find("-b, --branch <BRANCH>"), std::string::npos);
  EXPECT_NE(list.find("-V, --version"), std::string::npos);
}

TEST(Help, LongPageShowsLongTexts) {
  Command c = Command("x").with_about("Short about").with_long_about("Short about.\n\nMore.");
  c.add_arg(Arg::option("o", "opt", "O", "One line").with_long_help("One line.\n\nLonger.").with_default(""));
  const std::vector<const Command*> path{&c};
  const std::string short_page = help::render(path, false);
  const std::string long_page = help::render(path, true);
  EXPECT_TRUE(short_page.starts_with("Short about\n\nUsage: x [OPTIONS]\n")) << short_page;
  EXPECT_NE(short_page.find("--opt <O>  One line [default: \"\"]"), std::string::npos) << short_page;
  EXPECT_NE(short_page.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_TRUE(long_page.starts_with("Short about.\n\nMore.\n\nUsage: x [OPTIONS]\n")) << long_page;
  EXPECT_NE(long_page.find("      --opt <O>\n          One line.\n\n          Longer.\n\n          [default: \"\"]\n"),
            std::string::npos)
      << long_page;
}

TEST(Matcher, ScriptLineCommandTakesNoProgramName) {
  Command line("");
  line.no_program_name = true;
  line.subcommand_required = true;
  line.help_on_empty = true;
  line.add_subcommand(Command("get").arg(Arg::positional("key", "KEY", "Key").make_required()));
  const Words words{"get", "k"};
  auto m = match(line, words);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->subcommand_name(), "get");
  EXPECT_EQ(match(line, Words{}).error().kind, ErrorKind::display_help_on_missing);
  auto missing = match(line, Words{"get"});
  EXPECT_TRUE(missing.error().text.find("Usage: get [OPTIONS] <KEY>") != std::string::npos) << missing.error().text;
}

}  // namespace
}  // namespace lorimet::cli::matcher_test
