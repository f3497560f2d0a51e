// Planning the server entry into a client's configuration file: JSON/JSONC and TOML goldens
// (the whole new text, byte for byte), refusals that leave the file alone, the entry's shapes,
// the program a file registers, and the diff shown for a dry run.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/clients/edit/config.hpp"
#include "app/clients/edit/scanner.hpp"
#include "app/registry/registry.hpp"
#include "tests/common/test_files.hpp"

namespace lorimet::clients::edit {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

// The launch every planning case uses is a bare program with no arguments, so each expected entry
// has "/usr/bin/lorimet" as command and only "mcp" in args.
const launch::Launch kHere{"/usr/bin/lorimet", {}};

// Copies the registry's file description for a client id. It dereferences both the lookup and its
// file without a check, so the id must be in the registry and must have a file.
registry::ClientFile file_of(const std::string& id) { return *registry::find(id)->file; }

// A cursor file description whose server path is the two nested keys "a" then "b" instead of one
// container name. The goldens use it to build or complete a nested path.
registry::ClientFile two_keys() {
  registry::ClientFile f = file_of("cursor");
  f.server_map = {"a", "b"};
  return f;
}

// The entry of a split-style client without a type, written as the files below write it.
const std::string kEntry4 =  // member indentation 4, unit 2
    "{\n"
    "      \"command\": \"/usr/bin/lorimet\",\n"
    "      \"args\": [\n"
    "        \"mcp\"\n"
    "      ]\n"
    "    }";
// The whole text a cursor file gets when planning starts from nothing or from an empty object. The
// container sits at indentation 2, the entry name at 4 and kEntry4's members at 6, so the unit is
// 2 throughout.
const std::string kFresh =
    "{\n  \"mcpServers\": {\n    \"lorimet\": " + kEntry4 + "\n  }\n}\n";
// The UTF-8 byte-order mark. The goldens expect it to stay in front of the new text when the old
// text began with it.
const std::string kBom = "\xEF\xBB\xBF";

// One planning case: `after` is the full expected new text and `change` is the kind of edit the
// planner must report.
struct Golden {
  std::string name;
  registry::ClientFile file;
  std::optional<std::string> before;  // none: no file
  std::string after;
  Change change;
};

// Runs one golden through plan() on disk. It then feeds the planned text back to the in-memory
// editor of the same format to prove the result is a fixed point.
void expect_golden(const Golden& g, const fs::path& dir) {
  SCOPED_TRACE(g.name);
  const fs::path path = dir / "config.json";
  // Every golden reuses the same path, so the previous case's file is removed first. Without this,
  // a "missing file" case would see a leftover file.
  fs::remove(path);
  if (g.before) lorimet_test::spit(path, *g.before);
  auto planned = plan(g.file, path, kHere);
  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_EQ(planned->new_text, g.after);
  EXPECT_EQ(planned->change, g.change);
  // created must be true exactly when no file existed, and old_text then reads as empty.
  EXPECT_EQ(planned->created, !g.before.has_value());
  EXPECT_EQ(planned->old_text, g.before.value_or(""));
  // Planning the text it gives again finds the entry in place.
  auto again = g.file.format == registry::Format::Toml ? edit_toml(planned->new_text, g.file, kHere)
                                             : edit_json(planned->new_text, g.file, kHere);
  // The second pass must succeed, report Unchanged and return the very same bytes. A planner that
  // re-added or reformatted the entry would fail here.
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->change, Change::Unchanged);
  EXPECT_EQ(again->text, planned->new_text);
}

// JSON and JSONC cases for cursor. Insertion keeps the file's indentation unit, comments, trailing
// commas and line breaks. A matching entry is left alone however it is written, and a differing
// one is rewritten or only switched on.
TEST(ConfigEdit, JsonGoldens) {
  const fs::path dir = lorimet_test::fresh_test_dir("config-json");
  const registry::ClientFile cursor = file_of("cursor");
  // In the four-space file the new member copies its sibling at 8 and nests by 4. In a one-line
  // container it starts at column 0 with a unit of 2. In CRLF files the inserted breaks are line
  // feeds. A differing program gives Update and rewrites the whole entry, keeping other members
  // such as env after command and args. A matching entry with disabled true or enabled false only
  // flips that literal and gives SwitchOn, and when both differ Update wins.
  const std::vector<Golden> goldens = {
      {"missing file", cursor, std::nullopt, kFresh, Change::Add},
      {"empty file", cursor, "", kFresh, Change::Add},
      {"line breaks only", cursor, "\n\r\n", kFresh, Change::Add},
      {"{}", cursor, "{}\n", kFresh, Change::Add},
      {"four spaces, container with members", cursor,
       "{\n    \"mcpServers\": {\n        \"other\": {\n            \"command\": \"x\"\n        }\n    }\n}\n",
       "{\n    \"mcpServers\": {\n        \"other\": {\n            \"command\": \"x\"\n        },\n"
       "        \"lorimet\": {\n            \"command\": \"/usr/bin/lorimet\",\n"
       "            \"args\": [\n                \"mcp\"\n            ]\n        }\n    }\n}\n",
       Change::Add},
      {"one-line container", cursor, "{\"mcpServers\": {\"x\": {\"command\": \"y\"}}}\n",
       "{\"mcpServers\": {\"x\": {\"command\": \"y\"},\n\"lorimet\": {\n  \"command\": "
       "\"/usr/bin/lorimet\",\n  \"args\": [\n    \"mcp\"\n  ]\n}}}\n",
       Change::Add},
      {"trailing comma kept", cursor,
       "{\n  \"mcpServers\": {\n    \"x\": {\"command\": \"y\"},\n  },\n}\n",
       "{\n  \"mcpServers\": {\n    \"x\": {\"command\": \"y\"},\n    \"lorimet\": " + kEntry4 +
           ",\n  },\n}\n",
       Change::Add},
      {"a line comment after the last member", cursor,
       "{\n  \"mcpServers\": {\n    \"x\": {\"command\": \"y\"} // mine\n  }\n}\n",
       "{\n  \"mcpServers\": {\n    \"x\": {\"command\": \"y\"},\n    \"lorimet\": " + kEntry4 +
           " // mine\n  }\n}\n",
       Change::Add},
      {"other comments and trailing commas untouched", cursor,
       "/* head */ {\n  \"theme\": [\"a\", \"b\",], // t\n  /* before */ \"mcpServers\": {} /* after */\n}\n",
       "/* head */ {\n  \"theme\": [\"a\", \"b\",], // t\n  /* before */ \"mcpServers\": {\n    "
       "\"lorimet\": " + kEntry4 + "\n  } /* after */\n}\n",
       Change::Add},
      {"a missing container", cursor, "{\n  \"theme\": 1\n}\n",
       "{\n  \"theme\": 1,\n  \"mcpServers\": {\n    \"lorimet\": " + kEntry4 + "\n  }\n}\n",
       Change::Add},
      {"CRLF line breaks: new ones are line feeds", cursor,
       "{\r\n  \"mcpServers\": {\r\n    \"x\": {}\r\n  }\r\n}\r\n",
       "{\r\n  \"mcpServers\": {\r\n    \"x\": {},\n    \"lorimet\": " + kEntry4 +
           "\r\n  }\r\n}\r\n",
       Change::Add},
      {"two server_map keys into an empty file", two_keys(), "",
       "{\n  \"a\": {\n    \"b\": {\n      \"lorimet\": {\n        \"command\": \"/usr/bin/lorimet\",\n"
       "        \"args\": [\n          \"mcp\"\n        ]\n      }\n    }\n  }\n}\n",
       Change::Add},
      {"the second of two keys missing", two_keys(), "{\"a\": {}}",
       "{\"a\": {\n  \"b\": {\n    \"lorimet\": " + kEntry4 + "\n  }\n}}",
       Change::Add},
      {"reordered entry", cursor,
       "{\"mcpServers\": {\"lorimet\": {\"args\": [\"mcp\"], \"command\": \"/usr/bin/lorimet\"}}}",
       "{\"mcpServers\": {\"lorimet\": {\"args\": [\"mcp\"], \"command\": \"/usr/bin/lorimet\"}}}",
       Change::Unchanged},
      {"commented entry", cursor,
       "{\"mcpServers\": {\"lorimet\": {/* c */ \"command\": \"/usr/bin/lorimet\", \"args\": "
       "[\"mcp\",],}}}",
       "{\"mcpServers\": {\"lorimet\": {/* c */ \"command\": \"/usr/bin/lorimet\", \"args\": "
       "[\"mcp\",],}}}",
       Change::Unchanged},
      {"members a person added leave it unchanged", cursor,
       "{\"mcpServers\": {\"lorimet\": {\"command\": \"/usr/bin/lorimet\", \"env\": {\"T\": "
       "\"s\"}, \"args\": [\"mcp\"]}}}",
       "{\"mcpServers\": {\"lorimet\": {\"command\": \"/usr/bin/lorimet\", \"env\": {\"T\": "
       "\"s\"}, \"args\": [\"mcp\"]}}}",
       Change::Unchanged},
      {"another program: only that value changes", cursor,
       "{\n  // keep\n  \"mcpServers\": {\n    \"lorimet\": {\"command\": \"/old/bin/lorimet\", "
       "\"args\": [\"mcp\"]}, // old\n    \"y\": {}\n  }\n}\n",
       "{\n  // keep\n  \"mcpServers\": {\n    \"lorimet\": " + kEntry4 +
           ", // old\n    \"y\": {}\n  }\n}\n",
       Change::Update},
      {"env and disabled kept after the entry's members", cursor,
       "{\"mcpServers\": {\"lorimet\": {\"env\": {\"TOKEN\": \"abc\"}, \"command\": \"/old\", "
       "\"disabled\": false}}}",
       "{\"mcpServers\": {\"lorimet\": {\n  \"command\": \"/usr/bin/lorimet\",\n  \"args\": [\n"
       "    \"mcp\"\n  ],\n  \"env\": {\n    \"TOKEN\": \"abc\"\n  },\n  \"disabled\": false\n}}}",
       Change::Update},
      {"an entry that is not an object is replaced", cursor,
       "{\"mcpServers\": {\"lorimet\": \"/usr/bin/lorimet\"}}",
       "{\"mcpServers\": {\"lorimet\": {\n  \"command\": \"/usr/bin/lorimet\",\n  \"args\": [\n"
       "    \"mcp\"\n  ]\n}}}",
       Change::Update},
      {"a byte-order mark is read past and kept", cursor, kBom + "{}\n", kBom + kFresh, Change::Add},
      {"only a byte-order mark", cursor, kBom, kBom + kFresh, Change::Add},
      {"switched off by `disabled`: only that value changes", cursor,
       "{\"mcpServers\": {\"lorimet\": {\"command\": \"/usr/bin/lorimet\", \"args\": [\"mcp\"],\n"
       "  \"disabled\": true // for now\n}}}",
       "{\"mcpServers\": {\"lorimet\": {\"command\": \"/usr/bin/lorimet\", \"args\": [\"mcp\"],\n"
       "  \"disabled\": false // for now\n}}}",
       Change::SwitchOn},
      {"switched off by `enabled`", cursor,
       "{\"mcpServers\": {\"lorimet\": {\"enabled\": false, \"command\": \"/usr/bin/lorimet\", "
       "\"args\": [\"mcp\"]}}}",
       "{\"mcpServers\": {\"lorimet\": {\"enabled\": true, \"command\": \"/usr/bin/lorimet\", "
       "\"args\": [\"mcp\"]}}}",
       Change::SwitchOn},
      {"switched off and pointing elsewhere: updated and switched on", cursor,
       "{\"mcpServers\": {\"lorimet\": {\"command\": \"/old\", \"disabled\": true}}}",
       "{\"mcpServers\": {\"lorimet\": {\n  \"command\": \"/usr/bin/lorimet\",\n  \"args\": [\n"
       "    \"mcp\"\n  ],\n  \"disabled\": false\n}}}",
       Change::Update},
      {"a tab-indented file", cursor, "{\n\t\"mcpServers\": {\n\t}\n}",
       "{\n\t\"mcpServers\": {\n\t\t\"lorimet\": {\n\t\t\t\"command\": \"/usr/bin/lorimet\",\n"
       "\t\t\t\"args\": [\n\t\t\t\t\"mcp\"\n\t\t\t]\n\t\t}\n\t}\n}",
       Change::Add},
  };
  // All cases share one directory, and SCOPED_TRACE inside expect_golden names the case that
  // fails.
  for (const Golden& g : goldens) expect_golden(g, dir);
}

// TOML cases for codex. A new [mcp_servers.lorimet] table goes after the last server table, with a
// blank line on each side and before later comments or arrays of tables. When the container exists
// only as dotted keys, the table goes at the end of the file.
TEST(ConfigEdit, TomlGoldens) {
  const fs::path dir = lorimet_test::fresh_test_dir("config-toml");
  const registry::ClientFile codex = file_of("codex");
  // The table the planner writes, with `key = value` spacing and no spaces inside the array.
  const std::string kTable =
      "[mcp_servers.lorimet]\ncommand = \"/usr/bin/lorimet\"\nargs = [\"mcp\"]\n";
  // Unlike JSON, a table whose values differ only in spacing reports Update, and its lines are
  // rewritten in canonical form while a trailing comment stays. Inline entries and dotted keys are
  // edited in their own form. A missing member goes after the last key with that key's
  // indentation. A header table is inserted before a lone sub-table. A plain value under the name
  // is removed and replaced by a table at the end.
  const std::vector<Golden> goldens = {
      {"missing file", codex, std::nullopt, kTable, Change::Add},
      {"empty file", codex, "\n", kTable, Change::Add},
      {"comments, other tables and a later array of tables kept", codex,
       "# my config\nmodel = \"x\"  # trailing\n\n[mcp_servers.other]\ncommand = \"o\"\n"
       "args = [\"a\"]\n\n# the list\n[[profiles]]\nname = \"p\"\n",
       "# my config\nmodel = \"x\"  # trailing\n\n[mcp_servers.other]\ncommand = \"o\"\n"
       "args = [\"a\"]\n\n" + kTable + "\n# the list\n[[profiles]]\nname = \"p\"\n",
       Change::Add},
      {"no final line break", codex, "model = \"x\"", "model = \"x\"\n\n" + kTable, Change::Add},
      {"a container made by dotted keys", codex, "mcp_servers.x.command = \"o\"\n",
       "mcp_servers.x.command = \"o\"\n\n" + kTable, Change::Add},
      {"an identical table", codex, kTable, kTable, Change::Unchanged},
      {"an identical table with other keys and a comment", codex,
       "[mcp_servers.lorimet] # ours\nenabled = true\ncommand = \"/usr/bin/lorimet\"\nargs = "
       "[\"mcp\"]\n",
       "[mcp_servers.lorimet] # ours\nenabled = true\ncommand = \"/usr/bin/lorimet\"\nargs = "
       "[\"mcp\"]\n",
       Change::Unchanged},
      {"spacing only differs", codex,
       "[mcp_servers.lorimet]\ncommand=\"/usr/bin/lorimet\"\nargs = [ \"mcp\" ]  # why\n",
       "[mcp_servers.lorimet]\ncommand = \"/usr/bin/lorimet\"\nargs = [\"mcp\"]  # why\n",
       Change::Update},
      {"another program, env sub-table kept", codex,
       "[mcp_servers.lorimet]\ncommand = \"/old/lorimet\"\nargs = [\"mcp\"]\nstartup_timeout_sec = "
       "20\n\n[mcp_servers.lorimet.env]\nTOKEN = \"t\"\n",
       "[mcp_servers.lorimet]\ncommand = \"/usr/bin/lorimet\"\nargs = [\"mcp\"]\nstartup_timeout_sec "
       "= 20\n\n[mcp_servers.lorimet.env]\nTOKEN = \"t\"\n",
       Change::Update},
      {"a missing member goes after the last key", codex,
       "[mcp_servers.lorimet]\n  command = \"/usr/bin/lorimet\"\n# note\n\n[other]\n",
       "[mcp_servers.lorimet]\n  command = \"/usr/bin/lorimet\"\n  args = [\"mcp\"]\n# note\n\n"
       "[other]\n",
       Change::Update},
      {"a table made only by a sub-table", codex, "[mcp_servers.lorimet.env]\nA = \"1\"\n",
       kTable + "\n[mcp_servers.lorimet.env]\nA = \"1\"\n", Change::Update},
      {"an inline entry", codex,
       "[mcp_servers]\nlorimet = { command = \"/old\", env = { A = \"1\" } }\n",
       "[mcp_servers]\nlorimet = { command = \"/usr/bin/lorimet\", env = { A = \"1\" }, args = "
       "[\"mcp\"] }\n",
       Change::Update},
      {"dotted keys in the container", codex,
       "[mcp_servers]\nlorimet.command = \"/old\"\nlorimet.env.A = \"1\"\n",
       "[mcp_servers]\nlorimet.command = \"/usr/bin/lorimet\"\nlorimet.args = [\"mcp\"]\n"
       "lorimet.env.A = \"1\"\n",
       Change::Update},
      {"switched off: only the switch changes", codex,
       "[mcp_servers.lorimet]\ncommand = \"/usr/bin/lorimet\"\nargs = [\"mcp\"]\nenabled = false  # off\n",
       "[mcp_servers.lorimet]\ncommand = \"/usr/bin/lorimet\"\nargs = [\"mcp\"]\nenabled = true  # off\n",
       Change::SwitchOn},
      {"an inline entry switched off and pointing elsewhere", codex,
       "[mcp_servers]\nlorimet = { command = \"/old\", args = [\"mcp\"], disabled = true }\n",
       "[mcp_servers]\nlorimet = { command = \"/usr/bin/lorimet\", args = [\"mcp\"], disabled = false }\n",
       Change::Update},
      {"a plain value under the name", codex, "[mcp_servers]\nlorimet = \"old\"\nx = 1\n",
       "[mcp_servers]\nx = 1\n\n" + kTable, Change::Update},
  };
  // Each case is also re-edited as TOML by expect_golden, because the file's format is Toml.
  for (const Golden& g : goldens) expect_golden(g, dir);
}

// Files the editor will not touch: planning fails with the reason, and the file keeps its bytes
// (nothing is written, no backup made).
TEST(ConfigEdit, RefusedFilesStayAsTheyAre) {
  // Each refusal is checked three ways: the exact error, the file's bytes after planning, and a
  // directory count of 1. The count proves that no side file appeared next to the config.
  const fs::path dir = lorimet_test::fresh_test_dir("config-refused");
  // error is the exact message plan() must return. For invalid TOML it embeds the parser's own
  // text, where column 13 is the line break right after the 12 characters of "[mcp_servers".
  struct Case {
    std::string name;
    registry::ClientFile file;
    std::string text;
    std::string error;
  };
  const registry::ClientFile cursor = file_of("cursor");
  // Positions passed to not_valid_json are zero-based byte offsets. In "{\"a\": tru}" the bad
  // literal starts at 6, and a repeated key points at its opening quote, 19 for the second
  // mcpServers. The depth limit counts the root object, so the root plus 128 brackets is the first
  // level past 128, and the 128th bracket sits at 6 + 127 = 133. An unclosed comment reports the
  // end of the text, 7.
  const Case cases[] = {
      {"a root array", cursor, "[]", "this file's top level is not a JSON object"},
      {"only a comment", cursor, "// nothing\n", "this file's top level is not a JSON object"},
      {"text after the root", cursor, "{} {}",
       not_valid_json("text after the top-level object", 3)},
      {"mcpServers an array", cursor, "{\"mcpServers\": []}",
       "`mcpServers` exists but is not an object"},
      {"a misspelt literal", cursor, "{\"a\": tru}", not_valid_json("an invalid value", 6)},
      {"NaN in another member", cursor, "{\"a\": [1, NaN], \"mcpServers\": {}}",
       not_valid_json("an invalid value", 10)},
      {"mcpServers twice", cursor, "{\"mcpServers\": {}, \"mcpServers\": {\"x\": {}}}",
       not_valid_json("a second `mcpServers`", 19)},
      {"lorimet twice", cursor,
       "{\"mcpServers\": {\"lorimet\": {}, \"lorimet\": {}}}",
       not_valid_json("a second `lorimet`", 31)},
      {"an unclosed comment", cursor, "{} /* x", not_valid_json("an unclosed comment", 7)},
      {"nested too deep", cursor, "{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}",
       not_valid_json("nested more than 128 deep", 133)},
      {"inline mcp_servers", file_of("codex"), "mcp_servers = { other = { command = \"o\" } }\n",
       "`mcp_servers` exists but is not a table"},
      {"an array of tables", file_of("codex"), "[[mcp_servers]]\nx = 1\n",
       "`mcp_servers` exists but is not a table"},
      {"an entry member written as a table", file_of("codex"),
       "[mcp_servers.lorimet]\ncommand = \"/old\"\n[mcp_servers.lorimet.args]\nx = 1\n",
       "`args` of the `lorimet` entry is a table; change it by hand"},
      {"invalid TOML", file_of("codex"), "[mcp_servers\ncommand = 1\n",
       "this file is not valid TOML, so Lorimet will not touch it: Error while parsing table "
       "header: expected ']', saw '\\n' at line 1 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is overwritten by spit on each case, so the directory holds one entry before
    // planning.
    const fs::path path = dir / "config";
    lorimet_test::spit(path, c.text);
    auto planned = plan(c.file, path, kHere);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error(), c.error);
    EXPECT_EQ(lorimet_test::slurp(path), c.text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
  // A 0xFF byte makes the text invalid UTF-8. This failure is raised while reading, so its message
  // names the full path instead of a JSON position.
  lorimet_test::spit(dir / "config", "{\"a\": \"\xff\"}");
  EXPECT_EQ(plan(cursor, dir / "config", kHere).error(),
            "cannot read " + (dir / "config").native() + ": stream did not contain valid UTF-8");
}

// entry_value builds each client's server entry from the launch. The launch's own arguments come
// first and "mcp" is appended. The client decides whether a type is written, whether command is a
// string with separate args or one array, and any fixed member such as tools.
TEST(ConfigEdit, EntryShapes) {
  const launch::Launch uvx{"uvx", {"lorimet", "--quiet"}};
  struct Case {
    std::string id;
    launch::Launch launch;
    // The compact text is compared as a string, so member order is part of the check.
    std::string entry;  // compact
  };
  // The last case has a program path with an invalid byte, and it is written with the replacement
  // character U+FFFD instead of making the entry fail.
  const Case cases[] = {
      {"claude-code", kHere, R"({"type":"stdio","command":"/usr/bin/lorimet","args":["mcp"]})"},
      {"vscode", uvx, R"({"type":"stdio","command":"uvx","args":["lorimet","--quiet","mcp"]})"},
      {"opencode", kHere, R"({"type":"local","command":["/usr/bin/lorimet","mcp"]})"},
      {"opencode", uvx, R"({"type":"local","command":["uvx","lorimet","--quiet","mcp"]})"},
      {"copilot-cli", kHere,
       R"({"type":"local","command":"/usr/bin/lorimet","args":["mcp"],"tools":["*"]})"},
      {"cursor", kHere, R"({"command":"/usr/bin/lorimet","args":["mcp"]})"},
      {"codex", kHere, R"({"command":"/usr/bin/lorimet","args":["mcp"]})"},
      {"cursor", launch::Launch{"/opt/l\xff", {}}, "{\"command\":\"/opt/l\xEF\xBF\xBD\",\"args\":[\"mcp\"]}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::json::compact(entry_value(file_of(c.id), c.launch)), c.entry) << c.id;
  }
  // An extra key that repeats one the entry sets replaces its value where it stands.
  registry::ClientFile f = file_of("claude-code");
  // A key the entry lacks, z here, is appended after the built members, and its number stays a
  // number.
  f.extra = toml::table{{"command", "from extra"}, {"z", 1}};
  EXPECT_EQ(support::json::compact(entry_value(f, kHere)),
            R"({"type":"stdio","command":"from extra","args":["mcp"],"z":1})");
}

// Pins the edge cases of converting between TOML values and JSON values.
TEST(ConfigEdit, TomlAndJsonValues) {
  const toml::table t = toml::parse(
      "s = \"x\"\ni = -3\nf = 1.5\ninf = inf\nb = true\nd = 2026-09-20\n"
      "a = [1, \"b\"]\nt = { k = 1 }\n");
  // TOML values with no JSON form are mapped: inf becomes null and the local date becomes its
  // text. The expected keys come out in alphabetical order, not in source order.
  EXPECT_EQ(support::json::compact(toml_to_json(t)),
            R"({"a":[1,"b"],"b":true,"d":"2026-09-20","f":1.5,"i":-3,"inf":null,"s":"x","t":{"k":1}})");
  // null has no TOML counterpart, so converting any array that holds one fails with this message.
  EXPECT_EQ(json_to_toml(Value::array({1, nullptr})).error(), "null cannot be written as TOML");
  // The largest uint64 does not fit TOML's signed 64-bit integer, so it comes back as a
  // floating-point value instead of an error.
  auto big = json_to_toml(Value(std::uint64_t{18446744073709551615u}));
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE((*big)->is_floating_point());
  // A JSON object becomes an inline table, and converting it back gives the same compact JSON.
  auto object = json_to_toml(Value::parse(R"({"k":[true,2.5,"s"]})"));
  ASSERT_TRUE(object.has_value());
  EXPECT_TRUE((*object)->as_table()->is_inline());
  EXPECT_EQ(support::json::compact(toml_to_json(**object)), R"({"k":[true,2.5,"s"]})");
  // Strings TOML must escape are written so they read back the same.
  registry::ClientFile codex = file_of("codex");
  auto planned = edit_toml("", codex, launch::Launch{"/opt/a \"b\"\\c\t\x7f", {"é"}});
  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_EQ(planned->text,
            "[mcp_servers.lorimet]\ncommand = \"/opt/a \\\"b\\\"\\\\c\\t\\u007F\"\nargs = [\"é\", "
            "\"mcp\"]\n");
}

// registered_command reads back which program a client file's entry points at, without editing
// anything. For a string command it is that string, and for an array command it is the first item.
// A non-string command, no entry under the name, a container of the wrong type, text that does not
// parse, or no file all give nullopt.
TEST(ConfigEdit, RegisteredCommand) {
  const fs::path dir = lorimet_test::fresh_test_dir("config-registered");
  struct Case {
    std::string id;
    std::optional<std::string> text;
    std::optional<std::string> command;
  };
  // The opencode case ends with a line comment after the root, and the second cursor case starts
  // with a byte-order mark. Both still read, so reading accepts JSONC and skips the mark.
  const Case cases[] = {
      {"cursor", R"({"mcpServers": {"lorimet": {"command": "/old/lorimet"}}})", "/old/lorimet"},
      {"cursor", kBom + R"({"mcpServers": {"lorimet": {"command": "/b/lorimet"}}})", "/b/lorimet"},
      {"opencode", "{\"mcp\": {\"lorimet\": {\"command\": [\"/o/lorimet\", \"mcp\"]}}} // c",
       "/o/lorimet"},
      {"cursor", R"({"mcpServers": {"lorimet": {"command": 3}}})", std::nullopt},
      {"cursor", R"({"mcpServers": {"other": {"command": "/x"}}})", std::nullopt},
      {"cursor", R"({"mcpServers": []})", std::nullopt},
      {"cursor", "{", std::nullopt},
      {"cursor", std::nullopt, std::nullopt},
      {"codex", "[mcp_servers.lorimet]\ncommand = \"/t/lorimet\"\n", "/t/lorimet"},
      {"codex", "mcp_servers = { lorimet = { command = [\"/i/lorimet\"] } }\n", "/i/lorimet"},
      {"codex", "[mcp_servers.lorimet\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / "file";
    // Removed each round so that the no-file case really has no file.
    fs::remove(path);
    if (c.text) lorimet_test::spit(path, *c.text);
    // The case's text is streamed on failure so the failing case can be told apart.
    EXPECT_EQ(registered_command(file_of(c.id), path), c.command) << c.text.value_or("(none)");
  }
}

// An Edit is built from a path, the old text, the new text, the created flag and the change.
// diff() prints removed lines with "- " and added lines with "+ ", each behind six spaces, or a
// single "(no change)" line.
TEST(ConfigEdit, Diff) {
  Edit same{"p", "a\nb\n", "a\nb\n", false, Change::Unchanged};
  EXPECT_EQ(same.diff(), "      (no change)\n");
  // Only the changed middle line appears; the unchanged a and c are not printed as context.
  Edit one{"p", "a\nb\nc\n", "a\nB\nc\n", false, Change::Update};
  EXPECT_EQ(one.diff(), "      - b\n      + B\n");
  // Line-ending style and a missing final break do not count as differences, so "a\r\nb" against
  // "a\nb\nc\n" yields only the added c.
  Edit crlf{"p", "a\r\nb", "a\nb\nc\n", false, Change::Update};
  EXPECT_EQ(crlf.diff(), "      + c\n");
  // A created file has an empty old text, so every line of the new text shows as added.
  Edit created{"p", "", "{\n}\n", true, Change::Add};
  EXPECT_EQ(created.diff(), "      + {\n      + }\n");
}

}  // namespace
}  // namespace lorimet::clients::edit
