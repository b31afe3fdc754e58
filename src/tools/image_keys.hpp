// What the program image writer numbers, with the hashes and equalities of its intern tables:
// tensors, texts, exchange rows, sends, operands, shapes, placements, kernels and metadata.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "image_format.hpp"
#include "intern_table.hpp"
#include "vexa/compiler.hpp"

namespace vexa::tools::image_keys {

// The tensor number goes through mix_hash with a seed of 0. Equality is plain integer comparison.
struct TensorHash {
    std::size_t operator()(std::uint64_t tensor) const { return mix_hash(0, tensor); }
};
using TensorTable = InternTable<std::uint64_t, TensorHash, std::equal_to<>>;

// The standard string_view hash is passed through mix_hash. Keys are views, so the text they point
// at must outlive the table.
struct StringHash {
    std::size_t operator()(std::string_view text) const {
        return mix_hash(0, std::hash<std::string_view>{}(text));
    }
};
using StringTable = InternTable<std::string_view, StringHash, std::equal_to<>>;

// Rows are views into the programs' word arrays, which outlive the writer.
using Words = std::span<const std::uint32_t>;
// The hash is seeded with the row's length and then mixed with each word in order. So rows with
// the same words in a different order, or of different lengths, start from different values.
struct WordsHash {
    std::size_t operator()(Words words) const {
        std::uint64_t hash = words.size();
        for (const std::uint32_t word : words) {
            hash = mix_hash(hash, word);
        }
        return hash;
    }
};
// Rows are compared element by element, not by where they point. So identical rows in different
// programs' word arrays share one entry.
struct WordsEqual {
    bool operator()(Words a, Words b) const { return std::ranges::equal(a, b); }
};
using RowTable = InternTable<Words, WordsHash, WordsEqual>;

struct SendKey {
    std::uint64_t tensor = 0;
    std::uint32_t bytes = 0;
    std::uint16_t source_tile = 0;

    bool operator==(const SendKey&) const = default;
};
// The byte count is shifted up 16 bits above the 16-bit source tile, so the two fields sit in
// separate bits of one 64-bit value before mixing.
struct SendHash {
    std::size_t operator()(const SendKey& send) const {
        return mix_hash(mix_hash(0, send.tensor),
                        (std::uint64_t{send.bytes} << 16) | send.source_tile);
    }
};
using SendTable = InternTable<SendKey, SendHash, std::equal_to<>>;

struct OperandKey {
    std::uint64_t tensor = 0;
    std::uint32_t address = 0;

    bool operator==(const OperandKey&) const = default;
};
// The tensor is mixed first and then the 32-bit address, so two operands of the same tensor at
// different addresses hash apart.
struct OperandHash {
    std::size_t operator()(const OperandKey& operand) const {
        return mix_hash(mix_hash(0, operand.tensor), operand.address);
    }
};
using OperandTable = InternTable<OperandKey, OperandHash, std::equal_to<>>;

struct ShapeKey {
    std::uint64_t live_from = 0;
    std::uint64_t live_until = 0;
    std::optional<std::uint64_t> staging_phase;
    std::uint32_t address = 0;
    std::uint32_t size = 0;

    bool operator==(const ShapeKey&) const = default;
};
// XOR-ing with has_value keeps an empty staging phase apart from a phase equal to END_OF_PROGRAM:
// the first mixes END_OF_PROGRAM, the second END_OF_PROGRAM ^ 1. The address goes in the upper 32
// bits and the size in the lower 32, so both are packed into one value without overlap.
std::uint64_t hash_shape(const ShapeKey& shape) {
    std::uint64_t hash = mix_hash(mix_hash(0, shape.live_from), shape.live_until);
    hash = mix_hash(hash,
                    shape.staging_phase.value_or(END_OF_PROGRAM) ^ shape.staging_phase.has_value());
    return mix_hash(hash, (std::uint64_t{shape.address} << 32) | shape.size);
}
struct ShapeHash {
    std::size_t operator()(const ShapeKey& shape) const { return hash_shape(shape); }
};
using ShapeTable = InternTable<ShapeKey, ShapeHash, std::equal_to<>>;

struct PlacementKey {
    std::uint64_t tensor = 0;
    ShapeKey shape;

    bool operator==(const PlacementKey&) const = default;
};
// Reuses the shape's hash and mixes in the tensor, so a placement's hash matches its shape's hash
// chain.
struct PlacementHash {
    std::size_t operator()(const PlacementKey& placement) const {
        return mix_hash(hash_shape(placement.shape), placement.tensor);
    }
};
using PlacementTable = InternTable<PlacementKey, PlacementHash, std::equal_to<>>;

// A kernel variant and its arguments, as the schedule's first command with them holds them.
struct KernelKey {
    // Both pointers refer to the first command seen with this kernel and must stay valid as long
    // as the table does. Hashing and equality dereference both, so neither may be null.
    const SpecializationKey* specialization = nullptr;
    const std::vector<std::uint32_t>* arguments = nullptr;
};
struct KernelHash {
    std::size_t operator()(const KernelKey& key) const {
        const SpecializationKey& s = *key.specialization;
        // Operation and role are hashed first. Alignment is shifted 8 bits above the worker count,
        // then the shape's length is mixed before its extents and the argument count before the
        // arguments.
        std::uint64_t hash =
            mix_hash(std::hash<SharedText>{}(s.operation), std::hash<SharedText>{}(s.role));
        hash = mix_hash(hash, (std::uint64_t{s.alignment} << 8) | s.worker_count);
        hash = mix_hash(hash, s.shape.size());
        for (const std::uint64_t extent : s.shape) {
            hash = mix_hash(hash, extent);
        }
        hash = mix_hash(hash, key.arguments->size());
        for (const std::uint32_t argument : *key.arguments) {
            hash = mix_hash(hash, argument);
        }
        return hash;
    }
};
struct KernelEqual {
    // Compares the pointed-to specializations and argument lists, not the pointers. So commands
    // that hold equal copies map to one kernel.
    bool operator()(const KernelKey& a, const KernelKey& b) const {
        return *a.specialization == *b.specialization && *a.arguments == *b.arguments;
    }
};
using KernelTable = InternTable<KernelKey, KernelHash, KernelEqual>;

using Metadata = KernelMetadata;
struct MetadataHash {
    std::size_t operator()(const Metadata* metadata) const {
        // Mixes the entry count, then each key and value in iteration order. Equal maps must list
        // their entries in the same order to hash alike.
        std::uint64_t hash = mix_hash(0, metadata->size());
        for (const auto& [key, value] : *metadata) {
            hash = mix_hash(hash, std::hash<std::string_view>{}(key));
            hash = mix_hash(hash, std::hash<std::string_view>{}(value));
        }
        return hash;
    }
};
struct MetadataEqual {
    bool operator()(const Metadata* a, const Metadata* b) const { return *a == *b; }
};
using MetadataTable = InternTable<const Metadata*, MetadataHash, MetadataEqual>;

}  // namespace vexa::tools::image_keys
