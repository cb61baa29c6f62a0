#pragma once
// The what-if options of `plan` and `sweep`: the values the command line gives, checked one by one,
// and the run settings they make out of a graph file's own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "io/graph_file.hpp"
#include "io/input_error.hpp"
#include "util/describe.hpp"

namespace ostrand::tool {

using ostrand::AbslHashValue;

// The raw option texts as the command line gave them; each list option holds one entry per value
// (comma-separated values are already split), and each `--gemm-precision` one "OP=P[,P...]" text.
struct WhatIfText {
  std::vector<std::string> tiles;
  std::vector<std::string> memory;
  std::vector<std::string> reserve;
  std::vector<std::string> beam_width;
  std::vector<std::string> max_expansions;
  std::vector<std::string> max_conversion_steps;
  std::vector<std::string> max_conversion_paths;
  std::vector<std::string> max_fusion_group;
  std::vector<std::string> gemm_precisions;

  bool operator==(const WhatIfText&) const = default;
};
BOOST_DESCRIBE_STRUCT(WhatIfText, (),
                      (tiles, memory, reserve, beam_width, max_expansions, max_conversion_steps,
                       max_conversion_paths, max_fusion_group, gemm_precisions))

// One override of a GEMM's multiply precision: the operation (named by its result) and the
// precisions to try, in command-line order.
struct GemmPrecisionChoice {
  std::string result;
  graph::OperationId operation;
  std::vector<tensor::Precision> precisions;

  bool operator==(const GemmPrecisionChoice&) const = default;
};
BOOST_DESCRIBE_STRUCT(GemmPrecisionChoice, (), (result, operation, precisions))

// The checked values: each option's list in command-line order, empty when the option was not
// given.
struct WhatIf {
  std::vector<std::uint16_t> tiles;
  std::vector<std::uint64_t> memory;
  std::vector<std::uint64_t> reserve;
  std::vector<std::uint64_t> beam_width;
  std::vector<std::uint64_t> max_expansions;
  std::vector<std::uint64_t> max_conversion_steps;
  std::vector<std::uint64_t> max_conversion_paths;
  std::vector<std::uint64_t> max_fusion_group;
  std::vector<GemmPrecisionChoice> gemm_precisions;

  bool operator==(const WhatIf&) const = default;
};
BOOST_DESCRIBE_STRUCT(WhatIf, (),
                      (tiles, memory, reserve, beam_width, max_expansions, max_conversion_steps,
                       max_conversion_paths, max_fusion_group, gemm_precisions))

// One configuration of a run: the settings it is planned with and the option values that made it
// (for the rows of a sweep).
struct Configuration {
  io::RunSettings settings;
  // "OP=precision" for each overridden GEMM, in command-line order.
  std::vector<std::string> gemm_precisions;

  bool operator==(const Configuration&) const = default;
};
BOOST_DESCRIBE_STRUCT(Configuration, (), (settings, gemm_precisions))

// Checks every value against its option's range; the first bad one is reported with the option's
// name as the place ("--tiles"). GEMM names are looked up in `file`. With `single`, every option
// takes at most one value (the `plan` command).
[[nodiscard]] std::expected<WhatIf, io::InputError> parse_what_if(const WhatIfText& text,
                                                                  const io::GraphFile& file, bool single);

// Every combination of the given values over the file's settings, the first option varying slowest
// in the order tiles, memory, reserve, beam width, expansions, conversion steps, conversion paths,
// fusion group, then the GEMM precisions in command-line order. Each configuration is checked as a
// whole (the budget above the reserve, written-out output layouts on the tile count); an error
// names the option that caused it, or the file's configuration when no option did.
[[nodiscard]] std::expected<std::vector<Configuration>, io::InputError> configurations(
    const io::GraphFile& file, const WhatIf& what_if);

// The precision of a command-line text: "f8:E" (FP8 with scale exponent E, -128 to 127), "f16" or
// "f32".
[[nodiscard]] std::optional<tensor::Precision> parse_precision(std::string_view text);
// The command-line text of a precision, as `parse_precision` reads it.
[[nodiscard]] std::string precision_text(const tensor::Precision& precision);

// A count from the command line: decimal digits only, within [minimum, maximum].
[[nodiscard]] std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t minimum,
                                                       std::uint64_t maximum);

}  // namespace ostrand::tool
