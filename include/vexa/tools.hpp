// The vexa tools: readable listings, summaries, memory reports and predicted timelines of what
// the compiler made.
#pragma once

#include "vexa/tools/memory_report.hpp"
#include "vexa/tools/print.hpp"
#include "vexa/tools/summary.hpp"
#include "vexa/tools/timeline.hpp"
