#pragma once
// A text read as a shell reads a command line, closely enough to say which words belong to one
// command and what each word's value is: words split at blanks, quotes removed, backslashes
// applied, commands ended by a line break, `;`, `&`, `&&`, `||`, `(` or `)`, and joined into a
// pipeline by `|`; redirections, here-strings and here-documents marked. A line of output reads
// as words too. One pass, linear in the text's length whatever it holds: a quote that is never
// closed is an apostrophe, a here-document without its last line runs to the end.
//
//   split(text, out)   fills `out` with the commands of a text, each word with the bytes it
//                      was read from
//
// Every word of a text lives in one list owned by the `Split`. A word's value is the text's own
// bytes where it reads as it stands (no quote or backslash in it), else a copy in one buffer the
// `Split` owns: a text costs a few allocations however many words it holds, and the words are
// read while the text lives.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorimet::guard::shell_words {

struct Word {
  std::size_t start = 0, end = 0;  // the bytes of the text the word was read from
  std::string_view value;          // as the shell reads it: quotes gone, backslashes applied
  bool quoted = false;             // some of it stood in quotes
  bool redirect = false;           // the file of a redirection: `> token.txt`
  bool here_string = false;        // what `<<<` gives the command
};

struct Command {
  std::span<const Word> words;
  std::size_t pipeline = 0;  // commands joined by `|` have the same number
  // Set: the index of the command this one's output is given to as a file to read, as a process
  // substitution does (`x login < <(echo V)`, `x --password-file <(echo V)`).
  std::size_t feeds = static_cast<std::size_t>(-1);
  std::vector<std::pair<std::size_t, std::size_t>> here_documents;  // the bodies' bytes
};

// The commands of a text and what their words point into. Not copied or moved: the words point
// into its buffer (or into the text). One may be filled again and again: it keeps its room.
struct Split {
  std::string values;
  std::vector<Word> words;
  std::vector<Command> commands;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // each command's first word and count
  std::vector<std::pair<std::size_t, std::size_t>> comments;  // each comment's bytes after its `#`

  Split() = default;
  Split(const Split&) = delete;
  Split& operator=(const Split&) = delete;

  // Gives back its room when it holds more than `bytes` for values.
  void trim(std::size_t bytes);
};

// Fills `out` with the commands of `text` (what it held before is gone).
void split(std::string_view text, Split& out);

}  // namespace lorimet::guard::shell_words
