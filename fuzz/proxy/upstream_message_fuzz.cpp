// Feeds arbitrary answer texts to the upstream session's message reader, whole and, for the
// early settling of event streams, in frames whose sizes the input's first byte chooses.
//
// Checks: nothing crashes; a failure is one of the reader's texts; the point at which the
// frames settle an event stream does not depend on the framing, and the message read from
// the settled part is the one read from the whole answer.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/proxy/answer.hpp"
#include "support/unicode.hpp"

namespace proxy = lorimet::proxy;
namespace uni = lorimet::support::unicode;

namespace {

// The outcome of a read as one comparable text.
std::string outcome(std::string_view text) {
  auto got = proxy::parse_message(text);
  if (got) return "ok " + lorimet::support::json::compact(*got);
  return "error " + got.error().display();
}

std::optional<std::size_t> settle(std::string_view raw, std::size_t frame) {
  proxy::AnswerScan scan;
  for (std::size_t fed = 0; fed < raw.size();) {
    fed = std::min(raw.size(), fed + frame);
    if (auto at = scan.settled(raw.substr(0, fed))) return at;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t frame = 1 + data[0] % 16;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = uni::lossy_utf8(raw);

  const std::string whole = outcome(text);
  if (whole.starts_with("error ")) {
    const std::string_view shown = std::string_view(whole).substr(6);
    const std::string_view prefix = "the Lorimet daemon answered unexpectedly: ";
    if (!shown.starts_with(prefix)) std::abort();
    const std::string_view why = shown.substr(prefix.size());
    const std::string_view neither = "the answer was neither JSON nor an event stream: ";
    if (why.starts_with(neither) && uni::scalar_count(why.substr(neither.size())) > 200)
      std::abort();
    if (!why.starts_with(neither) && !why.starts_with("the answer did not parse: ") &&
        !why.starts_with("an event-stream payload did not parse: "))
      std::abort();
  }

  const auto at_once = settle(raw, raw.size() + 1);
  const auto in_frames = settle(raw, frame);
  if (at_once != in_frames) std::abort();
  if (in_frames) {
    if (*in_frames > raw.size() || raw[*in_frames - 1] != '\n') std::abort();
    if (outcome(uni::lossy_utf8(raw.substr(0, *in_frames))) != whole) std::abort();
  }
  return 0;
}
