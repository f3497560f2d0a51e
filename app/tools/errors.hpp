#pragma once
// The failure of a tool call. Callers show it by its text and may tell the four kinds apart:
// the MCP server adds the credential match of a refusal to its error object, the command
// executor keeps a store error as a store error.
//
//   unknown tool        "no tool named `{name}`; available tools: lorimet_put, …"
//   message             the text itself (every argument problem is one)
//   store error         the store error's text
//   credential refusal  the refusal's text
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/board/task.hpp"
#include "app/guard/secrets.hpp"
#include "core/error.hpp"
#include "support/json.hpp"

namespace lorimet::tools::dispatch {

class ToolError {
 public:
  struct UnknownTool {
    std::string name;
    bool operator==(const UnknownTool&) const = default;
  };
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  using Store = lorimet::core::error::Error;
  using Refusal = guard::secrets::Refused;
  using Kind = std::variant<UnknownTool, Message, Store, Refusal>;

  ToolError(UnknownTool e) : kind_(std::move(e)) {}
  ToolError(Message e) : kind_(std::move(e)) {}
  ToolError(Store e) : kind_(std::move(e)) {}
  ToolError(Refusal e) : kind_(std::move(e)) {}

  static ToolError unknown_tool(std::string_view name) { return UnknownTool{std::string(name)}; }
  static ToolError message(std::string text) { return Message{std::move(text)}; }

  const Kind& kind() const noexcept { return kind_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&kind_);
  }
  // The credential match when this is a refusal for one, else nullptr.
  const guard::secrets::Found* found() const noexcept {
    const Refusal* r = get_if<Refusal>();
    return r ? r->found() : nullptr;
  }

  // The display form.
  std::string text() const;

  bool operator==(const ToolError&) const = default;

 private:
  Kind kind_;
};

template <class T>
using Result = std::expected<T, ToolError>;

// A store result as a tool result: the store's error becomes a store-error ToolError.
template <class T>
[[nodiscard]] Result<T> from_store(lorimet::core::error::Result<T>&& r) {
  if (!r) return std::unexpected(ToolError(std::move(r.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// A board result as a tool result: a board message stays a message, an engine error becomes a
// store error.
template <class T>
[[nodiscard]] Result<T> from_board(board::Result<T>&& r) {
  if (r) return std::move(*r);
  if (const std::string* text = r.error().message()) return std::unexpected(ToolError::message(*text));
  return std::unexpected(ToolError(*r.error().engine()));
}

// "`{name}` must be {kind}, got {value as compact JSON}"
ToolError must_be(std::string_view name, std::string_view kind, const support::json::Value& got);
// "`{name}` is required and must be {kind}"
ToolError required(std::string_view name, std::string_view kind);

}  // namespace lorimet::tools::dispatch
