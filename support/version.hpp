#pragma once
// The program's version: one constant, so `lorimet --version`, the MCP server's identity, the
// endpoint record, events and the Brain's answers always name the same release, and a client
// can tell a daemon of another version from its endpoint.
#include <string_view>

namespace lorimet::support {
inline constexpr std::string_view kVersion = "0.3.0";
}  // namespace lorimet::support
