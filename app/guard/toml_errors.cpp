/*
 * Turns toml++ nodes and parse errors into the shared record error texts, so TOML readers word
 * their faults as JSON readers do. describe names what a node holds, at adds the line and column
 * when the position is known, and type_error and string_member build on both. each_table parses a
 * document, finds its array of tables and hands each table to a caller's reader in order, stopping
 * at the first error. in_document_order lists a table's members by where their keys were written.
 */
#include "app/guard/toml_errors.hpp"

#include <algorithm>

namespace lorimet::guard::toml_errors {

support::de::Unexpected describe(const toml::node& node) {
  using support::de::Unexpected;
  switch (node.type()) {
    case toml::node_type::string: return Unexpected::str(node.as_string()->get());
    case toml::node_type::integer: return Unexpected::signed_int(node.as_integer()->get());
    case toml::node_type::floating_point: return Unexpected::floating(node.as_floating_point()->get());
    case toml::node_type::boolean: return Unexpected::boolean(node.as_boolean()->get());
    case toml::node_type::array: return Unexpected::seq();
    case toml::node_type::table: return Unexpected::map();
    // Every node type not matched above is reported as a date or time.
    default: return Unexpected::other("a date or time");
  }
}

std::string at(const std::string& message, const toml::source_region& where) {
  // A line of 0 marks an unknown position in toml++, so the message is given alone.
  if (where.begin.line == 0) return message;
  return support::de::at(message, where.begin.line, where.begin.column);
}

std::string type_error(const toml::node& node, std::string_view expected) {
  return at(support::de::invalid_type(describe(node), expected), node);
}

std::expected<std::string, std::string> string_member(const toml::table& table,
                                                      const toml::node& node, std::string_view key) {
  const toml::node* value = table.get(key);
  // An absent member has no position of its own, so the fault is placed at the table's node.
  if (value == nullptr) return std::unexpected(at(support::de::missing_field(key), node));
  if (!value->is_string()) return std::unexpected(type_error(*value, "a string"));
  return value->as_string()->get();
}

std::expected<void, std::string> each_table(std::string_view text, std::string_view document,
                                            std::string_view key, std::string_view element,
                                            const ReadTable& read) {
  toml::table root;
  try {
    root = toml::parse(text, document);
  } catch (const toml::parse_error& e) {
    // The syntax error is placed where the parser stopped.
    return std::unexpected(at(std::string(e.description()), e.source()));
  }
  const toml::node* list = root.get(key);
  if (list == nullptr) return std::unexpected(support::de::missing_field(key));
  const toml::array* array = list->as_array();
  if (array == nullptr) return std::unexpected(type_error(*list, "a sequence"));
  for (const toml::node& node : *array) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return std::unexpected(type_error(node, element));
    // The reader's first failure is returned as it stands and ends the loop.
    if (auto r = read(*table, node); !r) return r;
  }
  return {};
}

std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [k, v] : table) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

}  // namespace lorimet::guard::toml_errors
