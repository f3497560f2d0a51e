#pragma once
// The tool table in the function-calling shapes of model vendors, for models that do not speak
// MCP: the definitions go to the model as they stand and its calls come back through `call`.
//
//   openai     [{"type":"function","name":…,"description":…,"parameters":schema}, …]
//   anthropic  [{"name":…,"description":…,"input_schema":schema}, …]
//   gemini     {"functionDeclarations":[{"name":…,"description":…,"parameters":schema}, …]}
//
// The title is not part of any shape; schemas are copied unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "app/tools/table.hpp"
#include "support/json.hpp"

namespace lorimet::tools::vendor {

// Which vendor's shape to render, in this order: openai, anthropic, gemini.
class Format {
 public:
  enum Kind : std::uint8_t { openai, anthropic, gemini };
  constexpr Format(Kind k) noexcept : k_(k) {}
  constexpr Kind kind() const noexcept { return k_; }

  // "openai", "anthropic" or "gemini" after lowering ASCII letters only ("OpenAI"); nothing is
  // trimmed and the whole word must match, so "", " openai" and "openais" give nothing.
  static std::optional<Format> parse(std::string_view word);

  friend constexpr bool operator==(Format a, Format b) noexcept { return a.k_ == b.k_; }

 private:
  Kind k_;
};

// The definitions, in the given order, in the shape of `format`: an array for openai and
// anthropic, an object for gemini. The result shares nothing with `tools`.
support::json::Value render(std::span<const ToolDef> tools, Format format);

}  // namespace lorimet::tools::vendor
