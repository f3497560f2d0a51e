#pragma once
// The sidecar document's byte form: one compact JSON object, members in a fixed order, maps and
// sets in ascending byte order of their keys, every member always written.
//
// Reading is strict about the records and lenient about growth: unknown members are skipped, a
// member given twice is refused, a missing member takes its default (except the members a fact
// or seen record cannot do without), a repeated map key keeps its last value, and a set given
// out of order or with repeats reads as the sorted set.
#include <expected>
#include <string>
#include <string_view>

#include "app/upkeep/sidecar/data.hpp"

namespace lorimet::sidecar {

std::string encode(const Data& data);

// The document, or a text describing the first fault found.
std::expected<Data, std::string> decode(std::string_view bytes);

}  // namespace lorimet::sidecar
