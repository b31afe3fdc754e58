/*
 * Computes the three hashes of a Fingerprint. Allocations become sortable tuples and are hashed in
 * sorted order, so their order in the schedule does not change the result. Exchange words and
 * compute commands are hashed in program and step order into two separate hashers. Every value
 * goes through one FNV-1a hasher that feeds integers as eight little-endian bytes and puts the
 * length before texts and ranges, so neighbouring fields cannot run together. to_string then
 * prints each hash as sixteen hex digits.
 */
#include "fingerprint.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <tuple>

namespace vexa::bench {
namespace {

// 64-bit FNV-1a over values fed as little-endian 64-bit words and texts with their lengths.
class Hasher {
  public:
    void add(std::uint64_t value) {
        for (int byte = 0; byte < 8; ++byte) {
            // Each byte is xored in and then multiplied by the 64-bit FNV prime, lowest byte
            // first; the value 0x0102 feeds the bytes 02, 01 and then six zeros.
            hash_ = (hash_ ^ ((value >> (8 * byte)) & 0xff)) * 0x100000001b3;
        }
    }
    void add(std::string_view text) {
        // The length goes first, so "ab" followed by "c" hashes differently from "a" followed by
        // "bc".
        add(text.size());
        for (const char c : text) {
            hash_ = (hash_ ^ static_cast<unsigned char>(c)) * 0x100000001b3;
        }
    }
    template <typename Range>
    void add_all(const Range& values) {
        add(values.size());
        // Each element is widened to 64 bits, so ranges of 16-bit and 64-bit elements holding the
        // same numbers hash alike.
        for (const auto value : values) {
            add(static_cast<std::uint64_t>(value));
        }
    }
    std::uint64_t hash() const { return hash_; }

  private:
    std::uint64_t hash_ = 0xcbf29ce484222325;
};

std::uint64_t allocations_hash(const Schedule& schedule) {
    using Key = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint64_t,
                           std::uint64_t, std::uint64_t>;
    std::vector<Key> keys;
    keys.reserve(schedule.allocations.size());
    for (const Allocation& allocation : schedule.allocations) {
        // Home storage and the exchange phase a staging buffer receives, told apart.
        const std::uint64_t kind = allocation.kind.staging_phase().value_or(UINT64_MAX);
        keys.emplace_back(allocation.tile, allocation.address, allocation.size,
                          allocation.live_from, allocation.live_until, kind);
    }
    // Sorting the whole tuple makes the hash independent of the order in which the planner
    // recorded its allocations.
    std::ranges::sort(keys);
    Hasher hasher;
    for (const auto& [tile, address, size, from, until, kind] : keys) {
        for (const std::uint64_t value : {std::uint64_t{tile}, std::uint64_t{address},
                                          std::uint64_t{size}, from, until, kind}) {
            hasher.add(value);
        }
    }
    return hasher.hash();
}

}  // namespace

Fingerprint fingerprint(const Schedule& schedule, const std::vector<LoweredTileProgram>& programs) {
    Hasher words;
    Hasher addresses;
    for (const LoweredTileProgram& program : programs) {
        // The tile number goes into both hashers, so moving a step to another tile changes both
        // hashes.
        words.add(program.tile);
        addresses.add(program.tile);
        for (const LoweredTileStep& step : program.steps) {
            // Steps that are neither exchange nor compute add nothing, so they never affect the
            // fingerprint.
            if (const auto* exchange = step.exchange()) {
                words.add(exchange->phase);
                words.add(exchange->epoch);
                // The row is dereferenced, so steps that share one row each hash its words again,
                // and whether rows are shared or copied leaves the hash unchanged.
                words.add_all(*exchange->row);
            } else if (const auto* compute = step.compute()) {
                const LoweredComputeCommand& command = *compute->command;
                addresses.add(command.phase);
                addresses.add(std::string_view(command.specialization.operation));
                addresses.add_all(command.specialization.shape);
                addresses.add(command.output_address);
                addresses.add_all(command.input_addresses);
                addresses.add_all(command.arguments);
            }
        }
    }
    return {.allocations = allocations_hash(schedule),
            .words = words.hash(),
            .addresses = addresses.hash()};
}

std::string to_string(const Fingerprint& fingerprint) {
    // The formatted text is 78 characters (30 of labels and spaces, 48 hex digits), so 96 bytes
    // always leave room for the terminator and nothing is cut off.
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "allocations=%016llx words=%016llx addresses=%016llx",
                  static_cast<unsigned long long>(fingerprint.allocations),
                  static_cast<unsigned long long>(fingerprint.words),
                  static_cast<unsigned long long>(fingerprint.addresses));
    return text.data();
}

}  // namespace vexa::bench
