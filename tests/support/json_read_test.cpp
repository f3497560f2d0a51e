/*
 * These tests cover a decoder that fills C++ structs from JSON text and reports failures as a
 * message plus line and column. A type describes itself through a json_record overload, found by a
 * std::type_identity tag, which returns a static Record naming each member as required, optional
 * or positional and optionally giving it a custom reader. decode<T> walks the text against that
 * Record, accepting an object form keyed by member name or, unless disabled, an array form in
 * member order. parse reads any JSON into a generic Value. The cases pin exact error texts, the
 * depth limit, repeated-key refusal and the skipping of unknown members.
 */
#include "support/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace demo {

namespace jr = lorimet::support::json_read;

// Colors are read from strings by read_color's name table, not by number.
enum class Color { Red, Green, Blue };

struct Inner {
  std::string name;
  std::uint64_t n = 0;
  std::optional<std::string> note;
};

// Demo's record lists twelve members, so its array form expects 12 elements, as the "[]" case
// shows.
struct Demo {
  std::string title;  // required
  std::uint32_t version = 0;
  bool flag = false;
  std::int8_t small = 0;
  double ratio = 0;
  std::vector<Inner> items;
  std::map<std::string, Inner> by_name;
  std::set<std::string> tags;
  std::optional<std::uint64_t> limit;
  // A jr::Value member accepts any JSON value but still refuses repeated keys inside it.
  jr::Value extra;
  Color color = Color::Red;
  std::uint64_t even = 0;
};

// Unknown members refused, no array form.
struct Strict {
  std::string a;
  std::uint64_t b = 0;
  bool c = false;
};

// The Record is built once, on first call, and returned by reference. Member order sets the array
// form's element order: ["b", 2, "nb"] fills name, n and note.
inline const jr::Record<Inner>& json_record(std::type_identity<Inner>) {
  static const jr::Record<Inner> r{"Inner",
                                   {jr::required("name", &Inner::name),
                                    jr::required("n", &Inner::n),
                                    jr::optional("note", &Inner::note)}};
  return r;
}

// read_variant matches the string against the table and lists the names in table order when none
// match. A non-string such as 1 fails with "expected value".
jr::Status read_color(jr::Reader& r, Color& out) {
  static constexpr std::pair<std::string_view, Color> kColors[] = {
      {"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}};
  return jr::read_variant<Color>(r, out, kColors);
}

// A custom check whose failure carries no position: it is placed after the enclosing object.
jr::Status read_even(jr::Reader& r, std::uint64_t& out) {
  // The stock u64 read runs first, so type and range failures keep their usual text; parity is
  // checked only on a number that was read.
  if (auto s = jr::read(r, out); !s) return s;
  if (out % 2 != 0) return std::unexpected(jr::Error{"odd number"});
  return {};
}

// Custom readers come as the third argument. The order of the list is also the array form's order:
// ["t", 2] sets title and then version.
inline const jr::Record<Demo>& json_record(std::type_identity<Demo>) {
  static const jr::Record<Demo> r{"Demo",
                                  {jr::required("title", &Demo::title),
                                   jr::optional("version", &Demo::version),
                                   jr::optional("flag", &Demo::flag),
                                   jr::optional("small", &Demo::small),
                                   jr::optional("ratio", &Demo::ratio),
                                   jr::optional("items", &Demo::items),
                                   jr::optional("by_name", &Demo::by_name),
                                   jr::optional("tags", &Demo::tags),
                                   jr::optional("limit", &Demo::limit),
                                   jr::optional("extra", &Demo::extra),
                                   jr::optional("color", &Demo::color, read_color),
                                   jr::optional("even", &Demo::even, read_even)}};
  return r;
}

// deny_unknown turns any member other than a, b and c into an error that lists those names.
// array_form false makes an array input an invalid type, reported at column 0.
inline const jr::Record<Strict>& json_record(std::type_identity<Strict>) {
  static const jr::Record<Strict> r{"Strict",
                                    {jr::required("a", &Strict::a),
                                     jr::optional("b", &Strict::b),
                                     jr::optional("c", &Strict::c)},
                                    /*deny_unknown=*/true,
                                    /*array_form=*/false};
  return r;
}

}  // namespace demo

namespace {

namespace jr = lorimet::support::json_read;
using demo::Demo;
using demo::Strict;

// Collapses a result to "ok" or the full error text, so each case compares one string.
std::string demo_error(std::string_view text) {
  auto d = jr::decode<Demo>(text);
  return d ? std::string("ok") : d.error().text();
}

TEST(JsonRead, ErrorTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The enclosing object plus 126 arrays is 127 levels, which is accepted. With 127 arrays the
  // 128th level fails: the 21-character prefix plus 127 brackets puts the error at column 148.
  const std::string deep_ok =
      R"({"title":"t","extra":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = R"({"title":"t","extra":)" + std::string(127, '[');
  // Columns count from 1 and name the last character consumed. In {"title":3} the 3 is at column
  // 10, and in {"title":-3} it is at 11. A sequence or map is reported at its opening bracket,
  // column 9. Numbers with an exponent or -0 are read as floating point and shown in the writer's
  // layout, so 1e2 appears as `100.0`.
  const Case cases[] = {
      {R"({"title":"t"})", "ok"},
      {"{}", "missing field `title` at line 1 column 2"},
      {R"({"title":"t","title":"u"})", "duplicate field `title` at line 1 column 20"},
      {R"({"title":3})", "invalid type: integer `3`, expected a string at line 1 column 10"},
      {R"({"title":-3})", "invalid type: integer `-3`, expected a string at line 1 column 11"},
      {R"({"title":3.5})",
       "invalid type: floating point `3.5`, expected a string at line 1 column 12"},
      {R"({"title":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {R"({"title":[1]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"title":{}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"title":"t","version":"a"})",
       "invalid type: string \"a\", expected u32 at line 1 column 26"},
      {R"({"title":"t","version":"a\"\n"})",
       "invalid type: string \"a\\\"\\n\", expected u32 at line 1 column 30"},
      {R"({"title":"t","flag":null})",
       "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"title":"t","small":200})",
       "invalid value: integer `200`, expected i8 at line 1 column 24"},
      {R"({"title":"t","version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"title":"t","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"title":"t","version":1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 26"},
      {R"({"title":"t","version":-0})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 25"},
      {R"({"title":"t","ratio":"x"})",
       "invalid type: string \"x\", expected f64 at line 1 column 24"},
      {R"({"title":"t","items":{}})",
       "invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"title":"t","by_name":[]})",
       "invalid type: sequence, expected a map at line 1 column 23"},
      {R"({"title":"t","items":[7]})",
       "invalid type: integer `7`, expected struct Inner at line 1 column 23"},
      {R"({"title":"t","items":[{"name":"a"}]})", "missing field `n` at line 1 column 34"},
      {R"({"title":"t","items":[["a"]]})",
       "invalid length 1, expected struct Inner with 3 elements at line 1 column 27"},
      {R"({"title":"t","items":[["a",1,null,5]]})",
       "trailing characters at line 1 column 35"},
      {"[]", "invalid length 0, expected struct Demo with 12 elements at line 1 column 2"},
      {R"({"title":"t","color":"pink"})",
       "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 27"},
      {R"({"title":"t","color":1})", "expected value at line 1 column 22"},
      {R"({"title":"t","even":3})", "odd number at line 1 column 22"},
      // Placed where the enclosing object's reader stands when it sees the failure.
      {R"({"title":"t","even":3 , "x":1 })", "odd number at line 1 column 22"},
      {R"({"title":"t","extra":{"a":1,"a":2}})", "duplicate field `a` at line 1 column 31"},
      {deep_ok, "ok"},
      {too_deep, "recursion limit exceeded at line 1 column 148"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"title":"t"} x)", "trailing characters at line 1 column 15"},
      {R"({"title":"t")", "EOF while parsing an object at line 1 column 12"},
      {R"({"title":"t","items":[)", "EOF while parsing a list at line 1 column 22"},
      {R"({"title":"t)", "EOF while parsing a string at line 1 column 11"},
      {R"({"title" "t"})", "expected `:` at line 1 column 10"},
      {R"({"title":"t",})", "trailing comma at line 1 column 14"},
      {R"({"title":"t","items":[["a",1],]})", "trailing comma at line 1 column 31"},
      {R"({"title":"t" "x":1})", "expected `,` or `}` at line 1 column 14"},
      {R"({"title":"t","tags":["a" "b"]})", "expected `,` or `]` at line 1 column 26"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"title":tru})", "expected ident at line 1 column 13"},
      {R"({"title":"t","flag":tru})", "expected ident at line 1 column 24"},
      {R"({"title":"a\qb"})", "invalid escape at line 1 column 13"},
      {R"({"title":"\ud800"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"title":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"title":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {"{\"title\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string "
                               "at line 1 column 12"},
      {"{\"title\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"title":01})", "invalid number at line 1 column 11"},
      {R"({"title":"t","ratio":1e999})", "number out of range at line 1 column 26"},
      {R"({"title":"t","ratio":-})", "invalid number at line 1 column 23"},
      {R"({"title":"t","ratio":1.})", "invalid number at line 1 column 24"},
      {R"({"title":"t","ratio":1e})", "invalid number at line 1 column 24"},
      {R"({"title":"t","zzz":[1,}})", "expected value at line 1 column 23"},
      {R"({"title":"t","zzz":{"a" 1}})", "expected `:` at line 1 column 25"},
      {"{\n  \"title\": 3\n}", "invalid type: integer `3`, expected a string at line 2 column 12"},
  };
  // The input is streamed after a failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(demo_error(c.in), c.want) << c.in;
}

TEST(JsonRead, StrictRecord) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Column 13 is the closing quote of the key "zz": the member is refused as soon as its name is
  // read.
  const Case cases[] = {
      {R"({"a":"x","b":1,"c":true})", "ok"},
      {R"({"a":"x","zz":1})",
       "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 13"},
      {R"(["x",1,true])", "invalid type: sequence, expected struct Strict at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto d = jr::decode<Strict>(c.in);
    EXPECT_EQ(d ? std::string("ok") : d.error().text(), c.want) << c.in;
  }
}

TEST(JsonRead, DecodesEveryKind) {
  // The unknown "zzz" comes first and is skipped whole. Items mixes the object form, with keys in
  // any order, and the array form. The integer 5 is accepted for a double.
  auto d = jr::decode<Demo>(R"( {
    "zzz": {"a": [1, {"b": null}, [[[]]]], "c": "\u00e9", "d": -1.5e3},
    "title": "\u00e9\ud83d\ude00\n\/",
    "version": 4294967295, "flag": true, "small": -128, "ratio": 5,
    "items": [{"note": null, "n": 1, "name": "a"}, ["b", 2, "nb"]],
    "by_name": {"x": {"name": "1", "n": 1}, "x": {"name": "2", "n": 2}, "y": ["y", 3]},
    "tags": ["b", "a", "b"],
    "limit": 18446744073709551615,
    "extra": {"k": [1, -2, 2.5, "s", null, true, 18446744073709551616]},
    "color": "blue", "even": 4
  } )");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->title, "\u00e9\U0001F600\n/");
  EXPECT_EQ(d->version, 4294967295u);
  EXPECT_TRUE(d->flag);
  EXPECT_EQ(d->small, -128);
  EXPECT_EQ(d->ratio, 5.0);
  ASSERT_EQ(d->items.size(), 2u);
  EXPECT_EQ(d->items[0].name, "a");
  EXPECT_FALSE(d->items[0].note);
  EXPECT_EQ(d->items[1].name, "b");
  EXPECT_EQ(d->items[1].n, 2u);
  EXPECT_EQ(d->items[1].note, "nb");
  ASSERT_EQ(d->by_name.size(), 2u);
  EXPECT_EQ(d->by_name["x"].n, 2u);  // a repeated map key keeps its last value
  EXPECT_EQ(d->by_name["y"].n, 3u);
  // A set member drops repeated entries.
  EXPECT_EQ(d->tags, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(d->limit, 18446744073709551615u);
  // 18446744073709551616 is one past the uint64 maximum, so the generic Value keeps it as a
  // double, and the writer prints it in exponent form.
  EXPECT_EQ(lorimet::support::json::compact(d->extra),
            R"({"k":[1,-2,2.5,"s",null,true,1.8446744073709552e19]})");
  EXPECT_EQ(d->color, demo::Color::Blue);
  EXPECT_EQ(d->even, 4u);
}

TEST(JsonRead, ArrayFormFillsTrailingOptionalFields) {
  // Trailing optional members left out of the array form keep their default values.
  auto d = jr::decode<Demo>(R"(["t", 2])");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->title, "t");
  EXPECT_EQ(d->version, 2u);
  EXPECT_FALSE(d->flag);
}

TEST(JsonRead, OptionalNullAndAbsent) {
  // An explicit null leaves an optional member empty, just as leaving it out does. decode also
  // works on a bare optional at the top level.
  auto d = jr::decode<Demo>(R"({"title":"t","limit":null})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->limit);
  auto e = jr::decode<std::optional<std::uint64_t>>("7");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, 7u);
}

TEST(JsonRead, GenericParse) {
  struct Case {
    std::string in;
    std::string want;  // compact form, or the error text
  };
  // Generic parsing keeps member order and the int64 minimum exactly, and refuses a repeated key
  // at any depth. "nul" runs out of input at column 3, rather than being taken for a bad word.
  const Case cases[] = {
      {R"( {"b":1,"a":[true,null,"x",-0.5,-9223372036854775808]} )",
       R"({"b":1,"a":[true,null,"x",-0.5,-9223372036854775808]})"},
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 15"},
      {R"({"a":1,"b":2,"a":3})", "duplicate field `a` at line 1 column 16"},
      {"[1,2]]", "trailing characters at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto v = jr::parse(c.in);
    EXPECT_EQ(v ? lorimet::support::json::compact(*v) : v.error().text(), c.want) << c.in;
  }
  // 127 levels parse, while 128 fail at the last bracket.
  auto ok = jr::parse(std::string(127, '[') + std::string(127, ']'));
  EXPECT_TRUE(ok);
}

// Skipping needs no recursion, and the depth limit holds inside skipped members too: a
// member nested past it is refused like any other value, however deep it goes.
TEST(JsonRead, SkipsUnknownMembersWithinTheDepthLimit) {
  // Inside the top-level object this is 127 levels, exactly the limit.
  const std::string fits = std::string(126, '[') + std::string(126, ']');
  auto d = jr::decode<Demo>(R"({"junk":)" + fits + R"(,"title":"t"})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->title, "t");
  // Past the limit, the error is the same whether it is exceeded by one level or by nearly a
  // million.
  for (std::size_t n : {127u, 100000u, 1000000u}) {
    const std::string deep = std::string(n, '[') + std::string(n, ']');
    auto e = jr::decode<Demo>(R"({"junk":)" + deep + R"(,"title":"t"})");
    ASSERT_FALSE(e) << n;
    EXPECT_EQ(e.error().message, "recursion limit exceeded") << n;
  }
}

// A skipped member is held to the rules of a read one: a repeated key inside it is refused, so
// reading a record member by member agrees with reading the whole value first.
TEST(JsonRead, SkippedMembersRefuseRepeatedKeys) {
  // The same key in two sibling objects is not a repeat; only a key repeated within one object is.
  auto ok = jr::decode<Demo>(R"({"junk":{"a":{"x":1},"b":{"x":2}},"title":"t"})");
  ASSERT_TRUE(ok) << ok.error().text();
  auto dup = jr::decode<Demo>(R"({"junk":[{"a":1,"b":{"x":1,"x":2}}],"title":"t"})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message.starts_with("duplicate field `x`")) << dup.error().text();
  // parse refuses the same text, so the decoder and the generic parser agree.
  EXPECT_FALSE(jr::parse(R"({"junk":[{"a":1,"b":{"x":1,"x":2}}],"title":"t"})"));
}

TEST(JsonRead, ErrorTextsForOtherReaders) {
  namespace de = lorimet::support::de;
  // The wording changes with the number of expected names: none, one, or "or" between two.
  EXPECT_EQ(de::unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(de::unknown_field("x", {"a"}), "unknown field `x`, expected `a`");
  EXPECT_EQ(de::unknown_field("x", {"a", "b"}), "unknown field `x`, expected `a` or `b`");
  // One element is written in the singular.
  EXPECT_EQ(de::invalid_length(0, de::struct_with_elements("P", 1)),
            "invalid length 0, expected struct P with 1 element");
  // A floating value of 1e20 is shown in exponent form, the same layout the writer uses.
  EXPECT_EQ(de::invalid_type(de::Unexpected::floating(1e20), "a string"),
            "invalid type: floating point `1e20`, expected a string");
  EXPECT_EQ(de::invalid_type(de::Unexpected::unit(), "a string"),
            "invalid type: unit value, expected a string");
  EXPECT_EQ(de::at("missing field `x`", 3, 7), "missing field `x` at line 3 column 7");
  // An Error built without a position prints its bare message.
  EXPECT_EQ(jr::Error{"bare"}.text(), "bare");
}

}  // namespace

namespace {

// A positional member: optional in the object form, but its element must be there in the
// array form; only plain optional members may be left off the end.
struct Triple {
  std::string a;
  std::optional<std::string> b;
  std::optional<std::string> c;
};
// b is positional, so the array form must reach it, while c may be left off the end.
inline const jr::Record<Triple>& json_record(std::type_identity<Triple>) {
  static const jr::Record<Triple> r{"Triple",
                                    {jr::required("a", &Triple::a),
                                     jr::positional("b", &Triple::b),
                                     jr::optional("c", &Triple::c)}};
  return r;
}

TEST(JsonRead, PositionalMembersAreRequiredOnlyInTheArrayForm) {
  struct Case {
    const char* in;
    const char* want;  // "a|b|c" with "-" for none, or the error
  };
  // ["x",null] is accepted with c left off. ["x"] is refused because the positional b is missing,
  // and the message still counts all 3 members.
  const Case cases[] = {
      {R"({"a":"x"})", "x|-|-"},
      {R"(["x",null])", "x|-|-"},
      {R"(["x","y","z"])", "x|y|z"},
      {R"(["x"])", "invalid length 1, expected struct Triple with 3 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Triple with 3 elements at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto t = jr::decode<Triple>(c.in);
    // value_or("-") turns each empty optional into "-", giving one string to compare.
    std::string got = t ? t->a + "|" + t->b.value_or("-") + "|" + t->c.value_or("-")
                        : t.error().text();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

}  // namespace

// A 32-bit float field refuses a number past float's range instead of reading infinity.
TEST(JsonRead, FloatOutsideItsRangeIsRefused) {
  namespace jr = lorimet::support::json_read;
  EXPECT_EQ(jr::decode<float>("0.5").value(), 0.5f);
  // The negative float maximum, written in full, reads back exactly.
  EXPECT_EQ(jr::decode<float>("-3.4028234663852886e38").value(),
            -std::numeric_limits<float>::max());
  // Column 5 is the last character of the five-character number. double, by contrast, accepts
  // 1e300.
  EXPECT_EQ(jr::decode<float>("1e300").error().text(),
            "invalid value: floating point `1e300`, expected f32 at line 1 column 5");
  EXPECT_EQ(jr::decode<float>("-1e39").error().text(),
            "invalid value: floating point `-1e39`, expected f32 at line 1 column 5");
  EXPECT_EQ(jr::decode<double>("1e300").value(), 1e300);
}
