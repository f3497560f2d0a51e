#include "app/guard/secrets.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include "support/assets.hpp"
#include "app/guard/classes.hpp"
#include "app/guard/policy.hpp"
#include "app/guard/recognizer.hpp"
#include "app/guard/toml_errors.hpp"
#include "app/guard/value_shape.hpp"
#include "support/de_error.hpp"
#include "support/thread_safety.hpp"
#include "support/unicode.hpp"

namespace lorimet::guard::secrets {
namespace {

constexpr std::string_view kDocumentName = "secret_rules.toml";

using guard::toml_errors::type_error;

std::expected<RuleSpec, std::string> read_rule_def(const toml::table& table, const toml::node& node) {
  RuleSpec def;
  for (auto [key, out] : {std::pair{"id", &def.id}, std::pair{"description", &def.description},
                          std::pair{"pattern", &def.pattern}}) {
    auto text = guard::toml_errors::string_member(table, node, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *out = std::move(*text);
  }
  if (const toml::node* value = table.get("value_group")) {
    if (!value->is_boolean()) {
      return std::unexpected(type_error(*value, "a boolean"));
    }
    def.value_group = value->as_boolean()->get();
  }
  return def;
}

std::expected<RuleFile, std::string> read_file(std::string_view toml_text) {
  RuleFile file;
  auto read = guard::toml_errors::each_table(
      toml_text, kDocumentName, "rule", "struct RuleSpec",
      [&](const toml::table& table, const toml::node& node) -> std::expected<void, std::string> {
        auto def = read_rule_def(table, node);
        if (!def) return std::unexpected(std::move(def.error()));
        file.rule.push_back(std::move(*def));
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return file;
}

struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
};

// Line and column of a byte offset that lies on a character boundary: lines count line feeds,
// columns count characters (UTF-8 lead bytes) since the last line feed.
Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

struct ProcessRules {
  std::once_flag once;
  std::optional<Loaded> value;
  support::Mutex override_mutex;
  bool started GUARDED_BY(override_mutex) = false;
  std::optional<std::string> document GUARDED_BY(override_mutex);
  // Built at the first check: a long-lived process (the daemon) checks many texts, where one
  // pass over each pays; a process that only withholds a few short commands (the hook) never
  // builds it.
  std::once_flag prefilter_once;
  std::unique_ptr<const recognizer::Prefilter> prefilter;
  std::atomic<bool> prefilter_built{false};
};

ProcessRules& process_rules() {
  static ProcessRules state;
  return state;
}

// The process's prefilter, built first when `build` is set; nothing when it is not built (yet,
// or it could not be).
const recognizer::Prefilter* process_prefilter(const Rules& rules, bool build) {
  ProcessRules& state = process_rules();
  if (build) {
    std::call_once(state.prefilter_once, [&] {
      try {
        state.prefilter = recognizer::Prefilter::build(rules);
      } catch (const std::exception&) {
        state.prefilter = nullptr;  // every pattern is tried instead
      }
      state.prefilter_built.store(true, std::memory_order_release);
    });
  }
  return state.prefilter_built.load(std::memory_order_acquire) ? state.prefilter.get() : nullptr;
}

// Where a span stands in the order ids are listed and tried, with its id and description: a rule
// of the document by its place, a class that widens one by that rule's, a class of its own after
// every rule, in the classes' order.
struct Named {
  std::size_t order = 0;
  std::string_view id, description;
};

Named named(const Rules& rules, const recognizer::Span& span) {
  if (span.rule >= 0) {
    const Rule& rule = rules[static_cast<std::size_t>(span.rule)];
    return {static_cast<std::size_t>(span.rule), rule.id, rule.description};
  }
  const classes::Info& info = classes::info(span.cls);
  for (std::size_t r = 0; r < rules.size(); ++r)
    if (rules[r].id == info.id) return {r, rules[r].id, rules[r].description};
  std::size_t order = rules.size();
  for (const classes::Info& c : classes::kClasses) {
    if (c.of == span.cls) break;
    if (std::none_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == c.id; })) ++order;
  }
  return {order, info.id, info.description};
}

// The first rule or class, in their order, that matches a text where `allow` does not allow it,
// at its leftmost span; nothing when no rule or class matches (or a shape did not compile:
// `broken`). One credential is often found under several names (a value given to `password=` is
// both a named secret and an assigned one): spans that overlap are one finding, which a name the
// allowance gives any of them lets through whole. Only a credential elsewhere in the text is
// refused for its own name.
std::optional<Found> first_found(const Rules& rules, std::string_view field, std::string_view text, const Allow& allow,
                                 Road road, const recognizer::Prefilter* prefilter, bool& broken) {
  std::optional<std::vector<recognizer::Span>> spans = recognizer::spans(rules, text, road, prefilter);
  broken = !spans;
  if (!spans) return std::nullopt;
  std::sort(spans->begin(), spans->end(), [](const recognizer::Span& a, const recognizer::Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::optional<Named> best;
  std::size_t at = 0;
  for (std::size_t i = 0; i < spans->size();) {
    // One finding: the spans that overlap one another, each joined to the ones before it.
    std::size_t j = i, end = (*spans)[i].end;
    bool allowed = false;
    for (; j < spans->size() && (j == i || (*spans)[j].start < end); ++j) {
      end = std::max(end, (*spans)[j].end);
      allowed = allowed || allow.allows(named(rules, (*spans)[j]).id);
    }
    for (; !allowed && i < j; ++i) {
      const Named n = named(rules, (*spans)[i]);
      if (!best || n.order < best->order || (n.order == best->order && (*spans)[i].start < at)) {
        best = n;
        at = (*spans)[i].start;
      }
    }
    i = j;
  }
  if (!best) return std::nullopt;
  const Position p = position_of(text, at);
  return Found{std::string(best->id), std::string(best->description), std::string(field), p.line, p.column};
}

constexpr std::string_view kShapeNotCompiled = "a credential shape did not compile";

}  // namespace

Loaded load_document(std::string_view toml_text) {
  auto file = read_file(toml_text);
  if (!file) return std::unexpected(file.error());
  Rules rules;
  rules.reserve(file->rule.size());
  for (RuleSpec& def : file->rule) {
    re2::RE2::Options options(re2::RE2::Quiet);
    auto pattern = std::make_shared<const re2::RE2>(def.pattern, options);
    if (!pattern->ok()) return std::unexpected(fmt::format("rule `{}`: {}", def.id, pattern->error()));
    rules.push_back(Rule{std::move(def.id), std::move(def.description), std::move(pattern),
                         def.value_group});
  }
  return rules;
}

Loaded load() {
  const auto document = support::assets::find(kDocumentName);
  if (!document) return std::unexpected(fmt::format("the rules document {} is missing", kDocumentName));
  return load_document(*document);
}

const Loaded& rules() {
  ProcessRules& state = process_rules();
  std::call_once(state.once, [&state] {
    std::optional<std::string> document;
    {
      support::Lock lock(state.override_mutex);
      state.started = true;
      document = state.document;
    }
    try {
      state.value = document ? load_document(*document) : load();
    } catch (const std::exception& e) {
      state.value = std::unexpected(std::string(e.what()));
    }
  });
  return *state.value;
}

std::vector<std::string> ids() {
  std::vector<std::string> out;
  if (const Loaded& loaded = rules(); loaded) {
    for (const Rule& rule : *loaded) out.push_back(rule.id);
    for (const classes::Info& c : classes::kClasses)
      if (std::find(out.begin(), out.end(), c.id) == out.end()) out.emplace_back(c.id);
  }
  return out;
}

bool looks_random(std::string_view value) {
  value = value_shape::without_cut_hyphen(value);
  std::optional<std::u32string> chars = support::unicode::decode(value);
  if (!chars) chars = support::unicode::decode(support::unicode::lossy_utf8(value));
  if (!chars || chars->size() < 16) return false;
  bool lower = false, upper = false, digit = false, other = false;
  for (char32_t c : *chars) {
    if (c >= U'a' && c <= U'z') {
      lower = true;
    } else if (c >= U'A' && c <= U'Z') {
      upper = true;
    } else if (c >= U'0' && c <= U'9') {
      digit = true;
    } else {
      other = true;
    }
  }
  if (int{lower} + int{upper} + int{digit} + int{other} < 3) return false;
  std::u32string distinct = std::move(*chars);
  std::sort(distinct.begin(), distinct.end());
  const auto count = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
  return count >= 10;
}

support::json::Value Found::to_json() const {
  support::json::Value out = support::json::Value::object();
  out["rule"] = rule;
  out["field"] = field;
  out["line"] = line;
  out["column"] = column;
  return out;
}

std::string Refused::text() const {
  struct Visitor {
    std::string operator()(const Found& f) const {
      return fmt::format(
          "`{}` looks like it holds {} (rule `{}`, line {}, column {}), so nothing was stored: "
          "memory is shared with every tool on this machine and shown to people, so keep "
          "credentials out of it. If it is not a secret, write it again with allow_secret: "
          "\"{}\" (on the command line, --allow-secret {}).",
          f.field, f.description, f.rule, f.line, f.column, f.rule, f.rule);
    }
    std::string operator()(const UnknownRule& u) const {
      return fmt::format("`{}` is not a secret rule; the rules are: {}", u.id,
                         fmt::join(ids(), ", "));
    }
    std::string operator()(const OverridesOff& o) const { return o.text; }
    std::string operator()(const RulesNotLoaded& r) const {
      return fmt::format("the secret rules did not load: {}", r.error);
    }
  };
  return std::visit(Visitor{}, reason);
}

bool Allow::allows(std::string_view rule_id) const {
  return std::find(ids.begin(), ids.end(), rule_id) != ids.end();
}

std::optional<Refused> Allow::refused_here() {
  if (guard::policy::allows(guard::policy::Feature::SecretOverrides)) return std::nullopt;
  return Refused{OverridesOff{guard::policy::refusal(guard::policy::Feature::SecretOverrides)}};
}

std::expected<Allow, Refused> Allow::parse(std::optional<std::string_view> override_text) {
  if (!override_text) return Allow{};
  if (auto refused = refused_here()) return std::unexpected(std::move(*refused));
  const std::vector<std::string> known = guard::secrets::ids();
  Allow allow;
  std::string_view rest = *override_text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string piece = support::unicode::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      if (std::find(known.begin(), known.end(), piece) == known.end()) {
        return std::unexpected(Refused{UnknownRule{piece}});
      }
      allow.ids.push_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return allow;
}

std::optional<Found> check_against(const Rules& rules, std::string_view field,
                                   std::string_view text, const Allow& allow) {
  for (const Rule& rule : rules) {
    if (allow.allows(rule.id)) continue;
    std::optional<std::size_t> offset;
    recognizer::each_rule_match(rule, text, [&](std::size_t start, std::size_t) {
      offset = start;
      return false;
    });
    if (offset) {
      const Position p = position_of(text, *offset);
      return Found{rule.id, rule.description, std::string(field), p.line, p.column};
    }
  }
  return std::nullopt;
}

std::optional<Refused> check(std::string_view field, std::string_view text, const Allow& allow, Road road) {
  const Loaded& loaded = rules();
  if (!loaded) return Refused{RulesNotLoaded{loaded.error()}};
  bool broken = false;
  auto found = first_found(*loaded, field, text, allow, road, process_prefilter(*loaded, true), broken);
  if (broken) return Refused{RulesNotLoaded{std::string(kShapeNotCompiled)}};
  if (found) return Refused{std::move(*found)};
  return std::nullopt;
}

std::optional<Refused> check_all(std::span<const Field> fields, const Allow& allow) {
  for (const Field& f : fields) {
    if (auto refused = check(f.name, f.text, allow)) return refused;
  }
  return std::nullopt;
}

std::string withhold(std::string_view text) {
  const Loaded& loaded = rules();
  if (!loaded) return std::string(kWithheld);
  const recognizer::Prefilter* prefilter = process_prefilter(*loaded, false);
  std::string out(text);
  // The marker beside the text around it, or a text that reads differently once a part is
  // gone, could in theory complete a match that was not there before; another pass takes that
  // too, and text that still matches after three is withheld whole.
  for (int pass = 0; pass < 3; ++pass) {
    std::optional<std::vector<recognizer::Span>> spans = recognizer::spans(*loaded, out, Road::Record, prefilter);
    if (!spans) return std::string(kWithheld);
    if (spans->empty()) return out;
    out = recognizer::replace(out, std::move(*spans));
  }
  const auto left = recognizer::spans(*loaded, out, Road::Record, prefilter);
  return left && left->empty() ? out : std::string(kWithheld);
}

std::string client_name(std::string_view name) {
  if (!rules() || withhold(name) != name) return std::string(kUnnamedClient);
  return std::string(name);
}

namespace for_tests {
bool use_document(std::string toml_text) {
  ProcessRules& state = process_rules();
  support::Lock lock(state.override_mutex);
  if (state.started) return false;
  state.document = std::move(toml_text);
  return true;
}
}  // namespace for_tests

}  // namespace lorimet::guard::secrets
