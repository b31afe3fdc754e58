// A plain float32 CPU reference of the operators plans compute (vexa/device/plan_tensors.hpp):
// what a run's outputs should hold, given the values its inputs and parameters hold on the
// device (read them back with `read_tensor`, so the reference starts from the same rounded
// numbers the kernels do).
//
//   std::map<std::string, HostMatrix> values = ...;     // every input and parameter, by name
//   auto expected = reference_outputs(host, values);    // every output, by name
//   Tolerance limit = reference_tolerance(host);
#pragma once

#include <expected>
#include <map>
#include <string>

#include "vexa/device/host_tensors.hpp"
#include "vexa/device/plan_tensors.hpp"

namespace vexa::device {

using HostValues = std::map<std::string, HostMatrix, std::less<>>;

// The outputs of `host`'s operator from `values`. Fails, saying why, for an unknown operator or
// when a tensor the operator needs is missing or of another shape.
[[nodiscard]] std::expected<HostValues, std::string> reference_outputs(const PlanTensors& host,
                                                                       const HostValues& values);

// How far a device output may lie from the reference: the largest absolute difference may reach
// `relative` times the larger of 1 and the reference's largest magnitude. FP32 programs agree to
// 1e-5; FP16 programs (FP8 weights included) to 1e-2 per operator, from rounding every stored
// intermediate to FP16; a whole encoder stack, which rounds through many more steps, to 5e-2.
struct Tolerance {
    float relative = 0.0f;
};
Tolerance reference_tolerance(const PlanTensors& host);

// The largest absolute difference of `actual` from `expected` and that difference relative to
// the larger of 1 and the largest magnitude of `expected`; a value that is not finite counts as
// an infinite difference. The matrices must have one shape.
struct Deviation {
    float absolute = 0.0f;
    float relative = 0.0f;
};
Deviation deviation(const HostMatrix& actual, const HostMatrix& expected);

}  // namespace vexa::device
