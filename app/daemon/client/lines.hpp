#pragma once
// Cuts a byte stream that arrives in pieces into lines at each line feed.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace lorimet::daemon::client {

class LineBuffer {
 public:
  // A line (or the unfinished rest) longer than this ends the stream: a peer that never sends
  // a line feed must not grow the buffer without bound.
  static constexpr std::size_t kMaxLine = std::size_t{16} << 20;

  explicit LineBuffer(std::size_t max_line = kMaxLine) : max_line_(max_line) {}

  // Appends `bytes` and calls on_line(line) for every line it completes, in order, with the
  // line's bytes without their line feed. on_line answers whether to go on; push answers
  // false as soon as it says stop (later lines stay unread). A line longer than the limit
  // fails, after the lines before it were handed on.
  template <class F>
  [[nodiscard]] std::expected<bool, std::string> push(std::string_view bytes, F&& on_line) {
    std::size_t from = 0;
    if (!rest_.empty()) {
      const std::size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        if (rest_.size() + bytes.size() > max_line_) return std::unexpected(too_long());
        rest_.append(bytes);
        return true;
      }
      if (rest_.size() + nl > max_line_) return std::unexpected(too_long());
      rest_.append(bytes.substr(0, nl));
      std::string line = std::move(rest_);
      rest_.clear();
      from = nl + 1;
      if (!on_line(std::string_view(line))) return false;
    }
    for (;;) {
      const std::size_t nl = bytes.find('\n', from);
      if (nl == std::string_view::npos) break;
      if (nl - from > max_line_) return std::unexpected(too_long());
      const std::size_t at = from;
      from = nl + 1;
      if (!on_line(bytes.substr(at, nl - at))) return false;
    }
    if (bytes.size() - from > max_line_) return std::unexpected(too_long());
    rest_.assign(bytes.substr(from));
    return true;
  }

  // The bytes of the unfinished line.
  std::string_view rest() const { return rest_; }

 private:
  std::string too_long() const {
    return "a line is longer than " + std::to_string(max_line_) + " bytes";
  }

  std::size_t max_line_;
  std::string rest_;
};

}  // namespace lorimet::daemon::client
