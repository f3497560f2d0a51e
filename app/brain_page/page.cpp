/*
 * Derives the page build id once per process from the digest of the three documents concatenated
 * in table order, keeping its first 12 hex digits.
 */
#include "app/brain_page/page.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/brain_page/documents.hpp"

namespace lorimet::brain_page {
namespace {

std::string compute() {
  std::string joined;
  for (const auto& d : documents()) joined.append(d.bytes);
  auto full = digest(joined);
  if (!full) {
    std::fprintf(stderr, "lorimet: the Brain's page build could not be computed: %s\n",
                 full.error().c_str());
    std::abort();
  }
  // 12 hex digits keep 48 bits of the digest.
  return full->substr(0, 12);
}

}  // namespace

const std::string& page_build() {
  static const std::string id = compute();
  return id;
}

}  // namespace lorimet::brain_page
