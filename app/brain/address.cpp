/*
 * Turns a daemon's published endpoint into text for the user. That text is either a message when
 * the daemon's page build is missing or differs from this process's build, or the Brain page
 * address built from the daemon's port and read token.
 */
#include "app/brain/address.hpp"

#include <fmt/format.h>

#include "app/brain_page/page.hpp"
#include "support/version.hpp"

namespace lorimet::brain {

std::optional<std::string> build_mismatch(const persist::lock::Endpoint& endpoint) {
  if (!endpoint.page_build) return fmt::format(fmt::runtime(address_texts::kNoBuild), endpoint.pid);
  if (*endpoint.page_build == brain_page::page_build()) return std::nullopt;
  return fmt::format(fmt::runtime(address_texts::kOtherBuild), endpoint.pid, *endpoint.page_build,
                     brain_page::page_build(), support::kVersion);
}

std::optional<std::string> url(const persist::lock::Endpoint& endpoint) {
  // Both the port and the read token must be published; either one alone gives no address.
  if (!endpoint.port || !endpoint.read_token) return std::nullopt;
  return fmt::format(fmt::runtime(address_texts::kUrl), *endpoint.port, "/brain", *endpoint.read_token);
}

}  // namespace lorimet::brain
