import numpy as np
import pytest
from scipy import signal as sps

import vantelis as vtl

SIZES = [64, 128, 256, 512, 1024, 2048]


def test_matches_scipy_hilbert_on_noise_and_tones():
    for size in SIZES:
        rng = np.random.default_rng(size)
        t = np.arange(size)
        x = (np.cos(2 * np.pi * 5 * t / size) + 0.3 * rng.standard_normal(size) + 0.2).astype(np.float32)
        z = sps.hilbert(x.astype(np.float64))
        h = vtl.HilbertTransform(size)
        ours = h.transform(x)
        assert ours.dtype == np.float32 and ours.shape == (size,)
        np.testing.assert_allclose(ours, z.imag, atol=2e-5 * np.sqrt(size))
        np.testing.assert_allclose(h.instantaneous_amplitude(x), np.abs(z), atol=2e-5 * np.sqrt(size))
        phase = h.instantaneous_phase(x)
        wrapped = np.angle(np.exp(1j * (phase - np.angle(z))))
        np.testing.assert_allclose(wrapped[np.abs(z) > 0.05], 0.0, atol=1e-3)
        assert np.all(np.abs(phase) <= np.float32(np.pi))


def test_instantaneous_frequency_of_a_chirp():
    fs, size = 1000.0, 1024
    t = np.arange(size) / fs
    x = sps.chirp(t, f0=20.0, t1=t[-1], f1=120.0).astype(np.float32)
    z = sps.hilbert(x.astype(np.float64))
    expected = np.diff(np.unwrap(np.angle(z))) * fs / (2 * np.pi)
    ours = vtl.HilbertTransform(size).instantaneous_frequency(x, fs)
    assert ours.dtype == np.float32 and ours.shape == (size - 1,)
    np.testing.assert_allclose(ours, expected, atol=0.05)
    # Away from the block edges the estimate follows the sweep itself.
    sweep = 20.0 + 100.0 * (t[:-1] + t[1:]) / 2 / t[-1]
    np.testing.assert_allclose(ours[100:-100], sweep[100:-100], atol=1.0)


@pytest.mark.parametrize("size, fs, f, cycles_whole", [
    (256, 250.0, 10.0, False),  # the docstring's block: 10.24 cycles
    (1024, 250.0, 10.0, False),
    (256, 256.0, 10.0, True),
    (64, 64.0, 5.0, True),
])
def test_block_ends_ring_unless_the_block_holds_whole_cycles(size, fs, f, cycles_whole):
    x = np.cos(2 * np.pi * f * np.arange(size) / fs).astype(np.float32)
    ours = vtl.HilbertTransform(size).instantaneous_frequency(x, fs)
    z = sps.hilbert(x.astype(np.float64))
    scipy_frequency = np.diff(np.unwrap(np.angle(z))) * fs / (2 * np.pi)
    close = np.abs(ours - f) < 0.1
    assert close.sum() == (np.abs(scipy_frequency - f) < 0.1).sum()  # SciPy's ends ring alike
    if cycles_whole:
        assert close.all()
    else:
        quarter = size // 4
        assert np.all(np.abs(ours[quarter:-quarter] - f) < 0.25)
        error = np.abs(ours - f)
        assert min(error[:8].max(), error[-8:].max()) > 4 * error[quarter:-quarter].max()
        if size == 256:
            assert close.sum() == 116


def test_special_components_and_rates():
    h = vtl.HilbertTransform(64)
    nyquist = np.where(np.arange(64) % 2 == 0, 1.5, -1.5).astype(np.float32)
    np.testing.assert_allclose(h.transform(nyquist), 0.0, atol=1e-6)
    np.testing.assert_allclose(h.instantaneous_amplitude(nyquist), 1.5, atol=1e-6)
    constant = np.full(64, -2.0, np.float32)
    np.testing.assert_allclose(h.transform(constant), 0.0, atol=1e-6)
    np.testing.assert_allclose(h.instantaneous_amplitude(constant), 2.0, atol=1e-6)

    x = np.cos(2 * np.pi * 3 * np.arange(64) / 64).astype(np.float32)
    np.testing.assert_allclose(h.instantaneous_frequency(x, 64.0), 3.0, atol=1e-3)
    for rate, message in [(0.0, "positive"), (-64.0, "positive"), (1e40, "finite")]:
        with pytest.raises(ValueError, match=f"^sample_rate must be {message}$"):
            h.instantaneous_frequency(x, rate)

    x[10] = np.nan
    for method in (h.transform, h.instantaneous_amplitude, h.instantaneous_phase):
        assert np.all(np.isnan(method(x)))


def test_constructor_getter_repr():
    h = vtl.HilbertTransform(256)
    assert h.size == 256
    assert repr(h) == "HilbertTransform(size=256)"
    assert [vtl.HilbertTransform(n).size for n in SIZES] == SIZES
    for size in (32, 100, 4096):
        with pytest.raises(ValueError, match=rf"^size must be 64, 128, 256, 512, 1024, or 2048, got {size}$"):
            vtl.HilbertTransform(size)
    with pytest.raises(OverflowError):
        vtl.HilbertTransform(-64)
    with pytest.raises(TypeError, match="size"):
        vtl.HilbertTransform(256.0)


@pytest.mark.parametrize("method", ["transform", "instantaneous_amplitude", "instantaneous_phase",
                                    "instantaneous_frequency"])
def test_signal_errors(method):
    h = vtl.HilbertTransform(256)
    call = getattr(h, method)
    extra = (250.0,) if method == "instantaneous_frequency" else ()
    with pytest.raises(TypeError, match="signal"):
        call(np.zeros(256), *extra)
    with pytest.raises(TypeError, match="signal"):
        call(np.zeros((1, 256), np.float32), *extra)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        call(np.zeros(512, np.float32)[::2], *extra)
    with pytest.raises(ValueError, match=r"^Signal has 255 elements, expected 256$"):
        call(np.zeros(255, np.float32), *extra)


def test_sample_rate_conversion_precedes_the_array_checks():
    h = vtl.HilbertTransform(64)
    with pytest.raises(TypeError, match="sample_rate"):
        h.instantaneous_frequency(np.zeros(128, np.float32)[::2], "fast")
