#pragma once
// The Brain's three documents (page, style sheet, script), compiled in from app/assets/brain/,
// with the paths the daemon serves them at and their content types. The one table every reader
// uses: the asset answers, the page build and the export.
#include <array>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lorimet::brain_page {

struct Document {
  std::string_view path;          // the request path it is served at, matched exactly
  std::string_view content_type;
  std::string_view bytes;         // the compiled-in document
};

// The page, the style sheet and the script, in that order (the order the page build hashes).
const std::array<Document, 3>& documents();

// The document served at exactly `path` (no prefix, no trailing slash, no query); nullptr for
// every other path. Only these three paths: no request path ever names an embedded file.
const Document* document_at(std::string_view path);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits, or why it could not be computed
// (the digest library's own failure, such as memory running out).
[[nodiscard]] std::expected<std::string, std::string> digest(std::string_view bytes);

// The SHA-256 of `parts` joined, in base64 (44 characters): the form in which a content
// security policy names an inline element it lets run.
[[nodiscard]]
std::expected<std::string, std::string> digest_base64(std::initializer_list<std::string_view> parts);

}  // namespace lorimet::brain_page
