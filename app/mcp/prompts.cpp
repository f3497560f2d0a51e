/*
 * Reads the prompt tables out of the TOML document, keeps them once per process, and renders them
 * into the MCP prompt list and the prompt answer. File::parse hands each `prompt` table to
 * read_prompt, which checks every key and value before taking the three required texts and the
 * three optional ones. shipped() parses the compiled-in asset under call_once and returns the same
 * vector on every later call. list and get build JSON values from whatever vector they are given,
 * and the overloads without one use the shipped prompts.
 */
#include "app/mcp/prompts.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "app/guard/toml_errors.hpp"
#include "support/assets.hpp"
#include "support/de_error.hpp"
#include "support/unicode.hpp"

namespace lorimet::mcp::prompts {

namespace {

namespace de = support::de;

constexpr std::string_view kDocument = "prompts.toml";
// The only keys a prompt table may carry; the same array goes to unknown_field along with the
// refused key.
constexpr std::array<std::string_view, 6> kKeys = {
    "name", "description", "text", "argument", "argument_description", "label"};

using guard::toml_errors::type_error;

std::expected<Prompt, std::string> read_prompt(const toml::table& table, const toml::node& node) {
  // Every key is checked before any value is read, so a stray key or a non-string value is refused
  // even when the required keys are all present. The first bad key in document order is the one
  // reported, at its own node.
  for (const auto& [key, value] : guard::toml_errors::in_document_order(table)) {
    if (std::find(kKeys.begin(), kKeys.end(), key->str()) == kKeys.end())
      return std::unexpected(guard::toml_errors::at(de::unknown_field(key->str(), kKeys), *value));
    if (!value->is_string()) return std::unexpected(type_error(*value, "a string"));
  }
  // By now every present value is a string, so as_string() is never null here; an absent key
  // yields nullopt.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (const toml::node* v = table.get(key)) return v->as_string()->get();
    return std::nullopt;
  };
  Prompt prompt;
  // Required keys are checked in this order, so a table missing both `name` and `text` reports
  // `name`. The error points at the table's node, since there is no value to point at.
  for (auto [key, out] : {std::pair{"name", &prompt.name}, std::pair{"description", &prompt.description},
                          std::pair{"text", &prompt.text}}) {
    auto v = text(key);
    if (!v) return std::unexpected(guard::toml_errors::at(de::missing_field(key), node));
    *out = std::move(*v);
  }
  prompt.argument = text("argument");
  prompt.argument_description = text("argument_description");
  prompt.label = text("label");
  return prompt;
}

// Replaces non-overlapping matches from left to right: replace_all("a{p}b{p}", "{p}", "X") copies
// "a", adds "X", copies "b", adds "X", then at npos copies the empty rest and returns "aXbX".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    auto at = text.find(from);
    out += text.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += to;
    text.remove_prefix(at + from.size());
  }
}

// The argument paragraph, when the request gives the prompt's argument as usable text.
std::string argument_paragraph(const Prompt& prompt, const Value* arguments) {
  // Each missing piece yields an empty paragraph rather than an error, so a prompt without a label
  // never gets one even when its argument is given.
  if (arguments == nullptr || !arguments->is_object() || !prompt.argument || !prompt.label) return {};
  auto it = arguments->find(*prompt.argument);
  if (it == arguments->end() || !it->is_string()) return {};
  // Trimming comes before the emptiness check, so a value of only white space adds nothing.
  std::string value = support::unicode::trim_white_space(it->get_ref<const std::string&>());
  if (value.empty()) return {};
  // With label "Focus" and the value "  caching ", this appends "\n\nFocus: caching".
  return fmt::format("\n\n{}: {}", *prompt.label, value);
}

}  // namespace

std::expected<File, std::string> File::parse(std::string_view toml_text) {
  // Any std::exception thrown while reading is turned into its what() text, so callers only ever
  // see the expected's error.
  try {
    File file;
    // The lambda runs for each table of the `prompt` array and appends in document order; a
    // refusal from read_prompt is handed back as this callback's error and passed on below.
    auto read = guard::toml_errors::each_table(
        toml_text, kDocument, "prompt", "struct Prompt",
        [&](const toml::table& table, const toml::node& node) -> std::expected<void, std::string> {
          auto prompt = read_prompt(table, node);
          if (!prompt) return std::unexpected(std::move(prompt.error()));
          file.prompt.push_back(std::move(*prompt));
          return {};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return file;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

const std::vector<Prompt>& shipped() {
  // Function-local statics with call_once: the first caller reads the asset, concurrent callers
  // wait for it, and later calls return the same vector. A missing asset or a failed parse still
  // sets the flag, so the vector stays empty for the rest of the process.
  static std::once_flag once;
  static std::vector<Prompt> loaded;
  std::call_once(once, [] {
    // A document that does not read leaves no prompts; the reason goes nowhere.
    auto text = support::assets::find(kDocument);
    if (!text) return;
    if (auto file = File::parse(*text)) loaded = std::move(file->prompt);
  });
  return loaded;
}

Value list() { return list(shipped()); }

Value list(const std::vector<Prompt>& all) {
  Value out = Value::array();
  // Descriptors follow the vector's order. "arguments" holds at most one entry, always marked not
  // required, with an empty description when the table gave none.
  for (const Prompt& prompt : all) {
    Value d = Value::object();
    d["name"] = prompt.name;
    d["description"] = prompt.description;
    if (prompt.argument) {
      Value arg = Value::object();
      arg["name"] = *prompt.argument;
      arg["description"] = prompt.argument_description.value_or("");
      arg["required"] = false;
      d["arguments"] = Value::array();
      d["arguments"].push_back(std::move(arg));
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<Value, std::string> get(std::string_view name, const Value* arguments,
                                      std::string_view project) {
  return get(shipped(), name, arguments, project);
}

std::expected<Value, std::string> get(const std::vector<Prompt>& all, std::string_view name,
                                      const Value* arguments, std::string_view project) {
  // The first prompt with a matching name wins, so a later one with the same name is never
  // reached.
  auto prompt = std::find_if(all.begin(), all.end(), [&](const Prompt& p) { return p.name == name; });
  if (prompt == all.end()) {
    // The error lists every prompt's name in order, joined by ", ".
    std::vector<std::string_view> names;
    for (const Prompt& p : all) names.push_back(p.name);
    return std::unexpected(
        fmt::format("there is no prompt `{}`; the prompts are: {}", name, fmt::join(names, ", ")));
  }
  // "{project}" is replaced before the argument paragraph is appended, so a "{project}" inside the
  // argument value stays as typed.
  std::string text = replace_all(prompt->text, "{project}", project);
  text += argument_paragraph(*prompt, arguments);
  Value content = Value::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  Value message = Value::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Value out = Value::object();
  out["description"] = prompt->description;
  out["messages"] = Value::array();
  out["messages"].push_back(std::move(message));
  return out;
}

}  // namespace lorimet::mcp::prompts
