"""Python code run while a later argument is converted cannot pull an array out from under a call.

Each attack resizes (or reshapes) an array argument from inside the conversion of another
argument: a str subclass's lower(), __index__, __float__. The call must read the array as it is
once every argument has been converted, never memory the array has already given back.
"""
import numpy as np
import pytest

import vantelis as vtl


class _Lowered(str):
    """An option string whose lower() runs the given hook first."""

    def __new__(cls, text, hook):
        s = super().__new__(cls, text)
        s.hook = hook
        return s

    def lower(self):
        self.hook()
        return str(self).lower()


class _Number:
    """A number whose conversion (__index__ or __float__) runs the given hook first."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __index__(self):
        self.hook()
        return int(self.value)

    def __float__(self):
        self.hook()
        return float(self.value)


def _signal(rng, n):
    return rng.standard_normal(n).astype(np.float32)


def _resize(a, n, rng):
    # refcheck=False is what makes the attack possible: numpy frees the old buffer although the
    # call still holds the array. New elements are filled so the values read can be checked.
    old = a.size
    a.resize(n, refcheck=False)
    if n > old:
        a[old:] = _signal(rng, n - old)


@pytest.mark.parametrize("x_size, y_size", [(3, 2), (60_000, 900)], ids=["shrunk", "grown"])
def test_xcorr_reads_both_arrays_as_they_are_after_conversion(rng, x_size, y_size):
    x, y = _signal(rng, 1000), _signal(rng, 700)

    def attack():
        _resize(x, x_size, rng)
        _resize(y, y_size, rng)

    out = vtl.xcorr(x, y, normalization=_Lowered("None", attack))
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    expected = np.correlate(y64, x64, mode="full")  # r(l) = sum x[t] y[t + l], l from -(len(x) - 1)
    assert out.shape == (x.size + y.size - 1,)
    np.testing.assert_allclose(out, expected, rtol=1e-3, atol=1e-3 * np.abs(expected).max())


def test_coherence_index_argument_cannot_free_a_signal(rng):
    a, b = _signal(rng, 1024), _signal(rng, 1024)

    def attack():
        _resize(a, 300_000, rng)
        a[:] = _signal(rng, a.size)  # only the first segment is read: make it new data too

    fft_size = _Number(256, attack)
    _, got = vtl.coherence(a, b, fft_size)
    _, expected = vtl.coherence(a.copy(), b, 256)
    np.testing.assert_array_equal(got, expected)


def test_method_scalar_argument_cannot_free_the_array_argument(rng):
    welch = vtl.WelchPsd(256)
    signal = _signal(rng, 512)
    rate = _Number(250.0, lambda: _resize(signal, 100_000, rng))
    freqs, psd = welch.estimate(signal, rate)
    want_freqs, want_psd = welch.estimate(signal.copy(), 250.0)
    np.testing.assert_array_equal(freqs, want_freqs)
    np.testing.assert_array_equal(psd, want_psd)


def test_array_reshaped_during_conversion_is_checked_again(rng):
    x, y = _signal(rng, 64), _signal(rng, 64)

    def reshape():
        # The same array object and buffer, now 2-D. (Assigning to x.shape does the same but is
        # deprecated in newer NumPy.)
        x.resize((8, 8))

    with pytest.raises(TypeError) as info:
        vtl.xcorr(x, y, _Lowered("none", reshape))
    assert str(info.value) == (
        "argument 'x': 'ndarray' object cannot be converted to a 1-D float32 array (got float32, 2-D)")
