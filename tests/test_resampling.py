import numpy as np
import pytest

import vantelis as vtl

# Fixed channel counts and a few that take the any-size path.
CHANNEL_COUNTS = [1, 2, 3, 4, 8, 16, 32, 64, 100]


def layouts(x):
    """The same logical block as C-ordered, Fortran-ordered and strided-slice arrays."""
    wide = np.zeros((x.shape[0] * 2, x.shape[1] * 3), np.float32)
    wide[::2, ::3] = x
    return {"C": np.ascontiguousarray(x), "F": np.asfortranarray(x), "sliced": wide[::2, ::3]}


def random_cuts(rng, n, pieces):
    cuts = np.sort(rng.choice(np.arange(0, n + 1), size=pieces, replace=True))
    return list(zip([0, *cuts], [*cuts, n]))  # includes empty pieces


def stream(channels, n, seed):
    return np.random.default_rng(seed).standard_normal((n, channels)).astype(np.float32)


# ---- Decimator -----------------------------------------------------------------------------

@pytest.mark.parametrize("channels", CHANNEL_COUNTS)
@pytest.mark.parametrize("factor", [1, 3, 4, 10])
def test_decimator_equals_slicing_over_any_split_and_layout(channels, factor):
    x = stream(channels, 257, seed=channels * factor)
    rng = np.random.default_rng(factor)
    for name, view in layouts(x).items():
        dec = vtl.Decimator(factor, channels)
        out = np.concatenate([dec.process(view[a:b]) for a, b in random_cuts(rng, len(x), 9)])
        assert out.dtype == np.float32
        np.testing.assert_array_equal(out, x[::factor], err_msg=name)


def test_decimator_block_lengths_follow_the_cycle():
    x = stream(8, 1001, seed=1)
    dec = vtl.Decimator(4, 8)
    out = dec.process(x)
    assert out.shape == (251, 8)
    np.testing.assert_array_equal(out[-1], x[1000])
    # After 1001 rows the phase is 1: the next block keeps its rows 3, 7, 11, ...
    y = stream(8, 12, seed=2)
    np.testing.assert_array_equal(dec.process(y), y[3::4])

    dec = vtl.Decimator(4, 2)
    lengths = [dec.process(stream(2, 3, seed=i)).shape[0] for i in range(8)]
    assert lengths == [1, 1, 1, 0, 1, 1, 1, 0]

    # A factor larger than the block drops stream samples 3..9 whatever the block sizes.
    dec = vtl.Decimator(10, 4)
    s = stream(4, 12, seed=3)
    np.testing.assert_array_equal(dec.process(s[:3]), s[:1])
    assert dec.process(s[3:10]).shape == (0, 4)
    np.testing.assert_array_equal(dec.process(s[10:]), s[10:11])


def test_decimator_empty_block_and_reset():
    dec = vtl.Decimator(3, 4)
    x = stream(4, 5, seed=4)
    dec.process(x[:2])
    empty = dec.process(np.empty((0, 4), np.float32))
    assert empty.shape == (0, 4) and empty.dtype == np.float32
    np.testing.assert_array_equal(dec.process(x[2:]), x[3:4])  # phase unchanged by the empty block
    dec.process(x[:1])
    assert dec.reset() is None
    np.testing.assert_array_equal(dec.process(x), x[::3])  # the row after a reset is kept


def test_decimator_factor_one_copies_and_keeps_bits():
    x = np.array([[np.nan, -0.0], [np.inf, 1e-45]], np.float32)
    out = vtl.Decimator(1, 2).process(x)
    assert out.tobytes() == x.tobytes()


def test_decimator_huge_factor():
    dec = vtl.Decimator(2**64 - 1, 1)
    x = stream(1, 5, seed=5)
    np.testing.assert_array_equal(dec.process(x), x[:1])
    assert dec.process(x).shape == (0, 1)


@pytest.mark.parametrize("args, message", [
    ((0, 0), "factor must be at least 1"),
    ((0, 4), "factor must be at least 1"),
    ((2, 0), "channels must be at least 1"),
])
def test_decimator_invalid_construction(args, message):
    with pytest.raises(ValueError) as info:
        vtl.Decimator(*args)
    assert str(info.value) == message


def test_decimator_argument_and_block_errors():
    with pytest.raises(OverflowError):
        vtl.Decimator(-1, 4)
    with pytest.raises(TypeError, match="argument 'channels'"):
        vtl.Decimator(2, 4.0)
    with pytest.raises(TypeError):
        vtl.Decimator(2)
    dec = vtl.Decimator(2, 8)
    dec.process(stream(8, 1, seed=6))
    with pytest.raises(ValueError) as info:
        dec.process(np.zeros((5, 7), np.float32))
    assert str(info.value) == "Channel count mismatch: Decimator configured for 8 channels, got 7"
    with pytest.raises(TypeError, match="argument 'input'"):
        dec.process(np.zeros((5, 8), np.float64))
    with pytest.raises(TypeError, match="argument 'input'"):
        dec.process(np.zeros(8, np.float32))
    x = stream(8, 3, seed=7)
    np.testing.assert_array_equal(dec.process(x), x[1::2])  # failures left the phase alone


def test_decimator_getters_repr_doc():
    dec = vtl.Decimator(4, 100)
    assert (dec.factor, dec.channels) == (4, 100)
    assert repr(dec) == "Decimator(factor=4, channels=100)"
    assert vtl.Decimator.__text_signature__ == "(factor, channels)"
    assert vtl.Decimator.__doc__.startswith("Decimator for reducing sample rate.")


# ---- Interpolator --------------------------------------------------------------------------

def linear_reference(x, factor):
    """Float32 transcription: x0 repeated, then ramps prev + (x - prev) * (k / F)."""
    f = np.float32(factor)
    t = np.arange(factor, dtype=np.float32) / f  # each fraction rounded to float32 first
    out = np.empty((len(x) * factor, x.shape[1]), np.float32)
    prev = None
    for r, row in enumerate(x):
        block = out[r * factor:(r + 1) * factor]
        if prev is None:
            block[:] = row
        else:
            d = row - prev
            block[:] = prev + d * t[:, None]
        prev = row
    return out


def zero_insert_reference(x, factor):
    out = np.zeros((len(x) * factor, x.shape[1]), np.float32)
    out[::factor] = x
    return out


REFERENCES = {
    "zero_order": lambda x, f: np.repeat(x, f, axis=0),
    "zero_insert": zero_insert_reference,
    "linear": linear_reference,
}


@pytest.mark.parametrize("method", sorted(REFERENCES))
@pytest.mark.parametrize("channels", CHANNEL_COUNTS)
# Factors above 64 on the fixed channel counts fill every output row too.
@pytest.mark.parametrize("factor", [1, 3, 4, 65, 100])
def test_interpolator_matches_reference_over_any_split_and_layout(method, channels, factor):
    x = stream(channels, 40, seed=channels + factor)
    expected = REFERENCES[method](x, factor)
    rng = np.random.default_rng(factor)
    for name, view in layouts(x).items():
        interp = vtl.Interpolator(factor, channels, method)
        out = np.concatenate([interp.process(view[a:b]) for a, b in random_cuts(rng, len(x), 6)])
        assert out.dtype == np.float32 and out.shape == expected.shape
        np.testing.assert_array_equal(out, expected, err_msg=name)


@pytest.mark.parametrize("method, gain", [("zero_insert", 4.0), ("zero_order", 1.0), ("linear", 1.0)])
def test_interpolator_low_pass_gain_that_keeps_a_sine(method, gain):
    # A unit 5 Hz sine at 250 Hz, up by 4, through a low-pass of that gain below the old Nyquist
    # frequency: amplitude 1, as scipy.signal.resample_poly gives; through a unity-gain low-pass
    # the zero-inserted sine keeps only 1/4.
    from scipy import signal
    x = np.sin(2 * np.pi * 5.0 * np.arange(2000) / 250.0)
    up = vtl.Interpolator(4, 1, method).process(x.astype(np.float32)[:, None])[:, 0]
    sos = signal.butter(8, 100.0, fs=1000.0, output="sos")
    unity = signal.sosfilt(sos, up.astype(np.float64))[4000:]
    assert np.max(np.abs(gain * unity)) == pytest.approx(1.0, abs=0.002)
    assert np.max(np.abs(signal.resample_poly(x, 4, 1)[1000:-1000])) == pytest.approx(1.0, abs=0.002)
    if method == "zero_insert":
        assert np.max(np.abs(unity)) == pytest.approx(0.25, abs=0.001)


@pytest.mark.parametrize("method, expected", [
    ("linear", [0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7]),
    ("zero_order", [0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8]),
    ("zero_insert", [0, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0]),
])
def test_interpolator_small_column(method, expected):
    column = np.array([[0.0], [4.0], [8.0]], np.float32)
    out = vtl.Interpolator(4, 1, method).process(column)
    assert out.shape == (12, 1)
    np.testing.assert_array_equal(out[:, 0], expected)
    interp = vtl.Interpolator(4, 1, method)
    split = np.concatenate([interp.process(column[:1]), interp.process(column[1:])])
    np.testing.assert_array_equal(split[:, 0], expected)


def test_interpolator_linear_factor_one_delays_by_one_row_and_reset_restarts():
    x = stream(4, 6, seed=8)
    interp = vtl.Interpolator(1, 4)
    out = interp.process(x)
    np.testing.assert_array_equal(out, np.concatenate([x[:1], x[:-1]]))
    assert interp.reset() is None
    np.testing.assert_array_equal(interp.process(x), out)
    for method in ("zero_order", "zero_insert"):
        np.testing.assert_array_equal(vtl.Interpolator(1, 4, method).process(x), x)


def test_interpolator_non_finite_sample_spoils_the_whole_ramp():
    out = vtl.Interpolator(3, 1).process(np.array([[1.0], [np.inf], [2.0]], np.float32))[:, 0]
    assert list(out[:3]) == [1.0, 1.0, 1.0]
    assert np.isnan(out[3])  # 1 + inf * 0
    assert np.isinf(out[4]) and np.isinf(out[5])
    assert np.isnan(out[6:]).all()  # inf + (2 - inf) * t


def test_interpolator_empty_block_changes_nothing():
    interp = vtl.Interpolator(3, 8)
    x = stream(8, 2, seed=9)
    first = interp.process(x[:1])
    empty = interp.process(np.empty((0, 8), np.float32))
    assert empty.shape == (0, 8) and empty.dtype == np.float32
    rest = interp.process(x[1:])
    np.testing.assert_array_equal(np.concatenate([first, rest]), linear_reference(x, 3))


@pytest.mark.parametrize("factor, rows", [(2**62, 4), (2**63, 2), (2**64 - 1, 3)])
def test_interpolator_impossible_output_is_memory_error(factor, rows):
    interp = vtl.Interpolator(factor, 1, "zero_order")
    with pytest.raises(MemoryError):
        interp.process(np.zeros((rows, 1), np.float32))
    assert interp.process(np.empty((0, 1), np.float32)).shape == (0, 1)


@pytest.mark.parametrize("channels", [2**62, 2**63, 2**64 - 1])
def test_interpolator_impossible_channel_count_is_memory_error_at_construction(channels):
    # The previous row of every channel is allocated with the object; a count whose byte size
    # cannot exist is refused there, not accepted and left to fail later.
    with pytest.raises(MemoryError):
        vtl.Interpolator(2, channels)


@pytest.mark.parametrize("args, error, message", [
    ((0, 4), ValueError, "factor must be at least 1"),
    ((0, 0, "bogus"), ValueError, "factor must be at least 1"),
    ((2, 0, "bogus"), ValueError, "channels must be at least 1"),
    ((2, 4, "Linear"), ValueError, "method must be 'zero_order', 'linear', or 'zero_insert'"),
    ((2, 4, "zero-order"), ValueError, "method must be 'zero_order', 'linear', or 'zero_insert'"),
    ((2, 4, " linear"), ValueError, "method must be 'zero_order', 'linear', or 'zero_insert'"),
    ((2, 4, None), TypeError, "argument 'method': "),
    ((2, 4, b"linear"), TypeError, "argument 'method': "),
    ((-2, 4), OverflowError, ""),
    ((2, -4), OverflowError, ""),
])
def test_interpolator_invalid_construction(args, error, message):
    with pytest.raises(error) as info:
        vtl.Interpolator(*args)
    assert str(info.value).startswith(message)


def test_interpolator_block_errors_leave_state_alone():
    interp = vtl.Interpolator(2, 8)
    x = stream(8, 2, seed=10)
    interp.process(x[:1])
    with pytest.raises(ValueError) as info:
        interp.process(np.zeros((5, 7), np.float32))
    assert str(info.value) == "Channel count mismatch: Interpolator configured for 8 channels, got 7"
    with pytest.raises(TypeError, match="argument 'input'"):
        interp.process(np.zeros((5, 8), np.float64))
    with pytest.raises(TypeError, match="argument 'input'"):
        interp.process(np.zeros((1, 5, 8), np.float32))
    np.testing.assert_array_equal(interp.process(x[1:]), linear_reference(x, 2)[2:])


def test_interpolator_getters_repr_doc():
    interp = vtl.Interpolator(2, 8)
    assert (interp.factor, interp.channels, interp.method) == (2, 8, "linear")
    assert repr(interp) == "Interpolator(factor=2, channels=8, method='linear')"
    other = vtl.Interpolator(factor=3, channels=100, method="zero_insert")
    assert repr(other) == "Interpolator(factor=3, channels=100, method='zero_insert')"
    assert vtl.Interpolator.__text_signature__ == '(factor, channels, method="linear")'
    assert vtl.Interpolator.__doc__.startswith("Interpolator for increasing sample rate.")
