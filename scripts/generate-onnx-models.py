#!/usr/bin/python3
"""Generates the small ONNX encoder models the front-end tests import.

Run by hand (CI never runs it) with Debian's python3-torch, python3-onnx and python3-numpy:

    /usr/bin/python3 scripts/generate-onnx-models.py [OUTPUT_DIR]

OUTPUT_DIR defaults to tests/onnx/models. Every model is built here with seeded random weights;
nothing is downloaded. For each style of encoder it writes, for opsets 13 and 17 (separate Q/K/V modules; the framework's stock layer with its fused
in-projection; rows flattened so that projections export as Gemm, with the tanh GeLU and dynamic
batch and sequence; one fused projection as Gemm without transB, split by Split):

    STYLE.opsetN.onnx             the exported model
    STYLE.input.npy               an input (batch x sequence x hidden, float32)
    STYLE.opsetN.output.npy       the framework's own output for that input
    STYLE.weights/NAME.npy        every parameter as the importer should return it

and the refusal fixtures (refuse.*.onnx), each one thing the importer must turn down. A
BERT-base-size model for the import benchmark is written with --bert-base (not committed).
"""

import argparse
import math
import pathlib

import numpy as np
import torch
from torch import nn

HIDDEN = 64
HEADS = 4
FEED_FORWARD = 256
SEQUENCE = 32
BATCH = 2
LAYERS = 2
OPSETS = (13, 17)


class SeparateAttention(nn.Module):
    """Q, K and V as three linear modules; the scores divided by sqrt(head width)."""

    def __init__(self, hidden, heads, softmax_axis=-1):
        super().__init__()
        self.heads = heads
        self.query = nn.Linear(hidden, hidden)
        self.key = nn.Linear(hidden, hidden)
        self.value = nn.Linear(hidden, hidden)
        self.output = nn.Linear(hidden, hidden)
        self.softmax_axis = softmax_axis

    def split_heads(self, x):
        batch, sequence, hidden = x.shape
        return x.view(batch, sequence, self.heads, hidden // self.heads).transpose(1, 2)

    def forward(self, x):
        batch, sequence, hidden = x.shape
        q = self.split_heads(self.query(x))
        k = self.split_heads(self.key(x))
        v = self.split_heads(self.value(x))
        scores = torch.matmul(q, k.transpose(-1, -2)) / math.sqrt(hidden // self.heads)
        context = torch.matmul(torch.softmax(scores, dim=self.softmax_axis), v)
        context = context.transpose(1, 2).reshape(batch, sequence, hidden)
        return self.output(context)


class FlatAttention(nn.Module):
    """Rows flattened to two dimensions, so that every linear module exports as Gemm."""

    def __init__(self, hidden, heads, scale):
        super().__init__()
        self.heads = heads
        self.query = nn.Linear(hidden, hidden)
        self.key = nn.Linear(hidden, hidden)
        self.value = nn.Linear(hidden, hidden)
        self.output = nn.Linear(hidden, hidden)
        self.scale = scale

    def forward(self, rows, batch, sequence):
        hidden = rows.shape[-1]
        width = hidden // self.heads

        def heads(x):
            return x.reshape(batch, sequence, self.heads, width).permute(0, 2, 1, 3)

        q = heads(self.query(rows)) * self.scale
        k = heads(self.key(rows))
        v = heads(self.value(rows))
        scores = torch.matmul(q, k.permute(0, 1, 3, 2))
        context = torch.matmul(torch.softmax(scores, dim=-1), v)
        return self.output(context.permute(0, 2, 1, 3).reshape(batch * sequence, hidden))


class SeparateLayer(nn.Module):
    def __init__(self, hidden, heads, feed_forward, activation, softmax_axis=-1):
        super().__init__()
        self.attention = SeparateAttention(hidden, heads, softmax_axis)
        self.attention_norm = nn.LayerNorm(hidden, eps=1e-6)
        self.up = nn.Linear(hidden, feed_forward)
        self.activation = activation
        self.down = nn.Linear(feed_forward, hidden)
        self.output_norm = nn.LayerNorm(hidden, eps=1e-6)

    def forward(self, x):
        y = self.attention_norm(x + self.attention(x))
        return self.output_norm(y + self.down(self.activation(self.up(y))))


class FlatLayer(nn.Module):
    def __init__(self, hidden, heads, feed_forward, scale):
        super().__init__()
        self.attention = FlatAttention(hidden, heads, scale)
        self.attention_norm = nn.LayerNorm(hidden)
        self.up = nn.Linear(hidden, feed_forward)
        self.activation = nn.GELU(approximate="tanh")
        self.down = nn.Linear(feed_forward, hidden)
        self.output_norm = nn.LayerNorm(hidden)

    def forward(self, rows, batch, sequence):
        y = self.attention_norm(rows + self.attention(rows, batch, sequence))
        return self.output_norm(y + self.down(self.activation(self.up(y))))


class SeparateEncoder(nn.Module):
    """Hand-written layers: separate Q/K/V, Div by sqrt(head size), GeLU in the erf form."""

    def __init__(self, layers=LAYERS, feed_forward=(FEED_FORWARD,) * LAYERS,
                 activation=None, softmax_axis=-1):
        super().__init__()
        self.layers = nn.ModuleList(
            SeparateLayer(HIDDEN, HEADS, feed_forward[i], activation or nn.GELU(),
                          softmax_axis=softmax_axis)
            for i in range(layers))

    def forward(self, hidden_states):
        for layer in self.layers:
            hidden_states = layer(hidden_states)
        return hidden_states


class GemmEncoder(nn.Module):
    """Rows flattened, projections as Gemm, a score scale of 0.2 (not 1/sqrt(16)) by Mul on the
    query, GeLU in the tanh approximation."""

    def __init__(self, layers=LAYERS):
        super().__init__()
        self.layers = nn.ModuleList(
            FlatLayer(HIDDEN, HEADS, FEED_FORWARD, 0.2) for _ in range(layers))

    def forward(self, hidden_states):
        batch, sequence, hidden = hidden_states.shape
        rows = hidden_states.reshape(batch * sequence, hidden)
        for layer in self.layers:
            rows = layer(rows, batch, sequence)
        return rows.reshape(batch, sequence, hidden)


class FusedLayer(nn.Module):
    """One fused (hidden x 3 hidden) projection as Gemm without transB, split by Split; the score
    scale by Mul on the key."""

    def __init__(self, hidden, heads, feed_forward):
        super().__init__()
        self.heads = heads
        bound = 1 / math.sqrt(hidden)
        self.qkv_weight = nn.Parameter(torch.empty(hidden, 3 * hidden).uniform_(-bound, bound))
        self.qkv_bias = nn.Parameter(torch.empty(3 * hidden).uniform_(-bound, bound))
        self.output = nn.Linear(hidden, hidden)
        self.attention_norm = nn.LayerNorm(hidden)
        self.up = nn.Linear(hidden, feed_forward)
        self.activation = nn.GELU()
        self.down = nn.Linear(feed_forward, hidden)
        self.output_norm = nn.LayerNorm(hidden)

    def forward(self, x):
        batch, sequence, hidden = x.shape
        width = hidden // self.heads
        rows = x.reshape(batch * sequence, hidden)
        q, k, v = torch.addmm(self.qkv_bias, rows, self.qkv_weight).split(hidden, dim=-1)

        def heads(t):
            return t.reshape(batch, sequence, self.heads, width).transpose(1, 2)

        scores = torch.matmul(heads(q), heads(k).transpose(-1, -2) * (1 / math.sqrt(width)))
        context = torch.matmul(torch.softmax(scores, dim=-1), heads(v))
        merged = context.transpose(1, 2).reshape(batch * sequence, hidden)
        y = self.attention_norm(x + self.output(merged).reshape(batch, sequence, hidden))
        return self.output_norm(y + self.down(self.activation(self.up(y))))


class FusedEncoder(nn.Module):
    def __init__(self, layers=1):
        super().__init__()
        self.layers = nn.ModuleList(
            FusedLayer(HIDDEN, HEADS, FEED_FORWARD) for _ in range(layers))

    def forward(self, hidden_states):
        for layer in self.layers:
            hidden_states = layer(hidden_states)
        return hidden_states


def stock_encoder(layers=LAYERS, hidden=HIDDEN, heads=HEADS, feed_forward=FEED_FORWARD):
    """The framework's own encoder layer: fused in-projection, post-norm, batch first, GeLU."""
    layer = nn.TransformerEncoderLayer(hidden, heads, feed_forward, dropout=0.0,
                                       activation="gelu", batch_first=True, norm_first=False)
    return nn.TransformerEncoder(layer, layers, enable_nested_tensor=False)


class EmbeddedEncoder(nn.Module):
    """Token and position embeddings before one encoder layer: host work the importer refuses."""

    def __init__(self):
        super().__init__()
        self.tokens = nn.Embedding(100, HIDDEN)
        self.positions = nn.Parameter(torch.randn(SEQUENCE, HIDDEN))
        self.encoder = SeparateEncoder(layers=1)

    def forward(self, input_ids):
        return self.encoder(self.tokens(input_ids) + self.positions)


class PooledEncoder(nn.Module):
    """A pooler after one encoder layer."""

    def __init__(self):
        super().__init__()
        self.encoder = SeparateEncoder(layers=1)
        self.pooler = nn.Linear(HIDDEN, HIDDEN)

    def forward(self, hidden_states):
        return torch.tanh(self.pooler(self.encoder(hidden_states)[:, 0]))


class MaskedEncoder(nn.Module):
    """The stock layer given an attention mask as a second input."""

    def __init__(self):
        super().__init__()
        self.encoder = stock_encoder(layers=1)

    def forward(self, hidden_states, attention_mask):
        return self.encoder(hidden_states, src_key_padding_mask=attention_mask)


def linear_weight(linear):
    """A linear module's weight as (inputs x outputs), as the plan stores it."""
    return linear.weight.detach().numpy().T.copy()


def norm_parameters(norm):
    return norm.weight.detach().numpy().copy(), norm.bias.detach().numpy().copy()


def layer_weights(qkv_weight, qkv_bias, output, attention_norm, up, down, output_norm):
    scale, shift = norm_parameters(attention_norm)
    out_scale, out_shift = norm_parameters(output_norm)
    return {
        "qkv.weight": qkv_weight, "qkv.bias": qkv_bias,
        "attention_output.weight": linear_weight(output),
        "attention_output.bias": output.bias.detach().numpy().copy(),
        "attention_norm.scale": scale, "attention_norm.shift": shift,
        "feed_forward_up.weight": linear_weight(up),
        "feed_forward_up.bias": up.bias.detach().numpy().copy(),
        "feed_forward_down.weight": linear_weight(down),
        "feed_forward_down.bias": down.bias.detach().numpy().copy(),
        "output_norm.scale": out_scale, "output_norm.shift": out_shift,
    }


def separate_qkv(attention, query_factor=1.0):
    weight = np.concatenate([linear_weight(attention.query) * query_factor,
                             linear_weight(attention.key), linear_weight(attention.value)], axis=1)
    bias = np.concatenate([attention.query.bias.detach().numpy() * query_factor,
                           attention.key.bias.detach().numpy(),
                           attention.value.bias.detach().numpy()])
    return weight.astype(np.float32), bias.astype(np.float32)


def separate_weights(model):
    result = {}
    for i, layer in enumerate(model.layers):
        qkv_weight, qkv_bias = separate_qkv(layer.attention)
        for role, array in layer_weights(qkv_weight, qkv_bias, layer.attention.output,
                                         layer.attention_norm, layer.up, layer.down,
                                         layer.output_norm).items():
            result[f"layer.{i}.{role}"] = array
    return result


def gemm_weights(model):
    result = {}
    width = HIDDEN // HEADS
    for i, layer in enumerate(model.layers):
        # The importer folds the scale into the query so that the planner's 1/sqrt(width) holds.
        factor = layer.attention.scale * math.sqrt(width)
        qkv_weight, qkv_bias = separate_qkv(layer.attention, factor)
        for role, array in layer_weights(qkv_weight, qkv_bias, layer.attention.output,
                                         layer.attention_norm, layer.up, layer.down,
                                         layer.output_norm).items():
            result[f"layer.{i}.{role}"] = array
    return result


def fused_weights(model):
    result = {}
    for i, layer in enumerate(model.layers):
        for role, array in layer_weights(layer.qkv_weight.detach().numpy().copy(),
                                         layer.qkv_bias.detach().numpy().copy(), layer.output,
                                         layer.attention_norm, layer.up, layer.down,
                                         layer.output_norm).items():
            result[f"layer.{i}.{role}"] = array
    return result


def stock_weights(model):
    result = {}
    for i, layer in enumerate(model.layers):
        attention = layer.self_attn
        qkv_weight = attention.in_proj_weight.detach().numpy().T.copy()
        qkv_bias = attention.in_proj_bias.detach().numpy().copy()
        for role, array in layer_weights(qkv_weight, qkv_bias, attention.out_proj, layer.norm1,
                                         layer.linear1, layer.linear2, layer.norm2).items():
            result[f"layer.{i}.{role}"] = array
    return result


def export(model, inputs, path, opset, input_names, dynamic_axes=None):
    # Parameters that need gradients keep the stock layer off its fused inference kernel, which
    # has no exported form.
    torch.onnx.export(model, inputs, str(path), opset_version=opset, input_names=input_names,
                      output_names=["last_hidden_state"], dynamic_axes=dynamic_axes,
                      do_constant_folding=True)
    size = path.stat().st_size
    assert size < 2 * 1024 * 1024, f"{path} is {size} bytes"


def perturb(model):
    """Gives every parameter its own values: the stock encoder copies one layer into all, and
    layer norms start at exactly one and zero."""
    with torch.no_grad():
        for parameter in model.parameters():
            parameter.add_(torch.randn_like(parameter) * 0.05)
    return model


def write_style(directory, name, model, weights_of, dynamic=False):
    perturb(model)
    weights = weights_of(model)
    model.eval()
    hidden_states = torch.randn(BATCH, SEQUENCE, HIDDEN)
    np.save(directory / f"{name}.input.npy", hidden_states.numpy())
    with torch.no_grad():
        expected = model(hidden_states).numpy()
    axes = None
    if dynamic:
        axes = {"hidden_states": {0: "batch", 1: "sequence"},
                "last_hidden_state": {0: "batch", 1: "sequence"}}
    for opset in OPSETS:
        export(model, (hidden_states,), directory / f"{name}.opset{opset}.onnx", opset,
               ["hidden_states"], axes)
        np.save(directory / f"{name}.opset{opset}.output.npy", expected)
    weight_directory = directory / f"{name}.weights"
    weight_directory.mkdir(exist_ok=True)
    for key, array in weights.items():
        np.save(weight_directory / f"{key}.npy", np.ascontiguousarray(array, dtype=np.float32))


def write_refusals(directory):
    hidden_states = torch.randn(BATCH, SEQUENCE, HIDDEN)
    cases = {
        "unsupported_op": (SeparateEncoder(layers=1, activation=nn.ReLU()), (hidden_states,),
                           ["hidden_states"]),
        "softmax_axis": (SeparateEncoder(layers=1, softmax_axis=1), (hidden_states,),
                         ["hidden_states"]),
        "mismatched_widths": (SeparateEncoder(feed_forward=(FEED_FORWARD, FEED_FORWARD // 2)),
                              (hidden_states,), ["hidden_states"]),
        "embeddings": (EmbeddedEncoder(), (torch.randint(0, 100, (BATCH, SEQUENCE)),),
                       ["input_ids"]),
        "pooler": (PooledEncoder(), (hidden_states,), ["hidden_states"]),
        "attention_mask": (MaskedEncoder(),
                           (hidden_states, torch.zeros(BATCH, SEQUENCE, dtype=torch.bool)),
                           ["hidden_states", "attention_mask"]),
    }
    for name, (model, inputs, input_names) in cases.items():
        perturb(model).eval()
        export(model, inputs, directory / f"refuse.{name}.onnx", 17, input_names)
    model = SeparateEncoder(layers=1)
    model.eval()
    export(model, (hidden_states,), directory / "refuse.opset12.onnx", 12, ["hidden_states"])


def write_bert_base(directory):
    model = perturb(stock_encoder(layers=12, hidden=768, heads=12, feed_forward=3072))
    model.eval()
    torch.onnx.export(model, (torch.randn(1, 384, 768),), str(directory / "bert_base.onnx"),
                      opset_version=17, input_names=["hidden_states"],
                      output_names=["last_hidden_state"], do_constant_folding=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", default=pathlib.Path(__file__).parent.parent /
                        "tests" / "onnx" / "models", type=pathlib.Path)
    parser.add_argument("--bert-base", action="store_true",
                        help="write only bert_base.onnx (12 layers, hidden 768) for the benchmark")
    arguments = parser.parse_args()
    arguments.output.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(31)
    if arguments.bert_base:
        write_bert_base(arguments.output)
        return
    separate = SeparateEncoder()
    write_style(arguments.output, "separate", separate, separate_weights)
    stock = stock_encoder()
    write_style(arguments.output, "stock", stock, stock_weights)
    gemm = GemmEncoder()
    write_style(arguments.output, "gemm", gemm, gemm_weights, dynamic=True)
    fused = FusedEncoder()
    write_style(arguments.output, "fused", fused, fused_weights)
    write_refusals(arguments.output)


if __name__ == "__main__":
    main()
