/*
 * Turns a ToolError into its message by visiting its kind. It also builds the two standard
 * argument errors, `must_be` and `required`, as Message errors.
 */
#include "app/tools/errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/tools/table.hpp"

namespace lorimet::tools::dispatch {

std::string ToolError::text() const {
  struct Text {
    std::string operator()(const UnknownTool& e) const {
      // Lists every tool name from the table, so the caller sees what is available.
      return fmt::format("no tool named `{}`; available tools: {}", e.name,
                         fmt::join(tools::names(), ", "));
    }
    std::string operator()(const Message& e) const { return e.text; }
    std::string operator()(const Store& e) const { return e.to_string(); }
    std::string operator()(const Refusal& e) const { return e.text(); }
  };
  return std::visit(Text{}, kind_);
}

// For example, `must_be("k", "a whole number", -1)` reads "`k` must be a whole number, got -1",
// with the value shown as compact JSON.
ToolError must_be(std::string_view name, std::string_view kind, const support::json::Value& got) {
  return ToolError::message(
      fmt::format("`{}` must be {}, got {}", name, kind, support::json::compact(got)));
}

ToolError required(std::string_view name, std::string_view kind) {
  return ToolError::message(fmt::format("`{}` is required and must be {}", name, kind));
}

}  // namespace lorimet::tools::dispatch
