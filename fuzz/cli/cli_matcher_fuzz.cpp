// The matcher on random argument vectors (words separated by NUL bytes) against a grammar
// with every feature: whatever the words, it returns matches or an error whose rendered text
// starts with a lone "error: ..." line (or is a help or version page).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli/matcher.hpp"

using namespace lorimet::cli;
using grammar::Arg;
using grammar::Command;
using grammar::Kind;

namespace {

// Builds a grammar that uses every matcher feature: global options with defaults and a closed word
// list, each numeric kind, a repeatable option, a hidden option, a conflict and a requirement
// between flags, nested required subcommands, and a hidden subcommand.
Command build() {
  Command root = Command("prog").with_about("Fuzzed").with_version("1.0");
  root.propagate_version = true;
  // Together with help_on_empty, a bare "prog" ends in an error of a page kind rather than a
  // match, so a successful match should always name a subcommand, as checked below.
  root.subcommand_required = true;
  root.help_on_empty = true;
  root.add_arg(Arg::option("branch", "branch", "B", "Branch").with_short('b').with_default("main").make_global());
  root.add_arg(Arg::flag("json", "json", "JSON").make_global());
  root.add_arg(Arg::option("color", "color", "WHEN", "Colour").with_words({"auto", "never"}).with_default("auto").make_global());
  root.add_subcommand(Command("put")
                          .arg(Arg::positional("key", "KEY", "K").make_required())
                          .arg(Arg::positional("value", "VALUE", "V"))
                          .arg(Arg::option("f", "f", "F", "f32").with_kind(Kind::f32))
                          .arg(Arg::option("d", "d", "D", "f64").with_kind(Kind::f64).with_default("1000"))
                          .arg(Arg::option("u", "u", "U", "u64").with_kind(Kind::u64))
                          .arg(Arg::option("s", "s", "S", "usize").with_kind(Kind::usize).with_default("10"))
                          .arg(Arg::option("p", "p", "P", "u16").with_kind(Kind::u16))
                          .arg(Arg::option("m", "meta", "M", "many").make_repeatable())
                          .arg(Arg::option("h2", "hidden", "H", "hidden").make_hidden())
                          .arg(Arg::flag("x", "x", "x").conflicts_with("y"))
                          .arg(Arg::flag("y", "y", "y").requires_arg("u")));
  Command task = Command("task");
  task.subcommand_required = true;
  task.help_on_empty = true;
  task.add_arg(Arg::option("ns", "namespace", "NAME", "ns").make_global());
  task.add_subcommand(Command("add").arg(Arg::positional("title", "T", "t").make_required()).arg(
      Arg::positional("rest", "R", "r").make_repeatable()));
  task.add_subcommand(Command("list"));
  root.add_subcommand(std::move(task));
  Command hidden = Command("secret");
  hidden.hidden = true;
  root.add_subcommand(std::move(hidden));
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the grammar is built once per process and shared by every input.
  static const Command root = build();
  // The program name is always the first word; the fuzzed words follow it.
  std::vector<std::string> words{"prog"};
  std::string word;
  // The cap is checked before each byte, and the last word is pushed after the loop, so a vector
  // holds at most 65 words, counting "prog".
  for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  // Always pushed, so empty input gives {"prog", ""}, and "put\0" gives {"prog", "put", ""};
  // consecutive NUL bytes likewise give empty words.
  words.push_back(std::move(word));
  auto m = match(root, words);
  if (!m) {
    const Error& e = m.error();
    // Help and version pages carry their page as text, so only other errors must follow the
    // "error: " format.
    const bool page = e.kind == ErrorKind::display_help || e.kind == ErrorKind::display_version ||
                      e.kind == ErrorKind::display_help_on_missing;
    if (!page) {
      if (!e.text.starts_with("error: ")) std::abort();
      // The message must fit on one line, so the rendered text's first line is exactly "error: "
      // plus the message.
      if (e.message.find('\n') != std::string::npos) std::abort();
      if (!e.text.starts_with("error: " + e.message + "\n")) std::abort();
    }
  } else if (!m->subcommand_name()) {
    std::abort();  // a subcommand is required
  }
  return 0;
}
