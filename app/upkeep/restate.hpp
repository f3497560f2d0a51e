#pragma once
// Keeps a briefing's statement of its own size true. It lives below the tools because the
// facts check rewrites briefings too; the tools' result helpers (app/tools/entry_json.hpp)
// name it among their own.
#include "support/json.hpp"

namespace lorimet::upkeep {

// Brings the size statement of a result object up to date: when `value` is an object whose
// `budget` object holds `limit_bytes`, sets `budget.bytes` to the length of the value's compact
// JSON text and `budget.approx_tokens` to a quarter of it (rounded up), repeating until the
// stated size is the real one (at most 4 rounds). Anything else is left alone.
void restate_size(support::json::Value& value);

}  // namespace lorimet::upkeep
