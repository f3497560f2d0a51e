// Argument readers and tool error texts: every argument problem of every tool reads the same.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/tools/readers.hpp"
#include "support/json_read.hpp"

namespace lorimet::tools::dispatch {
namespace {

using support::json::Value;

// Checks the argument readers that tools use to take typed values out of a JSON arguments object,
// and the texts of the ToolError kinds that refusals carry. Each reader returns a Result whose
// error text begins with the member's name in backquotes and, where a value was given, quotes it
// in compact form after "got". read_args drives the same readers from a constexpr table of arg
// entries, each binding a struct member pointer to a JSON name and optionally to a custom reader,
// and reports the first failing entry in table order. args parses test text and assumes it is
// valid JSON. error_of returns the error text, or "(no error)" when the result succeeded, so an
// unexpected success shows up in the comparison.
Value args(std::string_view text) { return *support::json_read::parse(text); }

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error().text();
}

// unknown_tool lists every available tool, so a miscased name like this one can be corrected. A
// core store error keeps its own text, and a secrets refusal keeps both its text and the finding,
// which found() exposes while plain messages give nullptr.
TEST(ToolError, TextsOfTheFourKinds) {
  const std::string unknown = ToolError::unknown_tool("lorimet_Put").text();
  EXPECT_EQ(unknown,
            "no tool named `lorimet_Put`; available tools: lorimet_put, lorimet_get, "
            "lorimet_delete, lorimet_list, lorimet_search, lorimet_fork, lorimet_checkout, "
            "lorimet_merge, lorimet_discard, lorimet_branches, lorimet_log, lorimet_at, "
            "lorimet_resume, lorimet_task, lorimet_handoff, lorimet_diff");
  EXPECT_EQ(ToolError::message("plain").text(), "plain");
  EXPECT_EQ(ToolError(lorimet::core::error::Error::NoSuchBranch{"x"}).text(), "no such branch: x");
  guard::secrets::Refused refused{guard::secrets::Found{"aws-access-key", "an AWS access key id", "value", 1, 1}};
  const ToolError refusal(refused);
  EXPECT_EQ(refusal.text(), refused.text());
  ASSERT_NE(refusal.found(), nullptr);
  EXPECT_EQ(refusal.found()->rule, "aws-access-key");
  EXPECT_EQ(ToolError::message("x").found(), nullptr);
}

TEST(Readers, WholeNumbers) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> value;  // nullopt: fails
  };
  // Each row is parsed and read as member k. Integral floats such as 7.0 and -0.0 read as whole
  // numbers, while fractions, negatives, strings and booleans fail with the shared text.
  const Case cases[] = {
      {"7", 7},
      {"7.0", 7},
      {"0", 0},
      {"-0.0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      // 2^64 and above, however written, would be read as another number: refused.
      {"18446744073709551616", std::nullopt},
      {"18446744073709551616.0", std::nullopt},
      {"1.8446744073709552e19", std::nullopt},
      {"18446744073709551617", std::nullopt},
      {"1.8446744073709550e19", 18446744073709549568ULL},  // the largest float below 2^64
      {"7.5", std::nullopt},
      {"-1", std::nullopt},
      {"-2.0", std::nullopt},
      {"\"7\"", std::nullopt},
      {"1e20", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = as_u64("k", args(c.json));
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.value);
    } else {
      // The expected text is built from the compacted parse of the input, so it follows how
      // compact prints each value rather than the row's own spelling.
      EXPECT_EQ(error_of(got), "`k` must be a whole number of zero or more, got " +
                                   support::json::compact(args(c.json)));
    }
  }
  // Pins the printed form literally, so a change in how compact writes large floats shows up here
  // instead of passing silently through the loop.
  EXPECT_EQ(error_of(as_u64("k", args("1e20"))),
            "`k` must be a whole number of zero or more, got 1e20");
  // A programmatic signed integer that is not negative reads too.
  EXPECT_EQ(*as_u64("k", Value(std::int64_t{5})), 5u);

  // opt_u64 returns a Result holding an optional, hence the double dereference for a present
  // value. A null member and a missing member both give nullopt, and opt_usize refuses a negative
  // with the same text.
  const Value a = args(R"({"limit":3,"none":null,"bad":-1})");
  EXPECT_EQ(**opt_u64(a, "limit"), 3u);
  EXPECT_EQ(*opt_u64(a, "none"), std::nullopt);
  EXPECT_EQ(*opt_u64(a, "missing"), std::nullopt);
  EXPECT_EQ(error_of(opt_usize(a, "bad")), "`bad` must be a whole number of zero or more, got -1");
}

// req_str tells a missing member, reported as required, from a present non-string, which is quoted
// back, null included. opt_str treats null as absent but still rejects a number, and returns
// non-ASCII text unchanged.
TEST(Readers, Strings) {
  const Value a = args(R"({"key":"k","nul":null,"num":3,"text":"é"})");
  EXPECT_EQ(*req_str(a, "key"), "k");
  EXPECT_EQ(error_of(req_str(a, "missing")), "`missing` is required and must be a string");
  EXPECT_EQ(error_of(req_str(a, "nul")), "`nul` must be a string, got null");
  EXPECT_EQ(error_of(req_str(a, "num")), "`num` must be a string, got 3");
  EXPECT_EQ(*opt_str(a, "nul"), std::nullopt);
  EXPECT_EQ(*opt_str(a, "missing"), std::nullopt);
  EXPECT_EQ(**opt_str(a, "text"), "é");
  EXPECT_EQ(error_of(opt_str(a, "num")), "`num` must be a string, got 3");
  // Arguments that are not an object have no members.
  EXPECT_EQ(error_of(req_str(Value::array(), "key")), "`key` is required and must be a string");
}

// opt_f32 accepts any JSON number, integers included, but not a numeric string. opt_bool accepts
// only true or false, so the string "yes" is quoted back in the error.
TEST(Readers, NumbersAndBooleans) {
  const Value a = args(R"({"i":0.7,"n":1,"s":"0.5","yes":"yes","b":false})");
  EXPECT_EQ(**opt_f32(a, "i"), 0.7f);
  EXPECT_EQ(**opt_f32(a, "n"), 1.0f);
  EXPECT_EQ(error_of(opt_f32(a, "s")), "`s` must be a number, got \"0.5\"");
  EXPECT_EQ(**opt_bool(a, "b"), false);
  EXPECT_EQ(*opt_bool(a, "missing"), std::nullopt);
  EXPECT_EQ(error_of(opt_bool(a, "yes")), "`yes` must be true or false, got \"yes\"");
  EXPECT_EQ(error_of(opt_bool(args(R"({"since_last_only":"yes"})"), "since_last_only")),
            "`since_last_only` must be true or false, got \"yes\"");
}

TEST(Readers, Meta) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Non-string scalars are stored as their JSON text, so true becomes "true" and 42 becomes "42",
  // and pairs keep the object's order rather than being sorted.
  EXPECT_EQ(*opt_meta(args(R"({"meta":{"z":"s","a":true,"n":42,"f":1.5,"no":false}})"), "meta"),
            (Pairs{{"z", "s"}, {"a", "true"}, {"n", "42"}, {"f", "1.5"}, {"no", "false"}}));
  EXPECT_TRUE(opt_meta(args(R"({"meta":null})"), "meta")->empty());
  EXPECT_TRUE(opt_meta(args("{}"), "meta")->empty());
  // The first bad value in object order is reported under a dotted name. x comes before y, so only
  // x is named, and a null value is refused on its own as well.
  EXPECT_EQ(error_of(opt_meta(args(R"({"meta":{"a":"ok","x":[1],"y":null}})"), "meta")),
            "`meta.x` must be a string, got [1]");
  EXPECT_EQ(error_of(opt_meta(args(R"({"meta":{"y":null}})"), "meta")),
            "`meta.y` must be a string, got null");
  EXPECT_EQ(error_of(opt_meta(args(R"({"meta":["a"]})"), "meta")),
            "`meta` must be an object of string values, got [\"a\"]");
}

// A single string reads as a one-element list and null as an empty one. A non-string element is
// reported by its zero-based index.
TEST(Readers, StringLists) {
  using Strings = std::vector<std::string>;
  EXPECT_EQ(*opt_str_array(args(R"({"done":"one"})"), "done"), Strings{"one"});
  EXPECT_EQ(*opt_str_array(args(R"({"done":["a","b"]})"), "done"), (Strings{"a", "b"}));
  EXPECT_EQ(*opt_str_array(args(R"({"done":null})"), "done"), Strings{});
  EXPECT_EQ(error_of(opt_str_array(args(R"({"done":["a",1,2]})"), "done")),
            "`done` must contain only strings; element 1 is 1");
  EXPECT_EQ(error_of(opt_str_array(args(R"({"done":{"a":1}})"), "done")),
            "`done` must be an array of strings, got {\"a\":1}");
  // The list form tells "not given" from "given empty".
  EXPECT_EQ(*opt_str_list(args("{}"), "next"), std::nullopt);
  EXPECT_EQ(*opt_str_list(args(R"({"next":[]})"), "next"), Strings{});
  EXPECT_EQ(error_of(opt_str_list(args(R"({"next":3})"), "next")),
            "`next` must be an array of strings, got 3");
}

// A missing member and null both give nullopt, but an empty array gives a present, empty vector.
// Elements are read as floats, so 0.7 is compared with 0.7f, and a bad element is named by its
// index.
TEST(Readers, Embeddings) {
  EXPECT_EQ(*opt_f32_array(args("{}"), "embedding"), std::nullopt);
  EXPECT_EQ(*opt_f32_array(args(R"({"embedding":null})"), "embedding"), std::nullopt);
  auto empty = opt_f32_array(args(R"({"embedding":[]})"), "embedding");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(**opt_f32_array(args(R"({"embedding":[1,0.7,-2]})"), "embedding"),
            (std::vector<float>{1.0f, 0.7f, -2.0f}));
  EXPECT_EQ(error_of(opt_f32_array(args(R"({"embedding":3})"), "embedding")),
            "`embedding` must be an array of numbers, got 3");
  EXPECT_EQ(error_of(opt_f32_array(args(R"({"embedding":[1,"x"]})"), "embedding")),
            "`embedding` must contain only numbers; element 1 is \"x\"");
}

// One member of each type a table reads, and one the table leaves out.
struct Call {
  std::string_view key;
  std::string owned;
  std::optional<std::string_view> prefix;
  std::optional<std::uint64_t> limit;
  std::optional<float> importance;
  std::optional<bool> flag;
  Meta meta;
  std::vector<std::string> done;
  std::optional<std::vector<std::string>> sources;
  std::optional<std::vector<float>> embedding;
  // No table entry names untouched, so read_args must leave its initial 7 in place.
  int untouched = 7;
};
// arg picks the reader from each member's type: a plain string_view or string is required, an
// optional uses the optional reader for its contents, Meta is read as an object of strings, and a
// plain vector of strings also accepts a single string. The order of this table is the order in
// which members are checked.
constexpr std::array kCall{arg<&Call::key>("key"),
                           arg<&Call::owned>("owned"),
                           arg<&Call::prefix>("prefix"),
                           arg<&Call::limit>("limit"),
                           arg<&Call::importance>("importance"),
                           arg<&Call::flag>("flag"),
                           arg<&Call::meta>("meta"),
                           arg<&Call::done>("done"),
                           arg<&Call::sources>("sources"),
                           arg<&Call::embedding>("embedding")};

// A rule of a handler's own, in place of the reader the type would pick.
Result<std::optional<std::uint64_t>> even(const Args& a, std::string_view name) {
  // opt_u64 checks the type first, so -3 still gets the standard whole-number text. Only a present
  // odd value gets "odd", and an absent value passes through as nullopt.
  auto n = opt_u64(a, name);
  if (n && *n && **n % 2 != 0) return std::unexpected(ToolError::message("odd"));
  return n;
}
struct Counted {
  std::optional<std::uint64_t> n;
  std::string_view key;
};
// The second template argument puts even in place of the reader the member's type would select.
constexpr std::array kCounted{arg<&Counted::n, even>("n")};
constexpr std::array kCountedKey{arg<&Counted::key>("key")};

// The unknown member extra is ignored, limit 3.0 reads as 3, and meta's number 1 becomes the
// string "1".
TEST(Readers, ArgumentTables) {
  auto read = read_args(
      args(R"({"embedding":[1],"key":"k","owned":"o","prefix":"p","limit":3.0,"importance":0.5,)"
           R"("flag":true,"meta":{"n":1},"done":"d","sources":[],"extra":{}})"),
      kCall);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->key, "k");
  EXPECT_EQ(read->owned, "o");
  EXPECT_EQ(read->prefix, "p");
  EXPECT_EQ(read->limit, 3u);
  EXPECT_EQ(read->importance, 0.5f);
  EXPECT_EQ(read->flag, true);
  EXPECT_EQ(read->meta, (Meta{{"n", "1"}}));
  EXPECT_EQ(read->done, std::vector<std::string>{"d"});
  EXPECT_EQ(read->sources, std::vector<std::string>{});
  EXPECT_EQ(read->embedding, std::vector<float>{1.0f});
  EXPECT_EQ(read->untouched, 7);

  // The first bad member in the table's order is the one reported, whatever the object's order.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"limit":-1,"key":3})", "`key` must be a string, got 3"},
      {R"({"key":"k"})", "`owned` is required and must be a string"},
      {R"({"limit":"x","prefix":1,"owned":"o","key":"k"})", "`prefix` must be a string, got 1"},
      {R"({"key":"k","owned":"o","importance":"x","limit":-1})",
       "`limit` must be a whole number of zero or more, got -1"},
      {R"({"key":"k","owned":"o","meta":[],"flag":"y"})",
       "`flag` must be true or false, got \"y\""},
      {R"({"key":"k","owned":"o","done":[1],"meta":{"a":[]}})",
       "`meta.a` must be a string, got []"},
      {R"({"key":"k","owned":"o","embedding":"x","sources":{}})",
       "`sources` must be an array of strings, got {}"},
  };
  // In the first row limit comes first in the object, but key comes first in the table, so key's
  // error is reported. The other rows likewise hide a member that is bad earlier in the object
  // behind one checked earlier in the table.
  for (const auto& [json, want] : bad)
    EXPECT_EQ(error_of(read_args(args(json), kCall)), want) << json;

  EXPECT_EQ(read_args(args("{}"), kCounted)->n, std::nullopt);
  EXPECT_EQ(read_args(args(R"({"n":4})"), kCounted)->n, 4u);
  EXPECT_EQ(error_of(read_args(args(R"({"n":3})"), kCounted)), "odd");
  EXPECT_EQ(error_of(read_args(args(R"({"n":-3})"), kCounted)),
            "`n` must be a whole number of zero or more, got -3");

  // Reading into a struct already read leaves what the second table does not name alone.
  Counted both;
  const Value a = args(R"({"n":2,"key":"k"})");
  // This overload fills an existing struct, and each call writes only the members its own table
  // names.
  ASSERT_TRUE(read_args(a, kCounted, both));
  ASSERT_TRUE(read_args(a, kCountedKey, both));
  EXPECT_EQ(both.n, 2u);
  EXPECT_EQ(both.key, "k");
}

// Valid UTF-8 passes through text unchanged. The lone 0xff byte and the unfinished sequence at the
// end each become one three-byte replacement, so 5 bytes in give 8 bytes out.
TEST(Readers, TextOfStoredBytes) {
  EXPECT_EQ(text("plain é"), "plain é");
  EXPECT_EQ(text(std::string("a\xff" "b\xe2\x82", 5)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lorimet::tools::dispatch
