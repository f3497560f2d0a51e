// Feeds arbitrary bytes, cut into arbitrary frames, to the daemon client's answer parser and
// line splitter. The input's first bytes choose the frame sizes, the body cap and the line
// limit; the rest is what the "daemon" sends.
//
// Checks: nothing crashes; an answer reads the same (success, status, body) whether it arrives
// at once or in frames; a complete body never exceeds the cap; the lines handed on while the
// body streams in are those of a plain split of the whole body, and the line limit fails the
// same way whatever the framing.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon/client/http.hpp"
#include "app/daemon/client/lines.hpp"

namespace http = lorimet::daemon::client::http;
using lorimet::daemon::client::LineBuffer;

namespace {

// Frame sizes from a small generator seeded by the input.
class Frames {
 public:
  Frames(std::uint32_t seed, std::size_t max) : state_(seed | 1), max_(max) {}
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % max_;
  }

 private:
  std::uint32_t state_;
  std::size_t max_;
};

struct Lines {
  std::vector<std::string> lines;
  bool failed = false;
};

// The reference: complete lines of `text` up to the first that is too long (which fails).
Lines reference_split(std::string_view text, std::size_t max_line) {
  Lines out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', from);
    const std::size_t len = (nl == std::string_view::npos ? text.size() : nl) - from;
    if (len > max_line) {
      out.failed = true;
      return out;
    }
    if (nl == std::string_view::npos) return out;
    out.lines.emplace_back(text.substr(from, len));
    from = nl + 1;
  }
}

struct Read {
  bool ok = true;
  std::uint16_t status = 0;
  std::string body;  // every body byte, in order
  Lines lines;       // handed on while the body streamed in
};

Read read_answer(std::string_view bytes, std::optional<std::uint64_t> cap, Frames* frames,
                 std::size_t max_line) {
  Read r;
  http::AnswerParser parser(cap);
  LineBuffer splitter(max_line);
  auto drain = [&] {
    std::string& body = parser.body();
    r.body += body;
    if (!r.lines.failed) {
      auto go_on = splitter.push(body, [&](std::string_view line) {
        r.lines.lines.emplace_back(line);
        return true;
      });
      if (!go_on) r.lines.failed = true;
    }
    body.clear();
  };
  std::size_t at = 0;
  while (at < bytes.size() && !parser.done()) {
    const std::size_t n = frames ? std::min(frames->next(), bytes.size() - at) : bytes.size();
    auto fed = parser.feed(bytes.substr(at, n));
    at += n;
    drain();
    if (!fed) {
      r.ok = false;
      break;
    }
  }
  if (r.ok && !parser.done()) {
    r.ok = static_cast<bool>(parser.feed_end());
    drain();
  }
  if (parser.head_done()) r.status = parser.status();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::uint32_t seed = data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24;
  const std::size_t max_frame = 1 + data[4] % 64;
  const std::size_t max_line = data[5] % 32;
  const std::optional<std::uint64_t> cap =
      data[4] & 0x80 ? std::nullopt : std::optional<std::uint64_t>(data[5] * 4);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 6), size - 6);

  // The splitter alone, in frames, against the reference.
  {
    Frames frames(seed, max_frame);
    LineBuffer splitter(max_line);
    Lines got;
    for (std::size_t at = 0; at < bytes.size() && !got.failed;) {
      const std::size_t n = std::min(frames.next(), bytes.size() - at);
      auto go_on = splitter.push(bytes.substr(at, n), [&](std::string_view line) {
        got.lines.emplace_back(line);
        return true;
      });
      if (!go_on) got.failed = true;
      at += n;
    }
    const Lines want = reference_split(bytes, max_line);
    if (got.failed != want.failed || got.lines != want.lines) std::abort();
  }

  // The answer at once and in frames.
  Frames frames(seed, max_frame);
  const Read whole = read_answer(bytes, cap, nullptr, max_line);
  const Read framed = read_answer(bytes, cap, &frames, max_line);
  if (whole.ok != framed.ok) std::abort();
  if (whole.ok) {
    if (whole.status != framed.status || whole.body != framed.body) std::abort();
    if (cap && whole.body.size() > *cap) std::abort();
    const Lines want = reference_split(whole.body, max_line);
    if (framed.lines.failed != want.failed || framed.lines.lines != want.lines) std::abort();
  }
  return 0;
}
