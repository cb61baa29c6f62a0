/*
 * Turns the raw what-if texts into checked values and then into the cross product of run
 * configurations. The `count_options` table drives both the parsing of every count option with its
 * range and `configuration_place`, which maps a validation error back to the option that set the
 * field. `--tiles` is handled apart because its values narrow to uint16_t, and each
 * `--gemm-precision` text is split and its GEMM looked up in the file. `configurations` multiplies
 * the file's settings by each option in turn, then validates every result.
 */
#include "what_if.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace ostrand::tool {

namespace {

using io::InputError;

// An option of one count per value, its range, and where it goes in the settings.
struct CountOption {
  std::string_view name;
  // `text` and `values` are pointers to members that pick this option's list in WhatIfText and
  // WhatIf; `minimum` and `maximum` are inclusive bounds passed to parse_count.
  std::vector<std::string> WhatIfText::*text;
  std::vector<std::uint64_t> WhatIf::*values;
  std::uint64_t minimum;
  std::uint64_t maximum;
  // The settings field the option overrides, as `io::validate` names it.
  std::string_view settings_place;
};

// Serves both as a maximum that imposes no bound and as the marker range_text checks to choose its
// wording.
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// Table order is the order parse_what_if checks the options, so it decides which bad value is
// reported first when several are.
const CountOption count_options[] = {
    {"--memory", &WhatIfText::memory, &WhatIf::memory, 1, unbounded, "tile_memory_bytes"},
    {"--reserve", &WhatIfText::reserve, &WhatIf::reserve, 0, unbounded, "memory_reserve_bytes"},
    {"--beam-width", &WhatIfText::beam_width, &WhatIf::beam_width, 1, unbounded, "limits.beam_width"},
    {"--max-expansions", &WhatIfText::max_expansions, &WhatIf::max_expansions, 1, unbounded,
     "limits.max_expansions"},
    {"--max-conversion-steps", &WhatIfText::max_conversion_steps, &WhatIf::max_conversion_steps, 1, 4,
     "limits.max_conversion_steps"},
    {"--max-conversion-paths", &WhatIfText::max_conversion_paths, &WhatIf::max_conversion_paths, 1, unbounded,
     "limits.max_conversion_paths"},
    {"--max-fusion-group", &WhatIfText::max_fusion_group, &WhatIf::max_fusion_group, 0, unbounded,
     "limits.max_fusion_group"},
};

// (1, 4) gives "an integer from 1 to 4"; with no maximum, a minimum of 0 gives "a non-negative
// integer" and any other minimum "a positive integer".
std::string range_text(std::uint64_t minimum, std::uint64_t maximum) {
  if (maximum != unbounded) return fmt::format("an integer from {} to {}", minimum, maximum);
  return minimum == 0 ? "a non-negative integer" : "a positive integer";
}

std::unexpected<InputError> option_error(std::string_view option, std::string message) {
  return std::unexpected(InputError{std::string(option), std::move(message)});
}

// Only with `single`; zero or one value always passes.
std::expected<void, InputError> check_single(std::string_view option, std::size_t count, bool single) {
  if (single && count > 1) return option_error(option, "plan takes one value (sweep takes a list)");
  return {};
}

// "OP=P[,P...]".
std::expected<GemmPrecisionChoice, InputError> parse_gemm_precision(std::string_view text,
                                                                    const io::GraphFile& file, bool single) {
  constexpr std::string_view option = "--gemm-precision";
  const std::size_t equals = text.find('=');
  // A missing '=' or an empty OP (as in "=f16") is rejected.
  if (equals == std::string_view::npos || equals == 0) {
    return option_error(option, fmt::format("expected OP=PRECISION, got \"{}\"", text));
  }
  GemmPrecisionChoice choice;
  choice.result = std::string(text.substr(0, equals));
  const std::optional<graph::OperationId> gemm = io::gemm_operation(file, choice.result);
  if (!gemm) return option_error(option, fmt::format("\"{}\" is not the result of a gemm", choice.result));
  choice.operation = *gemm;

  std::string_view rest = text.substr(equals + 1);
  // Splits at each comma; with no comma left, substr takes the rest. "mm=f16,f8:-3" yields "f16"
  // then "f8:-3", while a trailing comma yields an empty item that parse_precision rejects.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::optional<tensor::Precision> precision = parse_precision(item);
    if (!precision) {
      return option_error(option,
                          fmt::format("unknown precision \"{}\" (expected f8:EXPONENT, f16 or f32)", item));
    }
    choice.precisions.push_back(*precision);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The count is checked after parsing, so a bad precision is reported before a surplus of values.
  if (auto checked = check_single(option, choice.precisions.size(), single); !checked) {
    return std::unexpected(checked.error());
  }
  return choice;
}

// The place a whole-configuration error gets: the option that set the field when one did, the
// file's configuration section otherwise. Output places stay as they are.
std::string configuration_place(std::string_view place, const WhatIf& what_if) {
  if (place.starts_with("outputs")) return std::string(place);
  // `--memory` is named before `--reserve` when both were given; if neither was, the table loop
  // finds no non-empty option for this place and the file's configuration section is named.
  if (place == "tile_count" && !what_if.tiles.empty()) return "--tiles";
  if (place == "tile_memory_bytes") {
    if (!what_if.memory.empty()) return "--memory";
    if (!what_if.reserve.empty()) return "--reserve";
  }
  for (const CountOption& option : count_options) {
    if (place == option.settings_place && !(what_if.*option.values).empty()) return std::string(option.name);
  }
  return io::field_place("configuration", place);
}

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t minimum,
                                         std::uint64_t maximum) {
  std::uint64_t value = 0;
  // Requiring a leading digit rejects empty text, signs and leading spaces before from_chars runs.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow of uint64_t makes from_chars fail, and a trailing character, as in "12k", leaves
  // `end` short of the text's end; both give nullopt.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

std::optional<tensor::Precision> parse_precision(std::string_view text) {
  if (text == "f16") return tensor::F16{};
  if (text == "f32") return tensor::F32{};
  // Only the prefix "f8:" leads on; anything else, including "f8" without a colon, is unknown.
  if (!text.starts_with("f8:")) return std::nullopt;
  text.remove_prefix(3);
  int exponent = 0;
  // Signed from_chars accepts a leading '-', so "f8:-3" reads exponent -3; "f8:" with nothing
  // after it and "f8:200", outside int8_t, are rejected.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exponent);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      exponent < std::numeric_limits<std::int8_t>::min() ||
      exponent > std::numeric_limits<std::int8_t>::max()) {
    return std::nullopt;
  }
  return tensor::F8F143{static_cast<std::int8_t>(exponent)};
}

std::string precision_text(const tensor::Precision& precision) {
  return std::visit(Overloaded{
                        [](const tensor::F8F143& f8) { return fmt::format("f8:{}", f8.scale_exponent); },
                        [](const tensor::F16&) { return std::string("f16"); },
                        [](const tensor::F32&) { return std::string("f32"); },
                    },
                    static_cast<const tensor::Precision::variant&>(precision));
}

std::expected<WhatIf, InputError> parse_what_if(const WhatIfText& text, const io::GraphFile& file,
                                                bool single) {
  WhatIf what_if;
  // Tiles are checked for `single` before any value is parsed, like every other option.
  if (auto checked = check_single("--tiles", text.tiles.size(), single); !checked) {
    return std::unexpected(checked.error());
  }
  for (const std::string& value : text.tiles) {
    const std::optional<std::uint64_t> tiles = parse_count(value, 1, 65535);
    if (!tiles)
      return option_error("--tiles", fmt::format("expected {}, got \"{}\"", range_text(1, 65535), value));
    // The 65535 maximum keeps the value within uint16_t.
    what_if.tiles.push_back(static_cast<std::uint16_t>(*tiles));
  }
  for (const CountOption& option : count_options) {
    // Each table option is first checked for count, then each of its values in order; the first
    // failure returns.
    const std::vector<std::string>& values = text.*option.text;
    if (auto checked = check_single(option.name, values.size(), single); !checked) {
      return std::unexpected(checked.error());
    }
    for (const std::string& value : values) {
      const std::optional<std::uint64_t> count = parse_count(value, option.minimum, option.maximum);
      if (!count) {
        return option_error(option.name, fmt::format("expected {}, got \"{}\"",
                                                     range_text(option.minimum, option.maximum), value));
      }
      (what_if.*option.values).push_back(*count);
    }
  }
  for (const std::string& value : text.gemm_precisions) {
    auto choice = parse_gemm_precision(value, file, single);
    if (!choice) return std::unexpected(choice.error());
    what_if.gemm_precisions.push_back(std::move(*choice));
  }
  return what_if;
}

std::expected<std::vector<Configuration>, InputError> configurations(const io::GraphFile& file,
                                                                     const WhatIf& what_if) {
  // Starts from one configuration, the file's settings with no precision labels, so with no
  // options given the result is that one configuration.
  std::vector<Configuration> result{Configuration{file.settings, {}}};
  // Replaces `result` by every configuration of it combined with every value of one option.
  const auto vary = [&result](const auto& values, const auto& apply) {
    // An option without values leaves `result` as it is instead of multiplying it by zero.
    if (values.empty()) return;
    std::vector<Configuration> varied;
    varied.reserve(result.size() * values.size());
    // Outer loop over the existing configurations, inner over the values, so earlier options vary
    // slowest: tiles {16, 32} then memory {a, b, c} give six configurations, (16,a), (16,b),
    // (16,c), (32,a), (32,b), (32,c).
    for (const Configuration& base : result) {
      for (const auto& value : values) {
        Configuration configuration = base;
        apply(configuration, value);
        varied.push_back(std::move(configuration));
      }
    }
    result = std::move(varied);
  };
  vary(what_if.tiles, [](Configuration& c, std::uint16_t v) { c.settings.tile_count = v; });
  vary(what_if.memory, [](Configuration& c, std::uint64_t v) { c.settings.tile_memory_bytes = v; });
  vary(what_if.reserve, [](Configuration& c, std::uint64_t v) { c.settings.memory_reserve_bytes = v; });
  vary(what_if.beam_width, [](Configuration& c, std::uint64_t v) { c.settings.limits.beam_width = v; });
  vary(what_if.max_expansions,
       [](Configuration& c, std::uint64_t v) { c.settings.limits.max_expansions = v; });
  vary(what_if.max_conversion_steps,
       [](Configuration& c, std::uint64_t v) { c.settings.limits.max_conversion_steps = v; });
  vary(what_if.max_conversion_paths,
       [](Configuration& c, std::uint64_t v) { c.settings.limits.max_conversion_paths = v; });
  vary(what_if.max_fusion_group,
       [](Configuration& c, std::uint64_t v) { c.settings.limits.max_fusion_group = v; });
  for (const GemmPrecisionChoice& choice : what_if.gemm_precisions) {
    // Each GEMM choice is its own dimension; insert_or_assign lets a later choice for the same
    // operation override an earlier one's setting.
    vary(choice.precisions, [&choice](Configuration& c, const tensor::Precision& precision) {
      c.settings.gemm_precisions.insert_or_assign(choice.operation, precision);
      c.gemm_precisions.push_back(fmt::format("{}={}", choice.result, precision_text(precision)));
    });
  }
  for (const Configuration& configuration : result) {
    // Validation stops at the first failing configuration, and the error's place is rewritten to
    // name the option that set the field.
    if (auto valid = io::validate(file, configuration.settings); !valid) {
      return std::unexpected(
          InputError{configuration_place(valid.error().place, what_if), std::move(valid.error().message)});
    }
  }
  return result;
}

}  // namespace ostrand::tool
