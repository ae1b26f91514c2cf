"""CAR, SurfaceLaplacian and ChannelRouter: channel re-referencing and routing of float32 blocks."""
import numpy as np
import pytest
from conftest import run_on_small_stack

import vantelis as vtl

F32 = np.float32


def eeg_block(rng, n, channels):
    """Noise whose magnitudes span several decades, so that any change in summation order shows."""
    scale = 10.0 ** rng.uniform(-2, 3, size=(1, channels))
    return (rng.standard_normal((n, channels)) * scale + rng.uniform(-50, 50, size=(1, channels))).astype(F32)


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def layouts(x):
    """The same logical block in several memory layouts (the data is x each time)."""
    n, c = x.shape
    big = np.zeros((2 * n, 3 * c), dtype=F32)
    big[::2, ::3] = x
    flipped = np.ascontiguousarray(x[::-1, ::-1])
    row = x[:1]
    return {
        "c": np.ascontiguousarray(x),
        "fortran": np.asfortranarray(x),
        "sliced": big[::2, ::3],
        "negative": flipped[::-1, ::-1],
        "read-only": np.frombuffer(x.tobytes(), dtype=F32).reshape(n, c),
        "broadcast": np.broadcast_to(row, (n, c)),  # every row is row 0
    }


# ---- plain float32 recipes -------------------------------------------------------------------

def car_recipe(x):
    s = np.zeros(x.shape[0], dtype=F32)
    for j in range(x.shape[1]):
        s = s + x[:, j]
    return x - (s / F32(x.shape[1]))[:, None]


def laplacian_recipe(x, neighbors):
    y = x.copy()
    for i, lst in enumerate(neighbors):
        if not lst:
            continue
        s = np.zeros(x.shape[0], dtype=F32)
        for n in lst:
            s = s + x[:, n]
        y[:, i] = x[:, i] - s / F32(len(lst))
    return y


def linear_neighbors(c):
    return [[1]] + [[i - 1, i + 1] for i in range(1, c - 1)] + [[c - 2]]


# ---- CAR ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("channels", [1, 2, 3, 4, 8, 16, 32, 64, 100])
def test_car_matches_the_left_to_right_float32_recipe(rng, channels):
    x = eeg_block(rng, 257, channels)
    car = vtl.CAR(channels)
    out = car.process(x)
    assert out.flags.c_contiguous and out.flags.writeable and out.dtype == F32
    assert same_bits(out, car_recipe(x))
    if channels == 1:
        assert not out.any()


@pytest.mark.parametrize("channels, largest, finite", [
    (34, 1e37, True), (35, 1e37, False), (64, 5e36, True), (64, 1e37, False),
])
def test_car_holds_while_the_channel_count_times_the_largest_sample_fits_float32(channels, largest, finite):
    x = np.full((2, channels), largest, F32)
    x[1] *= -1
    fits = lambda count: count * float(F32(largest)) < float(np.finfo(F32).max)  # noqa: E731
    assert fits(channels) == finite
    assert np.isfinite(vtl.CAR(channels).process(x)).all() == finite
    # The same bound with a channel's neighbour count: channel 0 lists all the others.
    laplacian = vtl.SurfaceLaplacian.custom(channels, [list(range(1, channels))] + [[0]] * (channels - 1))
    assert np.isfinite(laplacian.process(x)[:, 0]).all() == fits(channels - 1)


def test_car_rows_sum_to_zero_and_non_finite_values_spread_along_their_row():
    x = np.array([[1.0, 2.0, 3.0, 6.0],
                  [np.nan, 1.0, 2.0, 3.0],
                  [np.inf, 1.0, 2.0, 3.0]], dtype=F32)
    out = vtl.CAR(4).process(x)
    np.testing.assert_array_equal(out[0], [-2.0, -1.0, 0.0, 3.0])
    assert np.isnan(out[1]).all()
    assert np.isnan(out[2, 0]) and (out[2, 1:] == -np.inf).all()


# ---- SurfaceLaplacian --------------------------------------------------------------------------

@pytest.mark.parametrize("channels", [2, 3, 4, 7, 8, 16, 32, 64])
def test_linear_laplacian_subtracts_the_mean_of_adjacent_channels(rng, channels):
    x = eeg_block(rng, 129, channels)
    out = vtl.SurfaceLaplacian.linear(channels).process(x)
    # (a + b) / 2 and 0.5 a + 0.5 b agree in float32 away from overflow and subnormals.
    assert same_bits(out, laplacian_recipe(x, linear_neighbors(channels)))
    assert same_bits(out[:, 0], x[:, 0] - x[:, 1])
    assert same_bits(out[:, -1], x[:, -1] - x[:, -2])


@pytest.mark.parametrize("neighbors", [
    [[]],                                   # one channel, no neighbours: identity
    [[], [], []],
    [[1], [0, 2], [1, 3], [2]],             # the chain of a 4-channel strip
    [[1, 1, 2], [], [0], [0, 1, 2]],        # repeats count once per occurrence
    [[3, 5, 7, 1], [0], [7, 6, 5, 4, 3], [2], [0, 1, 2, 3, 5, 6, 7], [4], [0], [1]],
], ids=["single", "all-empty", "chain", "repeats", "eight-irregular"])
def test_custom_laplacian_matches_the_neighbour_mean_recipe(rng, neighbors):
    x = eeg_block(rng, 64, len(neighbors))
    out = vtl.SurfaceLaplacian.custom(len(neighbors), neighbors).process(x)
    assert same_bits(out, laplacian_recipe(x, neighbors))
    if not any(neighbors):
        assert same_bits(out, x)


def test_linear_weights_and_custom_division_differ_only_where_the_sum_overflows(rng):
    chain = [[1], [0, 2], [1, 3], [2]]
    x = eeg_block(rng, 50, 4)
    linear, custom = vtl.SurfaceLaplacian.linear(4), vtl.SurfaceLaplacian.custom(4, chain)
    assert same_bits(linear.process(x), custom.process(x))
    big = np.full((1, 4), 3e38, dtype=F32)
    np.testing.assert_array_equal(linear.process(big), [[0.0, 0.0, 0.0, 0.0]])
    np.testing.assert_array_equal(custom.process(big), [[0.0, -np.inf, -np.inf, 0.0]])


def test_laplacian_nan_reaches_only_its_channel_and_the_channels_listing_it():
    x = np.ones((2, 8), dtype=F32)
    x[1, 3] = np.nan
    out = vtl.SurfaceLaplacian.linear(8).process(x)
    assert not np.isnan(out[0]).any()
    np.testing.assert_array_equal(np.isnan(out[1]), [c in (2, 3, 4) for c in range(8)])


# ---- ChannelRouter -----------------------------------------------------------------------------

def special_values(rng, n, channels):
    """float32 bit patterns including NaN payloads, signed zeros, infinities and subnormals."""
    bits = rng.integers(0, 2**32, size=(n, channels), dtype=np.uint64).astype(np.uint32)
    specials = np.array([0x7FC00001, 0xFFA00000, 0x7F800001, 0x80000000, 0x00000000, 0x7F800000,
                         0xFF800000, 0x00000001, 0x807FFFFF], dtype=np.uint32)
    bits[: len(specials), 0] = specials
    return bits.view(F32)


@pytest.mark.parametrize("make, in_channels, indices", [
    (lambda: vtl.ChannelRouter.select(8, [0, 2, 4]), 8, [0, 2, 4]),
    (lambda: vtl.ChannelRouter.select(8, [7, 7, 0]), 8, [7, 7, 0]),
    (lambda: vtl.ChannelRouter.select(2, [0, 1, 0, 1, 1]), 2, [0, 1, 0, 1, 1]),
    (lambda: vtl.ChannelRouter.select(8, [1, 0, 3, 2]), 8, [1, 0, 3, 2]),          # fixed (8, 4)
    (lambda: vtl.ChannelRouter.select(9, [1, 0, 3, 2]), 9, [1, 0, 3, 2]),          # any other pair
    (lambda: vtl.ChannelRouter.select(16, list(range(15, -1, -2))), 16, list(range(15, -1, -2))),
    (lambda: vtl.ChannelRouter.permute(4, [0, 0, 0, 0]), 4, [0, 0, 0, 0]),
    (lambda: vtl.ChannelRouter.permute(4, [0, 0, 1, 2]), 4, [0, 0, 1, 2]),  # a repeat drops channel 3
    (lambda: vtl.ChannelRouter.permute(64, list(range(63, -1, -1))), 64, list(range(63, -1, -1))),
    (lambda: vtl.ChannelRouter.permute(32, (5,) * 32), 32, [5] * 32),
    (lambda: vtl.ChannelRouter.permute(5, range(5)), 5, list(range(5))),
    (lambda: vtl.ChannelRouter.identity(3), 3, [0, 1, 2]),
    (lambda: vtl.ChannelRouter.identity(16), 16, list(range(16))),
])
def test_router_copies_the_chosen_columns_bit_for_bit(rng, make, in_channels, indices):
    router = make()
    assert (router.in_channels, router.out_channels) == (in_channels, len(indices))
    x = special_values(rng, 40, in_channels)
    out = router.process(x)
    assert out.flags.c_contiguous and out.flags.writeable
    assert same_bits(out, np.ascontiguousarray(x[:, indices]))
    assert out is not x and not np.shares_memory(out, x)


def test_fixed_and_any_size_routers_agree_on_the_same_mapping(rng):
    x9 = special_values(rng, 30, 9)
    fixed = vtl.ChannelRouter.select(8, [1, 0, 3, 2]).process(np.ascontiguousarray(x9[:, :8]))
    dynamic = vtl.ChannelRouter.select(9, [1, 0, 3, 2]).process(x9)
    assert same_bits(fixed, dynamic)


def test_zero_channel_router_passes_empty_rows():
    router = vtl.ChannelRouter.permute(0, [])
    assert (router.in_channels, router.out_channels) == (0, 0)
    assert router.process(np.zeros((5, 0), dtype=F32)).shape == (5, 0)


# ---- shared behaviour of the three processors ---------------------------------------------------

PROCESSORS = {
    "car-fixed": (lambda: vtl.CAR(8), 8),
    "car-any": (lambda: vtl.CAR(5), 5),
    "laplacian-fixed": (lambda: vtl.SurfaceLaplacian.linear(8), 8),
    "laplacian-any": (lambda: vtl.SurfaceLaplacian.linear(5), 5),
    "laplacian-custom": (lambda: vtl.SurfaceLaplacian.custom(8, linear_neighbors(8)), 8),
    "router-fixed": (lambda: vtl.ChannelRouter.select(8, [7, 1, 1, 3]), 8),
    "router-any": (lambda: vtl.ChannelRouter.select(5, [4, 0, 0]), 5),
}


@pytest.mark.parametrize("name", PROCESSORS)
def test_every_memory_layout_gives_the_result_of_the_c_ordered_copy(rng, name):
    make, channels = PROCESSORS[name]
    proc = make()
    x = eeg_block(rng, 33, channels)
    before = proc.process(x)
    for layout, view in layouts(x).items():
        expected = proc.process(np.ascontiguousarray(view))
        got = proc.process(view)
        assert got.flags.c_contiguous, layout
        assert same_bits(got, expected), layout
    assert proc.process(np.zeros((0, channels), dtype=F32)).shape == (0, before.shape[1])
    assert proc.reset() is None
    assert same_bits(proc.process(x), before)


@pytest.mark.parametrize("layout", ["c", "fortran", "sliced", "negative", "broadcast"])
def test_the_three_classes_as_pipeline_stages(rng, layout):
    x = layouts(eeg_block(rng, 100, 8))[layout]
    car, lap, router = vtl.CAR(8), vtl.SurfaceLaplacian.linear(8), vtl.ChannelRouter.select(8, [6, 2, 2, 0])
    pipeline = vtl.Pipeline([car, lap, router])
    expected = router.process(lap.process(car.process(x)))
    assert same_bits(pipeline.process(x), expected)
    # Stateless objects take only shared borrows: one object may serve in several pipelines, even twice.
    twice = vtl.Pipeline([vtl.Pipeline([car, car]), car])
    assert same_bits(twice.process(x), car.process(car.process(car.process(x))))
    assert pipeline.reset() is None


@pytest.mark.parametrize("name", PROCESSORS)
def test_an_output_too_large_for_memory_is_a_memory_error(name):
    make, channels = PROCESSORS[name]
    proc = make()
    huge = np.broadcast_to(np.zeros((1, channels), dtype=F32), (2**40, channels))
    with pytest.raises(MemoryError):
        proc.process(huge)


def test_router_output_size_that_would_wrap_is_a_memory_error():
    # 2**60 rows times 32 output channels is 2**65 elements: more than 64 bits can count.
    huge = np.broadcast_to(np.zeros((1, 1), dtype=F32), (2**60, 1))
    with pytest.raises(MemoryError, match=f"^result of {2**60} x 32 elements is too large$"):
        vtl.ChannelRouter.select(1, [0] * 32).process(huge)


# ---- construction, getters, errors --------------------------------------------------------------

def test_getters_and_reprs():
    assert repr(vtl.CAR(16)) == "CAR(channels=16)" and vtl.CAR(channels=3).channels == 3
    assert repr(vtl.SurfaceLaplacian.linear(channels=16)) == "SurfaceLaplacian(channels=16)"
    assert vtl.SurfaceLaplacian.custom(channels=2, neighbors=[[1], []]).channels == 2
    assert repr(vtl.ChannelRouter.select(in_channels=8, indices=[0, 2, 4])) == \
        "ChannelRouter(in_channels=8, out_channels=3)"
    assert repr(vtl.ChannelRouter.identity(channels=100)) == "ChannelRouter(in_channels=100, out_channels=100)"
    assert repr(vtl.ChannelRouter.permute(channels=4, indices=[3, 2, 1, 0])) == \
        "ChannelRouter(in_channels=4, out_channels=4)"


@pytest.mark.parametrize("call, error, message", [
    (lambda: vtl.CAR(0), ValueError, "^channels must be at least 1$"),
    (lambda: vtl.CAR(-1), OverflowError, None),
    (lambda: vtl.CAR(2**64), OverflowError, None),
    (lambda: vtl.CAR(8.0), TypeError, "^argument 'channels': "),
    (lambda: vtl.SurfaceLaplacian.linear(0), ValueError, "^Linear Laplacian requires at least 2 channels$"),
    (lambda: vtl.SurfaceLaplacian.linear(1), ValueError, "^Linear Laplacian requires at least 2 channels$"),
    (lambda: vtl.SurfaceLaplacian.linear(-2), OverflowError, None),
    (lambda: vtl.SurfaceLaplacian.linear("8"), TypeError, "^argument 'channels': "),
    (lambda: vtl.SurfaceLaplacian.linear(2**62), MemoryError, "^channels is too large$"),
    (lambda: vtl.SurfaceLaplacian.linear(2**64 - 1), MemoryError, "^channels is too large$"),
    (lambda: vtl.SurfaceLaplacian.custom(0, []), ValueError, "^channels must be at least 1$"),
    (lambda: vtl.SurfaceLaplacian.custom(4, [[1], [0], [1]]), ValueError,
     r"^neighbors list length \(3\) must match channels \(4\)$"),
    (lambda: vtl.SurfaceLaplacian.custom(4, [[1], [0], [4], []]), ValueError, "^Invalid neighbor index 4 for 4 channels$"),
    (lambda: vtl.SurfaceLaplacian.custom(4, [[1], [0], [1, 2], []]), ValueError, "^Channel 2 cannot be its own neighbor$"),
    (lambda: vtl.SurfaceLaplacian.custom(4, [[1], [0], [2, 9], []]), ValueError, "^Channel 2 cannot be its own neighbor$"),
    (lambda: vtl.SurfaceLaplacian.custom(2, "ab"), TypeError, "^argument 'neighbors': "),
    (lambda: vtl.SurfaceLaplacian.custom(2, [[1], "0"]), TypeError, "^argument 'neighbors': "),
    (lambda: vtl.SurfaceLaplacian.custom(2, [[1], [0.0]]), TypeError, "^argument 'neighbors': "),
    (lambda: vtl.SurfaceLaplacian.custom(2, [[1], [-1]]), OverflowError, None),
    (lambda: vtl.SurfaceLaplacian(), TypeError, "^No constructor defined for SurfaceLaplacian$"),
    (lambda: vtl.ChannelRouter.select(8, []), ValueError, "^indices must not be empty$"),
    (lambda: vtl.ChannelRouter.select(8, [0, 8]), ValueError, r"^Index 1 out of bounds: indices\[1\] = 8 \(must be < 8\)$"),
    (lambda: vtl.ChannelRouter.select(0, [0]), ValueError, r"^Index 0 out of bounds: indices\[0\] = 0 \(must be < 0\)$"),
    (lambda: vtl.ChannelRouter.select(8, "01"), TypeError, "^argument 'indices': "),
    (lambda: vtl.ChannelRouter.select(8, [0, -1]), OverflowError, None),
    (lambda: vtl.ChannelRouter.select(8.0, [0]), TypeError, "^argument 'in_channels': "),
    (lambda: vtl.ChannelRouter.permute(4, [3, 2, 1]), ValueError, r"^indices length \(3\) must match channels \(4\)$"),
    (lambda: vtl.ChannelRouter.permute(4, [9, 9, 9]), ValueError, r"^indices length \(3\) must match channels \(4\)$"),
    (lambda: vtl.ChannelRouter.permute(4, [0, 1, 4, 9]), ValueError,
     r"^Index 2 out of bounds: indices\[2\] = 4 \(must be < 4\)$"),
    (lambda: vtl.ChannelRouter.permute(4, [0, 1, 2, -1]), OverflowError, None),
    (lambda: vtl.ChannelRouter.identity(0), ValueError, "^channels must be at least 1$"),
    (lambda: vtl.ChannelRouter.identity(2**64 - 1), MemoryError, "^channels is too large$"),
    (lambda: vtl.ChannelRouter(), TypeError, "^No constructor defined for ChannelRouter$"),
])
def test_construction_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("proc, channels, message", [
    (vtl.CAR(8), 8, "Channel count mismatch: CAR configured for 8 channels, got 4"),
    (vtl.SurfaceLaplacian.linear(16), 16, "Channel count mismatch: SurfaceLaplacian configured for 16 channels, got 4"),
    (vtl.ChannelRouter.select(8, [0]), 8,
     "Channel count mismatch: ChannelRouter configured for 8 input channels, got 4"),
])
def test_process_errors(proc, channels, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        proc.process(np.zeros((100, 4), dtype=F32))
    for bad in [np.zeros((10, channels)), np.zeros(channels, dtype=F32), [[0.0] * channels]]:
        with pytest.raises(TypeError, match="^argument 'input': "):
            proc.process(bad)
    with pytest.raises(TypeError):
        proc.reset(1)


def test_largest_configurations_run_on_a_small_stack(rng):
    x = eeg_block(rng, 64, 64)
    wide = np.tile(x, (1, 2))

    def run():
        for proc, n in [(vtl.CAR(64), 64), (vtl.CAR(65), 65), (vtl.SurfaceLaplacian.linear(64), 64),
                        (vtl.SurfaceLaplacian.linear(65), 65), (vtl.SurfaceLaplacian.custom(64, linear_neighbors(64)), 64),
                        (vtl.ChannelRouter.identity(64), 64), (vtl.ChannelRouter.select(64, list(range(64)) * 2), 64)]:
            data = np.ascontiguousarray(wide[:, :n])
            proc.process(data)
            proc.process(np.asfortranarray(data))
            proc.reset()
            repr(proc)
        return True

    assert run_on_small_stack(run)
