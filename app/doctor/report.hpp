#pragma once
// The doctor report in its three forms: the full text (`lorimet doctor --verbose`), the
// one-screen summary (`lorimet doctor`) and the JSON object (`lorimet doctor --json`). Each
// no-argument form gathers its own facts (facts.hpp) and returns the whole report; nothing is
// cached between calls and nothing fails. The forms that take `Facts` render facts given by
// hand, so every wording can be shown for fixed facts.
//
// The text forms are plain text, every line ended by a line feed. Text that comes from outside
// (paths, a client's output, the endpoint's and the policy file's values, the daemon's
// autopilot answer) goes through `Style::safe` with line breaks kept, so it cannot move a
// terminal's cursor or change its colours; the JSON form carries every value as it is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/autopilot_status/report.hpp"
#include "app/launch/launch.hpp"
#include "app/doctor/facts.hpp"
#include "app/guard/policy.hpp"
#include "app/style/style.hpp"
#include "support/json.hpp"

namespace lorimet::doctor {

// This program's version, and the storage engine's, which ships with it.
std::string_view version();
std::string_view engine_version();

// What the report says about this program and machine beside the gathered facts.
struct Installation {
  launch::Launch launch;       // what a client starts
  guard::policy::Outcome policy;      // the machine policy in force, or why it cannot be read
  std::string page_build;      // this program's Brain page build
  std::size_t tools = 0;       // the memory tools a client sees

  // With --data-dir (`requested`) a client starts the launch command with that option.
  static Installation here(const std::optional<std::filesystem::path>& requested = std::nullopt);
};

// Everything one rendering shows.
struct Facts {
  std::optional<std::string> home;
  Storage storage;
  std::optional<autopilot_status::Report> autopilot;
  std::vector<ClientReport> clients;
  Installation installation;

  // home_dir, storage (of the directory --data-dir names, `requested`, when given), autopilot,
  // this installation, then every client (which may run the clients' status commands).
  static Facts here(const std::optional<std::filesystem::path>& requested = std::nullopt);
};

// The header block shared by both text forms.
std::string header(const std::optional<std::string>& home, const Storage& storage,
                   const std::optional<autopilot_status::Report>& autopilot,
                   const Installation& installation, const style::Style& out);
// The autopilot block of one report.
std::string autopilot_section(const autopilot_status::Report& report, const style::Style& out);
// The closing lines: whom to register with and how many detected clients could not be checked;
// else that every detected client is registered, or that none was detected.
std::string closing(const std::vector<ClientReport>& clients);

// The full report (the forms without facts gather them, for `requested`: --data-dir).
std::string text(const Facts& facts, const style::Style& out);
std::string text(const style::Style& out,
                 const std::optional<std::filesystem::path>& requested = std::nullopt);
// The one-screen summary (`short` is taken by the language).
std::string short_(const Facts& facts, const style::Style& out);
std::string short_(const style::Style& out,
                   const std::optional<std::filesystem::path>& requested = std::nullopt);
// The JSON object, keys in a fixed order.
support::json::Value json(const Facts& facts);
support::json::Value json(const std::optional<std::filesystem::path>& requested = std::nullopt);

// The persistence paragraph cut greedily into lines of at most kWrapWidth bytes (a longer word
// stands alone).
std::vector<std::string> wrap(std::string_view paragraph, std::size_t width);

}  // namespace lorimet::doctor
