"""Library errors raise the vexa.Error family with the library's texts; Python mistakes raise
Python's own exceptions."""

import numpy as np
import pytest

import vexa


def gemm(**fields):
    base = dict(rows=64, inner_dimension=64, columns=64, tile_count=16)
    base.update(fields)
    return vexa.GemmConfig(**base)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: vexa.GemmConfig(rows=70000, inner_dimension=64, columns=64), vexa.ConfigError,
         "GemmConfig.rows: 70000 is outside 0 to 65535"),
        (lambda: vexa.GemmConfig(rows=-1, inner_dimension=64, columns=64), vexa.ConfigError,
         "GemmConfig.rows: -1 is outside 0 to 65535"),
        (lambda: vexa.GemmConfig(rows=64, columns=64), vexa.ConfigError,
         "GemmConfig needs inner_dimension"),
        (lambda: gemm(data_type="f64"), vexa.ConfigError,
         'GemmConfig.data_type: "f64" is not f32, f16 or f8[:SCALE]'),
        (lambda: gemm(data_type="f8:200"), vexa.ConfigError,
         'GemmConfig.data_type: "f8:200" is not f32, f16 or f8[:SCALE] with SCALE from -128 to 127'),
        (lambda: vexa.TransformerEncoderConfig(layers=1, hidden=64, heads=4, feed_forward=256,
                                               sequence=32, weight_type="f4"),
         vexa.ConfigError, 'TransformerEncoderConfig.weight_type: "f4" is not f16 or f8'),
        (lambda: vexa.TransformerEncoderConfig(layers=1, hidden=64, heads=4, feed_forward=256,
                                               sequence=32, gelu="Tanh"),
         vexa.ConfigError, 'TransformerEncoderConfig.gelu: "Tanh" is not erf or tanh'),
        (lambda: vexa.plan_gemm(gemm(tile_count=1)), vexa.GraphError,
         "invalid graph: blocked GEMM requires at least 2 tiles, got 1"),
        (lambda: vexa.plan_gemm(gemm(rows=64, inner_dimension=4096, columns=4096, tile_count=2)),
         vexa.AllocationError,
         "SRAM allocation failed: GEMM resident data exhausts tile 0: 0x21a0000 exceeds 0xe8000"),
        (lambda: vexa.plan_gemm(gemm(data_limit=0xA0100)), vexa.AllocationError,
         "SRAM allocation failed: GEMM operands do not fit their required VEXA21 memory elements"),
        (lambda: vexa.read_image(b"VXPI"), vexa.ImageError, None),
        (lambda: vexa.read_image(b"ABCD1234"), vexa.ImageError,
         'program image: not a program image (magic "1234", expected "VXPI")'),
        (lambda: vexa.read_image_file("/nonexistent/plan.vxpi"), vexa.ImageError, None),
        (lambda: vexa.import_onnx("/nonexistent/model.onnx"), vexa.GraphError, None),
    ],
)
def test_library_errors(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert isinstance(raised.value, vexa.Error)
    if text is not None:
        assert str(raised.value) == text


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: vexa.GemmConfig(rows="64", inner_dimension=64, columns=64), TypeError,
         "GemmConfig.rows: '64' is not a whole number"),
        (lambda: vexa.GemmConfig(rows=64.0, inner_dimension=64, columns=64), TypeError,
         "GemmConfig.rows: 64.0 is not a whole number"),
        (lambda: vexa.GemmConfig(rows=True, inner_dimension=64, columns=64), TypeError, None),
        (lambda: vexa.GemmConfig(rows=64, inner_dimension=64, columns=64, colums=3), TypeError,
         "GemmConfig() got an unexpected keyword argument 'colums'"),
        (lambda: gemm(retain_profile_metadata=1), TypeError, None),
        (lambda: gemm(data_type=16), TypeError, None),
        (lambda: vexa.TransformerEncoderConfig(layers=1, hidden=64, heads=4, feed_forward=256,
                                               sequence=32, gelu=1), TypeError,
         "TransformerEncoderConfig.gelu: 1 is not a string"),
        (lambda: vexa.plan_gemm("not a config"), TypeError, None),
        (lambda: vexa.lower(42), TypeError, None),
    ],
)
def test_python_mistakes_raise_python_errors(call, error, text):
    with pytest.raises(error) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text


def test_setting_a_field_checks_it_too():
    config = gemm()
    with pytest.raises(vexa.ConfigError, match=r"GemmConfig.tile_count: 65536 is outside"):
        config.tile_count = 65536
    assert config.tile_count == 16


def test_error_kinds_form_one_family():
    for kind in (vexa.ConfigError, vexa.ArrayError, vexa.GraphError, vexa.AllocationError,
                 vexa.ExchangeError, vexa.DeviceFault, vexa.ImageError):
        assert issubclass(kind, vexa.Error)
    assert issubclass(vexa.ConfigError, ValueError)
    assert issubclass(vexa.ArrayError, ValueError)


def test_truncated_images_are_refused(small_gemm):
    plan, programs = small_gemm
    image = vexa.write_image(plan, programs)
    for length in (0, 3, 16, len(image) // 2, len(image) - 1):
        with pytest.raises(vexa.ImageError, match=r"^program image: "):
            vexa.read_image(image[:length])


def test_device_fault_names_where_it_stopped():
    # Without its profile metadata a GEMM's kernels carry no shapes, and the device cannot size them.
    plan = vexa.plan_gemm(gemm(retain_profile_metadata=False))
    inputs = {"input": np.zeros((64, 64), np.float32), "weights": np.zeros((64, 64), np.float32)}
    with pytest.raises(vexa.DeviceFault) as raised:
        vexa.run(plan, vexa.lower(plan), inputs)
    fault = raised.value
    assert fault.kind == "invalid kernel command"
    assert fault.phase is not None and fault.tile is not None
    assert "has no shape[0] (rows) to size it by" in fault.detail
    assert str(fault).startswith(f"device fault in compute phase {fault.phase} on tile {fault.tile}")


def test_a_device_of_the_wrong_size_is_refused(small_gemm):
    plan, programs = small_gemm
    with pytest.raises(vexa.DeviceFault) as raised:
        vexa.run_programs(vexa.DeviceMemory(4), programs)
    assert raised.value.kind == "programs out of lockstep"
    with pytest.raises(vexa.DeviceFault) as raised:
        vexa.DeviceMemory(1).write_tensor(plan.tensor("input"), np.zeros((64, 64), np.float32))
    assert raised.value.kind == "host tensor mismatch"
    assert raised.value.phase is None


def test_programs_of_another_schedule_are_reported(small_gemm):
    plan, programs = small_gemm
    other = vexa.plan_gemm(gemm(tile_count=8))
    report = vexa.verify_programs(other, programs)
    assert not report.ok and not report and len(report) == len(report.violations) > 0
    first = report.violations[0]
    assert first.kind == "ProgramListMismatch" and first.text
    assert str(report).splitlines()[0] == repr(first)
