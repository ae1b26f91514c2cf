"""Times the same calls on two or more builds of vantelis loaded in one process, runs interleaved.

    python benchmarks/compare_builds.py REFERENCE.so OTHER.so [MORE.so ...] [--repeat N]
                                        [--budget S] [--case TEXT] [--case TEXT] ...

Each path is loaded as its own library under the module name `vantelis`, which is removed from
`sys.modules` between loads. The module initialises once per library, so each path must be a file
of its own: a copy of one file under another name is a distinct library, the A/A control that shows
how far two identical builds land apart. `VANTELIS_SIMD` chooses the build of the hot loops for
every library alike. `--case` keeps only the cases whose label contains its text.

For each case, every round times one auto-ranged loop of about `--budget` seconds per library, the
libraries in an order rotated by one each round, so that neither drift in the machine's load nor a
fixed position favours one of them. The loops of one round give each library's time over the
reference's (the first path); the script prints the median of those per-round ratios with their
interquartile range, and the reference's median time per call. A ratio below 1 is faster than the
reference.

Every case builds its call from the library handed to it, with the same input arrays for all.
"""
import argparse
import functools
import importlib.machinery
import importlib.util
import itertools
import statistics
import sys
import timeit

import numpy as np

from run import loop_size  # the auto-ranged loop of the peer comparison, beside this script


def load_build(path):
    """The extension at `path` as a module object of its own, named `vantelis`."""
    sys.modules.pop("vantelis", None)
    loader = importlib.machinery.ExtensionFileLoader("vantelis", path)
    spec = importlib.util.spec_from_file_location("vantelis", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules.pop("vantelis", None)
    return module


def correlation_cases():
    """(label, make) pairs: make(vtl) returns the zero-argument call to time on that library."""
    rng = np.random.default_rng(0)
    cases = []
    for n in (32, 64, 256, 1000):
        x = rng.standard_normal(n).astype(np.float32)
        y = rng.standard_normal(n).astype(np.float32)
        for norm in ("coeff", "none"):
            cases.append((f'xcorr "{norm}", {n} x {n}', lambda vtl, x=x, y=y, norm=norm: lambda: vtl.xcorr(x, y, norm)))
    for n in (64, 256, 1000, 4096):
        x = rng.standard_normal(n).astype(np.float32)
        for norm in ("coeff", "none"):
            cases.append((f'autocorr "{norm}", {n}', lambda vtl, x=x, norm=norm: lambda: vtl.autocorr(x, norm)))
    return cases


def adaptive_detector_cases():
    """Per-sample cost of the learnt thresholds and z-scores, on finite streams after calibration."""
    rng = np.random.default_rng(1)
    cases = []
    for rows, channels in ((10000, 1), (10000, 4), (10000, 16), (2000, 64)):
        x = rng.standard_normal((rows, channels)).astype(np.float32)
        x[rng.random(x.shape) < 0.001] = 10.0

        def make(vtl, x=x, channels=channels):
            det = vtl.AdaptiveThresholdDetector(channels, 4.0, 10, 100)
            det.process(x)
            return lambda: det.process(x)

        cases.append((f"AdaptiveThresholdDetector.process ({rows}, {channels})", make))
    # One NaN channel in every tenth row: the build before left those rows out whole.
    x = rng.standard_normal((10000, 4)).astype(np.float32)
    x[::10, 0] = np.nan

    def make_nan(vtl, x=x):
        det = vtl.AdaptiveThresholdDetector(4, 4.0, 10, 100)
        det.process(x)
        return lambda: det.process(x)

    cases.append(("AdaptiveThresholdDetector.process (10000, 4), channel 0 NaN in every tenth row", make_nan))
    for channels in (8, 64):
        learnt = rng.standard_normal((20, channels)).astype(np.float32)
        sample = rng.standard_normal(channels).astype(np.float32)
        for method in ("update_and_detect", "detect", "zscore"):
            def make(vtl, channels=channels, learnt=learnt, sample=sample, method=method):
                z = vtl.ZscoreArtifact(channels, 3.0, 10)
                for row in learnt:
                    z.update(row)
                return lambda: getattr(z, method)(sample)

            cases.append((f"ZscoreArtifact.{method}, {channels} channels", make))
    return cases



def kalman_cases():
    """`update` and `predict` alone, each repeated, for every supported pair, on a stable model (F a
    rotation scaled by 0.99) and a fixed observation: the covariance settles and no update is ever
    refused. The two are timed apart because a build moves the code of both: `predict` rows show
    how far code two builds share can land apart."""
    rng = np.random.default_rng(1)
    cases = []
    for n, m in ((2, 1), (2, 2), (4, 2), (4, 4), (6, 3), (6, 6), (8, 4), (8, 8)):
        rotation, _ = np.linalg.qr(rng.standard_normal((n, n)))
        model = (n, m, 0.99 * rotation, rng.standard_normal((m, n)), 0.01 * np.eye(n), np.eye(m))
        z = rng.standard_normal(m)
        cases.append((f"KalmanFilter({n}, {m}) update",
                      lambda vtl, model=model, z=z: functools.partial(vtl.KalmanFilter(*model).update, z)))
        cases.append((f"KalmanFilter({n}, {m}) predict", lambda vtl, model=model: vtl.KalmanFilter(*model).predict))
    return cases


def riemannian_cases():
    """Tangent-space projection at 4, 8 and 16 channels and MDM prediction at 8: their products of
    two matrices share their machine code with every other product of that order in the library,
    so a change that moves or changes that code shows here."""
    rng = np.random.default_rng(2)
    cases = []
    for channels in (4, 8, 16):
        a = rng.standard_normal((40, channels, 4 * channels))
        trials = a @ a.transpose(0, 2, 1) / (4 * channels) + 0.1 * np.eye(channels)

        def make_tangent(vtl, channels=channels, trials=trials):
            space = vtl.TangentSpace(channels)
            space.fit(trials[0])
            return functools.partial(space.transform, trials[1])

        cases.append((f"TangentSpace({channels}).transform", make_tangent))
        if channels == 8:
            labels = np.arange(40, dtype=np.int64) % 2

            def make_mdm(vtl, trials=trials, labels=labels):
                mdm = vtl.MdmClassifier(8)
                mdm.fit(trials, labels)
                return functools.partial(mdm.predict, trials[:4])

            cases.append(("MdmClassifier(8).predict, 4 trials", make_mdm))
    return cases


def iir_cases():
    """`IirFilter.process` at every order on blocks of 1, 5, 7, 32 and 10 000 samples of fresh input
    (a lowpass and a bandpass, as each order's sections differ), and the three static constructors
    on everyday designs and on a refused one, whose design guard and advice run at every call.

    Each call takes the next block of a long noise record (its blocks cycled): a block fed again and
    again lets a filter's state decay toward subnormal numbers, which are slow on x86 and flatter the
    build whose state sinks first."""
    rng = np.random.default_rng(3)
    record = rng.standard_normal(1 << 20).astype(np.float32)
    cases = []
    for n in (1, 5, 7, 32, 10000):
        blocks = [record[i:i + n] for i in range(0, len(record) - n, max(n, 97))][:4096]
        for order in (2, 4, 6, 8):
            for kind, args in (("lowpass", (1000.0, 40.0)), ("bandpass", (1000.0, 0.5, 40.0))):
                def make(vtl, kind=kind, args=args, order=order, blocks=blocks):
                    f = getattr(vtl.IirFilter, f"butterworth_{kind}")(*args, order)
                    feed = itertools.cycle(blocks)
                    return lambda: f.process(next(feed))

                cases.append((f"IirFilter {kind} order {order}, process({n}), fresh input", make))
    designs = [("lowpass", (1000.0, 40.0), (2, 4, 6, 8)), ("highpass", (1000.0, 0.1), (2, 8)),
               ("bandpass", (1000.0, 0.1, 40.0), (2, 8)), ("highpass", (2048.0, 0.01), (8,)),
               ("bandpass", (30000.0, 0.1, 300.0), (8,))]
    # Everyday designs with an edge near 0 Hz, whose guard looks closely at the poles there:
    # DC removal at 0.01 Hz, a 1 Hz highpass at a spike-sorting rate, a slow EEG band.
    designs += [("highpass", (fs, 0.01), (2, 4, 6, 8)) for fs in (250.0, 1000.0, 2048.0)]
    designs += [("highpass", (30000.0, 1.0), (2, 4, 6, 8)), ("bandpass", (1000.0, 0.01, 100.0), (4, 6, 8))]
    # Slow bands and highpasses at rates between the everyday ones, whose guard judges the band's
    # edges and 3 % inside them closely: the slowest constructions of the slow-design grid below.
    designs += [("bandpass", (16490.1113, 0.01, 40.0), (4,)), ("bandpass", (30000.0, 0.02, 40.0), (6,)),
                ("bandpass", (25000.0, 0.1, 40.0), (8,)), ("bandpass", (30000.0, 0.07, 40.0), (6,)),
                ("highpass", (16000.0, 0.1), (8,)), ("highpass", (25000.0, 0.1), (6,))]
    # The last two: refusals, the second among the slowest of this build's advice.
    # A build may refuse what another accepts: the call then times the refusal, its advice and
    # its message.
    def construct(vtl, kind, args, order):
        make = getattr(vtl.IirFilter, f"butterworth_{kind}")

        def call():
            try:
                make(*args, order)
            except ValueError:
                pass
        return call

    for kind, args, orders in designs + [("bandpass", (30000.0, 0.02, 14999.0), (8,)),
                                         ("bandpass", (6758.342, 0.09516013, 0.09615271), (8,))]:
        for order in orders:
            cases.append((f"IirFilter.butterworth_{kind}{args}, order {order}",
                          functools.partial(construct, kind=kind, args=args, order=order)))
    return cases


# The libraries being compared, for the cases that must call the same designs in all of them.
LIBRARIES = []


def iir_grid_designs():
    """Slow bands and highpasses at every rate an amplifier may run at: 25 rates log-spaced from
    250 Hz to 30 kHz, low edges 0.01 to 1 Hz, bands up to 40 Hz and highpasses, orders 2 to 8; the
    designs every library compared accepts, worked out once."""
    if not hasattr(iir_grid_designs, "cache"):
        grid = []
        for fs in np.geomspace(250.0, 30000.0, 25):
            for low in (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0):
                for order in (2, 4, 6, 8):
                    grid.append(("bandpass", (float(np.float32(fs)), low, 40.0), order))
                    grid.append(("highpass", (float(np.float32(fs)), low), order))

        def accepted(vtl, kind, args, order):
            try:
                getattr(vtl.IirFilter, f"butterworth_{kind}")(*args, order)
            except ValueError:
                return False
            return True

        iir_grid_designs.cache = [d for d in grid if all(accepted(lib, *d) for lib in LIBRARIES)]
    return iir_grid_designs.cache


def iir_grid_cases():
    """Every design of the grid (iir_grid_designs) constructed once, in one call: the row that shows
    whether a change makes the constructions of slow designs at rates between the everyday ones slower."""
    def make(vtl):
        calls = [(getattr(vtl.IirFilter, f"butterworth_{kind}"), args, order) for kind, args, order in iir_grid_designs()]

        def construct_all():
            for construct, args, order in calls:
                construct(*args, order)
        return construct_all

    return [(f"IirFilter construction over the slow-design grid ({len(iir_grid_designs())} designs)", make)]


def notch_cases():
    """`NotchFilter.process` on one-row blocks of 1, 8 and 64 channels and on (32, 8) blocks, fresh
    rows of a noise record: calls this short spend most of their time in the binding, whose code
    every class shares, so these rows show where that code lies as much as the notch loops."""
    rng = np.random.default_rng(4)
    cases = []
    for rows, channels in ((1, 1), (1, 8), (1, 64), (32, 8)):
        record = rng.standard_normal((4096 * rows, channels)).astype(np.float32)
        blocks = [record[i:i + rows] for i in range(0, len(record), rows)]

        def make(vtl, channels=channels, blocks=blocks):
            f = vtl.NotchFilter.powerline_50hz(1000.0, channels)
            feed = itertools.cycle(blocks)
            return lambda: f.process(next(feed))

        cases.append((f"NotchFilter 50 Hz x4, process ({rows}, {channels}), fresh input", make))
    return cases


def streaming_cases():
    """One-sample and small-block calls of the streaming classes on fresh input (a noise record's
    blocks, cycled): calls this short spend most of their time in the binding and in loops a few
    hundred bytes long, so these rows show where both lie."""
    rng = np.random.default_rng(5)
    taps = rng.standard_normal(64).astype(np.float32).tolist()

    def fed(make_object, method, shape, label):
        record = rng.standard_normal((4096 * shape[0],) + shape[1:]).astype(np.float32)
        blocks = [record[i:i + shape[0]] for i in range(0, len(record), shape[0])]

        def make(vtl):
            obj = make_object(vtl)
            call = getattr(obj, method)
            feed = itertools.cycle(blocks)
            return lambda: call(next(feed))

        return label, make

    cases = []
    for n in (1, 4, 15, 32):
        cases.append(fed(lambda vtl: vtl.FirFilter(taps), "process", (n,), f"FirFilter(64 taps).process({n})"))
    for n in (1, 32):
        cases.append(fed(lambda vtl: vtl.MedianFilter(5), "process", (n,), f"MedianFilter(5).process({n})"))
        cases.append(fed(lambda vtl: vtl.AcCoupler(1000.0, 0.5), "process", (n,), f"AcCoupler.process({n})"))
    for cls in ("LmsFilter", "NlmsFilter"):
        def make_adaptive(vtl, cls=cls):
            f = getattr(vtl, cls)(32, 0.01, *((1e-6,) if cls == "NlmsFilter" else ()))
            x = rng.standard_normal(4096).astype(np.float32)
            feed = itertools.cycle([x[i:i + 1] for i in range(len(x))])
            return lambda: f.process(next(feed), next(feed))

        cases.append((f"{cls}(32).process(1, 1)", make_adaptive))
    for channels in (8, 64):
        def make_rms(vtl, channels=channels):
            r = vtl.WindowedRms(channels, 64)
            rows = rng.standard_normal((4096, channels)).astype(np.float32)
            feed = itertools.cycle(rows)
            return lambda: r.process(next(feed))

        cases.append((f"WindowedRms({channels}, 64).process, one sample", make_rms))
        cases.append(fed(lambda vtl, c=channels: vtl.EnvelopeFollower(c, 1000.0, 0.01, 0.1), "process_block",
                         (1, channels), f"EnvelopeFollower({channels}).process_block (1, {channels})"))
        for rows in (1, 32):
            cases.append(fed(lambda vtl, c=channels: vtl.ZeroCrossingDetector(c, 0.1), "detect", (rows, channels),
                             f"ZeroCrossingDetector({channels}).detect ({rows}, {channels})"))
            cases.append(fed(lambda vtl, c=channels: vtl.ThresholdDetector(c, 3.0, 10), "process", (rows, channels),
                             f"ThresholdDetector({channels}).process ({rows}, {channels})"))
    return cases


CASE_SETS = (correlation_cases, adaptive_detector_cases, kalman_cases, riemannian_cases, iir_cases, iir_grid_cases,
             notch_cases, streaming_cases)


def interleaved_times(calls, repeat, budget):
    """Per-round time per call of each library; the first library sets the loop size for all."""
    number = loop_size(calls[0], budget)
    timers = [timeit.Timer(call) for call in calls]
    times = [[] for _ in calls]
    count = len(calls)
    for r in range(repeat):
        for i in range(count):
            side = (i + r) % count
            times[side].append(timers[side].timeit(number) / number)
    return times


def ratio_summary(times, reference):
    ratios = sorted(t / ref for t, ref in zip(times, reference))
    q1, median, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
    return median, q1, q3


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", help="paths of the extension files; the first is the reference")
    parser.add_argument("--repeat", type=int, default=41, help="rounds per case (default 41)")
    parser.add_argument("--budget", type=float, default=0.02, help="seconds per loop of one library (default 0.02)")
    parser.add_argument("--case", action="append", default=[], help="run only cases whose label contains this")
    args = parser.parse_args(argv)
    if len(args.builds) < 2:
        parser.error("give at least two builds")

    libraries = [load_build(path) for path in args.builds]
    LIBRARIES[:] = libraries
    simd = {lib._simd for lib in libraries}
    print(f"hot loops: {', '.join(sorted(simd))}; {args.repeat} rounds of about {args.budget} s per library")
    print("reference: " + args.builds[0])
    for k, path in enumerate(args.builds[1:], 1):
        print(f"build {k}: {path}")
    header = "| case | reference | " + " | ".join(f"build {k}: median (IQR)" for k in range(1, len(libraries))) + " |"
    print(header)
    print("|---" * (len(libraries) + 1) + "|")
    for make_cases in CASE_SETS:
        for label, make in make_cases():
            if args.case and not any(s in label for s in args.case):
                continue
            times = interleaved_times([make(lib) for lib in libraries], args.repeat, args.budget)
            reference = times[0]
            cells = [f"{m:.3f} ({a:.3f}-{b:.3f})" for m, a, b in (ratio_summary(t, reference) for t in times[1:])]
            print(f"| {label} | {statistics.median(reference) * 1e6:.2f} us | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
