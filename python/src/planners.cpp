// The planners' configuration records, built by keyword arguments with the defaults the `vexa plan`
// commands use, and the planners that turn them into plans.
//
//   config = vexa.GemmConfig(rows=1024, inner_dimension=1024, columns=1024, data_type="f16")
//   plan = vexa.plan_gemm(config)
//
// Every field checks its value against the range of the record's C++ type when it is set
// (`vexa.ConfigError`); the planner checks the rest, raising the library's own error.
#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "bindings.hpp"
#include "vexa/compiler.hpp"
#include "vexa/exchange/m420.hpp"

namespace vexa::python {
namespace {

// One field of a configuration record: read, and set from a Python value; `where` names the
// field in messages ("GemmConfig.rows").
template <typename Config>
struct Field {
    // The keyword and property name; config_from finds a field by comparing this with each
    // keyword, so the first table entry with a matching name is the one used.
    std::string name;
    std::string doc;
    // Builds a new Python object from the member's current value on each read; the number, bool
    // and text getters wrap a copy of the value rather than a view of the record.
    std::function<py::object(const Config&)> get;
    // Checks the Python value and writes the member. It throws py::type_error for a value of the
    // wrong Python type and raises ConfigError for one out of range. The member is assigned only
    // after conversion succeeds, so a failed set leaves the record as it was.
    std::function<void(Config&, py::handle, const std::string& where)> set;
};

// Converts a Python int to T, checking it against T's limits. For example,
// whole_number<std::uint16_t> given 70000 compares it with 0 and 65535 and raises ConfigError
// "...: 70000 is outside 0 to 65535".
template <typename T>
T whole_number(py::handle value, const std::string& where) {
    // Python's bool is a subclass of int, so True would pass the int check alone; bool is tested
    // first so that rows=True is a type error rather than 1.
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value)) {
        throw py::type_error(where + ": " + std::string(py::repr(value)) +
                             " is not a whole number");
    }
    // PyLong_AsLongLongAndOverflow sets this to +1 or -1, rather than raising, when the int does
    // not fit in long long, so a huge value reaches the range message below instead of a Python
    // OverflowError.
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Both limits are widened to long long so the comparison with `number` is done in one signed
    // type.
    const auto low = static_cast<long long>(std::numeric_limits<T>::min());
    const auto high = static_cast<long long>(std::numeric_limits<T>::max());
    if (overflow != 0 || number < low || number > high) {
        // raise throws the module's ConfigError type, so out-of-range values are ConfigError while
        // wrong types above are TypeError.
        raise(error_types().config, where + ": " + std::string(py::repr(value)) + " is outside " +
                                        std::to_string(low) + " to " + std::to_string(high));
    }
    return static_cast<T>(number);
}

// Accepts only Python str; bytes or any other object is a TypeError naming the field.
std::string text_value(py::handle value, const std::string& where) {
    if (!py::isinstance<py::str>(value)) {
        throw py::type_error(where + ": " + std::string(py::repr(value)) + " is not a string");
    }
    return value.cast<std::string>();
}

// T is deduced from the member pointer, so each field's accepted range follows the width of its
// C++ member without being restated here.
template <typename Config, typename T>
Field<Config> number_field(std::string name, std::string doc, T Config::*member) {
    return {std::move(name), std::move(doc),
            [member](const Config& c) { return py::object(py::int_(c.*member)); },
            [member](Config& c, py::handle value, const std::string& where) {
                // Conversion happens before assignment, so if whole_number throws, the member
                // keeps its old value.
                c.*member = whole_number<T>(value, where);
            }};
}

// A bool field is set only from True or False; ints such as 0 and 1 are refused.
template <typename Config>
Field<Config> bool_field(std::string name, std::string doc, bool Config::*member) {
    return {std::move(name), std::move(doc),
            [member](const Config& c) { return py::object(py::bool_(c.*member)); },
            [member](Config& c, py::handle value, const std::string& where) {
                // Unlike whole_number, this check does not fall back to int, so strict bool is the
                // only accepted type.
                if (!py::isinstance<py::bool_>(value)) {
                    throw py::type_error(where + ": " + std::string(py::repr(value)) +
                                         " is not True or False");
                }
                c.*member = value.cast<bool>();
            }};
}

// The library's name of a data type, or a `ConfigError` naming the field.
GemmDataType data_type_from(const std::string& text, const std::string& where) {
    // parse_data_type returns a value or an error text; the error text is prefixed with the
    // field's `where` so the message names the field.
    auto type = parse_data_type(text);
    if (!type) {
        raise(error_types().config, where + ": " + type.error());
    }
    return *type;
}

// The getter reads the stored type back through data_type_name, and the setter parses text through
// parse_data_type. It is shared by the GEMM and MLP records, which both have a GemmDataType
// member.
template <typename Config>
Field<Config> data_type_field(GemmDataType Config::*member) {
    return {"data_type",
            "Element format: \"f32\", \"f16\", or \"f8\" / \"f8:SCALE\" for FP16 with FP8 weights "
            "widened with SCALE.",
            [member](const Config& c) { return py::object(py::str(data_type_name(c.*member))); },
            [member](Config& c, py::handle value, const std::string& where) {
                // The value must first pass the str check, so a non-string is a TypeError before
                // any parsing is tried.
                c.*member = data_type_from(text_value(value, where), where);
            }};
}

// Epsilon as a float, and as its single-precision bits.
template <typename Config>
std::vector<Field<Config>> epsilon_fields(std::uint32_t Config::*bits) {
    // "epsilon" and "epsilon_bits" both read and write the same uint32_t member, so setting either
    // one changes what the other reports. If both are given as keywords, the one applied later in
    // the kwargs order wins.
    Field<Config> decimal{
        "epsilon", "Epsilon of the layer norms (1e-5).",
        [bits](const Config& c) { return py::object(py::float_(std::bit_cast<float>(c.*bits))); },
        [bits](Config& c, py::handle value, const std::string& where) {
            // A Python int is accepted as well as a float, so epsilon=0 stores the bits of 0.0f.
            if (!py::isinstance<py::float_>(value) && !py::isinstance<py::int_>(value)) {
                throw py::type_error(where + ": " + std::string(py::repr(value)) +
                                     " is not a number");
            }
            // The value is narrowed to single precision before its bits are stored. Setting 1e-5
            // therefore reads back as the float nearest to it, widened to double (about
            // 9.99999974737875e-06), not exactly 1e-05.
            c.*bits = std::bit_cast<std::uint32_t>(value.cast<float>());
        }};
    // epsilon_bits goes through number_field with uint32_t, so any 32-bit pattern from 0 to
    // 4294967295 can be stored directly, bypassing the float conversion.
    return {std::move(decimal),
            number_field<Config>("epsilon_bits", "Epsilon as single-precision bits.", bits)};
}

// These fields need Config to have tile_count, data_base and data_limit members; every planner
// record bound below appends them last.
template <typename Config>
std::vector<Field<Config>> data_range_fields() {
    return {
        number_field<Config>("tile_count", "Tiles 0 .. N-1 are available.", &Config::tile_count),
        number_field<Config>("data_base", "First byte of the per-tile data range.",
                             &Config::data_base),
        number_field<Config>("data_limit", "End of the per-tile data range.", &Config::data_limit)};
}

// Both lists are taken by value and the second is moved onto the end of the first. Order is kept,
// and that order sets the order of the class docstring's field list and of the property
// definitions.
template <typename Config>
std::vector<Field<Config>> joined(std::vector<Field<Config>> first,
                                  std::vector<Field<Config>> second) {
    // Move iterators avoid copying the std::function members of each Field.
    first.insert(first.end(), std::make_move_iterator(second.begin()),
                 std::make_move_iterator(second.end()));
    return first;
}

// `parts` joined into one text.
std::string joined_text(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) {
        text += part;
    }
    return text;
}

// `defaults` with the fields `kwargs` names set; the fields in `required` must be given.
template <typename Config>
Config config_from(const py::kwargs& kwargs, const std::string& class_name, const Config& defaults,
                   const std::vector<Field<Config>>& table,
                   const std::vector<std::string>& required) {
    // Starts from a copy of `defaults`, so every field the keywords do not name keeps its default.
    Config config = defaults;
    // Keywords are applied in the order Python passes them; each set validates immediately, so the
    // first bad keyword stops construction.
    for (const auto& [key, value] : kwargs) {
        const std::string name = py::str(key);
        // Linear search by name; the tables here have at most about twenty entries.
        const auto field = std::ranges::find(table, name, [](const auto& f) { return f.name; });
        if (field == table.end()) {
            // The message matches the form of Python's own TypeError for an unknown keyword
            // argument.
            throw py::type_error(
                joined_text({class_name, "() got an unexpected keyword argument '", name, "'"}));
        }
        // `where` becomes, for example, "GemmConfig.rows", the prefix of every error message that
        // field's setter produces.
        field->set(config, value, joined_text({class_name, ".", name}));
    }
    // Required names are checked after every keyword has been applied, so an invalid value in any
    // field is reported before a missing required field.
    for (const std::string& name : required) {
        // Only presence is checked: rows=0 satisfies the requirement, and any further check on the
        // value is left to the planner.
        if (!kwargs.contains(name.c_str())) {
            raise(error_types().config, joined_text({class_name, " needs ", name}));
        }
    }
    return config;
}

// Binds `Config` as a Python class built from keyword arguments over `defaults`; the fields in
// `required` must be given.
template <typename Config>
void bind_config(py::module_& m, const std::string& class_name, const std::string& doc,
                 const Config& defaults, std::vector<Field<Config>> fields,
                 const std::vector<std::string>& required) {
    // The table is held by shared_ptr so the __init__ lambda keeps it alive after bind_config
    // returns.
    auto table = std::make_shared<const std::vector<Field<Config>>>(std::move(fields));
    // The class docstring lists each field with its doc, in table order.
    std::string class_doc = doc + "\n\nFields:";
    for (const Field<Config>& field : *table) {
        class_doc += joined_text({"\n  ", field.name, ": ", field.doc});
    }
    std::string init_doc = "Builds the configuration from keyword arguments; required:";
    for (const std::string& name : required) {
        init_doc += joined_text({" ", name});
    }
    init_doc += ". Unset fields keep their defaults.";

    // From here on, Python objects of the class hold a Config by value; the properties defined
    // below read and write its members through the table's get and set.
    py::class_<Config> cls(m, class_name.c_str(), class_doc.c_str());
    // `defaults`, `required` and `class_name` are captured by value, so they are fixed at binding
    // time; every construction starts from that same copy.
    cls.def(py::init([table, defaults, required, class_name](const py::kwargs& kwargs) {
                return config_from(kwargs, class_name, defaults, *table, required);
            }),
            init_doc.c_str());
    for (const Field<Config>& field : *table) {
        // Built once per property, so a property assignment such as `cfg.rows = -1` reports
        // "GemmConfig.rows" exactly as the constructor does.
        const std::string where = class_name + "." + field.name;
        cls.def_property(
            field.name.c_str(), [get = field.get](const Config& c) { return get(c); },
            [set = field.set, where](Config& c, py::handle value) { set(c, value, where); },
            field.doc.c_str());
    }
    // repr uses the library's stream output for the record.
    cls.def("__repr__", [](const Config& c) { return streamed(c); });
    // Equality compares the C++ records with their operator==, so two separately built configs
    // with equal fields compare equal.
    cls.def(
        "__eq__", [](const Config& a, const Config& b) { return a == b; }, py::is_operator());
    // copy.copy returns a new Python object holding a C++ copy of the record, not a reference to
    // the same one.
    cls.def("__copy__", [](const Config& c) { return c; });
}

// The default tile_count of the MLP, attention and layer norm records: every tile of the m420
// board.
constexpr std::uint16_t ALL_TILES = exchange::M420_TILE_COUNT;

// A planner's result as a plan with its host tensors.
template <typename Made, typename Config>
Result<Plan> planned(Result<Made>&& made, const Config& config,
                     device::PlanTensors (*tensors)(const Made&, const Config&)) {
    if (!made) {
        return std::unexpected(made.error());
    }
    // The host tensors are computed from *made before its schedule is moved out below; reversing
    // these steps would hand the tensor builder a moved-from schedule.
    device::PlanTensors host = tensors(*made, config);
    // The schedule goes into a shared pointer to const, so copies of the Plan share one schedule.
    return Plan{std::make_shared<const Schedule>(std::move(made->schedule)), std::move(host)};
}

Plan plan_gemm(const BlockedGemmConfig& config) {
    // Planning runs with the GIL released. unwrap runs after the GIL is taken back, and it raises
    // any error as a Python exception.
    return unwrap(without_gil([&] {
        return planned(plan_blocked_gemm_tuned(config), config, device::blocked_gemm_tensors);
    }));
}

// The config is taken by value, so the tuned row block written below does not change the caller's
// MlpConfig object.
Plan plan_mlp(mlp::BlockedMlpConfig config) {
    return unwrap(without_gil([&]() -> Result<Plan> {
        // 0 asks for the tuned row block. The MLP's batch plays the part of the GEMM's rows and
        // its width the part of the columns.
        if (config.row_block_dimension == 0) {
            const auto tuned = choose_gemm_row_block_for(config.batch, config.inner_block_dimension,
                                                         config.width, config.block_dimension,
                                                         config.tile_count, config.data_type);
            if (!tuned) {
                // Returned as an error Result, so unwrap raises it once the GIL is held again.
                return graph_error("no feasible row block for this MLP; give row_block_dimension");
            }
            config.row_block_dimension = *tuned;
        }
        return planned(mlp::plan_blocked_mlp(config), config, device::blocked_mlp_tensors);
    }));
}

Plan plan_attention(const attention::FlashAttentionConfig& config) {
    return unwrap(without_gil([&] {
        return planned(attention::plan_flash_attention(config), config,
                       device::flash_attention_tensors);
    }));
}

// The config is taken by value, so the row block filled in here stays local to this call.
Plan plan_layer_norm(rowwise::AffineLayerNormConfig config) {
    return unwrap(without_gil([&] {
        // The tile_count check avoids dividing by zero; with tile_count 0 the config goes to the
        // planner unchanged.
        if (config.row_block_dimension == 0 && config.tile_count != 0) {
            // Ceiling of rows / tile_count, the fewest rows that let every row be placed on at
            // most tile_count shards. For example, rows=3000 with 1472 tiles gives
            // (3000+1471)/1472 = 3, and rows=1000 gives 1.
            config.row_block_dimension = static_cast<std::uint16_t>(
                (config.rows + config.tile_count - 1u) / config.tile_count);
        }
        return planned(rowwise::plan_affine_layer_norm_f16(config), config,
                       device::layer_norm_tensors);
    }));
}

// As on the command line, a GEMM keeps its commands' shapes unless told not to: the device sizes
// its kernels by them.
BlockedGemmConfig command_line_gemm_defaults() {
    // Shape fields start at 0; the GemmConfig binding makes rows, inner_dimension and columns
    // required, so a user never plans with these zeros.
    BlockedGemmConfig config = blocked_gemm_config(0, 0, 0, GemmDataType::F32{});
    // Turned on so that plans built from Python, like the command line's, carry the shapes the
    // device sizes its kernels by.
    config.retain_profile_metadata = true;
    return config;
}

// The only planner record whose defaults come from a library function rather than from an
// initializer here.
void bind_gemm_config(py::module_& m) {
    using C = BlockedGemmConfig;
    bind_config<C>(
        m, "GemmConfig",
        "A blocked GEMM C = A x B of (rows x inner_dimension) x (inner_dimension x columns).",
        command_line_gemm_defaults(),
        joined<C>({number_field<C>("rows", "Rows of A and C.", &C::rows),
                   number_field<C>("inner_dimension", "The shared dimension.", &C::inner_dimension),
                   number_field<C>("columns", "Columns of B and C.", &C::columns),
                   number_field<C>("block_dimension", "Width of a column block (64).",
                                   &C::block_dimension),
                   number_field<C>("inner_block_dimension", "Length of an inner block (32).",
                                   &C::inner_block_dimension),
                   number_field<C>("row_block_dimension",
                                   "Most rows per row block (0: the tuned choice).",
                                   &C::row_block_dimension),
                   data_type_field<C>(&C::data_type),
                   bool_field<C>("retain_profile_metadata",
                                 "Commands carry shapes, roles and metadata (True); the device "
                                 "and the predicted cycles need them.",
                                 &C::retain_profile_metadata)},
                  data_range_fields<C>()),
        {"rows", "inner_dimension", "columns"});
}

void bind_mlp_config(py::module_& m) {
    using C = mlp::BlockedMlpConfig;
    // Unlike GemmConfig, the MLP's inner block defaults to 64, and fields not listed in the
    // initializer take the struct's own defaults.
    bind_config<C>(
        m, "MlpConfig", "A blocked MLP: layers of batch x width GEMMs with GeLU between them.",
        C{.block_dimension = 64,
          .inner_block_dimension = 64,
          .tile_count = ALL_TILES,
          .data_base = DEFAULT_GEMM_DATA_BASE,
          .data_limit = VEXA21_DATA_LIMIT,
          .data_type = GemmDataType::F32{}},
        joined<C>({number_field<C>("batch", "Rows of the activations.", &C::batch),
                   number_field<C>("width", "Width of every layer.", &C::width),
                   number_field<C>("layers", "Number of layers.", &C::layers),
                   number_field<C>("block_dimension", "Width of a column block (64).",
                                   &C::block_dimension),
                   number_field<C>("inner_block_dimension", "Length of an inner block (64).",
                                   &C::inner_block_dimension),
                   number_field<C>("row_block_dimension",
                                   "Most rows per row block (0: the tuned choice).",
                                   &C::row_block_dimension),
                   data_type_field<C>(&C::data_type)},
                  data_range_fields<C>()),
        {"batch", "width", "layers"});
}

void bind_attention_config(py::module_& m) {
    using C = attention::FlashAttentionConfig;
    // Only the data range is set here; block sizes left at 0 are chosen by the planner, as the
    // field docs say.
    bind_config<C>(
        m, "AttentionConfig", "Blocked multi-head attention with an online softmax.",
        C{.tile_count = ALL_TILES,
          .data_base = DEFAULT_GEMM_DATA_BASE,
          .data_limit = VEXA21_DATA_LIMIT},
        joined<C>({number_field<C>("batch_size", "Independent sequences.", &C::batch_size),
                   number_field<C>("query_sequence_length",
                                   "Query rows per sequence (0: the sequence length).",
                                   &C::query_sequence_length),
                   number_field<C>("sequence_length", "Key/value rows per sequence.",
                                   &C::sequence_length),
                   number_field<C>("hidden_size", "Model width.", &C::hidden_size),
                   number_field<C>("attention_heads", "Heads, dividing the model width.",
                                   &C::attention_heads),
                   number_field<C>("query_block_rows", "Query rows per task (0: chosen).",
                                   &C::query_block_rows),
                   number_field<C>("key_block_rows", "Key rows per key block (0: chosen).",
                                   &C::key_block_rows)},
                  data_range_fields<C>()),
        {"batch_size", "sequence_length", "hidden_size", "attention_heads"});
}

void bind_layer_norm_config(py::module_& m) {
    using C = rowwise::AffineLayerNormConfig;
    // Two nested joins place epsilon and epsilon_bits after the shape fields and before the data
    // range fields.
    bind_config<C>(
        m, "LayerNormConfig", "An FP16 layer norm with affine parameters over row shards.",
        C{.tile_count = ALL_TILES,
          .data_base = DEFAULT_GEMM_DATA_BASE,
          .data_limit = VEXA21_DATA_LIMIT,
          .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)},
        joined<C>(joined<C>({number_field<C>("rows", "Rows.", &C::rows),
                             number_field<C>("columns", "Columns, a multiple of 16.", &C::columns),
                             number_field<C>("row_block_dimension",
                                             "Rows per shard (0: the fewest rows that give every "
                                             "shard a tile).",
                                             &C::row_block_dimension)},
                            epsilon_fields<C>(&C::epsilon_bits)),
                  data_range_fields<C>()),
        {"rows", "columns"});
}

// Reads and writes one bound of a MemoryArena member through two member pointers: first the arena
// inside the config, then the bound inside the arena. Values are checked against the uint32_t
// range.
template <typename Config>
Field<Config> arena_field(std::string name, std::string doc, MemoryArena Config::*arena,
                          std::uint32_t MemoryArena::*bound) {
    return {std::move(name), std::move(doc),
            [arena, bound](const Config& c) { return py::object(py::int_((c.*arena).*bound)); },
            [arena, bound](Config& c, py::handle value, const std::string& where) {
                (c.*arena).*bound = whole_number<std::uint32_t>(value, where);
            }};
}

std::vector<Field<model::TransformerEncoderConfig>> make_encoder_fields() {
    using C = model::TransformerEncoderConfig;
    // Accepts exactly "f16" or "f8"; any other text raises ConfigError, and the getter reports
    // every value other than F8 as "f16".
    Field<C> weight_type{
        "weight_type", "How the weight matrices are stored: \"f16\" or \"f8\" (\"f16\").",
        [](const C& c) {
            return py::object(
                py::str(c.weight_type == model::EncoderWeightType::F8 ? "f8" : "f16"));
        },
        [](C& c, py::handle value, const std::string& where) {
            const std::string text = text_value(value, where);
            // The comparison is exact, so "F16" or " f16" is refused.
            if (text != "f16" && text != "f8") {
                raise(error_types().config, where + ": \"" + text + "\" is not f16 or f8");
            }
            c.weight_type =
                text == "f8" ? model::EncoderWeightType::F8 : model::EncoderWeightType::F16;
        }};
    // Accepts exactly "erf" or "tanh"; the getter reads the form back through gelu_name.
    Field<C> gelu{
        "gelu", "The feed-forward GeLU: \"erf\", or its \"tanh\" approximation (\"erf\").",
        [](const C& c) { return py::object(py::str(gelu_name(c.gelu))); },
        [](C& c, py::handle value, const std::string& where) {
            const std::string text = text_value(value, where);
            if (text != "erf" && text != "tanh") {
                raise(error_types().config, where + ": \"" + text + "\" is not erf or tanh");
            }
            c.gelu = text == "tanh" ? rowwise::GeluForm::Tanh : rowwise::GeluForm::Erf;
        }};
    // The encoder's fields, with epsilon and epsilon_bits last; this order is the one shown in the
    // class docstring.
    return joined<C>(
        {number_field<C>("layers", "Layers.", &C::layers),
         number_field<C>("hidden", "Model width.", &C::hidden),
         number_field<C>("heads", "Attention heads, dividing the model width.", &C::heads),
         number_field<C>("feed_forward", "Inner width of the feed-forward network.",
                         &C::feed_forward),
         number_field<C>("sequence", "Rows (tokens) of one sequence.", &C::sequence),
         number_field<C>("batch", "Independent sequences (1).", &C::batch), std::move(weight_type),
         number_field<C>("tile_count", "Tiles 0 .. N-1 are available (1472).", &C::tile_count),
         arena_field<C>("resident_base", "First byte of the weights' range (0x88000).",
                        &C::resident, &MemoryArena::base),
         arena_field<C>("resident_limit", "End of the weights' range (0xe8000).", &C::resident,
                        &MemoryArena::limit),
         arena_field<C>("transient_base", "First byte of the activations' range (0x58000).",
                        &C::transient, &MemoryArena::base),
         arena_field<C>("transient_limit", "End of the activations' range (0x80000).",
                        &C::transient, &MemoryArena::limit),
         number_field<C>("shard_rows", "Rows of a row shard (0: the fewest shards).",
                         &C::shard_rows),
         bool_field<C>("retain_profile_metadata",
                       "GEMM commands carry shapes, roles and metadata (True).",
                       &C::retain_profile_metadata),
         std::move(gelu)},
        epsilon_fields<C>(&C::epsilon_bits));
}

// Made once: `encoder_config_with` reads it for as long as the module lives.
const std::vector<Field<model::TransformerEncoderConfig>>& encoder_fields() {
    // A function-local static, initialised once on first use and kept until the program exits.
    // bind_config copies it, and encoder_config_with reads it directly.
    static const std::vector<Field<model::TransformerEncoderConfig>> fields = make_encoder_fields();
    return fields;
}

// Used both as the Python class name and as the message prefix in encoder_config_with, so errors
// from both paths name the same class.
const char* const ENCODER_CONFIG = "TransformerEncoderConfig";

void bind_encoder_config(py::module_& m) {
    // Defaults come from the struct's own member initializers; the docstrings of the arena and
    // tile fields state those values.
    bind_config<model::TransformerEncoderConfig>(
        m, ENCODER_CONFIG,
        "A whole post-norm transformer encoder stack: projections, attention, layer norms and the "
        "feed-forward network of every layer.",
        model::TransformerEncoderConfig{}, encoder_fields(),
        {"layers", "hidden", "heads", "feed_forward", "sequence"});
}

}  // namespace

// Every form other than Tanh reads as "erf".
std::string gelu_name(rowwise::GeluForm form) {
    return form == rowwise::GeluForm::Tanh ? "tanh" : "erf";
}

// The same release-GIL, plan, attach-host-tensors, raise-on-error path as the other planners.
Plan plan_encoder(const model::TransformerEncoderConfig& config) {
    return unwrap(without_gil([&] {
        return planned(model::plan_transformer_encoder(config), config,
                       device::transformer_encoder_tensors);
    }));
}

// Overrides fields of an existing encoder record from keywords, with no required fields. Unknown
// keywords or bad values raise exactly as TransformerEncoderConfig(...) would.
model::TransformerEncoderConfig encoder_config_with(const model::TransformerEncoderConfig& base,
                                                    const py::kwargs& fields) {
    return config_from(fields, ENCODER_CONFIG, base, encoder_fields(), {});
}

void bind_planners(py::module_& m) {
    // The config classes are registered before the planner functions, so the function signatures
    // pybind11 generates can show the Python class names.
    bind_gemm_config(m);
    bind_mlp_config(m);
    bind_attention_config(m);
    bind_layer_norm_config(m);
    bind_encoder_config(m);

    m.def("plan_gemm", &plan_gemm, py::arg("config"),
          "Plans a blocked GEMM; a row_block_dimension of 0 takes the tuned choice. Raises "
          "GraphError or AllocationError with the planner's text.");
    m.def("plan_mlp", &plan_mlp, py::arg("config"),
          "Plans a blocked MLP; a row_block_dimension of 0 takes the tuned choice.");
    m.def("plan_attention", &plan_attention, py::arg("config"),
          "Plans blocked multi-head attention.");
    m.def("plan_layer_norm", &plan_layer_norm, py::arg("config"),
          "Plans an FP16 affine layer norm; a row_block_dimension of 0 gives every shard a tile.");
    m.def("plan_transformer_encoder", &plan_encoder, py::arg("config"),
          "Plans a whole transformer encoder stack.");
    m.def(
        "choose_gemm_row_block",
        [](const BlockedGemmConfig& c) -> std::optional<std::uint16_t> {
            // The same call plan_mlp makes, with the GEMM's rows and columns; an empty optional
            // becomes None in Python.
            return choose_gemm_row_block_for(c.rows, c.inner_block_dimension, c.columns,
                                             c.block_dimension, c.tile_count, c.data_type);
        },
        py::arg("config"),
        "The row-block dimension plan_gemm takes for `config` when it leaves it 0, or None when "
        "no row block fits.");
}

}  // namespace vexa::python
