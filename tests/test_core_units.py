"""Builds the C++ unit tests of the numeric core and runs them as one pytest case.

GoogleTest comes from the system (Debian: libgtest-dev). Where it is missing the case is
skipped, unless VANTELIS_REQUIRE_CORE_TESTS=1 (as in CI), where a missing toolchain fails.
"""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
REQUIRED = os.environ.get("VANTELIS_REQUIRE_CORE_TESTS") == "1"


def _missing(reason):
    if REQUIRED:
        pytest.fail(reason)
    pytest.skip(reason)


def test_core_unit_tests(tmp_path_factory):
    if shutil.which("cmake") is None:
        _missing("cmake not found")
    build = tmp_path_factory.mktemp("core-tests")
    configure = subprocess.run(
        ["cmake", "-S", str(ROOT / "tests" / "cpp"), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release"],
        capture_output=True, text=True)
    if configure.returncode != 0:
        if "GTest" in configure.stderr:
            _missing("GoogleTest not found:\n" + configure.stderr[-2000:])
        pytest.fail(configure.stdout[-2000:] + configure.stderr[-4000:])
    jobs = str(os.cpu_count() or 2)
    built = subprocess.run(["cmake", "--build", str(build), "-j", jobs], capture_output=True, text=True)
    assert built.returncode == 0, built.stdout[-6000:] + built.stderr[-6000:]
    run = subprocess.run([str(build / "core_tests"), "--gtest_brief=1"], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-8000:] + run.stderr[-4000:]
