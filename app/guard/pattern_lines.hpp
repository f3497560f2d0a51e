#pragma once
// What a pattern's text tells of where its matches can stand, read from the pattern alone (the
// subset of RE2's syntax the guard's patterns are written in), so a long text is searched only
// on the lines a match can stand on:
//
//   reach(pattern)   the longest leading part of the pattern (whole items of its top level)
//                    whose matches hold no line feed but as their first character, and strings
//                    (in ASCII lower case) one of which every match of that part holds; and
//                    bytes (punctuation, digits) one of which every match of the pattern, and
//                    of that part, holds
//
// Anything the reader does not know (a syntax it does not take) tells nothing: the pattern is then
// searched whole, as before.
#include <bitset>
#include <string>
#include <string_view>
#include <vector>

namespace lorimet::guard::pattern_lines {

// A set of ASCII bytes, by their bits.
using Bytes = std::bitset<128>;

struct Reach {
  // The length of the leading part (the pattern's size: the whole) whose matches hold no line feed
  // but as their first character (`(?:^|[^a-z])name=` may take the line feed before a line,
  // nothing after it); 0: none. Every match of the pattern begins with a match of this part.
  std::size_t head = 0;
  // Every match of the head holds one of these, each in ASCII lower case and without a line
  // feed, as a text lowered the same way holds it; none: nothing is known. (A case-blind k or s
  // is read as the ASCII letter: a text that holds the Kelvin sign or the long s, which it also
  // takes, is to be searched whole.)
  std::vector<std::string> needles;
  // Every match of the pattern (of the head) holds one of these bytes, none of them a letter, a
  // blank or a line feed, as the text is given; none: nothing is known.
  Bytes bytes, head_bytes;
};

Reach reach(std::string_view pattern);

}  // namespace lorimet::guard::pattern_lines
