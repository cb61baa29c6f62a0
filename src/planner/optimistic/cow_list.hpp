#pragma once
// A list that shares its storage between copies until one of them changes. Search states are
// copied whenever the search branches and usually differ only in a few appended items, so copying a
// state costs a reference count instead of a deep copy of its values and steps. The items
// themselves are immutable and shared too: a copy that appends detaches only the list of item
// pointers, never the items, and two lists holding the same item compare it by address. Every copy
// behaves as an independent value.

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace ostrand::planner::optimistic {

template <class T>
class CowList {
  using Item = std::shared_ptr<const T>;
  using Items = std::vector<Item>;

 public:
  using value_type = T;

  // A random-access iterator over the items.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    explicit const_iterator(typename Items::const_iterator at) : at_(at) {}

    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.at_ - b.at_;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    typename Items::const_iterator at_;
  };
  using iterator = const_iterator;

  CowList() = default;
  CowList(std::initializer_list<T> items) : CowList(std::vector<T>(items)) {}
  explicit CowList(std::vector<T> items) {
    if (items.empty()) return;
    items_ = std::make_shared<Items>();
    items_->reserve(items.size());
    for (T& item : items) items_->push_back(std::make_shared<const T>(std::move(item)));
  }

  [[nodiscard]] std::size_t size() const { return items_ ? items_->size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return *(*items_)[i]; }
  [[nodiscard]] const T& back() const { return *items_->back(); }
  [[nodiscard]] const_iterator begin() const { return const_iterator(list().begin()); }
  [[nodiscard]] const_iterator end() const { return const_iterator(list().end()); }

  void push_back(T item) { detach().push_back(std::make_shared<const T>(std::move(item))); }

  // Replaces the item at `i`; other lists holding the old item keep it.
  void replace(std::size_t i, T item) { detach()[i] = std::make_shared<const T>(std::move(item)); }

  friend bool operator==(const CowList& a, const CowList& b) {
    if (a.items_ == b.items_) return true;
    const Items& x = a.list();
    const Items& y = b.list();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i] != y[i] && !(*x[i] == *y[i])) return false;
    }
    return true;
  }

  // Hashes like a std::vector of the items.
  template <class H>
  friend H AbslHashValue(H h, const CowList& v) {
    for (const Item& item : v.list()) h = H::combine(std::move(h), *item);
    return H::combine(std::move(h), v.size());
  }

 private:
  [[nodiscard]] const Items& list() const {
    static const Items empty;
    return items_ ? *items_ : empty;
  }

  // The list of item pointers for changing, copied first when another list shares it.
  [[nodiscard]] Items& detach() {
    if (!items_) {
      items_ = std::make_shared<Items>();
    } else if (items_.use_count() > 1) {
      items_ = std::make_shared<Items>(*items_);
    }
    return *items_;
  }

  std::shared_ptr<Items> items_;
};

}  // namespace ostrand::planner::optimistic
