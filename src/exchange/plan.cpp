// Planning of point-to-point and multicast copies.
//
// A sender row waits until its first send word starts at the planned cycle, sends up to 64 words
// with one send word and the rest with one send-off word, and pads itself to at least 6 cycles.
// A receiver row waits until the data reaches its multiplexer (first XPIC delay), then steps
// through the receive sequence whose shape depends on the word count (short, 52 words, long):
//
//   receive cycle r, receiver phase p = 2 * row of the receiver, count n
//   n <= 51:  xpic(r, tile) xpic(n - 1, 1600) pic(51 - n + p) delay(n + 4)
//   n == 52:  xpic(r, tile) pic(p + 50) xpic(0, 1600) delay(56)
//   n >= 53:  xpic(r, tile) pic(p + 51) xpic(n - 53, 1600) delay(56)
//
// so every receiver row lasts r + 58 + p + n cycles. A multicast of one word leaves out the
// continuation XPIC delay: xpic(r, tile) pic(p + 51) delay(5).
#include <algorithm>
#include <bitset>
#include <sstream>

#include "support/debug.hpp"
#include "support/errors.hpp"
#include "vexa/exchange/m420.hpp"
#include "vexa/exchange/plan.hpp"
#include "vexa/exchange/timing.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/exchange/words.hpp"
#include "vexa/trace.hpp"

namespace vexa::exchange {
namespace {

// Appends words to a row after its entry word.
class RowWriter {
  public:
    explicit RowWriter(std::uint32_t first_word) { row_[0] = first_word; }

    void push(std::uint32_t word) { row_[next_++] = word; }
    const Row& row() const { return row_; }

  private:
    Row row_{};
    std::size_t next_ = 1;
};

// The sender row: wait `sender_delay` + 1 cycles (none when it is -1), send `count` words, then
// pad the row to at least 6 cycles. `continuation_direction` is the send-off word's direction.
Result<Row> sender_row(std::int32_t sender_delay, std::uint32_t count,
                       std::uint32_t first_direction, std::uint32_t continuation_direction) {
    RowWriter writer(ROW_ENTRY_WORD);
    if (sender_delay >= 0) {
        writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
    }
    VEXA_TRY_ASSIGN(const auto send,
                    encode_send(std::min(count, FIRST_PACKET_WORDS) - 1, first_direction, 0));
    writer.push(send);
    if (count > FIRST_PACKET_WORDS) {
        writer.push(send_off(count - FIRST_PACKET_WORDS - 1, continuation_direction, 0));
    }
    const std::int32_t trailing_delay =
        TRAILING_DELAY_BASE - sender_delay - static_cast<std::int32_t>(count);
    if (trailing_delay >= 0) {
        writer.push(delay(static_cast<std::uint32_t>(trailing_delay)));
    }
    writer.push(ROW_RETURN_WORD);
    return writer.row();
}

// Twice the receiver's row: the receive sequence lasts longer the further the row.
std::uint32_t receiver_phase(std::uint32_t physical) {
    return (physical / PHYSICAL_TILES_PER_ROW) * 2;
}

// The receive sequence after the first XPIC delay, into `writer`. `window_word` is `c` of the PIC
// delay (0 until patched for a point-to-point receiver).
void push_receive_sequence(RowWriter& writer, std::uint32_t count, std::uint32_t phase,
                           std::uint32_t window_word) {
    if (count <= SHORT_RECEIVE_MAX_WORDS) {
        writer.push(delay_xpic(count - 1, 0, CONTINUATION_TILE_CODE));
        writer.push(delay_pic(SHORT_RECEIVE_MAX_WORDS - count + phase, 0, window_word));
        writer.push(delay(count + 4));
        return;
    }
    if (count == SPLIT_RECEIVE_WORDS) {
        writer.push(delay_pic(phase + 50, 0, window_word));
        writer.push(delay_xpic(0, 0, CONTINUATION_TILE_CODE));
        writer.push(delay(56));
        return;
    }
    writer.push(delay_pic(phase + 51, 0, window_word));
    writer.push(delay_xpic(count - LONG_RECEIVE_MIN_WORDS, 0, CONTINUATION_TILE_CODE));
    writer.push(delay(56));
}

// A final multicast receiver row whose data reaches the multiplexer at `receive_cycle`.
Row multicast_receiver_row(std::uint32_t receive_cycle, std::uint32_t source_physical,
                           std::uint32_t physical, std::uint32_t count) {
    const std::uint32_t phase = receiver_phase(physical);
    RowWriter writer(ROW_ENTRY_WORD);
    writer.push(delay_xpic(receive_cycle, 0, source_physical));
    if (count == 1) {
        writer.push(delay_pic(phase + 51, 0, RECEIVE_WINDOW_BASE_WORD));
        writer.push(delay(5));
    } else {
        push_receive_sequence(writer, count, phase, RECEIVE_WINDOW_BASE_WORD);
    }
    writer.push(ROW_RETURN_WORD);
    return writer.row();
}

// The stored point-to-point receiver row: patch index 1 names the first XPIC delay of the
// executable row, whose sending tile `finalize_point_receiver` fills in.
Row point_receiver_row(std::uint32_t physical, std::uint32_t count) {
    RowWriter writer(1);
    writer.push(ROW_ENTRY_WORD);
    writer.push(delay_xpic(POINT_TO_POINT_ARRIVAL_CYCLE, 0, 0));
    push_receive_sequence(writer, count, receiver_phase(physical), 0);
    writer.push(ROW_RETURN_WORD);
    return writer.row();
}

}  // namespace

Result<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const {
    VEXA_TRY(validate_count(count));
    if (sender_logical == receiver_logical) {
        return fail(ExchangeError::DuplicateTile{});
    }
    VEXA_TRY_ASSIGN(const auto sender, physical(sender_logical));
    VEXA_TRY_ASSIGN(const auto receiver, physical(receiver_logical));

    const std::int32_t sender_delay = SENDER_DELAY_BASE - time_to_mux(sender, receiver);
    if (sender_delay < MIN_SENDER_DELAY || sender_delay > MAX_SENDER_DELAY) {
        return fail(ExchangeError::Schedule{"sender delay"});
    }
    const std::uint32_t send_direction = direction(sender, receiver);
    VEXA_TRY_ASSIGN(auto sender_words,
                    sender_row(sender_delay, count, send_direction, send_direction));

    trace::emit(trace::Level::Debug, trace::EXCHANGE_TARGET, "assembled point-to-point exchange",
                [&] {
                    return std::vector<trace::Field>{
                        trace::field("sender_logical", sender_logical),
                        trace::field("receiver_logical", receiver_logical),
                        trace::field("count", count),
                    };
                });
    return Plan{sender_words, point_receiver_row(receiver, count)};
}

Result<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                          std::span<const std::uint16_t> receiver_logical,
                                          std::uint32_t count,
                                          std::uint32_t schedule_offset) const {
    VEXA_TRY(validate_count(count));
    VEXA_TRY_ASSIGN(const std::uint32_t source_physical, physical(sender_logical));

    // Receivers must be distinct known tiles other than the sender. Logical tiles of a topology
    // are below M420_TILE_COUNT, so one bit per m420 tile marks them. The earliest arrival sets the
    // natural start.
    if (receiver_logical.empty()) {
        return fail(ExchangeError::ReceiverSet{});
    }
    std::bitset<M420_TILE_COUNT> used;
    used.set(sender_logical);
    std::int32_t minimum_mux = 0;
    for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
        const std::uint16_t receiver = receiver_logical[i];
        const auto receiver_physical = physical(receiver);
        if (!receiver_physical || used.test(receiver)) {
            return fail(ExchangeError::ReceiverSet{});
        }
        used.set(receiver);
        const std::int32_t mux = time_to_mux(source_physical, *receiver_physical);
        minimum_mux = i == 0 ? mux : std::min(minimum_mux, mux);
    }

    const std::uint32_t natural_start =
        minimum_mux < 0 ? static_cast<std::uint32_t>(-minimum_mux) : 0;
    std::uint32_t start_cycle = 0;
    if (__builtin_add_overflow(natural_start, schedule_offset, &start_cycle) ||
        start_cycle > MAX_MULTICAST_CYCLE) {
        return fail(ExchangeError::Schedule{"multicast start cycle"});
    }
    const std::int32_t signed_start = static_cast<std::int32_t>(start_cycle);

    // A single receiver gets a directed send; the send-off word always goes both ways.
    const std::uint32_t send_direction =
        receiver_logical.size() == 1
            ? direction(source_physical, logical_to_physical_[receiver_logical[0]])
            : DIRECTION_BOTH;
    VEXA_TRY_ASSIGN(auto sender_words,
                    sender_row(signed_start - 1, count, send_direction, DIRECTION_BOTH));

    MulticastPlan plan{sender_words, {}};
    plan.receivers.reserve(receiver_logical.size());
    for (std::uint16_t receiver : receiver_logical) {
        const std::uint32_t receiver_physical = logical_to_physical_[receiver];
        const std::int32_t receive_cycle =
            signed_start + time_to_mux(source_physical, receiver_physical);
        if (receive_cycle < 0 || receive_cycle > static_cast<std::int32_t>(MAX_MULTICAST_CYCLE)) {
            return fail(ExchangeError::Schedule{"multicast receive cycle"});
        }
        plan.receivers.push_back(multicast_receiver_row(static_cast<std::uint32_t>(receive_cycle),
                                                        source_physical, receiver_physical, count));
    }

    trace::emit(trace::Level::Debug, trace::EXCHANGE_TARGET, "assembled multicast exchange", [&] {
        std::ostringstream receivers;
        support::debug_sequence(receivers, receiver_logical);
        return std::vector<trace::Field>{
            trace::field("sender_logical", sender_logical),
            trace::payload_field("receiver_logical", receivers.str(), trace::EXCHANGE_TARGET),
            trace::field("count", count),
            trace::field("schedule_offset", schedule_offset),
        };
    });
    return plan;
}

std::ostream& operator<<(std::ostream& os, const Plan& plan) {
    return support::DebugStruct(os, "Plan")
        .field("sender", plan.sender)
        .field("receiver", plan.receiver)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const MulticastPlan& plan) {
    return support::DebugStruct(os, "MulticastPlan")
        .field("sender", plan.sender)
        .field("receivers", plan.receivers)
        .finish();
}

}  // namespace vexa::exchange
