// Elvish: an argument completer with the tree as maps. Texts are single-quoted, where the
// only escape is a doubled apostrophe.
#include <fmt/format.h>

#include "app/cli/completion_model.hpp"

namespace lorimet::cli::completions {

namespace {

// Wraps the text in apostrophes and doubles each apostrophe inside, so it's becomes 'it''s';
// nothing else needs escaping in this quoting.
std::string elvish_quoted(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A map literal from its `&key=value` entries; `[&]` when there are none.
std::string map(const std::string& entries) {
  // Each entry starts with a newline and its own indent, so the closing bracket gets its own line;
  // an empty string gives the empty-map literal, because `[]` would be an empty list.
  return entries.empty() ? std::string("[&]") : "[" + entries + "\n    ]";
}

// A two-item list: the completer reads the word as $c[0] and the help as $c[1], and an empty help
// shows the word alone, without ' -- '.
std::string pair(std::string_view word, std::string_view help) {
  return fmt::format("[{} {}]", elvish_quoted(word), elvish_quoted(help));
}

}  // namespace

std::string elvish_script(const Model& m) {
  std::string out = "use str\n\n";
  // The completer is a variable of its own and registered on the last line: that line is the
  // only one that needs an interactive shell's `edit:` module.
  out += "var completer = {|@words|\n";
  std::string trans, valopts, values, options, subcommands, positionals;
  for (const auto& n : m.nodes) {
    // Keys join node id and typed word with a colon, the same form the walker builds as
    // $node':'$w; the value is the child node to move to.
    for (const auto& [word, child] : n.children) trans += fmt::format("\n        &{}={}", elvish_quoted(n.id + ":" + word), child);
    // Only membership matters: the walker tests has-key, and a hit makes it skip the next word as
    // that option's value.
    for (const auto& spelled : n.value_options) valopts += fmt::format("\n        &{}=$true", elvish_quoted(n.id + ":" + spelled));
    std::string opts, subs;
    for (const auto& o : n.options) {
      if (!o.long_name.empty()) opts += " " + pair(o.long_name, o.help);
      if (!o.short_name.empty()) opts += " " + pair(o.short_name, o.help);
      // An option without a word list is still offered by name, but it adds nothing to values, so
      // completing its value offers nothing.
      if (o.values.empty()) continue;
      std::string list;
      for (const auto& v : o.values) list += " " + pair(v, "");
      for (const auto* spelled : {&o.long_name, &o.short_name}) {
        // Long and short spellings each get a key with the same list, because the walker keeps
        // whichever one was typed in $opt.
        if (!spelled->empty()) values += fmt::format("\n        &{}=[{}]", elvish_quoted(n.id + ":" + *spelled), list);
      }
    }
    // Every node gets an options entry and a subcommands entry, even an empty one, because the
    // completer indexes both by $node without has-key.
    options += fmt::format("\n        &{}=[{}]", n.id, opts);
    for (const auto& c : n.subcommands) subs += " " + pair(c.word, c.help);
    subcommands += fmt::format("\n        &{}=[{}]", n.id, subs);
    for (std::size_t i = 0; i < n.positional_values.size(); ++i) {
      if (n.positional_values[i].empty()) continue;
      std::string list;
      for (const auto& v : n.positional_values[i]) list += " " + pair(v, "");
      // The key matches $node':'(to-string $pos), and pos counts the positionals already typed at
      // this node, so index 0 is offered for the first one.
      positionals += fmt::format("\n        &'{}:{}'=[{}]", n.id, i, list);
    }
  }
  out += "    var trans = " + map(trans) + "\n";
  out += "    var valopts = " + map(valopts) + "\n";
  out += "    var values = " + map(values) + "\n";
  out += "    var options = " + map(options) + "\n";
  out += "    var subcommands = " + map(subcommands) + "\n";
  out += "    var positionals = " + map(positionals) + "\n";
  // The walk skips the program name and the last word, which is the one being completed; each
  // subcommand word resets pos to zero, and after a lone -- every word counts as a positional.
  out += R"(    var node = n0
    var pos = (num 0)
    var skip = $false
    var dashdash = $false
    var opt = ''
    var n = (count $words)
    for w $words[1..(- $n 1)] {
        if $skip {
            set skip = $false
            continue
        }
        if $dashdash {
            set pos = (+ $pos 1)
            continue
        }
        var key = $node':'$w
        if (has-key $trans $key) {
            set node = $trans[$key]
            set pos = (num 0)
            continue
        }
        if (has-key $valopts $key) {
            set skip = $true
            set opt = $w
            continue
        }
        if (eq $w '--') {
            set dashdash = $true
        } elif (or (not (str:has-prefix $w '-')) (eq $w '-')) {
            set pos = (+ $pos 1)
        }
    }
    var cur = $words[-1]
    var cands = []
    if $skip {
        var key = $node':'$opt
        if (has-key $values $key) {
            set cands = $values[$key]
        }
    } elif (and (not $dashdash) (str:has-prefix $cur '-')) {
        set cands = $options[$node]
    } else {
        if (not $dashdash) {
            set cands = $subcommands[$node]
        }
        var key = $node':'(to-string $pos)
        if (has-key $positionals $key) {
            set cands = [(all $cands) (all $positionals[$key])]
        }
    }
    for c $cands {
        if (str:has-prefix $c[0] $cur) {
            if (eq $c[1] '') {
                edit:complex-candidate $c[0]
            } else {
                edit:complex-candidate $c[0] &display=$c[0]' -- '$c[1]
            }
        }
    }
}
)";
  out += fmt::format("set edit:completion:arg-completer[{}] = $completer\n", elvish_quoted(m.program));
  return out;
}

}  // namespace lorimet::cli::completions
