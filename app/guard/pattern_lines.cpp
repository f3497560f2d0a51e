#include "app/guard/pattern_lines.hpp"

#include <algorithm>
#include <bitset>
#include <optional>
#include <tuple>
#include <utility>

#include "app/guard/ascii.hpp"

namespace lorimet::guard::pattern_lines {
namespace {

using Strings = std::vector<std::string>;
// Sets of strings kept while they are this small (a pattern's case classes multiply them).
constexpr std::size_t kMostStrings = 16;

// What is known of what a part of a pattern matches.
struct Info {
  bool nullable = true;  // it may match the empty string
  bool nonempty = false; // it may match a string of one character or more
  bool nl_first = false; // it may take a line feed as its first character
  bool nl_later = false; // it may take a line feed after its first character
  std::optional<Strings> exact = Strings{""};  // every string it matches, lowered, where few
  std::optional<Strings> held;                 // every match holds one of these, lowered
  // Every match begins (ends) with one of these, lowered: what a literal before (after) it joins.
  std::optional<Strings> prefix = Strings{""}, suffix = Strings{""};
  // Every match holds one of these bytes (ASCII, none a letter, so case and the characters
  // beyond ASCII that a case-blind letter takes never matter); none: nothing is known.
  Bytes bytes;

  Info() = default;
  // With nothing known of its strings yet, for one whose strings are worked out next (the empty
  // string's sets, made and dropped for every part of a long pattern, cost most of reading it).
  struct Unknown {};
  explicit Info(Unknown) : exact(), prefix(), suffix() {}
};

// How often a text holds a byte, roughly: a set of rarer bytes tells more.
int weight(const Bytes& bytes) {
  int out = 0;
  for (int c = 0; c < 128; ++c)
    if (bytes.test(static_cast<std::size_t>(c))) out += c == ' ' || c == '\n' ? 64 : ascii::is_digit(static_cast<char>(c)) || c == '.' || c == ',' ? 4 : 1;
  return out;
}

// The better of two sets of bytes a match holds one of: the rarer.
const Bytes& rarer(const Bytes& a, const Bytes& b) {
  if (a.none()) return b;
  if (b.none()) return a;
  return weight(b) < weight(a) ? b : a;
}

// Each of `a` joined to each of `b`, where both are known and few.
std::optional<Strings> product(const std::optional<Strings>& a, const std::optional<Strings>& b) {
  if (!a || !b || a->size() * b->size() > kMostStrings) return std::nullopt;
  Strings out;
  for (const std::string& x : *a)
    for (const std::string& y : *b) {
      std::string xy = x + y;
      if (std::find(out.begin(), out.end(), xy) == out.end()) out.push_back(std::move(xy));
    }
  return out;
}

// The better of two sets a match holds one of: longer strings first (up to eight characters,
// which few lines hold), then fewer, then longer still.
const std::optional<Strings>& better(const std::optional<Strings>& a, const std::optional<Strings>& b) {
  if (!a) return b;
  if (!b) return a;
  auto score = [](const Strings& s) {
    std::size_t least = SIZE_MAX;
    for (const std::string& x : s) least = std::min(least, x.size());
    return std::tuple<std::size_t, std::ptrdiff_t, std::size_t>(std::min<std::size_t>(least, 8),
                                                                   -static_cast<std::ptrdiff_t>(s.size()), least);
  };
  return score(*b) > score(*a) ? b : a;
}

// What a set of exact strings tells as strings a match holds: themselves, where none is empty.
std::optional<Strings> held_of(const std::optional<Strings>& exact) {
  if (!exact || exact->empty() || std::any_of(exact->begin(), exact->end(), [](const std::string& s) { return s.empty(); }))
    return std::nullopt;
  return exact;
}

void unite(Strings& into, const Strings& more) {
  for (const std::string& s : more)
    if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(s);
}

// (`a` is taken whole: what it knows of its first strings passes on, most often, unchanged.)
Info concat(Info a, const Info& b) {
  Info out(Info::Unknown{});
  out.nullable = a.nullable && b.nullable;
  out.nonempty = a.nonempty || b.nonempty;
  out.nl_first = a.nl_first || (a.nullable && b.nl_first);
  out.nl_later = a.nl_later || b.nl_later || (a.nonempty && b.nl_first);
  out.exact = product(a.exact, b.exact);
  out.prefix = a.exact ? (b.prefix ? product(a.exact, b.prefix) : std::move(a.exact)) : std::move(a.prefix);
  out.suffix = b.exact ? (a.suffix ? product(a.suffix, b.exact) : b.exact) : b.suffix;
  out.held = better(better(better(a.held, b.held), held_of(out.exact)), held_of(product(a.suffix, b.prefix)));
  out.bytes = rarer(a.bytes, b.bytes);
  return out;
}

Info alternate(Info a, const Info& b) {
  Info out(Info::Unknown{});
  out.nullable = a.nullable || b.nullable;
  out.nonempty = a.nonempty || b.nonempty;
  out.nl_first = a.nl_first || b.nl_first;
  out.nl_later = a.nl_later || b.nl_later;
  out.exact.reset();
  if (a.exact && b.exact && a.exact->size() + b.exact->size() <= kMostStrings) {
    out.exact = std::move(a.exact);
    unite(*out.exact, *b.exact);
  }
  auto both = [](std::optional<Strings>& x, const std::optional<Strings>& y) -> std::optional<Strings> {
    if (!x || !y) return std::nullopt;
    unite(*x, *y);
    return std::move(x);
  };
  out.held = both(a.held, b.held);
  out.prefix = both(a.prefix, b.prefix);
  out.suffix = both(a.suffix, b.suffix);
  out.held = better(out.held, held_of(out.exact));
  if (a.bytes.any() && b.bytes.any()) out.bytes = a.bytes | b.bytes;
  return out;
}

Info repeat(const Info& x, int least, int most) {  // most < 0: no bound
  Info out(Info::Unknown{});
  out.nullable = least == 0 || x.nullable;
  out.nonempty = x.nonempty && most != 0;
  out.nl_first = x.nl_first && most != 0;
  out.nl_later = most != 0 && (x.nl_later || (most != 1 && x.nonempty && x.nl_first));
  out.exact.reset();
  if (least == 1 && most == 1) out.exact = x.exact;
  if (least == 0 && most == 1 && x.exact) {
    out.exact = x.exact;
    unite(*out.exact, {""});
  }
  if (least >= 1) {
    out.held = better(x.held, held_of(x.exact));
    out.bytes = x.bytes;
    out.prefix = x.prefix;
    out.suffix = x.suffix;
  } else {
    out.prefix = out.suffix = Strings{""};
  }
  return out;
}

Bytes bytes_where(bool (*which)(char)) {
  Bytes out;
  for (int c = 0; c < 128; ++c) out.set(static_cast<std::size_t>(c), which(static_cast<char>(c)));
  return out;
}
const Bytes kLetters = bytes_where(ascii::is_letter), kCapitals = bytes_where(ascii::is_upper);

// One character of a set of characters: bytes below 0x80 by their bits, the rest as one flag.
struct CharClass {
  std::bitset<128> ascii;
  bool beyond = false;  // it takes a character beyond ASCII

  Info info() const {
    Info out(Info::Unknown{});
    out.nullable = false;
    out.nonempty = true;
    out.nl_first = ascii.test('\n');
    // Capitals moved to their lower case letters, which stand 32 places on.
    const std::bitset<128> lowered = (ascii & ~kCapitals) | (ascii & kCapitals) << 32;
    if (beyond || lowered.count() > 4) {
      out.exact.reset();
      out.prefix.reset();
      out.suffix.reset();
    } else {
      Strings each;
      for (int c = 0; c < 128; ++c)
        if (lowered.test(static_cast<std::size_t>(c))) each.emplace_back(1, static_cast<char>(c));
      out.held = held_of(each);
      out.exact = out.prefix = each;
      out.suffix = std::move(each);
    }
    if (!beyond && (ascii & kLetters).none()) out.bytes = ascii;
    return out;
  }
};

class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}

  // The whole pattern; nothing where it holds what this reader does not take.
  std::optional<Info> whole() {
    std::optional<Info> out = alternation(Flags{});
    if (!out || at_ != p_.size()) return std::nullopt;
    return out;
  }

  // What each leading run of the pattern's top-level items matches: the end of the run in the
  // pattern and what is known of it; none where the pattern is an alternation at its top.
  const std::vector<std::pair<std::size_t, Info>>& leading() const { return leading_; }

 private:
  struct Flags {
    bool fold = false;    // (?i)
    bool dot_nl = false;  // (?s)
  };

  std::optional<Info> alternation(Flags flags) {
    std::optional<Info> out = concatenation(flags);
    while (out && at_ < p_.size() && p_[at_] == '|') {
      if (depth_ == 0) leading_.clear(), alternated_ = true;
      ++at_;
      const std::optional<Info> next = concatenation(flags);
      if (!next) return std::nullopt;
      out = alternate(std::move(*out), *next);
    }
    return out;
  }

  std::optional<Info> concatenation(Flags& flags) {
    Info out;
    while (at_ < p_.size() && p_[at_] != '|' && p_[at_] != ')') {
      // A flag group that sets flags for the rest of the group: `(?i)`.
      std::optional<Info> item = atom(flags);
      if (!item) return std::nullopt;
      if (!quantified(*item)) return std::nullopt;
      out = concat(std::move(out), *item);
      if (depth_ == 0 && !alternated_) leading_.emplace_back(at_, out);
    }
    return out;
  }

  // Applies the quantifiers that follow an atom; false on a malformed one.
  bool quantified(Info& item) {
    while (at_ < p_.size()) {
      const char c = p_[at_];
      int least = 0, most = -1;
      if (c == '*') {
        ++at_;
      } else if (c == '+') {
        least = 1;
        ++at_;
      } else if (c == '?') {
        most = 1;
        ++at_;
      } else if (c == '{' && counted(least, most)) {
      } else {
        return true;
      }
      if (at_ < p_.size() && p_[at_] == '?') ++at_;  // lazy
      item = repeat(item, least, most);
    }
    return true;
  }

  // `{n}`, `{n,}`, `{n,m}` at at_: read where it is one (else `{` is a literal).
  bool counted(int& least, int& most) {
    std::size_t k = at_ + 1;
    auto number = [&](int& n) {
      const std::size_t from = k;
      n = 0;
      while (k < p_.size() && ascii::is_digit(p_[k]) && k - from < 4) n = n * 10 + (p_[k++] - '0');
      return k > from;
    };
    if (!number(least)) return false;
    most = least;
    if (k < p_.size() && p_[k] == ',') {
      ++k;
      most = -1;
      if (k < p_.size() && ascii::is_digit(p_[k]) && !number(most)) return false;
    }
    if (k >= p_.size() || p_[k] != '}') return false;
    at_ = k + 1;
    return true;
  }

  static Info assertion() { return Info{}; }

  static Info literal(char c, Flags flags) {
    CharClass cc;
    add(cc, c, flags);
    return cc.info();
  }

  static void add(CharClass& cc, char c, Flags flags) {
    cc.ascii.set(static_cast<unsigned char>(c));
    if (flags.fold && ascii::is_letter(c)) {
      cc.ascii.set(static_cast<unsigned char>(ascii::lower(c)));
      cc.ascii.set(static_cast<unsigned char>(ascii::is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c));
      // (Case-blind k and s also take the Kelvin sign and the long s: read as the ASCII letters
      // here, so a text that holds either is searched whole.)
    }
  }

  // A class escape's characters (`\d`, `\s`, `\w` and their negations); false for another.
  static bool shorthand(char e, CharClass& cc) {
    CharClass set;
    switch (ascii::lower(e)) {
      case 'd':
        for (char c = '0'; c <= '9'; ++c) set.ascii.set(static_cast<unsigned char>(c));
        break;
      case 's':
        for (char c : std::string_view("\t\n\f\r ")) set.ascii.set(static_cast<unsigned char>(c));
        break;
      case 'w':
        for (int c = 0; c < 128; ++c)
          if (ascii::is_alnum(static_cast<char>(c)) || c == '_') set.ascii.set(static_cast<std::size_t>(c));
        break;
      default:
        return false;
    }
    if (ascii::is_upper(e)) {
      set.ascii.flip();
      set.beyond = true;
    }
    cc.ascii |= set.ascii;
    cc.beyond = cc.beyond || set.beyond;
    return true;
  }

  // The character an escape spells (`\t`, `\x0B`, `\.`), at at_ after the backslash; nothing
  // for one that is no single character.
  std::optional<char> escaped_char() {
    if (at_ >= p_.size()) return std::nullopt;
    const char e = p_[at_];
    switch (e) {
      case 't': ++at_; return '\t';
      case 'n': ++at_; return '\n';
      case 'r': ++at_; return '\r';
      case 'f': ++at_; return '\f';
      case 'v': ++at_; return '\v';
      case 'a': ++at_; return '\a';
      case 'x': {
        int v = 0;
        for (std::size_t k = at_ + 1; k < at_ + 3; ++k) {
          if (k >= p_.size() || !ascii::is_hex(p_[k])) return std::nullopt;
          v = v * 16 + (ascii::is_digit(p_[k]) ? p_[k] - '0' : ascii::lower(p_[k]) - 'a' + 10);
        }
        if (v >= 0x80) return std::nullopt;
        at_ += 3;
        return static_cast<char>(v);
      }
      default:
        // Punctuation stands for itself.
        if (static_cast<unsigned char>(e) < 0x80 && !ascii::is_alnum(e)) {
          ++at_;
          return e;
        }
        return std::nullopt;
    }
  }

  // One character of a class at at_: itself, or what an escape spells; nothing for one beyond
  // ASCII or an escape that spells none.
  std::optional<char> class_char() {
    const char c = p_[at_];
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    ++at_;
    return c == '\\' ? escaped_char() : std::optional<char>(c);
  }

  std::optional<Info> bracket(Flags flags) {
    CharClass cc;
    bool negated = false;
    if (at_ < p_.size() && p_[at_] == '^') {
      negated = true;
      ++at_;
    }
    bool first = true;
    while (at_ < p_.size() && (p_[at_] != ']' || first)) {
      first = false;
      if (p_[at_] == '[' && at_ + 1 < p_.size() && p_[at_ + 1] == ':') return std::nullopt;
      if (p_[at_] == '\\' && at_ + 1 < p_.size() && shorthand(p_[at_ + 1], cc)) {
        at_ += 2;
        continue;
      }
      const std::optional<char> low = class_char();
      if (!low) return std::nullopt;
      char high = *low;
      if (at_ + 1 < p_.size() && p_[at_] == '-' && p_[at_ + 1] != ']') {
        ++at_;
        const std::optional<char> h = class_char();
        if (!h || *h < *low) return std::nullopt;
        high = *h;
      }
      for (int k = *low; k <= high; ++k) add(cc, static_cast<char>(k), flags);
    }
    if (at_ >= p_.size()) return std::nullopt;
    ++at_;  // ]
    if (negated) {
      // A negated class takes every character it does not list, the line feed too.
      cc.ascii.flip();
      cc.beyond = true;
    }
    return cc.info();
  }

  std::optional<Info> group(Flags& outer) {
    // At at_ after `(`.
    Flags inner = outer;
    if (at_ < p_.size() && p_[at_] == '?') {
      ++at_;
      if (at_ < p_.size() && p_[at_] == 'P') {
        // (?P<name>...)
        const std::size_t close = p_.find('>', at_);
        if (close == std::string_view::npos || at_ + 1 >= p_.size() || p_[at_ + 1] != '<') return std::nullopt;
        at_ = close + 1;
      } else {
        bool on = true;
        Flags set = outer;
        for (; at_ < p_.size() && p_[at_] != ':' && p_[at_] != ')'; ++at_) {
          switch (p_[at_]) {
            case '-': on = false; break;
            case 'i': set.fold = on; break;
            case 's': set.dot_nl = on; break;
            case 'm':
            case 'U':
              break;
            default:
              return std::nullopt;
          }
        }
        if (at_ >= p_.size()) return std::nullopt;
        if (p_[at_] == ')') {
          // Flags for the rest of the enclosing group.
          ++at_;
          outer = set;
          return Info{};
        }
        ++at_;  // :
        inner = set;
      }
    }
    ++depth_;
    std::optional<Info> out = alternation(inner);
    --depth_;
    if (!out || at_ >= p_.size() || p_[at_] != ')') return std::nullopt;
    ++at_;
    return out;
  }

  std::optional<Info> atom(Flags& flags) {
    const char c = p_[at_++];
    switch (c) {
      case '(':
        return group(flags);
      case '[':
        return bracket(flags);
      case '^':
      case '$':
        return assertion();
      case '.': {
        CharClass cc;
        cc.ascii.set();
        cc.ascii.set('\n', flags.dot_nl);
        cc.beyond = true;
        return cc.info();
      }
      case '*':
      case '+':
      case '?':
        return std::nullopt;
      case '\\': {
        if (at_ >= p_.size()) return std::nullopt;
        const char e = p_[at_];
        if (e == 'b' || e == 'B' || e == 'A' || e == 'z') {
          ++at_;
          return assertion();
        }
        CharClass cc;
        if (shorthand(e, cc)) {
          ++at_;
          return cc.info();
        }
        const std::optional<char> ch = escaped_char();
        if (!ch) return std::nullopt;
        return literal(*ch, flags);
      }
      default:
        break;
    }
    if (static_cast<unsigned char>(c) < 0x80) return literal(c, flags);
    // A character beyond ASCII: its bytes, as a text lowered in ASCII holds them; case-blind it
    // may be another.
    std::size_t end = at_;
    while (end < p_.size() && (static_cast<unsigned char>(p_[end]) & 0xC0) == 0x80) ++end;
    Info out;
    out.nullable = false;
    out.nonempty = true;
    out.exact.reset();
    out.prefix.reset();
    out.suffix.reset();
    if (!flags.fold) {
      out.exact = out.prefix = out.suffix = Strings{std::string(p_.substr(at_ - 1, end - at_ + 1))};
      out.held = out.exact;
    }
    at_ = end;
    return out;
  }

  std::string_view p_;
  std::size_t at_ = 0;
  int depth_ = 0;
  bool alternated_ = false;
  std::vector<std::pair<std::size_t, Info>> leading_;
};

}  // namespace

Reach reach(std::string_view pattern) {
  Reach out;
  Reader reader(pattern);
  const std::optional<Info> info = reader.whole();
  if (!info) return out;
  // The longest leading run whose matches stand on one line: the whole pattern where it is one.
  const Info* head = nullptr;
  if (!info->nl_later) {
    out.head = pattern.size();
    head = &*info;
  } else {
    for (const auto& [end, run] : reader.leading())
      if (!run.nl_later) {
        out.head = end;
        head = &run;
      }
  }
  // A set that holds a blank or a line feed is on nearly every line: it tells nothing.
  auto telling = [](const Bytes& bytes) { return bytes.test(' ') || bytes.test('\n') ? Bytes{} : bytes; };
  out.bytes = telling(info->bytes);
  if (head == nullptr) return out;
  out.head_bytes = telling(head->bytes);
  const std::optional<Strings> held = better(head->held, held_of(head->exact));
  if (held && std::none_of(held->begin(), held->end(), [](const std::string& s) { return s.find('\n') != std::string::npos; }))
    out.needles = *held;
  return out;
}

}  // namespace lorimet::guard::pattern_lines
