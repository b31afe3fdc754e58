// Graphs: random builder sequences and raw operations (unknown inputs, shapes no builder would
// make, stray producers), then `compile` with random options. A refused build must leave the graph
// as it was; `compile` must refuse every graph `validate` refuses; a compiled schedule must be
// sound, lower, and come out the same when compiled again.
#include <cstdint>
#include <string>
#include <vector>

#include "harness.hpp"
#include "oracles.hpp"

namespace vexa::fuzz {
namespace {

std::vector<std::uint64_t> fuzzed_shape(FuzzedDataProvider& input) {
    // Up to four dimensions, none included; besides small sizes the choices are 0, 2^40 and the
    // largest 64-bit value, so element counts can be zero or overflow.
    std::vector<std::uint64_t> shape(input.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (std::uint64_t& dimension : shape) {
        dimension = pick<std::uint64_t>(input, {input.ConsumeIntegralInRange<std::uint64_t>(1, 16),
                                                input.ConsumeIntegralInRange<std::uint64_t>(1, 16),
                                                input.ConsumeIntegralInRange<std::uint64_t>(1, 96),
                                                0, std::uint64_t{1} << 40, 0xffffffffffffffff});
    }
    return shape;
}

TensorId fuzzed_tensor(FuzzedDataProvider& input, const Graph& graph) {
    // The range includes graph.tensors.size(), one past the last tensor, so builders also get
    // unknown inputs.
    return TensorId{input.ConsumeIntegralInRange<std::uint64_t>(0, graph.tensors.size())};
}

OpKind fuzzed_kind(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return OpKind::MatMul{};
        case 1:
            return OpKind::Add{};
        case 2:
            return OpKind::Mul{};
        case 3:
            return OpKind::Reshape{fuzzed_shape(input)};
        case 4:
            return OpKind::Transpose{fuzzed_shape(input)};
        case 5:
            return OpKind::LayerNorm{input.ConsumeFloatingPoint<float>()};
        case 6:
            return OpKind::Softmax{input.ConsumeIntegralInRange<std::uint64_t>(0, 4)};
        default:
            return OpKind::Gelu{};
    }
}

// One builder call; a refused call must leave the graph unchanged.
void build_step(FuzzedDataProvider& input, Graph& graph) {
    const std::string name = input.ConsumeRandomLengthString(8);
    // The copy is taken before any choice, and built starts as a success, so cases that return
    // early never trip the check at the end.
    const Graph before = graph;
    Result<TensorId> built = TensorId{0};
    switch (input.ConsumeIntegralInRange<int>(0, 10)) {
        // input and weight return without any check on their result.
        case 0:
            graph.input(name, fuzzed_shape(input));
            return;
        case 1:
            graph.weight(name, fuzzed_shape(input));
            return;
        case 2:
            built = graph.matmul(name, fuzzed_tensor(input, graph), fuzzed_tensor(input, graph));
            break;
        case 3:
            built = graph.add(name, fuzzed_tensor(input, graph), fuzzed_tensor(input, graph));
            break;
        case 4:
            // binary accepts any kind, shape and unary kinds included.
            built = graph.binary(name, fuzzed_kind(input), fuzzed_tensor(input, graph),
                                 fuzzed_tensor(input, graph));
            break;
        case 5:
            built = graph.transpose(name, fuzzed_tensor(input, graph), fuzzed_shape(input));
            break;
        case 6:
            built = graph.layer_norm(
                name, fuzzed_tensor(input, graph),
                pick<float>(input, {1e-5f, 0.0f, -1.0f, input.ConsumeFloatingPoint<float>()}));
            break;
        case 7:
            built = graph.softmax(name, fuzzed_tensor(input, graph),
                                  input.ConsumeIntegralInRange<std::uint64_t>(0, 4));
            break;
        case 8:
            built = graph.gelu(name, fuzzed_tensor(input, graph));
            break;
        case 9: {
            // op takes zero to three inputs, any kind and a free output shape, shapes no typed
            // builder would make.
            std::vector<TensorId> inputs(input.ConsumeIntegralInRange<std::size_t>(0, 3));
            for (TensorId& id : inputs) {
                id = fuzzed_tensor(input, graph);
            }
            built = graph.op(name, fuzzed_kind(input), inputs, fuzzed_shape(input));
            break;
        }
        default: {
            // mark_output may name an unknown tensor; when refused the graph must be unchanged.
            const Result<void> marked = graph.mark_output(fuzzed_tensor(input, graph));
            require(marked.has_value() || graph == before,
                    "a refused mark_output changed the graph");
            return;
        }
    }
    require(built.has_value() || graph == before, "a refused build changed the graph");
}

CompilerOptions fuzzed_options(FuzzedDataProvider& input) {
    CompilerOptions options;
    options.tile_count = pick<std::uint16_t>(
        input, {64, 4, 1, 0, input.ConsumeIntegralInRange<std::uint16_t>(1, 80), 1472, 1473});
    if (input.ConsumeBool()) {
        // Base and limit are picked independently, so a limit of 0x50000 can meet a base of
        // 0x58000.
        options.exchange_base = pick<std::uint32_t>(input, {0x50000, 0x50010, 0x40000, 0x58000});
        options.exchange_limit = pick<std::uint32_t>(input, {0x58000, 0x50400, 0x60000, 0x50000});
    }
    if (input.ConsumeBool()) {
        // A replaced arena list can be empty, and each arena's bounds are picked independently, so
        // 0xfff00 can pair with 0x59000.
        options.data_arenas.clear();
        const auto arenas = input.ConsumeIntegralInRange<std::size_t>(0, 3);
        for (std::size_t i = 0; i < arenas; ++i) {
            options.data_arenas.push_back(
                {pick<std::uint32_t>(input, {0x58000, 0x88000, 0x60000, 0xfff00, 0x40000}),
                 pick<std::uint32_t>(input, {0x80000, 0xe0000, 0x59000, 0x100000, 0xe8000})});
        }
    }
    return options;
}

}  // namespace

void fuzz_graph(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Graph graph;
    // Half the inputs start from encoder_graph with fuzzed sizes, zero included; a refused config
    // keeps the default-constructed graph.
    if (input.ConsumeBool()) {
        const EncoderConfig config{
            .sequence = input.ConsumeIntegralInRange<std::uint64_t>(0, 40),
            .hidden = input.ConsumeIntegralInRange<std::uint64_t>(0, 80),
            .heads = input.ConsumeIntegralInRange<std::uint64_t>(0, 5),
            .feed_forward = input.ConsumeIntegralInRange<std::uint64_t>(0, 300)};
        Result<Graph> encoder = encoder_graph(config);
        if (encoder) {
            graph = std::move(*encoder);
        }
    }
    const auto steps = input.ConsumeIntegralInRange<int>(0, 12);
    for (int step = 0; step < steps && input.remaining_bytes() > 0; ++step) {
        build_step(input, graph);
    }
    const CompilerOptions options = fuzzed_options(input);
    // validate runs on the same graph compile sees; a refused compile ends the input with nothing
    // checked.
    const Result<void> valid = graph.validate();
    const Result<Schedule> schedule = compile(graph, options);
    if (!schedule) {
        return;
    }
    require(valid.has_value(), "compile accepted a graph that validate refuses: ", valid.error());
    require(schedule->tile_count == options.tile_count, "compile made ", schedule->tile_count,
            " tiles for ", options.tile_count);
    require_sound_schedule(*schedule, "compile");
    // A second compile of the unchanged graph with the same options must give an equal result.
    require(compile(graph, options) == schedule, "compiling the same graph twice differs");
}

}  // namespace vexa::fuzz
