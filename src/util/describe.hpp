#pragma once
// Records declared once. A plain value type lists its fields in one place, with Boost.Describe,
// right after the type:
//
//   namespace ostrand::tensor {
//   struct ShardExtent {
//     std::uint32_t start = 0;
//     std::uint32_t end = 0;
//     bool operator==(const ShardExtent&) const = default;
//   };
//   BOOST_DESCRIBE_STRUCT(ShardExtent, (), (start, end))
//
//   enum class Padding : std::uint8_t { Reject, Zero };
//   BOOST_DESCRIBE_ENUM(Padding, Reject, Zero)
//
//   using ostrand::AbslHashValue;  // once per namespace: lets Abseil find the generic hash
//   }
//
// Everything else derives from that one list:
// - the Abseil hash combines the described fields in declaration order (`AbslHashValue` below); an
//   aggregate whose description leaves out a field does not compile;
// - the debug text is the record form `ShardExtent { start: 0, end: 4 }` (a record without fields
//   prints its bare name, as a payload-free variant does) and an enumeration prints its
//   enumerator's name (`DebugWriter::value` in util/debug.hpp);
// - `for_each_field(record, f)` calls `f(name, member)` for every field in order (file writers).
// Types derived from std::variant (a variant of small structs) hash and print through their active
// alternative without any declaration. A type whose debug text is not the record form (a tuple
// variant such as `FromEnd(2)`, a wrapper such as `ValueId(7)`) keeps its own `debug_write`, which
// takes precedence; its hash still derives from its description.

#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>

#include "util/hash.hpp"

namespace ostrand {

template <class T>
concept DescribedRecord = std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

namespace detail {
// Derived-to-base conversion finds the std::variant a type is built on.
template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_std_variant : std::false_type {};
template <class... Ts>
struct is_std_variant<std::variant<Ts...>> : std::true_type {};
}  // namespace detail

// A type derived from a std::variant, holding one of several small structs.
template <class T>
concept VariantRecord = std::is_class_v<T> && !detail::is_std_variant<T>::value && requires(const T& v) {
  detail::variant_base(v);
};

// The std::variant base of a variant record.
template <VariantRecord T>
[[nodiscard]] const auto& as_variant(const T& v) {
  using Base = decltype(detail::variant_base(v));
  return static_cast<const Base&>(v);
}

namespace detail {
// The unqualified name of T, read from the compiler's name of this function.
template <class T>
[[nodiscard]] consteval std::string_view type_name() {
  std::string_view name = __PRETTY_FUNCTION__;  // "... [with T = ns::Name; ...]" or "[T = ns::Name]"
  const std::size_t start = name.find("T = ") + 4;
  name = name.substr(start, name.find_first_of(";]", start) - start);
  // A template's namespaces end before its arguments ("ns::Box<ns::Item>" is "Box<ns::Item>").
  const std::size_t last = name.rfind("::", name.find('<'));
  return last == std::string_view::npos ? name : name.substr(last + 2);
}

// Calls f(descriptor) for every descriptor of a Boost.Describe list.
template <template <class...> class List, class... Descriptors, class F>
constexpr void for_each_descriptor(List<Descriptors...>*, F&& f) {
  (f(Descriptors{}), ...);
}

template <class T>
using public_members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class P>
struct member_of;
template <class C, class M>
struct member_of<M C::*> {
  using type = M;
};
template <class D>
using member_type = typename member_of<std::remove_cv_t<decltype(D::pointer)>>::type;

// Whether the description of an aggregate lists its fields in order and leaves none out: the
// aggregate takes one initializer per described field, of the field's type, and no more.
template <class T, template <class...> class List, class... Descriptors>
[[nodiscard]] consteval bool describes_every_field(List<Descriptors...>*) {
  return requires {
    T{std::declval<const member_type<Descriptors>&>()...};
  }
  &&!requires {
    T{std::declval<const member_type<Descriptors>&>()..., {}};
  };
}

// Hashes one field: optionals and variants through the helpers of util/hash.hpp, because the
// installed Abseil hashes only its own optional and variant types.
template <class H, class M>
H hash_field(H h, const M& member) {
  if constexpr (is_std_optional<M>::value) {
    return H::combine(std::move(h), hashed(member));
  } else if constexpr (is_std_variant<M>::value) {
    return hash_variant(std::move(h), member);
  } else {
    return H::combine(std::move(h), member);
  }
}
}  // namespace detail

// Calls f(name, member) for every described field of `record`, in declaration order.
template <DescribedRecord T, class F>
void for_each_field(const T& record, F&& f) {
  detail::for_each_descriptor(static_cast<detail::public_members<T>*>(nullptr), [&](auto descriptor) {
    f(std::string_view(descriptor.name), record.*descriptor.pointer);
  });
}
template <DescribedRecord T, class F>
void for_each_field(T& record, F&& f) {
  detail::for_each_descriptor(static_cast<detail::public_members<T>*>(nullptr), [&](auto descriptor) {
    f(std::string_view(descriptor.name), record.*descriptor.pointer);
  });
}

// The unqualified name of a described record.
template <DescribedRecord T>
inline constexpr std::string_view record_name = detail::type_name<T>();

// The name of an enumerator of a described enumeration; empty for a value that names none.
template <DescribedEnum E>
[[nodiscard]] constexpr std::string_view enumerator_name(E value) {
  std::string_view name;
  detail::for_each_descriptor(static_cast<boost::describe::describe_enumerators<E>*>(nullptr),
                              [&](auto descriptor) {
                                if (name.empty() && descriptor.value == value) name = descriptor.name;
                              });
  return name;
}

// The hash of a described record: its fields in declaration order.
template <class H, DescribedRecord T>
H AbslHashValue(H h, const T& record) {
  if constexpr (std::is_aggregate_v<T>) {
    static_assert(detail::describes_every_field<T>(static_cast<detail::public_members<T>*>(nullptr)),
                  "the description of this record does not list every field in order");
  }
  detail::for_each_descriptor(static_cast<detail::public_members<T>*>(nullptr), [&](auto descriptor) {
    h = detail::hash_field(std::move(h), record.*descriptor.pointer);
  });
  return h;
}

// The hash of a variant record: its active alternative, then the alternative's index.
template <class H, VariantRecord T>
H AbslHashValue(H h, const T& v) {
  return hash_variant(std::move(h), as_variant(v));
}

}  // namespace ostrand
