#pragma once
// Fuzz helper: a fuzzer's input read as lines, for the targets whose input is a request written
// out line by line.
#include <string>
#include <string_view>

namespace lorimet_fuzz {

// The first line of `in` without its newline (all of `in` when there is none), taken off `in`.
inline std::string next_line(std::string_view& in) {
  const auto nl = in.find('\n');
  std::string line(in.substr(0, nl));
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace lorimet_fuzz
