// The vexa compiler: graphs, schedules, memory planning, lowering and the operator planners.
#pragma once

#include "vexa/attention/blocking.hpp"
#include "vexa/attention/flash_attention.hpp"
#include "vexa/error.hpp"
#include "vexa/exchange.hpp"
#include "vexa/graph/graph.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/lowering/allocation_index.hpp"
#include "vexa/lowering/exchange_lowering.hpp"
#include "vexa/lowering/group_scheduling.hpp"
#include "vexa/lowering/tile_programs.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/schedule/compose.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/trace.hpp"
