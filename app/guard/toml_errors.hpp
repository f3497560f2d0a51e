#pragma once
// The record error texts (support/de_error.hpp) for records read from TOML (toml++ nodes), so TOML files
// report faults in the same words as JSON records (support/de_error.hpp).
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "support/de_error.hpp"

namespace lorimet::guard::toml_errors {

// What a node holds, for "invalid type: {found}, expected {what}".
support::de::Unexpected describe(const toml::node& node);
// "{message} at line L column C" with the node's position (the message alone when unknown).
std::string at(const std::string& message, const toml::source_region& where);
inline std::string at(const std::string& message, const toml::node& node) {
  return at(message, node.source());
}

// "invalid type: {what the node holds}, expected {expected}" at the node's position.
std::string type_error(const toml::node& node, std::string_view expected);

// The string member `key` of `table`, which was read from `node`: "missing field `key`" at the
// node's position when it is absent, "expected a string" when it is no string.
[[nodiscard]]
std::expected<std::string, std::string> string_member(const toml::table& table,
                                                      const toml::node& node, std::string_view key);

// Reads a document whose records are the tables of its array `key` (`[[key]]`): parses `text`
// (`document` names it) and hands each element, in document order, to `read` as (table, node),
// stopping at the first failure. A syntax error is reported at its position; a missing `key`
// as "missing field `key`"; a `key` that is no array as "expected a sequence"; an element that
// is no table as "expected {element}". Other top-level keys are ignored.
using ReadTable =
    std::function<std::expected<void, std::string>(const toml::table&, const toml::node&)>;
[[nodiscard]]
std::expected<void, std::string> each_table(std::string_view text, std::string_view document,
                                            std::string_view key, std::string_view element,
                                            const ReadTable& read);

// A table's members in the order the document wrote them (toml++ iterates them sorted by key),
// so a reader reports the first fault of the file.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table);

}  // namespace lorimet::guard::toml_errors
