// Readable text forms of a schedule and of lowered tile programs, for reading and for `diff`.
//
// One line per phase header, transfer, command and allocation (schedules), and one line per step
// and per exchange word (programs), with hex addresses and aligned columns. The same input always
// prints the same bytes, so two compilations can be compared line by line:
//
//   tools::PrintOptions options{.tensor_names = tools::tensor_names(graph), .first_tile = 0,
//                               .tile_end = 4};
//   tools::print_schedule(std::cout, schedule, options);
//   tools::print_programs(std::cout, *lower_tile_programs(schedule, topology), options);
//
// Input that breaks the schedule's rules (a tile beyond the tile count, a tensor without a name
// when names are given, a step without its words) is printed as far as it goes, with a line
// starting "! " that says what is wrong; both functions return how many such lines they wrote.
// The structural `operator<<` forms of the records stay the diagnostic forms.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <span>
#include <string>

#include "vexa/graph/graph.hpp"
#include "vexa/lowering/tile_programs.hpp"
#include "vexa/schedule/schedule.hpp"

namespace vexa::tools {

struct PrintOptions {
    // Names printed beside tensor ids; a tensor without an entry prints as its id alone.
    std::map<TensorId, std::string> tensor_names;
    // Only tiles in [first_tile, tile_end) are printed (transfers touching one of them, commands
    // and allocations on them, programs of them).
    std::uint32_t first_tile = 0;
    std::uint32_t tile_end = std::numeric_limits<std::uint32_t>::max();
    // Only phases in [first_phase, phase_end) are printed; allocations are printed when their
    // lifetime meets the range.
    std::uint64_t first_phase = 0;
    std::uint64_t phase_end = std::numeric_limits<std::uint64_t>::max();
    // Whether the program listing shows every exchange word or only each step's word count.
    bool show_words = true;
    // Whether the schedule listing ends with its allocations.
    bool show_allocations = true;
};

// The names of a graph's tensors, for `PrintOptions::tensor_names`.
std::map<TensorId, std::string> tensor_names(const Graph& graph);

// The names a schedule's planners gave its tensors (`Schedule::tensor_names`), for
// `PrintOptions::tensor_names`: every tensor the allocations hold that a grid names; where two
// grids name one tensor, the first one given wins.
std::map<TensorId, std::string> tensor_names(const Schedule& schedule);

// Prints the schedule's header, every phase (header, then its transfers or commands) and its
// allocations. Returns the number of problem lines ("! ...") printed.
std::size_t print_schedule(std::ostream& out, const Schedule& schedule,
                           const PrintOptions& options);

// Prints every program: a header per tile, one line per step, and under each exchange step one
// line per word. Returns the number of problem lines ("! ...") printed.
std::size_t print_programs(std::ostream& out, std::span<const LoweredTileProgram> programs,
                           const PrintOptions& options);

}  // namespace vexa::tools
