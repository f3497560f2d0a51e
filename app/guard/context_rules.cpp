#include "app/guard/context_rules.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/guard/ascii.hpp"
#include "app/guard/record_shapes.hpp"
#include "app/guard/shell_words.hpp"
#include "app/guard/value_shape.hpp"

namespace lorimet::guard::context_rules {
namespace {

using shell_words::Command;
using shell_words::Word;
using value_shape::Kind;
using classes::Class;
using judge::Place;
using judge::Verdict;
// Where one rule found a value: judged once where it stands, and handed on with the rule's class
// and the verdict, its bytes shifted by where the text the rule read stands in the whole.
struct Found {
  const Classed& to;
  std::string_view text;  // what the rule reads
  std::size_t base;
  Class cls;
  // The value [start, end) of the text, where it stands; what the judge said of it.
  Verdict operator()(std::size_t start, std::size_t end, Place place) const {
    return judged(start, end, judge::judge(text.substr(start, end - start), place));
  }
  // A span whose values the rule had judged (a list of words printed as one): handed on.
  Verdict judged(std::size_t start, std::size_t end, Verdict verdict) const {
    if (verdict != Verdict::None) to(base + start, base + end, cls, verdict);
    return verdict;
  }
  // A word given as a password that a `&` or `|` joins on to `run_end` (`Maple46&tide`): the
  // word as a shell reads it and the whole run are each a candidate, the stronger verdict counts,
  // and the run is withheld whole.
  Verdict joined(const Word& w, std::size_t run_end, Place place) const {
    Verdict v = judge::judge(text.substr(w.start, w.end - w.start), place);
    if (run_end != w.end) v = std::max(v, judge::judge(text.substr(w.start, run_end - w.start), place));
    return judged(w.start, run_end, v);
  }
};

using ascii::equals_lowered;
using ascii::is_alnum;
using ascii::is_digit;
using ascii::is_lower;
using ascii::is_upper;
using ascii::lower;
using ascii::one_of;
using ascii::one_of_lowered;

// The words the command rules look for first, each list read by its rule and all of them by
// may_matter: a command none of whose words holds one (nor meets may_matter's other tests) is not
// read further.
// What speaks of a secret, a password, a login, a token or a key (speaks).
constexpr std::string_view kSpeaking[] = {"secret", "pass", "pw",    "login", "logon",  "signin", "auth",
                                          "oauth",  "token", "key",  "cred",  "psk",    "unlock", "unseal",
                                          "vault",  "argon", "bcrypt", "scrypt", "pbkdf"};
// What may say that a user or a password is given, or an address's credentials (may_say).
constexpr std::string_view kSaying[] = {"user",    "pass",   "pw",     "login",   "logon",  "signin",
                                        "using",   "cred",   "alias",  "host",    "account", "regist",
                                        "signup",  "sign-up", "enroll", "unlock", "unseal"};
// A thing a command stores by a name and a value given by position (stored_thing).
constexpr std::string_view kStoredThings[] = {"token", "tokens", "secret", "secrets", "key",  "keys",
                                              "apikey", "credential", "credentials", "cred", "creds", "auth",
                                              "password", "passwords", "pass", "login", "logins"};
// What prints into a pipeline (fed_secrets).
constexpr std::string_view kFeeders[] = {"echo", "printf", "yes", "write-output", "write-host"};

// Whether `v` in ASCII lower case holds `needle` (given in lower case).
bool holds_lowered(std::string_view v, std::string_view needle) { return ascii::find_lowered(v, needle) != std::string_view::npos; }

bool ends_lowered(std::string_view v, std::string_view tail) {
  return v.size() >= tail.size() && equals_lowered(v.substr(v.size() - tail.size()), tail);
}

// Calls `f` with each part of a word in lower case, split at anything but a letter or a digit
// and where a capital follows a lower-case letter (`setPassword`, `add_user`,
// `--password-stdin`), until `f` answers true; whether it did. A part too long for the buffer
// is no word `f` looks for.
template <class F>
bool any_part(std::string_view v, F&& f) {
  std::array<char, 64> part{};
  std::size_t n = 0;
  bool too_long = false;
  auto end_part = [&] {
    const bool hit = n > 0 && !too_long && f(std::string_view(part.data(), n));
    n = 0;
    too_long = false;
    return hit;
  };
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (!is_alnum(c) || (is_upper(c) && i > 0 && is_lower(v[i - 1]))) {
      if (end_part()) return true;
      if (!is_alnum(c)) continue;
    }
    if (n < part.size()) {
      part[n++] = lower(c);
    } else {
      too_long = true;
    }
  }
  return end_part();
}

// Words that say a command is about a secret, a password, a login, a token or a key.
bool speaks(std::string_view word) {
  // Every word below is held in the word as it stands: a quick test first.
  static const ascii::WordSet stems(std::begin(kSpeaking), std::end(kSpeaking));
  if (!stems.held_in(word)) return false;
  return any_part(word, [](std::string_view p) {
    if (one_of(p, {"secret", "secrets", "pass", "pw", "pwd", "passphrase", "login", "logon", "signin", "auth", "authn",
                   "authenticate", "oauth", "token", "tokens", "key", "keys", "apikey", "creds", "psk", "unlock",
                   "unseal", "vault"}))
      return true;
    // The names of password hashes: what a command so named is fed is a password.
    if (one_of(p, {"argon2", "argon2i", "argon2d", "argon2id", "bcrypt", "scrypt", "yescrypt", "pbkdf2"})) return true;
    for (std::string_view within : {"passw", "secret", "token", "credential"})
      if (p.find(within) != std::string_view::npos) return true;
    return p.starts_with("key");  // keyring, keyctl, keychain
  });
}

// Words that say a command logs in.
bool logs_in(std::string_view word) {
  static const ascii::WordSet stems = {"login", "logon", "signin", "auth"};
  if (!stems.held_in(word)) return false;
  return any_part(word, [](std::string_view p) {
    return one_of(p, {"login", "logon", "signin", "auth", "authn", "authenticate", "oauth"});
  });
}

// Tools whose words are patterns and text to search, not what a command is about.
bool searches(std::string_view tool) {
  return one_of(tool, {"grep", "egrep", "fgrep", "zgrep", "rg", "ag", "ack", "sed", "awk", "gawk", "mawk", "jq", "yq",
                       "cut", "tr", "sort", "uniq", "head", "tail", "wc", "less", "more", "cat", "column", "diff",
                       "nl", "fold", "paste", "tac", "rev", "od", "xxd", "hexdump", "base64", "strings", "find",
                       "ls", "echo", "printf"});
}

// Archives, key stores and encrypted files: a password option next to one opens it.
bool encrypted_file(std::string_view word) {
  if (holds_lowered(word, "crypt")) return true;
  for (std::string_view extension : {".zip", ".7z", ".rar", ".arj", ".zpaq", ".kdbx", ".pfx", ".p12", ".jks",
                                     ".keystore", ".gpg", ".pgp", ".enc", ".aes", ".cpt", ".age"})
    if (ends_lowered(word, extension)) return true;
  return false;
}

std::string_view basename(std::string_view v) {
  const std::size_t slash = v.find_last_of("/\\");
  return slash == std::string_view::npos ? v : v.substr(slash + 1);
}

// A word as given, quotes and backslashes included: what a strict judgement reads, since a line
// of output is no shell's input (`terminal!\n`).
std::string_view bytes_of(std::string_view text, const Word& w) { return text.substr(w.start, w.end - w.start); }

// Where an unquoted word given as a password ends in the text: a `&` or `|` with no blank on
// either side splits it for a shell, but in a note it is the password's own character
// (`admin / Maple46&tide`), so the value runs on to the next blank and is judged whole.
std::size_t joined_end(std::string_view text, const Word& w) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t end = w.end;
  if (w.quoted || end + 1 >= text.size() || (text[end] != '&' && text[end] != '|')) return end;
  if (kBlanks.find(text[end + 1]) != std::string_view::npos || text[end + 1] == text[end]) return end;
  return std::min(text.find_first_of(kBlanks, end), text.size());
}

bool is_option(const Word& w) {
  const std::string_view v = w.value;
  return v.size() >= 2 && v[0] == '-' && (ascii::is_letter(v[1]) || v[1] == '-');
}

// The last part of an option's name, in lower case (`--db-user=bob` → user).
std::string option_last_part(std::string_view option) {
  std::string last;
  any_part(option.substr(0, option.find('=')), [&](std::string_view p) {
    last = p;
    return false;
  });
  return last;
}

// Whether a command's words are a sentence rather than a command: a word stands bare that only
// sentences hold (`the user must upgrade to Python3 first`, `Token TTLs are configured in auth.py`,
// `if a user attempts to subclass it`),
// or it begins with a capitalised word and a word in lower case (`Login page broken in
// Firefox115.`, `Password hashes use Argon2id.`), as no tool is called. What a sentence says of a
// password is read as prose: only a value that reads as random counts in it.
bool sentence(std::span<const Word> w) {
  auto bare_word = [](const Word& x) {
    return !x.quoted && !x.redirect && !x.here_string &&
           one_of_lowered(x.value, {"the", "is", "are", "was", "were", "be", "been", "must", "should", "would", "could",
                                    "will", "shall", "cannot", "can't", "don't", "doesn't", "isn't", "aren't", "won't",
                                    "this", "these", "those", "which", "because", "its", "it's", "it", "we", "our",
                                    "they", "their", "has", "have", "had", "does", "also", "than", "an", "into", "a",
                                    "of", "when", "since", "though", "although", "not"});
  };
  if (std::any_of(w.begin(), w.end(), bare_word)) return true;
  if (w.size() < 3 || w[0].quoted || w[1].quoted) return false;
  const std::string_view first = w[0].value, second = w[1].value;
  return first.size() >= 2 && is_upper(first[0]) && std::all_of(first.begin() + 1, first.end(), is_lower) &&
         !second.empty() && std::all_of(second.begin(), second.end(), is_lower);
}

// What may_matter asks of a word, apart from its being a here-string and a secret's name (whose
// list is the longest to look for, and is asked last): an option, a user and a password joined,
// a word of the rules' lists.
bool word_may_matter(std::string_view v) {
  static const ascii::WordSet words = [] {
    std::vector<std::string_view> all = {"connect"};  // positional_passwords' word that connects as a user
    for (const auto& list : {std::span<const std::string_view>(kSpeaking), std::span<const std::string_view>(kSaying),
                             std::span<const std::string_view>(kStoredThings), std::span<const std::string_view>(kFeeders)})
      all.insert(all.end(), list.begin(), list.end());
    return ascii::WordSet(all.begin(), all.end());
  }();
  if (v.size() >= 2 && (v[0] == '-' || v[0] == '/')) return true;
  for (std::size_t i = 1; i + 7 <= v.size(); ++i)
    if (v[i] == ':' || v[i] == '%') return true;
  return words.held_in(v);
}

// Whether word k of a command may name the value after it or, past a user's name, the one after
// that (named_words): none of them is redirected, and one of the values is long enough to be a
// credential (four bytes after the name, eight after a user's name). Only then is the word asked
// whether it names a secret.
bool may_name_a_value(std::span<const Word> w, std::size_t k) {
  if (k + 1 >= w.size() || w[k].redirect || w[k].here_string || w[k + 1].redirect) return false;
  // (A value glued to what a shell reads as a redirection, where the line is a configuration's
  // directive or a sentence, `password uN>z5s1km#`: read whole by named_words.)
  if (k + 2 < w.size() && w[k + 2].redirect && w[k + 2].start <= w[k + 1].end + 2) return w[k + 2].end - w[k + 1].start >= 4;
  const bool third = k + 2 < w.size() && !w[k + 2].redirect;
  return w[k + 1].end - w[k + 1].start >= 4 || (third && w[k + 2].end - w[k + 2].start >= 8);
}

// Whether a command can matter to any rule below, a quick superset of what each asks of its
// words: an option (`-p`, `/user:`), a user and a password joined (a `:` or `%` with six bytes or
// more after it), a here-string or a here-document, a word that holds one of the words the rules
// look for (what says a user or a password is given, what speaks of a secret, what prints into a
// pipeline), or a secret's name before a value long enough to count. A command that cannot gives
// no span and tells its pipeline nothing.
bool may_matter(const Command& c) {
  const auto& w = c.words;
  if (!c.here_documents.empty()) return true;
  if (std::any_of(w.begin(), w.end(), [](const Word& x) { return x.here_string || word_may_matter(x.value); })) return true;
  for (std::size_t k = 0; k < w.size(); ++k)
    if (may_name_a_value(w, k) && record_shapes::may_mark_secret(w[k].value)) return true;
  return false;
}

// One command as the rules read it: its words, where its tool stands (after environment
// assignments and the wrappers that run another command: sudo with its options, env, nohup and
// the like) and the tool's name in lower case. A command none of whose words may matter is inert:
// the rules skip it, and nothing more of it is worked out.
struct Line {
  const Command& command;
  std::size_t tool = 0;
  std::string name;
  bool inert = false;
  bool code = false;  // a line of code rather than a command
  bool searching = false;  // the tool searches: its words are patterns

  explicit Line(const Command& c) : command(c) {
    const auto& w = c.words;
    inert = !may_matter(c);
    if (inert) return;
    while (tool < w.size()) {
      const std::string_view v = w[tool].value;
      const std::size_t eq = v.find('=');
      if (eq != std::string_view::npos && eq > 0 && !v.starts_with("-")) {
        ++tool;
        continue;
      }
      const std::string_view base = basename(v);
      name.resize(base.size());
      std::transform(base.begin(), base.end(), name.begin(), lower);
      if (name.size() > 8 ||
          !one_of(name, {"sudo", "doas", "env", "command", "exec", "nohup", "time", "nice", "stdbuf", "unbuffer"}))
        break;
      name.clear();
      ++tool;
      while (tool < w.size() && w[tool].value.starts_with("-")) {
        const bool takes_value = one_of(w[tool].value, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-n"});
        tool += takes_value ? 2 : 1;
      }
    }
    // An assignment or a comparison standing as a word of its own (`user, pw = auth.split(":")`,
    // `if token == x`) makes a line of code.
    code = std::any_of(w.begin(), w.end(), [](const Word& x) {
      return !x.quoted && x.value.size() <= 3 && one_of(x.value, {"=", "==", "===", "!=", ":=", "=>", "+=", "->", "<-"});
    });
    // So does a request of a man page's source (`.ds`, `.if n \{\`, `.    ds #H 0`): roff, not a
    // command, whatever its escapes spell (`\\k:\h'-(...'`).
    auto request = [](std::string_view r) {
      return one_of(r, {"ds", "as", "if", "ie", "el", "de", "am", "rm", "rn", "nr", "tr", "ft", "ps", "vs", "sp", "in", "ti",
                        "ne", "na", "nf", "fi", "br", "ad", "ll", "TH", "SH", "SS", "IX", "IP", "TP", "PP", "RS", "RE"});
    };
    if (!w.empty()) {
      const std::string_view first = w[0].value;
      code = code || (first == "." && w.size() > 1 && request(w[1].value)) ||
             (first.size() >= 3 && first[0] == '.' && request(first.substr(1)));
    }
    searching = name.size() <= 8 && context_rules::searches(name);
  }

  std::span<const Word> words() const { return command.words; }
  bool searches() const { return searching; }
  // A sentence rather than a command; read only where a rule asks.
  bool prose() const {
    if (prose_ < 0) prose_ = sentence(command.words) ? 1 : 0;
    return prose_ > 0;
  }

 private:
  mutable signed char prose_ = -1;
};

bool value_follows(const Line& l, std::size_t k) {
  const auto& w = l.words();
  return k + 1 < w.size() && !w[k + 1].redirect && !is_option(w[k + 1]) && !w[k + 1].value.empty();
}

// Whether a command names a user: -u, -U, -l or an option named for a user or a login with a
// name, the word `user` and a name, an LDAP bind name (`-D cn=admin,dc=example`), /u:NAME.
bool names_user(const Line& l) {
  const auto& w = l.words();
  for (std::size_t k = 0; k < w.size(); ++k) {
    const std::string_view v = w[k].value;
    if (w[k].redirect) continue;
    if (v == "-u" || v == "-U" || v == "-l") {
      if (value_follows(l, k)) return true;
      continue;
    }
    if ((v.starts_with("-u") || v.starts_with("-U")) && v.size() > 2 && is_alnum(v[2])) return true;
    if (v == "-D" && k + 1 < w.size() && w[k + 1].value.find('=') != std::string::npos) return true;
    for (std::string_view windows : {"/u:", "/user:", "-u:", "-user:"})
      if (v.starts_with(windows) && v.size() > windows.size()) return true;
    if (v.size() > 2 && v[0] == '-' && !v.starts_with("-u") && !v.starts_with("-U") &&
        one_of(option_last_part(v), {"user", "username", "login", "usr"}) &&
        (v.find('=') != std::string_view::npos || value_follows(l, k)))
      return true;
    if (equals_lowered(v, "user") && value_follows(l, k)) return true;
  }
  return false;
}

// The options tools use for passwords whose names say nothing: `-p`, `-P`, `-pw`, `-w`, `-W`, `-a`,
// `-k`, `-K` (and `-t` for a token in a command that logs in).
bool password_letter(char c, bool logging_in) {
  return std::string_view("pPwWakK").find(c) != std::string_view::npos || (logging_in && c == 't');
}

// An option's name without its dashes or slash and without a value attached after `:` or `=`.
std::string_view option_name(std::string_view option) {
  const std::size_t start = option.find_first_not_of("-/");
  if (start == std::string_view::npos) return {};
  option.remove_prefix(start);
  return option.substr(0, option.find_first_of(":="));
}

// Whether option k of a command names a password whose user another option of the command names,
// the same name with a user's part in the password's place (`/rp` beside `/ru`, `-sp` beside
// `-su`, `--db-pw` beside `--db-user`); npos when not, else 0.
std::size_t twin_value_at(std::span<const Word> w, std::size_t k) {
  const std::string_view name = option_name(w[k].value);
  for (std::string_view pass : {"password", "passwd", "pass", "pwd", "pw", "p"}) {
    if (name.size() <= pass.size() || !ends_lowered(name, pass)) continue;
    const std::string_view prefix = name.substr(0, name.size() - pass.size());
    // A single letter before (`/rp`) or a name and a separator (`--db-pw`).
    if (prefix.size() > 1 && prefix.back() != '-' && prefix.back() != '_') continue;
    for (std::size_t u = 0; u < w.size(); ++u) {
      if (u == k || w[u].redirect || w[u].value.size() < 2 || (w[u].value[0] != '-' && w[u].value[0] != '/')) continue;
      const std::string_view other = option_name(w[u].value);
      if (other.size() <= prefix.size() ||
          !std::equal(prefix.begin(), prefix.end(), other.begin(), [](char a, char b) { return lower(a) == lower(b); }))
        continue;
      if (one_of_lowered(other.substr(prefix.size()), {"u", "user", "usr", "username", "login"})) return 0;
    }
    return std::string_view::npos;
  }
  return std::string_view::npos;
}

void password_options(std::string_view text, const Line& l, const Found& found) {
  const auto& w = l.words();
  if (l.tool >= w.size() || l.searches()) return;
  // Most commands give no option a password could stand after: nothing more to read.
  // (A path is no Windows option: `/api/session`.)
  const bool options = std::any_of(w.begin() + static_cast<std::ptrdiff_t>(l.tool), w.end(), [](const Word& x) {
    const std::string_view v = x.value;
    return v.size() >= 2 && (v[0] == '-' || (v[0] == '/' && ascii::is_letter(v[1]) && v.substr(0, v.find(':')).find('/', 1) == std::string_view::npos));
  });
  if (!options) return;
  bool logging_in = false, context = names_user(l);
  for (std::size_t k = l.tool; k < w.size(); ++k) {
    logging_in |= !is_option(w[k]) && logs_in(w[k].value);
    context |= speaks(w[k].value) || encrypted_file(w[k].value);
  }
  context |= logging_in;
  // In a command about credentials a password option's value is one value among others; elsewhere
  // it must read as a password by position (a line of code gives none).
  const bool gives = context || !l.code;
  const Place place = context ? Place::Argument : Place::Position;
  // A setting given to an option (`-d key=V`, `-atoc=left`): its value is what stands there.
  auto setting_value = [&](std::size_t start, std::size_t end) {
    const std::string_view word = text.substr(start, end - start);
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 >= word.size() || !ascii::is_letter(word.front()) ||
        !std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) { return is_alnum(c) || ascii::in("._-", c); }))
      return start;
    return start + eq + 1;
  };
  auto give = [&](std::size_t start, std::size_t end) {
    if (gives) found(setting_value(start, end), end, place);
  };
  for (std::size_t k = l.tool + 1; k < w.size(); ++k) {
    const Word& o = w[k];
    const std::string_view v = o.value;
    if (o.redirect || o.here_string || v.size() < 2 || (v[0] != '-' && v[0] != '/')) continue;
    const std::string_view raw = bytes_of(text, o);
    const Word* next = k + 1 < w.size() && !w[k + 1].redirect ? &w[k + 1] : nullptr;
    // A user option's twin for its password (`/ru bob /rp V`, `-su x -sp V`): the value after a
    // blank or attached after `:` or `=`.
    if (const std::size_t cut = twin_value_at(w, k); cut != std::string_view::npos) {
      const std::size_t attached = v.find_first_of(":=");
      if (attached != std::string_view::npos && raw.substr(0, attached + 1) == v.substr(0, attached + 1)) {
        found(o.start + attached + 1, o.end, Place::Argument);
      } else if (next != nullptr && !is_option(*next)) {
        found(next->start, next->end, Place::Argument);
      }
      continue;
    }
    // A Windows program's password option, given its value after a blank.
    const bool windows = v[0] == '/' && one_of_lowered(v, {"/p", "/pw", "/pwd", "/pass", "/password", "/passwd"});
    if ((v.size() == 2 && v[0] == '-' && password_letter(v[1], logging_in)) || v == "-pw" || windows) {
      if (next != nullptr) give(next->start, next->end);
      continue;
    }
    // In a command about credentials, any other letter's value that reads as random: a tool
    // may take its password under a letter of its own (`arj -gV`). A user's name is no password.
    const bool letter = v[0] == '-' && is_alnum(v[1]) && !password_letter(v[1], logging_in) &&
                        std::string_view("uUlD").find(v[1]) == std::string_view::npos;
    if (context && !l.code && letter) {
      // (A list of settings, as mount's `-o user=bob,pass=V` gives one, is read a setting at a
      // time: each value is what stands there.)
      auto setting_end = [&](std::size_t at, std::size_t end) {
        // (A comma the next setting's name and `=` do not follow is the value's own.)
        for (std::size_t comma = text.find(',', at); comma != std::string_view::npos && comma < end;
             comma = text.find(',', comma + 1)) {
          std::size_t k = comma + 1;
          while (k < end && (is_alnum(text[k]) || ascii::in("._-", text[k]))) ++k;
          if (k < end && text[k] == '=' && k > comma + 1 && ascii::is_letter(text[comma + 1])) return comma;
        }
        return end;
      };
      auto each_setting = [&](std::size_t start, std::size_t end) {
        for (std::size_t at = start; at < end;) {
          const std::size_t stop = setting_end(at, end);
          found(setting_value(at, stop), stop, Place::Label);
          at = stop + 1;
        }
      };
      if (v.size() == 2) {
        if (next != nullptr) each_setting(next->start, next->end);
      } else if (raw.substr(0, 2) == v.substr(0, 2)) {
        each_setting(o.start + 2, o.end);
      }
      continue;
    }
    // Attached: -pV, -p=V, -p:V, and Windows' /p:V.
    std::size_t prefix = 0;
    if (v[0] == '-' && password_letter(v[1], logging_in) && v.size() > 2 && v[2] != '-') {
      prefix = (v[2] == '=' || v[2] == ':') ? 3 : 2;
    } else {
      for (std::string_view windows : {"/p:", "/pw:", "/pass:", "-p:", "-pw:"})
        if (v.starts_with(windows)) prefix = windows.size();
    }
    if (prefix == 0 || prefix >= v.size() || raw.substr(0, prefix) != v.substr(0, prefix)) continue;
    give(o.start + prefix, o.end);
  }
}

// The password of user:password, user%password or user,password given to an option named for a
// user, a login or credentials (`-U 'DOM\bob%V'`, `--dest-creds bob:V`, `-u bob,V`).
void user_and_password(std::string_view text, const Line& l, const Found& found) {
  const auto& w = l.words();
  for (std::size_t k = 0; k < w.size(); ++k) {
    const std::string_view v = w[k].value;
    if (w[k].redirect || v.size() < 2 || v[0] != '-') continue;
    const Word* given = nullptr;
    std::size_t skip = 0;  // bytes of the option before the value, when attached
    if (v == "-u" || v == "-U") {
      if (k + 1 < w.size()) given = &w[k + 1];
    } else if ((v.starts_with("-u") || v.starts_with("-U")) && !v.starts_with("--")) {
      given = &w[k];
      skip = 2;
    } else if (one_of(option_last_part(v), {"user", "username", "login", "creds", "credentials", "credential", "auth",
                                            "userpass", "authentication"})) {
      const std::size_t eq = v.find('=');
      if (eq != std::string_view::npos) {
        given = &w[k];
        skip = eq + 1;
      } else if (k + 1 < w.size()) {
        given = &w[k + 1];
      }
    }
    if (given == nullptr || given->redirect || (given != &w[k] && is_option(*given))) continue;
    const std::string_view raw = bytes_of(text, *given);
    if (skip > 0 && raw.substr(0, skip) != std::string_view(given->value).substr(0, skip)) continue;
    const std::string_view value = std::string_view(given->value).substr(skip);
    if (value.find("://") != std::string_view::npos || value_shape::kind_of(value) == Kind::Withheld) continue;
    const std::size_t cut = value.find_first_of(":%,");
    if (cut == std::string_view::npos || cut == 0) continue;
    const std::string_view user = value.substr(0, cut), password = value.substr(cut + 1);
    const bool name = std::all_of(user.begin(), user.end(), [](char ch) {
      return is_alnum(ch) || std::string_view("_.@\\/-$").find(ch) != std::string_view::npos;
    });
    if (!name || password.empty() || password == user) continue;
    // The same separator in the bytes as given; the value runs to the word's end, before a
    // closing quote.
    const std::size_t at = raw.find(value[cut], skip);
    if (at == std::string_view::npos) continue;
    std::size_t end = given->end;
    if (raw.size() >= 2 && (raw.back() == '\'' || raw.back() == '"') && raw.find(raw.back()) < at) --end;
    if (given->start + at + 1 < end) found(given->start + at + 1, end, Place::Argument);
  }
}

// Whether a `%` begins a format's conversion (`%d.%d`, `%s\n`, `%0.1f\`, `%r"`) or a Windows
// variable (`%SYSTEMROOT%\Temp`), which no user and password is joined by: a conversion's letter
// then the value's end or what follows a conversion in a format, a name then its closing `%`.
bool format_or_variable(std::string_view at_percent) {
  std::size_t i = 1;
  while (i < at_percent.size() && ascii::in("-+ #0", at_percent[i])) ++i;
  while (i < at_percent.size() && (ascii::is_digit(at_percent[i]) || at_percent[i] == '.')) ++i;
  while (i < at_percent.size() && ascii::in("lhz", at_percent[i])) ++i;
  if (i < at_percent.size() && ascii::in("diouxXeEfgGcsr", at_percent[i]) &&
      (i + 1 == at_percent.size() || ascii::in("\\.,'\"%)", at_percent[i + 1])))
    return true;
  const std::size_t close = at_percent.find('%', 1);
  return close != std::string_view::npos && value_shape::windows_variable(at_percent.substr(1, close - 1)) &&
         (close + 1 == at_percent.size() || ascii::in("\\/", at_percent[close + 1]));
}

// A user and a password joined in one word of a command, whatever option (or none) it is given to:
// `root%V` anywhere (even as the whole text, as a branch may be named `user/bob%V`), `alice:V`
// after the command's tool (`x alice:V --host h`), where the password reads as one (random, or as
// people make passwords) and the user as a name. A word of code, a URL, a path's pieces and a
// name of several colons (`ns:key:id`) are none.
void joined_pairs(std::string_view text, const Line& l, const Found& found) {
  if (l.code) return;
  const auto& w = l.words();
  for (std::size_t k = 0; k < w.size(); ++k) {
    const Word& x = w[k];
    if (x.redirect || x.here_string) continue;
    const std::string_view raw = bytes_of(text, x);
    // The value an option is given in its word (`--creds=bob:V`), or the word.
    std::string_view v = x.value;
    std::size_t skip = 0;
    if (is_option(x)) {
      const std::size_t eq = v.find('=');
      if (eq == std::string_view::npos || raw.substr(0, eq + 1) != v.substr(0, eq + 1)) continue;
      skip = eq + 1;
      v.remove_prefix(skip);
    }
    // The first `%` or `:` joins them (a password may hold the other). A word of %-escapes of
    // punctuation is read once they are decoded (`postgres%3A%2F%2Fadmin%3A...`).
    const std::size_t percent = v.find('%'), colon = v.find(':');
    std::size_t escapes = 0;
    // (Text beyond ASCII percent-encoded, `%E5%95%A6`, counts as escapes too.)
    for (std::size_t at = percent; at != std::string_view::npos && at + 2 < v.size(); at = v.find('%', at + 1))
      escapes += value_shape::escaped_punctuation(v.substr(at, 3)) ||
                 (ascii::in("89ABCDEFabcdef", v[at + 1]) && ascii::is_hex(v[at + 2]));
    const bool by_percent = percent != std::string_view::npos && percent > 0 && percent < colon && escapes < 2 &&
                            raw.find("\\%") == std::string_view::npos && !format_or_variable(v.substr(percent));
    // A line that is a user and a password alone (htpasswd's plain `bob:V`) is a command's
    // first word: there only random text or a password people make with a symbol counts.
    const bool alone = k == 0 && w.size() == 1 && !by_percent;
    if (!by_percent && ((k <= l.tool && !alone) || v.find("://") != std::string_view::npos)) continue;
    const std::size_t cut = by_percent ? percent : colon;
    if (cut == std::string_view::npos || cut == 0 || (!by_percent && v.find(':', cut + 1) != std::string_view::npos)) continue;
    const std::string_view user = v.substr(0, cut), password = v.substr(cut + 1);
    // (A word that holds a blank is a quoted phrase, no user and password.)
    if (password.find_first_of(" \t\n") != std::string_view::npos) continue;
    // What follows the colon as written: a drive's letter and its path are no user and password
    // (`C:\Users\x`, `D:/data`), nor is a line break's escape, a format's
    // (`"Response headers:\n---\n%s\n"`).
    if (!by_percent) {
      const std::size_t at = raw.find(':');
      const std::string_view after = at == std::string_view::npos ? std::string_view() : raw.substr(at + 1);
      if (user.size() == 1 && ascii::is_letter(user[0]) && !after.empty() && ascii::in("\\/", after[0])) continue;
      if (after.size() >= 2 && after[0] == '\\' && ascii::in("ntr", after[1])) continue;
    }
    // (A name and its version are no user and password: `python:Python311`, `node:node18`.)
    if (alone) {
      std::size_t letters = 0;
      while (letters < password.size() && ascii::is_letter(password[letters])) ++letters;
      if (letters == user.size() &&
          std::equal(user.begin(), user.end(), password.begin(), [](char a, char b) { return lower(a) == lower(b); }))
        continue;
    }
    const bool name = std::all_of(user.begin(), user.end(), [&](char ch) {
      return is_alnum(ch) || std::string_view("_.-@").find(ch) != std::string_view::npos ||
             (by_percent && (ch == '\\' || ch == '/'));
    });
    // A digest after its algorithm's name (`SHA256:...`, `h1:...`) is none.
    if (!name || !ascii::is_letter(user.front()) || password.size() < 6 || value_shape::starts_with_reference(password) ||
        value_shape::digest_name(user) || record_shapes::marks_secret(user))
      continue;
    // A struct's field tag (`json:"x5t#S256,omitempty"`) is no user.
    if (one_of(user, {"json", "yaml", "xml", "toml", "db", "bson", "form", "mapstructure", "validate", "gorm", "protobuf",
                      "msgpack", "env", "query", "header", "uri", "binding", "schema", "csv"}))
      continue;
    // A package or a repository named with its owner and perhaps a ref (`github:user/repo#v1.2.3`,
    // `host:dir/file`) is a path, not a password.
    {
      const std::string_view before_ref = password.substr(0, password.find('#'));
      if (!by_percent && before_ref.find('/') != std::string_view::npos && value_shape::kind_of(before_ref) == Kind::Path)
        continue;
      // An address (`serviceAccount:ci@example.com`) or a query's settings
      // (`gradient:vertical?dimension=4&start=gray95`) is none either.
      const std::size_t at_sign = password.find('@'), last_dot = password.rfind('.');
      if (!by_percent && at_sign != std::string_view::npos && at_sign > 0 && last_dot != std::string_view::npos &&
          last_dot > at_sign && password.size() - last_dot > 2 &&
          std::all_of(password.begin() + static_cast<std::ptrdiff_t>(last_dot) + 1, password.end(), ascii::is_letter) &&
          !value_shape::reads_random(password.substr(0, at_sign), 6))
        continue;
      if (password.find('=') != std::string_view::npos && password.find_first_of("?&") != std::string_view::npos &&
          value_shape::kind_of(password.substr(password.find_last_of("?&") + 1)) == Kind::Setting)
        continue;
    }
    // The password's bytes as given: the same separator, to the word's end before a closing quote.
    // After `%` it is one value among others; after a colon, where a name and a version join too
    // (`python:Python311`), a password by position.
    const std::size_t at = raw.find(v[cut], skip);
    if (at == std::string_view::npos) continue;
    std::size_t end = x.end;
    if (raw.size() >= 2 && (raw.back() == '\'' || raw.back() == '"') && raw.find(raw.back()) < at) --end;
    // (A `&` or `|` with no blank beside it is the password's own: `bob:1974&Meadow`.)
    const std::size_t run_end = joined_end(text, x);
    if (x.start + at + 1 >= end) continue;
    const Place place = by_percent ? Place::Argument : Place::Position;
    if (run_end == x.end) {
      // (Judged as the shell reads it: `"Iss:uer".to_string()` gives `uer.to_string`.)
      found.judged(x.start + at + 1, end, judge::judge(password, place));
    } else {
      const Verdict v = std::max(judge::judge(text.substr(x.start + at + 1, end - x.start - at - 1), place),
                                 judge::judge(text.substr(x.start + at + 1, run_end - x.start - at - 1), place));
      found.judged(x.start + at + 1, run_end, v);
    }
  }
}

// What a command that stores a secret is given as the value to store: `--value V`, `--value=V`
// (and `--secret-string`, `--data`, `--body`, `--string`, `--content`) in a command whose words
// speak of a secret (`aws ssm put-parameter --type SecureString --value V`, `x keyvault secret
// set --value V`) and say it stores one (put, set, create, add, store, save, write, update,
// import), where the value reads as a credential.
void stored_values(std::string_view text, const Line& l, const Found& found) {
  const auto& w = l.words();
  if (l.tool >= w.size() || l.searches() || l.code) return;
  auto value_option = [](std::string_view option) {
    return one_of(option_last_part(option), {"value", "string", "data", "body", "content", "contents"});
  };
  if (std::none_of(w.begin(), w.end(), [&](const Word& x) { return is_option(x) && value_option(x.value); })) return;
  bool secret = false, store = false;
  for (const Word& x : w) {
    if (x.redirect) continue;
    secret |= speaks(x.value) || holds_lowered(x.value, "securestring") || holds_lowered(x.value, "secure-string");
    store |= any_part(x.value, [](std::string_view p) {
      return one_of(p, {"put", "set", "create", "add", "store", "save", "write", "update", "import"});
    });
  }
  if (!secret || !store) return;
  for (std::size_t k = l.tool + 1; k < w.size(); ++k) {
    const Word& o = w[k];
    if (o.redirect || !is_option(o) || !value_option(o.value)) continue;
    const std::string_view raw = bytes_of(text, o);
    std::string_view given;
    std::size_t at = 0;
    if (const std::size_t eq = o.value.find('='); eq != std::string_view::npos) {
      if (raw.substr(0, eq + 1) != o.value.substr(0, eq + 1)) continue;
      given = raw.substr(eq + 1);
      at = o.start + eq + 1;
    } else if (k + 1 < w.size() && !w[k + 1].redirect && !is_option(w[k + 1])) {
      given = bytes_of(text, w[k + 1]);
      at = w[k + 1].start;
    }
    if (!given.empty()) found(at, at + given.size(), Place::Argument);
  }
}

// Whether a command's first word may name a program: a name or a path with a letter in it, not a
// log's time or a comment's mark.
bool names_a_program(std::string_view w) {
  return !w.empty() && (ascii::is_letter(w[0]) || ascii::in("_./~", w[0])) && std::any_of(w.begin(), w.end(), ascii::is_letter) &&
         std::all_of(w.begin(), w.end(), [](char c) { return is_alnum(c) || ascii::in("_.+/~-", c); });
}

// A query's comparison, in capitals as SQL writes it (`LIKE`, `IN`): what follows it is a pattern
// or a list, not a value given.
bool query_comparison(const Word& w) {
  return !w.quoted && one_of(w.value, {"LIKE", "ILIKE", "RLIKE", "GLOB", "REGEXP", "SIMILAR", "BETWEEN", "IN"});
}

// The marks a comment's or a quoted block's line begins with.
constexpr std::string_view kLineMarks[] = {"///", "//", "#", "--", ";", "*", ">", "%"};

// Whether the word at `at` is the first of its line, but for blanks and a comment's or a quote's
// mark (`  name V`, `// name V`, `# name V`, `> name V`).
bool begins_its_line(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && ascii::in(" \t", text[i - 1])) --i;
  for (const std::string_view mark : kLineMarks)
    if (i >= mark.size() && text.substr(i - mark.size(), mark.size()) == mark && i < at) {
      i -= mark.size();
      break;
    }
  while (i > 0 && ascii::in(" \t", text[i - 1])) --i;
  return i == 0 || text[i - 1] == '\n';
}

// A name that marks a secret and its value as the next word (`password V`, `input_pw V`,
// `WITH PASSWORD 'V'`): the name's word may be a word of a sentence, so the value is one among
// others (in a sentence, a word of it). Where the word after the value reads as a password said
// in words, that word is the password and the value a user's name, which only random text makes
// a credential (`auth deploy V`, `auth oyamamoto V`).
void named_words(std::string_view text, const Line& l, const Found& found) {
  const auto& w = l.words();
  for (std::size_t k = 0; k + 1 < w.size(); ++k) {
    const Word& name = w[k];
    const Word& value = w[k + 1];
    if (!may_name_a_value(w, k) || is_option(name)) continue;
    // An operator between a name and a value is code's (`token = x`), read by the shapes; a
    // query's comparison is no value given to a name (`rolpassword LIKE 'SCRAM-SHA-256$%'`).
    if (!value.quoted && std::none_of(value.value.begin(), value.value.end(), is_alnum)) continue;
    if (query_comparison(value)) continue;
    std::string_view given = bytes_of(text, value);
    // A line a credential's name begins is a configuration's directive, not a command
    // (`bridge_password uN>z5s1km#`), and a sentence is none either (`change password 6C>Csiyd5
    // for bob`): the value runs to the next blank, what a shell would read as a redirection and
    // all.
    const bool no_program = k <= l.tool || !names_a_program(w[l.tool].value) || begins_its_line(text, name.start) || l.prose();
    if (no_program && !value.quoted && value.end < text.size() && ascii::in("<>", text[value.end])) {
      std::size_t end = value.end;
      while (end < text.size() && !ascii::in(" \t\r\n", text[end])) ++end;
      given = text.substr(value.start, end - value.start);
    }
    // printf's escapes after the value are the line's end, not the value (`password V\n`).
    while (given.size() > 2 && given[given.size() - 2] == '\\' && std::string_view("ntr").find(given.back()) != std::string_view::npos)
      given.remove_suffix(2);
    // A list's pair (`[x-api-key V]`, as a shell of structured data writes a header): the
    // brackets are the list's.
    std::string_view called = name.value;
    if (!called.empty() && (called.front() == '[' || called.front() == '(')) {
      called.remove_prefix(1);
      while (!given.empty() && (given.back() == ']' || given.back() == ')')) given.remove_suffix(1);
    }
    // The same lengths of the value as read, without printf's escapes and a list's brackets.
    const bool third = k + 2 < w.size() && !w[k + 2].redirect;
    if (given.size() < 4 && !(third && w[k + 2].end - w[k + 2].start >= 8)) continue;
    if (!record_shapes::may_mark_secret(name.value) || !record_shapes::marks_secret(called)) continue;
    // In a sentence a credential's name is a word of it (`Token TTLs are configured`).
    const std::optional<Place> place = record_shapes::name_place(called, l.prose() ? Place::Sentence : Place::Argument);
    if (!place) continue;
    const bool password_after = third && found(w[k + 2].start, w[k + 2].end, Place::Label) != Verdict::None;
    // (In a sentence, a value in quotes right after the name is one given it, as a label gives
    // one: `use password "Kx9mQ2vL7p" for the demo account`.)
    const bool given_quoted = *place == Place::Sentence && value.end - value.start >= 3 && ascii::in("\"'", text[value.start]) &&
                              text[value.end - 1] == text[value.start];
    found(value.start, value.start + given.size(), password_after || given_quoted ? Place::Label : *place);
  }
}

// Whether a command asks for a password where it runs, and so reads one from what it is given: a
// password option with no value after it (`mysql -u root -p`, `psql -W -U app`, `--password`
// last or before another option).
bool asks_password(const Line& l) {
  const auto& w = l.words();
  for (std::size_t k = l.tool + 1; k < w.size(); ++k) {
    const std::string_view v = w[k].value;
    if (w[k].redirect || !one_of(v, {"-p", "-W", "--password", "--pass", "--ask-pass", "--ask-password"})) continue;
    const bool valued = k + 1 < w.size() && !w[k + 1].redirect && !w[k + 1].here_string && !is_option(w[k + 1]);
    if (!valued) return true;
  }
  return false;
}

// What a fed value holds: a value fed where a secret is read stands in a slot; one of words is one
// value among others; lines printed with escapes (`echo -e "bob\nV"`) are answers of their own,
// the strongest of them says; an answer of one character (`echo y |`) holds none.
Verdict fed(std::string_view v) {
  if (const std::string_view u = value_shape::unquoted(v); u.find("\\n") != std::string_view::npos) {
    Verdict strongest = Verdict::None;
    for (std::size_t start = 0;;) {
      const std::size_t end = u.find("\\n", start);
      const std::string_view line = u.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!line.empty() && line.size() < u.size()) strongest = std::max(strongest, fed(line));
      if (end == std::string_view::npos) return strongest;
      start = end + 2;
    }
  }
  if (v.size() <= 1) return Verdict::None;
  const bool words = std::any_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
  return judge::judge(v, words ? Place::Argument : Place::Slot);
}

// What an echo prints: one word alone, or several words each one value among others.
Verdict fed_value(std::span<const Word> w, std::size_t first, std::size_t last) {
  if (last == first + 1) return fed(w[first].value);
  Verdict strongest = Verdict::None;
  for (std::size_t k = first; k < last; ++k) strongest = std::max(strongest, judge::judge(w[k].value, Place::Argument));
  return strongest;
}

// The literal a one-line program prints (`print("V")`, `puts 'V'`, `console.log("V")`,
// `Write-Output 'V'`): its bytes within `code`, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> printed_literal(std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (!is_alnum(code[i]) || (i > 0 && (is_alnum(code[i - 1]) || code[i - 1] == '_'))) continue;
    std::size_t end = i;
    while (end < code.size() && (is_alnum(code[end]) || code[end] == '_' || code[end] == '-')) ++end;
    const std::string_view word = code.substr(i, end - i);
    if (!one_of_lowered(word, {"print", "println", "puts", "echo", "say", "printf", "write", "write-output", "write-host"}) &&
        !(equals_lowered(word, "log") && i > 0 && code[i - 1] == '.')) {
      i = end;
      continue;
    }
    std::size_t k = end;
    while (k < code.size() && (code[k] == ' ' || code[k] == '(')) ++k;
    if (k >= code.size() || (code[k] != '"' && code[k] != '\'')) {
      i = end;
      continue;
    }
    const std::size_t close = code.find(code[k], k + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{k + 1, close};
  }
  return std::nullopt;
}

// What an echo, a printf, a here-string or a here-document feeds a command whose words (or a
// later command's in its pipeline) speak of a secret.
void fed_secrets(std::string_view text, const std::vector<Line>& lines, std::vector<signed char>& memo, const Found& found) {
  // Whether command j speaks of a secret: its own words (a search's patterns aside), or only its
  // redirections' files.
  auto speaks_in = [&](std::size_t j, bool own_words) {
    const bool search = lines[j].searches();
    return std::any_of(lines[j].words().begin(), lines[j].words().end(), [&](const Word& x) {
      return !x.here_string && ((own_words && !search) || x.redirect) && speaks(x.value);
    });
  };
  // Whether command j's pipeline speaks of a secret from j on: its own words (or only its
  // redirections' files, for an echo), then every later command's. Each answer is asked once.
  memo.assign(3 * lines.size(), -1);
  const std::span<signed char> itself(memo.data(), lines.size()), later(memo.data() + lines.size(), lines.size()),
      asked_later(memo.data() + 2 * lines.size(), lines.size());
  auto own = [&](std::size_t j) {
    if (itself[j] < 0) itself[j] = speaks_in(j, true);
    return itself[j] > 0;
  };
  auto same_pipeline = [&](std::size_t a, std::size_t b) {
    return b < lines.size() && lines[a].command.pipeline == lines[b].command.pipeline;
  };
  auto later_speak = [&](std::size_t j) {
    if (later[j] < 0) {
      // Fill in the answers from j to the first command already answered (or the pipeline's
      // end), last first: each command is looked at once.
      std::size_t end = j;
      while (same_pipeline(j, end + 1) && later[end + 1] < 0) ++end;
      bool any = same_pipeline(j, end + 1) && (own(end + 1) || later[end + 1] > 0);
      for (std::size_t r = end + 1; r-- > j;) {
        later[r] = any;
        any = any || own(r);
      }
    }
    return later[j] > 0;
  };
  // A process substitution's commands feed the command around them (`x login < <(echo V)`).
  auto fed_into = [&](std::size_t j) {
    const std::size_t into = lines[j].command.feeds;
    return into < lines.size() && (own(into) || asks_password(lines[into]));
  };
  auto pipeline_speaks = [&](std::size_t j, bool own_words) {
    return (own_words ? own(j) : speaks_in(j, false)) || later_speak(j) || fed_into(j);
  };
  // Whether a later command of j's pipeline asks for a password, which it reads from what it is
  // given (`echo V | x -u root -p`).
  // (Filled in as later_speak is: each command is looked at once.)
  auto later_asks = [&](std::size_t j) {
    if (asked_later[j] < 0) {
      std::size_t end = j;
      while (same_pipeline(j, end + 1) && asked_later[end + 1] < 0) ++end;
      bool any = same_pipeline(j, end + 1) && (asks_password(lines[end + 1]) || asked_later[end + 1] > 0);
      for (std::size_t r = end + 1; r-- > j;) {
        asked_later[r] = any;
        any = any || asks_password(lines[r]);
      }
    }
    return asked_later[j] > 0;
  };
  for (std::size_t j = 0; j < lines.size(); ++j) {
    const Line& l = lines[j];
    if (l.inert) continue;
    const auto& w = l.words();
    // The feeder is the command's tool, or a word of a line of output that quotes the command
    // (`fatal: echo V | ... was refused`).
    std::size_t feeder = l.tool;
    auto feeds = [](std::string_view v) {
      return !v.empty() && ascii::in("epyw", v[0]) && std::find(std::begin(kFeeders), std::end(kFeeders), v) != std::end(kFeeders);
    };
    if (!feeds(l.name))
      for (feeder = 0; feeder < w.size() && (w[feeder].quoted || !feeds(w[feeder].value)); ++feeder) {
      }
    if (feeder < w.size()) {
      std::size_t first = feeder + 1;
      if (basename(w[feeder].value) == "echo")
        while (first < w.size() && w[first].value.size() >= 2 && w[first].value[0] == '-' &&
               w[first].value.find_first_not_of("neE", 1) == std::string::npos)
          ++first;
      // A format (`printf '%s\n'`) and references to other values are no secret, and stay.
      if (basename(w[feeder].value) == "printf" && first + 1 < w.size() && !w[first + 1].redirect &&
          w[first].value.find('%') != std::string_view::npos)
        ++first;
      while (first < w.size() && !w[first].redirect && value_shape::kind_of(w[first].value) == Kind::Reference) ++first;
      std::size_t last = first;
      for (std::size_t k = first; k < w.size(); ++k)
        if (!w[k].redirect && !w[k].here_string) last = k + 1;
      if (last > first && (pipeline_speaks(j, false) || later_asks(j)))
        found.judged(w[first].start, w[last - 1].end, fed_value(w, first, last));
    }
    // (Whether the command reads what a here-string gives is asked once, at its first.)
    signed char reads_here = -1;
    for (const Word& word : w) {
      if (!word.here_string) continue;
      if (reads_here < 0) reads_here = pipeline_speaks(j, true) || asks_password(l);
      if (reads_here > 0) found.judged(word.start, word.end, fed(word.value));
    }
    // What a one-line program given to any interpreter prints into the pipeline
    // (`python3 -c 'print("V")' | x login`).
    for (std::size_t k = l.tool + 1; k < w.size(); ++k) {
      if (!w[k - 1].value.starts_with('-') || !one_of(w[k - 1].value, {"-c", "-e", "-E", "-r", "--eval", "-Command", "-command"}) ||
          w[k].redirect)
        continue;
      const std::string_view raw = bytes_of(text, w[k]);
      const auto literal = printed_literal(raw);
      if (!literal || literal->second <= literal->first) continue;
      const std::string_view printed = raw.substr(literal->first, literal->second - literal->first);
      if (pipeline_speaks(j, false)) found.judged(w[k].start + literal->first, w[k].start + literal->second, fed(printed));
    }
    for (const auto& [start, end] : l.command.here_documents) {
      if (end <= start) continue;
      if (pipeline_speaks(j, true)) {
        found(start, end, Place::Argument);
      } else if (asks_password(l)) {
        // A command that asks for a password reads it first: the document's first line, where it
        // reads as one (a script of statements after it stays).
        const std::size_t line_end = std::min(text.find('\n', start), end);
        std::string_view first = text.substr(start, line_end - start);
        if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
        if (!first.empty()) found(start, start + first.size(), Place::Argument);
      }
    }
  }
}

// What a word says of the password words after it: that the command creates or changes a user
// or a password or hashes one (every word after may be one), that it connects `using` one (the
// next word may be one), or that it stores an address's credentials (`alias set NAME URL ACCESS
// SECRET`: the two words after the address are).
enum class Says { Nothing, Creates, Connects, Stores };

// Quick test first: most words say nothing, and telling their kind costs more.
bool may_say(std::string_view v) {
  static const ascii::WordSet words(std::begin(kSaying), std::end(kSaying));
  return v.size() <= 64 && words.held_in(v);  // a longer word is no word of a command
}

// A thing a command stores by a name and a value given by position (`token add NAME V`, `auth set
// NAME V`, `password store NAME V`).
bool stored_thing(std::string_view v) {
  if (v.size() < 3 || v.size() > 11 || !ascii::in("tTsSkKaAcCpPlL", v[0])) return false;
  return std::any_of(std::begin(kStoredThings), std::end(kStoredThings),
                     [&](std::string_view thing) { return equals_lowered(v, thing); });
}

bool next_is_one_of(const Line& l, std::size_t k, std::initializer_list<std::string_view> words) {
  return k + 1 < l.words().size() && one_of_lowered(l.words()[k + 1].value, words);
}

// `may` is may_say of the word, asked before.
Says says(const Line& l, std::size_t k, bool may) {
  const auto& w = l.words();
  const std::string_view v = w[k].value;
  if (w[k].redirect || !may) return Says::Nothing;
  // A word of a command or a sentence: a plain word or a name (`useradd`, `add_user`,
  // `hash-password`, `User's`), not a path, a variable or a piece of code.
  const Kind kind = value_shape::kind_of(v);
  if (kind != Kind::Plain && kind != Kind::Name) return Says::Nothing;
  if (equals_lowered(v, "using")) return Says::Connects;
  for (std::string_view within : {"user", "passw", "passphrase"})
    if (holds_lowered(v, within)) return Says::Creates;
  if (ends_lowered(v, "pw")) return Says::Creates;  // doveadm pw, hashpw
  if (any_part(v, [](std::string_view p) {
        return one_of(p, {"pw", "pwd", "login", "logon", "signin", "credential", "credentials", "creds"});
      }))
    return Says::Creates;
  // Signing up or unlocking: what follows is the password (`register --email E V`, `unlock V`,
  // `operator unseal KEY`).
  if (one_of_lowered(v, {"register", "signup", "sign-up", "enroll", "unlock", "unseal"})) return Says::Creates;
  // An account made (`account new NAME V`), not one picked (`account set NAME`).
  if (equals_lowered(v, "account") && next_is_one_of(l, k, {"new", "create", "add", "register"})) return Says::Creates;
  if ((equals_lowered(v, "alias") || equals_lowered(v, "host")) && next_is_one_of(l, k, {"set", "add"})) return Says::Stores;
  return Says::Nothing;
}

bool names_a_user(std::string_view word) {
  return holds_lowered(word, "user") ||
         any_part(word, [](std::string_view p) { return one_of(p, {"login", "account", "principal", "role"}); });
}

bool verb(std::string_view word) {
  return word.size() >= 3 && word.size() <= 8 &&
         one_of_lowered(word, {"create", "add", "new", "set", "update", "change", "modify", "reset", "edit", "put", "register"});
}

void positional_passwords(std::string_view text, const Line& l, const Found& found) {
  const auto& w = l.words();
  if (l.searches() || l.code) return;
  // Nothing is given by position where no word says what a password would be for. (Which of
  // the first 64 words may say something is kept for the walk below.)
  std::uint64_t may_mask = 0;
  bool any = false;
  for (std::size_t k = 0; k < w.size(); ++k) {
    const bool may = may_say(w[k].value);
    if (may && k < 64) may_mask |= std::uint64_t{1} << k;
    any = any || may || stored_thing(w[k].value) || equals_lowered(w[k].value, "connect");
  }
  if (!any) return;
  bool creates = false, connects = false, name_next = false, skip_value = false, storing = false, named = false;
  std::size_t stored = 0;  // the words after a stored address still to come
  // Whether the words that say what the command does name a user (`user add`) or only a
  // password (`passwd`, `set-password`): after the latter, a word that names a user is the
  // user's name (`passwd appuser V`).
  bool user_named_in_phrase = false;
  for (std::size_t k = 0; k < w.size(); ++k) {
    const Word& x = w[k];
    if (x.redirect || (k > 0 && query_comparison(w[k - 1]))) continue;
    if (is_option(x)) {
      // The value of an option that names a user or a thing is a name, and the user named so
      // is named: no word after stands for the name.
      const bool names = one_of(x.value, {"-u", "-U", "-n", "-l"}) ||
                         one_of(option_last_part(x.value), {"user", "username", "name", "login", "email", "usr"});
      skip_value = names && x.value.find('=') == std::string::npos;
      name_next = name_next && !names;
      continue;
    }
    if (skip_value) {
      skip_value = false;
      continue;
    }
    if (stored > 0) {
      --stored;
      found(x.start, x.end, Place::Slot);
      continue;
    }
    if (storing && value_shape::kind_of(x.value) == Kind::Url) {
      storing = false;
      stored = 2;
      continue;
    }
    if (connects) {
      // `using` is a word of sentences too: what follows it is a password by position after a
      // word that connects or logs in (`connect HOST using V`), else a word of a sentence.
      connects = false;
      const bool logging_in = std::any_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(k), [](const Word& before) {
        return one_of(before.value, {"connect", "login", "logon", "signin", "auth", "authenticate"});
      });
      found.joined(x, joined_end(text, x), logging_in ? Place::Position : Place::Label);
      continue;
    }
    // The word after `user` or `for` names who (`for user "bob"`, `Password for bob:`).
    if (k > 0 && (equals_lowered(w[k - 1].value, "user") || equals_lowered(w[k - 1].value, "for")) && !verb(x.value)) {
      name_next = false;
      named = creates;
      continue;
    }
    if (name_next && !verb(x.value)) {
      // The user's name, after the verb that may stand between (`user create bob`), whatever
      // it holds (`user create appuser`).
      name_next = false;
      named = true;
      continue;
    }
    // A password that holds a word of the list (`Password123`) is still a password; after the
    // user's name a long run of hex is a generated password or token (`user add bob 8dc2...`).
    // A digest named by the word before it
    // (`login commit 6bc96f92...`) is none; in a sentence the word is one of it (`the user must
    // upgrade to Python3 first`).
    if (creates) {
      const bool hex = x.value.size() >= 7 && std::all_of(x.value.begin(), x.value.end(), ascii::is_hex);
      const bool digest = hex && k > 0 &&
                          one_of_lowered(w[k - 1].value, {"commit", "revision", "rev", "sha", "hash", "digest", "checksum",
                                                          "id", "object", "tree", "blob", "tag", "ref", "build", "version"});
      const Place place = l.prose() ? Place::Sentence : named && hex && x.value.size() >= 32 ? Place::Generated : Place::Position;
      if (!digest && found.joined(x, joined_end(text, x), place) != Verdict::None) continue;
    }
    const Says said = says(l, k, k < 64 ? (may_mask >> k & 1) != 0 : may_say(x.value));
    // Connecting as a user named in the command (`connect HOST --user bob V`), or adding a
    // token or a secret by its name (`token add NAME V`): what follows is the credential.
    if (said == Says::Nothing && !creates && equals_lowered(x.value, "connect") && names_user(l)) {
      creates = true;
      continue;
    }
    if (said == Says::Nothing && !creates && stored_thing(x.value) &&
        next_is_one_of(l, k, {"add", "create", "new", "set", "put", "store", "save", "update"})) {
      creates = true;
      name_next = true;
      user_named_in_phrase = true;
      continue;
    }
    if (creates && !named && !verb(x.value) && (said != Says::Creates || (!user_named_in_phrase && names_a_user(x.value)))) {
      // The first argument that is no password is the user's (`set-password alice V`).
      const Kind kind = value_shape::kind_of(x.value);
      if (kind == Kind::Plain || kind == Kind::Name) {
        named = true;
        continue;
      }
    }
    if (said == Says::Connects) {
      connects = true;
    } else if (said == Says::Stores) {
      storing = true;
    } else if (said == Says::Creates && creates && named) {
      // After the arguments began, a word that holds `user` is a user's name (`login HOST user42 V`).
      continue;
    } else if (said == Says::Creates) {
      creates = true;
      name_next |= names_a_user(x.value);
      user_named_in_phrase |= names_a_user(x.value);
    }
  }
}

// Text that reads as a command inside a word: a quoted word that holds blanks (`sh -c '...'`,
// `psql -c "..."`) when its value is its bytes, and a command substitution's inside (looked for
// only where `substitutions` says the word's command holds one).
template <class Inner>
void each_inner_text(std::string_view text, const Word& word, bool substitutions, Inner&& inner) {
  const std::string_view raw = bytes_of(text, word);
  if (raw.size() >= 2 && (raw.front() == '\'' || raw.front() == '"') && raw.back() == raw.front() &&
      raw.substr(1, raw.size() - 2) == word.value && word.value.find_first_of(" \t\n") != std::string::npos)
    inner(word.start + 1, raw.substr(1, raw.size() - 2));
  if (!substitutions) return;
  for (std::size_t at = raw.find("$("); at != std::string_view::npos; at = raw.find("$(", at + 2)) {
    std::size_t depth = 0, end = at + 1;
    for (; end < raw.size(); ++end) {
      if (raw[end] == '(') ++depth;
      if (raw[end] == ')' && --depth == 0) break;
    }
    inner(word.start + at + 2, raw.substr(at + 2, end - at - 2));
    at = end;
    if (at >= raw.size()) break;
  }
}

// How deep quoted commands and command substitutions are read.
constexpr int kDepth = 2;

// What reading a text at one depth keeps: its words, commands and lines. Each thread keeps one
// for each depth from text to text, so a check allocates only for a text longer than the
// thread's earlier ones.
struct Reading {
  shell_words::Split split;
  std::vector<Line> lines;
  std::vector<signed char> memo;
};

std::array<Reading, kDepth + 1>& readings() {
  thread_local std::array<Reading, kDepth + 1> out;
  return out;
}

void spans_at(std::string_view text, std::size_t base, int depth, const Classed& found) {
  Reading& reading = readings()[static_cast<std::size_t>(kDepth - depth)];
  std::vector<Line>& lines = reading.lines;
  lines.clear();
  shell_words::split(text, reading.split);
  const std::vector<Command>& commands = reading.split.commands;
  for (const Command& c : commands) lines.emplace_back(c);
  auto as = [&](Class cls) { return Found{found, text, base, cls}; };
  const Found named = as(Class::NamedSecret), option = as(Class::PasswordOption), user = as(Class::UserPassword),
              positional = as(Class::PositionalPassword), stored = as(Class::SecretStore);
  for (const Line& l : lines) {
    if (l.inert) continue;
    named_words(text, l, named);
    password_options(text, l, option);
    user_and_password(text, l, user);
    joined_pairs(text, l, user);
    positional_passwords(text, l, positional);
    stored_values(text, l, stored);
  }
  fed_secrets(text, lines, reading.memo, as(Class::FedSecret));
  if (depth == 0) return;
  for (const Command& c : commands) {
    // A command's words stand in its bytes in order: one search tells whether any holds `$(`.
    const bool substitutions =
        !c.words.empty() &&
        text.substr(c.words.front().start, c.words.back().end - c.words.front().start).find("$(") != std::string_view::npos;
    for (const Word& w : c.words)
      each_inner_text(text, w, substitutions, [&](std::size_t at, std::string_view inner) { spans_at(inner, base + at, depth - 1, found); });
    // A here-document's lines are a file's (`password V` in a configuration written so).
    for (const auto& [start, end] : c.here_documents)
      if (end > start) spans_at(text.substr(start, end - start), base + start, depth - 1, found);
  }
  // A comment is read as a text of its own: a note's sentence or a command left in a script
  // (`# the password for bob is V`, `# mysql -pV`) gives a credential there as anywhere.
  for (const auto& [start, end] : reading.split.comments)
    spans_at(text.substr(start, end - start), base + start, depth - 1, found);
}

// A statement is read within a few thousand bytes of its INSERT: a text of many INSERTs with
// nothing after them is still read in linear time.
constexpr std::size_t kStatementReach = 4096;

// SQL's INSERT INTO t (cols) VALUES (vals), (vals) whose INSERT stands at `at` of `whole`: the
// literal given to a column whose name marks a secret (`INSERT INTO users(name, password)
// VALUES ('bob', 'V')`), wherever the statement stands (a psql -c, a migration, a log line).
void sql_insert_at(std::string_view whole, std::size_t at, const Found& found) {
  const std::string_view text = whole.substr(0, std::min(whole.size(), at + kStatementReach));
  auto blanks = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  std::size_t i = blanks(at + 6);
  if (!equals_lowered(text.substr(i, 4), "into")) return;
  // A table that holds keys, tokens or secrets (`api_keys`, `tokens`): its column named `key`,
  // `value` or `secret` holds one, a generated value.
  const std::size_t table_at = blanks(i + 4);
  std::size_t table_end = table_at;
  while (table_end < text.size() && (ascii::is_alnum(text[table_end]) || ascii::in("_.\"`", text[table_end]))) ++table_end;
  const std::string_view table = text.substr(table_at, table_end - table_at);
  const bool keys_table = holds_lowered(table, "key") || holds_lowered(table, "token") || holds_lowered(table, "secret") ||
                          holds_lowered(table, "credential");
  const std::size_t open = text.find('(', i);
  const std::size_t values = ascii::find_lowered(text, "values", i);
  if (open == std::string_view::npos || values == std::string_view::npos || open > values) return;
  const std::size_t close = text.find(')', open);
  if (close == std::string_view::npos || close > values) return;
  // The columns' names, quotes and brackets aside.
  std::vector<std::string_view> columns;
  for (std::size_t start = open + 1; start <= close;) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos || end > close) end = close;
    std::string_view c = text.substr(start, end - start);
    while (!c.empty() && std::string_view(" \t\n\r\"'`[").find(c.front()) != std::string_view::npos) c.remove_prefix(1);
    while (!c.empty() && std::string_view(" \t\n\r\"'`]").find(c.back()) != std::string_view::npos) c.remove_suffix(1);
    columns.push_back(c);
    start = end + 1;
  }
  // Each row of values: a quoted literal ('' inside is a quote), or anything else up to a
  // comma or the row's end.
  i = blanks(values + 6);
  while (i < text.size() && text[i] == '(') {
    std::size_t column = 0;
    ++i;
    for (;;) {
      i = blanks(i);
      if (i >= text.size()) break;
      if (text[i] == '\'') {
        std::size_t end = i + 1;
        while (end < text.size() && (text[end] != '\'' || (end + 1 < text.size() && text[end + 1] == '\'')))
          end += text[end] == '\'' ? 2 : 1;
        const std::string_view literal = text.substr(i + 1, end - i - 1);
        if (column < columns.size() && !literal.empty()) {
          if (record_shapes::marks_secret(columns[column])) {
            if (const std::optional<Place> place = record_shapes::name_place(columns[column])) found(i + 1, end, *place);
          } else if (keys_table && one_of_lowered(columns[column], {"key", "value", "secret", "token", "api_key", "apikey"})) {
            found(i + 1, end, Place::Generated);
          }
        }
        i = end + 1;
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != ')' && text[i] != '\n') ++i;
      }
      i = blanks(i);
      if (i >= text.size() || text[i] != ',') break;
      ++i;
      ++column;
    }
    if (i >= text.size() || text[i] != ')') break;
    i = blanks(i + 1);
    if (i < text.size() && text[i] == ',') i = blanks(i + 1);
  }
}

// Where `word` (in lower case, beginning with a letter that is rare in text) stands in `v` read
// in lower case, from `from` on: each case of its first letter is looked for by a search of its
// own, far quicker than a loop over every byte where the letter is rare.
std::size_t find_rare_lowered(std::string_view v, std::string_view word, std::size_t from) {
  const char first = word[0], first_upper = static_cast<char>(first - 'a' + 'A');
  std::size_t lowered = v.find(first, from), upper = v.find(first_upper, from);
  for (;;) {
    const std::size_t i = std::min(lowered, upper);
    if (i == std::string_view::npos || i + word.size() > v.size()) return std::string_view::npos;
    if (equals_lowered(v.substr(i, word.size()), word)) return i;
    (i == lowered ? lowered : upper) = v.find(v[i], i + 1);
  }
}

// Each INSERT statement of a text. Each holds VALUES within reach of its INSERT, a word far rarer
// than INSERT's letters: an INSERT is looked for only where a VALUES stands close enough after.
void sql_inserts(std::string_view whole, const Found& found) {
  std::size_t values = find_rare_lowered(whole, "values", 0);
  std::size_t at = values == std::string_view::npos ? values : ascii::find_lowered(whole, "insert");
  while (at != std::string_view::npos) {
    if (values < at + 6) values = find_rare_lowered(whole, "values", at + 6);
    if (values == std::string_view::npos) return;
    if (values + 6 > at + kStatementReach) {
      // No INSERT before the first that reaches this VALUES holds a statement.
      at = ascii::find_lowered(whole, "insert", values + 6 - kStatementReach);
      continue;
    }
    sql_insert_at(whole, at, found);
    at = ascii::find_lowered(whole, "insert", at + 6);
  }
}

// ---- What a note says of a credential in words. ----

// A word as a sentence holds it, without the punctuation, quotes, code marks and emphasis around
// it (`**Password:**`, `(token)`, "`demo`,").
std::string_view bare_word(std::string_view w) {
  constexpr std::string_view kAround = "\"'`*_([{<>)]},.;:!?";
  while (!w.empty() && kAround.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && kAround.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

// Whether a word of a sentence names a credential: a word that marks one (`password`,
// `Passwort`, `Zugangstoken`), not a name in code (`passwordTooYoung`, `SMTP_PASSWORD`, a
// sentence speaks of those but the shapes read them), or the word for a password in a language
// whose spelling holds letters beyond ASCII (`contraseña`, `hasło`).
bool names_credential(std::string_view w) {
  // (A protocol's name is no credential: `OAuth 2.0 apps`.)
  if (one_of_lowered(w, {"auth", "oauth", "oauth2", "authn", "authz"})) return false;
  const bool beyond_ascii = std::any_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  const bool cased = std::all_of(w.begin() + 1, w.end(), [](char c) { return !is_upper(c); }) ||
                     std::all_of(w.begin(), w.end(), [](char c) { return !is_lower(c); });
  // (A file's name says so too: `master.key`.)
  if (!beyond_ascii && !(cased && std::all_of(w.begin(), w.end(), [](char c) { return ascii::is_letter(c) || ascii::in("-._", c); })))
    return false;
  if (record_shapes::may_mark_secret(w) && record_shapes::marks_secret(w)) return record_shapes::name_place(w).has_value();
  return one_of_lowered(w, {"contraseña", "contraseñas", "hasło", "jelszó", "şifre", "Şifre", "lösenord", "identifiants",
                            "credenciales", "credenziali", "zugangsdaten", "anmeldedaten", "inloggegevens"});
}

// Words that say what the credential before them is (`is`, `lautet`, `es`, `est`, `é`).
bool says_it_is(std::string_view w) {
  return one_of_lowered(w, {"is", "are", "was", "were", "becomes", "it's", "it’s", "that's", "that’s", "lautet", "lauten", "ist",
                            "sind", "war", "es", "son", "era", "est", "sont", "était", "é", "è"});
}

// A word that stands between a label and its value as a colon does (`**Admin password** — V`);
// a hyphen does only after a label that begins its line (`Admin password - V`), since code uses
// one alone as an operator or an option's end.
bool stands_for_colon(std::string_view w, bool line_starts_label) {
  return w == ":" || w == "—" || w == "–" || (line_starts_label && (w == "-" || w == "--"));
}


// The value a note gives a credential in words, on one line: the credential's word, a few words
// (`for the demo account`, `del panel de administración`), a word that says what it is (`is`,
// `lautet`, `es`, or a colon: `Contraseña: V`), then the value: a password by position (`The
// release token is V (valid until Monday).`, `Das Passwort für den Testnutzer lautet V.`); and
// `use V as the password`.
void said_values(std::string_view text, const Found& found) {
  struct W {
    std::size_t start, end;
  };
  std::vector<W> words;
  // (A line that holds none of the words read below, in no case and in no part of a word, and
  // nothing beyond ASCII, is passed at once: most lines of a note.)
  // (What may mark a secret's name is looked for in the same pass.)
  static const ascii::WordSet read = [] {
    std::vector<std::string_view> words = {"key",        "seed",         "mot",          "log",          "sign",       "connect",
                                           "identifiant", "credencial",  "credenzial",   "zugangsdaten", "anmeldedaten", "inloggegevens"};
    const std::span<const std::string_view> needles = record_shapes::secret_needles();
    words.insert(words.end(), needles.begin(), needles.end());
    return ascii::WordSet(words.begin(), words.end());
  }();
  auto may_say_one = [](std::string_view line) {
    return read.held_in(line) ||
           std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  // A label that ends its line, or a heading, that names a credential gives the word the next
  // line holds alone (`Deploy token:` then `V`; `## API key`, a blank line, then `V` or a code
  // block of it), past blank lines and a code block's fence.
  // (The lines still to look at: none, no label waits.)
  int pending = 0;
  // (Set: the label was a question, answered on the next line: `Q: What's the password?` then
  // `A: It's V`.)
  bool asked = false;
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t line_end = std::min(text.find('\n', line), text.size());
    if (pending) {
      std::size_t start = line, end = line_end;
      while (start < end && ascii::in(" \t\r", text[start])) ++start;
      while (end > start && ascii::in(" \t\r", text[end - 1])) --end;
      // The first of `leads` the line begins with, and the blanks after it, are passed.
      auto pass_lead = [&](std::span<const std::string_view> leads) {
        for (const std::string_view lead : leads)
          if (text.substr(start, end - start).starts_with(lead) && start + lead.size() < end &&
              ascii::in(" \t", text[start + lead.size()])) {
            start += lead.size();
            while (start < end && ascii::in(" \t", text[start])) ++start;
            return;
          }
      };
      // (A comment's or a quote's mark before it is the block's, not the value's: `// V`, `> V`.)
      pass_lead(kLineMarks);
      // (A question's answer: `A: It's V`, `It is V.`)
      if (asked) {
        static constexpr std::string_view kAnswers[] = {"A:", "Answer:", "a:", "answer:", "-"};
        pass_lead(kAnswers);
        // (Also after a chat's time and speaker: `[14:03] lee: sure, it's V`.)
        const std::string_view head = text.substr(start, std::min<std::size_t>(end - start, 48));
        for (const std::string_view says : {"It's ", "it's ", "It\u2019s ", "it\u2019s ", "It is ", "it is "})
          if (const std::size_t at = head.find(says); at != std::string_view::npos && (at == 0 || ascii::in(" \t", head[at - 1]))) {
            const std::size_t value_start = start + at + says.size();
            std::size_t value_end = value_start;
            while (value_end < end && !ascii::in(" \t", text[value_end])) ++value_end;
            if (value_end > value_start) found(value_start, value_end, Place::Position);
            break;
          }
      }
      const std::string_view alone = text.substr(start, end - start);
      if (alone.empty() || alone.starts_with("```") || alone.starts_with("~~~")) {
        --pending;
      } else {
        if (alone.find_first_of(" \t") == std::string_view::npos) {
          if (alone.size() > 2 && alone.front() == '`' && alone.back() == '`') ++start, --end;
          // (A value set apart under its label is as often a generator's: long hex counts.)
          found(start, end, Place::Argument);
          found(start, end, Place::Generated);
        }
        pending = 0;
      }
      if (pending == 0) asked = false;
    }
    if (!may_say_one(text.substr(line, line_end - line))) {
      line = line_end + 1;
      continue;
    }
    words.clear();
    for (std::size_t i = line; i < line_end;) {
      while (i < line_end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
      const std::size_t start = i;
      while (i < line_end && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') ++i;
      if (i > start) words.push_back(W{start, i});
    }
    auto word = [&](std::size_t k) { return text.substr(words[k].start, words[k].end - words[k].start); };
    auto bare = [&](std::size_t k) { return bare_word(word(k)); };
    // The value's word without code marks around it, nor what ends the sentence's string or
    // statement after it (`V".freeze`, `'V');`); a user's name and a slash before the password
    // (`etl / V`) give the password.
    auto give = [&](std::size_t k, Place place) {
      if (k + 2 < words.size() && word(k + 1) == "/") k += 2;
      std::size_t start = words[k].start, end = words[k].end;
      if (text[start] == '`') {
        const std::size_t close = text.find('`', start + 1);
        if (close != std::string_view::npos && close < end) end = close;
        ++start;
      } else if (text[start] != '"' && text[start] != '\'') {
        const std::size_t quote = text.substr(start, end - start).find_first_of("\"'`");
        if (quote != std::string_view::npos) end = start + quote;
      } else if (const std::size_t close = text.find(text[start], start + 1); close != std::string_view::npos && close + 1 < end) {
        // (A quoted value ends at its quote: `'V'"`, where a command's string closes after it.)
        end = close + 1;
      }
      while (end > start + 1 && ascii::in(";,", text[end - 1])) --end;
      if (end > start) found(start, end, place);
    };
    for (std::size_t k = 0; k < words.size(); ++k) {
      std::string_view w = bare(k);
      // (`The password's V`: the credential's word and `is` in one.)
      const bool says_is = (w.ends_with("'s") || w.ends_with("’s")) && k + 1 < words.size();
      if (says_is) w.remove_suffix(w.ends_with("'s") ? 2 : std::string_view("’s").size());
      // Where the credential's words end (`mot de passe`, `API key`, `clé API`), and whether
      // they name a key, whose value a generator made.
      std::size_t last = k;
      bool key = false;
      // (Spanish `clave` says a password as often as a key: it is read as a credential's word.)
      if (one_of_lowered(w, {"key", "keys", "clé", "clef", "chave", "schlüssel"})) {
        const std::string_view before = k > 0 ? bare(k - 1) : std::string_view(), after = k + 1 < words.size() ? bare(k + 1) : std::string_view();
        key = one_of_lowered(before, {"api", "access", "secret", "private", "license", "licence", "master", "signing", "deploy",
                                      "ssh", "encryption", "shared", "pre-shared", "preshared", "client", "service", "admin", "root",
                                      "webhook", "app", "sdk"}) ||
              equals_lowered(after, "api");
        if (!key) continue;
        if (equals_lowered(after, "api")) last = k + 1;
      } else if (one_of_lowered(w, {"seed", "seeds"})) {
        // A second factor's seed is its secret (`2FA seed: V`, `TOTP seed for the ops account: V`);
        // a seed alone is a generator's start (`seed: 42`).
        key = k > 0 && one_of_lowered(bare(k - 1), {"2fa", "totp", "otp", "mfa", "hotp", "authenticator", "two-factor", "2-factor"});
        if (!key) continue;
      } else if (equals_lowered(w, "mot") && k + 2 < words.size() && equals_lowered(bare(k + 1), "de") &&
                 equals_lowered(bare(k + 2), "passe")) {
        last = k + 2;
      } else if (const std::size_t slash = w.find_last_of('/');
                 w.size() < 3 || !(names_credential(w) || (slash != std::string_view::npos && names_credential(w.substr(slash + 1))))) {
        continue;
      }
      // `use V as the password`
      if (k >= 3 && equals_lowered(word(k - 2), "as") && one_of_lowered(word(k - 1), {"the", "a", "an", "my", "your"}))
        give(k - 3, Place::Position);
      // A value in a note's code marks right after the credential's words is one given it, as a
      // label's colon gives one (`Use the password \`V\` when asked`): the marks say where it
      // ends, so a `.` inside them is its own.
      if (last + 1 < words.size()) {
        std::string_view next = word(last + 1);
        while (next.size() > 2 && ascii::in(".,;:)", next.back())) next.remove_suffix(1);
        if (next.size() >= 3 && next.front() == '`' && next.back() == '`') give(last + 1, Place::Argument);
      }
      std::size_t value = words.size();
      Place place = Place::Position;
      // (The colon of a label the credential's word itself is: `Password:`, `**Token:**`.)
      const std::string_view lw = word(last);
      const std::size_t colon = lw.rfind(':');
      // (So does an emphasis the credential's word closes: `**Admin password** V`.)
      bool emphasised = false;
      for (std::size_t j = k >= 3 ? k - 3 : 0; j <= last && !emphasised; ++j) {
        std::string_view opens = word(j);
        while (!opens.empty() && ascii::in("`\"'([", opens.front())) opens.remove_prefix(1);
        emphasised = (lw.ends_with("**") && opens.starts_with("**")) || (lw.ends_with("__") && opens.starts_with("__"));
      }
      const bool labelled = (colon != std::string_view::npos && colon > 0 &&
                             (ascii::is_letter(lw[colon - 1]) || ascii::in("*`_", lw[colon - 1])) &&
                             lw.find_first_not_of("*`_", colon + 1) == std::string_view::npos) ||
                            (emphasised && lw.size() > 2 && ascii::is_letter(lw[lw.size() - 3]));
      if (labelled) {
        value = last + 1;
        place = Place::Argument;
        if (value + 1 < words.size() && stands_for_colon(word(value), true)) ++value;
      } else if (says_is) {
        value = last + 1;
      } else {
        // An aside in brackets right after the credential's words is no part of what the
        // sentence says of it (`API key (never ship it to the browser): V`, `Password [staging]
        // - V`), and what the credential is for may take a few more words (`The password for the
        // shared ops account: V`).
        std::size_t from = last;
        if (last + 1 < words.size() && ascii::in("([", word(last + 1).front())) {
          const char close = word(last + 1).front() == '(' ? ')' : ']';
          for (std::size_t j = last + 1; j < words.size() && j <= last + 12; ++j) {
            std::string_view x = word(j);
            while (x.size() > 1 && ascii::in(":,", x.back())) x.remove_suffix(1);
            if (x.back() != close) continue;
            from = j;
            if (word(j).ends_with(':')) {
              value = j + 1;
              place = Place::Argument;
            }
            break;
          }
        }
        const bool for_what =
            last + 1 < words.size() && one_of_lowered(bare(last + 1), {"for", "of", "für", "pour", "para", "per", "voor"});
        const std::size_t most = for_what ? 8 : 6;
        for (std::size_t j = from + 1; value == words.size() && j < words.size() && j <= from + most; ++j) {
          const std::string_view x = word(j);
          // A label's colon stands within four words of the credential's.
          if (j > from + most - 2 && x.ends_with(':')) break;
          // `to` after the credential's word or a word that sets it (`password to V`, `set to V`).
          const bool to = equals_lowered(x, "to") &&
                          (j == last + 1 || one_of_lowered(bare(j - 1), {"set", "changed", "reset", "updated", "rotated"}));
          if (to || says_it_is(bare_word(x))) {
            value = j + 1;
            break;
          }
          // A label's colon ends a word of letters (`account:`, not code's `}):`), or stands
          // alone (`Identifiants du serveur FTP : V`).
          const std::string_view label = x.ends_with(':') ? bare_word(x) : std::string_view();
          if (stands_for_colon(x, k <= 2 && text[words.back().end - 1] != '\\') ||
              (!label.empty() && label.size() + 1 == x.size() && std::all_of(label.begin(), label.end(), ascii::is_letter))) {
            value = j + 1;
            place = Place::Argument;
            break;
          }
        }
        // A key's value right after its words (`clé API V`, `private API key V`).
        if (value == words.size() && key && last + 1 < words.size()) {
          value = last + 1;
          place = Place::Generated;
        }
        // A password right after its word where a word before sets or gives it (`change
        // password V for bob`, `the default password V`, `Use token V`).
        if (value == words.size() && last + 1 < words.size() && k > 0 &&
            one_of_lowered(bare(k - 1), {"change", "changed", "set", "reset", "update", "updated", "use", "enter", "type", "new",
                                         "temporary", "temp", "initial", "default", "old", "current"}))
          value = last + 1;
        // So does a user's name a few words before (`Benutzer app, Kennwort V`, `usuario soporte y
        // la clave V`).
        // (In words, not code's or data's quoted names: `{"user": "app", "pass": V}`.)
        const bool in_words = word(k).find_first_of("\"':=`") == std::string_view::npos;
        for (std::size_t j = k >= 4 ? k - 4 : 0; in_words && value == words.size() && last + 1 < words.size() && j + 1 < k; ++j)
          if (one_of_lowered(bare(j), {"user", "username", "login", "benutzer", "nutzer", "usuario", "utilisateur", "utente", "gebruiker"}))
            value = last + 1;
      }
      if (value >= words.size()) {
        // (A heading's marks may follow a log's or a comment's prefix: `// ## API key`.)
        bool heading = false;
        for (std::size_t j = k >= 4 ? k - 4 : 0; j < k && !heading; ++j)
          heading = word(j).size() <= 6 && word(j).find_first_not_of('#') == std::string_view::npos;
        const bool label_ends_line = value == words.size() && place == Place::Argument && words.size() <= 6;
        // (A question is a sentence's: three words or more, the last of letters, not code's
        // `def valid_token?`.)
        const std::string_view asks = word(words.size() - 1);
        const bool question = words.size() >= 3 && words.size() <= 16 && asks.size() >= 2 && asks.ends_with('?') &&
                              std::all_of(asks.begin(), asks.end() - 1, ascii::is_letter);
        if (question) asked = true;
        if (label_ends_line || question || ((heading || emphasised) && last + 1 == words.size())) {
          bool of_it = false;
          for (std::size_t j = k; j < words.size() && !of_it; ++j) of_it = record_shapes::names_no_credential(bare(j));
          if (!of_it) pending = 3;
          if (of_it) asked = false;
        }
        continue;
      }
      // Words between what it is and its value (`is now V`, `is set to V`), a few.
      for (int skipped = 0; skipped < 3 && value < words.size() &&
                            one_of_lowered(bare(value), {"now", "still", "set", "changed", "to", "just", "currently", "simply", "always",
                                                         "it's", "it’s"});
           ++skipped)
        ++value;
      // A word that says the value is the credential's digest, id or setting (`Deploy key
      // fingerprint: V`, `token_sha256: V`, `password length is V`) names none. (What the
      // credential is for is told after a `for` or an `of`, and says nothing of the value: `The
      // password for the GPG key is V`, `de la base`.)
      bool of_it = false;
      for (std::size_t j = k; j < value && j < words.size() && !of_it; ++j) {
        if (j > last && one_of_lowered(bare(j), {"for", "of", "für", "del", "de", "du", "des", "pour", "para", "per", "di", "van", "voor"}))
          break;
        of_it = record_shapes::names_no_credential(bare(j));
      }
      if (value < words.size() && !of_it) {
        give(value, place);
        // (A key's value is a generator's: long hex counts there, as random text does; so does a
        // password's said in long hex, `the password is <40 hex digits>`.)
        const std::string_view said = bare(value);
        const bool long_hex = said.size() >= 32 && std::all_of(said.begin(), said.end(), ascii::is_hex);
        if ((key || long_hex) && place != Place::Generated) give(value, Place::Generated);
      }
    }
    // Logging in with a user and a password (`Log in to the router with grafana and V`, `sign
    // in as bob / V`).
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
      const std::string_view w = bare(k);
      const bool in = one_of_lowered(w, {"login", "logon", "signin", "authenticate", "connect"}) ||
                      (one_of_lowered(w, {"log", "sign"}) && one_of_lowered(bare(k + 1), {"in", "into", "on", "onto"}));
      if (!in) continue;
      for (std::size_t j = k + 1; j + 3 < words.size() && j <= k + 8; ++j) {
        if (equals_lowered(word(j), "with") && equals_lowered(word(j + 2), "and")) {
          give(j + 3, Place::Position);
          break;
        }
        if (equals_lowered(word(j), "as") && word(j + 2) == "/") {
          give(j + 1, Place::Position);
          break;
        }
      }
      // `Use V to log in`: what is used to log in is the password.
      if (k >= 3 && equals_lowered(bare(k - 1), "to") && one_of_lowered(bare(k - 3), {"use", "using"})) give(k - 2, Place::Position);
      // A login's label and a user and a password after it (`admin login: admin / V`).
      if (word(k).ends_with(':') && k + 3 < words.size() && word(k + 2) == "/") give(k + 1, Place::Position);
    }
    line = line_end + 1;
  }
}

// A table in markdown whose header names a credential in a column (`| service | user | password
// |`): that column's cell in each row under it stands in a slot.
void table_values(std::string_view text, const Found& found) {
  auto cells = [&](std::size_t start, std::size_t end, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    out.clear();
    std::size_t i = text.find('|', start);
    if (i == std::string_view::npos || i >= end) return;
    for (++i; i < end;) {
      std::size_t close = text.find('|', i);
      if (close == std::string_view::npos || close > end) close = end;
      std::size_t a = i, b = close;
      while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
      while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r')) --b;
      if (close < end || a < b) out.emplace_back(a, b);
      i = close + 1;
    }
  };
  auto table_line = [&](std::size_t start, std::size_t end) {
    std::size_t i = start;
    while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i < end && text[i] == '|';
  };
  std::vector<std::pair<std::size_t, std::size_t>> header, row;
  std::vector<std::size_t> columns;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t end = std::min(text.find('\n', line), text.size());
    if (!table_line(line, end)) {
      line = end + 1;
      continue;
    }
    // The header, then the line of dashes under it.
    cells(line, end, header);
    const std::size_t next = end + 1;
    const std::size_t next_end = next < text.size() ? std::min(text.find('\n', next), text.size()) : next;
    const std::string_view rule = next < text.size() ? text.substr(next, next_end - next) : std::string_view();
    if (!table_line(next, next_end) || rule.find("--") == std::string_view::npos ||
        rule.find_first_not_of(" \t|-:\r") != std::string_view::npos) {
      line = end + 1;
      continue;
    }
    columns.clear();
    for (std::size_t c = 0; c < header.size(); ++c)
      if (names_credential(bare_word(text.substr(header[c].first, header[c].second - header[c].first)))) columns.push_back(c);
    line = next_end + 1;
    for (; line < text.size(); line = end + 1) {
      end = std::min(text.find('\n', line), text.size());
      if (!table_line(line, end)) break;
      cells(line, end, row);
      for (std::size_t c : columns) {
        if (c >= row.size() || row[c].second <= row[c].first) continue;
        std::size_t a = row[c].first, b = row[c].second;
        if (b - a >= 2 && text[a] == '`' && text[b - 1] == '`') ++a, --b;
        if (b > a) found(a, b, Place::Slot);
      }
    }
  }
}

}  // namespace

// The values of a mapping whose key names credentials as a collection (`secrets:`,
// `credentials:`, `passwords:`, `tokens:` alone on its line), as YAML nests them: each child's
// value is given to the credential its own key names, whatever that key is (`secrets:` then
// `  db: V`), unless the key names a digest, an id or a setting (`  enabled: true`, `  name: x`).
void collection_values(std::string_view text, const Found& found) {
  static constexpr std::array<std::string_view, 4> kCollections = {"secrets", "credentials", "passwords", "tokens"};
  if (std::none_of(kCollections.begin(), kCollections.end(),
                   [&](std::string_view c) { return ascii::find_lowered(text, c) != std::string_view::npos; }))
    return;
  constexpr std::size_t kClosed = std::string_view::npos;
  std::size_t open_at = kClosed;  // the indent of the collection's key, while its children follow
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t line_end = std::min(text.find('\n', line), text.size());
    std::string_view l = text.substr(line, line_end - line);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    const std::size_t indent = l.find_first_not_of(' ');
    if (indent != std::string_view::npos) {
      const std::string_view body = l.substr(indent);
      if (open_at != kClosed && indent <= open_at) open_at = kClosed;
      if (open_at == kClosed) {
        if (body.size() > 1 && body.back() == ':' &&
            std::any_of(kCollections.begin(), kCollections.end(),
                        [&](std::string_view c) { return equals_lowered(body.substr(0, body.size() - 1), c); }))
          open_at = indent;
      } else if (const std::size_t colon = body.find(": "); colon != std::string_view::npos && colon > 0) {
        const std::string_view key = body.substr(0, colon);
        std::size_t start = colon + 2;
        while (start < body.size() && (body[start] == ' ' || body[start] == '\t')) ++start;
        // (A note's code mark after the value closes the code the mapping stands in.)
        std::size_t end = std::min({body.find(" #", start), body.find('`', start), body.size()});
        while (end > start && (body[end - 1] == ' ' || body[end - 1] == '\t')) --end;
        const bool named = std::all_of(key.begin(), key.end(), [](char c) { return is_alnum(c) || ascii::in("_-.", c); });
        if (named && end > start && !ascii::in("|>&*!{[#", body[start]) && !record_shapes::names_no_credential(key))
          found(line + indent + start, line + indent + end, Place::Argument);
      }
    }
    line = line_end + 1;
  }
}

void each_span(std::string_view text, const Classed& found) {
  spans_at(text, 0, kDepth, found);
  // A thread keeps room for the texts it reads, up to a bound.
  for (Reading& r : readings()) {
    r.lines.clear();
    r.split.trim(1 << 20);
  }
  sql_inserts(text, Found{found, text, 0, Class::SqlPassword});
  const Found said{found, text, 0, Class::NamedSecret};
  said_values(text, said);
  collection_values(text, said);
  if (text.find("|-") != std::string_view::npos || text.find("| -") != std::string_view::npos ||
      text.find("|:-") != std::string_view::npos)
    table_values(text, said);
}

}  // namespace lorimet::guard::context_rules
