"""Times IirFilter's constructors on random designs: the accepted ones and the refused ones apart.

    python benchmarks/iir_construction_times.py [BUILD.so] [--seed N] [--count N]

Designs are drawn until `--count` of them are accepted: the kind and the order (2, 4, 6 or 8)
uniform, the sample rate log-uniform from 250 Hz to 48 kHz, and each edge log-uniform from 1e-7 to
0.5 of the rate away from 0 Hz or, as often, from Nyquist (a band's two edges drawn so and sorted).
Each design is timed as the best of a few single calls in Python, so a figure includes the call's
own cost (about 0.3 us). The refused designs met on the way are timed too, their advice and message
included. Run it pinned to one core: `taskset -c CORE python ...`.
"""
import argparse
import sys
import time

import numpy as np

from compare_builds import load_build


def draw(rng):
    """A random request (kind, args, order) within the constructors' ranges."""
    while True:
        fs = float(np.float32(10 ** rng.uniform(np.log10(250.0), np.log10(48000.0))))

        def edge():
            d = 10 ** rng.uniform(-7.0, np.log10(0.5))
            return float(np.float32(fs * d if rng.random() < 0.5 else fs * (0.5 - d)))

        kind = ("lowpass", "highpass", "bandpass")[rng.integers(3)]
        order = int(rng.choice([2, 4, 6, 8]))
        edges = (edge(),) if kind != "bandpass" else tuple(sorted((edge(), edge())))
        if 0.0 < edges[0] and edges[-1] < fs / 2 and (len(edges) == 1 or edges[0] < edges[1]):
            return kind, (fs, *edges), order


def best_time(call, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter_ns()
        try:
            call()
        except ValueError:
            pass
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / 1000.0  # us


def summary(label, rows):
    t = np.array([row[0] for row in rows])
    slowest = max(rows)
    print(f"{label}: {len(t)}, mean {t.mean():.2f} us, median {np.median(t):.2f} us, 99th percentile "
          f"{np.percentile(t, 99):.1f} us, slowest {slowest[0]:.1f} us: butterworth_{slowest[1]}{slowest[2]}, "
          f"order {slowest[3]}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", help="path of the extension file (default: import vantelis)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=40000, help="accepted designs to time (default 40 000)")
    args = parser.parse_args(argv)
    if args.build:
        vtl = load_build(args.build)
    else:
        import vantelis as vtl
    rng = np.random.default_rng(args.seed)
    accepted, refused = [], []
    while len(accepted) < args.count:
        kind, given, order = draw(rng)
        make = getattr(vtl.IirFilter, f"butterworth_{kind}")
        try:
            make(*given, order)
        except ValueError:
            refused.append((best_time(lambda: make(*given, order), 3), kind, given, order))
            continue
        accepted.append((best_time(lambda: make(*given, order), 5), kind, given, order))
    summary("accepted", accepted)
    summary("refused", refused)


if __name__ == "__main__":
    main(sys.argv[1:])
