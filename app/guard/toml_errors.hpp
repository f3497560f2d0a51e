#pragma once
// The record error texts (support/de_error.hpp) for records read from TOML (toml++ nodes), so TOML files
// report faults in the same words as JSON records (support/de_error.hpp).
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "support/de_error.hpp"

namespace lorimet::toml_errors {

// What a node holds, for "invalid type: {found}, expected {what}".
support::de::Unexpected describe(const toml::node& node);
// "{message} at line L column C" with the node's position (the message alone when unknown).
std::string at(const std::string& message, const toml::source_region& where);
inline std::string at(const std::string& message, const toml::node& node) {
  return at(message, node.source());
}

// A table's members in the order the document wrote them (toml++ iterates them sorted by key),
// so a reader reports the first fault of the file.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table);

}  // namespace lorimet::toml_errors
