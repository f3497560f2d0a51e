#pragma once
// What a record of a step withholds beyond what the credential rules refuse in a stored value:
// the classes of credentials a shell command, a header or a configuration spells, each built
// from its own data (the credential words, the tools and their password options, the token
// prefixes), compiled once into RE2 patterns (linear time whatever the input).
//
//   compile()                  every shape, in no particular order, each compiled at its first
//                              use
//   looks_like_token(run)      whether a run of letters, digits, _ - + = reads as random text
//                              rather than words (a name in code, a path, a test id)
//   ascii_lowered(text)        the text a shape's needles are looked for in
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace lorimet::guard::record_shapes {

// Whether a value found by a shape counts: `whole` is the shape's whole match, `value` the part
// it would withhold. It is asked only of a value that is not the marker alone (a value already
// withheld never counts again).
using Counts = bool (*)(std::string_view whole, std::string_view value);

// One shape: its patterns are compiled the first time a text holds one of its needles, so a
// process that withholds a few short commands (the hook runner) compiles few of them.
class Shape {
 public:
  Shape(std::string pattern, bool value_group, Counts counts, std::string scope,
        std::vector<std::string> needles);
  ~Shape();

  // Set: only capture group 1 is withheld, and only when `counts` says so (when set).
  bool value_group() const { return value_group_; }
  Counts counts() const { return counts_; }
  // Whether the shape can match `lowered` (the text in ASCII lower case): it holds a needle,
  // or the shape has none.
  bool wanted(std::string_view lowered) const;
  // Compiles the patterns at the first call; false when one did not compile (a fault of this
  // code, which a test catches: records are then withheld whole).
  bool ready() const;
  const re2::RE2& pattern() const { return *pattern_; }
  // Set: the pattern is looked for within each match of this one alone (each option of one
  // tool's command, where the tool is named once), or within its group 1 when it has one.
  const re2::RE2* scope() const { return scope_.get(); }

 private:
  std::string pattern_text_, scope_text_;
  bool value_group_;
  Counts counts_;
  std::vector<std::string> needles_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<const re2::RE2> pattern_, scope_;
  mutable bool ok_ = false;
};
using Shapes = std::vector<std::unique_ptr<const Shape>>;

// Every shape, in no particular order, not yet compiled.
Shapes compile();

bool looks_like_token(std::string_view run);

// `text` with ASCII capitals in lower case, as Shape::wanted reads it.
std::string ascii_lowered(std::string_view text);

}  // namespace lorimet::guard::record_shapes
