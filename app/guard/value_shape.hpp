#pragma once
// What a value on a command line, in a configuration or in a line of output reads as, judged by
// its shape alone: a number, a path, a name in code, a word of a sentence, a hash, or something
// none of these (a secret, where the context says one stands). The record shapes and the
// command-context rules (app/guard/context_rules.hpp) decide with it whether a value they found
// is withheld; nothing here looks at what stands around the value.
//
//   kind_of(value)               what the value (quotes removed) reads as
//   unquoted(value)              a value as the judges below read it: without the one pair of
//                                quotes around it, nor the hyphen of a word cut at a line's end
//   without_cut_hyphen(value)    a value without the hyphen (U+2010) a man page cuts a word with
//                                at a line's end: the word is judged by the part before it
//   after_a_name(value)          whether a value given to something that marks a secret (a
//                                credential's name, a password option in a user's command)
//                                reads as one: four or more characters that the shape says
//                                nothing harmless of
//   name_like(piece)             whether a piece of a name in code changes case or digits where
//                                words begin, at most one letter standing alone (`v2Resp`, not
//                                `F6eHR7ZVi`)
//   password_named(name)         a word of four letters or more not in capitals and a number, or a
//                                word a digit stands in (`heron2025`, `un5e7quill`): a password,
//                                where a symbol before it would make a variable's or a
//                                decorator's name of it (`$heron2025`, `@Cactus7429`)
//   code_callee(value, open)     whether what stands before the bracket at `open` names what
//                                code calls, indexes or makes generic (`f`, `getItem`, `x.y`,
//                                `Option`), not a random password's letters (`C8az58`)
//   algorithm_name(value)        an algorithm's, an encoding's or a standard's name and its size
//                                (`RS256`, `utf8`, `sha-512`, `aes_128`)
//   secret_word(word)            a word of four or more characters, letters among them, that reads
//                                as none of the kinds above (a word of a phrase that is a secret)
//   reads_random(value, n)       n or more characters that mix letters with digits or symbols
//                                and read as none of the kinds above (no word, name or number)
//   random_with_symbols(v, n)   n or more characters without a blank that mix small letters,
//                                capitals, digits and two kinds of symbol or more, a piece
//                                between the symbols mixing letters and digits as no name does
//                                (`C8az58[~n[6Fw79]`): random text whatever code its brackets
//                                and symbols may spell
//   windows_variable(name)       whether what stands between Windows' `%`s reads as a
//                                variable's name (`APPDATA`, `DB_PASS`), not random text
//   joins_settings(v, joints)    whether v holds a setting's name of two letters or more and its
//                                `=` at its start or after one of `joints` (`a=1&token=V`)
//   escaped_punctuation(v)      whether v's first three bytes are a %-escape of ASCII punctuation
//                                or a blank (`%20`, `%3A`), as a URL escapes them, not of a
//                                letter or a digit (`%39`) nor beyond ASCII (`%94`)
//   random_pieces(v, n)         how many runs of letters and digits of n or more between the
//                                symbols of v mix them as no name does
//   password_shaped(value, n)    the same, or a word and a number joined (`Summer2024`), a
//                                people_password or a passphrase, as people make passwords
//   people_password(value, n)    n or more characters: a word and a number with symbols after
//                                them or standing for letters (`Winter7!`, `P@ssw0rd123`)
//   digit_for_letter(value)      a digit between two letters, or before a word's letters, as
//                                people write one for a letter (`Drag0n4`, `p4ssword`,
//                                `1slandcoral`)
//   passphrase(value)            words joined by one of `- _ .` or blanks, with a number at the
//                                end (`ember-quartz2352`, `pickle quartz ember bramble 68`)
//   expression(value)            code rather than a value: a call, an index, a variable within it,
//                                a member or a scope (`f(x)`, `a[k]`, `$HOME/x`, `a->b`, `a::b`)
//   code_name(value)             an identifier or members of one whose parts are words, as code
//                                names a variable (`api_key`, `req.body.password`)
//   compound_name(value)         a name of several parts (`api_key`, `apiKey`, `os.environ`)
//   starts_with_reference(value) whether a value (after one quote) begins with a reference to
//                                another: $NAME, ${...}, $(...), `...`, {{...}}, %NAME%
//   filtered_literal(value)      the literal a template's filter is applied to: {{ 'V' | f }}
//   placeholder(value)           whether a value stands where a credential would and holds none: a
//                                mask, a run of x, a template or a format's field, a reference,
//                                or the words that name or ask for the value (`password`,
//                                `changeme`, `YOUR_API_KEY`); the one list every class and road
//                                keeps
//   digest_name(name)            a digest algorithm's name as a checksum is prefixed with
//                                (`sha256`, `SHA256`, `md5`, Go's `h1`)
//   looks_like_token(run)        whether a run of letters, digits, _ - + = / reads as random
//                                text rather than words (a name in code, a path, a test id)
//   each_token_run(text, cand)   the runs of a text that may read as random tokens, in one pass
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace lorimet::guard::value_shape {

enum class Kind {
  Empty,
  Withheld,    // holds the marker: already withheld
  Option,      // -x, --name: the next option, not a value
  Reference,   // $VAR, ${VAR}, $(cmd), %VAR%, {{x}}, %{x}, <x>, ****, NAME=$VAR: stands for a value
  Switch,      // yes, no, true, false, on, off
  Number,      // 5432, 8080:80, 127.0.0.1:80, 1.2.3, 2,2n, 10k, 1920x1080
  Url,         // scheme://...
  Structured,  // {...}, [...], (...), f(x): JSON, a list, code
  Setting,     // NAME=V: a setting's name and its value, as an option is given one
  Words,       // several words (a sentence, a quoted phrase)
  Path,        // /a/b, ~/x, ./x, a/b/c of names, name.ext
  Plain,       // a word of letters: shop, Sunshine, HTTPServer
  Name,        // a name of parts: my-db, x86_64, db.internal, app:v1.2, bob@example.com, hunter2
  Hash,        // hex of 7 or more, a UUID, sha256:..., an integrity value
  Pattern,     // a regular expression or a glob: ^a.*b$, *[[:space:]], (a|b), \d+
  Secret,      // none of these
};

Kind kind_of(std::string_view value);

std::string_view unquoted(std::string_view value);

std::string_view without_cut_hyphen(std::string_view value);

bool after_a_name(std::string_view value);

bool reads_random(std::string_view value, std::size_t least);

bool secret_word(std::string_view word);

bool name_like(std::string_view piece);

bool password_named(std::string_view name);

bool code_callee(std::string_view value, std::size_t open);

bool algorithm_name(std::string_view value);

bool password_shaped(std::string_view value, std::size_t least);

bool random_with_symbols(std::string_view value, std::size_t least);

bool joins_settings(std::string_view v, std::string_view joints);

bool windows_variable(std::string_view name);

bool escaped_punctuation(std::string_view three);

std::size_t random_pieces(std::string_view value, std::size_t least);

bool people_password(std::string_view value, std::size_t least);

bool digit_for_letter(std::string_view value);

bool passphrase(std::string_view value);

bool expression(std::string_view value);

bool code_name(std::string_view value);

bool compound_name(std::string_view value);

bool starts_with_reference(std::string_view value);
// The string literal a template's expression begins with where a filter is applied to it (`{{
// 'V' | password_hash('sha512') }}`, after one quote): a value given as it is, though the
// template around it refers to nothing.
std::optional<std::string_view> filtered_literal(std::string_view value);

bool placeholder(std::string_view value);

bool digest_name(std::string_view name);

bool looks_like_token(std::string_view run);

// Calls candidate(start, end) for each run of `text` that may read as a random token (the judge
// tells, app/guard/judge.hpp; `candidate` answers whether it did): a run of 24 or more letters,
// digits, _ - + (and the = padding after it); a run that holds slashes too is asked whole first
// (a base64 key), and where it is no token piece by piece (a random piece of a path). An
// integrity value (`sha384-...`, slashes and all) is asked whole. A digest after its algorithm's
// name, a public key after its type and a key's id are passed over.
void each_token_run(std::string_view text, const std::function<bool(std::size_t, std::size_t)>& candidate);

}  // namespace lorimet::guard::value_shape
