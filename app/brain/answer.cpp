/*
 * Builds the Brain's HTTP answers as plain Response values. Headers are replaced by name, ignoring
 * ASCII case, and the page headers are applied through that same replacement. A document request
 * goes through lookup by path, then the method check, then the digest for its entity tag, and
 * finally the page headers. An HTML download is given only its content type and attachment
 * disposition.
 */
#include "app/brain/answer.hpp"

#include <fmt/format.h>

#include "app/brain_page/documents.hpp"

namespace lorimet::brain {
namespace {

// Only A to Z are lowered, so "Content-Type" matches "content-type", while bytes outside ASCII
// letters must be equal.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Answers built here carry no page headers unless the caller adds them; the 405 goes out this way.
Response plain(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

// Headers [A: 1, b: 2, a: 3] with set("a", "x") become [A: x, b: 2]. The first match keeps its
// spelling and place, and the later matches are dropped.
Response& Response::set(std::string_view name, std::string_view value) {
  std::vector<std::pair<std::string, std::string>> kept;
  kept.reserve(headers.size() + 1);
  bool placed = false;
  for (auto& h : headers) {
    if (!same_name(h.first, name)) {
      kept.push_back(std::move(h));
    } else if (!placed) {
      kept.emplace_back(std::move(h.first), std::string(value));
      placed = true;
    }
  }
  if (!placed) kept.emplace_back(std::string(name), std::string(value));
  headers = std::move(kept);
  return *this;
}

Response with_page_headers(Response answer) {
  for (const auto& [name, value] : kPageHeaders) answer.set(name, value);
  return answer;
}

Response html_response(std::string text) {
  Response r;
  r.headers = {{"content-type", "text/html; charset=utf-8"}, {"content-disposition", "attachment"}};
  r.body = std::move(text);
  return r;
}

std::optional<Response> static_asset(std::string_view path, std::string_view method) {
  const brain_page::Document* doc = brain_page::document_at(path);
  if (doc == nullptr) return std::nullopt;
  if (method != "GET") return plain(405, std::string(answer_texts::kGetOnly));
  auto tag = brain_page::digest(doc->bytes);
  if (!tag)
    return with_page_headers(plain(500, fmt::format(fmt::runtime(answer_texts::kUnservable), tag.error())));
  Response r;
  r.headers = {{"content-type", std::string(doc->content_type)}, {"etag", "\"" + *tag + "\""}};
  r.body = std::string(doc->bytes);
  return with_page_headers(std::move(r));
}

}  // namespace lorimet::brain
