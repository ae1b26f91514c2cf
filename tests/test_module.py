"""The module frame: attributes, __all__ order, docstrings and signatures, once-per-process init."""
import inspect
import subprocess
import sys
import textwrap

import pytest

import vantelis

# The module body's order; names not built yet are simply absent, so the test tightens itself as
# classes and function groups land.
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


def test_all_follows_the_registration_order():
    assert len(REGISTRATION_ORDER) == 69 and len(set(REGISTRATION_ORDER)) == 69
    present = [name for name in REGISTRATION_ORDER if hasattr(vantelis, name)]
    assert vantelis.__all__ == present
    assert vantelis.__all__[-1] == "__version__"
    if len(present) == 69:
        assert vantelis.__all__[10] == "Pipeline"
        assert vantelis.__all__[32:35] == ["frechet_mean", "riemannian_distance", "recenter"]
        assert vantelis.__all__[62:64] == ["epoch_average", "XDawnTransformer"]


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
    assert cls.__doc__ and "\n\n" in cls.__doc__ and "# Example" in cls.__doc__ or cls.__name__ == "XDawnTransformer"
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
            assert not member.__text_signature__.startswith("($self")
        elif type(member).__name__ == "method_descriptor":
            assert member.__text_signature__.startswith("($self")


@pytest.mark.parametrize("fn", _functions(), ids=lambda f: f.__name__)
def test_function_conventions(fn):
    assert fn.__module__ == "vantelis"
    assert fn.__self__ is vantelis
    signature = inspect.signature(fn)
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())


def test_known_signatures():
    assert vantelis.OnlineStats.__text_signature__ == "()"
    assert vantelis.Pipeline.__text_signature__ == "(processors)"
    assert vantelis.OnlineStats.update.__text_signature__ == "($self, value)"
    assert vantelis.OnlineStats.__doc__.startswith("Online statistics calculator using Welford's algorithm.")
    assert vantelis.Pipeline.__doc__.startswith("Dynamic processing pipeline that chains multiple processors.")
    if hasattr(vantelis, "xcorr"):
        assert vantelis.xcorr.__text_signature__ == '(x, y, normalization="none")'
    if hasattr(vantelis, "Fft"):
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
