/*
 * Implements `vexa compile MODEL.onnx`. It imports the ONNX graph into an encoder configuration
 * and applies the command line's overrides to it. It then checks the tile count, plans the encoder
 * and stores the model's parameters in the host tensors. The shared `run_work` path produces every
 * output. `ModelState` collects the parsed values and is shared through a `shared_ptr` by the
 * option bindings, the `compile` callback and the runner. The callback chooses between this path
 * and a `compile encoder` subcommand, and refuses a model flag given with that subcommand.
 */
#include "onnx_command.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "field_checks.hpp"
#include "values.hpp"
#include "vexa/compiler.hpp"
#include "vexa/device/plan_tensors.hpp"
#include "vexa/onnx/encoder_parameters.hpp"
#include "vexa/onnx/import.hpp"

namespace vexa::cli {
namespace {

// Shown as the footer of `compile --help`, so that a refused model can be compared against the
// patterns the importer recognises.
constexpr const char* SUPPORTED_PATTERNS =
    "MODEL.onnx holds a post-norm transformer encoder stack as exported at opsets 13 to 17, with "
    "the hidden states (batch x sequence x hidden, float32) as its only input and the last "
    "layer's output as its only output. Recognised in every layer:\n"
    "  Q, K, V        three MatMul + Add or Gemm projections, or one fused projection split by\n"
    "                 Slice or Split on its last axis\n"
    "  heads          split and merged by Reshape/Transpose chains\n"
    "  scores         MatMul of Q by K transposed, scaled by Div or Mul by a constant (a scale\n"
    "                 other than 1/sqrt(head width) is folded into the query projection)\n"
    "  Softmax        over the last axis\n"
    "  projections    MatMul + Add or Gemm (either transpose flag) for the attention output and\n"
    "                 the feed-forward network\n"
    "  residual adds  after attention and after the feed-forward network\n"
    "  layer norms    LayerNormalization, or ReduceMean, Sub, Pow, ReduceMean, Add epsilon, Sqrt,\n"
    "                 Div, Mul, Add; epsilon from the graph\n"
    "  GeLU           the erf form or the tanh approximation\n"
    "Anything else is refused naming the node; embeddings, poolers and attention masks run on the "
    "host and are refused with the list of their nodes. Batch and sequence come from the model's "
    "static shapes, or from --batch and --sequence where they are dynamic.";

// Each optional field left unset keeps the value the import produced. Batch and sequence go into
// `import`, because they are needed while importing.
struct ModelState {
    std::string path;
    onnx::ImportOptions import;
    std::optional<std::string> weight_type;
    std::optional<std::uint16_t> tile_count;
    std::optional<std::uint16_t> shard_rows;
    // The flags that belong to a model, refused after `compile encoder`.
    std::vector<CLI::Option*> model_flags;
};

// Applies only the overrides that were given, then checks the tile count. For example,
// `--tile-count 64` with no `--shard-rows` keeps the imported shard rows. The `IsMember` check
// admits only "f16" and "f8", so anything but "f8" means F16.
Outcome<model::TransformerEncoderConfig> configured(const ModelState& state,
                                                    model::TransformerEncoderConfig config) {
    if (state.weight_type) {
        config.weight_type = *state.weight_type == "f8" ? model::EncoderWeightType::F8
                                                        : model::EncoderWeightType::F16;
    }
    config.tile_count = state.tile_count.value_or(config.tile_count);
    config.shard_rows = state.shard_rows.value_or(config.shard_rows);
    // Refuses a count of 0, or one beyond the board's tiles, before any planning. The refusal's
    // message comes from `FieldChecks`.
    if (auto checked = FieldChecks().tile_count(config.tile_count, 1).result(); !checked) {
        return std::unexpected(checked.error());
    }
    return config;
}

Outcome<Made> import_and_plan(const ModelState& state) {
    // The batch and sequence overrides apply here, where the model's shapes leave those dimensions
    // dynamic.
    auto imported = onnx::import_onnx(state.path, state.import);
    if (!imported) {
        return failed(describe(imported.error()));
    }
    auto config = configured(state, imported->config);
    if (!config) {
        return std::unexpected(config.error());
    }
    auto plan = model::plan_transformer_encoder(*config);
    if (!plan) {
        return failed(describe(plan.error()));
    }
    // The image carries the model's parameters, so that a run needs only the hidden states.
    device::PlanTensors host = device::transformer_encoder_tensors(*plan, *config);
    // Fills the host tensors laid out by the plan with the imported parameters. A mismatch fails
    // the command before any lowering.
    if (auto stored = onnx::store_encoder_parameters(*imported, host); !stored) {
        return failed(describe(stored.error()));
    }
    // One section per layer, so that the cycle prediction can be broken down by layer.
    std::vector<tools::PhaseSection> sections = layer_sections(*plan);
    return Made{std::move(plan->schedule), std::move(host), std::move(sections)};
}

Outcome<void> run_model(const ModelState& state, const OutputOptions& outputs) {
    // This case is reached when `compile` is given neither a model nor a subcommand, because
    // `compile` accepts zero or one subcommand.
    if (state.path.empty()) {
        return bad_usage(
            "compile needs a model file (MODEL.onnx) or a command; choose one of: "
            "encoder");
    }
    // The title is the file name alone; for example, "models/encoder.onnx" becomes "encoder.onnx".
    // It labels the JSON output and the memory map.
    const std::string title = std::filesystem::path(state.path).filename().string();
    // `state` is taken by reference. This holds because `run_work` finishes making the results
    // before it returns, while the runner still owns the `shared_ptr`.
    return run_work({title, "compile", [&state] { return import_and_plan(state); }}, outputs);
}

}  // namespace

void add_model_compile(CLI::App& compile, Runner& run, OutputOptions& outputs) {
    // Shared by the option bindings, the callback and the runner, so the parsed values outlive
    // this function.
    auto state = std::make_shared<ModelState>();
    compile.add_option("model", state->path, "The ONNX model to compile (see below)")
        ->type_name("MODEL.onnx")
        ->check(CLI::ExistingFile);
    // The handles are kept only so that the callback can ask, through `count()`, whether any of
    // these flags was given.
    state->model_flags = {
        add_number_option(compile, "--batch-size,--batch", state->import.batch,
                          "Independent sequences, where the model leaves them dynamic"),
        add_number_option(compile, "--sequence-length,--sequence", state->import.sequence,
                          "Rows (tokens) of one sequence, where the model leaves them dynamic"),
        compile
            .add_option("--weight-type", state->weight_type,
                        "How the weight matrices are stored: f16 or f8 (f16)")
            ->check(CLI::IsMember({"f16", "f8"})),
        add_number_option(compile, "--tile-count", state->tile_count,
                          "Tiles 0 .. N-1 are available (1472)"),
        add_number_option(compile, "--shard-rows", state->shard_rows,
                          "Rows of a row shard (0: the fewest shards)"),
    };
    add_output_options(compile, outputs);
    compile.footer(SUPPORTED_PATTERNS);
    compile.callback([state, &compile, &run, &outputs] {
        // No subcommand was given, so the positional model is the thing to compile.
        if (compile.get_subcommands().empty()) {
            run = [state, &outputs] { return run_model(*state, outputs); };
            return;
        }
        // `compile encoder` ran; a model's flag given with it would otherwise go unnoticed.
        const auto given = std::ranges::find_if(
            state->model_flags, [](const CLI::Option* flag) { return flag->count() > 0; });
        // Only the first model flag found is named, even when several were given.
        if (given != state->model_flags.end()) {
            const std::string name = (*given)->get_name();
            // Replaces whatever `run` holds with a usage error, so the encoder is not compiled
            // with a flag that would be ignored.
            run = [name]() -> Outcome<void> {
                return bad_usage(name + " belongs to `vexa compile MODEL.onnx`, not to `compile " +
                                 "encoder`");
            };
        }
    });
}

}  // namespace vexa::cli
