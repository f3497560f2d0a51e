#include "app/brain/answer.hpp"

namespace lorimet::brain {

Response with_page_headers(Response answer) {
  for (const auto& [name, value] : kPageHeaders) answer.headers.emplace_back(name, value);
  return answer;
}

Response html_response(std::string text) {
  Response r;
  r.headers = {{"content-type", "text/html; charset=utf-8"}, {"content-disposition", "attachment"}};
  r.body = std::move(text);
  return r;
}

std::optional<Response> static_asset(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace lorimet::brain
