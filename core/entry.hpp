#pragma once
// What a write carries (Value), what the store keeps for a key (Entry), and the operations a
// commit consists of (Op) with their byte form.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/blake3.hpp"

namespace lorimet::core::entry {

struct Entry;

// An immutable byte buffer shared by reference count: handing it to several commits, the
// journal and readers copies no bytes.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string bytes)
      : p_(std::make_shared<const std::string>(std::move(bytes))) {}
  explicit Bytes(std::string_view bytes) : Bytes(std::string(bytes)) {}
  explicit Bytes(const char* bytes) : Bytes(std::string(bytes)) {}

  std::string_view view() const noexcept { return p_ ? std::string_view(*p_) : std::string_view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return p_ ? p_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::string str() const { return std::string(view()); }
  // Where the buffer's string lies, without reading it (null when empty): a reader about to
  // read many values can ask for their memory ahead of time.
  const void* holder() const noexcept { return p_.get(); }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.p_ == b.p_ || a.view() == b.view();
  }

 private:
  std::shared_ptr<const std::string> p_;
};

// Metadata: text to text, ordered by the key's bytes.
using Meta = std::map<std::string, std::string, std::less<>>;

// The metadata key naming the client that wrote an entry; content equality ignores it.
inline constexpr std::string_view kWriterMetaKey = "lorimet.by";

// What a write carries.
struct Value {
  Bytes value;
  std::optional<std::vector<float>> embedding;
  float importance = 0.5f;  // checked to lie in [0, 1] when staged
  std::optional<std::uint64_t> ttl_commits;  // stored, hashed, journaled and compared; nothing more
  Meta meta;

  // Consumes the value and returns it with `key` set to `text` (replacing an earlier text).
  template <class K, class T>
    requires std::constructible_from<std::string, K&&> && std::constructible_from<std::string, T&&>
  Value with_meta(K&& key, T&& text) && {
    meta.insert_or_assign(std::string(std::forward<K>(key)), std::string(std::forward<T>(text)));
    return std::move(*this);
  }

  // The value fields of an entry, without its sequences.
  static Value from(const Entry& e);

  // Representation equality: floats compare by bit pattern (used by tests and replay checks;
  // diff and merge use Entry::content_eq).
  friend bool operator==(const Value& a, const Value& b);
};

// What the store keeps for a key. Made only by applying operations, never changed afterwards.
struct Entry {
  Bytes value;
  std::optional<std::vector<float>> embedding;
  float importance = 0.5f;
  std::optional<std::uint64_t> ttl_commits;
  Meta meta;
  std::uint64_t created_seq = 0;      // first write of the key on this line of history
  std::uint64_t last_access_seq = 0;  // last write of the key
  // Accounted size (evict::entry_size) under the key the entry is stored at; filled when the
  // entry is made so that a map's running weight is the head's accounted size.
  std::uint64_t accounted_size = 0;

  // Content equality used by diff and merge: value bytes, embedding, importance bits,
  // ttl_commits and metadata without "lorimet.by". Embedding elements compare as numbers
  // (0.0 equals -0.0), and a NaN element equals a NaN element, so every entry equals itself.
  bool content_eq(const Entry& other) const;
};

using EntryPtr = std::shared_ptr<const Entry>;

// Accounted size of an entry stored under `key`: 128 + key bytes + value bytes + 4 per
// embedding component + per metadata pair (key bytes + text bytes + 48).
std::uint64_t accounted_size(std::string_view key, const Entry& e);

// One change inside a commit. Every op names exactly one key.
struct Op {
  enum class Kind : std::uint8_t { Put = 1, Delete = 2, Evict = 3 };  // the byte tags
  struct Put {
    std::string key;
    Value value;
    friend bool operator==(const Put&, const Put&) = default;
  };
  struct Delete {
    std::string key;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  // Written only by the memory budget; removes the key like Delete.
  struct Evict {
    std::string key;
    friend bool operator==(const Evict&, const Evict&) = default;
  };

  std::variant<Put, Delete, Evict> v;

  Op(Put p) : v(std::move(p)) {}
  Op(Delete d) : v(std::move(d)) {}
  Op(Evict e) : v(std::move(e)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v.index() + 1); }
  const std::string& key() const noexcept;
  const Put* put() const noexcept { return std::get_if<Put>(&v); }

  // Appends the op's byte form to a running hash.
  void encode(lorimet::support::Blake3& hasher) const;
  // Appends the same byte form to a buffer (journal records carry it unchanged).
  // Layout: doc/formats.md#op-byte-form
  void encode_to(std::string& out) const;
  // The length of that byte form.
  std::size_t encoded_size() const;

  friend bool operator==(const Op&, const Op&) = default;
};

}  // namespace lorimet::core::entry
