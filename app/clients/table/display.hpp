#pragma once
// Display names of MCP clients, from the names they introduce themselves with.
//
// The compiled-in table holds, in registry order, each known client's display name and the
// names it sends as its client name in MCP `initialize`. It lives below everything that shows
// who wrote something (events, tools, the daemon), so it needs nothing above support/.
#include <string>
#include <string_view>

namespace lorimet::clients {

// The display name of the first client, in registry order and then in the order of its MCP
// names, one of whose names equals `name` (or, for a name ending in '*', is a byte prefix of
// it once the '*' is removed). No match: `name` unchanged. Case-sensitive; never fails.
std::string display_for_writer(std::string_view name);

}  // namespace lorimet::clients
