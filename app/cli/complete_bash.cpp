// bash and zsh scripts: the same walker in two dialects. Every text is single-quoted (an
// apostrophe closes, escapes and reopens), and candidates are filtered by plain prefix
// comparison, never through compgen -W, which would expand its word list again.
#include <fmt/format.h>

#include "app/cli/completion_model.hpp"

namespace lorimet::cli::completions {

namespace {

std::string bash_quoted(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string function_name(const Model& m) { return "_" + identifier(m.program); }

// The walk over the words before the cursor, shared by both shells: it leaves the node of
// the command being typed in `node`, the number of positionals seen there in `pos`, and, when
// the cursor is on an option's value, skip=1 and the option in `opt`. zsh patterns open with "(".
std::string walk(const Model& m, bool zsh, std::string_view first, std::string_view count) {
  const std::string open = zsh ? "(" : "";
  std::string out;
  out += fmt::format("    local node=n0 pos=0 skip=0 dashdash=0 opt='' w i\n");
  out += fmt::format("    for ((i = {}; i < {}; i++)); do\n", first, count);
  out += "        w=${words[i]}\n";
  out += "        if ((skip)); then\n";
  out += "            [[ $w == '=' ]] && continue\n";
  out += "            skip=0\n            continue\n        fi\n";
  out += "        if ((dashdash)); then\n            pos=$((pos + 1))\n            continue\n        fi\n";
  out += "        case \"$node:$w\" in\n";
  for (const auto& n : m.nodes) {
    for (const auto& [word, child] : n.children) {
      out += fmt::format("            {}{}) node={}; pos=0; continue ;;\n", open, bash_quoted(n.id + ":" + word), child);
    }
  }
  out += "        esac\n        case \"$node:$w\" in\n";
  for (const auto& n : m.nodes) {
    for (const auto& spelled : n.value_options) {
      out += fmt::format("            {}{}) skip=1; opt=$w; continue ;;\n", open, bash_quoted(n.id + ":" + spelled));
    }
  }
  out += "        esac\n";
  out += "        case $w in\n";
  out += fmt::format("            {}--) dashdash=1 ;;\n", open);
  out += fmt::format("            {}-?*) ;;\n", open);
  out += fmt::format("            {}*) pos=$((pos + 1)) ;;\n", open);
  out += "        esac\n    done\n";
  return out;
}

template <typename Item>
std::string items(const std::vector<Item>& list, auto&& render) {
  std::string out;
  for (const auto& i : list) out += " " + render(i);
  return out;
}

std::string escape_colons(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Sets `cands` to what fits at the cursor: the values of the option being completed, the
// options, or the subcommands and positional values. zsh gets "word:help" pairs.
std::string candidates(const Model& m, bool zsh) {
  const std::string open = zsh ? "(" : "";
  const auto pair = [&](const std::string& word, const std::string& help) {
    return zsh ? bash_quoted(escape_colons(word) + (help.empty() ? "" : ":" + help)) : bash_quoted(word);
  };
  std::string out;
  out += "    local -a cands=()\n";
  out += "    if ((skip)); then\n        case \"$node:$opt\" in\n";
  for (const auto& n : m.nodes) {
    for (const auto& o : n.options) {
      if (o.values.empty()) continue;
      for (const auto* spelled : {&o.long_name, &o.short_name}) {
        if (spelled->empty()) continue;
        out += fmt::format("            {}{}) cands=({}) ;;\n", open, bash_quoted(n.id + ":" + *spelled),
                           items(o.values, [&](const std::string& v) { return pair(v, ""); }));
      }
    }
  }
  // A value without a word list: file names, or whatever the shell offers by default.
  out += fmt::format("            {}*) {} ;;\n        esac\n", open, zsh ? "_default; return" : "return 1");
  out += "    elif [[ $cur == -* ]] && ((!dashdash)); then\n        case $node in\n";
  for (const auto& n : m.nodes) {
    std::string list;
    for (const auto& o : n.options) {
      if (!o.long_name.empty()) list += " " + pair(o.long_name, o.help);
      if (!o.short_name.empty()) list += " " + pair(o.short_name, o.help);
    }
    out += fmt::format("            {}{}) cands=({}) ;;\n", open, n.id, list);
  }
  out += "        esac\n    else\n";
  out += "        if ((!dashdash)); then\n            case $node in\n";
  for (const auto& n : m.nodes) {
    if (n.subcommands.empty()) continue;
    out += fmt::format("                {}{}) cands=({}) ;;\n", open, n.id,
                       items(n.subcommands, [&](const Candidate& c) { return pair(c.word, c.help); }));
  }
  out += "            esac\n        fi\n        case \"$node:$pos\" in\n";
  for (const auto& n : m.nodes) {
    for (std::size_t i = 0; i < n.positional_values.size(); ++i) {
      if (n.positional_values[i].empty()) continue;
      out += fmt::format("            {}{}) cands+=({}) ;;\n", open, bash_quoted(fmt::format("{}:{}", n.id, i)),
                         items(n.positional_values[i], [&](const std::string& v) { return pair(v, ""); }));
    }
  }
  out += "        esac\n    fi\n";
  return out;
}

}  // namespace

std::string bash_script(const Model& m) {
  const std::string fn = function_name(m);
  std::string out = fmt::format("# bash completion for {}\n", one_line(m.program));
  out += fn + "() {\n";
  out += "    local -a words=(\"${COMP_WORDS[@]}\")\n";
  out += "    local cur=${COMP_WORDS[COMP_CWORD]}\n";
  out += walk(m, false, "1", "COMP_CWORD");
  // bash splits `--opt=value` at the `=`: the value being typed follows a lone `=`.
  out += "    [[ $cur == '=' ]] && cur=''\n";
  out += candidates(m, false);
  out += "    COMPREPLY=()\n    local c\n";
  out += "    for c in \"${cands[@]}\"; do\n";
  out += "        [[ $c == \"$cur\"* ]] && COMPREPLY+=(\"$c\")\n";
  out += "    done\n";
  // Nothing offered (free text): let bash complete file names.
  out += "    ((${#COMPREPLY[@]})) || return 1\n";
  out += "    return 0\n}\n";
  out += fmt::format("complete -F {} -o bashdefault -o default {}\n", fn, bash_quoted(m.program));
  return out;
}

std::string zsh_script(const Model& m) {
  const std::string fn = function_name(m);
  std::string out = fmt::format("#compdef {}\n\n", m.program);
  out += fn + "() {\n";
  out += "    local cur=${words[CURRENT]}\n";
  out += walk(m, true, "2", "CURRENT");
  // `--opt=value` is one word here: complete the value after the `=`.
  out += "    if [[ $cur == --*=* ]] && ((!dashdash)); then\n";
  out += "        skip=1; opt=${cur%%=*}\n        compset -P '*='\n        cur=${cur#*=}\n    fi\n";
  std::string c = candidates(m, true);
  out += c;
  out += "    if ((skip)); then\n        _describe -t values 'value' cands\n";
  out += "    elif [[ $cur == -* ]] && ((!dashdash)); then\n        _describe -t options 'option' cands\n";
  out += "    elif ((${#cands})); then\n        _describe -t commands 'command' cands\n";
  out += "    else\n        _default\n    fi\n}\n\n";
  out += fmt::format("if [ \"$funcstack[1]\" = {} ]; then\n    {} \"$@\"\nelse\n    compdef {} {}\nfi\n",
                     bash_quoted(fn), fn, fn, bash_quoted(m.program));
  return out;
}

}  // namespace lorimet::cli::completions
