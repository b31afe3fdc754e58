"""The ONNX flow: import a model, plan it with its weights, lower, run it on the hidden states
alone and compare with the framework's output; overrides, aliases and the program image."""

import types

import numpy as np
import pytest

import vexa

# The largest deviation from the framework's float32 output, relative to max(1, |output|), that
# the C++ run tests allow (tests/onnx/run_test.cpp) with FP16 and with FP8 weights.
FP16_TOLERANCE = 5e-3
FP8_TOLERANCE = 6e-2


def relative_deviation(output, expected):
    expected = expected.reshape(output.shape)
    return np.abs(output - expected).max() / max(1.0, np.abs(expected).max())


def hidden_states_of(models, style, encoder):
    return np.load(models / f"{style}.input.npy").reshape(-1, encoder.config.hidden)


def output_of(plan, programs, inputs):
    return vexa.run(plan, programs, inputs).outputs["output"]


def test_onnx_flow(models):
    # onnx flow begin
    encoder = vexa.import_onnx(models / "separate.opset17.onnx")
    plan = vexa.plan_transformer_encoder(encoder)  # the plan carries the model's weights
    programs = vexa.lower(plan)
    hidden_states = np.load(models / "separate.input.npy").reshape(-1, encoder.config.hidden)
    output = vexa.run(plan, programs, {"hidden_states": hidden_states}).outputs["output"]
    expected = np.load(models / "separate.opset17.output.npy").reshape(output.shape)
    assert np.abs(output - expected).max() <= 5e-3 * max(1.0, np.abs(expected).max())
    # onnx flow end
    assert vexa.verify_schedule(plan).ok and vexa.verify_programs(plan, programs).ok


@pytest.fixture(scope="module")
def separate(models):
    """The separate model planned with its weights and lowered, and its run on its input."""
    encoder = vexa.import_onnx(models / "separate.opset17.onnx")
    plan = vexa.plan_transformer_encoder(encoder)
    programs = vexa.lower(plan)
    hidden_states = hidden_states_of(models, "separate", encoder)
    output = output_of(plan, programs, {"hidden_states": hidden_states})
    return types.SimpleNamespace(encoder=encoder, plan=plan, programs=programs,
                                 hidden_states=hidden_states, output=output)


@pytest.mark.parametrize(
    "model, style, options, overrides, gelu, tolerance",
    [
        # The tanh form of the GeLU, and a batch and sequence the model leaves dynamic.
        ("gemm.opset17", "gemm", {"batch": 2, "sequence": 32}, {}, "tanh", FP16_TOLERANCE),
        # One fused projection for the query, key and value.
        ("fused.opset13", "fused", {}, {}, "erf", FP16_TOLERANCE),
        # FP8 weights, and a plan on few tiles.
        ("stock.opset17", "stock", {}, {"weight_type": "f8", "tile_count": 16, "shard_rows": 16},
         "erf", FP8_TOLERANCE),
    ],
)
def test_models_run_as_the_framework_does(models, model, style, options, overrides, gelu,
                                          tolerance):
    encoder = vexa.import_onnx(models / f"{model}.onnx", **options)
    assert encoder.gelu == encoder.config.gelu == gelu
    plan = vexa.plan_transformer_encoder(encoder, **overrides)
    # The overrides reach the plan.
    assert plan.schedule.tile_count == overrides.get("tile_count", 1472)
    weights = "f8e4m3" if overrides.get("weight_type") == "f8" else "f16"
    assert plan.tensor("layer.0.intermediate.weight").element == weights
    output = output_of(plan, vexa.lower(plan),
                       {"hidden_states": hidden_states_of(models, style, encoder)})
    assert relative_deviation(output, np.load(models / f"{model}.output.npy")) <= tolerance


def test_the_plan_computes_the_models_gelu_form(models):
    encoder = vexa.import_onnx(models / "gemm.opset17.onnx", batch=2, sequence=32)
    inputs = {"hidden_states": hidden_states_of(models, "gemm", encoder)}
    tanh = vexa.plan_transformer_encoder(encoder)
    erf = vexa.plan_transformer_encoder(encoder, gelu="erf")
    assert not np.array_equal(output_of(tanh, vexa.lower(tanh), inputs),
                              output_of(erf, vexa.lower(erf), inputs))


def test_the_plan_stores_every_parameter_and_nothing_else(separate):
    stored = {t.name for t in separate.plan.tensors if t.has_constant}
    assert stored == {t.name for t in separate.plan.tensors if t.role == "parameter"}
    assert repr(separate.plan.tensor("layer.0.output.bias")).endswith(", constant)")
    parameters = vexa.encoder_parameters(separate.encoder, separate.plan)
    assert set(parameters) == stored
    qkv = separate.encoder.weights["layer.1.qkv.weight"]
    np.testing.assert_array_equal(parameters["layer.1.attention.key.weight"], qkv[:, 64:128])
    assert parameters["layer.1.attention.key.bias"].shape == (1, 64)
    # The constants are those values: giving them all runs to the same bits.
    inputs = {"hidden_states": separate.hidden_states, **parameters}
    np.testing.assert_array_equal(output_of(separate.plan, separate.programs, inputs),
                                  separate.output)


def test_given_values_override_the_stored_ones(separate):
    bias = "layer.1.output.norm.bias"
    stored = vexa.encoder_parameters(separate.encoder, separate.plan)[bias]
    inputs = {"hidden_states": separate.hidden_states, bias: stored + 1}
    shifted = output_of(separate.plan, separate.programs, inputs)
    # The last layer norm's bias is added to the output last.
    assert relative_deviation(shifted, separate.output + 1) <= FP16_TOLERANCE
    # The override is the run's alone: the plan keeps its constant.
    again = output_of(separate.plan, separate.programs, {"hidden_states": separate.hidden_states})
    np.testing.assert_array_equal(again, separate.output)


def test_a_plan_without_weights_needs_them_given(separate):
    plan = vexa.plan_transformer_encoder(separate.encoder.config)
    assert plan.schedule == separate.plan.schedule
    assert not any(t.has_constant for t in plan.tensors)
    inputs = {"hidden_states": separate.hidden_states}
    with pytest.raises(vexa.ArrayError, match="^no values for layer.0.attention.query.weight$"):
        vexa.run(plan, separate.programs, inputs)
    inputs.update(vexa.encoder_parameters(separate.encoder, plan))
    np.testing.assert_array_equal(output_of(plan, separate.programs, inputs), separate.output)


def test_the_models_own_names_are_aliases(models, tmp_path):
    # A new name as long as the old one keeps every length the file's encoding records.
    renamed = tmp_path / "renamed.onnx"
    renamed.write_bytes((models / "separate.opset17.onnx").read_bytes()
                        .replace(b"hidden_states", b"encoder_input"))
    encoder = vexa.import_onnx(renamed)
    assert (encoder.input_name, encoder.output_name) == ("encoder_input", "last_hidden_state")
    plan = vexa.plan_transformer_encoder(encoder)
    assert plan.tensor("encoder_input").name == "hidden_states"
    assert plan.tensor("last_hidden_state").name == "output"
    assert plan.tensor("hidden_states").alias == "encoder_input"
    assert plan.tensor("layer.0.output.bias").alias is None
    assert repr(plan.tensor("output")).endswith(", also last_hidden_state)")

    programs = vexa.lower(plan)
    rows = hidden_states_of(models, "separate", encoder)
    np.testing.assert_array_equal(output_of(plan, programs, {"encoder_input": rows}),
                                  output_of(plan, programs, {"hidden_states": rows}))
    with pytest.raises(vexa.ArrayError) as raised:
        vexa.run(plan, programs, {"hidden_states": rows, "encoder_input": rows})
    assert str(raised.value) == (
        "hidden_states is given twice, by its name and its alias encoder_input")


def test_an_image_carries_the_weights_and_names(separate, tmp_path):
    path = tmp_path / "encoder.vxpi"
    vexa.write_image_file(path, separate.plan, separate.programs)
    image = vexa.read_image_file(path)

    def described(plan):
        return [(t.name, t.alias, t.has_constant) for t in plan.tensors]

    assert described(image.plan) == described(separate.plan)
    output = output_of(image.plan, image.programs, {"hidden_states": separate.hidden_states})
    np.testing.assert_array_equal(output, separate.output)


def test_the_import_reads_the_models_sizes(models):
    encoder = vexa.import_onnx(models / "separate.opset13.onnx")
    config = encoder.config
    assert (config.layers, config.hidden, config.heads, config.feed_forward) == (2, 64, 4, 256)
    assert (config.batch, config.sequence) == (2, 32)
    qkv = encoder.weights["layer.0.qkv.weight"]
    assert qkv.dtype == np.float32 and qkv.shape == (64, 192)
    assert not qkv.flags.writeable  # a view over the imported model, not a copy
    config.layers = 1  # a copy: the encoder keeps its own
    assert encoder.config.layers == 2


@pytest.mark.parametrize(
    "overrides, error, text",
    [
        ({"layers": 1}, vexa.GraphError,
         'invalid graph: the plan has no parameter "layer.1.attention.query.weight" for the '
         "model's values (does it have fewer layers?)"),
        ({"hidden": 128}, vexa.GraphError,
         'invalid graph: parameter "layer.0.attention.query.weight" is 64 x 64 in the model and '
         "128 x 128 in the plan"),
        ({"gelu": "relu"}, vexa.ConfigError,
         'TransformerEncoderConfig.gelu: "relu" is not erf or tanh'),
        ({"tile_cont": 16}, TypeError,
         "TransformerEncoderConfig() got an unexpected keyword argument 'tile_cont'"),
    ],
)
def test_overrides_are_checked(separate, overrides, error, text):
    with pytest.raises(error) as raised:
        vexa.plan_transformer_encoder(separate.encoder, **overrides)
    assert str(raised.value) == text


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
