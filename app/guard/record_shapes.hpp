#pragma once
// The classes of credentials (app/guard/classes.hpp) a pattern can say, beyond the rules of the
// compiled-in document: what a shell command, a header, code or a configuration spells, each
// shape of one class and built from its own data (the words that make a name a
// credential's, the token prefixes, the webhook addresses), compiled once into RE2 patterns
// (linear time whatever the input).
//
//   - a name that marks a secret and its value, in whatever syntax joins them: NAME=V, --name V,
//     -name V, Name: V, "name": "V", a command that sets a variable with a blank between
//     (`set -x`, ENV, setx, setenv; a name and its value as two shell words elsewhere are read
//     from the words, app/guard/context_rules.hpp), two
//     quoted arguments (`SetEnvironmentVariable('NAME', 'V')`), an element's or an object's name
//     and value (`<add key="SmtpPassword" value="V"/>`, `- name: X` / `value: V`), an HCL
//     block's default, an EDN keyword, a call named for a credential, a configuration command's
//     pair, what a secret store is given, SQL's IDENTIFIED BY and its N'' strings, the names in
//     other languages (`passwort`, `senha`); a plain yes or no, an empty value, a type, a
//     credential's name, a task's name (`credentials:edit`) and a path given to a name that names
//     a program (`GIT_ASKPASS`) are kept;
//   - a URL's password and a URL user that looks like a token; tokens by their prefix and
//     webhook addresses; an Authorization header's value; a private key block; a .netrc or
//     .pgpass password; openssl's pass:V;
//   - the password options of tool families where a command's words cannot tell (a MySQL
//     client's attached -pV with no user named, the redis family's -a, archivers, key tools),
//     rows behind the rules that read any tool's command (app/guard/context_rules.hpp).
//
// Tokens by their look alone and what a command's context tells are found without patterns
// (value_shape::each_token_run, context_rules::each_span).
//
//   compile()                  every shape, in no particular order, each compiled at its first
//                              use
//   Needles(shapes).wanted(t)  which shapes can match a text, its needles looked for in one pass
//   ascii_lowered(text)        the text a shape's needles are looked for in
//   marks_secret(name)         whether a word is a name that marks a secret
//   name_place(name)           where a value given to such a name stands, by the name alone
//
// A shape finds where a value stands; what the value is, the judge says (app/guard/judge.hpp):
// each shape gives the place of what it finds, or a function that reads the place from what
// stands around the value.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/guard/classes.hpp"
#include "app/guard/judge.hpp"

namespace re2 {
class RE2;
}

namespace lorimet::guard::record_shapes {

// A value a shape found, as the judge is given it: what it reads (the value, or what the value's
// context makes of it: a value in code runs to its statement's end, a literal joined to a string
// that names the credential is the credential) and its place; and what a record withholds of the
// text (empty: what the judge reads).
struct Candidate {
  std::string_view judged;
  judge::Place place;
  std::string_view withheld = {};
};

// Where a value found by a shape stands: `text` is the text looked in, `whole` the shape's whole
// match and `value` the part it found (both within `text`, so what stands around them can be
// read). Nothing where the context says no credential stands there (`PASSWORD_MIN_LENGTH=12`,
// `${TOKEN:?must be set}`). It is asked only of a value that is not the marker alone and does
// not begin with a reference to another value.
using Where = std::optional<Candidate> (*)(std::string_view text, std::string_view whole, std::string_view value);

// One shape: its patterns are compiled the first time a text holds one of its needles, so a
// process that withholds a few short commands (the hook runner) compiles few of them.
class Shape {
 public:
  // Where the text a shape is searched with (searched_text) reads a credential's name, for a
  // shape whose matches begin with one character that is no name's (a blank, a quote, a bracket,
  // a character beyond ASCII; or nothing, at the text's start) and the name right after it, every
  // match of the name made of a name's characters alone (letters, digits, `_`, `.`, `-`). A match
  // then begins one character before a run of those characters that holds the name: a search can
  // try those places alone.
  struct Lead {
    std::size_t name_at = 0, name_size = 0;  // the name's pattern within the searched text
  };

  Shape(classes::Class cls, std::string pattern, bool value_group, judge::Place place, Where where, std::string scope,
        std::vector<std::string> needles, std::string capture = {}, std::string filter = {}, std::string scope_capture = {},
        std::optional<Lead> lead = std::nullopt);
  ~Shape();

  // The class of credential the shape finds.
  classes::Class cls() const { return cls_; }
  // Set: only capture group 1 is the value.
  bool value_group() const { return value_group_; }
  // The place of what the shape finds, where `where` (when set) does not read it from the text.
  judge::Place place() const { return place_; }
  Where where() const { return where_; }
  // The words a text (in ASCII lower case) holds one of when the shape can match it; none: any
  // text.
  const std::vector<std::string>& needles() const { return needles_; }
  // Compiles the patterns at the first call; false when one did not compile (a fault of this
  // code, which a test catches: records are then withheld whole).
  bool ready() const;
  const re2::RE2& pattern() const { return *pattern_; }
  // Set: a smaller program that finds the same group 1 within a match of the pattern (its names
  // read as any name: which name it is, the whole match already said).
  const re2::RE2* capture() const { return capture_.get(); }
  // Set: the pattern is looked for within each match of this one alone (each option of one
  // tool's command, where the tool is named once), or within its group 1 when it has one.
  const re2::RE2* scope() const { return scope_.get(); }
  // Set: a smaller program that finds the same group 1 within a match of the scope, as
  // capture() does within one of the pattern.
  const re2::RE2* scope_capture() const { return scope_capture_.get(); }
  const std::optional<Lead>& lead() const { return lead_; }
  // The pattern a text is searched with whole: its scope where it has one, else the pattern.
  const std::string& searched_text() const { return !scope_text_.empty() ? scope_text_ : pattern_text_; }
  // A pattern that matches wherever the shape can (more often, perhaps), for a pass over every
  // shape at once: its scope where it has one, else the same pattern with a credential's name read
  // as any name that holds one of its words, else the pattern.
  const std::string& filter_text() const {
    return !scope_text_.empty() ? scope_text_ : !filter_text_.empty() ? filter_text_ : pattern_text_;
  }

 private:
  classes::Class cls_;
  std::string pattern_text_, scope_text_, capture_text_, filter_text_, scope_capture_text_;
  bool value_group_;
  judge::Place place_;
  Where where_;
  std::vector<std::string> needles_;
  std::optional<Lead> lead_;
  mutable std::once_flag once_;
  mutable std::atomic<bool> compiled_{false};  // set once once_ ran: the common case skips it
  mutable std::unique_ptr<const re2::RE2> pattern_, scope_, capture_, scope_capture_;
  mutable bool ok_ = false;
};
using Shapes = std::vector<std::unique_ptr<const Shape>>;

// Every shape, in no particular order, not yet compiled.
Shapes compile();

// The needles of all the shapes, each looked for once, in one pass over a text.
class Needles {
 public:
  explicit Needles(const Shapes& shapes);

  // Which of the shapes (one flag each, in their order) can match a text; `lowered` is the text
  // in ASCII lower case.
  std::vector<bool> wanted(std::string_view lowered) const;

 private:
  static std::size_t pair_of(char a, char b) {
    return static_cast<std::size_t>(static_cast<unsigned char>(a)) << 8 | static_cast<unsigned char>(b);
  }
  std::vector<std::string> needles_;                     // each once
  std::array<std::vector<std::size_t>, 256> single_;     // the needles of one byte, by it
  std::vector<std::uint32_t> pair_start_, pair_ids_;     // longer ones by their first two bytes
  std::vector<std::vector<std::size_t>> of_shape_;        // the indices of each shape's needles
};

// `text` with ASCII capitals in lower case, as the needles are looked for in it.
std::string ascii_lowered(std::string_view text);

// Whether a word holds one of the words every name that marks a secret holds (a quick test
// before marks_secret).
bool may_mark_secret(std::string_view word);
// Those words, in lower case.
std::span<const std::string_view> secret_needles();

// Whether a whole word is a name that marks a secret, as the shapes read one (`DB_PASSWORD`,
// `input_pw`, `apiKey`, `--dest-creds` aside: an option's name has shapes of its own).
bool marks_secret(std::string_view name);

// Where a value given to a name that marks a secret stands, by the name alone: nowhere when the
// name's last part says where the credential is (`--password-stdin`, `PASSWORD_FILE`), that it
// names a setting of the credential or who or where it is for (`PASSWORD_MIN_LENGTH`,
// `--token-ttl`, `--auth-method`, `--auth-user`), or its first makes it a switch (`--no-auth`);
// where only random text or a password people make counts when its first part says the
// credential exists elsewhere or is acted on (`existingSecret`, `--export-secret-keys`), or its
// last names a program (`GIT_ASKPASS`); else `slot`.
std::optional<judge::Place> name_place(std::string_view name, judge::Place slot = judge::Place::Slot);

// Whether a word's parts say it names a digest, an id or a setting of a credential rather than the
// credential (`fingerprint`, `token_sha256`, `auth_commit`, `expiry`).
bool names_no_credential(std::string_view word);

}  // namespace lorimet::guard::record_shapes
