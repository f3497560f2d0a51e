#pragma once
// A list that holds its first N items inline and the rest out of line: for lists that are
// nearly always short (a commit's parents), so that most of them allocate nothing.
#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

namespace lorimet::support {

template <class T, std::size_t N>
class SmallList {
 public:
  SmallList() = default;
  SmallList(std::initializer_list<T> items) { for (const T& i : items) push_back(i); }
  explicit SmallList(std::span<const T> items) { for (const T& i : items) push_back(i); }

  void push_back(const T& item) {
    if (n_ < inline_.size()) {
      inline_[n_] = item;
    } else {
      if (n_ == inline_.size()) more_.assign(inline_.begin(), inline_.end());
      more_.push_back(item);
    }
    ++n_;
  }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  const T* begin() const noexcept { return n_ <= inline_.size() ? inline_.data() : more_.data(); }
  const T* end() const noexcept { return begin() + n_; }
  const T& operator[](std::size_t i) const noexcept { return begin()[i]; }
  const T& front() const noexcept { return *begin(); }
  std::span<const T> span() const noexcept { return {begin(), n_}; }
  std::vector<T> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const SmallList& a, const SmallList& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<T, N> inline_{};
  std::size_t n_ = 0;
  std::vector<T> more_;  // all items, once there are more than N
};

}  // namespace lorimet::support
