/*
 * Gives entries and ops their equalities, their accounted size and their byte form. Value's
 * operator== compares floats by bit pattern. Entry::content_eq compares embedding elements as
 * numbers and ignores the writer metadata key. encode_to writes an op's bytes, encoded_size
 * computes their length without building them, and encode feeds the same bytes to a hash.
 */
#include "core/entry.hpp"

#include <bit>
#include <cmath>

#include "core/wire.hpp"

namespace lorimet::core::entry {

namespace {

// Compares by bit pattern, so 0.0 and -0.0 differ, and two NaNs match only when their bits match.
bool same_bits(const std::optional<std::vector<float>>& a,
               const std::optional<std::vector<float>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (std::bit_cast<std::uint32_t>((*a)[i]) != std::bit_cast<std::uint32_t>((*b)[i]))
      return false;
  return true;
}

// Metadata pairs in key order, with the writer key left out, compared pair by pair.
bool meta_eq_ignoring_writer(const Meta& a, const Meta& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    // Map keys are unique, so each side skips the writer key at most once.
    if (ia != a.end() && ia->first == kWriterMetaKey) ++ia;
    if (ib != b.end() && ib->first == kWriterMetaKey) ++ib;
    // Once either side runs out, the two are equal only when both have run out.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->first != ib->first || ia->second != ib->second) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

Value Value::from(const Entry& e) {
  Value v;
  v.value = e.value;
  v.embedding = e.embedding;
  v.importance = e.importance;
  v.ttl_commits = e.ttl_commits;
  v.meta = e.meta;
  return v;
}

bool operator==(const Value& a, const Value& b) {
  return a.value == b.value && same_bits(a.embedding, b.embedding) &&
         std::bit_cast<std::uint32_t>(a.importance) == std::bit_cast<std::uint32_t>(b.importance) &&
         a.ttl_commits == b.ttl_commits && a.meta == b.meta;
}

bool Entry::content_eq(const Entry& other) const {
  if (this == &other) return true;
  if (!(value == other.value)) return false;
  if (embedding.has_value() != other.embedding.has_value()) return false;
  if (embedding) {
    const auto& a = *embedding;
    const auto& b = *other.embedding;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Numeric equality (0.0 == -0.0). Two NaNs count as equal: an entry must equal itself,
      // or diff would report unchanged keys and every merge of them would conflict; the
      // commit id already treats every NaN alike.
      if (!(a[i] == b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    }
  }
  if (std::bit_cast<std::uint32_t>(importance) != std::bit_cast<std::uint32_t>(other.importance))
    return false;
  if (ttl_commits != other.ttl_commits) return false;
  return meta_eq_ignoring_writer(meta, other.meta);
}

// Worked example: key "ab", a 10-byte value, a 3-element embedding and one pair "k"→"vv" give
// 128+2+10+12+(1+2+48) = 203.
std::uint64_t accounted_size(std::string_view key, const Entry& e) {
  std::uint64_t n = 128 + key.size() + e.value.size();
  if (e.embedding) n += 4 * static_cast<std::uint64_t>(e.embedding->size());
  for (const auto& [k, t] : e.meta) n += k.size() + t.size() + 48;
  return n;
}

const std::string& Op::key() const noexcept {
  return std::visit([](const auto& o) -> const std::string& { return o.key; }, v);
}

void Op::encode_to(std::string& out) const {
  wire::put_u8(out, static_cast<std::uint8_t>(kind()));
  wire::put_text(out, key());
  // Delete and Evict carry only their tag and key.
  const Put* p = put();
  if (!p) return;
  const Value& val = p->value;
  wire::put_text(out, val.value.view());
  if (!val.embedding) {
    wire::put_u8(out, 0);
  } else {
    wire::put_u8(out, 1);
    wire::put_u64(out, val.embedding->size());
    for (float f : *val.embedding) wire::put_f32(out, f);
  }
  wire::put_f32(out, val.importance);
  if (!val.ttl_commits) {
    wire::put_u8(out, 0);
  } else {
    wire::put_u8(out, 1);
    wire::put_u64(out, *val.ttl_commits);
  }
  wire::put_u64(out, val.meta.size());
  for (const auto& [k, t] : val.meta) {
    wire::put_text(out, k);
    wire::put_text(out, t);
  }
}

std::size_t Op::encoded_size() const {
  // Must count what encode_to writes, field for field: the tag byte, then each text counted as 8
  // bytes plus its length.
  std::size_t n = 1 + 8 + key().size();
  const Put* p = put();
  if (!p) return n;
  const Value& val = p->value;
  // Counts the value text, the embedding flag, the importance float, the ttl flag and the metadata
  // count.
  n += 8 + val.value.size() + 1 + 4 + 1 + 8;
  if (val.embedding) n += 8 + 4 * val.embedding->size();
  if (val.ttl_commits) n += 8;
  // Each metadata pair is two texts, so 16 bytes plus both lengths.
  for (const auto& [k, t] : val.meta) n += 16 + k.size() + t.size();
  return n;
}

// Hashes exactly the bytes a journal record carries for the op, built in a buffer made for each
// call.
void Op::encode(lorimet::support::Blake3& hasher) const {
  std::string buf;
  encode_to(buf);
  hasher.update(buf);
}

}  // namespace lorimet::core::entry
