/*
 * Computes the page build id once per process. It hashes the three embedded parts with SHA-256 in
 * a fixed order and keeps the first 6 digest bytes as 12 lower-case hex digits.
 */
#include "app/brain/build/page.hpp"

#include <openssl/evp.h>

#include <mutex>
#include <string_view>

#include "support/assets.hpp"

namespace lorimet::brain {
namespace {

constexpr std::string_view kParts[] = {"brain/index.html", "brain/brain.css", "brain/brain.js"};

std::string compute() {
  std::string out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (auto name : kParts) {
    // A part that is not embedded is hashed as empty.
    std::string_view bytes = assets::find(name).value_or(std::string_view{});
    ok = ok && EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  // On any OpenSSL failure the length is set to 0, so the id comes out empty rather than as an
  // error.
  if (!ok) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len && out.size() < 12; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string page_build() {
  static const std::string id = compute();
  return id;
}

}  // namespace lorimet::brain
