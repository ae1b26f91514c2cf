"""The module frame: attributes, __all__ order, docstrings and signatures, once-per-process init."""
import inspect
import subprocess
import sys
import textwrap

import pytest

import vantelis

# The module body's order, which __all__ must equal exactly: a class or function left out of the
# body, or added out of place, fails here.
REGISTRATION_ORDER = [
    "IirFilter", "FirFilter", "AcCoupler", "MedianFilter", "LmsFilter", "NlmsFilter", "NotchFilter",
    "CAR", "SurfaceLaplacian", "ChannelRouter", "Pipeline", "OnlineStats", "ThresholdDetector",
    "AdaptiveThresholdDetector", "ZeroCrossingDetector", "Decimator", "Interpolator", "Fft", "Stft",
    "MultiBandPower", "WelchPsd", "AdaptiveCsp", "ArtifactDetector", "ZscoreArtifact", "EnvelopeFollower",
    "WindowedRms", "HilbertTransform", "Cwt", "StreamingPercentile", "OasisDeconvolution", "TangentSpace",
    "MdmClassifier", "frechet_mean", "riemannian_distance", "recenter", "Ica", "KalmanFilter", "Lda",
    "WaveformPca", "TemplateMatcher", "extract_waveforms", "estimate_noise_mad", "detect_spikes",
    "spike_sort", "EdfRecording", "read_edf", "OnlineCov", "ClockOffset", "SampleClock", "LinearDrift",
    "OffsetBuffer", "xcorr", "autocorr", "find_peak", "index_to_lag", "lag_to_index", "coherence",
    "spectral_coherence", "phase_locking_value", "cca", "ssvep_references", "ssvep_detect",
    "epoch_average", "XDawnTransformer", "apply_window", "window_coefficient", "coherent_gain",
    "equivalent_noise_bandwidth", "__version__",
]
CLASSES_WITHOUT_CONSTRUCTOR = ["IirFilter", "NotchFilter", "SurfaceLaplacian", "ChannelRouter", "EdfRecording"]

# (class, constructor text signature, summary line, static constructors, instance methods, getters)
CLASS_TABLE = [
    ('IirFilter', None, 'IIR (Infinite Impulse Response) filter with cascaded biquad sections.', ['butterworth_lowpass', 'butterworth_highpass', 'butterworth_bandpass'], 2, 2),
    ('FirFilter', '(taps)', 'FIR (Finite Impulse Response) filter.', ['moving_average'], 2, 1),
    ('AcCoupler', '(sample_rate, cutoff)', 'AC coupling filter for removing DC offset from signals.', [], 2, 2),
    ('MedianFilter', '(window_size)', 'Non-linear median filter for impulsive noise rejection.', [], 2, 1),
    ('LmsFilter', '(taps, mu)', 'LMS (Least Mean Squares) adaptive filter for noise cancellation.', [], 2, 3),
    ('NlmsFilter', '(taps, mu, epsilon)', 'NLMS (Normalized Least Mean Squares) adaptive filter.', [], 2, 4),
    ('NotchFilter', None, 'Multi-channel notch filter bank for powerline interference removal.', ['powerline_60hz', 'powerline_50hz', 'custom'], 2, 2),
    ('CAR', '(channels)', 'Common Average Reference (CAR) spatial filter.', [], 2, 1),
    ('SurfaceLaplacian', None, 'Surface Laplacian (Hjorth) spatial filter.', ['linear', 'custom'], 2, 1),
    ('ChannelRouter', None, 'Channel router for selecting, permuting, or duplicating channels.', ['select', 'permute', 'identity'], 2, 2),
    ('Pipeline', '(processors)', 'Dynamic processing pipeline that chains multiple processors.', [], 2, 1),
    ('OnlineStats', '()', "Online statistics calculator using Welford's algorithm.", [], 3, 4),
    ('ThresholdDetector', '(channels, threshold, refractory)', 'Multi-channel threshold detector with refractory period.', [], 2, 3),
    ('AdaptiveThresholdDetector', '(channels, multiplier, refractory, min_samples)', 'Adaptive multi-channel threshold detector using N×σ detection.', [], 4, 5),
    ('ZeroCrossingDetector', '(channels, threshold=0.0)', 'Multi-channel zero-crossing detector for BCI signal analysis.', [], 3, 2),
    ('Decimator', '(factor, channels)', 'Decimator for reducing sample rate.', [], 2, 2),
    ('Interpolator', '(factor, channels, method="linear")', 'Interpolator for increasing sample rate.', [], 2, 3),
    ('Fft', '(size)', 'Fast Fourier Transform for spectral analysis.', [], 2, 1),
    ('Stft', '(size, hop_size, window="hann")', 'Short-Time Fourier Transform for time-frequency analysis.', [], 3, 2),
    ('MultiBandPower', '(fft_size, channels, sample_rate)', 'Multi-channel band power extraction with proper PSD normalization.', [], 3, 3),
    ('WelchPsd', '(fft_size, window="hann", overlap=0.5)', "Welch's method PSD estimator.", [], 1, 3),
    ('AdaptiveCsp', '(channels, filters, min_samples=100, regularization=1e-6)', 'Common Spatial Patterns (CSP) for two-class motor imagery BCI.', [], 7, 5),
    ('ArtifactDetector', '(channels, amplitude_threshold, gradient_threshold)', 'Multi-channel artifact detector using amplitude and gradient thresholds.', ['amplitude_only', 'gradient_only'], 4, 3),
    ('ZscoreArtifact', '(channels, threshold, min_samples)', 'Adaptive artifact detection using z-score computation.', [], 9, 5),
    ('EnvelopeFollower', '(channels, sample_rate, attack_time, release_time, rectification="absolute")', 'Envelope follower that tracks signal amplitude.', ['symmetric'], 4, 5),
    ('WindowedRms', '(channels, window_size)', 'Windowed RMS (root mean square) tracker.', [], 4, 4),
    ('HilbertTransform', '(size)', 'Hilbert Transform for computing analytic signals.', [], 4, 1),
    ('Cwt', '(size, num_scales, sample_rate, min_freq, max_freq, omega0=6.0)', 'Continuous Wavelet Transform using Morlet wavelet.', [], 4, 6),
    ('StreamingPercentile', '(channels, percentile)', 'Streaming percentile estimator using the P² algorithm.', ['median'], 5, 4),
    ('OasisDeconvolution', '(channels, gamma, lambda_)', 'Online OASIS deconvolution for calcium imaging.', ['from_tau'], 3, 4),
    ('TangentSpace', '(channels)', 'Tangent space projection for symmetric positive definite matrices.', [], 3, 2),
    ('MdmClassifier', '(channels)', 'Minimum Distance to Mean (MDM) classifier on the SPD manifold.', [], 4, 2),
    ('Ica', '(channels, contrast="logcosh")', 'Independent Component Analysis (FastICA) for blind source separation.', [], 4, 4),
    ('KalmanFilter', '(state_dim, obs_dim, F, H, Q, R, x0=None, P0=None)', 'Kalman filter for state estimation and decoder output smoothing.', [], 3, 4),
    ('Lda', '(features, shrinkage=0.01)', "Fisher's Linear Discriminant Analysis for binary classification.", [], 5, 4),
    ('WaveformPca', '(window, n_components=3)', 'PCA for spike waveform dimensionality reduction.', [], 2, 5),
    ('TemplateMatcher', '(channels=1, window=64, max_templates=16)', 'Template-based spike classification.', [], 3, 5),
    ('EdfRecording', None, 'An EDF/EDF+ recording loaded from a file.', [], 2, 5),
    ('OnlineCov', '(channels)', 'Online covariance matrix estimator.', [], 3, 5),
    ('ClockOffset', '(offset, local_time, rtt)', 'Clock offset measurement from a synchronization exchange.', ['from_ntp'], 0, 4),
    ('SampleClock', '(start_time, sample_rate)', 'Sample clock for converting between sample indices and timestamps.', [], 3, 2),
    ('LinearDrift', '()', 'Linear drift estimator for clock correction.', [], 4, 3),
    ('OffsetBuffer', '(capacity=32)', 'Circular buffer of clock offset measurements for filtering.', [], 5, 1),
    ('XDawnTransformer', '(channels, filters, regularization=1e-6, max_iters=30, tol=1e-10)', 'sklearn-compatible xDAWN spatial filter transformer for ERP analysis.', [], 2, 0),
]

FUNCTION_SIGNATURES = {
    "frechet_mean": "(matrices, max_iters=20, tol=1e-8)",
    "riemannian_distance": "(a, b)",
    "recenter": "(matrices, mean)",
    "extract_waveforms": "(data, spike_times, window, pre_samples=None)",
    "estimate_noise_mad": "(data)",
    "detect_spikes": "(data, threshold, refractory=30)",
    "spike_sort": "(data, sample_rate, threshold_std=4.0, window=64, n_clusters=3)",
    "read_edf": "(filepath)",
    "xcorr": '(x, y, normalization="none")',
    "autocorr": '(x, normalization="none")',
    "find_peak": "(correlation)",
    "index_to_lag": "(index, m)",
    "lag_to_index": "(lag, m)",
    "coherence": '(signal_a, signal_b, fft_size, window="hann")',
    "spectral_coherence": '(signal_a, signal_b, fft_size, sample_rate, overlap=0.5, window="hann")',
    "phase_locking_value": "(phases_a, phases_b)",
    "cca": "(signals, references, regularization=1e-6)",
    "ssvep_references": "(sample_rate, n_samples, frequency, n_harmonics=2)",
    "ssvep_detect": "(signals, sample_rate, target_frequencies, n_harmonics=2, regularization=1e-6)",
    "epoch_average": "(epochs)",
    "apply_window": "(signal, window_type)",
    "window_coefficient": "(window_type, index, length)",
    "coherent_gain": "(window_type, length)",
    "equivalent_noise_bandwidth": "(window_type, length)",
}


def test_all_follows_the_registration_order():
    assert vantelis.__all__ == REGISTRATION_ORDER
    assert all(hasattr(vantelis, name) for name in vantelis.__all__)
    # Every class and function in __all__ has its row in the tables below, so none goes unchecked.
    classes = [name for name in vantelis.__all__ if isinstance(getattr(vantelis, name), type)]
    functions = [name for name in vantelis.__all__ if name not in classes and name != "__version__"]
    assert [row[0] for row in CLASS_TABLE] == classes
    assert sorted(FUNCTION_SIGNATURES) == sorted(functions)


def test_version_and_docstring():
    assert vantelis.__version__ == "0.4.0"
    assert vantelis.__doc__.startswith("vantelis: High-performance signal processing for BCI research.\n\n")
    assert "zero-allocation, real-time signal processing primitives" in vantelis.__doc__


def test_star_import_binds_exactly_all():
    namespace = {}
    exec("from vantelis import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(vantelis.__all__)


def _classes():
    return [getattr(vantelis, n) for n in vantelis.__all__ if isinstance(getattr(vantelis, n), type)]


def _functions():
    return [getattr(vantelis, n) for n in vantelis.__all__ if callable(getattr(vantelis, n))
            and not isinstance(getattr(vantelis, n), type)]


@pytest.mark.parametrize("cls", _classes(), ids=lambda c: c.__name__)
def test_class_conventions(cls):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # XDawnTransformer documents itself in the layout of scikit-learn's transformers.
    sections = ["Parameters:", "Example:"] if cls.__name__ == "XDawnTransformer" else ["# Example"]
    assert cls.__doc__ and "\n\n" in cls.__doc__ and all(section in cls.__doc__ for section in sections)
    if cls.__name__ in CLASSES_WITHOUT_CONSTRUCTOR:
        assert cls.__text_signature__ is None
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    else:
        assert cls.__text_signature__.startswith("(")
    for name, member in vars(cls).items():
        if name.startswith("__"):
            continue
        if isinstance(member, staticmethod) or type(member).__name__ == "builtin_function_or_method":
            assert not getattr(cls, name).__text_signature__.startswith("($self")
        elif type(member).__name__ == "method_descriptor":
            assert member.__text_signature__.startswith("($self")


@pytest.mark.parametrize("fn", _functions(), ids=lambda f: f.__name__)
def test_function_conventions(fn):
    assert fn.__module__ == "vantelis"
    assert fn.__self__ is vantelis
    signature = inspect.signature(fn)
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())


@pytest.mark.parametrize("name, signature, summary, statics, n_methods, n_getters", CLASS_TABLE,
                         ids=[row[0] for row in CLASS_TABLE])
def test_class_table(name, signature, summary, statics, n_methods, n_getters):
    cls = getattr(vantelis, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__.split("\n", 1)[0] == summary
    members = {k: v for k, v in vars(cls).items() if not k.startswith("__")}
    static = sorted(k for k, v in members.items() if isinstance(v, staticmethod)
                    or type(v).__name__ == "builtin_function_or_method")
    methods = [k for k, v in members.items() if type(v).__name__ == "method_descriptor"]
    getters = [k for k, v in members.items() if type(v).__name__ == "getset_descriptor"]
    assert static == sorted(statics)
    assert (len(methods), len(getters)) == (n_methods, n_getters)


@pytest.mark.parametrize("name", sorted(FUNCTION_SIGNATURES))
def test_function_signatures(name):
    fn = getattr(vantelis, name)
    assert fn.__text_signature__ == FUNCTION_SIGNATURES[name]
    assert fn.__doc__ and fn.__doc__.strip()


def test_every_public_attribute_has_a_docstring():
    # help() shows an attribute without one as None.
    missing = [f"{name}.{attr}" for name in vantelis.__all__ if inspect.isclass(getattr(vantelis, name))
               for attr, member in vars(getattr(vantelis, name)).items()
               if not attr.startswith("_") and not (getattr(member, "__doc__", None) or "").strip()]
    assert not missing


def test_known_signatures():
    assert vantelis.OnlineStats.__text_signature__ == "()"
    assert vantelis.Pipeline.__text_signature__ == "(processors)"
    assert vantelis.OnlineStats.update.__text_signature__ == "($self, value)"
    assert vantelis.OnlineStats.__doc__.startswith("Online statistics calculator using Welford's algorithm.")
    assert vantelis.Pipeline.__doc__.startswith("Dynamic processing pipeline that chains multiple processors.")
    assert vantelis.xcorr.__text_signature__ == '(x, y, normalization="none")'
    assert vantelis.Fft.__text_signature__ == "(size)"
    assert vantelis.Fft.__doc__.startswith("Fast Fourier Transform for spectral analysis.")


def test_instances_have_no_dict_no_weakref_and_read_only_getters():
    import weakref

    stats = vantelis.OnlineStats()
    assert not hasattr(stats, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(stats)
    with pytest.raises(AttributeError):
        stats.mean = 1.0
    with pytest.raises(AttributeError):
        stats.anything = 1


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_second_initialisation_raises_import_error_and_first_module_keeps_working():
    result = _run("""
        import sys
        import vantelis
        first = vantelis
        del sys.modules["vantelis"]
        try:
            import vantelis
        except ImportError as e:
            print("ImportError:", e)
        s = first.OnlineStats()
        s.update(2.0)
        print(s.mean)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("ImportError:") and "only be initialized once" in lines[0]
    assert lines[1] == "2.0"


def test_import_does_not_load_numpy():
    result = _run("""
        import sys
        import vantelis
        print("numpy" in sys.modules)
        s = vantelis.OnlineStats()
        s.update(1.0)
        print("numpy" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "False"]


@pytest.mark.parametrize("name, signature", [(r[0], r[1]) for r in CLASS_TABLE if r[1] is not None])
def test_inspect_signature_of_every_constructor(name, signature):
    # help() and inspect read the constructor signature on every supported CPython.
    expected = inspect.signature(eval(f"lambda {signature[1:-1]}: None"))  # noqa: S307 - our own table
    assert inspect.signature(getattr(vantelis, name)) == expected


def test_process_exits_cleanly_after_using_the_module():
    # Nothing the module keeps may be released after the interpreter has finalised.
    result = _run("""
        import pydoc
        import numpy as np
        import vantelis
        pydoc.render_doc(vantelis)
        fft = vantelis.Fft(64)
        fft.forward(np.zeros(64, np.float32))
        vantelis.OnlineStats().update(1.0)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
