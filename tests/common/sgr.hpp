#pragma once
// The colour sequences of the terminal style written out literally, so that renderer tests pin
// the bytes a terminal receives rather than whatever the style code happens to produce.
#include <string>

namespace lorimet_test::sgr {

inline std::string fg(const char* rgb, const std::string& text) {
  return std::string("\x1b[38;2;") + rgb + "m" + text + "\x1b[0m";
}
inline std::string dim(const std::string& t) { return fg("28;114;147", t); }
inline std::string accent(const std::string& t) { return fg("61;220;151", t); }
inline std::string primary(const std::string& t) { return fg("158;179;194", t); }
inline std::string warn(const std::string& t) { return fg("232;163;61", t); }
inline std::string strong(const std::string& t) {
  return std::string("\x1b[1;38;2;158;179;194m") + t + "\x1b[0m";
}
// A badge on the background `bg` ("33;41;92" for the default branch, "6;90;130" for others).
inline std::string badge(const char* bg, const std::string& name) {
  return std::string("\x1b[38;2;242;246;249;48;2;") + bg + "m " + name + " \x1b[0m";
}

}  // namespace lorimet_test::sgr
