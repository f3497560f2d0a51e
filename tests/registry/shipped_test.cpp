// The document that ships: it decodes, and every entry holds what the client tables say, typed
// here row by row and compared field by field, so a slip in the document (a missing flag, a
// present-but-empty scope list read as absent, a path for the wrong system) shows by client
// and field.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/registry/registry.hpp"

namespace lorimet::registry {
namespace {

using Words = std::vector<std::string>;

// Tokens written with blanks between them; "—" is an absent list, "" a present empty one.
std::optional<Words> tokens(const std::string& text) {
  // The dash is the only text that yields an absent list, so the rows can tell a command the
  // document leaves out from one it gives with no words.
  if (text == "—") return std::nullopt;
  Words out;
  std::istringstream in(text);
  // Reading with operator>> treats any run of whitespace as one separator and drops blanks at
  // either end, so "mcp get {name}" gives three words and "" gives a present, empty vector rather
  // than one empty word.
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Each command is kept as one blank-separated string that tokens() splits at compare time. In
// status, remove and the scope fields, "—" expects the document to omit the command and "" expects
// a present list with no flags.
struct CliRow {
  std::string binary, add, status, remove, scope_user, scope_project;
};

// The expected file section of one entry. user and project are none where the document has no such
// path. per_system maps each extra path key to its path; it is compared as a std::map, so the
// order the document writes them in does not matter.
struct FileRow {
  Format format;
  std::string server_map;
  std::optional<std::string> stdio_type;
  CommandStyle style;
  bool copilot_extra;  // extra = { tools = ["*"] }
  std::string http_url_key;
  std::optional<std::string> user, project;
  std::map<std::string, std::string> per_system;  // user_linux, user_macos, ...
};

// One client's expected entry. When one_dir is true, detect must hold exactly one path, which
// expect_entry asserts. reads and reads_verified are checked against the instructions section, and
// hooks says whether a hooks section must exist. unverified is the expected note text, or none
// when the document should carry no note.
struct Row {
  std::string id, display;
  bool one_dir;  // written as detect_dir
  Words detect;
  Words mcp_names;
  std::string verified;
  std::optional<CliRow> cli;
  FileRow file;
  Words reads;
  std::string reads_verified;
  bool hooks;
  std::optional<std::string> unverified;
};

// kGlobal is the storage tail shared by one client's per-system paths. It is appended to each
// system root ("$XDG_CONFIG_HOME", "$APPDATA", and so on), so its detect directories and its
// per_system file paths are spelled from the same pieces and cannot drift apart.
const std::string kGlobal = "/Code/User/globalStorage/saoudrizwan.claude-dev";
const std::string kClineFile = kGlobal + "/settings/cline_mcp_settings.json";

std::vector<Row> expected_rows() {
  // none is a short name for std::nullopt, used in the rows for optional fields the document
  // leaves out.
  const auto none = std::nullopt;
  // The rows are aggregate-initialised in member order. Row runs id, display, one_dir, detect,
  // mcp_names, verified, cli, file, reads, reads_verified, hooks, unverified; FileRow runs format,
  // server_map, stdio_type, style, copilot_extra, http_url_key, user, project, per_system. Their
  // order must match the document's entries, because the load test compares by index and the ids
  // test compares the id sequence. Only the first row expects hooks, and only one row sets
  // copilot_extra.
  return {
      {"claude-code", "Claude Code", true, {"$HOME/.claude"}, {"claude-code"}, "2026-09-20",
       CliRow{"claude", "mcp add {scope} {name} -- {command} {args}", "mcp get {name}",
              "mcp remove {name} {scope}", "--scope user", "--scope project"},
       {Format::Json, "mcpServers", "stdio", CommandStyle::Split, false, "url", none, ".mcp.json", {}},
       {"CLAUDE.md"}, "2026-09-21", true, none},
      {"cursor", "Cursor", true, {"$HOME/.cursor"}, {}, "2026-09-22", none,
       {Format::Json, "mcpServers", none, CommandStyle::Split, false, "url",
        "$HOME/.cursor/mcp.json", ".cursor/mcp.json", {}},
       {"AGENTS.md"}, "2026-09-22", false,
       "the name it sends in MCP initialize: seen as `cursor-vscode` in third-party logs, never in "
       "its documentation or a build Lorimet could read; its Windows user path, which the "
       "documentation gives only as `~/.cursor/mcp.json`"},
      {"codex", "Codex CLI", true, {"$HOME/.codex"}, {"codex-mcp-client"}, "2026-09-20",
       CliRow{"codex", "mcp add {name} -- {command} {args}", "mcp list", "mcp remove {name}", "",
              "—"},
       {Format::Toml, "mcp_servers", none, CommandStyle::Split, false, "url",
        "$HOME/.codex/config.toml", ".codex/config.toml", {}},
       {"AGENTS.md"}, "2026-09-21", false, none},
      {"gemini-cli", "Gemini CLI", true, {"$HOME/.gemini"}, {"gemini-cli-mcp-client"},
       "2026-09-20",
       CliRow{"gemini", "mcp add {scope} {name} {command} {args}", "mcp list",
              "mcp remove {scope} {name}", "-s user", "-s project"},
       {Format::Json, "mcpServers", none, CommandStyle::Split, false, "httpUrl",
        "$HOME/.gemini/settings.json", ".gemini/settings.json", {}},
       {"GEMINI.md"}, "2026-09-21", false, none},
      {"grok", "Grok Build", true, {"$HOME/.grok"}, {"grok-shell-*"}, "2026-09-20",
       CliRow{"grok", "mcp add {scope} {name} -- {command} {args}", "mcp list",
              "mcp remove {name}", "", "--scope project"},
       {Format::Toml, "mcp_servers", none, CommandStyle::Split, false, "url",
        "$HOME/.grok/config.toml", ".grok/config.toml", {}},
       {"AGENTS.md", "CLAUDE.md"}, "2026-09-21", false, none},
      {"cline", "Cline", false,
       {"$HOME/.cline", "$XDG_CONFIG_HOME" + kGlobal,
        "$HOME/Library/Application Support" + kGlobal, "$APPDATA" + kGlobal},
       {"Cline", "@cline/core"}, "2026-09-22",
       CliRow{"cline", "mcp add {name} --yes -- {command} {args}", "—", "mcp remove {name}", "",
              "—"},
       {Format::Json, "mcpServers", none, CommandStyle::Split, false, "url",
        "$XDG_CONFIG_HOME" + kClineFile, none,
        {{"user_linux", "$XDG_CONFIG_HOME" + kClineFile},
         {"user_macos", "$HOME/Library/Application Support" + kClineFile},
         {"user_windows", "$APPDATA" + kClineFile}}},
       {"AGENTS.md"}, "2026-09-22", false,
       "whether its CLI can list servers outside its interactive wizard, so a registration made by "
       "the `cline` command is confirmed by reading its file; whether the extension reads a "
       "project's `.cline/mcp.json`, so Lorimet does not write one"},
      {"opencode", "OpenCode", false, {"$XDG_CONFIG_HOME/opencode", "$XDG_DATA_HOME/opencode"},
       {"opencode"}, "2026-09-22",
       CliRow{"opencode", "mcp add {name} -- {command} {args}", "mcp list", "—", "", "—"},
       {Format::Jsonc, "mcp", "local", CommandStyle::Array, false, "url",
        "$XDG_CONFIG_HOME/opencode/opencode.json", "opencode.json", {}},
       {"AGENTS.md"}, "2026-09-22", false,
       "how to remove a server: its command has no `remove`, so a registration pointing at another "
       "Lorimet is corrected by editing the file"},
      {"qwen-code", "Qwen Code", true, {"$HOME/.qwen"}, {"qwen-*"}, "2026-09-22",
       CliRow{"qwen", "mcp add {scope} {name} {command} {args}", "mcp list",
              "mcp remove {scope} {name}", "-s user", "-s project"},
       {Format::Json, "mcpServers", none, CommandStyle::Split, false, "httpUrl",
        "$HOME/.qwen/settings.json", ".qwen/settings.json", {}},
       {"QWEN.md", "AGENTS.md"}, "2026-09-22", false, none},
      {"kiro", "Kiro", true, {"$HOME/.kiro"}, {}, "2026-09-22", none,
       {Format::Json, "mcpServers", none, CommandStyle::Split, false, "url",
        "$HOME/.kiro/settings/mcp.json", ".kiro/settings/mcp.json", {}},
       {"AGENTS.md"}, "2026-09-22", false,
       "the name it sends in MCP initialize (closed source); its Windows user path, which the "
       "documentation gives only as `~/.kiro/settings/mcp.json`; `kiro-cli mcp add` takes the "
       "command as one quoted string with no documented way to pass arguments, so Lorimet edits "
       "the file instead"},
      {"copilot-cli", "GitHub Copilot CLI", true, {"$HOME/.copilot"}, {"copilot-cli"},
       "2026-09-22",
       CliRow{"copilot", "mcp add {name} -- {command} {args}", "mcp get {name}",
              "mcp remove {name}", "", "—"},
       {Format::Json, "mcpServers", "local", CommandStyle::Split, true, "url",
        "$HOME/.copilot/mcp-config.json", ".github/mcp.json", {}},
       {".github/copilot-instructions.md", "AGENTS.md", "CLAUDE.md"}, "2026-09-22", false,
       "the name it sends in MCP initialize is taken from logs in the vendor's issue tracker, not "
       "from its source; its Windows user path, which the documentation gives only as "
       "`~/.copilot`"},
      {"devin", "Devin CLI", false, {"$XDG_CONFIG_HOME/devin", "$APPDATA/devin"}, {},
       "2026-09-22",
       CliRow{"devin", "mcp add {scope} {name} -- {command} {args}", "mcp get {name}",
              "mcp remove {scope} {name}", "-s user", "-s project"},
       {Format::Json, "mcpServers", none, CommandStyle::Split, false, "url",
        "$XDG_CONFIG_HOME/devin/mcp_config.json", ".devin/mcp_config.json",
        {{"user_windows", "$APPDATA/devin/mcp_config.json"}}},
       {"AGENTS.md", "CLAUDE.md"}, "2026-09-22", false,
       "the name it sends in MCP initialize (no public source); its macOS user path, which the "
       "documentation gives as `~/.config/devin`, with one page mentioning "
       "`~/Library/Application Support/devin`"},
      {"windsurf", "Windsurf", true, {"$HOME/.codeium/windsurf"}, {}, "2026-09-22", none,
       {Format::Json, "mcpServers", none, CommandStyle::Split, false, "serverUrl",
        "$HOME/.codeium/windsurf/mcp_config.json", none, {}},
       {"AGENTS.md"}, "2026-09-22", false,
       "the name it sends in MCP initialize (closed source); which of "
       "`~/.codeium/windsurf/mcp_config.json` and `~/.config/devin/mcp_config.json` a given build "
       "reads, while the editor is renamed Devin Desktop and its documentation moves"},
      {"zed", "Zed", false,
       {"$XDG_DATA_HOME/zed", "$HOME/Library/Application Support/Zed", "$LOCALAPPDATA/Zed",
        "$XDG_CONFIG_HOME/zed"},
       {"Zed"}, "2026-09-22", none,
       {Format::Jsonc, "context_servers", none, CommandStyle::Split, false, "url",
        "$XDG_CONFIG_HOME/zed/settings.json", ".zed/settings.json",
        {{"user_macos", "$HOME/.config/zed/settings.json"},
         {"user_windows", "$APPDATA/Zed/settings.json"}}},
       {"AGENTS.md"}, "2026-09-22", false, none},
      {"vscode", "Visual Studio Code", false,
       {"$XDG_CONFIG_HOME/Code", "$HOME/Library/Application Support/Code", "$APPDATA/Code"}, {},
       "2026-09-22", none,
       {Format::Jsonc, "servers", "stdio", CommandStyle::Split, false, "url",
        "$XDG_CONFIG_HOME/Code/User/mcp.json", ".vscode/mcp.json",
        {{"user_macos", "$HOME/Library/Application Support/Code/User/mcp.json"},
         {"user_windows", "$APPDATA/Code/User/mcp.json"}}},
       {".github/copilot-instructions.md", "AGENTS.md", "CLAUDE.md"}, "2026-09-22", false,
       "the name it sends in MCP initialize: its source uses the product's long name, which is not "
       "published for the Microsoft build; `code --add-mcp` exists but cannot list or remove a "
       "server, so Lorimet writes the file it would write"},
      {"factory-droid", "Factory Droid", true, {"$HOME/.factory"}, {"factory-cli"}, "2026-09-22",
       none,
       {Format::Json, "mcpServers", "stdio", CommandStyle::Split, false, "url",
        "$HOME/.factory/mcp.json", ".factory/mcp.json", {}},
       {"AGENTS.md", "CLAUDE.md"}, "2026-09-22", false,
       "`droid mcp add` takes the command and its arguments as one quoted string, so Lorimet "
       "writes the file rather than guess at the quoting"},
      {"openhands", "OpenHands", true, {"$HOME/.openhands"}, {}, "2026-09-22",
       CliRow{"openhands", "mcp add {name} --transport stdio {command} -- {args}",
              "mcp get {name}", "mcp remove {name}", "", "—"},
       {Format::Json, "mcpServers", none, CommandStyle::Split, false, "url",
        "$HOME/.openhands/mcp.json", none, {}},
       {"AGENTS.md", "CLAUDE.md"}, "2026-09-22", false,
       "the name it sends in MCP initialize is the SDK's default `mcp`, so its writes cannot be "
       "told from another such client's; on Windows it runs under WSL only, so its paths are WSL "
       "paths"},
  };
}

// Compares one decoded Client with its row. SCOPED_TRACE tags every failure with the row's id, so
// a slip shows by client and field. An ASSERT here returns only from this helper: a structural
// mismatch, such as a missing cli section, skips the dereferences that depend on it, while the
// caller's loop still checks the remaining rows.
void expect_entry(const Row& row, const Client& c) {
  SCOPED_TRACE(row.id);
  EXPECT_EQ(c.id, row.id);
  EXPECT_EQ(c.display, row.display);
  // Only the scheme of the documentation link is checked, not the link itself.
  EXPECT_TRUE(c.docs.starts_with("https://")) << c.docs;
  EXPECT_EQ(c.verified, row.verified);
  if (row.one_dir) {
    // The expected value is built from the single string when one_dir is set and from the whole
    // vector otherwise, so the document's single-directory form and its list form are told apart.
    // An entry written the other way fails here even if its paths match.
    ASSERT_EQ(row.detect.size(), 1u);
    EXPECT_EQ(c.detect_dirs, OneOrMany{row.detect.front()});
  } else {
    EXPECT_EQ(c.detect_dirs, OneOrMany{row.detect});
  }
  EXPECT_EQ(c.mcp_names, row.mcp_names);
  EXPECT_EQ(c.unverified, row.unverified);

  // Presence must match before c.cli is dereferenced, so an unexpected or missing cli section
  // stops this entry here rather than reading an empty optional.
  ASSERT_EQ(c.cli.has_value(), row.cli.has_value());
  if (row.cli) {
    EXPECT_EQ(c.cli->binary, row.cli->binary);
    // Every row gives add as text, so dereferencing tokens() always has a value. The other
    // commands are compared as optionals: "—" expects the key to be absent, while "" (as in
    // several scope_user cells) expects a present, empty list, which catches an empty list decoded
    // as absent.
    EXPECT_EQ(c.cli->add, *tokens(row.cli->add));
    EXPECT_EQ(c.cli->status, tokens(row.cli->status));
    EXPECT_EQ(c.cli->remove, tokens(row.cli->remove));
    EXPECT_EQ(c.cli->scope_user, tokens(row.cli->scope_user));
    EXPECT_EQ(c.cli->scope_project, tokens(row.cli->scope_project));
  }

  // Every row expects a file section, so its absence is asserted rather than modelled in FileRow.
  ASSERT_TRUE(c.file.has_value());
  const ClientFile& f = *c.file;
  EXPECT_EQ(f.format, row.file.format);
  // server_map decodes as a list of keys. Each row names a single key, so it is compared with a
  // one-word list.
  EXPECT_EQ(f.server_map, Words{row.file.server_map});
  EXPECT_EQ(f.stdio_type, row.file.stdio_type);
  EXPECT_EQ(f.command_style, row.file.style);
  // With copilot_extra set, extra must equal exactly the table tools = ["*"]. Every other row must
  // have no extra at all, so a stray table also fails.
  if (row.file.copilot_extra) {
    ASSERT_TRUE(f.extra.has_value());
    EXPECT_EQ(*f.extra, (toml::table{{"tools", toml::array{"*"}}}));
  } else {
    EXPECT_FALSE(f.extra.has_value());
  }
  EXPECT_EQ(f.http_url_key, row.file.http_url_key);
  EXPECT_EQ(f.user, row.file.user);
  EXPECT_EQ(f.project, row.file.project);
  // The decoded other_keys are flattened into a name-to-text map. A value that is not a string
  // becomes "(not a string)", which matches no expected path and so shows in the failure. The map
  // comparison catches both missing and surplus per-system keys.
  std::map<std::string, std::string> other;
  for (const auto& [key, value] : f.other_keys) {
    other[std::string(key.str())] = value.value_or(std::string("(not a string)"));
  }
  EXPECT_EQ(other, row.file.per_system);

  // Every row expects an instructions section. reads is compared as an ordered vector, so the
  // order in which the document lists instruction files matters.
  ASSERT_TRUE(c.instructions.has_value());
  EXPECT_EQ(c.instructions->reads, row.reads);
  EXPECT_EQ(c.instructions->verified, row.reads_verified);
  EXPECT_TRUE(c.instructions->docs.starts_with("https://")) << c.instructions->docs;

  // Presence must equal the row's flag. Every hooks section that exists is checked against the
  // same fixed shape, project-local path and verified stamp, so these are not carried per row.
  ASSERT_EQ(c.hooks.has_value(), row.hooks);
  if (row.hooks) {
    EXPECT_EQ(c.hooks->format, hooks::Shape::ClaudeCode);
    EXPECT_EQ(c.hooks->project_local, ".claude/settings.local.json");
    EXPECT_EQ(c.hooks->verified, "2026-09-22");
    EXPECT_TRUE(c.hooks->docs.starts_with("https://")) << c.hooks->docs;
  }
}

// The size check comes before the indexed loop, so the loop never reads past either vector.
// load()'s error text is streamed into the failure when decoding fails.
TEST(ShippedRegistry, HoldsTheSixteenClientsAsTabled) {
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const std::vector<Row> rows = expected_rows();
  ASSERT_EQ(loaded->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) expect_entry(rows[i], (*loaded)[i]);
}

// cached() and all() must both equal a fresh load(), and ids() must list the ids in row order.
// find() matches ids exactly: a known id in lower case is found, the same text with a capital is
// not, and the empty id finds nothing.
TEST(ShippedRegistry, TheProcessWideCopyIsTheShippedOne) {
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(cached(), *loaded);
  EXPECT_EQ(all(), *loaded);
  Words expected_ids;
  for (const Row& row : expected_rows()) expected_ids.push_back(row.id);
  EXPECT_EQ(ids(), expected_ids);
  ASSERT_TRUE(find("zed").has_value());
  EXPECT_EQ(find("zed")->display, "Zed");
  EXPECT_FALSE(find("Zed").has_value());
  EXPECT_FALSE(find("").has_value());
}

}  // namespace
}  // namespace lorimet::registry
