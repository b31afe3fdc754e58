"""The planners' configuration records and every planner, planned, verified and lowered."""

import copy

import pytest

import vexa


def test_configs_start_from_the_command_line_defaults():
    gemm = vexa.GemmConfig(rows=64, inner_dimension=32, columns=128)
    assert (gemm.block_dimension, gemm.inner_block_dimension, gemm.row_block_dimension) == (64, 32, 0)
    assert (gemm.tile_count, gemm.data_base, gemm.data_limit) == (1472, 0xA0000, 0xE8000)
    assert gemm.data_type == "f32" and gemm.retain_profile_metadata is True
    mlp = vexa.MlpConfig(batch=64, width=64, layers=2)
    assert (mlp.block_dimension, mlp.inner_block_dimension, mlp.tile_count) == (64, 64, 1472)
    norm = vexa.LayerNormConfig(rows=64, columns=64)
    assert norm.epsilon == pytest.approx(1e-5) and norm.epsilon_bits == 0x3727C5AC
    encoder = vexa.TransformerEncoderConfig(layers=1, hidden=64, heads=4, feed_forward=256,
                                            sequence=32)
    assert (encoder.batch, encoder.weight_type, encoder.tile_count) == (1, "f16", 1472)
    assert (encoder.resident_base, encoder.resident_limit) == (0x88000, 0xE8000)
    assert (encoder.transient_base, encoder.transient_limit) == (0x58000, 0x80000)
    assert encoder.retain_profile_metadata is True and encoder.gelu == "erf"


def test_configs_read_write_compare_and_print():
    config = vexa.GemmConfig(rows=64, inner_dimension=64, columns=64, data_type="f8:-3")
    assert config.data_type == "f8:-3"
    other = copy.copy(config)
    assert other == config
    other.data_type = "f16"
    assert other != config and other.data_type == "f16"
    assert config != "BlockedGemmConfig" and config != None  # noqa: E711
    assert repr(config).startswith("BlockedGemmConfig { rows: 64, inner_dimension: 64")
    epsilon = vexa.LayerNormConfig(rows=16, columns=16, epsilon=0.5)
    assert epsilon.epsilon_bits == 0x3F000000
    encoder = vexa.TransformerEncoderConfig(layers=1, hidden=64, heads=4, feed_forward=256,
                                            sequence=32, gelu="tanh")
    assert encoder.gelu == "tanh" and repr(encoder).endswith("gelu: Tanh }")
    encoder.gelu = "erf"
    assert encoder.gelu == "erf" and repr(encoder).endswith("gelu: Erf }")


@pytest.mark.parametrize(
    "plan, operator, names",
    [
        (lambda: vexa.plan_gemm(vexa.GemmConfig(rows=64, inner_dimension=64, columns=128,
                                                tile_count=8, data_type="f8")),
         "gemm", ["input", "weights", "output"]),
        (lambda: vexa.plan_mlp(vexa.MlpConfig(batch=64, width=64, layers=2, tile_count=8)),
         "mlp", ["input", "layer.0.weights", "layer.1.weights", "output"]),
        (lambda: vexa.plan_attention(vexa.AttentionConfig(batch_size=1, sequence_length=32,
                                                          hidden_size=64, attention_heads=2,
                                                          tile_count=8)),
         "attention", ["query", "key", "value", "output"]),
        (lambda: vexa.plan_layer_norm(vexa.LayerNormConfig(rows=64, columns=64, tile_count=8)),
         "layer-norm", ["input", "weight", "bias", "output"]),
        (lambda: vexa.plan_transformer_encoder(vexa.TransformerEncoderConfig(
            layers=1, hidden=64, heads=4, feed_forward=128, sequence=32, tile_count=16)),
         "transformer-encoder", None),
    ],
)
def test_every_planner_plans_verifies_and_lowers(plan, operator, names):
    made = plan()
    assert made.operator == operator
    if names is not None:
        assert [tensor.name for tensor in made.tensors] == names
    assert vexa.verify_schedule(made, threads=1).ok
    programs = vexa.lower(made, threads=1)
    assert len(programs) == made.schedule.tile_count
    assert vexa.verify_programs(made, programs, threads=2).ok
    assert programs == vexa.lower(made, threads=2)  # the same on any thread count
    roles = [tensor.role for tensor in made.tensors]
    assert roles == sorted(roles, key=["input", "parameter", "output"].index)


def test_a_plan_names_its_tensors(small_gemm):
    plan, _ = small_gemm
    weights = plan.tensor("weights")
    assert (weights.role, weights.shape, weights.element) == ("parameter", (64, 64), "f16")
    assert plan.tensor("nothing") is None
    names = plan.schedule.tensor_names
    assert len(names) > 0 and all(isinstance(name, str) for name in names.values())
    assert repr(plan).startswith("Plan(gemm, Schedule(tiles=16, phases=")


def test_the_tuned_row_block_is_the_one_the_planner_takes():
    config = vexa.GemmConfig(rows=4096, inner_dimension=4096, columns=4096)
    assert vexa.choose_gemm_row_block(config) == 90
    config.columns = 4000  # not a multiple of the column block
    assert vexa.choose_gemm_row_block(config) is None
