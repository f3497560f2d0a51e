// The hook runner's pure parts: reading an event and judging a step by its output.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/autopilot_hook/hook.hpp"

namespace {

using namespace lorimet::autopilot_hook;
using I64 = std::optional<std::int64_t>;
using Text = std::optional<std::string>;

// Input that is not one complete JSON object with a string hook_event_name gives nothing, and
// trailing text counts as incomplete. The name is kept as written, so "pretooluse" parses and is
// only turned away later by the runner.
TEST(HookInput, Parse) {
  struct Case {
    std::string json;
    std::optional<Input> want;
  };
  // An Input with only the event set, the shape each expected value starts from.
  auto input = [](std::string event) {
    Input in;
    in.event = std::move(event);
    return in;
  };
  Input full = input("PostToolUse");
  full.cwd = "/w";
  full.tool = "Bash";
  full.tool_use_id = "t1";
  full.command = "make";
  full.error = "Exit code 1";
  // stdout "out" and stderr "err" are joined by a newline; in only_err the empty stdout adds
  // nothing, leaving "err".
  full.output = "out\nerr";
  // Negative exit codes are kept as given.
  full.exit_code = -3;
  Input notebook = input("PreToolUse");
  // notebook_path is used when file_path is not a string; in edit, a string file_path wins over
  // it.
  notebook.file = "n.ipynb";
  Input edit = input("PreToolUse");
  edit.file = "a.rs";
  Input only_err = input("PostToolUse");
  only_err.output = "err";
  Input empty_response = input("PostToolUse");
  // An object tool_response yields an output, empty when it has no string stdout or stderr; a
  // non-object one, such as [1], yields none.
  empty_response.output = "";
  Input big = input("PostToolUse");
  big.output = "";
  // The int64 maximum is kept, while 9223372036854775808, one above it, and the float 1.0 leave
  // exit_code unset.
  big.exit_code = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {"{\"hook_event_name\":3}", std::nullopt},
      {"{\"hook_event_name\":\"Stop\"", std::nullopt},
      {"{\"hook_event_name\":\"Stop\"} x", std::nullopt},
      {"{\"hook_event_name\":\"pretooluse\"}", input("pretooluse")},
      {R"({"hook_event_name":"PostToolUse","cwd":"/w","tool_name":"Bash","tool_use_id":"t1",
          "tool_input":{"command":"make"},"error":"Exit code 1",
          "tool_response":{"stdout":"out","stderr":"err","exit_code":-3},"extra":[1]})",
       full},
      // Members of another type count as absent.
      {R"({"hook_event_name":"PostToolUse","cwd":1,"tool_name":null,"tool_use_id":[],
          "tool_input":"x","error":{},"tool_response":[1]})",
       input("PostToolUse")},
      {R"({"hook_event_name":"PreToolUse","tool_input":{"file_path":7,"notebook_path":"n.ipynb"}})",
       notebook},
      {R"({"hook_event_name":"PreToolUse","tool_input":{"file_path":"a.rs","notebook_path":"n"}})",
       edit},
      {R"({"hook_event_name":"PostToolUse","tool_response":{"stdout":"","stderr":"err","exit_code":1.0}})",
       only_err},
      {R"({"hook_event_name":"PostToolUse","tool_response":{"stdout":5,"exit_code":9223372036854775808}})",
       empty_response},
      {R"({"hook_event_name":"PostToolUse","tool_response":{"exit_code":9223372036854775807}})", big},
  };
  for (const Case& c : cases) EXPECT_EQ(Input::parse(c.json), c.want) << c.json;
}

// Only the first line is read: optional leading spaces, then "Exit code" with exactly one inner
// space, then spaces and a signed whole number that fits int64. Trailing spaces and \r may follow;
// anything else after the digits fails.
TEST(HookTexts, ExitCodeOf) {
  const std::vector<std::pair<std::string, I64>> cases = {
      {"Exit code 2\nfatal: bad", 2},
      {"  Exit code  -7 \r\nmore", -7},
      {"Exit code +5", 5},
      {"Exit code -9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"Exit code 9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"Exit code 9223372036854775808", std::nullopt},
      {"exit code 2", std::nullopt},  // case matters
      {"Exit code", std::nullopt},
      {"Exit code -", std::nullopt},
      {"Exit code +-1", std::nullopt},
      {"Exit code 1.5", std::nullopt},
      {"Exit code 2x", std::nullopt},
      {"Exit  code 2", std::nullopt},
      {"fatal\nExit code 2", std::nullopt},  // only the first line
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(exit_code_of(text), want) << text;
}

// The number must sit on the last line that is not blank, after a lower-case "exit:". Spaces and a
// sign are allowed, and lines of white space after it are skipped.
TEST(HookTexts, WrappedExitOf) {
  const std::vector<std::pair<std::string, I64>> cases = {
      {"boom\n\nexit: 3", 3},
      {"ok\nexit:0\n\n  \n", 0},
      {"exit: -1\r\n", -1},
      {"exit:  +12  ", 12},
      {"exit: 3\nmore", std::nullopt},  // not the last line
      {"exit:", std::nullopt},
      {"exit: ", std::nullopt},
      {"Exit: 3", std::nullopt},
      {"exit 3", std::nullopt},
      {"exit: three", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(wrapped_exit_of(text), want) << text;
}

// The last line holding anything but white space, trimmed at both ends, with U+00A0 and U+3000
// counting as white space; text made only of white space gives none.
TEST(HookTexts, LastLine) {
  const std::vector<std::pair<std::string, Text>> cases = {
      {"a\nb\n", "b"},
      {"a\n  b c \r\n\n \t\n", "b c"},
      {"only", "only"},
      {"\u00A0x\u3000", "x"},  // Unicode white space trimmed
      {"", std::nullopt},
      {" \n\r\n\t", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(last_line(text), want) << text;
}

TEST(HookTexts, FileKey) {
  struct Case {
    std::string root;
    std::string file;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"/work/repo", "/work/repo/src/a.rs", "src/a.rs"},
      {"\\work\\repo", "\\work\\repo\\src\\a.rs", "src/a.rs"},
      {"/work/repo/", "/work/repo//src/a.rs", "src/a.rs"},
      {"/work/repo", "/tmp/x", "/tmp/x"},
      {"/work/repo", "/work/repo", "/work/repo"},
      {"/work/repo", "/work/repo/", "/work/repo/"},
      {"/work/repo", "/work/repo2/x", "/work/repo2/x"},  // a sibling, not a child
      {"/work/repo", "src/a.rs", "src/a.rs"},
      {"/", "/etc/hosts", "etc/hosts"},
      {"C:\\repo", "C:/repo/lib/x.py", "lib/x.py"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_key(c.root, c.file), c.key) << c.root << " " << c.file;
}

// An "exit:" line in stdout or stderr outweighs tool_response's exit_code, so "exit: 0" passes
// despite exit_code 1. An error's "Exit code" outweighs an exit_code of 0, and an error without a
// readable code still fails, with no exit code. last_line is set only on failure and comes from
// the text before the wrapper's line: "a" and "b\nexit: 4" join into a\nb\nexit: 4, giving b. With
// no exit information at all the step passes with 0.
TEST(HookVerdict, ByTheStepsOwnOutcome) {
  struct Case {
    std::string event;  // the members after hook_event_name
    std::string outcome;
    I64 exit_code;
    Text last_line;
  };
  const std::vector<Case> cases = {
      {R"("tool_response":{"stdout":"boom\n\nexit: 3"})", "failed", 3, "boom"},
      {R"("tool_response":{"stdout":"exit: 3"})", "failed", 3, std::nullopt},
      {R"("tool_response":{"stdout":"all fine\nexit: 0","exit_code":1})", "passed", 0, std::nullopt},
      {R"("tool_response":{"stdout":"a","stderr":"b\nexit: 4"})", "failed", 4, "b"},
      {R"("error":"Exit code 2\nfatal: bad","tool_response":{"exit_code":0})", "failed", 2, "fatal: bad"},
      {R"("error":"exit code 2\nfatal: bad")", "failed", std::nullopt, "fatal: bad"},
      {R"("error":"")", "failed", std::nullopt, std::nullopt},
      {R"("tool_response":{"exit_code":0,"stdout":"x"})", "passed", 0, std::nullopt},
      {R"("tool_response":{"exit_code":1,"stdout":"first\nlast\n"})", "failed", 1, "last"},
      {R"("tool_response":{"stdout":"no exit line"})", "passed", 0, std::nullopt},
      {R"("tool_response":"x")", "passed", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case is wrapped as a PostToolUse event, so by_outcome sees the members as the runner
    // would.
    const auto in = Input::parse("{\"hook_event_name\":\"PostToolUse\"," + c.event + "}");
    ASSERT_TRUE(in) << c.event;
    const Verdict v = Verdict::by_outcome(*in);
    EXPECT_EQ(v.outcome, c.outcome) << c.event;
    EXPECT_EQ(v.exit_code, c.exit_code) << c.event;
    EXPECT_EQ(v.last_line, c.last_line) << c.event;
    // Judging by the step's own outcome runs no check, so the check fields stay unset.
    EXPECT_EQ(v.check, std::nullopt);
    EXPECT_EQ(v.timeout_seconds, std::nullopt);
    EXPECT_FALSE(v.timed_out);
  }
}

// fields overwrites an existing member in place, so exit_code keeps its spot after action. The
// other members are appended in a fixed order: outcome, check, exit_code, timed_out,
// timeout_seconds, last_line.
TEST(HookVerdict, FieldsKeepTheirOrderAndReplaceInPlace) {
  lorimet::support::json::Value body = lorimet::support::json::Value::object();
  body["action"] = "settle";
  body["exit_code"] = "old";
  Verdict v;
  v.outcome = "failed";
  v.check = "make";
  v.exit_code = -2;
  v.timed_out = true;
  v.timeout_seconds = 30;
  v.fields(body);
  EXPECT_EQ(lorimet::support::json::compact(body),
            R"({"action":"settle","exit_code":-2,"outcome":"failed","check":"make","timed_out":true,)"
            R"("timeout_seconds":30,"last_line":null})");
  lorimet::support::json::Value none = lorimet::support::json::Value::object();
  // none() gives outcome none, null check fields and timed_out false, the same tail
  // settle_none_stop expects in the hook runs.
  Verdict::none().fields(none);
  EXPECT_EQ(lorimet::support::json::compact(none),
            R"({"outcome":"none","check":null,"exit_code":null,"timed_out":false,)"
            R"("timeout_seconds":null,"last_line":null})");
}

}  // namespace
