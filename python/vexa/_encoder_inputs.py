"""The host values of an imported encoder's plan: its weights under the plan's tensor names."""

import numpy as np


def _row(values):
    return np.ascontiguousarray(values, dtype=np.float32).reshape(1, -1)


def encoder_inputs(imported, hidden_states):
    """Every input and parameter of `plan_transformer_encoder(imported.config)` by host tensor name.

    `hidden_states` is the model's input, (batch, sequence, hidden) or (batch * sequence, hidden).
    The importer names weights after the model's roles ("layer.N.qkv.weight", one matrix for the
    query, key and value projections side by side); the plan holds each projection apart
    ("layer.N.attention.query.weight") and biases and norm parameters as 1 x width rows.
    """
    hidden = imported.config.hidden
    inputs = {"hidden_states": np.ascontiguousarray(hidden_states, dtype=np.float32).reshape(-1, hidden)}
    for layer in range(imported.config.layers):

        def weight(role):
            return imported.weights[f"layer.{layer}.{role}"]

        qkv, qkv_bias = weight("qkv.weight"), weight("qkv.bias")
        for index, part in enumerate(("query", "key", "value")):
            columns = slice(index * hidden, (index + 1) * hidden)
            inputs[f"layer.{layer}.attention.{part}.weight"] = np.ascontiguousarray(qkv[:, columns])
            inputs[f"layer.{layer}.attention.{part}.bias"] = _row(qkv_bias[columns])
        for plan_name, role in (
            ("attention.output", "attention_output"),
            ("intermediate", "feed_forward_up"),
            ("output", "feed_forward_down"),
        ):
            inputs[f"layer.{layer}.{plan_name}.weight"] = weight(f"{role}.weight")
            inputs[f"layer.{layer}.{plan_name}.bias"] = _row(weight(f"{role}.bias"))
        for plan_name, role in (("attention.norm", "attention_norm"), ("output.norm", "output_norm")):
            inputs[f"layer.{layer}.{plan_name}.weight"] = _row(weight(f"{role}.scale"))
            inputs[f"layer.{layer}.{plan_name}.bias"] = _row(weight(f"{role}.shift"))
    return inputs
