#pragma once
// `lorimet autopilot status|on|off|rules|check`: a person's handle on autopilot in the
// repository around the working directory. `status` prints the status report; `on` and `off`
// switch the project file's `enabled`; `rules` lists the built-in risky-command rules; `check`
// says whether a shell command would make autopilot fork memory. (`hook` is the clients' own
// and goes to the hook runner before it gets here.)
#include <expected>
#include <filesystem>
#include <string>

#include "app/cli/command.hpp"
#include "app/cli/options.hpp"
#include "app/clients/writer/writer.hpp"
#include "app/style/style.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

[[nodiscard]]
std::expected<void, std::string> run_autopilot(support::stdout_lock::Locked& out,
                                               const cli::AutopilotAction& action,
                                               const cli::GlobalArgs& globals,
                                               const style::Style& style);

// `on` (true) or `off` (false) for the repository at `root`: the project file's `enabled`
// switched through the writer of other programs' files, then, for `on`, the file read back;
// an unusable file keeps autopilot off and fails.
[[nodiscard]]
std::expected<void, std::string> switch_autopilot(support::stdout_lock::Locked& out,
                                                  const std::filesystem::path& root, bool on,
                                                  bool json, const style::Style& style);

}  // namespace lorimet::run
