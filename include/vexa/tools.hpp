// The vexa tools: readable listings, summaries, memory reports and maps, predicted timelines and
// program images of what the compiler made.
#pragma once

#include "vexa/tools/cycle_prediction.hpp"
#include "vexa/tools/memory_map_html.hpp"
#include "vexa/tools/memory_report.hpp"
#include "vexa/tools/print.hpp"
#include "vexa/tools/program_image.hpp"
#include "vexa/tools/summary.hpp"
#include "vexa/tools/timeline.hpp"
