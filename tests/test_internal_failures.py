"""Failure paths of the entry guard, driven through a probe module built from the real kernel.

No input of vantelis itself reaches an internal failure (every such condition is checked first
with a ValueError), so these paths are exercised with a small module compiled from the same
kernel sources.
"""
import importlib
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from cmake_tree import build


@pytest.fixture(scope="module")
def probe():
    where = str(build("kernel_probe") / "tests" / "probe")
    sys.path.insert(0, where)
    try:
        module = importlib.import_module("kernel_probe")
        module.build_dir = where
        yield module
    finally:
        sys.path.remove(where)


def internal_error_of(probe):
    try:
        probe.fail_now("x")
    except BaseException as e:  # noqa: B036 - InternalError is not an Exception
        return type(e)


def test_internal_failure_reports_and_raises_internal_error(probe, capfd):
    with pytest.raises(BaseException) as info:
        probe.fail_now("Index must be less than length")
    error = info.value
    assert type(error).__name__ == "InternalError" and type(error).__module__ == "vantelis"
    assert not isinstance(error, Exception)
    assert str(error) == "Index must be less than length"
    report = capfd.readouterr().err
    assert "internal failure: Index must be less than length" in report
    assert "probe.cpp:" in report
    assert internal_error_of(probe) is type(error)  # created once


@pytest.mark.parametrize("call, error", [
    (lambda p: p.throw_bad_alloc(), MemoryError),
    (lambda p: p.huge_array(2**62, 2**3), MemoryError),
    (lambda p: p.huge_array(2**40, 2**40), MemoryError),
    (lambda p: p.huge_array(0, 2**62), MemoryError),  # empty, yet a shape NumPy cannot make
])
def test_allocation_failures_become_memory_errors(probe, call, error):
    with pytest.raises(error):
        call(probe)


def test_stray_cpp_exception_becomes_internal_error(probe, capfd):
    with pytest.raises(BaseException) as info:
        probe.throw_unexpected()
    assert type(info.value).__name__ == "InternalError" and "something odd" in str(info.value)
    assert "something odd" in capfd.readouterr().err


def test_internal_error_from_called_python_code_is_passed_on(probe, capfd):
    internal_error = internal_error_of(probe)
    capfd.readouterr()

    def raiser():
        raise internal_error("stage broke")

    with pytest.raises(internal_error, match="^stage broke$"):
        probe.call_float(raiser)
    err = capfd.readouterr().err
    assert "InternalError raised by Python code" in err and "raiser" in err  # notice and traceback

    class Float:
        def __float__(self):
            raise internal_error("conversion broke")

    with pytest.raises(internal_error, match="^conversion broke$"):
        probe.Counter().add(Float())  # not wrapped as a TypeError


def test_class_typed_arguments_take_a_shared_borrow(probe):
    counter = probe.Counter()
    counter.add(3)
    assert probe.count_of(counter) == 3
    with pytest.raises(TypeError, match="^argument 'counter': 'float' object cannot be converted to 'Counter'$") as info:
        probe.count_of(1.0)
    assert isinstance(info.value.__cause__, TypeError)
    assert probe.Counter.value.__doc__ is None  # empty getter docstrings read as None


@pytest.mark.parametrize("n, expected", [(1, 1), (8, 8)])
def test_size_dispatch(probe, n, expected):
    assert probe.sized(n) == expected


@pytest.mark.parametrize("value, error, message", [
    (3, ValueError, "^channels must be 1, 4, or 8, got 3$"),
    (-1, OverflowError, "negative"),
    (2**64, OverflowError, "too big"),
    (1.0, TypeError, "^argument 'n': 'float' object cannot be interpreted as an integer$"),
])
def test_unsigned_arguments(probe, value, error, message):
    with pytest.raises(error, match=message):
        probe.sized(value)


@pytest.mark.parametrize("f, d, text", [
    (250.0, 250.0, "250|250|250.0000|2.500000e+02|true"),
    (1e11, 0.1, "100000000000|0.1|0.1000|1.000000e-01|true"),
    (0.1, -0.00001, "0.1|-0.00001|-0.0000|-1.000000e-05|true"),
    (math.nan, math.inf, "NaN|inf|inf|inf|true"),
    (-math.inf, 0.125, "-inf|0.125|0.1250|1.250000e-01|true"),
    (0.0, 1.5e300, "0|15" + "0" * 299 + "|" + f"{1.5e300:.4f}|1.500000e+300|true"),
])
def test_number_texts(probe, f, d, text):
    assert probe.texts(f, d) == text


def test_strings_sequences_and_defaults(probe):
    assert probe.lowered("HANN") == "hann"
    assert probe.lowered("BLAC\u212aMAN") == "blackman"  # Kelvin sign lower-cases to k, as in Python
    with pytest.raises(TypeError, match="^argument 's': 'int' object cannot be converted to 'str'$"):
        probe.lowered(1)
    assert probe.floats((1, 2.5, np.float64(3))) == [1.0, 2.5, 3.0]
    with pytest.raises(TypeError, match="^argument 'values': 'str' object cannot be converted to a sequence$"):
        probe.floats("12")
    with pytest.raises(TypeError, match="^argument 'values': must be real number, not str$"):
        probe.floats([1.0, "x"])
    assert (probe.optional_default(), probe.optional_default(None), probe.optional_default(x=3)) == (-7, -7, 3)
    assert (probe.float_default(), probe.float_default(2)) == (0.5, 2.0)
    with pytest.raises(TypeError, match="^argument 'x': must be real number, not NoneType$"):
        probe.float_default(None)  # None is not the default here


def test_failed_import_leaves_nothing_and_can_be_retried(probe):
    code = """
import sys
sys._probe_fail = True
try:
    import kernel_probe
except ValueError as e:
    print("failed:", e, "kernel_probe" in sys.modules)
sys._probe_fail = False
import kernel_probe
print(kernel_probe.Counter().add.__name__, kernel_probe.__all__)
del sys.modules["kernel_probe"]
try:
    import kernel_probe
except ImportError as e:
    print("again:", e)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": probe.build_dir})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "failed: probe import failed on purpose False",
        "add ['Counter', 'fail_now', 'throw_bad_alloc', 'throw_unexpected', 'huge_array', 'count_of', "
        "'call_float', 'sized', 'texts', 'lowered', 'floats', 'optional_default', 'float_default', 'refuse_name', 'is_c_order', 'later_contiguous']",
        "again: kernel_probe uses single-phase initialization (stable ABI of CPython 3.8) and may only be "
        "initialized once per interpreter process",
    ]


def test_messages_keep_embedded_nul_characters(probe):
    with pytest.raises(ValueError) as info:
        probe.refuse_name("hann\0x")
    assert str(info.value) == "Unknown window type 'hann\0x'"


@pytest.mark.parametrize("make, expected", [
    (lambda a: a, True),
    (np.asfortranarray, False),
    (lambda a: a[:, ::2], False),
    (lambda a: np.zeros(8 * a.size + 1, np.uint8)[1:].view(np.float64).reshape(a.shape), True),
])
def test_c_order_is_judged_on_the_callers_array(probe, make, expected):
    assert probe.is_c_order(make(np.ones((3, 4)))) is expected


def test_contiguity_checked_after_all_conversions(probe):
    x = np.arange(8, dtype=np.float32)
    assert probe.later_contiguous(x, 2.0) == 56.0
    with pytest.raises(TypeError, match="^argument 'scale'"):
        probe.later_contiguous(x[::2], "s")  # conversion errors come first
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        probe.later_contiguous(x[::2], 1.0)
    raw = np.zeros(4 * 8 + 1, np.uint8)[1:].view(np.float32)  # misaligned but contiguous
    raw[:] = 1.0
    assert probe.later_contiguous(raw, 1.0) == 8.0
    strided_misaligned = np.zeros(4 * 16 + 1, np.uint8)[1:].view(np.float32)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        probe.later_contiguous(strided_misaligned, 1.0)  # judged on the caller's array, not the copy
