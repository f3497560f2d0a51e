#pragma once
// The access log: per branch, the sequence at which each key was last read. Fed only while a
// memory budget is set; eviction scores use it to spare recently read entries.
#include <cstdint>
#include <map>
#include <string>

#include "core/pmap.hpp"

namespace lorimet::core::access {

// Key -> sequence of its last read on one branch, as a plain map (what evict::choose takes).
using BranchAccess = std::map<std::string, std::uint64_t, std::less<>>;

// The same, persistent: each branch keeps its own beside its head (no lock shared between
// branches on the read path), and a fork copies it in O(1).
using Reads = pmap::Map<std::uint64_t>;

}  // namespace lorimet::core::access
