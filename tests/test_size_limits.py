"""Sizes no memory can hold: a MemoryError whose text names the result or parameter too large.

(The spatial filters' constructors and ssvep_references are checked in their own files.)

Huge inputs cost nothing here: a view with a zero row stride has any number of rows without
memory behind them, so every call below fails at its size check, before any work is done.
"""
import re

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import vantelis as vtl

F32 = np.float32


def rows_of_zeros(rows, channels):
    """A (rows, channels) float32 view of one row of zeros: any number of rows, no memory."""
    return as_strided(np.zeros(channels, F32), shape=(rows, channels), strides=(0, 4))


R = 2**57  # rows: R x 8 float32 elements fit in a view, but no result of that many elements can exist


@pytest.mark.parametrize("call, text", [
    # block processors: the (samples, channels) result, fixed sizes and any other count
    (lambda: vtl.CAR(8).process(rows_of_zeros(R, 8)), f"result of {R} x 8 elements"),
    (lambda: vtl.CAR(5).process(rows_of_zeros(R, 5)), f"result of {R} x 5 elements"),
    (lambda: vtl.SurfaceLaplacian.linear(8).process(rows_of_zeros(R, 8)), f"result of {R} x 8 elements"),
    (lambda: vtl.ChannelRouter.identity(8).process(rows_of_zeros(R, 8)), f"result of {R} x 8 elements"),
    (lambda: vtl.NotchFilter.powerline_60hz(250.0, 8).process(rows_of_zeros(R, 8)), f"result of {R} x 8 elements"),
    (lambda: vtl.ZeroCrossingDetector(8).detect(rows_of_zeros(R, 8)), f"result of {R} x 8 elements"),
    (lambda: vtl.Pipeline([vtl.CAR(8)]).process(rows_of_zeros(R, 8)), f"result of {R} x 8 elements"),
    (lambda: vtl.Decimator(2, 3).process(rows_of_zeros(2**59, 3)), f"result of {2**58} x 3 elements"),
    (lambda: vtl.Interpolator(4, 8).process(rows_of_zeros(R, 8)), f"result of {4 * R} x 8 elements"),
    # samples x factor alone overflows 64 bits: all three factors are named
    (lambda: vtl.Interpolator(2**62, 1).process(np.zeros((8, 1), F32)), f"result of 8 x {2**62} x 1 elements"),
    # a parameter that alone makes the result impossible, even an empty one
    (lambda: vtl.extract_waveforms(np.zeros(10), np.zeros(0, np.int64), 2**62, 0), "window"),
    (lambda: vtl.extract_waveforms(np.zeros(10), np.array([2, 5]), 2**64 - 1, 0), "window"),
    # per-channel or per-tap state allocated at construction
    (lambda: vtl.LmsFilter(2**62, 0.1), "taps"),
    (lambda: vtl.NlmsFilter(2**63, 0.1, 0.01), "taps"),
    (lambda: vtl.ThresholdDetector(2**62, 1.0, 10), "channels"),
    (lambda: vtl.ThresholdDetector(2**50, 1.0, 10), "channels"),  # fits 64 bits, but no memory holds it
    (lambda: vtl.ZeroCrossingDetector(2**62), "channels"),
    (lambda: vtl.ArtifactDetector(2**62, 1.0, 1.0), "channels"),
    (lambda: vtl.ArtifactDetector.amplitude_only(2**63, 1.0), "channels"),
    (lambda: vtl.Interpolator(2, 2**62), "channels"),
])
def test_a_size_too_large_is_a_memory_error_naming_it(call, text):
    with pytest.raises(MemoryError, match=f"^{re.escape(text)} is too large$"):
        call()


def test_sizes_just_inside_the_limits_still_work():
    # The same paths at sizes that can be held: nothing is refused on the way.
    assert vtl.extract_waveforms(np.zeros(10), np.zeros(0, np.int64), 2**40, 0).shape == (0, 2**40)
    assert vtl.Interpolator(2**40, 1).process(np.empty((0, 1), F32)).shape == (0, 1)
    assert vtl.ssvep_references(250.0, 3, 10.0, n_harmonics=4).shape == (3, 8)
