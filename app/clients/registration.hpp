#pragma once
// Whether this system's MCP server is registered with a client, and whether the registration
// starts this very installation: asked of the client's own status command when it has one on
// PATH, else read from its configuration file.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/launch/launch.hpp"
#include "app/registry/records.hpp"

namespace lorimet::clients {

struct Registered {
  bool operator==(const Registered&) const = default;
};
// An entry named `lorimet` that does not start this installation.
struct AnotherCopy {
  std::optional<std::string> target;  // what it points at, when that can be told
  bool operator==(const AnotherCopy&) const = default;
};
// An entry that starts this installation but is switched off in the client's file
// (`"disabled": true`, edit::kOffSwitches), so the client does not start it.
struct SwitchedOff {
  bool operator==(const SwitchedOff&) const = default;
};
struct NotRegistered {
  bool operator==(const NotRegistered&) const = default;
};
struct Unknown {
  std::string reason;
  bool operator==(const Unknown&) const = default;
};
using Registration = std::variant<Registered, AnotherCopy, SwitchedOff, NotRegistered, Unknown>;

// By running the status command (shown as a person would type it: the binary, then its
// arguments, joined by blanks).
struct Asked {
  std::string command;
  bool operator==(const Asked&) const = default;
};
// By reading the configuration file at `path` (also when there was none).
struct Read {
  std::string path;
  bool operator==(const Read&) const = default;
};
struct NotChecked {
  bool operator==(const NotChecked&) const = default;
};
using Checked = std::variant<Asked, Read, NotChecked>;

// How long a client's status command may take before its answer counts as unknown.
inline constexpr std::chrono::seconds kStatusLimit{15};

// A time limit in whole seconds as messages give it: "15 seconds", "1 second".
std::string seconds_text(std::chrono::milliseconds limit);

// What `client` says about the registration at `scope`. Never fails: a command that cannot be
// run, does not answer within `limit` (its process group is then killed) or a file that does not
// read give Unknown with the reason; a missing file or a failing command give NotRegistered.
// While a status command runs, the line "asking {display} whether Lorimet is registered" is
// drawn on standard error when a person watches a terminal (the process-wide preferences).
std::pair<Registration, Checked> registration(const registry::Client& client, registry::Scope scope,
                                              std::string_view home, const launch::Launch& launch,
                                              std::chrono::milliseconds limit = kStatusLimit);

}  // namespace lorimet::clients
