// Reading the program image: the schedule's records first, then the programs, rebuilt phase by
// phase over all tiles as the lowering builds them. The buffer has passed the FlatBuffers
// verifier, so every vector lies inside it; every index and count is checked here before use.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "image_format.hpp"
#include "vexa/target/machine.hpp"

namespace vexa::tools {
namespace {

// Gives an empty span for an absent or empty vector, so callers can loop over optional fields
// without null checks.
template <typename T>
std::span<const T> span_of(const fb::Vector<T>* vector) {
    if (vector == nullptr || vector->size() == 0) {
        return {};
    }
    return {vector->data(), vector->size()};
}

// For vectors of FlatBuffers structs. The structs are stored inline, so the vector's raw bytes are
// read as an array of size() structs.
template <typename S>
std::span<const S> span_of(const fb::Vector<const S*>* vector) {
    if (vector == nullptr || vector->size() == 0) {
        return {};
    }
    return {reinterpret_cast<const S*>(vector->Data()), vector->size()};
}

// A kernel variant with its arguments, read once and copied into every command that runs it.
struct Kernel {
    SpecializationKey specialization;
    std::vector<std::uint32_t> arguments;
};

using Metadata = KernelMetadata;

// Reads one image in a fixed order. Strings, tensors and operands come first, then the kernels and
// metadata that commands name, the schedule, the exchange rows, and last the programs. The
// programs rely on the epochs, epoch total and per-command operand offsets that reading the phases
// records. A reader is for one read only: its cursors only move forward.
class ImageReader {
  public:
    // Holds the root by reference. The tensor, operand and command-operand spans also point into
    // the buffer, so the buffer must outlive the reader.
    explicit ImageReader(const image::Image& root) : root_(root) {}

    ImageResult<ProgramImage> read(ProgramImageHeader header) {
        ProgramImage result{.header = std::move(header)};
        Schedule& schedule = result.schedule;
        schedule.tile_count = result.header.tile_count;
        // Strings come first because kernels, metadata, tensor names and layouts refer to them by
        // index.
        read_strings();
        tensors_ = span_of(root_.tensors());
        operands_ = span_of(root_.operands());
        command_operands_ = span_of(root_.command_operands());
        // Kernels and metadata must be read before the schedule, because read_command checks and
        // copies them by index.
        if (auto status = read_kernels(); !status) {
            return std::unexpected(status.error());
        }
        if (auto status = read_metadata(); !status) {
            return std::unexpected(status.error());
        }
        if (auto status = read_schedule(schedule); !status) {
            return std::unexpected(status.error());
        }
        if (auto status = read_rows(); !status) {
            return std::unexpected(status.error());
        }
        // Needs epochs_, total_epochs_, first_operands_ and rows_, all filled by the calls above
        // it.
        auto programs = read_programs(schedule);
        if (!programs) {
            return std::unexpected(programs.error());
        }
        result.programs = std::move(*programs);
        // Host tensor pieces are checked against the tile count from the header.
        auto host = read_host(schedule.tile_count);
        if (!host) {
            return std::unexpected(host.error());
        }
        result.host = std::move(*host);
        return result;
    }

  private:
    void read_strings() {
        // With no strings, every later string index fails has_string, so any record that names a
        // string is rejected.
        if (root_.strings() == nullptr) {
            return;
        }
        strings_.reserve(root_.strings()->size());
        for (const fb::String* text : *root_.strings()) {
            strings_.push_back(text->str());
        }
    }

    bool has_string(std::uint32_t index) const { return index < strings_.size(); }
    bool has_tensor(std::uint32_t index) const { return index < tensors_.size(); }
    // Does not check its index; every caller tests has_tensor first.
    TensorId tensor(std::uint32_t index) const { return TensorId{tensors_[index]}; }

    ImageResult<void> read_kernels() {
        if (root_.kernels() == nullptr) {
            return {};
        }
        kernels_.reserve(root_.kernels()->size());
        for (const image::Kernel* source : *root_.kernels()) {
            // Only the operation and role indices need checking. Shape and arguments are copied as
            // they are.
            if (!has_string(source->operation()) || !has_string(source->role())) {
                return image_error(
                    fmt::format("kernel {} names a missing string", kernels_.size()));
            }
            const auto shape = span_of(source->shape());
            const auto arguments = span_of(source->arguments());
            kernels_.push_back(Kernel{.specialization = {.operation = strings_[source->operation()],
                                                         .shape = {shape.begin(), shape.end()},
                                                         .worker_count = source->worker_count(),
                                                         .role = strings_[source->role()],
                                                         .alignment = source->alignment()},
                                      .arguments = {arguments.begin(), arguments.end()}});
        }
        return {};
    }

    ImageResult<void> read_metadata() {
        // Maps are stored as one flat entry array plus each map's end offset. For example, ends
        // {2, 2, 5} over 5 entries give maps of 2, 0 and 3 entries.
        const auto entries = span_of(root_.metadata_entries());
        const auto ends = span_of(root_.metadata_ends());
        metadata_.reserve(ends.size());
        std::uint32_t first = 0;
        for (const std::uint32_t end : ends) {
            // A decreasing end would make a negative length, and an end past the entries would
            // read beyond them; both are rejected before the subspan.
            if (end < first || end > entries.size()) {
                return image_error(fmt::format("metadata map {} lies outside the {} entries",
                                               metadata_.size(), entries.size()));
            }
            Metadata::Entries metadata;
            metadata.reserve(end - first);
            for (const image::MetadataEntry& entry : entries.subspan(first, end - first)) {
                if (!has_string(entry.key()) || !has_string(entry.value())) {
                    return image_error(
                        fmt::format("metadata map {} names a missing string", metadata_.size()));
                }
                metadata.emplace_back(strings_[entry.key()], strings_[entry.value()]);
            }
            metadata_.emplace_back(std::move(metadata));
            first = end;
        }
        // Entries after the last end belong to no map, so they are rejected rather than dropped.
        if (first != entries.size()) {
            return image_error("metadata entries left over after the last map");
        }
        return {};
    }

    ImageResult<void> read_schedule(Schedule& schedule) {
        if (auto status = read_layouts(schedule); !status) {
            return status;
        }
        if (auto status = read_phases(schedule); !status) {
            return status;
        }
        if (auto status = read_allocations(schedule); !status) {
            return status;
        }
        for (const image::PeakSram& peak : span_of(root_.peak_sram())) {
            schedule.peak_sram[peak.tile()] = peak.bytes();
        }
        return read_tensor_names(schedule);
    }

    ImageResult<void> read_tensor_names(Schedule& schedule) const {
        const auto grids = span_of(root_.tensor_names());
        schedule.tensor_names.reserve(grids.size());
        for (const image::TensorNameGrid& grid : grids) {
            // Only the grid's first tensor index is checked. A grid with zero rows or columns
            // names no tensors and is rejected.
            if (!has_tensor(grid.first()) || !has_string(grid.name()) || grid.rows() == 0 ||
                grid.columns() == 0) {
                return image_error(
                    fmt::format("tensor name {} names a missing tensor or string, or no tensors",
                                schedule.tensor_names.size()));
            }
            schedule.tensor_names.push_back({.first = tensor(grid.first()),
                                             .rows = grid.rows(),
                                             .columns = grid.columns(),
                                             .name = strings_[grid.name()]});
        }
        return {};
    }

    ImageResult<device::PlanTensors> read_host(std::uint16_t tile_count) const {
        const image::HostInterface* source = root_.host();
        if (source == nullptr) {
            return device::PlanTensors{};
        }
        // Raw values above the last enumerator are rejected, so the casts below only produce
        // values the enum names.
        if (source->op() > static_cast<std::uint8_t>(device::PlanOperator::Attention)) {
            return image_error(fmt::format("unknown operator {}", source->op()));
        }
        if (source->gelu() > static_cast<std::uint8_t>(rowwise::GeluForm::Tanh)) {
            return image_error(fmt::format("unknown GeLU form {}", source->gelu()));
        }
        device::PlanTensors host{.op = static_cast<device::PlanOperator>(source->op()),
                                 .heads = source->heads(),
                                 .sequence = source->sequence(),
                                 .query_sequence = source->query_sequence(),
                                 .epsilon_bits = source->epsilon_bits(),
                                 .gelu = static_cast<rowwise::GeluForm>(source->gelu())};
        if (source->tensors() == nullptr) {
            return host;
        }
        for (const image::HostTensor* tensor : *source->tensors()) {
            auto read = read_host_tensor(*tensor, tile_count, host.tensors.size());
            if (!read) {
                return std::unexpected(read.error());
            }
            // A tensor is rejected when host.find already finds its name or its alias, or when its
            // alias equals its own name.
            if (host.find(read->name) != nullptr ||
                (!read->alias.empty() &&
                 (read->alias == read->name || host.find(read->alias) != nullptr))) {
                return image_error(fmt::format("host tensor \"{}\" is named twice", read->name));
            }
            host.tensors.push_back(std::move(*read));
        }
        return host;
    }

    static ImageResult<device::HostTensor> read_host_tensor(const image::HostTensor& source,
                                                            std::uint16_t tile_count,
                                                            std::size_t number) {
        // Role and element are checked against their last enumerators before the casts below.
        if (source.name() == nullptr ||
            static_cast<std::uint8_t>(source.role()) >
                static_cast<std::uint8_t>(device::TensorRole::Output) ||
            source.element() > static_cast<std::uint8_t>(ElementType::F32)) {
            return image_error(
                fmt::format("host tensor {} has no name, or an unknown role or element", number));
        }
        device::HostTensor tensor{.name = source.name()->str(),
                                  .role = static_cast<device::TensorRole>(source.role()),
                                  .rows = source.rows(),
                                  .columns = source.columns(),
                                  .element = static_cast<ElementType>(source.element()),
                                  .fp8_scale = source.fp8_scale(),
                                  .pieces = {}};
        // A run allocates the whole tensor, so its size is bounded by what its pieces, each
        // inside one tile's SRAM, can hold.
        std::uint64_t piece_elements = 0;
        for (const image::TensorPiece& piece : span_of(source.pieces())) {
            // A piece takes the larger of its rows and stored rows in SRAM, so that larger count
            // is checked and added up.
            const std::uint64_t elements =
                std::uint64_t{std::max(piece.rows(), piece.stored_rows())} * piece.columns();
            // Start plus length is computed in 64 bits, so it cannot wrap past the tensor's
            // extent. The SRAM bound divides the limit by the element size instead of multiplying,
            // so a huge element count cannot overflow the comparison.
            if (piece.tile() >= tile_count ||
                piece.arrangement() > static_cast<std::uint8_t>(Arrangement::Fp8Block) ||
                std::uint64_t{piece.row_start()} + piece.rows() > tensor.rows ||
                std::uint64_t{piece.column_start()} + piece.columns() > tensor.columns ||
                elements > VEXA21_DATA_LIMIT / element_bytes(tensor.element)) {
                return image_error(fmt::format(
                    "host tensor \"{}\" has a piece outside the tensor, the {} tiles or a tile's "
                    "SRAM, or in an unknown arrangement",
                    tensor.name, tile_count));
            }
            piece_elements += elements;
            tensor.pieces.push_back({.tile = piece.tile(),
                                     .address = piece.address(),
                                     .row_start = piece.row_start(),
                                     .rows = piece.rows(),
                                     .column_start = piece.column_start(),
                                     .columns = piece.columns(),
                                     .arrangement = static_cast<Arrangement>(piece.arrangement()),
                                     .stored_rows = piece.stored_rows()});
        }
        // The pieces must hold at least the whole tensor. A 4 x 8 tensor needs 32 elements, and
        // two 2 x 8 pieces give exactly 32.
        if (std::uint64_t{tensor.rows} * tensor.columns > piece_elements) {
            return image_error(
                fmt::format("host tensor \"{}\" of {} x {} elements is larger than its pieces hold",
                            tensor.name, tensor.rows, tensor.columns));
        }
        if (source.alias() != nullptr) {
            tensor.alias = source.alias()->str();
        }
        const std::span<const std::uint8_t> constant = span_of(source.constant());
        // A constant is optional. When present, it must be exactly rows x columns x element size
        // bytes; when absent, the tensor's constant stays empty.
        if (source.constant() != nullptr && constant.size() != constant_bytes(tensor)) {
            return image_error(fmt::format(
                "host tensor \"{}\" has a constant of {} bytes, not the {} its {} x {} elements "
                "take",
                tensor.name, source.constant()->size(), constant_bytes(tensor), tensor.rows,
                tensor.columns));
        }
        tensor.constant.assign(constant.begin(), constant.end());
        return tensor;
    }

    ImageResult<void> read_layouts(Schedule& schedule) const {
        if (root_.layouts() == nullptr) {
            return {};
        }
        schedule.layouts.reserve(root_.layouts()->size());
        for (const image::Layout* layout : *root_.layouts()) {
            const auto sharding = static_cast<std::uint8_t>(layout->sharding());
            // Only the tensor and the sharding are checked here; the layout's tile list is copied
            // as it is.
            if (!has_tensor(layout->tensor()) ||
                sharding > static_cast<std::uint8_t>(Sharding::Heads)) {
                return image_error(fmt::format("layout {} names a missing tensor or sharding {}",
                                               schedule.layouts.size(), sharding));
            }
            const auto tiles = span_of(layout->tiles());
            schedule.layouts.push_back(Layout{.tensor = tensor(layout->tensor()),
                                              .tiles = {tiles.begin(), tiles.end()},
                                              .sharding = static_cast<Sharding>(sharding),
                                              .alignment = layout->alignment()});
        }
        return {};
    }

    // Each phase takes its record count from flat arrays shared by all phases, through the
    // transfer, command and operand cursors. So the phases must be read in image order.
    ImageResult<void> read_phases(Schedule& schedule) {
        const auto phases = span_of(root_.phases());
        schedule.phases.reserve(phases.size());
        epochs_.reserve(phases.size());
        for (const image::Phase& source : phases) {
            const std::size_t p = schedule.phases.size();
            // Exactly one entry per phase: 0 for a compute phase, its epoch count for an exchange
            // phase. read_programs indexes epochs_ by phase.
            epochs_.push_back(0);
            if (source.kind() == image::PhaseKind::Exchange) {
                auto exchange = read_transfers(source.records());
                if (!exchange) {
                    return image_error(
                        fmt::format("exchange phase {}: {}", p, exchange.error().message));
                }
                epochs_.back() = source.epochs();
                total_epochs_ += source.epochs();
                schedule.phases.emplace_back(std::move(*exchange));
                continue;
            }
            if (source.kind() != image::PhaseKind::Compute) {
                return image_error(
                    fmt::format("phase {} has kind {}", p, static_cast<unsigned>(source.kind())));
            }
            auto compute = read_commands(source.records(), OpId{source.op()}, schedule.tile_count);
            if (!compute) {
                return image_error(fmt::format("compute phase {}: {}", p, compute.error().message));
            }
            schedule.phases.emplace_back(std::move(*compute));
        }
        // After the last phase, every flat array must be used up. Leftovers mean the phases'
        // counts disagree with the arrays.
        if (next_transfer_ != span_of(root_.transfer_sends()).size() ||
            next_command_ != span_of(root_.commands()).size() ||
            next_operand_ != command_operands_.size()) {
            return image_error("transfers, commands or operands left over after the last phase");
        }
        return {};
    }

    ImageResult<Phase::Exchange> read_transfers(std::uint32_t count) {
        const auto sends = span_of(root_.sends());
        const auto transfer_sends = span_of(root_.transfer_sends());
        const auto destinations = span_of(root_.transfer_destinations());
        // Destinations run parallel to transfer_sends. The count is compared against what remains,
        // and since next_transfer_ never passes the size, the subtraction cannot wrap.
        if (destinations.size() != transfer_sends.size() ||
            count > transfer_sends.size() - next_transfer_) {
            return image_error(fmt::format("{} transfers, more than the image has left", count));
        }
        Phase::Exchange exchange;
        exchange.transfers.reserve(count);
        for (std::size_t i = next_transfer_; i < next_transfer_ + count; ++i) {
            // Sends are shared records named by index. The source tile and bytes come from the
            // send; the destination is per transfer and is not checked against the tile count
            // here.
            if (transfer_sends[i] >= sends.size() ||
                !has_tensor(sends[transfer_sends[i]].tensor())) {
                return image_error(fmt::format("transfer {} names a missing send or tensor",
                                               exchange.transfers.size()));
            }
            const image::Send& send = sends[transfer_sends[i]];
            exchange.transfers.push_back(Transfer{.source_tile = send.source_tile(),
                                                  .destination_tile = destinations[i],
                                                  .tensor = tensor(send.tensor()),
                                                  .bytes = send.bytes()});
        }
        // The cursor only advances once the whole phase has been read.
        next_transfer_ += count;
        return exchange;
    }

    ImageResult<Phase::Compute> read_commands(std::uint32_t count, OpId op,
                                              std::uint16_t tile_count) {
        const auto commands = span_of(root_.commands());
        // next_command_ never passes the command count, so the remainder cannot wrap.
        if (count > commands.size() - next_command_) {
            return image_error(fmt::format("{} commands, more than the image has left", count));
        }
        Phase::Compute compute{.op = op};
        compute.commands.reserve(count);
        for (const image::Command& source : commands.subspan(next_command_, count)) {
            auto command = read_command(source, tile_count);
            if (!command) {
                return image_error(
                    fmt::format("command {} {}", compute.commands.size(), command.error().message));
            }
            compute.commands.push_back(std::move(*command));
        }
        next_command_ += count;
        return compute;
    }

    ImageResult<KernelCommand> read_command(const image::Command& source,
                                            std::uint16_t tile_count) {
        // Indices are checked before the tile and the operands.
        if (source.kernel() >= kernels_.size() || source.metadata() >= metadata_.size()) {
            return image_error("names a missing kernel or metadata map");
        }
        if (source.tile() >= tile_count) {
            return image_error(fmt::format("runs on tile {} of {}", source.tile(), tile_count));
        }
        // A command uses 1 + input_count operand slots, the output first and then the inputs,
        // taken from the shared cursor.
        if (1u + source.input_count() > command_operands_.size() - next_operand_) {
            return image_error("has more operands than the image has left");
        }
        const auto operands = command_operands_.subspan(next_operand_, 1u + source.input_count());
        // Every operand is checked before any is used, so the lookups below need no checks.
        for (const std::uint32_t operand : operands) {
            if (operand >= operands_.size() || !has_tensor(operands_[operand].tensor())) {
                return image_error("names a missing operand or tensor");
            }
        }
        const Kernel& kernel = kernels_[source.kernel()];
        // The kernel's specialization and arguments, read once, are copied into each command that
        // runs it.
        KernelCommand command{.tile = source.tile(),
                              .output = tensor(operands_[operands.front()].tensor()),
                              .arguments = kernel.arguments,
                              .specialization = kernel.specialization,
                              .metadata = metadata_[source.metadata()]};
        command.inputs.reserve(source.input_count());
        for (const std::uint32_t operand : operands.subspan(1)) {
            command.inputs.push_back(tensor(operands_[operand].tensor()));
        }
        // Commands are numbered in the order they are read, phase by phase. read_programs numbers
        // them in the same order, so lowered() finds each command's operands again through this
        // entry.
        first_operands_.push_back(static_cast<std::uint32_t>(next_operand_));
        next_operand_ += operands.size();
        return command;
    }

    ImageResult<void> read_allocations(Schedule& schedule) const {
        const auto shapes = span_of(root_.allocation_shapes());
        const auto placements = span_of(root_.placements());
        const auto allocation_placements = span_of(root_.allocation_placements());
        const auto tiles = span_of(root_.allocation_tiles());
        // Tiles run parallel to allocation_placements, one per allocation. Each placement names a
        // tensor and a shape, and both are shared between allocations.
        if (tiles.size() != allocation_placements.size()) {
            return image_error(fmt::format("{} allocation tiles for {} allocations", tiles.size(),
                                           allocation_placements.size()));
        }
        schedule.allocations.reserve(allocation_placements.size());
        for (std::size_t a = 0; a < allocation_placements.size(); ++a) {
            if (allocation_placements[a] >= placements.size()) {
                return image_error(fmt::format("allocation {} names a missing placement", a));
            }
            const image::Placement& placement = placements[allocation_placements[a]];
            if (!has_tensor(placement.tensor()) || placement.shape() >= shapes.size()) {
                return image_error(fmt::format("placement {} names a missing tensor or shape",
                                               allocation_placements[a]));
            }
            const image::AllocationShape& shape = shapes[placement.shape()];
            // A Home shape leaves the kind default-constructed. Only ExchangeStaging carries a
            // phase.
            AllocationKind kind;
            if (shape.kind() == image::AllocationKind::ExchangeStaging) {
                kind = AllocationKind::ExchangeStaging{shape.staging_phase()};
            } else if (shape.kind() != image::AllocationKind::Home) {
                return image_error(fmt::format("allocation shape {} has kind {}", placement.shape(),
                                               static_cast<unsigned>(shape.kind())));
            }
            schedule.allocations.push_back(Allocation{.tensor = tensor(placement.tensor()),
                                                      .tile = tiles[a],
                                                      .address = shape.address(),
                                                      .size = shape.size(),
                                                      .live_from = shape.live_from(),
                                                      .live_until = shape.live_until(),
                                                      .kind = kind});
        }
        return {};
    }

    ImageResult<void> read_rows() {
        // Rows are stored like metadata: flat words plus each row's end offset. Each row is copied
        // into its own shared vector, which every step that names it then shares.
        const auto words = span_of(root_.row_words());
        const auto ends = span_of(root_.row_ends());
        rows_.reserve(ends.size());
        std::uint32_t first = 0;
        for (const std::uint32_t end : ends) {
            if (end < first || end > words.size()) {
                return image_error(fmt::format("row {} lies outside the {} exchange words",
                                               rows_.size(), words.size()));
            }
            const auto row = words.subspan(first, end - first);
            rows_.push_back(
                std::make_shared<const std::vector<std::uint32_t>>(row.begin(), row.end()));
            first = end;
        }
        if (first != words.size()) {
            return image_error("exchange words left over after the last row");
        }
        return {};
    }

    ImageResult<std::vector<LoweredTileProgram>> read_programs(const Schedule& schedule) {
        const std::uint16_t tile_count = schedule.tile_count;
        const auto exchange_steps = span_of(root_.exchange_steps());
        // One row index per tile per epoch, so the count must equal tile_count x total_epochs_; 4
        // tiles over 3 epochs need 12. With no tiles, the steps must be empty, which also avoids
        // dividing by zero.
        if (tile_count == 0 ? !exchange_steps.empty()
                            : exchange_steps.size() % tile_count != 0 ||
                                  exchange_steps.size() / tile_count != total_epochs_) {
            return image_error(fmt::format("{} exchange steps for {} tiles of {} epochs each",
                                           exchange_steps.size(), tile_count, total_epochs_));
        }
        std::vector<LoweredTileProgram> programs = empty_programs(schedule);
        if (tile_count == 0) {
            return programs;
        }
        // Walks the steps in the order the loops below use: phase, then epoch, then tile.
        auto next_row = exchange_steps.begin();
        std::uint32_t command_number = 0;
        // Records the last compute phase each tile ran a command in. It starts at END_OF_PROGRAM
        // so that no phase matches at first.
        std::vector<std::uint64_t> last_compute_phase(tile_count, END_OF_PROGRAM);
        for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
            if (const Phase::Compute* compute = schedule.phases[p].compute()) {
                for (const KernelCommand& command : compute->commands) {
                    // command.tile was checked against the tile count in read_command. The running
                    // command number matches the numbering of first_operands_.
                    programs[command.tile].steps.emplace_back(LoweredTileStep::Compute{
                        lowered(p, compute->op, command, command_number++)});
                    last_compute_phase[command.tile] = p;
                }
                for (std::uint16_t t = 0; t < tile_count; ++t) {
                    // A tile with no command in this phase gets exactly one idle step for it.
                    if (last_compute_phase[t] != p) {
                        programs[t].steps.emplace_back(
                            LoweredTileStep::IdleCompute{.op = compute->op, .phase = p});
                    }
                }
                continue;
            }
            for (std::uint64_t epoch = 0; epoch < epochs_[p]; ++epoch) {
                for (std::uint16_t t = 0; t < tile_count; ++t, ++next_row) {
                    // Each row index is checked before use.
                    if (*next_row >= rows_.size()) {
                        return image_error(
                            fmt::format("tile {} epoch {} of phase {} names a missing exchange row",
                                        t, epoch, p));
                    }
                    programs[t].steps.emplace_back(LoweredTileStep::Exchange{
                        .phase = p, .epoch = epoch, .row = rows_[*next_row]});
                }
            }
        }
        return programs;
    }

    // The programs with room for their steps: every exchange epoch, every command of the tile,
    // and an idle step in each compute phase in which the tile runs none.
    std::vector<LoweredTileProgram> empty_programs(const Schedule& schedule) const {
        // Every tile starts with one step per exchange epoch. Each compute phase adds one step,
        // either its first command or the idle step, plus one for each further command. A tile
        // with 3 commands in a phase gets 3 steps, and a tile with none gets 1.
        std::vector<std::size_t> steps(schedule.tile_count, total_epochs_);
        std::vector<std::uint64_t> last_compute_phase(schedule.tile_count, END_OF_PROGRAM);
        for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
            const Phase::Compute* compute = schedule.phases[p].compute();
            if (compute == nullptr) {
                continue;
            }
            for (std::size_t& count : steps) {
                ++count;
            }
            for (const KernelCommand& command : compute->commands) {
                steps[command.tile] += last_compute_phase[command.tile] == p ? 1 : 0;
                last_compute_phase[command.tile] = p;
            }
        }
        std::vector<LoweredTileProgram> programs(schedule.tile_count);
        for (std::uint16_t t = 0; t < schedule.tile_count; ++t) {
            programs[t].tile = t;
            programs[t].steps.reserve(steps[t]);
        }
        return programs;
    }

    // Rebuilds a command's operand addresses from the image by the command's number. The indices
    // were checked when the command was read.
    std::shared_ptr<const LoweredComputeCommand> lowered(std::uint64_t phase, OpId op,
                                                         const KernelCommand& command,
                                                         std::uint32_t number) const {
        const auto operands =
            command_operands_.subspan(first_operands_[number], 1 + command.inputs.size());
        std::vector<std::uint32_t> input_addresses;
        input_addresses.reserve(command.inputs.size());
        for (const std::uint32_t operand : operands.subspan(1)) {
            input_addresses.push_back(operands_[operand].address());
        }
        return std::make_shared<const LoweredComputeCommand>(
            LoweredComputeCommand{.op = op,
                                  .phase = phase,
                                  .output = command.output,
                                  .inputs = command.inputs,
                                  .output_address = operands_[operands.front()].address(),
                                  .input_addresses = std::move(input_addresses),
                                  .arguments = command.arguments,
                                  .specialization = command.specialization,
                                  .metadata = command.metadata});
    }

    const image::Image& root_;
    // Owned copies, so kernels, metadata and tensor names keep their text after the buffer is
    // gone.
    std::vector<std::string> strings_;
    std::span<const std::uint64_t> tensors_;
    std::span<const image::Operand> operands_;
    std::span<const std::uint32_t> command_operands_;
    std::vector<Kernel> kernels_;
    // One map per metadata index, copied into each command that names it.
    std::vector<Metadata> metadata_;

    // By phase: the steps every program takes in it (0 for compute phases), and their sum.
    std::vector<std::uint32_t> epochs_;
    std::uint64_t total_epochs_ = 0;
    // Cursors into the flat transfer, command and operand arrays. They only move forward as the
    // phases are read in order.
    std::size_t next_transfer_ = 0;
    std::size_t next_command_ = 0;
    std::size_t next_operand_ = 0;
    // Where each command's operands start in `command_operands`, by its number in the image.
    std::vector<std::uint32_t> first_operands_;

    // Shared row vectors; exchange steps point at these same vectors instead of copying them.
    std::vector<SharedWords> rows_;
};

}  // namespace

ImageResult<ProgramImage> decode_program_image(const image::Image& root,
                                               ProgramImageHeader header) {
    // A fresh reader for each call, because its cursors and tables hold state for one image only.
    return ImageReader(root).read(std::move(header));
}

}  // namespace vexa::tools
