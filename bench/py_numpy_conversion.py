"""python_to_runtime_data of float32 NumPy arrays: the samples are copied once, from the array's
buffer straight into the runtime's buffer, and nowhere else.

Shown two ways:
- Python-side allocations (tracemalloc) while converting: a copy made through Python (such as
  `tobytes()`) would show up as an allocation of the array's size; the one copy into the
  runtime's buffer is C++ memory and does not.
- Time against array size, beside `arr.tobytes()` (one plain copy of the same bytes) and
  `arr.copy()`: converting costs about one copy of the data, not two.

The conversion is driven through the module's internal test hook (`_testing.kind`), which
converts and then releases the runtime value.
"""

from __future__ import annotations

import time
import tracemalloc

import numpy as np

import larkspindle.runtime as rt

SIZES = [480, 4_800, 48_000, 480_000, 4_800_000]
convert = rt._testing.kind


def best_of(fn, arg, repeat: int) -> float:
    """Best per-call time in microseconds over 5 rounds of `repeat` calls."""
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(repeat):
            fn(arg)
        best = min(best, (time.perf_counter() - t0) / repeat)
    return best * 1e6


def python_peak(a: np.ndarray) -> int:
    convert(a)  # one-time allocations out of the way
    tracemalloc.start()
    try:
        convert(a)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def main() -> None:
    print("py_numpy_conversion python_to_runtime_data(float32 array): one copy into the runtime")
    a = np.random.default_rng(1).standard_normal(48_000).astype(np.float32)
    peak = python_peak(a)
    print(f"py_numpy_conversion n=48000 bytes={a.nbytes} python_peak_alloc_bytes={peak} "
          f"copy_through_python={peak >= a.nbytes}")
    for n in SIZES:
        arr = np.ones(n, dtype=np.float32)
        repeat = max(3, 2_000_000 // max(n, 1))
        t_conv = best_of(convert, arr, repeat)
        t_bytes = best_of(np.ndarray.tobytes, arr, repeat)
        t_copy = best_of(np.ndarray.copy, arr, repeat)
        print(f"py_numpy_conversion n={n} convert_us={t_conv:.2f} tobytes_us={t_bytes:.2f} "
              f"ndarray_copy_us={t_copy:.2f} convert_ns_per_byte={t_conv * 1000 / arr.nbytes:.3f} "
              f"convert_vs_one_copy={t_conv / t_bytes:.2f}")


if __name__ == "__main__":
    main()
