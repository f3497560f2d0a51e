// Reading the registry document into its records. One reader serves every record: a table of
// the record's fields drives it, keys are taken in the order the document writes them (toml++
// iterates a table sorted by key), so the first fault of the document is the one reported, and
// every fault carries its position in the words of the other TOML readers.
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <toml++/toml.h>

#include "app/registry/registry.hpp"
#include "app/guard/toml_errors.hpp"
#include "support/de_error.hpp"

namespace lorimet::registry {

namespace {

namespace de = support::de;

using Status = std::expected<void, std::string>;
template <class T>
using Read = std::expected<T, std::string>;

using guard::toml_errors::type_error;

bool is_date(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

Read<std::string> text(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(type_error(node, "a string"));
}

Read<std::vector<std::string>> texts(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return std::unexpected(type_error(node, "a sequence"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    auto t = text(element);
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

// Tried as a string, then as a list of strings; nothing else fits.
Read<OneOrMany> one_or_many(const toml::node& node) {
  if (const auto* s = node.as_string()) return OneOrMany{s->get()};
  if (node.is_array()) {
    if (auto list = texts(node)) return OneOrMany{std::move(*list)};
  }
  return std::unexpected(
      guard::toml_errors::at("data did not match any variant of untagged enum OneOrMany", node));
}

// One of an enumeration's spellings, case-sensitive.
template <class E, std::size_t N>
Read<E> variant(const toml::node& node, std::string_view what,
                const std::array<std::pair<std::string_view, E>, N>& spellings) {
  const auto* s = node.as_string();
  if (s == nullptr) return std::unexpected(type_error(node, what));
  for (const auto& [spelling, value] : spellings) {
    if (s->get() == spelling) return value;
  }
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = spellings[i].first;
  return std::unexpected(guard::toml_errors::at(de::unknown_variant(s->get(), names), node));
}

constexpr std::array<std::pair<std::string_view, Format>, 3> kFormats{{
    {"json", Format::Json}, {"jsonc", Format::Jsonc}, {"toml", Format::Toml}}};
constexpr std::array<std::pair<std::string_view, CommandStyle>, 2> kStyles{{
    {"split", CommandStyle::Split}, {"array", CommandStyle::Array}}};
constexpr std::array<std::pair<std::string_view, hooks::Shape>, 1> kShapes{{
    {"claude-code", hooks::Shape::ClaudeCode}}};

Read<Format> format(const toml::node& node) { return variant(node, "enum Format", kFormats); }
Read<CommandStyle> command_style(const toml::node& node) {
  return variant(node, "enum CommandStyle", kStyles);
}
Read<hooks::Shape> shape(const toml::node& node) { return variant(node, "enum Shape", kShapes); }

Read<toml::table> table(const toml::node& node) {
  if (const auto* t = node.as_table()) return *t;
  return std::unexpected(type_error(node, "a map"));
}

// One field of a record: its key (and a second spelling that fills it), whether the record
// needs it, and how its value is read into the record.
template <class R>
struct Field {
  std::string_view name;
  bool required;
  Status (*read)(const toml::node&, R&);
  std::string_view alias = {};
};

// Reads a value with `Fn` into the member `M` of the record.
template <class R, auto M, auto Fn>
Status into(const toml::node& node, R& record) {
  auto value = Fn(node);
  if (!value) return std::unexpected(std::move(value.error()));
  record.*M = std::move(*value);
  return {};
}

// A record from a table: each key in document order is read into its field at once (a second
// occurrence of a field fails), other keys go to `keep` or are skipped; then the first required
// field not seen, in field order, is reported missing. A date in a record's place reads as a
// table without keys.
template <class R, std::size_t N>
Read<R> record(const toml::node& node, std::string_view what, const std::array<Field<R>, N>& fields,
               void (*keep)(R&, const toml::key&, const toml::node&) = nullptr) {
  static const toml::table kNoKeys;
  const toml::table* t = node.as_table();
  if (t == nullptr) {
    if (!is_date(node)) return std::unexpected(type_error(node, what));
    t = &kNoKeys;
  }
  R out{};
  std::array<bool, N> seen{};
  for (const auto& [key, value] : guard::toml_errors::in_document_order(*t)) {
    std::size_t i = 0;
    while (i < N && key->str() != fields[i].name &&
           (fields[i].alias.empty() || key->str() != fields[i].alias)) {
      ++i;
    }
    if (i == N) {
      if (keep != nullptr) keep(out, *key, *value);
      continue;
    }
    if (seen[i]) return std::unexpected(guard::toml_errors::at(de::duplicate_field(fields[i].name), *value));
    seen[i] = true;
    if (Status r = fields[i].read(*value, out); !r) return std::unexpected(std::move(r.error()));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(guard::toml_errors::at(de::missing_field(fields[i].name), node));
    }
  }
  return out;
}

Read<ClientCli> cli(const toml::node& node) {
  using R = ClientCli;
  static constexpr std::array<Field<R>, 6> kFields{{
      {"binary", true, into<R, &R::binary, text>},
      {"add", true, into<R, &R::add, texts>},
      {"status", false, into<R, &R::status, texts>},
      {"remove", false, into<R, &R::remove, texts>},
      {"scope_user", false, into<R, &R::scope_user, texts>},
      {"scope_project", false, into<R, &R::scope_project, texts>},
  }};
  return record(node, "struct ClientCli", kFields);
}

void keep_other_key(ClientFile& file, const toml::key& key, const toml::node& value) {
  value.visit([&](const auto& v) { file.other_keys.insert_or_assign(key.str(), v); });
}

Read<ClientFile> file(const toml::node& node) {
  using R = ClientFile;
  static constexpr std::array<Field<R>, 8> kFields{{
      {"format", true, into<R, &R::format, format>},
      {"server_map", true, into<R, &R::server_map, texts>},
      {"stdio_type", false, into<R, &R::stdio_type, text>},
      {"command_style", false, into<R, &R::command_style, command_style>},
      {"extra", false, into<R, &R::extra, table>},
      {"http_url_key", true, into<R, &R::http_url_key, text>},
      {"user", false, into<R, &R::user, text>},
      {"project", false, into<R, &R::project, text>},
  }};
  return record(node, "struct ClientFile", kFields, keep_other_key);
}

Read<ClientInstructions> instructions(const toml::node& node) {
  using R = ClientInstructions;
  static constexpr std::array<Field<R>, 3> kFields{{
      {"reads", true, into<R, &R::reads, texts>},
      {"docs", true, into<R, &R::docs, text>},
      {"verified", true, into<R, &R::verified, text>},
  }};
  return record(node, "struct ClientInstructions", kFields);
}

Read<ClientHooks> client_hooks(const toml::node& node) {
  using R = ClientHooks;
  static constexpr std::array<Field<R>, 4> kFields{{
      {"format", true, into<R, &R::format, shape>},
      {"project_local", true, into<R, &R::project_local, text>},
      {"docs", true, into<R, &R::docs, text>},
      {"verified", true, into<R, &R::verified, text>},
  }};
  return record(node, "struct ClientHooks", kFields);
}

Read<Client> client(const toml::node& node) {
  using R = Client;
  static constexpr std::array<Field<R>, 11> kFields{{
      {"id", true, into<R, &R::id, text>},
      {"display", true, into<R, &R::display, text>},
      {"docs", true, into<R, &R::docs, text>},
      {"verified", true, into<R, &R::verified, text>},
      {"cli", false, into<R, &R::cli, cli>},
      {"file", false, into<R, &R::file, file>},
      {"detect_dirs", false, into<R, &R::detect_dirs, one_or_many>, "detect_dir"},
      {"mcp_names", false, into<R, &R::mcp_names, texts>},
      {"instructions", false, into<R, &R::instructions, instructions>},
      {"hooks", false, into<R, &R::hooks, client_hooks>},
      {"unverified", false, into<R, &R::unverified, text>},
  }};
  return record(node, "struct Client", kFields);
}

Read<std::vector<Client>> clients(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return std::unexpected(type_error(node, "a sequence"));
  std::vector<Client> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    auto c = client(element);
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

Read<Registry> registry(const toml::table& root) {
  using R = Registry;
  static constexpr std::array<Field<R>, 1> kFields{{{"client", true, into<R, &R::client, clients>}}};
  return record(root, "struct Registry", kFields);
}

}  // namespace

std::expected<std::vector<Client>, std::string> load(std::string_view document) {
  Read<Registry> decoded = [&]() -> Read<Registry> {
    try {
      const toml::table root = toml::parse(document, std::string_view("clients.toml"));
      return registry(root);
    } catch (const toml::parse_error& e) {
      return std::unexpected(guard::toml_errors::at(std::string(e.description()), e.source()));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }();
  if (!decoded) {
    return std::unexpected("the compiled-in client registry is malformed: " + decoded.error());
  }
  return std::move(decoded->client);
}

}  // namespace lorimet::registry
