"""Times vantelis against the library a user would pick instead, in one run, and prints ratios.

Every `bench_*.py` beside this script defines `cases()`, a list of
`(label, ours, peer_label, peer)` where `ours` and `peer` are zero-argument callables doing the
same work. Each side is timed by an auto-ranged loop, repeated; the repeats of the two sides are
interleaved (ours then peer, then peer then ours, and so on), so a change in the machine's load
touches both alike and neither side always runs first. The ratio is peer time / vantelis time, so a
ratio above 1 means vantelis is faster.

Each repeat pairs one loop of each side, taken back to back, into one ratio. The printed ratio is
the median of those per-repeat ratios, with their interquartile range and their minimum and
maximum: the spread says how far one rerun may land from another on this machine. The times are
the medians of each side's repeats.

    python benchmarks/run.py [--repeat N] [--budget S] [--markdown] [substring ...]

Only the files or labels containing one of the substrings run. --markdown prints the rows as the
tables of benchmarks/README.md write them.
"""
import argparse
import importlib.util
import pathlib
import statistics
import sys
import timeit

HERE = pathlib.Path(__file__).resolve().parent


def loop_size(fn, budget):
    number, elapsed = timeit.Timer(fn).autorange()
    return max(1, int(number * budget / max(elapsed, 1e-9)))


def paired_times(ours, peer, repeat, budget):
    """Per-repeat time per call of each side, the two sides' loops taken in alternating order."""
    timers = [(timeit.Timer(fn), loop_size(fn, budget)) for fn in (ours, peer)]
    times = ([], [])
    for i in range(repeat):
        for side in ((0, 1) if i % 2 == 0 else (1, 0)):
            timer, number = timers[side]
            times[side].append(timer.timeit(number) / number)
    return times


def summary(times):
    """Median time of each side, and the median, quartiles and extremes of the per-repeat ratios."""
    ours, peer = times
    ratios = sorted(p / o for o, p in zip(ours, peer))
    q1, median, q3 = statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) > 1 else ratios * 3
    return statistics.median(ours), statistics.median(peer), median, (q1, q3), (ratios[0], ratios[-1])


def fmt(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.2f} {unit}"
    return f"{seconds / 1e-9:.2f} ns"


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("filters", nargs="*", help="run only files or labels containing one of these")
    parser.add_argument("--repeat", type=int, default=11, help="repeats of each side (default 11)")
    parser.add_argument("--budget", type=float, default=0.1, help="seconds per loop of one side (default 0.1)")
    parser.add_argument("--markdown", action="store_true", help="print README table rows")
    args = parser.parse_args(argv)

    sys.path.insert(0, str(HERE))
    if args.markdown:
        print("| primitive | vantelis | peer | ratio (median) | IQR | min-max |")
        print("|---|---|---|---|---|---|")
    else:
        print(f"{'primitive':<58} {'vantelis':>11} {'peer':>11}  {'ratio':>6}  {'IQR':>11}  {'min-max':>11}  peer")
    for path in sorted(HERE.glob("bench_*.py")):
        try:
            cases = load(path).cases()
        except ImportError as e:  # a peer library that is not installed
            print(f"# {path.name}: skipped ({e})")
            continue
        for label, ours, peer_label, peer in cases:
            if args.filters and not any(f in path.name or f in label for f in args.filters):
                continue
            t_ours, t_peer, ratio, (q1, q3), (lo, hi) = summary(paired_times(ours, peer, args.repeat, args.budget))
            if args.markdown:
                print(f"| {label} | {fmt(t_ours)} | {peer_label}: {fmt(t_peer)} | {ratio:.2f}x "
                      f"| {q1:.2f}-{q3:.2f} | {lo:.2f}-{hi:.2f} |", flush=True)
            else:
                print(f"{label:<58} {fmt(t_ours):>11} {fmt(t_peer):>11} {ratio:6.2f}x  {q1:5.2f}-{q3:<5.2f}  "
                      f"{lo:5.2f}-{hi:<5.2f}  {peer_label}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
