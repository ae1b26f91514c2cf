import math
import statistics

import numpy as np
import pytest

import vantelis as vtl
from conftest import run_on_small_stack

INF = math.inf
NAN = math.nan
U64_MAX = 2**64 - 1


# --- ClockOffset ----------------------------------------------------------------------------------

@pytest.mark.parametrize("t", [(1.0, 1.001, 1.002, 1.003), (0.0, 0.1, 0.5, 0.3), (1.7e9, 1.7e9 + 2.5, 1.7e9 + 2.75, 1.7e9 + 0.5)])
def test_from_ntp_four_timestamps(t):
    t1, t2, t3, t4 = t
    m = vtl.ClockOffset.from_ntp(*t)
    # Offset: the mean of the outbound and (negated) return differences; rtt: elapsed minus held.
    assert m.offset == ((t2 - t1) + (t3 - t4)) * 0.5
    assert m.rtt == (t4 - t1) - (t3 - t2)
    assert m.local_time == t4
    assert m.quality == (1.0 / m.rtt if m.rtt > 0 else INF)


def test_from_ntp_worked_values():
    m = vtl.ClockOffset.from_ntp(t1=1.0, t2=1.001, t3=1.002, t4=1.003)
    assert m.offset == 0.0 and m.rtt == 0.0019999999999997797 and m.local_time == 1.003
    assert m.quality == pytest.approx(500.0)
    late = vtl.ClockOffset.from_ntp(0.0, 0.1, 0.5, 0.3)
    assert late.offset == pytest.approx(0.15) and late.rtt == pytest.approx(-0.1) and late.quality == INF


@pytest.mark.parametrize("args, quality, text", [
    ((0.001, 5.0, 0.5), 2.0, "ClockOffset(offset=0.001000, rtt=0.500000, quality=2.00)"),
    ((0.0, 0.0, 0.0), INF, "ClockOffset(offset=0.000000, rtt=0.000000, quality=inf)"),
    ((-0.0, 1.0, -0.25), INF, "ClockOffset(offset=-0.000000, rtt=-0.250000, quality=inf)"),
    ((NAN, 1.0, NAN), INF, "ClockOffset(offset=NaN, rtt=NaN, quality=inf)"),
    ((-INF, 1.0, INF), 0.0, "ClockOffset(offset=-inf, rtt=inf, quality=0.00)"),
    ((1234.5678915, 0.0, 1e-320), INF, "ClockOffset(offset=1234.567892, rtt=0.000000, quality=inf)"),
])
def test_clock_offset_values_and_repr(args, quality, text):
    m = vtl.ClockOffset(*args)
    assert (m.offset, m.local_time) == pytest.approx(args[:2], nan_ok=True)
    assert m.quality == quality
    assert repr(m) == text


def test_clock_offset_arguments():
    m = vtl.ClockOffset(rtt=0.5, offset=0.25, local_time=3)
    assert (m.offset, m.local_time, m.rtt) == (0.25, 3.0, 0.5)
    with pytest.raises(TypeError):
        vtl.ClockOffset(0.0, 1.0)
    with pytest.raises(TypeError, match="argument 't3'"):
        vtl.ClockOffset.from_ntp(0.0, 0.0, "x", 0.0)
    with pytest.raises(TypeError, match="argument 'offset'"):
        vtl.ClockOffset(None, 0.0, 0.0)


# --- OffsetBuffer ---------------------------------------------------------------------------------

class RingModel:
    """The ring written out plainly: a slot list, the next slot to write and the stored count."""

    def __init__(self, capacity):
        self.slots, self.head, self.capacity = [None] * capacity, 0, capacity

    def add(self, m):
        self.slots[self.head] = m
        self.head = (self.head + 1) % self.capacity

    def stored(self):
        return [m for m in self.slots if m is not None]


def fields(m):
    return None if m is None else (m.offset, m.local_time, m.rtt)


def test_buffer_selections_match_statistics_on_the_stored_entries():
    rng = np.random.default_rng(7)
    for capacity in (8, 16, 128):
        buf, model = vtl.OffsetBuffer(capacity), RingModel(capacity)
        for i in range(3 * capacity + 5):
            # Few distinct values, so that ties in rtt and offset are common.
            m = vtl.ClockOffset(float(rng.integers(-4, 5)) * 1e-3, float(i), float(rng.integers(1, 6)) * 1e-3)
            buf.add(m)
            model.add(m)
            stored = model.stored()
            assert buf.count == len(stored)
            assert fields(buf.latest_offset()) == fields(m)
            assert fields(buf.best_offset()) == fields(min(stored, key=lambda e: e.rtt))  # first of equals
            median = statistics.median_high([e.offset for e in stored])
            assert fields(buf.median_offset()) == fields(next(e for e in stored if e.offset == median))


def test_buffer_docstring_scenario():
    def ten(buf):
        for i in range(10):
            buf.add(vtl.ClockOffset(offset=0.001 * i, local_time=float(i), rtt=0.01))
        return buf

    big = ten(vtl.OffsetBuffer())  # capacity 32
    assert big.count == 10 and repr(big) == "OffsetBuffer(count=10)"
    assert big.best_offset().local_time == 0.0
    assert big.latest_offset().local_time == 9.0
    assert big.median_offset().local_time == 5.0
    small = ten(vtl.OffsetBuffer(8))  # slots 0 and 1 hold the 9th and 10th measurements
    assert small.count == 8
    assert small.latest_offset().local_time == 9.0
    assert small.best_offset().local_time == 8.0
    assert small.median_offset().local_time == 6.0


def test_buffer_empty_reset_and_capacity():
    buf = vtl.OffsetBuffer()
    for i in range(40):
        buf.add(vtl.ClockOffset(0.0, float(i), 0.1))
    assert buf.count == 32
    assert buf.reset() is None
    for b in (buf, vtl.OffsetBuffer(capacity=128)):
        assert b.count == 0 and repr(b) == "OffsetBuffer(count=0)"
        assert b.best_offset() is None and b.latest_offset() is None and b.median_offset() is None
    for bad in (7, 0, 256):
        with pytest.raises(ValueError, match=r"^capacity must be 8, 16, 32, 64, or 128$"):
            vtl.OffsetBuffer(bad)
    with pytest.raises(OverflowError):
        vtl.OffsetBuffer(-1)
    with pytest.raises(TypeError):
        vtl.OffsetBuffer(8.0)


def test_buffer_medians_and_nan():
    buf = vtl.OffsetBuffer(8)
    buf.add(vtl.ClockOffset(0.3, 1.0, 0.1))
    buf.add(vtl.ClockOffset(0.1, 2.0, 0.1))
    assert buf.median_offset().offset == 0.3  # the upper of the two middle values
    lone = vtl.OffsetBuffer(8)
    lone.add(vtl.ClockOffset(NAN, 4.0, NAN))
    assert lone.median_offset() is None
    assert lone.best_offset().local_time == 4.0 and lone.latest_offset().local_time == 4.0
    lone.add(vtl.ClockOffset(1.0, 5.0, 0.5))
    assert lone.best_offset().local_time == 4.0  # a NaN rtt in slot 0 is never replaced


def median_rule(offsets):
    """The median as stated: NaNs keep their slots, the others are sorted into the rest."""
    s = np.array(offsets, dtype=float)
    ok = ~np.isnan(s)
    s[ok] = np.sort(s[ok])
    return s[len(s) // 2]


# A NaN offset is never moved by the sort, so it can stand at the middle slot or push the
# middle among the other offsets; the rule is not np.sort(offsets)[count // 2], which puts
# every NaN last.
@pytest.mark.parametrize("capacity, offsets, median", [
    (8, [0.1, NAN, 0.3], None),
    (8, [NAN, 0.1, 0.2], 0.1),
    (8, [0.3, NAN, 0.1, 0.2], 0.2),
    (8, [0.3, 0.2, NAN, 0.1], None),
    (8, [NAN, NAN, 0.5, 0.4], 0.4),
    (8, [NAN] + [0.7, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1] + [0.9, NAN], 0.4),  # slots 0, 1 rewritten
])
def test_median_offset_with_nan_keeps_the_nan_in_its_slot(capacity, offsets, median):
    buf, model = vtl.OffsetBuffer(capacity), RingModel(capacity)
    for i, x in enumerate(offsets):
        m = vtl.ClockOffset(x, float(i), 0.01)
        buf.add(m)
        model.add(m)
    slots = [e.offset for e in model.stored()]
    assert (None if math.isnan(median_rule(slots)) else median_rule(slots)) == median
    got = buf.median_offset()
    assert (None if got is None else got.offset) == median


def test_median_offset_with_nan_follows_the_rule_on_random_rings():
    rng = np.random.default_rng(11)
    for capacity in (8, 16):
        buf, model = vtl.OffsetBuffer(capacity), RingModel(capacity)
        for i in range(3 * capacity):
            x = NAN if rng.random() < 0.3 else float(rng.integers(-5, 6))
            m = vtl.ClockOffset(x, float(i), 0.01)
            buf.add(m)
            model.add(m)
            stored = model.stored()
            want = median_rule([e.offset for e in stored])
            got = buf.median_offset()
            if math.isnan(want):
                assert got is None
            else:
                assert fields(got) == fields(next(e for e in stored if e.offset == want))


# Exchanges whose rtt is not positive: the lowest rtt wins as it is, so one of 0 or below beats
# every real one, and a NaN one wins only from slot 0, where nothing replaces it.
@pytest.mark.parametrize("capacity, rtts, winner", [
    (8, [0.01, -0.002, 0.005], 1),
    (8, [0.01, 0.0, 0.005, 0.001], 1),
    (8, [0.01, NAN, 0.005], 2),
    (8, [NAN, 0.01, 0.005], 0),
    (8, [0.001] * 8 + [NAN, 0.0005], 8),    # the 9th entry overwrote slot 0
    (8, [NAN] + [0.001] * 8, 8),           # ... and a NaN there is gone once overwritten
])
def test_best_offset_of_exchanges_without_a_positive_rtt(capacity, rtts, winner):
    buf = vtl.OffsetBuffer(capacity)
    for i, rtt in enumerate(rtts):
        buf.add(vtl.ClockOffset(0.001 * i, float(i), rtt))
    best = buf.best_offset()
    assert best.local_time == winner
    assert best.quality == (1.0 / rtts[winner] if rtts[winner] > 0 else INF)


def test_buffer_returns_copies_and_refuses_other_objects():
    buf = vtl.OffsetBuffer(8)
    buf.add(vtl.ClockOffset(0.5, 1.0, 0.2))
    first = buf.latest_offset()
    assert first is not buf.latest_offset()
    for i in range(8):
        buf.add(vtl.ClockOffset(9.0, 9.0, 9.0))
    assert fields(first) == (0.5, 1.0, 0.2)
    with pytest.raises(TypeError, match=r"^argument 'offset': 'float' object cannot be converted to 'ClockOffset'$"):
        buf.add(0.5)
    with pytest.raises(TypeError, match="'LinearDrift' object cannot be converted to 'ClockOffset'"):
        buf.add(vtl.LinearDrift())
    assert buf.count == 8


# --- LinearDrift ----------------------------------------------------------------------------------

@pytest.mark.parametrize("points", [
    [(0.0, 0.001), (10.0, 0.002)],
    [(0.0, 0.0), (1.0, 1.0), (2.0, 1.0)],
    [(0.0, 0.0), (5.0, 1.0), (5.0, 2.0)],
    "epoch",
])
def test_drift_is_the_least_squares_line(points):
    if points == "epoch":
        rng = np.random.default_rng(3)
        t = 1.7e9 + np.sort(rng.uniform(0, 3600, 200))
        points = list(zip(t, 0.0125 + 2e-5 * (t - t[0]) + rng.normal(0, 1e-4, t.size)))
    drift = vtl.LinearDrift()
    for time, offset in points:
        drift.add_measurement(time, offset)
    times, offsets = np.array(points).T
    slope, intercept = np.polyfit(times - times[0], offsets, 1)
    intercept -= slope * times[0]  # back to the measurements' own time base
    assert drift.count == len(points)
    assert drift.slope == pytest.approx(slope, rel=1e-6, abs=1e-12)
    assert drift.intercept == pytest.approx(intercept, rel=1e-6, abs=1e-9)
    x = float(times[-1]) + 1.0
    assert drift.correct(x) == pytest.approx(x + intercept + slope * x, rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("start", [0.0, 100.0, 1e4])
@pytest.mark.parametrize("span, fitted", [(3.1e-6, False), (3.2e-6, True)])
def test_a_slope_needs_stamps_spread_by_a_standard_deviation_of_1_us(start, span, fitted):
    # Ten evenly spaced stamps: np.std is 0.99 us over 3.1 us, 1.02 us over 3.2 us.
    times = start + np.linspace(0.0, span, 10)
    assert (np.std(times) >= 1e-6) == fitted
    drift = vtl.LinearDrift()
    for t in times:
        drift.add_measurement(float(t), 1e-3 * float(t - start))
    assert drift.slope == (pytest.approx(1e-3, rel=1e-3) if fitted else 0.0)


def test_two_measurements_give_the_line_through_them():
    drift = vtl.LinearDrift()
    drift.add_measurement(0.0, 0.001)
    drift.add_measurement(10.0, 0.002)
    assert drift.slope == pytest.approx(1e-4) and drift.intercept == pytest.approx(0.001)
    assert drift.correct(5.0) == pytest.approx(5.0015)


@pytest.mark.parametrize("points, slope, intercept, x, corrected, text", [
    ([], 0.0, 0.0, 7.25, 7.25, "LinearDrift(count=0, slope=0.000000e0, intercept=0.000000e0)"),
    ([(100.0, 0.5)], 0.0, 0.5, 10.0, 10.5, "LinearDrift(count=1, slope=0.000000e0, intercept=5.000000e-1)"),
    ([(0.0, 0.0), (2.0, 0.5), (4.0, 1.0)], 0.25, 0.0, 8.0, 10.0,
     "LinearDrift(count=3, slope=2.500000e-1, intercept=0.000000e0)"),
    ([(1000.0, 1.0), (1002.0, 1.5), (1004.0, 2.0)], 0.25, -249.0, 1000.0, 1001.0,
     "LinearDrift(count=3, slope=2.500000e-1, intercept=-2.490000e2)"),
    # Unix time stamps: offsets near 0.25 s and 50 ppm of drift put the offset at time 0, the
    # intercept, near -85000 s.
    ([(1.7e9, 0.25), (1.7e9 + 10.0, 0.2505), (1.7e9 + 20.0, 0.251)], 5e-5, 0.25 - 5e-5 * 1.7e9, 1.7e9 + 20.0,
     1.7e9 + 20.251, "LinearDrift(count=3, slope=5.000000e-5, intercept=-8.499975e4)"),
    # Coincident times have no variance: no slope, and the mean offset.
    ([(5.0, 1.0), (5.0, 2.0), (5.0, 3.0)], 0.0, 2.0, 0.0, 2.0,
     "LinearDrift(count=3, slope=0.000000e0, intercept=2.000000e0)"),
    ([(0.0, 0.0001)], 0.0, 0.0001, 0.0, 0.0001, "LinearDrift(count=1, slope=0.000000e0, intercept=1.000000e-4)"),
    ([(0.0, -1.25e100)], 0.0, -1.25e100, 0.0, -1.25e100,
     "LinearDrift(count=1, slope=0.000000e0, intercept=-1.250000e100)"),
    ([(0.0, 0.0), (1.0, NAN)], NAN, NAN, 1.0, NAN, "LinearDrift(count=2, slope=NaN, intercept=NaN)"),
    ([(0.0, INF)], 0.0, INF, 0.0, INF, "LinearDrift(count=1, slope=0.000000e0, intercept=inf)"),
])
def test_drift_worked_examples(points, slope, intercept, x, corrected, text):
    drift = vtl.LinearDrift()
    for time, offset in points:
        assert drift.add_measurement(time, offset) is None
    assert drift.slope == pytest.approx(slope, nan_ok=True)
    assert drift.intercept == pytest.approx(intercept, nan_ok=True)
    assert drift.correct(x) == pytest.approx(corrected, nan_ok=True)
    assert repr(drift) == text
    assert drift.reset() is None
    assert repr(drift) == "LinearDrift(count=0, slope=0.000000e0, intercept=0.000000e0)"
    drift.add_measurement(50.0, 0.1)  # the first measurement after a reset is the new origin
    assert drift.intercept == 0.1 and drift.count == 1


def test_repr_exponent_is_correctly_rounded_from_the_binary_value():
    for offset, text in [(1.2345665, "1.234566e0"),     # stored just below the decimal tie
                         (0.12345675, "1.234568e-1"),   # stored just above it
                         (-0.0, "-0.000000e0"), (-INF, "-inf")]:
        drift = vtl.LinearDrift()
        drift.add_measurement(0.0, offset)
        assert repr(drift) == f"LinearDrift(count=1, slope=0.000000e0, intercept={text})"


def test_add_offset_reads_time_and_offset_only():
    a, b = vtl.LinearDrift(), vtl.LinearDrift()
    for t, o, rtt in [(100.0, 0.5, 0.01), (101.0, 0.75, 3.0), (103.0, 0.5, NAN)]:
        a.add_offset(vtl.ClockOffset(offset=o, local_time=t, rtt=rtt))
        b.add_measurement(t, o)
        assert (a.count, a.slope, a.intercept) == (b.count, b.slope, b.intercept)
    with pytest.raises(TypeError, match=r"^argument 'offset': 'float' object cannot be converted to 'ClockOffset'$"):
        a.add_offset(0.5)
    with pytest.raises(TypeError, match="argument 'time'"):
        a.add_measurement("t", 0.0)
    assert a.count == 3


def test_correct_of_infinity_is_nan_even_when_empty():
    assert math.isnan(vtl.LinearDrift().correct(INF))


# --- SampleClock ----------------------------------------------------------------------------------

def test_index_time_index_round_trips_from_an_epoch_start():
    clock = vtl.SampleClock(1.7e9 + 0.123, 250.0)
    to_time, to_index = clock.sample_to_time, clock.time_to_sample
    assert all(to_index(to_time(i)) == i for i in range(1_000_000))
    np.testing.assert_array_equal([to_time(i) for i in range(0, 10**6, 997)],
                                  1.7e9 + 0.123 + np.arange(0, 10**6, 997) * (1.0 / 250.0))


@pytest.mark.parametrize("start, rate, call, arg, expected", [
    (0.0, 250.0, "sample_to_time", 1000, 4.0),
    (0.0, 250.0, "time_to_sample", 4.0, 1000),
    (0.0, 250.0, "time_to_sample", 3.999, 1000),  # 999.75 rounds to the nearest index
    (0.0, 250.0, "time_to_sample", 3.997, 999),   # 999.25
    (0.0, 250.0, "time_to_sample_frac", 3.999, 999.75),
    (0.0, 250.0, "time_to_sample", -1.0, 0),
    (0.0, 250.0, "time_to_sample_frac", -1.0, -250.0),
    (0.0, 250.0, "time_to_sample", NAN, 0),
    (0.0, 250.0, "time_to_sample", 1e30, U64_MAX),
    (0.0, 250.0, "time_to_sample", INF, U64_MAX),
    (0.0, 1.0, "time_to_sample", 0.5, 1),
    (0.0, 1.0, "time_to_sample", 0.49999999999999994, 0),
    (0.0, 1.0, "time_to_sample", -0.4, 0),
    (2.0, 4.0, "sample_to_time", 3, 2.75),
    (2.0, 4.0, "time_to_sample", 2.75, 3),
    (0.0, 1.0, "sample_to_time", U64_MAX, 2.0**64),
])
def test_sample_clock_conversions(start, rate, call, arg, expected):
    assert getattr(vtl.SampleClock(start, rate), call)(arg) == expected


def test_a_third_of_a_second_period_still_round_trips():
    clock = vtl.SampleClock(0.0, 3.0)
    assert clock.sample_to_time(7) < 7.0 / 3.0  # the stored period is rounded down
    assert clock.time_to_sample(clock.sample_to_time(7)) == 7


def test_sample_clock_construction_errors_and_repr():
    for rate in (0.0, -1.0, NAN, -INF):
        with pytest.raises(ValueError, match="^sample_rate must be positive$"):
            vtl.SampleClock(0.0, rate)
    with pytest.raises(ValueError, match="^sample_rate must be finite$"):
        vtl.SampleClock(0.0, INF)
    with pytest.raises(TypeError, match="argument 'sample_rate'"):
        vtl.SampleClock(0.0, "fast")
    clock = vtl.SampleClock(sample_rate=500.0, start_time=1.5)
    assert (clock.start_time, clock.sample_rate) == (1.5, 500.0)
    assert repr(clock) == "SampleClock(start_time=1.5, sample_rate=500 Hz)"
    assert repr(vtl.SampleClock(0.0, 250.0)) == "SampleClock(start_time=0, sample_rate=250 Hz)"
    assert repr(vtl.SampleClock(1.7e9, 0.5)) == "SampleClock(start_time=1700000000, sample_rate=0.5 Hz)"
    assert repr(vtl.SampleClock(NAN, 1.0)) == "SampleClock(start_time=NaN, sample_rate=1 Hz)"
    unset = vtl.SampleClock(NAN, 250.0)  # kept as given: every conversion is then void
    assert math.isnan(unset.sample_to_time(5)) and math.isnan(unset.time_to_sample_frac(1.0))
    assert unset.time_to_sample(1.0) == unset.time_to_sample(1e300) == 0
    with pytest.raises(OverflowError):
        clock.sample_to_time(-1)
    with pytest.raises(OverflowError):
        clock.sample_to_time(2**64)
    with pytest.raises(TypeError, match="argument 'sample_index'"):
        clock.sample_to_time(1.0)
    with pytest.raises(TypeError, match="argument 'time'"):
        clock.time_to_sample(None)


def test_every_class_runs_on_a_small_stack():
    def work():
        buf = vtl.OffsetBuffer(128)
        drift = vtl.LinearDrift()
        for i in range(200):
            m = vtl.ClockOffset.from_ntp(i, i + 0.01, i + 0.02, i + 0.04)
            buf.add(m)
            drift.add_offset(m)
        clock = vtl.SampleClock(1.7e9, 250.0)
        return (fields(buf.median_offset()), fields(buf.best_offset()), fields(buf.latest_offset()), buf.count,
                repr(buf), drift.slope, drift.correct(5.0), repr(drift), clock.time_to_sample(clock.sample_to_time(9)),
                repr(clock), repr(m))

    result = run_on_small_stack(work)
    assert result[3] == 128 and result[8] == 9
