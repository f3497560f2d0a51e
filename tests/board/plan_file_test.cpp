// Plan files: the TOML reader and its fault texts, parse, read_file and the JSON form.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/board/plans/plan.hpp"
#include "support/json.hpp"
#include "tests/common/test_files.hpp"

namespace {

using lorimet::board::plans::PlanTask;
namespace plans = lorimet::board::plans;

// Returns "(parsed)" on success, so a case that unexpectedly parses fails the comparison with a
// readable value.
std::string parse_error(std::string_view text) {
  auto r = plans::parse(text);
  if (r) return "(parsed)";
  return r.error();
}

// The arguments follow PlanTask's field order: id, title, detail, depends_on, accept, timeout.
PlanTask task(std::string id, std::string title, std::optional<std::string> detail = {},
              std::vector<std::string> deps = {}, std::optional<std::string> accept = {},
              std::optional<std::uint64_t> timeout = {}) {
  return PlanTask{std::move(id), std::move(title), std::move(detail), std::move(deps),
                  std::move(accept), timeout};
}

// Reader faults carry this prefix; shape faults that come out of parse do not, as PlanParse below
// shows.
constexpr std::string_view kPrefix = "the plan does not parse: ";

TEST(PlanToml, RecordFaultsAreWordedLikeTheDeserializer) {
  struct Case {
    const char* name;
    std::string text;
    std::string fault;  // after the prefix, position included
  };
  // Positions are 1-based. A bad value is placed at its first character: in `timeout_seconds = -1`
  // the key and " = " fill columns 1 to 18, so the value is at column 19. An unknown key is placed
  // at its own column 1, and a missing field at the header of the task's table. When a table has
  // several faults, the one on the earlier line wins, and an unknown field is reported before a
  // missing one.
  const Case cases[] = {
      {"unknown task key", "[[task]]\nid = \"a\"\ntitle = \"t\"\nfoo = 1\n",
       "unknown field `foo`, expected one of `id`, `title`, `detail`, `depends_on`, `accept`, "
       "`timeout_seconds` at line 4 column 1"},
      {"unknown root key", "tasks = []\n",
       "unknown field `tasks`, expected `description` or `task` at line 1 column 1"},
      {"integer id", "[[task]]\nid = 3\ntitle = \"t\"\n",
       "invalid type: integer `3`, expected a string at line 2 column 6"},
      {"negative timeout", "[[task]]\nid = \"a\"\ntitle = \"t\"\ntimeout_seconds = -1\n",
       "invalid value: integer `-1`, expected u64 at line 4 column 19"},
      {"fractional timeout", "[[task]]\nid = \"a\"\ntitle = \"t\"\ntimeout_seconds = 1.5\n",
       "invalid type: floating point `1.5`, expected u64 at line 4 column 19"},
      {"whole float timeout", "[[task]]\nid = \"a\"\ntitle = \"t\"\ntimeout_seconds = 600.0\n",
       "invalid type: floating point `600.0`, expected u64 at line 4 column 19"},
      {"quoted timeout", "[[task]]\nid = \"a\"\ntitle = \"t\"\ntimeout_seconds = \"600\"\n",
       "invalid type: string \"600\", expected u64 at line 4 column 19"},
      {"single task table", "[task]\nid = \"a\"\ntitle = \"t\"\n",
       "invalid type: map, expected a sequence at line 1 column 1"},
      {"no title", "[[task]]\nid = \"a\"\n", "missing field `title` at line 1 column 1"},
      {"no id", "[[task]]\ntitle = \"t\"\n", "missing field `id` at line 1 column 1"},
      {"depends_on not a list", "[[task]]\nid = \"a\"\ntitle = \"t\"\ndepends_on = \"b\"\n",
       "invalid type: string \"b\", expected a sequence at line 4 column 14"},
      {"depends_on element", "[[task]]\nid = \"a\"\ntitle = \"t\"\ndepends_on = [\"b\", 2]\n",
       "invalid type: integer `2`, expected a string at line 4 column 20"},
      {"task element not a table", "task = [1]\n",
       "invalid type: integer `1`, expected struct PlanTask at line 1 column 9"},
      {"date-time", "description = 1979-05-27T07:32:00Z\n",
       "invalid type: a date or time, expected a string at line 1 column 15"},
      {"earlier line first", "[[task]]\nid = \"a\"\nzzz = 1\ntitle = 5\n",
       "unknown field `zzz`, expected one of `id`, `title`, `detail`, `depends_on`, `accept`, "
       "`timeout_seconds` at line 3 column 1"},
      {"unknown before missing", "[[task]]\nid = \"a\"\nbar = 1\n",
       "unknown field `bar`, expected one of `id`, `title`, `detail`, `depends_on`, `accept`, "
       "`timeout_seconds` at line 3 column 1"},
      {"earlier task first", "[[task]]\nid = 1\ntitle = \"t\"\n[[task]]\nid = \"b\"\n",
       "invalid type: integer `1`, expected a string at line 2 column 6"},
  };
  // SCOPED_TRACE labels each failure with the case name, since all the cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.text), std::string(kPrefix) + c.fault);
  }
}

TEST(PlanToml, SyntaxErrorsCarryTheReaderTextAndPosition) {
  const std::string e = parse_error("[[task]]\nid = \"a\ntitle = \"t\"\n");
  ASSERT_TRUE(e.starts_with(kPrefix)) << e;
  EXPECT_NE(e.find(" at line 2 column"), std::string::npos) << e;
  // A key repeated in TOML is already a syntax error.
  EXPECT_TRUE(parse_error("[[task]]\nid = \"a\"\nid = \"b\"\ntitle = \"t\"\n").starts_with(kPrefix));
}

TEST(PlanToml, InlineTablesReadLikeTaskSections) {
  // The same two tasks written as inline tables and as `[[task]]` sections must read into equal
  // lists, dependencies included.
  auto a = plans::parse("task = [{ id = \"a\", title = \"A\" }, { id = \"b\", title = \"B\", "
                        "depends_on = [\"a\"] }]\n");
  auto b = plans::parse("[[task]]\nid = \"a\"\ntitle = \"A\"\n\n[[task]]\nid = \"b\"\n"
                        "title = \"B\"\ndepends_on = [\"a\"]\n");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
}

TEST(PlanParse, NoTasksIsTheShapeMessageWithoutPrefix) {
  const std::string none =
      "the plan has no tasks; each one is a `[[task]]` with an `id` and a `title`";
  // A plan with only a description and one with an empty task array both count as having no tasks.
  EXPECT_EQ(parse_error("description = \"only words\"\n"), none);
  EXPECT_EQ(parse_error("task = []\n"), none);
  // 4000 reads as a valid u64, so it is the shape check that runs after reading that rejects it.
  EXPECT_EQ(parse_error("[[task]]\nid = \"a\"\ntitle = \"t\"\ntimeout_seconds = 4000\n"),
            "task `a`: `timeout_seconds` must be 1 to 3600");
}

TEST(PlanParse, AcceptIsTrimmedAndOtherFieldsKeptAsWritten) {
  auto tasks = plans::parse(
      "description = \"d\"\n"
      "[[task]]\nid = \" a \"\ntitle = \"  T  \"\ndetail = \" D \"\naccept = \"\"\n"
      "[[task]]\nid = \"b\"\ntitle = \"t\"\naccept = \"   \"\ndepends_on = [\" a \", \" a \"]\n"
      "[[task]]\nid = \"c\"\ntitle = \"t\"\naccept = \"\\u3000 make test \\n\"\n"
      "timeout_seconds = 5\n");
  ASSERT_TRUE(tasks) << tasks.error();
  ASSERT_EQ(tasks->size(), 3u);
  // The id, title and detail keep their spaces, and an empty accept becomes absent.
  EXPECT_EQ((*tasks)[0], task(" a ", "  T  ", " D "));
  // A blank accept is dropped as well, and the repeated " a " dependency is kept verbatim, spaces
  // and all.
  EXPECT_EQ((*tasks)[1], task("b", "t", std::nullopt, {" a ", " a "}));
  // Trimming removes the ideographic space and the newline, leaving "make test".
  EXPECT_EQ((*tasks)[2], task("c", "t", std::nullopt, {}, "make test", 5));
}

TEST(PlanReadFile, RefusesWhatIsNotARegularUtf8File) {
  const auto dir = lorimet_test::fresh_test_dir("plan-read");
  auto write = [&](const char* name, std::string_view bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const auto good = write("good.toml", "a = \"\xc3\xa9\"\n");
  // The two-byte UTF-8 sequence is read back byte for byte.
  EXPECT_EQ(plans::read_file(good), "a = \"\xc3\xa9\"\n");

  // 0xff never occurs in valid UTF-8, so the read fails.
  const auto bad = write("bad.toml", "\xff\n");
  EXPECT_EQ(plans::read_file(bad).error(),
            "cannot read " + bad + ": stream did not contain valid UTF-8");
  const auto missing = (dir / "missing.toml").string();
  // OS failures carry the system message and its error number: 2 for a missing file and 21 for a
  // directory.
  EXPECT_EQ(plans::read_file(missing).error(),
            "cannot read " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(plans::read_file(dir).error(),
            "cannot read " + dir.string() + ": Is a directory (os error 21)");
  // A fifo nobody writes to answers at once instead of waiting for a writer.
  const auto fifo = (dir / "fifo.toml").string();
  // The fifo is created with mode 0600; read_file must refuse it without opening it for a blocking
  // read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(plans::read_file(fifo).error(), "cannot read " + fifo + ": not a regular file");
  // /dev/zero is a character device that never ends, and it is refused by file type before any
  // read.
  EXPECT_EQ(plans::read_file("/dev/zero").error(),
            "cannot read /dev/zero: not a regular file");
  // A file far beyond any plan is refused unread.
  {
    std::ofstream big(dir / "big.toml", std::ios::binary);
    // Seeking to kMaxPlanFileBytes and writing one byte gives a file one byte over the limit
    // without writing the bytes in between.
    big.seekp(static_cast<std::streamoff>(plans::kMaxPlanFileBytes));
    big.put('x');
  }
  EXPECT_EQ(plans::read_file(dir / "big.toml").error(),
            "cannot read " + (dir / "big.toml").string() + ": File too large (os error 27)");
  // A failed ASSERT above returns from the test before this line, so the directory is removed only
  // when the test gets this far.
  std::filesystem::remove_all(dir);
}

TEST(PlanJson, WriterLeavesOutWhatIsAbsentOrEmpty) {
  using lorimet::support::json::compact;
  // Absent optionals and an empty depends_on are left out, and the keys follow the field order of
  // PlanTask.
  EXPECT_EQ(compact(plans::to_json(task("a", "A"))), R"({"id":"a","title":"A"})");
  EXPECT_EQ(compact(plans::to_json(task("a", "A", "D", {"x", "y"}, "make", 30))),
            R"({"id":"a","title":"A","detail":"D","depends_on":["x","y"],"accept":"make","timeout_seconds":30})");
  EXPECT_EQ(compact(plans::to_json(std::vector<PlanTask>{task("a", "A"), task("b", "B", {}, {"a"})})),
            R"([{"id":"a","title":"A"},{"id":"b","title":"B","depends_on":["a"]}])");
}

TEST(PlanJson, ReaderTakesNullForAbsentAndRefusesTheRest) {
  // null stands for absent in the optional fields, and an empty depends_on reads the same as an
  // absent one.
  auto t = plans::task_from_json(
      R"({"id":"a","title":"A","detail":null,"accept":null,"depends_on":[],"timeout_seconds":null})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, task("a", "A"));
  // Writing tasks to JSON and reading them back gives equal tasks.
  auto round = plans::tasks_from_json(lorimet::support::json::compact(
      plans::to_json(std::vector<PlanTask>{task("a", "A", "D", {"x"}, "make", 30), task("b", "B")})));
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(*round, (std::vector<PlanTask>{task("a", "A", "D", {"x"}, "make", 30), task("b", "B")}));

  struct Case {
    const char* text;
    const char* error;
  };
  // Columns here point at the last character of the offending token: in the first case, null spans
  // columns 36 to 39. A missing field points at the closing brace, as in column 13 of
  // `{"title":"A"}`. Unlike the optional strings, depends_on refuses null, and a repeated key is
  // refused.
  const Case bad[] = {
      {R"({"id":"a","title":"A","depends_on":null})",
       "invalid type: null, expected a sequence at line 1 column 39"},
      {R"({"id":"a","title":"A","owner":"x"})",
       "unknown field `owner`, expected one of `id`, `title`, `detail`, `depends_on`, `accept`, "
       "`timeout_seconds` at line 1 column 29"},
      {R"({"id":"a","id":"b","title":"A"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","title":"A","timeout_seconds":600.0})",
       "invalid type: floating point `600.0`, expected u64 at line 1 column 45"},
      {R"({"id":"a","title":"A","timeout_seconds":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 42"},
      {R"({"id":"a","title":"A","timeout_seconds":"600"})",
       "invalid type: string \"600\", expected u64 at line 1 column 45"},
      {R"({"title":"A"})", "missing field `id` at line 1 column 13"},
      {R"(["a","A"])", "invalid type: sequence, expected struct PlanTask at line 1 column 0"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    // Each case must fail with exactly its text, position included.
    auto r = plans::task_from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PlanJson, ParsedValuesGoThroughTheSameReader) {
  using lorimet::support::json::Value;
  // A Value that is already parsed goes through the same field rules, so null still reads as
  // absent.
  auto ok = plans::tasks_from_value(Value::parse(R"([{"id":"a","title":"A","detail":null}])"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<PlanTask>{task("a", "A")}));
  // No position: the compact text is not what the sender wrote.
  EXPECT_EQ(plans::task_from_value(Value::parse(R"({"id":"a","title":"A","x":1})")).error(),
            "unknown field `x`, expected one of `id`, `title`, `detail`, `depends_on`, "
            "`accept`, `timeout_seconds`");
  // The array reader refuses an object whole.
  EXPECT_EQ(plans::tasks_from_value(Value::parse(R"({"id":"a"})")).error(),
            "invalid type: map, expected a sequence");
}

}  // namespace
