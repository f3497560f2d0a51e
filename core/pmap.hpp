// Persistent ordered map from byte-string keys to values: the structure every branch state is
// built on.
//
// A reference-counted B+-tree (up to 16 entries per leaf, 16 children per inner node). Copying
// a map is O(1): the copy shares every node. A change copies only the nodes on the path to the
// changed key (O(log n)); nodes that belong to one map alone are changed in place, which makes
// bulk loading cheap. Later changes to one copy never show through another. Nodes hold only
// pointers (entries and separator blocks are shared, see core/pmap_node.hpp), so a path copy
// costs under 200 bytes a level plus the changed entry: what every kept version pays.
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
// throw. The map keeps its entry count and weight sum beside the root.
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

namespace lorimet::core::pmap {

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
                "pmap::Map moves values into its entries and needs non-throwing moves");
  static_assert(std::is_copy_constructible_v<V>, "pmap::Map takes values by copy");

  using Node = detail::Node;
  using Leaf = detail::Leaf<V>;
  using Inner = detail::Inner;
  using Item = detail::Item<V>;
  using Seps = detail::Seps;
  using SepsRef = detail::SepsRef;

 public:
  using value_type = std::pair<std::string, V>;
  class const_iterator;
  using iterator = const_iterator;

  Map() noexcept = default;
  Map(const Map& o) noexcept : root_(o.root_), size_(o.size_), weight_(o.weight_) {
    if (root_ != nullptr) detail::retain(root_);
  }
  Map(Map&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        weight_(std::exchange(o.weight_, 0)) {}
  Map& operator=(const Map& o) noexcept {
    if (o.root_ != nullptr) detail::retain(o.root_);
    detail::release<V>(root_);
    root_ = o.root_;
    size_ = o.size_;
    weight_ = o.weight_;
    return *this;
  }
  Map& operator=(Map&& o) noexcept {
    if (this != &o) {
      detail::release<V>(root_);
      root_ = std::exchange(o.root_, nullptr);
      size_ = std::exchange(o.size_, 0);
      weight_ = std::exchange(o.weight_, 0);
    }
    return *this;
  }
  ~Map() { detail::release<V>(root_); }
  void swap(Map& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
    std::swap(weight_, o.weight_);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return root_ == nullptr; }
  // Sum of Weigh{}(value) over all values (modulo 2^64).
  std::uint64_t weight() const noexcept { return weight_; }

  const V* find(std::string_view key) const noexcept {
    const Node* n = root_;
    if (n == nullptr) return nullptr;
    while (!n->leaf) {
      const auto* in = static_cast<const Inner*>(n);
      n = in->kids[child_index(in, key)];
    }
    const auto* lf = static_cast<const Leaf*>(n);
    const std::size_t pos = leaf_lower(lf, key);
    if (pos < lf->items.size() && key_at(lf, pos) == key) return &lf->items[pos]->kv.second;
    return nullptr;
  }
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // Inserts or replaces.
  void set(std::string_view key, V value) {
    const std::uint64_t w = weigh(value);
    if (root_ == nullptr) {
      std::unique_ptr<Item> item(new Item(std::string(key), std::move(value)));
      auto lf = std::make_unique<Leaf>();
      lf->items.push_back(item.release());
      root_ = lf.release();
      size_ = 1;
      weight_ = w;
      return;
    }
    Path p;
    const Leaf* seen = descend(key, p, false);
    const std::size_t pos = p.idx[p.depth - 1];
    if (pos < seen->items.size() && key_at(seen, pos) == key) {
      own_path(p);
      auto* lf = static_cast<Leaf*>(p.node[p.depth - 1]);
      Item* cur = lf->items[pos];
      const std::uint64_t old = weigh(cur->kv.second);
      if (cur->refs.load(std::memory_order_acquire) == 1) {
        cur->kv.second = std::move(value);  // no other leaf holds the entry
      } else {
        lf->items[pos] = new Item(cur->kv.first, std::move(value));
        detail::release_item(cur);
      }
      weight_ += w - old;
      return;
    }
    std::unique_ptr<Item> item(new Item(std::string(key), std::move(value)));
    own_path(p);
    insert_new(p, item);
    size_ += 1;
    weight_ += w;
  }

  // Returns true when the key was there.
  bool erase(std::string_view key) {
    if (root_ == nullptr) return false;
    Path p;
    const Leaf* seen = descend(key, p, false);
    const std::size_t pos = p.idx[p.depth - 1];
    if (pos >= seen->items.size() || key_at(seen, pos) != key) return false;
    own_path(p);
    // `key` may view the entry being erased: it is not used past this point.
    auto* lf = static_cast<Leaf*>(p.node[p.depth - 1]);
    Item* gone = lf->items[pos];
    const std::uint64_t w = weigh(gone->kv.second);
    lf->items.erase(pos);
    detail::release_item(gone);
    size_ -= 1;
    weight_ -= w;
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

    reference operator*() const noexcept { return item()->kv; }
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
    const Item* item() const noexcept { return leaf()->items[idx_[depth_ - 1]]; }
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
  // keys cost O(c log n) after one was copied from the other, whatever their shapes elsewhere;
  // an entry both maps share is not passed to `same` either (same(v, v) is taken to hold).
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
        if (x.item() != y.item() && !same(x.value(), y.value())) {
          visit(std::string_view(x.key()), &x.value(), &y.value());
        }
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
  // longer than the common prefix. Short separators keep separator blocks small.
  static std::string separator(std::string_view left, std::string_view right) {
    const std::size_t n = std::min(left.size(), right.size());
    std::size_t i = 0;
    while (i < n && left[i] == right[i]) ++i;
    return std::string(right.substr(0, i + 1));
  }

  // Weigh must not throw: it runs while a change is half made.
  static std::uint64_t weigh(const V& v) noexcept {
    return static_cast<std::uint64_t>(Weigh{}(v));
  }

  static std::string_view key_at(const Leaf* lf, std::size_t i) noexcept {
    return lf->items[i]->kv.first;
  }

  // Copies separators [from, to) of s (null = none) to out; returns the end of what was written.
  static std::string_view* seps_to(const Seps* s, std::size_t from, std::size_t to,
                                   std::string_view* out) noexcept {
    return s == nullptr ? out : s->copy_to(from, to, out);
  }
  // A new block of the n separators at k (null when n is 0). Throws std::bad_alloc.
  static Seps* make_seps(const std::string_view* k, std::size_t n) {
    return n == 0 ? nullptr : Seps::make(k, n);
  }
  // s without separator i, or with it replaced by `with`.
  static Seps* seps_without(const Seps* s, std::size_t i) {
    std::string_view k[detail::kInnerMax];
    std::string_view* out = seps_to(s, 0, i, k);
    out = seps_to(s, i + 1, s->size(), out);
    return make_seps(k, static_cast<std::size_t>(out - k));
  }
  static Seps* seps_replaced(const Seps* s, std::size_t i, std::string_view with) {
    std::string_view k[detail::kInnerMax];
    std::string_view* out = seps_to(s, 0, s->size(), k);
    k[i] = with;
    return make_seps(k, static_cast<std::size_t>(out - k));
  }

  // Number of separators <= key: the child whose range holds key.
  static std::size_t child_index(const Inner* in, std::string_view key) noexcept {
    std::size_t lo = 0, hi = in->key_count();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if ((*in->keys)[mid] <= key) {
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
      if (key_at(lf, mid) < key) {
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
      if (key_at(lf, mid) <= key) {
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

  // Inserts a key known to be absent at the owned path p, taking `item` over. Allocates
  // everything first (new nodes and separator blocks), then rearranges with non-throwing
  // moves, so a failure changes nothing.
  void insert_new(Path& p, std::unique_ptr<Item>& item) {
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
    // The separators each changed inner node (by level) and each new right sibling will hold.
    SepsRef keys_left[detail::kMaxHeight];
    SepsRef keys_right[detail::kMaxHeight];
    if (splits > 0) {
      new_leaf = std::make_unique<Leaf>();
      const std::string_view key = item->kv.first;
      std::string sep;  // separates the new right sibling at the level being prepared
      if (pos < kLeafLeft) {
        sep = separator(pos == kLeafLeft - 1 ? key : key_at(lf, kLeafLeft - 2),
                        key_at(lf, kLeafLeft - 1));
      } else if (pos == kLeafLeft) {
        sep = separator(key_at(lf, kLeafLeft - 1), key);
      } else {
        sep = separator(key_at(lf, kLeafLeft - 1), key_at(lf, kLeafLeft));
      }
      std::string_view k[detail::kInnerMax];
      for (std::size_t s = 1; s <= splits && s < depth; ++s) {
        const std::size_t l = depth - 1 - s;
        const auto* in = static_cast<const Inner*>(p.node[l]);
        const std::size_t i = p.idx[l];
        std::string_view* out = seps_to(in->keys, 0, i, k);
        *out++ = sep;
        out = seps_to(in->keys, i, in->key_count(), out);
        const std::size_t nk = static_cast<std::size_t>(out - k);
        if (s == splits) {
          keys_left[l] = make_seps(k, nk);
          break;
        }
        new_inner[s] = std::make_unique<Inner>();
        keys_left[l] = make_seps(k, kInnerLeft - 1);
        keys_right[l] = make_seps(k + kInnerLeft, nk - kInnerLeft);
        sep = std::string(k[kInnerLeft - 1]);  // built before `sep` (which k may view) changes
      }
      if (splits == depth) {
        new_root = std::make_unique<Inner>();
        const std::string_view only = sep;
        new_root->keys = make_seps(&only, 1);
      }
    }
    // Nothing below throws.
    Item* entry = item.release();
    Node* carry = nullptr;  // new right sibling from the level below
    if (splits == 0) {
      lf->items.insert(pos, entry);
    } else {
      Leaf* r = new_leaf.release();
      if (pos < kLeafLeft) {
        lf->items.move_tail_to(kLeafLeft - 1, r->items);
        lf->items.insert(pos, entry);
      } else {
        lf->items.move_tail_to(kLeafLeft, r->items);
        r->items.insert(pos - kLeafLeft, entry);
      }
      carry = r;
    }
    for (std::size_t l = depth - 1; carry != nullptr && l-- > 0;) {
      auto* in = static_cast<Inner*>(p.node[l]);
      const std::size_t i = p.idx[l];
      in->set_keys(keys_left[l].release());
      if (!in->kids.full()) {
        in->kids.insert(i + 1, carry);
        carry = nullptr;
        continue;
      }
      Inner* r = new_inner[depth - 1 - l].release();
      r->keys = keys_right[l].release();
      split_inner(in, r, i, carry);
      carry = r;
    }
    if (carry != nullptr) {
      Inner* nr = new_root.release();
      nr->kids.push_back(root_);
      nr->kids.push_back(carry);
      root_ = nr;
    }
  }

  // `in` is full: adds `kid` after child i and moves the upper children to the empty node r
  // (separators are set by the caller).
  static void split_inner(Inner* in, Inner* r, std::size_t i, Node* kid) noexcept {
    Node* kids[detail::kInnerMax + 1];
    std::size_t nc = 0;
    for (std::size_t j = 0; j < in->kids.size(); ++j) {
      kids[nc++] = in->kids[j];
      if (j == i) kids[nc++] = kid;
    }
    in->kids.clear();
    for (std::size_t j = 0; j < kInnerLeft; ++j) in->kids.push_back(kids[j]);
    for (std::size_t j = kInnerLeft; j < nc; ++j) r->kids.push_back(kids[j]);
  }

  static bool underfull(const Node* n) noexcept {
    return n->leaf ? static_cast<const Leaf*>(n)->items.size() < detail::kLeafMin
                   : static_cast<const Inner*>(n)->kids.size() < detail::kInnerMin;
  }

  // Child i of the owned node `parent` is underfull: borrows one element from a neighbour or
  // merges with it. Returns true on a merge (the parent lost a child). New separator blocks are
  // built before anything moves, so a failed allocation leaves the tree as it was.
  static bool fix_underflow(Inner* parent, std::size_t i) {
    if (parent->kids.size() < 2) return false;
    const std::size_t li = i + 1 < parent->kids.size() ? i : i - 1;
    Node* l = own(parent->kids[li]);
    Node* r = own(parent->kids[li + 1]);
    const Seps* pk = parent->keys;
    if (l->leaf) {
      auto* a = static_cast<Leaf*>(l);
      auto* b = static_cast<Leaf*>(r);
      if (a->items.size() + b->items.size() <= detail::kLeafMax) {
        Seps* np = seps_without(pk, li);
        b->items.move_tail_to(0, a->items);
        parent->set_keys(np);
        parent->kids.erase(li + 1);
        detail::release<V>(b);
        return true;
      }
      if (a->items.size() < b->items.size()) {
        Seps* np = seps_replaced(pk, li, separator(key_at(b, 0), key_at(b, 1)));
        a->items.push_back(b->items[0]);
        b->items.erase(0);
        parent->set_keys(np);
      } else {
        const std::size_t an = a->items.size();
        Seps* np = seps_replaced(pk, li, separator(key_at(a, an - 2), key_at(a, an - 1)));
        b->items.insert(0, a->items.back());
        a->items.pop_back();
        parent->set_keys(np);
      }
      return false;
    }
    auto* a = static_cast<Inner*>(l);
    auto* b = static_cast<Inner*>(r);
    const std::size_t ak = a->key_count(), bk = b->key_count();
    std::string_view k[detail::kInnerMax];
    if (a->kids.size() + b->kids.size() <= detail::kInnerMax) {
      std::string_view* out = seps_to(a->keys, 0, ak, k);
      *out++ = (*pk)[li];
      out = seps_to(b->keys, 0, bk, out);
      SepsRef na(make_seps(k, static_cast<std::size_t>(out - k)));
      Seps* np = seps_without(pk, li);
      a->set_keys(na.release());
      parent->set_keys(np);
      b->kids.move_tail_to(0, a->kids);  // the references move with them
      parent->kids.erase(li + 1);
      detail::release<V>(b);
      return true;
    }
    if (a->kids.size() < b->kids.size()) {
      // a takes b's first child; the parent's separator comes down, b's first goes up.
      std::string_view* out = seps_to(a->keys, 0, ak, k);
      *out++ = (*pk)[li];
      SepsRef na(make_seps(k, static_cast<std::size_t>(out - k)));
      out = seps_to(b->keys, 1, bk, k);
      SepsRef nb(make_seps(k, static_cast<std::size_t>(out - k)));
      Seps* np = seps_replaced(pk, li, (*b->keys)[0]);
      a->kids.push_back(b->kids[0]);
      b->kids.erase(0);
      a->set_keys(na.release());
      b->set_keys(nb.release());
      parent->set_keys(np);
    } else {
      // b takes a's last child; the parent's separator comes down, a's last goes up.
      std::string_view* out = k;
      *out++ = (*pk)[li];
      out = seps_to(b->keys, 0, bk, out);
      SepsRef nb(make_seps(k, static_cast<std::size_t>(out - k)));
      out = seps_to(a->keys, 0, ak - 1, k);
      SepsRef na(make_seps(k, static_cast<std::size_t>(out - k)));
      Seps* np = seps_replaced(pk, li, (*a->keys)[ak - 1]);
      b->kids.insert(0, a->kids.back());
      a->kids.pop_back();
      a->set_keys(na.release());
      b->set_keys(nb.release());
      parent->set_keys(np);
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
  std::size_t size_ = 0;
  std::uint64_t weight_ = 0;  // modulo 2^64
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
    if (r == nullptr) return m.size_ == 0 && m.weight_ == 0 ? "" : "stale entry count";
    int leaf_depth = -1;
    std::string err;
    std::size_t count = 0;
    std::uint64_t weight = 0;
    check_node<V, W>(r, 0, true, nullptr, nullptr, leaf_depth, count, weight, err);
    if (err.empty() && count != m.size_) err = "stale entry count";
    if (err.empty() && weight != m.weight_) err = "stale weight";
    return err;
  }

 private:
  template <class V, class W>
  static void check_node(const Node* n, int depth, bool is_root, const std::string_view* lo,
                         const std::string_view* hi, int& leaf_depth, std::size_t& count,
                         std::uint64_t& weight, std::string& err) {
    if (!err.empty()) return;
    if (n->refs.load() == 0) err = "node with no references";
    if (n->leaf) {
      const auto* lf = static_cast<const Leaf<V>*>(n);
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) err = "leaves at different depths";
      if (lf->items.empty() || (!is_root && lf->items.size() < kLeafMin)) err = "leaf underfull";
      for (std::size_t i = 0; i < lf->items.size(); ++i) {
        if (lf->items[i]->refs.load() == 0) err = "entry with no references";
        const std::string_view k = lf->items[i]->kv.first;
        if (i > 0 && !(std::string_view(lf->items[i - 1]->kv.first) < k)) {
          err = "leaf keys out of order";
        }
        if (lo != nullptr && k < *lo) err = "leaf key below its separator";
        if (hi != nullptr && !(k < *hi)) err = "leaf key at or above its separator";
        weight += static_cast<std::uint64_t>(W{}(lf->items[i]->kv.second));
      }
      count += lf->items.size();
    } else {
      const auto* in = static_cast<const Inner*>(n);
      if (in->kids.size() != in->key_count() + 1) return void(err = "keys and children mismatch");
      if (in->keys != nullptr && in->keys->refs.load() == 0) err = "separators with no references";
      if (in->kids.size() < 2 || (!is_root && in->kids.size() < kInnerMin)) {
        err = "inner node underfull";
      }
      for (std::size_t i = 0; i < in->kids.size(); ++i) {
        const std::string_view left = i == 0 ? std::string_view() : (*in->keys)[i - 1];
        const std::string_view right = i + 1 == in->kids.size() ? std::string_view() : (*in->keys)[i];
        const std::string_view* klo = i == 0 ? lo : &left;
        const std::string_view* khi = i + 1 == in->kids.size() ? hi : &right;
        if (klo != nullptr && khi != nullptr && !(*klo < *khi)) err = "separators out of order";
        check_node<V, W>(in->kids[i], depth + 1, false, klo, khi, leaf_depth, count, weight,
                         err);
      }
    }
  }
};

}  // namespace detail
}  // namespace lorimet::core::pmap
