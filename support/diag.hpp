#pragma once
// Diagnostic events for a person debugging a long-running front end: off unless the
// environment asks for them, and written to standard error only (standard output may belong
// to a protocol).
//
// The filter is one level name in LORIMET_LOG: "error", "warn", "info", "debug" or "trace"
// (any case, white space around ignored). Unset, or anything else, means off. Lines read
// "{utc time} {LEVEL} {target}: {message}".
#include <optional>
#include <string_view>

namespace lorimet::support::diag {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// The level a filter text names, nullopt for off (unset or unparsable).
std::optional<Level> parse_filter(std::optional<std::string_view> text);

// Reads LORIMET_LOG once for the process; later calls change nothing.
void install_from_env();

bool enabled(Level level);
// Writes one line when `level` passes the installed filter.
void event(Level level, std::string_view target, std::string_view message);

}  // namespace lorimet::support::diag
