/*
 * Parses JSON text while catching keys repeated within one object, turns parse failures into input
 * errors without a place, and writes JSON in a canonical layout. It also holds the out-of-line
 * codecs for tensor shapes and attention scales. DuplicateKeys is a parser callback that mirrors
 * the nesting on its own stack, so its error names the object that holds the repeated key.
 * dump_value measures each value's compact form first and breaks it over lines only when that form
 * would pass line_width.
 */
#include "io/json_records.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <set>

namespace ostrand::io {

InputError expected_error(const std::string& place, std::string_view what) {
  return InputError{place, fmt::format("expected {}", what)};
}

// Keys are checked in the object's order and the first unknown one is reported; an empty object
// always passes.
std::expected<void, InputError> check_object(const Json& json, const std::string& place,
                                             std::initializer_list<std::string_view> known) {
  if (!json.is_object()) return std::unexpected(expected_error(place, "an object"));
  for (const auto& [key, value] : json.items()) {
    if (std::ranges::find(known, key) == known.end()) {
      return std::unexpected(InputError{place, fmt::format("unknown field \"{}\"", key)});
    }
  }
  return {};
}

namespace {

// Finds the first key that appears twice in one object while the parser reads, and where: the
// parser itself keeps only one of them.
class DuplicateKeys {
 public:
  // Always returns true, so parsing never stops here; only the first duplicate is recorded.
  bool operator()(int /*depth*/, nlohmann::detail::parse_event_t event, Json& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        stack_.push_back(Level{event == Event::array_start, 0, {}, {}});
        break;
      case Event::key:
        if (!stack_.empty()) {
          Level& level = stack_.back();
          level.key = parsed.get<std::string>();
          // In {"a": [{}, {"x": 1, "x": 2}]} the levels below the inner object are the outer
          // object at key "a" and the array at index 1, so the place is "a[1]".
          if (!level.keys.insert(level.key).second && !error_) {
            error_ = InputError{place(stack_.size() - 1), fmt::format("duplicate key \"{}\"", level.key)};
          }
        }
        break;
      case Event::object_end:
      case Event::array_end:
        // A closed container counts as one element of its parent, so the parent array's index
        // advances after the pop.
        if (!stack_.empty()) stack_.pop_back();
        next_element();
        break;
      case Event::value:
        next_element();
        break;
    }
    return true;
  }

  [[nodiscard]] const std::optional<InputError>& error() const { return error_; }

 private:
  struct Level {
    bool array = false;
    std::size_t index = 0;
    std::string key;
    std::set<std::string> keys;
  };

  void next_element() {
    if (!stack_.empty() && stack_.back().array) ++stack_.back().index;
  }

  // The place of the value opened at level `depth`.
  [[nodiscard]] std::string place(std::size_t depth) const {
    // Each level below `depth` adds its current index or key, root first.
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
      out = stack_[i].array ? index_place(out, stack_[i].index) : field_place(out, stack_[i].key);
    }
    return out;
  }

  std::vector<Level> stack_;
  std::optional<InputError> error_;
};

}  // namespace

std::expected<Json, InputError> parse_json(std::string_view text) {
  DuplicateKeys duplicates;
  try {
    // Passed through std::ref so the parser calls this very object, and the recorded error can be
    // read from `duplicates` afterwards.
    Json json = Json::parse(text, std::ref(duplicates));
    if (duplicates.error()) return std::unexpected(*duplicates.error());
    return json;
  } catch (const Json::exception& e) {
    // Syntax errors and numbers beyond a double (`1e400`) alike.
    // The library's text starts with its exception name in brackets; the rest is for people.
    std::string_view what = e.what();
    // A message shaped "[name] detail" is cut to "detail"; any other text is kept whole.
    if (const std::size_t end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return std::unexpected(InputError{"", fmt::format("not JSON: {}", what)});
  }
}

namespace {

// A number, string, boolean or null; bytes that are not UTF-8 become U+FFFD.
std::string dump_scalar(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Lines of written files stay within this many bytes where a value fits on one line.
constexpr std::size_t line_width = 100;

// Uses ", " and ": " separators, the same spacing as the multi-line layout. Empty containers fall
// through to dump_scalar, which writes "{}" or "[]".
void dump_compact(std::string& out, const Json& json) {
  if (json.is_object() && !json.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : json.items()) {
      if (!first) out += ", ";
      first = false;
      out += dump_scalar(Json(key));
      out += ": ";
      dump_compact(out, value);
    }
    out += '}';
  } else if (json.is_array() && !json.empty()) {
    out += '[';
    bool first = true;
    for (const Json& element : json) {
      if (!first) out += ", ";
      first = false;
      dump_compact(out, element);
    }
    out += ']';
  } else {
    out += dump_scalar(json);
  }
}

// Writes `json` at the current position of a line that already holds `column` bytes and whose
// nested lines are indented by `indent`: on one line when it fits, otherwise one key or element per
// line.
void dump_value(std::string& out, const Json& json, std::size_t indent, std::size_t column) {
  std::string compact;
  dump_compact(compact, json);
  // Example: an array under key "shape" at indent 2 starts at column 2 + 9 = 11, so a compact form
  // of 89 bytes fits and one of 90 breaks.
  if (json.is_primitive() || json.empty() || column + compact.size() <= line_width) {
    out += compact;
    return;
  }
  const std::string inner(indent + 2, ' ');
  const bool object = json.is_object();
  out += object ? "{\n" : "[\n";
  bool first = true;
  for (const auto& [key, value] : json.items()) {
    if (!first) out += ",\n";
    first = false;
    out += inner;
    std::size_t used = inner.size();
    if (object) {
      const std::string quoted = dump_scalar(Json(key)) + ": ";
      out += quoted;
      used += quoted.size();
    }
    // `used` counts the indent and any quoted key already written, so children are measured from
    // the column where they actually start.
    dump_value(out, value, indent + 2, used);
  }
  out += '\n';
  out.append(indent, ' ');
  out += object ? '}' : ']';
}

}  // namespace

std::string dump_json(const Json& json) {
  std::string out;
  dump_value(out, json, 0, 0);
  out += '\n';
  return out;
}

namespace json_detail {
std::string join_names(const std::vector<std::string_view>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}
}  // namespace json_detail

Json JsonCodec<graph::TensorShape>::write(const graph::TensorShape& v) {
  Json json = Json::array();
  for (const std::uint32_t extent : v) json.push_back(extent);
  return json;
}

std::expected<void, InputError> JsonCodec<graph::TensorShape>::read(const Json& json, graph::TensorShape& out,
                                                                    const std::string& place) {
  const auto error = [&] { return std::unexpected(expected_error(place, "an array of positive integers")); };
  if (!json.is_array() || json.empty()) return error();
  graph::Extents extents;
  for (const Json& element : json) {
    // Negative numbers and floats such as 2.0 are not unsigned integers and are refused.
    if (!element.is_number_unsigned()) return error();
    const auto extent = element.get<std::uint64_t>();
    // Zero and extents above the uint32 range, such as 4294967296, are refused.
    if (extent == 0 || !std::in_range<std::uint32_t>(extent)) return error();
    extents.push_back(static_cast<std::uint32_t>(extent));
  }
  // `out` is replaced only after every extent has passed, so a failed read leaves it unchanged.
  out = graph::TensorShape(std::move(extents));
  return {};
}

Json JsonCodec<graph::AttentionScale>::write(const graph::AttentionScale& v) {
  if (const auto* bits = std::get_if<graph::ValueBits>(&v)) {
    // The shortest decimal that reads back as the same float: 0.1, not 0.10000000149011612.
    const float scale = std::bit_cast<float>(bits->bits);
    std::array<char, 32> text{};
    // to_chars without a precision gives the shortest text that reads back as the same float. That
    // text's double is kept only if it narrows back to this float; otherwise the widened value is
    // written.
    const auto written = std::to_chars(text.data(), text.data() + text.size(), scale);
    double shortest = 0;
    if (written.ec == std::errc() && std::from_chars(text.data(), written.ptr, shortest).ec == std::errc() &&
        static_cast<float>(shortest) == scale) {
      return shortest;
    }
    return static_cast<double>(scale);
  }
  return std::string(record_name<graph::InverseSqrtQueryWidth>);
}

std::expected<void, InputError> JsonCodec<graph::AttentionScale>::read(const Json& json,
                                                                       graph::AttentionScale& out,
                                                                       const std::string& place) {
  if (json.is_string() && json.get<std::string>() == record_name<graph::InverseSqrtQueryWidth>) {
    out = graph::InverseSqrtQueryWidth{};
    return {};
  }
  if (json.is_number()) {
    // The number is narrowed to float before the check, so a positive value that rounds to zero,
    // such as 1e-50, is refused, as are zero and negatives.
    const auto scale = static_cast<float>(json.get<double>());
    if (std::isfinite(scale) && scale > 0.0F) {
      out = graph::ValueBits{std::bit_cast<std::uint32_t>(scale)};
      return {};
    }
  }
  // A string other than the record name also ends up here.
  return std::unexpected(expected_error(place, "\"InverseSqrtQueryWidth\" or a positive number"));
}

}  // namespace ostrand::io
