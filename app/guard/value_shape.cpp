#include "app/guard/value_shape.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/guard/ascii.hpp"
#include "app/guard/secrets.hpp"
#include "support/hex.hpp"

namespace lorimet::guard::value_shape {
namespace {

using ascii::is_alnum;
using ascii::is_digit;
using ascii::is_hex;
using ascii::is_letter;
using ascii::is_lower;
using ascii::is_upper;
using ascii::one_of_lowered;

using ascii::is_blank;

bool all_of(std::string_view v, bool (*test)(char)) { return std::all_of(v.begin(), v.end(), test); }
bool any_of(std::string_view v, bool (*test)(char)) { return std::any_of(v.begin(), v.end(), test); }

// The parts a name in code splits into, as its case and digits change: a capital and the
// lower-case letters after it, a run of capitals (its last one starts the next part when
// lower-case letters follow), a run of lower-case letters, a run of digits. Anything else only
// ends a part. `part(length, is_letters)` is called for each.
template <class Part>
void each_part(std::string_view run, Part&& part) {
  for (std::size_t i = 0; i < run.size();) {
    const char c = run[i];
    std::size_t j = i;
    if (is_digit(c)) {
      while (j < run.size() && is_digit(run[j])) ++j;
      part(j - i, false);
    } else if (is_lower(c)) {
      while (j < run.size() && is_lower(run[j])) ++j;
      part(j - i, true);
    } else if (is_upper(c)) {
      while (j < run.size() && is_upper(run[j])) ++j;
      if (j < run.size() && is_lower(run[j])) {
        if (j - i > 1) part(j - i - 1, true);
        const std::size_t word = j - 1;
        while (j < run.size() && is_lower(run[j])) ++j;
        part(j - word, true);
      } else {
        part(j - i, true);
      }
    } else {
      j = i + 1;
    }
    i = j;
  }
}

struct PartCount {
  std::size_t parts = 0, chars = 0, single_letters = 0;
  double mean() const { return static_cast<double>(chars) / static_cast<double>(std::max<std::size_t>(parts, 1)); }
};

PartCount count_parts(std::string_view run) {
  PartCount n;
  each_part(run, [&](std::size_t length, bool letters) {
    ++n.parts;
    n.chars += length;
    if (letters && length == 1) ++n.single_letters;
  });
  return n;
}

// Letters whose case changes where words begin (`shop`, `Sunshine`, `HTTPServer`, `iPhone`),
// not every letter or two (`qWErtY`, `XkQpWz`), nor where no word of two letters begins
// (`lIvEember`: a name's short parts are words, `getUserId`, `isOk`).
bool word_like_letters(std::string_view letters) {
  const PartCount n = count_parts(letters);
  if (n.single_letters > 1 || (n.parts > 1 && n.mean() < 2.5)) return false;
  for (std::size_t i = 1; i + 1 < letters.size(); ++i) {
    if (!is_upper(letters[i]) || !is_lower(letters[i + 1]) || (i + 2 < letters.size() && is_lower(letters[i + 2]))) continue;
    if (!ascii::one_of(letters.substr(i, 2), {"Id", "Is", "To", "Of", "In", "At", "By", "On", "Ok", "Do", "Go", "Up", "Db", "Io",
                                               "Ui", "Os", "Ip", "No", "Or", "As", "If", "Me", "My", "We", "Js", "Ms", "Mb", "Kb",
                                               "Gb", "Ts", "Rx", "Tx", "Ex", "Vs", "Re", "Un", "An", "Be", "It", "So", "Eq"}))
      return false;
  }
  return true;
}

// One piece of a name (letters and digits only): a word, a word and a number (`python3`,
// `hunter2`), a number and a unit (`10k`, `2fa`), a hex id, an abbreviation of four or fewer
// (`v1`, `k8s`, `i18n`), or a name in code whose parts are words (`Http2ClientFactory`).
bool name_piece(std::string_view p) {
  if (p.empty() || all_of(p, is_digit)) return true;
  // A hex id is written in one case (a random run of hex letters mixes them).
  if (p.size() >= 7 && all_of(p, is_hex) && any_of(p, is_digit) && !(any_of(p, is_lower) && any_of(p, is_upper)))
    return true;
  if (p.size() <= 4) {
    // An abbreviation (`v1`, `x86`, `k8s`, `IPv`, `Ab`), not random text (`K5x7`, `aB`).
    for (std::size_t i = 1; i < p.size(); ++i)
      if (is_lower(p[i - 1]) && is_upper(p[i])) return false;
    return !(any_of(p, is_lower) && any_of(p, is_upper) && any_of(p, is_digit));
  }
  std::size_t letters_end = 0;
  while (letters_end < p.size() && is_letter(p[letters_end])) ++letters_end;
  if (letters_end > 0 && all_of(p.substr(letters_end), is_digit)) return word_like_letters(p.substr(0, letters_end));
  std::size_t digits_end = 0;
  while (digits_end < p.size() && is_digit(p[digits_end])) ++digits_end;
  if (digits_end > 0 && all_of(p.substr(digits_end), is_letter))
    return p.size() - digits_end <= 3 || word_like_letters(p.substr(digits_end));
  // Words joined by numbers (`pod2text`, `Http2ClientFactory`): each run of letters is three or
  // more, or two or more in lower case (`md5sum`, `utf8mb4`), where a password's digits stand
  // for letters inside its word (`Passw0rd`, `S3cret`) or a random run's letters come one or
  // two at a time (`X4udvzrrnb`).
  std::size_t least = SIZE_MAX;
  // A capital standing before a capitalised word (`OAuth2Client`) is a part of the name's own.
  bool first = p.size() > 2 && is_upper(p[0]) && is_upper(p[1]) && is_lower(p[2]);
  each_part(p, [&](std::size_t length, bool letters) {
    if (letters && !first) least = std::min(least, length);
    first = false;
  });
  return least >= 3 || (least >= 2 && !any_of(p, is_upper));
}

// Splits `v` at any of `separators` and asks `piece` of each piece; false when one answers no
// or a piece holds a character that is neither a separator nor a letter or digit.
template <class Piece>
bool pieces_all(std::string_view v, std::string_view separators, Piece&& piece) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && !ascii::in(separators, v[i])) {
      if (!is_alnum(v[i])) return false;
      continue;
    }
    if (!piece(v.substr(start, i - start))) return false;
    start = i + 1;
  }
  return true;
}

// What joins the pieces of a name: a host's dots, a file's, kebab and snake case, a user's @,
// an image's tag, a requirement's version (`requests==2.31`), a list's commas, an apostrophe
// (`GitHub's`). (A `+` joins a random password's pieces more often than a name's.)
constexpr std::string_view kNameSeparators = "._-@:=<>~^,'";

// Pieces of lower-case letters and digits joined (`api-7f9c8b6d5-x2b4q`, `ip-10-0-0-5`): the
// generated names of pods, hosts and containers.
bool lower_case_piece(std::string_view p) { return all_of(p, [](char c) { return is_lower(c) || is_digit(c); }); }

bool is_name(std::string_view v) {
  if (v.find_first_of(kNameSeparators) != std::string_view::npos && pieces_all(v, kNameSeparators, lower_case_piece))
    return true;
  return pieces_all(v, kNameSeparators, name_piece);
}

bool digit_for_letter_in(std::string_view v) {
  for (std::size_t i = 1; i + 1 < v.size(); ++i)
    if (is_digit(v[i]) && is_letter(v[i - 1]) && is_letter(v[i + 1])) return true;
  return false;
}

}  // namespace

bool password_named(std::string_view name) {
  std::size_t letters = 0;
  while (letters < name.size() && is_letter(name[letters])) ++letters;
  if (letters >= 4 && name.size() - letters >= 2 && all_of(name.substr(letters), is_digit) &&
      !all_of(name.substr(0, letters), is_upper))
    return true;
  // (A capitalised word of three letters and a number of two digits or more is a password's
  // too, as no variable is named: `Fox73`, `Fig2002`.)
  if (letters == 3 && name.size() - letters >= 2 && all_of(name.substr(letters), is_digit) && is_upper(name.front()) &&
      all_of(name.substr(1, 2), is_lower))
    return true;
  return digit_for_letter_in(name) && any_of(name, is_lower);
}

namespace {

bool digits_as_names_hold_them(std::string_view name);
bool random_run(std::string_view p);

// A piece of a name that reads as one, its digits where names hold them (`v2Resp`, `s3`), not a
// random run's capitals and digits (`JDH9H409VVT1`).
bool held_name(std::string_view p) { return name_piece(p) && digits_as_names_hold_them(p); }

}  // namespace

// What Windows writes a variable with between its `%`s: letters, digits and `_`, a letter or `_`
// first, that read as a name (`%APPDATA%`, `%DB_PASS%`; `%WUPvYHxG554ZB%` is a password).
bool windows_variable(std::string_view name) {
  return !name.empty() && (is_letter(name.front()) || name.front() == '_') &&
         all_of(name, [](char c) { return is_alnum(c) || c == '_'; }) && held_name(name);
}

namespace {

// Whether a value that begins with `$` is a variable (`$PW`, `${X}`, `$(cmd)`, `$1`, `$HOME/x`):
// the name ends the value or a path, a member or a quote goes on after it. In single quotes no
// shell, PHP or Perl reads a variable (`'$nectar2000'` is a literal), and a `$` before a digit and
// letters (`$3QU0141nd`) or a name a password's symbol follows (`$Ember218!`) begins a password.
bool dollar_reference(std::string_view v, bool single_quoted) {
  if (v.size() < 2 || v.front() != '$') return false;
  if (v[1] == '{' || v[1] == '(') return true;
  if (single_quoted) return false;
  std::size_t end = 2;
  if (is_digit(v[1])) {
    while (end < v.size() && is_digit(v[end])) ++end;
    return end == v.size() || !is_letter(v[end]);
  }
  if (!is_letter(v[1]) && v[1] != '_') return false;
  while (end < v.size() && (is_alnum(v[end]) || v[end] == '_')) ++end;
  // A word of four letters or more not in capitals and a number, or a word a digit stands in
  // (`$heron2025`, `$Monsoon1970`, `$un5e7quill`), is a password with a `$` as its symbol, as a
  // variable's name is seldom written.
  if (password_named(v.substr(1, end - 1))) return false;
  // (Variables run together are each one: `$HOME$SUFFIX`; `$Un$37fenn3L` is a password. A
  // crypt hash's id and salt stay what they were: `$apr1$JI4wh3am$...`, `$2a$10$...`.)
  if (end < v.size() && v[end] == '$' && !all_of(v.substr(1, end - 1), [](char c) { return is_lower(c) || is_digit(c); }))
    return dollar_reference(v.substr(end), single_quoted);
  return end == v.size() || !ascii::in("!@#%^&*?~+<>|", v[end]);
}

bool is_reference(std::string_view v, bool single_quoted = false) {
  if (v.front() == '$') return dollar_reference(v, single_quoted) || v.size() == 1;
  if (v.front() == '`') return true;
  // A variable or a decorator by its name (`@token`, `@@count`), not random text after an `@`.
  if (v.front() == '@') {
    const std::string_view name = v.substr(v.find_first_not_of('@') == std::string_view::npos ? v.size() : v.find_first_not_of('@'));
    // (A random run's capitals and digits are no name: `@JDH9H409VVT1`.)
    return !name.empty() && (is_letter(name.front()) || name.front() == '_') &&
           all_of(name, [](char c) { return is_alnum(c) || c == '_' || c == '.'; }) && !password_named(name) &&
           pieces_all(name, "._", held_name);
  }
  // A format's placeholder: %s, %-10d, %r.
  if (v.front() == '%' && v.size() <= 6 && is_letter(v.back()) &&
      std::all_of(v.begin() + 1, v.end() - 1, [](char c) { return is_digit(c) || c == '-' || c == '.'; }))
    return true;
  // %NAME%, as Windows writes a variable (`%WUPvYHxG554ZB%` and `%-2=5ZoF62Kr3Jj%` are passwords).
  if (v.size() >= 3 && v.front() == '%' && v.back() == '%' && windows_variable(v.substr(1, v.size() - 2))) return true;
  if (v.size() >= 3 && v.front() == '<' && v.back() == '>') return true;
  // (A template's or a substitution's start inside the value, closed after it: `C7d36~w<6S%N{{X6`
  // is a password.)
  // What it holds is a name or an expression, and what stands outside it no random text
  // (`W5r2v232!27x#{U}9f7`, `R6s#{6JaF.8M}Ym]y` are passwords).
  for (std::string_view within : {"${", "$(", "{{", "%{", "#{"}) {
    const std::size_t at = v.find(within);
    if (at == std::string_view::npos) continue;
    const std::size_t close = v.find(within.back() == '(' ? ')' : '}', at + 2);
    if (close == std::string_view::npos || close == at + 2) continue;
    const char first = v[at + 2];
    if (!(is_letter(first) || ascii::in("_$@ .:'\"{", first))) continue;
    if (random_pieces(v.substr(0, at), 4) == 0 && random_pieces(v.substr(close + 1), 4) == 0) return true;
  }
  // A setting whose value is a variable: `start-log-file=$LOG`.
  const std::size_t eq = v.find("=$");
  if (eq != std::string_view::npos && eq > 0 && eq + 2 < v.size() && (is_letter(v[eq + 2]) || v[eq + 2] == '_'))
    return pieces_all(v.substr(0, eq), "._-", [](std::string_view) { return true; });
  return v.size() >= 3 && std::all_of(v.begin(), v.end(), [](char c) { return c == '*'; });
}

// A regular expression or a glob, as a search or a match is given one: an anchor or a glob's
// star in front, an alternation, a class, an escape, or any characters up to an anchor at the
// end (a random password may hold a `.*` or a `.+` alone).
bool is_pattern(std::string_view v) {
  // An anchor before a pattern or a name (`^v[0-9]+`, `^main$`), not a random password's first
  // character (`^fwdJdWjgTYoN1x4Xv`).
  if (v.front() == '^') {
    // (A pattern's pieces are names and ranges: `^v[0-9]+`, `^sk_live_[0-9a-zA-Z]{24}$`.)
    const std::string_view rest = v.substr(1);
    if (rest.empty()) return true;
    std::size_t said = 0;  // the symbols a password holds and a pattern seldom does
    for (char c : std::string_view("~!@#%&")) said += rest.find(c) != std::string_view::npos ? 1 : 0;
    if (said < 2 && random_pieces(rest, 3) == 0 &&
        (rest.find_first_of("[]()|*+?\\$.{}") != std::string_view::npos || kind_of(rest) != Kind::Secret))
      return true;
  }
  // A glob's star before a name or a path (`*.txt`, `**/x`, `*foo*`), not a random password's
  // first character.
  if (v.front() == '*') {
    std::string rest(v);
    std::erase(rest, '*');
    const Kind k = rest.empty() ? Kind::Empty : kind_of(rest);
    if (k != Kind::Secret && k != Kind::Structured && k != Kind::Pattern) return true;
  }
  // An alternation of words or names (`a|b`, `yes|no`), not a password that holds a `|`.
  if (v.find('|') != std::string_view::npos) {
    bool words = true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= v.size() && words; ++i) {
      if (i < v.size() && v[i] != '|') continue;
      const std::string_view alt = v.substr(start, i - start);
      const bool plain = alt.empty() || all_of(alt, [](char c) { return is_alnum(c) || ascii::in("_-.()^$*+?\\[]", c); });
      // (Nor are its alternatives a random password's short runs: `-P2y|2G7^9o^`.)
      words = plain && (alt.empty() || (kind_of(alt) != Kind::Secret && random_pieces(alt, 3) == 0));
      start = i + 1;
    }
    if (words) return true;
  }
  for (std::string_view within : {"\\s", "\\d", "\\w", "\\b", "\\."})
    if (v.find(within) != std::string_view::npos) return true;
  // A class or a group is closed after it opens (`[^/]+`, `[[:space:]]`, `(?i)`), where a random
  // password's `[^` or `(?` is two symbols among others (`B7d[^z2W~8a5JFBc`).
  for (std::string_view within : {"[:", "[^", "(?"}) {
    const std::size_t at = v.find(within);
    if (at != std::string_view::npos && v.find(within.front() == '[' ? ']' : ')', at + 2) != std::string_view::npos) return true;
  }
  // SQL's LIKE: a `%` before or after a name (`mysql.%`, `%admin%`).
  if ((v.front() == '%' || v.back() == '%') && v.size() > 1) {
    std::string rest(v);
    std::erase(rest, '%');
    if (!rest.empty() && all_of(rest, [](char c) { return is_alnum(c) || ascii::in("._-", c); }) && kind_of(rest) != Kind::Secret)
      return true;
  }
  return v.back() == '$' && (v.find(".*") != std::string_view::npos || v.find(".+") != std::string_view::npos);
}

// NAME=V, where NAME is a name of words (`litdd`, `start-log-file`, `db.port`, `key1`) and V is
// more than a base64 key's padding; a random password may hold an = too (`J6qMj=4+r9`).
// Letters as a setting's name spells them: in one case (`toc`, `ID`), or words each a capital and
// small letters with a vowel among them (`EndpointSuffix`, `accountName`); random letters mix
// cases otherwise (`BmlYd`, `kJdxw`, `Gzh`).
bool setting_letters(std::string_view letters) {
  if (all_of(letters, is_lower) || all_of(letters, is_upper)) return true;
  for (std::size_t i = 0; i < letters.size();) {
    std::size_t j = i + (i == 0 && is_lower(letters[0]) ? 0 : 1);
    if (i > 0 && !is_upper(letters[i])) return false;
    while (j < letters.size() && is_lower(letters[j])) ++j;
    const std::string_view word = letters.substr(i, j - i);
    if (word.size() < 2 || word.find_first_of("aeiouyAEIOUY") == std::string_view::npos) return false;
    i = j;
  }
  return true;
}

bool is_setting(std::string_view v) {
  const std::size_t eq = v.find('=');
  if (eq == std::string_view::npos || eq < 2 || !is_letter(v.front())) return false;
  const std::string_view name = v.substr(0, eq);
  const bool words = pieces_all(name, "._-", [](std::string_view p) {
    std::size_t letters = 0;
    while (letters < p.size() && is_letter(p[letters])) ++letters;
    return letters > 0 && all_of(p.substr(letters), is_digit) && word_like_letters(p.substr(0, letters)) &&
           setting_letters(p.substr(0, letters));
  });
  // (The value is a setting's too: a random password's brackets are none, `CL4=Sx8FA]d`.)
  const std::string_view value = v.substr(eq + 1);
  return words && v.find_first_not_of('=', eq) != std::string_view::npos &&
         all_of(value, [](char c) { return is_alnum(c) || ascii::in("._/:,;@+~$%{}*='\"-", c); }) &&
         (value.find_first_of("=;,") != std::string_view::npos || kind_of(value) != Kind::Secret);
}

bool is_switch(std::string_view v) { return one_of_lowered(v, {"yes", "no", "true", "false", "on", "off"}); }

// A number, and what is made of numbers: a port mapping, an address with its port, a version, a
// range, a list, a size with its unit, a date.
bool is_number(std::string_view v) {
  for (std::string_view protocol : {"/tcp", "/udp", "/sctp"})
    if (v.size() > protocol.size() && v.ends_with(protocol)) v.remove_suffix(protocol.size());
  if (v.starts_with("0x") || v.starts_with("0X")) return v.size() > 2 && all_of(v.substr(2), is_hex);
  if (v.front() == '+' || v.front() == '-') v.remove_prefix(1);
  if (v.empty() || !is_digit(v.front())) return false;
  std::size_t unit = 0;
  while (unit < v.size() && unit < 3 && is_letter(v[v.size() - 1 - unit])) ++unit;
  v.remove_suffix(unit);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (is_digit(c) || ascii::in(".,:;_/+-*", c)) continue;
    // 1920x1080
    if (c == 'x' && i > 0 && i + 1 < v.size() && is_digit(v[i - 1]) && is_digit(v[i + 1])) continue;
    return false;
  }
  return true;
}

// A package's integrity value (`sha384-...`, slashes and all): a digest, never a secret.
bool integrity_value(std::string_view v) {
  return v.starts_with("sha1-") || v.starts_with("sha256-") || v.starts_with("sha384-") || v.starts_with("sha512-");
}

// Hex of seven or more (commit ids, checksums, key ids), a UUID, a digest with its algorithm's
// name (`sha256:...`), an integrity value (`sha512-...`).
bool is_hash(std::string_view v) {
  if (integrity_value(v)) return true;
  const std::size_t colon = v.find(':');
  if (colon != std::string_view::npos && colon > 0 && all_of(v.substr(0, colon), is_alnum)) {
    const std::string_view digest = v.substr(colon + 1);
    if (digest.size() >= 16 && all_of(digest, is_hex)) return true;
  }
  const bool mixed_case = any_of(v, is_lower) && any_of(v, is_upper);
  if (mixed_case) return false;
  if (v.size() >= 7 && all_of(v, is_hex) && any_of(v, is_digit)) return true;
  // A UUID and the like: groups of hex joined by dashes.
  if (v.find('-') == std::string_view::npos || v.size() < 16) return false;
  return pieces_all(v, "-", [](std::string_view p) { return !p.empty() && all_of(p, is_hex); });
}

// A path: one that starts where paths do, or pieces of names joined by slashes, or a file's name.
bool is_path(std::string_view v) {
  const bool rooted = v.starts_with("/") || v.starts_with("~") || v.starts_with("./") || v.starts_with("../") ||
                      v.starts_with("\\") || (v.size() >= 3 && is_letter(v[0]) && v[1] == ':' && (v[2] == '\\' || v[2] == '/'));
  // A base64 key may start with a slash too; one with + or = is judged by its pieces. A path
  // holds no character a file's name seldom does (`/y<KN4x/8JRQ:Hr`), and one piece after the
  // root that reads as random text is no file (`/7IMYrO03K4`).
  if (rooted && v.find_first_of("+=") == std::string_view::npos) {
    if (!all_of(v, [](char c) { return is_alnum(c) || ascii::in("/\\._-~:@%,*?$", c) || static_cast<unsigned char>(c) >= 0x80; }))
      return false;
    // (A slash after the piece too: `/97m82ci7Au*r/`.)
    std::string_view inner = v;
    if (inner.size() > 1 && (inner.back() == '/' || inner.back() == '\\')) inner.remove_suffix(1);
    const std::size_t last = inner.find_last_of("/\\");
    // (So is a home's user, `~5yhyc0gYX@`, and a folder under the root no word names, where a
    // random piece follows it: `/TlRL/TY599JgXW`, `/jq0/ku6fuINBHXTNFI@`; `/tmp/tmpXk3j9Q2a` is
    // a file.)
    const std::size_t slashes = static_cast<std::size_t>(std::count_if(inner.begin(), inner.end(), [](char c) { return c == '/' || c == '\\'; }));
    const bool rooted_piece = v.front() == '/' || v.front() == '\\';
    const bool one_piece = (slashes == 1 && rooted_piece) || (slashes == 0 && v.front() == '~');
    bool under_no_word = false;
    if (slashes == 2 && rooted_piece) {
      // (A folder of no letters at all, `//x`, is named by none.)
      const std::string_view folder = inner.substr(1, last - 1);
      under_no_word = folder.empty() || !all_of(folder, is_letter) || !(all_of(folder.substr(1), is_lower) || all_of(folder, is_upper));
    }
    // (No folder under the root reads as random text either, whatever follows it:
    // `/x9DmAKkRx/ABK%`.)
    if (v.front() == '/' && slashes >= 2) {
      const std::string_view top = inner.substr(1, inner.find_first_of("/\\", 1) - 1);
      if (all_of(top, is_alnum) && random_run(top)) return false;
    }
    const std::string_view piece = last == std::string_view::npos ? inner.substr(1) : inner.substr(last + 1);
    if (!(one_piece || under_no_word) || piece.size() < 8 || !any_of(piece, is_digit) || !any_of(piece, is_letter)) return true;
    const Kind k = kind_of(piece);
    if (k == Kind::Secret || k == Kind::Pattern) return false;
    // (Nor is a random run that reads as a name's parts: `BtvAfm1PHGX`, `ZEzc4rwgccd`;
    // `MyApp2Data` is a name.)
    return !(k == Kind::Name && random_run(piece));
  }
  if (v == "." || v == "..") return true;
  if (v.find_first_of("/\\") != std::string_view::npos) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= v.size(); ++i) {
      if (i < v.size() && v[i] != '/' && v[i] != '\\') continue;
      std::string_view piece = v.substr(start, i - start);
      start = i + 1;
      if (piece.empty() || piece == "." || piece == ".." || piece == "*" || piece == "**") continue;
      // A glob's wildcards stand for names.
      std::string names(piece);
      std::replace_if(names.begin(), names.end(), [](char c) { return c == '*' || c == '?'; }, '_');
      // (A wildcard among letters no file's name spells is a password's: `paJvpmWYW*`.)
      if (!is_name(names) || (names != piece && !name_like(names))) return false;
    }
    return true;
  }
  // A file's name: a name, a dot and an extension of a few lower-case letters and digits.
  const std::size_t dot = v.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  const std::string_view extension = v.substr(dot + 1);
  if (extension.size() > 5 || !is_letter(extension.front())) return false;
  if (!(all_of(extension, [](char c) { return is_lower(c) || is_digit(c); }) || all_of(extension, is_upper)))
    return false;
  // A file's name reads as a name or an id, or has an extension files are known by; random
  // letters and a short tail after a dot are a password's (`7VFPPxb.q2`).
  const std::string_view stem = v.substr(0, dot);
  if (!is_name(stem)) return false;
  std::string lowered(extension);
  for (char& c : lowered) c = ascii::lower(c);
  const bool known = ascii::one_of(lowered, {"txt", "md", "json", "yaml", "yml", "toml", "ini", "conf", "cfg", "py", "js", "ts",
                                       "go", "rs", "rb", "php", "java", "c", "h", "cc", "cpp", "hpp", "sh", "pem", "key",
                                       "crt", "cer", "pub", "png", "jpg", "jpeg", "gif", "svg", "html", "css", "xml", "log",
                                       "sql", "db", "gz", "zip", "tar", "tgz", "so", "a", "o", "lock", "env", "keytab", "jks",
                                       "p12", "pfx", "der", "csv", "pdf", "exe", "dll", "bin", "tmp", "bak", "gpg", "asc",
                                       "sig", "mjs", "cjs", "jsx", "tsx", "rst", "pl", "pm", "kt", "swift", "cs", "lua", "tf"});
  return known || name_like(stem) || random_pieces(stem, 1) == 0 || kind_of(stem) == Kind::Hash ||
         kind_of(stem) == Kind::Number;
}

// A key in base32, as one-time passwords' seeds are written (`OBWGC2LOFVZXI4TJNZTS243FMNZGK5BN`):
// sixteen or more capitals and the digits 2 to 7 (and its `=` padding), digits among them, and
// few vowels, where a constant's name in capitals spells words.
bool base32_key(std::string_view v) {
  if (v.size() < 16) return false;
  std::size_t digits = 0, letters = 0, vowels = 0;
  for (const char c : v) {
    if (c >= '2' && c <= '7') {
      ++digits;
    } else if (is_upper(c)) {
      ++letters;
      vowels += ascii::in("AEIOU", c) ? 1 : 0;
    } else if (c != '=') {
      return false;
    }
  }
  return digits >= 2 && vowels * 100 < letters * 22;
}

// A path's word: letters only, four or more, in one case, capitalised, or words joined in camel
// case whose parts are three letters or more, and perhaps a number after them. Random text seldom makes one between its slashes.
bool path_word(std::string_view p) {
  while (!p.empty() && is_digit(p.back())) p.remove_suffix(1);  // `PatternGrammar3`
  if (p.size() < 4 || !all_of(p, is_letter)) return false;
  bool short_part = false;
  std::size_t parts = 0;
  each_part(p, [&](std::size_t length, bool) {
    ++parts;
    short_part |= length < 3;
  });
  return parts == 1 || (!short_part && p.size() >= 8);
}

// The parts of a run (as each_part splits it) of four letters or more, small letters among
// them, that hold no vowel: no word of a name is spelled so.
std::size_t unspoken_parts(std::string_view run) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < run.size();) {
    std::size_t j = i;
    if (is_upper(run[i]) && i + 1 < run.size() && is_lower(run[i + 1])) ++j;
    const std::size_t small = j;
    while (j < run.size() && is_lower(run[j])) ++j;
    if (j == small) {
      i = j + 1;
      continue;
    }
    const std::string_view part = run.substr(i, j - i);
    if (part.size() >= 4 && part.find_first_of("aeiouyAEIOUY") == std::string_view::npos) ++count;
    i = j;
  }
  return count;
}

// Whether the text before `at` is a digest algorithm's name and a colon (`SHA256:`, `md5:`): what
// follows is the digest, as an SSH key's fingerprint is written.
bool after_digest_name(std::string_view text, std::size_t at) {
  if (at == 0 || text[at - 1] != ':') return false;
  std::size_t start = at - 1;
  while (start > 0 && is_alnum(text[start - 1]) && at - start < 12) --start;
  if (start > 0 && (is_alnum(text[start - 1]) || text[start - 1] == '_' || text[start - 1] == '-')) return false;
  return digest_name(text.substr(start, at - 1 - start));
}

// Whether the text before `at` names a public key's type and a blank (`ssh-ed25519 AAAA...`,
// `ecdsa-sha2-nistp256 AAAA...`): what follows is a public key, which anyone may read.
bool after_public_key_type(std::string_view text, std::size_t at) {
  if (at == 0 || text[at - 1] != ' ' || text.substr(at, 4) != "AAAA") return false;
  std::size_t start = at - 1;
  while (start > 0 && text[start - 1] != ' ' && text[start - 1] != '\n' && text[start - 1] != '"' && at - start < 48) --start;
  const std::string_view type = text.substr(start, at - 1 - start);
  return type.starts_with("ssh-") || type.starts_with("ecdsa-") || type.starts_with("sk-");
}

// Whether a run is a key's algorithm and its id, as a key listing writes them
// (`rsa4096/422FF268F517F557`, `ed25519/9A3C...`): the id of a key, in one case of hex.
bool key_id(std::string_view run) {
  const std::size_t slash = run.find('/');
  if (slash == std::string_view::npos || slash < 3) return false;
  const std::string_view algorithm = run.substr(0, slash), id = run.substr(slash + 1);
  std::size_t letters = 0;
  while (letters < algorithm.size() && is_lower(algorithm[letters])) ++letters;
  return letters >= 2 && letters < algorithm.size() && all_of(algorithm.substr(letters), is_digit) &&
         (id.size() == 8 || id.size() == 16 || id.size() == 40) &&
         all_of(id, [](char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); });
}

// Where a man page cuts a word at the end of a line, groff writes U+2010 HYPHEN after the part
// that fits (`example.do‐`, `alice.smi‐`), and the word goes on on the next line.
constexpr std::string_view kCutHyphen = "\u2010";

std::string_view without_quotes(std::string_view value) {
  for (std::string_view three : {"'''", "\"\"\""})
    if (value.size() >= 6 && value.starts_with(three) && value.ends_with(three)) return value.substr(3, value.size() - 6);
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  if (!value.empty() && (value.front() == '\'' || value.front() == '"')) return value.substr(1);
  return value;
}

}  // namespace

std::string_view without_cut_hyphen(std::string_view value) {
  // A word cut so is judged as the part of it that stands here: the hyphen is none of the word,
  // and never what makes a value read as random (a random value before one still reads so).
  if (value.size() > kCutHyphen.size() && value.ends_with(kCutHyphen)) value.remove_suffix(kCutHyphen.size());
  return value;
}

std::string_view unquoted(std::string_view value) { return without_cut_hyphen(without_quotes(value)); }

// A C++ name as a compiler writes it for the linker (`_ZN2v88internal6Invoke`, `_ZNK3foo3barEv`):
// `_Z`, perhaps a nesting's or a qualifier's letters, then names each after its length. Two such
// names in a row are the mangling's; random text seldom spells a length and then as many
// characters of a name twice.
bool mangled_name(std::string_view v) {
  if (!v.starts_with("_Z")) return false;
  std::size_t i = 2, names = 0;
  while (i < v.size() && ascii::in("NKLVrS", v[i])) ++i;
  while (i < v.size() && is_digit(v[i]) && v[i] != '0') {
    std::size_t length = 0;
    while (i < v.size() && is_digit(v[i]) && length < 1000) length = length * 10 + static_cast<std::size_t>(v[i++] - '0');
    if (i + length > v.size() ||
        !std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i), v.begin() + static_cast<std::ptrdiff_t>(i + length),
                     [](char c) { return is_alnum(c) || c == '_'; }))
      break;
    i += length;
    ++names;
  }
  return names >= 2 && std::all_of(v.begin(), v.end(), [](char c) { return is_alnum(c) || c == '_'; });
}

Kind kind_of(std::string_view value) {
  const std::string_view v = unquoted(value);
  if (v.empty()) return Kind::Empty;
  if (mangled_name(v)) return Kind::Name;
  // Most words are letters alone or digits alone, which none of the kinds below but the last
  // takes: answered at once.
  if (all_of(v, is_letter)) return is_switch(v) ? Kind::Switch : word_like_letters(v) ? Kind::Plain : Kind::Secret;
  if (all_of(v, is_digit)) return Kind::Number;
  // A `+` before or after a word or a reference is an operator's (dbt's `state:modified+`, a
  // Redis rule's `+@read`, `c++`).
  if (v.size() > 1 && (v.front() == '+' || v.back() == '+')) {
    std::string_view rest = v;
    while (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '+') rest.remove_suffix(1);
    if (rest.empty()) return Kind::Secret;
    const Kind k = kind_of(rest);
    if (k == Kind::Plain || k == Kind::Name || k == Kind::Reference) return k;
  }
  // A word of a language written beyond ASCII (`für`, `envoyé`, `contraseña`): letters too.
  if (any_of(v, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
      all_of(v, [](char c) { return is_letter(c) || static_cast<unsigned char>(c) >= 0x80; }) && v.size() <= 40)
    return Kind::Plain;
  if (v.find(secrets::kWithheld) != std::string_view::npos) return Kind::Withheld;
  if (any_of(v, is_blank)) return Kind::Words;
  // An option's name is a name (`-p`, `--password-stdin`, `-Dkey=v`); a random password may
  // begin with a dash too (`-YX1S6tU#YYFV3hPri3`).
  if (v.size() >= 2 && v.front() == '-' && (is_letter(v[1]) || v[1] == '-')) {
    // (Nor does an option's name mix digits into its letters beside symbols no option spells:
    // `-G8gy=6Q53#Xz`, `-Y8h*h=6s!`.)
    std::string_view name = v.substr(0, v.find('='));
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    // An option's name is letters, then perhaps a number and a unit (`-O2`, `-m64`, `-Xmx512m`).
    std::size_t i = 0;
    while (i < name.size() && (is_letter(name[i]) || ascii::in("-_.", name[i]))) ++i;
    const bool letters_first = i > 0;
    while (i < name.size() && is_digit(name[i])) ++i;
    if (i < name.size() && is_lower(name[i])) ++i;
    // (Nor is what an option is given random text: `-V4i=Tt3SBR9q` is a password.)
    const std::size_t eq = v.find('=');
    const bool spelled = letters_first && i == name.size() && v.find_first_of("#*!~^|<>()[]%&?+") == std::string_view::npos &&
                         (eq == std::string_view::npos || random_pieces(v.substr(eq + 1), 4) == 0);
    if (spelled && (name.size() < 8 || kind_of(name) != Kind::Secret)) return Kind::Option;
  }
  if (is_reference(v, value.front() == '\'')) return Kind::Reference;
  if (is_switch(v)) return Kind::Switch;
  if (v.find("://") != std::string_view::npos) return Kind::Url;
  if (v.front() == '{' || v.front() == '[' || v.front() == '(') return Kind::Structured;
  if (is_setting(v)) return Kind::Setting;
  // A list that holds an option (`-Wl,-rpath,/opt/lib`): options handed on to another tool.
  if (v.find(",-") != std::string_view::npos) return Kind::Structured;
  if (is_number(v)) return Kind::Number;
  if (is_hash(v)) return Kind::Hash;
  if (is_path(v)) return Kind::Path;
  if (is_pattern(v)) return Kind::Pattern;
  if (all_of(v, is_letter)) return word_like_letters(v) ? Kind::Plain : Kind::Secret;
  if (base32_key(v)) return Kind::Secret;
  if (is_name(v)) return Kind::Name;
  return Kind::Secret;
}

bool placeholder(std::string_view value) {
  std::string_view v = without_quotes(value);
  // A value a sentence, a list or a clipped text ends (`password.`, `<password>,`, `[--token=TOKEN]`)
  // is judged without it, and so is a word a man page hyphenates at the line's end (`LO‐`).
  // (A man page's capitals cut so are a template's name: `--private-key=LO‐`.)
  if (v.ends_with(kCutHyphen) && v.size() > 4 &&
      std::all_of(v.begin(), v.end() - kCutHyphen.size(), [](char c) { return is_upper(c) || c == '_'; }))
    return true;
  while (v.size() > 1 && (ascii::in(".,;:)]", v.back()) || v.ends_with(kCutHyphen))) {
    const char last = v.back();
    if (last == ')' || last == ']') {
      if (v.find(last == ')' ? '(' : '[') != std::string_view::npos) break;
    }
    v.remove_suffix(v.ends_with(kCutHyphen) ? kCutHyphen.size() : 1);
  }
  // Nothing a credential is made of (`*` asks for the password, `****`, `...`), or one character
  // over and over (`xxxxxxxx`).
  if (!any_of(v, is_alnum)) return true;
  if (v.size() >= 2 && v.find_first_not_of(v.front()) == std::string_view::npos) return true;
  // A run of x or of stars where the secret would stand (`sk_test_xxxxxxxxxxxx`, `ghp_XXXX...`).
  for (std::size_t i = 0, run = 0; i < v.size(); ++i) {
    run = (v[i] == 'x' || v[i] == 'X' || v[i] == '*') && i > 0 && v[i] == v[i - 1] ? run + 1 : 1;
    if (run >= 6) return true;
  }
  // A mask that shows a few characters of what it hides (`****1234`, `ab******`), and a word
  // between stars that says what stood there (`*redacted*`, `*xxxx*`).
  if (v.find("***") != std::string_view::npos && v.size() - static_cast<std::size_t>(std::count(v.begin(), v.end(), '*')) <= 4)
    return true;
  if (v.size() > 2 && v.front() == '*' && v.back() == '*' && placeholder(v.substr(1, v.size() - 2))) return true;
  // A template: `<password>`, `<generate with openssl rand -hex 32>`, `{ApiKey}`, `[PASSWORD]`,
  // `{{ pw }}`; a format's field: `%(db_pass)s`, `%s`, `{0}`; a reference (`$PW`, `%TOKEN%`).
  // (A bracket a password opens and never closes is one of its characters: `<ucZsd2bwoeA4#`.)
  if (v.front() == '<' && (v.find('>') != std::string_view::npos ||
                           all_of(v.substr(1), [](char c) { return is_letter(c) || ascii::in(" -_.", c); })))
    return true;
  if ((v.front() == '{' && v.back() == '}') || (v.front() == '[' && v.back() == ']') || (v.front() == '(' && v.back() == ')')) {
    std::string_view inside = v.substr(1, v.size() - 2);
    while (!inside.empty() && ascii::in("{[( ", inside.front())) inside.remove_prefix(1);
    while (!inside.empty() && ascii::in("}]) ", inside.back())) inside.remove_suffix(1);
    // (An interpolation of code is one too: `{quote(cfg.mq_password)}` in an f-string's URL.)
    if (inside.empty() || all_of(inside, is_digit) || code_name(inside) || is_name(inside) || expression(v.substr(1, v.size() - 2)))
      return true;
  }
  if (v.starts_with("%(") && v.find(')') != std::string_view::npos && v.find(')') + 2 >= v.size()) return true;
  if (starts_with_reference(v) || (kind_of(v) == Kind::Reference && !any_of(v, is_blank))) return true;
  // The words that name what stands there or ask for it, in any case, joined by `-` or `_`
  // (`password`, `PASS`, `changeme`, `replace-me`, `your-api-key-here`, `YOUR_API_KEY`).
  if (!std::all_of(v.begin(), v.end(), [](char c) { return is_letter(c) || c == '-' || c == '_'; })) return false;
  std::string joined;
  for (char c : v)
    if (is_letter(c)) joined += ascii::lower(c);
  if (one_of_lowered(joined, {"changeme", "changeit", "replaceme", "placeholder", "redacted", "hidden", "masked", "fixme", "todo",
                              "tbd", "dummy", "example", "sample", "test", "foo", "bar", "baz", "foobar", "deadbeef",
                              "cafebabe"}))
    return true;
  // The credential's own word where it would stand (`password`, `TOKEN`), or a name of several
  // parts one of which is (`SuperSecretToken`, `my-api-key`, `YOUR_PASSWORD`), or words in
  // capitals joined as a template names what stands there (`CHANGE_ME`, `LOCAL_FILE_PATH`).
  auto credential_word = [](std::string_view w) {
    return one_of_lowered(w, {"password", "passwd", "passphrase", "secret", "token", "apikey", "credential", "credentials",
                              "creds"});
  };
  if (credential_word(v) || (any_of(v, is_upper) && !any_of(v, is_lower) && one_of_lowered(v, {"pass", "pwd", "pw", "key"})))
    return true;
  std::size_t parts = 0;
  bool credential_part = false;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i;
    while (j < v.size() && is_letter(v[j])) ++j;
    // Split this run of letters as a name's parts are split.
    std::size_t at = i;
    each_part(v.substr(i, j - i), [&](std::size_t length, bool) {
      ++parts;
      const std::string_view part = v.substr(at, length);
      credential_part = credential_part || credential_word(part) || one_of_lowered(part, {"pass", "pwd", "pw", "key"});
      at += length;
    });
    i = j + 1;
  }
  // (Random letters hold a credential's short word among their many parts now and then:
  // `SOpGuTvZRPwGeaTELpjYoyFWs`.)
  if (parts >= 2 && parts <= 6 && credential_part) return true;
  if (v.find_first_of("_-") != std::string_view::npos && !any_of(v, is_lower) && v.front() != '_' && v.back() != '_' &&
      v.find("__") == std::string_view::npos)
    return true;
  static const ascii::WordSet asks = {"your-", "your_", "-here", "_here", "changeme", "change-me", "change_me", "replace-me",
                                      "replace_me", "replace-with", "replace_with", "placeholder", "insert-", "insert_",
                                      "redacted"};
  if (asks.held_in(v) || joined.starts_with("your")) return true;
  return false;
}

bool digest_name(std::string_view name) {
  // (h1: is a Go module's checksum.)
  return one_of_lowered(name, {"md5", "sha1", "sha224", "sha256", "sha384", "sha512", "blake2b", "blake3", "h1"});
}

namespace {

// A word and a number joined, as people make passwords (`hunter2`, `Summer2024`): a name in code
// reads the same, so only a context that marks a secret counts it.
bool word_and_number(std::string_view v) {
  std::size_t letters = 0;
  while (letters < v.size() && is_letter(v[letters])) ++letters;
  return letters > 0 && letters < v.size() && all_of(v.substr(letters), is_digit);
}

bool mixes(std::string_view v) {
  return any_of(v, is_letter) && any_of(v, [](char c) { return !is_letter(c); });
}

// A word as it stands in a sentence or in code, without the punctuation around it
// (`terminal!`, `password]]`, `(foo`, `v2.17.0*,`, `ages\n`, `registry.example.c…`): what is
// left is judged.
std::string_view without_punctuation(std::string_view v) {
  while (true) {
    if (!v.empty() && std::string_view("([{\"'*").find(v.front()) != std::string_view::npos) {
      v.remove_prefix(1);
    } else if (!v.empty() && std::string_view(".,;:!?)]}[\"'*").find(v.back()) != std::string_view::npos) {
      v.remove_suffix(1);
    } else if (v.size() >= 2 && v[v.size() - 2] == '\\' && std::string_view("ntr").find(v.back()) != std::string_view::npos) {
      v.remove_suffix(2);
    } else if (v.ends_with("\u2026")) {
      v.remove_suffix(std::string_view("\u2026").size());  // where a clipped text was cut
    } else {
      return v;
    }
  }
}

// Whether the digits of a name stand where a name in code holds them: at its end, before an
// underscore or a word in capitals (`v2Resp`, `s3Client`), or among small letters after a short
// word of them (`b64decode`, `md5sum`, `k8s`), not among a random password's letters (`C8az58`,
// `Hm7E`).
bool digits_as_names_hold_them(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    if (!is_digit(name[i])) {
      ++i;
      continue;
    }
    std::size_t letters = i;
    while (letters > 0 && is_letter(name[letters - 1])) --letters;
    std::size_t end = i;
    while (end < name.size() && is_digit(name[end])) ++end;
    if (end < name.size()) {
      const char next = name[end];
      if (is_upper(next)) {
        if (end + 1 >= name.size() || !is_lower(name[end + 1])) return false;
      } else if (is_lower(next)) {
        const std::string_view before = name.substr(letters, i - letters);
        if (before.empty() || before.size() > 4 || !all_of(before, is_lower)) return false;
      }
    }
    i = end;
  }
  return true;
}

// Whether what stands before the bracket at `open` names what is called or indexed: a name in
// code (`f`, `getItem`, `row`, `x.y`), not a random password's letters (`Y2o[s]t`, `JmYt1(?i`,
// `f69(2)`).
bool called(std::string_view v, std::size_t open) {
  std::size_t start = open;
  // (Ruby's `ready?(` and `save!(`, Go's `x.(T)`.)
  while (start > 0 && ascii::in(".?!", v[start - 1])) --start;
  while (start > 0 && (is_alnum(v[start - 1]) || ascii::in("_.", v[start - 1]))) --start;
  std::string_view name = v.substr(start, open - start);
  while (!name.empty() && ascii::in(".?!", name.back())) name.remove_suffix(1);
  if (name.empty()) return true;
  if (name.find('.') != std::string_view::npos) return pieces_all(name, ".", [](std::string_view p) { return name_like(p); });
  if (name.find('_') != std::string_view::npos) return true;
  // (One letter alone is a function's or a variable's in lower case: `f(x)`, `a[0]`.)
  if (name.size() == 1) return is_lower(name.front());
  return std::count_if(name.begin(), name.end(), is_letter) >= 2 && name_like(name) && digits_as_names_hold_them(name);
}

// Whether a closing bracket at `close` ends what it closes in code: the value's end or a
// character no name goes on with follows it (`f(x).y`, `a[0]`), not a password's letters
// (`(2)9YZ`, `[X]r`).
bool closes(std::string_view v, std::size_t close) {
  if (close == std::string_view::npos || (close + 1 < v.size() && is_alnum(v[close + 1]))) return false;
  // (What it closes ends as arguments do, or a slice open at its end does (`key[16:]`), not
  // with a password's symbol: `(*oP*)`.)
  const char last = v[close - 1];
  return is_alnum(last) || ascii::in("_'\")]}([{", last) || (last == ':' && v[close] == ']');
}

// Where each bracket is closed, the brackets of its kind inside it closed first: `npos` where it
// is not (`jRd9(82(D.n4)`, a random password's, holds two and closes one). One pass serves every
// bracket: a long word of calls (`x[a:x[a:...`) is not read again to its end for each.
std::vector<std::size_t> closing_brackets(std::string_view v) {
  std::vector<std::size_t> closes(v.size(), std::string_view::npos);
  std::vector<std::size_t> open[3];
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::size_t opens = std::string_view("([{").find(v[i]), shuts = std::string_view(")]}").find(v[i]);
    if (opens != std::string_view::npos) open[opens].push_back(i);
    if (shuts != std::string_view::npos && !open[shuts].empty()) {
      closes[open[shuts].back()] = i;
      open[shuts].pop_back();
    }
  }
  return closes;
}

// Whether each closing bracket closes one opened before it, of its kind: code's do (one cut short
// may leave some open), a random password's seldom (`K7v!7]jRd9(82(D.n4)`, `N9p(]pT]7!4Bq(T3.ne)`).
bool balanced(std::string_view v) {
  std::string open;
  for (char c : v) {
    if (ascii::in("([{", c)) open += c;
    if (!ascii::in(")]}", c)) continue;
    if (open.empty() || open.back() != (c == ')' ? '(' : c == ']' ? '[' : '{')) return false;
    open.pop_back();
  }
  return true;
}

// Code rather than a value: a call, a variable within it, an index, a member or a scope.
bool code(std::string_view v) {
  std::optional<bool> closed;  // read at the first call or index only
  auto all_closed = [&] {
    if (!closed) closed = balanced(v);
    return *closed;
  };
  std::vector<std::size_t> closers;  // the same
  auto matching = [&](std::size_t open) {
    if (closers.empty()) closers = closing_brackets(v);
    return closers[open];
  };
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    // A variable where a word begins (`$HOME/x`, `a=$B`); a `$` after a letter or a digit is a
    // random password's symbol (`rh$N=XDtU1M`), which no shell writes a variable so.
    if (v[i] == '$' && (is_alnum(v[i + 1]) || v[i + 1] == '_' || v[i + 1] == '{' || v[i + 1] == '(') &&
        (i == 0 || ascii::in(" /=:{(\"'", v[i - 1]) || v[i + 1] == '{' || v[i + 1] == '(') &&
        dollar_reference(v.substr(i), false))
      return true;
    // A call or an index: a name and its opening parenthesis or bracket, closed after it (a
    // random password may hold an opening one alone); Go's type assertion (`x.(T)`), Ruby's
    // `ready?(` and `save!(`.
    if ((v[i + 1] == '(' || v[i + 1] == '[') && (is_alnum(v[i]) || v[i] == '_' || ascii::in(".?!", v[i])) &&
        all_closed() && closes(v, matching(i + 1)) && called(v, i + 1))
      return true;
  }
  // A member or a scope between names (`a->b`, `a::b`, `a?.b`; not a password's `9::(`).
  for (std::string_view within : {"->", "::", "?."})
    for (std::size_t at = v.find(within); at != std::string_view::npos; at = v.find(within, at + 1))
      if (at + within.size() < v.size() && (is_letter(v[at + within.size()]) || v[at + within.size()] == '_')) return true;
  if (const std::size_t call = v.find("()"); call != std::string_view::npos && closes(v, call + 1)) return true;
  // An index or a literal: after a name, or holding one (`a[0]`, `{x}`, `['password']`), not a
  // password's symbols and letters (`S2r9{b+947#tD}`, `92476{p}`).
  for (std::string_view pair : {"[]", "{}"}) {
    const std::size_t open = v.find(pair[0]);
    if (open == std::string_view::npos) continue;
    const std::size_t close = v.find(pair[1], open);
    if (!closes(v, close)) continue;
    if (open > 0 && (is_alnum(v[open - 1]) || v[open - 1] == '_')) {
      if (called(v, open)) return true;
      continue;
    }
    std::string_view inside = v.substr(open + 1, close - open - 1);
    if (inside.size() >= 2 && (inside.front() == '\'' || inside.front() == '"') && inside.back() == inside.front())
      inside = inside.substr(1, inside.size() - 2);
    if (!inside.empty() && inside.front() == ':') inside.remove_prefix(1);
    if (inside.empty() || all_of(inside, is_digit) || code_name(inside)) return true;
  }
  return false;
}

// A password as people make one, which reads as a name where the symbols are taken for
// punctuation: a word and a number with symbols after them or standing for letters (`Winter7!`,
// `P@ssw0rd123`, `Password2025@`, `B@seball123!`). An address holds a dot after its @, a
// sentence's word no digit before its `!`, a variable or a decorator a symbol in front.
bool people_password_of(std::string_view u, std::size_t least) {
  while (!u.empty() && std::string_view(".,;:)]}\"'").find(u.back()) != std::string_view::npos) u.remove_suffix(1);
  if (u.size() < least) return false;
  constexpr std::string_view symbols = "!@#$%^&*?~";
  std::size_t tail = u.size();
  while (tail > 0 && symbols.find(u[tail - 1]) != std::string_view::npos) --tail;
  const std::string_view core = u.substr(0, tail);
  if (core.empty() || !is_alnum(core.front())) return false;
  bool letter = false, digit = false, standing_in = false;
  for (char c : core) {
    if (is_letter(c)) {
      letter = true;
    } else if (is_digit(c)) {
      digit = true;
    } else if (std::string_view("@$!#").find(c) != std::string_view::npos) {
      standing_in = true;
    } else {
      return false;
    }
  }
  return letter && digit && (standing_in || tail < u.size());
}

// Whether letters (and the digits after them) name an algorithm, an encoding or a standard, as a
// setting names one with its size (`sha-512`, `aes-256`, `utf-8`, `RSA-SHA1`, `RS256`).
bool algorithm(std::string_view letters, std::string_view digits = {}) {
  std::string name(letters);
  for (char& c : name) c = ascii::lower(c);
  return digest_name(name + std::string(digits)) ||
         ascii::one_of(name, {"sha", "aes", "rsa", "ecdsa", "dsa", "crc", "iso", "utf", "ucs", "base", "des", "blake", "ripemd",
                              "md", "ed", "curve", "secp", "prime", "rfc", "cve", "gcm", "cbc", "hmac", "pbkdf", "argon",
                              "scrypt", "tls", "ssl", "http", "ipv", "win", "cp", "latin", "koi", "ansi", "ecma", "ieee", "rs",
                              "hs", "ps", "es", "eddsa", "x", "p", "sm", "gost", "chacha", "poly", "salsa", "bcrypt", "jwt",
                              "oauth", "saml"});
}

// A word and a number joined by a symbol, or with a symbol before or after them, as people make
// passwords (`Shadow.2006`, `Winter%1988`, `1971-Orbit`, `.Nova33`, `Dahlia71-`,
// `Dolphin+orbit31`): a word of three letters or more, a number of two digits or more, a symbol
// between or around them (or between two words before the number). A digest's name and its
// size (`sha-256`) is none.
bool word_symbol_number(std::string_view u, std::size_t least) {
  if (u.size() < least) return false;
  constexpr std::string_view kSymbols = "!@#$%&*?.-_+~^";
  // (Around them an `=` counts too, not between: `meadow1995=`, not `Summer=41`, a setting's.)
  constexpr std::string_view kAround = "!@#$%&*?.-_+~^=";
  const bool lead = kAround.find(u.front()) != std::string_view::npos;
  if (lead) u.remove_prefix(1);
  std::size_t tail = 0;
  while (tail < u.size() && kAround.find(u[u.size() - 1 - tail]) != std::string_view::npos) ++tail;
  u.remove_suffix(tail);
  auto run = [&](std::size_t i, bool (*of)(char)) {
    std::size_t j = i;
    while (j < u.size() && of(u[j])) ++j;
    return j - i;
  };
  auto symbol = [&](std::size_t i) { return i < u.size() && kSymbols.find(u[i]) != std::string_view::npos; };
  const bool around = lead || tail > 0;
  const std::size_t w = run(0, is_letter);
  if (w >= 3) {
    std::size_t i = w;
    const bool between = symbol(i);
    if (between) ++i;
    const std::size_t d = run(i, is_digit);
    if (d >= 2 && i + d == u.size()) return (between || around) && !algorithm(u.substr(0, w), u.substr(i, d));
    // Two words joined, then a number (`Dolphin+orbit31`); joined by a dot or an underscore,
    // that is a member or a name in code (`uuid.uuid4`, `secret.base32`).
    if (between && u[w] != '_') {
      const std::size_t w2 = run(i, is_letter);
      const std::size_t d2 = run(i + w2, is_digit);
      if (w2 < 3 || d2 < 1 || i + w2 + d2 != u.size() || algorithm(u.substr(0, w)) || algorithm(u.substr(i, w2))) return false;
      if (u[w] != '.') return true;
      // Joined by a dot, two words and a number of two digits or more that is no width
      // (`Crystal.ivory79`, `summer.winter68`) are a password; a module's member and a width
      // or a version is a name in code (`np.float64`, `math.log10`, `uuid.uuid4`).
      const std::string_view first = u.substr(0, w), second = u.substr(i, w2), number = u.substr(i + w2);
      return d2 >= 2 && w2 >= 4 && all_of(second, is_lower) && all_of(first.substr(1), is_lower) &&
             !(ascii::one_of(number, {"8", "10", "16", "32", "64", "128", "256", "512"}) &&
               (algorithm(second) || ascii::one_of(second, {"int", "uint", "float", "log", "complex", "byte", "word", "char",
                                                              "bits", "size", "base", "atoi", "itoa", "crc", "fnv", "i", "u", "f"}))) &&
             !one_of_lowered(first, {"self", "this", "config", "settings", "conf", "cfg", "env", "args", "opts", "options",
                                     "params", "req", "res", "ctx", "app", "process", "window", "document", "math", "struct",
                                     "ctypes", "torch", "types", "numpy", "string", "number", "integer", "object"});
    }
    return false;
  }
  // A number, a symbol, a word (`42!maple`, `1971-Orbit`), or a number and a word with a symbol
  // around them (`1980Raven_`, `-5140marble`, `2836green.`).
  const std::size_t d = run(0, is_digit);
  if (d >= 2 && symbol(d)) {
    const std::size_t w2 = run(d + 1, is_letter);
    return w2 >= 3 && d + 1 + w2 == u.size();
  }
  if (d >= 2 && around) {
    // (Not a count and its unit written together: `64bit.`, `128bytes-`.)
    const std::size_t w2 = run(d, is_letter);
    return w2 >= 4 && d + w2 == u.size() && !algorithm(u.substr(d), u.substr(0, d)) &&
           !one_of_lowered(u.substr(d), {"bits", "bytes", "days", "years", "hours", "mins", "secs", "weeks", "months", "times", "items",
                                         "rows", "lines", "steps", "users", "files", "pages", "words", "chars", "kbps", "mbps"});
  }
  return false;
}

}  // namespace

bool code_callee(std::string_view v, std::size_t open) { return called(v, open); }

bool expression(std::string_view value) { return code(value); }

bool digit_for_letter(std::string_view value) {
  const std::string_view v = unquoted(value);
  for (std::size_t i = 1; i + 1 < v.size(); ++i)
    if (is_digit(v[i]) && is_letter(v[i - 1]) && is_letter(v[i + 1])) return true;
  // A word's first letter written as a digit (`1slandcoral`, `7hisTleAppl3`): a digit before
  // seven letters or more, not hex.
  if (v.size() >= 8 && is_digit(v[0]) && all_of(v.substr(1, 3), is_letter) && !all_of(v, is_hex) &&
      std::count_if(v.begin(), v.end(), is_letter) >= 7)
    return true;
  return false;
}

bool algorithm_name(std::string_view value);

namespace {

// Three words or more joined by one of `- _ . + ~`, each of three letters or more in lower case
// or capitalised, with a number among them (one or more digits, once) or a capitalised word among
// words in lower case (`maple-Orbit-7-cactus`, `45_juniper_sierra_Tundra`,
// `violet+sunset+Magnet+monsoon+fox+60`), as a generator of passphrases joins them. Joined by
// dots, a number must stand among them: `com.example.App` is a class's name.
bool joined_words(std::string_view u) {
  const std::size_t first = static_cast<std::size_t>(std::find_if_not(u.begin(), u.end(), is_alnum) - u.begin());
  if (first == 0 || first >= u.size()) return false;
  const char joiner = u[first];
  if (std::string_view("-_.+~").find(joiner) == std::string_view::npos) return false;
  std::size_t words = 0, numbers = 0, capitalised = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= u.size(); ++i) {
    if (i < u.size() && u[i] != joiner) continue;
    const std::string_view piece = u.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) return false;
    if (all_of(piece, is_digit)) {
      if (piece.size() > 4 || ++numbers > 1) return false;
      continue;
    }
    if (piece.size() < 3 || !all_of(piece, is_letter) || !all_of(piece.substr(1), is_lower)) return false;
    ++words;
    capitalised += is_upper(piece.front()) ? 1 : 0;
  }
  if (words < 3) return false;
  if (joiner == '.') return numbers == 1;
  return numbers == 1 || (capitalised > 0 && capitalised < words);
}

}  // namespace

bool passphrase(std::string_view value) {
  std::string_view u = unquoted(value);
  if (joined_words(u)) return true;
  // printf's line break after it is no part of it.
  while (u.size() > 2 && u[u.size() - 2] == '\\' && std::string_view("ntr").find(u.back()) != std::string_view::npos)
    u.remove_suffix(2);
  const std::size_t first = static_cast<std::size_t>(std::find_if_not(u.begin(), u.end(), is_alnum) - u.begin());
  if (first == 0 || first >= u.size()) return false;
  const char joiner = u[first];
  if (std::string_view("-_. ").find(joiner) == std::string_view::npos) return false;
  const bool spaced = joiner == ' ';
  std::size_t words = 0, start = 0;
  bool number = false;
  std::string_view last_word, number_digits;
  for (std::size_t i = 0; i <= u.size(); ++i) {
    if (i < u.size() && u[i] != joiner) {
      if (!is_alnum(u[i])) return false;
      continue;
    }
    const std::string_view piece = u.substr(start, i - start);
    start = i + 1;
    const bool last = i == u.size();
    std::size_t letters = 0;
    while (letters < piece.size() && is_letter(piece[letters])) ++letters;
    const std::string_view digits = piece.substr(letters);
    // A number ends it; one digit alone only after four words (`pepper orbit lantern meadow 5`,
    // `pepper-orbit-lantern-meadow-5`), where a name's `v2` does not stand.
    if (!all_of(digits, is_digit) || (!digits.empty() && !last)) return false;
    if (!digits.empty() && digits.size() < 2 && !(letters == 0 && words >= 4)) return false;
    number = !digits.empty();
    if (number) number_digits = digits;
    if (letters == 0) {
      if (!last) return false;
      continue;
    }
    // A word in lower case or capitalised, of three letters or more (four between blanks, where
    // a sentence's short words stand).
    const std::string_view word = piece.substr(0, letters);
    if (word.size() < (spaced ? 4u : 3u) || !all_of(word.substr(1), is_lower)) return false;
    ++words;
    last_word = word;
  }
  // (An algorithm and its size last is a mechanism's name: `scram-sha-256`, `hmac-sha-512`.)
  if (number && !spaced && algorithm(last_word, number_digits)) return false;
  // (Two names joined by a dot and a short number, or an algorithm's, are a member in code:
  // `secret.base32`, `hashlib.sha256`.)
  if (joiner == '.' && words == 2 && number) {
    const std::string_view last = u.substr(u.rfind('.') + 1);
    const std::size_t digits = static_cast<std::size_t>(std::find_if(last.rbegin(), last.rend(), [](char c) { return !is_digit(c); }) - last.rbegin());
    return digits >= 3 && !algorithm_name(last);
  }
  return number && words >= (spaced ? 3u : 2u);
}

bool code_name(std::string_view v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    // Members joined by `.`, `?.` (one that may be missing), `::` (a namespace's) or `->`.
    const std::size_t joint = i >= v.size()                                                    ? 1
                              : v[i] == '.'                                                    ? 1
                              : v.substr(i, 2) == "::" || v.substr(i, 2) == "->" || v.substr(i, 2) == "?." ? 2
                                                                                               : 0;
    if (i < v.size() && joint == 0) continue;
    std::string_view piece = v.substr(start, i - start);
    if (start == 0 && piece.starts_with("$")) piece.remove_prefix(1);
    start = i + joint;
    i += joint - 1;
    if (piece.empty() || is_digit(piece.front())) return false;
    if (!pieces_all(piece, "_", [](std::string_view p) { return name_piece(p); })) return false;
  }
  return true;
}

bool compound_name(std::string_view v) {
  for (std::size_t i = 1; i + 1 < v.size(); ++i)
    if ((v[i] == '.' || v[i] == '_') && is_alnum(v[i - 1]) && (is_letter(v[i + 1]) || v[i + 1] == '_')) return true;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (is_lower(v[i - 1]) && is_upper(v[i])) return true;
  return false;
}

std::optional<std::string_view> filtered_literal(std::string_view v) {
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  if (!v.starts_with("{{")) return std::nullopt;
  std::size_t at = 2;
  while (at < v.size() && (v[at] == ' ' || v[at] == '\t')) ++at;
  if (at >= v.size() || (v[at] != '\'' && v[at] != '"')) return std::nullopt;
  const std::size_t close = v.find(v[at], at + 1);
  if (close == std::string_view::npos || close == at + 1) return std::nullopt;
  const std::string_view literal = v.substr(at + 1, close - at - 1);
  if (literal.find('\n') != std::string_view::npos) return std::nullopt;
  std::size_t after = close + 1;
  while (after < v.size() && (v[after] == ' ' || v[after] == '\t')) ++after;
  if (after >= v.size() || v[after] != '|') return std::nullopt;
  return literal;
}

bool starts_with_reference(std::string_view v) {
  const bool single_quoted = !v.empty() && v.front() == '\'';
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  if (v.size() < 2) return false;
  if (v.front() == '`' || v.starts_with("{{")) return true;
  if (v.front() == '$') {
    // (Only as far as the value goes: a closing quote ends it.)
    const std::size_t close = v.find_first_of("\"'");
    return dollar_reference(v.substr(0, close), single_quoted);
  }
  if (v.front() == '%') {
    // %NAME%, as Windows writes a variable (not a URL's escapes, `%2A%5EK`, nor a password's
    // letters: `%SbmAyw%c/`).
    const std::size_t close = v.find('%', 1);
    return close != std::string_view::npos && !(close == 3 && is_hex(v[1]) && is_hex(v[2])) &&
           windows_variable(v.substr(1, close - 1)) && name_like(v.substr(1, close - 1));
  }
  return false;
}

namespace {

// Whether a run of letters and digits is a name in code: a name's piece whose case changes where
// words begin (`minTrUby26` and `thi57lebirCh` are word play), whose parts (as each_part splits
// them) of four letters or more are spoken or acronyms of five capitals or fewer (`koaJwtSecret`,
// `getHTTPClient`), one part of three letters or more spoken and more of them than not (`Jwt`;
// `Xv4Kr` is no name), one letter alone at most, digits where names hold them, and not a
// capitalised word with a number after it, as people make a password (`Fox70`). `spoken` counts
// its spoken parts.
bool code_piece(std::string_view p, std::size_t& spoken) {
  if (!held_name(p) || count_parts(p).single_letters > 1) return false;
  // (No name begins with a digit: a number and its unit do, `2fa`, `64bit`; `0HtuHELH` is random.)
  if (is_digit(p.front())) {
    const std::size_t digits = static_cast<std::size_t>(std::find_if_not(p.begin(), p.end(), is_digit) - p.begin());
    return p.size() - digits <= 4 && all_of(p.substr(digits), is_lower);
  }
  std::size_t unspoken = 0, at = 0;
  bool named = true;
  each_part(p, [&](std::size_t length, bool letters) {
    while (at < p.size() && !is_alnum(p[at])) ++at;
    const std::string_view part = p.substr(at, length);
    at += length;
    if (!letters || length < 2 || (all_of(part, is_upper) && length <= 5)) return;
    const bool vowel = part.find_first_of("aeiouyAEIOUY") != std::string_view::npos;
    if (length >= 4 && !vowel) named = false;
    if (length >= 3) (vowel ? spoken : unspoken) += 1;
  });
  if (!named || spoken == 0 || unspoken >= spoken) return false;
  std::size_t letters = 0;
  while (letters < p.size() && is_letter(p[letters])) ++letters;
  const std::string_view number = p.substr(letters);
  return !(letters >= 3 && number.size() >= 2 && all_of(number, is_digit) && is_upper(p.front()) &&
           all_of(p.substr(1, letters - 1), is_lower) && !algorithm(p.substr(0, letters), number));
}

// Whether a value is names and numbers that code's punctuation joins, as an expression, a
// member, a slice or a reference spells them (`self.xml_to_str(self.prepared_request`,
// `data[pluginEndIndex+1:]`, `page][improper-nuls]`, `DBI:mysql:test;mysql_use_result=1`), or
// one name of two spoken parts or more (`koaJwtSecret`): each piece between the punctuation is a
// name in code, a number or a short word of one case (`xml`, `str`), and names of three letters
// or more hold most of its letters. None of a password's symbols stands among them (`sunny!day`,
// `p@ss`, `my$ecret`, `40&amp;dragon` are passwords people make), nor are its pieces a random
// password's short runs (`Tz.9wq.Kp`).
bool names_and_numbers(std::string_view v) {
  constexpr std::string_view kCode = "._-:=<>,'()[]{}/;&*+\\\"#$";
  // (A `#` opens an anchor or a private field after code's punctuation: `](#usage)`, `this.#key`;
  // a `$` and a number a bundler renamed a name with, before its member or its call:
  // `utils$1.getSafeProp(`.)
  for (std::size_t at = v.find_first_of("!@#$%^~?|`"); at != std::string_view::npos; at = v.find_first_of("!@#$%^~?|`", at + 1)) {
    if (v[at] == '#' && (at == 0 || ascii::in("(.[", v[at - 1]))) continue;
    if (v[at] == '$' && at > 0 && is_alnum(v[at - 1])) {
      std::size_t end = at + 1;
      while (end < v.size() && is_digit(v[end])) ++end;
      if (end > at + 1 && end < v.size() && ascii::in(".([", v[end])) continue;
    }
    return false;
  }
  // (`&`, `+` and `*` join a password's word and its number as often as code's operands: between
  // two words they are a password's, `Maple46&tide`; beside a number an operator's, `i+1`. An
  // escape of markup is a password's symbol written so.)
  for (std::size_t at = v.find_first_of("&+*"); at != std::string_view::npos; at = v.find_first_of("&+*", at + 1)) {
    if (v[at] == '&')
      for (std::string_view escape : {"&amp;", "&lt;", "&gt;", "&quot;", "&#"})
        if (v.substr(at).starts_with(escape)) return false;
    if (at == 0 || at + 1 >= v.size() || !is_alnum(v[at - 1]) || !is_alnum(v[at + 1])) continue;
    std::size_t start = at, end = at + 1;
    while (start > 0 && is_alnum(v[start - 1])) --start;
    while (end < v.size() && is_alnum(v[end])) ++end;
    if (!all_of(v.substr(start, at - start), is_digit) && !all_of(v.substr(at + 1, end - at - 1), is_digit)) return false;
  }
  // (No call or index follows a number: `6[E>HErhbl` is a password.)
  for (std::size_t at = v.find_first_of("(["); at != std::string_view::npos; at = v.find_first_of("([", at + 1)) {
    std::size_t start = at;
    while (start > 0 && is_alnum(v[start - 1])) --start;
    if (start < at && all_of(v.substr(start, at - start), is_digit)) return false;
  }
  std::size_t letters = 0, named = 0, pieces = 0, spoken = 0;
  const bool all_named = pieces_all(v, kCode, [&](std::string_view p) {
    const std::size_t in = static_cast<std::size_t>(std::count_if(p.begin(), p.end(), is_letter));
    letters += in;
    if (p.empty() || all_of(p, is_digit)) return true;
    ++pieces;
    // (`xml`, `str`, `u8`, `i32`, `DBI`.)
    if (p.size() <= 3 && (all_of(p, [](char c) { return is_lower(c) || is_digit(c); }) || all_of(p, is_upper))) return true;
    if (p.size() <= 5 && all_of(p, is_upper)) return true;
    if (!code_piece(p, spoken)) return false;
    if (in >= 3) named += in;
    return true;
  });
  if (!all_named || letters == 0 || named * 2 < letters) return false;
  return v.find_first_of(kCode) != std::string_view::npos || (pieces == 1 && spoken >= 2);
}

// What a value that may be a credential reads as, punctuation around it aside: none of the
// harmless kinds before or after it is taken off, and no code.
Kind bare_kind(std::string_view value) {
  const std::string_view u = unquoted(value);
  const Kind before = kind_of(u);
  if (before != Kind::Secret && before != Kind::Name && before != Kind::Hash) return before;
  if (code(u)) return Kind::Structured;
  const std::string_view v = without_punctuation(u);
  if (code(v)) return Kind::Structured;
  const Kind after = kind_of(v);
  return after == Kind::Secret && names_and_numbers(v) ? Kind::Structured : after;
}

// A value read as a name by its separators that is random text joined by them (`ByBje8-vn`,
// `NrEHJN2~z4+tj`, `mdPOWOU0,m5x`, `~kny5WNJKCP`): eight characters or more of small and capital
// letters and digits that read as random (none of the kinds of kind_of) once the separators are
// dropped, or a run among them that does.
bool random_name(std::string_view v) {
  if (v.size() < 8 || !any_of(v, is_lower) || !any_of(v, is_upper) || !any_of(v, is_digit)) return false;
  std::string joined;
  for (char c : v)
    if (is_alnum(c)) joined += c;
  if (kind_of(joined) == Kind::Secret) return true;
  // (Nor is a random run between the separators: `kny5WNJKCP`.)
  for (std::size_t i = 0; i < v.size();) {
    std::size_t end = i;
    while (end < v.size() && is_alnum(v[end])) ++end;
    if (random_run(v.substr(i, end - i))) return true;
    i = end + 1;
  }
  return false;
}

// A run of eight characters or more that mixes small letters, capitals and digits as no name in
// code does, its case changing where no word begins (`kny5WNJKCP`, `BtvAfm1PHGX`).
bool random_run(std::string_view p) {
  std::size_t spoken = 0;
  return p.size() >= 8 && any_of(p, is_lower) && any_of(p, is_upper) && any_of(p, is_digit) && !code_piece(p, spoken);
}

}  // namespace

bool name_like(std::string_view piece) {
  if (count_parts(piece).single_letters > 1) return false;
  // Each part of three letters or more is spoken (a vowel in it), unless it is an acronym: in
  // capitals, or capitalised in a name of spoken parts and no more of them than those (`fromHttp`,
  // `koaJwtSecret`).
  bool spoken = true;
  std::size_t said = 0, capitalised = 0, at = 0;
  each_part(piece, [&](std::size_t length, bool letters) {
    while (at < piece.size() && !is_alnum(piece[at])) ++at;
    const std::string_view part = piece.substr(at, length);
    at += length;
    if (!letters || length < 3 || (all_of(part, is_upper) && length <= 5)) return;
    if (part.find_first_of("aeiouyAEIOUY") != std::string_view::npos) {
      ++said;
    } else if (length <= 4 && is_upper(part.front()) && all_of(part.substr(1), is_lower)) {
      ++capitalised;
    } else {
      spoken = false;
    }
  });
  return spoken && capitalised <= said;
}

bool algorithm_name(std::string_view value) {
  std::size_t letters = 0;
  while (letters < value.size() && is_letter(value[letters])) ++letters;
  std::size_t digits = letters;
  while (digits < value.size() && (is_digit(value[digits]) || value[digits] == '-' || value[digits] == '_')) ++digits;
  return letters > 0 && digits == value.size() && algorithm(value.substr(0, letters), value.substr(letters));
}

bool secret_word(std::string_view word) {
  return word.size() >= 4 && any_of(word, is_letter) && bare_kind(word) == Kind::Secret;
}

bool after_a_name(std::string_view value) {
  const std::string_view u = unquoted(value);
  if (u.size() < 4) return false;
  if (people_password_of(u, 6) || word_symbol_number(u, 6) || passphrase(u)) return true;
  const std::string_view v = without_punctuation(u);
  switch (bare_kind(u)) {
    case Kind::Secret:
      return true;
    case Kind::Hash:
      return v.size() >= 16;
    case Kind::Name:
      return (v.size() >= 5 && word_and_number(v) && !algorithm_name(v)) || random_name(v);
    case Kind::Path:
      return std::string_view("/.~").find(v.front()) == std::string_view::npos && random_name(v);
    case Kind::Words: {
      std::size_t start = 0;
      for (std::size_t i = 0; i <= u.size(); ++i) {
        if (i < u.size() && !is_blank(u[i])) continue;
        if (secret_word(u.substr(start, i - start))) return true;
        start = i + 1;
      }
      return false;
    }
    default:
      return false;
  }
}

bool people_password(std::string_view value, std::size_t least) {
  const std::string_view u = unquoted(value);
  return people_password_of(u, least) || word_symbol_number(u, least);
}

bool reads_random(std::string_view value, std::size_t least) {
  std::string_view v = without_punctuation(unquoted(value));
  // A sign before a name (`?TokenInterface`, PHP's nullable type; `&self`) makes no random text
  // of it: what mixes must mix inside.
  while (v.size() > 1 && ascii::in("?!&*^~", v.front())) v.remove_prefix(1);
  // Random text mixes two of small letters, capitals and digits; small letters and punctuation
  // alone are words and a format's fields (`pid,%cpu`).
  if (v.size() < least) return false;
  const int kinds = int{any_of(v, is_lower)} + int{any_of(v, is_upper)} + int{any_of(v, is_digit)};
  return kinds >= 2 && mixes(v) && bare_kind(value) == Kind::Secret;
}

std::size_t random_pieces(std::string_view v, std::size_t least) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < v.size();) {
    if (!is_alnum(v[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < v.size() && is_alnum(v[j])) ++j;
    const std::string_view piece = v.substr(i, j - i);
    // (Hex is written in one case: `C6e22` mixes them as random text does.)
    if (piece.size() >= least && any_of(piece, is_letter) &&
        !(all_of(piece, is_hex) && !(any_of(piece, is_lower) && any_of(piece, is_upper))) &&
        !(name_like(piece) && digits_as_names_hold_them(piece)))
      ++count;
    i = j;
  }
  return count;
}

bool escaped_punctuation(std::string_view v) {
  if (v.size() < 3 || v[0] != '%' || support::hex_value(v[1]) < 0 || support::hex_value(v[2]) < 0) return false;
  const int c = support::hex_value(v[1]) * 16 + support::hex_value(v[2]);
  return (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool joins_settings(std::string_view v, std::string_view joints) {
  for (std::size_t eq = v.find('='); eq != std::string_view::npos; eq = v.find('=', eq + 1)) {
    std::size_t start = eq;
    while (start > 0 && (is_letter(v[start - 1]) || v[start - 1] == '_' || v[start - 1] == '-')) --start;
    if (eq - start >= 2 && (start == 0 || joints.find(v[start - 1]) != std::string_view::npos)) return true;
  }
  return false;
}

bool random_with_symbols(std::string_view value, std::size_t least) {
  const std::string_view v = unquoted(value);
  if (v.size() < least || any_of(v, is_blank) || !any_of(v, is_lower) || !any_of(v, is_upper) || !any_of(v, is_digit))
    return false;
  std::string symbols, joined;
  for (char c : v) {
    if (is_alnum(c)) {
      joined += c;
    } else if (!is_blank(c) && symbols.find(c) == std::string::npos) {
      symbols += c;
    }
  }
  if (symbols.size() < 2 || v.find("://") != std::string_view::npos) return false;
  // Some piece between the symbols mixes letters, cases and digits as no name does (`C8az58`,
  // `6Fw79`, `miRFELzwHkq`), where code's names and members are words (`process.env.KEY2`,
  // `os.environ["DB_PASS1"]`).
  if (random_pieces(v, 4) == 0) return false;
  // (Settings a list joins are read each on its own: `bob,pass=V`, `a=1&token=V`.)
  if (joins_settings(v, ",&;")) return false;
  const Kind whole = kind_of(v), letters = kind_of(joined);
  return whole != Kind::Hash && whole != Kind::Path && whole != Kind::Reference && whole != Kind::Url &&
         whole != Kind::Option && letters != Kind::Hash && letters != Kind::Number;
}

bool password_shaped(std::string_view value, std::size_t least) {
  const std::string_view u = unquoted(value);
  if (people_password_of(u, least) || word_symbol_number(u, least) || (u.size() >= least && passphrase(u))) return true;
  const std::string_view v = without_punctuation(u);
  if (v.size() < least || !mixes(v)) return false;
  const Kind kind = bare_kind(value);
  return kind == Kind::Secret || (kind == Kind::Name && word_and_number(v));
}

bool looks_like_token(std::string_view run) {
  if (run.size() < 24) return false;
  if (integrity_value(run)) return false;
  bool upper = false, lower = false, digit = false, hex = true, slash = false;
  std::size_t separators = 0, piece = 0, longest_piece = 0;
  for (char c : run) {
    slash |= c == '/';
    if (!is_alnum(c)) {
      ++separators;
      piece = 0;
      continue;
    }
    longest_piece = std::max(longest_piece, ++piece);
    upper |= is_upper(c);
    lower |= is_lower(c);
    digit |= is_digit(c);
    if (!is_hex(c)) hex = false;
  }
  // Commit ids, checksums, UUIDs and digests; and text of one case.
  if (hex || !(upper && lower)) return false;
  if (slash) {
    // A base64 key that holds slashes, or a path: a path's pieces are names, a key's pieces read
    // as random text. A piece that is a word of four letters or more (`main`, `Users`, `LICENSE`,
    // `ViewControllers`) makes it a path.
    // Random base64 holds capitals and lower-case letters in about equal numbers.
    const auto capitals = static_cast<std::size_t>(std::count_if(run.begin(), run.end(), is_upper));
    const auto smalls = static_cast<std::size_t>(std::count_if(run.begin(), run.end(), is_lower));
    if (!digit || capitals * 8 < run.size() || smalls * 8 < run.size()) return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= run.size(); ++i) {
      if (i < run.size() && std::string_view("/_-").find(run[i]) == std::string_view::npos) continue;
      if (path_word(run.substr(start, i - start))) return false;
      start = i + 1;
    }
    return count_parts(run).mean() < 3.0;
  }
  // A snake or kebab name of short parts (`io_k8s_api_core_v1_PodSpec`).
  if (separators > 0 && longest_piece < 12) return false;
  // Words: a name in code or a path changes case where a word begins, so its parts (a capital
  // and lower-case letters, a run of capitals, a run of digits) are long; random text changes
  // case every character or two.
  const double mean = count_parts(run).mean();
  if (mean < (digit ? 3.0 : 2.2)) return true;
  // Random text whose case changes less often still reads as no words: few of its letters are
  // vowels, and its runs of small letters hold none (`Qlrhbknt`, `crhl`), where a name's words
  // are spelled with them.
  if (mean >= 5.0) return false;
  const auto letters = static_cast<std::size_t>(std::count_if(run.begin(), run.end(), is_letter));
  const auto vowels = static_cast<std::size_t>(
      std::count_if(run.begin(), run.end(), [](char c) { return std::string_view("aeiouAEIOU").find(c) != std::string_view::npos; }));
  return vowels * 100 < letters * 25 && unspoken_parts(run) >= 1;
}

void each_token_run(std::string_view text, const std::function<bool(std::size_t, std::size_t)>& candidate) {
  auto in_run = [](char c) { return is_alnum(c) || c == '_' || c == '+' || c == '-' || c == '/'; };
  // A run's = padding is part of it.
  auto padded = [&](std::size_t end) {
    while (end < text.size() && text[end] == '=') ++end;
    return end;
  };
  constexpr std::size_t kLeast = 24;  // what looks_like_token reads at least
  for (std::size_t i = 0; i < text.size();) {
    if (!in_run(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_run(text[end])) ++end;
    const std::string_view run = text.substr(i, padded(end) - i);
    if (run.size() < kLeast) {
      i = padded(end);
      continue;
    }
    const bool integrity = integrity_value(run);
    if (after_digest_name(text, i) || after_public_key_type(text, i) || key_id(run)) {
      // A digest in base64 after its algorithm's name (`SHA256:uNiV...`, a key's fingerprint), a
      // public key or a key's id: none is a secret.
      i = padded(end);
      continue;
    }
    if (run.find('/') == std::string_view::npos || integrity) {
      candidate(i, i + run.size());
    } else if (!(end - i >= kLeast && candidate(i, i + run.size()))) {
      // A run that holds slashes is read whole, else piece by piece (a random piece of a path).
      for (std::size_t start = i; start < end;) {
        std::size_t stop = start;
        while (stop < end && text[stop] != '/') ++stop;
        const std::size_t until = stop == end ? padded(end) : stop;
        if (until - start >= kLeast) candidate(start, until);
        start = stop + 1;
      }
    }
    i = padded(end);
  }
}

}  // namespace lorimet::guard::value_shape
