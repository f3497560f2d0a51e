#include "app/guard/recognizer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "app/guard/ascii.hpp"
#include "app/guard/context_rules.hpp"
#include "app/guard/judge.hpp"
#include "app/guard/pattern_lines.hpp"
#include "app/guard/record_shapes.hpp"
#include "app/guard/value_shape.hpp"
#include "support/hex.hpp"
#include "support/thread_safety.hpp"
#include "support/unicode.hpp"

namespace lorimet::guard::recognizer {
namespace {

using secrets::kWithheld;
using secrets::Rule;
using secrets::Rules;

constexpr std::string_view kUrlPasswordRule = "url-password";
constexpr std::string_view kPrivateKeyRule = "private-key";
constexpr std::string_view kBearerRule = "bearer-token";

// The password a credential in base64 holds after the scheme that says so: Basic's and AUTH
// LOGIN's `user:password`, AUTH PLAIN's `[who]\0user\0password`. Nothing where the scheme is
// another (Bearer) or the value decodes to no such printable pair.
std::optional<std::string> encoded_password(std::string_view text, std::size_t value_start, std::string_view value) {
  std::size_t end = value_start;
  while (end > 0 && ascii::is_blank(text[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && ascii::is_letter(text[begin - 1])) --begin;
  const std::string_view scheme = text.substr(begin, end - begin);
  const bool plain = scheme == "PLAIN";
  if (!plain && scheme != "LOGIN" && !ascii::one_of_lowered(scheme, {"basic"})) return std::nullopt;
  std::string decoded;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : value) {
    int six = -1;
    if (ascii::is_upper(c)) six = c - 'A';
    if (ascii::is_lower(c)) six = c - 'a' + 26;
    if (ascii::is_digit(c)) six = c - '0' + 52;
    if (c == '+' || c == '-') six = 62;
    if (c == '/' || c == '_') six = 63;
    if (c == '=') break;
    if (six < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(six);
    held += 6;
    if (held >= 8) {
      held -= 8;
      decoded += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // (A PLAIN pair some clients write as Basic's.)
  const std::size_t cut = plain && decoded.find('\0') != std::string::npos ? decoded.rfind('\0') : decoded.find(':');
  if (cut == std::string::npos || cut + 1 >= decoded.size()) return std::nullopt;
  std::string password = decoded.substr(cut + 1);
  if (!std::all_of(password.begin(), password.end(), [](char c) { return c > ' ' && c < 0x7F; })) return std::nullopt;
  return password;
}

// The ASCII bytes a text holds.
pattern_lines::Bytes bytes_of(std::string_view text) {
  // Every byte marked, with no branch (those beyond ASCII in the upper half, left unread).
  std::uint64_t seen[4] = {0, 0, 0, 0};
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    seen[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  return pattern_lines::Bytes(seen[1]) << 64 | pattern_lines::Bytes(seen[0]);
}

// A line longer than this is searched without first reading it for the bytes its matches need.
constexpr std::size_t kMostLineRead = 4096;
// A text longer than this is searched without first reading which bytes it holds.
constexpr std::size_t kMostTextRead = 64 << 10;

// The password of a URL's `scheme://user:password@`, as the rule matches it whole.
std::string_view url_password(std::string_view match) {
  const std::size_t scheme = match.find("://");
  const std::size_t colon = scheme == std::string_view::npos ? scheme : match.find(':', scheme + 3);
  const std::size_t at = match.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at <= colon) return match;
  return match.substr(colon + 1, at - colon - 1);
}

// The private key blocks of a text, each from its first line to its last line or the end of the
// text. Asked from left to right: where the next last line stands is looked for once per last
// line, so a text of many first lines is still read once.
class KeyBlocks {
 public:
  explicit KeyBlocks(std::string_view text) : text_(text) {}
  std::string_view at(std::size_t at) {
    if (end_ != std::string_view::npos && end_ < at) end_ = kUnknown;
    if (end_ == kUnknown) end_ = text_.find("-----END", at);
    if (end_ == std::string_view::npos) return text_.substr(at);
    const std::size_t close = text_.find("-----", end_ + 8);
    return text_.substr(at, close == std::string_view::npos ? std::string_view::npos : close + 5 - at);
  }

 private:
  static constexpr std::size_t kUnknown = std::string_view::npos - 1;
  std::string_view text_;
  std::size_t end_ = kUnknown;  // the next last line's place, npos when there is none
};

// Walks the matches of `re` in `text`, left to right and non-overlapping, handing `found` the
// byte span of each whole match, or with `value_group` handing `on_value(whole match, value)` the
// value (the first capture group that took part: a pattern may spell its value in alternatives of
// their own). The walk ends when either returns false. With `capture`, a program that finds the same group 1 within a whole match
// (app/guard/record_shapes.hpp), each match is found without its groups and its value read
// with that program alone: the groups of a large pattern cost far more than its match.
// With `windows`, only the lines a match can begin on are searched: a pattern that stands on one
// line within each, and one whose leading part does from where that part matches there, to
// wherever its match ends (the same matches, as a search of the whole text finds them).
template <class OnValue, class OnMatch>
void each_span(const re2::RE2& re, const re2::RE2* capture, bool value_group, std::string_view text, OnValue&& on_value,
               OnMatch&& found, const Prefilter::Windows* windows = nullptr) {
  const re2::StringPiece whole(text.data(), text.size());
  constexpr int kMostGroups = 3;
  re2::StringPiece groups[kMostGroups];
  const int all = value_group ? std::min(kMostGroups, 1 + re.NumberOfCapturingGroups()) : 1;
  const int wanted = capture == nullptr ? all : 1;
  std::size_t from = 0;
  std::size_t line = 0;  // the first window that may hold `from`
  // The leftmost match that begins in [from, end) of a window: where the leading part matches, in
  // order, the first place the whole pattern matches from (as a search of the whole text finds it
  // there: the leftmost place a match begins, and the match it prefers there).
  auto from_head = [&](std::size_t end) {
    re2::StringPiece head;
    for (std::size_t at = from; at < end && windows->head->Match(whole, at, end, re2::RE2::UNANCHORED, &head, 1);) {
      const auto begins = static_cast<std::size_t>(head.data() - text.data());
      if (re.Match(whole, begins, text.size(), re2::RE2::ANCHOR_START, groups, wanted)) return true;
      at = begins + 1;
    }
    return false;
  };
  // The same for a pattern that begins with one character and a credential's name: the first
  // place a match can begin at (one character before a run of a name's characters that holds one
  // of its strings, or the text's start) from which the whole pattern matches, as a search of the
  // line finds it there.
  auto from_starts = [&](std::size_t end) {
    const std::size_t stop = windows->head == nullptr ? end : text.size();
    const std::vector<std::size_t>& starts = *windows->starts;
    for (auto at = std::lower_bound(starts.begin(), starts.end(), from); at != starts.end() && *at < end; ++at)
      if (re.Match(whole, *at, stop, re2::RE2::ANCHOR_START, groups, wanted)) return true;
    return false;
  };
  while (from <= text.size()) {
    if (windows == nullptr) {
      if (!re.Match(whole, from, text.size(), re2::RE2::UNANCHORED, groups, wanted)) return;
    } else {
      while (line < windows->lines.size() && windows->lines[line].second <= from) ++line;
      if (line == windows->lines.size()) return;
      from = std::max(from, windows->lines[line].first);
      const std::size_t end = windows->lines[line].second;
      if (windows->starts != nullptr ? !from_starts(end)
          : windows->head == nullptr ? !re.Match(whole, from, end, re2::RE2::UNANCHORED, groups, wanted)
                                     : !from_head(end)) {
        from = end;
        continue;
      }
    }
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    if (value_group && capture != nullptr &&
        !capture->Match(whole, start, end, re2::RE2::ANCHOR_BOTH, groups, all) &&
        !re.Match(whole, start, end, re2::RE2::ANCHOR_BOTH, groups, all))
      std::fill(groups + 1, groups + kMostGroups, re2::StringPiece());
    const re2::StringPiece* taken = std::find_if(groups + 1, groups + all, [](const re2::StringPiece& g) { return g.data() != nullptr; });
    if (!value_group) {
      if (!found(start, end)) return;
    } else if (taken != groups + all) {
      const std::string_view value(taken->data(), taken->size());
      const std::string_view matched(text.data() + start, end - start);
      if (!on_value(matched, value)) return;
    }
    if (end > from) {
      from = end;
    } else {
      // An empty match cannot make progress: step over one character.
      from = end + 1;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
  }
}

// Whether the word that holds `at` is an Amazon resource name (`arn:aws:secretsmanager:...:secret:
// prod/db-AbCdEf`): it names a secret kept elsewhere, and holds none.
bool in_resource_name(std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && at - start < 512 && !ascii::in(" \t\n\r\"'`=(,[{", text[start - 1])) --start;
  return text.substr(start, 4) == "arn:";
}

// The rule's matches in `text`: `found(start, end)` of a whole match, and for a `value_group`
// rule `on_value(start, end)` of each value that looks random as the rule's test says or is a
// user and a password in base64 (none in an Amazon resource name, which names a secret kept
// elsewhere).
template <class OnValue, class OnMatch>
void each_match(const Rule& rule, std::string_view text, OnValue&& on_value, OnMatch&& found,
                const Prefilter::Windows* windows = nullptr) {
  each_span(*rule.pattern, nullptr, rule.value_group, text,
            [&](std::string_view, std::string_view value) {
              const auto at = static_cast<std::size_t>(value.data() - text.data());
              // (A user and a password in base64 whose password is evidence is read whatever its
              // letters look like; `a:b` is none.)
              const bool pair = rule.id == kBearerRule && [&] {
                const std::optional<std::string> password = encoded_password(text, at, value);
                return password && judge::judge(*password, judge::Place::Slot) == judge::Verdict::Refuse;
              }();
              if ((!pair && !secrets::looks_random(value)) || in_resource_name(text, at)) return true;
              return on_value(at, at + value.size());
            },
            std::forward<OnMatch>(found), windows);
}

// ---- Spans. ----

using Range = std::pair<std::size_t, std::size_t>;
using classes::Class;
using record_shapes::Shapes;

// The shapes, built once (each compiles at its first use), and their needles.
struct RecordShapes {
  Shapes shapes = record_shapes::compile();
  record_shapes::Needles needles{shapes};
};

const RecordShapes& record_shapes_once() {
  static const RecordShapes shapes;
  return shapes;
}

// A text as a shell or a URL reads it, with where each byte came from: byte i of `text` stands
// for the bytes [from(i), to(i)) of the text as given. Only the bytes that do not stand for the
// one byte after the last one's are kept (where a reading joined, decoded or unescaped): a large
// text with a few escapes is not mapped byte by byte.
class Reading {
 public:
  std::string text;

  void add(char c, std::size_t start, std::size_t end) {
    if (end != start + 1 || start != next_) moved_.push_back(Moved{text.size(), start, end});
    text += c;
    next_ = end;
  }
  // Appends r's bytes [i, j), each standing for what it stands for in r: what `add` does byte by
  // byte, with each run of bytes that r reads one after another from its own text appended at once.
  void add_from(const Reading& r, std::size_t i, std::size_t j) {
    while (i < j) {
      // No byte of r after i and before the next it kept a record of moved: each stands for the
      // byte after the one before it, and adds no record.
      const auto after = std::upper_bound(r.moved_.begin(), r.moved_.end(), i, [](std::size_t at, const Moved& m) { return at < m.at; });
      const std::size_t run_end = after != r.moved_.end() && after->at < j ? after->at : j;
      add(r.text[i], r.from(i), r.to(i));
      if (run_end > i + 1) {
        text.append(r.text, i + 1, run_end - i - 1);
        next_ = r.to(run_end - 1);
      }
      i = run_end;
    }
  }
  // Appends r's bytes from i up to the first of `stops` at or after i, before `end` (none:
  // `end`), as they stand; where that is.
  std::size_t add_until(const Reading& r, std::size_t i, std::string_view stops, std::size_t end) {
    const std::string_view t = std::string_view(r.text).substr(0, end);
    const std::size_t stop = std::min(stops.size() == 1 ? t.find(stops[0], i) : t.find_first_of(stops, i), end);
    if (stop > i) add_from(r, i, stop);
    return stop;
  }
  std::size_t from(std::size_t i) const {
    const Moved* m = last_moved(i);
    return m == nullptr ? i : m->at == i ? m->from : m->to + (i - m->at - 1);
  }
  std::size_t to(std::size_t i) const {
    const Moved* m = last_moved(i);
    return m != nullptr && m->at == i ? m->to : from(i) + 1;
  }

 private:
  struct Moved {
    std::size_t at, from, to;
  };
  // The last byte at or before `i` that was kept, if any.
  const Moved* last_moved(std::size_t i) const {
    const auto after = std::upper_bound(moved_.begin(), moved_.end(), i, [](std::size_t at, const Moved& m) { return at < m.at; });
    return after == moved_.begin() ? nullptr : &*std::prev(after);
  }
  std::vector<Moved> moved_;  // in the order of `at`
  std::size_t next_ = 0;      // where the last byte's bytes end
};

Reading as_given(std::string_view text) {
  Reading out;
  out.text = text;
  return out;
}

bool continued(std::string_view text) {
  return text.find("\\\n") != std::string_view::npos || text.find("\\\r\n") != std::string_view::npos;
}

// The reading with each backslash-newline gone, as a shell joins a continued line.
Reading joined(const Reading& r) {
  Reading out;
  const std::string& t = r.text;
  for (std::size_t i = 0; i < t.size();) {
    if (const std::size_t stop = out.add_until(r, i, "\\", t.size()); stop > i) {
      i = stop;
      continue;
    }
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\n') {
      i += 2;
    } else if (t[i] == '\\' && i + 2 < t.size() && t[i + 1] == '\r' && t[i + 2] == '\n') {
      i += 3;
    } else {
      out.add(t[i], r.from(i), r.to(i));
      ++i;
    }
  }
  return out;
}

bool escape_at(std::string_view t, std::size_t i) {
  return t[i] == '%' && i + 2 < t.size() && support::hex_value(t[i + 1]) >= 0 && support::hex_value(t[i + 2]) >= 0;
}

bool escaped(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1))
    if (escape_at(text, i)) return true;
  return false;
}

// The reading with each %-escape decoded once.
Reading decoded(const Reading& r) {
  Reading out;
  const std::string& t = r.text;
  for (std::size_t i = 0; i < t.size();) {
    if (const std::size_t stop = out.add_until(r, i, "%", t.size()); stop > i) {
      i = stop;
      continue;
    }
    if (escape_at(t, i)) {
      out.add(static_cast<char>(support::hex_value(t[i + 1]) * 16 + support::hex_value(t[i + 2])), r.from(i), r.to(i + 2));
      i += 3;
    } else {
      out.add(t[i], r.from(i), r.to(i));
      ++i;
    }
  }
  return out;
}

// Where a value a shape found ends once a `,`, `;`, `&`, `|` or a bracket standing inside its word is
// read as part of it (`--api-key pGE3~YBZ,hCkeg`, `X-Api-Key: keDek9tA;h7Lf`,
// `password = 1Ox)GG4o_IC`): such a character ends the value only as a shell operator (doubled,
// or before a blank, a quote or the end), as a bracket that closes the code around the value
// (`f(password=x)`, `{token: x}, y`) or where another name's value begins after it (`,vers=3`,
// `&page=2`, `;EndpointSuffix=...`), not where random text and a base64 `=` follow
// (`,rm5kz-ksbArzl=`). (A `<` or `>` is the password's but where a tag closes or a comment
// opens: `N<g?BjG_V4K`, `R2rj>^rb`, not `x</password>`.)
// Extending from a point a walk already passed ends where that walk ended: a text with many
// such values is still read once. A value so joined is a password's few characters more, never
// a long run of them: a word that runs on further (code or data with no blank in it, such as a
// minified script or `(token:(token:...`) is no value (`kRunsOn`), and none of the values it
// holds is judged to the word's end, each time again.
class Reach {
 public:
  static constexpr std::size_t kLongestJoined = 256;
  static constexpr std::size_t kRunsOn = SIZE_MAX;

  std::size_t operator()(std::string_view t, std::size_t end) {
    const std::size_t reached = walk(t, end);
    return reached - end > kLongestJoined ? kRunsOn : reached;
  }

 private:
  std::size_t walk(std::string_view t, std::size_t end) {
    if (end >= from_ && end <= to_) return to_;
    const std::size_t start = end;
    while (end + 1 < t.size() && end > 0 && plain(t[end - 1])) {
      // One such character, or two where one is a bracket (`)=`, `x(?`, `&<`, not `&&`), then
      // the word goes on.
      std::size_t next = end;
      while (next < t.size() && next - end < 2 && joins(t[next])) ++next;
      if (next - end == 2 && !bracket(t[end]) && !bracket(t[end + 1])) next = end + 1;
      if (next == end || next >= t.size() || (!plain(t[next]) && t[next] != '\\')) break;
      bool angle = false;
      for (std::size_t k = end; k < next; ++k) angle |= t[k] == '<' || t[k] == '>';
      if (angle && (t[next] == '/' || (t[next] == '!' && t.substr(next, 3) == "!--"))) break;
      // Another setting: a name spelled as one and a value after its `=`.
      std::size_t k = next;
      while (k < t.size() && (plain(t[k]) || t[k] == '\\')) ++k;
      // (A name of two letters or more: `t5=2{` is a password's.)
      if (next + 1 < t.size() && ascii::is_letter(t[next]) && ascii::is_letter(t[next + 1]) &&
          value_shape::kind_of(t.substr(next, k - next)) == value_shape::Kind::Setting)
        break;
      end = next;
      while (end < t.size() && (plain(t[end]) || (t[end] == '\\' && end + 1 < t.size()))) end += t[end] == '\\' ? 2 : 1;
    }
    from_ = start;
    to_ = end;
    return end;
  }

  // What a shape's unquoted value is made of (record_shapes: what ends one is white space, a
  // quote, a shell operator, a list's comma, a bracket or a backslash).
  static bool plain(char c) {
    static constexpr ascii::CharSet kEnds(" \t\n\v\f\r'\"`;&|<>,(){}\\");
    return !kEnds.contains(c);
  }
  static bool joins(char c) {
    static constexpr ascii::CharSet kJoins(",;&|(){}<>");
    return kJoins.contains(c);
  }
  static bool bracket(char c) { return c == '(' || c == ')' || c == '{' || c == '}' || c == '<' || c == '>'; }
  std::size_t from_ = SIZE_MAX, to_ = 0;
};

// Where the marker stands in `text`, whole or cut short where a text was clipped after it was
// withheld (`... [withheld: looked li…`, `password = [w…`, as a lesson clips a command): its start
// and at least its first word at the end of the text, or any part of it before an ellipsis (which
// is taken with it).
std::vector<Range> markers_in(std::string_view text) {
  constexpr std::string_view kEllipsis = "\u2026";
  constexpr std::size_t kLeast = 9;  // "[withheld"
  std::vector<Range> markers;
  for (std::size_t at = text.find(kWithheld.front()); at != std::string_view::npos;
       at = text.find(kWithheld.front(), at + 1)) {
    std::size_t n = 1;
    while (n < kWithheld.size() && at + n < text.size() && text[at + n] == kWithheld[n]) ++n;
    const bool cut = text.substr(at + n).starts_with(kEllipsis);
    if (cut) {
      markers.emplace_back(at, at + n + kEllipsis.size());
    } else if (n == kWithheld.size() || (n >= kLeast && at + n == text.size())) {
      markers.emplace_back(at, at + n);
    }
  }
  return markers;
}

// Whether [start, end) of `text` holds nothing but markers and punctuation (`'[withheld: ...]'`,
// a marker and the quote a clipped text was cut after): no letter or digit outside a marker, so no
// credential. `markers` are in order and apart.
bool only_markers(std::string_view text, const std::vector<Range>& markers, std::size_t start, std::size_t end) {
  auto m = std::upper_bound(markers.begin(), markers.end(), Range(start, SIZE_MAX));
  if (m != markers.begin() && std::prev(m)->second > start) --m;
  for (std::size_t i = start; i < end; ++i) {
    while (m != markers.end() && m->second <= i) ++m;
    if (m != markers.end() && m->first <= i) {
      i = m->second - 1;
      continue;
    }
    if (ascii::is_alnum(text[i])) return false;
  }
  return true;
}

// Appends the spans of `text` that the rules and the classes a road takes match. A span within a
// marker already there is the marker read as words (its last word as a command's last word): it
// stays. False when a shape the text needed did not compile.
[[nodiscard]] bool spans_of(const Rules& rules, const RecordShapes& shapes, std::string_view text, Road road,
                            const Prefilter* prefilter, std::vector<Span>& out) {
  const std::vector<Range> markers = markers_in(text);
  // What the judge said of a value decides whether the road takes it: a write is refused only for
  // evidence, a record withholds what a declared slot holds too.
  auto counts = [road](judge::Verdict v) {
    return v == judge::Verdict::Refuse || (v == judge::Verdict::Withhold && road == Road::Record);
  };
  KeyBlocks rule_blocks(text), shape_blocks(text);
  auto take = [&](std::size_t start, std::size_t end, int rule, Class cls) {
    // The markers are in order and apart: only the last one that starts at or before `start`
    // can hold the span.
    const auto after = std::upper_bound(markers.begin(), markers.end(), Range(start, SIZE_MAX));
    const bool in_marker = after != markers.begin() && std::prev(after)->second >= end;
    if (in_marker || (!markers.empty() && only_markers(text, markers, start, end))) return true;
    // A span that begins or ends inside a marker takes the marker whole: a marker is never cut.
    if (after != markers.begin() && std::prev(after)->second > start) start = std::prev(after)->first;
    const auto last = std::upper_bound(markers.begin(), markers.end(), Range(end, SIZE_MAX));
    if (last != markers.begin() && std::prev(last)->first < end && std::prev(last)->second > end) end = std::prev(last)->second;
    out.push_back(Span{start, end, rule, cls});
    return true;
  };
  // One pass tells which patterns can match at all; without it, a shape is tried where the text
  // holds one of its needles.
  std::optional<Prefilter::Places> places;  // in a long text, where the strings windows are made of stand
  const std::optional<std::vector<int>> hits = prefilter ? prefilter->matching(text, &places) : std::nullopt;
  // The patterns are asked in order (the rules', then the shapes'), as `hits` holds them: one walk.
  std::size_t next_hit = 0;
  auto hit = [&](std::size_t pattern) {
    while (next_hit < hits->size() && (*hits)[next_hit] < static_cast<int>(pattern)) ++next_hit;
    return next_hit < hits->size() && (*hits)[next_hit] == static_cast<int>(pattern);
  };
  // In a long text, each pattern is searched where it can match only.
  auto windows = [&](std::size_t pattern) {
    return hits && places ? prefilter->windows(static_cast<int>(pattern), text, *places) : std::nullopt;
  };
  // The bytes the text holds, read at the first pattern that asks: a pattern whose every match
  // holds one of a few bytes the text lacks is not searched.
  std::optional<pattern_lines::Bytes> held;
  auto may_match = [&](std::size_t pattern) {
    if (!hits || text.size() > kMostTextRead) return true;
    if (!held) held = bytes_of(text);
    return prefilter->may_match(static_cast<int>(pattern), *held);
  };
  for (std::size_t r = 0; r < rules.size(); ++r) {
    // In a record a URL's password is withheld by its shape, which keeps the scheme, the user
    // and the host readable and takes every password the rule refuses.
    if ((hits && !hit(r)) || (road == Road::Record && rules[r].id == kUrlPasswordRule) || !may_match(r)) continue;
    const int rule = static_cast<int>(r);
    const std::optional<Prefilter::Windows> lines = windows(r);
    // A rule's value is a slot's (a name's random value, an Authorization header's credential);
    // a whole match is a published format's, and so is a URL's password (whatever it holds but a
    // placeholder or a reference, by the URL's own syntax), and a private key block
    // is judged from its first line to its last.
    const bool key_block = rules[r].id == kPrivateKeyRule, url = rules[r].id == kUrlPasswordRule,
               bearer = rules[r].id == kBearerRule;
    each_match(
        rules[r], text,
        [&](std::size_t start, std::size_t end) {
          const std::string_view value = text.substr(start, end - start);
          // (A user and a password in base64 is judged by its password, as a slot holds it.)
          const std::optional<std::string> password = bearer ? encoded_password(text, start, value) : std::nullopt;
          const judge::Verdict v = std::max(judge::judge(value, judge::Place::Slot),
                                            password ? judge::judge(*password, judge::Place::Slot) : judge::Verdict::None);
          return !counts(v) || take(start, end, rule, Class{});
        },
        [&](std::size_t start, std::size_t end) {
          const std::string_view match = text.substr(start, end - start);
          const judge::Verdict v = key_block ? judge::judge(rule_blocks.at(start), judge::Place::KeyBlock)
                                   : url     ? judge::judge(url_password(match), judge::Place::Format)
                                             : judge::judge(match, judge::Place::Format);
          return !counts(v) || take(start, end, rule, Class{});
        },
        lines ? &*lines : nullptr);
  }
  std::vector<bool> wanted;
  if (!hits) wanted = shapes.needles.wanted(record_shapes::ascii_lowered(text));
  for (std::size_t i = 0; i < shapes.shapes.size(); ++i) {
    const record_shapes::Shape& shape = *shapes.shapes[i];
    if (hits ? !hit(rules.size() + i) : !wanted[i]) continue;
    // A shape the pass tells nothing of (what every match holds is a single character, such as
    // `@` or `:`, too short for it) is tried where the text holds one of its needles, as it is
    // without the pass.
    if (hits && !shape.needles().empty() && prefilter->unfiltered(static_cast<int>(rules.size() + i)) &&
        std::none_of(shape.needles().begin(), shape.needles().end(),
                     [&](const std::string& needle) { return ascii::find_lowered(text, needle) != std::string_view::npos; }))
      continue;
    if (!may_match(rules.size() + i)) continue;
    if (!shape.ready()) return false;
    Reach reach;
    // Each value the shape finds, read whole (its word to where another setting begins), where
    // the shape says it stands, judged once.
    auto on_value = [&](std::string_view matched, std::string_view value) {
      // A match that begins inside a marker reads the marker's words as a name (`a credential]
      // = x`): it is no match.
      const auto at = static_cast<std::size_t>(matched.data() - text.data());
      const auto after = std::upper_bound(markers.begin(), markers.end(), Range(at, SIZE_MAX));
      if (after != markers.begin() && at + 1 < std::prev(after)->second) return true;
      const auto value_at = static_cast<std::size_t>(value.data() - text.data());
      if (!markers.empty() && only_markers(text, markers, value_at, value_at + value.size())) return true;
      // A reference to another value holds no credential (`$PGPASS`, `${X}`, `$(vault ...)`),
      // though the value's pattern may end inside it. (A value in a note's code marks the shape
      // read whole: where it stands says whether it is a command's substitution.)
      const bool code_marks = value.size() >= 3 && value.front() == '`' && value.back() == '`';
      // (A literal a template filters is given as it is: `{{ 'V' | password_hash('sha512') }}`.)
      const std::optional<std::string_view> literal = value_shape::filtered_literal(text.substr(value_at, 256));
      if (!code_marks && !literal && value_shape::starts_with_reference(text.substr(value_at, 64))) return true;
      const std::size_t reached = reach(text, value_at + value.size());
      if (reached == Reach::kRunsOn) return true;
      const std::string_view whole_value = text.substr(value_at, reached - value_at);
      std::optional<record_shapes::Candidate> c =
          shape.where() ? shape.where()(text, matched, whole_value) : record_shapes::Candidate{whole_value, shape.place()};
      if (c && literal) c->judged = c->withheld = *literal;
      if (!c || !counts(judge::judge(c->judged, c->place))) return true;
      const std::string_view withheld = c->withheld.empty() ? c->judged : c->withheld;
      const auto start = static_cast<std::size_t>(withheld.data() - text.data());
      return take(start, start + withheld.size(), -1, shape.cls());
    };
    auto on_whole = [&](std::string_view part, std::size_t start, std::size_t end) {
      const std::size_t at = static_cast<std::size_t>(part.data() - text.data()) + start;
      const std::string_view match = text.substr(at, end - start);
      const bool block = shape.place() == judge::Place::KeyBlock;
      return !counts(judge::judge(block ? shape_blocks.at(at) : match, shape.place())) || take(at, at + match.size(), -1, shape.cls());
    };
    const std::optional<Prefilter::Windows> lines = windows(rules.size() + i);
    if (!shape.scope()) {
      each_span(shape.pattern(), shape.capture(), shape.value_group(), text, on_value,
                [&](std::size_t start, std::size_t end) { return on_whole(text, start, end); }, lines ? &*lines : nullptr);
      continue;
    }
    // A scope with a group is its group: the part of the command after the words that name it.
    auto in_scope = [&](std::string_view scope) {
      each_span(shape.pattern(), shape.capture(), shape.value_group(), scope, on_value,
                [&](std::size_t start, std::size_t end) { return on_whole(scope, start, end); });
      return true;
    };
    each_span(
        *shape.scope(), shape.scope_capture(), shape.scope()->NumberOfCapturingGroups() > 0, text,
        [&](std::string_view, std::string_view group) { return in_scope(group); },
        [&](std::size_t start, std::size_t end) { return in_scope(text.substr(start, end - start)); }, lines ? &*lines : nullptr);
  }
  // A run that reads as random text with nothing around it: a record withholds it.
  if (road == Road::Record)
    value_shape::each_token_run(text, [&](std::size_t start, std::size_t end) {
      return counts(judge::judge(text.substr(start, end - start), judge::Place::Bare)) && take(start, end, -1, Class::RandomToken);
    });
  context_rules::each_span(text, [&](std::size_t start, std::size_t end, Class cls, judge::Verdict v) {
    if (counts(v)) take(start, end, -1, cls);
  });
  return true;
}

bool backslash_escapes(std::string_view text) {
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('\\', i + 1))
    if (text[i + 1] == 'n' || text[i + 1] == 't' || text[i + 1] == 'r') return true;
  return false;
}

// The reading with printf's and echo -e's \n, \t and \r as the line breaks and tabs they print
// (a .netrc entry or a key block written in one line).
Reading unescaped(const Reading& r) {
  Reading out;
  const std::string& t = r.text;
  for (std::size_t i = 0; i < t.size();) {
    if (const std::size_t stop = out.add_until(r, i, "\\", t.size()); stop > i) {
      i = stop;
      continue;
    }
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    if (t[i] == '\\' && (next == 'n' || next == 't' || next == 'r')) {
      out.add(next == 'n' ? '\n' : next == 't' ? '\t' : '\r', r.from(i), r.to(i + 1));
      i += 2;
    } else {
      out.add(t[i], r.from(i), r.to(i));
      ++i;
    }
  }
  return out;
}

// The paragraphs of a text, each with the blank lines after it, which cover the text. A blank
// line that a backslash continues into ends none (a shell reads on across it).
std::vector<Range> paragraphs(std::string_view text) {
  std::vector<Range> out;
  std::size_t start = 0;
  bool ended = false;      // a blank line has ended the paragraph that began at `start`
  bool continues = false;  // the line before ends in a backslash
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t newline = text.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(at, end - at);
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      ended = ended || !continues;
    } else if (ended) {
      out.emplace_back(start, at);
      start = at;
      ended = false;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    continues = line.ends_with('\\');
    at = end;
  }
  out.emplace_back(start, text.size());
  return out;
}

// ---- A JSON string's text. ----

// The code unit a `\uXXXX` at `i` spells, or -1.
int utf16_unit_at(std::string_view t, std::size_t i) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = support::hex_value(t[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Where a JSON string escape (or a shell's escaped quote) stands in `t`: a backslash before a
// quote, a backslash or a slash, or a \u and four hex digits. What else a backslash begins
// (`\n`, a Windows path's `\d`) the other readings take or nothing does.
bool json_escape_at(std::string_view t, std::size_t i) {
  if (t[i] != '\\' || i + 1 >= t.size()) return false;
  const char next = t[i + 1];
  return next == '"' || next == '\\' || next == '/' || utf16_unit_at(t, i) >= 0;
}

bool json_escaped(std::string_view text) {
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i + 1))
    if (json_escape_at(text, i)) return true;
  return false;
}

// Appends r's bytes [from, to) to `out` with a JSON string's escapes decoded, as a program that
// reads the JSON sees its text: \" \\ \/ \b \f \n \r \t and \uXXXX (a surrogate pair as one
// character; a lone surrogate stays as written).
void append_json_decoded(const Reading& r, std::size_t from, std::size_t to, Reading& out) {
  const std::string& t = r.text;
  std::string bytes;
  for (std::size_t i = from; i < to;) {
    // The bytes before the next backslash are read as they stand, at once.
    if (const std::size_t escape = out.add_until(r, i, "\\", to); escape > i) {
      i = escape;
      continue;
    }
    const char next = i + 1 < to ? t[i + 1] : '\0';
    if (t[i] != '\\' || i + 1 >= to) {
      out.add(t[i], r.from(i), r.to(i));
      ++i;
      continue;
    }
    constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (const std::size_t k = kFrom.find(next); k != std::string_view::npos) {
      out.add(kTo[k], r.from(i), r.to(i + 1));
      i += 2;
      continue;
    }
    const int unit = i + 6 <= to ? utf16_unit_at(t, i) : -1;
    std::size_t end = i + 6;
    char32_t c = static_cast<char32_t>(unit);
    bool whole = unit >= 0;
    if (unit >= 0xD800 && unit < 0xDC00) {
      const int low = i + 12 <= to ? utf16_unit_at(t, i + 6) : -1;
      whole = low >= 0xDC00 && low < 0xE000;
      c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      end = i + 12;
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      whole = false;
    }
    if (!whole) {
      out.add(t[i], r.from(i), r.to(i));
      ++i;
      continue;
    }
    bytes.clear();
    support::unicode::append_utf8(bytes, c);
    for (char b : bytes) out.add(b, r.from(i), r.to(end - 1));
    i = end;
  }
}

// The reading with every JSON string escape decoded once, wherever it stands: a line of a log or
// a note cut from a JSON document holds no quotes around its text.
Reading json_decoded(const Reading& r) {
  Reading out;
  out.text.reserve(r.text.size());
  append_json_decoded(r, 0, r.text.size(), out);
  return out;
}

// Whether a text holds a JSON member whose value is a string (`"note": "`) or an array that
// begins with two strings (`["x", "`): its strings are then read each as a text of its own.
bool json_strings_held(std::string_view text) {
  auto blanks = [&](std::size_t k) {
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n')) ++k;
    return k;
  };
  auto at = [&](std::size_t k, char c) { return k < text.size() && text[k] == c; };
  for (std::size_t i = text.find('"'); i != std::string_view::npos; i = text.find('"', i + 1)) {
    std::size_t k = blanks(i + 1);
    if (at(k, ':') && at(blanks(k + 1), '"')) return true;
  }
  for (std::size_t i = text.find('['); i != std::string_view::npos; i = text.find('[', i + 1)) {
    std::size_t k = blanks(i + 1);
    if (!at(k, '"')) continue;
    for (++k; k < text.size() && text[k] != '"'; k += text[k] == '\\' ? 2 : 1) {
    }
    k = blanks(k + 1);
    if (at(k, ',') && at(blanks(k + 1), '"')) return true;
  }
  return false;
}

// The reading of a text as a program that reads its JSON takes it: each double-quoted string
// decoded and on a line of its own (a command a note holds then begins its line), and what stands
// between the strings decoded too, each stretch on a line of its own: a reading covers the whole
// text, not only the part its own syntax owns (`{"a": "b"} PASSWORD=V\"` holds a password after
// the JSON). A string runs to its closing quote, or to the end of the text when it has none; a
// quote a backslash escapes outside a string opens none.
Reading json_strings(const Reading& r) {
  Reading out;
  const std::string& t = r.text;
  out.text.reserve(t.size() + 16);
  auto next_open = [&](std::size_t from) {
    std::size_t open = t.find('"', from);
    while (open != std::string::npos && open > 0 && t[open - 1] == '\\') open = t.find('"', open + 1);
    return open;
  };
  std::size_t from = 0;
  for (std::size_t open = next_open(0); open != std::string::npos;) {
    if (open > from) {
      append_json_decoded(r, from, open, out);
      out.add('\n', r.from(open), r.to(open));
    }
    std::size_t close = open + 1;
    while (close < t.size() && t[close] != '"') close += t[close] == '\\' ? 2 : 1;
    close = std::min(close, t.size());
    append_json_decoded(r, open + 1, close, out);
    const std::size_t at = close < t.size() ? close : t.size() - 1;
    out.add('\n', r.from(at), r.to(at));
    from = close + 1;
    if (from >= t.size()) break;
    open = next_open(from);
  }
  if (from < t.size()) append_json_decoded(r, from, t.size(), out);
  return out;
}

// The escapes of a text a JSON reading decodes, each as [start, end). A value read where they
// still stand and that begins or ends with one, or holds one and is not quoted, is the JSON
// misread: `\"$MYSQL_PWD\"` read as a literal that begins with a backslash, `PASSWORD=off\"`
// as a word that is no switch, `key management\n#` as a random value. The decoded reading reads
// what the JSON holds. (A quoted value that holds them further on is one with an escaped quote
// inside, as a shell reads `"a \" b"`: it stays.)
std::vector<Range> escapes_in(std::string_view t) {
  std::vector<Range> out;
  for (std::size_t i = t.find('\\'); i != std::string_view::npos && i + 1 < t.size(); i = t.find('\\', i)) {
    const std::size_t n = utf16_unit_at(t, i) >= 0 ? 6 : 2;
    out.emplace_back(i, i + n);
    i += n;
    if (i >= t.size()) break;
  }
  return out;
}

// Whether the span [start, end) of `t` is such a misreading.
bool misread(const std::vector<Range>& escapes, std::string_view t, std::size_t start, std::size_t end);

// Whether `at` falls within one of `ranges` (in order and apart).
bool within_any(const std::vector<Range>& ranges, std::size_t at) {
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), Range(at, SIZE_MAX));
  return after != ranges.begin() && std::prev(after)->second > at;
}

bool misread(const std::vector<Range>& escapes, std::string_view t, std::size_t start, std::size_t end) {
  if (escapes.empty()) return false;
  if (within_any(escapes, start) || within_any(escapes, end - 1)) return true;
  if (t[start] == '"' || t[start] == '\'') return false;
  const auto next = std::lower_bound(escapes.begin(), escapes.end(), Range(start, 0));
  return next != escapes.end() && next->first < end;
}

// ---- Terminal colour codes. ----

// The length of a colour or erase code at `i` (ESC [ digits and semicolons, then m or K), the
// ESC written as the byte or as a program's source spells it (`\e`, `\033`, `\x1b`, `\u001b`);
// 0 where none stands.
std::size_t colour_code_at(std::string_view t, std::size_t i) {
  std::size_t k = i;
  if (t[i] == '\x1b') {
    k = i + 1;
  } else if (t[i] == '\\') {
    const std::string_view rest = t.substr(i + 1, 6);
    for (std::string_view esc : {"e", "E", "033", "x1b", "x1B", "u001b", "u001B"})
      if (rest.starts_with(esc)) {
        k = i + 1 + esc.size();
        break;
      }
    if (k == i) return 0;
  } else {
    return 0;
  }
  if (k >= t.size() || t[k] != '[') return 0;
  ++k;
  while (k < t.size() && (ascii::is_digit(t[k]) || t[k] == ';')) ++k;
  return k < t.size() && (t[k] == 'm' || t[k] == 'K') ? k + 1 - i : 0;
}

bool coloured(std::string_view text) {
  // Each of the two bytes a code begins with is looked for alone: a search for one byte is far
  // quicker than one for either of two.
  for (const char first : {'\x1b', '\\'})
    for (std::size_t i = text.find(first); i != std::string_view::npos; i = text.find(first, i + 1))
      if (colour_code_at(text, i) > 0) return true;
  return false;
}

// The reading with each colour code gone (`\e[1mAPI_TOKEN\e[0m=V` reads `API_TOKEN=V`), as a
// terminal shows it.
Reading uncoloured(const Reading& r) {
  Reading out;
  const std::string& t = r.text;
  for (std::size_t i = 0; i < t.size();) {
    // A code begins with one of these two bytes.
    if (const std::size_t stop = out.add_until(r, i, std::string_view("\x1b\\", 2), t.size()); stop > i) {
      i = stop;
      continue;
    }
    if (const std::size_t n = colour_code_at(t, i); n > 0) {
      i += n;
    } else {
      out.add(t[i], r.from(i), r.to(i));
      ++i;
    }
  }
  return out;
}

// ---- A log's level before a line. ----

// The length of what a failing tool or a log writes before a line's own text (`error: `,
// `FAILED: `, `fatal: `, pytest's `E   `) at `i`, where a line begins; 0 where none stands.
std::size_t log_prefix_at(std::string_view t, std::size_t i) {
  if (t.substr(i, 4) == "E   ") return 4;
  std::size_t k = i;
  while (k < t.size() && k - i <= 8 && ascii::is_letter(t[k])) ++k;
  if (k == i || k + 1 >= t.size() || t[k] != ':' || (t[k + 1] != ' ' && t[k + 1] != '\t')) return 0;
  if (!ascii::one_of_lowered(t.substr(i, k - i), {"error", "err", "fatal", "failed", "failure", "fail", "warning", "warn",
                                                    "panic", "critical", "crit", "alert", "emerg", "notice", "info", "debug",
                                                    "trace", "stderr", "stdout"}))
    return 0;
  return k + 2 - i;
}

bool log_prefixed(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (log_prefix_at(text, at) > 0) return true;
    const std::size_t newline = text.find('\n', at);
    if (newline == std::string_view::npos) break;
    at = newline + 1;
  }
  return false;
}

// The reading with each line's log level gone (`error: requirepass V` reads `requirepass V`):
// what a line holds alone, a shape that wants it at the line's start finds there.
Reading unprefixed(const Reading& r) {
  Reading out;
  const std::string& t = r.text;
  for (std::size_t at = 0; at < t.size();) {
    at += log_prefix_at(t, at);
    const std::size_t newline = t.find('\n', at);
    const std::size_t end = newline == std::string::npos ? t.size() : newline + 1;
    out.add_from(r, at, end);
    at = end;
  }
  return out;
}

// Appends the spans `reading` holds, each standing for the bytes it was read from; a span that
// misreads one of `dropped` (escapes in the reading's own bytes) is left out.
[[nodiscard]] bool read_spans(const Rules& rules, const RecordShapes& shapes, const Reading& reading, Road road,
                              const Prefilter* prefilter, const std::vector<Range>& dropped, std::vector<Span>& out) {
  std::vector<Span> found;
  if (!spans_of(rules, shapes, reading.text, road, prefilter, found)) return false;
  for (Span& s : found) {
    if (s.end <= s.start || misread(dropped, reading.text, s.start, s.end)) continue;
    const std::size_t end = s.end;
    s.start = reading.from(s.start);
    s.end = reading.to(end - 1);
    out.push_back(s);
  }
  return true;
}

// The readings other than JSON's that a text needs: with its continued lines joined, its
// %-escapes decoded (and both), printf's escapes read as what they print, colour codes gone, a
// log's level before a line gone. None where the text holds nothing they change.
std::vector<Reading> other_readings(const Reading& given) {
  std::vector<Reading> readings;
  const std::string_view t = given.text;
  const bool joins = continued(t);
  if (joins) readings.push_back(joined(given));
  if (escaped(t)) readings.push_back(decoded(given));
  if (joins && escaped(readings.front().text)) readings.push_back(decoded(readings.front()));
  if (backslash_escapes(t)) readings.push_back(unescaped(given));
  if (coloured(t)) readings.push_back(uncoloured(given));
  if (log_prefixed(t)) readings.push_back(unprefixed(given));
  return readings;
}

// JSON inside JSON is read a level at a time, this many levels deep.
constexpr int kJsonLevels = 3;

// Appends what `r` holds read as JSON: each of its strings as a text of its own where it holds
// JSON strings, else the whole with its escapes decoded; with colour codes gone too where the
// text read has them; and the same again of what that reading holds, `levels` deep. A span the
// next level reads differently (one that misreads an escape) is left to that level.
[[nodiscard]] bool json_spans(const Rules& rules, const RecordShapes& shapes, const Reading& r, Road road,
                              const Prefilter* prefilter, int levels, std::vector<Span>& out) {
  const Reading read = json_strings_held(r.text) ? json_strings(r) : json_decoded(r);
  const bool deeper = levels > 1 && (json_escaped(read.text) || json_strings_held(read.text));
  const std::vector<Range> dropped = deeper ? escapes_in(read.text) : std::vector<Range>{};
  if (!read_spans(rules, shapes, read, road, prefilter, dropped, out)) return false;
  // What the strings say is read as every other reading reads a text too (a continued line,
  // printf's escapes, %-escapes, colour codes, a log's level in a string).
  for (const Reading& other : other_readings(read))
    if (!read_spans(rules, shapes, other, road, prefilter, {}, out)) return false;
  return !deeper || json_spans(rules, shapes, read, road, prefilter, levels - 1, out);
}

}  // namespace

// What matches as given, once its continued lines are joined, once its %-escapes are decoded,
// and both, once printf's escapes are read as what they print, and once a log's level before a
// line is gone. A match in another reading stands for the bytes it was read from, so a record
// keeps the words around it. The other readings are made of the paragraphs that hold what they
// change, not of the whole text: a long value with a few escapes is read once more where they
// stand, not once more whole per reading.
std::optional<std::vector<Span>> spans(const Rules& rules, std::string_view text, Road road, const Prefilter* prefilter) {
  const RecordShapes& shapes = record_shapes_once();
  std::vector<Span> spans;
  if (!spans_of(rules, shapes, text, road, prefilter, spans)) return std::nullopt;
  // What a paragraph holds, the whole text holds: a reading the whole text needs none of is not
  // looked for in each paragraph again.
  const bool any_joins = continued(text), any_escapes = escaped(text), any_printed = backslash_escapes(text),
             any_json = json_escaped(text) || json_strings_held(text), any_colours = coloured(text),
             any_prefixed = log_prefixed(text);
  if (!any_joins && !any_escapes && !any_printed && !any_json && !any_colours && !any_prefixed) return spans;
  std::vector<Range> dropped;  // the escapes of the paragraphs read as JSON, in the text's bytes
  std::vector<Span> read;      // what the other readings find, in the text's bytes
  for (const auto& [offset, part_end] : paragraphs(text)) {
    const std::string_view part = text.substr(offset, part_end - offset);
    const bool joins = any_joins && continued(part);
    const bool escapes = any_escapes && escaped(part);
    const bool printed = any_printed && backslash_escapes(part);
    const bool json = any_json && (json_escaped(part) || json_strings_held(part));
    const bool colours = any_colours && coloured(part);
    const bool prefixed = any_prefixed && log_prefixed(part);
    if (!joins && !escapes && !printed && !json && !colours && !prefixed) continue;
    // Where a JSON string's text is read decoded, a span that misreads an escape as given is left
    // to the decoded reading, which finds what it holds.
    const std::vector<Range> part_dropped = json ? escapes_in(part) : std::vector<Range>{};
    const Reading given = as_given(part);
    const std::vector<Reading> readings =
        joins || escapes || printed || colours || prefixed ? other_readings(given) : std::vector<Reading>{};
    std::vector<Span> found;
    for (const Reading& reading : readings) {
      std::vector<Span> in_reading;
      if (!read_spans(rules, shapes, reading, road, prefilter, {}, in_reading)) return std::nullopt;
      // Spans are in the given bytes now: one that misreads an escape there is left to the JSON
      // reading, as one found as given is.
      for (const Span& s : in_reading)
        if (!misread(part_dropped, part, s.start, s.end)) found.push_back(s);
    }
    if (json && !json_spans(rules, shapes, given, road, prefilter, kJsonLevels, found)) return std::nullopt;
    for (Span& s : found) {
      s.start += offset;
      s.end += offset;
      read.push_back(s);
    }
    for (const auto& [start, end] : part_dropped) dropped.emplace_back(offset + start, offset + end);
  }
  std::erase_if(spans, [&](const Span& s) { return misread(dropped, text, s.start, s.end); });
  spans.insert(spans.end(), read.begin(), read.end());
  return spans;
}

std::string replace(std::string_view text, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t start = spans[i].start;
    std::size_t end = spans[i].end;
    for (++i; i < spans.size() && spans[i].start <= end; ++i) end = std::max(end, spans[i].end);
    out.append(text.substr(copied, start - copied));
    out += kWithheld;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}


// What the patterns need: each pattern's atoms (strings, in lower case, that a text holds one of
// wherever the pattern can match; a pattern without them is tried on every text), looked for
// together in one pass. A set of the whole patterns would tell exactly, but its automaton grows
// with every new text it reads (its states are combinations of the patterns' parts), so a text
// unlike those before paid for building much of it; the atoms' automaton is small and soon built.
constexpr int kLeastAtom = 2;
// The atoms' program and its cache: states are made as texts need them and kept.
constexpr std::int64_t kPrefilterMemory = 16 << 20;
// Characters few lines of prose or code hold, each looked for alone where a pattern's matches all
// hold one and nothing longer.
constexpr std::string_view kRareCharacters = "@";
// The least size of a text whose pass stops looking for a string once it is all that is asked.
constexpr std::size_t kClearsKeys = 16 << 10;

struct Prefilter::Impl {
  explicit Impl(const re2::RE2::Options& options) : atoms(options, re2::RE2::UNANCHORED) {}
  re2::FilteredRE2 filter{kLeastAtom};
  re2::RE2::Set atoms;
  std::vector<int> atom_of;  // the atom each of the set's patterns is
  std::vector<std::string> atom_texts;  // the set's patterns, in its order
  bool any_atom = false;
  // Where every atom in the set holds two bytes or more, the atoms by a hash of their first two:
  // a short text is read for them in one loop over its bytes, far cheaper than the set, whose
  // automaton reads a text to its end to tell every atom it holds and makes room for them each
  // time. (The set is then not compiled.)
  static constexpr std::size_t kAtomBuckets = 4096;
  static std::size_t atom_bucket(unsigned char a, unsigned char b) { return (a * 131u + b) & (kAtomBuckets - 1); }
  std::vector<std::uint32_t> atom_bucket_start, atom_bucket_ids;  // by bucket, the set's indices
  bool atoms_by_pairs = false;
  // The atoms (by their index) a text lowered as the atoms are holds, in order.
  std::vector<int> atoms_in(std::string_view lowered) const;
  // Atoms beyond ASCII: a text is lowered in ASCII alone, so they count as found in every text.
  std::vector<int> always;
  // The patterns that hold no atom, in order: every text may match them.
  std::vector<int> unfiltered;
  // What the patterns' tree answered for the atoms found together in recent texts: short texts
  // find the same few again and again, and a note written again with a change most often holds
  // the same; walking the tree allocates room for every node of it each time.
  static constexpr std::size_t kMostRememberedAtoms = 32, kMostRemembered = 512;
  support::Mutex remembered_mutex;
  std::map<std::vector<int>, std::vector<int>> remembered GUARDED_BY(remembered_mutex);

  // Where a long text is searched, each pattern's (rules first, then shapes): the strings every
  // match's leading part holds one of (none: the whole text is searched) and that part's pattern
  // where it is not the whole, compiled at its first use. Worked out from `sources` at the first
  // long text: reading every pattern costs more than building the rest of the pass, and a
  // process that checks only short texts (a hook, a command line) never needs it.
  std::vector<std::string> sources;
  std::vector<re2::RE2::Options> rule_options;  // how each rule's program reads its pattern
  std::vector<std::optional<record_shapes::Shape::Lead>> leads;  // each pattern's name it begins with
  std::once_flag lines_once;
  void read_lines();
  // Each pattern's bytes (one of which every match holds) and its leading part's, read with the
  // rest; until then (in a process that has checked short texts alone) no pattern is left out
  // by them.
  std::vector<pattern_lines::Bytes> bytes, head_bytes;
  std::atomic<bool> lines_read{false};
  struct Lines {
    std::vector<std::size_t> needles;
    std::size_t strings = 0;  // which set of strings (needles or rare characters) it looks for
    // Every match begins with one character and a credential's name whose own strings are the
    // pattern's: it is looked for where runs of a name's characters that hold them begin.
    bool led = false;
    // Where every match holds one of a few characters that few lines hold (`@`): the lines that
    // hold one, found by a search for each.
    std::string rare;
    std::string head;
    std::once_flag once;
    std::unique_ptr<const re2::RE2> program;
  };
  std::vector<std::unique_ptr<Lines>> lines;
  std::size_t sets_of_strings = 0;  // how many sets of strings the patterns' lines look for
  std::vector<std::string> needles;  // every pattern's, each once, in ASCII lower case
  // The needles by their first bytes: a needle of two bytes by that pair, a longer one by a hash
  // of its first three (`key`). One bit a key, set where some needle has it; the ids of the keys
  // set, in the order of their keys, and where each set key's ids start, found by its rank among
  // the set bits (how many come before its word, and before it in its word). A table of every
  // key's start was a few hundred times larger: a daemon, whose other work between two checks
  // pushes the guard's tables out of the processor's caches, paid for it at each key found.
  std::vector<std::uint32_t> key_ids, set_start, rank_before;
  std::vector<std::uint64_t> key_bits;
  // The ids of the needles of a key that is set (`key_bits`), as [first, last).
  std::pair<std::uint32_t, std::uint32_t> ids_of(std::size_t key) const {
    const std::uint64_t below = key_bits[key >> 6] & ((std::uint64_t{1} << (key & 63)) - 1);
    const std::size_t rank = rank_before[key >> 6] + static_cast<std::size_t>(std::popcount(below));
    return {set_start[rank], set_start[rank + 1]};
  }
  // One bit for each pair of bytes some needle begins with: where none does (most places), the
  // keys are not worked out.
  std::vector<std::uint64_t> begins;
  bool pairs = false;  // some needle is of two bytes
  // Each needle that no window is made of and that alone has its key: only whether a text holds
  // it is asked, so its key is looked for no more once it is found.
  std::vector<unsigned char> once;
  // Each of the set's atoms as a needle, where every one is long enough to be one: the pass over
  // a long text then finds the atoms too, and the set is not run over it a second time.
  std::vector<std::uint32_t> atom_needle;
  bool atoms_by_needles = false;
  // The patterns a long text is searched for whole (no strings to make windows of), looked for
  // together in one pass first: few of them match a text, and one pass over it costs about what
  // one search of it does. Nothing where none is, or the set could not be built.
  std::unique_ptr<re2::RE2::Set> whole;
  std::vector<int> whole_of;  // the pattern each of the set's patterns is, in order
  std::size_t by_lines = kByLines;  // the least size of a text searched by lines
  static constexpr std::size_t kKeys = 2 << 16;
  static std::size_t key(unsigned char a, unsigned char b) { return static_cast<std::size_t>(a) << 8 | b; }
  static std::size_t key(unsigned char a, unsigned char b, unsigned char c) {
    return (1 << 16) + (((static_cast<std::size_t>(a) * 251 + b) * 251 + c) & 0xFFFF);
  }
  static std::size_t key(const std::string& needle) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(needle[i]); };
    return needle.size() == 2 ? key(b(0), b(1)) : key(b(0), b(1), b(2));
  }
};

Prefilter::Prefilter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Prefilter::~Prefilter() = default;

namespace {

// Whether a rule's program finds matches where one compiled with `options` would: a pass that
// tells whether it matches must read it alike.
bool reads_alike(const re2::RE2::Options& a, const re2::RE2::Options& b) {
  return a.encoding() == b.encoding() && a.posix_syntax() == b.posix_syntax() && a.literal() == b.literal() &&
         a.never_nl() == b.never_nl() && a.dot_nl() == b.dot_nl() && a.case_sensitive() == b.case_sensitive() &&
         a.perl_classes() == b.perl_classes() && a.word_boundary() == b.word_boundary() && a.one_line() == b.one_line();
}

}  // namespace

void Prefilter::Impl::read_lines() {
  auto add_lines = [&](const std::string& pattern) {
    auto line = std::make_unique<Lines>();
    const pattern_lines::Reach reach = pattern_lines::reach(pattern);
    bytes.push_back(reach.bytes);
    head_bytes.push_back(reach.head_bytes);
    // A string of one character is on too many lines to tell anything.
    if (!reach.needles.empty() &&
        std::all_of(reach.needles.begin(), reach.needles.end(), [](const std::string& n) { return n.size() >= 2; })) {
      for (const std::string& needle : reach.needles) {
        auto at = std::find(needles.begin(), needles.end(), needle);
        if (at == needles.end()) at = needles.insert(needles.end(), needle);
        line->needles.push_back(static_cast<std::size_t>(at - needles.begin()));
      }
      if (reach.head < pattern.size()) line->head = pattern.substr(0, reach.head);
    } else if (!reach.needles.empty() && std::all_of(reach.needles.begin(), reach.needles.end(), [](const std::string& n) {
                 return n.size() == 1 && kRareCharacters.find(n[0]) != std::string_view::npos;
               })) {
      for (const std::string& needle : reach.needles) line->rare += needle;
      if (reach.head < pattern.size()) line->head = pattern.substr(0, reach.head);
    }
    lines.push_back(std::move(line));
  };
  for (const std::string& source : sources) add_lines(source);
  // A pattern that begins with one character and a credential's name is looked for where the
  // runs of a name's characters that hold the name's strings begin: where every match of the
  // name holds one of the strings the pattern's lines are made of.
  for (std::size_t p = 0; p < lines.size(); ++p) {
    if (p >= leads.size() || !leads[p] || lines[p]->needles.empty()) continue;
    const std::string_view name = std::string_view(sources[p]).substr(leads[p]->name_at, leads[p]->name_size);
    std::vector<std::string> of_name = pattern_lines::reach(name).needles;
    std::vector<std::string> of_lines;
    for (std::size_t id : lines[p]->needles) of_lines.push_back(needles[id]);  // each once
    std::sort(of_name.begin(), of_name.end());
    of_name.erase(std::unique(of_name.begin(), of_name.end()), of_name.end());
    std::sort(of_lines.begin(), of_lines.end());
    lines[p]->led = !of_name.empty() && of_name == of_lines;
  }
  // Patterns that look for the same strings share their lines.
  {
    std::map<std::pair<std::vector<std::size_t>, std::string>, std::size_t> sets;
    for (const auto& line : lines) {
      std::vector<std::size_t> ids = line->needles;
      std::sort(ids.begin(), ids.end());
      line->strings = sets.try_emplace({std::move(ids), line->rare}, sets.size()).first->second;
    }
    sets_of_strings = sets.size();
  }
  re2::RE2::Options options(re2::RE2::Quiet);
  options.set_max_mem(kPrefilterMemory);
  auto whole_set = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
  for (std::size_t p = 0; p < lines.size(); ++p) {
    if (!lines[p]->needles.empty() || (p < rule_options.size() && !reads_alike(rule_options[p], options))) continue;
    if (whole_set->Add(sources[p], nullptr) < 0) {
      whole_of.clear();
      break;
    }
    whole_of.push_back(static_cast<int>(p));
  }
  if (!whole_of.empty() && whole_set->Compile()) whole = std::move(whole_set);
  atoms_by_needles = std::all_of(atom_texts.begin(), atom_texts.end(), [](const std::string& a) { return a.size() >= 2; });
  if (atoms_by_needles) {
    for (const std::string& atom : atom_texts) {
      auto at = std::find(needles.begin(), needles.end(), atom);
      if (at == needles.end()) at = needles.insert(needles.end(), atom);
      atom_needle.push_back(static_cast<std::uint32_t>(at - needles.begin()));
    }
  }
  std::vector<std::uint32_t> key_start(kKeys + 1, 0);
  key_bits.assign(kKeys / 64, 0);
  begins.assign((1 << 16) / 64, 0);
  for (const std::string& n : needles) {
    const std::size_t k = key(n);
    ++key_start[k + 1];
    key_bits[k >> 6] |= std::uint64_t{1} << (k & 63);
    const std::size_t b = key(static_cast<unsigned char>(n[0]), static_cast<unsigned char>(n[1]));
    begins[b >> 6] |= std::uint64_t{1} << (b & 63);
    pairs = pairs || n.size() == 2;
  }
  for (std::size_t k = 1; k < key_start.size(); ++k) key_start[k] += key_start[k - 1];
  key_ids.resize(key_start.back());
  std::vector<std::uint32_t> next(key_start.begin(), key_start.end() - 1);
  for (std::size_t i = 0; i < needles.size(); ++i) key_ids[next[key(needles[i])]++] = static_cast<std::uint32_t>(i);
  rank_before.assign(key_bits.size(), 0);
  for (std::size_t w = 0; w < key_bits.size(); ++w) {
    if (w > 0) rank_before[w] = rank_before[w - 1] + static_cast<std::uint32_t>(std::popcount(key_bits[w - 1]));
    for (std::uint64_t bits = key_bits[w]; bits != 0; bits &= bits - 1)
      set_start.push_back(key_start[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))]);
  }
  set_start.push_back(key_start.back());
  std::vector<unsigned char> placed(needles.size(), 0);
  for (const auto& line : lines)
    for (std::size_t id : line->needles) placed[id] = 1;
  once.assign(needles.size(), 0);
  for (std::size_t i = 0; i < needles.size(); ++i) {
    const std::size_t k = key(needles[i]);
    once[i] = placed[i] == 0 && key_start[k + 1] - key_start[k] == 1 ? 1 : 0;
  }
  lines_read.store(true, std::memory_order_release);
}

std::unique_ptr<const Prefilter> Prefilter::build(const Rules& rules, std::size_t by_lines) {
  re2::RE2::Options options(re2::RE2::Quiet);
  auto atom_options = options;
  atom_options.set_literal(true);
  atom_options.set_max_mem(kPrefilterMemory);
  auto impl = std::make_unique<Impl>(atom_options);
  impl->by_lines = by_lines;
  auto add = [&](const std::string& pattern) {
    int id = 0;
    return impl->filter.Add(pattern, options, &id) == re2::RE2::NoError;
  };
  for (const Rule& rule : rules)
    if (!add(rule.pattern->pattern())) return nullptr;
  for (const auto& shape : record_shapes_once().shapes)
    if (!add(shape->filter_text())) return nullptr;
  std::vector<std::string> atoms;
  impl->filter.Compile(&atoms);
  impl->filter.AllPotentials({}, &impl->unfiltered);
  std::sort(impl->unfiltered.begin(), impl->unfiltered.end());
  for (std::size_t a = 0; a < atoms.size(); ++a) {
    const bool ascii = std::all_of(atoms[a].begin(), atoms[a].end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      impl->always.push_back(static_cast<int>(a));
    } else if (impl->atoms.Add(atoms[a], nullptr) < 0) {
      return nullptr;
    } else {
      impl->atom_of.push_back(static_cast<int>(a));
      impl->atom_texts.push_back(atoms[a]);
    }
  }
  for (const Rule& rule : rules) {
    impl->sources.push_back(rule.pattern->pattern());
    impl->rule_options.push_back(rule.pattern->options());
  }
  impl->leads.resize(rules.size());
  for (const auto& shape : record_shapes_once().shapes) {
    impl->sources.push_back(shape->searched_text());
    impl->leads.push_back(shape->lead());
  }
  impl->any_atom = !impl->atom_of.empty();
  const std::vector<std::string>& texts = impl->atom_texts;
  impl->atoms_by_pairs = std::all_of(texts.begin(), texts.end(), [](const std::string& a) { return a.size() >= 2; });
  if (impl->atoms_by_pairs) {
    auto bucket = [](const std::string& a) { return Impl::atom_bucket(static_cast<unsigned char>(a[0]), static_cast<unsigned char>(a[1])); };
    std::vector<std::uint32_t>& start = impl->atom_bucket_start;
    start.assign(Impl::kAtomBuckets + 1, 0);
    for (const std::string& a : texts) ++start[bucket(a) + 1];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    impl->atom_bucket_ids.resize(texts.size());
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < texts.size(); ++i) impl->atom_bucket_ids[next[bucket(texts[i])]++] = static_cast<std::uint32_t>(i);
  }
  if (impl->any_atom && !impl->atoms_by_pairs && !impl->atoms.Compile()) return nullptr;
  return std::unique_ptr<const Prefilter>(new Prefilter(std::move(impl)));
}

std::optional<std::vector<int>> Prefilter::matching(std::string_view text, std::optional<Places>* places) const {
  // The two characters beyond ASCII that a pattern's case-blind letters also take: the Kelvin
  // sign for k, the long s for s. A text that holds one is searched whole.
  const bool folds = text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos;
  if (places != nullptr && text.size() >= impl_->by_lines && !folds) {
    std::call_once(impl_->lines_once, [this] { impl_->read_lines(); });
    // One pass finds the strings windows are made of: at each byte, only the strings that begin
    // with its bytes (by their key) are compared, and few keys are any string's.
    static constexpr auto kLower = [] {
      std::array<unsigned char, 256> lower{};
      for (int c = 0; c < 256; ++c) lower[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      return lower;
    }();
    Places& out = places->emplace();
    out.at.resize(impl_->needles.size());
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // A long text looks for a key no more once what it is asked for is found, in a copy of the
    // keys' bits (a short one would spend on the copy what it saves).
    thread_local std::vector<std::uint64_t> key_bits;
    std::uint64_t* cleared = nullptr;
    if (size >= kClearsKeys) {
      key_bits.assign(impl_->key_bits.begin(), impl_->key_bits.end());
      cleared = key_bits.data();
    }
    const std::uint64_t* const bits = cleared != nullptr ? cleared : impl_->key_bits.data();
    // Called only where some needle has the key: few places.
    auto compare = [&](std::size_t key, std::size_t i) {
      const auto [first, last] = impl_->ids_of(key);
      for (std::uint32_t k = first; k < last; ++k) {
        const std::uint32_t id = impl_->key_ids[k];
        const std::string& needle = impl_->needles[id];
        if (needle.size() > size - i) continue;
        std::size_t j = 0;
        while (j < needle.size() && kLower[t[i + j]] == static_cast<unsigned char>(needle[j])) ++j;
        if (j == needle.size()) {
          out.at[id].push_back(i);
          if (cleared != nullptr && impl_->once[id] != 0) cleared[key >> 6] &= ~(std::uint64_t{1} << (key & 63));
        }
      }
    };
    auto has = [bits](std::size_t key) { return (bits[key >> 6] >> (key & 63) & 1) != 0; };
    const bool pairs = impl_->pairs;
    const std::uint64_t* const begins = impl_->begins.data();
    for (std::size_t i = 0; i + 1 < size; ++i) {
      const unsigned char a = kLower[t[i]], b = kLower[t[i + 1]];
      const std::size_t pair = Impl::key(a, b);
      if ((begins[pair >> 6] >> (pair & 63) & 1) == 0) continue;
      if (pairs && has(pair)) compare(pair, i);
      if (i + 2 < size)
        if (const std::size_t key = Impl::key(a, b, kLower[t[i + 2]]); has(key)) compare(key, i);
    }
    // An atom is in the text where the pass found it (both compare the text lowered alike).
    if (impl_->atoms_by_needles) {
      std::vector<int> found;
      for (std::size_t k = 0; k < impl_->atom_needle.size(); ++k)
        if (!out.at[impl_->atom_needle[k]].empty()) found.push_back(impl_->atom_of[k]);
      return matching_whole(text, potentials(std::move(found)));
    }
  }
  // The text in lower case as the atoms are: ASCII capitals, and the Kelvin sign and the long s
  // where it holds them. (Written by index into room made once: appending byte by byte cost more
  // than the pass.)
  thread_local std::string lowered;
  lowered.resize(text.size());
  std::size_t size = 0;
  if (!folds) {
    // Byte for byte, with no branch: a loop the compiler runs many bytes at a time.
    for (; size < text.size(); ++size) {
      const auto c = static_cast<unsigned char>(text[size]);
      lowered[size] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
    }
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      } else if (c == '\xE2' && text.substr(i, 3) == "\xE2\x84\xAA") {
        c = 'k';
        i += 2;
      } else if (c == '\xC5' && text.substr(i, 2) == "\xC5\xBF") {
        c = 's';
        i += 1;
      }
      lowered[size++] = c;
    }
  }
  lowered.resize(size);
  std::vector<int> found;
  if (impl_->any_atom && impl_->atoms_by_pairs) {
    found = impl_->atoms_in(lowered);
  } else if (impl_->any_atom) {
    re2::RE2::Set::ErrorInfo error{};
    if (!impl_->atoms.Match(re2::StringPiece(lowered.data(), lowered.size()), &found, &error) &&
        error.kind != re2::RE2::Set::kNoError)
      return std::nullopt;
    for (int& f : found) f = impl_->atom_of[static_cast<std::size_t>(f)];
  }
  return potentials(std::move(found));
}

std::vector<int> Prefilter::matching_whole(std::string_view text, std::vector<int> hit) const {
  const std::vector<int>& whole = impl_->whole_of;
  if (!impl_->whole) return hit;
  const auto asked = [&](int p) { return std::binary_search(hit.begin(), hit.end(), p); };
  // One search of the text costs about what the pass does: for one pattern, nothing is saved.
  if (std::count_if(whole.begin(), whole.end(), asked) < 2) return hit;
  std::vector<int> matched;
  re2::RE2::Set::ErrorInfo error{};
  if (!impl_->whole->Match(re2::StringPiece(text.data(), text.size()), &matched, &error)) {
    if (error.kind != re2::RE2::Set::kNoError) return hit;  // out of memory: each is searched
  }
  std::vector<int> absent;
  for (std::size_t k = 0; k < whole.size(); ++k)
    if (std::find(matched.begin(), matched.end(), static_cast<int>(k)) == matched.end()) absent.push_back(whole[k]);
  std::erase_if(hit, [&](int p) { return std::binary_search(absent.begin(), absent.end(), p); });
  return hit;
}

std::vector<int> Prefilter::Impl::atoms_in(std::string_view lowered) const {
  std::vector<int> out;
  const auto* t = reinterpret_cast<const unsigned char*>(lowered.data());
  for (std::size_t i = 0; i + 1 < lowered.size(); ++i) {
    const std::size_t k = atom_bucket(t[i], t[i + 1]);
    for (std::uint32_t j = atom_bucket_start[k]; j < atom_bucket_start[k + 1]; ++j) {
      const std::uint32_t id = atom_bucket_ids[j];
      const std::string& atom = atom_texts[id];
      if (static_cast<unsigned char>(atom[0]) == t[i] && static_cast<unsigned char>(atom[1]) == t[i + 1] &&
          lowered.compare(i, atom.size(), atom) == 0)
        out.push_back(atom_of[id]);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int> Prefilter::potentials(std::vector<int> found) const {
  found.insert(found.end(), impl_->always.begin(), impl_->always.end());
  std::sort(found.begin(), found.end());
  // No atom: the patterns that hold none.
  if (found.empty()) return impl_->unfiltered;
  const bool remembered = found.size() <= Impl::kMostRememberedAtoms;
  if (remembered) {
    support::Lock lock(impl_->remembered_mutex);
    if (const auto it = impl_->remembered.find(found); it != impl_->remembered.end()) return it->second;
  }
  std::vector<int> hit;
  impl_->filter.AllPotentials(found, &hit);
  std::sort(hit.begin(), hit.end());
  if (remembered) {
    support::Lock lock(impl_->remembered_mutex);
    if (impl_->remembered.size() >= Impl::kMostRemembered) impl_->remembered.clear();
    impl_->remembered.emplace(std::move(found), hit);
  }
  return hit;
}

namespace {

// The lines of `text` that hold one of the strings `needles` (by their index in `places`), each
// from the line feed before it, touching ones joined.
std::vector<std::pair<std::size_t, std::size_t>> lines_at(const std::vector<std::size_t>& at, std::string_view text);

// Where the strings `needles` (by their index in `places`) stand, in order.
std::vector<std::size_t> places_of(const std::vector<std::size_t>& needles, const Prefilter::Places& places) {
  std::vector<std::size_t> at;
  for (std::size_t id : needles) at.insert(at.end(), places.at[id].begin(), places.at[id].end());
  std::sort(at.begin(), at.end());
  return at;
}

std::vector<std::pair<std::size_t, std::size_t>> lines_holding(const std::vector<std::size_t>& needles, std::string_view text,
                                                               const Prefilter::Places& places) {
  return lines_at(places_of(needles, places), text);
}

// Where the runs of a name's characters (letters, digits, `_`, `.`, `-`) that hold one of the
// strings `needles` (by their index in `places`) begin, in order. (Each run is read once however
// many strings it holds: the places are taken in order, and a run already read is known.)
std::vector<std::size_t> runs_holding(const std::vector<std::size_t>& needles, std::string_view text,
                                      const Prefilter::Places& places) {
  std::vector<std::size_t> out;
  std::size_t read_to = 0;  // the run that begins at out.back() goes on at least to here
  for (const std::size_t p : places_of(needles, places)) {
    if (!out.empty()) {
      while (read_to < p && ascii::is_name_char(text[read_to])) ++read_to;
      if (read_to >= p) continue;  // in the run already found
    }
    std::size_t start = p;
    while (start > 0 && ascii::is_name_char(text[start - 1])) --start;
    out.push_back(start);
    read_to = p;
  }
  return out;
}

// Where a match of a pattern that begins with one character and a credential's name (one of the
// strings `needles`) can begin, in order: one character before each run of a name's characters
// that holds one of them (a byte, or where the character before is beyond ASCII each of the four
// bytes before, which its bytes are among), and the text's start.
std::vector<std::size_t> starts_before(const std::vector<std::size_t>& needles, std::string_view text,
                                       const Prefilter::Places& places) {
  std::vector<std::size_t> out;
  for (const std::size_t run : runs_holding(needles, text, places)) {
    if (run == 0) {
      out.push_back(0);
    } else if (static_cast<unsigned char>(text[run - 1]) < 0x80) {
      out.push_back(run - 1);
    } else {
      for (std::size_t back = std::min<std::size_t>(4, run); back >= 1; --back) out.push_back(run - back);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The lines of `text` that hold one of the characters `chars`.
std::vector<std::pair<std::size_t, std::size_t>> lines_holding(std::string_view chars, std::string_view text) {
  std::vector<std::size_t> at;
  for (const char c : chars)
    for (std::size_t i = text.find(c); i != std::string_view::npos; i = text.find(c, i + 1)) at.push_back(i);
  std::sort(at.begin(), at.end());
  return lines_at(at, text);
}

// The lines that hold the places `at` (in order).
std::vector<std::pair<std::size_t, std::size_t>> lines_at(const std::vector<std::size_t>& at, std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t p : at) {
    if (!out.empty() && p < out.back().second) continue;
    // The line that holds it, from the line feed before it (a match may begin there).
    const std::size_t before = p == 0 ? std::string_view::npos : text.rfind('\n', p - 1);
    const std::size_t start = before == std::string_view::npos ? 0 : before;
    const std::size_t newline = text.find('\n', p);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    if (!out.empty() && start <= out.back().second) {
      out.back().second = end;
    } else {
      out.emplace_back(start, end);
    }
  }
  return out;
}

}  // namespace

std::optional<Prefilter::Windows> Prefilter::windows(int pattern, std::string_view text, Places& places) const {
  std::call_once(impl_->lines_once, [this] { impl_->read_lines(); });
  Impl::Lines& lines = *impl_->lines[static_cast<std::size_t>(pattern)];
  if (lines.needles.empty() && lines.rare.empty()) return std::nullopt;
  Windows out;
  if (!lines.head.empty()) {
    std::call_once(lines.once, [&] {
      re2::RE2::Options options(re2::RE2::Quiet);
      options.set_max_mem(64 << 20);
      lines.program = std::make_unique<const re2::RE2>(lines.head, options);
    });
    if (!lines.program->ok()) return std::nullopt;
    out.head = lines.program.get();
  }
  places.of_strings.resize(impl_->sets_of_strings);
  Places::Lines& found = places.of_strings[lines.strings];
  if (!found.found) {
    found.lines = lines.rare.empty() ? lines_holding(lines.needles, text, places) : lines_holding(lines.rare, text);
    found.found = true;
  }
  if (lines.led) {
    if (!found.led) {
      found.starts = starts_before(lines.needles, text, places);
      found.led = true;
    }
    out.starts = &found.starts;
  }
  const pattern_lines::Bytes& needed = impl_->head_bytes[static_cast<std::size_t>(pattern)];
  if (needed.none()) {
    out.lines = found.lines;
    return out;
  }
  // A window that holds none of the bytes every match of the leading part holds cannot hold one
  // (a long one is kept: reading it for them would cost what the search does).
  if (!found.read) {
    found.held.reserve(found.lines.size());
    for (const auto& [start, end] : found.lines)
      found.held.push_back(end - start <= kMostLineRead ? bytes_of(text.substr(start, end - start)) : ~pattern_lines::Bytes());
    found.read = true;
  }
  for (std::size_t w = 0; w < found.lines.size(); ++w)
    if ((found.held[w] & needed).any()) out.lines.push_back(found.lines[w]);
  return out;
}

bool Prefilter::may_match(int pattern, const pattern_lines::Bytes& held) const {
  if (!impl_->lines_read.load(std::memory_order_acquire)) return true;
  const pattern_lines::Bytes& needed = impl_->bytes[static_cast<std::size_t>(pattern)];
  return needed.none() || (needed & held).any();
}

bool Prefilter::unfiltered(int pattern) const {
  return std::binary_search(impl_->unfiltered.begin(), impl_->unfiltered.end(), pattern);
}

void each_rule_match(const Rule& rule, std::string_view text, const std::function<bool(std::size_t, std::size_t)>& found) {
  each_match(rule, text, found, found);
}

}  // namespace lorimet::guard::recognizer
