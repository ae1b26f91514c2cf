"""An object's memory follows its configuration: a small configuration makes a small object.

Measured as the growth of resident memory per object while many objects are alive, in a fresh
interpreter each time (memory freed earlier in the same process would hide the growth), so
memory an object holds on the heap counts as well as the object itself.
"""
import os
import subprocess
import sys

import pytest

KIB = 1024

pytestmark = [
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm"),
    # The sanitizer's red zones and quarantine change what an allocation costs.
    pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="sizes differ under the sanitizer"),
]

_MEASURE = """
import os, sys
import vantelis as vtl

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

make = lambda: {make}
warm = [make() for _ in range(20)]
before = resident()
live = [make() for _ in range({count})]
print((resident() - before) / {count})
"""


def resident_per_object(make, count):
    code = _MEASURE.format(make=make, count=count)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return float(out.stdout)


@pytest.mark.parametrize("make, count, low, high", [
    ("vtl.MultiBandPower(256, 1, 250.0)", 4000, 0, 24 * KIB),
    ("vtl.NotchFilter.powerline_60hz(250.0, 1)", 4000, 0, 2 * KIB),
    ("vtl.NotchFilter.custom(1000.0, 1, [50.0])", 4000, 0, 2 * KIB),
    ("vtl.IirFilter.butterworth_bandpass(250.0, 8.0, 30.0, 8)", 4000, 0, 2 * KIB),
    ("vtl.OnlineCov(4)", 4000, 0, 4 * KIB),
    ("vtl.StreamingPercentile(1, 0.5)", 4000, 0, 4 * KIB),
    ("vtl.AdaptiveCsp(4, 2)", 4000, 0, 4 * KIB),
    ("vtl.WindowedRms(1, 16)", 4000, 0, 4 * KIB),
    ("vtl.TemplateMatcher(1, 32, 4)", 4000, 0, 4 * KIB),
    # The largest configurations, as a check that the measurement sees what is held on the heap:
    # at least the core's own arrays (a 64 x 1024 float32 spectrum, 64 x 64 doubles), and not far more.
    ("vtl.MultiBandPower(1024, 64, 250.0)", 100, 250 * KIB, 400 * KIB),
    ("vtl.NotchFilter.powerline_50hz(1000.0, 64)", 2000, 4 * KIB, 8 * KIB),
    ("vtl.OnlineCov(64)", 500, 32 * KIB, 64 * KIB),
])
def test_resident_memory_per_object(make, count, low, high):
    assert low <= resident_per_object(make, count) < high
