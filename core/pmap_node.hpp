// Node layout of the persistent map (core/pmap.hpp). Internal to the map; nothing outside
// core/pmap*.hpp and its tests should need it.
//
// Nodes are immutable once they are reachable from more than one place. Each carries an atomic
// reference count; a node whose count is 1 and which was reached through a chain of nodes that
// all had count 1 belongs to exactly one map and may be changed in place.
//
// Every kept version of a map holds its own copy of the nodes on the path to each key it
// changed, so what a path copy costs in bytes is what every version costs for as long as it is
// kept. Nodes therefore hold pointers only:
// - a leaf holds pointers to entries (Item), each a separate immutable, reference-counted
//   key/value pair, so copying a leaf copies pointers and bumps counts;
// - an inner node holds its separators in one immutable, reference-counted block (Seps) that
//   copies of the node share; only a split or merge below it builds a new block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lorimet::core::pmap::detail {

// Small nodes: a kept version pays for one node per level, and what 16 rather than 32 entries
// per node saves there (about a quarter) outweighs the extra level. Lookups cost the same;
// full iteration is about a quarter slower.
inline constexpr std::size_t kLeafMax = 16;   // entries per leaf
inline constexpr std::size_t kLeafMin = kLeafMax / 2;
inline constexpr std::size_t kInnerMax = 16;  // children per inner node
inline constexpr std::size_t kInnerMin = kInnerMax / 2;
// Every node but the root is at least half full, so a tree of height 24 would need more than
// 8^22 entries; cursors use fixed arrays of this many levels.
inline constexpr std::size_t kMaxHeight = 24;

// Drops one reference on an object with an atomic `refs`; true when it was the last one and
// the caller must free the object. A count of 1 means no one else can reach the object, so
// no one can race with us on it.
template <class T>
bool drop_ref(T* p) noexcept {
  return p->refs.load(std::memory_order_acquire) == 1 ||
         p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// A vector with inline storage for at most N elements of a trivially copyable type.
template <class T, std::size_t N>
class FixedVec {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  FixedVec() noexcept {}
  FixedVec(const FixedVec& o) noexcept : n_(o.n_) {
    std::memcpy(buf_, o.buf_, n_ * sizeof(T));
  }
  FixedVec& operator=(const FixedVec&) = delete;

  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  bool full() const noexcept { return n_ == N; }
  T& operator[](std::size_t i) noexcept { return buf_[i]; }
  const T& operator[](std::size_t i) const noexcept { return buf_[i]; }
  T& back() noexcept { return buf_[n_ - 1]; }
  const T& back() const noexcept { return buf_[n_ - 1]; }
  T* begin() noexcept { return buf_; }
  T* end() noexcept { return buf_ + n_; }
  const T* begin() const noexcept { return buf_; }
  const T* end() const noexcept { return buf_ + n_; }

  void clear() noexcept { n_ = 0; }
  void push_back(T v) noexcept { buf_[n_++] = v; }
  void pop_back() noexcept { --n_; }
  void insert(std::size_t pos, T v) noexcept {
    std::memmove(buf_ + pos + 1, buf_ + pos, (n_ - pos) * sizeof(T));
    buf_[pos] = v;
    ++n_;
  }
  void erase(std::size_t pos) noexcept {
    std::memmove(buf_ + pos, buf_ + pos + 1, (n_ - pos - 1) * sizeof(T));
    --n_;
  }
  // Moves elements [from, size()) to the end of dst and drops them here.
  template <std::size_t M>
  void move_tail_to(std::size_t from, FixedVec<T, M>& dst) noexcept {
    std::memcpy(dst.buf_ + dst.n_, buf_ + from, (n_ - from) * sizeof(T));
    dst.n_ += n_ - from;
    n_ = static_cast<std::uint32_t>(from);
  }

 private:
  template <class, std::size_t>
  friend class FixedVec;

  T buf_[N];
  std::uint32_t n_ = 0;
};

// One entry. Shared by every leaf version that holds it; changed in place only while a single
// leaf of a single map holds it.
template <class V>
struct Item {
  Item(std::string k, V v) noexcept : kv(std::move(k), std::move(v)) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  std::atomic<std::size_t> refs{1};
  std::pair<std::string, V> kv;
};

template <class V>
void release_item(Item<V>* it) noexcept {
  if (drop_ref(it)) delete it;
}

// The separators of one inner node, packed in one allocation: a count, n + 1 offsets, then the
// bytes. Immutable; shared by the copies of the node.
class Seps {
 public:
  Seps(const Seps&) = delete;
  Seps& operator=(const Seps&) = delete;

  // Builds a block of n separators, n >= 1. Throws std::bad_alloc (also when the separators
  // together pass what 32-bit offsets reach).
  static Seps* make(const std::string_view* keys, std::size_t n) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) bytes += keys[i].size();
    if (bytes > UINT32_MAX) throw std::bad_alloc();
    void* mem = ::operator new(sizeof(Seps) + (n + 1) * sizeof(std::uint32_t) + bytes);
    auto* s = ::new (mem) Seps(static_cast<std::uint32_t>(n));
    std::uint32_t* off = s->offsets();
    char* out = s->chars();
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      off[i] = at;
      if (!keys[i].empty()) std::memcpy(out + at, keys[i].data(), keys[i].size());
      at += static_cast<std::uint32_t>(keys[i].size());
    }
    off[n] = at;
    return s;
  }

  std::size_t size() const noexcept { return n_; }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::uint32_t* off = offsets();
    return {chars() + off[i], off[i + 1] - off[i]};
  }
  // Copies the separators [from, to) into out; returns out + (to - from).
  std::string_view* copy_to(std::size_t from, std::size_t to, std::string_view* out) const noexcept {
    for (std::size_t i = from; i < to; ++i) *out++ = (*this)[i];
    return out;
  }

  void retain() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<std::size_t> refs{1};

 private:
  explicit Seps(std::uint32_t n) noexcept : n_(n) {}
  std::uint32_t* offsets() noexcept {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(this) + sizeof(Seps));
  }
  const std::uint32_t* offsets() const noexcept {
    return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const unsigned char*>(this) +
                                                  sizeof(Seps));
  }
  char* chars() noexcept { return reinterpret_cast<char*>(offsets() + n_ + 1); }
  const char* chars() const noexcept { return reinterpret_cast<const char*>(offsets() + n_ + 1); }

  std::uint32_t n_;
};

static_assert(std::is_trivially_destructible_v<Seps>);

inline void release_seps(Seps* s) noexcept {
  if (s != nullptr && drop_ref(s)) ::operator delete(s);
}

// Owns one reference to a separator block until released to its user.
class SepsRef {
 public:
  SepsRef() noexcept = default;
  explicit SepsRef(Seps* s) noexcept : s_(s) {}
  SepsRef(const SepsRef&) = delete;
  SepsRef& operator=(const SepsRef&) = delete;
  SepsRef& operator=(Seps* s) noexcept {
    release_seps(s_);
    s_ = s;
    return *this;
  }
  ~SepsRef() { release_seps(s_); }
  Seps* release() noexcept { return std::exchange(s_, nullptr); }

 private:
  Seps* s_ = nullptr;
};

struct Node {
  explicit Node(bool is_leaf) noexcept : leaf(is_leaf) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::atomic<std::size_t> refs{1};
  const bool leaf;
};

template <class V>
struct Leaf final : Node {
  Leaf() noexcept : Node(true) {}
  // The copy takes its own reference on every entry.
  Leaf(const Leaf& o) noexcept : Node(true), items(o.items) {
    for (Item<V>* it : items) it->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ~Leaf() {
    for (Item<V>* it : items) release_item(it);
  }
  FixedVec<Item<V>*, kLeafMax> items;  // ascending keys; each holds one reference
};

// keys[i] separates kids[i] and kids[i + 1]: every key under kids[i] is < keys[i] and every key
// under kids[i + 1] is >= keys[i]. keys is null only while the node has fewer than two children
// (being built or taken apart).
struct Inner final : Node {
  Inner() noexcept : Node(false) {}
  // The copy takes its own reference on every child and on the separators.
  Inner(const Inner& o) noexcept : Node(false), keys(o.keys), kids(o.kids) {
    if (keys != nullptr) keys->retain();
    for (Node* k : kids) k->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ~Inner() { release_seps(keys); }
  std::size_t key_count() const noexcept { return keys == nullptr ? 0 : keys->size(); }
  // Replaces the separators, taking over the reference in s.
  void set_keys(Seps* s) noexcept {
    release_seps(keys);
    keys = s;
  }

  Seps* keys = nullptr;
  FixedVec<Node*, kInnerMax> kids;  // each holds one reference, dropped by release()
};

inline void retain(Node* n) noexcept { n->refs.fetch_add(1, std::memory_order_relaxed); }

// Drops one reference; frees the node (and drops its children's references) on the last one.
// Recursion depth is bounded by the tree height.
template <class V>
void release(Node* n) noexcept {
  if (n == nullptr || !drop_ref(n)) return;
  if (n->leaf) {
    delete static_cast<Leaf<V>*>(n);
    return;
  }
  auto* in = static_cast<Inner*>(n);
  for (Node* k : in->kids) release<V>(k);
  delete in;
}

}  // namespace lorimet::core::pmap::detail
