#pragma once
// The Brain's answers as HTTP sees them, free of the daemon's HTTP types (the daemon turns
// them into its own): the three documents, the HTML download, and the page headers every
// answer under /brain carries.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorimet::brain {

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name (ASCII case ignored) with one holding `value`, in the
  // place of the first, or adds it at the end.
  Response& set(std::string_view name, std::string_view value);
};

// The headers that keep the page to itself: nothing from elsewhere runs or loads, nothing is
// sniffed, no referrer leaves, nothing is cached.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPageHeaders = {{
    {"content-security-policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' "
     "data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"cache-control", "no-store"},
}};

namespace answer_texts {
inline constexpr std::string_view kGetOnly = "the Brain only answers GET\n";
// Placeholder: why the document's tag could not be computed.
inline constexpr std::string_view kUnservable = "the Brain's document could not be served: {}\n";
}  // namespace answer_texts

// The answer with the four page headers set, each replacing any value already there.
Response with_page_headers(Response answer);

// A 200 download of the HTML text: "text/html; charset=utf-8", "content-disposition:
// attachment" (no file name: the page names the download).
Response html_response(std::string text);

// The answer for one of the three documents, by exact path (the query is not part of it):
// GET gets 200 with its content type, its entity tag (the quoted SHA-256 of the document,
// computed on every request) and the page headers; any other method, HEAD too, gets 405 in
// plain text without them. Request headers are never looked at: no 304. Nothing for every
// other path. A tag that cannot be computed answers 500 with the reason, never an empty 200.
std::optional<Response> static_asset(std::string_view path, std::string_view method);

}  // namespace lorimet::brain
