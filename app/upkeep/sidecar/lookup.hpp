#pragma once
// Small lookups over the sidecar's byte-ordered maps.
#include <string>
#include <string_view>

namespace lorimet::upkeep::sidecar::detail {

// The value under `key`, created with its default when missing.
template <class M>
typename M::mapped_type& entry(M& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), typename M::mapped_type{}).first;
  return it->second;
}

// The value under `key`, or nullptr.
template <class M>
const typename M::mapped_type* find(const M& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace lorimet::upkeep::sidecar::detail
