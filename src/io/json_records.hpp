#pragma once
// JSON for described records, written field by field from their one declaration.
//
// The forms:
// - a described record is an object with one key per field, in declaration order; reading accepts
//   any subset of the fields (missing ones keep the record's defaults) and rejects unknown keys;
// - an alternative of a variant record is its type name, "F16", when it has no fields, and otherwise
//   an object with that name as its only key, {"F8F143": {"scale_exponent": -4}}; a bare name also
//   reads as an alternative whose fields take their defaults;
// - an enumeration is its enumerator name, "Ipu21Standard";
// - integers are range-checked against the field's exact width; an empty optional is null; lists
//   and sets are arrays; maps keyed by strings are objects, other maps arrays of [key, value] pairs;
// - a tensor shape is its array of extents, [1, 8, 128], every extent positive;
// - an attention scale is "InverseSqrtQueryWidth" or the scale as a number.
// Every reading error names the place of the offending value ("outputs[0].precision").

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>
#include <boost/mp11/algorithm.hpp>
#include <nlohmann/json.hpp>

#include "graph/ids.hpp"
#include "graph/operation.hpp"
#include "io/input_error.hpp"
#include "mid/staging.hpp"
#include "tensor/format.hpp"
#include "util/describe.hpp"

namespace ostrand::io {

// Objects keep their keys in insertion order, so written files have a fixed key order.
using Json = nlohmann::ordered_json;

// One specialisation per kind of type: `write(const T&) -> Json` and
// `read(const Json&, T& out, const std::string& place) -> std::expected<void, InputError>`. Reading
// into `out` leaves the fields the JSON does not mention as they were.
template <class T>
struct JsonCodec;

// What a bad name of a variant record or enumeration is called in messages ("unknown precision").
template <class T>
inline constexpr std::string_view json_noun = "kind";
template <>
inline constexpr std::string_view json_noun<tensor::Precision> = "precision";
template <>
inline constexpr std::string_view json_noun<tensor::ElementOrder> = "element order";
template <>
inline constexpr std::string_view json_noun<tensor::MemoryClass> = "memory class";
template <>
inline constexpr std::string_view json_noun<tensor::TensorAxis> = "axis";
template <>
inline constexpr std::string_view json_noun<tensor::Padding> = "padding";
template <>
inline constexpr std::string_view json_noun<mid::AccumulationPrecision> = "accumulation precision";

template <class T>
[[nodiscard]] Json to_json(const T& value) {
  return JsonCodec<T>::write(value);
}

template <class T>
[[nodiscard]] std::expected<void, InputError> read_json(const Json& json, T& out, const std::string& place) {
  return JsonCodec<T>::read(json, out, place);
}

// A fresh value read from `json`: the fields it does not mention take their defaults.
template <class T>
[[nodiscard]] std::expected<T, InputError> from_json(const Json& json, const std::string& place) {
  T out{};
  if (auto read = JsonCodec<T>::read(json, out, place); !read)
    return std::unexpected(std::move(read).error());
  return out;
}

// Parses JSON text. Text that is not JSON gives an error without a place that says where the text
// stops making sense; a key repeated in one object gives an error at that object.
[[nodiscard]] std::expected<Json, InputError> parse_json(std::string_view text);

// The canonical text of `json`: two-space indentation, one key or element per line, except that
// arrays of numbers, strings, booleans and nulls stay on one line; a final line feed.
[[nodiscard]] std::string dump_json(const Json& json);

// "expected an object" and friends at `place`.
[[nodiscard]] InputError expected_error(const std::string& place, std::string_view what);
// Fails unless `json` is an object whose keys are all in `known`.
[[nodiscard]] std::expected<void, InputError> check_object(const Json& json, const std::string& place,
                                                           std::initializer_list<std::string_view> known);

namespace json_detail {
[[nodiscard]] std::string join_names(const std::vector<std::string_view>& names);

template <class T>
[[nodiscard]] consteval bool has_fields() {
  return !boost::mp11::mp_empty<ostrand::detail::public_members<T>>::value;
}

template <class T>
[[nodiscard]] std::vector<std::string_view> field_names() {
  std::vector<std::string_view> names;
  T probe{};
  for_each_field(probe, [&](std::string_view name, const auto&) { names.push_back(name); });
  return names;
}
}  // namespace json_detail

template <>
struct JsonCodec<bool> {
  static Json write(bool v) { return v; }
  static std::expected<void, InputError> read(const Json& json, bool& out, const std::string& place) {
    if (!json.is_boolean()) return std::unexpected(expected_error(place, "true or false"));
    out = json.get<bool>();
    return {};
  }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct JsonCodec<T> {
  static Json write(T v) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  static std::expected<void, InputError> read(const Json& json, T& out, const std::string& place) {
    const auto range_error = [&] {
      using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
      return std::unexpected(expected_error(
          place, fmt::format("an integer from {} to {}", static_cast<Wide>(std::numeric_limits<T>::min()),
                             static_cast<Wide>(std::numeric_limits<T>::max()))));
    };
    if (json.is_number_unsigned()) {
      const auto v = json.get<std::uint64_t>();
      if (!std::in_range<T>(v)) return range_error();
      out = static_cast<T>(v);
      return {};
    }
    if (json.is_number_integer()) {
      const auto v = json.get<std::int64_t>();
      if (!std::in_range<T>(v)) return range_error();
      out = static_cast<T>(v);
      return {};
    }
    return range_error();
  }
};

template <>
struct JsonCodec<std::string> {
  static Json write(const std::string& v) { return v; }
  static std::expected<void, InputError> read(const Json& json, std::string& out, const std::string& place) {
    if (!json.is_string()) return std::unexpected(expected_error(place, "a string"));
    out = json.get<std::string>();
    return {};
  }
};

template <DescribedEnum E>
struct JsonCodec<E> {
  static Json write(E v) { return std::string(enumerator_name(v)); }
  static std::expected<void, InputError> read(const Json& json, E& out, const std::string& place) {
    std::vector<std::string_view> names;
    bool found = false;
    const std::string text = json.is_string() ? json.get<std::string>() : std::string();
    ostrand::detail::for_each_descriptor(static_cast<boost::describe::describe_enumerators<E>*>(nullptr),
                                         [&](auto descriptor) {
                                           names.push_back(descriptor.name);
                                           if (!found && text == descriptor.name) {
                                             out = descriptor.value;
                                             found = true;
                                           }
                                         });
    if (found) return {};
    if (!json.is_string()) {
      return std::unexpected(expected_error(place, fmt::format("one of {}", json_detail::join_names(names))));
    }
    return std::unexpected(
        InputError{place, fmt::format("unknown {} \"{}\" (expected one of {})", json_noun<E>, text,
                                      json_detail::join_names(names))});
  }
};

template <DescribedRecord T>
struct JsonCodec<T> {
  static Json write(const T& v) {
    Json json = Json::object();
    for_each_field(
        v, [&](std::string_view name, const auto& member) { json[std::string(name)] = to_json(member); });
    return json;
  }
  static std::expected<void, InputError> read(const Json& json, T& out, const std::string& place) {
    if (!json.is_object()) return std::unexpected(expected_error(place, "an object"));
    const std::vector<std::string_view> names = json_detail::field_names<T>();
    for (const auto& [key, value] : json.items()) {
      if (std::ranges::find(names, key) == names.end()) {
        return std::unexpected(InputError{place, fmt::format("unknown field \"{}\"", key)});
      }
    }
    std::expected<void, InputError> result;
    for_each_field(out, [&](std::string_view name, auto& member) {
      if (!result) return;
      const auto found = json.find(std::string(name));
      if (found == json.end()) return;
      result = read_json(*found, member, field_place(place, name));
    });
    return result;
  }
};

template <VariantRecord V>
struct JsonCodec<V> {
  using Base = std::remove_cvref_t<decltype(as_variant(std::declval<const V&>()))>;

  static Json write(const V& v) {
    return std::visit(
        [](const auto& alternative) -> Json {
          using A = std::remove_cvref_t<decltype(alternative)>;
          const std::string name(record_name<A>);
          if constexpr (!json_detail::has_fields<A>()) {
            return name;
          } else {
            Json json = Json::object();
            json[name] = to_json(alternative);
            return json;
          }
        },
        as_variant(v));
  }

  static std::expected<void, InputError> read(const Json& json, V& out, const std::string& place) {
    std::string name;
    const Json* payload = nullptr;
    if (json.is_string()) {
      name = json.get<std::string>();
    } else if (json.is_object() && json.size() == 1) {
      name = json.begin().key();
      payload = &json.begin().value();
    } else {
      return std::unexpected(expected_error(place, "a name or an object with one key"));
    }
    std::vector<std::string_view> names;
    std::optional<std::expected<void, InputError>> result;
    read_alternative(name, payload, out, place, names, result,
                     std::make_index_sequence<std::variant_size_v<Base>>{});
    if (result) return *result;
    return std::unexpected(
        InputError{place, fmt::format("unknown {} \"{}\" (expected one of {})", json_noun<V>, name,
                                      json_detail::join_names(names))});
  }

 private:
  template <std::size_t... I>
  static void read_alternative(const std::string& name, const Json* payload, V& out, const std::string& place,
                               std::vector<std::string_view>& names,
                               std::optional<std::expected<void, InputError>>& result,
                               std::index_sequence<I...>) {
    (
        [&] {
          using A = std::variant_alternative_t<I, Base>;
          names.push_back(record_name<A>);
          if (result || name != record_name<A>) return;
          A alternative{};
          if (payload != nullptr) {
            auto read = read_json(*payload, alternative, field_place(place, name));
            if (!read) {
              result = std::move(read);
              return;
            }
          }
          out = V(std::move(alternative));
          result.emplace();
        }(),
        ...);
  }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static Json write(const std::optional<T>& v) { return v ? to_json(*v) : Json(nullptr); }
  static std::expected<void, InputError> read(const Json& json, std::optional<T>& out,
                                              const std::string& place) {
    if (json.is_null()) {
      out.reset();
      return {};
    }
    T value = out.value_or(T{});
    if (auto read = read_json(json, value, place); !read) return read;
    out = std::move(value);
    return {};
  }
};

namespace json_detail {
template <class List>
struct ListCodec {
  using Element = typename List::value_type;
  static Json write(const List& v) {
    Json json = Json::array();
    for (const auto& element : v) json.push_back(to_json(element));
    return json;
  }
  static std::expected<void, InputError> read(const Json& json, List& out, const std::string& place) {
    if (!json.is_array()) return std::unexpected(expected_error(place, "an array"));
    List list;
    for (std::size_t i = 0; i < json.size(); ++i) {
      Element element{};
      if (auto read = read_json(json[i], element, index_place(place, i)); !read) return read;
      if constexpr (requires { list.insert(std::move(element)); }) {
        list.insert(std::move(element));
      } else {
        list.push_back(std::move(element));
      }
    }
    out = std::move(list);
    return {};
  }
};
}  // namespace json_detail

template <class T, class A>
struct JsonCodec<std::vector<T, A>> : json_detail::ListCodec<std::vector<T, A>> {};
template <class T, std::size_t N, class A>
struct JsonCodec<absl::InlinedVector<T, N, A>> : json_detail::ListCodec<absl::InlinedVector<T, N, A>> {};
template <class T, class C, class A>
struct JsonCodec<std::set<T, C, A>> : json_detail::ListCodec<std::set<T, C, A>> {};

template <class K, class V, class C, class A>
struct JsonCodec<std::map<K, V, C, A>> {
  using Map = std::map<K, V, C, A>;
  static constexpr bool string_keys = std::is_same_v<K, std::string>;

  static Json write(const Map& v) {
    Json json = string_keys ? Json::object() : Json::array();
    for (const auto& [key, value] : v) {
      if constexpr (string_keys) {
        json[key] = to_json(value);
      } else {
        json.push_back(Json::array({to_json(key), to_json(value)}));
      }
    }
    return json;
  }

  static std::expected<void, InputError> read(const Json& json, Map& out, const std::string& place) {
    Map map;
    if constexpr (string_keys) {
      if (!json.is_object()) return std::unexpected(expected_error(place, "an object"));
      for (const auto& [key, value] : json.items()) {
        V element{};
        if (auto read = read_json(value, element, field_place(place, key)); !read) return read;
        map.insert_or_assign(key, std::move(element));
      }
    } else {
      if (!json.is_array()) return std::unexpected(expected_error(place, "an array of [key, value] pairs"));
      for (std::size_t i = 0; i < json.size(); ++i) {
        const std::string entry = index_place(place, i);
        if (!json[i].is_array() || json[i].size() != 2) {
          return std::unexpected(expected_error(entry, "a [key, value] pair"));
        }
        K key{};
        V element{};
        if (auto read = read_json(json[i][0], key, index_place(entry, 0)); !read) return read;
        if (auto read = read_json(json[i][1], element, index_place(entry, 1)); !read) return read;
        map.insert_or_assign(std::move(key), std::move(element));
      }
    }
    out = std::move(map);
    return {};
  }
};

// A shape is its list of extents; rank 0 and zero extents are refused.
template <>
struct JsonCodec<graph::TensorShape> {
  static Json write(const graph::TensorShape& v);
  static std::expected<void, InputError> read(const Json& json, graph::TensorShape& out,
                                              const std::string& place);
};

// An attention scale is "InverseSqrtQueryWidth" or the scale itself as a number.
template <>
struct JsonCodec<graph::AttentionScale> {
  static Json write(const graph::AttentionScale& v);
  static std::expected<void, InputError> read(const Json& json, graph::AttentionScale& out,
                                              const std::string& place);
};

}  // namespace ostrand::io
