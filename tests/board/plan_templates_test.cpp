// Plan templates: the built-in texts, and user files that add or replace templates.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/board/plans/plan.hpp"
#include "app/board/plans/templates.hpp"
#include "tests/common/test_files.hpp"

namespace {

namespace plans = lorimet::board::plans;
namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<plans::Template>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.name);
  return out;
}

const std::vector<std::string> kBuiltIn = {"feature", "bugfix", "refactor", "upgrade", "tests"};

TEST(PlanTemplates, BuiltInOnesAreUsableAndExact) {
  const auto list = plans::templates(std::nullopt);
  EXPECT_EQ(names(list), kBuiltIn);
  const std::size_t sizes[] = {980, 781, 820, 723, 792};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].name);
    EXPECT_EQ(list[i].text.size(), sizes[i]);
    EXPECT_EQ(list[i].source, "built-in");
    EXPECT_EQ(list[i].problem, std::nullopt);
    // A description is required for every built-in template, and the text must parse into tasks.
    ASSERT_TRUE(list[i].description);
    // Parsing drops every empty accept: a template never runs a command by itself.
    auto tasks = plans::parse(list[i].text);
    ASSERT_TRUE(tasks) << tasks.error();
    for (const auto& t : *tasks) EXPECT_EQ(t.accept, std::nullopt) << t.id;
  }
  EXPECT_EQ(*list[0].description,
            "Ship a feature: agree what it does, build and test it, document it, check it end "
            "to end");
  EXPECT_EQ(*list[4].description,
            "Write tests for existing code: find what is untested, cover the main paths and the "
            "edges, prove the tests can fail");
  const auto feature = plans::parse(list[0].text);
  ASSERT_TRUE(feature);
  EXPECT_EQ(feature->back().depends_on, (std::vector<std::string>{"build", "tests"}));
}

class UserTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = lorimet_test::fresh_test_dir("plan-templates");
    fs::create_directories(data_ / "plans");
  }
  void TearDown() override { fs::remove_all(data_); }
  fs::path put(const std::string& name, std::string_view text) {
    const auto p = data_ / "plans" / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path data_;
};

constexpr std::string_view kGood = "description = \"mine\"\n[[task]]\nid = \"a\"\ntitle = \"A\"\n";

TEST_F(UserTemplates, ReplaceInPlaceOrAppendInNameOrder) {
  const auto feature = put("feature.toml", kGood);
  put("Feature.toml", kGood);
  put("b.toml", kGood);
  put("a.toml", kGood);
  put("my.plan.toml", kGood);
  put("notes.txt", kGood);
  put("plan.TOML", kGood);
  put(".toml", kGood);
  const auto list = plans::templates(data_);
  EXPECT_EQ(names(list), (std::vector<std::string>{"feature", "bugfix", "refactor", "upgrade",
                                                   "tests", "Feature", "a", "b", "my.plan"}));
  // A user template's source is the path of its file, while the built-ins keep "built-in".
  EXPECT_EQ(list[0].source, feature.string());
  EXPECT_EQ(list[0].text, kGood);
  EXPECT_EQ(list[0].description, "mine");
  EXPECT_EQ(list[1].source, "built-in");
}

// Names longer than a short string's inline buffer, accented ones included, come through whole.
TEST_F(UserTemplates, LongAndAccentedNames) {
  put("a-rather-long-template-name.toml", kGood);
  put("\u00fcn\u00efc\u00f6d\u00e9-plan.toml", kGood);
  const auto list = plans::templates(data_);
  // The five built-ins plus the two user files.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[5].name, "a-rather-long-template-name");
  EXPECT_EQ(list[6].name, "\u00fcn\u00efc\u00f6d\u00e9-plan");
}

TEST_F(UserTemplates, ProblemsAreKeptAndUnreadableFilesLeftOut) {
  // A file that fails to parse is still listed, with a problem naming its line and column and no
  // description.
  put("broken.toml", "[[task]\n");
  // A template with no description line is still accepted, with no problem.
  put("bare.toml", "[[task]]\nid = \"a\"\ntitle = \"A\"\n");
  // A cycle is reported as a problem, and the description is still read from the file.
  put("cycle.toml", "description = \"c\"\n[[task]]\nid = \"a\"\ntitle = \"A\"\ndepends_on = [\"a\"]\n");
  put("outside.toml", "[[task]]\nid = \"a\"\ntitle = \"A\"\ndepends_on = [\"on-board\"]\n");
  put("empty.toml", "description = \"nothing\"\n");
  // A byte that is not valid UTF-8 keeps this file out of the list entirely.
  put("latin1.toml", "description = \"caf\xe9\"\n");
  // mkfifo returns 0 on success. A FIFO and a directory named like a template are not regular
  // files, and neither appears in the list.
  ASSERT_EQ(::mkfifo((data_ / "plans" / "fifo.toml").c_str(), 0600), 0);
  fs::create_directories(data_ / "plans" / "dir.toml");

  const auto list = plans::templates(data_);
  EXPECT_EQ(names(list), (std::vector<std::string>{"feature", "bugfix", "refactor", "upgrade",
                                                   "tests", "bare", "broken", "cycle", "empty",
                                                   "outside"}));
  const auto& bare = list[5];
  EXPECT_EQ(bare.description, std::nullopt);
  EXPECT_EQ(bare.problem, std::nullopt);
  const auto& broken = list[6];
  ASSERT_TRUE(broken.problem);
  EXPECT_TRUE(broken.problem->starts_with("does not parse: ")) << *broken.problem;
  EXPECT_NE(broken.problem->find(" at line 1 column"), std::string::npos) << *broken.problem;
  EXPECT_EQ(broken.description, std::nullopt);
  EXPECT_EQ(list[7].problem, "task `a` depends on itself");
  EXPECT_EQ(list[7].description, "c");
  EXPECT_EQ(list[8].problem,
            "the plan has no tasks; each one is a `[[task]]` with an `id` and a `title`");
  // A dependency outside the plan is taken to be a board task.
  EXPECT_EQ(list[9].problem, std::nullopt);
}

// Three cases all fall back to just the built-ins: no plans folder, plans as a regular file, and a
// data directory that does not exist.
TEST_F(UserTemplates, MissingOrUnusableFolderGivesTheBuiltIns) {
  fs::remove_all(data_ / "plans");
  EXPECT_EQ(names(plans::templates(data_)), kBuiltIn);
  std::ofstream(data_ / "plans") << "a file";
  EXPECT_EQ(names(plans::templates(data_)), kBuiltIn);
  EXPECT_EQ(names(plans::templates(data_ / "missing")), kBuiltIn);
}

}  // namespace
