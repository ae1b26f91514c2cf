import numpy as np
import pytest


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
