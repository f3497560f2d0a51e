#pragma once
// File helpers the persistence tests share: whole-file read and write, little-endian
// integers for hand-built byte layouts, and a fresh directory per test.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace lorimet_test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

inline std::string le64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// The names in `dir`, sorted; none when there is no such directory.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// The folders fresh_test_dir gave the running test, as "<prefix>-" and "-<test name>" in their
// parent: a death test's child runs the test again under its own process id, so its folders
// have the same ends.
struct GivenTestDir {
  std::filesystem::path parent;
  std::string head, tail;
};

inline std::vector<GivenTestDir>& test_dirs_given() {
  static std::vector<GivenTestDir> dirs;
  return dirs;
}

// "<TempDir>/<prefix>-<pid>-<test name>", emptied; created unless `create` is false. The test
// main removes it once the test has passed (with those its ended children made), so a run
// leaves no stores behind; a failed test's folders are kept to be looked at.
inline std::filesystem::path fresh_test_dir(std::string_view prefix, bool create = true) {
  const std::string head = std::string(prefix) + "-";
  const std::string tail = std::string("-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::filesystem::path parent(::testing::TempDir());
  auto dir = parent / (head + std::to_string(::getpid()) + tail);
  std::filesystem::remove_all(dir);
  test_dirs_given().push_back({parent, head, tail});
  if (create) std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace lorimet_test
