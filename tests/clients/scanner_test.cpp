// The JSON/JSONC scanner the configuration and hook editors splice with: every operation on
// its edge cases in one table (result or reason and byte), the nesting bound, and the helpers
// around it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/clients/edit/scanner.hpp"

namespace lorimet::clients::edit {
namespace {

using support::json::Value;

// The two Strict kinds build the scanner in strict mode. Strip tests strip_jsonc, which takes the
// whole text rather than a scanner.
enum class Op { Skip, Value, StrictValue, Object, StrictObject, String, Strip };

// Each result as one line of text, so the table can hold what is expected.
std::string run(Op op, const std::string& text) {
  // Every scan starts at byte 0. The third argument turns on strict value checks only for
  // StrictValue and StrictObject.
  Scanner s(text, 0, op == Op::StrictValue || op == Op::StrictObject);
  switch (op) {
    case Op::Skip: {
      auto r = s.skip();
      // On success this reports where skipping white space and comments stopped.
      return r ? fmt::format("pos {}", s.pos) : r.error();
    }
    case Op::Value:
    case Op::StrictValue: {
      auto r = s.value();
      // The span's end is one past the last byte: "[1, 2,]" gives 0-7.
      return r ? fmt::format("span {}-{}", r->start, r->end) : r.error();
    }
    case Op::Object:
    case Op::StrictObject: {
      auto r = s.object();
      if (!r) return r.error();
      // `open` and `close` are the byte offsets of the braces themselves, as "{}" gives 0 and 1.
      // Each member shows its decoded key, the offset of the key's opening quote, and its value's
      // span.
      std::string out = fmt::format("open {} close {}", r->open, r->close);
      if (r->trailing_comma) out += fmt::format(" comma {}", *r->trailing_comma);
      for (const Member& m : r->members) {
        out += fmt::format(" [{}@{} {}-{}]", m.key, m.key_start, m.value_start, m.value_end);
      }
      return out;
    }
    case Op::String: {
      auto r = s.string();
      // Reports the decoded text and the position just past the closing quote.
      return r ? fmt::format("text {} pos {}", *r, s.pos) : r.error();
    }
    case Op::Strip: {
      auto r = strip_jsonc(text);
      return r ? "json " + *r : r.error();
    }
  }
  // Reached only for an Op value outside the enum, since every case above returns.
  return "";
}

// Builds the expected message the same way the scanner does, so table rows state only the reason
// and byte.
std::string refused(const std::string& reason, std::size_t at) { return not_valid_json(reason, at); }

TEST(Scanner, EdgeCases) {
  struct Case {
    std::string name;
    Op op;
    std::string text;
    std::string want;
  };
  // Exactly at the 128-level limit. One more bracket is refused at byte 128, where the 129th
  // opening bracket sits.
  const std::string nested_128 = std::string(128, '[') + std::string(128, ']');
  // Lax mode accepts any bare run of characters as a scalar up to the next delimiter ("tru",
  // "1.2.3", "-Infinity"), while strict mode refuses them. A byte-order mark and a form feed are
  // not skipped as white space. An unclosed comment is reported at the end of the text.
  const Case cases[] = {
      {"a line comment to the end", Op::Skip, "  // note", "pos 9"},
      {"a line comment then a value", Op::Skip, "// a\n\t\r 1", "pos 8"},
      {"block comments", Op::Skip, "/* a */ /* b */x", "pos 15"},
      {"an unclosed block comment", Op::Skip, "/* a */ /* b", refused("an unclosed comment", 12)},
      {"/*/ does not close itself", Op::Skip, "/*/", refused("an unclosed comment", 3)},
      {"a stray slash", Op::Skip, "/x", refused("a stray `/`", 0)},
      {"a slash as the last byte", Op::Skip, " /", refused("a stray `/`", 1)},
      {"a byte-order mark is not white space", Op::Skip, "\xEF\xBB\xBF{}", "pos 0"},
      {"a form feed is not white space", Op::Skip, "\f{}", "pos 0"},
      {"a trailing comma in a list", Op::Value, "[1, 2,]", "span 0-7"},
      {"elements without a comma", Op::Value, "[1 2]", refused("expected `,` or `]`", 3)},
      {"a list that ends early", Op::Value, "[1,", refused("expected a value", 3)},
      {"a lone bracket", Op::Value, "[", refused("expected a value", 1)},
      {"a comma alone in a list", Op::Value, "[,]", refused("expected a value", 1)},
      {"-Infinity is a scalar", Op::Value, "-Infinity", "span 0-9"},
      {"tru is a scalar", Op::Value, "tru,", "span 0-3"},
      {"1.2.3 is a scalar", Op::Value, "1.2.3]", "span 0-5"},
      {"a scalar may not start with +", Op::Value, "+1", refused("expected a value", 0)},
      {"a scalar may not start with .", Op::Value, ".5", refused("expected a value", 0)},
      {"nothing at all", Op::Value, "", refused("expected a value", 0)},
      {"strict: tru", Op::StrictValue, "tru", refused("an invalid value", 0)},
      {"strict: NaN", Op::StrictValue, "[1, NaN]", refused("an invalid value", 4)},
      {"strict: 1.2.3", Op::StrictValue, "1.2.3", refused("an invalid value", 0)},
      {"strict: a leading zero", Op::StrictValue, "01", refused("an invalid value", 0)},
      {"strict: 1.", Op::StrictValue, "1.", refused("an invalid value", 0)},
      {"strict: numbers and literals", Op::StrictValue, "[-0.5e+3, 0, 10E2, true, false, null]",
       "span 0-37"},
      {"strict: inside an object", Op::StrictObject, "{\"a\": tru}", refused("an invalid value", 6)},
      {"a trailing comma and a comment", Op::Object, "{\"a\": 1, /* c */}",
       "open 0 close 16 comma 7 [a@1 6-7]"},
      {"no trailing comma", Op::Object, "{\"a\": 1 /* c */}", "open 0 close 15 [a@1 6-7]"},
      {"an empty object", Op::Object, "{}", "open 0 close 1"},
      {"an empty object with a comment", Op::Object, "{ // x\n}", "open 0 close 7"},
      {"a repeated key gives two members", Op::Object, "{\"a\":1,\"a\":2}",
       "open 0 close 12 [a@1 5-6] [a@7 11-12]"},
      {"nested values", Op::Object, "{\"a\": {\"b\": [1, {}]}, \"c\": \"x\"}",
       "open 0 close 30 [a@1 6-20] [c@22 27-30]"},
      {"a value where a colon goes", Op::Object, "{\"a\" 1}", refused("expected `:`", 5)},
      {"a key at the end", Op::Object, "{\"a\"", refused("expected `:`", 4)},
      {"stops after the first value", Op::Object, "{\"a\": 1", refused("expected `,` or `}`", 7)},
      {"two values", Op::Object, "{\"a\": 1 2}", refused("expected `,` or `}`", 8)},
      {"a comma first", Op::Object, "{,}", refused("expected a key", 1)},
      {"two commas", Op::Object, "{\"a\": 1,,}", refused("expected a key", 8)},
      {"a comma before ]", Op::Object, "{\"a\": 1,]", refused("expected a key", 8)},
      {"a bare key", Op::Object, "{a: 1}", refused("expected a key", 1)},
      {"a lone brace", Op::Object, "{", refused("an unclosed object", 1)},
      {"no brace", Op::Object, " {}", refused("expected `{`", 0)},
      {"an escaped key", Op::Object, "{\"a\\u0062\": 1}", "open 0 close 13 [ab@1 12-13]"},
      {"a plain string", Op::String, "\"a/b\" ", "text a/b pos 5"},
      {"escapes", Op::String, R"("\"\\\/\b\n\u00e9\ud83d\ude00")",
       "text \"\\/\b\n\xC3\xA9\xF0\x9F\x98\x80 pos 30"},
      {"unterminated", Op::String, "\"abc", refused("an unterminated string", 4)},
      {"unterminated after a backslash", Op::String, "\"abc\\", refused("an unterminated string", 6)},
      {"not a string", Op::String, "abc", refused("expected a string", 0)},
      {"invalid UTF-8", Op::String, "\"a\xff\"", refused("invalid utf-8 sequence of 1 bytes from index 2", 4)},
      {"a cut sequence", Op::String, "\"a\xE2\x82\"", refused("invalid utf-8 sequence of 2 bytes from index 2", 5)},
      {"a raw tab", Op::String, "\"a\tb\"",
       refused("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", 5)},
      {"a bad escape", Op::String, R"("a\x")", refused("invalid escape at line 1 column 4", 5)},
      {"strip", Op::Strip, "{\"a\": [1, 2,], // c\n \"b\": \"// not a comment\",}",
       "json {\"a\":[1,2],\"b\":\"// not a comment\"}"},
      {"strip keeps a comma before the end", Op::Strip, "[1,", "json [1,"},
      {"strip drops a leading byte-order mark", Op::Strip, "\xEF\xBB\xBF{\"a\": 1}", "json {\"a\":1}"},
      {"strip: an unclosed comment", Op::Strip, "{} /*", refused("an unclosed comment", 5)},
      {"strip: an unterminated string", Op::Strip, "{\"a", refused("an unterminated string", 3)},
      {"128 deep", Op::Value, nested_128, "span 0-256"},
      {"129 deep", Op::Value, "[" + nested_128 + "]", refused("nested more than 128 deep", 128)},
      {"129 objects deep", Op::Value,
       [] {
         std::string t;
         for (int i = 0; i < 129; ++i) t += "{\"a\":";
         // Each level adds the five bytes {"a":, so the 129th opening brace is at 128 * 5 = 640.
         return t + "1" + std::string(129, '}');
       }(),
       refused("nested more than 128 deep", 128 * 5)},
      {"a million deep", Op::Value, std::string(1000000, '['), refused("nested more than 128 deep", 128)},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.op, c.text), c.want) << c.name;
}

TEST(Scanner, IndentationHelpers) {
  struct Case {
    std::string text;
    std::string unit;
  };
  const Case units[] = {
      {"{\n    \"a\": {\n      \"b\": 1\n  }\n}", "    "},
      {"{\"a\": 1}", "  "},
      {"{\n\t\"a\": 1\n}", "\t"},
      {"    \n{}", "    "},
      {"\r\n  x", "  "},
      {"", "  "},
  };
  // The unit is the leading white space of the first indented line, even when later lines use
  // other widths. A white-space-only line counts too, a carriage return does not, and text with no
  // indented line falls back to two spaces.
  for (const Case& c : units) EXPECT_EQ(detect_indent(c.text), c.unit) << c.text;

  const std::string text = "{\n    \"k\": 1\n}";
  // Offset 6 is the key's opening quote, so the whole four-space run comes back. Offset 4 is still
  // inside that run and gives only the two blanks before it.
  EXPECT_EQ(line_indent(text, 6), "    ");
  EXPECT_EQ(line_indent(text, 4), "  ");  // never past the position
  EXPECT_EQ(line_indent(text, 0), "");
  EXPECT_EQ(line_indent("\t \tx", 4), "\t \t");
}

TEST(Scanner, PrettyAtIndentsLaterLines) {
  Value v = Value::object();
  v["command"] = "/usr/bin/lorimet";
  v["args"] = Value::array({"mcp"});
  // The first line is left unindented for the caller to place. Later lines get the base indent
  // plus one unit per level: "    " plus "  " gives six spaces. Members keep the order they were
  // set in.
  EXPECT_EQ(pretty_at(v, "  ", "    "),
            "{\n"
            "      \"command\": \"/usr/bin/lorimet\",\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ]\n"
            "    }");
  Value scalars = Value::object();
  scalars["e"] = Value::object();
  scalars["l"] = Value::array();
  scalars["f"] = 5.0;
  scalars["i"] = -3;
  scalars["s"] = "tab\there \"q\" \x01 é/";
  scalars["n"] = nullptr;
  // 5.0 keeps its decimal point, so the float kind survives a rewrite. Tab, quote and \x01 are
  // escaped, while é and / are written as they are.
  EXPECT_EQ(pretty_at(scalars, "\t", ""),
            "{\n\t\"e\": {},\n\t\"l\": [],\n\t\"f\": 5.0,\n\t\"i\": -3,\n"
            "\t\"s\": \"tab\\there \\\"q\\\" \\u0001 é/\",\n\t\"n\": null\n}");
}

TEST(Scanner, SameValueIgnoresMemberOrderButNotNumberKinds) {
  const auto v = [](const char* text) { return Value::parse(text); };
  EXPECT_TRUE(same_value(v(R"({"a":1,"b":[1,{"c":true}]})"), v(R"({"b":[1,{"c":true}],"a":1})")));
  // 5 and 5.0 are different kinds and count as different, so a value rewritten with another number
  // kind is seen as changed.
  EXPECT_FALSE(same_value(v(R"({"a":5})"), v(R"({"a":5.0})")));
  EXPECT_FALSE(same_value(v("[1,2]"), v("[2,1]")));
  EXPECT_FALSE(same_value(v(R"({"a":1})"), v(R"({"a":1,"b":2})")));
  EXPECT_TRUE(same_value(Value(5), v("5")));  // signed and unsigned integers alike
  // 18446744073709551615 has the same 64 bits as -1, but the two still compare unequal.
  EXPECT_FALSE(same_value(Value(-1), v("18446744073709551615")));
}

}  // namespace
}  // namespace lorimet::clients::edit
