"""Stft: windowed frames every hop samples, each transformed in full."""
import numpy as np
import pytest
import scipy.signal

import vantelis as vtl

WINDOW_MESSAGE = "window must be 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'"
SIZE_MESSAGE = "size must be 64, 128, 256, 512, 1024, or 2048"

REFERENCE_WINDOWS = {
    "rectangular": np.ones,
    "hann": np.hanning,
    "hamming": np.hamming,
    "blackman": lambda n: np.maximum(np.blackman(n), 0.0),
    "blackman_harris": lambda n: scipy.signal.windows.blackmanharris(n, sym=True),
}


def _chirp(n, seed=0):
    t = np.arange(n) / 1000.0
    rng = np.random.default_rng(seed)
    return (scipy.signal.chirp(t, 5, t[-1], 200) + 0.1 * rng.standard_normal(n)).astype(np.float32)


def _numpy_stft(x, size, hop, window):
    frames = (len(x) - size) // hop + 1
    idx = np.arange(size)[None, :] + hop * np.arange(frames)[:, None]
    w = REFERENCE_WINDOWS[window](size).astype(np.float32)
    return np.fft.fft((x[idx] * w).astype(np.float64), axis=1)


@pytest.mark.parametrize("size, hop, window", [
    (64, 16, "hann"), (128, 128, "hamming"), (256, 64, "blackman"), (512, 100, "blackman_harris"),
    (1024, 256, "rectangular"), (2048, 512, "hann"),
])
def test_transform_matches_numpy_framing(size, hop, window):
    x = _chirp(5 * size + 37, seed=size)
    stft = vtl.Stft(size, hop, window)
    real, imag = stft.transform(x)
    frames = stft.num_frames(len(x))
    assert frames == (len(x) - size) // hop + 1
    assert real.shape == imag.shape == (frames, size)
    assert real.dtype == imag.dtype == np.float32
    assert real.flags.c_contiguous and imag.flags.c_contiguous
    expected = _numpy_stft(x, size, hop, window)
    got = real.astype(np.float64) + 1j * imag
    assert np.linalg.norm(got - expected) / np.linalg.norm(expected) < 1e-5

    power = stft.power(x)
    assert power.shape == (frames, size) and power.dtype == np.float32
    # same transform, squared in single precision: equal to the last bit
    np.testing.assert_array_equal(power, real * real + imag * imag)


@pytest.mark.parametrize("window", ["rectangular", "hann", "hamming", "blackman", "blackman_harris"])
def test_rows_are_fft_of_windowed_frames_to_the_bit(window):
    # the frame weights are the window functions' coefficients, the transform is Fft's
    size, hop = 128, 48
    x = _chirp(700, seed=4)
    real, imag = vtl.Stft(size, hop, window).transform(x)
    fft = vtl.Fft(size)
    for f in range(real.shape[0]):
        frame_real, frame_imag = fft.forward(vtl.apply_window(x[f * hop:f * hop + size], window))
        np.testing.assert_array_equal(real[f], frame_real)
        np.testing.assert_array_equal(imag[f], frame_imag)


def test_frame_counts():
    stft = vtl.Stft(256, 64)
    for length, frames in [(256, 1), (256 + 63, 1), (256 + 64, 2), (1000, 12)]:
        assert stft.num_frames(length) == frames
        assert stft.power(np.zeros(length, dtype=np.float32)).shape == (frames, 256)
    assert stft.num_frames(0) == 0
    assert stft.num_frames(255) == 0
    with pytest.raises(ValueError, match="^Signal length 255 is shorter than window size 256$"):
        stft.transform(np.zeros(255, dtype=np.float32))
    with pytest.raises(ValueError, match="^Signal length 0 is shorter than window size 256$"):
        stft.power(np.zeros(0, dtype=np.float32))
    with pytest.raises(OverflowError):
        stft.num_frames(-1)
    assert vtl.Stft(256, 1000).num_frames(1500) == 2


def test_window_weights_frames():
    n = 128
    ones = np.ones(3 * n, dtype=np.float32)
    # rectangular: a constant frame transforms to N*c at DC and zeros elsewhere
    real, imag = vtl.Stft(n, n, "rectangular").transform(ones * 0.5)
    assert (real[:, 0] == n * 0.5).all()
    assert np.abs(real[:, 1:]).max() < 1e-5 and np.abs(imag).max() < 1e-5
    # hann weights the first and last sample of every frame by 0: an impulse there vanishes
    x = np.zeros(3 * n, dtype=np.float32)
    x[[0, n - 1, n, 2 * n - 1]] = 1.0
    assert (vtl.Stft(n, n).power(x)[:2] == 0).all()


@pytest.mark.parametrize("alias, name", [
    ("HANNING", "hann"), ("Hann", "hann"), ("BlackmanHarris", "blackman_harris"), ("rect", "rectangular"),
    ("Blackman_Harris", "blackman_harris"), ("HAMMING", "hamming"),
])
def test_window_aliases(alias, name):
    x = _chirp(600)
    np.testing.assert_array_equal(vtl.Stft(64, 32, alias).power(x), vtl.Stft(64, 32, name).power(x))


@pytest.mark.parametrize("args, error, message", [
    ((100, 0, "nope"), ValueError, "hop_size must be positive"),  # the hop is checked first
    ((256, 0), ValueError, "hop_size must be positive"),
    ((100, 16, "nope"), ValueError, WINDOW_MESSAGE),  # then the window
    ((256, 16, " hann"), ValueError, WINDOW_MESSAGE),
    ((256, 16, "blackman-harris"), ValueError, WINDOW_MESSAGE),
    ((100, 16), ValueError, SIZE_MESSAGE),  # then the size
    ((4096, 16), ValueError, SIZE_MESSAGE),
    ((256, -1), OverflowError, None),
    ((-256, 16), OverflowError, None),
    ((256, 16, 3), TypeError, "argument 'window'"),
    ((256, 16, None), TypeError, "argument 'window'"),
    ((256, 1.5), TypeError, "argument 'hop_size'"),
])
def test_constructor_checks(args, error, message):
    with pytest.raises(error) as info:
        vtl.Stft(*args)
    if message is not None:
        assert message in str(info.value)


def test_signal_checks():
    stft = vtl.Stft(64, 16)
    for method in (stft.power, stft.transform):
        with pytest.raises(TypeError, match="argument 'signal'"):
            method(np.zeros(256))
        with pytest.raises(TypeError, match="argument 'signal'"):
            method(np.zeros((4, 64), dtype=np.float32))
        with pytest.raises(TypeError, match="The given array is not contiguous"):
            method(np.zeros(512, dtype=np.float32)[::2])


def test_getters_repr_and_doc():
    stft = vtl.Stft(512, 128, "hamming")
    assert (stft.size, stft.hop_size) == (512, 128)
    assert repr(stft) == "Stft(size=512, hop_size=128)"
    assert vtl.Stft(hop_size=8, size=64, window="rect").hop_size == 8
    assert vtl.Stft.__text_signature__ == '(size, hop_size, window="hann")'
    assert vtl.Stft.__doc__.startswith("Short-Time Fourier Transform for time-frequency analysis.")
