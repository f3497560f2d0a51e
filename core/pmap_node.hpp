// Node layout of the persistent map (core/pmap.hpp). Internal to the map; nothing outside
// core/pmap*.hpp and its tests should need it.
//
// Nodes are immutable once they are reachable from more than one place. Each carries an atomic
// reference count; a node whose count is 1 and which was reached through a chain of nodes that
// all had count 1 belongs to exactly one map and may be changed in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

namespace lorimet_core::pmap::detail {

inline constexpr std::size_t kLeafMax = 32;   // entries per leaf
inline constexpr std::size_t kLeafMin = kLeafMax / 2;
inline constexpr std::size_t kInnerMax = 32;  // children per inner node
inline constexpr std::size_t kInnerMin = kInnerMax / 2;
// Every node but the root is at least half full, so a tree of height 24 would need more than
// 16^22 entries; cursors use fixed arrays of this many levels.
inline constexpr std::size_t kMaxHeight = 24;

// A vector with inline storage for at most N elements. Element moves must not throw (the map
// asserts this for its value type); copying may throw and then leaves nothing behind.
template <class T, std::size_t N>
class FixedVec {
 public:
  FixedVec() noexcept {}
  FixedVec(const FixedVec& o) {
    std::size_t i = 0;
    try {
      for (; i < o.n_; ++i) ::new (static_cast<void*>(slot(i))) T(o[i]);
    } catch (...) {
      while (i > 0) at(--i)->~T();
      throw;
    }
    n_ = static_cast<std::uint32_t>(o.n_);
  }
  FixedVec& operator=(const FixedVec&) = delete;
  ~FixedVec() { clear(); }

  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  bool full() const noexcept { return n_ == N; }
  T& operator[](std::size_t i) noexcept { return *at(i); }
  const T& operator[](std::size_t i) const noexcept { return *at(i); }
  T& back() noexcept { return *at(n_ - 1); }
  const T& back() const noexcept { return *at(n_ - 1); }
  T* begin() noexcept { return at(0); }
  T* end() noexcept { return at(n_); }
  const T* begin() const noexcept { return at(0); }
  const T* end() const noexcept { return at(n_); }

  void clear() noexcept {
    while (n_ > 0) at(--n_)->~T();
  }
  void push_back(T&& v) noexcept {
    ::new (static_cast<void*>(slot(n_))) T(std::move(v));
    ++n_;
  }
  void pop_back() noexcept { at(--n_)->~T(); }
  void insert(std::size_t pos, T&& v) noexcept {
    if (pos == n_) {
      push_back(std::move(v));
      return;
    }
    ::new (static_cast<void*>(slot(n_))) T(std::move(*at(n_ - 1)));
    for (std::size_t i = n_ - 1; i > pos; --i) *at(i) = std::move(*at(i - 1));
    *at(pos) = std::move(v);
    ++n_;
  }
  void erase(std::size_t pos) noexcept {
    for (std::size_t i = pos; i + 1 < n_; ++i) *at(i) = std::move(*at(i + 1));
    pop_back();
  }
  // Moves elements [from, size()) to the end of dst and drops them here.
  template <std::size_t M>
  void move_tail_to(std::size_t from, FixedVec<T, M>& dst) noexcept {
    for (std::size_t i = from; i < n_; ++i) dst.push_back(std::move(*at(i)));
    while (n_ > from) pop_back();
  }

 private:
  void* slot(std::size_t i) noexcept { return buf_ + i * sizeof(T); }
  T* at(std::size_t i) noexcept { return std::launder(reinterpret_cast<T*>(buf_ + i * sizeof(T))); }
  const T* at(std::size_t i) const noexcept {
    return std::launder(reinterpret_cast<const T*>(buf_ + i * sizeof(T)));
  }

  alignas(T) unsigned char buf_[N * sizeof(T)];
  std::uint32_t n_ = 0;
};

struct Node {
  explicit Node(bool is_leaf) noexcept : leaf(is_leaf) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::atomic<std::size_t> refs{1};
  std::size_t count = 0;     // entries in this subtree
  std::uint64_t weight = 0;  // sum of the weights of the values in this subtree (mod 2^64)
  const bool leaf;
};

template <class V>
struct Leaf final : Node {
  Leaf() noexcept : Node(true) {}
  Leaf(const Leaf& o) : Node(true), items(o.items) {
    count = o.count;
    weight = o.weight;
  }
  FixedVec<std::pair<std::string, V>, kLeafMax> items;  // ascending keys
};

// keys[i] separates kids[i] and kids[i + 1]: every key under kids[i] is < keys[i] and every key
// under kids[i + 1] is >= keys[i].
struct Inner final : Node {
  Inner() noexcept : Node(false) {}
  // The copy takes its own reference on every child.
  Inner(const Inner& o) : Node(false), keys(o.keys), kids(o.kids) {
    count = o.count;
    weight = o.weight;
    for (Node* k : kids) k->refs.fetch_add(1, std::memory_order_relaxed);
  }
  FixedVec<std::string, kInnerMax - 1> keys;
  FixedVec<Node*, kInnerMax> kids;  // each holds one reference, dropped by release()
};

inline void retain(Node* n) noexcept { n->refs.fetch_add(1, std::memory_order_relaxed); }

// Drops one reference; frees the node (and drops its children's references) on the last one.
// Recursion depth is bounded by the tree height.
template <class V>
void release(Node* n) noexcept {
  if (n == nullptr) return;
  // A count of 1 means no one else can reach the node, so no one can race with us on it.
  if (n->refs.load(std::memory_order_acquire) != 1 &&
      n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  if (n->leaf) {
    delete static_cast<Leaf<V>*>(n);
    return;
  }
  auto* in = static_cast<Inner*>(n);
  for (Node* k : in->kids) release<V>(k);
  delete in;
}

}  // namespace lorimet_core::pmap::detail
