"""The examples a new user runs first must keep working, from any directory, leaving no files.

Each example checks its own result against what it set up and exits non-zero when a road
breaks, so running it is the test.
"""
import functools
import importlib.util
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

import vantelis

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


def checkout_status():
    """`git status` of the checkout, or None where there is no git or no checkout."""
    if shutil.which("git") is None:
        return None
    result = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"],
                            cwd=ROOT, capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else None


def example_environment():
    """The environment of this process, with the folder of the vantelis it imported first on the
    path: a relative PYTHONPATH (a development build) would not resolve from another directory."""
    env = dict(os.environ)
    paths = [str(pathlib.Path(vantelis.__file__).resolve().parent)]
    paths += [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


@functools.lru_cache(maxsize=None)
def run_example(path):
    """Runs one example in an empty temporary directory, once for all the tests below."""
    before = checkout_status()
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run([sys.executable, str(path)], cwd=folder, capture_output=True,
                                text=True, timeout=120, env=example_environment())
        left_behind = sorted(os.listdir(folder))
    return result, left_behind, before, checkout_status()


def test_every_main_road_has_an_example():
    names = {path.stem for path in EXAMPLES}
    assert {"quickstart", "motor_imagery", "ssvep", "erp", "artifacts", "neural_recording",
            "edf_recording", "two_devices"} <= names


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_example_runs_from_another_directory(path):
    result, left_behind, _, _ = run_example(path)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-3000:]
    assert result.stdout.strip()
    assert left_behind == [], "the example left files in its working directory"


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_example_leaves_the_checkout_unchanged(path):
    _, _, before, after = run_example(path)
    if before is None:
        pytest.skip("git or a git checkout is not available")
    assert after == before, "the example changed files in the checkout"


def test_quickstart_shows_the_rhythm_it_made():
    # Its data carry a 10 Hz rhythm; Welch bins that miss 10 Hz once printed a peak near 11.7 Hz.
    result, _, _, _ = run_example(ROOT / "examples" / "quickstart.py")
    peak = next(line for line in result.stdout.splitlines() if line.startswith("Welch peak at"))
    assert abs(float(peak.split()[3]) - 10.0) <= 1.0, peak


def load_example(name):
    """The example as a module: its functions, without what it runs as a script."""
    spec = importlib.util.spec_from_file_location(f"example_{name}", ROOT / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_motor_imagery_holds_in_any_units():
    # The same trials in microvolts, millivolts and volts. A CSP regularization left at its
    # absolute default swamped the covariances in volts and put CSP + LDA at chance.
    example = load_example("motor_imagery")
    in_microvolts = example.run(1.0)
    assert min(in_microvolts.values()) >= 0.85
    for scale in (1e-3, 1e-6):
        assert example.run(scale) == in_microvolts, scale


# Words for how a fractional sample index becomes a sample, each with the rule it names.
ROUNDING_WORDS = {
    "truncates": math.floor,
    "a half up": lambda index: math.floor(index + 0.5),
    "half to even": round,
}


def test_two_devices_words_time_to_sample_as_it_rounds():
    clock = vantelis.SampleClock(0.0, 4.0)   # exact binary periods: the indices below are exact
    indices = [0.4, 0.6, 1.5, 2.5, 3.25]
    measured = [clock.time_to_sample(index / 4.0) for index in indices]
    meant = [words for words, rule in ROUNDING_WORDS.items() if [rule(i) for i in indices] == measured]
    assert meant, measured
    source = (ROOT / "examples" / "two_devices.py").read_text()
    said = " ".join(line.strip("# ") for line in source.splitlines() if line.lstrip().startswith("#"))
    assert "time_to_sample" in said
    assert [words for words in ROUNDING_WORDS if words in said] == meant
