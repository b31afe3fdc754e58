// The device library: the reference device that runs lowered tile programs.
#pragma once

#include "vexa/device/fault.hpp"
#include "vexa/device/graph_operands.hpp"
#include "vexa/device/host_tensors.hpp"
#include "vexa/device/kernel_parameters.hpp"
#include "vexa/device/memory.hpp"
#include "vexa/device/plan_tensors.hpp"
#include "vexa/device/reference.hpp"
#include "vexa/device/run.hpp"
#include "vexa/target/kernel_catalogue.hpp"
