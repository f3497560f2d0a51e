#pragma once
// The sidecar document's byte form: one compact JSON object. Reading is strict about the
// records and lenient about growth. Layout and reading rules: doc/formats.md#sidecar-document
#include <expected>
#include <string>
#include <string_view>

#include "app/upkeep/sidecar/data.hpp"

namespace lorimet::upkeep::sidecar {

std::string encode(const Data& data);

// The document, or a text describing the first fault found.
[[nodiscard]] std::expected<Data, std::string> decode(std::string_view bytes);

}  // namespace lorimet::upkeep::sidecar
