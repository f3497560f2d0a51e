#pragma once
// What a record of a step withholds beyond what the credential rules refuse in a stored value:
// the classes of credentials a shell command, a header or a configuration spells, each built
// from its own data (the credential words, the tools and their password options, the token
// prefixes), compiled once into RE2 patterns (linear time whatever the input).
//
//   compile()                  every shape, in no particular order; empty when one did not
//                              compile (a fault of this code: records are then withheld whole)
//   looks_like_token(run)      whether a run of letters, digits, _ - + = reads as random text
//                              rather than words (a name in code, a path, a test id)
#include <memory>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace lorimet::guard::record_shapes {

// Whether a value found by a shape counts: `whole` is the shape's whole match, `value` the part
// it would withhold. A value already withheld (the marker alone) never counts again.
using Counts = bool (*)(std::string_view whole, std::string_view value);

struct Shape {
  std::unique_ptr<const re2::RE2> pattern;
  // Set: only capture group 1 is withheld, and only when `counts` says so (when set).
  bool value_group = false;
  Counts counts = nullptr;
  // Set: the pattern is looked for within each match of this one alone (each option of one
  // tool's command, where the tool is named once).
  std::unique_ptr<const re2::RE2> scope;
};
using Shapes = std::vector<Shape>;

Shapes compile();

bool looks_like_token(std::string_view run);

}  // namespace lorimet::guard::record_shapes
