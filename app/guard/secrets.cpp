#include "app/guard/secrets.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include "support/assets.hpp"
#include "app/guard/policy.hpp"
#include "app/guard/toml_errors.hpp"
#include "support/de_error.hpp"
#include "support/hex.hpp"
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

// Walks the matches of `re` in `text`, left to right and non-overlapping, handing `found` the
// byte span of each that counts: the whole match, or with `value_group` the value (capture
// group 1), and only when `counts(value)` says so. The walk ends when `found` returns false.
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
      if (counts(value) && !found(at, at + value.size())) return;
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

// The rule's matches in `text` (for a `value_group` rule, the values that look random).
template <class OnMatch>
void each_match(const Rule& rule, std::string_view text, OnMatch&& found) {
  each_span(*rule.pattern, rule.value_group, text, looks_random, std::forward<OnMatch>(found));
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

// `word` (ASCII letters) as a pattern in any ASCII case, spelled as classes like the rules
// document does: a case-insensitive flag would also fold the long s and the Kelvin sign.
std::string any_case(std::string_view word) {
  std::string out;
  for (char c : word) out += fmt::format("[{}{}]", static_cast<char>(c - 'a' + 'A'), c);
  return out;
}

// A shape a record keeps none of, besides what the credential rules match. With
// `value_group`, only capture group 1 (a value given to a name) is withheld.
struct RecordShape {
  std::unique_ptr<const re2::RE2> pattern;
  bool value_group = false;
};
using RecordShapes = std::vector<RecordShape>;

RecordShapes compile_record_shapes() {
  // A value is read with the marker as one piece: the marker alone is a value already
  // withheld, which stays; with more stuck to it, the whole is withheld again.
  const std::string marker = re2::RE2::QuoteMeta(re2::StringPiece(kWithheld.data(), kWithheld.size()));
  // What ends an unquoted value: white space, a quote, a shell operator, a list's comma or a
  // bracket. A backslash keeps the character after it in the value, as in the shell.
  constexpr std::string_view kEnds = R"re(\t\n\x0B\f\r '"`;&|<>,(){}\\)re";
  const std::string plain = fmt::format(R"re((?:[^{}]|\\.))re", kEnds);
  // A quoted value runs to its closing quote, or to the end of the text when it has none.
  const std::string quoted = R"re('[^']*'?|"(?:[^"\\]|\\(?s:.))*"?)re";
  const std::string value = fmt::format("(?:{0}{1}*|{2}|{1}+)", marker, plain, quoted);
  // After an option and a blank, a word that starts with a dash is the next option (as after
  // --password-stdin), not a value.
  const std::string option_value =
      fmt::format(R"re((?:{0}{1}*|{2}|(?:[^-{3}]|\\.){1}*))re", marker, plain, quoted, kEnds);
  const std::string name =
      fmt::format("[A-Za-z0-9_.-]*(?:{}|{}|{}|{})[A-Za-z0-9_.-]*", any_case("password"),
                  any_case("passwd"), any_case("secret"), any_case("token"));
  constexpr std::string_view kBlanks = R"re(\t\n\x0B\f\r )re";
  const std::string blanks = fmt::format("[{}]+", kBlanks);
  const std::string nonblank = fmt::format("[^{}]+", kBlanks);
  // A header named Authorization (Proxy-Authorization too), as a header, a JSON member or a
  // dictionary entry: `Authorization: V`, `"Authorization": "V"`.
  const std::string authorization = R"re(\b)re" + any_case("authorization");
  const std::string header_colon = R"re(["']?[\t ]*:[\t ]*["']?)re";
  // A header's value ends at a quote, a shell operator or the end of the line.
  const std::string header_char = fmt::format(R"re((?:[^{}'"`;&|<>\\]|\\.))re", kBlanks);
  const std::string header_word = header_char + "+";
  const std::pair<std::string, bool> shapes[] = {
      // A private key block whole, from its first line to its last (or to the end of the
      // text): the body is the secret, not the line that announces it.
      {"-----BEGIN[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----(?s:.*?)"
       "(?:-----END[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----|\\z)",
       false},
      // A value given to a name that holds a password, a secret or a token, whatever the
      // value looks like: NAME=V, NAME: V, "NAME": V, NAME == V.
      {fmt::format(R"re({}\\?["']?[\t ]*(?:==|:=|=|:)[\t ]*({}))re", name, value), true},
      // An option so named and its value after a blank: --password V, --token V.
      {fmt::format(R"re((?:^|[\t\n\x0B\f\r '"(])-{}["']?[\t ]+({}))re", name, option_value), true},
      // The password the MySQL clients take attached to -p (elsewhere -p is often a port or a
      // path, and `-p` alone asks for the password).
      {fmt::format(R"re((?:^|[^A-Za-z0-9_.-])(?:mysql|mariadb|mysqldump|mysqladmin)[\t ])re"
                   R"re((?:[^\n;&|]*?[\t ])?-p({}))re",
                   value),
       true},
      // An Authorization credential, random-looking or not.
      {fmt::format(R"re(\b(?:{}|{})[\t ]+([A-Za-z0-9._~+/-]{{16,}}=*))re", any_case("bearer"),
                   any_case("basic")),
       true},
      // The password of a URL's user part, whatever it is made of: scheme://user:password@ (the
      // user may be empty, the password holds an @ or a colon up to the last @ of the part).
      {fmt::format(R"re(\b[A-Za-z][A-Za-z0-9+.-]*://[^{0}/?#:]*:([^{0}/?#]+)@)re", kBlanks), true},
      // The user and password curl takes after -u or --user, attached or after a blank, as
      // anywhere in the one command (a lone & inside a quoted address does not end it).
      {fmt::format(R"re((?:^|[^A-Za-z0-9_.-])curl[\t ](?:(?:[^\n;&|]|&[^\n;&|])*?[\t ])?)re"
                   R"re((?:-u[\t ]*|--user(?:=|[\t ]+))({}))re",
                   value),
       true},
      // An Authorization or Proxy-Authorization header's value, whatever its scheme: what
      // follows the scheme word, to the end of the header (a quote, a shell operator or the end
      // of the line); a single word with no scheme before it when it is 16 characters or more,
      // so that `grep -rn Authorization: src/` stays.
      {fmt::format(R"re({0}{1}[A-Za-z][A-Za-z0-9_.+-]*[\t ]+({2}(?:[\t ]+{2})*))re",
                   authorization, header_colon, header_word),
       true},
      {fmt::format(R"re({0}{1}((?:{2}){{16,}}))re", authorization, header_colon, header_char), true},
      // The password of a .netrc entry: machine NAME (or default), its login and account, then
      // password X, on one line or several.
      {fmt::format(R"re((?:^|[^A-Za-z0-9_.-])(?:machine{0}{1}|default(?:{0}(?:login|account){0}{1})+))re"
                   R"re((?:{0}(?:login|account){0}{1})*{0}password{0}({2}))re",
                   blanks, nonblank, value),
       true},
      // The password sshpass takes after -p, attached or after a blank, behind its own options.
      {fmt::format(R"re((?:^|[^A-Za-z0-9_.-])sshpass[\t ]+(?:(?:-[dfP][\t ]*{0}|-{0})[\t ]+)*-p[\t ]*({1}))re",
                   nonblank, value),
       true},
      // The password docker login takes after -p, as -pX, -p=X or -p X.
      {fmt::format(R"re((?:^|[^A-Za-z0-9_.-])docker[\t ]+login[\t ](?:[^\n;&|]*?[\t ])?-p(?:=|[\t ]*)({}))re",
                   value),
       true},
      // A password given in openssl's pass:X form (after -passin, -passout, -pass and the like).
      {fmt::format(R"re((?:^|[^A-Za-z0-9_.-])pass:({}))re", value), true},
      // Tokens whose prefix says what they are: Hugging Face and SendGrid.
      {R"re(\bhf_[A-Za-z0-9]{30,})re", false},
      {R"re(\bSG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,})re", false},
      // The key of an Azure connection string, to the ; that ends it.
      {fmt::format(R"re(\b(?:{0}|{1})[\t ]*=[\t ]*({3}[^{2};'"`]*|[^{2};'"`]+))re",
                   any_case("accountkey"), any_case("sharedaccesskey"), kBlanks, marker),
       true},
  };
  RecordShapes out;
  for (const auto& [pattern, value_group] : shapes) {
    re2::RE2::Options options(re2::RE2::Quiet);
    auto re = std::make_unique<const re2::RE2>(pattern, options);
    // Fixed patterns: one that does not compile is a fault of this file, which a test catches;
    // records are then withheld whole rather than kept unchecked.
    if (!re->ok()) return {};
    out.push_back(RecordShape{std::move(re), value_group});
  }
  return out;
}

// The shapes, compiled once; nullptr when they did not compile.
const RecordShapes* record_shapes() {
  static const RecordShapes shapes = compile_record_shapes();
  return shapes.empty() ? nullptr : &shapes;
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

// Appends the spans of `text` that the rules and the shapes match.
void spans_of(const Rules& rules, const RecordShapes& shapes, std::string_view text,
              std::vector<Span>& out) {
  auto take = [&out](std::size_t start, std::size_t end) {
    out.emplace_back(start, end);
    return true;
  };
  for (const Rule& rule : rules) each_match(rule, text, take);
  auto not_yet_withheld = [](std::string_view value) { return value != kWithheld; };
  for (const RecordShape& shape : shapes)
    each_span(*shape.pattern, shape.value_group, text, not_yet_withheld, take);
}

// The spans of `text` a record withholds: what matches as given, once its continued lines are
// joined, once its %-escapes are decoded, and both. A match in another reading withholds the
// bytes it was read from, so the record keeps the words around it.
std::vector<Span> record_spans(const Rules& rules, const RecordShapes& shapes, std::string_view text) {
  std::vector<Span> spans;
  spans_of(rules, shapes, text, spans);
  const bool joins = continued(text);
  const bool escapes = escaped(text);
  if (!joins && !escapes) return spans;
  std::vector<Reading> readings;
  const Reading given = as_given(text);
  if (joins) readings.push_back(joined(given));
  if (escapes) readings.push_back(decoded(given));
  if (joins && escaped(readings.front().text)) readings.push_back(decoded(readings.front()));
  for (const Reading& reading : readings) {
    std::vector<Span> found;
    spans_of(rules, shapes, reading.text, found);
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
  const RecordShapes* shapes = record_shapes();
  if (!loaded || shapes == nullptr) return std::string(kWithheld);
  std::string out(text);
  // The marker beside the text around it, or a text that reads differently once a part is
  // gone, could in theory complete a match that was not there before; another pass takes that
  // too, and text that still matches after three is withheld whole.
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<Span> spans = record_spans(*loaded, *shapes, out);
    if (spans.empty()) return out;
    out = replace_spans(out, std::move(spans));
  }
  return record_spans(*loaded, *shapes, out).empty() ? out : std::string(kWithheld);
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
