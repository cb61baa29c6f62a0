/*
 * Reads, writes and interprets the JSON graph file. parse_graph_file hands the parsed object to a
 * Reader, which builds the ComputeGraph section by section through the graph's builder calls and
 * registers each value's name as it goes, so an operand can only name a value defined earlier; the
 * configuration is read last because its defaults and keys refer to the inputs and names already
 * built, and validate then checks the finished file. write_graph_file emits the same sections with
 * entries ordered by value number, so reading the text back creates every value with the same
 * number. The remaining functions turn the settings into the pipeline configuration, the required
 * output formats and the search limits.
 */
#include "io/graph_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "io/json_records.hpp"
#include "planner/optimistic/model.hpp"
#include "tensor/error.hpp"
#include "tensor/resolved.hpp"
#include "util/check.hpp"
#include "util/overloaded.hpp"

namespace ostrand::io {

namespace {

using Error = std::unexpected<InputError>;

// The only layout name the file accepts; required_outputs turns it into row sharding over its own
// tile count, or over all tiles when that count is 0.
constexpr std::string_view row_sharded = "row_sharded";

// The file's operation kinds, in the order they are documented.
constexpr std::array<std::string_view, 9> operation_kinds = {
    "input", "parameter", "layer_norm", "gemm", "gelu", "add", "view", "slice", "flash_attention"};

// The plan family names of the catalogue edits, in OperatorFamily variant order.
constexpr std::array<std::string_view, 7> family_names = {"gemm", "gelu",  "layer_norm",     "add",
                                                          "view", "slice", "flash_attention"};
// pipeline_config looks names up by variant index, so there must be exactly one name per
// OperatorFamily alternative; a family added without a name stops the build here.
static_assert(family_names.size() == std::variant_size_v<planner::OperatorFamily::variant>);

// The names drop_kinds may use, one for each of the two candidate alternatives pipeline_config
// tells apart.
constexpr std::array<std::string_view, 2> catalogue_kinds = {"concrete", "parallel_gemm"};

// Example: the names a and b give "a", "b", each quoted, for error messages.
template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& names) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"", name);
  }
  return out;
}

// The operands each kind takes (inputs and parameters take none).
std::size_t operand_count(std::string_view kind) {
  // Kinds outside these lists, including input and parameter, get 0; read_operation handles those
  // two before it asks for an arity.
  if (kind == "layer_norm" || kind == "flash_attention") return 3;
  if (kind == "gemm" || kind == "add") return 2;
  if (kind == "gelu" || kind == "view" || kind == "slice") return 1;
  return 0;
}

// Options are optional for gemm and flash_attention but required for view and slice, which
// read_operation enforces separately.
bool takes_options(std::string_view kind) {
  return kind == "gemm" || kind == "view" || kind == "slice" || kind == "flash_attention";
}

// A required string that may not be empty.
std::expected<std::string, InputError> read_name(const Json& json, const std::string& place) {
  // A missing value, a non-string and an empty string all give the same message.
  if (!json.is_string() || json.get<std::string>().empty()) {
    return Error(expected_error(place, "a non-empty string"));
  }
  return json.get<std::string>();
}

// Gives null when the key is absent, so optional fields are read under an if.
const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

std::expected<const Json*, InputError> required(const Json& object, const std::string& place,
                                                std::string_view key) {
  const Json* found = member(object, key);
  if (found == nullptr) return Error(InputError{place, fmt::format("missing field \"{}\"", key)});
  return found;
}

// Reads the file's sections into a GraphFile, checking as it goes.
class Reader {
 public:
  // Section order matters: inputs must exist before operations name them, operations before
  // outputs name their results, and all values before the configuration, whose defaults and keys
  // refer to them. Inputs and configuration are optional, operations and outputs required.
  std::expected<GraphFile, InputError> read(const Json& json) {
    if (auto checked = check_object(json, "", {"inputs", "operations", "outputs", "configuration"});
        !checked) {
      return Error(checked.error());
    }
    if (const Json* inputs = member(json, "inputs")) {
      if (auto read = read_inputs(*inputs); !read) return Error(read.error());
    }
    OSTRAND_TRY(const Json* operations, required(json, "", "operations"));
    if (auto read = read_operations(*operations); !read) return Error(read.error());
    OSTRAND_TRY(const Json* outputs, required(json, "", "outputs"));
    if (auto read = read_outputs(*outputs); !read) return Error(read.error());
    if (auto read = read_configuration(member(json, "configuration")); !read) return Error(read.error());
    // Validation runs on the finished file; its places are relative to the configuration section
    // except those of outputs, which already start at the root, so only the former get the
    // configuration prefix.
    if (auto valid = validate(file_, file_.settings); !valid) {
      InputError error = valid.error();
      if (!error.place.starts_with("outputs")) error.place = field_place("configuration", error.place);
      return Error(std::move(error));
    }
    return std::move(file_);
  }

 private:
  // emplace leaves the map untouched and reports false when the name is already registered.
  std::expected<void, InputError> add_name(const std::string& name, graph::ValueId value,
                                           const std::string& place) {
    if (!file_.names.emplace(name, value).second) {
      return Error(InputError{place, fmt::format("duplicate name \"{}\"", name)});
    }
    return {};
  }

  // Only names registered so far resolve, so an operand must be defined earlier in the file.
  std::expected<graph::ValueId, InputError> lookup(const Json& json, const std::string& place) const {
    if (!json.is_string()) return Error(expected_error(place, "a value name"));
    const auto found = file_.names.find(json.get<std::string>());
    if (found == file_.names.end()) {
      return Error(InputError{place, fmt::format("unknown value \"{}\"", json.get<std::string>())});
    }
    return found->second;
  }

  // A new input named by `name_json` (at `name_place`), with the shape of the entry at `place`.
  std::expected<void, InputError> add_input(const std::string& place, const std::string& name_place,
                                            const Json& name_json, const Json* shape_json,
                                            bool is_parameter) {
    // The duplicate test comes before input() so that a rejected entry takes no value number from
    // the graph's counter.
    OSTRAND_TRY(std::string name, read_name(name_json, name_place));
    graph::TensorShape shape;
    if (shape_json == nullptr) return Error(InputError{place, "missing field \"shape\""});
    if (auto read = read_json(*shape_json, shape, field_place(place, "shape")); !read) return read;
    if (file_.names.contains(name)) {
      return Error(InputError{name_place, fmt::format("duplicate name \"{}\"", name)});
    }
    auto value = file_.graph.input(name, is_parameter, std::move(shape));
    if (!value) return Error(InputError{place, graph::display(value.error())});
    return add_name(name, *value, name_place);
  }

  // Each entry is an object with a required name and shape and an optional parameter flag that
  // defaults to false.
  std::expected<void, InputError> read_inputs(const Json& inputs) {
    if (!inputs.is_array()) return Error(expected_error("inputs", "an array"));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::string place = index_place("inputs", i);
      const Json& entry = inputs[i];
      if (auto checked = check_object(entry, place, {"name", "shape", "parameter"}); !checked) return checked;
      OSTRAND_TRY(const Json* name, required(entry, place, "name"));
      bool is_parameter = false;
      if (const Json* parameter = member(entry, "parameter")) {
        if (auto read = read_json(*parameter, is_parameter, field_place(place, "parameter")); !read)
          return read;
      }
      if (auto added =
              add_input(place, field_place(place, "name"), *name, member(entry, "shape"), is_parameter);
          !added) {
        return added;
      }
    }
    return {};
  }

  std::expected<void, InputError> read_operations(const Json& operations) {
    if (!operations.is_array()) return Error(expected_error("operations", "an array"));
    for (std::size_t i = 0; i < operations.size(); ++i) {
      if (auto read = read_operation(operations[i], index_place("operations", i)); !read) return read;
    }
    return {};
  }

  // Checks run from the most specific message down: kind, options on a kind without them, unknown
  // fields, operand arity and names, the result name, and finally the builder call's own shape
  // checks.
  std::expected<void, InputError> read_operation(const Json& entry, const std::string& place) {
    if (!entry.is_object()) return Error(expected_error(place, "an object"));
    OSTRAND_TRY(const Json* kind_json, required(entry, place, "kind"));
    const std::string kind_place = field_place(place, "kind");
    if (!kind_json->is_string()) return Error(expected_error(kind_place, "an operation kind"));
    const std::string kind = kind_json->get<std::string>();
    if (std::ranges::find(operation_kinds, kind) == operation_kinds.end()) {
      return Error(InputError{kind_place, fmt::format("unknown operation kind \"{}\" (expected one of {})",
                                                      kind, quoted_list(operation_kinds))});
    }

    // An input or parameter may also appear among the operations, named by its result;
    // write_graph_file puts inputs created after the first operation here so that they keep their
    // numbers.
    if (kind == "input" || kind == "parameter") {
      if (auto checked = check_object(entry, place, {"kind", "result", "shape"}); !checked) return checked;
      OSTRAND_TRY(const Json* result, required(entry, place, "result"));
      return add_input(place, field_place(place, "result"), *result, member(entry, "shape"),
                       kind == "parameter");
    }

    // check_object allows options for every kind, so this test is what rejects options on gelu,
    // layer_norm and add.
    if (member(entry, "options") != nullptr && !takes_options(kind)) {
      return Error(InputError{field_place(place, "options"), fmt::format("{} takes no options", kind)});
    }
    if (auto checked = check_object(entry, place, {"kind", "inputs", "result", "options"}); !checked)
      return checked;

    OSTRAND_TRY(const Json* inputs_json, required(entry, place, "inputs"));
    const std::string inputs_place = field_place(place, "inputs");
    const std::size_t arity = operand_count(kind);
    // Example: gemm needs an array of exactly 2 names; one name, three names or a non-array all
    // give the same message.
    if (!inputs_json->is_array() || inputs_json->size() != arity) {
      return Error(expected_error(inputs_place,
                                  fmt::format("an array of {} value name{}", arity, arity == 1 ? "" : "s")));
    }
    std::vector<graph::ValueId> operands;
    for (std::size_t k = 0; k < arity; ++k) {
      OSTRAND_TRY(graph::ValueId operand, lookup((*inputs_json)[k], index_place(inputs_place, k)));
      operands.push_back(operand);
    }

    OSTRAND_TRY(const Json* result_json, required(entry, place, "result"));
    OSTRAND_TRY(std::string result, read_name(*result_json, field_place(place, "result")));
    // As for inputs, a duplicate is caught before the builder call so that the entry does not take
    // a value number.
    if (file_.names.contains(result)) {
      return Error(InputError{field_place(place, "result"), fmt::format("duplicate name \"{}\"", result)});
    }

    const Json* options = member(entry, "options");
    const std::string options_place = field_place(place, "options");
    if (options == nullptr && (kind == "view" || kind == "slice")) {
      return Error(InputError{place, "missing field \"options\""});
    }
    // Each branch reads its options before the builder call, so a malformed options record fails
    // without changing the graph.
    std::expected<graph::ValueId, graph::GraphError> value;
    graph::ComputeGraph& g = file_.graph;
    if (kind == "layer_norm") {
      value = g.layer_norm(operands[0], operands[1], operands[2]);
    } else if (kind == "gemm") {
      graph::GemmOptions gemm;
      // Absent options leave both transposes off.
      if (options != nullptr) {
        if (auto read = read_json(*options, gemm, options_place); !read) return read;
      }
      value = g.gemm(operands[0], operands[1], gemm);
    } else if (kind == "gelu") {
      value = g.gelu(operands[0]);
    } else if (kind == "add") {
      value = g.add(operands[0], operands[1]);
    } else if (kind == "view") {
      graph::AxisFactorView view;
      if (auto read = read_json(*options, view, options_place); !read) return read;
      value = g.view(operands[0], view);
    } else if (kind == "slice") {
      graph::AxisSlice slice;
      if (auto read = read_json(*options, slice, options_place); !read) return read;
      value = g.slice(operands[0], slice);
    } else {
      graph::AttentionOptions attention;
      if (options != nullptr) {
        if (auto read = read_json(*options, attention, options_place); !read) return read;
      }
      value = g.flash_attention(operands[0], operands[1], operands[2], attention);
    }
    // A builder failure is reported at the entry itself, with the graph's message.
    if (!value) return Error(InputError{place, graph::display(value.error())});
    return add_name(result, *value, field_place(place, "result"));
  }

  // Whether some operation produces `value`.
  bool produced(graph::ValueId value) const {
    // Scans every operation's results, so each output costs one pass over the graph.
    return std::ranges::any_of(file_.graph.operations, [&](const graph::Operation& op) {
      return std::ranges::find(op.results, value) != op.results.end();
    });
  }

  // Outputs must be operation results, not inputs, and each value may appear only once; the
  // graph's outputs are replaced only after every entry has been read.
  std::expected<void, InputError> read_outputs(const Json& outputs) {
    if (!outputs.is_array() || outputs.empty()) return Error(expected_error("outputs", "a non-empty array"));
    std::vector<graph::ValueId> values;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const std::string place = index_place("outputs", i);
      const Json& entry = outputs[i];
      if (auto checked = check_object(entry, place, {"value", "precision", "layout"}); !checked)
        return checked;
      OutputRequirement output;
      OSTRAND_TRY(const Json* value_json, required(entry, place, "value"));
      const std::string value_place = field_place(place, "value");
      OSTRAND_TRY(output.value, lookup(*value_json, value_place));
      // lookup succeeded, so the value is known to be a string.
      const std::string& name = value_json->get_ref<const std::string&>();
      if (!produced(output.value)) {
        return Error(InputError{value_place, fmt::format("no operation produces \"{}\"", name)});
      }
      if (std::ranges::find(values, output.value) != values.end()) {
        return Error(InputError{value_place, fmt::format("duplicate output \"{}\"", name)});
      }
      OSTRAND_TRY(const Json* precision, required(entry, place, "precision"));
      if (auto read = read_json(*precision, output.precision, field_place(place, "precision")); !read)
        return read;
      OSTRAND_TRY(const Json* layout, required(entry, place, "layout"));
      if (auto read = read_output_layout(*layout, field_place(place, "layout"), output.layout); !read)
        return read;
      values.push_back(output.value);
      file_.outputs.push_back(std::move(output));
    }
    if (auto set = file_.graph.set_outputs(std::move(values)); !set) {
      return Error(InputError{"outputs", graph::display(set.error())});
    }
    return {};
  }

  // Three forms: a string is a layout name; an object with a name field is a named layout that may
  // carry a tile count; any other object is an explicit layout used as is. Both named forms must
  // name row_sharded.
  static std::expected<void, InputError> read_output_layout(const Json& json, const std::string& place,
                                                            OutputLayout& out) {
    NamedLayout named;
    if (json.is_string()) {
      named.name = json.get<std::string>();
    } else if (json.is_object() && json.contains("name")) {
      if (auto read = read_json(json, named, place); !read) return read;
    } else if (json.is_object()) {
      tensor::Layout layout;
      if (auto read = read_json(json, layout, place); !read) return read;
      out = std::move(layout);
      return {};
    } else {
      return Error(expected_error(place, "a layout name or a layout object"));
    }
    if (named.name != row_sharded) {
      return Error(InputError{place, fmt::format("unknown layout \"{}\" (expected \"{}\" or a layout object)",
                                                 named.name, row_sharded)});
    }
    out = std::move(named);
    return {};
  }

  // Every graph input starts out as an automatic F16 input, even when the section is absent; an
  // automatic_inputs field replaces that whole default list rather than adding to it.
  std::expected<void, InputError> read_configuration(const Json* json) {
    RunSettings& settings = file_.settings;
    // Without a list of automatic inputs, the planner lays out every input, arriving in F16.
    for (const graph::GraphInput& input : file_.graph.inputs) {
      settings.automatic_inputs.emplace(input.value, tensor::F16{});
    }
    if (json == nullptr) return {};
    const std::string place = "configuration";
    if (auto checked = check_object(*json, place,
                                    {"tile_count", "tile_memory_bytes", "memory_reserve_bytes",
                                     "automatic_inputs", "gemm_precisions", "limits", "catalogue"});
        !checked) {
      return checked;
    }
    if (const Json* tiles = member(*json, "tile_count")) {
      const std::string tiles_place = field_place(place, "tile_count");
      // The range test runs on the 64-bit value before narrowing, so 65536 is refused instead of
      // becoming 0.
      if (!tiles->is_number_unsigned() || tiles->get<std::uint64_t>() == 0 ||
          tiles->get<std::uint64_t>() > 65535) {
        return Error(expected_error(tiles_place, "an integer from 1 to 65535"));
      }
      settings.tile_count = tiles->get<std::uint16_t>();
    }
    // The two byte budgets share one reading loop; each is optional and keeps its current value
    // when absent.
    for (const auto& [key, field] : {std::pair{"tile_memory_bytes", &settings.tile_memory_bytes},
                                     std::pair{"memory_reserve_bytes", &settings.memory_reserve_bytes}}) {
      if (const Json* bytes = member(*json, key)) {
        if (auto read = read_json(*bytes, *field, field_place(place, key)); !read) return read;
      }
    }
    if (const Json* automatic = member(*json, "automatic_inputs")) {
      settings.automatic_inputs.clear();
      const std::string automatic_place = field_place(place, "automatic_inputs");
      if (!automatic->is_object()) return Error(expected_error(automatic_place, "an object"));
      // Keys are value names that must belong to graph inputs, whether declared under inputs or
      // among the operations; a name of an operation result is refused.
      for (const auto& [name, precision_json] : automatic->items()) {
        const auto found = file_.names.find(name);
        if (found == file_.names.end()) {
          return Error(InputError{automatic_place, fmt::format("unknown value \"{}\"", name)});
        }
        if (!std::ranges::any_of(file_.graph.inputs, [&](const graph::GraphInput& input) {
              return input.value == found->second;
            })) {
          return Error(InputError{automatic_place, fmt::format("\"{}\" is not an input", name)});
        }
        tensor::Precision precision;
        if (auto read = read_json(precision_json, precision, field_place(automatic_place, name)); !read)
          return read;
        settings.automatic_inputs.insert_or_assign(found->second, precision);
      }
    }
    if (const Json* gemms = member(*json, "gemm_precisions")) {
      const std::string gemms_place = field_place(place, "gemm_precisions");
      if (!gemms->is_object()) return Error(expected_error(gemms_place, "an object"));
      // Keys are the result names of gemm operations, stored under the operation's identifier.
      for (const auto& [name, precision_json] : gemms->items()) {
        const std::optional<graph::OperationId> gemm = gemm_operation(file_, name);
        if (!gemm) {
          return Error(InputError{gemms_place, fmt::format("\"{}\" is not the result of a gemm", name)});
        }
        tensor::Precision precision;
        if (auto read = read_json(precision_json, precision, field_place(gemms_place, name)); !read)
          return read;
        settings.gemm_precisions.insert_or_assign(*gemm, precision);
      }
    }
    if (const Json* limits = member(*json, "limits")) {
      if (auto read = read_json(*limits, settings.limits, field_place(place, "limits")); !read) return read;
    }
    if (const Json* catalogue = member(*json, "catalogue")) {
      if (auto read = read_json(*catalogue, settings.catalogue, field_place(place, "catalogue")); !read)
        return read;
    }
    return {};
  }

  GraphFile file_;
};

// The name a written file gives `value`: its name in `file`, or a made-up one that no named value
// takes.
std::string written_name(const GraphFile& file, graph::ValueId value) {
  // Example: an unnamed value 7 is written as value7, or as value7_ if a named value already has
  // that name, with underscores added until the name is free.
  if (const std::string_view name = value_name(file, value); !name.empty()) return std::string(name);
  std::string name = fmt::format("value{}", value.number);
  while (file.names.contains(name)) name += '_';
  return name;
}

// key_value turns each map key into a value, so that maps keyed by value and by operation are both
// written under value names.
Json precision_map_json(const GraphFile& file, const auto& map, const auto& key_value) {
  Json json = Json::object();
  for (const auto& [key, precision] : map) json[written_name(file, key_value(key))] = to_json(precision);
  return json;
}

}  // namespace

// Unlike the reader's list, this has a name for repeat too, so every kind can be written.
std::string_view operation_kind_name(const graph::OperationKind& kind) {
  return std::visit(Overloaded{
                        [](const graph::op::Gemm&) { return std::string_view("gemm"); },
                        [](const graph::op::Gelu&) { return std::string_view("gelu"); },
                        [](const graph::op::LayerNorm&) { return std::string_view("layer_norm"); },
                        [](const graph::op::Add&) { return std::string_view("add"); },
                        [](const graph::op::View&) { return std::string_view("view"); },
                        [](const graph::op::Slice&) { return std::string_view("slice"); },
                        [](const graph::op::FlashAttention&) { return std::string_view("flash_attention"); },
                        [](const graph::op::Repeat&) { return std::string_view("repeat"); },
                    },
                    as_variant(kind));
}

// Registered names are searched first, then the graph's own input names; a value with neither gets
// an empty view, which written_name treats as unnamed. The view refers into file and is valid only
// while file is unchanged.
std::string_view value_name(const GraphFile& file, graph::ValueId value) {
  for (const auto& [name, named] : file.names) {
    if (named == value) return name;
  }
  for (const graph::GraphInput& input : file.graph.inputs) {
    if (input.value == value) return input.name;
  }
  return {};
}

// Only a gemm operation whose sole result is the named value matches; names of inputs or of other
// kinds' results give nothing.
std::optional<graph::OperationId> gemm_operation(const GraphFile& file, std::string_view result) {
  const auto found = file.names.find(result);
  if (found == file.names.end()) return std::nullopt;
  for (const graph::Operation& op : file.graph.operations) {
    if (std::holds_alternative<graph::op::Gemm>(op.kind) && op.results == std::vector{found->second})
      return op.id;
  }
  return std::nullopt;
}

// The top level must be an object before the Reader looks at its sections.
std::expected<GraphFile, InputError> parse_graph_file(std::string_view json_text) {
  OSTRAND_TRY(const Json json, parse_json(json_text));
  if (!json.is_object()) return Error(expected_error("", "a JSON object"));
  return Reader{}.read(json);
}

// The error_code overload keeps a failing directory test from throwing; opening is then attempted
// and reports its own failure.
std::expected<GraphFile, InputError> read_graph_file(const std::filesystem::path& path) {
  std::error_code code;
  if (std::filesystem::is_directory(path, code)) {
    return Error(InputError{"", fmt::format("cannot read {}: it is a directory", path.string())});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Error(InputError{"", fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))});
  std::ostringstream text;
  text << in.rdbuf();
  // bad marks a failed read; reaching the end of the file does not set it.
  if (in.bad()) return Error(InputError{"", fmt::format("cannot read {}", path.string())});
  return parse_graph_file(text.view());
}

// Every section is written, including the whole configuration with its current values, so a file
// read back carries the same settings.
std::string write_graph_file(const GraphFile& file) {
  const graph::ComputeGraph& g = file.graph;
  // Inputs created before the first operation are listed under "inputs"; later ones stay among the
  // operations, so that every value keeps its number when the file is read back.
  const std::uint32_t first_result = g.operations.empty() || g.operations.front().results.empty()
                                         ? g.next_value()
                                         : g.operations.front().results.front().number;
  // Late inputs are written as operation entries with kind and result; early ones use name, with
  // the parameter flag written only when it is true.
  const auto input_json = [&](const graph::GraphInput& input, bool in_operations) {
    Json json = Json::object();
    if (in_operations) {
      json["kind"] = input.is_parameter ? "parameter" : "input";
      json["result"] = written_name(file, input.value);
    } else {
      json["name"] = written_name(file, input.value);
    }
    json["shape"] = to_json(input.shape);
    if (!in_operations && input.is_parameter) json["parameter"] = true;
    return json;
  };

  Json inputs = Json::array();
  // Operations and late inputs, by the number of the value each creates.
  std::map<std::uint32_t, Json> entries;
  // Example with example_graph_file: x, scale and bias are values 0 to 2, normalised is 3, w0 and
  // w1 are 4 and 5, h0 and h1 are 6 and 7. The first result is 3, so x, scale and bias go under
  // inputs, and w0 and w1 become parameter entries between normalised and h0.
  for (const graph::GraphInput& input : g.inputs) {
    if (input.value.number < first_result) {
      inputs.push_back(input_json(input, false));
    } else {
      entries.emplace(input.value.number, input_json(input, true));
    }
  }
  // Each operation is keyed by its first result's number, which interleaves it with the late
  // inputs in creation order.
  for (const graph::Operation& op : g.operations) {
    Json json = Json::object();
    json["kind"] = operation_kind_name(op.kind);
    Json operands = Json::array();
    for (const graph::ValueId input : op.inputs) operands.push_back(written_name(file, input));
    json["inputs"] = std::move(operands);
    const graph::ValueId result = op.results.empty() ? graph::ValueId{g.next_value()} : op.results.front();
    json["result"] = written_name(file, result);
    // Only the four kinds with options write an options field; the others leave it out.
    std::visit(
        Overloaded{
            [&](const graph::op::Gemm& gemm) { json["options"] = to_json(gemm.options); },
            [&](const graph::op::View& view) { json["options"] = to_json(view.view); },
            [&](const graph::op::Slice& slice) { json["options"] = to_json(slice.slice); },
            [&](const graph::op::FlashAttention& attention) { json["options"] = to_json(attention.options); },
            [](const auto&) {},
        },
        as_variant(op.kind));
    entries.emplace(result.number, std::move(json));
  }
  Json operations = Json::array();
  // The map is ordered by number, so entries come out in creation order.
  for (auto& [number, json] : entries) operations.push_back(std::move(json));

  Json outputs = Json::array();
  for (const OutputRequirement& output : file.outputs) {
    Json json = Json::object();
    json["value"] = written_name(file, output.value);
    json["precision"] = to_json(output.precision);
    // A named layout with tile count 0 is written in the short string form, which the reader also
    // accepts.
    json["layout"] = std::visit(
        Overloaded{
            [](const NamedLayout& named) { return named.tiles == 0 ? Json(named.name) : to_json(named); },
            [](const tensor::Layout& layout) { return to_json(layout); },
        },
        as_variant(output.layout));
    outputs.push_back(std::move(json));
  }

  const RunSettings& settings = file.settings;
  Json configuration = Json::object();
  configuration["tile_count"] = settings.tile_count;
  configuration["tile_memory_bytes"] = settings.tile_memory_bytes;
  configuration["memory_reserve_bytes"] = settings.memory_reserve_bytes;
  configuration["automatic_inputs"] =
      precision_map_json(file, settings.automatic_inputs, [](graph::ValueId value) { return value; });
  // Precision overrides are keyed by operation, so each is written under the name of that
  // operation's first result.
  configuration["gemm_precisions"] =
      precision_map_json(file, settings.gemm_precisions, [&](graph::OperationId id) {
        const auto op = std::ranges::find(g.operations, id, &graph::Operation::id);
        return op == g.operations.end() || op->results.empty() ? graph::ValueId{g.next_value()}
                                                               : op->results.front();
      });
  configuration["limits"] = to_json(settings.limits);
  configuration["catalogue"] = to_json(settings.catalogue);

  Json json = Json::object();
  json["inputs"] = std::move(inputs);
  json["operations"] = std::move(operations);
  json["outputs"] = std::move(outputs);
  json["configuration"] = std::move(configuration);
  return dump_json(json);
}

// The example build must succeed at every step; each builder result passes through the checking
// lambda below.
GraphFile example_graph_file() {
  GraphFile file;
  graph::ComputeGraph& g = file.graph;
  // Registers the name of a built value and returns the value; a failed build stops at the check.
  const auto named = [&](std::string name, std::expected<graph::ValueId, graph::GraphError> value) {
    OSTRAND_CHECK(value.has_value(), "the example graph builds");
    file.names.emplace(std::move(name), *value);
    return *value;
  };
  // The builder calls of the planning driver, in its order, so that every value keeps its number.
  const graph::ValueId x = named("x", g.input("x", false, {1, 8, 128}));
  const graph::ValueId scale = named("scale", g.input("scale", true, {1, 1, 128}));
  const graph::ValueId bias = named("bias", g.input("bias", true, {1, 1, 128}));
  const graph::ValueId normalised = named("normalised", g.layer_norm(x, scale, bias));
  const graph::ValueId w0 = named("w0", g.parameter("w0", 128, 128));
  const graph::ValueId w1 = named("w1", g.parameter("w1", 128, 128));
  const graph::ValueId h0 = named("h0", g.gemm(normalised, w0));
  const graph::ValueId h1 = named("h1", g.gemm(normalised, w1));
  OSTRAND_CHECK(g.set_outputs({h0, h1}).has_value(), "the example outputs exist");
  // Both outputs are F16 and row-sharded, tile count 0 meaning all the run's tiles.
  for (const graph::ValueId output : {h0, h1}) {
    file.outputs.push_back(
        OutputRequirement{output, tensor::F16{}, NamedLayout{std::string(row_sharded), 0}});
  }

  RunSettings& settings = file.settings;
  for (const graph::GraphInput& input : g.inputs)
    settings.automatic_inputs.emplace(input.value, tensor::F16{});
  // GEMMs are planned only from one FP8 split-reduction template over all tiles.
  settings.catalogue.drop_families = {"gemm"};
  // pipeline_config appends added candidates after removing dropped families, so this candidate
  // survives the gemm drop above.
  settings.catalogue.add_parallel_gemm = {
      planner::ParallelGemmCandidate{{}, tensor::F8F143{-4}, 0, mid::AccumulationPrecision::F16}};
  return file;
}

// Checks the settings alone, in order, stopping at the first failure; places are relative to the
// configuration section, which Reader::read prefixes.
std::expected<void, InputError> validate(const RunSettings& settings) {
  const auto error = [](std::string place, std::string message) {
    return Error(InputError{std::move(place), std::move(message)});
  };
  if (settings.tile_count == 0) return error("tile_count", "expected an integer from 1 to 65535");
  // Equal budget and reserve fail too: the budget must be strictly larger.
  if (settings.tile_memory_bytes <= settings.memory_reserve_bytes) {
    return error("tile_memory_bytes",
                 fmt::format("the memory budget ({} bytes) must be larger than the reserve ({} bytes)",
                             settings.tile_memory_bytes, settings.memory_reserve_bytes));
  }
  const planner::optimistic::SearchLimits& limits = settings.limits;
  // Each of these three limits must be at least 1.
  for (const auto& [name, value] : {std::pair{"beam_width", limits.beam_width},
                                    std::pair{"max_conversion_paths", limits.max_conversion_paths},
                                    std::pair{"max_expansions", limits.max_expansions}}) {
    if (value == 0) return error(fmt::format("limits.{}", name), "expected a positive integer");
  }
  if (limits.max_conversion_steps == 0 || limits.max_conversion_steps > 4) {
    return error("limits.max_conversion_steps", "expected an integer from 1 to 4");
  }
  const CatalogueEdits& catalogue = settings.catalogue;
  for (std::size_t i = 0; i < catalogue.drop_kinds.size(); ++i) {
    if (std::ranges::find(catalogue_kinds, catalogue.drop_kinds[i]) == catalogue_kinds.end()) {
      return error(index_place("catalogue.drop_kinds", i),
                   fmt::format("unknown catalogue entry kind \"{}\" (expected one of {})",
                               catalogue.drop_kinds[i], quoted_list(catalogue_kinds)));
    }
  }
  for (std::size_t i = 0; i < catalogue.drop_families.size(); ++i) {
    if (std::ranges::find(family_names, catalogue.drop_families[i]) == family_names.end()) {
      return error(index_place("catalogue.drop_families", i),
                   fmt::format("unknown plan family \"{}\" (expected one of {})", catalogue.drop_families[i],
                               quoted_list(family_names)));
    }
  }
  return {};
}

// Checks the settings first, then how they fit the graph.
std::expected<void, InputError> validate(const GraphFile& file, const RunSettings& settings) {
  if (auto valid = validate(settings); !valid) return valid;
  const std::size_t operations = file.graph.operations.size();
  // Zero means the whole graph; any other limit must cover every operation. Example: with 5
  // operations, 3 is refused while 5 or 6 is accepted.
  if (settings.limits.max_region_operations != 0 && settings.limits.max_region_operations < operations) {
    return Error(
        InputError{"limits.max_region_operations",
                   fmt::format("the graph is planned as one region of {} operations; expected 0 (the "
                               "whole graph) or at least {}",
                               operations, operations)});
  }
  // Every input an operation reads arrives laid out by the planner.
  for (const graph::GraphInput& input : file.graph.inputs) {
    // An input that no operation reads may be left out of the automatic list.
    const bool read = std::ranges::any_of(file.graph.operations, [&](const graph::Operation& op) {
      return std::ranges::find(op.inputs, input.value) != op.inputs.end();
    });
    if (read && !settings.automatic_inputs.contains(input.value)) {
      return Error(
          InputError{"automatic_inputs", fmt::format("input \"{}\" is read but not listed", input.name)});
    }
  }
  // Automatic inputs arrive row-sharded over all tiles.
  for (const auto& [value, precision] : settings.automatic_inputs) {
    // A value without a shape is skipped; the others are checked in the form they will arrive in,
    // row-sharded over all tiles with the listed precision.
    const std::optional<graph::TensorShape> shape = file.graph.value_shape(value);
    if (!shape) continue;
    const tensor::TensorType type{*shape, {precision, tensor::Layout::row_sharded(settings.tile_count)}};
    if (!planner::optimistic::valid_tensor(type, settings.tile_count)) {
      return Error(InputError{field_place("automatic_inputs", value_name(file, value)),
                              fmt::format("an input of shape [{}] cannot arrive row-sharded over {} tiles",
                                          fmt::join(shape->extents, ", "), settings.tile_count)});
    }
  }
  // A layout written out must fit the shape of its value and the run's tiles.
  for (std::size_t i = 0; i < file.outputs.size(); ++i) {
    const OutputRequirement& output = file.outputs[i];
    // Named layouts are skipped here; only explicit layout objects are resolved against the
    // value's shape and then checked against the tile count.
    const auto* layout = std::get_if<tensor::Layout>(&output.layout);
    const std::optional<graph::TensorShape> shape = file.graph.value_shape(output.value);
    if (layout == nullptr || !shape) continue;
    const std::string place = field_place(index_place("outputs", i), "layout");
    if (auto resolved = layout->resolve(*shape); !resolved) {
      return Error(InputError{place, tensor::display(resolved.error())});
    }
    if (!planner::optimistic::valid_tensor(tensor::TensorType{*shape, {output.precision, *layout}},
                                           settings.tile_count)) {
      return Error(InputError{place, fmt::format("the layout cannot hold this value on {} tile{}",
                                                 settings.tile_count, settings.tile_count == 1 ? "" : "s")});
    }
  }
  return {};
}

// Everything is taken from the settings; the file argument is not read. Candidates are first
// filtered by the dropped kinds and families, then the added parallel GEMM candidates are
// appended, so a drop never removes an addition.
compile::PipelineConfig pipeline_config(const GraphFile& /*file*/, const RunSettings& settings) {
  compile::PipelineConfig config = compile::PipelineConfig::create(settings.tile_count);
  config.tile_memory_bytes = settings.tile_memory_bytes;
  config.memory_reserve_bytes = settings.memory_reserve_bytes;
  for (const auto& [value, precision] : settings.automatic_inputs) {
    // with_automatic_input is called on the moved configuration and its result is assigned back.
    config = std::move(config).with_automatic_input(value, precision);
  }
  config.gemm_precision_overrides = settings.gemm_precisions;

  const CatalogueEdits& edits = settings.catalogue;
  const auto dropped_kind = [&](std::string_view kind) {
    return std::ranges::find(edits.drop_kinds, kind) != edits.drop_kinds.end();
  };
  const auto dropped_family = [&](std::size_t family) {
    return std::ranges::find(edits.drop_families, family_names[family]) != edits.drop_families.end();
  };
  // Concrete candidates are dropped by the concrete kind or by their plan family, found through
  // the family's variant index in family_names; parallel GEMM candidates by their kind or by the
  // gemm family.
  std::erase_if(config.operator_candidates, [&](const planner::OperatorCandidate& candidate) {
    return std::visit(Overloaded{
                          [&](const planner::ConcreteOperatorCandidate& concrete) {
                            return dropped_kind("concrete") || dropped_family(concrete.plan.family.index());
                          },
                          [&](const planner::ParallelGemmCandidate&) {
                            return dropped_kind("parallel_gemm") ||
                                   dropped_family(planner::OperatorFamily(planner::family::Gemm{}).index());
                          },
                      },
                      as_variant(candidate));
  });
  for (planner::ParallelGemmCandidate added : edits.add_parallel_gemm) {
    // A tile count of 0 means all the run's tiles.
    if (added.tile_count == 0) added.tile_count = settings.tile_count;
    config.operator_candidates.push_back(std::move(added));
  }
  return config;
}

// Named layouts become row-sharded over their own tile count, or over all tiles when it is 0;
// explicit layouts are used as is.
std::map<graph::ValueId, tensor::TensorFormat> required_outputs(const GraphFile& file,
                                                                const RunSettings& settings) {
  std::map<graph::ValueId, tensor::TensorFormat> outputs;
  for (const OutputRequirement& output : file.outputs) {
    tensor::Layout layout = std::visit(
        Overloaded{
            [&](const NamedLayout& named) {
              return tensor::Layout::row_sharded(named.tiles == 0 ? settings.tile_count : named.tiles);
            },
            [](const tensor::Layout& explicit_layout) { return explicit_layout; },
        },
        as_variant(output.layout));
    outputs.insert_or_assign(output.value, tensor::TensorFormat{output.precision, std::move(layout)});
  }
  return outputs;
}

// A zero max_region_operations becomes the operation count, at least 1, so an empty graph still
// gets a positive limit.
planner::optimistic::SearchLimits search_limits(const GraphFile& file, const RunSettings& settings) {
  planner::optimistic::SearchLimits limits = settings.limits;
  if (limits.max_region_operations == 0) {
    limits.max_region_operations = std::max<std::uint64_t>(file.graph.operations.size(), 1);
  }
  return limits;
}

}  // namespace ostrand::io
