// Exchange encoder: topologies from arbitrary tables, plans between arbitrary tiles, and the row
// and program operations over the rows those plans give and over arbitrary words.
//
// Timing checks follow the fabric model: a point-to-point sender's first send starts at cycle
// 112 - time_to_mux and its row lasts max(6, 112 - time_to_mux + count) cycles; the receiver's
// lasts 170 + 2 x its row + count. A multicast's first send starts at
// max(-min time_to_mux, 0) + offset.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "oracles.hpp"
#include "vexa/exchange.hpp"

namespace vexa::fuzz {
namespace {

using namespace vexa::exchange;
template <typename T>
using Result = exchange::Result<T>;

// Starts the disassembly on its own line after the finding message.
std::string listing(const Row& row) {
    return "\n" + disassemble(row);
}

// The cycle at which the first send word of `row` starts, if it has one.
std::optional<std::uint64_t> first_send_cycle(const Row& row) {
    // Cycles add up the advance of every word before the first send, so a row that opens with a
    // send reports cycle 0. A row with no send word gives nullopt, which never equals the expected
    // optional in the timing checks.
    std::uint64_t cycle = 0;
    for (const std::uint32_t word : row) {
        if (word_kind(word) == WordKind::Send) {
            return cycle;
        }
        cycle += instruction_advance(word);
    }
    return std::nullopt;
}

// Words sent by the send and send-off words of `row`.
std::uint64_t sent_words(const Row& row) {
    // Each send or send-off word carries its count less one, so count_minus_one 0 adds one word;
    // other kinds add nothing.
    std::uint64_t words = 0;
    for (const std::uint32_t word : row) {
        const DecodedInstruction decoded = decode(word);
        if (const auto* send = std::get_if<DecodedInstruction::Send>(&decoded.value)) {
            words += send->count_minus_one + 1;
        } else if (const auto* off = std::get_if<DecodedInstruction::SendOff>(&decoded.value)) {
            words += off->count_minus_one + 1;
        }
    }
    return words;
}

// The cycles of the words before the first return word: the row's events.
std::uint64_t event_horizon(const Row& row) {
    // Words after the first ROW_RETURN_WORD are not counted, so anything past the return does not
    // change the result; a row with no return word sums every word.
    std::uint64_t cycles = 0;
    for (const std::uint32_t word : row) {
        if (word == ROW_RETURN_WORD) {
            break;
        }
        cycles += instruction_advance(word);
    }
    return cycles;
}

// Unlike event_horizon, every word counts, the return word and anything after it included, so this
// is the full length a row or program occupies.
std::uint64_t horizon(std::span<const std::uint32_t> words) {
    std::uint64_t cycles = 0;
    for (const std::uint32_t word : words) {
        cycles += instruction_advance(word);
    }
    return cycles;
}

Topology fuzzed_topology(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) {
        return Topology::m420();
    }
    // Entries reach M420_TILE_COUNT + 2, so a table can name tiles the board lacks, repeat a tile
    // or be empty, and create must refuse each of these.
    const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 40);
    std::vector<std::uint16_t> table;
    for (std::size_t i = 0; i < length; ++i) {
        table.push_back(input.ConsumeIntegralInRange<std::uint16_t>(0, M420_TILE_COUNT + 2));
    }
    // Validity is recomputed on a sorted copy: nonempty, largest entry below M420_TILE_COUNT, and
    // no equal neighbours, which after sorting means no duplicates anywhere; {3, 1, 3} sorts to
    // {1, 3, 3} and is refused.
    std::vector<std::uint16_t> sorted = table;
    std::ranges::sort(sorted);
    const bool valid = !table.empty() && sorted.back() < M420_TILE_COUNT &&
                       std::ranges::adjacent_find(sorted) == sorted.end();
    Result<Topology> created = Topology::create(table);
    require(created.has_value() == valid, "Topology::create ", valid ? "refused" : "accepted",
            " a table of ", table.size(), " entries");
    // A refused table falls back to m420 so the remaining steps still have a topology to plan on.
    if (!created) {
        return Topology::m420();
    }
    require(created->tile_count() == table.size(), "Topology::create changed the tile count");
    // Logical tile i must map to exactly table[i], and the index one past the table must be
    // refused.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Result<std::uint16_t> physical = created->physical(static_cast<std::uint16_t>(i));
        require(physical.has_value() && *physical == table[i], "physical(", i,
                ") differs from the table");
    }
    require(!created->physical(static_cast<std::uint16_t>(table.size())).has_value(),
            "physical() accepted a tile beyond the table");
    return *created;
}

// The upper bound is tile_count + 1, so two of the values name tiles that do not exist.
std::uint16_t fuzzed_tile(FuzzedDataProvider& input, const Topology& topology) {
    return input.ConsumeIntegralInRange<std::uint16_t>(
        0, static_cast<std::uint16_t>(topology.tile_count() + 1));
}

std::uint32_t fuzzed_count(FuzzedDataProvider& input) {
    // Every list element is evaluated, left to right, before pick chooses one, so both ranged
    // draws consume bytes on each call. The second range reaches MAX_TRANSFER_WORDS + 2, just past
    // the largest count a plan may accept.
    return pick<std::uint32_t>(
        input, {input.ConsumeIntegralInRange<std::uint32_t>(0, 70),
                input.ConsumeIntegralInRange<std::uint32_t>(0, MAX_TRANSFER_WORDS + 2), 51, 52, 53,
                64, 65, MAX_TRANSFER_WORDS});
}

Row fuzzed_row(FuzzedDataProvider& input) {
    Row row{};
    for (std::uint32_t& word : row) {
        // The delay argument and the raw word are consumed for every element, whichever choice
        // pick returns, so rows here need not be well formed.
        word = pick<std::uint32_t>(input, {ROW_ENTRY_WORD, ROW_RETURN_WORD, 0,
                                           delay(input.ConsumeIntegral<std::uint32_t>()),
                                           input.ConsumeIntegral<std::uint32_t>()});
    }
    return row;
}

void check_point_to_point(FuzzedDataProvider& input, const Topology& topology,
                          std::vector<Row>& rows) {
    const std::uint16_t sender = fuzzed_tile(input, topology);
    const std::uint16_t receiver = fuzzed_tile(input, topology);
    const std::uint32_t count = fuzzed_count(input);
    // A refused plan ends the step unchecked; only accepted plans must meet the timing rules
    // below.
    Result<Plan> plan = topology.point_to_point(sender, receiver, count);
    if (!plan) {
        return;
    }
    // The dereferences of physical() below rely on both tiles being known once a plan exists.
    require(count >= 1 && count <= MAX_TRANSFER_WORDS && sender != receiver,
            "point_to_point accepted count ", count, " from ", sender, " to ", receiver);
    const std::uint32_t from = *topology.physical(sender);
    const std::uint32_t to = *topology.physical(receiver);
    // With time_to_mux 10 and count 5 the first send must be at cycle 102 and the sender row must
    // last max(6, 107) = 107 cycles.
    const std::int64_t mux = time_to_mux(from, to);
    require(first_send_cycle(plan->sender) == std::optional<std::uint64_t>(112 - mux),
            "point-to-point first send is not at cycle 112 - time_to_mux: ", listing(plan->sender));
    require(horizon(plan->sender) ==
                static_cast<std::uint64_t>(std::max<std::int64_t>(6, 112 - mux + count)),
            "point-to-point sender horizon: ", listing(plan->sender));
    require(sent_words(plan->sender) == count, "point-to-point sender sends the wrong count");
    // The receiver is timed only after finalize_point_receiver binds it to the sender's physical
    // tile; physical receiver 130 and count 5 give 170 + (130 / 64) x 2 + 5 = 179 cycles.
    Result<Row> executable =
        finalize_point_receiver(plan->receiver, static_cast<std::uint16_t>(from));
    require(executable.has_value(), "a planned receiver row does not finalize");
    require(horizon(*executable) == 170 + (to / 64) * 2 + count,
            "point-to-point receiver horizon: ", listing(*executable));
    // Patching works on a copy, so the row pushed below stays unpatched. An accepted address must
    // be word aligned with word index at most 0x3FFFF: 0x100000, the top of the usual range, has
    // index 0x40000 and must be refused.
    if (input.ConsumeBool()) {
        const std::uint32_t address = size_like(input, 0x100000);
        Row patched = plan->sender;
        if (patch_sender_address(patched, address)) {
            require(address % 4 == 0 && address / 4 <= 0x3FFFF, "sender address ", address,
                    " accepted");
            require(horizon(patched) == horizon(plan->sender), "patching moved the sender");
        }
    }
    if (input.ConsumeBool()) {
        // Usual draws put the address from 8 bytes below 0x50000 up to 0x58008; the large edge
        // values from size_like wrap around in unsigned arithmetic.
        const std::uint32_t address = 0x50000 + size_like(input, 0x8010) - 8;
        Row patched = *executable;
        if (patch_receiver_address(patched, address)) {
            require(address % 4 == 0 && address >= RECEIVE_WINDOW_BASE &&
                        address < RECEIVE_WINDOW_BASE + RECEIVE_WINDOW_WORDS * 4,
                    "receiver address ", address, " accepted");
        }
    }
    // Both rows are kept for check_offset and check_builder, the receiver in its finalized form.
    rows.push_back(plan->sender);
    rows.push_back(*executable);
}

void check_multicast(FuzzedDataProvider& input, const Topology& topology, std::vector<Row>& rows) {
    const std::uint16_t sender = fuzzed_tile(input, topology);
    // Zero to six receivers, each possibly unknown, repeated or equal to the sender.
    std::vector<std::uint16_t> receivers(input.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (std::uint16_t& receiver : receivers) {
        receiver = fuzzed_tile(input, topology);
    }
    const std::uint32_t count = fuzzed_count(input);
    const std::uint32_t offset = size_like(input, 64);
    Result<MulticastPlan> plan = topology.multicast(sender, receivers, count, offset);
    if (!plan) {
        return;
    }
    // An accepted plan has one receiver row per requested receiver, repeats included.
    require(plan->receivers.size() == receivers.size(), "multicast receiver rows");
    require(sent_words(plan->sender) == count, "multicast sender sends the wrong count");
    const std::uint32_t from = *topology.physical(sender);
    // An empty receiver list leaves the minimum at M420_MAX_TIME_TO_MUX. With times to mux -5 and
    // 3 the minimum is -5, so the first send must come at 5 + offset; with all times non-negative
    // it is the offset alone.
    std::int64_t minimum_mux = M420_MAX_TIME_TO_MUX;
    for (const std::uint16_t receiver : receivers) {
        require(receiver != sender, "multicast accepted its sender as a receiver");
        minimum_mux =
            std::min<std::int64_t>(minimum_mux, time_to_mux(from, *topology.physical(receiver)));
    }
    const std::int64_t start = std::max<std::int64_t>(-minimum_mux, 0) + offset;
    require(start <= MAX_MULTICAST_CYCLE, "multicast start cycle ", start, " accepted");
    require(first_send_cycle(plan->sender) == std::optional<std::uint64_t>(start),
            "multicast first send is not at its start cycle: ", listing(plan->sender));
    rows.push_back(plan->sender);
    rows.insert(rows.end(), plan->receivers.begin(), plan->receivers.end());
}

void check_offset(FuzzedDataProvider& input, std::vector<Row>& rows) {
    if (rows.empty()) {
        return;
    }
    // The row is a reference into rows, so an accepted delay stays and later builder checks see
    // the delayed row.
    Row& row = rows[input.ConsumeIntegralInRange<std::size_t>(0, rows.size() - 1)];
    const std::uint32_t cycles = size_like(input, 300);
    const Row before = row;
    if (!offset_plan(row, cycles)) {
        return;
    }
    // Accepted delays are at most 0x80000 cycles, and the events before the return word must end
    // exactly that much later: a return reached after 40 cycles must be reached after 340 with a
    // delay of 300.
    require(cycles <= 0x80000, "offset_plan accepted ", cycles, " cycles");
    require(event_horizon(row) == event_horizon(before) + cycles, "offset_plan did not delay by ",
            cycles, ": ", listing(before), " became ", listing(row));
}

void check_words(FuzzedDataProvider& input) {
    std::vector<std::uint32_t> words(input.ConsumeIntegralInRange<std::size_t>(0, 12));
    // The total is summed in 64 bits so it cannot itself overflow and can be compared with the
    // 32-bit limit.
    std::uint64_t total = 0;
    for (std::uint32_t& word : words) {
        word = input.ConsumeIntegral<std::uint32_t>();
        total += instruction_advance(word);
        require(decode(word).advance() == instruction_advance(word),
                "decode and advance differ on ", word);
        require(decode(word).word == word, "decode lost the raw word");
        std::uint32_t rewritten = word;
        // The check runs only when the call succeeds and the word actually changed; a success that
        // leaves the word as it was goes unchecked.
        const std::uint32_t advance = input.ConsumeIntegralInRange<std::uint32_t>(0, 0x90000);
        if (set_instruction_advance(rewritten, advance) && rewritten != word) {
            require(instruction_advance(rewritten) == advance, "set_instruction_advance to ",
                    advance, " gave ", instruction_advance(rewritten));
        }
    }
    const Result<std::uint32_t> cycles = plan_event_cycles(words);
    // plan_event_cycles must fail exactly when the 32-bit sum would overflow, and otherwise return
    // the same total.
    require(cycles.has_value() == (total <= 0xffffffffu), "plan_event_cycles overflow check");
    require(!cycles || *cycles == total, "plan_event_cycles sum");

    // Each operand range runs a little past its limit (63, 7, 0x3FFFF), so encode_send must refuse
    // exactly the out-of-range ones and round-trip the rest through decode.
    const std::uint32_t count_minus_one = input.ConsumeIntegralInRange<std::uint32_t>(0, 70);
    const std::uint32_t direction = input.ConsumeIntegralInRange<std::uint32_t>(0, 9);
    const std::uint32_t base = input.ConsumeIntegralInRange<std::uint32_t>(0, 0x40002);
    const Result<std::uint32_t> send = encode_send(count_minus_one, direction, base);
    require(send.has_value() == (count_minus_one <= 63 && direction <= 7 && base <= 0x3FFFF),
            "encode_send operand check");
    if (send) {
        const DecodedInstruction decoded = decode(*send);
        require(decoded.value == DecodedInstruction::Variant{DecodedInstruction::Send{
                                     count_minus_one, direction, base}},
                "encode_send does not decode to its operands");
    }
}

void check_builder(FuzzedDataProvider& input, const std::vector<Row>& rows) {
    PlanProgramBuilder builder;
    // Rows are drawn with replacement from all those collected, planned or fuzzed; with no rows
    // the loop does nothing and finish runs on an empty builder.
    const auto appends = input.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < appends && !rows.empty(); ++i) {
        const Row& row = rows[input.ConsumeIntegralInRange<std::size_t>(0, rows.size() - 1)];
        // The copy lets a refused append be compared whole with the earlier builder; after each
        // accepted one, event_cycles must equal the summed advance of the words so far.
        const PlanProgramBuilder before = builder;
        if (!builder.append_scheduled_row(row)) {
            require(builder == before, "a refused row changed the builder");
            continue;
        }
        require(horizon(builder.words()) == builder.event_cycles(), "builder event cycles");
    }
    const std::uint32_t used = builder.event_cycles();
    // used + size_like can wrap in 32 bits and the arbitrary draw can be anything, so targets
    // below used reach finish and must be refused.
    const std::uint32_t target = input.ConsumeBool() ? used + size_like(input, 2000)
                                                     : input.ConsumeIntegral<std::uint32_t>();
    Result<std::vector<std::uint32_t>> program = std::move(builder).finish(target);
    if (!program) {
        return;
    }
    require(target >= used, "finish accepted a horizon before the tile's events");
    require(horizon(*program) == target, "finished program lasts ", horizon(*program),
            " cycles, not its horizon ", target);
    require(program->front() == ROW_ENTRY_WORD && program->back() == ROW_RETURN_WORD,
            "finished program is not framed by entry and return");
}

}  // namespace

void fuzz_encoder(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The topology stays fixed for the whole input; rows grows across steps.
    const Topology topology = fuzzed_topology(input);
    std::vector<Row> rows;
    const auto steps = input.ConsumeIntegralInRange<int>(1, 12);
    for (int step = 0; step < steps && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
                check_point_to_point(input, topology, rows);
                break;
            case 1:
                check_multicast(input, topology, rows);
                break;
            case 2:
                check_offset(input, rows);
                break;
            case 3:
                check_words(input);
                break;
            case 4:
                rows.push_back(fuzzed_row(input));
                break;
            default:
                check_builder(input, rows);
                break;
        }
    }
    // One builder check always runs last, over every row the steps collected.
    check_builder(input, rows);
}

}  // namespace vexa::fuzz
