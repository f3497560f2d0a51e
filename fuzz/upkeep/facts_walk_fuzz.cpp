// The facts walk over arbitrary JSON results: never crashes, tallies every fact it meets, and
// leaves no fact object unmarked. The project holds a symbolic link out of it, so names that
// climb out through it are exercised too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "app/upkeep/facts.hpp"
#include "support/json_read.hpp"

namespace {

// A small project: two files and a directory, plus a file outside it that must never count.
struct TempProject {
  std::filesystem::path base, root;
  ~TempProject() {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
};

const std::filesystem::path& project() {
  static const TempProject dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "facts-fuzz-XXXXXX").string();
    std::filesystem::path base = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(base / "p" / "src");
    std::ofstream(base / "p" / "a") << "a";
    std::ofstream(base / "p" / "src" / "b") << "bb";
    std::ofstream(base / "outside") << "secret";
    std::filesystem::create_symlink(base, base / "p" / "up");
    return TempProject{base, base / "p"};
  }();
  return dir.root;
}

// True when some object inside still has `recorded` beside a `sources` array.
bool unmarked_fact(const lorimet::support::json::Value& v) {
  if (v.is_object() && v.contains("recorded") && v.contains("sources") && v["sources"].is_array())
    return true;
  if (v.is_structured())
    for (const auto& child : v)
      if (unmarked_fact(child)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = lorimet::support::json_read::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  static lorimet::upkeep::facts::Hasher hasher;
  auto tally = lorimet::upkeep::facts::check(*value, project(), hasher);
  if (tally.checks.size() != tally.fresh + tally.stale + tally.unverified) std::abort();
  if (unmarked_fact(*value)) std::abort();
  return 0;
}
