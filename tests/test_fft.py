"""Fft: full complex spectrum and one-sided power spectrum of a real float32 signal."""
import numpy as np
import pytest

import vantelis as vtl

SIZES = [64, 128, 256, 512, 1024, 2048]


def _signal(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return (np.sin(2 * np.pi * 0.07 * t) + 0.5 * rng.standard_normal(n)).astype(np.float32)


@pytest.mark.parametrize("size", SIZES)
def test_forward_matches_numpy(size):
    x = _signal(size, seed=size)
    real, imag = vtl.Fft(size).forward(x)
    assert real.dtype == np.float32 and imag.dtype == np.float32
    assert real.shape == (size,) and imag.shape == (size,)
    expected = np.fft.fft(x.astype(np.float64))
    got = real.astype(np.float64) + 1j * imag.astype(np.float64)
    assert np.linalg.norm(got - expected) / np.linalg.norm(expected) < 1e-5


@pytest.mark.parametrize("size", SIZES)
def test_power_spectrum_is_folded_squared_magnitude(size):
    x = _signal(size, seed=size + 1)
    power = vtl.Fft(size).power_spectrum(x)
    assert power.dtype == np.float32 and power.shape == (size // 2 + 1,)
    expected = np.abs(np.fft.rfft(x.astype(np.float64))) ** 2
    expected[1:-1] *= 2
    np.testing.assert_allclose(power, expected, rtol=1e-4, atol=1e-5 * expected.max())


def test_known_spectra():
    n = 256
    fft = vtl.Fft(n)
    real, imag = fft.forward(np.full(n, 0.25, dtype=np.float32))
    assert real[0] == pytest.approx(n * 0.25)
    assert np.abs(real[1:]).max() < 1e-5 and np.abs(imag).max() < 1e-5

    impulse = np.zeros(n, dtype=np.float32)
    impulse[0] = 1
    assert fft.power_spectrum(impulse).tolist() == [1.0] + [2.0] * (n // 2 - 1) + [1.0]

    # The exponent sign: a sine at bin k0 has a negative imaginary part at k0.
    k0 = 10
    sine = np.sin(2 * np.pi * k0 * np.arange(n) / n).astype(np.float32)
    _, imag = fft.forward(sine)
    assert imag[k0] == pytest.approx(-n / 2, rel=1e-5)
    assert imag[n - k0] == pytest.approx(n / 2, rel=1e-5)

    alternating = np.where(np.arange(n) % 2 == 0, 1.0, -1.0).astype(np.float32)
    power = fft.power_spectrum(alternating)
    assert power[n // 2] == pytest.approx(n * n)  # Nyquist is not doubled


def test_real_input_gives_conjugate_symmetric_spectrum():
    n = 512
    real, imag = vtl.Fft(n).forward(_signal(n, seed=3))
    assert imag[0] == 0 and imag[n // 2] == 0
    np.testing.assert_allclose(real[1:][::-1], real[1:], atol=1e-4)
    np.testing.assert_allclose(imag[1:][::-1], -imag[1:], atol=1e-4)


@pytest.mark.parametrize("size, error, message", [
    (4096, ValueError, "size must be 64, 128, 256, 512, 1024, or 2048"),
    (100, ValueError, "size must be 64, 128, 256, 512, 1024, or 2048"),
    (0, ValueError, "size must be 64, 128, 256, 512, 1024, or 2048"),
    (-1, OverflowError, None),
    (2 ** 64, OverflowError, None),
    ("256", TypeError, "argument 'size'"),
    (256.0, TypeError, "argument 'size'"),
])
def test_constructor_refuses_other_sizes(size, error, message):
    with pytest.raises(error) as info:
        vtl.Fft(size)
    if message is not None:
        assert message in str(info.value)


@pytest.mark.parametrize("method", ["forward", "power_spectrum"])
def test_signal_checks(method):
    call = getattr(vtl.Fft(256), method)
    for bad in (np.zeros(256), np.zeros((16, 16), dtype=np.float32), [0.0] * 256):
        with pytest.raises(TypeError, match="argument 'signal'"):
            call(bad)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        call(np.zeros(512, dtype=np.float32)[::2])
    for n in (255, 257):
        with pytest.raises(ValueError, match=f"^Signal length {n} must match FFT size 256$"):
            call(np.zeros(n, dtype=np.float32))
    # keyword form
    assert call(signal=np.zeros(256, dtype=np.float32)) is not None


def test_size_repr_and_signature():
    fft = vtl.Fft(1024)
    assert fft.size == 1024
    assert repr(fft) == "Fft(size=1024)"
    assert vtl.Fft.__text_signature__ == "(size)"
    assert vtl.Fft.__doc__.startswith("Fast Fourier Transform for spectral analysis.")
    assert vtl.Fft.forward.__doc__.startswith("Compute forward FFT and return complex result.")
    assert vtl.Fft.forward.__text_signature__ == "($self, signal)"


def test_input_is_not_modified():
    x = _signal(128)
    before = x.copy()
    vtl.Fft(128).forward(x)
    vtl.Fft(128).power_spectrum(x)
    np.testing.assert_array_equal(x, before)
