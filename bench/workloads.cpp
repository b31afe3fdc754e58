/*
 * Builds the named benchmark workloads as schedules and provides the helpers that the benchmarks
 * run on them. Each workload pairs a name with a function that plans a schedule: synthetic
 * exchange phases built record by record, blocked GEMM, MLP and attention plans, GEMMs appended
 * under one memory policy, and encoder stacks. workloads() keeps them in one static list, which
 * find_workload searches by name. count measures a schedule or a set of lowered programs and
 * counts shared rows and commands once. deep_copy rebuilds programs and keeps their sharing, and
 * lower lowers a schedule on the m420 topology, aborting on failure.
 */
#include "workloads.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>

namespace vexa::bench {
namespace {

template <typename T>
T expect(Result<T> result, const char* what) {
    // Any planning or lowering error prints what failed and aborts, so a workload function never
    // returns a partial schedule.
    if (!result) {
        std::fprintf(stderr, "%s failed: %s\n", what, to_string(result.error()).c_str());
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// Every synthetic workload spans all 1472 tiles; ALL_TILES / 2 gives the 736 pairs of the
// matching.
constexpr std::uint16_t ALL_TILES = 1472;
// Home copies of the synthetic exchange tensors start here, while the GEMM, MLP and attention
// plans are given 0xa0000 as their data base.
constexpr std::uint32_t HOME_BASE = 0x60000;

Schedule encoder_schedule() {
    Graph graph = expect(encoder_graph(EncoderConfig{}), "encoder graph");
    return expect(compile(graph, CompilerOptions{}), "encoder compile");
}

// One exchange phase in which tile 2i sends tensor i to tile 2i + 1, for all 736 pairs.
Schedule all_tile_matching() {
    Schedule schedule{.tile_count = ALL_TILES};
    Phase::Exchange exchange;
    for (std::uint16_t pair = 0; pair < ALL_TILES / 2; ++pair) {
        // Tensor ids run from 0 to 735, one per pair, so each tensor has exactly one source and
        // one destination.
        const TensorId tensor{pair};
        const auto source = static_cast<std::uint16_t>(2 * pair);
        const auto destination = static_cast<std::uint16_t>(source + 1);
        exchange.transfers.push_back({source, destination, tensor, 1024});
        // The source keeps its 1024-byte copy at HOME_BASE from the start to the end of the
        // program. The destination stages it in the exchange window from 0 until 1, marked as
        // staging for exchange phase 0, the only phase pushed below.
        schedule.allocations.push_back({tensor, source, HOME_BASE, 1024, 0, END_OF_PROGRAM});
        schedule.allocations.push_back({tensor, destination, VEXA21_EXCHANGE_WINDOW_BASE, 1024, 0,
                                        1, AllocationKind::ExchangeStaging{0}});
    }
    schedule.phases.push_back(std::move(exchange));
    return schedule;
}

// One exchange phase of 400 tensors, each sent from a random tile to 1 to 24 random other tiles;
// a tile receives at most 32 tensors, each into its own kilobyte of the exchange window.
Schedule random_fanout() {
    constexpr std::size_t TENSORS = 400;
    constexpr std::uint32_t SLOT_BYTES = 1024;
    // SLOTS is the number of 1024-byte slots that fit in the exchange window; a tile that already
    // holds SLOTS received tensors is never picked again.
    constexpr std::uint32_t SLOTS =
        (VEXA21_EXCHANGE_WINDOW_LIMIT - VEXA21_EXCHANGE_WINDOW_BASE) / SLOT_BYTES;
    // The fixed seed makes the sources, fanouts and sizes repeat from run to run, so timings and
    // fingerprints can be compared.
    std::mt19937 random(20261212);
    std::uniform_int_distribution<std::uint32_t> pick_tile(0, ALL_TILES - 1);
    std::uniform_int_distribution<std::uint32_t> pick_fanout(1, 24);
    // Sizes are 16 to 256 words, so 64 to 1024 bytes: always a multiple of 4 and never larger than
    // one slot.
    std::uniform_int_distribution<std::uint32_t> pick_words(16, SLOT_BYTES / 4);
    // received counts the slots already taken in each tile's exchange window, and held counts the
    // kilobytes of home storage each source already uses. Together they give every tensor an
    // address that no other tensor on the same tile has.
    std::vector<std::uint32_t> received(ALL_TILES, 0);
    std::vector<std::uint32_t> held(ALL_TILES, 0);

    Schedule schedule{.tile_count = ALL_TILES};
    Phase::Exchange exchange;
    for (std::size_t index = 0; index < TENSORS; ++index) {
        const TensorId tensor{index};
        const auto source = static_cast<std::uint16_t>(pick_tile(random));
        const std::uint32_t bytes = pick_words(random) * 4;
        schedule.allocations.push_back(
            {tensor, source, HOME_BASE + held[source]++ * SLOT_BYTES, bytes, 0, END_OF_PROGRAM});
        // chosen is reset for each tensor, so a tensor reaches each tile at most once, while a
        // tile may still receive many different tensors.
        std::vector<bool> chosen(ALL_TILES, false);
        // The fanout only counts down when a destination is accepted; a rejected pick (the source
        // itself, a tile already chosen, or a full window) just draws again.
        for (std::uint32_t fanout = pick_fanout(random); fanout > 0;) {
            const auto destination = static_cast<std::uint16_t>(pick_tile(random));
            if (destination == source || chosen[destination] || received[destination] == SLOTS) {
                continue;
            }
            chosen[destination] = true;
            --fanout;
            // A destination's n-th received tensor lands n kilobytes past the window base; its
            // third, for example, lands at base + 2048.
            const std::uint32_t address =
                VEXA21_EXCHANGE_WINDOW_BASE + received[destination]++ * SLOT_BYTES;
            exchange.transfers.push_back({source, destination, tensor, bytes});
            schedule.allocations.push_back(
                {tensor, destination, address, bytes, 0, 1, AllocationKind::ExchangeStaging{0}});
        }
    }
    schedule.phases.push_back(std::move(exchange));
    return schedule;
}

Schedule gemm_schedule(std::uint16_t dimension) {
    constexpr std::uint16_t INNER_BLOCK = 32;
    constexpr std::uint16_t BLOCK = 64;
    // The row block is chosen from the shape, the block sizes and the tile count; when none is
    // feasible the workload cannot be built, so the process aborts.
    const auto row_block =
        choose_gemm_row_block(dimension, INNER_BLOCK, dimension, BLOCK, ALL_TILES);
    if (!row_block) {
        std::fprintf(stderr, "no feasible row block for GEMM %u\n", dimension);
        std::abort();
    }
    const BlockedGemmConfig config{.rows = dimension,
                                   .inner_dimension = dimension,
                                   .columns = dimension,
                                   .block_dimension = BLOCK,
                                   .inner_block_dimension = INNER_BLOCK,
                                   .row_block_dimension = *row_block,
                                   .tile_count = ALL_TILES,
                                   .data_base = 0xa0000,
                                   .data_limit = VEXA21_DATA_LIMIT,
                                   .data_type = GemmDataType::F32{}};
    // Only the schedule of the plan is kept.
    return expect(plan_blocked_gemm(config), "GEMM plan").schedule;
}

// Eight 512 x 2048 x 2048 FP32 layers joined by fused GeLU transitions.
Schedule mlp_schedule() {
    const mlp::BlockedMlpConfig config{.batch = 512,
                                       .width = 2048,
                                       .layers = 8,
                                       .block_dimension = 64,
                                       .inner_block_dimension = 64,
                                       .row_block_dimension = 13,
                                       .tile_count = ALL_TILES,
                                       .data_base = 0xa0000,
                                       .data_limit = VEXA21_DATA_LIMIT,
                                       .data_type = GemmDataType::F32{}};
    return expect(mlp::plan_blocked_mlp(config), "MLP plan").schedule;
}

// 32 FP16 GEMMs of 256 x 1024 x 1024, each re-placed around what the growing schedule already
// holds and appended to it, all with one memory policy (and so one occupancy cache).
Schedule appended_gemms() {
    constexpr int GEMMS = 32;
    const std::array regions{Vexa21MemoryRegion::OrdinaryHigh, Vexa21MemoryRegion::OrdinaryLow};
    // The policy is built once, outside the append loop, so every appended GEMM is placed under
    // the same policy object.
    const MemoryPolicy policy =
        expect(MemoryPolicy::vexa21(0x60000, VEXA21_DATA_LIMIT, regions, regions), "policy");
    // The row block is chosen once for the 256 x 1024 x 1024 FP16 shape, and every append reuses
    // it.
    const auto row_block =
        choose_gemm_row_block_for(256, 64, 1024, 64, ALL_TILES, GemmDataType::F16{});
    if (!row_block) {
        std::fprintf(stderr, "no feasible row block for the appended GEMMs\n");
        std::abort();
    }
    const BlockedGemmConfig config{.rows = 256,
                                   .inner_dimension = 1024,
                                   .columns = 1024,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 64,
                                   .row_block_dimension = *row_block,
                                   .tile_count = ALL_TILES,
                                   .data_base = 0xa0000,
                                   .data_limit = VEXA21_DATA_LIMIT,
                                   .data_type = GemmDataType::F16{}};
    Schedule schedule{.tile_count = ALL_TILES};
    for (int gemm = 0; gemm < GEMMS; ++gemm) {
        // Appends run in order on one schedule, and a failure aborts at the first GEMM that cannot
        // be placed.
        expect(append_blocked_gemm(schedule, config, policy), "appended GEMM");
    }
    return schedule;
}

Schedule attention_schedule(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden,
                            std::uint16_t heads) {
    const attention::FlashAttentionConfig config{.batch_size = batch,
                                                 .sequence_length = sequence,
                                                 .hidden_size = hidden,
                                                 .attention_heads = heads,
                                                 .tile_count = ALL_TILES,
                                                 .data_base = 0xa0000,
                                                 .data_limit = VEXA21_DATA_LIMIT};
    return expect(attention::plan_flash_attention(config), "attention plan").schedule;
}

// The distinct pointers of `pointers`, in address order.
template <typename T>
std::vector<const T*> distinct(std::vector<const T*> pointers) {
    // Sorting brings equal pointers next to each other so unique can drop the repeats, and erase
    // removes the tail it leaves; {p, q, p} becomes {p, q} in address order.
    std::ranges::sort(pointers);
    const auto repeats = std::ranges::unique(pointers);
    pointers.erase(repeats.begin(), repeats.end());
    return pointers;
}

}  // namespace

// BERT-base (FP16 weights) or BERT-large (FP8 weights) at sequence 384, batch 1, with `layers`
// layers.
Schedule encoder_stack(bool large, std::uint16_t layers) {
    model::TransformerEncoderConfig config{.layers = layers,
                                           .hidden = 768,
                                           .heads = 12,
                                           .feed_forward = 3072,
                                           .sequence = 384,
                                           .batch = 1};
    // The large variant changes hidden, heads, feed-forward and weight type, and keeps sequence
    // 384 and batch 1 from the base settings.
    if (large) {
        config.hidden = 1024;
        config.heads = 16;
        config.feed_forward = 4096;
        config.weight_type = model::EncoderWeightType::F8;
    }
    return expect(model::plan_transformer_encoder(config), "transformer encoder planning").schedule;
}

ScheduleCounts count(const Schedule& schedule) {
    // Phases and allocations come straight from the vector sizes. Transfers and commands are
    // summed over the phases by kind, so a phase that is neither kind adds only to the phase
    // count.
    ScheduleCounts counts{.phases = schedule.phases.size(),
                          .allocations = schedule.allocations.size()};
    for (const Phase& phase : schedule.phases) {
        if (const auto* exchange = phase.exchange()) {
            counts.transfers += exchange->transfers.size();
        } else if (const auto* compute = phase.compute()) {
            counts.commands += compute->commands.size();
        }
    }
    return counts;
}

ProgramCounts count(const std::vector<LoweredTileProgram>& programs) {
    ProgramCounts counts;
    // Shared rows and commands count once: collect their addresses, then count the distinct ones.
    std::vector<const std::vector<std::uint32_t>*> rows;
    std::vector<const LoweredComputeCommand*> commands;
    for (const LoweredTileProgram& program : programs) {
        counts.steps += program.steps.size();
        // The estimate takes the steps vector's capacity rather than its size, so reserved but
        // unused slots count as bytes.
        counts.bytes += sizeof(program) + program.steps.capacity() * sizeof(LoweredTileStep);
        for (const LoweredTileStep& step : program.steps) {
            if (const auto* exchange = step.exchange()) {
                // Only the row's address is kept here; its words and bytes are added once for each
                // distinct row below.
                rows.push_back(exchange->row.get());
            } else if (const auto* compute = step.compute()) {
                commands.push_back(compute->command.get());
            }
        }
    }
    for (const auto* row : distinct(std::move(rows))) {
        counts.words += row->size();
        // A row costs its vector object plus 4 bytes per word of capacity.
        counts.bytes += sizeof(*row) + row->capacity() * 4;
    }
    for (const auto* command : distinct(std::move(commands))) {
        ++counts.commands;
        // The estimate uses capacities with fixed element sizes: 4 bytes for each input address
        // and argument, 8 for each shape entry.
        counts.bytes += sizeof(*command) + command->inputs.capacity() * sizeof(TensorId) +
                        command->input_addresses.capacity() * 4 +
                        command->arguments.capacity() * 4 +
                        command->specialization.shape.capacity() * 8;
        // One packed block: a count, two end offsets per entry, then the text.
        if (!command->metadata.empty()) {
            counts.bytes += 4;
        }
        // Each entry adds its two 4-byte offsets and its text, so metadata {"k": "vw"} adds 4 + 8
        // + 1 + 2 = 15 bytes in all.
        for (const auto& [key, value] : command->metadata) {
            counts.bytes += 8 + key.size() + value.size();
        }
    }
    return counts;
}

std::vector<LoweredTileProgram> deep_copy(const std::vector<LoweredTileProgram>& programs) {
    // Both maps are keyed by the source's pointers, so a row or command shared by several steps is
    // copied once, and the copies share it just as the originals did.
    std::unordered_map<const void*, SharedWords> rows;
    std::unordered_map<const void*, std::shared_ptr<const LoweredComputeCommand>> commands;
    std::vector<LoweredTileProgram> copy;
    copy.reserve(programs.size());
    for (const LoweredTileProgram& program : programs) {
        LoweredTileProgram& target = copy.emplace_back(LoweredTileProgram{.tile = program.tile});
        target.steps.reserve(program.steps.size());
        for (const LoweredTileStep& step : program.steps) {
            if (const auto* exchange = step.exchange()) {
                auto& row = rows[exchange->row.get()];
                // A null entry means this row has not been seen yet; later steps with the same row
                // reuse the copy made here.
                if (!row) {
                    row = std::make_shared<const std::vector<std::uint32_t>>(*exchange->row);
                }
                target.steps.emplace_back(
                    LoweredTileStep::Exchange{exchange->phase, exchange->epoch, row});
            } else if (const auto* compute = step.compute()) {
                auto& command = commands[compute->command.get()];
                if (!command) {
                    command = std::make_shared<const LoweredComputeCommand>(*compute->command);
                }
                target.steps.emplace_back(LoweredTileStep::Compute{command});
            } else {
                // Any other kind of step holds no shared row or command and is copied as it is.
                target.steps.push_back(step);
            }
        }
    }
    return copy;
}

std::vector<LoweredTileProgram> lower(const Schedule& schedule) {
    // Lowering uses the m420 topology with default options, and any failure aborts.
    return expect(lower_tile_programs(schedule, exchange::Topology::m420()), "lowering");
}

const std::vector<Workload>& workloads() {
    // The function-local static builds the list on the first call and keeps it, so the pointers
    // that find_workload and the benchmarks hold stay valid for the whole run. Only the four
    // encoder stacks pass true for both trailing flags.
    static const std::vector<Workload> all = {
        {"encoder", encoder_schedule},
        {"matching_1472", all_tile_matching},
        {"random_fanout_1472", random_fanout},
        {"gemm_1024", [] { return gemm_schedule(1024); }},
        {"gemm_2048", [] { return gemm_schedule(2048); }},
        {"gemm_4096", [] { return gemm_schedule(4096); }},
        {"mlp_512x2048x8", mlp_schedule},
        {"appended_gemm_32x256x1024", appended_gemms},
        {"attention_8x256", [] { return attention_schedule(8, 256, 1024, 16); }},
        {"attention_1024", [] { return attention_schedule(1, 1024, 1152, 16); }},
        {"bert_base_384_2_layers", [] { return encoder_stack(false, 2); }, true, true},
        {"bert_base_384", [] { return encoder_stack(false, 12); }, true, true},
        {"bert_large_fp8_384_2_layers", [] { return encoder_stack(true, 2); }, true, true},
        {"bert_large_fp8_384", [] { return encoder_stack(true, 24); }, true, true},
    };
    return all;
}

const Workload* find_workload(const std::string& name) {
    // The search compares exact names one by one and returns nullptr when no workload has that
    // name.
    for (const Workload& workload : workloads()) {
        if (workload.name == name) {
            return &workload;
        }
    }
    return nullptr;
}

}  // namespace vexa::bench
