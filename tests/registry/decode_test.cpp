// Decoding registry documents: which shapes are read and what each absent key stands for, and
// for each fault the exact text and position. Small documents, one row per edge case.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/registry/registry.hpp"

namespace lorimet::registry {
namespace {

using Words = std::vector<std::string>;

// The four required keys of an entry, lines 2-5 after its [[client]] header.
const std::string kEntry =
    "[[client]]\n"
    "id = \"a\"\n"
    "display = \"A\"\n"
    "docs = \"https://a.example/docs\"\n"
    "verified = \"2026-09-20\"\n";

const std::string kFile =
    "[client.file]\n"
    "format = \"json\"\n"
    "server_map = [\"mcpServers\"]\n"
    "http_url_key = \"url\"\n";

// Removes the first occurrence of `line`. The line must be present: if `find` returns npos,
// `erase` throws `std::out_of_range`.
std::string without(const std::string& text, const std::string& line) {
  std::string out = text;
  out.erase(out.find(line), line.size());
  return out;
}

// One table row. `error` holds only the text after the fixed prefix that the test adds. `check`
// runs on the decoded list, and only when `error` is empty and a check was given.
struct Case {
  std::string name;
  std::string document;
  std::string error;  // empty: decodes, and `check` holds
  std::function<void(const std::vector<Client>&)> check = {};
};

std::vector<Case> cases() {
  return {
      {"no client key", "title = \"x\"\n", "missing field `client` at line 1 column 1"},
      {"an empty list", "client = []\n", "",
       [](const auto& list) { EXPECT_TRUE(list.empty()); }},
      {"client not a list", "client = 5\n",
       "invalid type: integer `5`, expected a sequence at line 1 column 10"},
      {"an element not a table", "client = [\"a\"]\n",
       "invalid type: string \"a\", expected struct Client at line 1 column 11"},
      {"an element that is a date", "client = [2026-09-20]\n",
       "missing field `id` at line 1 column 11"},
      {"id missing", without(kEntry, "id = \"a\"\n"), "missing field `id` at line 1 column 1"},
      {"display missing", without(kEntry, "display = \"A\"\n"),
       "missing field `display` at line 1 column 1"},
      {"docs missing", without(kEntry, "docs = \"https://a.example/docs\"\n"),
       "missing field `docs` at line 1 column 1"},
      {"verified missing", without(kEntry, "verified = \"2026-09-20\"\n"),
       "missing field `verified` at line 1 column 1"},
      {"a fault in a later entry fails the whole document",
       kEntry + without(kEntry, "id = \"a\"\n"), "missing field `id` at line 6 column 1"},
      {"only the four required keys", kEntry, "",
       [](const auto& list) {
         // Stops this check before `list[0]` is read from an empty list.
         ASSERT_EQ(list.size(), 1u);
         const Client& c = list[0];
         EXPECT_EQ(c.id, "a");
         EXPECT_EQ(c.display, "A");
         EXPECT_EQ(c.docs, "https://a.example/docs");
         EXPECT_EQ(c.verified, "2026-09-20");
         // With only the required keys, every optional section is absent and `mcp_names` is an
         // empty list.
         EXPECT_FALSE(c.cli || c.file || c.instructions || c.hooks || c.unverified);
         EXPECT_TRUE(c.mcp_names.empty());
         EXPECT_TRUE(c.detect_dirs.is_none());
         // An absent `detect_dirs` expands to no paths for any home.
         EXPECT_TRUE(c.detect_dirs_here(Vars::for_home("/h", Os::Linux)).empty());
       }},
      // Faults are met in the order the document writes its keys (verified before docs here,
      // where key order would meet docs first).
      {"the first fault in document order",
       "[[client]]\nid = \"a\"\ndisplay = \"A\"\nverified = 5\ndocs = 6\n",
       "invalid type: integer `5`, expected a string at line 4 column 12"},
      {"a bare date for a text", without(kEntry, "verified = \"2026-09-20\"\n") + "verified = 2026-09-20\n",
       "invalid type: a date or time, expected a string at line 5 column 12"},
      {"detect_dir with a string", kEntry + "detect_dir = \"$HOME/.a\"\n", "",
       [](const auto& list) {
         // The string form is stored as a single string, yet expanding it gives a one-element list
         // with `$HOME` replaced by "/h".
         EXPECT_EQ(list[0].detect_dirs, OneOrMany{std::string("$HOME/.a")});
         EXPECT_EQ(list[0].detect_dirs_here(Vars::for_home("/h", Os::Linux)), Words{"/h/.a"});
       }},
      {"detect_dir with a list", kEntry + "detect_dir = [\"$HOME/.a\", \"$HOME/.b\"]\n", "",
       [](const auto& list) {
         // The list form keeps its elements in the order the document writes them.
         EXPECT_EQ(list[0].detect_dirs, (OneOrMany{Words{"$HOME/.a", "$HOME/.b"}}));
       }},
      {"detect_dirs with a one-element list reads to the same paths",
       kEntry + "detect_dirs = [\"$HOME/.a\"]\n", "",
       [](const auto& list) {
         // The plural key with a one-element list is stored as a list, not as a string, but it
         // expands to the same paths as the singular key with a string.
         EXPECT_EQ(list[0].detect_dirs, OneOrMany{Words{"$HOME/.a"}});
         EXPECT_EQ(list[0].detect_dirs_here(Vars::for_home("/h", Os::Linux)), Words{"/h/.a"});
       }},
      {"detect_dirs with a string", kEntry + "detect_dirs = \"$HOME/.a\"\n", "",
       [](const auto& list) { EXPECT_EQ(list[0].detect_dirs, OneOrMany{std::string("$HOME/.a")}); }},
      {"detect_dirs with an empty list", kEntry + "detect_dirs = []\n", "",
       [](const auto& list) {
         // An empty list is told apart from an absent key: it is not none, it is just empty.
         EXPECT_FALSE(list[0].detect_dirs.is_none());
         EXPECT_TRUE(list[0].detect_dirs.list().empty());
       }},
      {"both spellings", kEntry + "detect_dir = \"$HOME/.a\"\ndetect_dirs = [\"$HOME/.b\"]\n",
       "duplicate field `detect_dirs` at line 7 column 15"},
      {"both spellings, the other way round",
       kEntry + "detect_dirs = [\"$HOME/.b\"]\ndetect_dir = \"$HOME/.a\"\n",
       "duplicate field `detect_dirs` at line 7 column 14"},
      {"detect_dirs a number", kEntry + "detect_dirs = 5\n",
       "data did not match any variant of untagged enum OneOrMany at line 6 column 15"},
      {"detect_dirs a list holding a number", kEntry + "detect_dirs = [\"a\", 5]\n",
       "data did not match any variant of untagged enum OneOrMany at line 6 column 15"},
      {"mcp_names a string", kEntry + "mcp_names = \"a\"\n",
       "invalid type: string \"a\", expected a sequence at line 6 column 13"},
      {"mcp_names a list holding a number", kEntry + "mcp_names = [\"a\", 2]\n",
       "invalid type: integer `2`, expected a string at line 6 column 19"},
      {"mcp_names empty", kEntry + "mcp_names = []\n", "",
       [](const auto& list) { EXPECT_TRUE(list[0].mcp_names.empty()); }},
      {"unknown keys at every level",
       "schema = 3\n[extra_table]\nx = 1\n" + kEntry + "colour = [1, {a = 2}]\n" +
           "[client.cli]\nbinary = \"a\"\nadd = [\"mcp\"]\nwhen = 2026-09-20\n" +
           "[client.instructions]\nreads = []\ndocs = \"d\"\nverified = \"v\"\nalso = true\n" +
           "[client.hooks]\nformat = \"claude-code\"\nproject_local = \"p\"\ndocs = \"d\"\n"
           "verified = \"v\"\nspare = 1\n[client.nested.deeper]\ny = 2\n",
       "",
       [](const auto& list) {
         // Unknown keys are ignored at every level: at the top, in an entry, inside known
         // sub-tables and in an unknown nested table. The known keys around them are still read.
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].cli->binary, "a");
         EXPECT_TRUE(list[0].instructions->reads.empty());
         EXPECT_EQ(list[0].hooks->project_local, "p");
       }},
      {"scope_user empty, the other optional lists absent",
       kEntry + "[client.cli]\nbinary = \"a\"\nadd = [\"mcp\", \"add\"]\nscope_user = []\n", "",
       [](const auto& list) {
         // `scope_user = []` is present but empty, while `scope_project` is absent.
         const ClientCli& cli = *list[0].cli;
         EXPECT_EQ(cli.scope_user, Words{});
         EXPECT_EQ(cli.scope_project, std::nullopt);
         EXPECT_EQ(cli.status, std::nullopt);
         EXPECT_EQ(cli.remove, std::nullopt);
         // `scope_tokens` reflects that difference: an empty list for User, nullopt for Project.
         EXPECT_EQ(cli.scope_tokens(Scope::User), Words{});
         EXPECT_EQ(cli.scope_tokens(Scope::Project), std::nullopt);
       }},
      {"cli without add", kEntry + "[client.cli]\nbinary = \"a\"\n",
       "missing field `add` at line 6 column 1"},
      {"cli add a string", kEntry + "[client.cli]\nbinary = \"a\"\nadd = \"mcp add\"\n",
       "invalid type: string \"mcp add\", expected a sequence at line 8 column 7"},
      {"cli a string", kEntry + "cli = \"claude\"\n",
       "invalid type: string \"claude\", expected struct ClientCli at line 6 column 7"},
      {"cli a date", kEntry + "cli = 2026-09-20\n", "missing field `binary` at line 6 column 7"},
      {"file a date", kEntry + "file = 2026-09-20T10:00:00Z\n",
       "missing field `format` at line 6 column 8"},
      {"instructions a date", kEntry + "instructions = 10:00:00\n",
       "missing field `reads` at line 6 column 16"},
      {"file a number", kEntry + "file = 1\n",
       "invalid type: integer `1`, expected struct ClientFile at line 6 column 8"},
      {"file defaults", kEntry + kFile, "",
       [](const auto& list) {
         // When only the three required file keys are given, `command_style` defaults to Split,
         // every optional field is absent and `other_keys` is empty.
         const ClientFile& f = *list[0].file;
         EXPECT_EQ(f.format, Format::Json);
         EXPECT_EQ(f.server_map, Words{"mcpServers"});
         EXPECT_EQ(f.command_style, CommandStyle::Split);
         EXPECT_FALSE(f.stdio_type || f.extra || f.user || f.project);
         EXPECT_TRUE(f.other_keys.empty());
       }},
      {"format spelt in capitals", kEntry + "[client.file]\nformat = \"JSON\"\n",
       "unknown variant `JSON`, expected one of `json`, `jsonc`, `toml` at line 7 column 10"},
      {"format a number", kEntry + "[client.file]\nformat = 1\n",
       "invalid type: integer `1`, expected enum Format at line 7 column 10"},
      {"command_style unknown", kEntry + kFile + "command_style = \"Array\"\n",
       "unknown variant `Array`, expected `split` or `array` at line 10 column 17"},
      {"command_style array", kEntry + kFile + "command_style = \"array\"\n", "",
       [](const auto& list) { EXPECT_EQ(list[0].file->command_style, CommandStyle::Array); }},
      {"http_url_key missing", without(kEntry + kFile, "http_url_key = \"url\"\n"),
       "missing field `http_url_key` at line 6 column 1"},
      {"server_map missing", without(kEntry + kFile, "server_map = [\"mcpServers\"]\n"),
       "missing field `server_map` at line 6 column 1"},
      {"extra not a table", kEntry + kFile + "extra = [1]\n",
       "invalid type: sequence, expected a map at line 10 column 9"},
      {"extra keeps any value in key order", kEntry + kFile + "extra = { z = 1, a = [\"*\"] }\n",
       "",
       [](const auto& list) {
         // `extra` is kept as a raw TOML table. Iterating it yields "a" before "z" even though the
         // document writes "z" first.
         const toml::table& extra = *list[0].file->extra;
         std::vector<std::string> keys;
         for (const auto& [k, v] : extra) keys.emplace_back(k.str());
         EXPECT_EQ(keys, (Words{"a", "z"}));
         EXPECT_EQ(extra["z"].value<int64_t>(), 1);
       }},
      {"other keys of the file table are kept, only per-system strings are read",
       kEntry + kFile +
           "user = \"$HOME/.a/u.json\"\nproject = \".a/p.json\"\n"
           "user_macos = \"$HOME/Library/a/u.json\"\nuser_windows = 5\nprojet = \".b/p.json\"\n",
       "",
       [](const auto& list) {
         // Keys the file table does not name go to `other_keys` in sorted order. That includes the
         // misspelt "projet" and the non-string `user_windows`.
         const ClientFile& f = *list[0].file;
         std::vector<std::string> keys;
         for (const auto& [k, v] : f.other_keys) keys.emplace_back(k.str());
         EXPECT_EQ(keys, (Words{"projet", "user_macos", "user_windows"}));
         EXPECT_EQ(f.other_keys["user_windows"].value<int64_t>(), 5);
         const Vars mac = Vars::for_home("/Users/a", Os::Macos);
         const Vars win = Vars::for_home("C:\\Users\\a", Os::Windows);
         const Vars lin = Vars::for_home("/home/a", Os::Linux);
         // On macOS the `user_macos` string replaces `user`, with `$HOME` expanded.
         EXPECT_EQ(f.path_for(Scope::User, Os::Macos, mac), "/Users/a/Library/a/u.json");
         // `user_windows` is not a string, so Windows falls back to the plain `user` path, with
         // the separators turned to backslashes.
         EXPECT_EQ(f.path_for(Scope::User, Os::Windows, win), "C:\\Users\\a\\.a\\u.json");
         EXPECT_EQ(f.path_for(Scope::User, Os::Linux, lin), "/home/a/.a/u.json");
         // A project path stays relative. On Windows only its separators change.
         EXPECT_EQ(f.path_for(Scope::Project, Os::Linux, lin), ".a/p.json");
         EXPECT_EQ(f.path_for(Scope::Project, Os::Windows, win), ".a\\p.json");
       }},
      {"hooks of another format",
       kEntry + "[client.hooks]\nformat = \"codex\"\nproject_local = \"p\"\ndocs = \"d\"\n"
                "verified = \"v\"\n",
       "unknown variant `codex`, expected `claude-code` at line 7 column 10"},
      {"hooks without verified",
       kEntry + "[client.hooks]\nformat = \"claude-code\"\nproject_local = \"p\"\ndocs = \"d\"\n",
       "missing field `verified` at line 6 column 1"},
      {"instructions reads a string",
       kEntry + "[client.instructions]\nreads = \"AGENTS.md\"\ndocs = \"d\"\nverified = \"v\"\n",
       "invalid type: string \"AGENTS.md\", expected a sequence at line 7 column 9"},
      {"unverified a list", kEntry + "unverified = [\"a\"]\n",
       "invalid type: sequence, expected a string at line 6 column 14"},
  };
}

// Each row must either decode and pass its check, or fail with the fixed prefix followed by
// exactly the row's error text. `SCOPED_TRACE` names the row, including for failures raised inside
// the check lambdas.
TEST(RegistryDecoding, ShapesDefaultsAndFaults) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto loaded = load(c.document);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      if (c.check) c.check(*loaded);
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.document;
      EXPECT_EQ(loaded.error(), "the compiled-in client registry is malformed: " + c.error);
    }
  }
}

// A document that is not TOML fails with the TOML reader's own text and its position.
TEST(RegistryDecoding, TextThatIsNotToml) {
  auto loaded = load("[[client]]\nid = \"a\"\nid = \"b\"\n");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            "the compiled-in client registry is malformed: Error while parsing key-value pair: "
            "cannot redefine existing string 'id' at line 3 column 6");
}

}  // namespace
}  // namespace lorimet::registry
