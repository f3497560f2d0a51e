/*
 * Renders the tool table in a vendor's function-calling JSON. `parse` maps a vendor word, ignoring
 * ASCII case, to a Format. `render` builds one object per definition, picks the member names for
 * that format, and wraps the list in an object for gemini only.
 */
#include "app/tools/vendor.hpp"

#include <string>

namespace lorimet::tools::vendor {

using support::json::Value;

std::optional<Format> Format::parse(std::string_view word) {
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "openai") return Format::openai;
  if (lower == "anthropic") return Format::anthropic;
  if (lower == "gemini") return Format::gemini;
  return std::nullopt;
}

Value render(std::span<const ToolDef> tools, Format format) {
  Value list = Value::array();
  for (const ToolDef& d : tools) {
    Value o = Value::object();
    if (format == Format::openai) o["type"] = "function";
    o["name"] = d.name;
    o["description"] = d.description;
    // Anthropic names the schema `input_schema`, while openai and gemini both call it
    // `parameters`.
    o[format == Format::anthropic ? "input_schema" : "parameters"] = d.input_schema;
    list.push_back(std::move(o));
  }
  if (format != Format::gemini) return list;
  Value wrapped = Value::object();
  wrapped["functionDeclarations"] = std::move(list);
  return wrapped;
}

}  // namespace lorimet::tools::vendor
