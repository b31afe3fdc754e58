"""The README's quick start: plan a GEMM, lower, verify, run it with NumPy inputs, compare."""

import numpy as np

import vexa


def test_quick_start():
    # quick start begin
    import numpy as np
    import vexa

    config = vexa.GemmConfig(rows=128, inner_dimension=256, columns=128, data_type="f16")
    plan = vexa.plan_gemm(config)                       # schedule + host tensors
    programs = vexa.lower(plan)                         # one program per tile
    assert vexa.verify_schedule(plan).ok and vexa.verify_programs(plan, programs).ok

    rng = np.random.default_rng(0)
    a = rng.standard_normal((128, 256), dtype=np.float32)
    b = rng.standard_normal((256, 128), dtype=np.float32)
    result = vexa.run(plan, programs, {"input": a, "weights": b})
    np.testing.assert_allclose(result.outputs["output"], a @ b, rtol=0.02, atol=0.5)
    print(result.report.total_cycles, "cycles predicted")
    # quick start end
    assert result.report.total_cycles == result.report.exchange_cycles + result.report.compute_cycles
    assert result.report.total_cycles > 0


def test_f32_gemm_matches_numpy_closely(rng):
    plan = vexa.plan_gemm(vexa.GemmConfig(rows=48, inner_dimension=64, columns=64,
                                          tile_count=8))
    a = rng.standard_normal((48, 64), dtype=np.float32)
    b = rng.standard_normal((64, 64), dtype=np.float32)
    out = vexa.run(plan, vexa.lower(plan), {"input": a, "weights": b}).outputs["output"]
    np.testing.assert_allclose(out, a @ b, rtol=1e-4, atol=1e-4)


def test_runs_are_the_same_on_any_thread_count(small_gemm, rng):
    plan, programs = small_gemm
    inputs = {"input": rng.standard_normal((64, 64), dtype=np.float32),
              "weights": rng.standard_normal((64, 64), dtype=np.float32)}
    one = vexa.run(plan, programs, inputs, threads=1)
    two = vexa.run(plan, programs, inputs, threads=2)
    np.testing.assert_array_equal(one.outputs["output"], two.outputs["output"])
    assert one.report.total_cycles == two.report.total_cycles
    assert [p.cycles for p in one.report.phases] == [p.cycles for p in two.report.phases]
