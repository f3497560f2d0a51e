#pragma once
// The demo's narration: the nine chapters a person reads while the page shows them, and the
// pauses between the script's steps.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/demo/demo.hpp"
#include "app/demo/interrupt.hpp"
#include "app/style/style.hpp"

namespace lorimet::demo {

// The nine chapters: title and text.
struct Chapter {
  std::string_view title;
  std::string_view text;
};
inline constexpr std::size_t kChapters = 9;
extern const Chapter kChapterTable[kChapters];

// Chapter `index` (0 to 8): an empty line, "{n}/9 {title}", then the text.
[[nodiscard]]
std::expected<void, std::string> narrate(const Writer& out, const style::Style& style,
                                         std::size_t index);

// Sleeps `ms` unless `fast`; a trigger of `interrupt` ends it at once.
void pause(const Options& options, Interrupt& interrupt, std::chrono::milliseconds ms);

}  // namespace lorimet::demo
