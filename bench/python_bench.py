#!/usr/bin/python3
"""build_package from Python against the same call from C++, on a 1 MiB firmware.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [BUILD]

BUILD (default build) holds bench-bin/sorva_call_bench (a build with ZOX_BUILD_BENCH=ON)
and python/. Each round times CALLS calls on each side, the C++ side in its own process
(sorva_call_bench times each call in process, so its start is not counted), the two sides
in alternating order; the figure is the median of the rounds' ratios of the median calls,
so a busy machine slows both alike. Then the throughput of 8 Python threads building
packages at once against one thread: the module lets go of the GIL while it works.

Both sides make the same call, sorva::build_package: the C++ side gets the package in a
std::vector, the Python side as a bytes object, which the module builds the package into
(through build_package_into) instead of copying it there from a vector. Both therefore set
aside one buffer of the package's bound per call, and the C++ side stays on build_package,
the call a C++ caller makes to be given a package, rather than on build_package_into with
memory it keeps between calls, which would measure a different use. Before, the copy was a
second buffer of the package's size, and with glibc's default malloc the two pushed the
heap's free top past its trim threshold after each QuickLZ build, so every call ran on
fresh pages. The comparison is made twice: with the default allocator, and with glibc's
trimming and mmap thresholds raised (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_) for
both sides alike, which shows the binding's own cost whatever the allocator does.
Environment: ZOX_BENCH_ROUNDS (default 21), ZOX_CORPUS_DIR (default ../shared/corpus).
"""

import concurrent.futures
import os
import pathlib
import statistics
import subprocess
import sys
import time

root = pathlib.Path(__file__).resolve().parents[1]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build").resolve()
sys.path.insert(0, str(build / "python"))
import sorva  # noqa: E402  (from the build named on the command line)

ROUNDS = int(os.environ.get("ZOX_BENCH_ROUNDS", "21"))
CALLS = 15
SIZE = 1 << 20
corpus = pathlib.Path(os.environ.get("ZOX_CORPUS_DIR", root.parent / "shared" / "corpus"))
firmware_path = corpus / "fw_large.bin"
program = build / "bench-bin" / "sorva_call_bench"
for need in (firmware_path, program):
    if not need.exists():
        sys.exit(f"python_bench: no {need}")
firmware = firmware_path.read_bytes()[:SIZE]
key, iv = b"K" * 32, b"I" * 16


def python_side(compression, cipher):
    times = []
    for _ in range(CALLS):
        start = time.perf_counter()
        sorva.build_package(firmware, partition="app", version="1.0.2", compression=compression,
                            cipher=cipher, key=key, iv=iv, timestamp=1700000000)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def cpp_side(compression, cipher):
    out = subprocess.run([str(program), str(firmware_path), str(SIZE), compression, cipher, str(CALLS)],
                         check=True, capture_output=True, text=True).stdout
    return statistics.median(float(line) for line in out.split())


def compare(compression, cipher):
    # Both sides must build the same bytes for the comparison to mean anything.
    ratios, py_times, cpp_times = [], [], []
    for r in range(ROUNDS):
        if r % 2:
            c = cpp_side(compression, cipher)
            p = python_side(compression, cipher)
        else:
            p = python_side(compression, cipher)
            c = cpp_side(compression, cipher)
        ratios.append(p / c)
        py_times.append(p)
        cpp_times.append(c)
    print(f"build_package {compression}/{cipher}, 1 MiB: Python / C++ median {statistics.median(ratios):.3f} "
          f"(rounds {min(ratios):.3f}-{max(ratios):.3f}); "
          f"Python {statistics.median(py_times) * 1e3:.2f} ms, C++ {statistics.median(cpp_times) * 1e3:.2f} ms")


def threads(n, calls=16):
    def job(_):
        return sorva.build_package(firmware, partition="app", version="1.0.2", compression="quicklz",
                                   timestamp=1700000000)

    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
        list(pool.map(job, range(calls * n)))
    return calls * n / (time.perf_counter() - start)


KEEPING = "ZOX_BENCH_MALLOC_KEEPS"
print("malloc keeps its memory (both sides):" if os.environ.get(KEEPING) else "default malloc:")
for compression, cipher in [("none", "none"), ("quicklz", "none"), ("quicklz", "aes")]:
    compare(compression, cipher)
if os.environ.get(KEEPING):
    sys.exit(0)
sys.stdout.flush()
subprocess.run([sys.executable, __file__, str(build)], check=True,
               env=dict(os.environ, **{KEEPING: "1", "MALLOC_TRIM_THRESHOLD_": str(1 << 30),
                                       "MALLOC_MMAP_THRESHOLD_": str(1 << 30)}))
speedups = [threads(8) / threads(1) for _ in range(max(3, ROUNDS // 7))]
print(f"build_package quicklz, 8 Python threads / 1 thread throughput: median {statistics.median(speedups):.2f} "
      f"(rounds {min(speedups):.2f}-{max(speedups):.2f})")
