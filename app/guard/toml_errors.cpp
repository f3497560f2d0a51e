#include "app/guard/toml_errors.hpp"

#include <algorithm>

namespace lorimet::toml_errors {

support::de::Unexpected describe(const toml::node& node) {
  using support::de::Unexpected;
  switch (node.type()) {
    case toml::node_type::string: return Unexpected::str(node.as_string()->get());
    case toml::node_type::integer: return Unexpected::signed_int(node.as_integer()->get());
    case toml::node_type::floating_point: return Unexpected::floating(node.as_floating_point()->get());
    case toml::node_type::boolean: return Unexpected::boolean(node.as_boolean()->get());
    case toml::node_type::array: return Unexpected::seq();
    case toml::node_type::table: return Unexpected::map();
    default: return Unexpected::other("a date or time");
  }
}

std::string at(const std::string& message, const toml::source_region& where) {
  if (where.begin.line == 0) return message;
  return support::de::at(message, where.begin.line, where.begin.column);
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

}  // namespace lorimet::toml_errors
