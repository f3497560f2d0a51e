#pragma once
// `lorimet init`: registering the MCP server with the clients of this machine; and
// `lorimet init --project`: the instruction block, hooks and the autopilot file of one
// repository. Both plan everything first, print the plans (with diffs in a dry run), carry out
// the ones that change something unless it is a dry run, and report in text or as one JSON
// document. A failed step does not stop the others; the failures together fail the command at
// the end.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/style/style.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

// `lorimet init` without --project. `scope` is the --scope text ("user" or "project", letter
// case ignored; anything else fails with "unknown scope `{}`" before anything else happens).
// Fails, after the report, when a step failed, when a client that was found is left without
// this Lorimet (skipped, or pointing elsewhere; the closing lines count them and say why), or
// when a client named with --client is not installed; also in a dry run, which would leave the
// same clients out.
[[nodiscard]]
// With --data-dir (`data_dir`) the clients run `mcp` with that option and the directory.
std::expected<void, std::string> run_init(support::stdout_lock::Locked& out,
                                          const style::Style& style, bool dry_run,
                                          const std::vector<std::string>& clients,
                                          std::string_view scope, bool json,
                                          const std::optional<std::string>& data_dir = std::nullopt);

struct ProjectOptions {
  std::vector<std::string> clients;  // --client, repeatable
  bool dry_run = false;
  bool all = false;        // every registry client, installed or not
  bool remove = false;     // take out what was written
  bool autopilot = false;  // the autopilot file and hooks as well (with remove: only those)
  std::optional<std::string> data_dir = std::nullopt;  // --data-dir: the hooks run with it
};

// `lorimet init --project`.
[[nodiscard]]
std::expected<void, std::string> run_init_project(support::stdout_lock::Locked& out,
                                                  const style::Style& style,
                                                  const ProjectOptions& options, bool json);

}  // namespace lorimet::run
