import numpy as np
import pytest
from scipy import signal as sps

import vantelis as vtl

SCIPY_NAMES = {"rectangular": "boxcar", "blackman_harris": "blackmanharris"}


def coupled_pair(n, seed=0, fs=256.0, offset=0.0):
    """b follows a at 10 Hz (narrow-band shared drive) plus independent noise, both on an offset."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / fs
    shared = np.sin(2 * np.pi * 10 * t + 0.3) + 0.5 * np.sin(2 * np.pi * 37 * t)
    a = shared + rng.standard_normal(n) + offset
    b = 0.8 * np.roll(shared, 3) + rng.standard_normal(n) + offset
    return a.astype(np.float32), b.astype(np.float32)


@pytest.mark.parametrize("scale", [1.0, 1e-6, 1e6])
@pytest.mark.parametrize("window, fft_size, overlap, n", [("hann", 256, 0.5, 4096), ("hamming", 512, 0.3, 5000),
                                                          ("blackman_harris", 1024, 0.75, 8192),
                                                          ("rectangular", 256, 0.0, 3000)])
def test_spectral_coherence_is_the_scipy_call_the_docstring_gives(window, fft_size, overlap, n, scale):
    a, b = coupled_pair(n, seed=fft_size, offset=3.0)
    a, b = (a * np.float32(scale)), (b * np.float32(scale))
    freqs, coh = vtl.spectral_coherence(a, b, fft_size, 256.0, overlap, window)
    ref_f, ref_c = sps.coherence(a, b, fs=256.0, nperseg=fft_size, noverlap=int(overlap * fft_size),
                                 detrend=False,
                                 window=sps.get_window(SCIPY_NAMES.get(window, window), fft_size, fftbins=False))
    assert freqs.dtype == coh.dtype == np.float32
    np.testing.assert_array_equal(freqs, ref_f.astype(np.float32))
    np.testing.assert_allclose(coh, ref_c, atol=2e-4)
    assert coh[int(10 * fft_size / 256)] > 0.9
    # The common offset, never subtracted, makes the bins of the window's main lobe around 0 Hz
    # coherent; SciPy's defaults remove it.
    lobe = 1 if window == "rectangular" else 2
    assert np.all(coh[:lobe] > 0.99)
    _, defaults = sps.coherence(a, b, fs=256.0, nperseg=fft_size, noverlap=int(overlap * fft_size),
                                window=SCIPY_NAMES.get(window, window))
    assert np.all(defaults[:lobe] < 0.5)


@pytest.mark.parametrize("window, offset, bins, least", [
    ("hann", 1.0, [0, 1], 0.9),
    ("hann", 1000.0, [2, 3, 4], 0.8),  # past the main lobe: the symmetric window's leakage
    ("hamming", 1000.0, [2, 3], 0.9),
    ("blackman", 10.0, [2], 0.9),
    ("blackman_harris", 50.0, [3], 0.9),
])
def test_an_offset_makes_independent_noise_coherent_near_0_hz(window, offset, bins, least):
    # 31 segments of independent unit noise on a common offset, against SciPy's coherence of the
    # same samples (symmetric window, nothing subtracted) and of the samples with their means
    # removed, which is what the docstring advises.
    rng = np.random.default_rng(4)
    a, b = rng.standard_normal((2, 4096))
    scipy_window = sps.get_window(SCIPY_NAMES.get(window, window), 256, fftbins=False)
    on_offset = [x.astype(np.float32) + np.float32(offset) for x in (a, b)]
    _, coh = vtl.spectral_coherence(*on_offset, 256, 256.0, window=window)
    _, ref = sps.coherence(*on_offset, fs=256.0, nperseg=256, detrend=False, window=scipy_window)
    np.testing.assert_allclose(coh[:8], ref[:8], atol=2e-3)
    assert np.all(coh[bins] > least)
    removed = [x - x.mean() for x in on_offset]
    assert np.all(vtl.spectral_coherence(*removed, 256, 256.0, window=window)[1][:8] < 0.5)


@pytest.mark.parametrize("fft_size, trials, bins, stated", [
    (256, 300, [0, 1], {"rectangular": [0.99, 0.04], "hann": [0.99, 0.96], "hamming": [0.99, 0.95]}),
    (256, 300, [2, 3, 4, 7], {"hann": [0.99, 0.96, 0.86, 0.30]}),
    (1024, 100, [2, 3, 4], {"hann": [0.97, 0.83, 0.57]}),
])
def test_median_coherence_an_offset_gives_independent_noise(fft_size, trials, bins, stated):
    # The docstring's medians over draws of 31 segments of independent unit noise: offset 1
    # for bins 0 and 1, 1000 past them. SciPy's coherence of the same samples is the reference.
    offset = 1.0 if bins == [0, 1] else 1000.0
    rng = np.random.default_rng(8)
    length = fft_size + 30 * (fft_size // 2)
    for window, figures in stated.items():
        scipy_window = sps.get_window(SCIPY_NAMES.get(window, window), fft_size, fftbins=False)
        ours, theirs = [], []
        for _ in range(trials):
            a, b = (rng.standard_normal((2, length)) + offset).astype(np.float32)
            ours.append(vtl.spectral_coherence(a, b, fft_size, float(fft_size), window=window)[1][bins])
            theirs.append(sps.coherence(a, b, fs=float(fft_size), nperseg=fft_size, detrend=False,
                                        window=scipy_window)[1][bins])
        np.testing.assert_allclose(np.median(ours, axis=0), np.median(theirs, axis=0), atol=0.005)
        np.testing.assert_allclose(np.median(theirs, axis=0), figures, atol=0.01, err_msg=window)


def eeg_pair(n, fs=256.0, seed=3):
    """Band-limited EEG-like pair in microvolts: a shared 30 Hz low-passed drive plus a faint shared
    broadband component, so the bins above 30 Hz hold little power but a definite coherence."""
    rng = np.random.default_rng(seed)
    sos = sps.butter(8, 30.0, fs=fs, output="sos")
    drive = sps.sosfilt(sos, rng.standard_normal(n)) * 20.0
    faint = rng.standard_normal(n) * 1e-3
    a = drive + faint + sps.sosfilt(sos, rng.standard_normal(n)) * 5.0 + rng.standard_normal(n) * 1e-3
    b = 0.7 * drive + faint + sps.sosfilt(sos, rng.standard_normal(n)) * 5.0 + rng.standard_normal(n) * 1e-3
    return a.astype(np.float32), b.astype(np.float32)


@pytest.mark.parametrize("fft_size, offset", [(256, 0.0), (1024, 2.0 ** 22)])
def test_units_do_not_change_the_coherence(fft_size, offset):
    # Power-of-two unit changes scale every float32 sum exactly, so the coherence must not move
    # at all: microvolts, volts (about 2**-20 of them) and raw 24-bit ADC counts with a
    # mid-scale offset (where float32 products of the auto-spectra overflow).
    a, b = eeg_pair(8192)
    a, b = a + np.float32(offset / 2.0 ** 4), b + np.float32(offset / 2.0 ** 4)
    _, microvolts = vtl.spectral_coherence(a, b, fft_size, 256.0)
    high = int(40 * fft_size / 256)
    assert 0.2 < microvolts[high] < 1.0  # the quiet bins carry a real coherence
    for scale in (2.0 ** 4, 2.0 ** -20):
        _, scaled = vtl.spectral_coherence(a * np.float32(scale), b * np.float32(scale), fft_size, 256.0)
        np.testing.assert_array_equal(scaled, microvolts, err_msg=f"scale {scale}")


def test_one_segment_equals_coherence():
    a, b = coupled_pair(256, seed=4)
    _, single = vtl.coherence(a, b, 256, "hamming")
    _, averaged = vtl.spectral_coherence(a, b, 256, 100.0, 0.5, "hamming")
    np.testing.assert_array_equal(single, averaged)


@pytest.mark.parametrize("alias, name", [("RECT", "rectangular"), ("Hanning", "hann"), ("HAMMING", "hamming"),
                                         ("BlackmanHarris", "blackman_harris"), ("Blackman", "blackman")])
def test_window_names_are_matched_after_lower_casing(alias, name):
    a, b = coupled_pair(1024, seed=12)
    np.testing.assert_array_equal(vtl.coherence(a, b, 256, alias)[1], vtl.coherence(a, b, 256, name)[1])
    np.testing.assert_array_equal(vtl.spectral_coherence(a, b, 256, 256.0, 0.5, alias)[1],
                                  vtl.spectral_coherence(a, b, 256, 256.0, 0.5, name)[1])


def test_coherence_uses_only_the_first_segment():
    rng = np.random.default_rng(5)
    a = rng.standard_normal(300).astype(np.float32)
    b = rng.standard_normal(400).astype(np.float32)
    freqs, coh = vtl.coherence(a, b, 256)
    np.testing.assert_array_equal(freqs, np.arange(129, dtype=np.float32))
    # One segment: every bin with power in both signals is 1, whatever the signals are.
    np.testing.assert_allclose(coh, 1.0, atol=1e-5)
    a2, b2 = a.copy(), b.copy()
    a2[256:] = 7.0
    b2[256:] = -3.0
    np.testing.assert_array_equal(vtl.coherence(a2, b2, 256)[1], coh)


def test_silent_or_nan_signal_gives_zero():
    a, b = coupled_pair(1024, seed=6)
    zero = np.zeros(1024, np.float32)
    np.testing.assert_array_equal(vtl.coherence(a, zero, 256)[1], np.zeros(129, np.float32))
    np.testing.assert_array_equal(vtl.spectral_coherence(zero, b, 256, 256.0)[1], np.zeros(129, np.float32))
    a[100] = np.nan
    np.testing.assert_array_equal(vtl.coherence(a, b, 256)[1], np.zeros(129, np.float32))
    np.testing.assert_array_equal(vtl.spectral_coherence(a, b, 256, 256.0)[1], np.zeros(129, np.float32))


@pytest.mark.parametrize("segments, peak", [(250, 0.9999), (400, 0.0)])
def test_segment_sums_overflow_past_the_stated_count(segments, peak):
    # At 1e15 a tone at fft_size 4096 overflows the float32 Hann sums past 324 segments; the bin
    # whose sum overflows reads 0, its neighbours stay right.
    n = 2048 * (segments + 1)
    x = (1e15 * np.sin(2 * np.pi * 10 * np.arange(n) / 360.0)).astype(np.float32)
    y = (x + 1e14 * np.random.default_rng(13).standard_normal(n)).astype(np.float32)
    coh = vtl.spectral_coherence(x, y, 4096, 360.0)[1]
    assert coh[114] == pytest.approx(peak, abs=1e-4)
    assert coh[113] > 0.999


def test_segments_after_the_last_whole_one_are_ignored():
    a, b = coupled_pair(1000, seed=7)
    _, coh = vtl.spectral_coherence(a, b, 256, 256.0, 0.5)  # 6 segments, hop 128: ends at 896
    a[896:] = 0.0
    b[896:] = 5.0
    np.testing.assert_array_equal(vtl.spectral_coherence(a, b, 256, 256.0, 0.5)[1], coh)
    freqs, _ = vtl.spectral_coherence(a, b, 256, 1000.0)
    assert freqs[-1] == 500.0


def test_phase_locking_value():
    rng = np.random.default_rng(8)
    phases = np.linspace(0, 10, 100).astype(np.float32)
    assert vtl.phase_locking_value(phases, phases) == 1.0
    assert vtl.phase_locking_value(phases, phases + np.float32(0.5)) == pytest.approx(1.0, abs=1e-5)
    a = rng.uniform(-np.pi, np.pi, 1000).astype(np.float32)
    b = rng.uniform(-np.pi, np.pi, 1000).astype(np.float32)
    expected = abs(np.mean(np.exp(1j * (a - b).astype(np.float64))))
    assert vtl.phase_locking_value(a, b) == pytest.approx(expected, rel=1e-6)
    a[3] = np.nan
    assert np.isnan(vtl.phase_locking_value(a, b))


def test_plv_of_hilbert_phases_detects_locking():
    fs, n = 256.0, 1024
    t = np.arange(n) / fs
    rng = np.random.default_rng(9)
    x = (np.sin(2 * np.pi * 10 * t) + 0.1 * rng.standard_normal(n)).astype(np.float32)
    y = (np.sin(2 * np.pi * 10 * t - 1.0) + 0.1 * rng.standard_normal(n)).astype(np.float32)
    z = rng.standard_normal(n).astype(np.float32)
    hilbert = vtl.HilbertTransform(n)
    px, py, pz = (hilbert.instantaneous_phase(s) for s in (x, y, z))
    assert vtl.phase_locking_value(px, py) > 0.95
    assert vtl.phase_locking_value(px, pz) < 0.3


WINDOW = "window must be 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'"
SIZE = "fft_size must be 256, 512, 1024, 2048, or 4096"
OVERLAP = "overlap must be in [0.0, 1.0)"


def f32(n):
    return np.zeros(n, np.float32)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vtl.coherence(f32(256), f32(256), 256, "blackman-harris"), WINDOW),
        (lambda: vtl.coherence(f32(255), f32(256), 256), "signal_a length 255 must be >= fft_size 256"),
        (lambda: vtl.coherence(f32(256), f32(200), 256), "signal_b length 200 must be >= fft_size 256"),
        (lambda: vtl.coherence(f32(256), f32(256), 300), "signal_a length 256 must be >= fft_size 300"),
        (lambda: vtl.coherence(f32(1000), f32(1000), 300), SIZE),
        (lambda: vtl.spectral_coherence(f32(100), f32(200), 256, 1.0, 0.5, "bad"), WINDOW),
        (lambda: vtl.spectral_coherence(f32(100), f32(200), 256, 1.0), "Signals must have equal length: 100 vs 200"),
        (lambda: vtl.spectral_coherence(f32(200), f32(200), 256, 1.0), "Signal length 200 must be >= fft_size 256"),
        (lambda: vtl.spectral_coherence(f32(512), f32(512), 256, 0.0), "sample_rate must be positive"),
        (lambda: vtl.spectral_coherence(f32(512), f32(512), 256, -1.0, 7.0), "sample_rate must be positive"),
        (lambda: vtl.spectral_coherence(f32(512), f32(512), 256, 1.0, 1.0), OVERLAP),
        (lambda: vtl.spectral_coherence(f32(512), f32(512), 256, 1.0, -0.1), OVERLAP),
        (lambda: vtl.spectral_coherence(f32(512), f32(512), 256, 1.0, float("nan")), OVERLAP),
        (lambda: vtl.spectral_coherence(f32(512), f32(512), 256, 1.0, 0.99999999), OVERLAP),
        (lambda: vtl.spectral_coherence(f32(512), f32(512), 300, 1.0, 0.5), SIZE),
        (lambda: vtl.phase_locking_value(f32(3), f32(4)), "Phase arrays must have equal length: 3 vs 4"),
        (lambda: vtl.phase_locking_value(f32(0), f32(0)), "Phase arrays must not be empty"),
    ],
)
def test_value_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_type_errors():
    contiguous = "The given array is not contiguous"
    with pytest.raises(TypeError, match="signal_a"):
        vtl.coherence(np.zeros(256), f32(256), 256)
    with pytest.raises(TypeError, match="signal_b"):
        vtl.spectral_coherence(f32(256), np.zeros((1, 256), np.float32), 256, 1.0)
    with pytest.raises(TypeError, match=contiguous):
        vtl.coherence(f32(512)[::2], f32(256), 256, "bad")  # contiguity is tested before the window
    with pytest.raises(TypeError, match=contiguous):
        vtl.phase_locking_value(f32(8), f32(16)[::2])
    with pytest.raises(TypeError, match="phases_a"):
        vtl.phase_locking_value(np.zeros(8), f32(8))
    with pytest.raises(OverflowError):
        vtl.coherence(f32(256), f32(256), -256)


_FIRST_CALLS = r"""
import sys, threading
import numpy as np
import vantelis as vtl

pairs = [(n, w) for n in (256, 512, 1024, 2048, 4096)
         for w in ("rect", "hann", "hamming", "blackman", "blackman_harris")]
if sys.argv[1] == "reversed":
    pairs.reverse()
rng = np.random.default_rng(11)
a = rng.standard_normal(8192).astype(np.float32)
b = (a + rng.standard_normal(8192)).astype(np.float32)
results = {}
barrier = threading.Barrier(len(pairs))

def run(pair):
    barrier.wait()
    n, w = pair
    results[pair] = (vtl.coherence(a, b, n, w)[1], vtl.spectral_coherence(a, b, n, 250.0, 0.5, w)[1])

if sys.argv[2] == "threads":
    threads = [threading.Thread(target=run, args=(p,)) for p in pairs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
else:
    barrier = threading.Barrier(1)
    for p in pairs:
        run(p)
for n, w in sorted(results):
    single, averaged = results[(n, w)]
    sys.stdout.write(single.tobytes().hex() + averaged.tobytes().hex() + "\n")
"""


def test_window_coefficients_do_not_depend_on_call_order_or_threads():
    # Window coefficients are kept between calls; whichever size and window is asked first, and
    # however many threads ask at once in a fresh process, every result must have the same bits.
    import subprocess
    import sys

    def fresh(order, mode):
        return subprocess.run([sys.executable, "-c", _FIRST_CALLS, order, mode], check=True,
                              capture_output=True, text=True).stdout

    serial = fresh("forward", "serial")
    assert len(serial.splitlines()) == 25
    assert fresh("reversed", "serial") == serial
    assert fresh("forward", "threads") == serial
