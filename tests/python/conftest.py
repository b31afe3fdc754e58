"""Shared fixtures: the committed ONNX models and one small GEMM planned and lowered once."""

import os
import pathlib

import numpy as np
import pytest

import vexa

MODELS = pathlib.Path(
    os.environ.get("VEXA_ONNX_MODELS", pathlib.Path(__file__).parents[1] / "onnx" / "models")
)


@pytest.fixture(scope="session")
def models():
    return MODELS


@pytest.fixture(scope="session")
def small_gemm():
    """A 64 x 64 x 64 FP16 GEMM on 16 tiles, runnable on the device, with its programs."""
    plan = vexa.plan_gemm(
        vexa.GemmConfig(rows=64, inner_dimension=64, columns=64, data_type="f16",
                        tile_count=16, retain_profile_metadata=True)
    )
    return plan, vexa.lower(plan)


@pytest.fixture
def rng():
    return np.random.default_rng(7)
