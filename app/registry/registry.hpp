#pragma once
// The compiled-in client registry: its decoding and the process-wide copy every reader shares.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/registry/display.hpp"
#include "app/registry/records.hpp"

namespace lorimet::registry {

// Decodes a registry document: its `client` list in document order, or "the compiled-in client
// registry is malformed: {}" with the reader's message and position. All or nothing.
[[nodiscard]] std::expected<std::vector<Client>, std::string> load(std::string_view document);
// The same for the compiled-in document.
[[nodiscard]] std::expected<std::vector<Client>, std::string> load();

// The compiled-in registry, decoded once per process on first use (concurrent first callers
// wait for the one decoding). A document that does not decode leaves it empty; the reason is
// dropped, so every reader then sees no clients.
const std::vector<Client>& cached();
// A copy of every cached client, in registry order.
std::vector<Client> all();
// The first cached client whose id equals `id` byte for byte.
std::optional<Client> find(std::string_view id);
// Every cached client's id, in registry order.
std::vector<std::string> ids();

}  // namespace lorimet::registry
