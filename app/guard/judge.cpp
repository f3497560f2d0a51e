#include "app/guard/judge.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "app/guard/ascii.hpp"
#include "app/guard/record_shapes.hpp"
#include "app/guard/secrets.hpp"
#include "app/guard/value_shape.hpp"

namespace lorimet::guard::judge {
namespace {

using ascii::is_alnum;
using ascii::is_digit;
using ascii::is_letter;
using ascii::is_lower;
using ascii::is_upper;
using value_shape::Kind;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A number of five digits or fewer, or a duration (`30`, `3600`, `15m`, `90s`, `12h`).
bool small_number(std::string_view v) {
  std::size_t digits = 0;
  while (digits < v.size() && is_digit(v[digits])) ++digits;
  if (digits == 0) return false;
  const std::string_view unit = v.substr(digits);
  if (unit.empty()) return digits <= 5;
  return ascii::one_of(unit, {"ms", "s", "m", "h", "d", "w", "sec", "secs", "min", "mins", "hour", "hours", "day", "days"});
}

// A run of `least` or more hex digits alone, as a generated key or a signature is written.
bool hex_run(std::string_view v, std::size_t least) {
  v = value_shape::unquoted(v);
  return v.size() >= least && std::all_of(v.begin(), v.end(), ascii::is_hex);
}

// A session's id as frameworks make one: 16 or more letters and digits (dashes and underscores
// between), with both letters and digits, of one case or mixed (`k3j9x2m5q8w4e7r1t6y0u3i5`).
bool session_id(std::string_view v) {
  v = value_shape::unquoted(v);
  if (v.size() < 16) return false;
  bool letter = false, digit = false;
  for (char c : v) {
    if (is_digit(c)) {
      digit = true;
    } else if (is_letter(c)) {
      letter = true;
    } else if (c != '-' && c != '_') {
      return false;
    }
  }
  return letter && digit;
}

// Whether a value stands for a credential without holding one, or for no credential at all: a
// reference to another value (`$PGPASS`, `${{ secrets.X }}`, `%TOKEN%`, psql's `:'pw'`), a
// placeholder (`********`, `<token>`, `your-api-key-here`, `[FILTERED]`), no value (`null`,
// `None`, an empty one), a YAML tag (`!vault`), a type (`str`, `Option<...>`), the name of a
// credential kept elsewhere (`db-password`, `db-password:/etc/x/db-password`), openssl's forms
// that say where a password is (`stdin`, `env:X`), a plain yes or no, a small number or a duration, a negative
// number, a colour, a setting's word (`bearer`, `disabled`), a message with a format's field, a
// file's path, a setting's name and its value (`id=npmrc`).
bool grammar(std::string_view v);

bool stands_for_nothing(std::string_view value) {
  if (value == "stdin" || value.starts_with("env:") || value.starts_with("file:") || value.starts_with("fd:")) return true;
  if (value_shape::starts_with_reference(value)) return true;
  std::string_view bare = value_shape::unquoted(value);
  // An HTML or XML escaped template (`&lt;must-be-changed&gt;`) is the template.
  if (bare.starts_with("&lt;") || bare.starts_with("&#60;")) return true;
  // psql's variable, quoted or not (`:'pw'`, `:pw`).
  if (bare.size() >= 2 && bare.front() == ':' && (bare[1] == '\'' || bare[1] == '"' || is_letter(bare[1]) || bare[1] == '_'))
    return true;
  if (ascii::one_of_lowered(bare, {"null", "none", "nil", "undefined", "~"})) return true;
  if (bare.size() >= 2 && bare.front() == '!' &&
      std::all_of(bare.begin() + 1, bare.end(), [](char c) { return is_letter(c) || c == '_'; }))
    return true;
  // A type, as code declares a parameter or a field (`password: str`, `token: String`).
  if (ascii::one_of(bare, {"str", "string", "String", "bytes", "Bytes", "bytearray", "int", "bool", "boolean", "number",
                           "any", "object", "char", "SecretStr", "SecretBytes", "SecretString", "SecureString", "Secret",
                           "Optional", "&str", "&'static"}) ||
      bare.starts_with("Optional[") || bare.starts_with("Option<"))
    return true;
  {
    const std::size_t colon = bare.find(':');
    const std::string_view named = bare.substr(0, colon);
    const std::string_view file = colon == std::string_view::npos ? std::string_view() : bare.substr(colon + 1);
    if (named.find_first_of("-_.") != std::string_view::npos && std::none_of(named.begin(), named.end(), is_digit) &&
        record_shapes::marks_secret(named) &&
        (file.empty() ? colon == std::string_view::npos : value_shape::kind_of(file) == Kind::Path))
      return true;
  }
  if (value_shape::placeholder(value) || (bare.starts_with("pass:") && value_shape::placeholder(bare.substr(5)))) return true;
  std::string_view word = bare;
  while (!word.empty() && ascii::in(".,;:", word.back())) word.remove_suffix(1);
  if (word.empty()) return true;
  if (word.front() == '-' && std::all_of(word.begin() + 1, word.end(), is_digit)) return true;
  // A number in hex as code writes one (`0x002c`), a grammar's production.
  if (word.size() > 2 && (word.starts_with("0x") || word.starts_with("0X")) &&
      std::all_of(word.begin() + 2, word.end(), [](char c) { return ascii::is_hex(c); }))
    return true;
  if (grammar(word)) return true;
  if (word.front() == '#' && (word.size() == 4 || word.size() == 7 || word.size() == 9) &&
      std::all_of(word.begin() + 1, word.end(), [](char c) { return ascii::is_hex(c); }))
    return true;
  // A setting's word: how a credential is checked or what became of it (`auth: bearer`,
  // `auth=success`, `transparentAuth=disabled`, `default_token='Bearer'`, `:param token: REQUIRED.`).
  if (ascii::one_of_lowered(word, {"bearer", "basic", "digest", "ntlm", "negotiate", "kerberos", "oauth", "oauth2", "oidc",
                                   "saml", "ldap", "jwt", "hmac", "session", "cookie", "header", "query", "success",
                                   "failure", "failed", "disabled", "enabled", "disable", "enable", "required", "optional",
                                   "sufficient", "requisite", "trust", "reject", "peer", "ident", "md5", "plain",
                                   "plaintext", "default", "auto", "automatic", "manual", "internal", "external",
                                   "anonymous", "random", "generated", "prompt", "interactive", "builtin", "local",
                                   "remote", "static", "dynamic"}))
    return true;
  const Kind kind = value_shape::kind_of(value);
  // A message with a format's field in it (`"value": "Unknown token: %s"`) is no credential.
  if (kind == Kind::Words) {
    for (std::string_view field : {"%s", "%d", "%r", "{}", "{0}", "%v", "%q"}) {
      const std::size_t at = bare.find(field);
      if (at != std::string_view::npos && (at == 0 || bare[at - 1] == ' ') &&
          (at + field.size() == bare.size() || !is_alnum(bare[at + field.size()])))
        return true;
    }
  }
  // A file's path: relative to here or home, or absolute with a file's extension.
  if (bare.starts_with("./") || bare.starts_with("../") || bare.starts_with("~/")) return true;
  if (bare.starts_with("/") && std::count(bare.begin(), bare.end(), '/') >= 2) {
    const std::size_t dot = bare.rfind('.');
    const std::size_t slash = bare.rfind('/');
    if (dot != std::string_view::npos && dot > slash + 1 && bare.size() - dot <= 6) return true;
  }
  return kind == Kind::Switch || kind == Kind::Empty || kind == Kind::Reference || kind == Kind::Setting || small_number(bare);
}

// Whether an unquoted value in code is code itself: an expression (a value in code runs to its
// statement's end, so one with blanks in it is one: `pw + c`, `auth or default_auth`, `1 << iota`),
// a keyword, a dereference or a negation, a call, an index, a member (`req.body.password`,
// `this.#config.options`), a generic type (`Option<RequestCredentials>`, `decode::<Claims>(`), a
// name in code of several parts, a constant's name, a credential's own name (`password = pw`).
bool code_itself(std::string_view v) {
  while (!v.empty() && (is_blank(v.back()) || ascii::in(",;:", v.back()))) v.remove_suffix(1);
  if (v.empty()) return false;
  if (std::any_of(v.begin(), v.end(), is_blank)) return true;
  if (ascii::one_of(v, {"new", "await", "function", "lambda", "async", "typeof", "require", "import", "this", "self", "super",
                        "nullptr", "NULL", "nil", "null", "None", "undefined"}))
    return true;
  if (v.size() > 1 && ascii::in("*&!~", v.front()) && (is_letter(v[1]) || v[1] == '_' || v[1] == '(' || v[1] == '*')) return true;
  if (value_shape::expression(v)) return true;
  if (const std::size_t lt = v.find('<'); lt != std::string_view::npos && lt > 0 && (is_alnum(v[lt - 1]) || v[lt - 1] == ':'))
    return true;
  // Members, a private field's `#` among them.
  std::string name(v);
  std::erase(name, '#');
  if (value_shape::code_name(name) && (name.find('.') != std::string::npos || value_shape::compound_name(name))) return true;
  if (v.find('_') != std::string_view::npos && std::all_of(v.begin(), v.end(), [](char c) { return is_upper(c) || is_digit(c) || c == '_'; }))
    return true;
  return record_shapes::marks_secret(v);
}

// Whether a private key block holds key material: its first line, perhaps a few headers
// (`Proc-Type: ...`), then a body of base64 (written over lines, or in one line with escaped line
// breaks) of 16 characters or more that mixes its kinds, not a placeholder (`(redacted)`, `...`,
// `<your key>`, a run of x).
bool key_material(std::string_view block) {
  const std::size_t begin = block.find("-----BEGIN");
  if (begin == std::string_view::npos) return false;
  const std::size_t header_end = block.find("-----", begin + 10);
  if (header_end == std::string_view::npos) return false;
  // (The body ends where base64 does: its last line's dashes end it.)
  const std::string_view body = block.substr(header_end + 5);
  // The body's characters, escaped line breaks and quotes that join lines in code aside.
  std::size_t chars = 0;
  bool upper = false, lower = false, digit = false;
  auto escaped_break = [&](std::size_t i) {
    return body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == 'n' || body[i + 1] == 'r');
  };
  for (std::size_t i = 0; i < body.size();) {
    // A header line of the block's own (`Proc-Type: 4,ENCRYPTED`): passed over.
    if (chars == 0 && is_upper(body[i])) {
      const std::size_t line_end = std::min(body.find('\n', i), body.find("\\n", i));
      const std::string_view line = body.substr(i, line_end == std::string_view::npos ? std::string_view::npos : line_end - i);
      if (const std::size_t colon = line.find(": "); colon != std::string_view::npos && colon < 24 &&
                                                     std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                                                                 [](char c) { return is_alnum(c) || c == '-'; })) {
        i = line_end == std::string_view::npos ? body.size() : line_end;
        continue;
      }
    }
    const char c = body[i];
    if (is_blank(c) || c == '"' || c == '\'') {
      ++i;
      continue;
    }
    if (escaped_break(i)) {
      i += 2;
      continue;
    }
    if (is_alnum(c) || c == '+' || c == '/' || c == '=') {
      upper |= is_upper(c);
      lower |= is_lower(c);
      digit |= is_digit(c);
      ++chars;
      ++i;
      continue;
    }
    break;  // the body ends where base64 does
  }
  if (chars < 16 || int{upper} + int{lower} + int{digit} < 2) return false;
  // A run of x or one character over and over is a mask.
  std::string_view trimmed = body;
  while (!trimmed.empty() && is_blank(trimmed.front())) trimmed.remove_prefix(1);
  return !value_shape::placeholder(trimmed.substr(0, std::min<std::size_t>(trimmed.size(), 64)).substr(0, trimmed.find_first_of(" \t\r\n")));
}

// The shapes of a password a place may take, from the weakest: what a declared slot takes (a
// word and a number, a digit or a symbol standing for a letter, random text of four or more; of
// words, a passphrase or a word that is such a secret), a password by position (such a shape of
// seven or more), a generated value (random text of twelve or more, long hex, a session's id),
// what a label or a line of output may say (random text of ten or more, a password people make
// with a symbol) and what a sentence may (the same, random text of twelve or more).
bool stands_for_nothing(std::string_view value);

bool weak_password(std::string_view v) {
  const std::string_view u = value_shape::unquoted(v);
  if (std::none_of(u.begin(), u.end(), is_blank)) return value_shape::after_a_name(v);
  // Words: a passphrase, or a word of them that is a secret and stands for something.
  if (value_shape::passphrase(u)) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= u.size(); ++i) {
    if (i < u.size() && !is_blank(u[i])) continue;
    const std::string_view word = u.substr(start, i - start);
    if (value_shape::secret_word(word) && !stands_for_nothing(word)) return true;
    start = i + 1;
  }
  return false;
}

bool position_password(std::string_view v) { return value_shape::password_shaped(v, 7) || value_shape::people_password(v, 7); }

bool generated_value(std::string_view v) {
  return value_shape::reads_random(v, 12) || hex_run(v, 32) || value_shape::looks_like_token(value_shape::unquoted(v)) ||
         session_id(v);
}

bool labelled_password(std::string_view v) { return value_shape::reads_random(v, 10) || value_shape::people_password(v, 8); }

bool said_password(std::string_view v) { return value_shape::reads_random(v, 12) || value_shape::people_password(v, 8); }

bool quoted(std::string_view v) { return !v.empty() && (v.front() == '"' || v.front() == '\''); }

// Code that reads a value from elsewhere, wherever it stands: a call, an index, a variable within
// it, a member (`os.environ["X"]`, `req.body.password`, `process.env.API_KEY`,
// `this.#config.options`). Words joined by dots and a number are a passphrase, and a password
// people make may hold a `$` (`Prince$$2001`).
bool reads_elsewhere(std::string_view v) {
  if (quoted(v)) return false;
  std::string_view u = value_shape::unquoted(v);
  while (!u.empty() && ascii::in(",;:)", u.back())) u.remove_suffix(1);
  if (u.empty() || value_shape::passphrase(u) || value_shape::people_password(u, 6)) return false;
  if (value_shape::expression(u)) return true;
  if (u.find('.') == std::string_view::npos && u.find("::") == std::string_view::npos) return false;
  std::string members(u);
  std::erase(members, '#');
  return value_shape::code_name(members);
}

// A grammar's repetition of a rule, as ABNF writes one (`1*SAFE`, `*DIGIT`, `2*4HEXDIG`), or its
// terminal values (`%x41-5A`).
bool grammar(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && is_digit(v[i])) ++i;
  if (i < v.size() && v[i] == '*') {
    ++i;
    while (i < v.size() && is_digit(v[i])) ++i;
    const std::string_view rule = v.substr(i);
    return !rule.empty() && is_letter(rule.front()) &&
           std::all_of(rule.begin(), rule.end(), [](char c) { return is_alnum(c) || c == '-'; });
  }
  return v.size() >= 3 && (v.starts_with("%x") || v.starts_with("%d")) &&
         std::all_of(v.begin() + 2, v.end(), [](char c) { return ascii::is_hex(c) || c == '-' || c == '.'; });
}

// A page's selector, as a call that fills a form is given one (`'#password'`, `'input[name=pw]'`).
bool selector(std::string_view v) {
  const std::string_view u = value_shape::unquoted(v);
  return !u.empty() && (u.front() == '#' || u.front() == '.' || u.find('[') != std::string_view::npos);
}

// Whether nothing but markers and what stands around them is left: a value already withheld.
bool withheld(std::string_view v) { return v.find(secrets::kWithheld) != std::string_view::npos; }

}  // namespace

Verdict judge(std::string_view value, Place place) {
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return Verdict::None;
  // A value already withheld holds nothing more; what is stuck right after a marker (a clipped
  // text's `[withheld: ...]V`) is judged alone, to the next blank, quote or separator.
  if (withheld(value)) {
    Verdict strongest = Verdict::None;
    for (std::size_t at = value.find(secrets::kWithheld); at != std::string_view::npos;
         at = value.find(secrets::kWithheld, at + secrets::kWithheld.size())) {
      const std::string_view after = value.substr(at + secrets::kWithheld.size());
      const std::string_view stuck = after.substr(0, after.find_first_of(" \t\n&;,'\"["));
      if (!stuck.empty()) strongest = std::max(strongest, judge(stuck, place));
    }
    return strongest;
  }
  switch (place) {
    case Place::Format:
      return value_shape::placeholder(value) ? Verdict::None : Verdict::Refuse;
    case Place::KeyBlock:
      return key_material(value) ? Verdict::Refuse : Verdict::Withhold;
    case Place::Slot:
    case Place::Code:
      if (place == Place::Code && !quoted(value) && code_itself(value)) return Verdict::None;
      if (stands_for_nothing(value) || reads_elsewhere(value)) return Verdict::None;
      return weak_password(value) ? Verdict::Refuse : Verdict::Withhold;
    case Place::Bare:
      return value_shape::looks_like_token(value) ? Verdict::Withhold : Verdict::None;
    default:
      break;
  }
  // Elsewhere, only evidence counts, on every road: no expression is any.
  if (stands_for_nothing(value) || reads_elsewhere(value)) return Verdict::None;
  switch (place) {
    case Place::Argument:
      return !selector(value) && weak_password(value) ? Verdict::Refuse : Verdict::None;
    case Place::Position:
      return position_password(value) ? Verdict::Refuse : Verdict::None;
    case Place::Generated:
      return generated_value(value) ? Verdict::Refuse : Verdict::None;
    case Place::Label:
      return labelled_password(value) ? Verdict::Refuse : Verdict::None;
    case Place::Sentence:
      return said_password(value) ? Verdict::Refuse : Verdict::None;
    default:
      break;
  }
  return Verdict::None;
}

}  // namespace lorimet::guard::judge
