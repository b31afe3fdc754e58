// The imported parameters as the values of an encoder plan's host tensors
// (vexa/device/plan_tensors.hpp), and stored in them as the constants a program image carries:
//
//   auto model = onnx::import_onnx("encoder.onnx");
//   auto plan = model::plan_transformer_encoder(model->config);
//   device::PlanTensors host = device::transformer_encoder_tensors(*plan, model->config);
//   auto stored = onnx::store_encoder_parameters(*model, host);   // then write_program_image
//
// Every role of ENCODER_WEIGHT_ROLES goes to one host tensor of its layer, the fused `qkv` weight
// and bias split by columns into the query, key and value tensors:
//   qkv.weight / qkv.bias               layer.I.attention.{query,key,value}.{weight,bias}
//   attention_output.{weight,bias}      layer.I.attention.output.{weight,bias}
//   attention_norm.{scale,shift}        layer.I.attention.norm.{weight,bias}
//   feed_forward_up.{weight,bias}       layer.I.intermediate.{weight,bias}
//   feed_forward_down.{weight,bias}     layer.I.output.{weight,bias}
//   output_norm.{scale,shift}           layer.I.output.norm.{weight,bias}
#pragma once

#include "vexa/device/plan_tensors.hpp"
#include "vexa/device/reference.hpp"
#include "vexa/error.hpp"
#include "vexa/onnx/import.hpp"

namespace vexa::onnx {

// The value of every parameter of `host`, by its host tensor's name. Fails (a `Graph` error
// naming the parameter) when the model lacks a parameter, holds one of another shape than the
// plan's tensor, one the plan has no tensor for, or a fused `qkv` whose columns do not split in
// three.
[[nodiscard]] Result<device::HostValues> encoder_parameters(const ImportedEncoder& model,
                                                            const device::PlanTensors& host);

// Stores every parameter in its host tensor's constant, in the tensor's element type (FP16, or
// FP8 with the tensor's scale), and gives the hidden states and the output the model's own names
// as aliases where they differ from the plan's. Fails as `encoder_parameters` does; `host` is
// unchanged then.
[[nodiscard]] Result<void> store_encoder_parameters(const ImportedEncoder& model,
                                                    device::PlanTensors& host);

}  // namespace vexa::onnx
