// The client's own commands: template expansion and the status command.
#include <array>

#include "app/launch/path_search.hpp"
#include "app/registry/records.hpp"

namespace lorimet::registry {

namespace {
constexpr std::string_view kServerName = "lorimet";
constexpr std::array<std::string_view, 1> kMcp{"mcp"};
}  // namespace

// Each template token is replaced whole or copied as is, so "x{name}" stays literal; for example
// ["add","{name}","{args}"] with launch args ["--v"] gives ["add","lorimet","--v","mcp"].
std::vector<std::string> ClientCli::expand(const std::vector<std::string>& tmpl,
                                           const std::vector<std::string>& scope,
                                           const launch::Launch& launch) {
  std::vector<std::string> out;
  // Only a capacity hint: "{name}" and "{command}" add one string each, and other tokens are
  // copied one for one.
  out.reserve(tmpl.size() + scope.size() + launch.args.size());
  for (const std::string& token : tmpl) {
    if (token == "{name}") {
      out.emplace_back(kServerName);
    } else if (token == "{args}") {
      launch::append_words(out, launch.args);
      launch::append_words(out, kMcp);
    } else if (token == "{scope}") {
      launch::append_words(out, scope);
    } else if (token == "{command}") {
      out.push_back(launch.program_text());
    } else {
      out.push_back(token);
    }
  }
  return out;
}

const std::optional<std::vector<std::string>>& ClientCli::scope_tokens(Scope scope) const {
  // Any scope other than User picks the project tokens; nullopt when the record sets none.
  return scope == Scope::User ? scope_user : scope_project;
}

std::optional<StatusCommand> Client::status_command() const {
  // No status command unless the client has a cli record with a status template.
  if (!cli || !cli->status) return std::nullopt;
  // A binary that launch::which cannot find yields no command.
  std::optional<std::filesystem::path> program = launch::which(cli->binary);
  if (!program) return std::nullopt;
  // The status template is expanded with no scope tokens and a default-constructed Launch.
  return StatusCommand{cli->binary, std::move(*program),
                       ClientCli::expand(*cli->status, {}, launch::Launch{})};
}

}  // namespace lorimet::registry
