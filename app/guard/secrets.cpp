#include "app/guard/secrets.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include "support/assets.hpp"
#include "app/guard/context_rules.hpp"
#include "app/guard/policy.hpp"
#include "app/guard/record_shapes.hpp"
#include "app/guard/toml_errors.hpp"
#include "app/guard/value_shape.hpp"
#include "support/de_error.hpp"
#include "support/hex.hpp"
#include "support/thread_safety.hpp"
#include "support/unicode.hpp"

namespace lorimet::guard::secrets {
namespace {

constexpr std::string_view kDocumentName = "secret_rules.toml";
constexpr std::string_view kUrlPasswordRule = "url-password";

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

// Walks the matches of `re` in `text`, left to right and non-overlapping, handing `found` the
// byte span of each that counts: the whole match, or with `value_group` the value (capture
// group 1), and only when `counts(whole match, value)` says so. The walk ends when `found`
// returns false.
template <class Counts, class OnMatch>
void each_span(const re2::RE2& re, bool value_group, std::string_view text, Counts&& counts,
               OnMatch&& found) {
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[2];
  const int wanted = value_group ? 2 : 1;
  std::size_t from = 0;
  while (from <= text.size() &&
         re.Match(whole, from, text.size(), re2::RE2::UNANCHORED, groups, wanted)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    if (!value_group) {
      if (!found(start, end)) return;
    } else if (groups[1].data() != nullptr) {
      const std::string_view value(groups[1].data(), groups[1].size());
      const auto at = static_cast<std::size_t>(value.data() - text.data());
      const std::string_view matched(groups[0].data(), groups[0].size());
      if (counts(matched, value) && !found(at, at + value.size())) return;
    }
    if (end > from) {
      from = end;
    } else {
      // An empty match cannot make progress: step over one character.
      from = end + 1;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
  }
}

// Whether a value is a member of a variable in code, called or read (`localStorage.getItem("k")`,
// `process.env.API_TOKEN`): names joined by dots, whose case and dots make it look random.
bool code_member(std::string_view value) {
  if (value.ends_with('(')) value.remove_suffix(1);
  return (value.find('.') != std::string_view::npos || value.find("::") != std::string_view::npos) &&
         value_shape::code_name(value);
}

// The rule's matches in `text` (for a `value_group` rule, the values that look random).
template <class OnMatch>
void each_match(const Rule& rule, std::string_view text, OnMatch&& found) {
  each_span(*rule.pattern, rule.value_group, text,
            [](std::string_view, std::string_view value) {
              // A reference to another value holds none (`${GH_TOKEN}`, `${env:PW}`).
              return looks_random(value) && !code_member(value) && !value_shape::starts_with_reference(value);
            },
            std::forward<OnMatch>(found));
}

// Byte offset where the rule matches in `text`, if it does.
std::optional<std::size_t> match_offset(const Rule& rule, std::string_view text) {
  std::optional<std::size_t> first;
  each_match(rule, text, [&](std::size_t start, std::size_t) {
    first = start;
    return false;
  });
  return first;
}

// ---- Records: what autopilot keeps of a command, a check line or a client's name. ----

using Span = std::pair<std::size_t, std::size_t>;

using record_shapes::Shapes;

// The shapes, built once (each compiles at its first use), and their needles.
struct RecordShapes {
  Shapes shapes = record_shapes::compile();
  record_shapes::Needles needles{shapes};
};

const RecordShapes& record_shapes_once() {
  static const RecordShapes shapes;
  return shapes;
}

// A text as a shell or a URL reads it, with where each byte came from: byte i of `text` stands
// for the bytes [from[i], to[i]) of the text as given.
struct Reading {
  std::string text;
  std::vector<std::size_t> from, to;

  void add(char c, std::size_t start, std::size_t end) {
    text += c;
    from.push_back(start);
    to.push_back(end);
  }
};

Reading as_given(std::string_view text) {
  Reading out;
  out.text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out.add(text[i], i, i + 1);
  return out;
}

bool continued(std::string_view text) {
  return text.find("\\\n") != std::string_view::npos || text.find("\\\r\n") != std::string_view::npos;
}

// The reading with each backslash-newline gone, as a shell joins a continued line.
Reading joined(const Reading& r) {
  Reading out;
  const std::string& t = r.text;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\n') {
      i += 2;
    } else if (t[i] == '\\' && i + 2 < t.size() && t[i + 1] == '\r' && t[i + 2] == '\n') {
      i += 3;
    } else {
      out.add(t[i], r.from[i], r.to[i]);
      ++i;
    }
  }
  return out;
}

bool escape_at(std::string_view t, std::size_t i) {
  return t[i] == '%' && i + 2 < t.size() && support::hex_value(t[i + 1]) >= 0 && support::hex_value(t[i + 2]) >= 0;
}

bool escaped(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (escape_at(text, i)) return true;
  return false;
}

// The reading with each %-escape decoded once.
Reading decoded(const Reading& r) {
  Reading out;
  const std::string& t = r.text;
  for (std::size_t i = 0; i < t.size();) {
    if (escape_at(t, i)) {
      out.add(static_cast<char>(support::hex_value(t[i + 1]) * 16 + support::hex_value(t[i + 2])), r.from[i], r.to[i + 2]);
      i += 3;
    } else {
      out.add(t[i], r.from[i], r.to[i]);
      ++i;
    }
  }
  return out;
}

// Where a value a shape found ends once a `,`, `;` or `&` standing inside its word is read as
// part of it (`--api-key pGE3~YBZ,hCkeg`, `X-Api-Key: keDek9tA;h7Lf`): such a character ends
// the value only as a shell operator (doubled, or before a blank, a quote or the end) or where
// another name's value begins after it (`,vers=3`, `&page=2`, `;EndpointSuffix=...`), not where
// random text and a base64 `=` follow (`,rm5kz-ksbArzl=`).
// Extending from a point a walk already passed ends where that walk ended: a text with many
// such values is still read once.
class Reach {
 public:
  std::size_t operator()(std::string_view t, std::size_t end) {
    if (end >= from_ && end <= to_) return to_;
    const std::size_t start = end;
    while (end + 1 < t.size() && (t[end] == ',' || t[end] == ';' || t[end] == '&')) {
      const std::size_t next = end + 1;
      if (!plain(t[next]) && t[next] != '\\') break;
      // Another setting: a name spelled as one and a value after its `=`.
      std::size_t k = next;
      while (k < t.size() && (plain(t[k]) || t[k] == '\\')) ++k;
      if (value_shape::kind_of(t.substr(next, k - next)) == value_shape::Kind::Setting) break;
      end = next;
      while (end < t.size() && (plain(t[end]) || (t[end] == '\\' && end + 1 < t.size()))) end += t[end] == '\\' ? 2 : 1;
    }
    from_ = start;
    to_ = end;
    return end;
  }

 private:
  // What a shape's unquoted value is made of (record_shapes: what ends one is white space, a
  // quote, a shell operator, a list's comma, a bracket or a backslash).
  static bool plain(char c) { return std::string_view(" \t\n\v\f\r'\"`;&|<>,(){}\\").find(c) == std::string_view::npos; }
  std::size_t from_ = SIZE_MAX, to_ = 0;
};

// Appends the spans of `text` that the rules and the shapes match. A span within a marker
// already there is the marker read as words (its last word as a command's last word): it stays.
// False when a shape the text needed did not compile.
[[nodiscard]] bool spans_of(const Rules& rules, const RecordShapes& shapes, std::string_view text,
                            std::vector<Span>& out) {
  std::vector<Span> markers;
  for (std::size_t at = text.find(kWithheld); at != std::string_view::npos; at = text.find(kWithheld, at + 1))
    markers.emplace_back(at, at + kWithheld.size());
  auto take = [&](std::size_t start, std::size_t end) {
    // The markers are in order and apart: only the last one that starts at or before `start`
    // can hold the span.
    const auto after = std::upper_bound(markers.begin(), markers.end(), Span(start, SIZE_MAX));
    const bool in_marker = after != markers.begin() && std::prev(after)->second >= end;
    if (in_marker) return true;
    // A span that begins or ends inside a marker takes the marker whole: a marker is never cut.
    if (after != markers.begin() && std::prev(after)->second > start) start = std::prev(after)->first;
    const auto last = std::upper_bound(markers.begin(), markers.end(), Span(end, SIZE_MAX));
    if (last != markers.begin() && std::prev(last)->first < end && std::prev(last)->second > end) end = std::prev(last)->second;
    out.emplace_back(start, end);
    return true;
  };
  // A URL's password is withheld by its shape, which keeps the scheme, the user and the host
  // readable and takes every password the rule refuses.
  for (const Rule& rule : rules)
    if (rule.id != kUrlPasswordRule) each_match(rule, text, take);
  const std::vector<bool> wanted = shapes.needles.wanted(record_shapes::ascii_lowered(text));
  for (std::size_t i = 0; i < shapes.shapes.size(); ++i) {
    const record_shapes::Shape& shape = *shapes.shapes[i];
    if (!wanted[i]) continue;
    if (!shape.ready()) return false;
    Reach reach;
    std::size_t reached = 0;  // where the value last counted ends, its word read whole
    auto counts = [&](std::string_view matched, std::string_view value) {
      // A match that begins inside a marker reads the marker's words as a name (`a credential]
      // = x`): it is no match.
      const auto at = static_cast<std::size_t>(matched.data() - text.data());
      const auto after = std::upper_bound(markers.begin(), markers.end(), Span(at, SIZE_MAX));
      if (after != markers.begin() && at + 1 < std::prev(after)->second) return false;
      if (value == kWithheld) return false;
      // A reference to another value holds no credential (`$PGPASS`, `${X}`, `$(vault ...)`).
      const auto value_at = static_cast<std::size_t>(value.data() - text.data());
      if (value_shape::starts_with_reference(text.substr(value_at, 64))) return false;
      reached = reach(text, value_at + value.size());
      const std::string_view whole_value = text.substr(value_at, reached - value_at);
      return !shape.counts() || shape.counts()(text, matched, whole_value);
    };
    // A value is taken to where its word was read whole.
    auto take_match = [&](std::size_t start, std::size_t end) { return take(start, shape.value_group() ? reached : end); };
    if (!shape.scope()) {
      each_span(shape.pattern(), shape.value_group(), text, counts, take_match);
      continue;
    }
    // A scope with a group is its group: the part of the command after the words that name it.
    const bool scope_group = shape.scope()->NumberOfCapturingGroups() > 0;
    auto whole_scope = [](std::string_view, std::string_view) { return true; };
    each_span(*shape.scope(), scope_group, text, whole_scope, [&](std::size_t start, std::size_t end) {
      each_span(shape.pattern(), shape.value_group(), text.substr(start, end - start), counts,
                [&](std::size_t s, std::size_t e) { return take_match(start + s, start + e); });
      return true;
    });
  }
  value_shape::each_token_run(text, [&](std::size_t start, std::size_t end) { take(start, end); });
  context_rules::each_span(text, [&](std::size_t start, std::size_t end) { take(start, end); });
  return true;
}

bool backslash_escapes(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '\\' && (text[i + 1] == 'n' || text[i + 1] == 't' || text[i + 1] == 'r')) return true;
  return false;
}

// The reading with printf's and echo -e's \n, \t and \r as the line breaks and tabs they print
// (a .netrc entry or a key block written in one line).
Reading unescaped(const Reading& r) {
  Reading out;
  const std::string& t = r.text;
  for (std::size_t i = 0; i < t.size();) {
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    if (t[i] == '\\' && (next == 'n' || next == 't' || next == 'r')) {
      out.add(next == 'n' ? '\n' : next == 't' ? '\t' : '\r', r.from[i], r.to[i + 1]);
      i += 2;
    } else {
      out.add(t[i], r.from[i], r.to[i]);
      ++i;
    }
  }
  return out;
}

// The spans of `text` a record withholds: what matches as given, once its continued lines are
// joined, once its %-escapes are decoded, and both, and once printf's escapes are read as what
// they print. A match in another reading withholds the bytes it was read from, so the record
// keeps the words around it.
std::optional<std::vector<Span>> record_spans(const Rules& rules, const RecordShapes& shapes,
                                              std::string_view text) {
  std::vector<Span> spans;
  if (!spans_of(rules, shapes, text, spans)) return std::nullopt;
  const bool joins = continued(text);
  const bool escapes = escaped(text);
  const bool printed = backslash_escapes(text);
  if (!joins && !escapes && !printed) return spans;
  std::vector<Reading> readings;
  const Reading given = as_given(text);
  if (joins) readings.push_back(joined(given));
  if (escapes) readings.push_back(decoded(given));
  if (joins && escaped(readings.front().text)) readings.push_back(decoded(readings.front()));
  if (printed) readings.push_back(unescaped(given));
  for (const Reading& reading : readings) {
    std::vector<Span> found;
    if (!spans_of(rules, shapes, reading.text, found)) return std::nullopt;
    for (const auto& [start, end] : found)
      if (end > start) spans.emplace_back(reading.from[start], reading.to[end - 1]);
  }
  return spans;
}

// `text` with the spans replaced by the marker; overlapping and touching spans become one.
std::string replace_spans(std::string_view text, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t start = spans[i].first;
    std::size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(copied, start - copied));
    out += kWithheld;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

struct ProcessRules {
  std::once_flag once;
  std::optional<Loaded> value;
  support::Mutex override_mutex;
  bool started GUARDED_BY(override_mutex) = false;
  std::optional<std::string> document GUARDED_BY(override_mutex);
};

ProcessRules& process_rules() {
  static ProcessRules state;
  return state;
}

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
  }
  return out;
}

bool looks_random(std::string_view value) {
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
    if (auto offset = match_offset(rule, text)) {
      const Position p = position_of(text, *offset);
      return Found{rule.id, rule.description, std::string(field), p.line, p.column};
    }
  }
  return std::nullopt;
}

std::optional<Refused> check(std::string_view field, std::string_view text, const Allow& allow) {
  const Loaded& loaded = rules();
  if (!loaded) return Refused{RulesNotLoaded{loaded.error()}};
  if (auto found = check_against(*loaded, field, text, allow)) return Refused{std::move(*found)};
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
  const RecordShapes& shapes = record_shapes_once();
  std::string out(text);
  // The marker beside the text around it, or a text that reads differently once a part is
  // gone, could in theory complete a match that was not there before; another pass takes that
  // too, and text that still matches after three is withheld whole.
  for (int pass = 0; pass < 3; ++pass) {
    std::optional<std::vector<Span>> spans = record_spans(*loaded, shapes, out);
    if (!spans) return std::string(kWithheld);
    if (spans->empty()) return out;
    out = replace_spans(out, std::move(*spans));
  }
  const std::optional<std::vector<Span>> left = record_spans(*loaded, shapes, out);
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
