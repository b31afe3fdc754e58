// Checking a transformer encoder configuration before anything is planned: every field against
// the limits of the planners it feeds, the SRAM ranges against the tile's fixed regions, and the
// resident bytes against the resident range.
#pragma once

#include <cstdint>

#include "vexa/error.hpp"
#include "vexa/model/transformer_encoder.hpp"

namespace vexa::model {

// How every sequence is cut into row shards: `shards_per_sequence` balanced parts, the longest
// of `shard_rows` rows (longer parts first). With more than one sequence the parts are equal, so
// the shards of all sequences together are also a balanced split of all rows.
struct EncoderShardLayout {
    std::uint16_t shards_per_sequence = 0;
    std::uint16_t shard_rows = 0;
    // Columns of the GEMM left blocks cut from row shards (the inputs of the QKV, attention-output
    // and up projections): 128 where the hidden size allows it and such a block is one transfer,
    // which halves those GEMMs' kernel commands and input transfers; else 64.
    std::uint16_t view_block_columns = 0;
    // Columns of the down projection's left blocks: the GeLU's 64-column blocks are joined into
    // blocks this wide when the feed-forward size allows `view_block_columns` (else 64, as left).
    std::uint16_t feed_forward_block_columns = 0;
};

// Fails with a `Graph` error naming the first field outside its limits, then with the fit
// check's `Memory` error.
[[nodiscard]] Result<EncoderShardLayout> check_encoder_config(
    const TransformerEncoderConfig& config);

}  // namespace vexa::model
