// The tool table: exact texts (golden file), schema shapes and lookups.
#include "app/tools/table.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tools/schema.hpp"
#include "support/json.hpp"
#include "tests/common/test_files.hpp"

namespace {

namespace tools = lorimet::tools;
namespace schema = lorimet::tools::schema;
namespace json = lorimet::support::json;
using json::Value;

// The exact sentence that ends the description of each tool taking a branch, after one space. The
// branch-note test requires it to appear nowhere else in any description.
constexpr std::string_view kBranchNote =
    "Omit `branch` unless you mean a branch other than the one you are on; every result says "
    "which that is, in `current_branch`.";

// Builds the text the golden file holds: one object per tool, in table order, with name, title,
// description and input_schema written in that order. Keys keep their insertion order, as the
// builder test shows with `z` before `a`, so reordering these four lines changes the golden text.
Value table_json(const std::vector<tools::ToolDef>& defs) {
  Value out = Value::array();
  for (const auto& d : defs) {
    Value o = Value::object();
    o["name"] = d.name;
    o["title"] = d.title;
    o["description"] = d.description;
    o["input_schema"] = d.input_schema;
    out.push_back(std::move(o));
  }
  return out;
}

// Calls f on every object in v, nested ones included.
void each_object(const Value& v, const std::function<void(const Value&)>& f) {
  // The parent is visited before its children. is_structured lets the walk go down through arrays
  // as well as objects, so item schemas inside array properties are reached too.
  if (v.is_object()) f(v);
  if (v.is_structured())
    for (const auto& child : v) each_object(child, f);
}

// Returns keys in the order items() yields them. Tests compare this list to pin key order, not
// just key presence.
std::vector<std::string> keys_of(const Value& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// Looks up a property through the "properties" member, so it only fits object schemas such as a
// tool's input_schema.
const Value& property(const Value& input_schema, const std::string& name) {
  return input_schema.at("properties").at(name);
}

// A byte-for-byte comparison of the whole table against the checked-in JSON, pretty-printed.
TEST(ToolTable, MatchesGoldenFile) {
  const std::string path = std::string(LORIMET_SOURCE_DIR) + "/tests/golden/tools.json";
  const std::string want = lorimet_test::slurp(path);
  // An empty read stops here, so a missing golden file is reported as such and no actual file is
  // written.
  ASSERT_FALSE(want.empty()) << path;
  // The golden file ends in a newline, so one is appended to the pretty text before comparing.
  const std::string got = json::pretty(table_json(tools::all())) + "\n";
  // On a mismatch the actual text goes to the build directory, where it can be compared with the
  // golden file.
  if (got != want) {
    const std::string out = std::string(LORIMET_BINARY_DIR) + "/tools.json.actual";
    lorimet_test::spit(out, got);
    FAIL() << "the table differs from " << path << "; it was written to " << out;
  }
}

// Compact text pins key order and wording at once. The second schema shows that a tool with no
// arguments still carries an empty properties object and an empty required list.
TEST(ToolTable, ExactCompactSchemas) {
  EXPECT_EQ(json::compact(tools::find("lorimet_get")->input_schema),
            R"({"type":"object","properties":{"key":{"type":"string","description":"Key to read."},"branch":{"type":"string","description":"Branch to act on. Defaults to the branch you are on, which every result reports as `current_branch`."}},"required":["key"]})");
  EXPECT_EQ(json::compact(tools::find("lorimet_branches")->input_schema),
            R"({"type":"object","properties":{},"required":[]})");
}

TEST(ToolTable, NamesInOrderAndUnique) {
  const auto names = tools::names();
  // The table holds sixteen tools, with lorimet_put first and lorimet_diff last.
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front(), "lorimet_put");
  EXPECT_EQ(names.back(), "lorimet_diff");
  // A set of the same names keeps all sixteen only if no name repeats.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 16u);
  const auto defs = tools::all();
  ASSERT_EQ(defs.size(), names.size());
  // names() and all() must agree index by index, not just as sets.
  for (std::size_t i = 0; i < defs.size(); ++i) EXPECT_EQ(defs[i].name, names[i]);
}

TEST(ToolTable, FindIsExact) {
  // Lookup is exact. Case, a leading or trailing space, the bare suffix and the empty string all
  // miss.
  for (const char* miss : {"LORIMET_TASK", "lorimet_task ", " lorimet_task", "task", ""}) {
    EXPECT_FALSE(tools::find(miss).has_value()) << '"' << miss << '"';
  }
  // A thirteen-byte view ending in NUL must miss too, so a lookup that stopped at the first NUL
  // would be caught here.
  EXPECT_FALSE(tools::find(std::string_view("lorimet_task\0", 13)).has_value());
  // Each listed name must round-trip through find to a definition of that same name.
  for (std::string_view name : tools::names()) {
    auto d = tools::find(name);
    ASSERT_TRUE(d.has_value()) << name;
    EXPECT_EQ(d->name, name);
  }
}

TEST(ToolTable, TaskSchema) {
  const auto task = tools::find("lorimet_task");
  ASSERT_TRUE(task.has_value());
  const Value& props = task->input_schema.at("properties");
  // Fourteen properties, of which only action is required.
  EXPECT_EQ(props.size(), 14u);
  EXPECT_EQ(task->input_schema.at("required"), Value::array({"action"}));

  const Value& tasks = props.at("tasks");
  // The tasks property has its keys in this order; compared as a list, the order is pinned.
  EXPECT_EQ(keys_of(tasks), (std::vector<std::string>{"type", "description", "items"}));
  EXPECT_EQ(tasks.at("type"), "array");

  const Value& items = tasks.at("items");
  EXPECT_EQ(keys_of(items), (std::vector<std::string>{"type", "properties", "required"}));
  // Each planned task is an object schema with six properties. The next two checks fix the first
  // as id and the last as timeout_seconds.
  EXPECT_EQ(items.at("properties").size(), 6u);
  EXPECT_EQ(items.at("properties").begin().key(), "id");
  EXPECT_EQ((--items.at("properties").end()).key(), "timeout_seconds");
  // A task needs only id and title, in that order.
  EXPECT_EQ(items.at("required"), Value::array({"id", "title"}));
}

TEST(ToolTable, NoValidationKeywordsAnywhere) {
  // Every object nested anywhere in every schema is checked, array item schemas included.
  for (const auto& d : tools::all()) {
    each_object(d.input_schema, [&](const Value& o) {
      // None of these four keywords may appear at any depth.
      for (const char* k : {"additionalProperties", "minimum", "maximum", "default"})
        EXPECT_FALSE(o.contains(k)) << d.name << " has " << k;
      // Object schemas never describe themselves; every other schema does.
      if (o.contains("type") && o.at("type") == "object" && o.contains("properties")) {
        // An object schema with properties is recognised by type and properties together. Such a
        // schema must not carry a description and must always list required.
        EXPECT_FALSE(o.contains("description")) << d.name;
        EXPECT_TRUE(o.contains("required")) << d.name;
      }
    });
  }
  // put's meta is a free object with type and description but no properties. The rule above skips
  // it, which is how it may carry a description.
  const auto put = tools::find("lorimet_put");
  EXPECT_EQ(json::compact(property(put->input_schema, "meta")),
            R"({"type":"object","description":"Optional string-to-string metadata, such as a source or a tag."})");
}

TEST(ToolTable, EnumsInOrder) {
  struct Case {
    const char* tool;
    const char* prop;
    Value words;
  };
  // Enums are compared as whole arrays, so their order is part of the contract as well as their
  // members.
  const Case cases[] = {
      {"lorimet_merge", "policy", Value::array({"fail", "ours", "theirs"})},
      {"lorimet_task", "action",
       Value::array({"add", "plan", "claim", "renew", "release", "done", "list"})},
      {"lorimet_task", "status",
       Value::array({"ready", "blocked", "open", "claimed", "done", "unfinished", "all"})},
  };
  // Each case reads the enum of one property of one tool.
  for (const auto& c : cases)
    EXPECT_EQ(property(tools::find(c.tool)->input_schema, c.prop).at("enum"), c.words) << c.prop;
}

TEST(ToolTable, BranchNoteOnExactlyNineTools) {
  const std::set<std::string_view> with_note = {
      "lorimet_get", "lorimet_delete", "lorimet_list", "lorimet_search", "lorimet_log",
      "lorimet_at", "lorimet_resume", "lorimet_task", "lorimet_handoff"};
  // The note must follow one space at the very end of a description, not merely appear in it.
  const std::string suffix = " " + std::string(kBranchNote);
  for (const auto& d : tools::all()) {
    // Example: a get description ending in ". " plus the note gives has=true, and get is in the
    // set of nine, so both checks pass.
    const bool has = d.description.ends_with(suffix);
    EXPECT_EQ(has, with_note.contains(d.name)) << d.name;
    // The note also may not appear anywhere else, such as mid-text on a tool outside the nine.
    EXPECT_EQ(d.description.find(kBranchNote) != std::string::npos, has) << d.name;
  }
  // The full get description: the tool's own text, one space, then the note.
  EXPECT_EQ(tools::find("lorimet_get")->description,
            "Read the value stored under one key. Use this before acting on something you may "
            "already have decided or discovered, rather than working it out again. Returns "
            "`found: false` if the key is not there. " +
                std::string(kBranchNote));
  // put is not one of the nine, so its description ends with its own eviction sentence instead of
  // the note.
  EXPECT_TRUE(tools::find("lorimet_put")->description.ends_with(
      ". The result repeats the value it stored and says whether it replaced anything, so there "
      "is no need to read the key back to check. Under a memory budget, storing may evict other "
      "entries, those of least importance and longest unused (never this one, nor tasks and "
      "handoff notes); the result lists their keys in `evicted`."));
}

TEST(ToolTable, CommonPropertiesComeLast) {
  // allow_secret, namespace, branch: whichever a tool has, after all its own, in that order.
  const std::vector<std::string> common = {"allow_secret", "namespace", "branch"};
  // Properties are read in schema order.
  for (const auto& d : tools::all()) {
    const auto keys = keys_of(d.input_schema.at("properties"));
    const auto is_common = [&](const std::string& k) {
      return std::ranges::find(common, k) != common.end();
    };
    // The tail runs from the first shared key to the end. Example: keys key, value, namespace,
    // branch give the tail namespace, branch.
    const std::vector<std::string> tail(std::ranges::find_if(keys, is_common), keys.end());
    std::vector<std::string> want;
    // The wanted tail is the shared keys the tool has, in fixed order. For namespace, branch it is
    // the same, so the test passes. Keys key, branch, value would give the tail branch, value
    // against the wanted branch, and fail.
    for (const auto& c : common)
      if (std::ranges::find(tail, c) != tail.end()) want.push_back(c);
    EXPECT_EQ(tail, want) << d.name;
  }
}

TEST(ToolTable, CopiesAreIndependent) {
  auto defs = tools::all();
  // The first definition is lorimet_put, the first name in the table.
  defs[0].description = "changed";
  defs[0].input_schema["properties"].erase("key");
  auto found = tools::find("lorimet_put");
  // find also hands back a value the caller may change.
  found->input_schema["required"].push_back("x");
  const auto again = tools::all();
  // A later all() still has put's own description, its key property and its required list of key
  // and value. Changes to earlier results did not reach the table.
  EXPECT_TRUE(again[0].description.starts_with("Write a value under a key"));
  EXPECT_TRUE(again[0].input_schema["properties"].contains("key"));
  EXPECT_EQ(again[0].input_schema["required"], Value::array({"key", "value"}));
}

TEST(Schema, BuildersWriteTheirKeysInOrder) {
  struct Case {
    Value got;
    const char* want;
  };
  // Each builder writes type, then description, then its own extra key. object writes no
  // description and keeps properties in the order given, not sorted. string_enum keeps b before a
  // and writes an empty enum rather than leaving it out.
  const Case cases[] = {
      {schema::string("d"), R"({"type":"string","description":"d"})"},
      {schema::number("d"), R"({"type":"number","description":"d"})"},
      {schema::integer("d"), R"({"type":"integer","description":"d"})"},
      {schema::boolean("d"), R"({"type":"boolean","description":"d"})"},
      {schema::free_object("d"), R"({"type":"object","description":"d"})"},
      {schema::string_enum("d", {"b", "a"}),
       R"({"type":"string","description":"d","enum":["b","a"]})"},
      {schema::string_enum("d", {}), R"({"type":"string","description":"d","enum":[]})"},
      {schema::string_array("d"),
       R"({"type":"array","description":"d","items":{"type":"string"}})"},
      {schema::number_array("d"),
       R"({"type":"array","description":"d","items":{"type":"number"}})"},
      {schema::object({}, {}), R"({"type":"object","properties":{},"required":[]})"},
      {schema::object({{"z", schema::string("z")}, {"a", schema::integer("a")}}, {"a"}),
       R"({"type":"object","properties":{"z":{"type":"string","description":"z"},"a":{"type":"integer","description":"a"}},"required":["a"]})"},
      {schema::object_array("d", {{"id", schema::string("i")}}, {"id"}),
       R"({"type":"array","description":"d","items":{"type":"object","properties":{"id":{"type":"string","description":"i"}},"required":["id"]}})"},
      // Descriptions are copied verbatim, quotes and non-ASCII included.
      {schema::string("a \"b\" — `c`"), R"({"type":"string","description":"a \"b\" — `c`"})"},
  };
  // Compact text compares key order as well as content.
  for (const auto& c : cases) EXPECT_EQ(json::compact(c.got), c.want);
}

}  // namespace
