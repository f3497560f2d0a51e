// One batch-script line on arbitrary bytes, as the script runner reads it: the comment is cut
// (what is kept is a prefix, cut only just before a number sign), the rest split into words
// and parsed. Nothing crashes, and every failure is one line of text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/cli/readers.hpp"
#include "app/cli/tree.hpp"
#include "app/run/script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lorimet;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string_view kept = run::cut_comment(line);
  if (kept.data() != line.data() || kept.size() > line.size()) std::abort();
  if (kept.size() < line.size() && line[kept.size()] != '#') std::abort();
  auto words = cli::split_line(kept);
  if (!words) return 0;
  auto parsed = cli::ScriptLine::parse(*words);
  if (!parsed && parsed.error().first_line().find('\n') != std::string::npos) std::abort();
  return 0;
}
