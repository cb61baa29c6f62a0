#pragma once
// A list that shares its items between copies until one of them changes. Search states are copied
// whenever the search branches and usually differ only in a few appended items, so copying a state
// costs a reference count instead of a deep copy of its values and steps. Every copy behaves as an
// independent value: a change detaches the changed copy first.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace ostrand::planner::optimistic {

template <class T>
class CowList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  CowList() = default;
  CowList(std::initializer_list<T> items) : CowList(std::vector<T>(items)) {}
  explicit CowList(std::vector<T> items)
      : items_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}

  [[nodiscard]] std::size_t size() const { return items_ ? items_->size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return (*items_)[i]; }
  [[nodiscard]] const T& back() const { return items_->back(); }
  [[nodiscard]] const_iterator begin() const { return items().begin(); }
  [[nodiscard]] const_iterator end() const { return items().end(); }

  // The items as a plain list.
  [[nodiscard]] const std::vector<T>& items() const { return items_ ? *items_ : empty_list(); }

  void push_back(T item) { mutate().push_back(std::move(item)); }

  // The items for changing, copied first when another list shares them.
  [[nodiscard]] std::vector<T>& mutate() {
    if (!items_) {
      items_ = std::make_shared<std::vector<T>>();
    } else if (items_.use_count() > 1) {
      items_ = std::make_shared<std::vector<T>>(*items_);
    }
    return *items_;
  }

  friend bool operator==(const CowList& a, const CowList& b) {
    return a.items_ == b.items_ || a.items() == b.items();
  }

  template <class H>
  friend H AbslHashValue(H h, const CowList& v) {
    return H::combine(std::move(h), v.items());
  }

 private:
  static const std::vector<T>& empty_list() {
    static const std::vector<T> empty;
    return empty;
  }

  std::shared_ptr<std::vector<T>> items_;
};

}  // namespace ostrand::planner::optimistic
