// The prompts: the shipped document, listing, rendering, and documents that do not read.
#include "app/mcp/prompts.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/assets.hpp"
#include "tests/common/test_files.hpp"

namespace {

namespace prompts = lorimet::mcp::prompts;
using prompts::Value;

std::string text_of(const Value& rendered) {
  return rendered["messages"][0]["content"]["text"].get<std::string>();
}

std::string render(std::string_view name, const Value& arguments, std::string_view project) {
  auto got = prompts::get(name, &arguments, project);
  EXPECT_TRUE(got.has_value()) << got.error();
  return got ? text_of(*got) : std::string();
}

TEST(Prompts, ShippedDocumentReadsToFivePrompts) {
  auto text = lorimet::support::assets::find("prompts.toml");
  ASSERT_TRUE(text.has_value());
  auto file = prompts::File::parse(*text);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->prompt.size(), 5u);
  EXPECT_EQ(prompts::shipped().size(), 5u);
  for (const auto& prompt : prompts::shipped()) {
    EXPECT_EQ(prompt.text.find('\n'), std::string::npos) << prompt.name;
    EXPECT_EQ(prompt.argument.has_value(), prompt.label.has_value()) << prompt.name;
  }
}

TEST(Prompts, ListingOrderAndArguments) {
  const Value list = prompts::list();
  auto arg = [](std::string name, std::string description) {
    return Value::array(
        {Value{{"name", std::move(name)}, {"description", std::move(description)}, {"required", false}}});
  };
  const Value want = Value::array({
      Value{{"name", "resume"},
            {"description", "Pick up this project where the last agent left it"},
            {"arguments", arg("task", "What you are about to do")}},
      Value{{"name", "handoff"},
            {"description", "Record where the work stands before stopping"},
            {"arguments", arg("note", "Anything the handoff must mention")}},
      Value{{"name", "review-decisions"},
            {"description",
             "Check this project's recorded decisions for ones that are outdated or conflict"}},
      Value{{"name", "tidy-memory"},
            {"description", "Tidy this project's memory on a fork, checked before it is merged"}},
      Value{{"name", "next-task"},
            {"description", "Take the next ready task from the board and do it"},
            {"arguments", arg("area", "Prefer tasks about this")}},
  });
  EXPECT_EQ(list, want);
  EXPECT_EQ(lorimet::support::json::compact(list[0]).rfind(R"({"name":"resume","description")", 0),
            0u);
}

TEST(Prompts, HandoffExampleForShop) {
  const Value arguments{{"note", "  the flaky login test \u3000"}};
  auto got = prompts::get("handoff", &arguments, "shop");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["description"], "Record where the work stands before stopping");
  ASSERT_EQ((*got)["messages"].size(), 1u);
  EXPECT_EQ((*got)["messages"][0]["role"], "user");
  EXPECT_EQ((*got)["messages"][0]["content"]["type"], "text");
  const std::string golden = lorimet_test::slurp(std::string(LORIMET_SOURCE_DIR) +
                                                 "/tests/golden/prompt_handoff_shop.txt");
  EXPECT_EQ(text_of(*got), golden);
  EXPECT_TRUE(golden.ends_with("\n\nMake sure the handoff mentions: the flaky login test"));
}

TEST(Prompts, RenderingTable) {
  const std::string resume = prompts::shipped()[0].text;
  const std::string next = prompts::shipped()[4].text;
  struct Case {
    std::string name;
    Value arguments;
    std::string want;
  };
  const Case cases[] = {
      {"resume", nullptr, resume},
      {"resume", Value::object(), resume},
      {"resume", Value{{"task", "fix {project} bug"}}, resume + "\n\nTask: fix {project} bug"},
      {"next-task", Value{{"area", "   "}}, next},
      {"next-task", Value{{"area", 5}}, next},
      {"next-task", Value{{"area", nullptr}}, next},
      {"next-task", Value{{"area", Value::array({"x"})}}, next},
      {"next-task", Value{{"Area", "billing"}}, next},
      {"next-task", Value::array({"billing"}), next},
      {"next-task", "billing", next},
      {"next-task", Value{{"area", "billing"}}, next + "\n\nPrefer tasks about: billing"},
  };
  for (const auto& c : cases) {
    const Value* args = c.arguments.is_null() ? nullptr : &c.arguments;
    auto got = prompts::get(c.name, args, "shop");
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(text_of(*got), c.want) << c.name << " " << c.arguments.dump();
  }
  const std::string review = render("review-decisions", Value{{"task", "ignored"}}, "shop");
  EXPECT_NE(review.find("`shop:decision:`"), std::string::npos);
  EXPECT_EQ(review.find("{project}"), std::string::npos);
  EXPECT_EQ(review.find("ignored"), std::string::npos);
  EXPECT_EQ(resume.find("{project}"), std::string::npos);
}

TEST(Prompts, UnknownNameListsThePrompts) {
  auto got = prompts::get("Resume", nullptr, "shop");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "there is no prompt `Resume`; the prompts are: resume, handoff, review-decisions, "
            "tidy-memory, next-task");
}

TEST(Prompts, DocumentsThatDoNotRead) {
  const std::string good = "[[prompt]]\nname = \"a\"\ndescription = \"d\"\ntext = \"t\"\n";
  const std::string cases[] = {
      good + "title = \"extra\"\n",
      good + "name = \"twice\"\n",
      "[[prompt]]\nname = \"a\"\ntext = \"t\"\n",
      "[[prompt]]\nname = \"a\"\ndescription = \"d\"\ntext = 3\n",
      "prompt = 1\n",
      "prompt = [1]\n",
      "other = 1\n",
      "[[prompt\n",
  };
  for (const auto& doc : cases) {
    auto file = prompts::File::parse(doc);
    EXPECT_FALSE(file.has_value()) << doc;
  }
  // With no prompts every name is unknown and the list is empty.
  EXPECT_EQ(prompts::list({}), Value::array());
  EXPECT_EQ(prompts::get({}, "resume", nullptr, "p").error(),
            "there is no prompt `resume`; the prompts are: ");
  auto extra = prompts::File::parse(good + "title = \"extra\"\n");
  EXPECT_EQ(extra.error(), "unknown field `title`, expected one of `name`, `description`, `text`, "
                           "`argument`, `argument_description`, `label` at line 5 column 9");
  // Other top-level keys are skipped; keys in any order.
  auto skipped = prompts::File::parse("version = 2\n[[prompt]]\ntext = \"t\"\nname = \"a\"\n"
                                      "description = \"d\"\n");
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_EQ(skipped->prompt[0].name, "a");
}

TEST(Prompts, RepeatedNamesAreBothListedAndTheFirstRenders) {
  auto file = prompts::File::parse(
      "[[prompt]]\nname = \"a\"\ndescription = \"first\"\ntext = \"one {project}\"\n"
      "[[prompt]]\nname = \"a\"\ndescription = \"second\"\ntext = \"two\"\n");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(prompts::list(file->prompt).size(), 2u);
  auto got = prompts::get(file->prompt, "a", nullptr, "p");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["description"], "first");
  EXPECT_EQ(text_of(*got), "one p");
}

}  // namespace
