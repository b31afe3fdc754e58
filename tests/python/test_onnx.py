"""The ONNX flow: import a model, plan, lower, verify and run it, and compare with the framework."""

import numpy as np
import pytest

import vexa


def test_onnx_flow(models):
    # onnx flow begin
    encoder = vexa.import_onnx(models / "separate.opset17.onnx")
    plan = vexa.plan_transformer_encoder(encoder.config)
    programs = vexa.lower(plan)
    hidden_states = np.load(models / "separate.input.npy")
    output = vexa.run(plan, programs, vexa.encoder_inputs(encoder, hidden_states)).outputs["output"]
    # onnx flow end
    expected = np.load(models / "separate.opset17.output.npy")
    assert vexa.verify_schedule(plan).ok and vexa.verify_programs(plan, programs).ok
    np.testing.assert_allclose(output.reshape(expected.shape), expected, atol=0.03)


def test_the_import_reads_the_models_sizes(models):
    encoder = vexa.import_onnx(models / "separate.opset13.onnx")
    config = encoder.config
    assert (config.layers, config.hidden, config.heads, config.feed_forward) == (2, 64, 4, 256)
    assert (config.batch, config.sequence) == (2, 32)
    assert encoder.gelu in ("erf", "tanh")
    qkv = encoder.weights["layer.0.qkv.weight"]
    assert qkv.dtype == np.float32 and qkv.shape == (64, 192)
    assert set(vexa.encoder_inputs(encoder, np.zeros((2, 32, 64), np.float32))) == {
        tensor.name for tensor in vexa.plan_transformer_encoder(config).tensors
        if tensor.role != "output"}


@pytest.mark.parametrize(
    "model, options, text",
    [
        ("refuse.unsupported_op.onnx", {},
         "node /layers.0/activation/Relu: expected GeLU (the erf form or the tanh approximation) "
         "between the feed-forward projections, found Relu"),
        ("gemm.opset17.onnx", {},
         'input hidden_states: the batch is dynamic ("batch"); give it in the options'),
        ("stock.opset17.onnx", {"batch": 4},
         "input hidden_states: the model fixes the batch at 2; 4 was asked for"),
    ],
)
def test_refused_models_name_what_is_wrong(models, model, options, text):
    with pytest.raises(vexa.GraphError) as raised:
        vexa.import_onnx(models / model, **options)
    assert str(raised.value) == "invalid graph: " + text
