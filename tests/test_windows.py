"""Window functions: apply_window, window_coefficient, coherent_gain, equivalent_noise_bandwidth."""
import numpy as np
import pytest
import scipy.signal

import vantelis as vtl
from conftest import cpu_seconds_until_interrupted

NAMES = ["rectangular", "hann", "hamming", "blackman", "blackman_harris"]

UNKNOWN = "Unknown window type '{}'. Use: 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'"


def _reference(name, n):
    """The symmetric window from NumPy/SciPy, negatives clipped to 0, as float32."""
    w = {
        "rectangular": np.ones,
        "hann": np.hanning,
        "hamming": np.hamming,
        "blackman": np.blackman,
        "blackman_harris": lambda m: scipy.signal.windows.blackmanharris(m, sym=True),
    }[name](n)
    return np.maximum(w, 0.0).astype(np.float32)


def _window(name, n):
    return vtl.apply_window(np.ones(n, dtype=np.float32), name)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("n", [2, 3, 10, 11, 64, 256, 1000, 4097])
def test_coefficients_match_numpy_within_one_ulp(name, n):
    ours = _window(name, n)
    assert ours.dtype == np.float32 and ours.shape == (n,)
    np.testing.assert_array_max_ulp(ours, _reference(name, n), maxulp=1)
    assert (ours >= 0).all()
    # window_coefficient is the same routine, one sample at a time
    for i in (0, 1, n // 2, n - 1):
        assert vtl.window_coefficient(name, i, n) == float(ours[i])


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("n", [1, 2, 7, 256, 1001])
def test_gain_and_bandwidth_match_numpy(name, n):
    w = _window(name, n).astype(np.float64)
    gain = w.sum() / n
    enbw = 0.0 if w.sum() == 0 else (w * w).sum() * n / w.sum() ** 2
    assert vtl.coherent_gain(name, n) == pytest.approx(gain, rel=1e-12, abs=1e-15)
    assert vtl.equivalent_noise_bandwidth(name, n) == pytest.approx(enbw, rel=1e-12, abs=1e-15)


def test_symmetric_form_figures_at_256():
    gains = [vtl.coherent_gain(name, 256) for name in NAMES]
    enbws = [vtl.equivalent_noise_bandwidth(name, 256) for name in NAMES]
    assert gains == pytest.approx([1.0, 0.4980, 0.5382, 0.4184, 0.3573], abs=1e-4)
    assert enbws == pytest.approx([1.0, 1.5059, 1.3667, 1.7335, 2.0122], abs=1e-4)


def test_symmetric_and_periodic_hann_of_eight_samples():
    # The functions take the symmetric form; SciPy's get_window default, the periodic one, gives
    # other figures at short lengths.
    periodic = scipy.signal.get_window("hann", 8)
    assert periodic.mean() == pytest.approx(0.5)
    assert 8 * np.sum(periodic**2) / periodic.sum() ** 2 == pytest.approx(1.5)
    assert vtl.coherent_gain("hann", 8) == pytest.approx(0.4375, abs=1e-8)
    assert vtl.equivalent_noise_bandwidth("hann", 8) == pytest.approx(12 / 7, abs=1e-8)


@pytest.mark.parametrize("function", [vtl.coherent_gain, vtl.equivalent_noise_bandwidth])
@pytest.mark.parametrize("args, error", [
    (("triangle", 8), ValueError), ((3, 8), TypeError), (("hann", -1), OverflowError),
    (("hann", 2**64), OverflowError), (("hann", 8.0), TypeError),
])
def test_gain_and_bandwidth_raise_the_documented_types(function, args, error):
    with pytest.raises(error):
        function(*args)
    assert f"    {error.__name__}: If" in function.__doc__


@pytest.mark.parametrize("name", NAMES)
def test_degenerate_lengths(name):
    assert vtl.coherent_gain(name, 0) == 0.0
    assert vtl.equivalent_noise_bandwidth(name, 0) == 0.0
    assert vtl.coherent_gain(name, 1) == 1.0
    assert vtl.equivalent_noise_bandwidth(name, 1) == 1.0
    assert vtl.window_coefficient(name, 0, 1) == 1.0
    assert vtl.window_coefficient(name, 5, 11) == 1.0
    empty = vtl.apply_window(np.zeros(0, dtype=np.float32), name)
    assert empty.dtype == np.float32 and empty.shape == (0,)
    assert vtl.apply_window(np.array([-2.5], dtype=np.float32), name).tolist() == [-2.5]


def test_known_coefficients():
    assert vtl.window_coefficient("blackman", 0, 10) == 0.0
    assert vtl.window_coefficient("hann", 9, 10) == 0.0
    assert vtl.window_coefficient("hamming", 0, 10) == 0.07999999821186066
    assert vtl.window_coefficient("blackman_harris", 0, 10) == pytest.approx(6.0e-5, abs=1e-6)
    for name in ("hann", "blackman"):
        assert vtl.coherent_gain(name, 2) == 0.0
        assert vtl.equivalent_noise_bandwidth(name, 2) == 0.0
    assert vtl.coherent_gain("rectangular", 33) == 1.0
    assert vtl.equivalent_noise_bandwidth("rectangular", 33) == 1.0


def test_apply_window_multiplies_and_leaves_input_alone():
    rng = np.random.default_rng(1)
    x = rng.standard_normal(300).astype(np.float32)
    before = x.copy()
    out = vtl.apply_window(x, "hamming")
    np.testing.assert_array_equal(out, _window("hamming", 300) * x)
    np.testing.assert_array_equal(x, before)
    assert out.flags.c_contiguous and out.flags.writeable


@pytest.mark.parametrize("alias, name", [
    ("HANN", "hann"), ("Hanning", "hann"), ("RECT", "rectangular"), ("BlackmanHarris", "blackman_harris"),
    ("BLACKMAN_HARRIS", "blackman_harris"), ("Hamming", "hamming"),
    ("BLAC\u212aMAN", "blackman"),  # the Kelvin sign lower-cases to 'k', as str.lower does
])
def test_names_are_lower_cased(alias, name):
    assert vtl.coherent_gain(alias, 100) == vtl.coherent_gain(name, 100)
    np.testing.assert_array_equal(_window(alias, 50), _window(name, 50))


@pytest.mark.parametrize("bad", ["blackman-harris", "Hann-Poisson", " hann", "hann ", "", "hann\0", "kaiser"])
def test_unknown_name_is_quoted_as_given(bad):
    calls = [
        lambda: vtl.apply_window(np.ones(4, dtype=np.float32), bad),
        lambda: vtl.window_coefficient(bad, 0, 4),
        lambda: vtl.coherent_gain(bad, 4),
        lambda: vtl.equivalent_noise_bandwidth(bad, 4),
    ]
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == UNKNOWN.format(bad)


def test_window_coefficient_preconditions():
    with pytest.raises(ValueError, match="^Index must be less than length$"):
        vtl.window_coefficient("hann", 3, 3)
    with pytest.raises(ValueError, match="^Window length must be positive$"):
        vtl.window_coefficient("hann", 0, 0)
    # the name is matched before the length is tested
    with pytest.raises(ValueError, match="Unknown window type"):
        vtl.window_coefficient("nope", 0, 0)
    with pytest.raises(OverflowError):
        vtl.window_coefficient("hann", -1, 3)
    with pytest.raises(OverflowError):
        vtl.coherent_gain("hann", -1)
    with pytest.raises(TypeError, match="argument 'index'"):
        vtl.window_coefficient("hann", 1.0, 3)
    with pytest.raises(TypeError, match="argument 'window_type'"):
        vtl.coherent_gain(1, 3)


def test_apply_window_check_order():
    strided = np.ones(20, dtype=np.float32)[::2]
    # a wrong-typed signal is reported before the name, the name before contiguity
    with pytest.raises(TypeError, match="argument 'signal'"):
        vtl.apply_window(np.ones(4), "nope")
    with pytest.raises(ValueError, match="Unknown window type 'nope'"):
        vtl.apply_window(strided, "nope")
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vtl.apply_window(strided, "hann")
    with pytest.raises(TypeError, match="argument 'signal'"):
        vtl.apply_window(np.ones((2, 2), dtype=np.float32), "hann")


def test_signatures_and_keywords():
    assert vtl.apply_window.__text_signature__ == "(signal, window_type)"
    assert vtl.window_coefficient.__text_signature__ == "(window_type, index, length)"
    assert vtl.coherent_gain.__text_signature__ == "(window_type, length)"
    assert vtl.equivalent_noise_bandwidth.__text_signature__ == "(window_type, length)"
    assert vtl.window_coefficient(window_type="hann", index=2, length=5) == 1.0
    assert vtl.apply_window.__module__ == "vantelis"


@pytest.mark.parametrize("measure", [vtl.coherent_gain, vtl.equivalent_noise_bandwidth])
def test_ctrl_c_stops_a_sum_over_an_absurd_length(measure):
    # 10**9 coefficients take some twenty seconds of CPU, 2**63 centuries; the shorter length
    # keeps a call that ignores the signal from hanging the suite: it then finishes, and the CPU
    # time it took fails the test.
    assert cpu_seconds_until_interrupted(lambda: measure("hann", 10 ** 9)) < 2.0
