"""An object's memory follows its configuration: a small configuration makes a small object."""
import gc
import os
import sys

import pytest

import vantelis as vtl

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")

PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def resident_per_object(make, count=3000):
    gc.collect()
    before = _resident_bytes()
    kept = [make() for _ in range(count)]
    after = _resident_bytes()
    assert len(kept) == count
    return (after - before) / count


# (what, factory, limit in bytes per object)
SMALL_CONFIGURATIONS = [
    ("OnlineCov(4)", lambda: vtl.OnlineCov(4), 4096),
    ("StreamingPercentile(1, 0.5)", lambda: vtl.StreamingPercentile(1, 0.5), 4096),
    ("AdaptiveCsp(4, 2)", lambda: vtl.AdaptiveCsp(4, 2), 4096),
    ("WindowedRms(1, 16)", lambda: vtl.WindowedRms(1, 16), 4096),
    ("TemplateMatcher(1, 32, 4)", lambda: vtl.TemplateMatcher(1, 32, 4), 4096),
]


@pytest.mark.parametrize("what, make, limit", SMALL_CONFIGURATIONS, ids=[c[0] for c in SMALL_CONFIGURATIONS])
def test_small_configuration_is_a_small_object(what, make, limit):
    assert resident_per_object(make) < limit, what


def test_large_configuration_still_gets_its_memory():
    # The measurement itself must see a large object, or the limits above prove nothing.
    assert resident_per_object(lambda: vtl.OnlineCov(64), count=500) > 16 * 1024
