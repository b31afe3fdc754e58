// The exchange instruction encoder: topology, timing, instruction words, plans and programs.
#pragma once

#include "vexa/exchange/decode.hpp"
#include "vexa/exchange/error.hpp"
#include "vexa/exchange/m420.hpp"
#include "vexa/exchange/plan.hpp"
#include "vexa/exchange/program.hpp"
#include "vexa/exchange/row.hpp"
#include "vexa/exchange/timing.hpp"
#include "vexa/exchange/topology.hpp"
#include "vexa/exchange/words.hpp"
