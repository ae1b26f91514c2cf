"""The request road every entry shares: binding, conversion, borrows, errors and results."""
import gc
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vantelis as vtl


@pytest.mark.parametrize("call, message", [
    (lambda s: s.update(), "OnlineStats.update() missing 1 required positional argument: 'value'"),
    (lambda s: s.update(1.0, 2.0), "OnlineStats.update() takes 1 positional argument but 2 were given"),
    (lambda s: s.update(x=1.0), "OnlineStats.update() got an unexpected keyword argument 'x'"),
    (lambda s: s.update(1.0, value=2.0), "OnlineStats.update() got multiple values for argument 'value'"),
    (lambda s: s.reset(1), "reset() takes no arguments (1 given)"),
    (lambda s: vtl.OnlineStats(1), "OnlineStats() takes 0 positional arguments but 1 was given"),
    (lambda s: vtl.OnlineStats(k=1), "OnlineStats() got an unexpected keyword argument 'k'"),
    (lambda s: vtl.Pipeline(), "Pipeline() missing 1 required positional argument: 'processors'"),
])
def test_argument_binding_errors_use_cpython_words(call, message):
    with pytest.raises(TypeError) as info:
        call(vtl.OnlineStats())
    assert message in str(info.value)


def test_keyword_arguments_bind_by_name():
    s = vtl.OnlineStats()
    s.update(value=4.0)
    s.update_batch(values=np.array([6.0]))
    assert (s.count, s.mean) == (2, 5.0)
    assert vtl.Pipeline(processors=[object()]).n_stages == 1


@pytest.mark.parametrize("value, message", [
    ("1.0", "argument 'value': must be real number, not str"),
    (None, "argument 'value': must be real number, not NoneType"),
])
def test_conversion_type_errors_are_prefixed_and_chained(value, message):
    with pytest.raises(TypeError) as info:
        vtl.OnlineStats().update(value)
    assert str(info.value) == message
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value.__cause__) == message.split(": ", 1)[1]


@pytest.mark.parametrize("value", [3, np.float32(2.5), np.int64(7), True])
def test_float_parameters_take_any_object_with_a_float_value(value):
    s = vtl.OnlineStats()
    s.update(value)
    assert s.mean == float(value)


class _Float:
    def __init__(self, fn):
        self.fn = fn

    def __float__(self):
        return self.fn()


def test_reentry_through_argument_conversion_meets_the_borrow():
    stats = vtl.OnlineStats()
    seen = []

    def mutate():
        try:
            stats.reset()
        except RuntimeError as e:
            seen.append(str(e))
        try:
            stats.mean
        except RuntimeError as e:
            seen.append(str(e))
        return 1.0

    stats.update(_Float(mutate))
    assert seen == ["Already borrowed", "Already mutably borrowed"]
    assert stats.count == 1  # the outer call completed


def test_error_raised_in_conversion_passes_unchanged_and_releases_the_borrow():
    stats = vtl.OnlineStats()

    def boom():
        stats.reset()  # RuntimeError escapes from __float__

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        stats.update(_Float(boom))
    stats.update(1.0)  # borrow released on the error path
    assert stats.count == 1


def test_nested_shared_borrows_coexist():
    inner = []

    class Stage:
        def process(self, block):
            inner.append((pipeline.n_stages, len(pipeline), repr(pipeline)))
            return pipeline2.process(block)

    pipeline2 = vtl.Pipeline([type("Id", (), {"process": lambda self, b: b})()])
    pipeline = vtl.Pipeline([Stage()])
    out = pipeline.process(np.ones((2, 2), np.float32))
    assert inner == [(1, 1, "Pipeline(n_stages=1)")]
    np.testing.assert_array_equal(out, np.ones((2, 2), np.float32))


def test_receiver_of_the_wrong_type_is_refused():
    with pytest.raises(TypeError, match="'float'"):
        vtl.OnlineStats.update(1.5, 2.0)
    with pytest.raises(TypeError, match="OnlineStats"):
        vtl.Pipeline.n_stages.__get__(vtl.OnlineStats())


@pytest.mark.parametrize("array, message", [
    ([1.0, 2.0], "'list' object cannot be converted to a 1-D float64 array"),
    (np.zeros(3, np.float32), "'ndarray' object cannot be converted to a 1-D float64 array (got float32, 1-D)"),
    (np.zeros((2, 2)), "'ndarray' object cannot be converted to a 1-D float64 array (got float64, 2-D)"),
    (np.zeros(3, ">f8"), "(got >f8, 1-D)"),
])
def test_arrays_need_exact_dtype_and_dimensions(array, message):
    with pytest.raises(TypeError) as info:
        vtl.OnlineStats().update_batch(array)
    assert str(info.value).startswith("argument 'values': ")
    assert message in str(info.value)


def test_contiguity_rule_and_equivalent_dtypes():
    s = vtl.OnlineStats()
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        s.update_batch(np.arange(10.0)[::2])
    assert s.count == 0
    s.update_batch(np.arange(4.0)[::-1].copy())
    # A misaligned float64 view is read safely, element by element equal.
    raw = np.zeros(8 * 5 + 1, np.uint8)
    misaligned = raw[1:].view(np.float64)
    misaligned[:] = [1.0, 2.0, 3.0, 4.0, 5.0]
    assert not misaligned.flags.aligned
    t = vtl.OnlineStats()
    t.update_batch(misaligned)
    assert (t.count, t.mean) == (5, 3.0)


@pytest.mark.parametrize("claimed", [2**40, 2**62, sys.maxsize])
def test_a_sequence_length_is_only_a_hint(claimed):
    # A __len__ that no memory could hold room for does not fail the call: the items decide.
    class Claims:
        def __len__(self):
            return claimed

        def __getitem__(self, i):
            if i < 3:
                return 2 - i
            raise IndexError

    router = vtl.ChannelRouter.select(4, Claims())
    assert router.out_channels == 3
    block = np.arange(8, dtype=np.float32).reshape(2, 4)
    np.testing.assert_array_equal(router.process(block), [[2, 1, 0], [6, 5, 4]])


@pytest.mark.parametrize("call", ["vtl.FirFilter(range(2**62))", "vtl.ChannelRouter.select(8, range(2**62))"])
def test_ctrl_c_stops_converting_a_sequence_no_memory_holds(call):
    # Only the signal can end these conversions, and it must end them as KeyboardInterrupt, soon,
    # not as the MemoryError of a full address space. In a child whose address space is bounded,
    # so that a build that misses the signal fails in seconds instead of filling the machine; the
    # sanitizer's runtime needs far more address space than any such bound, so it runs unbounded.
    code = textwrap.dedent(f"""
        import resource
        import vantelis as vtl
        from conftest import cpu_seconds_until_interrupted
        if {"asan" not in os.environ.get("LD_PRELOAD", "")}:
            resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        print(cpu_seconds_until_interrupted(lambda: {call}))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert float(done.stdout) < 1.0  # the signal comes at 0.2 s; filling 4 GiB takes about 20


def test_array_results_are_new_c_ordered_and_writeable():
    block = np.asfortranarray(np.arange(12, dtype=np.float32).reshape(4, 3))
    out = vtl.Pipeline([type("Id", (), {"process": lambda self, b: b})()]).process(block)
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, block)


def _rss_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


@pytest.mark.skipif(sys.platform != "linux", reason="ru_maxrss in KiB on Linux")
def test_create_and_delete_loop_does_not_grow_memory():
    block = np.ones((64, 8), np.float32)
    stage = type("Id", (), {"process": lambda self, b: b})()

    def churn(n):
        for _ in range(n):
            s = vtl.OnlineStats()
            s.update_batch(np.arange(16.0))
            repr(s)
            p = vtl.Pipeline([stage, stage])
            p.process(block)
            del s, p
            try:
                vtl.Pipeline([])
            except ValueError:
                pass
        gc.collect()

    churn(20000)
    before = _rss_kib()
    churn(100000)
    assert _rss_kib() - before < 4096
