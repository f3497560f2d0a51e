// PowerShell: a native argument completer whose walker uses case-sensitive exact switches
// (hash tables would fold `-V` and `-v` together). Texts are single-quoted; PowerShell also
// takes the typographic apostrophes as quotes, so those are doubled too.
#include <fmt/format.h>

#include "app/cli/completion_model.hpp"

namespace lorimet::cli::completions {

namespace {

// Wraps the text in apostrophes and doubles each apostrophe, ASCII or typographic, because
// PowerShell ends a single-quoted string at any of them: it's becomes 'it''s'.
std::string powershell_quoted(std::string_view s) {
  std::string out = "'";
  std::size_t i = 0;
  while (i < s.size()) {
    // U+2018..U+201B: E2 80 98..9B.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      // The three bytes of a typographic apostrophe are written twice, which doubles it as one
      // character.
      out.append(s.substr(i, 3)).append(s.substr(i, 3));
      i += 3;
      continue;
    }
    if (s[i] == '\'') out += '\'';
    out += s[i++];
  }
  return out + "'";
}

// The word serves as both the completion text and the list text; an empty help is replaced by the
// word, so the tooltip is never empty.
std::string result(std::string_view word, std::string_view kind, std::string_view help) {
  return fmt::format("[CompletionResult]::new({}, {}, [CompletionResultType]::{}, {})", powershell_quoted(word), powershell_quoted(word),
                     kind, powershell_quoted(help.empty() ? word : help));
}

}  // namespace

std::string powershell_script(const Model& m) {
  std::string out = "using namespace System.Management.Automation\n";
  out += "using namespace System.Management.Automation.Language\n\n";
  out += fmt::format("Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n", powershell_quoted(m.program));
  // Elements that start before the cursor include the partial word when one is being typed, so it
  // is dropped; with an empty word the cursor follows a space and nothing is dropped. The loop
  // starts at 1 to skip the program name.
  out += R"(    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } |
        ForEach-Object { $_.ToString() })
    if ($wordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    $node = 'n0'
    $pos = 0
    $skip = $false
    $dashdash = $false
    $opt = ''
    for ($i = 1; $i -lt $words.Count; $i++) {
        $w = $words[$i]
        if ($skip) { $skip = $false; continue }
        if ($dashdash) { $pos++; continue }
        $key = $node + ':' + $w
        $next = switch -CaseSensitive -Exact ($key) {
)";
  for (const auto& n : m.nodes) {
    for (const auto& [word, child] : n.children) {
      out += fmt::format("            {} {{ '{}' }}\n", powershell_quoted(n.id + ":" + word), child);
    }
  }
  // An empty string means the word leads to no child node, which the next line tests before it
  // moves.
  out += "            default { '' }\n        }\n";
  out += "        if ($next -ne '') { $node = $next; $pos = 0; continue }\n";
  // A hit means the next word is this option's value and gets skipped, with the option kept in
  // $opt for the value lookup below.
  out += "        $takesValue = switch -CaseSensitive -Exact ($key) {\n";
  for (const auto& n : m.nodes) {
    for (const auto& spelled : n.value_options) {
      out += fmt::format("            {} {{ $true }}\n", powershell_quoted(n.id + ":" + spelled));
    }
  }
  out += "            default { $false }\n        }\n";
  out += "        if ($takesValue) { $skip = $true; $opt = $w; continue }\n";
  out += "        if ($w -eq '--') { $dashdash = $true }\n";
  // A lone - counts as a positional, as a word without a dash does; other dashed words are options
  // and leave pos unchanged.
  out += "        elseif (-not $w.StartsWith('-') -or $w -eq '-') { $pos++ }\n    }\n";
  out += "    $completions = @()\n";
  // An option with no word list matches no case here, so nothing is offered for its value.
  out += "    if ($skip) {\n        $completions = @(switch -CaseSensitive -Exact ($node + ':' + $opt) {\n";
  for (const auto& n : m.nodes) {
    for (const auto& o : n.options) {
      if (o.values.empty()) continue;
      for (const auto* spelled : {&o.long_name, &o.short_name}) {
        if (spelled->empty()) continue;
        out += fmt::format("            {} {{\n", powershell_quoted(n.id + ":" + *spelled));
        for (const auto& v : o.values) out += "                " + result(v, "ParameterValue", "") + "\n";
        out += "            }\n";
      }
    }
  }
  out += "        })\n";
  // The word being typed, not the last walked word, chooses the options branch; after -- a dashed
  // word falls through to the positional branch.
  out += "    } elseif ($wordToComplete.StartsWith('-') -and -not $dashdash) {\n";
  out += "        $completions = @(switch -CaseSensitive -Exact ($node) {\n";
  for (const auto& n : m.nodes) {
    out += fmt::format("            '{}' {{\n", n.id);
    for (const auto& o : n.options) {
      if (!o.long_name.empty()) out += "                " + result(o.long_name, "ParameterName", o.help) + "\n";
      if (!o.short_name.empty()) out += "                " + result(o.short_name, "ParameterName", o.help) + "\n";
    }
    out += "            }\n";
  }
  out += "        })\n    } else {\n";
  out += "        if (-not $dashdash) {\n";
  out += "            $completions = @(switch -CaseSensitive -Exact ($node) {\n";
  for (const auto& n : m.nodes) {
    if (n.subcommands.empty()) continue;
    out += fmt::format("                '{}' {{\n", n.id);
    for (const auto& c : n.subcommands) out += "                    " + result(c.word, "ParameterValue", c.help) + "\n";
    out += "                }\n";
  }
  out += "            })\n        }\n";
  // Positional values are appended after the subcommands, so a node with both offers both at the
  // same position.
  out += "        $completions += @(switch -CaseSensitive -Exact ($node + ':' + $pos) {\n";
  for (const auto& n : m.nodes) {
    for (std::size_t i = 0; i < n.positional_values.size(); ++i) {
      if (n.positional_values[i].empty()) continue;
      out += fmt::format("            '{}:{}' {{\n", n.id, i);
      for (const auto& v : n.positional_values[i]) out += "                " + result(v, "ParameterValue", "") + "\n";
      out += "            }\n";
    }
  }
  out += "        })\n    }\n";
  // The ordinal prefix match keeps the filter case-sensitive, like the switches; a plain
  // StartsWith would compare by the current culture.
  out += "    $completions | Where-Object { $_.CompletionText.StartsWith($wordToComplete, [System.StringComparison]::Ordinal) } |\n";
  // ListItemText is the word itself, so candidates are listed sorted by word, not in model order.
  out += "        Sort-Object -Property ListItemText\n}\n";
  return out;
}

}  // namespace lorimet::cli::completions
