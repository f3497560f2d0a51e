#include "app/guard/toml_errors.hpp"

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

}  // namespace lorimet::toml_errors
