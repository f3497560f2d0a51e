// Persistent ordered map from byte-string keys to values: the structure every branch state is
// built on.
//
// A reference-counted B+-tree (up to 32 entries per leaf, 32 children per inner node). Copying
// a map is O(1): the copy shares every node. A change copies only the nodes on the path to the
// changed key (O(log n)); nodes that belong to one map alone are changed in place, which makes
// bulk loading cheap. Later changes to one copy never show through another.
//
// Keys are ordered by unsigned bytes (std::string comparison): 0x80 and above sort after ASCII,
// and embedded NULs are ordinary bytes.
//
// Threads: reference counts are atomic, so different threads may read and change different
// copies (sharing nodes) at the same time. One Map object follows the usual rule: concurrent
// const calls are fine, a change needs exclusive access.
//
// Iterators: forward, yielding `const std::pair<std::string, V>&` (`it->first`, `it->second`,
// or `it.key()`, `it.value()`). Any change to the map, or its destruction, invalidates them;
// keep a copy of the map to iterate while changing the original.
//
// Weigh: a default-constructible functor, std::uint64_t operator()(const V&), that must not
// throw. Each node keeps its subtree's entry count and weight sum.
//
// Exceptions: only std::bad_alloc (or whatever V's copy constructor throws). A failed set()
// leaves the map as it was; a failed erase() leaves the entry erased but the tree possibly less
// balanced.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/pmap_node.hpp"

namespace lorimet_core::pmap {

struct ZeroWeight {
  template <class V>
  std::uint64_t operator()(const V&) const noexcept {
    return 0;
  }
};

template <class V, class Weigh>
class Map;

namespace detail {
struct MapAccess;
}

template <class V, class Weigh = ZeroWeight>
class Map {
  static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>,
                "pmap::Map shifts values inside nodes and needs non-throwing moves");
  static_assert(std::is_copy_constructible_v<V>, "pmap::Map copies values when it copies nodes");

  using Node = detail::Node;
  using Leaf = detail::Leaf<V>;
  using Inner = detail::Inner;

 public:
  using value_type = std::pair<std::string, V>;
  class const_iterator;
  using iterator = const_iterator;

  Map() noexcept = default;
  Map(const Map& o) noexcept : root_(o.root_) {
    if (root_ != nullptr) detail::retain(root_);
  }
  Map(Map&& o) noexcept : root_(std::exchange(o.root_, nullptr)) {}
  Map& operator=(const Map& o) noexcept {
    if (o.root_ != nullptr) detail::retain(o.root_);
    detail::release<V>(root_);
    root_ = o.root_;
    return *this;
  }
  Map& operator=(Map&& o) noexcept {
    if (this != &o) {
      detail::release<V>(root_);
      root_ = std::exchange(o.root_, nullptr);
    }
    return *this;
  }
  ~Map() { detail::release<V>(root_); }
  void swap(Map& o) noexcept { std::swap(root_, o.root_); }

  std::size_t size() const noexcept { return root_ ? root_->count : 0; }
  bool empty() const noexcept { return root_ == nullptr; }
  // Sum of Weigh{}(value) over all values (modulo 2^64).
  std::uint64_t weight() const noexcept { return root_ ? root_->weight : 0; }

  const V* find(std::string_view key) const noexcept {
    const Node* n = root_;
    if (n == nullptr) return nullptr;
    while (!n->leaf) {
      const auto* in = static_cast<const Inner*>(n);
      n = in->kids[child_index(in, key)];
    }
    const auto* lf = static_cast<const Leaf*>(n);
    const std::size_t pos = leaf_lower(lf, key);
    if (pos < lf->items.size() && std::string_view(lf->items[pos].first) == key) {
      return &lf->items[pos].second;
    }
    return nullptr;
  }
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // Inserts or replaces.
  void set(std::string_view key, V value) {
    value_type entry(std::string(key), std::move(value));
    const std::uint64_t w = weigh(entry.second);
    if (root_ == nullptr) {
      auto lf = std::make_unique<Leaf>();
      lf->items.push_back(std::move(entry));
      lf->count = 1;
      lf->weight = w;
      root_ = lf.release();
      return;
    }
    Path p;
    const Leaf* seen = descend(entry.first, p, false);
    const std::size_t pos = p.idx[p.depth - 1];
    const bool found = pos < seen->items.size() && seen->items[pos].first == entry.first;
    own_path(p);
    auto* lf = static_cast<Leaf*>(p.node[p.depth - 1]);
    if (found) {
      const std::uint64_t old = weigh(lf->items[pos].second);
      lf->items[pos].second = std::move(entry.second);
      for (std::size_t l = 0; l < p.depth; ++l) p.node[l]->weight += w - old;
      return;
    }
    insert_new(p, std::move(entry), w);
  }

  // Returns true when the key was there.
  bool erase(std::string_view key) {
    if (root_ == nullptr) return false;
    Path p;
    const Leaf* seen = descend(key, p, false);
    const std::size_t pos = p.idx[p.depth - 1];
    if (pos >= seen->items.size() || std::string_view(seen->items[pos].first) != key) return false;
    own_path(p);
    // `key` may view the entry being erased: it is not used past this point.
    auto* lf = static_cast<Leaf*>(p.node[p.depth - 1]);
    const std::uint64_t w = weigh(lf->items[pos].second);
    lf->items.erase(pos);
    for (std::size_t l = 0; l < p.depth; ++l) {
      p.node[l]->count -= 1;
      p.node[l]->weight -= w;
    }
    for (std::size_t l = p.depth - 1; l > 0; --l) {
      if (!underfull(p.node[l])) break;
      if (!fix_underflow(static_cast<Inner*>(p.node[l - 1]), p.idx[l - 1])) break;
    }
    if (root_->leaf) {
      if (static_cast<Leaf*>(root_)->items.empty()) {
        detail::release<V>(root_);
        root_ = nullptr;
      }
    } else if (auto* r = static_cast<Inner*>(root_); r->kids.size() == 1) {
      root_ = r->kids[0];
      r->kids.clear();  // the reference moves to root_
      detail::release<V>(r);
    }
    return true;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Map::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() noexcept = default;  // the end

    reference operator*() const noexcept { return leaf()->items[idx_[depth_ - 1]]; }
    pointer operator->() const noexcept { return &**this; }
    const std::string& key() const noexcept { return (**this).first; }
    const V& value() const noexcept { return (**this).second; }

    const_iterator& operator++() noexcept {
      if (depth_ == 0) return *this;  // the end stays the end
      ++idx_[depth_ - 1];
      settle();
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      if (a.depth_ == 0 || b.depth_ == 0) return a.depth_ == b.depth_;
      return a.node_[a.depth_ - 1] == b.node_[b.depth_ - 1] &&
             a.idx_[a.depth_ - 1] == b.idx_[b.depth_ - 1];
    }

   private:
    friend class Map;

    const Leaf* leaf() const noexcept { return static_cast<const Leaf*>(node_[depth_ - 1]); }
    void descend_leftmost(std::size_t level, const Node* n) noexcept {
      for (;;) {
        node_[level] = n;
        idx_[level] = 0;
        if (n->leaf) break;
        n = static_cast<const Inner*>(n)->kids[0];
        ++level;
      }
      depth_ = static_cast<std::uint32_t>(level + 1);
    }
    // Moves to the first leaf after the whole subtree at `level` (the end if there is none).
    void skip_level(std::size_t level) noexcept {
      while (level > 0) {
        --level;
        const auto* in = static_cast<const Inner*>(node_[level]);
        if (++idx_[level] < in->kids.size()) {
          descend_leftmost(level + 1, in->kids[idx_[level]]);
          return;
        }
      }
      depth_ = 0;
    }
    // Steps off the end of a leaf (or over empty leaves) to the next entry.
    void settle() noexcept {
      while (depth_ != 0 && idx_[depth_ - 1] >= leaf()->items.size()) skip_level(depth_ - 1);
    }
    // The greatest height h such that the node at height h on the path (leaf = 0) starts at
    // the current entry; -1 when not even the leaf does.
    int start_height() const noexcept {
      if (idx_[depth_ - 1] != 0) return -1;
      int h = 0;
      while (static_cast<std::size_t>(h) + 1 < depth_ && idx_[depth_ - 2 - h] == 0) ++h;
      return h;
    }

    const Node* node_[detail::kMaxHeight] = {};
    std::uint8_t idx_[detail::kMaxHeight] = {};
    std::uint32_t depth_ = 0;  // 0 = end
  };

  const_iterator begin() const noexcept {
    const_iterator it;
    if (root_ == nullptr) return it;
    it.descend_leftmost(0, root_);
    it.settle();
    return it;
  }
  const_iterator end() const noexcept { return const_iterator(); }
  const_iterator lower_bound(std::string_view key) const noexcept { return seek(key, false); }
  const_iterator upper_bound(std::string_view key) const noexcept { return seek(key, true); }

  // Visits, in ascending key order, every key present in exactly one map or whose values differ
  // by same(va, vb) == false: visit(std::string_view key, const V* in_a, const V* in_b), with
  // nullptr for absent. Subtrees the two maps share are skipped whole, so maps that differ in c
  // keys cost O(c log n) after one was copied from the other, whatever their shapes elsewhere.
  // Neither map may change during the walk.
  template <class Same, class Visit>
  static void diff(const Map& a, const Map& b, Same&& same, Visit&& visit) {
    if (a.root_ == b.root_) return;
    const_iterator x = a.begin();
    const_iterator y = b.begin();
    const V* none = nullptr;
    while (x.depth_ != 0 || y.depth_ != 0) {
      if (y.depth_ == 0) {
        visit(std::string_view(x.key()), &x.value(), none);
        ++x;
        continue;
      }
      if (x.depth_ == 0) {
        visit(std::string_view(y.key()), none, &y.value());
        ++y;
        continue;
      }
      const int c = x.key().compare(y.key());
      if (c < 0) {
        visit(std::string_view(x.key()), &x.value(), none);
        ++x;
      } else if (c > 0) {
        visit(std::string_view(y.key()), none, &y.value());
        ++y;
      } else {
        if (skip_shared(x, y)) continue;
        if (!same(x.value(), y.value())) visit(std::string_view(x.key()), &x.value(), &y.value());
        ++x;
        ++y;
      }
    }
  }

 private:
  friend struct detail::MapAccess;

  static constexpr std::size_t kLeafLeft = detail::kLeafMax / 2 + 1;     // kept left on a split
  static constexpr std::size_t kInnerLeft = (detail::kInnerMax + 1) / 2 + 1;

  struct Path {
    Node* node[detail::kMaxHeight];
    std::uint32_t idx[detail::kMaxHeight];  // child index; at the leaf, the entry position
    std::size_t depth = 0;
  };

  // The shortest key s with left < s <= right (left < right): a prefix of right one byte
  // longer than the common prefix. Short separators keep inner nodes small and cheap to copy
  // (they usually fit in std::string's inline buffer).
  static std::string separator(std::string_view left, std::string_view right) {
    const std::size_t n = std::min(left.size(), right.size());
    std::size_t i = 0;
    while (i < n && left[i] == right[i]) ++i;
    return std::string(right.substr(0, i + 1));
  }

  // Weigh must not throw: weights are summed while nodes are being rearranged.
  static std::uint64_t weigh(const V& v) noexcept {
    return static_cast<std::uint64_t>(Weigh{}(v));
  }

  // Number of separators <= key: the child whose range holds key.
  static std::size_t child_index(const Inner* in, std::string_view key) noexcept {
    std::size_t lo = 0, hi = in->keys.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (std::string_view(in->keys[mid]) <= key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  static std::size_t leaf_lower(const Leaf* lf, std::string_view key) noexcept {
    std::size_t lo = 0, hi = lf->items.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (std::string_view(lf->items[mid].first) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  static std::size_t leaf_upper(const Leaf* lf, std::string_view key) noexcept {
    std::size_t lo = 0, hi = lf->items.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (std::string_view(lf->items[mid].first) <= key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // Read-only descent (root_ != nullptr); records child indexes and the leaf position.
  const Leaf* descend(std::string_view key, Path& p, bool upper) const noexcept {
    const Node* n = root_;
    std::size_t l = 0;
    while (!n->leaf) {
      const auto* in = static_cast<const Inner*>(n);
      const std::size_t i = child_index(in, key);
      p.idx[l++] = static_cast<std::uint32_t>(i);
      n = in->kids[i];
    }
    const auto* lf = static_cast<const Leaf*>(n);
    p.idx[l] = static_cast<std::uint32_t>(upper ? leaf_upper(lf, key) : leaf_lower(lf, key));
    p.depth = l + 1;
    return lf;
  }

  const_iterator seek(std::string_view key, bool upper) const noexcept {
    const_iterator it;
    const Node* n = root_;
    if (n == nullptr) return it;
    std::size_t l = 0;
    while (!n->leaf) {
      const auto* in = static_cast<const Inner*>(n);
      const std::size_t i = child_index(in, key);
      it.node_[l] = n;
      it.idx_[l++] = static_cast<std::uint8_t>(i);
      n = in->kids[i];
    }
    const auto* lf = static_cast<const Leaf*>(n);
    it.node_[l] = n;
    it.idx_[l] = static_cast<std::uint8_t>(upper ? leaf_upper(lf, key) : leaf_lower(lf, key));
    it.depth_ = static_cast<std::uint32_t>(l + 1);
    it.settle();
    return it;
  }

  // Makes the node in `slot` belong to this map alone (copying it if it is shared).
  static Node* own(Node*& slot) {
    Node* n = slot;
    if (n->refs.load(std::memory_order_acquire) == 1) return n;
    Node* c = n->leaf ? static_cast<Node*>(new Leaf(*static_cast<const Leaf*>(n)))
                      : static_cast<Node*>(new Inner(*static_cast<const Inner*>(n)));
    slot = c;
    detail::release<V>(n);
    return c;
  }

  // Owns every node along the path recorded by descend(), top down. Each step swaps a node for
  // an equal copy, so the map stays whole if an allocation fails midway.
  void own_path(Path& p) {
    Node** slot = &root_;
    for (std::size_t l = 0; l < p.depth; ++l) {
      Node* n = own(*slot);
      p.node[l] = n;
      if (!n->leaf) slot = &static_cast<Inner*>(n)->kids[p.idx[l]];
    }
  }

  // Inserts a key known to be absent at the owned path p. Allocates everything first, then
  // rearranges with non-throwing moves, so a failure changes nothing.
  void insert_new(Path& p, value_type&& entry, std::uint64_t w) {
    const std::size_t depth = p.depth;
    auto* lf = static_cast<Leaf*>(p.node[depth - 1]);
    const std::size_t pos = p.idx[depth - 1];
    std::size_t splits = 0;  // levels, counted from the leaf up, that must split
    if (lf->items.full()) {
      splits = 1;
      while (splits < depth && static_cast<Inner*>(p.node[depth - 1 - splits])->kids.full()) {
        ++splits;
      }
    }
    std::unique_ptr<Leaf> new_leaf;
    std::unique_ptr<Inner> new_inner[detail::kMaxHeight];
    std::unique_ptr<Inner> new_root;
    std::string sep;
    if (splits > 0) {
      new_leaf = std::make_unique<Leaf>();
      for (std::size_t s = 1; s < splits; ++s) new_inner[s] = std::make_unique<Inner>();
      if (splits == depth) new_root = std::make_unique<Inner>();
      const auto& it = lf->items;
      if (pos < kLeafLeft) {
        sep = separator(pos == kLeafLeft - 1 ? entry.first : it[kLeafLeft - 2].first,
                        it[kLeafLeft - 1].first);
      } else if (pos == kLeafLeft) {
        sep = separator(it[kLeafLeft - 1].first, entry.first);
      } else {
        sep = separator(it[kLeafLeft - 1].first, it[kLeafLeft].first);
      }
    }
    // Nothing below throws.
    Node* carry = nullptr;  // new right sibling from the level below, separated by `sep`
    if (splits == 0) {
      lf->items.insert(pos, std::move(entry));
      lf->count += 1;
      lf->weight += w;
    } else {
      Leaf* r = new_leaf.release();
      if (pos < kLeafLeft) {
        lf->items.move_tail_to(kLeafLeft - 1, r->items);
        lf->items.insert(pos, std::move(entry));
      } else {
        lf->items.move_tail_to(kLeafLeft, r->items);
        r->items.insert(pos - kLeafLeft, std::move(entry));
      }
      r->count = r->items.size();
      for (const auto& e : r->items) r->weight += weigh(e.second);
      lf->count = lf->items.size();
      lf->weight = lf->weight + w - r->weight;
      carry = r;
    }
    for (std::size_t l = depth - 1; l-- > 0;) {
      auto* in = static_cast<Inner*>(p.node[l]);
      const std::size_t i = p.idx[l];
      in->count += 1;
      in->weight += w;
      if (carry == nullptr) continue;
      if (!in->kids.full()) {
        in->kids.insert(i + 1, std::move(carry));
        in->keys.insert(i, std::move(sep));
        carry = nullptr;
        continue;
      }
      Inner* r = new_inner[depth - 1 - l].release();
      split_inner(in, r, i, carry, sep);
      carry = r;
    }
    if (carry != nullptr) {
      Inner* nr = new_root.release();
      nr->count = root_->count + carry->count;
      nr->weight = root_->weight + carry->weight;
      nr->kids.push_back(std::move(root_));
      nr->kids.push_back(std::move(carry));
      nr->keys.push_back(std::move(sep));
      root_ = nr;
    }
  }

  // `in` is full: adds `kid` after child i (separated by `sep`) and moves the upper half to the
  // empty node r. On return `sep` separates `in` from r.
  static void split_inner(Inner* in, Inner* r, std::size_t i, Node* kid,
                          std::string& sep) noexcept {
    std::string keys[detail::kInnerMax];
    Node* kids[detail::kInnerMax + 1];
    std::size_t nk = 0, nc = 0;
    for (std::size_t j = 0; j < in->kids.size(); ++j) {
      kids[nc++] = in->kids[j];
      if (j == i) kids[nc++] = kid;
    }
    for (std::size_t j = 0; j < in->keys.size(); ++j) {
      if (j == i) keys[nk++] = std::move(sep);
      keys[nk++] = std::move(in->keys[j]);
    }
    if (i == in->keys.size()) keys[nk++] = std::move(sep);
    in->keys.clear();
    in->kids.clear();
    for (std::size_t j = 0; j < kInnerLeft; ++j) in->kids.push_back(std::move(kids[j]));
    for (std::size_t j = 0; j + 1 < kInnerLeft; ++j) in->keys.push_back(std::move(keys[j]));
    sep = std::move(keys[kInnerLeft - 1]);
    for (std::size_t j = kInnerLeft; j < nc; ++j) {
      r->count += kids[j]->count;
      r->weight += kids[j]->weight;
      r->kids.push_back(std::move(kids[j]));
    }
    for (std::size_t j = kInnerLeft; j < nk; ++j) r->keys.push_back(std::move(keys[j]));
    in->count -= r->count;
    in->weight -= r->weight;
  }

  static bool underfull(const Node* n) noexcept {
    return n->leaf ? static_cast<const Leaf*>(n)->items.size() < detail::kLeafMin
                   : static_cast<const Inner*>(n)->kids.size() < detail::kInnerMin;
  }

  // Child i of the owned node `parent` is underfull: borrows one element from a neighbour or
  // merges with it. Returns true on a merge (the parent lost a child).
  static bool fix_underflow(Inner* parent, std::size_t i) {
    if (parent->kids.size() < 2) return false;
    const std::size_t li = i + 1 < parent->kids.size() ? i : i - 1;
    Node* l = own(parent->kids[li]);
    Node* r = own(parent->kids[li + 1]);
    if (l->leaf) {
      auto* a = static_cast<Leaf*>(l);
      auto* b = static_cast<Leaf*>(r);
      if (a->items.size() + b->items.size() <= detail::kLeafMax) {
        b->items.move_tail_to(0, a->items);
        a->count += b->count;
        a->weight += b->weight;
        parent->keys.erase(li);
        parent->kids.erase(li + 1);
        detail::release<V>(b);
        return true;
      }
      if (a->items.size() < b->items.size()) {
        std::string new_sep = separator(b->items[0].first, b->items[1].first);
        const std::uint64_t w = weigh(b->items[0].second);
        a->items.push_back(std::move(b->items[0]));
        b->items.erase(0);
        a->count += 1;
        b->count -= 1;
        a->weight += w;
        b->weight -= w;
        parent->keys[li] = std::move(new_sep);
      } else {
        const std::size_t an = a->items.size();
        std::string new_sep = separator(a->items[an - 2].first, a->items[an - 1].first);
        const std::uint64_t w = weigh(a->items.back().second);
        b->items.insert(0, std::move(a->items.back()));
        a->items.pop_back();
        a->count -= 1;
        b->count += 1;
        a->weight -= w;
        b->weight += w;
        parent->keys[li] = std::move(new_sep);
      }
      return false;
    }
    auto* a = static_cast<Inner*>(l);
    auto* b = static_cast<Inner*>(r);
    if (a->kids.size() + b->kids.size() <= detail::kInnerMax) {
      a->keys.push_back(std::move(parent->keys[li]));
      b->keys.move_tail_to(0, a->keys);
      b->kids.move_tail_to(0, a->kids);  // the references move with them
      a->count += b->count;
      a->weight += b->weight;
      parent->keys.erase(li);
      parent->kids.erase(li + 1);
      detail::release<V>(b);
      return true;
    }
    if (a->kids.size() < b->kids.size()) {
      Node* k = b->kids[0];
      a->keys.push_back(std::move(parent->keys[li]));
      a->kids.push_back(std::move(k));
      parent->keys[li] = std::move(b->keys[0]);
      b->keys.erase(0);
      b->kids.erase(0);
      a->count += k->count;
      b->count -= k->count;
      a->weight += k->weight;
      b->weight -= k->weight;
    } else {
      Node* k = a->kids.back();
      b->keys.insert(0, std::move(parent->keys[li]));
      b->kids.insert(0, std::move(k));
      parent->keys[li] = std::move(a->keys.back());
      a->keys.pop_back();
      a->kids.pop_back();
      a->count -= k->count;
      b->count += k->count;
      a->weight -= k->weight;
      b->weight += k->weight;
    }
    return false;
  }

  // Both cursors stand on the same key. If a subtree starting here is the same node in both
  // trees, steps both cursors over it and returns true.
  static bool skip_shared(const_iterator& x, const_iterator& y) noexcept {
    const int hx = x.start_height();
    const int hy = y.start_height();
    for (int h = std::min(hx, hy); h >= 0; --h) {
      const std::size_t lx = x.depth_ - 1 - static_cast<std::size_t>(h);
      const std::size_t ly = y.depth_ - 1 - static_cast<std::size_t>(h);
      if (x.node_[lx] == y.node_[ly]) {
        x.skip_level(lx);
        x.settle();
        y.skip_level(ly);
        y.settle();
        return true;
      }
    }
    return false;
  }

  Node* root_ = nullptr;
};

namespace detail {

// Test access: walks the tree and reports the first broken invariant ("" when all hold).
struct MapAccess {
  template <class V, class W>
  static const Node* root(const Map<V, W>& m) noexcept {
    return m.root_;
  }
  template <class V, class W>
  static std::string check(const Map<V, W>& m) {
    const Node* r = m.root_;
    if (r == nullptr) return "";
    int leaf_depth = -1;
    std::string err;
    check_node<V, W>(r, 0, true, nullptr, nullptr, leaf_depth, err);
    return err;
  }

 private:
  template <class V, class W>
  static void check_node(const Node* n, int depth, bool is_root, const std::string* lo,
                         const std::string* hi, int& leaf_depth, std::string& err) {
    if (!err.empty()) return;
    if (n->refs.load() == 0) err = "node with no references";
    std::size_t count = 0;
    std::uint64_t weight = 0;
    if (n->leaf) {
      const auto* lf = static_cast<const Leaf<V>*>(n);
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) err = "leaves at different depths";
      if (lf->items.empty() || (!is_root && lf->items.size() < kLeafMin)) err = "leaf underfull";
      for (std::size_t i = 0; i < lf->items.size(); ++i) {
        const std::string& k = lf->items[i].first;
        if (i > 0 && !(lf->items[i - 1].first < k)) err = "leaf keys out of order";
        if (lo != nullptr && k < *lo) err = "leaf key below its separator";
        if (hi != nullptr && !(k < *hi)) err = "leaf key at or above its separator";
        weight += static_cast<std::uint64_t>(W{}(lf->items[i].second));
      }
      count = lf->items.size();
    } else {
      const auto* in = static_cast<const Inner*>(n);
      if (in->kids.size() != in->keys.size() + 1) return void(err = "keys and children mismatch");
      if (in->kids.size() < 2 || (!is_root && in->kids.size() < kInnerMin)) {
        err = "inner node underfull";
      }
      for (std::size_t i = 0; i < in->kids.size(); ++i) {
        const std::string* klo = i == 0 ? lo : &in->keys[i - 1];
        const std::string* khi = i + 1 == in->kids.size() ? hi : &in->keys[i];
        if (klo != nullptr && khi != nullptr && !(*klo < *khi)) err = "separators out of order";
        check_node<V, W>(in->kids[i], depth + 1, false, klo, khi, leaf_depth, err);
        count += in->kids[i]->count;
        weight += in->kids[i]->weight;
      }
    }
    if (err.empty() && count != n->count) err = "stale entry count";
    if (err.empty() && weight != n->weight) err = "stale weight";
  }
};

}  // namespace detail
}  // namespace lorimet_core::pmap
