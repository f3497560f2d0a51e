#pragma once
// What a record of a step withholds beyond what the credential rules refuse in a stored value:
// the classes of credentials a shell command, a header or a configuration spells, each built
// from its own data (the credential words, the tools and their password options, the token
// prefixes), compiled once into RE2 patterns (linear time whatever the input).
//
//   compile()                  every shape, in no particular order, each compiled at its first
//                              use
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
  // The words a text (in ASCII lower case) holds one of when the shape can match it; none: any
  // text.
  const std::vector<std::string>& needles() const { return needles_; }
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

// The needles of all the shapes, each looked for once, in one pass over a text.
class Needles {
 public:
  explicit Needles(const Shapes& shapes);
  ~Needles();
  Needles(const Needles&) = delete;
  Needles& operator=(const Needles&) = delete;

  // Which of the shapes (one flag each, in their order) can match a text; `lowered` is the text
  // in ASCII lower case.
  std::vector<bool> wanted(std::string_view lowered) const;

 private:
  struct Set;
  std::unique_ptr<Set> set_;
  std::vector<std::string> needles_;                 // each once
  std::vector<std::vector<std::size_t>> of_shape_;  // the indices of each shape's needles
};

// `text` with ASCII capitals in lower case, as the needles are looked for in it.
std::string ascii_lowered(std::string_view text);

}  // namespace lorimet::guard::record_shapes
