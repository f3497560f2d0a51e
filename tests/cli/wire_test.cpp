// The wire form of commands: what the writer produces byte for byte, how the reader takes
// every edge of the format (object and array forms, unit variants, absent and repeated
// members, numbers, nesting), round trips of generated commands, and copies.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/cli/command.hpp"
#include "support/json.hpp"
#include "tests/cli/command_gen.hpp"

namespace {

namespace cli = lorimet::cli;
using Cmd = cli::Command;
using lorimet::support::json::compact;

// Every expectation in these tests compares against this compact text. Any change to spacing,
// member order or number format in the writer therefore shows up as a byte difference.
std::string wire(const Cmd& c) { return compact(c.to_json()); }

// The reader's outcome as text: the command written again, or the error with its position.
std::string read(std::string_view text) {
  auto c = Cmd::from_json(text);
  // The "error: " prefix keeps a failure from comparing equal to a written command, whose text
  // always starts with a brace or a quote.
  if (!c) return "error: " + c.error().text();
  return wire(*c);
}

// The error's message without its position.
std::string message(std::string_view text) {
  auto c = Cmd::from_json(text);
  // A successful read gets the 7-character "(read) " marker here, while a failure returns only the
  // bare message. The edge-case loop strips the marker again so both outcomes fit one column.
  if (c) return "(read) " + wire(*c);
  return c.error().message;
}

// The seven empty braces fill every member after key and value, nine in all, the same count the
// array form of Put demands. They are written as nulls and empty arrays, as the second writer case
// shows.
Cmd put_kv() { return Cmd::Put{"k", "v", {}, {}, {}, {}, {}, {}, {}}; }

// The Serve writer case exposes what value-initialised PersistArgs holds: fsync "always",
// retention 10000, half_life 1000.0, idle_timeout 600, and nulls for data_dir and memory_budget.
cli::PersistArgs default_persist() { return {}; }

TEST(CommandWire, WriterIsByteExact) {
  struct Case {
    Cmd command;
    std::string text;
  };
  // The hashes are given with b before a but written as {"a":null,"b":"hb"}, so SourceHashes
  // orders its keys. Sources keeps the given order ["b","a"].
  Cmd put_sources = Cmd::Put{"k", "v", 1.0f, "0.1,0.2", 5, {"a=1", "b=2"}, {"b", "a"},
                             cli::SourceHashes{{"b", "hb"}, {"a", std::nullopt}}, "r1"};
  const Case cases[] = {
      {Cmd::Flags{}, R"({"Flags":{"namespace":null}})"},
      {put_kv(),
       R"({"Put":{"key":"k","value":"v","importance":null,"embedding":null,"ttl_commits":null,"meta":[],"sources":[],"source_hashes":null,"allow_secret":null}})"},
      {Cmd::Serve{default_persist(), 0, 1800},
       R"({"Serve":{"persist":{"ephemeral":false,"data_dir":null,"fsync":"always","retention":10000,"memory_budget":null,"half_life":1000.0,"idle_timeout":600},"port":0,"session_timeout":1800}})"},
      {put_sources,
       R"({"Put":{"key":"k","value":"v","importance":1.0,"embedding":"0.1,0.2","ttl_commits":5,"meta":["a=1","b=2"],"sources":["b","a"],"source_hashes":{"a":null,"b":"hb"},"allow_secret":"r1"}})"},
      {Cmd::Put{"k", "v", 0.7f, {}, {}, {}, {}, {}, {}},
       R"({"Put":{"key":"k","value":"v","importance":0.699999988079071,"embedding":null,"ttl_commits":null,"meta":[],"sources":[],"source_hashes":null,"allow_secret":null}})"},
      {Cmd::Branches{}, R"("Branches")"},
      {Cmd::Stop{}, R"("Stop")"},
      {Cmd::Plan{cli::PlanAction::Show{}, {}, {}},
       R"({"Plan":{"action":"Show","namespace":null,"allow_secret":null}})"},
      {Cmd::Plan{cli::PlanAction::Write{"p.toml",
                                        std::vector<lorimet::board::plans::PlanTask>{{"a", "b"}},
                                        "/r/p.toml"},
                 "web", {}},
       R"({"Plan":{"action":{"Write":{"file":"p.toml","tasks":[{"id":"a","title":"b"}],"plan_file":"/r/p.toml"}},"namespace":"web","allow_secret":null}})"},
      {Cmd::Task{cli::TaskAction::Claim{"7", 300}, {}, {}},
       R"({"Task":{"action":{"Claim":{"id":"7","lease":300}},"namespace":null,"allow_secret":null}})"},
      {Cmd::Task{cli::TaskAction::Add{"t", {}, {}, {}, {}, {}}, {}, {}},
       R"({"Task":{"action":{"Add":{"title":"t","id":null,"detail":null,"depends_on":[],"accept":null,"timeout_seconds":null}},"namespace":null,"allow_secret":null}})"},
      {Cmd::Task{cli::TaskAction::Done{"5", {}, lorimet::board::plans::Acceptance{"make", 0, false, 3, "ok"}},
                 {}, {}},
       R"({"Task":{"action":{"Done":{"id":"5","fork":null,"acceptance":{"command":"make","exit_code":0,"timed_out":false,"seconds":3,"output":"ok"}}},"namespace":null,"allow_secret":null}})"},
      {Cmd::Autopilot{cli::AutopilotAction::Hook{"claude-code"}},
       R"({"Autopilot":{"action":{"Hook":{"client":"claude-code"}}}})"},
      {Cmd::Init{false, {}, "user", true, false, false, false},
       R"({"Init":{"dry_run":false,"client":[],"scope":"user","project":true,"all":false,"remove":false,"autopilot":false}})"},
      {Cmd::Demo{true, false, true, {}},
       R"({"Demo":{"no_open":true,"fast":false,"exit":true,"agents":null}})"},
      // Not finite: null, for an optional and a required float alike.
      {Cmd::Put{"k", "v", std::numeric_limits<float>::quiet_NaN(), {}, {}, {}, {}, {}, {}},
       R"({"Put":{"key":"k","value":"v","importance":null,"embedding":null,"ttl_commits":null,"meta":[],"sources":[],"source_hashes":null,"allow_secret":null}})"},
      {Cmd::Mcp{{false, {}, "always", 1, {}, std::numeric_limits<double>::infinity(), 0}, {}},
       R"({"Mcp":{"persist":{"ephemeral":false,"data_dir":null,"fsync":"always","retention":1,"memory_budget":null,"half_life":null,"idle_timeout":0},"namespace":null}})"},
      {Cmd::Get{"\"\\\n\x01/é"}, "{\"Get\":{\"key\":\"\\\"\\\\\\n\\u0001/é\"}}"},
  };
  for (const auto& c : cases) {
    // The trace names the expected text, so a failure points at its case inside the loop.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wire(c.command), c.text);
  }
}

// Each case is read and then either written again or turned into its message. This pins both what
// the reader accepts and the exact wording of what it refuses.
TEST(CommandWire, ReaderEdgeCases) {
  struct Case {
    // An outcome that is a command is the writer's form, not the input. Reordered, skipped or
    // absent members therefore appear normalised.
    std::string text;
    std::string outcome;  // the command written again, or the error's message
  };
  // A Put read with only its required members writes out as this full text. It is also what
  // put_kv() writes.
  const std::string put_all =
      R"({"Put":{"key":"k","value":"v","importance":null,"embedding":null,"ttl_commits":null,"meta":[],"sources":[],"source_hashes":null,"allow_secret":null}})";
  // The reader lists the 34 variant names in this order. Demo comes last, which matches its index
  // 33 in NamesAndWords.
  const std::string all_34 =
      "`Put`, `Get`, `Del`, `Ls`, `Search`, `Fork`, `Merge`, `Discard`, `Find`, `Task`, `Plan`, "
      "`Facts`, `Maintain`, `Flags`, `Lessons`, `Stats`, `Branches`, `Log`, `At`, `Diff`, `Run`, "
      "`Mcp`, `Tools`, `Call`, `Init`, `Autopilot`, `Doctor`, `CrashWriter`, `Serve`, `Stop`, "
      "`Completions`, `Watch`, `Brain`, `Demo`";
  // Variant names are case-sensitive. A unit variant accepts a bare string or null, but not {} or
  // false. A top-level value must be a string or an object with exactly one member. The struct
  // form skips unknown members and rejects repeated ones, yet PlanTask rejects an unknown member.
  // Repeated keys inside source_hashes keep the last value. Acceptance, Plan Write and Done's fork
  // and acceptance fill absent members, while command fields do not. The integer 2 is taken for an
  // f64 and writes as 2.0, but 2.0 is refused for a usize.
  const Case cases[] = {
      // Variants: bare names, one-member objects, unit values.
      {R"("Branches")", R"("Branches")"},
      {R"({"Branches":null})", R"("Branches")"},
      {R"( { "Stop" : null } )", R"("Stop")"},
      {R"({"Branches":{}})", "invalid type: map, expected unit"},
      {R"({"Stop":false})", "invalid type: boolean `false`, expected unit"},
      {R"("Get")", "invalid type: unit variant, expected struct variant"},
      {R"({"get":{"key":"a"}})", "unknown variant `get`, expected one of " + all_34},
      {R"("stop")", "unknown variant `stop`, expected one of " + all_34},
      {R"({})", "expected value"},
      {R"({"Get":{"key":"a"},"Del":{"key":"b"}})", "expected value"},
      {R"({1:2})", "key must be a string"},
      {R"({"Get" {"key":"a"}})", "expected `:`"},
      {R"({"Get":{"key":"a"})", "EOF while parsing an object"},
      {R"({"Get":)", "EOF while parsing a value"},
      {"", "EOF while parsing a value"},
      {"null", "expected value"},
      {"[\"Get\"]", "expected value"},
      {"7", "expected value"},
      {R"({"Get":"a"})", "invalid type: string \"a\", expected struct variant Command::Get"},
      {R"({"Put":null})", "invalid type: null, expected struct variant Command::Put"},
      {R"({"Get":{"key":"a"}} x)", "trailing characters"},
      // Object form: any order, unknown members skipped, absent optional members none.
      {R"({"Ls":{"full":false,"prefix":"a"}})", R"({"Ls":{"prefix":"a","limit":null,"full":false}})"},
      {R"({"Ls":{"full":false}})", "missing field `prefix`"},
      {R"({"Get":{"extra":[1,{"x":null}],"key":"a"}})", R"({"Get":{"key":"a"}})"},
      {R"({"Get":{"extra":[1,{"x":nul}],"key":"a"}})", "expected ident"},
      {R"({"Get":{"key":"a","key":"b"}})", "duplicate field `key`"},
      {R"({"Get":{"key":null,"key":"b"}})", "invalid type: null, expected a string"},
      {R"({"Put":{"key":"k","value":"v","sources":[]}})", "missing field `meta`"},
      {R"({"Put":{"value":"v"}})", "missing field `key`"},
      {R"({"Put":{"key":"k","value":"v","meta":[],"sources":[]}})", put_all},
      // Array form: optional members required by position, except the wire-only ones.
      {R"({"Get":["a"]})", R"({"Get":{"key":"a"}})"},
      {R"({"Get":[]})", "invalid length 0, expected struct variant Command::Get with 1 element"},
      {R"({"Get":["a","b"]})", "trailing characters"},
      {R"({"Fork":["x"]})", "invalid length 1, expected struct variant Command::Fork with 3 elements"},
      {R"({"Put":["k","v",null,null,null,[],[]]})",
       "invalid length 8, expected struct variant Command::Put with 9 elements"},
      {R"({"Put":["k","v",null,null,null,[],[],null]})",
       "invalid length 8, expected struct variant Command::Put with 9 elements"},
      {R"({"Put":["k","v",null,null,null,[],[],null,null]})", put_all},
      {R"({"Demo":[true,false,true,null]})", R"({"Demo":{"no_open":true,"fast":false,"exit":true,"agents":null}})"},
      {R"({"Demo":[true]})", "invalid length 1, expected struct variant Command::Demo with 4 elements"},
      {R"({"Init":[true,["a"],"project",false,false,false,true]})",
       R"({"Init":{"dry_run":true,"client":["a"],"scope":"project","project":false,"all":false,"remove":false,"autopilot":true}})"},
      // Numbers and their type words.
      {R"({"Search":{"embedding":"1","k":1.5}})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"Search":{"embedding":"1","k":2.0}})", "invalid type: floating point `2.0`, expected usize"},
      {R"({"Search":{"embedding":"1","k":"3"}})", "invalid type: string \"3\", expected usize"},
      {R"({"At":{"seq":-1,"full":false}})", "invalid value: integer `-1`, expected u64"},
      {R"({"At":{"seq":18446744073709551615,"full":false}})",
       R"({"At":{"seq":18446744073709551615,"key":null,"prefix":null,"full":false}})"},
      {R"({"Serve":{"persist":[false,null,"always",1,null,2,3],"port":65535,"session_timeout":1}})",
       R"({"Serve":{"persist":{"ephemeral":false,"data_dir":null,"fsync":"always","retention":1,"memory_budget":null,"half_life":2.0,"idle_timeout":3},"port":65535,"session_timeout":1}})"},
      {R"({"Serve":{"persist":[false,null,"always",1,null,2,3],"port":65536,"session_timeout":1}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"Serve":{"persist":[false,null,"always",1,null,2,3],"session_timeout":1}})",
       "missing field `port`"},
      {R"({"Serve":{"session_timeout":1}})", "missing field `persist`"},
      {R"({"Serve":{"persist":"x","port":0,"session_timeout":1}})",
       "invalid type: string \"x\", expected struct PersistArgs"},
      {R"({"Serve":{"persist":[false],"port":0,"session_timeout":1}})",
       "invalid length 1, expected struct PersistArgs with 7 elements"},
      {R"({"Mcp":{"persist":{"fsync":"a","retention":1,"half_life":1,"idle_timeout":1}}})",
       "missing field `ephemeral`"},
      {R"({"Mcp":{"persist":{"ephemeral":true,"fsync":"a","retention":1,"half_life":null,"idle_timeout":1}}})",
       "invalid type: null, expected f64"},
      {R"({"Mcp":{"persist":{"ephemeral":true,"fsync":"a","retention":1,"half_life":1000,"idle_timeout":1,"memory_budget":-2}}})",
       "invalid value: integer `-2`, expected usize"},
      {R"({"Put":{"key":"k","value":"v","importance":"1","meta":[],"sources":[]}})",
       "invalid type: string \"1\", expected f32"},
      {R"({"Put":{"key":"k","value":"v","importance":1e400,"meta":[],"sources":[]}})",
       "number out of range"},
      {R"({"Put":{"key":"k","value":"v","meta":{},"sources":[]}})", "invalid type: map, expected a sequence"},
      {R"({"Put":{"key":"k","value":"v","meta":[],"sources":[],"source_hashes":{"b":"1","a":null,"b":"2"}}})",
       R"({"Put":{"key":"k","value":"v","importance":null,"embedding":null,"ttl_commits":null,"meta":[],"sources":[],"source_hashes":{"a":null,"b":"2"},"allow_secret":null}})"},
      {R"({"Put":{"key":"k","value":"v","meta":[],"sources":[],"source_hashes":[]}})",
       "invalid type: sequence, expected a map"},
      {R"({"Put":{"key":"k","value":"v","meta":[],"sources":[],"source_hashes":{"a":1}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"Doctor":{"verbose":1}})", "invalid type: integer `1`, expected a boolean"},
      // No defaults of the command line.
      {R"({"Task":{"action":{"Claim":{"id":"7"}}}})", "missing field `lease`"},
      {R"({"Task":{"action":{"List":{}}}})", "missing field `status`"},
      {R"({"Autopilot":{"action":{"Hook":{}}}})", "missing field `client`"},
      {R"({"Call":{"tool":"t"}})", "missing field `arguments`"},
      {R"({"Serve":{"persist":[false,null,"always",1,null,2,3],"port":0}})", "missing field `session_timeout`"},
      // Actions.
      {R"({"Task":{"action":{"Add":{"title":"t"}}}})", "missing field `depends_on`"},
      {R"({"Task":{"action":{"Add":{}}}})", "missing field `title`"},
      {R"({"Task":{"action":{"Add":["t",null,null,[],null]}}})",
       "invalid length 5, expected struct variant TaskAction::Add with 6 elements"},
      {R"({"Task":{"action":{"Done":["t"]}}})",
       "invalid length 1, expected struct variant TaskAction::Done with 3 elements"},
      {R"({"Task":{"action":{"Done":["t",null]}}})",
       R"({"Task":{"action":{"Done":{"id":"t","fork":null,"acceptance":null}},"namespace":null,"allow_secret":null}})"},
      {R"({"Task":{"action":"Claim"}})", "invalid type: unit variant, expected struct variant"},
      {R"({"Task":{"action":"Add"}})", "invalid type: unit variant, expected struct variant"},
      {R"({"Task":{"action":{"Renew":{"id":"1","id":"1"}}}})", "duplicate field `id`"},
      {R"({"Task":{"action":{"List":{"status":"someday","owner":1}}}})",
       R"({"Task":{"action":{"List":{"status":"someday"}},"namespace":null,"allow_secret":null}})"},
      {R"({"Task":{"action":{"Claim":{"id":"7","lease":0}},"namespace":"web"}})",
       R"({"Task":{"action":{"Claim":{"id":"7","lease":0}},"namespace":"web","allow_secret":null}})"},
      {R"({"Task":{"action":{"Claim":{"id":"7","lease":-1}}}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Task":{"action":{"add":{}}}})",
       "unknown variant `add`, expected one of `Add`, `Claim`, `Renew`, `Release`, `Done`, `List`"},
      {R"({"Task":{"action":7}})", "expected value"},
      {R"({"Task":{"action":{"Done":{"id":"t","acceptance":["c"]}}}})",
       "invalid length 1, expected struct Acceptance with 5 elements"},
      {R"({"Task":{"action":{"Done":{"id":"t","acceptance":{"command":"c","extra":1}}}}})",
       R"({"Task":{"action":{"Done":{"id":"t","fork":null,"acceptance":{"command":"c","exit_code":null,"timed_out":false,"seconds":0,"output":""}}},"namespace":null,"allow_secret":null}})"},
      {R"({"Task":{"action":{"Done":{"id":"t","acceptance":["c",-1]}}}})",
       R"({"Task":{"action":{"Done":{"id":"t","fork":null,"acceptance":{"command":"c","exit_code":-1,"timed_out":false,"seconds":0,"output":""}}},"namespace":null,"allow_secret":null}})"},
      {R"({"Plan":{"action":{"Show":null}}})",
       R"({"Plan":{"action":"Show","namespace":null,"allow_secret":null}})"},
      {R"({"Plan":{"action":"show"}})",
       "unknown variant `show`, expected one of `Write`, `Check`, `Show`, `New`, `Templates`"},
      {R"({"Plan":{"action":{"Write":{}}}})",
       R"({"Plan":{"action":{"Write":{"file":null,"tasks":null,"plan_file":null}},"namespace":null,"allow_secret":null}})"},
      {R"({"Plan":{"action":{"Write":[null]}}})",
       R"({"Plan":{"action":{"Write":{"file":null,"tasks":null,"plan_file":null}},"namespace":null,"allow_secret":null}})"},
      {R"({"Plan":{"action":{"Write":[]}}})",
       "invalid length 0, expected struct variant PlanAction::Write with 3 elements"},
      {R"({"Plan":{"action":{"Write":["f",[["a","b"]]]}}})",
       R"({"Plan":{"action":{"Write":{"file":"f","tasks":[{"id":"a","title":"b"}],"plan_file":null}},"namespace":null,"allow_secret":null}})"},
      {R"({"Plan":{"action":{"Write":["f",[["a"]]]}}})",
       "invalid length 1, expected struct PlanTask with 6 elements"},
      {R"({"Plan":{"action":{"Write":{"tasks":[{"id":"a","title":"b","owner":"x"}]}}}})",
       "unknown field `owner`, expected one of `id`, `title`, `detail`, `depends_on`, `accept`, "
       "`timeout_seconds`"},
      {R"({"Plan":{"action":{"Write":{"tasks":[{"id":"a","title":"b","depends_on":null}]}}}})",
       "invalid type: null, expected a sequence"},
      {R"({"Plan":{"action":{"New":{"template":"x","force":false}}}})",
       R"({"Plan":{"action":{"New":{"template":"x","file":null,"force":false}},"namespace":null,"allow_secret":null}})"},
      {R"({"Plan":{"action":{"New":{"template":"x"}}}})", "missing field `force`"},
      {R"({"Autopilot":{"action":"Check"}})", "invalid type: unit variant, expected struct variant"},
      {R"({"Autopilot":{"action":"Rules"}})", R"({"Autopilot":{"action":"Rules"}})"},
      {R"({"Autopilot":{"action":{"Check":[]}}})",
       "invalid length 0, expected struct variant AutopilotAction::Check with 1 element"},
      {R"({"Autopilot":{"action":{"Hook":5}}})",
       "invalid type: integer `5`, expected struct variant AutopilotAction::Hook"},
      {R"({"Tools":{"format":"vendor"}})", R"({"Tools":{"format":"vendor"}})"},
  };
  // Reading 18446744073709551615 for seq and 65535 for port shows the full u64 and u16 ranges are
  // accepted. One past each edge, -1 and 65536, is refused with the type word in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = message(c.text);
    // Removing the 7-character marker lets a command outcome be written as the plain wire text in
    // the table.
    if (got.starts_with("(read) ")) got = got.substr(7);
    // Messages are compared without position. Positions are checked separately in
    // ErrorsCarryTheirPosition.
    EXPECT_EQ(got, c.outcome);
  }
}

// text() appends " at line L column C" to the message. The column is 1-based and points at the
// last character read. In {"Get":{"key":"a","key":"b"}} column 23 is the closing quote of the
// second key. For {"Get":[]} column 9 is the closing bracket, and for k:1.5 column 34 is the final
// digit.
TEST(CommandWire, ErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"Get":{"key":"a","key":"b"}})", "duplicate field `key` at line 1 column 23"},
      {"{\"Ls\":{\n  \"full\":false\n}}", "missing field `prefix` at line 3 column 1"},
      {R"({"Get":[]})", "invalid length 0, expected struct variant Command::Get with 1 element at line 1 column 9"},
      {R"({"Search":{"embedding":"1","k":1.5}})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 34"},
      {R"({"get":{"key":"a"}})", "unknown variant `get`, expected one of `Put`, `Get`, `Del`, `Ls`, "
       "`Search`, `Fork`, `Merge`, `Discard`, `Find`, `Task`, `Plan`, `Facts`, `Maintain`, `Flags`, "
       "`Lessons`, `Stats`, `Branches`, `Log`, `At`, `Diff`, `Run`, `Mcp`, `Tools`, `Call`, `Init`, "
       "`Autopilot`, `Doctor`, `CrashWriter`, `Serve`, `Stop`, `Completions`, `Watch`, `Brain`, "
       "`Demo` at line 1 column 6"},
      {R"({})", "expected value at line 1 column 2"},
      {R"("Get")", "invalid type: unit variant, expected struct variant at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Cmd::from_json(c.text);
    // The assertion stops the case before error() is asked of a read that succeeded.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Deep nesting fails with the shared limit wherever it is met, skipped members included, and
// never by running out of stack.
TEST(CommandWire, DepthLimitHoldsInsideSkippedMembers) {
  // The million brackets are never closed, so passing depends on the reader stopping at its limit
  // long before reaching the end of the text.
  const std::string deep(1'000'000, '[');
  // Each text hides the nesting in a member the command would otherwise skip, at the second, third
  // and fourth object level. Skipping counts depth the same way reading does.
  for (const std::string& text :
       {R"({"Get":{"x":)" + deep, R"({"Put":{"key":"k","value":"v","meta":[],"x":)" + deep,
        R"({"Task":{"action":{"List":{"status":"s","y":)" + deep}) {
    auto r = Cmd::from_json(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
  }
  // A bare array is refused at its first character as a non-command, before any depth is counted.
  EXPECT_EQ(message(deep), "expected value");
  // 126 levels inside the command's two are still read.
  const std::string ok = R"({"Get":{"key":"a","x":)" + std::string(125, '[') + std::string(125, ']') + "}}";
  EXPECT_EQ(read(ok), R"({"Get":{"key":"a"}})");
  const std::string over = R"({"Get":{"key":"a","x":)" + std::string(126, '[') + std::string(126, ']') + "}}";
  EXPECT_EQ(message(over), "recursion limit exceeded");
}

TEST(CommandWire, GeneratedCommandsComeBackEqual) {
  // A fixed seed makes every run generate the same sequence of commands, so a failing text can be
  // reproduced.
  lorimet_test::CommandGen gen(20261212);
  for (int round = 0; round < 60; ++round) {
    // Each round asks for every variant by index, so all of them are covered 60 times with varied
    // member values.
    for (std::size_t i = 0; i < Cmd::kVariants; ++i) {
      const Cmd c = gen.command(i);
      // The generator must return the variant it was asked for, or a gap in coverage would pass
      // unnoticed.
      ASSERT_EQ(c.index(), i);
      const std::string text = wire(c);
      auto back = Cmd::from_json(text);
      // On failure the written text and the reader's positioned error are printed together, enough
      // to rebuild the case.
      ASSERT_TRUE(back) << text << "\n" << back.error().text();
      EXPECT_EQ(*back, c) << text;
      // Pretty text with its white space reads the same.
      auto pretty = Cmd::from_json(lorimet::support::json::pretty(c.to_json()));
      ASSERT_TRUE(pretty) << pretty.error().text();
      EXPECT_EQ(*pretty, c);
    }
  }
}

// clone() must copy nested storage too: the optional task vector, strings inside the action, and
// the namespace. Edits to the copy must leave the source unchanged.
TEST(CommandWire, CopiesShareNothing) {
  const Cmd source = Cmd::Plan{
      cli::PlanAction::Write{"f", std::vector<lorimet::board::plans::PlanTask>{{"a", "b"}}, {}}, "web", {}};
  Cmd copy = source.clone();
  EXPECT_EQ(copy, source);
  auto& write = *copy.get_if<Cmd::Plan>()->action.get_if<cli::PlanAction::Write>();
  // The tasks member is optional, hence the arrow. Changing the first task's title reaches into
  // the vector held inside the copy.
  write.tasks->front().title = "changed";
  write.file = "g";
  copy.get_if<Cmd::Plan>()->namespace_ = "other";
  EXPECT_NE(copy, source);
  // Comparing the source's written text, and not just inequality, shows none of the three edits
  // leaked back into it.
  EXPECT_EQ(wire(source),
            R"({"Plan":{"action":{"Write":{"file":"f","tasks":[{"id":"a","title":"b"}],"plan_file":null}},"namespace":"web","allow_secret":null}})");

  Cmd put = put_kv();
  Cmd put_copy = put.clone();
  // The source's source_hashes is empty. Setting it on the copy must not make it appear on the
  // original.
  put_copy.get_if<Cmd::Put>()->source_hashes = cli::SourceHashes{{"a", "h"}};
  EXPECT_FALSE(put.get_if<Cmd::Put>()->source_hashes);
}

// unsendable() returns a message for a command that cannot travel and nullopt for one that can. A
// Put whose importance is NaN, inf or -inf is named, with the value spelled as NaN, inf or -inf.
TEST(CommandWire, UnsendableNamesANonFiniteImportance) {
  auto put = [](float importance) {
    return Cmd{Cmd::Put{"k", "v", importance, {}, {}, {}, {}, {}, {}}};
  };
  EXPECT_EQ(cli::unsendable(put(std::numeric_limits<float>::quiet_NaN())),
            "importance must be in [0, 1] and not NaN, got NaN");
  EXPECT_EQ(cli::unsendable(put(std::numeric_limits<float>::infinity())),
            "importance must be in [0, 1] and not NaN, got inf");
  EXPECT_EQ(cli::unsendable(put(-std::numeric_limits<float>::infinity())),
            "importance must be in [0, 1] and not NaN, got -inf");
  // Finite values, even out of range, travel: the daemon's store refuses them itself.
  EXPECT_EQ(cli::unsendable(put(2.0f)), std::nullopt);
  // An absent importance and a command with no importance at all both pass.
  EXPECT_EQ(cli::unsendable(put_kv()), std::nullopt);
  EXPECT_EQ(cli::unsendable(Cmd::Stop{}), std::nullopt);
  // The writer still writes null.
  EXPECT_NE(wire(put(std::numeric_limits<float>::infinity())).find(R"("importance":null)"),
            std::string::npos);
}

TEST(CommandWire, NamesAndWords) {
  // variant_name() gives the CamelCase name used on the wire, while subcommand() gives the
  // hyphenated command-line word.
  EXPECT_EQ(Cmd{Cmd::CrashWriter{}}.variant_name(), "CrashWriter");
  EXPECT_EQ(Cmd{Cmd::CrashWriter{}}.subcommand(), "crash-writer");
  // Diff counts as a data command and Run does not.
  EXPECT_TRUE(Cmd{Cmd::Diff{}}.is_data_command());
  EXPECT_FALSE(Cmd{Cmd::Run{}}.is_data_command());
  // Index follows the variant order of the reader's list, so Demo, the 34th name, is index 33.
  EXPECT_EQ(Cmd{Cmd::Demo{}}.index(), 33u);
}

}  // namespace
