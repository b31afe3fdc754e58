/*
 * Registers the `plan` subcommands and the `compile encoder` subcommand. Once a subcommand is
 * parsed, its callback stores in `run` a function that builds a configuration, makes a schedule
 * and hands it to `run_work`. A planner is described as data: a list of fields, each with a record
 * name, a flag and a setter that parses a JSON value into the configuration, so one setter serves
 * both a --config JSON file and a flag's text. At run time the configuration is built in a fixed
 * order (defaults, then the file, then the flags, then the required-field and limit checks). The
 * planning function then fills what the tool chooses, such as the tuned row block, and plans.
 * Per-command state lives in shared pointers captured by the callbacks, while one output-options
 * object is shared by reference across all subcommands.
 */
#include "planner_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_file.hpp"
#include "field_checks.hpp"
#include "values.hpp"
#include "vexa/compiler.hpp"
#include "vexa/device/graph_operands.hpp"
#include "vexa/device/plan_tensors.hpp"
#include "vexa/tools/print.hpp"

namespace vexa::cli {
namespace {

using nlohmann::json;

// Sets one field of a configuration from a JSON value; returns what is wrong with the value.
template <typename Config>
using FieldSetter = std::function<std::optional<std::string>(Config&, const json&)>;

// Turns a record name into its default flag: "inner_dimension" becomes "--inner-dimension".
std::string flag_name(const std::string& field) {
    std::string flag = "--" + field;
    std::replace(flag.begin(), flag.end(), '_', '-');
    return flag;
}

// One field of a planner's configuration record: named as in the record in a JSON file, and by
// its flag on the command line, which is the name with '-' for '_' unless the commands share a
// clearer one for the same setting.
template <typename Config>
struct Field {
    std::string name;
    std::string help;
    FieldSetter<Config> set;
    bool required = false;
    // Initialised from `name`, which is declared above it and so is already set when aggregate
    // initialisation leaves this default in place; `spelled` may replace it afterwards.
    std::string flag = flag_name(name);
    // Earlier spellings of the flag, still accepted.
    std::vector<std::string> aliases = {};
    // Another field setting the same value, which may not be given as well.
    std::string excludes = {};

    // Callable only on a temporary, so it chains onto a `number_field(...)` inside a field list:
    // it sets the primary flag and the earlier spellings and hands back the moved field.
    Field spelled(std::string primary, std::vector<std::string> earlier) && {
        flag = std::move(primary);
        aliases = std::move(earlier);
        return std::move(*this);
    }

    // Builds the comma-separated name list CLI11 takes for one option, such as
    // "--batch-size,--batch"; the primary flag comes first, so help shows it first.
    std::string option_names() const {
        std::string names = flag;
        for (const std::string& alias : aliases) {
            names += "," + alias;
        }
        return names;
    }
};

// A field for a whole-number member of type T: the value, a JSON number or a decimal or 0x string
// as the --config footer says, is read with the largest T as its bound before the cast below.
template <typename Config, typename T>
Field<Config> number_field(std::string name, std::string help, T Config::*member,
                           bool required = false) {
    return {std::move(name), std::move(help),
            [member](Config& config, const json& value) -> std::optional<std::string> {
                auto number = whole_number_from_json(value, std::numeric_limits<T>::max());
                if (!number) {
                    return number.error();
                }
                config.*member = static_cast<T>(*number);
                return std::nullopt;
            },
            required};
}

// Flags reach every setter as JSON strings, so besides real JSON booleans from a file this also
// accepts the strings "true" and "false"; anything else, "1" included, is refused with its JSON
// text.
template <typename Config>
Field<Config> bool_field(std::string name, std::string help, bool Config::*member) {
    return {std::move(name), std::move(help),
            [member](Config& config, const json& value) -> std::optional<std::string> {
                if (value.is_boolean()) {
                    config.*member = value.get<bool>();
                    return std::nullopt;
                }
                if (value == "true" || value == "false") {
                    config.*member = value == "true";
                    return std::nullopt;
                }
                return value.dump() + " is not true or false";
            }};
}

// The data type's name, as the library reads it (`parse_data_type`).
std::expected<GemmDataType, std::string> data_type_from(const json& value) {
    // Only strings are read; a number, null or object is refused here before `parse_data_type`
    // sees it.
    if (!value.is_string()) {
        return std::unexpected(value.dump() + " is not f32, f16 or f8[:SCALE]");
    }
    return parse_data_type(value.get_ref<const std::string&>());
}

template <typename Config>
Field<Config> data_type_field(GemmDataType Config::*member) {
    return {"data_type",
            "Element format: f32, f16, or f8[:SCALE] for FP16 with FP8 weights, SCALE handed to "
            "the widening kernel (f32; f16_f8 is accepted for f8)",
            [member](Config& config, const json& value) -> std::optional<std::string> {
                auto type = data_type_from(value);
                if (!type) {
                    return type.error();
                }
                config.*member = *type;
                return std::nullopt;
            }};
}

// Epsilon as a decimal number, and as its single-precision bit pattern, the earlier form.
template <typename Config>
std::vector<Field<Config>> epsilon_fields(std::uint32_t Config::*bits) {
    // The decimal is narrowed to float before its bits are stored, so "1e-5" yields the same bits
    // as the layer norm's default `std::bit_cast<std::uint32_t>(1e-5f)`.
    Field<Config> decimal{"epsilon", "Epsilon of the layer norms, a decimal number (1e-5)",
                          [bits](Config& config, const json& value) -> std::optional<std::string> {
                              auto number = decimal_number(value);
                              if (!number) {
                                  return number.error();
                              }
                              config.*bits =
                                  std::bit_cast<std::uint32_t>(static_cast<float>(*number));
                              return std::nullopt;
                          }};
    // Only the decimal field names the other. `excluded_by` finds the pair from this side, which
    // is enough for both the file check in `read_config_file` and the CLI11 exclusion added in
    // `add_planner`.
    decimal.excludes = "epsilon_bits";
    return {std::move(decimal),
            number_field("epsilon_bits", "Epsilon as single-precision bits (0x3727c5ac)", bits)};
}

// A planner with its configuration fields and defaults.
template <typename Config>
struct Planner {
    std::string name;
    std::string description;
    Config defaults;
    // The order of this list is the order of the flags in help, and its indices are shared with
    // `flag_values` and `flags` in PlannerState.
    std::vector<Field<Config>> fields;
    // Refuses, naming the flag, a value outside the limits of the planner.
    std::function<Outcome<void>(const Config&)> check;
    // Fills what the configuration leaves to the tool (the tuned row block), then plans.
    std::function<Outcome<Made>(Config)> plan;
};

// Everything a planner's subcommand needs after parsing. The option texts sit in `flag_values` and
// the CLI11 options in `flags`, both indexed like `planner.fields`.
template <typename Config>
struct PlannerState {
    Planner<Config> planner;
    std::string config_path;
    std::vector<std::string> flag_values;
    std::vector<CLI::Option*> flags;

    // The field that field `i` may not be given with, if any.
    std::optional<std::size_t> excluded_by(std::size_t i) const {
        // A linear search by record name. A field whose `excludes` is empty never matches,
        // whatever the other fields are called.
        const auto& fields = planner.fields;
        const auto other = std::find_if(fields.begin(), fields.end(), [&](const auto& field) {
            return !fields[i].excludes.empty() && field.name == fields[i].excludes;
        });
        if (other == fields.end()) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(other - fields.begin());
    }

    // Builds the configuration in a fixed order: defaults, then the --config file, then any flags
    // given, which override the file. Required fields are checked only after both sources have
    // been read, and the planner's limits are checked last.
    Outcome<Config> configuration() const {
        Config config = planner.defaults;
        // Records for each field whether the file or a flag set it. Defaults do not count, so a
        // required field is demanded even when its default would plan.
        std::vector<bool> given(planner.fields.size(), false);
        if (!config_path.empty()) {
            auto read = read_config_file(config, given);
            if (!read) {
                return std::unexpected(read.error());
            }
        }
        for (std::size_t i = 0; i < planner.fields.size(); ++i) {
            // A flag absent from the command line leaves the file's value or the default
            // untouched.
            if (flags[i]->count() == 0) {
                continue;
            }
            const Field<Config>& field = planner.fields[i];
            // The flag's text is wrapped as a JSON string so the same setter parses both sources;
            // this is why the setters accept strings such as "0xa0000" and "true".
            if (auto error = field.set(config, json(flag_values[i]))) {
                return bad_usage(field.flag + ": " + *error);
            }
            given[i] = true;
        }
        for (std::size_t i = 0; i < planner.fields.size(); ++i) {
            const Field<Config>& field = planner.fields[i];
            if (field.required && !given[i]) {
                // For example: gemm needs --rows (or "rows" in --config).
                return bad_usage(planner.name + " needs " + field.flag + " (or \"" + field.name +
                                 "\" in --config)");
            }
        }
        // Runs on the merged configuration, so a limit spanning fields (the inner dimension a
        // multiple of the inner block) sees values that came from the file and from flags alike.
        if (auto checked = planner.check(config); !checked) {
            return std::unexpected(checked.error());
        }
        return config;
    }

    // Applies each key of the JSON object through its field's setter. Keys are matched by record
    // name, not by flag, and `given` is set only for keys that were found and accepted.
    Outcome<void> read_config_file(Config& config, std::vector<bool>& given) const {
        const std::string where = "config " + config_path + ": ";
        auto document = read_config_object(config_path);
        if (!document) {
            return std::unexpected(document.error());
        }
        for (const auto& [key, value] : document->items()) {
            const auto field = std::find_if(planner.fields.begin(), planner.fields.end(),
                                            [&](const auto& f) { return f.name == key; });
            // An unknown key is refused rather than skipped, so a misspelt field cannot silently
            // fall back to its default.
            if (field == planner.fields.end()) {
                return bad_usage(where + "unknown field \"" + key + "\" for " + planner.name);
            }
            if (auto error = field->set(config, value)) {
                return bad_usage(where + "\"" + key + "\": " + *error);
            }
            given[static_cast<std::size_t>(field - planner.fields.begin())] = true;
        }
        // Refuses a file that sets both fields of an excluded pair, such as "epsilon" and
        // "epsilon_bits"; for flags, CLI11 applies the exclusion added in `add_planner`.
        for (std::size_t i = 0; i < planner.fields.size(); ++i) {
            const std::optional<std::size_t> other = excluded_by(i);
            if (given[i] && other && given[*other]) {
                return bad_usage(where + "\"" + planner.fields[i].name + "\" and \"" +
                                 planner.fields[*other].name + "\" set the same value; give one");
            }
        }
        return {};
    }
};

// Registers one planner as a subcommand of `parent`. The state is shared with the callback because
// CLI11 writes `config_path` and `flag_values` during parsing, after this function has returned.
template <typename Config>
void add_planner(CLI::App& parent, Planner<Config> planner, Runner& run, OutputOptions& outputs) {
    auto state = std::make_shared<PlannerState<Config>>();
    state->planner = std::move(planner);
    const Planner<Config>& p = state->planner;
    CLI::App* command = parent.add_subcommand(p.name, p.description);
    command->footer(
        "--config FILE is a JSON object holding any of the fields above under their record names "
        "(\"inner_dimension\" for --inner-dimension); flags given as well override it. Whole "
        "numbers may be written as strings in decimal or 0x hexadecimal.");
    // `CLI::ExistingFile` refuses a path that does not exist at parse time, before any
    // configuration is built.
    command->add_option("--config", state->config_path, "JSON file with the configuration")
        ->check(CLI::ExistingFile);
    // Sized once before any option is added: CLI11 binds each option to its element by reference,
    // so the vector must not reallocate afterwards.
    state->flag_values.resize(p.fields.size());
    for (std::size_t i = 0; i < p.fields.size(); ++i) {
        const Field<Config>& field = p.fields[i];
        // A flag given twice takes its last value, so a script can override its defaults.
        state->flags.push_back(command
                                   ->add_option(field.option_names(), state->flag_values[i],
                                                field.help + (field.required ? " (required)" : ""))
                                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
    }
    // Exclusions are added only after every option exists, since a field may exclude one that
    // comes later in the list.
    for (std::size_t i = 0; i < p.fields.size(); ++i) {
        if (const std::optional<std::size_t> other = state->excluded_by(i)) {
            state->flags[i]->excludes(state->flags[*other]);
        }
    }
    // Every subcommand binds its output options to the one shared `outputs`, which must outlive
    // both the parse and the run.
    add_output_options(*command, outputs);
    // Parsing only stores the work in `run`. The configuration is built, checked and planned when
    // the caller later invokes `run`, by which time parsing has filled the state.
    command->callback([state, &run, &outputs] {
        run = [state, &outputs]() -> Outcome<void> {
            auto config = state->configuration();
            if (!config) {
                return std::unexpected(config.error());
            }
            // The checked configuration is moved into the make function, so `run_work` can check
            // the output paths before any planning starts.
            return run_work({state->planner.name, "plan",
                             [state, config = std::move(*config)]() -> Outcome<Made> {
                                 return state->planner.plan(config);
                             }},
                            outputs);
        };
    });
}

// Defaults for the planners that name their own tiles and data range; the gemm planner takes its
// values from `blocked_gemm_config` instead.
constexpr std::uint16_t ALL_TILES = exchange::M420_TILE_COUNT;
constexpr std::uint32_t DATA_BASE = DEFAULT_GEMM_DATA_BASE;
constexpr std::uint32_t DATA_LIMIT = VEXA21_DATA_LIMIT;

// A plan's schedule, moved out (a whole model's schedule is gigabytes), with the host tensors
// `tensors` names for it.
template <typename Value, typename Config>
Outcome<Made> planned(Result<Value>&& plan, const Config& config,
                      device::PlanTensors (*tensors)(const Value&, const Config&)) {
    // A failed plan becomes the command's failure, described in words, before anything reads the
    // plan's value.
    if (!plan) {
        return failed(describe(plan.error()));
    }
    // Host tensors are taken from the plan before its schedule is moved out below, because
    // `tensors` reads the whole plan value.
    device::PlanTensors host = tensors(*plan, config);
    std::vector<tools::PhaseSection> sections;
    // Only encoder plans are split into layers, so only they give summary sections; every other
    // plan leaves `sections` empty.
    if constexpr (std::is_same_v<Value, model::TransformerEncoderPlan>) {
        sections = layer_sections(*plan);
    }
    // `cannot_run` stays empty here, unlike in `compiled_graph`.
    return Made{std::move(plan->schedule), std::move(host), std::move(sections)};
}

// The summary's row for a row block the user gave, or one the tuning chose.
std::string row_block_given(std::uint16_t rows) {
    return std::to_string(rows) + " (given)";
}
std::string row_block_tuned(std::uint16_t rows) {
    return std::to_string(rows) + " (tuned)";
}

// Adds a summary row only to a successful result; a failure passes through unchanged.
Outcome<Made> with_choice(Outcome<Made> made, std::string what, std::string choice) {
    if (made) {
        made->choices.emplace_back(std::move(what), std::move(choice));
    }
    return made;
}

// The three fields of the per-tile data range, appended after the fields of the gemm, mlp,
// attention and layer-norm planners.
template <typename Config>
std::vector<Field<Config>> data_range_fields() {
    return {number_field("tile_count", "Tiles 0 .. N-1 are available (1472)", &Config::tile_count),
            number_field("data_base", "First byte of the per-tile data range (0xa0000)",
                         &Config::data_base),
            number_field("data_limit", "End of the per-tile data range (0xe8000)",
                         &Config::data_limit)};
}

// Appends `second` after `first` by moving, so a planner's own fields come before the shared ones
// in help and in the index order.
template <typename Config>
std::vector<Field<Config>> joined(std::vector<Field<Config>> first,
                                  std::vector<Field<Config>> second) {
    first.insert(first.end(), std::make_move_iterator(second.begin()),
                 std::make_move_iterator(second.end()));
    return first;
}

// A configuration value with the flag that sets it.
struct FlagValue {
    // Views the string literals given at each call site, which last for the whole program.
    std::string_view flag;
    std::uint64_t value = 0;
};

// The limits of a blocked GEMM of (rows x inner) x (inner x columns), shared by the GEMM and the
// MLP, whose configurations name the blocks, the tiles and the data range alike.
template <typename Config>
Outcome<void> check_gemm(FieldChecks& checks, const Config& c, FlagValue rows, FlagValue inner,
                         FlagValue columns) {
    // F32 allows only 64-wide column blocks and inner blocks in multiples of 8; other types also
    // allow 128 and need multiples of 16. For example, f16 with an inner block of 40 is refused
    // because 40 is not a multiple of 16, while 48 passes, after which an inner dimension of 100
    // is refused because it is not a multiple of 48.
    const bool f32 = std::holds_alternative<GemmDataType::F32>(c.data_type.value);
    const bool block_supported = c.block_dimension == 64 || (!f32 && c.block_dimension == 128);
    const std::uint64_t granule = f32 ? 8 : 16;
    return checks.at_least(rows.flag, rows.value, GEMM_MINIMUM_BLOCK_ROWS)
        .at_least(inner.flag, inner.value, 1)
        .at_least(columns.flag, columns.value, 1)
        .require(block_supported, "--block-dimension", std::to_string(c.block_dimension),
                 f32 ? "64 with --data-type f32" : "64 or 128")
        .at_least("--inner-block-dimension", c.inner_block_dimension, 1)
        .multiple_of("--inner-block-dimension", c.inner_block_dimension, granule, "--data-type")
        .multiple_of(columns.flag, columns.value, c.block_dimension, "--block-dimension")
        .multiple_of(inner.flag, inner.value, c.inner_block_dimension, "--inner-block-dimension")
        .require(c.row_block_dimension == 0 || c.row_block_dimension >= GEMM_MINIMUM_BLOCK_ROWS,
                 "--row-block-dimension", std::to_string(c.row_block_dimension),
                 "0 (the tuned choice) or at least " + std::to_string(GEMM_MINIMUM_BLOCK_ROWS))
        .tile_count(c.tile_count, 2)
        .data_range(c.data_base, c.data_limit, GEMM_KERNEL_ALIGNMENT)
        .result();
}

// The command line keeps a GEMM's shapes by default, unlike the library's record: the device and
// the predicted timeline size every kernel by them, and they cost little (GEMM 4096 FP16: 0.56 s,
// 225 MiB without, 0.53 s, 272 MiB with).
BlockedGemmConfig command_line_gemm_defaults() {
    // The shape starts at zero, but all three shape fields are required, so flags or the file
    // always replace it before planning; the data type starts as f32.
    BlockedGemmConfig config = blocked_gemm_config(0, 0, 0, GemmDataType::F32{});
    config.retain_profile_metadata = true;
    return config;
}

Planner<BlockedGemmConfig> gemm_planner() {
    using C = BlockedGemmConfig;
    return {
        "gemm",
        "Plan a blocked GEMM C = A x B (rows x inner) x (inner x columns)",
        command_line_gemm_defaults(),
        joined<C>(
            {number_field("rows", "Rows of A and C", &C::rows, true),
             number_field("inner_dimension", "The shared dimension", &C::inner_dimension, true),
             number_field("columns", "Columns of B and C", &C::columns, true),
             number_field("block_dimension", "Width of a column block (64)", &C::block_dimension),
             number_field("inner_block_dimension", "Length of an inner block (32)",
                          &C::inner_block_dimension),
             number_field("row_block_dimension", "Most rows per row block (0: the tuned choice)",
                          &C::row_block_dimension),
             data_type_field(&C::data_type),
             bool_field("retain_profile_metadata",
                        "Commands carry shapes, roles and metadata (true); the device and the "
                        "timeline need the shapes",
                        &C::retain_profile_metadata)},
            data_range_fields<C>()),
        [](const C& c) {
            FieldChecks checks;
            // The flag names travel with the values, so messages here name --rows, while the same
            // check called from the mlp planner names --batch.
            return check_gemm(checks, c, {"--rows", c.rows},
                              {"--inner-dimension", c.inner_dimension}, {"--columns", c.columns});
        },
        [](C config) -> Outcome<Made> {
            // Starts as "N (given)" and is replaced only if the tuner picks a row block.
            std::string choice = row_block_given(config.row_block_dimension);
            if (config.row_block_dimension == 0) {
                // Without a feasible row block the planner below names the failure.
                if (const auto tuned = choose_gemm_row_block_for(
                        config.rows, config.inner_block_dimension, config.columns,
                        config.block_dimension, config.tile_count, config.data_type)) {
                    config.row_block_dimension = *tuned;
                    choice = row_block_tuned(*tuned);
                }
            }
            return with_choice(
                planned(plan_blocked_gemm_tuned(config), config, device::blocked_gemm_tensors),
                "row block", std::move(choice));
        }};
}

Planner<mlp::BlockedMlpConfig> mlp_planner() {
    using C = mlp::BlockedMlpConfig;
    // Explicit defaults: 64 for both block dimensions, all tiles, the shared data range and f32.
    // Fields not named here keep the record's own defaults.
    return {
        "mlp",
        "Plan a blocked MLP: layers of batch x width GEMMs with GeLU between them",
        C{.block_dimension = 64,
          .inner_block_dimension = 64,
          .tile_count = ALL_TILES,
          .data_base = DATA_BASE,
          .data_limit = DATA_LIMIT,
          .data_type = GemmDataType::F32{}},
        joined<C>(
            {number_field("batch", "Rows of the activations", &C::batch, true),
             number_field("width", "Width of every layer", &C::width, true),
             number_field("layers", "Number of layers", &C::layers, true),
             number_field("block_dimension", "Width of a column block (64)", &C::block_dimension),
             number_field("inner_block_dimension", "Length of an inner block (64)",
                          &C::inner_block_dimension),
             number_field("row_block_dimension", "Most rows per row block (0: the tuned choice)",
                          &C::row_block_dimension),
             data_type_field(&C::data_type)},
            data_range_fields<C>()),
        [](const C& c) {
            // The MLP's GEMMs multiply batch x width by width x width, so width is passed as both
            // the inner dimension and the columns, and each is checked against its own block.
            FieldChecks checks;
            // Checked on the same `checks` that `check_gemm` goes on with, so this refusal is
            // reported alongside the GEMM limits.
            checks.at_least("--layers", c.layers, 1);
            return check_gemm(checks, c, {"--batch", c.batch}, {"--width", c.width},
                              {"--width", c.width});
        },
        [](C config) -> Outcome<Made> {
            std::string choice = row_block_given(config.row_block_dimension);
            if (config.row_block_dimension == 0) {
                // Tunes with the batch as the rows and the width as the columns. Unlike the gemm
                // planner, a failed tuning ends the command here with a hint to give the row
                // block.
                const auto tuned = choose_gemm_row_block_for(
                    config.batch, config.inner_block_dimension, config.width,
                    config.block_dimension, config.tile_count, config.data_type);
                if (!tuned) {
                    return failed("no feasible row block for this MLP; give --row-block-dimension");
                }
                config.row_block_dimension = *tuned;
                choice = row_block_tuned(*tuned);
            }
            return with_choice(
                planned(mlp::plan_blocked_mlp(config), config, device::blocked_mlp_tensors),
                "row block", std::move(choice));
        }};
}

Planner<attention::FlashAttentionConfig> attention_planner() {
    using C = attention::FlashAttentionConfig;
    return {
        "attention",
        "Plan blocked multi-head attention with an online softmax",
        C{.tile_count = ALL_TILES, .data_base = DATA_BASE, .data_limit = DATA_LIMIT},
        joined<C>(
            {number_field("batch_size", "Independent sequences", &C::batch_size, true)
                 .spelled("--batch-size", {"--batch"}),
             number_field("query_sequence_length", "Query rows per sequence (0: sequence length)",
                          &C::query_sequence_length),
             number_field("sequence_length", "Key/value rows per sequence", &C::sequence_length,
                          true)
                 .spelled("--sequence-length", {"--sequence"}),
             number_field("hidden_size", "Model width", &C::hidden_size, true)
                 .spelled("--hidden-size", {"--hidden"}),
             number_field("attention_heads", "Heads, dividing the model width", &C::attention_heads,
                          true)
                 .spelled("--attention-heads", {"--heads"}),
             number_field("query_block_rows", "Query rows per task (0: chosen)",
                          &C::query_block_rows),
             number_field("key_block_rows", "Key rows per key block (0: chosen)",
                          &C::key_block_rows)},
            data_range_fields<C>()),
        [](const C& c) {
            // The planner's fewest query rows of a task.
            constexpr std::uint16_t MINIMUM_QUERY_ROWS = 6;
            // The query length may be 0, meaning the sequence length, or at least six rows. The
            // hidden size must split evenly over the heads: 768 with 12 heads gives 64 per head,
            // while 12 with 5 heads is refused.
            return FieldChecks()
                .at_least("--batch-size", c.batch_size, 1)
                .require(
                    c.query_sequence_length == 0 || c.query_sequence_length >= MINIMUM_QUERY_ROWS,
                    "--query-sequence-length", std::to_string(c.query_sequence_length),
                    "0 (the sequence length) or at least " + std::to_string(MINIMUM_QUERY_ROWS))
                .at_least("--sequence-length", c.sequence_length, 1)
                .at_least("--hidden-size", c.hidden_size, 1)
                .at_least("--attention-heads", c.attention_heads, 1)
                .multiple_of("--hidden-size", c.hidden_size, c.attention_heads, "--attention-heads")
                .tile_count(c.tile_count, 1)
                .data_range(c.data_base, c.data_limit, KERNEL_ALIGNMENT)
                .result();
        },
        [](const C& config) {
            // Nothing is filled in here: zero query or key block rows go to the planner unchanged,
            // which per the help chooses them itself.
            return planned(attention::plan_flash_attention(config), config,
                           device::flash_attention_tensors);
        }};
}

Planner<rowwise::AffineLayerNormConfig> layer_norm_planner() {
    using C = rowwise::AffineLayerNormConfig;
    return {"layer-norm",
            "Plan an FP16 layer norm with affine parameters over row shards",
            C{.tile_count = ALL_TILES,
              .data_base = DATA_BASE,
              .data_limit = DATA_LIMIT,
              .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)},
            joined<C>(
                joined<C>({number_field("rows", "Rows", &C::rows, true),
                           number_field("columns", "Columns, a multiple of 16", &C::columns, true),
                           number_field("row_block_dimension",
                                        "Rows per shard (0: the fewest rows that give every "
                                        "shard a tile)",
                                        &C::row_block_dimension)},
                          epsilon_fields<C>(&C::epsilon_bits)),
                data_range_fields<C>()),
            [](const C& c) {
                // Only the columns carry a divisibility rule (multiples of 16); rows may be any
                // positive count, since the shards absorb them.
                return FieldChecks()
                    .at_least("--rows", c.rows, 1)
                    .at_least("--columns", c.columns, 1)
                    .multiple_of("--columns", c.columns, 16)
                    .tile_count(c.tile_count, 1)
                    .data_range(c.data_base, c.data_limit, KERNEL_ALIGNMENT)
                    .epsilon(c.epsilon_bits)
                    .result();
            },
            [](C config) -> Outcome<Made> {
                // A zero row block becomes the ceiling of rows over tiles, the fewest rows per
                // shard that still fit on the tiles: 3000 rows on 1472 tiles gives (3000 + 1471) /
                // 1472 = 3. The check has already refused a tile count of 0 before this runs, so
                // the division is defined.
                if (config.row_block_dimension == 0) {
                    config.row_block_dimension = static_cast<std::uint16_t>(
                        (config.rows + config.tile_count - 1u) / config.tile_count);
                }
                return planned(rowwise::plan_affine_layer_norm_f16(config), config,
                               device::layer_norm_tensors);
            }};
}

// One bound of an SRAM range held in a configuration field.
template <typename Config>
Field<Config> arena_field(std::string name, std::string help, MemoryArena Config::*arena,
                          std::uint32_t MemoryArena::*bound) {
    // Writes one bound of a nested MemoryArena through two member pointers, such as `resident` and
    // then `base`; the value is bounded by the largest uint32.
    return {std::move(name), std::move(help),
            [arena, bound](Config& config, const json& value) -> std::optional<std::string> {
                auto number =
                    whole_number_from_json(value, std::numeric_limits<std::uint32_t>::max());
                if (!number) {
                    return number.error();
                }
                (config.*arena).*bound = static_cast<std::uint32_t>(*number);
                return std::nullopt;
            }};
}

template <typename Config>
Field<Config> weight_type_field(model::EncoderWeightType Config::*member) {
    return {"weight_type", "How the weight matrices are stored: f16 or f8 (f16)",
            [member](Config& config, const json& value) -> std::optional<std::string> {
                // Compares the JSON value with each string, so a non-string value from a file and
                // any other text both reach the refusal below.
                if (value == "f16" || value == "f8") {
                    config.*member = value == "f8" ? model::EncoderWeightType::F8
                                                   : model::EncoderWeightType::F16;
                    return std::nullopt;
                }
                return value.dump() + " is not f16 or f8";
            }};
}

template <typename Config>
Field<Config> gelu_field(rowwise::GeluForm Config::*member) {
    return {"gelu", "The feed-forward GeLU: erf, or tanh for its tanh approximation (erf)",
            [member](Config& config, const json& value) -> std::optional<std::string> {
                if (value == "erf" || value == "tanh") {
                    config.*member =
                        value == "tanh" ? rowwise::GeluForm::Tanh : rowwise::GeluForm::Erf;
                    return std::nullopt;
                }
                return value.dump() + " is not erf or tanh";
            }};
}

Planner<model::TransformerEncoderConfig> transformer_encoder_planner() {
    using C = model::TransformerEncoderConfig;
    // Defaults come from the library's record as it is; the tile count and the two SRAM ranges
    // change only when a flag or the file gives them.
    return {"transformer-encoder",
            "Plan a whole transformer encoder stack: projections, attention, layer norms and the "
            "feed-forward network of every layer",
            C{},
            joined<C>(
                {number_field("layers", "Layers", &C::layers, true),
                 number_field("hidden", "Model width", &C::hidden, true)
                     .spelled("--hidden-size", {"--hidden"}),
                 number_field("heads", "Attention heads, dividing the model width", &C::heads, true)
                     .spelled("--attention-heads", {"--heads"}),
                 number_field("feed_forward", "Inner width of the feed-forward network",
                              &C::feed_forward, true),
                 number_field("sequence", "Rows (tokens) of one sequence", &C::sequence, true)
                     .spelled("--sequence-length", {"--sequence"}),
                 number_field("batch", "Independent sequences (1)", &C::batch)
                     .spelled("--batch-size", {"--batch"}),
                 weight_type_field(&C::weight_type),
                 number_field("tile_count", "Tiles 0 .. N-1 are available (1472)", &C::tile_count),
                 arena_field("resident_base", "First byte of the weights' range (0x88000)",
                             &C::resident, &MemoryArena::base),
                 arena_field("resident_limit", "End of the weights' range (0xe8000)", &C::resident,
                             &MemoryArena::limit),
                 arena_field("transient_base", "First byte of the activations' range (0x58000)",
                             &C::transient, &MemoryArena::base),
                 arena_field("transient_limit", "End of the activations' range (0x80000)",
                             &C::transient, &MemoryArena::limit),
                 number_field("shard_rows", "Rows of a row shard (0: the fewest shards)",
                              &C::shard_rows),
                 bool_field("retain_profile_metadata",
                            "GEMM commands carry shapes, roles and metadata (true)",
                            &C::retain_profile_metadata),
                 gelu_field(&C::gelu)},
                epsilon_fields<C>(&C::epsilon_bits)),
            // The library checks the rest with the same care.
            [](const C& c) {
                return FieldChecks().tile_count(c.tile_count, 1).epsilon(c.epsilon_bits).result();
            },
            [](const C& config) {
                return planned(model::plan_transformer_encoder(config), config,
                               device::transformer_encoder_tensors);
            }};
}

// Options of `compile encoder`, written by CLI11 during parsing and read by the run; shared so
// they outlive `add_compile_commands`.
struct EncoderState {
    EncoderConfig config;
    CompilerOptions options;
};

// A compiled graph names no host tensors, and the generic path's movement leaves tiles without
// elements their operations read: a run is refused naming the first such tile.
Made compiled_graph(const Graph& graph, Schedule schedule) {
    // The default reason covers the case where every operand is present, because a compiled graph
    // still names no host tensors. When an operand is missing, that more specific reason takes its
    // place.
    std::string cannot_run =
        "the program names no host tensors to write or read (compiled graphs do not name theirs)";
    if (auto missing = device::first_missing_operand(graph, schedule)) {
        cannot_run =
            "the compiled graph's movement does not bring every operation what it reads: " +
            device::to_string(*missing);
    }
    // `cannot_run` is never empty here, so no path marks a compiled graph as runnable; the other
    // outputs are unaffected.
    return Made{.schedule = std::move(schedule), .cannot_run = std::move(cannot_run)};
}

}  // namespace

// Registers `compile encoder`. Its flags write straight into the shared config and compiler
// options; unlike the planners, it has no --config file and no required flag.
void add_compile_commands(CLI::App& compile_command, Runner& run, OutputOptions& outputs) {
    auto state = std::make_shared<EncoderState>();
    CLI::App* encoder = compile_command.add_subcommand(
        "encoder", "Compile one transformer encoder layer's graph with the generic path");
    add_number_option(*encoder, "--sequence-length,--sequence", state->config.sequence,
                      "Rows (tokens) (32)");
    add_number_option(*encoder, "--hidden-size,--hidden", state->config.hidden, "Model width (64)");
    add_number_option(*encoder, "--attention-heads,--heads", state->config.heads,
                      "Attention heads, dividing the model width (4)");
    add_number_option(*encoder, "--feed-forward", state->config.feed_forward,
                      "Inner width of the feed-forward network (256)");
    // Named like the planners' tile count; --tiles is the printed tile range.
    add_number_option(*encoder, "--tile-count", state->options.tile_count,
                      "Tiles 0 .. N-1 are used (64)");
    add_output_options(*encoder, outputs);
    encoder->callback([state, &run, &outputs] {
        run = [state, &outputs]() -> Outcome<void> {
            // Only the tile count is checked up front; the graph builder and the compiler report
            // anything else through their own errors, described below.
            if (auto checked = FieldChecks().tile_count(state->options.tile_count, 1).result();
                !checked) {
                return checked;
            }
            return run_work({"encoder", "compile",
                             [state]() -> Outcome<Made> {
                                 // The graph is built inside the make function, so its time counts
                                 // under the "compile" stage of --time and the output paths are
                                 // checked first.
                                 auto graph = encoder_graph(state->config);
                                 if (!graph) {
                                     return failed(describe(graph.error()));
                                 }
                                 auto schedule = compile(*graph, state->options);
                                 if (!schedule) {
                                     return failed(describe(schedule.error()));
                                 }
                                 // The graph is passed along with the schedule because it is
                                 // needed to find the operands the schedule's movement fails to
                                 // bring.
                                 return compiled_graph(*graph, std::move(*schedule));
                             }},
                            outputs);
        };
    });
}

// Each planner gets its own subcommand of `plan`, all sharing `run` and `outputs`; whichever
// subcommand is parsed sets `run`.
void add_planner_commands(CLI::App& plan, Runner& run, OutputOptions& outputs) {
    add_planner(plan, gemm_planner(), run, outputs);
    add_planner(plan, mlp_planner(), run, outputs);
    add_planner(plan, attention_planner(), run, outputs);
    add_planner(plan, layer_norm_planner(), run, outputs);
    add_planner(plan, transformer_encoder_planner(), run, outputs);
}

}  // namespace vexa::cli
