"""Pipeline: chains any objects that follow the processor protocol."""
import gc
import weakref

import numpy as np
import pytest

import vantelis as vtl


class Scale:
    def __init__(self, gain=2.0):
        self.gain = np.float32(gain)
        self.resets = 0
        self.seen = []

    def process(self, block):
        self.seen.append(block)
        return block * self.gain

    def reset(self):
        self.resets += 1


class Returns:
    def __init__(self, make):
        self.make = make

    def process(self, block):
        return self.make(block)


def block(n=6, c=4):
    return np.arange(n * c, dtype=np.float32).reshape(n, c)


@pytest.mark.parametrize("processors, error, message", [
    ([], ValueError, "^Pipeline requires at least one processor$"),
    ((), ValueError, "^Pipeline requires at least one processor$"),
    ("ab", TypeError, "^argument 'processors': 'str' object cannot be converted to a sequence$"),
    (5, TypeError, "^argument 'processors': 'int' object cannot be converted to 'Sequence'$"),
    ({1: 2}, TypeError, "^argument 'processors': 'dict' object cannot be converted to 'Sequence'$"),
    ((x for x in [1]), TypeError, "^argument 'processors': 'generator' object cannot be converted to 'Sequence'$"),
])
def test_constructor_refusals(processors, error, message):
    with pytest.raises(error, match=message):
        vtl.Pipeline(processors)


def test_stage_without_process():
    p = vtl.Pipeline([object()])
    assert (repr(p), len(p), p.n_stages) == ("Pipeline(n_stages=1)", 1, 1)
    with pytest.raises(ValueError) as info:
        p.process(block())
    assert str(info.value) == "Pipeline stage 0 failed: AttributeError: 'object' object has no attribute 'process'"
    assert info.value.__cause__ is None
    assert p.reset() is None


def test_stages_run_in_order_and_reset_reaches_each():
    a, b = Scale(2.0), Scale(3.0)
    p = vtl.Pipeline([a, b, a])
    x = block()
    out = p.process(x)
    np.testing.assert_array_equal(out, x * 12)
    assert out.flags.c_contiguous and out.dtype == np.float32
    p.reset()
    assert (a.resets, b.resets) == (2, 1)


@pytest.mark.parametrize("make, text", [
    (lambda b: b.astype(np.float64), "argument"),
    (lambda b: b[:, 0].copy(), "1-D"),
    (lambda b: b.tolist(), "'list' object"),
])
def test_stage_output_must_be_2d_float32(make, text):
    p = vtl.Pipeline([Scale(), Returns(make)])
    with pytest.raises(ValueError) as info:
        p.process(block())
    assert str(info.value).startswith("Pipeline stage 1 did not return a 2D float32 array: TypeError: ")


def test_stage_that_changes_the_sample_count():
    p = vtl.Pipeline([Returns(lambda b: b[:-1])])
    with pytest.raises(ValueError, match="^Pipeline stage 0 changed sample count: expected 6, got 5$"):
        p.process(block())


def test_channel_count_may_change_and_layouts_are_normalised():
    to_three = Returns(lambda b: np.asfortranarray(b[:, :3] + 1))
    sliced = Returns(lambda b: np.repeat(b, 2, axis=1)[:, ::2])
    checker = Scale(1.0)
    p = vtl.Pipeline([to_three, sliced, checker])
    x = block(5, 8)
    out = p.process(x)
    np.testing.assert_array_equal(out, x[:, :3] + 1)
    assert out.shape == (5, 3)
    assert checker.seen[0].flags.c_contiguous and checker.seen[0].flags.writeable


def test_input_is_never_written_or_aliased():
    def scribble(b):
        b[:] = -1
        return b

    x = block()
    original = x.copy()
    out = vtl.Pipeline([Returns(scribble)]).process(np.asfortranarray(x))
    np.testing.assert_array_equal(x, original)
    assert (out == -1).all()


def test_exceptions_of_any_class_become_value_errors():
    def interrupt(b):
        raise KeyboardInterrupt

    class Quiet(Exception):
        def __str__(self):
            raise RuntimeError("no")

    def unprintable(b):
        raise Quiet()

    p = vtl.Pipeline([Returns(interrupt)])
    with pytest.raises(ValueError, match="^Pipeline stage 0 failed: KeyboardInterrupt: $"):
        p.process(block())
    p2 = vtl.Pipeline([Scale(), Returns(unprintable)])
    with pytest.raises(ValueError, match=r"^Pipeline stage 1 failed: .*Quiet: <exception str\(\) failed>$"):
        p2.process(block())


def test_reset_ignores_failing_stages():
    class Bad:
        def reset(self):
            raise KeyboardInterrupt

    good = Scale()
    assert vtl.Pipeline([Bad(), object(), good]).reset() is None
    assert good.resets == 1


def test_zero_rows_and_nesting():
    inner = vtl.Pipeline([Scale(2.0)])
    outer = vtl.Pipeline([inner, Scale(0.5)])
    x = block()
    np.testing.assert_array_equal(outer.process(x), x)
    empty = outer.process(np.zeros((0, 4), np.float32))
    assert empty.shape == (0, 4)


def test_reentrant_call_from_a_stage_takes_no_conflicting_borrow():
    class Reenter:
        depth = 0

        def process(self, b):
            Reenter.depth += 1
            if Reenter.depth == 1:
                assert p.n_stages == 1
                return p.process(b) + 1
            return b

    p = vtl.Pipeline([Reenter()])
    np.testing.assert_array_equal(p.process(block()), block() + 1)


def test_input_conversion_errors():
    p = vtl.Pipeline([Scale()])
    with pytest.raises(TypeError, match="^argument 'input': 'ndarray' object cannot be converted to a 2-D float32 array"):
        p.process(np.zeros(3, np.float32))
    np.testing.assert_array_equal(p.process(input=block()), block() * 2)


class _BackReference:
    """A stage that keeps the pipeline it belongs to, and a megabyte with it."""

    def __init__(self):
        self.payload = bytearray(1 << 20)
        self.pipeline = None

    def process(self, block):
        return block


@pytest.mark.parametrize("nest", [False, True], ids=["direct", "through-a-nested-pipeline"])
def test_a_stage_referring_back_to_its_pipeline_is_collected(nest):
    stage = _BackReference()
    inner = vtl.Pipeline([stage])
    outer = vtl.Pipeline([inner]) if nest else inner
    stage.pipeline = outer
    assert gc.is_tracked(outer) and stage in gc.get_referents(inner)
    np.testing.assert_array_equal(outer.process(np.ones((2, 3), np.float32)), np.ones((2, 3), np.float32))
    alive = weakref.ref(stage)
    del stage, inner, outer
    gc.collect()
    assert alive() is None

