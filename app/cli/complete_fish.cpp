// fish: a walker function that prints the node and the positional count at the cursor, and
// one `complete` line per candidate, conditioned on that state. fish expands the argument of
// -a when it completes, so each offered word is quoted twice: once for that expansion and
// once for the line itself.
#include <fmt/format.h>

#include "app/cli/completion_model.hpp"

namespace lorimet::cli::completions {

namespace {

// Puts a backslash before each apostrophe and backslash, the two characters fish treats specially
// inside single quotes: a'b becomes 'a\'b'.
std::string fish_quoted(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Quotes twice because the argument of -a is expanded again at completion time: a'b becomes
// '\'a\\\'b\'', which the line reads as 'a\'b' and the expansion then reads as a'b.
std::string qq(std::string_view s) { return fish_quoted(fish_quoted(s)); }

std::string function_prefix(const Model& m) { return "__fish_" + identifier(m.program); }

}  // namespace

std::string fish_script(const Model& m) {
  const std::string fn = function_prefix(m);
  const std::string prog = fish_quoted(m.program);
  std::string out = fmt::format("# fish completion for {}\n", one_line(m.program));
  out += fmt::format("function {}_state\n", fn);
  // from and to are parallel lists filled by the same loop order, so the index at which the walker
  // finds "$node:$w" in from picks the child at that index in to.
  out += "    set -l from";
  for (const auto& n : m.nodes) {
    for (const auto& [word, child] : n.children) out += " " + fish_quoted(n.id + ":" + word);
  }
  out += "\n    set -l to";
  for (const auto& n : m.nodes) {
    for (const auto& [word, child] : n.children) out += " " + child;
  }
  out += "\n    set -l valopts";
  for (const auto& n : m.nodes) {
    for (const auto& spelled : n.value_options) out += " " + fish_quoted(n.id + ":" + spelled);
  }
  out += "\n";
  // commandline -opc gives the tokens before the cursor without the one being typed, and [2..-1]
  // drops the program name; the state is printed as two lines, the node first and then the
  // positional count.
  out += R"(    set -l node n0
    set -l pos 0
    set -l skip 0
    set -l dashdash 0
    for w in (commandline -opc)[2..-1]
        if test $skip = 1
            set skip 0
            continue
        end
        if test $dashdash = 1
            set pos (math $pos + 1)
            continue
        end
        if set -l i (contains -i -- "$node:$w" $from)
            set node $to[$i]
            set pos 0
            continue
        end
        if contains -- "$node:$w" $valopts
            set skip 1
            continue
        end
        if test "$w" = --
            set dashdash 1
        else if not string match -q -- '-?*' "$w"
            set pos (math $pos + 1)
        end
    end
    echo $node
    echo $pos
end
)";
  // Succeeds when the node matches the first argument and, if a second argument is given, the
  // positional count matches it too.
  out += fmt::format("function {}_at\n", fn);
  out += fmt::format("    set -l state ({}_state)\n", fn);
  out += "    test \"$state[1]\" = \"$argv[1]\"; or return 1\n";
  out += "    test (count $argv) -lt 2; or test \"$state[2]\" = \"$argv[2]\"\nend\n\n";
  // Erases any earlier completions for the program, so sourcing the script again does not add
  // duplicates.
  out += fmt::format("complete -c {} -e\n", prog);
  for (const auto& n : m.nodes) {
    const std::string cond = fish_quoted(fmt::format("{}_at {}", fn, n.id));
    for (const auto& c : n.subcommands) {
      out += fmt::format("complete -c {} -n {} -f -a {} -d {}\n", prog, cond, qq(c.word), fish_quoted(c.help));
    }
    for (const auto& o : n.options) {
      std::string line = fmt::format("complete -c {} -n {}", prog, cond);
      // The names are stored with their dashes, which -l and -s do not take: --name gives -l name,
      // and -n gives -s n.
      if (!o.long_name.empty()) line += " -l " + fish_quoted(o.long_name.substr(2));
      if (!o.short_name.empty()) line += " -s " + fish_quoted(o.short_name.substr(1));
      // -r asks for a value and still allows file names; -x asks for one and offers only the
      // listed words.
      if (o.takes_value) line += o.values.empty() ? " -r" : " -x";
      if (!o.values.empty()) {
        std::string words;
        for (const auto& v : o.values) words += (words.empty() ? "" : " ") + fish_quoted(v);
        // Each value is quoted once and the joined list once more, the same two layers qq gives a
        // single word.
        line += " -a " + fish_quoted(words);
      }
      out += line + " -d " + fish_quoted(o.help) + "\n";
    }
    for (std::size_t i = 0; i < n.positional_values.size(); ++i) {
      const std::string at = fish_quoted(fmt::format("{}_at {} {}", fn, n.id, i));
      for (const auto& v : n.positional_values[i]) {
        out += fmt::format("complete -c {} -n {} -f -a {}\n", prog, at, qq(v));
      }
    }
  }
  return out;
}

}  // namespace lorimet::cli::completions
