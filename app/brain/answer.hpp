#pragma once
// The Brain's answers as HTTP sees them, free of the daemon's HTTP types (the daemon turns
// them into its own): the static pages, the HTML download, and the page headers every answer
// under /brain carries.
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

// The answer with the four page headers added.
Response with_page_headers(Response answer);

// A 200 download of the HTML text: "text/html; charset=utf-8", "content-disposition:
// attachment".
Response html_response(std::string text);

// The static pages /brain, /brain/app.css and /brain/app.js. Not built yet: declines every
// path.
std::optional<Response> static_asset(std::string_view path, std::string_view method);

}  // namespace lorimet::brain
