#pragma once
// The guide every MCP server of the system gives its client in `instructions`: what the memory
// is, how forking, merging and discarding work, and where this project's decisions and tasks
// belong.
#include <string>
#include <string_view>

namespace lorimet::mcp {

// The fixed two-paragraph base text, an empty line, then the paragraph that names `namespace_`
// (unchanged, neither checked nor escaped) and its decision and task key prefixes. No final
// line feed.
std::string instructions(std::string_view namespace_);

}  // namespace lorimet::mcp
