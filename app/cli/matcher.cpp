/*
 * Matches command-line words against the grammar, yielding nested Matches or an Error whose text
 * is ready to print. Matcher keeps one Level per command entered and walks the words once. Each
 * word goes to the long-option, short-cluster or plain-word handler (a plain word is a subcommand
 * or a positional), and converted values are recorded at the current level. --help, -h, --version,
 * -V and the `help` subcommand end the walk early through stop_with, with their page carried as an
 * Error. finish then fills defaults (settling globals across levels), checks each level's required
 * arguments, conflicts and needs, and folds every level into its parent as the chosen subcommand.
 */
#include "app/cli/matcher.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "app/cli/help.hpp"
#include "app/cli/numbers.hpp"
#include "support/display.hpp"
#include "support/unicode.hpp"

namespace lorimet::cli {

using grammar::Arg;
using grammar::Kind;

namespace {

// Turns the text into a Value according to the argument's kind, or returns the reason it was
// refused; the caller adds the argument and the quoted text to the message.
std::expected<Value, std::string> convert(const Arg& a, std::string_view text) {
  const auto whole = [](std::uint64_t max) {
    // The message names the largest value the kind allows; for u16 it ends in 65535.
    return fmt::format("expected a whole number from 0 to {}", max);
  };
  switch (a.kind) {
    case Kind::text:
      return Value{std::string(text)};
    case Kind::words:
      for (const auto& w : a.words) {
        if (w == text) return Value{std::string(text)};
      }
      return std::unexpected(fmt::format("expected one of: {}", fmt::join(a.words, ", ")));
    case Kind::u64:
    case Kind::usize:
    case Kind::u16: {
      // For usize the limit is the platform's size_t maximum, so the accepted range depends on the
      // build target.
      const std::uint64_t max = a.kind == Kind::u16     ? std::numeric_limits<std::uint16_t>::max()
                                : a.kind == Kind::usize ? std::numeric_limits<std::size_t>::max()
                                                        : std::numeric_limits<std::uint64_t>::max();
      if (auto v = numbers::read_unsigned(text, max)) return Value{*v};
      return std::unexpected(whole(max));
    }
    case Kind::f32:
      if (auto v = numbers::read_f32(text)) return Value{*v};
      return std::unexpected(std::string("expected a decimal number"));
    case Kind::f64:
      // With a floor, NaN and infinities are refused as well as smaller numbers, and the message
      // names the floor; e.g. at_least 0 refuses "-1".
      if (a.at_least) {
        const std::string wanted =
            fmt::format("expected a finite number of at least {}", support::display::f64(*a.at_least));
        const auto v = numbers::read_f64(text);
        if (!v || !std::isfinite(*v) || *v < *a.at_least) return std::unexpected(wanted);
        return Value{*v};
      }
      if (auto v = numbers::read_f64(text)) return Value{*v};
      return std::unexpected(std::string("expected a decimal number"));
    case Kind::flag:
      // The text is not read: long and short flags pass "true", and fill pushes false for an
      // absent flag without calling this.
      return Value{true};
  }
  // Reached only for a Kind value outside the enumerators.
  return std::unexpected(std::string("unreadable"));
}

// One per command entered. matches holds the values of that level; positionals are the command's
// own in declaration order; next_positional indexes the next one to fill; words_seen counts the
// words consumed while this was the deepest level.
struct Level {
  const grammar::Command* cmd;
  Matches matches;
  std::vector<const Arg*> positionals;
  std::size_t next_positional = 0;
  std::size_t words_seen = 0;
};

class Matcher {
 public:
  Matcher(const grammar::Command& root, std::span<const std::string> words) : words_(words) {
    enter(root);
    // The program name is skipped unless the root says the first word is already an argument; with
    // no words at all the walk starts at 0.
    pos_ = root.no_program_name ? 0 : (words.empty() ? 0 : 1);
  }

  std::expected<Matches, Error> run() {
    // Every word is checked before any matching, so invalid UTF-8 is reported before any other
    // error.
    for (std::size_t i = pos_; i < words_.size(); ++i) {
      if (!support::unicode::valid_utf8(words_[i])) {
        return std::unexpected(fail(ErrorKind::invalid_utf8,
                                    "invalid UTF-8 was detected in one or more arguments"));
      }
    }
    while (pos_ < words_.size()) {
      const std::string& w = words_[pos_++];
      // Counted before dispatch, so the word that enters a subcommand counts for the parent and
      // the new level starts at zero.
      ++levels_.back().words_seen;
      std::optional<Error> err;
      // After the first "--" every word is plain, including a later "--" and words such as "-x".
      if (!after_dashdash_ && w == "--") {
        after_dashdash_ = true;
      } else if (!after_dashdash_ && w.starts_with("--")) {
        err = long_option(w);
      } else if (!after_dashdash_ && w.size() > 1 && w[0] == '-' && !numbers::is_negative_number(w)) {
        err = short_options(w);
      } else {
        err = plain_word(w);
      }
      if (err) return std::unexpected(std::move(*err));
      // Set by help or version: matching stops here even with words left, and nothing after is
      // checked.
      if (done_) return std::unexpected(std::move(*early_));
    }
    return finish();
  }

 private:
  std::span<const std::string> words_;
  std::size_t pos_ = 0;
  bool after_dashdash_ = false;
  std::vector<const grammar::Command*> path_;
  std::vector<Level> levels_;
  bool done_ = false;
  std::optional<Error> early_;

  void enter(const grammar::Command& c) {
    path_.push_back(&c);
    Level l{&c, {}, {}, 0, 0};
    for (const auto& a : c.args) {
      if (a.is_positional()) l.positionals.push_back(&a);
    }
    levels_.push_back(std::move(l));
  }

  help::Path path() const { return help::Path(path_); }

  // Renders against the path reached so far, so the usage line names the deepest command entered.
  Error fail(ErrorKind kind, std::string message, std::string detail = {}) const {
    return help::make_error(path(), kind, std::move(message), std::move(detail));
  }

  // A page is printed as is: no "error:" prefix and no usage, with message and text the same.
  Error page(ErrorKind kind, std::string text) const {
    Error e;
    e.kind = kind;
    e.message = text;
    e.text = std::move(text);
    return e;
  }

  // First match in scope wins: the command's own arguments, then globals of nearer ancestors.
  const Arg* find_long(std::string_view name) const {
    for (const Arg* a : help::args_in_scope(path())) {
      if (!a->is_positional() && a->long_name == name) return a;
    }
    return nullptr;
  }

  const Arg* find_short(char32_t c) const {
    for (const Arg* a : help::args_in_scope(path())) {
      // The char is widened through unsigned char so a byte above 127 compares as 128 to 255 and
      // not as a negative value.
      if (a->short_name != 0 && static_cast<char32_t>(static_cast<unsigned char>(a->short_name)) == c) {
        return a;
      }
    }
    return nullptr;
  }

  std::optional<Error> record(const Arg& a, std::string_view text) {
    Matches& m = levels_.back().matches;
    // Repeats are counted per level: a global given once at the parent and once at a subcommand is
    // not a repeat here.
    if (!a.repeatable && m.given(a.id)) {
      return fail(ErrorKind::repeated_argument,
                  fmt::format("the argument {} cannot be used multiple times",
                              help::quoted(help::arg_display(a))));
    }
    // The value is converted before anything is stored, so a refused value leaves nothing recorded
    // at this level.
    auto value = convert(a, text);
    if (!value) {
      return fail(ErrorKind::invalid_value,
                  fmt::format("invalid value {} for {}: {}", help::quoted_argument(text),
                              help::quoted(help::arg_display(a)), value.error()));
    }
    ArgValues& entry = m.entry(a.id);
    entry.given = true;
    entry.values.push_back(std::move(*value));
    return std::nullopt;
  }

  // The value of an option that did not carry one in its own word: the next word, unless
  // that reads as another option.
  std::optional<Error> next_value(const Arg& a, std::string_view spelled) {
    if (pos_ >= words_.size()) {
      return fail(ErrorKind::missing_value,
                  fmt::format("a value is required for {} but none was supplied",
                              help::quoted(help::arg_display(a))));
    }
    const std::string& v = words_[pos_];
    // The same test the main loop uses for options: a negative number is taken as the value,
    // anything else starting with '-' is not; the message suggests the attached form, e.g.
    // `--limit=-x`.
    if (v.size() > 1 && v[0] == '-' && !numbers::is_negative_number(v)) {
      return fail(ErrorKind::missing_value,
                  fmt::format("a value is required for {} but none was supplied; to give {} as "
                              "its value, write {}",
                              help::quoted(help::arg_display(a)), help::quoted_argument(v),
                              help::quoted_argument(fmt::format("{}={}", spelled, v))));
    }
    ++pos_;
    // The value word counts toward the current level's words_seen like the option word before it.
    ++levels_.back().words_seen;
    return record(a, v);
  }

  void stop_with(Error e) {
    done_ = true;
    early_ = std::move(e);
  }

  std::optional<Error> long_option(std::string_view w) {
    // The name ends at the first '=', so the value may hold more: "--set=a=b" gives name "set" and
    // value "a=b".
    const auto body = w.substr(2);
    const auto eq = body.find('=');
    const auto name = body.substr(0, eq);
    const Arg* a = find_long(name);
    if (!a) {
      // Only reached when no argument in scope claims the name, so an argument named "help" or
      // "version" takes precedence over the built-ins.
      if (name == "help") {
        stop_with(page(ErrorKind::display_help, help::render(path(), true)));
        return std::nullopt;
      }
      if (name == "version" && !help::version_in_scope(path()).empty()) {
        stop_with(page(ErrorKind::display_version, help::version_text(path())));
        return std::nullopt;
      }
      return fail(ErrorKind::unknown_argument,
                  fmt::format("unexpected argument {} found", help::quoted_argument(w)));
    }
    if (!a->takes_value()) {
      // A flag given as "--name=value" is refused whatever the value, even "=true".
      if (eq != std::string_view::npos) {
        return fail(ErrorKind::unexpected_value,
                    fmt::format("unexpected value {} for {} found; no more were expected",
                                help::quoted_argument(body.substr(eq + 1)), help::quoted("--" + a->long_name)));
      }
      return record(*a, "true");
    }
    if (eq != std::string_view::npos) return record(*a, body.substr(eq + 1));
    // The whole word is passed as the spelling, for the `--name=value` hint if the next word is
    // refused.
    return next_value(*a, w);
  }

  // Steps through the cluster one Unicode scalar at a time: flags are recorded and the walk goes
  // on, and the first value-taking option takes the rest of the word; e.g. "-vn5" records -v and
  // gives "5" to -n, and "-n=5" also gives "5".
  std::optional<Error> short_options(std::string_view w) {
    std::size_t i = 1;
    while (i < w.size()) {
      const auto step = support::unicode::next(w.substr(i));
      const char32_t c = step.scalar.value_or(U'\uFFFD');
      const std::size_t at = i;
      i += step.len;
      const Arg* a = find_short(c);
      if (!a) {
        if (c == U'h') {
          // -h gives the short page and --help the long one.
          stop_with(page(ErrorKind::display_help, help::render(path(), false)));
          return std::nullopt;
        }
        if (c == U'V' && !help::version_in_scope(path()).empty()) {
          stop_with(page(ErrorKind::display_version, help::version_text(path())));
          return std::nullopt;
        }
        return fail(ErrorKind::unknown_argument,
                    fmt::format("unexpected argument {} found",
                                help::quoted(fmt::format("-{}", w.substr(at, step.len)))));
      }
      if (!a->takes_value()) {
        if (auto e = record(*a, "true")) return e;
        continue;
      }
      auto rest = w.substr(i);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      if (!rest.empty()) return record(*a, rest);
      // The spelling is the cluster up to this option, so the hint for "-vn" reads "-vn=...".
      return next_value(*a, w.substr(0, i));
    }
    return std::nullopt;
  }

  // Every remaining word is taken as a subcommand name below the current command, even one
  // starting with '-', and the long page of the last one named is shown; with no words left the
  // current command's page is shown.
  std::optional<Error> help_subcommand() {
    std::vector<const grammar::Command*> target = path_;
    while (pos_ < words_.size()) {
      const std::string& w = words_[pos_++];
      const grammar::Command* sub = target.back()->find_subcommand(w);
      if (!sub) {
        return fail(ErrorKind::invalid_subcommand,
                    fmt::format("unrecognized subcommand {}", help::quoted_argument(w)));
      }
      target.push_back(sub);
    }
    stop_with(page(ErrorKind::display_help, help::render(help::Path(target), true)));
    return std::nullopt;
  }

  std::optional<Error> plain_word(const std::string& w) {
    Level& l = levels_.back();
    const grammar::Command& cmd = *l.cmd;
    // Subcommand names win over positionals, but after "--" no subcommand is entered.
    if (!after_dashdash_ && !cmd.subcommands.empty()) {
      if (const grammar::Command* sub = cmd.find_subcommand(w)) {
        enter(*sub);
        return std::nullopt;
      }
      // Reached only when no subcommand is named "help", because find_subcommand is tried first.
      if (w == "help" && help::has_help_subcommand(cmd)) return help_subcommand();
    }
    if (l.next_positional < l.positionals.size()) {
      const Arg* a = l.positionals[l.next_positional];
      // A repeatable positional stays current and takes every later plain word, so no positional
      // after it can be filled.
      if (!a->repeatable) ++l.next_positional;
      return record(*a, w);
    }
    // Where subcommands exist, a word no positional can take is reported as an unknown subcommand.
    if (!cmd.subcommands.empty() && !after_dashdash_) {
      return fail(ErrorKind::invalid_subcommand,
                  fmt::format("unrecognized subcommand {}", help::quoted_argument(w)));
    }
    return fail(ErrorKind::unknown_argument, fmt::format("unexpected argument {} found", help::quoted_argument(w)));
  }

  std::optional<Error> fill(Matches& m, const Arg& a, help::Path at) {
    // An absent flag gets false without `given` being set, so required, conflict and needs checks
    // still treat it as not given.
    if (a.kind == Kind::flag) {
      m.entry(a.id).values.push_back(Value{false});
      return std::nullopt;
    }
    // Without a default, an absent argument gets no values at this level.
    if (!a.default_text) return std::nullopt;
    auto value = convert(a, *a.default_text);
    if (!value) {
      // A default is converted like typed text; if that fails the error uses the usage of the
      // declaring command.
      return help::make_error(at, ErrorKind::invalid_value,
                              fmt::format("invalid default {} for {}: {}", help::quoted(*a.default_text),
                                          help::quoted(help::arg_display(a)), value.error()));
    }
    m.entry(a.id).values.push_back(std::move(*value));
    return std::nullopt;
  }

  // Globals: the deepest level that was given one decides it for its command and every
  // level below; otherwise its default applies there. Other arguments get their defaults at
  // their own level.
  std::optional<Error> fill_defaults() {
    for (std::size_t k = 0; k < levels_.size(); ++k) {
      const help::Path at(path_.data(), k + 1);
      for (const auto& a : levels_[k].cmd->args) {
        if (!a.global) {
          // Only a level with no entry for the id gets the default, so given values and earlier
          // fills are kept.
          if (!levels_[k].matches.get(a.id)) {
            if (auto e = fill(levels_[k].matches, a, at)) return e;
          }
          continue;
        }
        std::optional<ArgValues> chosen;
        // Searched from the deepest level up to the declaring one; e.g. root declares global
        // --color, and "prog --color=never sub --color=always" leaves "always" at both root and
        // sub.
        for (std::size_t j = levels_.size(); j-- > k;) {
          if (const ArgValues* v = levels_[j].matches.get(a.id); v && v->given) {
            chosen = *v;
            break;
          }
        }
        for (std::size_t j = k; j < levels_.size(); ++j) {
          Matches& m = levels_[j].matches;
          if (chosen) {
            m.entry(a.id) = *chosen;
          } else {
            // Cleared first so the level holds only the default, and not one left from another
            // pass.
            m.entry(a.id).values.clear();
            if (auto e = fill(m, a, at)) return e;
          }
        }
      }
    }
    return std::nullopt;
  }

  // Checks only the command's own arguments, so a required global is checked at the level that
  // declares it; fill_defaults has already copied a value given deeper down to that level.
  std::optional<Error> check_level(std::size_t k) {
    const grammar::Command& cmd = *levels_[k].cmd;
    const Matches& m = levels_[k].matches;
    const help::Path at(path_.data(), k + 1);
    std::vector<std::string> missing;
    for (const auto& a : cmd.args) {
      // All missing arguments are gathered into one message: "was" for one, "s were" for several.
      if (a.required && !m.given(a.id)) missing.push_back(help::arg_display(a));
    }
    if (!missing.empty()) {
      return help::make_error(at, ErrorKind::missing_required_argument,
                              fmt::format("the following required argument{} not provided: {}",
                                          missing.size() == 1 ? " was" : "s were",
                                          fmt::join(missing, ", ")));
    }
    for (const auto& a : cmd.args) {
      if (!m.given(a.id)) continue;
      // The first conflict in declaration order is reported; the other id is looked up in this
      // command only and shown raw when not found there.
      for (const auto& other : a.conflicts) {
        if (!m.given(other)) continue;
        const Arg* o = cmd.find_arg(other);
        return help::make_error(at, ErrorKind::argument_conflict,
                                fmt::format("the argument {} cannot be used with {}",
                                            help::quoted(help::arg_display(a)),
                                            help::quoted(o ? help::arg_display(*o) : other)));
      }
      for (const auto& other : a.needs) {
        if (m.given(other)) continue;
        const Arg* o = cmd.find_arg(other);
        return help::make_error(at, ErrorKind::missing_required_argument,
                                fmt::format("the argument {} requires {}, which was not given",
                                            help::quoted(help::arg_display(a)),
                                            help::quoted(o ? help::arg_display(*o) : other)));
      }
    }
    return std::nullopt;
  }

  std::expected<Matches, Error> finish() {
    const Level& last = levels_.back();
    // Only the last level needs this test, since every level above it did enter a subcommand.
    if (last.cmd->subcommand_required) {
      // Help replaces the error only when no word at all followed this command; "lorimet" alone
      // shows help, while "lorimet" followed only by an option reports the missing subcommand.
      if (last.cmd->help_on_empty && last.words_seen == 0) {
        return std::unexpected(page(ErrorKind::display_help_on_missing, help::render(path(), false)));
      }
      std::vector<std::string> names;
      for (const auto& c : last.cmd->subcommands) {
        if (!c.hidden) names.push_back(c.name);
      }
      return std::unexpected(fail(ErrorKind::missing_subcommand,
                                  fmt::format("{} requires a subcommand but one was not provided",
                                              help::quoted(help::command_words(path()))),
                                  fmt::format("  [subcommands: {}]", fmt::join(names, ", "))));
    }
    // Defaults come before the checks; they never set `given`, so they cannot satisfy a required
    // argument or trigger a conflict.
    if (auto e = fill_defaults()) return std::unexpected(std::move(*e));
    for (std::size_t k = 0; k < levels_.size(); ++k) {
      if (auto e = check_level(k)) return std::unexpected(std::move(*e));
    }
    // Folds from the deepest level up: each level's matches move into its parent under the
    // subcommand's name, so the root ends up holding the whole chain.
    for (std::size_t k = levels_.size() - 1; k > 0; --k) {
      levels_[k - 1].matches.set_subcommand(levels_[k].cmd->name, std::move(levels_[k].matches));
    }
    return std::move(levels_.front().matches);
  }
};

}  // namespace

// Each call builds a fresh Matcher, so nothing from one line of words carries over to the next.
std::expected<Matches, Error> match(const grammar::Command& root, std::span<const std::string> words) {
  return Matcher(root, words).run();
}

}  // namespace lorimet::cli
