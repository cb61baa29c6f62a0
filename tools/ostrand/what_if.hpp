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

// One override of a GEMM's multiply precision: the operation (named by its result) and the
// precisions to try, in command-line order.
struct GemmPrecisionChoice {
  std::string result;
  graph::OperationId operation;
  std::vector<tensor::Precision> precisions;

  bool operator==(const GemmPrecisionChoice&) const = default;
};
BOOST_DESCRIBE_STRUCT(GemmPrecisionChoice, (), (result, operation, precisions))

// The what-if options, one list per option in command-line order, empty when the option was not
// given. `List<T>` is the list of an option whose checked values have type T: the texts as given,
// or the checked values.
template <template <class> class List>
struct WhatIfOptions {
  List<std::uint16_t> tiles;
  List<std::uint64_t> memory;
  List<std::uint64_t> reserve;
  List<std::uint64_t> beam_width;
  List<std::uint64_t> max_expansions;
  List<std::uint64_t> max_conversion_steps;
  List<std::uint64_t> max_conversion_paths;
  List<std::uint64_t> max_fusion_group;
  List<GemmPrecisionChoice> gemm_precisions;

  bool operator==(const WhatIfOptions&) const = default;
  BOOST_DESCRIBE_CLASS(WhatIfOptions, (),
                       (tiles, memory, reserve, beam_width, max_expansions, max_conversion_steps,
                        max_conversion_paths, max_fusion_group, gemm_precisions),
                       (), ())
};

template <class>
using OptionTexts = std::vector<std::string>;
template <class T>
using OptionValues = std::vector<T>;

// The raw option texts as the command line gave them; each list option holds one entry per value
// (comma-separated values are already split), and each `--gemm-precision` one "OP=P[,P...]" text.
using WhatIfText = WhatIfOptions<OptionTexts>;

// The checked values.
using WhatIf = WhatIfOptions<OptionValues>;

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
