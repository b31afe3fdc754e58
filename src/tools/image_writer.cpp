// Writing the program image: one walk through the schedule's phases numbers what repeats and
// checks that every program takes the steps the phase asks for; then every record is laid out
// once, in a buffer of the final size that becomes the returned vector, and the checksum of all
// of it is appended.
//
// The walk goes phase by phase over all tiles, the order in which the lowering built the steps,
// their rows and their commands, so it reads memory mostly in the order it was written.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "checksum.hpp"
#include "image_format.hpp"
#include "image_keys.hpp"
#include "intern_table.hpp"
#include "vexa/version.hpp"

namespace vexa::tools {
namespace {

using namespace image_keys;

// Turns a schedule, its per-tile lowered programs and the host tensor plan into a FlatBuffers
// program image, or into an error that names the first mismatch. ImageWriter works in stages.
// check_sizes and walk_phases match the programs against the schedule and fill interning tables
// and flat record vectors. The numbering passes and host checks then complete those tables, and
// build writes everything through a FlatBufferBuilder whose memory ImageStorage supplies. Repeated
// sends, operands, kernels, metadata maps, rows, shapes and placements are stored once and
// referred to by number. Variable-length groups are stored as concatenated arrays with running end
// offsets, and every size check compares against IMAGE_LIMIT, the FlatBuffers maximum buffer size.
constexpr std::uint64_t IMAGE_LIMIT = FLATBUFFERS_MAX_BUFFER_SIZE;

// ---------------------------------------------------------------------------------------------
// The buffer

// Hands the builder the memory of the vector the image is returned in, so the finished image is
// not copied. The builder writes from the end of its block towards the front.
class ImageStorage : public fb::Allocator {
  public:
    // Resizing the member vector makes it the only owner of the block, which is what lets take
    // return the image without a copy and leaves deallocate nothing to free.
    std::uint8_t* allocate(std::size_t size) override {
        bytes_.resize(size);
        return bytes_.data();
    }

    // The vector keeps its memory until `take` hands it over.
    void deallocate(std::uint8_t*, std::size_t) override {}

    // Reached when the estimate was too small. The in-use bytes are copied into a fresh vector
    // before it replaces bytes_, because old_block points into bytes_ and the move-assignment
    // releases that memory. Every byte written so far is copied, which is the cost the estimate
    // tries to avoid.
    std::uint8_t* reallocate_downward(std::uint8_t* old_block, std::size_t old_size,
                                      std::size_t new_size, std::size_t in_use_back,
                                      std::size_t in_use_front) override {
        std::vector<std::uint8_t> grown(new_size);
        memcpy_downward(old_block, old_size, grown.data(), new_size, in_use_back, in_use_front);
        bytes_ = std::move(grown);
        return bytes_.data();
    }

    // The finished image: the last `size` bytes of the block, moved to its front, with `room`
    // bytes after them, which the block holds unless the builder used all of it.
    std::vector<std::uint8_t> take(std::size_t size, std::size_t room) {
        // The builder's data sits at the back of the block, so it is moved to the front. memmove
        // is used because the ranges overlap whenever size exceeds half the block, for example 900
        // bytes of a 1000-byte block. The resize then drops the leftover bytes or zero-fills the
        // tail up to size + room.
        std::memmove(bytes_.data(), bytes_.data() + (bytes_.size() - size), size);
        bytes_.resize(size + room);
        return std::move(bytes_);
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

// The bytes of a vector of `count` elements of T: its length, its elements and at most one
// alignment gap.
template <typename T>
std::uint64_t vector_bytes(std::uint64_t count) {
    // Example: five uint32 elements count 4 + 20 + 8 = 32 bytes, where the 8 bounds the padding
    // the builder may insert to align the vector.
    return sizeof(fb::uoffset_t) + count * sizeof(T) + 8;
}

// ---------------------------------------------------------------------------------------------
// The writer

bool lowered_from(const LoweredComputeCommand& lowered, std::uint64_t phase, OpId op,
                  const KernelCommand& command) {
    // The step's lowered command must repeat the schedule's command field for field, in the same
    // phase and op. The address count is checked as well because take_command reads one lowered
    // input address per input and would index past the end otherwise.
    return lowered.phase == phase && lowered.op == op && lowered.output == command.output &&
           lowered.inputs == command.inputs &&
           lowered.input_addresses.size() == command.inputs.size() &&
           lowered.arguments == command.arguments &&
           lowered.specialization == command.specialization && lowered.metadata == command.metadata;
}

// A phase's records in the image: its commands or transfers, and for an exchange phase the steps
// every program takes in it.
struct PhaseRecords {
    // This is the number of transfers for an exchange phase or of commands for a compute phase.
    // transfer_sends_ and commands_ hold the phases' records back to back in phase order, so these
    // counts mark each phase's share.
    std::uint32_t count = 0;
    // This is counted from tile 0 and stays 0 for a compute phase. An exchange phase adds epochs
    // times the tile count entries to exchange_steps_.
    std::uint32_t epochs = 0;
};

// Single use: write accumulates counts, table entries and records, and build moves the storage's
// block out, so each image needs a fresh writer.
class ImageWriter {
  public:
    // All three inputs are held by reference and must outlive the writer. Kernel and metadata keys
    // keep pointers into the schedule until build reads them.
    ImageWriter(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                const device::PlanTensors& host)
        : schedule_(schedule), programs_(programs), host_(host) {}

    // Order matters here. The checks run first, and the numbering passes must finish before
    // estimated_bytes reads the table sizes. The limit test adds the checksum bytes because the
    // returned vector carries them too.
    ImageResult<std::vector<std::uint8_t>> write() {
        if (auto status = check_sizes(); !status) {
            return std::unexpected(status.error());
        }
        // Layout tensors enter the tensor table before any tensor the walk meets, so build_layouts
        // later finds them there and the table does not grow after the estimate.
        for (const Layout& layout : schedule_.layouts) {
            tensors_.intern(layout.tensor.value);
        }
        if (auto status = walk_phases(); !status) {
            return std::unexpected(status.error());
        }
        number_allocations();
        number_tensor_names();
        if (auto status = check_host_tensors(); !status) {
            return std::unexpected(status.error());
        }
        const std::uint64_t estimate = estimated_bytes() + IMAGE_CHECKSUM_BYTES;
        // Refusing at equality as well keeps the whole image, checksum included, strictly below
        // the limit.
        if (estimate >= IMAGE_LIMIT) {
            return image_error("the image would pass the format's 2 GiB limit");
        }
        return build(static_cast<std::size_t>(estimate));
    }

  private:
    // The programs are one per tile, and the image stays below the format's limit, so that every
    // count and number fits its 32-bit field.
    ImageResult<void> check_sizes() {
        // The walk indexes programs by tile, so the count must match and program t must belong to
        // tile t.
        if (programs_.size() != schedule_.tile_count) {
            return image_error(fmt::format("{} programs for a schedule of {} tiles",
                                           programs_.size(), schedule_.tile_count));
        }
        for (std::size_t t = 0; t < programs_.size(); ++t) {
            if (programs_[t].tile != t) {
                return image_error(fmt::format("program {} is of tile {}", t, programs_[t].tile));
            }
            // step_count_ later caps the exchange-step reservation.
            step_count_ += programs_[t].steps.size();
        }
        for (const Phase& phase : schedule_.phases) {
            if (const Phase::Exchange* exchange = phase.exchange()) {
                transfer_count_ += exchange->transfers.size();
                continue;
            }
            command_count_ += phase.compute()->commands.size();
            for (const KernelCommand& command : phase.compute()->commands) {
                // One operand for the output plus one per input; for example, a command with three
                // inputs adds four.
                operand_count_ += 1 + command.inputs.size();
            }
        }
        // Every allocation, transfer and operand takes at least four bytes of the image, so a
        // schedule far too large is refused before the walk; the estimate catches the rest.
        const std::uint64_t records =
            schedule_.allocations.size() + transfer_count_ + operand_count_;
        // Example: 600 million records would need at least 2.4e9 bytes and are refused here
        // without any walk.
        if (records * 4 >= IMAGE_LIMIT) {
            return image_error("the image would pass the format's 2 GiB limit");
        }
        return {};
    }

    ImageResult<void> walk_phases() {
        // Reserving from the totals of check_sizes keeps these vectors from reallocating during
        // the walk.
        records_.reserve(schedule_.phases.size());
        transfer_sends_.reserve(transfer_count_);
        transfer_destinations_.reserve(transfer_count_);
        commands_.reserve(command_count_);
        command_operands_.reserve(operand_count_);
        reserve_exchange_steps();
        // Every tile's cursor starts at its first step.
        next_steps_.assign(programs_.size(), 0);
        last_compute_phase_.assign(programs_.size(), END_OF_PROGRAM);
        for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
            const Phase& phase = schedule_.phases[p];
            auto status = phase.is_exchange() ? take_exchange_phase(p, *phase.exchange())
                                              : take_compute_phase(p, *phase.compute());
            if (!status) {
                return status;
            }
        }
        for (std::size_t t = 0; t < programs_.size(); ++t) {
            // Any unconsumed step means the program outlasts the schedule. For example, a tile of
            // 12 steps whose cursor stopped at 10 reports 2.
            const std::size_t left = programs_[t].steps.size() - next_steps_[t];
            if (left != 0) {
                return image_error(fmt::format(
                    "tile {} goes on for {} steps after the schedule's last phase", t, left));
            }
        }
        return {};
    }

    // Every tile takes as many exchange steps as tile 0 does, if the programs are right.
    void reserve_exchange_steps() {
        // With no programs there is nothing to reserve, and front() would not be valid.
        if (programs_.empty()) {
            return;
        }
        const auto exchange_steps = static_cast<std::uint64_t>(std::ranges::count_if(
            programs_.front().steps,
            [](const LoweredTileStep& step) { return step.exchange() != nullptr; }));
        // Example: 5 exchange steps on tile 0 and 8 tiles reserve 40 entries. Capping at
        // step_count_ keeps a wrong tile-0 program from reserving more than all programs' steps
        // together.
        exchange_steps_.reserve(
            static_cast<std::size_t>(std::min(exchange_steps * programs_.size(), step_count_)));
    }

    const LoweredTileStep* next_step(std::size_t tile) const {
        const std::vector<LoweredTileStep>& steps = programs_[tile].steps;
        // Returns null once the tile has used all its steps. Callers treat that like a step of the
        // wrong kind, and step_error tells the two apart.
        return next_steps_[tile] < steps.size() ? &steps[next_steps_[tile]] : nullptr;
    }

    // Every program takes as many steps in the phase as tile 0 does, one per epoch.
    ImageResult<void> take_exchange_phase(std::size_t p, const Phase::Exchange& phase) {
        PhaseRecords& records = records_.emplace_back();
        records.count = static_cast<std::uint32_t>(phase.transfers.size());
        for (const Transfer& transfer : phase.transfers) {
            const SendKey send{transfer.tensor.value, transfer.bytes, transfer.source_tile};
            // Transfers with the same tensor, byte count and source tile share one send record,
            // and only the first of them adds to sends_. Every transfer still records the send's
            // number and its own destination in the two parallel vectors.
            const auto [number, inserted] = send_keys_.insert(send);
            if (inserted) {
                sends_.emplace_back(tensors_.intern(send.tensor), send.bytes, send.source_tile);
            }
            transfer_sends_.push_back(number);
            transfer_destinations_.push_back(transfer.destination_tile);
        }
        if (!programs_.empty()) {
            const std::vector<LoweredTileStep>& steps = programs_.front().steps;
            // Tile 0 alone fixes the epoch count: the run of its exchange steps for phase p
            // starting at its cursor, ending at the first step of another kind or phase. The loop
            // below holds every tile, tile 0 included, to that count and to epochs numbered 0, 1,
            // 2 in turn.
            for (std::size_t s = next_steps_.front(); s < steps.size(); ++s) {
                const auto* step = steps[s].exchange();
                if (step == nullptr || step->phase != p) {
                    break;
                }
                ++records.epochs;
            }
        }
        // Entries go in epoch-major order. With 2 epochs and 3 tiles, exchange_steps_ gets epoch 0
        // of tiles 0, 1, 2 and then epoch 1 of tiles 0, 1, 2, so entry e * 3 + t belongs to tile t
        // in epoch e.
        for (std::uint32_t epoch = 0; epoch < records.epochs; ++epoch) {
            for (std::size_t t = 0; t < programs_.size(); ++t) {
                const LoweredTileStep* step = next_step(t);
                const auto* exchange = step != nullptr ? step->exchange() : nullptr;
                if (exchange == nullptr || exchange->phase != p || exchange->epoch != epoch) {
                    return step_error(
                        t, fmt::format("is not epoch {} of exchange phase {}", epoch, p));
                }
                // A step without words has no row to record a number for.
                if (!exchange->row) {
                    return step_error(t, "has no exchange words");
                }
                // Identical rows are kept once in rows_, and each step records only the row's
                // number.
                exchange_steps_.push_back(rows_.intern(*exchange->row));
                ++next_steps_[t];
            }
        }
        return {};
    }

    // Each tile's commands in the phase are its next steps, in command order; a tile without
    // commands takes one idle step.
    ImageResult<void> take_compute_phase(std::size_t p, const Phase::Compute& compute) {
        // Commands may interleave tiles in any way, because each is matched against its own tile's
        // cursor.
        records_.push_back({.count = static_cast<std::uint32_t>(compute.commands.size())});
        for (const KernelCommand& command : compute.commands) {
            if (auto status = take_command(p, compute.op, command); !status) {
                return status;
            }
        }
        for (std::size_t t = 0; t < programs_.size(); ++t) {
            // A tile that ran at least one command in phase p takes no idle step, and every other
            // tile must show one idle step naming phase p and the phase's op. Example: commands on
            // tiles 1 and 3 of four tiles mean tiles 0 and 2 each consume one idle step.
            if (last_compute_phase_[t] == p) {
                continue;
            }
            const LoweredTileStep* step = next_step(t);
            const auto* idle = step != nullptr ? step->idle_compute() : nullptr;
            if (idle == nullptr || idle->phase != p || idle->op != compute.op) {
                return step_error(t, fmt::format("is not the idle step of compute phase {}", p));
            }
            ++next_steps_[t];
        }
        return {};
    }

    ImageResult<void> take_command(std::size_t p, OpId op, const KernelCommand& command) {
        // The tile is checked first because it indexes programs_ and next_steps_ below.
        const std::uint16_t t = command.tile;
        if (t >= programs_.size()) {
            return image_error(fmt::format(
                "a kernel command of phase {} runs on tile {}, beyond the schedule's {} tiles", p,
                t, programs_.size()));
        }
        // The input count is stored in a 16-bit field of the command record.
        if (command.inputs.size() > std::numeric_limits<std::uint16_t>::max()) {
            return image_error(fmt::format(
                "a kernel command of phase {} has {} inputs, more than the format's 65535", p,
                command.inputs.size()));
        }
        const LoweredTileStep* step = next_step(t);
        const auto* compute = step != nullptr ? step->compute() : nullptr;
        if (compute == nullptr || !compute->command ||
            !lowered_from(*compute->command, p, op, command)) {
            return step_error(t, "is not the next command of the tile in the schedule");
        }
        // The cursor and the phase mark move only after a match, so a failed command leaves the
        // tile at the step that step_error reports.
        ++next_steps_[t];
        last_compute_phase_[t] = p;
        // The operands appended right after give command k 1 + inputs consecutive entries of
        // command_operands_. For example, commands with 2 and 1 inputs use entries 0 to 2 and 3 to
        // 4.
        commands_.emplace_back(take_kernel(command), take_metadata(command.metadata), t,
                               static_cast<std::uint16_t>(command.inputs.size()));
        const LoweredComputeCommand& lowered = *compute->command;
        // The output comes first with the lowered output address, then input i with lowered input
        // address i, which lowered_from made sure exists.
        take_operand(command.output, lowered.output_address);
        for (std::size_t i = 0; i < command.inputs.size(); ++i) {
            take_operand(command.inputs[i], lowered.input_addresses[i]);
        }
        return {};
    }

    std::uint32_t take_kernel(const KernelCommand& command) {
        // The key holds pointers into the schedule's command, valid for as long as the schedule
        // is.
        const auto [number, inserted] =
            kernels_.insert({&command.specialization, &command.arguments});
        if (inserted) {
            // Interning the strings on first sight completes strings_ before the estimate, so the
            // intern calls in build_kernels find entries that already exist.
            strings_.intern(command.specialization.operation);
            strings_.intern(command.specialization.role);
        }
        return number;
    }

    // A new map's entries are laid out while the map is at hand.
    std::uint32_t take_metadata(const Metadata& metadata) {
        const auto [number, inserted] = metadata_.insert(&metadata);
        if (inserted) {
            for (const auto& [key, value] : metadata) {
                metadata_entries_.emplace_back(strings_.intern(key), strings_.intern(value));
            }
            // A new map's entries follow those of earlier maps, and its end is the running entry
            // count. Maps of 2 and then 3 entries give ends 2 and 5, so a map spans from the
            // previous end to its own.
            metadata_ends_.push_back(static_cast<std::uint32_t>(metadata_entries_.size()));
        }
        return number;
    }

    void take_operand(TensorId tensor, std::uint32_t address) {
        // Operands are shared by tensor and address. Two commands using the same tensor at the
        // same address get one operand record and the same number.
        const OperandKey operand{tensor.value, address};
        const auto [number, inserted] = operand_keys_.insert(operand);
        if (inserted) {
            operands_.emplace_back(tensors_.intern(operand.tensor), address);
        }
        command_operands_.push_back(number);
    }

    std::unexpected<ImageError> step_error(std::size_t tile, std::string_view what) const {
        // A cursor at the end means the tile ran out of steps, and that is reported as such rather
        // than as a wrong step.
        const std::size_t step = next_steps_[tile];
        if (step == programs_[tile].steps.size()) {
            return image_error(fmt::format(
                "tile {} ends after {} steps, before the schedule's phases do", tile, step));
        }
        return image_error(fmt::format("tile {} step {} {}", tile, step, what));
    }

    void number_allocations() {
        allocation_placements_.reserve(schedule_.allocations.size());
        allocation_tiles_.reserve(schedule_.allocations.size());
        for (const Allocation& a : schedule_.allocations) {
            // The tile is not part of the key. Allocations of one tensor with the same shape on
            // different tiles therefore share one placement and differ only in allocation_tiles_.
            const PlacementKey placement{a.tensor.value,
                                         {.live_from = a.live_from,
                                          .live_until = a.live_until,
                                          .staging_phase = a.kind.staging_phase(),
                                          .address = a.address,
                                          .size = a.size}};
            const auto [number, inserted] = placement_keys_.insert(placement);
            if (inserted) {
                // shapes_ dedupes the shape on its own, so placements of different tensors with
                // equal shapes share one shape record.
                placements_.emplace_back(tensors_.intern(placement.tensor),
                                         shapes_.intern(placement.shape));
            }
            // The two vectors stay parallel: entry i of each describes the schedule's allocation
            // i.
            allocation_placements_.push_back(number);
            allocation_tiles_.push_back(a.tile);
        }
    }

    // Every piece of a host tensor lies on a tile of the schedule, and a constant holds the
    // tensor's elements; the reader checks the same.
    ImageResult<void> check_host_tensors() const {
        for (const device::HostTensor& tensor : host_.tensors) {
            // An empty constant means none and is allowed; otherwise its size must equal
            // constant_bytes for the tensor exactly.
            if (!tensor.constant.empty() && tensor.constant.size() != constant_bytes(tensor)) {
                return image_error(
                    fmt::format("host tensor \"{}\" has a constant of {} bytes, not the {} its "
                                "elements take",
                                tensor.name, tensor.constant.size(), constant_bytes(tensor)));
            }
            for (const device::TensorPiece& piece : tensor.pieces) {
                // Each piece's tile is written into the image, so one beyond tile_count is refused
                // before build.
                if (piece.tile >= schedule_.tile_count) {
                    return image_error(fmt::format(
                        "host tensor \"{}\" has a piece on tile {} of a {}-tile schedule",
                        tensor.name, piece.tile, schedule_.tile_count));
                }
            }
        }
        return {};
    }

    void number_tensor_names() {
        tensor_names_.reserve(schedule_.tensor_names.size());
        for (const TensorNameGrid& grid : schedule_.tensor_names) {
            // This runs before the estimate, so the tensor and string tables already hold every
            // grid's entries when they are counted.
            tensor_names_.emplace_back(tensors_.intern(grid.first.value), grid.rows, grid.columns,
                                       strings_.intern(grid.name));
        }
    }

    // The image's bytes, give or take a few: the builder's block gets this size up front, since
    // growing it would copy everything written so far.
    std::uint64_t estimated_bytes() const {
        // An estimate that falls short is not an error. The builder then grows through
        // reallocate_downward, copying what it has written.
        std::uint64_t bytes = 512 + vector_bytes<fb::uoffset_t>(strings_.size()) +
                              vector_bytes<std::uint64_t>(tensors_.size()) +
                              vector_bytes<fb::uoffset_t>(schedule_.layouts.size()) +
                              vector_bytes<image::Phase>(records_.size()) +
                              vector_bytes<image::Send>(sends_.size()) +
                              vector_bytes<std::uint32_t>(transfer_sends_.size()) +
                              vector_bytes<std::uint16_t>(transfer_destinations_.size()) +
                              vector_bytes<image::Command>(commands_.size()) +
                              vector_bytes<fb::uoffset_t>(kernels_.size()) +
                              vector_bytes<image::MetadataEntry>(metadata_entries_.size()) +
                              vector_bytes<std::uint32_t>(metadata_ends_.size()) +
                              vector_bytes<image::Operand>(operands_.size()) +
                              vector_bytes<std::uint32_t>(command_operands_.size()) +
                              vector_bytes<image::AllocationShape>(shapes_.size()) +
                              vector_bytes<image::Placement>(placements_.size()) +
                              vector_bytes<std::uint32_t>(allocation_placements_.size()) +
                              vector_bytes<std::uint16_t>(allocation_tiles_.size()) +
                              vector_bytes<image::PeakSram>(schedule_.peak_sram.size()) +
                              vector_bytes<std::uint32_t>(row_word_count()) +
                              vector_bytes<std::uint32_t>(rows_.size()) +
                              vector_bytes<std::uint32_t>(exchange_steps_.size()) +
                              vector_bytes<image::TensorNameGrid>(tensor_names_.size()) + 64 +
                              vector_bytes<fb::uoffset_t>(host_.tensors.size());
        for (const device::HostTensor& tensor : host_.tensors) {
            bytes += 64 + vector_bytes<char>(tensor.name.size() + 1) +
                     vector_bytes<image::TensorPiece>(tensor.pieces.size()) +
                     vector_bytes<char>(tensor.alias.size() + 1) +
                     vector_bytes<std::uint8_t>(tensor.constant.size());
        }
        // Each string is counted as a char vector with its terminating zero. For example, 5
        // characters count vector_bytes<char>(6) = 4 + 6 + 8 = 18 bytes.
        for (const std::string_view text : strings_.keys()) {
            bytes += vector_bytes<char>(text.size() + 1);
        }
        for (const Layout& layout : schedule_.layouts) {
            bytes += 48 + vector_bytes<std::uint16_t>(layout.tiles.size());
        }
        for (const KernelKey& kernel : kernels_.keys()) {
            bytes += 64 + vector_bytes<std::uint64_t>(kernel.specialization->shape.size()) +
                     vector_bytes<std::uint32_t>(kernel.arguments->size());
        }
        return bytes;
    }

    // The builder writes from the back, so every vector, string and child table is created before
    // the table that refers to it, and the root comes last. build_kernels runs before
    // build_strings, and build_layouts before the tensor keys are written, so both tables are
    // complete when they are laid out.
    std::vector<std::uint8_t> build(std::size_t estimate) {
        // The estimate becomes the builder's initial block size, so storage_ normally allocates
        // once.
        builder_ = fb::FlatBufferBuilder(estimate, &storage_);
        const auto layouts = build_layouts();
        const auto phases = build_phases();
        const auto sends = builder_.CreateVectorOfStructs(sends_);
        const auto transfer_sends = builder_.CreateVector(transfer_sends_);
        const auto transfer_destinations = builder_.CreateVector(transfer_destinations_);
        const auto commands = builder_.CreateVectorOfStructs(commands_);
        const auto kernels = build_kernels();
        const auto metadata_entries = builder_.CreateVectorOfStructs(metadata_entries_);
        const auto metadata_ends = builder_.CreateVector(metadata_ends_);
        const auto operands = builder_.CreateVectorOfStructs(operands_);
        const auto command_operands = builder_.CreateVector(command_operands_);
        const auto shapes = build_shapes();
        const auto placements = builder_.CreateVectorOfStructs(placements_);
        const auto allocation_placements = builder_.CreateVector(allocation_placements_);
        const auto allocation_tiles = builder_.CreateVector(allocation_tiles_);
        const auto peak_sram = build_peak_sram();
        const auto row_words = build_row_words();
        const auto row_ends = build_row_ends();
        const auto exchange_steps = builder_.CreateVector(exchange_steps_);
        const auto tensor_names = builder_.CreateVectorOfStructs(tensor_names_);
        const auto host = build_host();
        const auto strings = build_strings();
        const auto tensors = builder_.CreateVector(tensors_.keys());
        const auto header = image::CreateHeader(
            builder_, PROGRAM_IMAGE_FORMAT_VERSION, create_string(PROGRAM_IMAGE_ARCHITECTURE),
            create_string(PROGRAM_IMAGE_BOARD), schedule_.tile_count,
            create_string(VERSION_STRING));
        const auto root = image::CreateImage(
            builder_, header, strings, tensors, layouts, phases, sends, transfer_sends,
            transfer_destinations, commands, kernels, metadata_entries, metadata_ends, operands,
            command_operands, shapes, placements, allocation_placements, allocation_tiles,
            peak_sram, row_words, row_ends, exchange_steps, tensor_names, host);
        // Finish writes the root offset with PROGRAM_IMAGE_MAGIC as the buffer's file identifier.
        builder_.Finish(root, PROGRAM_IMAGE_MAGIC.data());
        // GetSize is the finished image's length, and IMAGE_CHECKSUM_BYTES of room follow it in
        // the vector that seal_image receives.
        std::vector<std::uint8_t> image = storage_.take(builder_.GetSize(), IMAGE_CHECKSUM_BYTES);
        seal_image(image);
        return image;
    }

    fb::Offset<fb::String> create_string(std::string_view text) {
        // Passing data and size writes exactly the view's bytes, so the source needs no
        // terminating zero.
        return builder_.CreateString(text.data(), text.size());
    }

    fb::Offset<fb::Vector<fb::Offset<image::Layout>>> build_layouts() {
        std::vector<fb::Offset<image::Layout>> layouts;
        layouts.reserve(schedule_.layouts.size());
        for (const Layout& layout : schedule_.layouts) {
            layouts.push_back(image::CreateLayout(
                builder_, tensors_.intern(layout.tensor.value), builder_.CreateVector(layout.tiles),
                static_cast<image::Sharding>(layout.sharding), layout.alignment));
        }
        return builder_.CreateVector(layouts);
    }

    fb::Offset<fb::Vector<const image::Phase*>> build_phases() {
        image::Phase* out = nullptr;
        // The structs are written straight into the reserved vector through out, one per schedule
        // phase in phase order, since records_ has one entry per phase.
        const auto phases = builder_.CreateUninitializedVectorOfStructs(records_.size(), &out);
        for (std::size_t p = 0; p < records_.size(); ++p) {
            const PhaseRecords& records = records_[p];
            const Phase::Compute* compute = schedule_.phases[p].compute();
            // A compute phase records its op and no epochs; an exchange phase records op 0 and its
            // epoch count.
            out[p] =
                compute != nullptr
                    ? image::Phase(compute->op.value, records.count, 0, image::PhaseKind::Compute)
                    : image::Phase(0, records.count, records.epochs, image::PhaseKind::Exchange);
        }
        return phases;
    }

    fb::Offset<fb::Vector<fb::Offset<image::Kernel>>> build_kernels() {
        std::vector<fb::Offset<image::Kernel>> kernels;
        kernels.reserve(kernels_.size());
        for (const KernelKey& kernel : kernels_.keys()) {
            const SpecializationKey& key = *kernel.specialization;
            kernels.push_back(image::CreateKernel(
                builder_, strings_.intern(key.operation), builder_.CreateVector(key.shape),
                key.worker_count, strings_.intern(key.role), key.alignment,
                builder_.CreateVector(*kernel.arguments)));
        }
        return builder_.CreateVector(kernels);
    }

    fb::Offset<fb::Vector<const image::AllocationShape*>> build_shapes() {
        image::AllocationShape* out = nullptr;
        const auto shapes = builder_.CreateUninitializedVectorOfStructs(shapes_.size(), &out);
        // An absent staging phase is written as 0 with kind Home, and a present one as its value
        // with kind ExchangeStaging. The kind, not the 0, tells the two apart.
        for (const ShapeKey& shape : shapes_.keys()) {
            *out++ =
                image::AllocationShape(shape.live_from, shape.live_until,
                                       shape.staging_phase.value_or(0), shape.address, shape.size,
                                       shape.staging_phase ? image::AllocationKind::ExchangeStaging
                                                           : image::AllocationKind::Home);
        }
        return shapes;
    }

    fb::Offset<fb::Vector<const image::PeakSram*>> build_peak_sram() {
        image::PeakSram* out = nullptr;
        const auto peaks =
            builder_.CreateUninitializedVectorOfStructs(schedule_.peak_sram.size(), &out);
        // Writes one struct per peak_sram entry, in the container's iteration order.
        for (const auto& [tile, bytes] : schedule_.peak_sram) {
            *out++ = image::PeakSram(tile, bytes);
        }
        return peaks;
    }

    std::uint64_t row_word_count() const {
        std::uint64_t words = 0;
        // Both the estimate and build_row_words call this, and they must agree on the total.
        for (const Words row : rows_.keys()) {
            words += row.size();
        }
        return words;
    }

    fb::Offset<fb::Vector<std::uint32_t>> build_row_words() {
        std::uint32_t* out = nullptr;
        const auto words = builder_.CreateUninitializedVector(row_word_count(), &out);
        for (const Words row : rows_.keys()) {
            // Rows are concatenated in key order, and build_row_ends marks where each one stops.
            out = std::ranges::copy(row, out).out;
        }
        return words;
    }

    fb::Offset<fb::Vector<std::uint32_t>> build_row_ends() {
        std::uint32_t* out = nullptr;
        const auto ends = builder_.CreateUninitializedVector(rows_.size(), &out);
        std::uint32_t end = 0;
        for (const Words row : rows_.keys()) {
            // The end is a running total. Rows of 3 and 2 words give ends 3 and 5, so each row
            // spans from the previous end (0 for the first) to its own. The cast fits because the
            // image stays below the limit.
            end += static_cast<std::uint32_t>(row.size());
            *out++ = end;
        }
        return ends;
    }

    fb::Offset<image::HostInterface> build_host() {
        std::vector<fb::Offset<image::HostTensor>> tensors;
        tensors.reserve(host_.tensors.size());
        std::vector<image::TensorPiece> pieces;
        for (const device::HostTensor& tensor : host_.tensors) {
            // The pieces buffer is reused across tensors and cleared here, so each tensor's vector
            // holds only its own pieces.
            pieces.clear();
            for (const device::TensorPiece& piece : tensor.pieces) {
                pieces.emplace_back(
                    piece.address, piece.row_start, piece.rows, piece.column_start, piece.columns,
                    piece.tile, static_cast<std::uint8_t>(piece.arrangement), piece.stored_rows);
            }
            const auto name = create_string(tensor.name);
            const auto stored = builder_.CreateVectorOfStructs(pieces);
            // Absent rather than empty, as in an image without them.
            const auto alias =
                tensor.alias.empty() ? fb::Offset<fb::String>{} : create_string(tensor.alias);
            const auto constant = tensor.constant.empty() ? fb::Offset<fb::Vector<std::uint8_t>>{}
                                                          : builder_.CreateVector(tensor.constant);
            tensors.push_back(image::CreateHostTensor(
                builder_, name, static_cast<image::HostRole>(tensor.role), tensor.rows,
                tensor.columns, static_cast<std::uint8_t>(tensor.element), tensor.fp8_scale, stored,
                alias, constant));
        }
        // The host tensor tables are collected first, then referred to through one vector.
        const auto stored = builder_.CreateVector(tensors);
        return image::CreateHostInterface(builder_, static_cast<std::uint8_t>(host_.op),
                                          host_.heads, host_.sequence, host_.epsilon_bits, stored,
                                          host_.query_sequence,
                                          static_cast<std::uint8_t>(host_.gelu));
    }

    fb::Offset<fb::Vector<fb::Offset<fb::String>>> build_strings() {
        std::vector<fb::Offset<fb::String>> strings;
        strings.reserve(strings_.size());
        // One string per interned entry, in key order. This runs after every build step that
        // interns strings.
        for (const std::string_view text : strings_.keys()) {
            strings.push_back(create_string(text));
        }
        return builder_.CreateVector(strings);
    }

    const Schedule& schedule_;
    std::span<const LoweredTileProgram> programs_;
    const device::PlanTensors& host_;
    // Declared before the builder, which hands its block back when it is destroyed.
    ImageStorage storage_;
    // Default-constructed with the writer and replaced in build once the estimate is known.
    fb::FlatBufferBuilder builder_;

    // Totals from check_sizes, used for the early limit check and the walk's reservations.
    std::uint64_t step_count_ = 0;
    std::uint64_t transfer_count_ = 0;
    std::uint64_t command_count_ = 0;
    std::uint64_t operand_count_ = 0;

    // The walk's place in every program, and the last compute phase in which each tile ran a
    // command.
    std::vector<std::size_t> next_steps_;
    std::vector<std::uint64_t> last_compute_phase_;

    // Interning tables: a key seen again gets its earlier number. Where a table also reports
    // whether the key was new, the matching record vector is appended to only then.
    TensorTable tensors_;
    StringTable strings_;
    KernelTable kernels_;
    MetadataTable metadata_;
    RowTable rows_;
    SendTable send_keys_;
    OperandTable operand_keys_;
    ShapeTable shapes_;
    PlacementTable placement_keys_;

    // The image's vectors, as they are laid out.
    std::vector<PhaseRecords> records_;
    std::vector<image::Send> sends_;
    std::vector<std::uint32_t> transfer_sends_;
    std::vector<std::uint16_t> transfer_destinations_;
    std::vector<image::Command> commands_;
    std::vector<image::MetadataEntry> metadata_entries_;
    std::vector<std::uint32_t> metadata_ends_;
    std::vector<image::Operand> operands_;
    std::vector<std::uint32_t> command_operands_;
    std::vector<image::Placement> placements_;
    std::vector<std::uint32_t> allocation_placements_;
    std::vector<std::uint16_t> allocation_tiles_;
    // One row number per tile per epoch of each exchange phase, in walk order.
    std::vector<std::uint32_t> exchange_steps_;
    std::vector<image::TensorNameGrid> tensor_names_;
};

}  // namespace

ImageResult<std::vector<std::uint8_t>> encode_program_image(
    const Schedule& schedule, std::span<const LoweredTileProgram> programs,
    const device::PlanTensors& host) {
    // A fresh writer per call, since write accumulates state that a second call would count again.
    return ImageWriter(schedule, programs, host).write();
}

}  // namespace vexa::tools
