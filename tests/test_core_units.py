"""Builds the C++ unit tests of the core in the project's CMake tree and runs them with CTest.

GoogleTest comes from the system (Debian: libgtest-dev). The tree is built once into a cached
folder (see cmake_tree.py); `ctest --test-dir <folder> -R fft` there runs one area's tests.
"""
import re
import shutil
import subprocess
import sys

import pytest

import cmake_tree
from cmake_tree import built, jobs, tool_env


def test_core_unit_tests():
    with built("vantelis_cpp_tests", needs_gtest=True) as build:
        run = subprocess.run(
            ["ctest", "--test-dir", str(build), "-j", str(jobs()), "--output-on-failure",
             "--no-tests=error"],
            capture_output=True, text=True, env=tool_env())
    if run.returncode != 0:
        # The failures with their output and the summary, without the lines of passing tests.
        quiet = re.compile(r"^\s*(Start +\d+:|\d+/\d+ Test +#\d+: .* Passed )")
        report = "\n".join(line for line in run.stdout.splitlines() if not quiet.match(line))
        raise AssertionError(report[-12000:] + run.stderr[-4000:])


def test_without_googletest_the_cpp_tests_stop_the_configuration_and_the_probe_stays(tmp_path, monkeypatch):
    # A tree that asks for the C++ tests and cannot have them would give `ctest` nothing to run,
    # which it reports as a pass: the configuration fails instead, saying what to install. The
    # pytest cases share one tree, so after that failure the probe's configuration must still
    # work, and the C++ unit tests skip.
    if shutil.which("cmake") is None:
        pytest.skip("cmake not found")
    monkeypatch.setattr(cmake_tree, "REQUIRED", False)
    hidden = ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"]
    readme = subprocess.run(["cmake", "-S", str(cmake_tree.ROOT), "-B", str(tmp_path), "-DVANTELIS_BUILD_TESTS=ON",
                             f"-DPython_EXECUTABLE={sys.executable}", *hidden],
                            capture_output=True, text=True, env=tool_env())
    assert readme.returncode != 0
    assert "GoogleTest not found" in readme.stderr
    assert "apt-get install libgtest-dev" in " ".join(readme.stderr.split())

    cmake_tree.configure(tmp_path, needs_gtest=False, options=hidden)  # the tree above, left with the tests on
    with pytest.raises(pytest.skip.Exception, match="GoogleTest not found"):
        cmake_tree.configure(tmp_path, needs_gtest=True, options=hidden)
    cmake_tree.configure(tmp_path, needs_gtest=False, options=hidden)
    targets = subprocess.run(["cmake", "--build", str(tmp_path), "--target", "help"],
                             capture_output=True, text=True, env=tool_env())
    assert "kernel_probe" in targets.stdout
