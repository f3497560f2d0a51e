#include "app/guard/judge.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "app/guard/ascii.hpp"
#include "app/guard/record_shapes.hpp"
#include "app/guard/secrets.hpp"
#include "app/guard/value_shape.hpp"
#include "support/hex.hpp"

namespace lorimet::guard::judge {
namespace {

using ascii::is_alnum;
using ascii::is_digit;
using ascii::is_letter;
using ascii::is_lower;
using ascii::is_upper;
using value_shape::Kind;

using ascii::is_blank;

bool quoted(std::string_view v) { return !v.empty() && (v.front() == '"' || v.front() == '\''); }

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

bool camel_identifier(std::string_view v);

// A session's id as frameworks make one: 16 or more letters and digits (dashes and underscores
// between), with both letters and digits, of one case or mixed (`k3j9x2m5q8w4e7r1t6y0u3i5`).
bool session_id(std::string_view v) {
  v = value_shape::unquoted(v);
  // (A name in code of words and a size is none: `mebeRegamiKey384`.)
  if (v.size() < 16 || camel_identifier(v)) return false;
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

bool percent_escaped(std::string_view v);
std::string percent_decoded(std::string_view v);

bool stands_for_nothing(std::string_view value) {
  // A value with a URL's escapes that stand for nothing once read is nothing (`%5BREDACTED%5D`);
  // the escapes say only what it stands for (`Mosaic%2002` is judged as written).
  if (percent_escaped(value)) {
    const std::string decoded = percent_decoded(value);
    std::string_view read = decoded;
    while (!read.empty() && ascii::in("\"',;)", read.back())) read.remove_suffix(1);
    while (!read.empty() && ascii::in("\"'", read.front())) read.remove_prefix(1);
    if (stands_for_nothing(read)) return true;
  }
  if (value == "stdin" || value.starts_with("env:") || value.starts_with("file:") || value.starts_with("fd:")) return true;
  if (value_shape::starts_with_reference(value)) return true;
  std::string_view bare = value_shape::unquoted(value);
  // An HTML or XML escaped template (`&lt;must-be-changed&gt;`) is the template.
  // (Random text after an escaped `<` is none: `&lt;kK3s3aio8Zv2`.)
  for (std::string_view open : {"&lt;", "&#60;"})
    if (bare.starts_with(open) && (bare.find("&gt;") != std::string_view::npos || bare.find("&#62;") != std::string_view::npos ||
                                   value_shape::placeholder(bare.substr(open.size()))))
      return true;
  // A reStructuredText role and what it refers to (`:issue:`8820``, `:py:func:`os.getenv``).
  if (bare.size() > 3 && bare.front() == ':') {
    std::size_t at = 1;
    for (int names = 0; names < 2 && at < bare.size() && is_lower(bare[at]); ++names) {
      while (at < bare.size() && (is_lower(bare[at]) || is_digit(bare[at]) || ascii::in("_.+-", bare[at]))) ++at;
      if (at >= bare.size() || bare[at] != ':') break;
      if (++at < bare.size() && bare[at] == '`') return true;
    }
  }
  // psql's variable, quoted or not (`:'pw'`, `:pw`), a name after its colon (`:QuIm^r)5l` is a
  // password's).
  if (bare.size() >= 2 && bare.front() == ':') {
    std::string_view name = bare.substr(1);
    if (name.size() >= 2 && (name.front() == '\'' || name.front() == '"') && name.back() == name.front())
      name = name.substr(1, name.size() - 2);
    if (!name.empty() && (is_letter(name.front()) || name.front() == '_') &&
        std::all_of(name.begin(), name.end(), [](char c) { return is_alnum(c) || c == '_'; }) && value_shape::name_like(name))
      return true;
  }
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
  // Code after a name's use (`].all?`), an example cut short (`eyJ0eXAiO...`, `Kh9NV…`), a
  // template with a format's fields (`%s/root`, `token: %T:%v`).
  if (ascii::in(")]}", word.front()) && (word.size() == 1 || ascii::in(".;,)]}", word[1]))) return true;
  // A digest after its algorithm's name (`SHA256:uNiV...`, `md5:...`): a fingerprint.
  if (const std::size_t colon = word.find(':'); colon != std::string_view::npos && value_shape::digest_name(word.substr(0, colon)))
    return true;
  if (bare.find("...") != std::string_view::npos || bare.find("\u2026") != std::string_view::npos) return true;
  for (std::string_view field : {"%s", "%d", "%v", "%T", "%q", "%r", "%x", "{}", "{0}", "%("}) {
    const std::size_t at = bare.find(field);
    // (A field stands where a message's words or a path's parts end, not among a password's
    // symbols: `P4i]%r.s6`.)
    if (at == std::string_view::npos || (at > 0 && !ascii::in(" \t/:=(\"'[-_", bare[at - 1]))) continue;
    if (field == "%(") {
      // A field by its name: `%(db_pass)s`.
      std::size_t end = at + 2;
      while (end < bare.size() && (is_alnum(bare[end]) || bare[end] == '_')) ++end;
      if (end > at + 2 && end + 1 < bare.size() && bare[end] == ')' && is_letter(bare[end + 1])) return true;
    } else if (at + field.size() == bare.size() || ascii::in(" \t/:,.)\"'-_]", bare[at + field.size()])) {
      return true;
    }
  }
  // A number in hex as code writes one (`0x002c`), a grammar's production.
  if (word.size() > 2 && (word.starts_with("0x") || word.starts_with("0X")) &&
      std::all_of(word.begin() + 2, word.end(), [](char c) { return ascii::is_hex(c); }))
    return true;
  if (grammar(word)) return true;
  if (word.front() == '#' && (word.size() == 4 || word.size() == 7 || word.size() == 9) &&
      std::all_of(word.begin() + 1, word.end(), [](char c) { return ascii::is_hex(c); }))
    return true;
  // A Perl reference (`\&fetch_password`, `\$x`).
  if (word.size() > 2 && word.front() == '\\' && ascii::in("&$@%", word[1])) return true;
  // A JSON web token's start cut short, as an example shows one (`eyJhsw5c`).
  if (word.starts_with("eyJ") && word.size() < 24 && word.find('.') == std::string_view::npos) return true;
  // An issue's or a ticket's number (`#1331882`).
  if (word.size() > 1 && word.front() == '#' && std::all_of(word.begin() + 1, word.end(), is_digit)) return true;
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
  // (A dereference's or a negation's name is a name: `*s5>QUjR` is a password, and so is a word
  // and a number of people's making behind the sign, `!Canyon1980`.)
  if (v.size() > 1 && ascii::in("*&!~", v.front()) &&
      (v[1] == '(' || v[1] == '*' ||
       ((is_letter(v[1]) || v[1] == '_') && value_shape::code_name(v.substr(1)) && !value_shape::password_named(v.substr(1)))))
    return true;
  if (value_shape::expression(v)) return true;
  // A generic type's arguments after a type's name (`Option<Credentials>`, `decode::<Claims>(`,
  // `Partial<{`, `Vec<&str>`), not a password's `<` (`H2m<79Pj`, `C9b42<VbP`).
  if (const std::size_t lt = v.find('<'); lt != std::string_view::npos && lt > 0 && lt + 1 < v.size() &&
                                           (is_alnum(v[lt - 1]) || v[lt - 1] == ':') &&
                                           (is_letter(v[lt + 1]) || ascii::in("{([&'_", v[lt + 1])) &&
                                           value_shape::code_callee(v, lt))
    return true;
  // A name and the opening brackets the next line goes on from (`JSONWebKey{`, `__decorate([`).
  if (ascii::in("{([", v.back())) {
    std::string_view name = v;
    while (!name.empty() && ascii::in("{([", name.back())) name.remove_suffix(1);
    if (!name.empty() && (is_alnum(name.back()) || name.back() == '_')) return true;
  }
  // Members, a private field's `#` among them.
  std::string name(v);
  std::erase(name, '#');
  if (value_shape::code_name(name) && (name.find('.') != std::string::npos || value_shape::compound_name(name))) return true;
  if (v.find('_') != std::string_view::npos && std::all_of(v.begin(), v.end(), [](char c) { return is_upper(c) || is_digit(c) || c == '_'; }))
    return true;
  return record_shapes::marks_secret(v);
}

// Whether a private key block holds key material: its first line, then armour headers of its
// own (`Proc-Type: 4,ENCRYPTED`, PGP's `Version: ...`: a block's, even where the text was cut
// after them) or a body of base64 of 16 characters or more that mixes its kinds, written over
// lines (each perhaps behind a comment's mark, `//!`, `*`, `#`, or joined in code by quotes and
// `+`) or in one line with escaped line breaks, that is no placeholder (`(redacted)`, `...`,
// `<your key>`, a run of x).
bool key_material(std::string_view block) {
  const std::size_t begin = block.find("-----BEGIN");
  if (begin == std::string_view::npos) return false;
  const std::size_t header_end = block.find("-----", begin + 10);
  if (header_end == std::string_view::npos) return false;
  const std::string_view body = block.substr(header_end + 5);
  std::size_t chars = 0;
  bool upper = false, lower = false, digit = false;
  std::string first_run;  // the body's first characters, for the placeholder test
  std::size_t i = 0;
  auto line_start = [&] {
    // Blanks, quotes and `+` that join lines in code, a comment's mark.
    while (i < body.size() && (is_blank(body[i]) || ascii::in("\"'+", body[i]))) ++i;
    for (std::string_view mark : {"//!", "///", "//", "#", "*", ";", "--", ">", "\\&", "%"})
      if (body.substr(i).starts_with(mark) && i + mark.size() < body.size() && ascii::in(" \t", body[i + mark.size()])) {
        i += mark.size();
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
        break;
      }
  };
  line_start();
  while (i < body.size()) {
    // An armour header line (`Version: GnuPG v1.4.10`) before the body.
    if (chars == 0 && is_upper(body[i])) {
      std::size_t k = i;
      while (k < body.size() && (is_alnum(body[k]) || body[k] == '-')) ++k;
      if (k - i >= 3 && body.substr(k, 2) == ": ") return true;
    }
    const char c = body[i];
    if (is_alnum(c) || c == '+' || c == '/' || c == '=') {
      upper |= is_upper(c);
      lower |= is_lower(c);
      digit |= is_digit(c);
      if (first_run.size() < 64) first_run += c;
      ++chars;
      ++i;
      continue;
    }
    // The line's end, real or escaped, and what joins it to the next in code.
    std::size_t k = i;
    while (k < body.size() && ascii::in("\"',+ \t\r", body[k])) ++k;
    if (k < body.size() && body[k] == '\n') {
      i = k + 1;
    } else if (k + 1 < body.size() && body[k] == '\\' && (body[k + 1] == 'n' || body[k + 1] == 'r')) {
      i = k + 2;
    } else {
      break;  // the body ends where base64 does
    }
    line_start();
  }
  if (chars < 16 || int{upper} + int{lower} + int{digit} < 2) return false;
  return !value_shape::placeholder(first_run);
}

// The shapes of a password a place may take, from the weakest: what a declared slot takes (a
// word and a number, a digit or a symbol standing for a letter, random text of four or more; of
// words, a passphrase or a word that is such a secret), a password by position (such a shape of
// seven or more), a generated value (random text of twelve or more, long hex, a session's id),
// what a label or a line of output may say (random text of ten or more, a password people make
// with a symbol) and what a sentence may (the same, random text of twelve or more).
bool stands_for_nothing(std::string_view value);

// A name in code in lower camel case of three parts or more, perhaps with a digit or a size after
// them (`ecTestKey256`, `keyPairValue`, `sessionTokenV2`): an identifier, where a password people
// make is one word and a number (`Summer2024`), mixes its case otherwise, or puts a number of
// their own after words whatever their case (`pandaBriDge98`, `canYonPlum50`).
bool camel_identifier(std::string_view v) {
  std::size_t i = 0, parts = 0;
  while (i < v.size() && is_lower(v[i])) ++i;
  if (i < 2) return false;
  ++parts;
  while (i < v.size() && is_upper(v[i])) {
    std::size_t j = i + 1;
    while (j < v.size() && is_lower(v[j])) ++j;
    if (j - i < 3) return false;
    ++parts;
    i = j;
  }
  const std::string_view number = v.substr(i);
  if (number.size() > 1 && !ascii::one_of(number, {"16", "32", "64", "128", "256", "384", "512", "521", "1024", "2048", "4096"}))
    return false;
  while (i < v.size() && is_digit(v[i])) ++i;
  return i == v.size() && parts >= 3;
}

// A short word, a dash or an underscore and a hex id after it, as some services make a key
// (`sdk-095d2d51-b1ce-42d5-e766-ee35a47020bc`).
bool prefixed_id(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && is_lower(v[i])) ++i;
  if (i == 0 || i > 5 || i + 1 >= v.size() || (v[i] != '-' && v[i] != '_')) return false;
  const std::string_view id = v.substr(i + 1);
  return id.size() >= 16 && value_shape::kind_of(id) == Kind::Hash;
}

// A token a service prefixes with its kind (`pat_`, `tok_prod_`, `sk_live_`): short lower-case
// parts, then a random run of twenty characters or more that is not hex (which an id's is).
bool prefixed_token(std::string_view v) {
  v = value_shape::unquoted(v);
  const std::size_t cut = v.rfind('_');
  if (cut == std::string_view::npos || cut == 0 || cut > 12 || v.size() - cut - 1 < 20) return false;
  const std::string_view prefix = v.substr(0, cut), run = v.substr(cut + 1);
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '_'; }) ||
      std::all_of(run.begin(), run.end(), ascii::is_hex))
    return false;
  return value_shape::reads_random(run, 12);
}

// Names that hold digits among their letters: algorithms, encodings, architectures and
// numeronyms (`argon2id`, `blake2b`, `utf8mb4`, `amd64`, `i18n`, `k8s`).
bool named_with_digits(std::string_view u) {
  std::string lowered(u);
  for (char& c : lowered) c = ascii::lower(c);
  for (std::string_view stem : {"argon2", "blake2", "blake3", "chacha20", "poly1305", "curve25519", "ed25519", "x25519", "ed448",
                                "x448", "secp256", "secp384", "prime256", "utf8", "utf16", "pbkdf2", "sha3", "sha2", "sha1",
                                "md5", "md4", "base64", "base32", "base58", "x86", "i386", "i686", "amd64", "arm64", "aarch64",
                                "armv7", "win32", "win64", "ipv4", "ipv6", "oauth2", "http2", "http3", "i18n", "l10n", "a11y",
                                "k8s", "e2e", "p2p", "b2b", "s3", "ec2", "log4", "py3", "es5", "es6", "mp3", "mp4", "h264", "h265",
                                "3des", "rc4", "aes128", "aes256", "rsa2048", "rsa4096", "pkcs1", "pkcs7", "pkcs8", "pkcs12",
                                "x509", "ucs2", "latin1", "gb2312", "koi8", "cp1252", "iso8859", "db2", "s2i", "g2m"})
    if (lowered.starts_with(stem) || lowered.ends_with(stem)) return true;
  return false;
}

bool weak_password(std::string_view v) {
  const std::string_view u = value_shape::unquoted(v);
  if (std::none_of(u.begin(), u.end(), is_blank)) {
    if (!quoted(v) && camel_identifier(u)) return false;
    // A number of sixteen digits or more is a key written in digits (`01234567890123456789`),
    // not a count or a port; a literal of a word and a number is one however short (`'pp2'`).
    if (u.size() >= 16 && std::all_of(u.begin(), u.end(), is_digit)) return true;
    if (quoted(v) && u.size() >= 3 && is_letter(u.front()) && is_digit(u.back()) && !(u.front() == 'v' && u.size() <= 3)) {
      std::size_t letters = 0;
      while (letters < u.size() && is_letter(u[letters])) ++letters;
      // (Not an acronym and its number: `RS256`, `ES512`.)
      if (letters >= 2 && std::all_of(u.begin() + static_cast<std::ptrdiff_t>(letters), u.end(), is_digit) &&
          !std::all_of(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(letters), is_upper) && !value_shape::algorithm_name(u))
        return true;
    }
    // Letters alone that mix their case are a password under eight (`YoLo` is a word's play).
    if (std::all_of(u.begin(), u.end(), is_letter) && u.size() < 8) return false;
    // A word whose letters a digit stands for (`rubyw4lnut`, `nec7arc4ctu5`), not a name that
    // holds its digits (`argon2id`, `utf8mb4`, `x25519`, `i18n`).
    if (u.size() >= 6 && value_shape::digit_for_letter(u) && std::all_of(u.begin(), u.end(), is_alnum) &&
        !value_shape::algorithm_name(u) && !named_with_digits(u))
      return true;
    return value_shape::after_a_name(v) || prefixed_id(u);
  }
  // Words: a passphrase, or a word of them that is a secret of six characters or more, or one
  // that holds a digit or a symbol, and stands for something (a message's acronym is none).
  if (value_shape::passphrase(u)) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= u.size(); ++i) {
    if (i < u.size() && !is_blank(u[i])) continue;
    const std::string_view word = u.substr(start, i - start);
    if (value_shape::secret_word(word) && (word.size() >= 6 || !std::all_of(word.begin(), word.end(), is_letter)) &&
        !stands_for_nothing(word))
      return true;
    start = i + 1;
  }
  return false;
}

// A word whose letters digits stand in for, as people write one to make it a password
// (`cl0verjad3`, `Velv3triver`, `thund3reagl3`, `magn37pebble`): eight letters and digits or
// more, a digit that looks like a letter (0 1 3 4 5 7) inside a word, or two side by side, and
// no name that holds its digits
// (`ipv4addr`, `s3bucket`, `log4shell`) or hex.
bool leet_word(std::string_view v) {
  v = value_shape::unquoted(v);
  if (v.size() < 8 || !std::all_of(v.begin(), v.end(), is_alnum) || std::all_of(v.begin(), v.end(), ascii::is_hex)) return false;
  // (Inside a word: two letters before it and three after, where a name's number and its short
  // suffix stand otherwise, `Kisipo3id`.)
  // (A 4 alone inside a name is its "for": `oauth4webapi`.)
  // (Two digits may stand in for two letters side by side: `magn37pebble`.)
  std::size_t stands_in = 0, fours = 0;
  for (std::size_t i = 2; i + 3 < v.size(); ++i) {
    const std::size_t digits = ascii::in("013457", v[i]) && ascii::in("013457", v[i + 1]) && i + 4 < v.size() ? 2 : 1;
    if (ascii::in("013457", v[i]) && is_letter(v[i - 2]) && is_letter(v[i - 1]) && is_letter(v[i + digits]) &&
        is_letter(v[i + digits + 1]) && is_letter(v[i + digits + 2])) {
      ++stands_in;
      fours += v[i] == '4' && v[i + digits - 1] == '4' ? 1 : 0;
      i += digits - 1;
    }
  }
  if (stands_in == 0 || stands_in == fours) return false;
  return std::count_if(v.begin(), v.end(), is_letter) >= 6 && !value_shape::algorithm_name(v) && !named_with_digits(v);
}

bool position_password(std::string_view v) {
  if (!quoted(v) && camel_identifier(value_shape::unquoted(v))) return false;
  return value_shape::password_shaped(v, 7) || value_shape::people_password(v, 7) || leet_word(v);
}

// A run of twenty characters or more that mixes capitals, small letters, digits and many kinds of
// symbol, as a generator of keys and salts writes one (`N5v_3U2#3586)7[^Z2}3;47-25{:pbL+.xj4T`,
// a blank among them now and then): whatever bits of code, patterns or templates its symbols
// spell, no code or pattern is so long and so mixed without blanks. (A pattern's ranges,
// `A-Za-z0-9`, are no such mix.)
bool dense_random(std::string_view v) {
  v = value_shape::unquoted(v);
  if (v.size() < 20) return false;
  bool upper = false, lower = false, digit = false;
  std::string symbols;
  std::size_t blanks = 0;
  for (char c : v) {
    // (A generator may put a blank among its symbols, seldom.)
    if (is_blank(c) && ++blanks * 10 > v.size()) return false;
    if (is_blank(c)) continue;
    upper |= is_upper(c);
    lower |= is_lower(c);
    digit |= is_digit(c);
    if (!is_alnum(c) && symbols.find(c) == std::string::npos) symbols += c;
  }
  for (std::string_view range : {"A-Z", "a-z", "0-9"})
    if (v.find(range) != std::string_view::npos) return false;
  // (Capitals, small letters and digits with five kinds of symbol, or two of them with six that
  // spell no code: `Rxl!I$(#UiT/[,eNU)|.J!H/`.)
  // (Its pieces are no names: a path's, a link's or a call's are, `FILE:/etc/krb5/%{euid}/x`.)
  const int kinds = int{upper} + int{lower} + int{digit};
  if (v.find("://") != std::string_view::npos || value_shape::random_pieces(v, 3) < 2) return false;
  return (kinds == 3 && symbols.size() >= 5) || (kinds == 2 && symbols.size() >= 6 && !value_shape::expression(v));
}

// For each capital, the capitals words of packages' text put after it (seen more than ten times
// in words of prose and code), `A` first: what follows a letter elsewhere is seldom a word's.
constexpr std::array<std::string_view, 26> kFollows = {
    "ABCDEFGHIKLMNOPQRSTUVWXYZ",
    "ABCDEFIJLOPRSTUY",
    "ABCDEFHIKLMOPRSTUY",
    "ABCDEFGHILMNOPRSTUVY",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "ABCDEFILORSTUY",
    "ACEGHILMNOPRSTU",
    "AEHILMNOPRSTUY",
    "ABCDEFGKLMNOPRSTUVXZ",
    "AEOSUW",
    "ADEHILNOSTUY",
    "ABCDEFGIKLMNOPRSTUVY",
    "ABCDEILMOPSTUY",
    "ABCDEFGHIJKLMNOPQRSTUVWY",
    "ABCDEFGHIJKLMNOPRSTUVWXY",
    "ACDEGHIKLMOPRSTUWY",
    "LU",
    "ABCDEFGHIKLMNOPRSTUVWY",
    "ABCDEFGHIKLMNOPQRSTUWY",
    "ABCDEFGHIKLMNOPRSTUWXYZ",
    "ABCDEFGIKLMNOPRSTX",
    "ACEIOS",
    "ADEHILNORST",
    "ACEIMPST",
    "ABCEILMNOPRSTW",
    "AEIO"};

// The pairs of letters (A-Z, either case) that words seldom hold, each counted once: words run
// together repeat theirs, a generator's letters seldom do.
class RarePairs {
 public:
  void add(char first, char second) {
    const auto a = static_cast<std::size_t>(ascii::lower(first) - 'a'), b = static_cast<std::size_t>(ascii::lower(second) - 'a');
    if (kFollows[a].find(static_cast<char>('A' + b)) != std::string_view::npos || seen_[a][b]) return;
    seen_[a][b] = true;
    ++count_;
  }
  std::size_t count() const { return count_; }

 private:
  std::array<std::array<bool, 26>, 26> seen_{};
  std::size_t count_ = 0;
};

// A one-time password's seed as base32 writes it without a digit (`MKCFSSSHCPNUAYTK`): sixteen
// of base32's characters or more, capitals, many pairs of letters that words seldom hold, as
// words run together do not (`CONNECTIONTIMEOUT`, `HTTPSPROXYHOSTNAME`); not the
// alphabet written out, nor a few letters over and over (`XXXXXXXXXXXXXXXX`).
bool capital_seed(std::string_view v) {
  v = value_shape::unquoted(v);
  if (v.size() < 16 || v.size() > 128 || !std::all_of(v.begin(), v.end(), [](char c) { return is_upper(c) || (c >= '2' && c <= '7'); }))
    return false;
  std::size_t pairs = 0, in_order = 0;
  std::array<bool, 26> seen{};
  RarePairs odd;
  for (std::size_t i = 0; i < v.size(); ++i) {
    in_order = i > 0 && v[i] == v[i - 1] + 1 ? in_order + 1 : 0;
    if (in_order >= 3) return false;
    if (!is_upper(v[i])) continue;
    seen[static_cast<std::size_t>(v[i] - 'A')] = true;
    if (i == 0 || !is_upper(v[i - 1])) continue;
    ++pairs;
    odd.add(v[i - 1], v[i]);
  }
  // (Words run together hold such a pair where one word ends and the next begins, now and then:
  // three different pairs and a fifth of the pairs at least are a seed's.)
  return odd.count() >= 3 && odd.count() * 5 >= pairs && std::count(seen.begin(), seen.end(), true) >= 10;
}

// A short password a generator makes of small letters and digits, its digits at its ends
// (`56wdsljl`, `38mknbkz6`): eight characters or more, five letters or more of one case between
// the digits, two different pairs of letters at least that words seldom hold, a third of the
// pairs. A version, a number's suffix or a number and a word is no such run (`22beta05`,
// `3ubuntu1`, `131072KB`, `20upstream`).
bool random_letters_and_digits(std::string_view v) {
  std::string_view u = value_shape::unquoted(v);
  while (!u.empty() && ascii::in(")]}>:;,.", u.back())) u.remove_suffix(1);
  if (u.size() < 8) return false;
  const std::size_t first = static_cast<std::size_t>(std::find_if_not(u.begin(), u.end(), is_digit) - u.begin());
  const std::size_t last = static_cast<std::size_t>(std::find_if_not(u.rbegin(), u.rend(), is_digit) - u.rbegin());
  if (first == 0 && last == 0) return false;
  if (first + last >= u.size()) return false;
  const std::string_view letters = u.substr(first, u.size() - first - last);
  if (letters.size() < 5 || !(std::all_of(letters.begin(), letters.end(), is_lower) || std::all_of(letters.begin(), letters.end(), is_upper)))
    return false;
  RarePairs odd;
  for (std::size_t i = 1; i < letters.size(); ++i) odd.add(letters[i - 1], letters[i]);
  return odd.count() >= 2 && odd.count() * 3 >= letters.size() - 1;
}

// Whether a word is a random password's runs, whatever brackets its symbols spell as code
// (`V4q~Us7<bf&3=` is no generic type, `F6x~va4~6!x86{` no literal): no blank, capitals, small
// letters and digits, and a run of three or more that is no name.
bool random_runs(std::string_view v) {
  return std::none_of(v.begin(), v.end(), is_blank) && std::any_of(v.begin(), v.end(), is_upper) &&
         std::any_of(v.begin(), v.end(), is_lower) && std::any_of(v.begin(), v.end(), is_digit) &&
         value_shape::random_pieces(v, 3) > 0;
}

bool generated_value(std::string_view v) {
  return value_shape::reads_random(v, 12) || hex_run(v, 32) || value_shape::looks_like_token(value_shape::unquoted(v)) ||
         session_id(v) || dense_random(v);
}

// (A label that says a credential is what follows takes a shorter password than a sentence:
// `lautet _fox45`.)
bool labelled_password(std::string_view v) {
  return value_shape::reads_random(v, 10) || value_shape::people_password(v, 6) || leet_word(v);
}

// (A password of people's making under eight is told by its symbol, as a label's is, where a word
// in small letters stands in it and no `-` or `.` joins it, as a unit's, a standard's or an
// issue's name is joined: `_Fox90`, `Lynx7!`, `Iris37.` before a comma; not `32-bit`,
// `bpo-46170`, `PKCS#12`.)
bool said_password(std::string_view v) {
  const std::string_view u = value_shape::unquoted(v);
  const bool short_made = u.size() < 8 && std::any_of(u.begin(), u.end(), is_lower) &&
                          u.find('-') == std::string_view::npos && u.find('.') >= u.size() - 1 &&
                          value_shape::people_password(v, 6);
  return value_shape::reads_random(v, 12) || value_shape::people_password(v, 8) || short_made || leet_word(v);
}


// What a place that says a credential stands there takes: the weakest shapes, and whatever a
// password by position, after a label or in a sentence would be, since a place that says more
// never takes less.
bool stronger_password(std::string_view v) {
  if (!quoted(v) && camel_identifier(value_shape::unquoted(v))) return false;
  return weak_password(v) || position_password(v) || labelled_password(v) || said_password(v);
}

// What a declared slot holds as people type a password, whatever order its parts come in: six
// characters or more without a blank, two letters or more, digits, and digits among the letters
// or a symbol no name joins its parts with (`ruby74ng0`, `*cuypH-b87c`, `#F>7,Xquw!`, `@ppl30tt3r`),
// that reads as nothing else a setting holds: no number, version, address, path, URL, hash,
// pattern, list, expression, name in code, algorithm's name, or a name of words and a number.
bool typed_password(std::string_view v) {
  std::string_view u = value_shape::unquoted(v);
  // (What closes a call or a statement after the value is none of it: `None):`, `write).`; a
  // `!` or `?` after a name is code's, after a password's digits a password's: `GITHUB_SECRET!`,
  // `Xquw9!`.)
  while (!u.empty() && ascii::in(")]}>:;,.", u.back())) u.remove_suffix(1);
  std::string_view core = u;
  while (!core.empty() && ascii::in("!?", core.back())) core.remove_suffix(1);
  if (std::none_of(core.begin(), core.end(), is_digit)) u = core;
  if (u.size() < 6 || u.size() > 64 || std::any_of(u.begin(), u.end(), is_blank) || value_shape::placeholder(u) ||
      u.find("***") != std::string_view::npos)  // a mask after a key's prefix: `ak_live_****`
    return false;
  // (Settings a list joins: `DBI:mysql:test;mysql_use_result=1`.)
  if (value_shape::joins_settings(u, ",&;:?")) return false;
  // (A quote inside is a literal's or a list's syntax: `8b2c","family":6}]`; a backslash
  // before each byte an escaped string's: `\x01\x02\x03`.)
  if (u.find('"') != std::string_view::npos || u.starts_with("\\x") || u.starts_with("\\0")) return false;
  // (A call or an index after a name, perhaps behind a pointer's star: `Annotated[str`,
  // `password}.merge(params`, `*SRP_VBASE_get1_by_user(SRP_VBASE`.)
  std::string_view called = u;
  if (called.size() > 1 && ascii::in("*&", called.front()) && (is_letter(called[1]) || called[1] == '_')) called.remove_prefix(1);
  for (std::size_t open = called.find_first_of("(["); open != std::string_view::npos; open = called.find_first_of("([", open + 1))
    if (open > 0 && value_shape::code_callee(called, open)) return false;
  std::size_t letters = 0, digits = 0, inside = 0;
  bool symbol = false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (is_letter(c)) {
      ++letters;
    } else if (is_digit(c)) {
      ++digits;
      // (A digit with letters on both sides, past a run of digits: `ruby74ng0`, not `x86_64`; a
      // 2 or a 4 alone between words is a name's "to" or "for": `pod2text`, `modnames2paths`.)
      std::size_t a = i, b = i;
      while (a > 0 && is_digit(u[a - 1])) --a;
      while (b + 1 < u.size() && is_digit(u[b + 1])) ++b;
      if (a > 0 && b + 1 < u.size() && is_letter(u[a - 1]) && is_letter(u[b + 1]) && (b > a || !ascii::in("24", c))) ++inside;
    } else if (!ascii::in("-_.:/", c)) {
      symbol = true;
    }
  }
  // (Random letters of both cases that no name reads as are typed so too: `PrvLPJBarBzb`.)
  if (digits == 0 && !symbol && letters == u.size() && u.size() >= 10 &&
      std::count_if(u.begin(), u.end(), is_upper) >= 2 && std::count_if(u.begin(), u.end(), is_lower) >= 2)
    return !value_shape::name_like(u) && value_shape::random_pieces(u, 4) > 0;
  // (A word and a mark alone are an address's or a convention's: `-anonymous@`, `user@site`.)
  if (letters < 2 || digits == 0 || !(symbol || inside > 0)) return false;
  // (Hex in groups is an address's or an id's: `af6b:8b2c`, `cb07-6820`.)
  if (!symbol && std::all_of(u.begin(), u.end(), [](char c) { return ascii::is_hex(c) || ascii::in("-_.:/", c); })) return false;
  // (A name behind a pointer's star is a name: `*SRP_VBASE_get1_by_user`.)
  if (u.size() > 1 && ascii::in("*&", u.front()) && (is_letter(u[1]) || u[1] == '_') && value_shape::code_name(u.substr(1)) &&
      value_shape::name_like(u.substr(1)) && value_shape::random_pieces(u.substr(1), 4) == 0)
    return false;
  if (value_shape::algorithm_name(u) || named_with_digits(u)) return false;
  const Kind k = value_shape::kind_of(u);
  if (k == Kind::Number || k == Kind::Url || k == Kind::Hash || k == Kind::Setting || k == Kind::Option || k == Kind::Switch ||
      k == Kind::Words || k == Kind::Plain)
    return false;
  // (A literal of a map or a list holds its own values: `{x:1,y:2}`.)
  if (k == Kind::Structured && ascii::in("{[", u.front())) return false;
  // (A glob or a pattern writes its classes and repeats; a password's `*` or `|` is a symbol:
  // `*cuypH-b87c`, `+fotxck|u582`.)
  if (k == Kind::Pattern && (digits == 0 || u.find_first_of("[\\{(") != std::string_view::npos ||
                             u.find(".*") != std::string_view::npos || u.find(".+") != std::string_view::npos))
    return false;
  // (A name in code holds its digits where words end or as a name's number; digits inside a
  // word are a password's: `ruby74ng0`.)
  if (value_shape::expression(u) || (inside == 0 && value_shape::code_name(u) && value_shape::name_like(u))) return false;
  return true;
}

// Whether a value holds a URL's escapes (`%2A`, `%5B`).
// (Escapes of what a URL must escape alone: a password's `%94` or `%39` escapes nothing.)
bool percent_escaped(std::string_view v) {
  bool any = false;
  for (std::size_t i = v.find('%'); i != std::string_view::npos && i + 2 < v.size(); i = v.find('%', i + 1)) {
    if (!ascii::is_hex(v[i + 1]) || !ascii::is_hex(v[i + 2])) continue;
    if (!value_shape::escaped_punctuation(v.substr(i, 3))) return false;
    any = true;
  }
  return any;
}

std::string percent_decoded(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && ascii::is_hex(v[i + 1]) && ascii::is_hex(v[i + 2])) {
      out += static_cast<char>(support::hex_value(v[i + 1]) * 16 + support::hex_value(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Whether a word holds groff's escapes, as a man page's source writes them.
bool groff(std::string_view v) {
  for (std::size_t i = v.find('\\'); i != std::string_view::npos && i + 1 < v.size(); i = v.find('\\', i + 1))
    if (ascii::in("&%-f(*e", v[i + 1]) || (v[i + 1] == 's' && i + 2 < v.size() && (is_digit(v[i + 2]) || ascii::in("+-", v[i + 2]))))
      return true;
  return false;
}

// The word as groff prints it: `\&` and `\%` are nothing, `\-` a dash, `\e` a backslash,
// `\fB` and the other font changes nothing, and so do `\s-1` and the other size changes,
// `\(aq` and `\*(Aq` a quote.
std::string without_groff(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i++];
      continue;
    }
    const char e = v[i + 1];
    if (e == '&' || e == '%') {
      i += 2;
    } else if (e == '-') {
      out += '-';
      i += 2;
    } else if (e == 'e') {
      out += '\\';
      i += 2;
    } else if (e == 'f') {
      if (i + 2 < v.size() && v[i + 2] == '[') {
        const std::size_t close = v.find(']', i + 3);
        i = close == std::string_view::npos ? v.size() : close + 1;
      } else {
        i += i + 2 < v.size() && v[i + 2] == '(' ? 5 : 3;
      }
    } else if (e == 's' && i + 2 < v.size() && (is_digit(v[i + 2]) || ascii::in("+-", v[i + 2]))) {
      // A size's change (`\s-1`, `\s0`) prints nothing.
      i += 2;
      if (ascii::in("+-", v[i])) ++i;
      while (i < v.size() && is_digit(v[i])) ++i;
    } else if (e == '(' || (e == '*' && i + 2 < v.size() && v[i + 2] == '(')) {
      const std::size_t at = e == '(' ? i + 2 : i + 3;
      const std::string_view name = v.substr(at, 2);
      if (name == "aq" || name == "Aq" || name == "cq") out += '\'';
      if (name == "dq" || name == "lq" || name == "rq" || name == "Lq" || name == "Rq") out += '"';
      i = at + 2;
    } else {
      out += v[i++];
    }
  }
  return out;
}

// The value without what ends the statement after it: what follows its closing quote
// (`"oauth2",`), and brackets it closes without opening them (`string}>>;`).
std::string_view closed(std::string_view v) {
  if (quoted(v)) {
    const std::size_t close = v.rfind(v.front());
    if (close > 0 && close + 1 < v.size() &&
        std::all_of(v.begin() + static_cast<std::ptrdiff_t>(close) + 1, v.end(), [](char c) { return ascii::in(",;:)]}>.", c); }))
      return v.substr(0, close + 1);
    return v;
  }
  while (!v.empty() && ascii::in(",;", v.back())) v.remove_suffix(1);
  while (!v.empty() && ascii::in(")]}>", v.back())) {
    const char open = v.back() == ')' ? '(' : v.back() == ']' ? '[' : v.back() == '}' ? '{' : '<';
    if (std::count(v.begin(), v.end(), open) >= std::count(v.begin(), v.end(), v.back())) break;
    v.remove_suffix(1);
    while (!v.empty() && ascii::in(",;", v.back())) v.remove_suffix(1);
  }
  return v;
}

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
  // (Random text that a dot joins names nothing: `F9vs6Qt.dZr5NR88`.)
  if (u.find_first_of("([{") == std::string_view::npos && value_shape::reads_random(u, 10) && value_shape::random_pieces(u, 4) > 0)
    return false;
  // A call, an index or a composite literal, whole or cut short (`localStorage.getItem(`,
  // `client.get_secret_value(SecretId=`, `args{packet:`): the name before it is what is judged.
  // (A random password's letters before a bracket name nothing, nor does a bracket a password's
  // characters follow rather than an argument, or an argument's name and its `=` or `:`:
  // `JmYt1(?iUnd`, `u(6fu7W7my@`, `ix{Fu7jxsr`.)
  if (const std::size_t open = u.find_first_of("([{"); open != std::string_view::npos && open > 0) {
    std::string_view callee = u.substr(0, open);
    const std::string_view rest = u.substr(open + 1);
    // (Random text is no argument, whatever name stands before the bracket: code writes a
    // literal in quotes or a number, and a random run of a password's letters can read as a
    // short name: `dGhge{KrQjR8UTEz`, `YWvwjIar(g5zJO`.)
    const std::string_view literal = rest.substr(0, rest.find_last_not_of(")]},;") + 1);
    const bool hex = literal.size() > 2 && literal.starts_with("0x") && std::all_of(literal.begin() + 2, literal.end(), ascii::is_hex);
    if (!hex && value_shape::random_pieces(rest, 4) > 0 && rest.find_first_of("'\"") == std::string_view::npos) return false;
    // (A pointer's or an address's sign before the name is C's: `*EC_KEY_new(void`.)
    while (!callee.empty() && ascii::in("*&", callee.front())) callee.remove_prefix(1);
    std::size_t name_end = 0;
    while (name_end < rest.size() && (is_alnum(rest[name_end]) || rest[name_end] == '_')) ++name_end;
    const bool member = callee.find_first_of("._:>") != std::string_view::npos;
    // (A number alone is an argument too, given to a name of code's parts, as a macro or a
    // conversion is given one: `__cpu_to_be16(0x2000`, `socket.htons(8080`; not `Winter(2024`.)
    const bool number = member && (hex || (!rest.empty() && std::all_of(rest.begin(), rest.end(), is_digit)));
    // (An object's or a list's literal opens the arguments too, and a name of several words is
    // called whatever follows: `fromWebToken({`, `createSecretKey(typeof`.)
    const bool arguments = rest.empty() || number || ascii::in("'\"$)]}{[", rest.front()) ||
                           (value_shape::compound_name(callee) && value_shape::name_like(callee) &&
                            std::none_of(callee.begin(), callee.end(), is_digit)) ||
                           (name_end > 0 && !is_digit(rest.front()) &&
                            (name_end < rest.size() ? ascii::in("=:,", rest[name_end])
                                                    : member || (rest.find('_') != std::string_view::npos && value_shape::name_like(rest))));
    if (value_shape::code_name(callee) && (member || value_shape::name_like(callee)) && arguments)
      return true;
    u = callee;
  }
  if (u.find('.') == std::string_view::npos && u.find("::") == std::string_view::npos) return false;
  // Names joined by `.` or `::`, each as code spells one (`v2Resp.access_token`, `secret.base32`,
  // `this.#config`).
  std::size_t start = 0, pieces = 0;
  for (std::size_t i = 0; i <= u.size(); ++i) {
    const bool joint = i == u.size() || u[i] == '.' || (u[i] == ':' && i + 1 < u.size() && u[i + 1] == ':');
    if (!joint) continue;
    std::string_view piece = u.substr(start, i - start);
    if (!piece.empty() && (piece.front() == '#' || piece.front() == '$' || piece.front() == '@')) piece.remove_prefix(1);
    if (piece.empty() || !(is_letter(piece.front()) || piece.front() == '_') ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return is_alnum(c) || c == '_'; }) || !value_shape::name_like(piece))
      return false;
    ++pieces;
    if (i < u.size() && u[i] == ':') ++i;
    start = i + 1;
  }
  return pieces >= 2;
}

// A grammar's repetition of a rule, as ABNF writes one (`1*SAFE`, `*DIGIT`, `2*4HEXDIG`), or of
// a rule said in prose (`1*<any CHAR except CTLs>`, cut at its first blank), or its terminal
// values (`%x41-5A`).
bool grammar(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && is_digit(v[i])) ++i;
  const std::size_t least = i;
  if (i < v.size() && v[i] == '*' && least <= 2) {
    ++i;
    while (i < v.size() && is_digit(v[i])) ++i;
    // A rule's name in capitals (`DIGIT`, `HEXDIG`) or in lower case with hyphens
    // (`quoted-string`), after a count of one digit at most (`119*cobalt` is a password).
    const std::string_view rule = v.substr(i);
    if (rule.size() >= 2 && rule.front() == '<' && std::all_of(rule.begin() + 1, rule.end(), is_lower)) return true;
    return !rule.empty() && is_letter(rule.front()) &&
           (std::all_of(rule.begin(), rule.end(), [](char c) { return is_upper(c) || is_digit(c) || c == '-'; }) ||
            (least <= 1 && std::all_of(rule.begin(), rule.end(), [](char c) { return is_lower(c) || c == '-'; })));
  }
  return v.size() >= 3 && (v.starts_with("%x") || v.starts_with("%d")) &&
         std::all_of(v.begin() + 2, v.end(), [](char c) { return ascii::is_hex(c) || c == '-' || c == '.'; });
}

// A count and what it counts, joined as English joins them (`32-bit`, `2048-bit`, `3-way`,
// `24-hour`): a number of four digits or fewer, a `-`, and a short word in small letters.
bool counted_unit(std::string_view u) {
  const std::size_t dash = u.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 4) return false;
  const std::string_view count = u.substr(0, dash), word = u.substr(dash + 1);
  return std::all_of(count.begin(), count.end(), is_digit) && word.size() >= 2 && word.size() <= 6 &&
         std::all_of(word.begin(), word.end(), is_lower);
}

// A name and its number as an issue, a standard, a host or a release is named (`bpo-46170`,
// `OHCI-1394`, `gh-1234`, `web-01`): a short word in one case, a `-`, and digits alone. People
// who make a password of a word and a number capitalise or spell out the word (`Shadow-2006`).
bool numbered_name(std::string_view u) {
  const std::size_t dash = u.find('-');
  if (dash == std::string_view::npos || dash < 2 || dash > 5 || dash + 1 == u.size()) return false;
  const std::string_view word = u.substr(0, dash), number = u.substr(dash + 1);
  return (std::all_of(word.begin(), word.end(), is_lower) || std::all_of(word.begin(), word.end(), is_upper)) &&
         std::all_of(number.begin(), number.end(), is_digit);
}

// A page's selector, as a call that fills a form is given one (`'#password'`, `'input[name=pw]'`).
bool selector(std::string_view v) {
  const std::string_view u = value_shape::unquoted(v);
  if (u.size() < 2) return false;
  // An element and an attribute's test (`input[name=pw]`, `input[type="password"]`).
  if (const std::size_t open = u.find('['); open != std::string_view::npos && open > 0 && is_letter(u.front()) &&
                                             u.back() == ']' &&
                                             std::all_of(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(open),
                                                         [](char c) { return is_alnum(c) || ascii::in("-#._", c); }) &&
                                             std::all_of(u.begin() + static_cast<std::ptrdiff_t>(open) + 1, u.end() - 1,
                                                         [](char c) { return is_alnum(c) || ascii::in("-_=\"' *^$~|", c); }))
    return true;
  if (u.front() != '#' && u.front() != '.') return false;
  const Kind k = value_shape::kind_of(u.substr(1));
  return (k == Kind::Plain || k == Kind::Name) && !value_shape::password_named(u.substr(1));
}

// Whether nothing but markers and what stands around them is left: a value already withheld.
bool withheld(std::string_view v) { return v.find(secrets::kWithheld) != std::string_view::npos; }

}  // namespace

Verdict judge(std::string_view value, Place place) {
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return Verdict::None;
  // A man page's source holds groff's escapes in its words (`pam_unix\&.so`, `\fI\%SASL_OK\fP`):
  // judged as the page prints them.
  std::string printed;
  if (groff(value)) {
    printed = without_groff(value);
    value = printed;
    if (value.empty()) return Verdict::None;
  }

  const std::string_view unclosed = value;
  value = closed(value);
  const bool stop_then_mark = value.ends_with('.') && value.size() < unclosed.size() && ascii::in(",;)", unclosed[value.size()]);
  // A bracket a value opens and never closes is a password's first character
  // (`(OZLvhu@8RszEj925g3@`, `"[63f<syvgeO"`): the rest is judged, in its quotes.
  std::string opened;
  {
    const std::size_t at = quoted(value) ? 1 : 0;
    std::size_t cut = at;
    while (cut + 1 < value.size() && ascii::in("({[", value[cut])) {
      const char open = value[cut], close = open == '(' ? ')' : open == '[' ? ']' : '}';
      if (std::count(value.begin(), value.end(), close) >= std::count(value.begin() + static_cast<std::ptrdiff_t>(cut), value.end(), open))
        break;
      ++cut;
    }
    if (cut > at) {
      opened = std::string(value.substr(0, at)) + std::string(value.substr(cut));
      value = opened;
    }
  }
  // A string quoted again inside its quotes (`'"DPoP.privateKey"'`) is judged inside both.
  while (value.size() >= 4 && quoted(value) && value.back() == value.front() && quoted(value.substr(1)) &&
         value[value.size() - 2] == value[1] && value[1] != value.front())
    value = value.substr(1, value.size() - 2);
  // A private key block given to a name or fed where one is read is judged as one.
  if (place != Place::KeyBlock && place != Place::Format && value.find("-----BEGIN") != std::string_view::npos &&
      value.find("PRIVATE KEY") != std::string_view::npos)
    return judge(value.substr(value.find("-----BEGIN")), Place::KeyBlock);
  // A value already withheld holds nothing more; what is stuck right after a marker (a clipped
  // text's `[withheld: ...]V`) is judged alone, to the next blank, quote or separator.
  if (withheld(value)) {
    Verdict strongest = Verdict::None;
    for (std::size_t at = value.find(secrets::kWithheld); at != std::string_view::npos;
         at = value.find(secrets::kWithheld, at + secrets::kWithheld.size())) {
      const std::string_view after = value.substr(at + secrets::kWithheld.size());
      std::string_view stuck = after.substr(0, after.find_first_of(" \t\n&;,'\"["));
      // (Where a lesson clipped its text after it.)
      if (stuck.ends_with("\u2026")) stuck.remove_suffix(std::string_view("\u2026").size());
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
      if (value_shape::random_with_symbols(value, 10) || (place == Place::Slot && dense_random(value)) || capital_seed(value))
        return Verdict::Refuse;
      if (place == Place::Code && !quoted(value) && code_itself(value) && !random_runs(value)) return Verdict::None;
      if (stands_for_nothing(value) || reads_elsewhere(value)) return Verdict::None;
      return stronger_password(value) || typed_password(value) || (place == Place::Slot && random_letters_and_digits(value))
                 ? Verdict::Refuse
                 : Verdict::Withhold;
    case Place::Bare:
      return value_shape::looks_like_token(value) ? Verdict::Withhold : Verdict::None;
    default:
      break;
  }
  // Elsewhere, only evidence counts, on every road: no expression is any. A value a sentence or
  // a command's words end is judged without the sentence's stop after it. (A `.` a clause's comma
  // or a closing bracket follows is no stop, but the value's own last character: `is Iris37.,
  // they must`, `(falcon815.)`.)
  if (value.size() > 1 && ascii::in(".,;:", value.back()) && is_alnum(value[value.size() - 2]) && !stop_then_mark &&
      (place == Place::Position || place == Place::Sentence || place == Place::Label))
    value.remove_suffix(1);
  if ((place == Place::Generated || place == Place::Position) && dense_random(value)) return Verdict::Refuse;
  if (place != Place::Bare && (capital_seed(value) || prefixed_token(value))) return Verdict::Refuse;
  if (place != Place::Sentence && value_shape::random_with_symbols(value, 10)) return Verdict::Refuse;
  if (stands_for_nothing(value) || reads_elsewhere(value)) return Verdict::None;
  // What a sentence's words give by position and names a count or a numbered thing is what it
  // reads as; a command's position, a label that says a password stands there, or a slot, still
  // takes it.
  if (place == Place::Sentence) {
    const std::string_view u = value_shape::unquoted(value);
    if (counted_unit(u) || numbered_name(u)) return Verdict::None;
  }
  switch (place) {
    case Place::Argument:
      return !selector(value) && (stronger_password(value) || typed_password(value)) ? Verdict::Refuse : Verdict::None;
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
