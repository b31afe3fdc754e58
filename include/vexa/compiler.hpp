// The vexa compiler: graphs, schedules, memory planning, lowering and the operator planners.
#pragma once

#include "vexa/attention/blocking.hpp"
#include "vexa/attention/flash_attention.hpp"
#include "vexa/compile/compile.hpp"
#include "vexa/compile/encoder.hpp"
#include "vexa/compile/reference.hpp"
#include "vexa/error.hpp"
#include "vexa/exchange.hpp"
#include "vexa/gemm/blocked_gemm.hpp"
#include "vexa/gemm/gemm_types.hpp"
#include "vexa/gemm/row_block_tuning.hpp"
#include "vexa/graph/graph.hpp"
#include "vexa/graph/ids.hpp"
#include "vexa/memory/allocator.hpp"
#include "vexa/memory/memory_policy.hpp"
#include "vexa/memory/vexa21.hpp"
#include "vexa/mlp/blocked_mlp.hpp"
#include "vexa/mlp/layer_assembly.hpp"
#include "vexa/schedule/compose.hpp"
#include "vexa/schedule/schedule.hpp"
#include "vexa/trace.hpp"

