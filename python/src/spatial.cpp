// Channel re-referencing and routing as Python block processors: CAR, SurfaceLaplacian and
// ChannelRouter. None of them changes after construction, so every entry takes a shared borrow
// and one object may serve as a stage of several pipelines at once. Inputs of any strides are
// read at their logical positions; outputs are new C-ordered float32 arrays.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bind/kernel.hpp"
#include "car.hpp"
#include "filter/laplacian.hpp"
#include "interrupt.hpp"
#include "router.hpp"

namespace {

// Calls body(r, x) for every row r of the block, x(j) giving element (r, j): a plain pointer
// read when the row is contiguous, a strided read otherwise.
template <class Body>
void for_each_row(const vt::F32Block& input, Body&& body) {
    const std::size_t rows = input.rows();
    // The layout test is made once per block rather than once per row, so the generic body is
    // instantiated twice: once with plain pointer reads and once with strided reads.
    if (input.rows_contiguous()) {
        for (std::size_t r = 0; r < rows; ++r) {
            const float* p = input.row(r);
            // The accessor captures the row pointer by value. The pointer stays valid because body
            // is called right here, while input is still alive.
            body(r, [p](std::size_t j) { return p[j]; });
        }
    } else {
        // This accessor captures the block by reference and the row index by value. Every element
        // is read through input(r, j), which follows the block's strides.
        for (std::size_t r = 0; r < rows; ++r) body(r, [&input, r](std::size_t j) { return input(r, j); });
    }
}

// The output block of a same-shaped processor; its size is checked by NewArray (MemoryError).
vt::NewArray<float> output_like(const vt::F32Block& input, std::size_t channels) {
    // The column count is taken from the caller, not from input, because a router's output width
    // can differ from its input width. The new array is C-ordered, so row r starts at r *
    // channels, which is the offset every process routine writes to.
    return vt::NewArray<float>({input.rows(), channels});
}

// =================================================================================================
// CAR
// =================================================================================================

// Stateless: the channel count alone chooses the fixed-size routine (4, 8, 16, 32, 64) or the
// routine for any other count.
struct PyCAR {
    // make_car has already checked that this is at least 1. Each process call compares it with the
    // input's column count before any work is done.
    std::uint64_t channels;
};

// Rows re-referenced side by side at the fixed sizes (their sums are independent).
constexpr std::size_t kCarRowsAtOnce = 4;

// This is the class docstring. Its Python text signature "(channels)" is passed separately when
// the class is registered in car_class.
constexpr const char* kCarDoc =
    "Common Average Reference (CAR) spatial filter.\n"
    "\n"
    "Subtracts the mean of all channels from each channel, sample by sample. This removes\n"
    "common-mode noise and makes recordings reference-independent. Widely used in EEG, ECoG and\n"
    "other multi-channel neural recordings. The channel sum runs left to right in float32, so\n"
    "results are reproducible to the bit. CAR keeps no history and works as a Pipeline stage.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "car = vtl.CAR(channels=8)\n"
    "block = np.random.default_rng(0).standard_normal((1000, 8)).astype(np.float32)\n"
    "output = car.process(block)\n"
    "assert np.allclose(output.mean(axis=1), 0.0, atol=1e-6)\n"
    "```";

// The leading "process($self, input)\n--\n\n" follows the CPython docstring convention: everything
// before the "--" line becomes the method's text signature, and the rest is the help text.
constexpr const char* kCarProcessDoc =
    "process($self, input)\n--\n\n"
    "Process multi-channel data through the CAR filter.\n"
    "\n"
    "Args:\n"
    "    input: Input data as a 2D float32 array with shape (samples, channels), any memory layout.\n"
    "\n"
    "Returns:\n"
    "    Filtered data as a 2D float32 array with the same shape.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the input is not 2D or the channel count doesn't match.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    car = vtl.CAR(8)\n"
    "    block = np.random.default_rng(1).standard_normal((1000, 8)).astype(np.float32)\n"
    "    referenced = car.process(block)  # shape (1000, 8)\n"
    "    ```";

// Only zero is refused. There is no upper bound, because any count not in the fixed set falls to
// the runtime-sized routine in car_process.
PyCAR make_car(std::uint64_t channels) {
    if (channels == 0) vt::raise_value_error("channels must be at least 1");
    return PyCAR{channels};
}

vt::NewArray<float> car_process(const PyCAR& self, vt::F32Block input) {
    // The channel check comes before the output is allocated, so a mismatched block raises
    // ValueError without allocating anything.
    if (input.cols() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: CAR configured for ", self.channels,
                                      " channels, got ", input.cols()));
    // After the check above, n equals self.channels.
    const std::size_t n = input.cols();
    vt::NewArray<float> output = output_like(input, n);
    float* y = output.data();
    // with_size calls the lambda with a compile-time size only when n is one of the listed counts,
    // and then returns true. For example, n = 8 gives N = 8, while n = 10 returns false and is
    // handled by the general loop below.
    const bool fixed = vt::with_size<4, 8, 16, 32, 64>(n, [&](auto size) {
        constexpr std::size_t N = size();
        constexpr std::size_t K = kCarRowsAtOnce;
        // Each of the K row slots gets its own staging row. All K pointers are passed together in
        // one call, so sharing a single buffer would let a later gathered row overwrite an earlier
        // one before it is used. For N = 64 this takes 4 × 64 floats, or 1 KiB, on the stack.
        float staging[K][N];
        const std::size_t rows = input.rows();
        std::size_t r = 0;
        // The loop covers whole groups of K rows, and the tail loop at the end finishes the rest.
        // For example, with rows = 10 and K = 4, the groups start at r = 0 and r = 4; r = 8 stops
        // because 12 > 10, and rows 8 and 9 go one at a time.
        for (; r + K <= rows; r += K) {
            const float* x[K];
            float* out[K];
            for (std::size_t k = 0; k < K; ++k) {
                x[k] = input.row_or_gather(r + k, staging[k]);
                // Output rows are N floats apart because the output is C-ordered with exactly N
                // columns.
                out[k] = y + (r + k) * N;
            }
            vantelis::common_average_reference<N, K>(x, out);
        }
        // Only one row is handled at a time here, so one staging row is enough.
        for (; r < rows; ++r) vantelis::common_average_reference<N>(input.row_or_gather(r, staging[0]), y + r * N);
    });
    // For counts outside the fixed set, the routine receives the element accessor instead of a row
    // pointer, so a non-contiguous block is read in place rather than gathered.
    if (!fixed)
        for_each_row(input, [&](std::size_t r, const auto& x) { vantelis::common_average_reference(n, x, y + r * n); });
    return output;
}

// CAR keeps no per-call state, so there is nothing to clear.
void car_reset(const PyCAR&) {}

// This returns the count fixed at construction.
std::uint64_t car_channels(const PyCAR& self) { return self.channels; }

// The repr shows only the channel count, the one parameter make_car accepts.
std::string car_repr(const PyCAR& self) { return vt::cat("CAR(channels=", self.channels, ")"); }

// =================================================================================================
// SurfaceLaplacian
// =================================================================================================

template <std::size_t C>
using FixedLaplacian = std::unique_ptr<vantelis::SurfaceLaplacian<C>>;

// The fixed tables are held on the heap so that a small object stays small.
using LaplacianCores = std::variant<FixedLaplacian<4>, FixedLaplacian<8>, FixedLaplacian<16>, FixedLaplacian<32>,
                                    FixedLaplacian<64>, vantelis::SurfaceLaplacianDynamic>;

// core holds exactly one alternative, either a fixed-size table or the runtime-sized one. channels
// is stored beside it so that the channel check and the getter need no std::visit.
struct PySurfaceLaplacian {
    // Only linear() can choose a fixed-size alternative; custom() always stores the dynamic one.
    LaplacianCores core;
    // This equals the channel count of the core's table, whichever alternative is held.
    std::uint64_t channels;
};

constexpr const char* kLaplacianDoc =
    "Surface Laplacian (Hjorth) spatial filter.\n"
    "\n"
    "Replaces each channel by the channel minus the mean of its neighbor channels, sample by\n"
    "sample. This estimates the second spatial derivative, which reduces volume conduction\n"
    "effects and improves spatial resolution; it is particularly useful for motor imagery BCI.\n"
    "Neighbors are fixed at construction by linear() (an electrode strip) or custom() (any\n"
    "neighbor lists). The filter keeps no history and works as a Pipeline stage.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "laplacian = vtl.SurfaceLaplacian.linear(channels=8)\n"
    "block = np.random.default_rng(0).standard_normal((1000, 8)).astype(np.float32)\n"
    "output = laplacian.process(block)  # shape (1000, 8)\n"
    "```";

constexpr const char* kLinearDoc =
    "linear(channels)\n--\n\n"
    "Create a Surface Laplacian filter for a linear electrode array.\n"
    "\n"
    "In a linear array each electrode has at most 2 neighbors (left and right); the edge\n"
    "electrodes have only 1.\n"
    "\n"
    "Args:\n"
    "    channels (int): Number of channels in the linear array (at least 2).\n"
    "\n"
    "Returns:\n"
    "    SurfaceLaplacian: A new filter.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If channels is below 2.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import vantelis as vtl\n"
    "\n"
    "    laplacian = vtl.SurfaceLaplacian.linear(8)\n"
    "    ```";

constexpr const char* kCustomDoc =
    "custom(channels, neighbors)\n--\n\n"
    "Create a Surface Laplacian filter with custom neighbor configuration.\n"
    "\n"
    "Each channel becomes itself minus the mean of the channels in its list; a channel with an\n"
    "empty list passes through unchanged, and a repeated entry counts once per occurrence.\n"
    "\n"
    "Args:\n"
    "    channels (int): Number of channels.\n"
    "    neighbors (list[list[int]]): List of neighbor indices for each channel; each inner list\n"
    "        holds the indices of that channel's neighbors.\n"
    "\n"
    "Returns:\n"
    "    SurfaceLaplacian: A new filter.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If neighbor indices are invalid.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import vantelis as vtl\n"
    "\n"
    "    # Four electrodes in a chain: 0-1-2-3\n"
    "    laplacian = vtl.SurfaceLaplacian.custom(4, [[1], [0, 2], [1, 3], [2]])\n"
    "    ```";

constexpr const char* kLaplacianProcessDoc =
    "process($self, input)\n--\n\n"
    "Process multi-channel data through the Surface Laplacian filter.\n"
    "\n"
    "Args:\n"
    "    input: Input data as a 2D float32 array with shape (samples, channels), any memory layout.\n"
    "\n"
    "Returns:\n"
    "    Filtered data as a 2D float32 array with the same shape.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the input is not 2D or the channel count doesn't match.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    laplacian = vtl.SurfaceLaplacian.linear(8)\n"
    "    block = np.random.default_rng(1).standard_normal((1000, 8)).astype(np.float32)\n"
    "    output = laplacian.process(block)  # shape (1000, 8)\n"
    "    ```";

// This accepts any count of 2 or more. The count decides whether a fixed-size or a runtime-sized
// table is built.
PySurfaceLaplacian laplacian_linear(std::uint64_t channels) {
    if (channels < 2) vt::raise_value_error("Linear Laplacian requires at least 2 channels");
    // A default-constructed variant holds its first alternative, here an empty pointer to a
    // 4-channel table. One of the two emplace calls below always replaces it.
    PySurfaceLaplacian made{LaplacianCores{}, channels};
    // The 64-bit count is matched against the fixed sizes. For example, 16 builds
    // SurfaceLaplacian<16>, and 12 returns false.
    const bool fixed = vt::with_size<4, 8, 16, 32, 64>(channels, [&](auto size) {
        using Core = vantelis::SurfaceLaplacian<size()>;
        // The table is built by Core::linear() and moved into a heap allocation, so the variant
        // stores only a pointer.
        made.core.emplace<FixedLaplacian<size()>>(std::make_unique<Core>(Core::linear()));
    });
    // The runtime-sized builder is given vt::interrupt(), the same source that router_identity
    // ticks while filling a list whose length comes from a Python int.
    if (!fixed) made.core.emplace<vantelis::SurfaceLaplacianDynamic>(vantelis::SurfaceLaplacianDynamic::linear(channels, vt::interrupt()));
    return made;
}

// Neighbor lists are taken by value because they are flattened into one offset table and one entry
// table below, and those are moved into the core.
PySurfaceLaplacian laplacian_custom(std::uint64_t channels, std::vector<std::vector<std::uint64_t>> neighbors) {
    // Zero channels is refused before the length check, so custom(0, []) fails here.
    if (channels == 0) vt::raise_value_error("channels must be at least 1");
    // Every channel must have exactly one list, even if it is empty. An empty list leaves that
    // channel unchanged.
    if (neighbors.size() != channels)
        vt::raise_value_error(vt::cat("neighbors list length (", neighbors.size(), ") must match channels (",
                                      channels, ")"));
    std::size_t total = 0;
    for (std::size_t i = 0; i < neighbors.size(); ++i) {
        for (const std::uint64_t n : neighbors[i]) {
            // Indices are checked against the channel count as 64-bit values, so a negative Python
            // index never reaches this point as a small number.
            if (n >= channels) vt::raise_value_error(vt::cat("Invalid neighbor index ", n, " for ", channels, " channels"));
            // Comparing with the list's own position i refuses self-reference. Repeated entries
            // are not refused and count once per occurrence.
            if (n == i) vt::raise_value_error(vt::cat("Channel ", i, " cannot be its own neighbor"));
        }
        // total is the number of entries across all lists, and it sizes the flat entry table.
        total += neighbors[i].size();
    }
    // The lists were converted from Python sequences, so their sizes and sum are real allocations.
    std::vector<std::size_t> offsets;
    std::vector<std::uint64_t> entries;
    // One offset per channel plus a closing one, reserved up front so the pushes below never
    // reallocate.
    offsets.reserve(neighbors.size() + 1);
    entries.reserve(total);
    // The offsets form a prefix-sum table: channel i's neighbors are entries[offsets[i]] up to,
    // but not including, entries[offsets[i + 1]]. For example, [[1], [0, 2], [1, 3], [2]] gives
    // offsets [0, 1, 3, 5, 6] and entries [1, 0, 2, 1, 3, 2].
    offsets.push_back(0);
    for (const auto& list : neighbors) {
        entries.insert(entries.end(), list.begin(), list.end());
        offsets.push_back(entries.size());
    }
    // The dynamic core is built in place from the two moved tables, so no copy of them is made.
    return PySurfaceLaplacian{
        LaplacianCores(std::in_place_type<vantelis::SurfaceLaplacianDynamic>, channels, std::move(offsets),
                       std::move(entries)),
        channels};
}

vt::NewArray<float> laplacian_process(const PySurfaceLaplacian& self, vt::F32Block input) {
    // The check runs before allocation, as in car_process. It also guarantees that a fixed core's
    // kChannels equals n below.
    if (input.cols() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: SurfaceLaplacian configured for ", self.channels,
                                      " channels, got ", input.cols()));
    const std::size_t n = input.cols();
    vt::NewArray<float> output = output_like(input, n);
    float* y = output.data();
    // The visit dispatches on whichever alternative was stored at construction. The lambda is
    // instantiated once per alternative.
    std::visit(
        [&](const auto& core) {
            // The runtime-sized core reads through the accessor, so strided input needs no staging
            // copy.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(core)>, vantelis::SurfaceLaplacianDynamic>) {
                for_each_row(input, [&](std::size_t r, const auto& x) { core.process_sample(x, y + r * n); });
            } else {
                // N comes from the table type itself. It equals n because a fixed table is only
                // built when channels is N.
                constexpr std::size_t N = std::remove_cvref_t<decltype(*core)>::kChannels;
                // One sample row is processed per call, so a single staging row of N floats is
                // enough.
                float staging[N];
                for (std::size_t r = 0; r < input.rows(); ++r)
                    core->process_sample(input.row_or_gather(r, staging), y + r * N);
            }
        },
        self.core);
    return output;
}

void laplacian_reset(const PySurfaceLaplacian&) {}

std::uint64_t laplacian_channels(const PySurfaceLaplacian& self) { return self.channels; }

std::string laplacian_repr(const PySurfaceLaplacian& self) {
    return vt::cat("SurfaceLaplacian(channels=", self.channels, ")");
}

// =================================================================================================
// ChannelRouter
// =================================================================================================

template <std::size_t IN, std::size_t OUT>
using FixedRouter = std::unique_ptr<vantelis::Router<IN, OUT>>;

// The (in, out) pairs with a fixed-size table, each held on the heap so that a small router stays
// small; every other pair uses the runtime-sized router.
using RouterCores = std::variant<FixedRouter<4, 4>, FixedRouter<8, 8>, FixedRouter<8, 4>, FixedRouter<16, 16>,
                                 FixedRouter<16, 8>, FixedRouter<32, 32>, FixedRouter<64, 64>, vantelis::RouterDynamic>;

struct PyChannelRouter {
    RouterCores core;
    std::uint64_t in_channels;
    std::uint64_t out_channels;
};

constexpr const char* kRouterDoc =
    "Channel router for selecting, permuting, or duplicating channels.\n"
    "\n"
    "Routes channels between pipeline stages by mapping every output channel to one input\n"
    "channel, whose values it copies bit for bit. Useful for selecting a subset of channels\n"
    "(e.g. frontal EEG electrodes), reordering channels (e.g. grouping spatially adjacent\n"
    "channels) and identity mappings for pipeline compatibility. Routers are made by the static\n"
    "methods select(), permute() and identity(), and work as Pipeline stages.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "block = np.random.default_rng(0).standard_normal((100, 8)).astype(np.float32)\n"
    "frontal = vtl.ChannelRouter.select(in_channels=8, indices=[0, 2, 4])\n"
    "print(frontal.process(block).shape)  # (100, 3)\n"
    "reverse = vtl.ChannelRouter.permute(channels=4, indices=[3, 2, 1, 0])\n"
    "passthrough = vtl.ChannelRouter.identity(channels=8)\n"
    "assert np.array_equal(passthrough.process(block), block)\n"
    "```";

constexpr const char* kSelectDoc =
    "select(in_channels, indices)\n--\n\n"
    "Create a channel router that selects a subset of input channels.\n"
    "\n"
    "Output channel k copies input channel indices[k]; indices may repeat, so the output may\n"
    "have more channels than the input.\n"
    "\n"
    "Args:\n"
    "    in_channels (int): Number of input channels.\n"
    "    indices (list[int]): Indices of the input channels to select; its length determines the\n"
    "        number of output channels.\n"
    "\n"
    "Returns:\n"
    "    ChannelRouter: A new router.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If indices is empty or any index is >= in_channels.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    router = vtl.ChannelRouter.select(8, [0, 2, 4])\n"
    "    block = np.zeros((100, 8), dtype=np.float32)\n"
    "    print(router.process(block).shape)  # (100, 3)\n"
    "    ```";

constexpr const char* kPermuteDoc =
    "permute(channels, indices)\n--\n\n"
    "Create a channel router that permutes (reorders) channels.\n"
    "\n"
    "Args:\n"
    "    channels (int): Number of channels, the same for input and output.\n"
    "    indices (list[int]): Permutation indices of length channels; indices[i] = j means output\n"
    "        channel i comes from input channel j.\n"
    "\n"
    "Returns:\n"
    "    ChannelRouter: A new router.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the length of indices differs from channels or an index is invalid.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import vantelis as vtl\n"
    "\n"
    "    reverse = vtl.ChannelRouter.permute(4, [3, 2, 1, 0])\n"
    "    ```";

constexpr const char* kIdentityDoc =
    "identity(channels)\n--\n\n"
    "Create an identity channel router (pass-through).\n"
    "\n"
    "Args:\n"
    "    channels (int): Number of channels.\n"
    "\n"
    "Returns:\n"
    "    ChannelRouter: A new router whose output equals its input.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import vantelis as vtl\n"
    "\n"
    "    passthrough = vtl.ChannelRouter.identity(8)\n"
    "    ```";

constexpr const char* kRouterProcessDoc =
    "process($self, input)\n--\n\n"
    "Process multi-channel data through the channel router.\n"
    "\n"
    "Args:\n"
    "    input: Input data as a 2D float32 array with shape (samples, in_channels), any memory\n"
    "        layout.\n"
    "\n"
    "Returns:\n"
    "    Routed data as a 2D float32 array with shape (samples, out_channels).\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the input channel count doesn't match.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    router = vtl.ChannelRouter.select(8, [7, 0])\n"
    "    block = np.random.default_rng(1).standard_normal((100, 8)).astype(np.float32)\n"
    "    routed = router.process(block)  # shape (100, 2): channels 7 and 0\n"
    "    ```";

// This builds the (IN, OUT) table only when both counts match exactly. Otherwise it returns false
// and leaves core untouched, which lets the caller try the next pair.
template <std::size_t IN, std::size_t OUT>
bool build_fixed_router(RouterCores& core, std::uint64_t in, const std::vector<std::uint64_t>& indices) {
    if (in != IN || indices.size() != OUT) return false;
    // The router constructor reads OUT indices starting at indices.data(). The size test above
    // guarantees that there are that many.
    core.emplace<FixedRouter<IN, OUT>>(std::make_unique<vantelis::Router<IN, OUT>>(indices.data()));
    return true;
}

// The output channel count is the number of indices; every index is already checked against
// in_channels by the caller.
PyChannelRouter build_router(std::uint64_t in_channels, std::vector<std::uint64_t> indices) {
    // The output count is read before indices may be moved into the dynamic core.
    const std::uint64_t out_channels = indices.size();
    RouterCores core;
    // The || chain stops at the first pair that matches, so at most one table is built. For
    // example, in = 8 with 4 indices selects <8, 4>, while in = 4 with 8 indices matches no pair
    // and uses the runtime-sized router.
    const bool fixed = build_fixed_router<4, 4>(core, in_channels, indices) ||
                       build_fixed_router<8, 8>(core, in_channels, indices) ||
                       build_fixed_router<8, 4>(core, in_channels, indices) ||
                       build_fixed_router<16, 16>(core, in_channels, indices) ||
                       build_fixed_router<16, 8>(core, in_channels, indices) ||
                       build_fixed_router<32, 32>(core, in_channels, indices) ||
                       build_fixed_router<64, 64>(core, in_channels, indices);
    // indices is only moved here. The fixed builders read it through a const reference, so it is
    // still intact at this point.
    if (!fixed) core.emplace<vantelis::RouterDynamic>(in_channels, std::move(indices));
    return PyChannelRouter{std::move(core), in_channels, out_channels};
}

// This reports the first out-of-range position together with its value. An empty list always
// passes.
void check_indices(const std::vector<std::uint64_t>& indices, std::uint64_t bound) {
    for (std::size_t i = 0; i < indices.size(); ++i)
        if (indices[i] >= bound)
            vt::raise_value_error(vt::cat("Index ", i, " out of bounds: indices[", i, "] = ", indices[i],
                                          " (must be < ", bound, ")"));
}

PyChannelRouter router_select(std::uint64_t in_channels, std::vector<std::uint64_t> indices) {
    // Without this check, an empty list would give a router with no output channels.
    if (indices.empty()) vt::raise_value_error("indices must not be empty");
    // With in_channels = 0, any index fails here because the bound is 0.
    check_indices(indices, in_channels);
    return build_router(in_channels, std::move(indices));
}

PyChannelRouter router_permute(std::uint64_t channels, std::vector<std::uint64_t> indices) {
    // The output count equals the input count, so the list must be exactly channels long.
    if (indices.size() != channels)
        vt::raise_value_error(vt::cat("indices length (", indices.size(), ") must match channels (", channels, ")"));
    // Every index must name an existing input channel.
    check_indices(indices, channels);
    return build_router(channels, std::move(indices));
}

PyChannelRouter router_identity(std::uint64_t channels) {
    if (channels == 0) vt::raise_value_error("channels must be at least 1");
    // The count comes from a Python int, not from data in memory: refuse what cannot be held, and
    // let Ctrl-C stop the filling of a list that can.
    if (channels > std::vector<std::uint64_t>().max_size()) throw std::bad_alloc();
    std::vector<std::uint64_t> indices;
    // Because of the max_size check above, the count fits in size_t, so the cast does not
    // truncate.
    indices.reserve(static_cast<std::size_t>(channels));
    // Each appended index ticks the counter, which lets a very long fill be stopped by Ctrl-C.
    vantelis::InterruptCounter interrupt(vt::interrupt());
    for (std::uint64_t k = 0; k < channels; ++k) {
        indices.push_back(k);
        interrupt.tick();
    }
    // Index k maps to input k. For a count of 4, 8, 16, 32 or 64, build_router selects the square
    // fixed-size table.
    return build_router(channels, std::move(indices));
}

vt::NewArray<float> router_process(const PyChannelRouter& self, vt::F32Block input) {
    // Only the input width is checked. The output width is fixed by the router's index list.
    if (input.cols() != self.in_channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: ChannelRouter configured for ", self.in_channels,
                                      " input channels, got ", input.cols()));
    const std::size_t out = self.out_channels;
    // The output has the same rows as the input but out_channels columns. For example, select(8,
    // [7, 0]) turns a (100, 8) block into (100, 2).
    vt::NewArray<float> output = output_like(input, out);
    float* y = output.data();
    std::visit(
        [&](const auto& core) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(core)>, vantelis::RouterDynamic>) {
                // Each output row starts out floats apart, which matches the output's C-ordered
                // layout.
                for_each_row(input, [&](std::size_t r, const auto& x) { core.route(x, y + r * out); });
            } else {
                using Core = std::remove_cvref_t<decltype(*core)>;
                // Staging holds one gathered input row, so it is sized by kInputs, not by the
                // output width.
                float staging[Core::kInputs];
                for (std::size_t r = 0; r < input.rows(); ++r)
                    core->route(input.row_or_gather(r, staging), y + r * Core::kOutputs);
            }
        },
        self.core);
    return output;
}

// The router holds only its index mapping, so there is nothing to clear.
void router_reset(const PyChannelRouter&) {}

// This returns the width that process requires of its input.
std::uint64_t router_in_channels(const PyChannelRouter& self) { return self.in_channels; }
// This is the number of indices given at construction.
std::uint64_t router_out_channels(const PyChannelRouter& self) { return self.out_channels; }

// The repr shows both widths, since a router's input and output widths can differ.
std::string router_repr(const PyChannelRouter& self) {
    return vt::cat("ChannelRouter(in_channels=", self.in_channels, ", out_channels=", self.out_channels, ")");
}

}  // namespace

// The function-local static builds the class definition on the first call, and every later call
// returns that same definition.
const vt::ClassDef& car_class() {
    static const vt::ClassDef& def = vt::keep_class<PyCAR>(
        vt::ClassBuilder<PyCAR>("CAR", kCarDoc, "(channels)")
            .constructor<&make_car>()
            .method<&car_process>("process", kCarProcessDoc)
            .method<&car_reset>("reset",
                                "reset($self)\n--\n\nReset the filter state.\n\n"
                                "CAR is stateless, so this is a no-op. Provided for API consistency.")
            .getter<&car_channels>("channels", "Get the number of channels.")
            .repr<&car_repr>());
    // This returns the definition built on the first call.
    return def;
}

// No constructor is registered for this class. The shown entries that create instances are the
// static methods linear and custom.
const vt::ClassDef& surface_laplacian_class() {
    static const vt::ClassDef& def = vt::keep_class<PySurfaceLaplacian>(
        vt::ClassBuilder<PySurfaceLaplacian>("SurfaceLaplacian", kLaplacianDoc, nullptr)
            .static_method<&laplacian_linear>("linear", kLinearDoc)
            .static_method<&laplacian_custom>("custom", kCustomDoc)
            .method<&laplacian_process>("process", kLaplacianProcessDoc)
            .method<&laplacian_reset>("reset",
                                      "reset($self)\n--\n\nReset the filter state.\n\n"
                                      "SurfaceLaplacian is stateless, so this is a no-op. Provided for API "
                                      "consistency.")
            .getter<&laplacian_channels>("channels", "Get the number of channels.")
            .repr<&laplacian_repr>());
    // This returns the definition built on the first call.
    return def;
}

// As with SurfaceLaplacian, no constructor is registered. The shown entries that create instances
// are select, permute and identity.
const vt::ClassDef& channel_router_class() {
    static const vt::ClassDef& def = vt::keep_class<PyChannelRouter>(
        vt::ClassBuilder<PyChannelRouter>("ChannelRouter", kRouterDoc, nullptr)
            .static_method<&router_select>("select", kSelectDoc)
            .static_method<&router_permute>("permute", kPermuteDoc)
            .static_method<&router_identity>("identity", kIdentityDoc)
            .method<&router_process>("process", kRouterProcessDoc)
            .method<&router_reset>("reset",
                                   "reset($self)\n--\n\nReset the router state.\n\n"
                                   "ChannelRouter is stateless, so this is a no-op. Provided for API consistency.")
            .getter<&router_in_channels>("in_channels", "Get the number of input channels.")
            .getter<&router_out_channels>("out_channels", "Get the number of output channels.")
            .repr<&router_repr>());
    // This returns the definition built on the first call.
    return def;
}
