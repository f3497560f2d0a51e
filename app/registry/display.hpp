#pragma once
// Display names of MCP clients, from the names they introduce themselves with. The daemon, the
// command line and the Brain show who wrote something through this; it is kept apart from
// registry.hpp so those callers need not see the records.
#include <string>
#include <string_view>

namespace lorimet::registry {

// The display name of the first registry client, in registry order and then in the order of
// its `mcp_names`, one of whose names equals `name` (or, for a name ending in "*", is a byte
// prefix of it once the "*" is removed). No match, or no registry: `name` unchanged.
// Case-sensitive; never fails.
std::string display_for_writer(std::string_view name);

}  // namespace lorimet::registry
