/*
 * Looks up the Brain's three compiled-in documents and computes SHA-256 digests with OpenSSL's EVP
 * interface. The document table is built on the first call to documents(), which ends the process
 * if any asset is missing; document_at scans that table for an exact path match. digest and
 * digest_base64 share one hashing helper and differ only in how they encode its 32 bytes.
 */
#include "app/brain_page/documents.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/assets.hpp"

namespace lorimet::brain_page {
namespace {

// A document the build did not embed is a broken build, not a state to serve around.
std::string_view embedded(std::string_view name) {
  auto bytes = support::assets::find(name);
  if (!bytes) {
    std::fprintf(stderr, "lorimet: the Brain document %.*s was not compiled in\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *bytes;
}

// Takes the oldest queued error and then clears the queue, so a later failure cannot report this
// stale reason; a code of 0 means the library queued nothing.
std::string openssl_failure() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the digest library gave no reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

const std::array<Document, 3>& documents() {
  // A function-local static is initialised once, even with concurrent callers, so a missing asset
  // aborts at the first call rather than at program start.
  static const std::array<Document, 3> table = {{
      {"/brain", "text/html; charset=utf-8", embedded("brain/index.html")},
      {"/brain/app.css", "text/css; charset=utf-8", embedded("brain/brain.css")},
      {"/brain/app.js", "text/javascript; charset=utf-8", embedded("brain/brain.js")},
  }};
  return table;
}

const Document* document_at(std::string_view path) {
  for (const auto& d : documents())
    if (d.path == path) return &d;
  return nullptr;
}

namespace {
using Sha256 = std::array<unsigned char, 32>;

std::expected<Sha256, std::string> sha256(std::initializer_list<std::string_view> parts) {
  // The unique_ptr frees the context on every early return below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(openssl_failure());
  for (auto part : parts)
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return std::unexpected(openssl_failure());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length check guards the fixed 32-byte copy that follows.
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 32) return std::unexpected(openssl_failure());
  Sha256 out;
  std::copy(md, md + 32, out.begin());
  return out;
}
}  // namespace

std::expected<std::string, std::string> digest(std::string_view bytes) {
  auto md = sha256({bytes});
  if (!md) return std::unexpected(std::move(md.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : *md) {
    // High nibble first, so the byte 0x3f becomes "3f" and 32 bytes become 64 digits.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::expected<std::string, std::string> digest_base64(std::initializer_list<std::string_view> parts) {
  auto md = sha256(parts);
  if (!md) return std::unexpected(std::move(md.error()));
  unsigned char text[45];
  // 32 bytes encode to ceil(32/3)*4 = 44 characters, and EVP_EncodeBlock adds a terminating NUL,
  // hence the 45-byte buffer.
  if (EVP_EncodeBlock(text, md->data(), static_cast<int>(md->size())) != 44)
    return std::unexpected(openssl_failure());
  return std::string(reinterpret_cast<const char*>(text), 44);
}

}  // namespace lorimet::brain_page
