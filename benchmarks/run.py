"""Times vantelis against the library a user would pick instead, in one run, and prints ratios.

Every `bench_*.py` beside this script defines `cases()`, a list of
`(label, ours, peer_label, peer)` where `ours` and `peer` are zero-argument callables doing the
same work. Each is timed as the best of several repeats of an auto-ranged loop, the repeats of the
two interleaved so that a change in the machine's load touches both sides alike; the ratio is
peer time / vantelis time, so a ratio above 1 means vantelis is faster.

    python benchmarks/run.py [substring ...]   # only the files or labels containing a substring
"""
import importlib.util
import pathlib
import sys
import timeit

HERE = pathlib.Path(__file__).resolve().parent


def loop_size(fn, budget):
    number, elapsed = timeit.Timer(fn).autorange()
    return max(1, int(number * budget / max(elapsed, 1e-9)))


def best_times(ours, peer, repeat=5, budget=0.2):
    """Best time per call of each, their repeats taken in turn."""
    timers = [(timeit.Timer(fn), loop_size(fn, budget)) for fn in (ours, peer)]
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for side, (timer, number) in enumerate(timers):
            best[side] = min(best[side], timer.timeit(number) / number)
    return best


def fmt(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(filters):
    sys.path.insert(0, str(HERE))
    print(f"{'primitive':<58} {'vantelis':>11} {'peer':>11}  ratio  peer")
    for path in sorted(HERE.glob("bench_*.py")):
        try:
            cases = load(path).cases()
        except ImportError as e:  # a peer library that is not installed
            print(f"# {path.name}: skipped ({e})")
            continue
        for label, ours, peer_label, peer in cases:
            if filters and not any(f in path.name or f in label for f in filters):
                continue
            t_ours, t_peer = best_times(ours, peer)
            print(f"{label:<58} {fmt(t_ours):>11} {fmt(t_peer):>11} {t_peer / t_ours:6.2f}x  {peer_label}")


if __name__ == "__main__":
    main(sys.argv[1:])
