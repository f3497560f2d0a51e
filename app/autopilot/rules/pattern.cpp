// Compiling a rule's pattern: the syntax the rules are written in, on RE2.
//
// RE2 reads almost everything the way the rules mean it. Two things are ours to add: RE2's
// `\s` leaves out the vertical tab, so `\s` and `\S` become the POSIX space class (which holds
// it) before compiling, inside bracket classes and outside; and RE2 allows far deeper nesting
// than we do, so the depth of groups is counted here.
#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "app/autopilot/rules/rules.hpp"

namespace lorimet::autopilot::rules {
namespace {

struct Prepared {
  std::string text;  // what RE2 compiles, less the case-insensitivity prefix
  int depth = 0;     // the deepest nesting of groups
};

// Walks the pattern as RE2 reads it (escapes, bracket classes with their `[:name:]` parts,
// `\Q...\E` literals), rewriting the white-space classes and counting group depth. A pattern
// RE2 will refuse anyway may be walked loosely; what matters is that a valid one is read right.
Prepared prepare(std::string_view p) {
  Prepared out;
  out.text.reserve(p.size() + 32);
  int depth = 0;
  bool in_class = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      if (n == 's' || n == 'S') {
        const bool space = n == 's';
        if (in_class)
          out.text += space ? "[:space:]" : "[:^space:]";
        else
          out.text += space ? "[[:space:]]" : "[[:^space:]]";
        i += 2;
        continue;
      }
      if (n == 'Q' && !in_class) {
        // Literal text up to `\E` (or the end): nothing in it is syntax.
        const std::size_t end = p.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.text.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      out.text.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        if (const std::size_t end = p.find(":]", i + 2); end != std::string_view::npos) {
          out.text.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out.text += c;
      ++i;
      continue;
    }
    out.text += c;
    ++i;
    if (c == '[') {
      in_class = true;
      // A `]` right after the opening (or after `^`) is a member, not the end.
      if (i < p.size() && p[i] == '^') out.text += p[i++];
      if (i < p.size() && p[i] == ']') out.text += p[i++];
    } else if (c == '(') {
      out.depth = std::max(out.depth, ++depth);
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return out;
}

std::shared_ptr<const re2::RE2> build(const std::string& text) {
  re2::RE2::Options options(re2::RE2::Quiet);
  options.set_max_mem(kProgramBudget);
  return std::make_shared<const re2::RE2>(text, options);
}

}  // namespace

std::expected<Matcher, std::string> compile(std::string_view pattern) {
  auto refuse = [pattern](std::string_view why) {
    return std::unexpected(fmt::format("`{}` is not a valid pattern: {}", pattern, why));
  };
  const Prepared prepared = prepare(pattern);
  if (prepared.depth > kMaxNesting)
    return refuse(fmt::format("groups nest {} deep, more than {}", prepared.depth, kMaxNesting));
  auto matcher = build("(?i)" + prepared.text);
  if (matcher->ok()) return matcher;
  // RE2 quotes the text it compiled; a syntax fault reads better in the pattern as written, so
  // the original is compiled once more (only on failure) for its report.
  const auto plain = build(std::string(pattern));
  return refuse(plain->ok() ? matcher->error() : plain->error());
}

bool Rule::found_in(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *matcher);
}

}  // namespace lorimet::autopilot::rules
