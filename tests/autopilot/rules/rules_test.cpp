#include "app/autopilot/rules/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/assets.hpp"

namespace {

using namespace lorimet::autopilot::rules;

const RuleSet& builtin() {
  static const auto set = RuleSet::builtin();
  EXPECT_TRUE(set.has_value()) << set.error();
  return *set;
}

std::string matched(const RuleSet& set, std::string_view command) {
  const Rule* rule = set.matches(command);
  return rule == nullptr ? "" : rule->name;
}

RuleSet project(std::vector<std::string> extra, std::vector<std::string> ignore = {}) {
  auto set = RuleSet::for_project(extra, ignore);
  EXPECT_TRUE(set.has_value()) << set.error();
  return set ? *set : RuleSet{};
}

TEST(RulesDocument, IsTheCompiledInTextInPriorityOrder) {
  const auto document = lorimet::support::assets::find(kDocumentName);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->size(), 3642u);
  EXPECT_TRUE(document->starts_with(
      "# What counts as a risky shell command, for autopilot's automatic fork.\n"));
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Rule& rule : builtin().rules()) seen.emplace_back(rule.name, rule.family);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"migration", "migrations"},
      {"recursive-delete", "destructive file operations"},
      {"overwrite-in-place", "destructive file operations"},
      {"history-rewrite", "history rewriting"},
      {"dependency-change", "dependency changes"},
      {"database-shell", "database commands"},
      {"destructive-sql", "database commands"}};
  EXPECT_EQ(seen, want);
  // The literal string keeps its backslashes; the apostrophe is named by an escape.
  EXPECT_TRUE(builtin().rules()[6].pattern.starts_with(R"((^|[\s;&|(\x27"]))"));
}

TEST(RulesDocument, EachExampleIsMatchedFirstByItsOwnRule) {
  for (const Rule& rule : builtin().rules()) {
    ASSERT_FALSE(rule.example.empty()) << rule.name;
    EXPECT_EQ(matched(builtin(), rule.example), rule.name) << rule.example;
  }
}

TEST(RuleSetMatches, Commands) {
  const std::string pad_before(17000, 'x');
  struct Case {
    std::string command;
    std::string rule;  // empty: no rule
  };
  const std::vector<Case> cases = {
      {"psql -c 'delete from orders'", "database-shell"},  // the earlier rule wins
      {"RM -RF build", "recursive-delete"},
      {"git branch -d old", "history-rewrite"},
      {"xrm -rf build", ""},  // glued to another word
      {"echo ok;rm -rf x", "recursive-delete"},
      {"ls | xargs rm -r", "recursive-delete"},
      {"echo start\nrm -rf x", "recursive-delete"},
      {"rm\v-rf x", "recursive-delete"},  // the vertical tab is white space
      {"rm\f-rf\tx", "recursive-delete"},
      {"rm -f x", ""},
      {"git push origin main", ""},
      {"make test", ""},
      {"npm i", "dependency-change"},
      {"npm installer", ""},  // \b after the verb
      {"pip3 install x", "dependency-change"},
      {"uv pip install x", "dependency-change"},
      {"go mod tidy", "dependency-change"},
      {"DROP TABLE x", "destructive-sql"},
      {"(drop table x)", "destructive-sql"},
      {"echo \"delete from users\" > q.sql", "destructive-sql"},
      {"echo 'alter table t drop column c'", "destructive-sql"},
      {"bundle exec rails db:migrate", "migration"},
      {"python manage.py migrate", "migration"},
      {"python manageXpy migrate", ""},  // \. is a dot
      {"git reset --hard HEAD~1", "history-rewrite"},
      {"git checkout -- .", "history-rewrite"},
      {"find . -name '*.o' -delete", "recursive-delete"},
      {"remove-item x -recurse", "recursive-delete"},
      {"remove-item x\n-recurse", ""},  // `.` stops at a line feed
      {"truncate -s0 log", "overwrite-in-place"},
      {"mkfs.ext4 /dev/sdb1", "overwrite-in-place"},
      // RE2 folds the long s into s under (?i); the rules accept that.
      {"git \u017Ftash drop", "history-rewrite"},
      {"", ""},
      // Only the first 16 KiB are searched.
      {pad_before + " rm -rf build", ""},
      {std::string(100, 'x') + " rm -rf build " + std::string(19886, 'x'), "recursive-delete"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matched(builtin(), c.command), c.rule) << '"' << c.command.substr(0, 60) << '"';
}

TEST(RuleSetMatches, CutFallsOnACharacterBoundary) {
  const std::string euro = "\u20AC";  // three bytes
  // The character that straddles the cut belongs to the searched part.
  const std::string straddling = std::string(kSearchedBytes - 1, 'a') + euro + "bbb";
  EXPECT_EQ(searched_part(straddling).size(), kSearchedBytes + 2);
  EXPECT_EQ(matched(project({euro}), straddling), "project");
  // One that starts at the cut does not.
  const std::string after = std::string(kSearchedBytes, 'a') + euro;
  EXPECT_EQ(searched_part(after).size(), kSearchedBytes);
  EXPECT_EQ(matched(project({euro}), after), "");
  // Stray continuation bytes never stretch the cut past one character.
  const std::string stray = std::string(kSearchedBytes, 'a') + std::string(10, '\x80');
  EXPECT_EQ(searched_part(stray).size(), kSearchedBytes + 3);
  EXPECT_EQ(searched_part(std::string(kSearchedBytes, 'a')).size(), kSearchedBytes);
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(RulesCompile, SyntaxAndLimits) {
  auto depth = [](int n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  struct Case {
    std::string pattern;
    std::optional<std::string> error_start;  // none: compiles
  };
  const std::vector<Case> cases = {
      {depth(50), std::nullopt},
      {depth(51), "`" + depth(51) + "` is not a valid pattern: groups nest 51 deep, more than 50"},
      // Escaped and bracketed parentheses are no groups.
      {std::string(30, '(') + repeat("\\(", 60) + "[(]" + std::string(30, ')'), std::nullopt},
      {std::string(60, '[') + "(]" + "x", std::nullopt},
      {"(a", "`(a` is not a valid pattern: missing ): (a"},
      {"a)", "`a)` is not a valid pattern: "},
      {"x\\", "`x\\` is not a valid pattern: "},
  };
  for (const Case& c : cases) {
    auto compiled = compile(c.pattern);
    if (!c.error_start) {
      EXPECT_TRUE(compiled) << c.pattern << ": " << compiled.error();
    } else {
      ASSERT_FALSE(compiled) << c.pattern;
      EXPECT_TRUE(compiled.error().starts_with(*c.error_start)) << compiled.error();
    }
  }
}

TEST(RulesCompile, WhiteSpaceClassesHoldTheVerticalTab) {
  struct Case {
    std::string pattern;
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {R"(a\sb)", "a\vb", true},      {R"(a[\s]b)", "a\vb", true},
      {R"(a[^\s]b)", "a\vb", false},  {R"(a[^\s]b)", "axb", true},
      {R"(a\Sb)", "a\vb", false},     {R"(a\Sb)", "a\u00E9b", true},
      {R"(a[\S]b)", "a\vb", false},   {R"(a[x\S]b)", "a-b", true},
      {R"(a\\sb)", "a\\sb", true},    // an escaped backslash, then a plain s
      {R"(a\s+b)", "a \t\n\v\f\rb", true},
      {R"(a\sb)", "a\u00A0b", false},  // ASCII white space only
      {R"(\bx\b)", "\u00E9x\u00E9", true},  // \b is an ASCII word boundary
      {R"(^b)", "a\nb", false},      // ^ is the start of the text only
      {R"(a.b)", "a\nb", false},
      {R"(K)", "\u212A", true},      // RE2 folds the Kelvin sign under (?i); accepted
  };
  for (const Case& c : cases) {
    auto matcher = compile(c.pattern);
    ASSERT_TRUE(matcher) << matcher.error();
    Rule rule{"r", "f", c.pattern, "", *matcher};
    EXPECT_EQ(rule.found_in(c.text), c.found) << c.pattern << " on " << c.text;
  }
}

TEST(RulesCompile, ProgramBudgetIsTenMebibytes) {
  // Letters of every script, repeated: 500 copies need more than RE2's own default budget
  // (8 MiB) and fit ours; 600 do not, and fail in RE2's words.
  EXPECT_TRUE(compile("(\\pL{500})")) << compile("(\\pL{500})").error();
  auto large = compile("(\\pL{600})");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "`(\\pL{600})` is not a valid pattern: pattern too large - compile failed");
}

TEST(RulesLoad, MalformedDocuments) {
  const std::string rule = "[[rule]]\nname = \"n\"\nfamily = \"f\"\npattern = 'x'\nexample = \"e\"\n";
  struct Case {
    std::string document;
    std::string error;
  };
  const std::string malformed = "the compiled-in autopilot rules are malformed: ";
  const std::vector<Case> cases = {
      {"", malformed + "missing field `rule`"},
      {"rule = 3", malformed + "invalid type: integer `3`, expected a sequence at line 1 column 8"},
      {"rule = [1]", malformed + "invalid type: integer `1`, expected struct RuleSpec at line 1 column 9"},
      {"[[rule]]\nname = \"n\"\nfamily = \"f\"\npattern = 'x'\n",
       malformed + "missing field `example` at line 1 column 1"},
      {"[[rule]]\nname = 1\nfamily = \"f\"\npattern = 'x'\nexample = \"e\"\n",
       malformed + "invalid type: integer `1`, expected a string at line 2 column 8"},
      {rule + "[[rule]]\nname = \"m\"\nfamily = \"f\"\npattern = '(x'\nexample = \"e\"\n",
       "`(x` is not a valid pattern: missing ): (x"},
  };
  for (const Case& c : cases) {
    auto loaded = load_document(c.document);
    ASSERT_FALSE(loaded) << c.document;
    EXPECT_EQ(loaded.error(), c.error) << c.document;
  }
  auto syntax = load_document("[[rule]\n");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().starts_with(malformed)) << syntax.error();
  // Keys a rule does not use, and other top-level keys, are ignored.
  auto extra = load_document("version = 2\n" + rule + "note = \"why\"\n");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->size(), 1u);
}

TEST(RuleSetForProject, IgnoreAndExtraRules) {
  const std::vector<std::string> none;
  EXPECT_EQ(matched(project(none, {"recursive-delete"}), "rm -rf build"), "");
  EXPECT_EQ(matched(project(none, {"Recursive-Delete"}), "rm -rf build"), "recursive-delete");
  EXPECT_EQ(matched(project(none, {"no-such-rule"}), "rm -rf build"), "recursive-delete");
  EXPECT_EQ(project(none, {"migration", "migration"}).rules().size(), 6u);

  const RuleSet own = project({R"(make\s+deploy)", "^deploy"});
  const Rule* deploy = own.matches("MAKE  deploy");
  ASSERT_NE(deploy, nullptr);
  EXPECT_EQ(deploy->name, "project");
  EXPECT_EQ(deploy->family, "this project's own rules");
  EXPECT_EQ(deploy->pattern, R"(make\s+deploy)");
  EXPECT_EQ(deploy->example, "");
  EXPECT_EQ(matched(own, "rm -rf x && make deploy"), "recursive-delete");  // built-in first
  EXPECT_EQ(matched(own, "deploy now"), "project");
  EXPECT_EQ(matched(own, "echo\ndeploy"), "");

  auto broken = RuleSet::for_project(std::vector<std::string>{"ok", "(unclosed"}, none);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("`(unclosed` is not a valid pattern: missing ):"))
      << broken.error();

  // Only the first 50 patterns are looked at: a bad 51st is never compiled.
  std::vector<std::string> fifty_one;
  for (int i = 0; i < 50; ++i) fifty_one.push_back("word" + std::to_string(i));
  fifty_one.push_back("(unclosed");
  const RuleSet capped = project(fifty_one);
  EXPECT_EQ(capped.rules().size(), 57u);
  EXPECT_EQ(matched(capped, "word49"), "project");

  EXPECT_EQ(RuleSet{}.matches("rm -rf /"), nullptr);
}

// One pattern that does not compile leaves the rest in force: the built-in rules and the
// project's other patterns, each bad one named with the compiler's words; `for_project` still
// fails on the first.
TEST(RuleSetInForce, SkipsOnlyThePatternsThatDoNotCompile) {
  const std::vector<std::string> extra = {"(a)\\1", R"(make\s+deploy)", "(unclosed"};
  auto in_force = RuleSet::in_force(extra, std::vector<std::string>{"history-rewrite"});
  ASSERT_TRUE(in_force) << in_force.error();
  EXPECT_EQ(in_force->set.rules().size(), 7u);
  EXPECT_EQ(matched(in_force->set, "rm -rf build"), "recursive-delete");
  EXPECT_EQ(matched(in_force->set, "make deploy"), "project");
  EXPECT_EQ(matched(in_force->set, "git push --force origin main"), "");
  ASSERT_EQ(in_force->skipped.size(), 2u);
  EXPECT_EQ(in_force->skipped[0],
            (Skipped{"(a)\\1", "`(a)\\1` is not a valid pattern: invalid escape sequence: \\1"}));
  EXPECT_EQ(in_force->skipped[1].pattern, "(unclosed");
  EXPECT_TRUE(in_force->skipped[1].error.starts_with("`(unclosed` is not a valid pattern: missing ):"))
      << in_force->skipped[1].error;

  auto strict = RuleSet::for_project(extra, std::vector<std::string>{});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), in_force->skipped[0].error);
  EXPECT_TRUE(RuleSet::in_force(std::vector<std::string>{}, std::vector<std::string>{})->skipped.empty());
}

// Patterns past the first 50 are never compiled nor matched, and each is named with why: after
// the compile failures, in file order. They are no error for `for_project`.
TEST(RuleSetInForce, NamesThePatternsBeyondTheLimit) {
  const std::vector<std::string> none;
  std::vector<std::string> extra;
  for (int i = 0; i < 50; ++i) extra.push_back("word" + std::to_string(i));
  EXPECT_TRUE(beyond_limit(extra).empty());
  EXPECT_TRUE(RuleSet::in_force(extra, none)->skipped.empty());

  extra.push_back(R"(make\s+deploy)");
  extra.push_back("(unclosed");
  const std::vector<Skipped> beyond = {
      {R"(make\s+deploy)", R"(`make\s+deploy` is beyond the limit of 50 patterns in `extra_rules`)", true},
      {"(unclosed", "`(unclosed` is beyond the limit of 50 patterns in `extra_rules`", true}};
  EXPECT_EQ(beyond_limit(extra), beyond);
  auto in_force = RuleSet::in_force(extra, none);
  ASSERT_TRUE(in_force) << in_force.error();
  EXPECT_EQ(in_force->set.rules().size(), 57u);
  EXPECT_EQ(matched(in_force->set, "word49"), "project");
  EXPECT_EQ(matched(in_force->set, "make deploy"), "");
  EXPECT_EQ(in_force->skipped, beyond);
  auto strict = RuleSet::for_project(extra, none);
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_EQ(matched(*strict, "make deploy"), "");

  // A pattern that does not compile among the first 50 comes first, and fails `for_project`.
  extra[3] = "(a)\\1";
  in_force = RuleSet::in_force(extra, none);
  ASSERT_TRUE(in_force) << in_force.error();
  ASSERT_EQ(in_force->skipped.size(), 3u);
  EXPECT_EQ(in_force->skipped[0],
            (Skipped{"(a)\\1", "`(a)\\1` is not a valid pattern: invalid escape sequence: \\1"}));
  EXPECT_EQ(std::vector(in_force->skipped.begin() + 1, in_force->skipped.end()), beyond);
  strict = RuleSet::for_project(extra, none);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), in_force->skipped[0].error);
}

TEST(RuleSetBuiltin, ThreadsAskingAtOnceShareOneLoad) {
  // Run in a fresh process so this test is the first to ask.
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        std::vector<const void*> matchers(8);
        for (std::size_t i = 0; i < matchers.size(); ++i)
          threads.emplace_back([&matchers, i] {
            auto set = RuleSet::builtin();
            matchers[i] = set ? set->rules()[0].matcher.get() : nullptr;
          });
        for (auto& t : threads) t.join();
        for (const void* m : matchers)
          if (m == nullptr || m != matchers[0]) std::_Exit(1);
        auto again = RuleSet::for_project({}, {});
        std::_Exit(again && again->rules()[0].matcher.get() == matchers[0] ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
