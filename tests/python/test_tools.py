"""The program image, summaries, printing, the memory report, the graph path and the GIL."""

import threading
import time

import numpy as np
import pytest

import vexa


def test_images_round_trip_through_bytes_and_files(small_gemm, tmp_path, rng):
    plan, programs = small_gemm
    image = vexa.read_image(vexa.write_image(plan, programs))
    assert (image.header.architecture, image.header.board, image.header.tile_count) == (
        "vexa21", "m420", 16)
    assert image.programs == programs and image.plan.schedule == plan.schedule
    assert image.programs != None and plan.schedule != programs  # noqa: E711
    assert [t.name for t in image.plan.tensors] == [t.name for t in plan.tensors]
    path = tmp_path / "gemm.vxpi"
    vexa.write_image_file(path, plan, programs)
    from_file = vexa.read_image_file(str(path))
    assert from_file.programs == programs
    # The image runs as the plan does.
    inputs = {"input": rng.standard_normal((64, 64), dtype=np.float32),
              "weights": rng.standard_normal((64, 64), dtype=np.float32)}
    np.testing.assert_array_equal(vexa.run(from_file.plan, from_file.programs, inputs).outputs["output"],
                                  vexa.run(plan, programs, inputs).outputs["output"])


def test_summaries_and_printing(small_gemm):
    plan, programs = small_gemm
    schedule = vexa.summarize(plan)
    assert schedule.compute_phases + schedule.exchange_phases == plan.schedule.phase_count
    assert schedule.commands == sum(schedule.commands_by_operation.values())
    assert "commands" in str(schedule)
    lowered = vexa.summarize(programs)
    assert lowered.steps == sum(len(programs[t]) for t in range(len(programs)))
    words = sum(len(programs[t][i].words) for t in range(len(programs))
                for i in range(len(programs[t])) if programs[t][i].kind == "exchange")
    assert lowered.words == words
    text = vexa.format_schedule(plan.schedule, tile_end=2, phase_end=2)
    assert "phase 0" in text.lower()
    assert len(vexa.format_programs(plan.schedule, programs, tile_end=1)) < len(
        vexa.format_programs(plan.schedule, programs))


def test_memory_report(small_gemm):
    plan, _ = small_gemm
    report = vexa.memory_report(plan)
    assert report.peak_bytes > 0 and report.peak_tile is not None
    assert report.problems == []
    assert any(region.peak_bytes == max(r.peak_bytes for r in report.regions)
               for region in report.regions)
    assert "peak" in str(report).lower()


def test_a_graph_compiles_lowers_and_verifies():
    graph = vexa.Graph()
    x = graph.input("x", [64, 64])
    w = graph.weight("w", [64, 64])
    y = graph.gelu("y", graph.matmul("xw", x, w))
    graph.mark_output(y)
    graph.validate()
    assert [t.name for t in graph.tensors] == ["x", "w", "xw", "y"] and graph.outputs == [y]
    assert y == vexa.TensorId(3) and len({y, vexa.TensorId(3), x}) == 2 and y != 3
    schedule = vexa.compile(graph, tile_count=16)
    assert schedule.tile_count == 16
    assert vexa.verify_schedule(schedule).ok
    assert vexa.verify_programs(schedule, vexa.lower(schedule)).ok
    with pytest.raises(vexa.GraphError, match=r"^invalid graph: bad: incompatible matmul"):
        graph.matmul("bad", x, graph.input("z", [3, 5]))
    encoder = vexa.compile(vexa.encoder_graph(), tile_count=64)
    assert vexa.verify_schedule(encoder).ok


def test_long_calls_release_the_gil():
    config = vexa.GemmConfig(rows=256, inner_dimension=256, columns=256, data_type="f16",
                             tile_count=64)
    once = vexa.time_plan_and_lower_gemm(config)
    repeats = max(1, int(0.4 / max(once, 1e-4)))
    worker = threading.Thread(target=vexa.time_plan_and_lower_gemm, args=(config,),
                              kwargs={"repeats": repeats})
    ticks = []
    worker.start()
    started = time.perf_counter()
    while worker.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    elapsed = time.perf_counter() - started
    worker.join()
    gaps = np.diff([started] + ticks)
    # Held, the GIL would stall this loop for the whole call.
    assert elapsed > 0.1 and gaps.max() < elapsed / 2
