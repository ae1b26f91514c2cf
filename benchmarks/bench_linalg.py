"""Linear algebra and online statistics against NumPy / SciPy.

`cases()` times the Python classes (OnlineCov, StreamingPercentile) for benchmarks/run.py.
The matrix routines have no Python class of their own, so running this file directly also builds
the small probe executable of benchmarks/linalg and compares its timing of `symmetric_eigen` and
`generalized_eigen` (cyclic Jacobi) with `numpy.linalg.eigh` and `scipy.linalg.eigh(A, B)`:

    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/bench_linalg.py

(one BLAS thread: the routines are single-threaded, and on a busy machine a threaded LAPACK at
these small orders mostly measures thread contention).
"""
import pathlib
import subprocess
import sys
import tempfile
import timeit

import numpy as np

import vantelis as vtl

HERE = pathlib.Path(__file__).resolve().parent


def cases():
    rng = np.random.default_rng(0)
    block = rng.standard_normal((1000, 16))
    rows = list(block)

    def ours_cov():
        cov = vtl.OnlineCov(16)
        for row in rows:
            cov.update(row)
        return cov.covariance

    def numpy_cov():  # the same Welford recursion, one sample at a time
        mean = np.zeros(16)
        m = np.zeros((16, 16))
        for n, row in enumerate(rows, 1):
            d = row - mean
            mean += d / n
            m += np.outer(d, row - mean)
        return m / (len(rows) - 1)

    out = [("OnlineCov(16): 1000 updates + covariance", ours_cov, "numpy Welford loop", numpy_cov)]
    for channels in (16, 64):
        stream = list(rng.standard_normal((1000, channels)))

        def ours_percentile(stream=stream, channels=channels):
            sp = vtl.StreamingPercentile(channels, 0.08)
            for row in stream:
                sp.update(row)
            return sp.percentile()

        def numpy_percentile(stream=stream):  # stores the stream, then one quantile at the end
            buffer = []
            for row in stream:
                buffer.append(row)
            return np.quantile(np.array(buffer), 0.08, axis=0)

        out.append((f"StreamingPercentile({channels}): 1000 updates + estimate", ours_percentile,
                    "list buffer + np.quantile at the end", numpy_percentile))
    return out


def build_probe(build_dir):
    for cmd in (["cmake", "-S", str(HERE / "linalg"), "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"],
                ["cmake", "--build", build_dir, "-j", "3"]):
        subprocess.run(cmd, check=True, capture_output=True)
    return str(pathlib.Path(build_dir) / "linalg_probe")


def probe_time(exe, mode, args, inputs, reps, runs=5):
    """Seconds per call, the best of several runs of the probe (the machine is shared)."""
    data = b"".join(np.ascontiguousarray(x, dtype="<f8").tobytes() for x in inputs)
    best_seconds = float("inf")
    for _ in range(runs):
        out = subprocess.run([exe, mode, *map(str, args), str(reps)], input=data, capture_output=True, check=True)
        seconds, ok = out.stdout.split()
        assert ok == b"1", f"{mode} did not converge"
        best_seconds = min(best_seconds, float(seconds))
    return best_seconds


def best(fn, reps):
    return min(timeit.repeat(fn, number=reps, repeat=5)) / reps


def main():
    import scipy.linalg

    with tempfile.TemporaryDirectory() as build:
        exe = build_probe(build)
        print(f"{'routine':<40} {'vantelis':>11} {'peer':>11}  ratio  peer")
        for n in (8, 16, 32, 64):
            rng = np.random.default_rng(n)
            x = rng.standard_normal((n, n))
            a = x @ x.T / n
            a = (a + a.T) / 2
            y = rng.standard_normal((n, n))
            b = a + (y @ y.T / n + y.T @ y / n) / 2
            reps = max(5, 20000 // (n * n))
            ours = probe_time(exe, "time-eigen", [n, 100, "1e-12"], [a], reps)
            peer = best(lambda: np.linalg.eigh(a), reps)
            print(f"{'symmetric_eigen order %d' % n:<40} {ours * 1e6:9.1f}us {peer * 1e6:9.1f}us "
                  f"{peer / ours:6.2f}  numpy.linalg.eigh")
            breg = b + 1e-6 * np.eye(n)
            ours = probe_time(exe, "time-geigen", [n, 30, "1e-6", "1e-10"], [a, b], reps)
            peer = best(lambda: scipy.linalg.eigh(a, breg), reps)
            print(f"{'generalized_eigen order %d' % n:<40} {ours * 1e6:9.1f}us {peer * 1e6:9.1f}us "
                  f"{peer / ours:6.2f}  scipy.linalg.eigh(A, B)")


if __name__ == "__main__":
    sys.exit(main())
