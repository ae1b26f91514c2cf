import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest


def pytest_collection_modifyitems(config, items):
    # pytest reports a parametrisation that found no cases as a single skip, so a glob that
    # matches nothing or a table built from an empty list would pass unnoticed: it is an error.
    empty = [item.nodeid for item in items
             if any(str(mark.kwargs.get("reason", "")).startswith("got empty parameter set")
                    for mark in item.iter_markers("skip"))]
    if empty:
        raise pytest.UsageError("parametrised over no cases: " + ", ".join(empty))


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


def run_on_small_stack(fn, stack_kib=256):
    """Runs fn() in a thread started with a small C stack and re-raises what it raised.

    A call that needs a large C stack crashes the whole process here, which fails the suite.
    """
    import threading

    outcome = {}

    def body():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the caller
            outcome["error"] = e

    old = threading.stack_size(stack_kib * 1024)
    try:
        t = threading.Thread(target=body)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def cpu_seconds_until_interrupted(call, after=0.2):
    """Runs call() until a KeyboardInterrupt, raised as Ctrl-C raises it, stops it; returns the
    CPU seconds the call ran. Fails if the call returned.

    The signal comes once the process has spent `after` seconds of CPU, not of wall-clock time,
    and the result is CPU time too: a busy machine can neither deliver the signal before the call
    has started nor make a call that stopped at once look slow. Give the call work that takes far
    more CPU than the bound the caller asserts: one that ignores the signal finishes that work,
    and only then is the interrupt raised, so its CPU seconds fail the bound.
    """
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    # The call holds the interpreter lock throughout, so the signal has to come from the OS.
    previous = signal.signal(signal.SIGPROF, interrupt)
    start = time.thread_time()
    signal.setitimer(signal.ITIMER_PROF, after)
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    return time.thread_time() - start


def run_python(args, simd):
    """Runs a new interpreter with `args`, its hot loops in the build `simd` names ("auto",
    "baseline"), or as the environment has it when `simd` is None."""
    env = dict(os.environ)
    if simd is None:
        env.pop("VANTELIS_SIMD", None)
    else:
        env["VANTELIS_SIMD"] = simd
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=600)
