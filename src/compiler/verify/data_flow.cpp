#include "data_flow.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "parallel_checks.hpp"
#include "storage.hpp"
#include "support/debug.hpp"
#include "support/parallel.hpp"
#include "vexa/schedule/kernel_parameters.hpp"
#include "vexa/target/kernel_catalogue.hpp"
#include "vexa/target/kernel_footprint.hpp"

namespace vexa::verify {

RecordLocations record_locations(const Schedule& schedule, const AllocationsByLocation& index,
                                 unsigned threads) {
    const std::size_t phases = schedule.phases.size();
    RecordLocations locations;
    locations.command_begin.reserve(phases + 1);
    locations.transfer_begin.reserve(phases + 1);
    std::size_t commands = 0;
    std::size_t transfers = 0;
    for (const Phase& phase : schedule.phases) {
        locations.command_begin.push_back(commands);
        locations.transfer_begin.push_back(transfers);
        commands += phase.is_compute() ? phase.compute()->commands.size() : 0;
        transfers += phase.is_exchange() ? phase.exchange()->transfers.size() : 0;
    }
    locations.command_begin.push_back(commands);
    locations.transfer_begin.push_back(transfers);
    // Each phase's operands are counted, then placed after the phases before it.
    std::vector<std::size_t> phase_operands(phases + 1, 0);
    const std::size_t grain = grain_for(phases, threads, 16);
    support::parallel_for(phases, threads, grain, [&](std::size_t phase) {
        if (const auto* compute = schedule.phases[phase].compute()) {
            for (const KernelCommand& command : compute->commands) {
                phase_operands[phase + 1] += 1 + command.inputs.size();
            }
        }
    });
    for (std::size_t phase = 0; phase < phases; ++phase) {
        phase_operands[phase + 1] += phase_operands[phase];
    }
    locations.command_tiles.resize(commands);
    locations.operand_begin.resize(commands + 1, phase_operands[phases]);
    locations.operands.resize(phase_operands[phases]);
    locations.sources.resize(transfers);
    locations.destinations.resize(transfers);
    locations.source_tiles.resize(transfers);
    locations.destination_tiles.resize(transfers);
    support::parallel_for(phases, threads, grain, [&](std::size_t phase) {
        if (const auto* exchange = schedule.phases[phase].exchange()) {
            std::size_t number = locations.transfer_begin[phase];
            for (const Transfer& transfer : exchange->transfers) {
                locations.sources[number] = index.find(transfer.tensor, transfer.source_tile);
                locations.destinations[number] =
                    index.find(transfer.tensor, transfer.destination_tile);
                locations.source_tiles[number] = transfer.source_tile;
                locations.destination_tiles[number] = transfer.destination_tile;
                ++number;
            }
            return;
        }
        std::size_t number = locations.command_begin[phase];
        std::size_t operand = phase_operands[phase];
        for (const KernelCommand& command : schedule.phases[phase].compute()->commands) {
            locations.command_tiles[number] = command.tile;
            locations.operand_begin[number] = operand;
            locations.operands[operand++] = index.find(command.output, command.tile);
            for (TensorId input : command.inputs) {
                locations.operands[operand++] = index.find(input, command.tile);
            }
            ++number;
        }
    });
    return locations;
}

LocationUses location_uses(const Schedule& schedule, const AllocationsByLocation& index,
                           const RecordLocations& locations, unsigned threads) {
    LocationUses uses{std::vector<std::uint64_t>(index.location_count(), END_OF_PROGRAM),
                      std::vector<std::uint64_t>(index.location_count(), END_OF_PROGRAM),
                      std::vector<std::uint8_t>(schedule.allocations.size(), 0)};
    // A location and its allocations lie on one tile, so each range writes only entries of its
    // own; the minima come out the same in any order.
    const std::size_t tiles = index.tile_count();
    const std::size_t range_size = tile_range_size(tiles, threads);
    auto pass = [&](std::size_t range) {
        const std::size_t first_tile = range * range_size;
        const std::size_t end_tile = std::min(tiles, first_tile + range_size);
        auto mine = [&](std::uint16_t tile) { return first_tile <= tile && tile < end_tile; };
        auto note_read = [&](std::size_t location, std::uint64_t phase) {
            if (location != NO_LOCATION) {
                uses.first_read[location] = std::min(uses.first_read[location], phase);
            }
        };
        for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
            if (schedule.phases[phase].is_exchange()) {
                for (std::size_t number = locations.transfer_begin[phase];
                     number < locations.transfer_begin[phase + 1]; ++number) {
                    if (mine(locations.source_tiles[number])) {
                        note_read(locations.sources[number], phase);
                    }
                }
                continue;
            }
            for (std::size_t command = locations.command_begin[phase];
                 command < locations.command_begin[phase + 1]; ++command) {
                if (!mine(locations.command_tiles[command])) {
                    continue;
                }
                const std::size_t written = locations.output_of(command);
                if (written != NO_LOCATION) {
                    uses.first_write[written] = std::min(uses.first_write[written], phase);
                }
                for (std::size_t input : locations.inputs_of(command)) {
                    note_read(input, phase);
                    for (std::size_t allocation : index.at(input)) {
                        if (schedule.allocations[allocation].live_until == phase) {
                            uses.read_at_end[allocation] = 1;
                        }
                    }
                }
            }
        }
    };
    support::parallel_for((tiles + range_size - 1) / range_size, threads, 1, pass);
    return uses;
}

namespace {

using support::cat;

std::string range_text(std::uint64_t start, std::uint64_t end) {
    return cat("[", hex(start), ", ", hex(end), ")");
}

// Bytes [start, end) of one tile.
struct Region {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

Region region_of(const Allocation& allocation) {
    return {allocation.address, std::uint64_t{allocation.address} + allocation.size};
}

// What a read found wrong first: bytes never written, or bytes holding another tensor's data.
struct ReadFault {
    Region bytes;
    std::optional<TensorId> holder;
};

// A violation with its place in a replay of the phases in turn: within an exchange phase, the
// transfers in the order they are replayed; within a compute phase, the commands in order and
// then the overlapping writes tile by tile. `ordinal` orders what one item finds.
struct Found {
    std::uint64_t phase = 0;
    std::uint64_t item = 0;
    std::uint64_t ordinal = 0;
    Violation violation;
};

// What a transfer does in the replay, settled before the tiles replay their bytes: the buffer
// it reads on its source tile, the staging buffer it fills on its destination tile, and its place
// in its phase. Relays (sends from a staging buffer this phase fills) follow the transfers that
// feed them, one round after another.
struct Move {
    bool sends = false;
    bool delivers = false;
    std::uint32_t sent_address = 0;
    std::uint32_t delivered_address = 0;
    std::uint32_t round = 0;
    std::size_t order = 0;
};

// The bytes a command's kernel touches of each operand, where they are known: the footprint
// table's sizes, else the kernel catalogue's from the command's shape, arguments and metadata. An
// operand the kernel does not touch (a repeated input that only names its tensor) stays unsized.
std::optional<KernelFootprint> command_footprint(const KernelCommand& command) {
    const SpecializationKey& key = command.specialization;
    if (auto footprint = kernel_footprint(key.operation, key.shape, command.arguments)) {
        return footprint;
    }
    const KernelSpec* entry = find_kernel(key.operation);
    if (entry == nullptr) {
        return std::nullopt;
    }
    const auto parameters = kernel_parameters(*entry, key, command.arguments, command.metadata);
    if (!parameters) {
        return std::nullopt;
    }
    const auto bytes = kernel_operand_bytes(*entry, *parameters);
    if (!bytes) {
        return std::nullopt;
    }
    const auto sized = [&](std::size_t operand) -> std::optional<std::uint64_t> {
        if (entry->operands[operand].access == Access::None) {
            return std::nullopt;
        }
        return (*bytes)[operand];
    };
    return KernelFootprint{.inputs = {sized(1), sized(2)}, .output = sized(0)};
}

class DataFlow {
  public:
    DataFlow(const Schedule& schedule, const AllocationsByLocation& index, const LocationUses& uses,
             const TileAliases& aliases, const RecordLocations& locations, unsigned threads)
        : schedule_(schedule),
          index_(index),
          uses_(uses),
          aliases_(aliases),
          locations_(locations),
          threads_(threads),
          tiles_(std::max<std::size_t>(schedule.tile_count, index.tile_count())) {
        for (const Layout& layout : schedule.layouts) {
            alignments_[layout.tensor.value] = layout.alignment;
        }
    }

    void run(VerifyReport& report) {
        plan_moves();
        const std::size_t range_size = tile_range_size(tiles_, threads_);
        std::vector<std::vector<Found>> found((tiles_ + range_size - 1) / range_size);
        support::parallel_for(found.size(), threads_, 1, [&](std::size_t range) {
            const std::size_t first_tile = range * range_size;
            TileRange tiles(first_tile, std::min(tiles_, first_tile + range_size), found[range]);
            replay(tiles);
        });
        std::vector<Found> all;
        for (std::vector<Found>& part : found) {
            all.insert(all.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
        }
        std::ranges::sort(all, [](const Found& a, const Found& b) {
            return std::tuple(a.phase, a.item, a.ordinal) < std::tuple(b.phase, b.item, b.ordinal);
        });
        for (Found& each : all) {
            report.violations.push_back(std::move(each.violation));
        }
    }

  private:
    // A run of bytes [start, end) holding one tensor's data. A tile's pieces are disjoint and
    // sorted by start: a flat array, since a tile holds a few hundred at most and the replay
    // looks them up millions of times.
    struct Piece {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        TensorId tensor;
    };
    using Pieces = std::vector<Piece>;

    struct Write {
        std::uint16_t tile = 0;
        Region bytes;
        TensorId tensor;
        const KernelCommand* command = nullptr;
        std::size_t position = 0;
    };

    // One thread's replay of a range of tiles [first, end): their bytes, scratch reused from
    // phase to phase, and the place of the item being replayed.
    struct TileRange {
        TileRange(std::size_t first_tile, std::size_t end_tile, std::vector<Found>& into)
            : first(first_tile), end(end_tile), pieces(end_tile - first_tile), found(into) {}

        bool holds(std::uint16_t tile) const { return first <= tile && tile < end; }
        bool is_view(TensorId tensor, std::uint16_t tile) const {
            return !views.empty() && views.contains({tile, tensor.value});
        }
        Pieces& pieces_of(std::uint16_t tile) { return pieces[tile - first]; }
        const Pieces& pieces_of(std::uint16_t tile) const { return pieces[tile - first]; }

        void start_item(std::uint64_t at_phase, std::uint64_t at_item) {
            phase = at_phase;
            item = at_item;
            ordinal = 0;
        }
        void add(Violation violation) {
            found.push_back({phase, item, ordinal++, std::move(violation)});
        }

        std::size_t first = 0;
        std::size_t end = 0;
        std::vector<Pieces> pieces;
        // Allocations holding inputs and parameters, in the order they come into use.
        std::vector<std::size_t> present;
        // The tensors and tiles of homes with an empty lifetime.
        std::unordered_set<TileTensor, TileTensorHash> views;
        std::vector<Write> writes;
        std::vector<Found>& found;
        std::uint64_t phase = 0;
        std::uint64_t item = 0;
        std::uint64_t ordinal = 0;
    };

    // The first piece of `pieces` that ends after `address`.
    static auto first_after(const Pieces& pieces, std::uint64_t address) {
        return std::ranges::upper_bound(pieces, address, {}, &Piece::end);
    }

    // Whether a read of `reader` accepts bytes holding `holder`'s data.
    bool accepts(const TileRange& tiles, std::uint16_t tile, TensorId reader,
                 TensorId holder) const {
        return reader == holder || aliases_.contains(tile, reader, holder) ||
               tiles.is_view(reader, tile) || tiles.is_view(holder, tile);
    }

    // Inputs and parameters on the range's tiles: homes whose tensor no kernel on the tile writes
    // before it is first read there (an in-place kernel may write what it reads). They hold
    // their data from the start of their lifetime, in order of that start (then of location).
    // And the range's views: homes with an empty lifetime.
    void gather_present_from_start(TileRange& tiles) const {
        std::vector<std::size_t>& present = tiles.present;
        for (std::size_t location = 0; location < index_.location_count(); ++location) {
            if (!tiles.holds(index_.tile_of(location))) {
                continue;
            }
            const bool written_first = uses_.first_write[location] < uses_.first_read[location];
            for (std::size_t index : index_.at(location)) {
                const Allocation& allocation = schedule_.allocations[index];
                if (!allocation.kind.is_home()) {
                    continue;
                }
                if (allocation.live_from == allocation.live_until) {
                    tiles.views.insert({allocation.tile, allocation.tensor.value});
                } else if (!written_first && allocation.live_from < allocation.live_until) {
                    present.push_back(index);
                }
            }
        }
        std::ranges::stable_sort(present, {}, [this](std::size_t index) {
            return schedule_.allocations[index].live_from;
        });
    }

    // Settles every transfer's move, one exchange phase at a time.
    void plan_moves() {
        moves_.resize(locations_.transfer_begin.back());
        relay_orders_.resize(schedule_.phases.size());
        const std::size_t phases = schedule_.phases.size();
        support::parallel_for(phases, threads_, grain_for(phases, threads_, 4),
                              [this](std::size_t phase) {
                                  if (const auto* exchange = schedule_.phases[phase].exchange()) {
                                      plan_phase_moves(phase, exchange->transfers);
                                  }
                              });
    }

    void plan_phase_moves(std::uint64_t phase, const std::vector<Transfer>& transfers) {
        const std::size_t first = locations_.transfer_begin[phase];
        bool relays = false;
        for (std::size_t position = 0; position < transfers.size(); ++position) {
            const Transfer& transfer = transfers[position];
            Move& move = moves_[first + position];
            move.order = position;
            if (!tile_known(transfer.source_tile) || !tile_known(transfer.destination_tile)) {
                continue;
            }
            const Source source = source_of(locations_.sources[first + position], phase);
            if (!source.buffer) {
                continue;
            }
            move.sends = true;
            move.sent_address = source.buffer->address;
            move.round = source.relay ? 1 : 0;
            relays = relays || source.relay;
            if (const Allocation* staging =
                    destination_of(locations_.destinations[first + position], phase)) {
                move.delivers = true;
                move.delivered_address = staging->address;
            }
        }
        if (relays) {
            relay_orders_[phase] = order_relays(first, transfers);
        }
    }

    // Transfers from data held before the phase come first, in record order; then relays whose
    // data has arrived on their tile, round after round, and, when none has, all that are left.
    // Returns the positions of the transfers that send, in that order.
    std::vector<std::size_t> order_relays(std::size_t first,
                                          const std::vector<Transfer>& transfers) {
        std::vector<std::size_t> order;
        std::vector<std::size_t> relays;
        std::unordered_set<std::size_t> arrived;
        auto deliver = [&](std::size_t position) {
            if (moves_[first + position].delivers) {
                arrived.insert(locations_.destinations[first + position]);
            }
        };
        for (std::size_t position = 0; position < transfers.size(); ++position) {
            const Move& move = moves_[first + position];
            if (move.sends && move.round > 0) {
                relays.push_back(position);
            } else if (move.sends) {
                order.push_back(position);
                deliver(position);
            }
        }
        auto waiting = [&](std::size_t position) {
            const std::size_t location = locations_.sources[first + position];
            return location == NO_LOCATION || !arrived.contains(location);
        };
        for (std::uint32_t round = 1; !relays.empty(); ++round) {
            auto ready = std::ranges::partition(relays, waiting);
            const auto from = ready.begin() != relays.end() ? ready.begin() : relays.begin();
            for (auto it = from; it != relays.end(); ++it) {
                moves_[first + *it].round = round;
                order.push_back(*it);
            }
            std::for_each(from, relays.end(), deliver);
            relays.erase(from, relays.end());
        }
        for (std::size_t rank = 0; rank < order.size(); ++rank) {
            moves_[first + order[rank]].order = rank;
        }
        return order;
    }

    // The range's share of every phase in turn: the inputs present from the start as their
    // lifetimes begin, then the phase's transfers or commands on the range's tiles.
    void replay(TileRange& tiles) const {
        gather_present_from_start(tiles);
        const std::vector<std::size_t>& present = tiles.present;
        std::size_t next_present = 0;
        for (std::uint64_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            for (; next_present < present.size() &&
                   schedule_.allocations[present[next_present]].live_from <= phase;
                 ++next_present) {
                const Allocation& allocation = schedule_.allocations[present[next_present]];
                define(tiles.pieces_of(allocation.tile), region_of(allocation), allocation.tensor);
            }
            if (const auto* exchange = schedule_.phases[phase].exchange()) {
                replay_exchange(tiles, phase, exchange->transfers);
            } else {
                replay_compute(tiles, phase, schedule_.phases[phase].compute()->commands);
            }
        }
    }

    static void define(Pieces& pieces, Region bytes, TensorId tensor) {
        if (bytes.start >= bytes.end) {
            return;
        }
        const auto first = pieces.begin() + (first_after(pieces, bytes.start) - pieces.cbegin());
        // A kernel that writes its output again (an accumulation) finds the piece it left.
        if (first != pieces.end() && first->start <= bytes.start && bytes.end <= first->end &&
            first->tensor == tensor) {
            return;
        }
        // The pieces the new one overlaps are [first, last); the outer two may keep their ends.
        auto last = first;
        while (last != pieces.end() && last->start < bytes.end) {
            ++last;
        }
        std::array<Piece, 3> kept;
        std::size_t count = 0;
        if (first != last && first->start < bytes.start) {
            kept[count++] = Piece{first->start, bytes.start, first->tensor};
        }
        kept[count++] = Piece{bytes.start, bytes.end, tensor};
        if (first != last && std::prev(last)->end > bytes.end) {
            kept[count++] = Piece{bytes.end, std::prev(last)->end, std::prev(last)->tensor};
        }
        // The kept pieces take the places of the overlapped ones, so that the common case, one
        // piece in place of one, moves nothing else.
        const auto from = static_cast<std::size_t>(first - pieces.begin());
        const auto overlapped = static_cast<std::size_t>(last - first);
        const std::size_t reused = std::min(overlapped, count);
        std::copy_n(kept.begin(), reused, first);
        if (overlapped > count) {
            pieces.erase(first + static_cast<std::ptrdiff_t>(count), last);
        } else {
            pieces.insert(last, kept.begin() + static_cast<std::ptrdiff_t>(reused),
                          kept.begin() + static_cast<std::ptrdiff_t>(count));
        }
        merge_neighbours(pieces, from, count);
    }

    // Neighbouring pieces of one tensor join, so a tile keeps about one piece per region.
    static void merge_neighbours(Pieces& pieces, std::size_t from, std::size_t count) {
        const std::size_t begin = from > 0 ? from - 1 : 0;
        const std::size_t end = std::min(pieces.size(), from + count + 1);
        std::size_t kept = begin;
        for (std::size_t index = begin + 1; index < end; ++index) {
            Piece& previous = pieces[kept];
            if (previous.end == pieces[index].start && previous.tensor == pieces[index].tensor) {
                previous.end = pieces[index].end;
                continue;
            }
            pieces[++kept] = pieces[index];
        }
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(kept + 1),
                     pieces.begin() + static_cast<std::ptrdiff_t>(end));
    }

    // The first fault of reading `bytes` of `tile` as `tensor`, if any.
    std::optional<ReadFault> read(const TileRange& tiles, std::uint16_t tile, Region bytes,
                                  TensorId tensor) const {
        const Pieces& pieces = tiles.pieces_of(tile);
        std::uint64_t cursor = bytes.start;
        std::optional<ReadFault> foreign;
        for (auto it = first_after(pieces, bytes.start);
             it != pieces.end() && it->start < bytes.end && cursor < bytes.end; ++it) {
            const Piece& piece = *it;
            if (piece.start > cursor) {
                return ReadFault{{cursor, piece.start}, std::nullopt};
            }
            if (!foreign && !accepts(tiles, tile, tensor, piece.tensor)) {
                foreign = ReadFault{{cursor, std::min(piece.end, bytes.end)}, piece.tensor};
            }
            cursor = piece.end;
        }
        if (cursor < bytes.end) {
            return ReadFault{{cursor, bytes.end}, std::nullopt};
        }
        return foreign;
    }

    void check_read(TileRange& tiles, std::uint16_t tile, Region bytes, TensorId tensor,
                    auto what) const {
        const auto fault = read(tiles, tile, bytes, tensor);
        if (!fault) {
            return;
        }
        const std::string found = fault->holder
                                      ? cat("hold the data of ", tensor_text(*fault->holder))
                                      : std::string("were never written");
        tiles.add(violation(
            fault->holder ? ViolationKind::ReadOfOtherData : ViolationKind::ReadOfUnwrittenBytes,
            tiles.phase, tile, tensor, static_cast<std::uint32_t>(fault->bytes.start),
            cat(what(), " reads ", range_text(bytes.start, bytes.end), ", but bytes ",
                range_text(fault->bytes.start, fault->bytes.end), " ", found)));
    }

    // The home at `location` the lowering resolves (its first home's address), with the size of
    // the home at that address that `live` accepts, else of the first home.
    template <typename Live>
    std::optional<Region> home_region(std::size_t location, Live live) const {
        const Allocation* first = nullptr;
        for (std::size_t index : index_.at(location)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (!allocation.kind.is_home()) {
                continue;
            }
            first = first ? first : &allocation;
            if (allocation.address == first->address && live(allocation)) {
                return region_of(allocation);
            }
        }
        return first ? std::optional(region_of(*first)) : std::nullopt;
    }

    // The buffer a kernel of compute phase `phase` reads `tensor` (at `location`) from, as the
    // lowering resolves it: a staging buffer filled before and serving this phase, else the first
    // home.
    std::optional<Region> operand_region(TensorId tensor, std::size_t location,
                                         std::uint64_t phase) const {
        for (std::size_t index : index_.at(location)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.kind.staging_phase() && allocation.live_from < phase &&
                phase <= allocation.live_until) {
                // The rounding of a staging buffer up to its layout's alignment holds anything.
                Region bytes = region_of(allocation);
                bytes.end = std::max(bytes.start, bytes.end - padding_of(tensor));
                return bytes;
            }
        }
        return home_region(location, [phase](const Allocation& allocation) {
            return home_feeds_compute(allocation, phase);
        });
    }

    // The bytes a staging buffer of `tensor` may be rounded up by: below its layout's alignment.
    std::uint64_t padding_of(TensorId tensor) const {
        const auto found = alignments_.find(tensor.value);
        return found == alignments_.end() || found->second == 0 ? 0 : found->second - 1;
    }

    // The buffer a transfer of exchange phase `phase` sends from, as the lowering resolves it,
    // and whether it is a staging buffer filled in this same phase (a relay).
    struct Source {
        const Allocation* buffer = nullptr;
        bool relay = false;
    };

    // `location` is the transfer's tensor on its source tile.
    Source source_of(std::size_t location, std::uint64_t phase) const {
        const Allocation* same_phase = nullptr;
        const Allocation* earlier = nullptr;
        const Allocation* home = nullptr;
        for (std::size_t index : index_.at(location)) {
            const Allocation& allocation = schedule_.allocations[index];
            const auto filled_by = allocation.kind.staging_phase();
            if (!filled_by) {
                home = home ? home : &allocation;
            } else if (*filled_by == phase) {
                same_phase = same_phase ? same_phase : &allocation;
            } else if (*filled_by < phase && allocation.live_from <= phase &&
                       phase < allocation.live_until) {
                earlier = earlier ? earlier : &allocation;
            }
        }
        if (earlier || home) {
            return {earlier ? earlier : home, false};
        }
        return {same_phase, same_phase != nullptr};
    }

    const Allocation* destination_of(std::size_t location, std::uint64_t phase) const {
        for (std::size_t index : index_.at(location)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.kind.staging_phase() == phase) {
                return &allocation;
            }
        }
        return nullptr;
    }

    bool tile_known(std::uint16_t tile) const { return tile < tiles_; }

    // Transfers from data held before the phase read first; then the bytes they deliver are
    // written. A phase with relays goes round by round, each round's transfers reading after the
    // deliveries of the rounds before.
    void replay_exchange(TileRange& tiles, std::uint64_t phase,
                         const std::vector<Transfer>& transfers) const {
        const std::size_t first = locations_.transfer_begin[phase];
        const std::vector<std::size_t>& order = relay_orders_[phase];
        // The tiles come from the compact arrays, so a range reads only its own transfers.
        auto send = [&](std::size_t position) {
            if (tiles.holds(locations_.source_tiles[first + position])) {
                send_transfer(tiles, phase, transfers[position], moves_[first + position]);
            }
        };
        auto deliver = [&](std::size_t position) {
            if (tiles.holds(locations_.destination_tiles[first + position])) {
                deliver_transfer(tiles, transfers[position], moves_[first + position]);
            }
        };
        if (order.empty()) {
            for (std::size_t position = 0; position < transfers.size(); ++position) {
                send(position);
            }
            for (std::size_t position = 0; position < transfers.size(); ++position) {
                deliver(position);
            }
            return;
        }
        for (std::size_t begin = 0; begin < order.size();) {
            const std::uint32_t round = moves_[first + order[begin]].round;
            std::size_t end = begin;
            while (end < order.size() && moves_[first + order[end]].round == round) {
                ++end;
            }
            std::for_each(order.begin() + static_cast<std::ptrdiff_t>(begin),
                          order.begin() + static_cast<std::ptrdiff_t>(end), send);
            std::for_each(order.begin() + static_cast<std::ptrdiff_t>(begin),
                          order.begin() + static_cast<std::ptrdiff_t>(end), deliver);
            begin = end;
        }
    }

    void send_transfer(TileRange& tiles, std::uint64_t phase, const Transfer& transfer,
                       const Move& move) const {
        if (!move.sends) {
            return;
        }
        tiles.start_item(phase, move.order);
        const Region sent{move.sent_address, std::uint64_t{move.sent_address} + transfer.bytes};
        check_read(tiles, transfer.source_tile, sent, transfer.tensor, [&] {
            return cat("transfer of ", transfer.bytes, " bytes to tile ",
                       transfer.destination_tile);
        });
    }

    static void deliver_transfer(TileRange& tiles, const Transfer& transfer, const Move& move) {
        if (!move.sends || !move.delivers) {
            return;
        }
        define(tiles.pieces_of(transfer.destination_tile),
               {move.delivered_address, std::uint64_t{move.delivered_address} + transfer.bytes},
               transfer.tensor);
    }

    // Every kernel reads its operands before any kernel of the phase writes.
    void replay_compute(TileRange& tiles, std::uint64_t phase,
                        const std::vector<KernelCommand>& commands) const {
        std::vector<Write>& writes = tiles.writes;
        writes.clear();
        const std::size_t first = locations_.command_begin[phase];
        const std::span<const std::uint16_t> tiles_of = locations_.tiles_of_phase(phase);
        for (std::size_t position = 0; position < commands.size(); ++position) {
            if (tiles_of[position] >= schedule_.tile_count || !tiles.holds(tiles_of[position])) {
                continue;
            }
            const KernelCommand& command = commands[position];
            const std::span<const std::size_t> inputs = locations_.inputs_of(first + position);
            tiles.start_item(phase, position);
            const auto& key = command.specialization;
            const std::optional<KernelFootprint> footprint = command_footprint(command);
            const KernelSpec* entry = find_kernel(key.operation);
            for (std::size_t operand = 0; operand < command.inputs.size(); ++operand) {
                // A repeated input that only names its tensor is not read.
                if (entry != nullptr && operand + 1 < KERNEL_OPERANDS &&
                    entry->operands[operand + 1].access == Access::None) {
                    continue;
                }
                const TensorId input = command.inputs[operand];
                auto region = operand_region(input, inputs[operand], phase);
                if (!region) {
                    continue;
                }
                auto what = [&] { return cat("kernel \"", key.operation, "\" operand ", operand); };
                check_alignment(tiles, command, input, region->start);
                const Region read =
                    touched(tiles, command, input, *region,
                            footprint ? footprint->input(operand) : std::nullopt, what);
                check_read(tiles, command.tile, read, input, what);
            }
            const auto output =
                home_region(locations_.output_of(first + position),
                            [phase](const auto& home) { return home_holds(home, phase); });
            if (output) {
                check_alignment(tiles, command, command.output, output->start);
                const Region written =
                    touched(tiles, command, command.output, *output,
                            footprint ? footprint->output : std::nullopt,
                            [&] { return cat("kernel \"", key.operation, "\" output"); });
                writes.push_back({command.tile, written, command.output, &command, position});
            }
        }
        check_single_writer(tiles, phase, commands.size());
        for (const Write& write : writes) {
            define(tiles.pieces_of(write.tile), write.bytes, write.tensor);
        }
    }

    // The bytes a kernel touches of an operand's region: as many as its footprint says where the
    // kernel catalogue sizes the operand (a smaller region is a violation), else all of it.
    Region touched(TileRange& tiles, const KernelCommand& command, TensorId operand, Region region,
                   std::optional<std::uint64_t> bytes, auto what) const {
        if (!bytes) {
            return region;
        }
        const std::uint64_t size = region.end - region.start;
        if (*bytes > size) {
            tiles.add(violation(
                ViolationKind::OperandTooSmall, tiles.phase, command.tile, operand,
                static_cast<std::uint32_t>(region.start),
                cat(what(), " touches ", *bytes, " bytes of ", tensor_text(operand),
                    ", but its region ", range_text(region.start, region.end), " holds ", size)));
            return region;
        }
        return {region.start, region.start + *bytes};
    }

    // Every operand of a kernel starts on the boundary its command names.
    static void check_alignment(TileRange& tiles, const KernelCommand& command, TensorId operand,
                                std::uint64_t address) {
        const std::uint32_t alignment = command.specialization.alignment;
        if (alignment <= 1 || address % alignment == 0) {
            return;
        }
        tiles.add(violation(ViolationKind::MisalignedOperand, tiles.phase, command.tile, operand,
                            static_cast<std::uint32_t>(address),
                            cat("kernel \"", command.specialization.operation,
                                "\" needs its operands on ", alignment, "-byte boundaries, but ",
                                tensor_text(operand), " lies at ", hex(address))));
    }

    // Kernels writing through a view (an empty lifetime) write the part of it their arguments
    // select, which the records do not say; they are left out. Reported after every command of
    // the phase, tile by tile; leaves the writes by tile and address (commands in order at one
    // address).
    void check_single_writer(TileRange& tiles, std::uint64_t phase, std::size_t commands) const {
        std::vector<Write>& writes = tiles.writes;
        auto before = [](const Write& a, const Write& b) {
            return std::tuple(a.tile, a.bytes.start, a.position) <
                   std::tuple(b.tile, b.bytes.start, b.position);
        };
        if (!std::ranges::is_sorted(writes, before)) {
            std::ranges::sort(writes, before);
        }
        const Write* reaching = nullptr;
        for (const Write& write : writes) {
            if (tiles.is_view(write.tensor, write.tile)) {
                continue;
            }
            if (!reaching || reaching->tile != write.tile) {
                tiles.start_item(phase, commands + write.tile);
            } else if (write.bytes.start < reaching->bytes.end) {
                tiles.add(
                    violation(ViolationKind::OverlappingWrites, phase, write.tile, write.tensor,
                              static_cast<std::uint32_t>(write.bytes.start),
                              cat("kernel \"", write.command->specialization.operation,
                                  "\" writes ", tensor_text(write.tensor), " at ",
                                  range_text(write.bytes.start, write.bytes.end),
                                  " while kernel \"", reaching->command->specialization.operation,
                                  "\" writes ", tensor_text(reaching->tensor), " at ",
                                  range_text(reaching->bytes.start, reaching->bytes.end),
                                  " in the same phase")));
            }
            if (!reaching || reaching->tile != write.tile ||
                write.bytes.end > reaching->bytes.end) {
                reaching = &write;
            }
        }
    }

    const Schedule& schedule_;
    const AllocationsByLocation& index_;
    const LocationUses& uses_;
    const TileAliases& aliases_;
    const RecordLocations& locations_;
    unsigned threads_ = 0;
    // Tiles whose bytes the replay keeps: the tile count, or past it where allocations lie.
    std::size_t tiles_ = 0;
    // Each laid-out tensor's alignment.
    std::unordered_map<std::uint64_t, std::uint32_t> alignments_;
    // Every transfer's move, by number; for phases with relays, the positions of the transfers
    // that send in the order they are replayed (empty for the other phases).
    std::vector<Move> moves_;
    std::vector<std::vector<std::size_t>> relay_orders_;
};

}  // namespace

void check_data_flow(const Schedule& schedule, const AllocationsByLocation& index,
                     const LocationUses& uses, const TileAliases& aliases,
                     const RecordLocations& locations, unsigned threads, VerifyReport& report) {
    DataFlow(schedule, index, uses, aliases, locations, threads).run(report);
}

}  // namespace vexa::verify
