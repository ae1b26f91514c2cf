"""Builds the C++ unit tests of the core in the project's CMake tree and runs them with CTest.

GoogleTest comes from the system (Debian: libgtest-dev). The tree is built once into a cached
folder (see cmake_tree.py); `ctest --test-dir <folder> -R fft` there runs one area's tests.
"""
import re
import subprocess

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
