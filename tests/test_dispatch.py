"""The two builds of the hot loops: the AVX2 clones and the baseline build give the same bits.

The build is chosen once, at import, so each side runs in its own interpreter.
"""
import pathlib
import platform

import pytest
from conftest import run_python

FIXED_OUTPUTS = pathlib.Path(__file__).with_name("fixed_outputs.py")


def cpu_has_avx2():
    if platform.machine().lower() not in ("x86_64", "amd64"):
        return False
    try:
        flags = pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return None  # unknown: either build is acceptable
    return " avx2" in flags


@pytest.mark.parametrize("simd", [None, "auto", "baseline"])
def test_the_chosen_build_is_reported(simd):
    done = run_python(["-c", "import vantelis; print(vantelis._simd)"], simd)
    assert done.returncode == 0, done.stderr
    chosen = done.stdout.strip()
    if simd == "baseline":
        assert chosen == "baseline"
    else:
        expected = cpu_has_avx2()
        assert chosen == {True: "avx2", False: "baseline", None: chosen}[expected]
    import vantelis

    assert "_simd" not in vantelis.__all__


def test_an_unknown_build_is_refused_at_import():
    done = run_python(["-c", "import vantelis"], "avx512")
    assert done.returncode != 0
    assert "ImportError: VANTELIS_SIMD must be 'auto' or 'baseline', not 'avx512'" in done.stderr


def test_both_builds_give_the_same_bits():
    dispatched = run_python([str(FIXED_OUTPUTS)], "auto")
    baseline = run_python([str(FIXED_OUTPUTS)], "baseline")
    assert dispatched.returncode == 0, dispatched.stderr
    assert baseline.returncode == 0, baseline.stderr
    lines = dispatched.stdout.splitlines()
    assert len(lines) > 50
    differing = [a.split()[0] for a, b in zip(lines, baseline.stdout.splitlines()) if a != b]
    assert differing == []
    assert len(lines) == len(baseline.stdout.splitlines())
