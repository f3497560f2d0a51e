#pragma once
// The five prompts offered to MCP clients: routines a client shows to its user and, when one is
// chosen, puts in front of its model. They live in the compiled-in TOML document
// "prompts.toml", read once per process on first use; a document that cannot be read leaves the
// process with no prompts at all, without a word.
//
// Rendering a prompt replaces every "{project}" in its text with the session's project
// namespace, then, when the request gives the prompt's argument as a text that is not blank and
// the prompt has a label, appends "\n\n{label}: {value trimmed}". Arguments are never refused:
// other names, other types and blank values add nothing.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace lorimet::mcp::prompts {

using Value = support::json::Value;

struct Prompt {
  std::string name;
  std::string description;
  std::string text;
  std::optional<std::string> argument;
  std::optional<std::string> argument_description;
  std::optional<std::string> label;
};

// The document: its `prompt` array of tables, in document order. Each table has the six keys
// of Prompt (three required), all strings, nothing else; other top-level keys are skipped.
struct File {
  std::vector<Prompt> prompt;
  // The reason when the text is not such a document.
  [[nodiscard]] static std::expected<File, std::string> parse(std::string_view toml_text);
};

// The shipped prompts (empty when the document did not read).
const std::vector<Prompt>& shipped();

// The prompt descriptors, in order: {"name", "description", "arguments": [{"name",
// "description", "required": false}]}, with no "arguments" for a prompt without an argument.
Value list();
Value list(const std::vector<Prompt>& all);

// The rendered prompt {"description", "messages": [{"role": "user", "content": {"type": "text",
// "text"}}]} of the first prompt named `name`, or "there is no prompt `{}`; the prompts are:
// {}". `arguments` (nullptr: none) is read only where it is an object.
[[nodiscard]]
std::expected<Value, std::string> get(std::string_view name, const Value* arguments,
                                      std::string_view project);
[[nodiscard]]
std::expected<Value, std::string> get(const std::vector<Prompt>& all, std::string_view name,
                                      const Value* arguments, std::string_view project);

}  // namespace lorimet::mcp::prompts
