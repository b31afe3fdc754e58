#include "data_flow.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "storage.hpp"
#include "support/debug.hpp"
#include "vexa/target/kernel_footprint.hpp"

namespace vexa::verify {

LocationUses location_uses(const Schedule& schedule, const AllocationsByLocation& index) {
    LocationUses uses{std::vector<std::uint64_t>(index.location_count(), END_OF_PROGRAM),
                      std::vector<std::uint64_t>(index.location_count(), END_OF_PROGRAM),
                      std::vector<bool>(schedule.allocations.size(), false)};
    auto note_read = [&](TensorId tensor, std::uint16_t tile, std::uint64_t phase) {
        const std::size_t location = index.find(tensor, tile);
        if (location != NO_LOCATION) {
            uses.first_read[location] = std::min(uses.first_read[location], phase);
        }
        return location;
    };
    for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
        const Phase& record = schedule.phases[phase];
        if (const auto* exchange = record.exchange()) {
            for (const Transfer& transfer : exchange->transfers) {
                note_read(transfer.tensor, transfer.source_tile, phase);
            }
            continue;
        }
        for (const KernelCommand& command : record.compute()->commands) {
            const std::size_t written = index.find(command.output, command.tile);
            if (written != NO_LOCATION) {
                uses.first_write[written] = std::min(uses.first_write[written], phase);
            }
            for (TensorId input : command.inputs) {
                for (std::size_t allocation : index.at(note_read(input, command.tile, phase))) {
                    if (schedule.allocations[allocation].live_until == phase) {
                        uses.read_at_end[allocation] = true;
                    }
                }
            }
        }
    }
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

class DataFlow {
  public:
    DataFlow(const Schedule& schedule, const AllocationsByLocation& index, const LocationUses& uses,
             const AliasPairs& aliases, VerifyReport& report)
        : schedule_(schedule), index_(index), uses_(uses), aliases_(aliases), report_(report) {
        std::size_t tiles = schedule.tile_count;
        for (const Allocation& allocation : schedule.allocations) {
            tiles = std::max(tiles, std::size_t{allocation.tile} + 1);
            if (allocation.kind.is_home() && allocation.live_from == allocation.live_until) {
                views_.insert({allocation.tile, allocation.tensor.value});
            }
        }
        for (const Layout& layout : schedule.layouts) {
            alignments_[layout.tensor.value] = layout.alignment;
        }
        pieces_.resize(tiles);
        arrived_in_.assign(index.location_count(), END_OF_PROGRAM);
    }

    void run() {
        gather_present_from_start();
        std::size_t next_present = 0;
        for (std::uint64_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            for (; next_present < present_.size() &&
                   schedule_.allocations[present_[next_present]].live_from <= phase;
                 ++next_present) {
                const Allocation& allocation = schedule_.allocations[present_[next_present]];
                define(allocation.tile, region_of(allocation), allocation.tensor);
            }
            if (const auto* exchange = schedule_.phases[phase].exchange()) {
                replay_exchange(phase, exchange->transfers);
            } else {
                replay_compute(phase, schedule_.phases[phase].compute()->commands);
            }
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

    // The first piece of `pieces` that ends after `address`.
    static auto first_after(const Pieces& pieces, std::uint64_t address) {
        return std::ranges::upper_bound(pieces, address, {}, &Piece::end);
    }

    bool is_view(TensorId tensor, std::uint16_t tile) const {
        return !views_.empty() && views_.contains({tile, tensor.value});
    }

    // Whether a read of `reader` accepts bytes holding `holder`'s data.
    bool accepts(std::uint16_t tile, TensorId reader, TensorId holder) const {
        return reader == holder || aliases_.contains(tile, reader, holder) ||
               is_view(reader, tile) || is_view(holder, tile);
    }

    // Inputs and parameters: homes whose tensor no kernel on the tile writes before it is first
    // read there (an in-place kernel may write what it reads). They hold their data from the
    // start of their lifetime, in order of that start.
    void gather_present_from_start() {
        for (std::size_t location = 0; location < index_.location_count(); ++location) {
            if (uses_.first_write[location] < uses_.first_read[location]) {
                continue;
            }
            for (std::size_t index : index_.at(location)) {
                const Allocation& allocation = schedule_.allocations[index];
                if (allocation.kind.is_home() && allocation.live_from < allocation.live_until) {
                    present_.push_back(index);
                }
            }
        }
        std::ranges::stable_sort(present_, {}, [this](std::size_t index) {
            return schedule_.allocations[index].live_from;
        });
    }

    void define(std::uint16_t tile, Region bytes, TensorId tensor) {
        if (bytes.start >= bytes.end) {
            return;
        }
        Pieces& pieces = pieces_[tile];
        auto first = first_after(pieces, bytes.start);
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
        const auto at = pieces.erase(first, last);
        const auto placed = pieces.insert(at, kept.begin(), kept.begin() + count);
        merge_neighbours(pieces, static_cast<std::size_t>(placed - pieces.begin()), count);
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
    std::optional<ReadFault> read(std::uint16_t tile, Region bytes, TensorId tensor) const {
        const Pieces& pieces = pieces_[tile];
        std::uint64_t cursor = bytes.start;
        std::optional<ReadFault> foreign;
        for (auto it = first_after(pieces, bytes.start);
             it != pieces.end() && it->start < bytes.end && cursor < bytes.end; ++it) {
            const Piece& piece = *it;
            if (piece.start > cursor) {
                return ReadFault{{cursor, piece.start}, std::nullopt};
            }
            if (!foreign && !accepts(tile, tensor, piece.tensor)) {
                foreign = ReadFault{{cursor, std::min(piece.end, bytes.end)}, piece.tensor};
            }
            cursor = piece.end;
        }
        if (cursor < bytes.end) {
            return ReadFault{{cursor, bytes.end}, std::nullopt};
        }
        return foreign;
    }

    void check_read(std::uint64_t phase, std::uint16_t tile, Region bytes, TensorId tensor,
                    auto what) {
        const auto fault = read(tile, bytes, tensor);
        if (!fault) {
            return;
        }
        const std::string found = fault->holder
                                      ? cat("hold the data of ", tensor_text(*fault->holder))
                                      : std::string("were never written");
        report_.violations.push_back(violation(
            fault->holder ? ViolationKind::ReadOfOtherData : ViolationKind::ReadOfUnwrittenBytes,
            phase, tile, tensor, static_cast<std::uint32_t>(fault->bytes.start),
            cat(what(), " reads ", range_text(bytes.start, bytes.end), ", but bytes ",
                range_text(fault->bytes.start, fault->bytes.end), " ", found)));
    }

    // The home of `tensor` on `tile` the lowering resolves (its first home's address), with the
    // size of the home at that address that `live` accepts, else of the first home.
    template <typename Live>
    std::optional<Region> home_region(TensorId tensor, std::uint16_t tile, Live live) const {
        const Allocation* first = nullptr;
        for (std::size_t index : index_.at(tensor, tile)) {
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

    // The buffer a kernel of compute phase `phase` reads `tensor` from, as the lowering resolves
    // it: a staging buffer filled before and serving this phase, else the first home.
    std::optional<Region> operand_region(TensorId tensor, std::uint16_t tile,
                                         std::uint64_t phase) const {
        for (std::size_t index : index_.at(tensor, tile)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.kind.staging_phase() && allocation.live_from < phase &&
                phase <= allocation.live_until) {
                // The rounding of a staging buffer up to its layout's alignment holds anything.
                Region bytes = region_of(allocation);
                bytes.end = std::max(bytes.start, bytes.end - padding_of(tensor));
                return bytes;
            }
        }
        return home_region(tensor, tile, [phase](const Allocation& allocation) {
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

    Source source_of(const Transfer& transfer, std::uint64_t phase) const {
        const Allocation* same_phase = nullptr;
        const Allocation* earlier = nullptr;
        const Allocation* home = nullptr;
        for (std::size_t index : index_.at(transfer.tensor, transfer.source_tile)) {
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

    bool tile_known(std::uint16_t tile) const { return tile < pieces_.size(); }

    void replay_transfer(std::uint64_t phase, const Transfer& transfer, const Source& source) {
        auto what = [&] {
            return cat("transfer of ", transfer.bytes, " bytes to tile ",
                       transfer.destination_tile);
        };
        const Region sent{source.buffer->address,
                          std::uint64_t{source.buffer->address} + transfer.bytes};
        check_read(phase, transfer.source_tile, sent, transfer.tensor, what);
    }

    // Transfers from data held before the phase read first; relays read what this phase's
    // transfers delivered to their tile, so they follow the transfers that feed them.
    void replay_exchange(std::uint64_t phase, const std::vector<Transfer>& transfers) {
        std::vector<std::pair<const Transfer*, Source>>& relays = relays_;
        std::vector<const Transfer*>& delivered = delivered_;
        relays.clear();
        delivered.clear();
        for (const Transfer& transfer : transfers) {
            if (!tile_known(transfer.source_tile) || !tile_known(transfer.destination_tile)) {
                continue;
            }
            const Source source = source_of(transfer, phase);
            if (!source.buffer) {
                continue;
            }
            if (source.relay) {
                relays.emplace_back(&transfer, source);
                continue;
            }
            replay_transfer(phase, transfer, source);
            delivered.push_back(&transfer);
        }
        deliver(phase, delivered);
        while (!relays.empty()) {
            auto ready = std::ranges::partition(
                relays, [&](const auto& relay) { return !arrived(phase, *relay.first); });
            const bool progress = ready.begin() != relays.end();
            delivered.clear();
            for (auto it = progress ? ready.begin() : relays.begin(); it != relays.end(); ++it) {
                replay_transfer(phase, *it->first, it->second);
                delivered.push_back(it->first);
            }
            deliver(phase, delivered);
            relays.erase(progress ? ready.begin() : relays.begin(), relays.end());
        }
    }

    // Whether a transfer of this phase already delivered the relay's tensor to its source tile.
    bool arrived(std::uint64_t phase, const Transfer& relay) const {
        const std::size_t location = index_.find(relay.tensor, relay.source_tile);
        return location != NO_LOCATION && arrived_in_[location] == phase;
    }

    void deliver(std::uint64_t phase, std::span<const Transfer* const> transfers) {
        for (const Transfer* transfer : transfers) {
            const std::size_t location = index_.find(transfer->tensor, transfer->destination_tile);
            if (const Allocation* staging = destination_of(location, phase)) {
                define(transfer->destination_tile,
                       {staging->address, std::uint64_t{staging->address} + transfer->bytes},
                       transfer->tensor);
                arrived_in_[location] = phase;
            }
        }
    }

    struct Write {
        std::uint16_t tile = 0;
        Region bytes;
        TensorId tensor;
        const KernelCommand* command = nullptr;
    };

    // Every kernel reads its operands before any kernel of the phase writes.
    void replay_compute(std::uint64_t phase, const std::vector<KernelCommand>& commands) {
        std::vector<Write>& writes = writes_;
        writes.clear();
        for (const KernelCommand& command : commands) {
            if (command.tile >= schedule_.tile_count || !tile_known(command.tile)) {
                continue;
            }
            const auto& key = command.specialization;
            const auto footprint = kernel_footprint(key.operation, key.shape, command.arguments);
            for (std::size_t operand = 0; operand < command.inputs.size(); ++operand) {
                const TensorId input = command.inputs[operand];
                auto region = operand_region(input, command.tile, phase);
                if (!region) {
                    continue;
                }
                auto what = [&] { return cat("kernel \"", key.operation, "\" operand ", operand); };
                check_alignment(phase, command, input, region->start);
                const Region read =
                    touched(phase, command, input, *region,
                            footprint ? footprint->input(operand) : std::nullopt, what);
                check_read(phase, command.tile, read, input, what);
            }
            const auto output =
                home_region(command.output, command.tile,
                            [phase](const auto& home) { return home_holds(home, phase); });
            if (output) {
                check_alignment(phase, command, command.output, output->start);
                const Region written =
                    touched(phase, command, command.output, *output,
                            footprint ? footprint->output : std::nullopt,
                            [&] { return cat("kernel \"", key.operation, "\" output"); });
                writes.push_back({command.tile, written, command.output, &command});
            }
        }
        check_single_writer(phase, writes);
        for (const Write& write : writes) {
            define(write.tile, write.bytes, write.tensor);
        }
    }

    // The bytes a kernel touches of an operand's region: as many as its footprint says where the
    // kernel catalogue sizes the operand (a smaller region is a violation), else all of it.
    Region touched(std::uint64_t phase, const KernelCommand& command, TensorId operand,
                   Region region, std::optional<std::uint64_t> bytes, auto what) {
        if (!bytes) {
            return region;
        }
        const std::uint64_t size = region.end - region.start;
        if (*bytes > size) {
            report_.violations.push_back(violation(
                ViolationKind::OperandTooSmall, phase, command.tile, operand,
                static_cast<std::uint32_t>(region.start),
                cat(what(), " touches ", *bytes, " bytes of ", tensor_text(operand),
                    ", but its region ", range_text(region.start, region.end), " holds ", size)));
            return region;
        }
        return {region.start, region.start + *bytes};
    }

    // Every operand of a kernel starts on the boundary its command names.
    void check_alignment(std::uint64_t phase, const KernelCommand& command, TensorId operand,
                         std::uint64_t address) {
        const std::uint32_t alignment = command.specialization.alignment;
        if (alignment <= 1 || address % alignment == 0) {
            return;
        }
        report_.violations.push_back(
            violation(ViolationKind::MisalignedOperand, phase, command.tile, operand,
                      static_cast<std::uint32_t>(address),
                      cat("kernel \"", command.specialization.operation,
                          "\" needs its operands on ", alignment, "-byte boundaries, but ",
                          tensor_text(operand), " lies at ", hex(address))));
    }

    // Kernels writing through a view (an empty lifetime) write the part of it their arguments
    // select, which the records do not say; they are left out.
    void check_single_writer(std::uint64_t phase, std::vector<Write>& writes) {
        std::ranges::sort(writes, [](const Write& a, const Write& b) {
            return std::pair(a.tile, a.bytes.start) < std::pair(b.tile, b.bytes.start);
        });
        const Write* reaching = nullptr;
        for (const Write& write : writes) {
            if (is_view(write.tensor, write.tile)) {
                continue;
            }
            if (reaching && reaching->tile == write.tile &&
                write.bytes.start < reaching->bytes.end) {
                report_.violations.push_back(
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
    const AliasPairs& aliases_;
    VerifyReport& report_;
    std::vector<Pieces> pieces_;
    // Each laid-out tensor's alignment.
    std::unordered_map<std::uint64_t, std::uint32_t> alignments_;
    // Allocations holding inputs and parameters, by the phase they come into use.
    std::vector<std::size_t> present_;
    // The tensors and tiles of homes with an empty lifetime.
    std::unordered_set<TileTensor, TileTensorHash> views_;
    // The last exchange phase in which a transfer delivered to each location.
    std::vector<std::uint64_t> arrived_in_;
    // Scratch of the exchange replay, reused from phase to phase.
    std::vector<std::pair<const Transfer*, Source>> relays_;
    std::vector<const Transfer*> delivered_;
    std::vector<Write> writes_;
};

}  // namespace

void check_data_flow(const Schedule& schedule, const AllocationsByLocation& index,
                     const LocationUses& uses, const AliasPairs& aliases, VerifyReport& report) {
    DataFlow(schedule, index, uses, aliases, report).run();
}

}  // namespace vexa::verify
