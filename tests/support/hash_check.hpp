#pragma once
// Hash checks for described records. `one_field_apart(base)` returns `base` followed by one copy of
// it per described field, each differing from `base` in that field only; Abseil's hash checker over
// these values fails when the hash ignores a field that equality reads.
//
//   EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(one_field_apart(AxisTiling{})));

#include <concepts>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/box.hpp"
#include "util/debug.hpp"
#include "util/describe.hpp"

namespace ostrand::testing {

template <class T>
T changed(const T& v);

namespace detail {
template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<Box<T>> : std::true_type {};

// A variant holding another alternative than `v` (default-constructed), or the same alternative
// changed.
template <class V, std::size_t I = 0>
V other_alternative(const V& v) {
  if constexpr (I < std::variant_size_v<V>) {
    using Alternative = std::variant_alternative_t<I, V>;
    if constexpr (std::default_initializable<Alternative>) {
      if (v.index() != I) return V(std::in_place_index<I>, Alternative{});
    }
    return other_alternative<V, I + 1>(v);
  } else {
    return std::visit([](const auto& alternative) { return V(changed(alternative)); }, v);
  }
}
}  // namespace detail

// A value that differs from `v`.
template <class T>
T changed(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::integral<T>) {
    return static_cast<T>(v + 1);
  } else if constexpr (DescribedEnum<T>) {
    std::optional<T> other;
    ostrand::detail::for_each_descriptor(static_cast<boost::describe::describe_enumerators<T>*>(nullptr),
                                         [&](auto d) {
                                           if (!other && d.value != v) other = d.value;
                                         });
    return other.value();
  } else if constexpr (std::same_as<T, std::string>) {
    return v + "x";
  } else if constexpr (ostrand::detail::is_std_optional<T>::value) {
    if (v) return std::nullopt;
    return T(typename T::value_type{});
  } else if constexpr (detail::is_box<T>::value) {
    return T(changed(*v));
  } else if constexpr (VariantRecord<T>) {
    using Base = std::remove_cvref_t<decltype(as_variant(v))>;
    return std::visit([](const auto& alternative) { return T(alternative); },
                      detail::other_alternative<Base>(as_variant(v)));
  } else if constexpr (ostrand::detail::is_std_variant<T>::value) {
    return detail::other_alternative<T>(v);
  } else if constexpr (DescribedRecord<T>) {
    T copy = v;
    bool done = false;
    for_each_field(copy, [&](std::string_view, auto& member) {
      if (!done) member = changed(member);
      done = true;
    });
    return copy;
  } else if constexpr (ostrand::detail::is_map<T>::value) {
    T copy = v;
    typename T::key_type key = v.empty() ? typename T::key_type{} : changed(v.rbegin()->first);
    while (copy.contains(key)) key = changed(key);
    copy.emplace(key, typename T::mapped_type{});
    return copy;
  } else if constexpr (ostrand::detail::is_set<T>::value) {
    T copy = v;
    typename T::key_type key = v.empty() ? typename T::key_type{} : changed(*v.rbegin());
    while (copy.contains(key)) key = changed(key);
    copy.insert(key);
    return copy;
  } else if constexpr (requires(T t) { t.push_back(typename T::value_type{}); }) {
    T copy = v;
    copy.push_back(typename T::value_type{});
    return copy;
  } else {
    static_assert(sizeof(T) == 0, "no generic change for this field type: list the values by hand");
  }
}

// `base`, then one copy per described field with only that field changed.
template <DescribedRecord T>
std::vector<T> one_field_apart(const T& base) {
  std::vector<T> values{base};
  std::size_t count = 0;
  for_each_field(base, [&](std::string_view, const auto&) { ++count; });
  for (std::size_t field = 0; field < count; ++field) {
    T copy = base;
    std::size_t index = 0;
    for_each_field(copy, [&](std::string_view, auto& member) {
      if (index++ == field) member = changed(member);
    });
    values.push_back(std::move(copy));
  }
  return values;
}

}  // namespace ostrand::testing
