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

namespace lorimet::prompts {

namespace {

namespace de = support::de;

constexpr std::string_view kDocument = "prompts.toml";
constexpr std::array<std::string_view, 6> kKeys = {
    "name", "description", "text", "argument", "argument_description", "label"};

using toml_errors::type_error;

std::expected<Spec, std::string> read_spec(const toml::table& table, const toml::node& node) {
  for (const auto& [key, value] : toml_errors::in_document_order(table)) {
    if (std::find(kKeys.begin(), kKeys.end(), key->str()) == kKeys.end())
      return std::unexpected(toml_errors::at(de::unknown_field(key->str(), kKeys), *value));
    if (!value->is_string()) return std::unexpected(type_error(*value, "a string"));
  }
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (const toml::node* v = table.get(key)) return v->as_string()->get();
    return std::nullopt;
  };
  Spec spec;
  for (auto [key, out] : {std::pair{"name", &spec.name}, std::pair{"description", &spec.description},
                          std::pair{"text", &spec.text}}) {
    auto v = text(key);
    if (!v) return std::unexpected(toml_errors::at(de::missing_field(key), node));
    *out = std::move(*v);
  }
  spec.argument = text("argument");
  spec.argument_description = text("argument_description");
  spec.label = text("label");
  return spec;
}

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
std::string argument_paragraph(const Spec& spec, const Value* arguments) {
  if (arguments == nullptr || !arguments->is_object() || !spec.argument || !spec.label) return {};
  auto it = arguments->find(*spec.argument);
  if (it == arguments->end() || !it->is_string()) return {};
  std::string value = support::unicode::trim_white_space(it->get_ref<const std::string&>());
  if (value.empty()) return {};
  return fmt::format("\n\n{}: {}", *spec.label, value);
}

}  // namespace

std::expected<File, std::string> File::parse(std::string_view toml_text) {
  try {
    File file;
    auto read = toml_errors::each_table(
        toml_text, kDocument, "prompt", "struct Spec",
        [&](const toml::table& table, const toml::node& node) -> std::expected<void, std::string> {
          auto spec = read_spec(table, node);
          if (!spec) return std::unexpected(std::move(spec.error()));
          file.prompt.push_back(std::move(*spec));
          return {};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return file;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

const std::vector<Spec>& specs() {
  static std::once_flag once;
  static std::vector<Spec> loaded;
  std::call_once(once, [] {
    // A document that does not read leaves no prompts; the reason goes nowhere.
    auto text = assets::find(kDocument);
    if (!text) return;
    if (auto file = File::parse(*text)) loaded = std::move(file->prompt);
  });
  return loaded;
}

Value list() { return list(specs()); }

Value list(const std::vector<Spec>& specs) {
  Value out = Value::array();
  for (const Spec& spec : specs) {
    Value d = Value::object();
    d["name"] = spec.name;
    d["description"] = spec.description;
    if (spec.argument) {
      Value arg = Value::object();
      arg["name"] = *spec.argument;
      arg["description"] = spec.argument_description.value_or("");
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
  return get(specs(), name, arguments, project);
}

std::expected<Value, std::string> get(const std::vector<Spec>& specs, std::string_view name,
                                      const Value* arguments, std::string_view project) {
  auto spec = std::find_if(specs.begin(), specs.end(),
                           [&](const Spec& s) { return s.name == name; });
  if (spec == specs.end()) {
    std::vector<std::string_view> names;
    for (const Spec& s : specs) names.push_back(s.name);
    return std::unexpected(
        fmt::format("there is no prompt `{}`; the prompts are: {}", name, fmt::join(names, ", ")));
  }
  std::string text = replace_all(spec->text, "{project}", project);
  text += argument_paragraph(*spec, arguments);
  Value content = Value::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  Value message = Value::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Value out = Value::object();
  out["description"] = spec->description;
  out["messages"] = Value::array();
  out["messages"].push_back(std::move(message));
  return out;
}

}  // namespace lorimet::prompts
