#pragma once
// A text read as a shell reads a command line, closely enough to say which words belong to one
// command and what each word's value is: words split at blanks, quotes removed, backslashes
// applied, commands ended by a line break, `;`, `&`, `&&`, `||`, `(` or `)`, and joined into a
// pipeline by `|`; redirections, here-strings and here-documents marked. A line of output reads
// as words too. One pass, linear in the text's length whatever it holds: a quote that is never
// closed is an apostrophe, a here-document without its last line runs to the end.
//
//   split(text)     the commands of a text, each word with the bytes it was read from
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorimet::guard::shell_words {

struct Word {
  std::size_t start = 0, end = 0;  // the bytes of the text the word was read from
  std::string value;               // as the shell reads it: quotes gone, backslashes applied
  bool quoted = false;             // some of it stood in quotes
  bool redirect = false;           // the file of a redirection: `> token.txt`
  bool here_string = false;        // what `<<<` gives the command
};

struct Command {
  std::vector<Word> words;
  std::size_t pipeline = 0;  // commands joined by `|` have the same number
  std::vector<std::pair<std::size_t, std::size_t>> here_documents;  // the bodies' bytes
};

std::vector<Command> split(std::string_view text);

}  // namespace lorimet::guard::shell_words
