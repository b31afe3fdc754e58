#include "vexa/tools/program_image.hpp"

#include <fmt/format.h>
#include <program_image_generated.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "support/errors.hpp"
#include "vexa/version.hpp"

namespace vexa::tools {

std::string to_string(const ImageError& error) {
    return "program image: " + error.message;
}

std::ostream& operator<<(std::ostream& os, const ImageError& error) {
    return os << to_string(error);
}

namespace {

namespace fb = flatbuffers;

std::unexpected<ImageError> image_error(std::string message) {
    return std::unexpected(ImageError{std::move(message)});
}

// ---------------------------------------------------------------------------------------------
// Writing

// Every distinct string once, numbered in first-use order.
class StringTable {
  public:
    std::uint32_t intern(const std::string& text) {
        const auto [it, inserted] =
            index_.try_emplace(text, static_cast<std::uint32_t>(texts_.size()));
        if (inserted) {
            texts_.push_back(&it->first);
        }
        return it->second;
    }

    fb::Offset<fb::Vector<fb::Offset<fb::String>>> build(fb::FlatBufferBuilder& builder) const {
        std::vector<fb::Offset<fb::String>> offsets;
        offsets.reserve(texts_.size());
        for (const std::string* text : texts_) {
            offsets.push_back(builder.CreateString(*text));
        }
        return builder.CreateVector(offsets);
    }

  private:
    std::unordered_map<std::string, std::uint32_t> index_;
    std::vector<const std::string*> texts_;
};

// Every distinct word array once, numbered in first-use order. Rows are found by content in an
// open-addressing table of row numbers, so a million rows cost no allocation each.
class RowTable {
  public:
    void reserve(std::size_t rows, std::size_t words) {
        spans_.reserve(rows);
        words_.reserve(words);
        rehash(std::bit_ceil(std::max<std::size_t>(MIN_SLOTS, rows * 2)));
    }

    std::uint32_t intern(std::span<const std::uint32_t> words) {
        if ((spans_.size() + 1) * 2 > slots_.size()) {
            rehash(std::max(MIN_SLOTS, slots_.size() * 2));
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash(words) & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t index = slots_[slot];
            if (index == EMPTY) {
                slots_[slot] = static_cast<std::uint32_t>(spans_.size());
                spans_.emplace_back(static_cast<std::uint32_t>(words_.size()),
                                    static_cast<std::uint32_t>(words.size()));
                words_.insert(words_.end(), words.begin(), words.end());
                return slots_[slot];
            }
            if (std::ranges::equal(row(index), words)) {
                return index;
            }
        }
    }

    std::size_t word_count() const { return words_.size(); }
    const std::vector<std::uint32_t>& words() const { return words_; }
    const std::vector<image::RowSpan>& spans() const { return spans_; }

  private:
    static constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t MIN_SLOTS = 64;

    static std::size_t hash(std::span<const std::uint32_t> words) {
        std::uint64_t h = words.size();
        for (const std::uint32_t word : words) {
            h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
            h ^= h >> 29;
        }
        return static_cast<std::size_t>(h);
    }

    std::span<const std::uint32_t> row(std::uint32_t index) const {
        const image::RowSpan& span = spans_[index];
        return std::span(words_).subspan(span.first(), span.count());
    }

    void rehash(std::size_t slot_count) {
        slots_.assign(slot_count, EMPTY);
        const std::size_t mask = slot_count - 1;
        for (std::uint32_t index = 0; index < spans_.size(); ++index) {
            std::size_t slot = hash(row(index)) & mask;
            while (slots_[slot] != EMPTY) {
                slot = (slot + 1) & mask;
            }
            slots_[slot] = index;
        }
    }

    std::vector<std::uint32_t> slots_;
    std::vector<std::uint32_t> words_;
    std::vector<image::RowSpan> spans_;
};

// A schedule command with its place: the compute phase it belongs to and its number in the image.
struct NumberedCommand {
    std::uint64_t phase = 0;
    const Phase::Compute* compute = nullptr;
    const KernelCommand* command = nullptr;
    std::uint32_t number = 0;
};

// The schedule's commands of every tile, in phase and command order: the order in which the
// tile's program runs them.
std::vector<std::vector<NumberedCommand>> commands_by_tile(const Schedule& schedule) {
    std::vector<std::vector<NumberedCommand>> by_tile(schedule.tile_count);
    std::uint32_t number = 0;
    for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
        const Phase::Compute* compute = schedule.phases[p].compute();
        if (compute == nullptr) {
            continue;
        }
        for (const KernelCommand& command : compute->commands) {
            if (command.tile < by_tile.size()) {
                by_tile[command.tile].push_back({p, compute, &command, number});
            }
            ++number;
        }
    }
    return by_tile;
}

bool lowered_from(const LoweredComputeCommand& lowered, const NumberedCommand& source) {
    const KernelCommand& command = *source.command;
    return lowered.phase == source.phase && lowered.op == source.compute->op &&
           lowered.output == command.output && lowered.inputs == command.inputs &&
           lowered.input_addresses.size() == command.inputs.size() &&
           lowered.arguments == command.arguments &&
           lowered.specialization == command.specialization && lowered.metadata == command.metadata;
}

class ImageWriter {
  public:
    explicit ImageWriter(const Schedule& schedule) : schedule_(schedule) {}

    ImageResult<std::vector<std::uint8_t>> write(std::span<const LoweredTileProgram> programs) {
        if (programs.size() != schedule_.tile_count) {
            return image_error(fmt::format("{} programs for a schedule of {} tiles",
                                           programs.size(), schedule_.tile_count));
        }
        const std::uint64_t estimate = estimated_bytes(programs);
        if (estimate >= FLATBUFFERS_MAX_BUFFER_SIZE) {
            return image_error("the image would pass the format's 2 GiB limit");
        }
        // One buffer of about the final size: growing it would copy everything written so far.
        // The builder writes from the end of its buffer, so pages of an overestimate that are
        // never written cost nothing.
        builder_ = fb::FlatBufferBuilder(static_cast<std::size_t>(estimate) + (1 << 16));
        VEXA_TRY_ASSIGN(const auto phases, build_phases());
        VEXA_TRY_ASSIGN(auto program_offsets, build_programs(programs));
        if (rows_.word_count() > std::numeric_limits<std::uint32_t>::max()) {
            return image_error("more exchange words than the format can index");
        }
        const auto header = image::CreateHeader(
            builder_, PROGRAM_IMAGE_FORMAT_VERSION,
            builder_.CreateString(PROGRAM_IMAGE_ARCHITECTURE.data(),
                                  PROGRAM_IMAGE_ARCHITECTURE.size()),
            builder_.CreateString(PROGRAM_IMAGE_BOARD.data(), PROGRAM_IMAGE_BOARD.size()),
            schedule_.tile_count,
            builder_.CreateString(VERSION_STRING.data(), VERSION_STRING.size()));
        const auto strings = strings_.build(builder_);
        const auto layouts = build_layouts();
        const auto allocations = build_allocations();
        const auto peak_sram = build_peak_sram();
        const auto row_words = builder_.CreateVector(rows_.words());
        const auto rows = builder_.CreateVectorOfStructs(rows_.spans());
        const auto input_addresses = builder_.CreateVector(input_addresses_);
        const auto root =
            image::CreateImage(builder_, header, strings, layouts, phases, allocations, peak_sram,
                               row_words, rows, program_offsets, input_addresses);
        builder_.Finish(root, PROGRAM_IMAGE_MAGIC.data());
        if (builder_.GetSize() > FLATBUFFERS_MAX_BUFFER_SIZE) {
            return image_error("the image would pass the format's 2 GiB limit");
        }
        const std::uint8_t* data = builder_.GetBufferPointer();
        return std::vector<std::uint8_t>(data, data + builder_.GetSize());
    }

  private:
    // About the bytes of the image: its fixed-size records exactly, and a generous share for
    // every kernel command and every exchange word (before rows are shared). Sizes the row table
    // on the way.
    std::uint64_t estimated_bytes(std::span<const LoweredTileProgram> programs) {
        constexpr std::uint64_t COMMAND_BYTES = 160;
        std::uint64_t bytes = schedule_.allocations.size() * sizeof(image::Allocation);
        std::uint64_t words = 0;
        std::uint64_t exchange_steps = 0;
        for (const LoweredTileProgram& program : programs) {
            bytes += program.steps.size() * sizeof(image::Step);
            for (const LoweredTileStep& step : program.steps) {
                const auto* exchange = step.exchange();
                if (exchange != nullptr && exchange->row) {
                    words += exchange->row->size();
                    ++exchange_steps;
                }
            }
        }
        for (const Phase& phase : schedule_.phases) {
            if (const Phase::Exchange* exchange = phase.exchange()) {
                bytes += exchange->transfers.size() * sizeof(image::Transfer);
            } else {
                for (const KernelCommand& command : phase.compute()->commands) {
                    bytes += COMMAND_BYTES + command.inputs.size() * 12;
                }
            }
        }
        rows_.reserve(exchange_steps, words);
        return bytes + words * sizeof(std::uint32_t);
    }

    // Empty vectors are left out of a command; the reader takes an absent vector as empty.
    template <typename T>
    fb::Offset<fb::Vector<T>> vector_or_none(const std::vector<T>& values) {
        return values.empty() ? 0 : builder_.CreateVector(values);
    }

    fb::Offset<image::KernelCommand> build_command(const KernelCommand& command) {
        std::vector<image::MetadataEntry> metadata;
        metadata.reserve(command.metadata.size());
        for (const auto& [key, value] : command.metadata) {
            metadata.emplace_back(strings_.intern(std::string(key)),
                                  strings_.intern(std::string(value)));
        }
        inputs_.clear();
        for (const TensorId input : command.inputs) {
            inputs_.push_back(input.value);
        }
        const SpecializationKey& key = command.specialization;
        return image::CreateKernelCommand(
            builder_, command.tile, command.output.value, vector_or_none(inputs_),
            vector_or_none(command.arguments), strings_.intern(key.operation),
            vector_or_none(key.shape), key.worker_count, strings_.intern(key.role), key.alignment,
            metadata.empty() ? 0 : builder_.CreateVectorOfStructs(metadata));
    }

    ImageResult<fb::Offset<fb::Vector<fb::Offset<image::Phase>>>> build_phases() {
        std::vector<fb::Offset<image::Phase>> phases;
        phases.reserve(schedule_.phases.size());
        std::vector<fb::Offset<image::KernelCommand>> commands;
        std::vector<image::Transfer> transfers;
        for (const Phase& phase : schedule_.phases) {
            if (const Phase::Exchange* exchange = phase.exchange()) {
                transfers.clear();
                for (const Transfer& t : exchange->transfers) {
                    transfers.emplace_back(t.tensor.value, t.bytes, t.source_tile,
                                           t.destination_tile);
                }
                phases.push_back(image::CreatePhase(builder_, image::PhaseKind::Exchange, 0, 0,
                                                    builder_.CreateVectorOfStructs(transfers)));
                continue;
            }
            const Phase::Compute& compute = *phase.compute();
            commands.clear();
            for (const KernelCommand& command : compute.commands) {
                commands.push_back(build_command(command));
            }
            command_count_ += commands.size();
            phases.push_back(image::CreatePhase(builder_, image::PhaseKind::Compute,
                                                compute.op.value, builder_.CreateVector(commands)));
        }
        if (command_count_ > std::numeric_limits<std::uint32_t>::max()) {
            return image_error("more kernel commands than the format can index");
        }
        return builder_.CreateVector(phases);
    }

    fb::Offset<fb::Vector<fb::Offset<image::Layout>>> build_layouts() {
        std::vector<fb::Offset<image::Layout>> layouts;
        layouts.reserve(schedule_.layouts.size());
        for (const Layout& layout : schedule_.layouts) {
            layouts.push_back(image::CreateLayout(
                builder_, layout.tensor.value, builder_.CreateVector(layout.tiles),
                static_cast<image::Sharding>(layout.sharding), layout.alignment));
        }
        return builder_.CreateVector(layouts);
    }

    fb::Offset<fb::Vector<const image::Allocation*>> build_allocations() {
        std::vector<image::Allocation> allocations;
        allocations.reserve(schedule_.allocations.size());
        for (const Allocation& a : schedule_.allocations) {
            const std::optional<std::uint64_t> staging = a.kind.staging_phase();
            allocations.emplace_back(
                a.tensor.value, a.live_from, a.live_until, staging.value_or(0), a.address, a.size,
                a.tile,
                staging ? image::AllocationKind::ExchangeStaging : image::AllocationKind::Home);
        }
        return builder_.CreateVectorOfStructs(allocations);
    }

    fb::Offset<fb::Vector<const image::PeakSram*>> build_peak_sram() {
        std::vector<image::PeakSram> peaks;
        peaks.reserve(schedule_.peak_sram.size());
        for (const auto& [tile, bytes] : schedule_.peak_sram) {
            peaks.emplace_back(tile, bytes);
        }
        return builder_.CreateVectorOfStructs(peaks);
    }

    ImageResult<fb::Offset<fb::Vector<fb::Offset<image::Program>>>> build_programs(
        std::span<const LoweredTileProgram> programs) {
        const std::vector<std::vector<NumberedCommand>> by_tile = commands_by_tile(schedule_);
        std::size_t placed = 0;
        for (const auto& commands : by_tile) {
            placed += commands.size();
        }
        if (placed != command_count_) {
            return image_error("the schedule has kernel commands beyond its tile count");
        }
        std::vector<fb::Offset<image::Program>> offsets;
        offsets.reserve(programs.size());
        std::vector<image::Step> steps;
        for (std::size_t t = 0; t < programs.size(); ++t) {
            const LoweredTileProgram& program = programs[t];
            if (program.tile != t) {
                return image_error(fmt::format("program {} is of tile {}", t, program.tile));
            }
            steps.clear();
            steps.reserve(program.steps.size());
            VEXA_TRY(build_steps(program, by_tile[t], steps));
            offsets.push_back(image::CreateProgram(builder_, program.tile,
                                                   builder_.CreateVectorOfStructs(steps)));
        }
        return builder_.CreateVector(offsets);
    }

    ImageResult<void> build_steps(const LoweredTileProgram& program,
                                  std::span<const NumberedCommand> commands,
                                  std::vector<image::Step>& steps) {
        std::size_t next_command = 0;
        for (std::size_t s = 0; s < program.steps.size(); ++s) {
            const LoweredTileStep& step = program.steps[s];
            if (const auto* exchange = step.exchange()) {
                if (!exchange->row) {
                    return image_error(
                        fmt::format("tile {} step {} has no exchange words", program.tile, s));
                }
                steps.emplace_back(exchange->phase, exchange->epoch, rows_.intern(*exchange->row),
                                   image::StepKind::Exchange);
                continue;
            }
            if (const auto* idle = step.idle_compute()) {
                steps.emplace_back(idle->phase, idle->op.value, 0, image::StepKind::IdleCompute);
                continue;
            }
            const LoweredComputeCommand* lowered = step.compute()->command.get();
            if (lowered == nullptr || next_command == commands.size() ||
                !lowered_from(*lowered, commands[next_command])) {
                return image_error(fmt::format(
                    "tile {} step {} is not the next command of the tile in the schedule",
                    program.tile, s));
            }
            steps.emplace_back(lowered->phase, lowered->output_address,
                               commands[next_command].number, image::StepKind::Compute);
            input_addresses_.insert(input_addresses_.end(), lowered->input_addresses.begin(),
                                    lowered->input_addresses.end());
            ++next_command;
        }
        if (next_command != commands.size()) {
            return image_error(fmt::format("tile {} runs {} of its {} commands in the schedule",
                                           program.tile, next_command, commands.size()));
        }
        return {};
    }

    const Schedule& schedule_;
    fb::FlatBufferBuilder builder_;
    StringTable strings_;
    RowTable rows_;
    std::size_t command_count_ = 0;
    std::vector<std::uint32_t> input_addresses_;
    std::vector<std::uint64_t> inputs_;
};

// ---------------------------------------------------------------------------------------------
// Reading

std::string printable_magic(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes.subspan(4, 4)) {
        text += (byte >= 0x20 && byte < 0x7f) ? fmt::format("{}", static_cast<char>(byte))
                                              : fmt::format("\\x{:02x}", byte);
    }
    return text;
}

template <typename T>
std::span<const T> span_of(const fb::Vector<T>* vector) {
    if (vector == nullptr || vector->size() == 0) {
        return {};
    }
    return {vector->data(), vector->size()};
}

template <typename S>
std::span<const S> span_of(const fb::Vector<const S*>* vector) {
    if (vector == nullptr || vector->size() == 0) {
        return {};
    }
    return {reinterpret_cast<const S*>(vector->Data()), vector->size()};
}

// The buffer check verifies the alignment of scalars and of 4-byte vector elements only, so a
// corrupted offset could still place a vector of 8-byte elements off its alignment. (Empty vectors
// are written without padding and are never read.)
template <typename T>
bool aligned(const fb::Vector<T>* vector) {
    using Element = std::remove_cvref_t<std::remove_pointer_t<T>>;
    return vector == nullptr || vector->size() == 0 ||
           reinterpret_cast<std::uintptr_t>(vector->Data()) % alignof(Element) == 0;
}

bool elements_aligned(const image::Image& root) {
    if (!aligned(root.allocations()) || !aligned(root.peak_sram()) || !aligned(root.rows())) {
        return false;
    }
    if (root.phases() != nullptr) {
        for (const image::Phase* phase : *root.phases()) {
            if (!aligned(phase->transfers())) {
                return false;
            }
            if (phase->commands() == nullptr) {
                continue;
            }
            for (const image::KernelCommand* command : *phase->commands()) {
                if (!aligned(command->inputs()) || !aligned(command->shape()) ||
                    !aligned(command->metadata())) {
                    return false;
                }
            }
        }
    }
    if (root.programs() != nullptr) {
        for (const image::Program* program : *root.programs()) {
            if (!aligned(program->steps())) {
                return false;
            }
        }
    }
    return true;
}

// Reads the verified buffer into records, checking every index against what it refers to.
class ImageReader {
  public:
    explicit ImageReader(const image::Image& root) : root_(root) {}

    ImageResult<ProgramImage> read() {
        ProgramImage result;
        VEXA_TRY_ASSIGN(result.header, read_header());
        result.schedule.tile_count = result.header.tile_count;
        read_strings();
        VEXA_TRY(read_schedule(result.schedule));
        VEXA_TRY(read_rows());
        VEXA_TRY_ASSIGN(result.programs, read_programs(result.schedule));
        return result;
    }

  private:
    ImageResult<ProgramImageHeader> read_header() const {
        const image::Header* header = root_.header();
        if (header == nullptr || header->architecture() == nullptr || header->board() == nullptr ||
            header->producer_version() == nullptr) {
            return image_error("the header is missing or incomplete");
        }
        ProgramImageHeader result{.format_version = header->format_version(),
                                  .architecture = header->architecture()->str(),
                                  .board = header->board()->str(),
                                  .tile_count = header->tile_count(),
                                  .producer_version = header->producer_version()->str()};
        if (result.format_version > PROGRAM_IMAGE_FORMAT_VERSION) {
            return image_error(fmt::format(
                "format version {} is newer than version {}, the newest this reader knows",
                result.format_version, PROGRAM_IMAGE_FORMAT_VERSION));
        }
        if (result.architecture != PROGRAM_IMAGE_ARCHITECTURE ||
            result.board != PROGRAM_IMAGE_BOARD) {
            return image_error(fmt::format("made for {} on {}, not {} on {}", result.architecture,
                                           result.board, PROGRAM_IMAGE_ARCHITECTURE,
                                           PROGRAM_IMAGE_BOARD));
        }
        return result;
    }

    void read_strings() {
        if (root_.strings() == nullptr) {
            return;
        }
        strings_.reserve(root_.strings()->size());
        for (const fb::String* text : *root_.strings()) {
            strings_.push_back(text->str());
        }
    }

    ImageResult<std::string> string_at(std::uint32_t index) const {
        if (index >= strings_.size()) {
            return image_error(fmt::format("string {} of {}", index, strings_.size()));
        }
        return strings_[index];
    }

    ImageResult<void> read_schedule(Schedule& schedule) {
        VEXA_TRY(read_layouts(schedule));
        VEXA_TRY(read_phases(schedule));
        VEXA_TRY(read_allocations(schedule));
        for (const image::PeakSram& peak : span_of(root_.peak_sram())) {
            schedule.peak_sram[peak.tile()] = peak.bytes();
        }
        return {};
    }

    ImageResult<void> read_layouts(Schedule& schedule) const {
        if (root_.layouts() == nullptr) {
            return {};
        }
        for (const image::Layout* layout : *root_.layouts()) {
            const auto sharding = static_cast<std::uint8_t>(layout->sharding());
            if (sharding > static_cast<std::uint8_t>(Sharding::Heads)) {
                return image_error(
                    fmt::format("layout of tensor {} has sharding {}", layout->tensor(), sharding));
            }
            const auto tiles = span_of(layout->tiles());
            schedule.layouts.push_back(Layout{.tensor = TensorId{layout->tensor()},
                                              .tiles = {tiles.begin(), tiles.end()},
                                              .sharding = static_cast<Sharding>(sharding),
                                              .alignment = layout->alignment()});
        }
        return {};
    }

    ImageResult<KernelCommand> read_command(const image::KernelCommand& source) const {
        KernelCommand command{.tile = source.tile(), .output = TensorId{source.output()}};
        for (const std::uint64_t input : span_of(source.inputs())) {
            command.inputs.push_back(TensorId{input});
        }
        const auto arguments = span_of(source.arguments());
        command.arguments.assign(arguments.begin(), arguments.end());
        auto operation = string_at(source.operation());
        auto role = string_at(source.role());
        if (!operation || !role) {
            return image_error("a kernel command names a missing string");
        }
        const auto shape = span_of(source.shape());
        command.specialization = SpecializationKey{.operation = std::move(*operation),
                                                   .shape = {shape.begin(), shape.end()},
                                                   .worker_count = source.worker_count(),
                                                   .role = std::move(*role),
                                                   .alignment = source.alignment()};
        for (const image::MetadataEntry& entry : span_of(source.metadata())) {
            auto key = string_at(entry.key());
            auto value = string_at(entry.value());
            if (!key || !value) {
                return image_error("kernel metadata names a missing string");
            }
            command.metadata.insert_or_assign(std::move(*key), std::move(*value));
        }
        return command;
    }

    ImageResult<void> read_phases(Schedule& schedule) {
        if (root_.phases() == nullptr) {
            return {};
        }
        schedule.phases.reserve(root_.phases()->size());
        for (const image::Phase* source : *root_.phases()) {
            const std::uint64_t index = schedule.phases.size();
            if (source->kind() == image::PhaseKind::Exchange) {
                Phase::Exchange exchange;
                for (const image::Transfer& t : span_of(source->transfers())) {
                    exchange.transfers.push_back(Transfer{.source_tile = t.source_tile(),
                                                          .destination_tile = t.destination_tile(),
                                                          .tensor = TensorId{t.tensor()},
                                                          .bytes = t.bytes()});
                }
                schedule.phases.emplace_back(std::move(exchange));
                continue;
            }
            if (source->kind() != image::PhaseKind::Compute) {
                return image_error(fmt::format("phase {} has kind {}", index,
                                               static_cast<unsigned>(source->kind())));
            }
            Phase::Compute compute{.op = OpId{source->op()}};
            if (source->commands() != nullptr) {
                for (const image::KernelCommand* command : *source->commands()) {
                    auto read = read_command(*command);
                    if (!read) {
                        return image_error(
                            fmt::format("phase {}: {}", index, read.error().message));
                    }
                    command_phases_.push_back(index);
                    compute.commands.push_back(std::move(*read));
                }
            }
            schedule.phases.emplace_back(std::move(compute));
        }
        return {};
    }

    ImageResult<void> read_allocations(Schedule& schedule) const {
        const auto allocations = span_of(root_.allocations());
        schedule.allocations.reserve(allocations.size());
        for (const image::Allocation& a : allocations) {
            AllocationKind kind;
            if (a.kind() == image::AllocationKind::ExchangeStaging) {
                kind = AllocationKind::ExchangeStaging{a.staging_phase()};
            } else if (a.kind() != image::AllocationKind::Home) {
                return image_error(fmt::format("allocation of tensor {} has kind {}", a.tensor(),
                                               static_cast<unsigned>(a.kind())));
            }
            schedule.allocations.push_back(Allocation{.tensor = TensorId{a.tensor()},
                                                      .tile = a.tile(),
                                                      .address = a.address(),
                                                      .size = a.size(),
                                                      .live_from = a.live_from(),
                                                      .live_until = a.live_until(),
                                                      .kind = kind});
        }
        return {};
    }

    ImageResult<void> read_rows() {
        const auto words = span_of(root_.row_words());
        const auto spans = span_of(root_.rows());
        rows_.reserve(spans.size());
        for (const image::RowSpan& span : spans) {
            if (span.first() > words.size() || span.count() > words.size() - span.first()) {
                return image_error(fmt::format("row {} lies outside the {} exchange words",
                                               rows_.size(), words.size()));
            }
            const auto row = words.subspan(span.first(), span.count());
            rows_.push_back(
                std::make_shared<const std::vector<std::uint32_t>>(row.begin(), row.end()));
        }
        return {};
    }

    ImageResult<std::vector<LoweredTileProgram>> read_programs(const Schedule& schedule) {
        const auto programs = root_.programs();
        const std::size_t count = programs == nullptr ? 0 : programs->size();
        if (count != schedule.tile_count) {
            return image_error(
                fmt::format("{} programs for a schedule of {} tiles", count, schedule.tile_count));
        }
        // The commands of all compute phases, by their number in the image.
        std::vector<const KernelCommand*> commands;
        commands.reserve(command_phases_.size());
        for (const Phase& phase : schedule.phases) {
            if (const Phase::Compute* compute = phase.compute()) {
                for (const KernelCommand& command : compute->commands) {
                    commands.push_back(&command);
                }
            }
        }
        used_commands_.assign(commands.size(), false);
        std::vector<LoweredTileProgram> result;
        result.reserve(count);
        for (std::size_t t = 0; t < count; ++t) {
            const image::Program& source = *programs->Get(static_cast<fb::uoffset_t>(t));
            if (source.tile() != t) {
                return image_error(fmt::format("program {} is of tile {}", t, source.tile()));
            }
            VEXA_TRY_ASSIGN(auto program, read_program(source, schedule, commands));
            result.push_back(std::move(program));
        }
        if (next_input_address_ != span_of(root_.input_addresses()).size()) {
            return image_error("input addresses left over after the last compute step");
        }
        for (std::size_t c = 0; c < used_commands_.size(); ++c) {
            if (!used_commands_[c]) {
                return image_error(fmt::format("kernel command {} is run by no tile", c));
            }
        }
        return result;
    }

    ImageResult<LoweredTileProgram> read_program(const image::Program& source,
                                                 const Schedule& schedule,
                                                 std::span<const KernelCommand* const> commands) {
        LoweredTileProgram program{.tile = source.tile()};
        const auto steps = span_of(source.steps());
        program.steps.reserve(steps.size());
        for (std::size_t s = 0; s < steps.size(); ++s) {
            const image::Step& step = steps[s];
            switch (step.kind()) {
                case image::StepKind::Exchange:
                    if (step.index() >= rows_.size()) {
                        return step_error(program.tile, s, "names a missing exchange row");
                    }
                    program.steps.emplace_back(LoweredTileStep::Exchange{
                        .phase = step.phase(), .epoch = step.value(), .row = rows_[step.index()]});
                    continue;
                case image::StepKind::IdleCompute:
                    program.steps.emplace_back(LoweredTileStep::IdleCompute{
                        .op = OpId{step.value()}, .phase = step.phase()});
                    continue;
                case image::StepKind::Compute: {
                    VEXA_TRY_ASSIGN(auto command,
                                    read_compute_step(program.tile, s, step, schedule, commands));
                    program.steps.emplace_back(LoweredTileStep::Compute{std::move(command)});
                    continue;
                }
            }
            return step_error(program.tile, s,
                              fmt::format("has kind {}", static_cast<unsigned>(step.kind())));
        }
        return program;
    }

    ImageResult<std::shared_ptr<const LoweredComputeCommand>> read_compute_step(
        std::uint16_t tile, std::size_t s, const image::Step& step, const Schedule& schedule,
        std::span<const KernelCommand* const> commands) {
        const std::uint32_t number = step.index();
        if (number >= commands.size() || used_commands_[number]) {
            return step_error(tile, s, "names a missing or already run kernel command");
        }
        const KernelCommand& command = *commands[number];
        const std::uint64_t phase = command_phases_[number];
        if (command.tile != tile || step.phase() != phase) {
            return step_error(tile, s, "runs a command of another tile or phase");
        }
        const auto addresses = span_of(root_.input_addresses());
        if (command.inputs.size() > addresses.size() - next_input_address_) {
            return step_error(tile, s, "runs out of input addresses");
        }
        used_commands_[number] = true;
        const auto inputs = addresses.subspan(next_input_address_, command.inputs.size());
        next_input_address_ += inputs.size();
        if (step.value() > std::numeric_limits<std::uint32_t>::max()) {
            return step_error(tile, s, "has an output address beyond 32 bits");
        }
        return std::make_shared<const LoweredComputeCommand>(
            LoweredComputeCommand{.op = schedule.phases[phase].compute()->op,
                                  .phase = phase,
                                  .output = command.output,
                                  .inputs = command.inputs,
                                  .output_address = static_cast<std::uint32_t>(step.value()),
                                  .input_addresses = {inputs.begin(), inputs.end()},
                                  .arguments = command.arguments,
                                  .specialization = command.specialization,
                                  .metadata = command.metadata});
    }

    static std::unexpected<ImageError> step_error(std::uint16_t tile, std::size_t step,
                                                  std::string_view what) {
        return image_error(fmt::format("tile {} step {} {}", tile, step, what));
    }

    const image::Image& root_;
    std::vector<std::string> strings_;
    std::vector<SharedWords> rows_;
    // The compute phase of every kernel command, by its number in the image.
    std::vector<std::uint64_t> command_phases_;
    std::vector<bool> used_commands_;
    std::size_t next_input_address_ = 0;
};

// FlatBuffers reads scalars in place, so the buffer must be aligned for its widest one.
constexpr std::size_t IMAGE_ALIGNMENT = alignof(std::uint64_t);

}  // namespace

ImageResult<std::vector<std::uint8_t>> write_program_image(
    const Schedule& schedule, std::span<const LoweredTileProgram> programs) {
    return ImageWriter(schedule).write(programs);
}

ImageResult<ProgramImage> read_program_image(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) {
        return image_error(fmt::format("{} bytes are too few for a program image", bytes.size()));
    }
    if (!fb::BufferHasIdentifier(bytes.data(), PROGRAM_IMAGE_MAGIC.data())) {
        return image_error(fmt::format("not a program image (magic \"{}\", expected \"{}\")",
                                       printable_magic(bytes), PROGRAM_IMAGE_MAGIC));
    }
    if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        return image_error("larger than the format's 2 GiB limit");
    }
    std::vector<std::uint64_t> aligned_copy;
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % IMAGE_ALIGNMENT != 0) {
        aligned_copy.resize((bytes.size() + IMAGE_ALIGNMENT - 1) / IMAGE_ALIGNMENT);
        std::memcpy(aligned_copy.data(), bytes.data(), bytes.size());
        bytes = {reinterpret_cast<const std::uint8_t*>(aligned_copy.data()), bytes.size()};
    }
    fb::Verifier::Options options;
    // Large images hold millions of tables; the buffer size bounds the work anyway.
    options.max_tables = std::numeric_limits<fb::uoffset_t>::max();
    fb::Verifier verifier(bytes.data(), bytes.size(), options);
    if (!image::VerifyImageBuffer(verifier)) {
        return image_error("corrupted or truncated: its structure does not check out");
    }
    const image::Image& root = *image::GetImage(bytes.data());
    if (!elements_aligned(root)) {
        return image_error("corrupted: a vector of 8-byte values is misaligned");
    }
    return ImageReader(root).read();
}

ImageResult<void> write_program_image_file(const std::filesystem::path& path,
                                           const Schedule& schedule,
                                           std::span<const LoweredTileProgram> programs) {
    VEXA_TRY_ASSIGN(auto bytes, write_program_image(schedule, programs));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        return image_error(fmt::format("cannot write {}", path.string()));
    }
    return {};
}

ImageResult<ProgramImage> read_program_image_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return image_error(fmt::format("cannot open {}", path.string()));
    }
    std::vector<std::uint8_t> bytes;
    for (char buffer[1 << 16]; in.read(buffer, sizeof buffer) || in.gcount() > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
            return image_error(
                fmt::format("{} is larger than the format's 2 GiB limit", path.string()));
        }
    }
    if (in.bad()) {
        return image_error(fmt::format("cannot read {}", path.string()));
    }
    auto image = read_program_image(bytes);
    if (!image) {
        return image_error(fmt::format("{}: {}", path.string(), image.error().message));
    }
    return image;
}

}  // namespace vexa::tools
