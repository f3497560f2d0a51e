#pragma once
// The plan actions that never reach a daemon: `plan check` reads and checks a plan file,
// `plan new` starts one from a template, `plan templates` lists the templates. Each prints its
// text, or one compact JSON object (`op` first), and returns nothing or the error text.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/cli/options.hpp"
#include "support/stdout.hpp"

namespace lorimet::run {

[[nodiscard]]
std::expected<void, std::string> run_plan_check(support::stdout_lock::Locked& out,
                                                const std::optional<std::filesystem::path>& file,
                                                const std::optional<std::string>& allow_secret,
                                                bool json);

// A target that already exists (a dangling symbolic link included) is kept unless `force`.
[[nodiscard]]
std::expected<void, std::string> run_plan_new(support::stdout_lock::Locked& out,
                                              const cli::GlobalArgs& globals,
                                              const std::string& template_name,
                                              const std::optional<std::filesystem::path>& file,
                                              bool force);

[[nodiscard]]
std::expected<void, std::string> run_plan_templates(support::stdout_lock::Locked& out,
                                                    const cli::GlobalArgs& globals);

}  // namespace lorimet::run
