"""vexa: plan, compile, lower, verify and run programs for the vexa21 tiled accelerator.

Quick start (a 64 x 64 x 64 FP16 GEMM run on the reference device)::

    import numpy as np, vexa
    plan = vexa.plan_gemm(vexa.GemmConfig(rows=64, inner_dimension=64, columns=64,
                                          data_type="f16"))
    programs = vexa.lower(plan)
    assert vexa.verify_schedule(plan).ok and vexa.verify_programs(plan, programs).ok
    result = vexa.run(plan, programs, {"input": a, "weights": b})
    result.outputs["output"]   # close to a @ b

Every error the library reports is raised as a subclass of `vexa.Error` carrying its text.
"""

from ._vexa import *  # noqa: F401,F403
from ._vexa import __version__  # noqa: F401
