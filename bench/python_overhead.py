#!/usr/bin/python3
"""What the Python module adds to planning and lowering, and what reading a program's words costs.

Plans and lowers a 1024 x 1024 x 1024 FP16 GEMM through `vexa.plan_gemm` and `vexa.lower`, and the
same work in C++ alone through `vexa.time_plan_and_lower_gemm` (the same library calls, timed
inside the module), interleaved, and prints the ratio of the medians (target: within 1.1x). Then
reads one exchange step's words as a NumPy array from the programs of GEMMs of growing size: the
array is a view of the lowering's own words, so the time does not grow with the program.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_overhead.py [--repeats N]
"""

import argparse
import statistics
import time

import numpy as np

import vexa


def gemm(size):
    return vexa.GemmConfig(rows=size, inner_dimension=size, columns=size, data_type="f16")


def python_seconds(config):
    """Plans and lowers; as on the C++ side, freeing the results is not timed."""
    start = time.perf_counter()
    plan = vexa.plan_gemm(config)
    programs = vexa.lower(plan)
    elapsed = time.perf_counter() - start
    del plan, programs
    return elapsed


def overhead(repeats):
    config = gemm(1024)
    python_seconds(config)  # warm the allocator and the caches alike for both sides
    python, native = [], []
    for _ in range(repeats):
        python.append(python_seconds(config))
        native.append(vexa.time_plan_and_lower_gemm(config))
    ratio = statistics.median(python) / statistics.median(native)
    print(f"plan + lower GEMM 1024^3 FP16: Python {statistics.median(python) * 1e3:.1f} ms, "
          f"C++ {statistics.median(native) * 1e3:.1f} ms (medians of {repeats}), "
          f"ratio {ratio:.3f} (target <= 1.1)")
    return ratio


def first_exchange_step(programs):
    program = programs[0]
    return next(program[i] for i in range(len(program)) if program[i].kind == "exchange")


def word_reads(sizes, reads=10000):
    for size in sizes:
        programs = vexa.lower(vexa.plan_gemm(gemm(size)))
        total_words = vexa.summarize(programs).words
        step = first_exchange_step(programs)
        start = time.perf_counter()
        for _ in range(reads):
            words = step.words
        per_read = (time.perf_counter() - start) / reads
        same = np.shares_memory(words, step.words)
        print(f"GEMM {size}^3: {total_words} exchange words in all; one step's {len(words)} words "
              f"as an array in {per_read * 1e6:.2f} us, a view of the lowering's words: {same}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    overhead(args.repeats)
    word_reads([1024, 4096])


if __name__ == "__main__":
    main()
