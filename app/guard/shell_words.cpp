#include "app/guard/shell_words.hpp"

#include <algorithm>
#include <unordered_map>

#include "app/guard/ascii.hpp"
#include "app/guard/secrets.hpp"

namespace lorimet::guard::shell_words {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

class Splitter {
 public:
  Splitter(std::string_view text, Split& out) : t_(text), out_(out), ranges_(out.ranges) {
    out_.values.clear();
    out_.words.clear();
    out_.commands.clear();
    out_.comments.clear();
    ranges_.clear();
    // A word's value is never longer than the bytes it was read from: the buffer holds every
    // value without moving, so the values can point into it as they are made.
    out_.values.reserve(text.size());
    out_.words.reserve(text.size() / 6 + 4);
  }

  void run() {
    while (i_ < t_.size()) step();
    end_command(false);
    for (std::size_t c = 0; c < out_.commands.size(); ++c)
      out_.commands[c].words = std::span<const Word>(out_.words).subspan(ranges_[c].first, ranges_[c].second);
  }

 private:
  struct HereDocument {
    std::string delimiter;
    bool strip_tabs = false;
    // Set: the `<<` may be code's shift or append operator (`1 << iota`, `passwords << pass`):
    // its word is neither quoted nor in capitals as a document's delimiter is (`EOF`, `SQL`), so
    // it begins a document only where the delimiter's line stands after it.
    bool may_be_operator = false;
    std::size_t command = 0;  // its index in the commands once its command is ended
    bool placed = false;
  };

  void step() {
    const char c = t_[i_];
    // A run of characters none of the cases below treats apart is the word's as it stands.
    if (!special(c)) {
      std::size_t end = i_ + 1;
      while (end < t_.size() && !special(t_[end])) ++end;
      append_bytes(end - i_);
      return;
    }
    if (c == '[' && t_.compare(i_, secrets::kWithheld.size(), secrets::kWithheld) == 0) {
      // The marker is one word however many blanks it holds.
      append(secrets::kWithheld, secrets::kWithheld.size());
      return;
    }
    if (c == '\\') {
      if (t_.compare(i_, 2, "\\\n") == 0) {
        if (in_word_) cook();
        i_ += 2;  // a continued line
      } else if (t_.compare(i_, 3, "\\\r\n") == 0) {
        if (in_word_) cook();
        i_ += 3;
      } else if (i_ + 1 < t_.size()) {
        append(t_.substr(i_ + 1, 1), 2);
      } else {
        append("\\", 1);
      }
      return;
    }
    if (c == '\'' && single_quotes_close_) {
      const std::size_t close = t_.find('\'', i_ + 1);
      if (close == std::string_view::npos) {
        single_quotes_close_ = false;
      } else {
        begin_word();
        word_.quoted = true;
        append(t_.substr(i_ + 1, close - i_ - 1), close + 1 - i_);
        return;
      }
    }
    if (c == '"' && double_quotes_close_) {
      std::size_t close = i_ + 1;
      while (close < t_.size() && t_[close] != '"') close += t_[close] == '\\' ? 2 : 1;
      if (close >= t_.size()) {
        double_quotes_close_ = false;
      } else {
        begin_word();
        cook();
        word_.quoted = true;
        // The bytes between backslashes are the value's as they stand, appended a run at a time.
        const std::string_view inside(t_.data(), close);
        for (std::size_t k = i_ + 1; k < close;) {
          const std::size_t backslash = std::min(inside.find('\\', k), close);
          out_.values.append(inside.substr(k, backslash - k));
          if (backslash == close) break;
          if (backslash + 1 < close && std::string_view("\"\\$`\n").find(t_[backslash + 1]) != std::string_view::npos) {
            if (t_[backslash + 1] != '\n') out_.values += t_[backslash + 1];
            k = backslash + 2;
          } else {
            out_.values += '\\';
            k = backslash + 1;
          }
        }
        append({}, close + 1 - i_);
        return;
      }
    }
    if (c == '$' && i_ + 1 < t_.size() && t_[i_ + 1] == '(') {
      // A command's output in a word: kept in the word as written, to its closing parenthesis
      // or the end of the line.
      std::size_t depth = 0, k = i_;
      for (; k < t_.size() && t_[k] != '\n'; ++k) {
        if (t_[k] == '(') ++depth;
        if (t_[k] == ')' && --depth == 0) {
          ++k;
          break;
        }
      }
      append_bytes(k - i_);
      return;
    }
    if (c == '#' && !in_word_) {
      // (A comment a note writes has a blank after its mark: `#define X`, `#include`, `#!/bin/sh`
      // and `#123` are no sentence.)
      const std::size_t start = i_ + 1;
      const bool spoken = start < t_.size() && (t_[start] == ' ' || t_[start] == '\t');
      while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      if (spoken && i_ > start + 1) out_.comments.emplace_back(start + 1, i_);
      return;
    }
    if (blank(c)) {
      end_word();
      while (++i_ < t_.size() && blank(t_[i_])) {
      }
      return;
    }
    if (c == '\n') {
      end_command(false);
      // A redirection that names no file before its line ends takes none from the next line
      // (`<zoza>` then a line of settings, as markup begins).
      if (next_ == Next::Redirect || next_ == Next::HereString) next_ = Next::Word;
      ++i_;
      read_here_documents();
      return;
    }
    // (A `&` a blank stands before and a letter or a digit right after begins a word, and one
    // between a word's letters or digits joins them: no command is sent to the background so,
    // but a sentence or a file gives a password so: `tried password &Lunar1994`,
    // `dave:basil&bridge691`.)
    const bool in_a_word = c == '&' && i_ + 1 < t_.size() && ascii::is_alnum(t_[i_ + 1]) &&
                           (in_word_ ? i_ > 0 && ascii::is_alnum(t_[i_ - 1]) : i_ == 0 || blank(t_[i_ - 1]));
    if ((c == ';' || c == '&') && !in_a_word) {
      if (c == '&' && t_.compare(i_, 2, "&>") == 0) {
        redirection();
        return;
      }
      end_command(false);
      i_ += (i_ + 1 < t_.size() && t_[i_ + 1] == c) ? 2 : 1;
      return;
    }
    if (c == '|') {
      const bool either = t_.compare(i_, 2, "||") == 0;
      end_command(!either);
      i_ += (either || t_.compare(i_, 2, "|&") == 0) ? 2 : 1;
      return;
    }
    if (c == '(' && next_ == Next::Redirect && reads_) {
      // A process substitution, `<(...)` or `< <(...)`: what the commands inside print, the
      // command around them reads.
      next_ = Next::Word;
      // The command around it is ended here, to go on after the parenthesis; it is the one fed.
      const std::size_t before = out_.commands.size();
      end_command(true);
      substitutions_.push_back(out_.commands.size() > before ? before : feeds_of_open());
      ++i_;
      return;
    }
    if (c == '(' || c == ')' || c == '`') {
      end_command(true);
      if (c == '(') substitutions_.push_back(kNone);
      if (c == ')' && !substitutions_.empty()) substitutions_.pop_back();
      ++i_;
      return;
    }
    if (c == '<' || c == '>') {
      redirection();
      return;
    }
    // A special character that begins nothing here (`$` alone, `#` inside a word, `[`, a quote
    // that closes nowhere) is the word's, with the run after it.
    std::size_t end = i_ + 1;
    while (end < t_.size() && !special(t_[end])) ++end;
    append_bytes(end - i_);
  }

  static bool special(char c) {
    static constexpr ascii::CharSet kSpecial("[\\'\"$# \t\r\v\f\n;&|()`<>");
    return kSpecial.contains(c);
  }

  void redirection() {
    // A word of digits right before is the descriptor redirected (`2>`), not a word.
    const std::string_view value = current_value();
    if (in_word_ && !word_.quoted && !value.empty() &&
        std::all_of(value.begin(), value.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      in_word_ = false;
      word_ = {};
      out_.values.resize(value_start_);
    } else {
      end_word();
    }
    if (t_.compare(i_, 3, "<<<") == 0) {
      i_ += 3;
      next_ = Next::HereString;
      return;
    }
    if (t_.compare(i_, 2, "<<") == 0) {
      i_ += 2;
      strip_tabs_ = i_ < t_.size() && t_[i_] == '-';
      if (strip_tabs_) ++i_;
      next_ = Next::Delimiter;
      return;
    }
    reads_ = t_[i_] == '<';
    ++i_;
    while (i_ < t_.size() && (t_[i_] == '>' || t_[i_] == '&' || t_[i_] == '|')) ++i_;
    next_ = Next::Redirect;
  }

  void begin_word() {
    if (in_word_) return;
    in_word_ = true;
    as_read_ = true;
    word_.start = i_;
    value_start_ = out_.values.size();
  }

  // A word whose value is so far the bytes it was read from is not copied: its value is those
  // bytes of the text. Copied into the buffer once something else joins it.
  void cook() {
    if (!as_read_) return;
    out_.values += t_.substr(word_.start, i_ - word_.start);
    as_read_ = false;
  }

  std::string_view current_value() const {
    if (!in_word_) return {};
    if (as_read_) return t_.substr(word_.start, word_.end - word_.start);
    return std::string_view(out_.values).substr(value_start_);
  }

  // Adds `value` to the word and moves past the `consumed` bytes it was read from.
  void append(std::string_view value, std::size_t consumed) {
    begin_word();
    cook();
    out_.values += value;
    i_ += consumed;
    word_.end = i_;
  }

  // Adds the next `consumed` bytes to the word as they stand.
  void append_bytes(std::size_t consumed) {
    begin_word();
    if (!as_read_) out_.values += t_.substr(i_, consumed);
    i_ += consumed;
    word_.end = i_;
  }

  void end_word() {
    if (!in_word_) return;
    word_.value = current_value();
    in_word_ = false;
    if (next_ == Next::Delimiter) {
      const std::string_view d = word_.value;
      const bool capitals = !d.empty() && ascii::is_upper(d.front()) &&
                            std::all_of(d.begin(), d.end(), [](char c) { return ascii::is_upper(c) || ascii::is_digit(c) || c == '_'; });
      here_documents_.push_back(HereDocument{std::string(d), strip_tabs_, !word_.quoted && !capitals});
    } else {
      word_.redirect = next_ == Next::Redirect;
      word_.here_string = next_ == Next::HereString;
      out_.words.push_back(word_);
    }
    next_ = Next::Word;
    word_ = {};
  }

  void end_command(bool same_pipeline) {
    end_word();
    const bool documents = std::any_of(here_documents_.begin(), here_documents_.end(),
                                       [](const HereDocument& d) { return !d.placed; });
    const std::size_t count = out_.words.size() - command_first_;
    if (count > 0 || documents) {
      for (HereDocument& d : here_documents_) {
        if (d.placed) continue;
        d.command = out_.commands.size();
        d.placed = true;
      }
      Command command;
      command.pipeline = pipeline_;
      command.feeds = feeds_of_open();
      out_.commands.push_back(std::move(command));
      ranges_.emplace_back(command_first_, count);
    }
    command_first_ = out_.words.size();
    if (!same_pipeline) ++pipeline_;
  }

  // The bodies of the here-documents begun on the line just ended: each to the line that is its
  // delimiter, or to the end of the text.
  void read_here_documents() {
    for (const HereDocument& d : here_documents_) {
      if (d.may_be_operator && !line_after(d.delimiter, i_)) continue;
      const std::size_t body = i_;
      while (true) {
        const std::size_t line_end = std::min(t_.find('\n', i_), t_.size());
        std::string_view line = t_.substr(i_, line_end - i_);
        if (d.strip_tabs)
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == d.delimiter) {
          out_.commands[d.command].here_documents.emplace_back(body, i_);
          i_ = std::min(line_end + 1, t_.size());
          break;
        }
        if (line_end >= t_.size()) {
          out_.commands[d.command].here_documents.emplace_back(body, t_.size());
          i_ = t_.size();
          break;
        }
        i_ = line_end + 1;
      }
    }
    here_documents_.clear();
  }

  // Whether a line that reads `delimiter` (tabs before it and a carriage return after it aside)
  // begins at `from` or after it. The lines' last places are gathered at the first question, in
  // one pass: a text of many such questions is still read once.
  bool line_after(std::string_view delimiter, std::size_t from) {
    if (!lines_read_) {
      lines_read_ = true;
      for (std::size_t at = 0; at < t_.size();) {
        const std::size_t end = std::min(t_.find('\n', at), t_.size());
        std::string_view line = t_.substr(at, end - at);
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        last_line_[line] = at;
        at = end + 1;
      }
    }
    const auto it = last_line_.find(delimiter);
    return it != last_line_.end() && it->second >= from;
  }

  enum class Next { Word, Redirect, HereString, Delimiter };

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The command the innermost open process substitution feeds, if one is open.
  std::size_t feeds_of_open() const { return substitutions_.empty() ? kNone : substitutions_.back(); }

  std::string_view t_;
  std::size_t i_ = 0;
  Split& out_;
  std::vector<std::pair<std::size_t, std::size_t>>& ranges_;
  std::size_t command_first_ = 0;
  Word word_;
  std::size_t value_start_ = 0;  // where the word's value begins in the buffer
  // For each open parenthesis, innermost last: the command a process substitution feeds (kNone
  // for a subshell or a group).
  std::vector<std::size_t> substitutions_;
  bool reads_ = false;  // the last redirection reads a file (`<`)
  bool in_word_ = false;
  bool as_read_ = false;  // the word's value is its bytes so far (not copied)
  Next next_ = Next::Word;
  bool strip_tabs_ = false;
  std::vector<HereDocument> here_documents_;
  std::size_t pipeline_ = 0;
  // Once a quote is found with no closing one after it, no later quote of that kind closes
  // either: the search is not repeated (which keeps the pass linear).
  bool single_quotes_close_ = true, double_quotes_close_ = true;
  bool lines_read_ = false;
  std::unordered_map<std::string_view, std::size_t> last_line_;  // each line's last place
};

}  // namespace

void split(std::string_view text, Split& out) { Splitter(text, out).run(); }

void Split::trim(std::size_t bytes) {
  if (values.capacity() <= bytes) return;
  commands = {};
  words = {};
  ranges = {};
  comments = {};
  values = {};
}

}  // namespace lorimet::guard::shell_words
