// verify_programs: the lowered tile programs checked against the schedule from their own contents.
//
// Exchange words are decoded and replayed, one epoch at a time. Every tile's program starts at
// cycle 0 of the epoch and each word starts when the advances of the words before it have passed.
// A send word starting at cycle s on physical tile P puts its first word on the fabric so that it
// reaches the multiplexer of physical tile R at s + time_to_mux(P, R). A receiver selects sender
// c at cycle t + a with an XPIC delay word (a, c) starting at cycle t; the PIC delay after it names
// the word address where the data lands, and the continuation XPIC delay (c = 1600) and the PIC
// delay's length together give the word count:
//
//   layout                                       count
//   xpic(src) pic(phase + 51)                    1
//   xpic(src) xpic(n - 1, 1600) pic(51 - n + phase)   n <= 51
//   xpic(src) pic(phase + 50) xpic(0, 1600)      52
//   xpic(src) pic(phase + 51) xpic(n - 53, 1600) n >= 53
//
// where phase is twice the receiving tile's physical row, with the receive's words adjacent in
// that order. A receive is sound when exactly one send of its sender reaches it at its selection
// cycle with the same count, and that send (and its continuation) heads towards the receiver: the
// pair's own direction, or both (3). Fields no word uses here (a delay's `b` bit, a continuation's
// source address and bit 20) must be 0.

#include <algorithm>
#include <map>
#include <span>

#include "counting_sort.hpp"
#include "storage.hpp"
#include "support/debug.hpp"
#include "vexa/exchange/decode.hpp"
#include "vexa/exchange/timing.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/exchange/words.hpp"
#include "vexa/lowering/exchange_lowering.hpp"
#include "vexa/verify/verify.hpp"

namespace vexa {
namespace {

using support::cat;
using verify::hex;
using verify::tensor_text;
using verify::violation;
using D = exchange::DecodedInstruction;

using exchange::CONTINUATION_TILE_CODE;
constexpr std::uint32_t RECEIVE_WINDOW_WORD = VEXA21_EXCHANGE_WINDOW_BASE / BYTES_PER_WORD;
constexpr std::size_t NONE = static_cast<std::size_t>(-1);
// The direction code of a send heading both ways.
constexpr std::uint32_t BOTH_DIRECTIONS = 3;
// The bit between the two halves of a send-off word's count, which the encoder leaves 0.
constexpr std::uint32_t SEND_OFF_BIT_20 = 1U << 20;

struct SendEvent {
    std::uint16_t tile = 0;
    std::uint16_t physical = 0;
    std::uint64_t cycle = 0;
    std::uint32_t count = 0;
    std::uint32_t address = 0;
    // The direction codes of the send word and of its continuation, if any.
    std::uint32_t direction = 0;
    std::optional<std::uint32_t> continuation_direction;
    bool received = false;
};

struct ReceiveEvent {
    std::uint16_t tile = 0;
    std::uint16_t physical = 0;
    std::uint32_t source_physical = 0;
    std::uint64_t select_cycle = 0;
    std::uint32_t count = 0;
    std::uint32_t address = 0;
    std::size_t sender = NONE;
    bool claimed = false;
    // The words of the receive after its XPIC delay.
    std::optional<std::uint32_t> pic_a;
    std::optional<std::uint32_t> continuation_a;
    bool continuation_before_pic = false;
    // Word indices in the program: the selecting XPIC delay, the PIC delay, the continuation.
    std::size_t select_word = 0;
    std::size_t pic_word = 0;
    std::size_t continuation_word = 0;
};

// The sends and receives of one epoch.
struct EpochEvents {
    std::uint64_t epoch = 0;
    std::vector<SendEvent> sends;
    std::vector<ReceiveEvent> receives;
};

class ProgramChecker {
  public:
    ProgramChecker(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                   const exchange::Topology& topology, VerifyReport& report)
        : schedule_(schedule),
          programs_(programs),
          topology_(topology),
          report_(report),
          by_location_(schedule.allocations) {
        for (std::size_t logical = 0; logical < topology.logical_to_physical().size(); ++logical) {
            const std::uint16_t physical = topology.logical_to_physical()[logical];
            if (physical >= logical_of_physical_.size()) {
                logical_of_physical_.resize(std::size_t{physical} + 1, NONE);
            }
            logical_of_physical_[physical] = logical;
        }
    }

    void run() {
        check_program_list();
        check_lockstep();
        collect_steps();
        for (const auto& [phase, rows] : exchange_rows_) {
            if (phase >= schedule_.phases.size() || !schedule_.phases[phase].is_exchange()) {
                malformed(phase, rows.begin()->second.front().first,
                          cat("exchange steps name phase ", phase,
                              ", which is not an exchange phase of the schedule"));
            }
        }
        for (std::uint64_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            if (const auto* exchange = schedule_.phases[phase].exchange()) {
                check_exchange_phase(phase, exchange->transfers, exchange_rows_[phase]);
            }
        }
        check_compute_steps();
    }

  private:
    void add(ViolationKind kind, std::optional<std::uint64_t> phase,
             std::optional<std::uint16_t> tile, std::optional<TensorId> tensor,
             std::optional<std::uint32_t> address, std::string text) {
        report_.violations.push_back(
            violation(kind, phase, tile, tensor, address, std::move(text)));
    }

    void check_program_list() {
        if (programs_.size() != schedule_.tile_count) {
            add(ViolationKind::ProgramListMismatch, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt,
                cat(programs_.size(), " programs for a schedule of ", schedule_.tile_count,
                    " tiles"));
        }
        for (std::size_t index = 0; index < programs_.size(); ++index) {
            if (programs_[index].tile != index) {
                add(ViolationKind::ProgramListMismatch, std::nullopt, programs_[index].tile,
                    std::nullopt, std::nullopt,
                    cat("program ", index, " is labelled tile ", programs_[index].tile));
            }
        }
    }

    // What a step stands for in the lockstep order: an exchange epoch or a compute phase (several
    // kernels of one tile in one phase count once).
    struct StepKey {
        bool exchange = false;
        std::uint64_t phase = 0;
        std::uint64_t epoch = 0;
        bool operator==(const StepKey&) const = default;
    };

    static std::optional<StepKey> key_of(const LoweredTileStep& step) {
        if (const auto* exchange = step.exchange()) {
            return StepKey{true, exchange->phase, exchange->epoch};
        }
        if (const auto* compute = step.compute()) {
            if (!compute->command) {
                return std::nullopt;
            }
            return StepKey{false, compute->command->phase, 0};
        }
        return StepKey{false, step.idle_compute()->phase, 0};
    }

    static std::string key_text(const StepKey& key) {
        if (key.exchange) {
            return cat("exchange phase ", key.phase, " epoch ", key.epoch);
        }
        return cat("compute phase ", key.phase);
    }

    std::vector<StepKey> keys_of(const LoweredTileProgram& program) {
        std::vector<StepKey> keys;
        for (const LoweredTileStep& step : program.steps) {
            auto key = key_of(step);
            if (!key) {
                add(ViolationKind::ComputeStepMismatch, std::nullopt, program.tile, std::nullopt,
                    std::nullopt, "a compute step carries no command");
                continue;
            }
            if (!key->exchange && !keys.empty() && keys.back() == *key) {
                continue;
            }
            keys.push_back(*key);
        }
        return keys;
    }

    // The order of steps every program must follow: each compute phase once, each exchange phase
    // that moves data as one or more epochs numbered from 0, in phase order.
    void check_reference(const std::vector<StepKey>& keys, std::uint16_t tile) {
        std::size_t position = 0;
        for (std::uint64_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            const Phase& record = schedule_.phases[phase];
            std::uint64_t epochs = 0;
            while (position < keys.size() && keys[position].phase == phase &&
                   keys[position].exchange == record.is_exchange() &&
                   keys[position].epoch == epochs) {
                ++position;
                ++epochs;
            }
            const bool moves = record.is_exchange() && !record.exchange()->transfers.empty();
            const bool expected = record.is_compute() || moves;
            if ((epochs == 0) == expected || (record.is_compute() && epochs > 1)) {
                add(ViolationKind::LockstepMismatch, phase, tile, std::nullopt, std::nullopt,
                    cat("the program has ", epochs, " steps for ",
                        record.is_exchange() ? "exchange" : "compute", " phase ", phase));
            }
        }
        if (position < keys.size()) {
            add(ViolationKind::LockstepMismatch, keys[position].phase, tile, std::nullopt,
                std::nullopt,
                "step for " + key_text(keys[position]) + " is out of the schedule's phase order");
        }
    }

    void check_lockstep() {
        if (programs_.empty()) {
            return;
        }
        const std::vector<StepKey> reference = keys_of(programs_.front());
        check_reference(reference, programs_.front().tile);
        for (std::size_t index = 1; index < programs_.size(); ++index) {
            const std::vector<StepKey> keys = keys_of(programs_[index]);
            const std::size_t common = std::min(keys.size(), reference.size());
            std::size_t position = 0;
            while (position < common && keys[position] == reference[position]) {
                ++position;
            }
            if (position == keys.size() && position == reference.size()) {
                continue;
            }
            const std::string found = position < keys.size() ? key_text(keys[position]) : "nothing";
            const std::string expected =
                position < reference.size() ? key_text(reference[position]) : "nothing";
            add(ViolationKind::LockstepMismatch, std::nullopt, programs_[index].tile, std::nullopt,
                std::nullopt,
                cat("step ", position, " is ", found, " where tile ", programs_.front().tile,
                    " has ", expected));
        }
    }

    using TileRows = std::vector<std::pair<std::uint16_t, const std::vector<std::uint32_t>*>>;

    void collect_steps() {
        for (const LoweredTileProgram& program : programs_) {
            for (const LoweredTileStep& step : program.steps) {
                if (const auto* exchange = step.exchange()) {
                    if (!exchange->row) {
                        add(ViolationKind::MalformedExchangeProgram, exchange->phase, program.tile,
                            std::nullopt, std::nullopt, "an exchange step carries no words");
                        continue;
                    }
                    exchange_rows_[exchange->phase][exchange->epoch].emplace_back(
                        program.tile, exchange->row.get());
                } else if (const auto* compute = step.compute(); compute && compute->command) {
                    compute_steps_.push_back(
                        {compute->command->phase, program.tile, compute->command.get()});
                }
            }
        }
    }

    void malformed(std::uint64_t phase, std::uint16_t tile, std::string text) {
        add(ViolationKind::MalformedExchangeProgram, phase, tile, std::nullopt, std::nullopt,
            std::move(text));
    }

    std::optional<std::uint16_t> physical_of(std::uint16_t tile) const {
        auto physical = topology_.physical(tile);
        if (!physical) {
            return std::nullopt;
        }
        return *physical;
    }

    std::optional<std::uint16_t> logical_of(std::uint32_t physical) const {
        if (physical >= logical_of_physical_.size() || logical_of_physical_[physical] == NONE) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(logical_of_physical_[physical]);
    }

    // The sends and receives of one tile's program, or nothing when its words are not a program
    // the fabric runs. `horizon` receives the cycles the program lasts.
    bool decode_program(std::uint64_t phase, std::uint16_t tile,
                        std::span<const std::uint32_t> words, EpochEvents& events,
                        std::uint64_t& horizon) {
        const std::size_t sends = events.sends.size();
        const std::size_t receives = events.receives.size();
        if (decode_words(phase, tile, words, events, horizon)) {
            return true;
        }
        // A program the fabric cannot run contributes no events.
        events.sends.resize(sends);
        events.receives.resize(receives);
        return false;
    }

    bool decode_words(std::uint64_t phase, std::uint16_t tile, std::span<const std::uint32_t> words,
                      EpochEvents& events, std::uint64_t& horizon) {
        auto physical = physical_of(tile);
        if (!physical) {
            malformed(phase, tile, "the tile has no physical number on the topology");
            return false;
        }
        if (words.size() < 2 || words.front() != exchange::ROW_ENTRY_WORD ||
            words.back() != exchange::ROW_RETURN_WORD) {
            malformed(phase, tile, "the program does not run from an entry word to a return word");
            return false;
        }
        const std::size_t first_receive = events.receives.size();
        std::uint64_t cycle = 0;
        bool previous_was_send = false;
        for (std::size_t index = 1; index + 1 < words.size(); ++index) {
            const D instruction = exchange::decode(words[index]);
            // Built only for a violation: formatting on every record would dominate the check.
            auto where = [&] {
                return cat("word ", index, " (", exchange::to_string(instruction), ")");
            };
            if (auto field = unused_field_set(instruction)) {
                malformed(phase, tile, cat(where(), " sets ", *field, ", which no word uses"));
                return false;
            }
            bool is_send = false;
            if (const auto* send = std::get_if<D::Send>(&instruction.value)) {
                events.sends.push_back({.tile = tile,
                                        .physical = *physical,
                                        .cycle = cycle,
                                        .count = send->count_minus_one + 1,
                                        .address = send->base_word * BYTES_PER_WORD,
                                        .direction = send->direction});
                is_send = true;
            } else if (const auto* more = std::get_if<D::SendOff>(&instruction.value)) {
                if (!previous_was_send) {
                    malformed(phase, tile, where() + " continues no send");
                    return false;
                }
                events.sends.back().count += more->count_minus_one + 1;
                events.sends.back().continuation_direction = more->direction;
            } else if (const auto* xpic = std::get_if<D::XpicDelay>(&instruction.value)) {
                if (xpic->c != CONTINUATION_TILE_CODE) {
                    events.receives.push_back({.tile = tile,
                                               .physical = *physical,
                                               .source_physical = xpic->c,
                                               .select_cycle = cycle + xpic->a,
                                               .select_word = index});
                } else if (events.receives.size() == first_receive ||
                           events.receives.back().continuation_a) {
                    malformed(phase, tile, where() + " continues no receive");
                    return false;
                } else {
                    ReceiveEvent& receive = events.receives.back();
                    receive.continuation_a = xpic->a;
                    receive.continuation_before_pic = !receive.pic_a.has_value();
                    receive.continuation_word = index;
                }
            } else if (const auto* pic = std::get_if<D::PicDelay>(&instruction.value)) {
                if (events.receives.size() == first_receive || events.receives.back().pic_a ||
                    pic->c < RECEIVE_WINDOW_WORD) {
                    malformed(phase, tile, where() + " names no receive into the exchange window");
                    return false;
                }
                events.receives.back().pic_a = pic->a;
                events.receives.back().pic_word = index;
                events.receives.back().address =
                    (pic->c - RECEIVE_WINDOW_WORD) * BYTES_PER_WORD + VEXA21_EXCHANGE_WINDOW_BASE;
            } else if (!std::holds_alternative<D::Delay>(instruction.value)) {
                malformed(phase, tile,
                          where() + " is not an exchange instruction of a program body");
                return false;
            }
            previous_was_send = is_send;
            cycle += instruction.advance();
        }
        for (std::size_t index = first_receive; index < events.receives.size(); ++index) {
            if (!receive_count(events.receives[index]) ||
                !receive_words_adjacent(events.receives[index])) {
                malformed(phase, tile,
                          cat("the receive selecting physical tile ",
                              events.receives[index].source_physical, " at cycle ",
                              events.receives[index].select_cycle,
                              " has no receive layout the fabric knows"));
                return false;
            }
        }
        horizon = cycle;
        return true;
    }

    // A field the encoder always leaves 0 and the fabric gives no meaning here: a delay word's
    // `b` bit, a send-off's bit 20 or its source address (a continuation reads on from where its
    // send word stopped).
    static std::optional<std::string_view> unused_field_set(const D& instruction) {
        if (const auto* pic = std::get_if<D::PicDelay>(&instruction.value); pic && pic->b != 0) {
            return "the PIC delay's b bit";
        }
        if (const auto* xpic = std::get_if<D::XpicDelay>(&instruction.value);
            xpic && xpic->b != 0) {
            return "the XPIC delay's b bit";
        }
        if (const auto* more = std::get_if<D::SendOff>(&instruction.value)) {
            if (more->base_word != 0) {
                return "the continuation's source address";
            }
            if ((instruction.word & SEND_OFF_BIT_20) != 0) {
                return "bit 20 of the continuation";
            }
        }
        return std::nullopt;
    }

    // A receive's words follow one another: its selecting XPIC delay, then the PIC delay and the
    // continuation in the order of its layout, with nothing between them.
    static bool receive_words_adjacent(const ReceiveEvent& receive) {
        if (!receive.continuation_a) {
            return receive.pic_word == receive.select_word + 1;
        }
        if (receive.continuation_before_pic) {
            return receive.continuation_word == receive.select_word + 1 &&
                   receive.pic_word == receive.select_word + 2;
        }
        return receive.pic_word == receive.select_word + 1 &&
               receive.continuation_word == receive.select_word + 2;
    }

    // Sets the word count from the receive's layout (see the table at the top of the file).
    static bool receive_count(ReceiveEvent& receive) {
        if (!receive.pic_a) {
            return false;
        }
        const std::uint32_t phase = (receive.physical / exchange::PHYSICAL_TILES_PER_ROW) * 2;
        const std::uint32_t pic = *receive.pic_a;
        if (!receive.continuation_a) {
            receive.count = 1;
            return pic == phase + 51;
        }
        const std::uint32_t continuation = *receive.continuation_a;
        if (receive.continuation_before_pic) {
            receive.count = continuation + 1;
            return receive.count <= 51 && pic == 51 - receive.count + phase;
        }
        if (pic == phase + 50 && continuation == 0) {
            receive.count = 52;
            return true;
        }
        receive.count = continuation + 53;
        return pic == phase + 51;
    }

    void check_exchange_phase(std::uint64_t phase, const std::vector<Transfer>& transfers,
                              const std::map<std::uint64_t, TileRows>& epochs) {
        std::vector<EpochEvents> all;
        for (const auto& [epoch, rows] : epochs) {
            EpochEvents& events = all.emplace_back(EpochEvents{.epoch = epoch});
            replay_epoch(phase, rows, events);
        }
        match_transfers(phase, transfers, all);
    }

    void replay_epoch(std::uint64_t phase, const TileRows& rows, EpochEvents& events) {
        std::optional<std::pair<std::uint16_t, std::uint64_t>> first_horizon;
        for (const auto& [tile, words] : rows) {
            if (std::ranges::equal(*words, INACTIVE_ROW)) {
                continue;
            }
            std::uint64_t horizon = 0;
            if (!decode_program(phase, tile, *words, events, horizon)) {
                continue;
            }
            if (!first_horizon) {
                first_horizon = {tile, horizon};
            } else if (horizon != first_horizon->second) {
                add(ViolationKind::HorizonMismatch, phase, tile, std::nullopt, std::nullopt,
                    cat("the program lasts ", horizon, " cycles, tile ", first_horizon->first,
                        "'s lasts ", first_horizon->second));
            }
        }
        match_receives(phase, events);
    }

    // A send by where and when it starts, for looking up the send a receive selects.
    struct SendStart {
        std::uint32_t physical = 0;
        std::uint64_t cycle = 0;
        std::size_t index = 0;

        auto operator<=>(const SendStart&) const = default;
    };

    // The sends starting on `physical` at `cycle`, lowest index first; `starts` is sorted.
    static std::span<const SendStart> sends_at(std::span<const SendStart> starts,
                                               std::uint32_t physical, std::int64_t cycle) {
        if (cycle < 0) {
            return {};
        }
        return std::ranges::equal_range(
            starts, std::pair(physical, static_cast<std::uint64_t>(cycle)), {},
            [](const SendStart& start) { return std::pair(start.physical, start.cycle); });
    }

    // Pairs every receive with the one send that reaches it at its selection cycle.
    void match_receives(std::uint64_t phase, EpochEvents& events) {
        std::vector<SendStart>& starts = send_starts_;
        starts.clear();
        for (std::size_t index = 0; index < events.sends.size(); ++index) {
            const SendEvent& send = events.sends[index];
            starts.push_back({send.physical, send.cycle, index});
        }
        std::ranges::sort(starts);
        for (ReceiveEvent& receive : events.receives) {
            const std::int64_t mux =
                exchange::time_to_mux(receive.source_physical, receive.physical);
            const std::int64_t send_cycle = static_cast<std::int64_t>(receive.select_cycle) - mux;
            const std::span<const SendStart> senders =
                sends_at(starts, receive.source_physical, send_cycle);
            // Built only for a violation: formatting on every record would dominate the check.
            auto what = [&] {
                return cat("the receive selecting physical tile ", receive.source_physical,
                           " at cycle ", receive.select_cycle);
            };
            if (senders.empty()) {
                add(ViolationKind::ReceiveWithoutSender, phase, receive.tile, std::nullopt,
                    receive.address,
                    cat(what(), " meets no send: data would have to leave at cycle ", send_cycle));
                continue;
            }
            if (senders.size() > 1) {
                add(ViolationKind::AmbiguousSender, phase, receive.tile, std::nullopt,
                    receive.address, what() + " meets several sends");
            }
            receive.sender = senders.front().index;
            SendEvent& send = events.sends[receive.sender];
            send.received = true;
            check_direction(phase, send, receive);
            if (send.count != receive.count) {
                add(ViolationKind::CountMismatch, phase, receive.tile, std::nullopt,
                    receive.address,
                    cat(what(), " takes ", receive.count, " words, the send carries ", send.count));
            }
        }
        for (const SendEvent& send : events.sends) {
            if (!send.received) {
                add(ViolationKind::UnreceivedSend, phase, send.tile, std::nullopt, send.address,
                    cat("the send of ", send.count, " words at cycle ", send.cycle,
                        " reaches no receiver"));
            }
        }
    }

    // A send and its continuation must head towards every receiver they reach: the pair's own
    // direction, or both directions (code 3).
    void check_direction(std::uint64_t phase, const SendEvent& send, const ReceiveEvent& receive) {
        const std::uint32_t towards = exchange::direction(send.physical, receive.physical);
        auto heads_there = [towards](std::uint32_t code) {
            return code == towards || code == BOTH_DIRECTIONS;
        };
        // The continuation heads wherever the send does when there is none.
        const std::uint32_t continuation = send.continuation_direction.value_or(send.direction);
        if (heads_there(send.direction) && heads_there(continuation)) {
            return;
        }
        const bool send_ok = heads_there(send.direction);
        add(ViolationKind::DirectionMismatch, phase, send.tile, std::nullopt, send.address,
            cat(send_ok ? "the continuation of " : "", "the send at cycle ", send.cycle,
                " heads in direction ", send_ok ? continuation : send.direction,
                ", but its receiver on physical tile ", receive.physical, " lies in direction ",
                towards));
    }

    // A receive by the tiles it joins: filed by (destination, source), then in epoch and program
    // order.
    struct ReceiveRef {
        std::uint16_t destination = 0;
        std::uint16_t source = 0;
        std::size_t epoch = 0;
        std::size_t receive = 0;

        auto operator<=>(const ReceiveRef&) const = default;
    };

    void match_transfers(std::uint64_t phase, const std::vector<Transfer>& transfers,
                         std::vector<EpochEvents>& epochs) {
        std::vector<ReceiveRef>& receives = receive_refs_;
        receives.clear();
        for (std::size_t epoch = 0; epoch < epochs.size(); ++epoch) {
            for (std::size_t index = 0; index < epochs[epoch].receives.size(); ++index) {
                const ReceiveEvent& receive = epochs[epoch].receives[index];
                if (auto source = logical_of(receive.source_physical)) {
                    receives.push_back({receive.tile, *source, epoch, index});
                }
            }
        }
        std::ranges::sort(receives);
        for (const Transfer& transfer : transfers) {
            match_transfer(phase, transfer, receives, epochs);
        }
        for (const EpochEvents& events : epochs) {
            for (const ReceiveEvent& receive : events.receives) {
                if (!receive.claimed) {
                    add(ViolationKind::UnexpectedReceive, phase, receive.tile, std::nullopt,
                        receive.address,
                        cat("the receive of ", receive.count, " words from physical tile ",
                            receive.source_physical, " carries no transfer of the schedule"));
                }
            }
        }
    }

    // The addresses of the tensor's staging buffers of `phase` on `tile`, in a buffer reused from
    // transfer to transfer.
    const std::vector<std::uint32_t>& staging_addresses(TensorId tensor, std::uint16_t tile,
                                                        std::uint64_t phase) {
        staging_scratch_.clear();
        for (std::size_t index : by_location_.at(tensor, tile)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.kind.staging_phase() == phase) {
                staging_scratch_.push_back(allocation.address);
            }
        }
        return staging_scratch_;
    }

    void match_transfer(std::uint64_t phase, const Transfer& transfer,
                        std::span<const ReceiveRef> receives, std::vector<EpochEvents>& epochs) {
        // Built only for a violation: formatting on every record would dominate the check.
        auto what = [&] {
            return cat("the transfer of ", transfer.bytes, " bytes from tile ",
                       transfer.source_tile);
        };
        const std::vector<std::uint32_t>& expected =
            staging_addresses(transfer.tensor, transfer.destination_tile, phase);
        const auto candidates = std::ranges::equal_range(
            receives, std::pair(transfer.destination_tile, transfer.source_tile), {},
            [](const ReceiveRef& ref) { return std::pair(ref.destination, ref.source); });
        ReceiveEvent* chosen = nullptr;
        EpochEvents* chosen_epoch = nullptr;
        for (const ReceiveRef& ref : candidates) {
            ReceiveEvent& receive = epochs[ref.epoch].receives[ref.receive];
            if (!receive.claimed &&
                std::ranges::find(expected, receive.address) != expected.end()) {
                chosen = &receive;
                chosen_epoch = &epochs[ref.epoch];
                break;
            }
        }
        if (!chosen) {
            chosen = claim_misplaced(phase, transfer, candidates, epochs, expected);
            if (chosen) {
                chosen_epoch = &epochs[chosen_epoch_index_];
            }
        }
        if (!chosen) {
            add(ViolationKind::TransferNotLowered, phase, transfer.destination_tile,
                transfer.tensor, expected.empty() ? std::nullopt : std::optional(expected.front()),
                what() + " is received into none of the tensor's staging buffers of this phase");
            return;
        }
        chosen->claimed = true;
        if (std::uint64_t{chosen->count} * BYTES_PER_WORD != transfer.bytes) {
            add(ViolationKind::CountMismatch, phase, transfer.destination_tile, transfer.tensor,
                chosen->address, cat(what(), " is received as ", chosen->count, " words"));
        }
        if (chosen->sender == NONE) {
            return;
        }
        check_send_address(phase, transfer, chosen_epoch->sends[chosen->sender], *chosen_epoch);
    }

    // A receive from the transfer's source with its word count, landing outside the tensor's
    // staging buffers.
    ReceiveEvent* claim_misplaced(std::uint64_t phase, const Transfer& transfer,
                                  std::span<const ReceiveRef> candidates,
                                  std::vector<EpochEvents>& epochs,
                                  const std::vector<std::uint32_t>& expected) {
        for (const ReceiveRef& ref : candidates) {
            ReceiveEvent& receive = epochs[ref.epoch].receives[ref.receive];
            if (receive.claimed ||
                std::uint64_t{receive.count} * BYTES_PER_WORD != transfer.bytes) {
                continue;
            }
            std::string staging = "no staging buffer";
            if (!expected.empty()) {
                staging = "the staging buffer at " + hex(expected.front());
            }
            add(ViolationKind::ReceiveAddressMismatch, phase, transfer.destination_tile,
                transfer.tensor, receive.address,
                cat("the transfer of ", transfer.bytes, " bytes from tile ", transfer.source_tile,
                    " lands at ", hex(receive.address), ", not in ", staging));
            chosen_epoch_index_ = ref.epoch;
            return &receive;
        }
        return nullptr;
    }

    // The send must read the tensor's storage on its tile: a home region, a staging buffer filled
    // before the phase, or one filled earlier in this epoch (a relay), whose data has then arrived
    // before the send starts.
    void check_send_address(std::uint64_t phase, const Transfer& transfer, const SendEvent& send,
                            const EpochEvents& events) {
        const std::uint16_t source = transfer.source_tile;
        bool relay = false;
        for (std::size_t index : by_location_.at(transfer.tensor, source)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.address != send.address) {
                continue;
            }
            if (allocation.kind.is_home() || verify::staging_feeds_exchange(allocation, phase)) {
                return;
            }
            relay = relay || allocation.kind.staging_phase() == phase;
        }
        if (!relay) {
            add(ViolationKind::SendAddressMismatch, phase, source, transfer.tensor, send.address,
                cat("the send to tile ", transfer.destination_tile, " reads ", hex(send.address),
                    ", which holds no storage of ", tensor_text(transfer.tensor), " on the tile"));
            return;
        }
        for (const ReceiveEvent& receive : events.receives) {
            if (receive.tile == source && receive.address == send.address &&
                receive.select_cycle + receive.count <= send.cycle) {
                return;
            }
        }
        add(ViolationKind::RelayBeforeArrival, phase, source, transfer.tensor, send.address,
            cat("the relay to tile ", transfer.destination_tile, " at cycle ", send.cycle,
                " sends ", hex(send.address), " before the tile has received it"));
    }

    bool resolves_input(TensorId tensor, std::uint16_t tile, std::uint64_t phase,
                        std::uint32_t address) const {
        for (std::size_t index : by_location_.at(tensor, tile)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.address == address &&
                (verify::home_feeds_compute(allocation, phase) ||
                 verify::staging_feeds_compute(allocation, phase))) {
                return true;
            }
        }
        return false;
    }

    bool resolves_output(TensorId tensor, std::uint16_t tile, std::uint64_t phase,
                         std::uint32_t address) const {
        for (std::size_t index : by_location_.at(tensor, tile)) {
            const Allocation& allocation = schedule_.allocations[index];
            if (allocation.address == address && verify::home_holds(allocation, phase)) {
                return true;
            }
        }
        return false;
    }

    // A compute step or a command, filed under its phase and tile; both lists are sorted stably by
    // (phase, tile) so that each group keeps step order and command order.
    template <typename T>
    struct Filed {
        std::uint64_t phase = 0;
        std::uint16_t tile = 0;
        const T* record = nullptr;
    };

    // Two stable counting sorts (tile, then phase) when every phase is below `phases`, as in a
    // sound program; a comparison sort otherwise.
    template <typename T>
    static void sort_filed(std::vector<Filed<T>>& filed, std::size_t phases) {
        const bool bounded =
            std::ranges::all_of(filed, [&](const Filed<T>& f) { return f.phase < phases; });
        if (!bounded) {
            std::ranges::stable_sort(filed, [](const Filed<T>& a, const Filed<T>& b) {
                return std::pair(a.phase, a.tile) < std::pair(b.phase, b.tile);
            });
            return;
        }
        std::size_t tiles = 0;
        for (const Filed<T>& f : filed) {
            tiles = std::max(tiles, std::size_t{f.tile} + 1);
        }
        filed = verify::counting_sort(filed, tiles,
                                      [](const Filed<T>& f) { return std::size_t{f.tile}; });
        filed = verify::counting_sort(
            filed, phases, [](const Filed<T>& f) { return static_cast<std::size_t>(f.phase); });
    }

    template <typename T>
    static std::size_t group_end(const std::vector<Filed<T>>& filed, std::size_t begin) {
        std::size_t end = begin;
        while (end < filed.size() && filed[end].phase == filed[begin].phase &&
               filed[end].tile == filed[begin].tile) {
            ++end;
        }
        return end;
    }

    void check_compute_steps() {
        std::vector<Filed<KernelCommand>> commands;
        for (std::uint64_t phase = 0; phase < schedule_.phases.size(); ++phase) {
            if (const auto* compute = schedule_.phases[phase].compute()) {
                for (const KernelCommand& command : compute->commands) {
                    commands.push_back({phase, command.tile, &command});
                }
            }
        }
        sort_filed(commands, schedule_.phases.size());
        sort_filed(compute_steps_, schedule_.phases.size());
        std::size_t step = 0;
        std::size_t command = 0;
        while (step < compute_steps_.size() || command < commands.size()) {
            const auto step_key =
                step < compute_steps_.size()
                    ? std::pair(compute_steps_[step].phase, compute_steps_[step].tile)
                    : std::pair(END_OF_PROGRAM, std::uint16_t{0xFFFF});
            const auto command_key =
                command < commands.size()
                    ? std::pair(commands[command].phase, commands[command].tile)
                    : std::pair(END_OF_PROGRAM, std::uint16_t{0xFFFF});
            const auto key = std::min(step_key, command_key);
            const std::size_t steps_end = step_key == key ? group_end(compute_steps_, step) : step;
            const std::size_t commands_end =
                command_key == key ? group_end(commands, command) : command;
            check_compute_group(key.first, key.second, step, steps_end, commands, command,
                                commands_end);
            step = steps_end;
            command = commands_end;
        }
    }

    void check_compute_group(std::uint64_t phase, std::uint16_t tile, std::size_t step,
                             std::size_t steps_end,
                             const std::vector<Filed<KernelCommand>>& commands, std::size_t command,
                             std::size_t commands_end) {
        const std::size_t step_count = steps_end - step;
        const std::size_t command_count = commands_end - command;
        if (step_count == command_count) {
            for (std::size_t offset = 0; offset < step_count; ++offset) {
                check_compute_step(*compute_steps_[step + offset].record,
                                   *commands[command + offset].record, tile);
            }
            return;
        }
        if (step_count == 0 && tile >= programs_.size()) {
            return;
        }
        add(ViolationKind::ComputeStepMismatch, phase, tile, std::nullopt, std::nullopt,
            step_count == 0
                ? cat("no compute step for ", command_count, " commands of the schedule")
                : cat(step_count, " compute steps for ", command_count,
                      " commands of the schedule"));
    }

    void check_compute_step(const LoweredComputeCommand& step, const KernelCommand& command,
                            std::uint16_t tile) {
        const std::uint64_t phase = step.phase;
        if (step.output != command.output || step.inputs != command.inputs ||
            step.input_addresses.size() != step.inputs.size()) {
            add(ViolationKind::ComputeStepMismatch, phase, tile, step.output, std::nullopt,
                support::cat("the step's operands differ from its command \"",
                             command.specialization.operation, "\""));
            return;
        }
        if (!resolves_output(step.output, tile, phase, step.output_address)) {
            add(ViolationKind::ComputeAddressMismatch, phase, tile, step.output,
                step.output_address,
                "the output address " + hex(step.output_address) +
                    " is no home region of the tensor live in the phase");
        }
        for (std::size_t operand = 0; operand < step.inputs.size(); ++operand) {
            const std::uint32_t address = step.input_addresses[operand];
            if (!resolves_input(step.inputs[operand], tile, phase, address)) {
                add(ViolationKind::ComputeAddressMismatch, phase, tile, step.inputs[operand],
                    address,
                    cat("input ", operand, " address ", hex(address),
                        " is no storage of the tensor that holds it in the phase"));
            }
        }
    }

    const Schedule& schedule_;
    std::span<const LoweredTileProgram> programs_;
    const exchange::Topology& topology_;
    VerifyReport& report_;
    verify::AllocationsByLocation by_location_;
    std::vector<std::size_t> logical_of_physical_;
    std::vector<std::uint32_t> staging_scratch_;
    std::vector<SendStart> send_starts_;
    std::vector<ReceiveRef> receive_refs_;
    // The epoch of the receive the last claim_misplaced returned.
    std::size_t chosen_epoch_index_ = 0;
    // Exchange programs by phase and epoch, in tile order.
    std::map<std::uint64_t, std::map<std::uint64_t, TileRows>> exchange_rows_;
    // Compute steps, filed under (phase, tile) in step order.
    std::vector<Filed<LoweredComputeCommand>> compute_steps_;
};

}  // namespace

VerifyReport verify_programs(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                             const exchange::Topology& topology) {
    VerifyReport report;
    ProgramChecker(schedule, programs, topology, report).run();
    return report;
}

}  // namespace vexa
