// Lifetime helpers for schedules composed by appending operators.
//
// Appended operators keep their outputs live until the end of the program. Once a later operator
// has consumed a tensor, `end_tensor_lifetimes` ends it at the next phase to be appended, together
// with every tensor registered inside its storage (such as head slices over a row shard), so that
// operators appended afterwards may reuse the SRAM. `make_tensors_resident` does the opposite for
// data that must survive the whole run.
//
//   // The layer norm has read its input shards: let later operators reuse their storage.
//   std::vector<TensorId> consumed{input[0].tensor, input[1].tensor};
//   Result<void> ended = end_tensor_lifetimes(schedule, consumed);
#pragma once

#include <span>

#include "vexa/error.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::rowwise {

// Ends, at phase `schedule.phases.size()`, every `Home` allocation that lives until the end of the
// program and lies wholly inside the merged home storage (per tile, touching ranges merged) of the
// requested tensors. Allocations that already have a finite end, or that only partly overlap that
// storage, keep their lifetimes.
//
// Fails with "cannot end unknown tensor {id}" (before changing anything) when a requested tensor
// has no allocation at all, and with "tensor cannot end before an alias becomes live" when such an
// allocation starts at or after that phase; the allocations before it in schedule order have then
// already been shortened.
[[nodiscard]] Result<void> end_tensor_lifetimes(Schedule& schedule,
                                                std::span<const TensorId> tensors);

// Gives every `Home` allocation of the requested tensors the lifetime [0, END_OF_PROGRAM). Fails,
// before changing anything, with "cannot retain tensor {id}: its storage on tile {t} is used by
// tensor {other} in phases [{from}, {until}), outside its lifetime" when another allocation shares
// a home's bytes at a time the home did not live; and with "cannot retain unknown tensor {id}" for
// the first requested tensor without a `Home` allocation, the known ones having then already been
// made resident.
[[nodiscard]] Result<void> make_tensors_resident(Schedule& schedule,
                                                 std::span<const TensorId> tensors);

}  // namespace vexa::rowwise
