// The add checks and pairs every shard before it appends anything, then builds its two phases in
// one pass over the destination shards. Sources are found through an ordered map keyed by
// (row_start, rows), so pairing costs O(n log n) for n shards.
#include "vexa/rowwise/add.hpp"

#include <map>
#include <string>
#include <utility>

#include "append_support.hpp"
#include "memory/tile_cursors.hpp"
#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/target/kernel_footprint.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::rowwise {
namespace {

using namespace literals;
using support::cat;

// The kernel adds pairs of FP16 values, so its operands need 4-byte alignment.
constexpr std::uint64_t BYTES_PER_UNIT = ADD_F16_UNIT_BYTES;
// The staging limit is the width of the exchange window, so a remote source that passes the limit
// check in pair_with_source also fits the window that window.take draws from.
static_assert(ADD_STAGING_LIMIT_BYTES ==
              VEXA21_EXCHANGE_WINDOW_LIMIT - VEXA21_EXCHANGE_WINDOW_BASE);

// Holds one destination shard and the source shard with the same rows. Both pointers point into
// the caller's spans, so a pair is valid only while those spans live.
struct ShardPair {
    const RowShardPlacement* destination = nullptr;
    const RowShardPlacement* source = nullptr;
    // Taken from the destination. The source has the same rows and columns, so the two shards
    // match in shape.
    std::uint64_t bytes = 0;

    // In a remote pair the exchange phase must first stage the source on the destination tile, and
    // only then can the add read it.
    bool remote() const { return source->tile != destination->tile; }
};

// Tiles are numbered from 0, so a schedule with 4 tiles accepts tiles 0 to 3 and rejects 4.
Result<void> check_tile(const RowShardPlacement& shard, std::uint16_t tile_count) {
    if (shard.tile >= tile_count) {
        return graph_error(cat("row-sharded add shard on tile ", shard.tile,
                               " is outside the schedule's ", tile_count, " tiles"));
    }
    return {};
}

Result<ShardPair> pair_with_source(
    const RowShardPlacement& destination,
    const std::map<std::pair<std::uint16_t, std::uint16_t>, const RowShardPlacement*>& sources,
    std::uint16_t tile_count) {
    VEXA_TRY(check_tile(destination, tile_count));
    // The lookup is exact on (row_start, rows). A destination covering rows 64+32 pairs only with
    // a source keyed (64, 32), so an overlapping but different row range counts as missing.
    const auto found = sources.find({destination.row_start, destination.rows});
    if (found == sources.end()) {
        return graph_error("row-sharded add source is missing");
    }
    const RowShardPlacement& source = *found->second;
    VEXA_TRY(check_tile(source, tile_count));
    // Both sides need the same column count, and it must be even so the shard splits into whole
    // FP16 pairs.
    if (source.columns != destination.columns || destination.columns % 2 != 0) {
        return graph_error("row-sharded add inputs have incompatible columns");
    }
    ShardPair pair{.destination = &destination, .source = &source, .bytes = destination.bytes()};
    // Only remote sources are staged and transferred, so a local source of any size passes these
    // two checks.
    if (pair.remote() && pair.bytes > ADD_STAGING_LIMIT_BYTES) {
        return graph_error("row-sharded add source exceeds the exchange window");
    }
    // A remote source crosses in a single transfer.
    if (pair.remote() && pair.bytes > exchange::MAX_TRANSFER_BYTES) {
        return graph_error(cat("row-sharded add source of ", pair.bytes,
                               " bytes exceeds one exchange transfer of ",
                               exchange::MAX_TRANSFER_BYTES, " bytes"));
    }
    return pair;
}

Result<std::vector<ShardPair>> pair_shards(std::span<const RowShardPlacement> destination,
                                           std::span<const RowShardPlacement> source,
                                           std::uint16_t tile_count) {
    // Shards must match one to one, and an empty destination is rejected before any pairing.
    if (destination.empty() || source.size() != destination.size()) {
        return graph_error("row-sharded add requires matching non-empty inputs");
    }
    // The first source shard with the rows of a destination shard is its source.
    std::map<std::pair<std::uint16_t, std::uint16_t>, const RowShardPlacement*> sources;
    for (const RowShardPlacement& shard : source) {
        sources.try_emplace({shard.row_start, shard.rows}, &shard);
    }
    std::vector<ShardPair> pairs;
    pairs.reserve(destination.size());
    // Pairs follow destination order, and the first shard that fails ends the whole pairing with
    // its error.
    for (const RowShardPlacement& shard : destination) {
        VEXA_TRY_ASSIGN(auto pair, pair_with_source(shard, sources, tile_count));
        pairs.push_back(pair);
    }
    return pairs;
}

KernelCommand add_command(const ShardPair& pair) {
    const RowShardPlacement& destination = *pair.destination;
    // At most 65535 x 65535 x 2 / 4 units, which fits 32 bits.
    const auto units = static_cast<std::uint32_t>(pair.bytes / BYTES_PER_UNIT);
    // The output and the first input are the same tensor, so the sum overwrites the destination
    // shard in place and reads the source tensor as its second operand.
    return KernelCommand{
        .tile = destination.tile,
        .output = destination.tensor,
        .inputs = {destination.tensor, pair.source->tensor},
        .arguments = worker_split(units),
        .specialization = SpecializationKey{.operation = "add_f16"_static,
                                            .shape = {destination.rows, destination.columns},
                                            .worker_count = TILE_WORKERS,
                                            .role = "row-sharded-residual"_static,
                                            .alignment = WORD_KERNEL_ALIGNMENT},
        .metadata = {{"label", "row-sharded residual add"},
                     {"row_start", std::to_string(destination.row_start)},
                     {"rows", std::to_string(destination.rows)},
                     {"columns", std::to_string(destination.columns)}}};
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source) {
    // The input checks run before the schedule is touched. The later failures, the window check
    // and staging exhaustion, also return before anything is appended, so a failed add leaves the
    // schedule unchanged.
    VEXA_TRY_ASSIGN(auto pairs, pair_shards(destination, source, schedule.tile_count));
    VEXA_TRY(memory::check_window_clear_after(schedule));
    // The exchange phase is appended first, so its index is the current phase count and compute
    // follows it. With 7 phases, exchange is 7 and compute is 8.
    const std::uint64_t exchange_phase = schedule.phases.size();
    const std::uint64_t compute_phase = exchange_phase + 1;

    Phase::Exchange exchange;
    Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
    compute.commands.reserve(pairs.size());
    std::vector<Allocation> staged;
    // take hands out window space on the given tile, aligned to WORD_KERNEL_ALIGNMENT, and returns
    // empty once that tile's window cannot fit the request.
    memory::TileCursors window = memory::staging_window(schedule.tile_count, WORD_KERNEL_ALIGNMENT);
    for (const ShardPair& pair : pairs) {
        if (pair.remote()) {
            // Checked against the staging limit, so the size fits 32 bits.
            const auto bytes = static_cast<std::uint32_t>(pair.bytes);
            const std::uint16_t tile = pair.destination->tile;
            auto address = window.take(tile, bytes);
            if (!address) {
                return memory_error(
                    cat("row-sharded add staging exhausts tile ", tile, " exchange window"));
            }
            exchange.transfers.push_back(Transfer{.source_tile = pair.source->tile,
                                                  .destination_tile = tile,
                                                  .tensor = pair.source->tensor,
                                                  .bytes = bytes});
            // The staged copy lives from the exchange phase that writes it to the compute phase
            // that reads it.
            staged.push_back(staging_allocation(pair.source->tensor, tile, *address, bytes,
                                                exchange_phase, compute_phase));
        }
        compute.commands.push_back(add_command(pair));
    }
    // Nothing enters the schedule until every pair has its staging and its command, so the
    // allocations and both phases are added together.
    schedule.allocations.insert(schedule.allocations.end(), staged.begin(), staged.end());
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
    // The add writes into the destination tensors, so the result is the destination placement
    // unchanged.
    return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace vexa::rowwise
