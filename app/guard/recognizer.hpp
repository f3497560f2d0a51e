#pragma once
// The one recognizer of credentials every road goes through: a write's guard (`secrets::check`),
// a record of a step (`secrets::withhold`), a client's name and the Brain's export. It finds the
// spans of a text that hold a credential, each with what found it: a rule of the compiled-in
// document or a class (app/guard/classes.hpp) of the shapes (app/guard/record_shapes.hpp), the
// command-context rules (app/guard/context_rules.hpp) and tokens by their look
// (app/guard/value_shape.hpp). A text is read as given, and again once its backslash-newline
// continuations are joined, its %-escapes decoded and printf's \n read as a line break (a span
// found there stands for the bytes it was read from).
//
// A write pays only for what refuses a write: the classes that read too little context for that
// are left out, and one pass over the text (the strings every pattern needs, `Prefilter`) tells
// which patterns may match at all, so a text that holds no credential runs few of them; in a text
// of more than a few lines, each is searched only from the lines where a match can begin.
//
//   spans(rules, text, road, prefilter)   the spans, in no particular order
//   replace(text, spans)                   the text with each span (or run of touching spans)
//                                          replaced by the marker
//   Prefilter::build(rules)                what the rules' and the shapes' patterns need
//   each_rule_match(rule, text, found)     one rule's matches, as `check_against` counts them
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/guard/classes.hpp"
#include "app/guard/pattern_lines.hpp"
#include "app/guard/secrets.hpp"

namespace re2 {
class RE2;
}

namespace lorimet::guard::recognizer {

// A span of a text that holds a credential and what found it.
struct Span {
  std::size_t start = 0, end = 0;
  int rule = -1;  // the index of the document's rule that found it; -1: a class
  classes::Class cls = classes::Class::NamedSecret;  // the class, where `rule` is -1
};

using secrets::Road;

// What the patterns of the rules and of the shapes need (strings a text holds wherever one can
// match), looked for together in one pass over a text.
class Prefilter {
 public:
  // A text this long or longer is searched by lines (a shorter one, a line or two, is searched
  // whole: finding its lines would cost more than it saves).
  static constexpr std::size_t kByLines = 512;

  // Nothing when the set could not be built (every pattern is then tried). Texts of `by_lines`
  // bytes or more are searched by lines (`windows`).
  static std::unique_ptr<const Prefilter> build(const secrets::Rules& rules, std::size_t by_lines = kByLines);
  ~Prefilter();

  struct Places;
  // The patterns that may match somewhere in `text` (every one that does, and some that do not),
  // by their index (the rules' first, then the shapes'), in order; nothing when the pass ran out
  // of memory. With `places`, for a long text, also where the strings `windows` are made of stand.
  std::optional<std::vector<int>> matching(std::string_view text, std::optional<Places>* places = nullptr) const;
  // Whether the pattern may match a text that holds the ASCII bytes `held` (each of its matches
  // holds one of a few bytes, where that is known).
  bool may_match(int pattern, const pattern_lines::Bytes& held) const;
  // Whether the pass tells nothing of the pattern (it holds no string long enough to look for):
  // `matching` then names it for every text.
  bool unfiltered(int pattern) const;

  // Where a long text can hold matches: each pattern whose leading part stands on one line and
  // holds one of a few strings is searched only from the lines that hold one (app/guard/
  // pattern_lines.hpp). `matching` finds those strings in its pass; `windows` gives, for a
  // pattern, the lines (each from the line feed before it, touching ones joined) and, where the
  // leading part is not the whole pattern, a program of that part alone: a match begins on such
  // a line with a match of it, and may run on past the line. (Each pattern reads its lines with
  // its own program: one set of every pattern that looks for the same strings read them once, but
  // built far more of its automaton for each text it had not seen, and a daemon checks only such
  // texts.) The lines leave out those that hold none of the bytes every match of the leading part
  // holds one of (its `=` or `:`). Nothing: search the whole text.
  struct Places {
    std::vector<std::vector<std::size_t>> at;  // each string's places, in order
    // The lines of each set of strings patterns look for (many patterns look for the same names),
    // found at the first pattern that asks, and the bytes each of them holds, read at the first
    // pattern that leaves lines out by them.
    struct Lines {
      bool found = false, read = false, led = false;
      std::vector<std::pair<std::size_t, std::size_t>> lines;
      std::vector<pattern_lines::Bytes> held;
      // Where a match of a pattern that begins with one character and a name can begin
      // (Windows::starts).
      std::vector<std::size_t> starts;
    };
    std::vector<Lines> of_strings;
  };
  struct Windows {
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    const re2::RE2* head = nullptr;
    // Set for a pattern that begins with one character that is no name's and a credential's name
    // (record_shapes::Shape::Lead): the places, in order, one character before each run of a
    // name's characters that holds one of its strings (or the text's start). A match begins at
    // one of them: it is looked for there alone, anchored, not by a search of the whole line.
    const std::vector<std::size_t>* starts = nullptr;
  };
  std::optional<Windows> windows(int pattern, std::string_view text, Places& places) const;

 private:
  struct Impl;
  // The patterns the atoms `found` (by their index) and those beyond ASCII may match, in order.
  std::vector<int> potentials(std::vector<int> found) const;
  // `hit` (the patterns that may match a long text, in order) less those searched whole that one
  // pass over the text tells do not match it.
  std::vector<int> matching_whole(std::string_view text, std::vector<int> hit) const;
  explicit Prefilter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The spans of `text` a road withholds or refuses, found with `rules` (the document's) and every
// class; `prefilter` (built from the same rules) may leave out the patterns that cannot match.
// Nothing when a shape the text needed did not compile.
std::optional<std::vector<Span>> spans(const secrets::Rules& rules, std::string_view text, Road road,
                                       const Prefilter* prefilter = nullptr);

// `text` with the spans replaced by the marker; overlapping and touching spans become one.
std::string replace(std::string_view text, std::vector<Span> spans);

// Calls found(start, end) for each match of `rule` in `text`, left to right and apart, until it
// answers false: the whole match, or for a `value_group` rule the value alone where it looks
// random (the document's rule alone, as `check_against` counts it: `check` also asks the judge).
void each_rule_match(const secrets::Rule& rule, std::string_view text,
                     const std::function<bool(std::size_t, std::size_t)>& found);

}  // namespace lorimet::guard::recognizer
