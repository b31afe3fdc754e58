#include "planner_commands.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <charconv>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexa/compiler.hpp"
#include "vexa/tools/print.hpp"

namespace vexa::cli {
namespace {

using nlohmann::json;

// Sets one field of a configuration from a JSON value; returns what is wrong with the value.
template <typename Config>
using FieldSetter = std::function<std::optional<std::string>(Config&, const json&)>;

// One field of a planner's configuration record: named as in the record in a JSON file, and with
// '-' for '_' as a flag.
template <typename Config>
struct Field {
    std::string name;
    std::string help;
    FieldSetter<Config> set;
    bool required = false;
};

std::string flag_name(const std::string& field) {
    std::string flag = "--" + field;
    std::replace(flag.begin(), flag.end(), '_', '-');
    return flag;
}

// A whole number from a JSON number or a string in decimal or 0x hexadecimal, at most `max`.
std::expected<std::uint64_t, std::string> whole_number(const json& value, std::uint64_t max) {
    const std::string range = "a whole number from 0 to " + std::to_string(max);
    std::uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        const bool hex = text.starts_with("0x") || text.starts_with("0X");
        const char* first = text.data() + (hex ? 2 : 0);
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(first, last, number, hex ? 16 : 10);
        if (first == last || error != std::errc{} || end != last) {
            return std::unexpected("\"" + text + "\" is not " + range);
        }
    } else {
        return std::unexpected(value.dump() + " is not " + range);
    }
    if (number > max) {
        return std::unexpected(std::to_string(number) + " is not " + range);
    }
    return number;
}

template <typename Config, typename T>
Field<Config> number_field(std::string name, std::string help, T Config::*member,
                           bool required = false) {
    return {std::move(name), std::move(help),
            [member](Config& config, const json& value) -> std::optional<std::string> {
                auto number = whole_number(value, std::numeric_limits<T>::max());
                if (!number) {
                    return number.error();
                }
                config.*member = static_cast<T>(*number);
                return std::nullopt;
            },
            required};
}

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

// "f32", "f16", or "f16_f8" (FP8 weights) with an optional widening scale, "f16_f8:-3".
std::expected<GemmDataType, std::string> data_type_from(const json& value) {
    const std::string expected = "f32, f16 or f16_f8[:SCALE]";
    if (!value.is_string()) {
        return std::unexpected(value.dump() + " is not " + expected);
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "f32") {
        return GemmDataType::F32{};
    }
    if (text == "f16") {
        return GemmDataType::F16{};
    }
    if (text == "f16_f8") {
        return GemmDataType::F16F8Weights{};
    }
    if (text.starts_with("f16_f8:")) {
        int scale = 0;
        const char* first = text.data() + 7;
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(first, last, scale);
        if (first != last && error == std::errc{} && end == last && scale >= -128 && scale <= 127) {
            return GemmDataType::F16F8Weights{.scale = static_cast<std::int8_t>(scale)};
        }
    }
    return std::unexpected("\"" + text + "\" is not " + expected);
}

template <typename Config>
Field<Config> data_type_field(GemmDataType Config::*member) {
    return {"data_type", "Element format: f32, f16, or f16_f8[:SCALE] for FP8 weights (f32)",
            [member](Config& config, const json& value) -> std::optional<std::string> {
                auto type = data_type_from(value);
                if (!type) {
                    return type.error();
                }
                config.*member = *type;
                return std::nullopt;
            }};
}

// A planner with its configuration fields and defaults.
template <typename Config>
struct Planner {
    std::string name;
    std::string description;
    Config defaults;
    std::vector<Field<Config>> fields;
    // Fills what the configuration leaves to the tool (the tuned row block), then plans.
    std::function<Outcome<Schedule>(Config)> plan;
};

template <typename Config>
struct PlannerState {
    Planner<Config> planner;
    std::string config_path;
    std::vector<std::string> flag_values;
    std::vector<CLI::Option*> flags;

    Outcome<Config> configuration() const {
        Config config = planner.defaults;
        std::vector<bool> given(planner.fields.size(), false);
        if (!config_path.empty()) {
            auto read = read_config_file(config, given);
            if (!read) {
                return std::unexpected(read.error());
            }
        }
        for (std::size_t i = 0; i < planner.fields.size(); ++i) {
            if (flags[i]->count() == 0) {
                continue;
            }
            const Field<Config>& field = planner.fields[i];
            if (auto error = field.set(config, json(flag_values[i]))) {
                return bad_usage(flag_name(field.name) + ": " + *error);
            }
            given[i] = true;
        }
        for (std::size_t i = 0; i < planner.fields.size(); ++i) {
            const Field<Config>& field = planner.fields[i];
            if (field.required && !given[i]) {
                return bad_usage(planner.name + " needs " + flag_name(field.name) + " (or \"" +
                                 field.name + "\" in --config)");
            }
        }
        return config;
    }

    Outcome<void> read_config_file(Config& config, std::vector<bool>& given) const {
        const std::string where = "config " + config_path + ": ";
        std::ifstream file(config_path);
        if (!file) {
            return bad_usage(where + "cannot be read");
        }
        const json document = json::parse(file, nullptr, false);
        if (document.is_discarded()) {
            return bad_usage(where + "is not valid JSON");
        }
        if (!document.is_object()) {
            return bad_usage(where + "is not a JSON object of configuration fields");
        }
        for (const auto& [key, value] : document.items()) {
            const auto field = std::find_if(planner.fields.begin(), planner.fields.end(),
                                            [&](const auto& f) { return f.name == key; });
            if (field == planner.fields.end()) {
                return bad_usage(where + "unknown field \"" + key + "\" for " + planner.name);
            }
            if (auto error = field->set(config, value)) {
                return bad_usage(where + "\"" + key + "\": " + *error);
            }
            given[static_cast<std::size_t>(field - planner.fields.begin())] = true;
        }
        return {};
    }
};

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
    command->add_option("--config", state->config_path, "JSON file with the configuration")
        ->check(CLI::ExistingFile);
    state->flag_values.resize(p.fields.size());
    for (std::size_t i = 0; i < p.fields.size(); ++i) {
        const Field<Config>& field = p.fields[i];
        // A flag given twice takes its last value, so a script can override its defaults.
        state->flags.push_back(command
                                   ->add_option(flag_name(field.name), state->flag_values[i],
                                                field.help + (field.required ? " (required)" : ""))
                                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
    }
    add_output_options(*command, outputs);
    command->callback([state, &run, &outputs] {
        run = [state, &outputs]() -> Outcome<void> {
            auto config = state->configuration();
            if (!config) {
                return std::unexpected(config.error());
            }
            auto schedule = state->planner.plan(*config);
            if (!schedule) {
                return std::unexpected(schedule.error());
            }
            return produce_outputs(*schedule, {}, state->planner.name, outputs);
        };
    });
}

constexpr std::uint16_t ALL_TILES = 1472;
constexpr std::uint32_t DATA_BASE = 0xa0000;
constexpr std::uint32_t DATA_LIMIT = VEXA21_DATA_LIMIT;

// A plan's schedule, moved out: a whole model's schedule is gigabytes.
template <typename Value>
Outcome<Schedule> planned(Result<Value>&& plan) {
    if (!plan) {
        return failed(describe(plan.error()));
    }
    return std::move(plan->schedule);
}

template <typename Config>
std::vector<Field<Config>> data_range_fields() {
    return {number_field("tile_count", "Tiles 0 .. N-1 are available (1472)", &Config::tile_count),
            number_field("data_base", "First byte of the per-tile data range (0xa0000)",
                         &Config::data_base),
            number_field("data_limit", "End of the per-tile data range (0xe8000)",
                         &Config::data_limit)};
}

template <typename Config>
std::vector<Field<Config>> joined(std::vector<Field<Config>> first,
                                  std::vector<Field<Config>> second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

Planner<BlockedGemmConfig> gemm_planner() {
    using C = BlockedGemmConfig;
    return {
        "gemm", "Plan a blocked GEMM C = A x B (rows x inner) x (inner x columns)",
        C{.block_dimension = 64,
          .inner_block_dimension = 32,
          .tile_count = ALL_TILES,
          .data_base = DATA_BASE,
          .data_limit = DATA_LIMIT,
          .data_type = GemmDataType::F32{}},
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
                        "Commands carry shapes, roles and metadata (false)",
                        &C::retain_profile_metadata)},
            data_range_fields<C>()),
        [](C config) -> Outcome<Schedule> {
            if (config.row_block_dimension == 0) {
                const auto tuned = choose_gemm_row_block_for(
                    config.rows, config.inner_block_dimension, config.columns,
                    config.block_dimension, config.tile_count, config.data_type);
                if (!tuned) {
                    return failed(
                        "no feasible row block for this GEMM; give --row-block-dimension");
                }
                config.row_block_dimension = *tuned;
            }
            return planned(plan_blocked_gemm(config));
        }};
}

Planner<mlp::BlockedMlpConfig> mlp_planner() {
    using C = mlp::BlockedMlpConfig;
    return {
        "mlp", "Plan a blocked MLP: layers of batch x width GEMMs with GeLU between them",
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
        [](C config) -> Outcome<Schedule> {
            if (config.row_block_dimension == 0) {
                const auto tuned = choose_gemm_row_block_for(
                    config.batch, config.inner_block_dimension, config.width,
                    config.block_dimension, config.tile_count, config.data_type);
                if (!tuned) {
                    return failed("no feasible row block for this MLP; give --row-block-dimension");
                }
                config.row_block_dimension = *tuned;
            }
            return planned(mlp::plan_blocked_mlp(config));
        }};
}

Planner<attention::FlashAttentionConfig> attention_planner() {
    using C = attention::FlashAttentionConfig;
    return {"attention", "Plan blocked multi-head attention with an online softmax",
            C{.tile_count = ALL_TILES, .data_base = DATA_BASE, .data_limit = DATA_LIMIT},
            joined<C>({number_field("batch_size", "Independent sequences", &C::batch_size, true),
                       number_field("query_sequence_length",
                                    "Query rows per sequence (0: sequence length)",
                                    &C::query_sequence_length),
                       number_field("sequence_length", "Key/value rows per sequence",
                                    &C::sequence_length, true),
                       number_field("hidden_size", "Model width", &C::hidden_size, true),
                       number_field("attention_heads", "Heads", &C::attention_heads, true),
                       number_field("query_block_rows", "Query rows per task (0: chosen)",
                                    &C::query_block_rows),
                       number_field("key_block_rows", "Key rows per key block (0: chosen)",
                                    &C::key_block_rows)},
                      data_range_fields<C>()),
            [](const C& config) { return planned(attention::plan_flash_attention(config)); }};
}

Planner<rowwise::AffineLayerNormConfig> layer_norm_planner() {
    using C = rowwise::AffineLayerNormConfig;
    return {"layer-norm", "Plan an FP16 layer norm with affine parameters over row shards",
            C{.tile_count = ALL_TILES,
              .data_base = DATA_BASE,
              .data_limit = DATA_LIMIT,
              .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)},
            joined<C>(
                {number_field("rows", "Rows", &C::rows, true),
                 number_field("columns", "Columns, a multiple of 16", &C::columns, true),
                 number_field("row_block_dimension",
                              "Rows per shard (0: the fewest rows that give every shard a tile)",
                              &C::row_block_dimension),
                 number_field("epsilon_bits", "Single-precision bits of epsilon (0x3727c5ac, 1e-5)",
                              &C::epsilon_bits)},
                data_range_fields<C>()),
            [](C config) -> Outcome<Schedule> {
                if (config.row_block_dimension == 0 && config.tile_count > 0) {
                    config.row_block_dimension = static_cast<std::uint16_t>(
                        (config.rows + config.tile_count - 1u) / config.tile_count);
                }
                return planned(rowwise::plan_affine_layer_norm_f16(config));
            }};
}

// One bound of an SRAM range held in a configuration field.
template <typename Config>
Field<Config> arena_field(std::string name, std::string help, MemoryArena Config::*arena,
                          std::uint32_t MemoryArena::*bound) {
    return {std::move(name), std::move(help),
            [arena, bound](Config& config, const json& value) -> std::optional<std::string> {
                auto number = whole_number(value, std::numeric_limits<std::uint32_t>::max());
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
                if (value == "f16" || value == "f8") {
                    config.*member = value == "f8" ? model::EncoderWeightType::F8
                                                   : model::EncoderWeightType::F16;
                    return std::nullopt;
                }
                return value.dump() + " is not f16 or f8";
            }};
}

Planner<model::TransformerEncoderConfig> transformer_encoder_planner() {
    using C = model::TransformerEncoderConfig;
    return {
        "transformer-encoder",
        "Plan a whole transformer encoder stack: projections, attention, layer norms and the "
        "feed-forward network of every layer",
        C{},
        {number_field("layers", "Layers", &C::layers, true),
         number_field("hidden", "Model width", &C::hidden, true),
         number_field("heads", "Attention heads, dividing hidden", &C::heads, true),
         number_field("feed_forward", "Inner width of the feed-forward network", &C::feed_forward,
                      true),
         number_field("sequence", "Rows (tokens) of one sequence", &C::sequence, true),
         number_field("batch", "Independent sequences (1)", &C::batch),
         weight_type_field(&C::weight_type),
         number_field("tile_count", "Tiles 0 .. N-1 are available (1472)", &C::tile_count),
         arena_field("resident_base", "First byte of the weights' range (0x88000)", &C::resident,
                     &MemoryArena::base),
         arena_field("resident_limit", "End of the weights' range (0xe8000)", &C::resident,
                     &MemoryArena::limit),
         arena_field("transient_base", "First byte of the activations' range (0x58000)",
                     &C::transient, &MemoryArena::base),
         arena_field("transient_limit", "End of the activations' range (0x80000)", &C::transient,
                     &MemoryArena::limit),
         number_field("shard_rows", "Rows of a row shard (0: the fewest shards)", &C::shard_rows),
         number_field("epsilon_bits", "Single-precision bits of epsilon (0x3727c5ac, 1e-5)",
                      &C::epsilon_bits),
         bool_field("retain_profile_metadata",
                    "GEMM commands carry shapes, roles and metadata (true)",
                    &C::retain_profile_metadata)},
        [](const C& config) { return planned(model::plan_transformer_encoder(config)); }};
}

struct EncoderState {
    EncoderConfig config;
    CompilerOptions options;
};

}  // namespace

void add_compile_commands(CLI::App& compile_command, Runner& run, OutputOptions& outputs) {
    auto state = std::make_shared<EncoderState>();
    CLI::App* encoder = compile_command.add_subcommand(
        "encoder", "Compile one transformer encoder layer's graph with the generic path");
    encoder->add_option("--sequence", state->config.sequence, "Rows (tokens) (32)");
    encoder->add_option("--hidden", state->config.hidden, "Model width (64)");
    encoder->add_option("--heads", state->config.heads, "Attention heads, dividing hidden (4)");
    encoder->add_option("--feed-forward", state->config.feed_forward,
                        "Inner width of the feed-forward network (256)");
    // Named like the planners' tile count; --tiles is the printed tile range.
    encoder->add_option("--tile-count", state->options.tile_count, "Tiles 0 .. N-1 are used (64)");
    add_output_options(*encoder, outputs);
    encoder->callback([state, &run, &outputs] {
        run = [state, &outputs]() -> Outcome<void> {
            auto graph = encoder_graph(state->config);
            if (!graph) {
                return failed(describe(graph.error()));
            }
            auto schedule = compile(*graph, state->options);
            if (!schedule) {
                return failed(describe(schedule.error()));
            }
            return produce_outputs(*schedule, tools::tensor_names(*graph), "encoder", outputs);
        };
    });
}

void add_planner_commands(CLI::App& plan, Runner& run, OutputOptions& outputs) {
    add_planner(plan, gemm_planner(), run, outputs);
    add_planner(plan, mlp_planner(), run, outputs);
    add_planner(plan, attention_planner(), run, outputs);
    add_planner(plan, layer_norm_planner(), run, outputs);
    add_planner(plan, transformer_encoder_planner(), run, outputs);
}

}  // namespace vexa::cli
