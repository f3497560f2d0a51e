#pragma once
// The records the compiled-in client registry (app/assets/clients.toml) is read into: one
// `Client` per MCP client program, with its command (`ClientCli`), its configuration file
// (`ClientFile`), its instruction files (`ClientInstructions`) and its hook settings
// (`ClientHooks`). Plain values, copied freely; nothing in them changes after decoding.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "app/launch/launch.hpp"
#include "app/registry/places.hpp"

namespace lorimet::registry {

// A configuration file's format. Jsonc allows comments and trailing commas and is edited as
// Json is.
enum class Format { Json, Jsonc, Toml };

// How a server's command is written in its entry: Split puts the program under `command` and
// its arguments under `args`; Array puts one list under `command`, the program first.
enum class CommandStyle { Split, Array };

namespace hooks {
// The dialect of a client's hook settings; there is one.
enum class Shape { ClaudeCode };

// The environment variable in which a client of this dialect hands its hooks the project's
// directory.
constexpr std::string_view project_dir_variable(Shape shape) {
  switch (shape) {
    case Shape::ClaudeCode:
      return "CLAUDE_PROJECT_DIR";
  }
  return {};
}
}  // namespace hooks

// One path or several. None only ever comes from an absent key; Many may be empty.
struct OneOrMany {
  std::variant<std::monostate, std::string, std::vector<std::string>> value;

  bool is_none() const { return value.index() == 0; }
  // The paths in order: none, the one, or the many.
  std::vector<std::string> list() const;

  bool operator==(const OneOrMany&) const = default;
};

// The client's own command for adding, checking and removing a server.
struct ClientCli {
  std::string binary;                              // looked up on PATH
  std::vector<std::string> add;                    // token templates ...
  std::optional<std::vector<std::string>> status;  // none: cannot answer; read the file
  std::optional<std::vector<std::string>> remove;  // none: a wrong registration stays
  // Flag tokens of each scope: none means the command cannot express that scope, an empty
  // list that it writes that scope without a flag.
  std::optional<std::vector<std::string>> scope_user;
  std::optional<std::vector<std::string>> scope_project;

  // `tmpl` with each element that is exactly "{name}" turned into `lorimet`, "{args}" into
  // the launch arguments then `mcp`, "{scope}" into the `scope` tokens (none drops out) and
  // "{command}" into the launch program's text; every other element copied as it stands, a
  // placeholder inside a longer element included. Never fails.
  static std::vector<std::string> expand(const std::vector<std::string>& tmpl,
                                         const std::vector<std::string>& scope,
                                         const launch::Launch& launch);
  // The flag tokens for `scope`, when the command can express it.
  const std::optional<std::vector<std::string>>& scope_tokens(Scope scope) const;

  bool operator==(const ClientCli&) const = default;
};

// Direct editing of the client's configuration file.
struct ClientFile {
  Format format = Format::Json;
  std::vector<std::string> server_map;     // keys from the root to the table of servers
  std::optional<std::string> stdio_type;   // the `type` a local server's entry carries
  CommandStyle command_style = CommandStyle::Split;
  std::optional<toml::table> extra;        // keys every entry carries (iterates in key order)
  std::string http_url_key;
  std::optional<std::string> user;         // path with variables
  std::optional<std::string> project;      // relative to the project root
  // Every other key of the table, kept as written, in ascending key order; the per-system
  // paths (user_linux, project_macos, ...) among them.
  toml::table other_keys;

  // The path for `scope` on `os`: the per-system key (`user_macos`, ...) when it holds a
  // string, else `user` or `project`; expanded with `vars`. None when neither is there.
  // Project paths stay relative.
  std::optional<std::string> path_for(Scope scope, Os os, const Vars& vars) const;
  // path_for on this machine with Vars::here(home).
  std::optional<std::string> path_here(Scope scope, std::string_view home) const;

  bool operator==(const ClientFile&) const = default;
};

// The project instruction files the client always reads.
struct ClientInstructions {
  std::vector<std::string> reads;  // relative to the repository root
  std::string docs;
  std::string verified;

  bool operator==(const ClientInstructions&) const = default;
};

// The client's hook mechanism.
struct ClientHooks {
  hooks::Shape format = hooks::Shape::ClaudeCode;
  std::string project_local;  // the settings file, relative to the repository root
  std::string docs;
  std::string verified;

  bool operator==(const ClientHooks&) const = default;
};

// A status command ready to run.
struct StatusCommand {
  std::string binary;                 // the registry's `binary`
  std::filesystem::path program;      // where PATH has it
  std::vector<std::string> args;      // the expanded `status` template

  bool operator==(const StatusCommand&) const = default;
};

// One MCP client program.
struct Client {
  std::string id;         // what `--client` and hook commands name it by
  std::string display;    // the name a person knows it by
  std::string docs;       // the documentation the entry was checked against
  std::string verified;   // "YYYY-MM-DD"
  std::optional<ClientCli> cli;
  std::optional<ClientFile> file;
  OneOrMany detect_dirs;  // spelled detect_dir or detect_dirs
  std::vector<std::string> mcp_names;  // names sent in MCP initialize; a trailing "*" is a prefix
  std::optional<ClientInstructions> instructions;
  std::optional<ClientHooks> hooks;
  std::optional<std::string> unverified;  // what could not be confirmed

  // The `status` template expanded (no scope tokens, an empty launch) with the `binary` found
  // on PATH; none without a `status` or when PATH has no such program.
  std::optional<StatusCommand> status_command() const;
  // The detection directories expanded with `vars` for this machine, in registry order.
  std::vector<std::string> detect_dirs_here(const Vars& vars) const;

  bool operator==(const Client&) const = default;
};

// The whole document.
struct Registry {
  std::vector<Client> client;
};

}  // namespace lorimet::registry
