// The exchange instruction encoder: topology, timing, instruction words, plans and programs.
#pragma once

#include "vexa/exchange/error.hpp"
