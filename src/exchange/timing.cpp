#include "vexa/exchange/timing.hpp"

namespace vexa::exchange {
namespace {

// Bits 2..5 of a physical number: the raw column, 0..15.
std::int32_t raw_column(std::uint32_t tile) {
    return static_cast<std::int32_t>((tile >> 2) & 15);
}

// The two halves of the 16 columns mirror each other: column x and column 15 - x meet the fabric
// at the same folded position 0..7.
std::int32_t fold(std::int32_t raw) {
    return raw <= 7 ? raw : raw ^ 15;
}

// Bits 6..10 of a physical number: the row.
std::int32_t row_of(std::uint32_t tile) {
    return static_cast<std::int32_t>((tile >> 6) & 31);
}

// The lane term of the displacement, from where the destination sits inside its group of four.
std::int32_t lane_term(std::uint32_t destination) {
    const std::int32_t lane = static_cast<std::int32_t>(destination & 3);
    const std::int32_t half = raw_column(destination) >> 3;
    if (lane <= 1) {
        return half == lane ? 1 : 5;
    }
    return half == static_cast<std::int32_t>(destination & 1) ? 2 : 4;
}

// Four times the folded column, the column's distance along the fabric's edge.
std::int32_t edge(std::int32_t raw) {
    return raw <= 7 ? raw * 4 : (raw * 4) ^ 0x3C;
}

// Cycles subtracted so that times are relative to the plans' reference points.
constexpr std::int32_t MUX_REFERENCE = 34;

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
    const std::int32_t source_raw = raw_column(source);
    const std::int32_t source_mux =
        fold(source_raw) + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1));
    const std::int32_t base = (fold(raw_column(destination)) - source_mux) * 6;
    return base + lane_term(destination);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
    return route_displacement(source, destination) > 0 ? 1 : 2;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
    const std::int32_t source_raw = raw_column(source);
    const std::int32_t destination_raw = raw_column(destination);
    const std::int32_t source_low = static_cast<std::int32_t>((source >> 2) & 7);
    const std::int32_t displacement = route_displacement(source, destination);

    const std::int32_t local = static_cast<std::int32_t>(((source >> 2) & 8) | ((source >> 3) & 3));
    const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
    const bool same_region = ((source ^ destination) & 0x20) == 0;
    const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
    const std::int32_t group_delta = (row_of(source) - row_of(destination)) * 2;
    const std::int32_t distance = displacement < 0 ? -displacement : displacement;

    return crossing + edge(source_raw) + turn - edge(destination_raw) + group_delta + distance -
           MUX_REFERENCE;
}

}  // namespace vexa::exchange
