"""The project's CMake tree with the tests on, built once into a cached folder and reused.

The pytest cases that need compiled test code configure the tree, build only the targets they
need and run them: the C++ unit tests of the core turn VANTELIS_BUILD_TESTS on, which needs
GoogleTest; the kernel probe needs neither and is built in any configuration of the tree.
The folder is build/tests-<key> under the repository, the key naming what a configured tree
cannot change (the interpreter, the compiler, the generator), or the folder VANTELIS_TEST_BUILD
names (CI points it at a tree it built, such as the sanitized one). Several pytest processes may
run at once on one machine, so a process holds an exclusive lock on the folder while it configures,
builds and, where it asks to, runs what it built.

Where a tool (GoogleTest among them) is missing the case is skipped, unless
VANTELIS_REQUIRE_CORE_TESTS=1 (as in CI), where it fails.
"""
import contextlib
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

try:
    import fcntl
except ImportError:  # Windows: no flock, and its CI runs one pytest process at a time
    fcntl = None

ROOT = pathlib.Path(__file__).resolve().parent.parent
REQUIRED = os.environ.get("VANTELIS_REQUIRE_CORE_TESTS") == "1"
# How tests/cpp/CMakeLists.txt stops the configuration of the C++ unit tests without GoogleTest.
NO_GTEST = "GoogleTest not found"


def missing(reason):
    if REQUIRED:
        pytest.fail(reason)
    pytest.skip(reason)


def jobs():
    try:
        return len(os.sched_getaffinity(0))  # the cores this process may use (taskset)
    except AttributeError:
        return os.cpu_count() or 2


def tool_env():
    # The build tools run without the sanitizer runtimes a sanitized suite preloads into Python.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _generator():
    return "Ninja" if shutil.which("ninja") else None


def cached(name, *key):
    """The folder build/<name>-<key> under the repository, the key naming also the compiler and the
    generator, which a configured tree cannot change."""
    compiler = os.environ.get("CXX") or "c++"
    found = shutil.which(compiler)  # through its links, so an upgrade names another folder
    key = "\n".join([*key, os.path.realpath(found) if found else compiler, _generator() or ""])
    return ROOT / "build" / (name + "-" + hashlib.sha256(key.encode()).hexdigest()[:12])


def folder():
    named = os.environ.get("VANTELIS_TEST_BUILD")
    if named:
        return pathlib.Path(named).resolve()
    return cached("tests", sys.executable, sys.version)


@contextlib.contextmanager
def locked(build):
    """Makes the folder `build` where missing and holds an exclusive lock on it."""
    build.mkdir(parents=True, exist_ok=True)
    with open(build / "pytest.lock", "w") as lock:
        if fcntl is not None:
            fcntl.flock(lock, fcntl.LOCK_EX)  # released when the file closes, or the process ends
        yield build


def _run(command):
    return subprocess.run(command, capture_output=True, text=True, env=tool_env())


def configure(build, needs_gtest, options=()):
    """Configures the tree in `build`, with the C++ unit tests where `needs_gtest` asks for them."""
    command = ["cmake", "-S", str(ROOT), "-B", str(build), *options]
    if not (build / "CMakeCache.txt").exists():  # fixed once a tree is configured
        command.append(f"-DPython_EXECUTABLE={sys.executable}")
        if _generator():
            command += ["-G", _generator()]
    # Without the option the tree keeps what it was configured with, so the probe never undoes
    # the C++ tests of an earlier case.
    done = _run(command + ["-DVANTELIS_BUILD_TESTS=ON"] if needs_gtest else command)
    if done.returncode != 0 and NO_GTEST in " ".join(done.stderr.split()):
        # The C++ tests were asked for, now or by an earlier case, on a machine without GoogleTest:
        # leave the tree without them, as the probe (which shares it) needs.
        done = _run(command + ["-DVANTELIS_BUILD_TESTS=OFF"])
        if done.returncode == 0 and needs_gtest:
            missing(NO_GTEST + ": the C++ unit tests cannot be built (Debian: apt-get install libgtest-dev)")
    if done.returncode != 0:
        pytest.fail(done.stdout[-2000:] + done.stderr[-4000:])


@contextlib.contextmanager
def built(*targets, needs_gtest=False):
    """Configures the tree, builds `targets` in it and yields the folder, holding the lock."""
    for tool in ("cmake", "ctest"):
        if shutil.which(tool) is None:
            missing(tool + " not found")
    with locked(folder()) as build:
        configure(build, needs_gtest)
        if "CMAKE_BUILD_PARALLEL_LEVEL" in os.environ:
            parallel = []
        else:
            parallel = ["-j", str(jobs())]
        made = _run(["cmake", "--build", str(build), "--target", *targets, *parallel])
        assert made.returncode == 0, made.stdout[-6000:] + made.stderr[-6000:]
        yield build


def build(*targets):
    """Builds `targets` and returns the folder, for a caller that then only loads what was built."""
    with built(*targets) as folder_built:
        return folder_built
