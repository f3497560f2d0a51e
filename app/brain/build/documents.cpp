/*
 * Holds the table of the three embedded Brain documents and finds one by exact path. It also
 * computes the lower-case hex SHA-256 used as a document's entity tag. The table is built on the
 * first call to documents(), and a missing asset aborts the process at that moment. A failed
 * digest is reported as text taken from the OpenSSL error queue.
 */
#include "app/brain/build/documents.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "support/assets.hpp"

namespace lorimet::brain {
namespace {

// A document the build did not embed is a broken build, not a state to serve around.
std::string_view embedded(std::string_view name) {
  auto bytes = assets::find(name);
  if (!bytes) {
    std::fprintf(stderr, "lorimet: the Brain document %.*s was not compiled in\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *bytes;
}

std::string openssl_failure() {
  // The oldest queued error gives the reason, and the queue is then cleared so a later failure
  // does not report this stale one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the digest library gave no reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

const std::array<Document, 3>& documents() {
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

std::expected<std::string, std::string> digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A SHA-256 digest is 32 bytes. Any other length counts as a failure, and 32 bytes give the 64
  // hex characters reserved below.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    return std::unexpected(openssl_failure());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace lorimet::brain
