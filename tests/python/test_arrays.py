"""NumPy at the boundary: dtype and shape checks, and views that share memory without copying."""

import gc
import weakref

import numpy as np
import pytest

import vexa


def good_inputs():
    return {"input": np.ones((64, 64), np.float32), "weights": np.ones((64, 64), np.float32)}


@pytest.mark.parametrize(
    "name, value, text",
    [
        ("input", np.ones((64, 64), np.float64), "input: expected a float32 array, got float64"),
        ("input", np.ones((64, 64), np.int32), "input: expected a float32 array, got int32"),
        ("input", np.ones((64, 63), np.float32), "input: expected shape (64, 64), got (64, 63)"),
        ("input", np.ones((64 * 64,), np.float32), "input: expected shape (64, 64), got (4096,)"),
        ("weights", np.ones((1, 64, 64), np.float32),
         "weights: expected shape (64, 64), got (1, 64, 64)"),
        ("weights", [[1.0] * 64] * 64, "weights: expected a NumPy float32 array, got <class 'list'>"),
    ],
)
def test_run_checks_every_array(small_gemm, name, value, text):
    plan, programs = small_gemm
    inputs = good_inputs()
    inputs[name] = value
    with pytest.raises(vexa.ArrayError) as raised:
        vexa.run(plan, programs, inputs)
    assert str(raised.value) == text


def test_run_checks_the_names(small_gemm):
    plan, programs = small_gemm
    inputs = good_inputs()
    del inputs["weights"]
    with pytest.raises(vexa.ArrayError, match="^no values for weights$"):
        vexa.run(plan, programs, inputs)
    for name in ("bias", "output"):  # an output is no input either
        with pytest.raises(vexa.ArrayError) as raised:
            vexa.run(plan, programs, {**good_inputs(), name: np.ones((64, 64), np.float32)})
        assert str(raised.value) == (
            f'no input or parameter named "{name}"; the plan has input, weights')


def test_arrays_in_any_memory_order_are_taken(small_gemm, rng):
    plan, programs = small_gemm
    a = rng.standard_normal((64, 64), dtype=np.float32)
    b = rng.standard_normal((64, 64), dtype=np.float32)
    ordered = vexa.run(plan, programs, {"input": a, "weights": b}).outputs["output"]
    fortran = vexa.run(plan, programs, {"input": np.asfortranarray(a),
                                        "weights": np.asfortranarray(b)}).outputs["output"]
    np.testing.assert_array_equal(ordered, fortran)
    assert ordered.dtype == np.float32 and ordered.shape == (64, 64)


def test_exchange_words_are_a_view_that_outlives_the_programs(small_gemm):
    plan, _ = small_gemm
    programs = vexa.lower(plan)
    step = next(programs[1][i] for i in range(len(programs[1])) if programs[1][i].kind == "exchange")
    words = step.words
    again = step.words
    assert words.dtype == np.uint32 and words.ndim == 1 and len(words) > 0
    assert not words.flags.writeable and not words.flags.owndata
    assert np.shares_memory(words, again)  # both view the lowering's own array
    expected = words.copy()
    program_ref = weakref.ref(programs)
    del programs, step, again
    gc.collect()
    assert program_ref() is None
    np.testing.assert_array_equal(words, expected)  # the base keeps the words alive
    with pytest.raises(ValueError):
        words[0] = 0


def test_steps_that_are_not_exchanges_have_no_words(small_gemm):
    _, programs = small_gemm
    steps = [programs[1][i] for i in range(len(programs[1]))]
    kinds = {step.kind for step in steps}
    assert kinds <= {"exchange", "compute", "idle"} and "compute" in kinds
    for step in steps:
        assert (step.words is None) == (step.kind != "exchange")
        assert (step.operation is None) == (step.kind != "compute")
    with pytest.raises(IndexError):
        programs[1][len(steps)]
    with pytest.raises(IndexError):
        programs[len(programs)]


def test_sram_pages_are_views_that_see_later_writes():
    memory = vexa.DeviceMemory(4)
    sram = memory.tile(2)
    assert sram.page(3) is None  # nothing written there yet
    sram.write(3 * sram.page_bytes + 8, np.arange(16, dtype=np.uint8))
    page = sram.page(3)
    assert page.dtype == np.uint8 and page.shape == (sram.page_bytes,)
    assert not page.flags.writeable and not page.flags.owndata
    np.testing.assert_array_equal(page[8:24], np.arange(16))
    sram.write(3 * sram.page_bytes + 100, bytes([0xAB, 0xCD]))
    assert list(page[100:102]) == [0xAB, 0xCD]  # the same bytes, not a copy
    assert np.shares_memory(page, sram.page(3))
    copy = sram.read(3 * sram.page_bytes + 8, 16)
    assert not np.shares_memory(copy, page)
    assert sram.first_unwritten(3 * sram.page_bytes + 8, 16) is None
    assert sram.first_unwritten(3 * sram.page_bytes, 16) == 3 * sram.page_bytes

    memory_ref = weakref.ref(memory)
    del memory, sram
    gc.collect()
    assert memory_ref() is None
    assert list(page[100:102]) == [0xAB, 0xCD]  # the base keeps the memory alive


def test_sram_ranges_and_pages_are_checked():
    sram = vexa.DeviceMemory(1, sram_bytes=8192).tile(0)
    assert sram.page_count == 2
    with pytest.raises(vexa.ArrayError, match=r"leave tile 0's SRAM of 8192 bytes"):
        sram.write(8190, np.zeros(4, np.uint8))
    with pytest.raises(vexa.ArrayError):
        sram.read(8192, 1)
    with pytest.raises(IndexError):
        sram.page(2)
    with pytest.raises(IndexError):
        vexa.DeviceMemory(2).tile(2)


def test_a_run_leaves_its_memory_to_read(small_gemm, rng):
    plan, programs = small_gemm
    a = rng.standard_normal((64, 64), dtype=np.float32)
    result = vexa.run(plan, programs, {"input": a, "weights": np.eye(64, dtype=np.float32)})
    output = plan.tensor("output")
    np.testing.assert_array_equal(result.memory.read_tensor(output), result.outputs["output"])
    assert result.memory.resident_bytes > 0


def test_tensors_written_by_hand_run_like_run(small_gemm, rng):
    plan, programs = small_gemm
    a = rng.standard_normal((64, 64), dtype=np.float32)
    b = rng.standard_normal((64, 64), dtype=np.float32)
    memory = vexa.DeviceMemory(plan.schedule.tile_count)
    memory.write_tensor(plan.tensor("input"), a)
    memory.write_tensor(plan.tensor("weights"), b)
    report = vexa.run_programs(memory, programs)
    by_run = vexa.run(plan, programs, {"input": a, "weights": b})
    np.testing.assert_array_equal(memory.read_tensor(plan.tensor("output")),
                                  by_run.outputs["output"])
    assert report.total_cycles == by_run.report.total_cycles
    with pytest.raises(vexa.ArrayError, match="expected shape"):
        memory.write_tensor(plan.tensor("input"), a[:10])


def test_a_plans_tensors_are_its_own_and_keep_it_alive():
    plan = vexa.plan_gemm(vexa.GemmConfig(rows=64, inner_dimension=64, columns=64, tile_count=8))
    assert plan.tensors[1] is plan.tensor("weights")  # the plan's record, not a copy each time
    weights = plan.tensor("weights")
    plan_ref = weakref.ref(plan)
    del plan
    gc.collect()
    assert plan_ref() is not None and weights.name == "weights"
    del weights
    gc.collect()
    assert plan_ref() is None
