// The tool table in the three vendors' function-calling shapes.
#include "app/tools/vendor.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tools/table.hpp"
#include "support/json.hpp"

namespace vendor_test {
namespace {

namespace tools = lorimet::tools;
namespace json = lorimet::support::json;
using json::Value;
using tools::vendor::Format;

// Keys in items() order, used to pin the key order of each rendered entry.
std::vector<std::string> keys_of(const Value& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// Parsing ignores ASCII case but demands the whole word. Surrounding space, a trailing newline, an
// embedded NUL, extra or missing letters, aliases, full-width letters and a leading invalid byte
// all give nullopt.
TEST(VendorFormat, Parse) {
  struct Case {
    std::string word;
    std::optional<Format> want;
  };
  // Empty input is rejected too.
  const Case cases[] = {
      {"openai", Format::openai},
      {"OpenAI", Format::openai},
      {"OPENAI", Format::openai},
      {"anthropic", Format::anthropic},
      {"Anthropic", Format::anthropic},
      {"GEMINI", Format::gemini},
      {"gemini", Format::gemini},
      {"", std::nullopt},
      {" openai", std::nullopt},
      {"openai ", std::nullopt},
      {"openai\n", std::nullopt},
      {"openais", std::nullopt},
      {"open", std::nullopt},
      {"claude", std::nullopt},
      {"gpt", std::nullopt},
      {std::string("openai\0", 7), std::nullopt},
      {"ＯＰＥＮＡＩ", std::nullopt},  // full width
      {"\xFF" "openai", std::nullopt},
  };
  // The word is quoted in the failure message so that spaces in it stay visible.
  for (const auto& c : cases) EXPECT_EQ(Format::parse(c.word), c.want) << '"' << c.word << '"';
}

// Each format renders all sixteen tools in table order. Only the name and the schema key differ
// between formats.
TEST(VendorRender, Shapes) {
  const auto defs = tools::all();
  struct Case {
    Format format;
    std::vector<std::string> keys;
    const char* schema_key;
  };
  // openai puts type before name, anthropic keeps the input_schema key, and gemini renames it to
  // parameters.
  const Case cases[] = {
      {Format::openai, {"type", "name", "description", "parameters"}, "parameters"},
      {Format::anthropic, {"name", "description", "input_schema"}, "input_schema"},
      {Format::gemini, {"name", "description", "parameters"}, "parameters"},
  };
  for (const auto& c : cases) {
    const Value out = tools::vendor::render(defs, c.format);
    const Value* list = &out;
    // gemini wraps the list in an object whose only key is functionDeclarations. The other two
    // return the bare array.
    if (c.format == Format::gemini) {
      ASSERT_TRUE(out.is_object());
      ASSERT_EQ(keys_of(out), std::vector<std::string>{"functionDeclarations"});
      list = &out.at("functionDeclarations");
    }
    ASSERT_TRUE(list->is_array());
    ASSERT_EQ(list->size(), 16u);
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const Value& o = (*list)[i];
      EXPECT_EQ(keys_of(o), c.keys) << defs[i].name;
      // Only the openai entries carry "type":"function".
      if (c.format == Format::openai) {
        EXPECT_EQ(o.at("type"), "function");
      }
      EXPECT_EQ(o.at("name"), defs[i].name);
      EXPECT_EQ(o.at("description"), defs[i].description);
      EXPECT_EQ(json::compact(o.at(c.schema_key)), json::compact(defs[i].input_schema))
          << defs[i].name;
    }
    // No tool title appears anywhere in the output, even as a quoted string.
    const std::string text = json::compact(out);
    for (const auto& d : defs)
      EXPECT_EQ(text.find(json::compact(Value(d.title))), std::string::npos) << d.title;
    // An anchor showing name and description written side by side for branches.
    EXPECT_NE(text.find(R"("name":"lorimet_branches","description":"List every branch)"),
              std::string::npos);
    // The empty schema of the tool with no arguments survives rendering as-is.
    EXPECT_NE(text.find(R"({"type":"object","properties":{},"required":[]})"), std::string::npos);
  }
}

TEST(VendorRender, EmptyListAndOwnership) {
  // An empty table still renders as a list, wrapped for gemini.
  EXPECT_EQ(json::compact(tools::vendor::render({}, Format::openai)), "[]");
  EXPECT_EQ(json::compact(tools::vendor::render({}, Format::gemini)),
            R"({"functionDeclarations":[]})");

  const auto defs = tools::all();
  // The render output is separate from the definitions it was made from.
  Value out = tools::vendor::render(defs, Format::anthropic);
  out[0]["input_schema"]["properties"].erase("key");
  out[0]["description"] = "changed";
  // Erasing a property and rewriting a description in the output touches neither defs nor a fresh
  // all().
  EXPECT_TRUE(defs[0].input_schema.at("properties").contains("key"));
  EXPECT_EQ(json::compact(tools::all()[0].input_schema), json::compact(defs[0].input_schema));
  EXPECT_TRUE(tools::all()[0].description.starts_with("Write a value"));
}

}  // namespace

}  // namespace vendor_test
