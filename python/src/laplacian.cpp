// SurfaceLaplacian as a Python block processor, made by its static constructors. It never changes
// after construction, so every entry takes a shared borrow. Inputs of any strides are read at their
// logical positions; outputs are new C-ordered float32 arrays.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bind/kernel.hpp"
#include "interrupt.hpp"
#include "laplacian.hpp"

namespace {

// One fixed-size core per supported channel count, held through unique_ptr so that the variant
// stores a pointer rather than the table.
template <std::size_t C>
using FixedLaplacian = std::unique_ptr<vantelis::SurfaceLaplacian<C>>;

// The fixed tables are held on the heap so that a small object stays small.
using LaplacianCores = std::variant<FixedLaplacian<4>, FixedLaplacian<8>, FixedLaplacian<16>, FixedLaplacian<32>,
                                    FixedLaplacian<64>, vantelis::SurfaceLaplacianDynamic>;

// channels always equals the size the core was built with, and process checks every input against
// it. Neither member is changed after construction.
struct PySurfaceLaplacian {
    LaplacianCores core;
    std::uint64_t channels;
};

// The class docstring. The builder receives nullptr as the constructor signature, so instances
// come only from linear and custom.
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

// The docstring of linear; its "linear(channels)\n--\n\n" head is the text signature Python shows
// for it.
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
    "    ValueError: If the number of lists differs from channels, an index is >= channels or\n"
    "        a channel is listed as its own neighbor.\n"
    "    OverflowError: If an index is negative.\n"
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
    "    TypeError: If the input is not a 2D float32 array (a 1D one included).\n"
    "    ValueError: If the channel count doesn't match.\n"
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

// Counts of 4, 8, 16, 32 or 64 get a fixed core, and any other count of at least 2 gets the
// dynamic one. For example, 8 gives SurfaceLaplacian<8> and 10 gives the dynamic core.
PySurfaceLaplacian laplacian_linear(std::uint64_t channels) {
    if (channels < 2) vt::raise_value_error("Linear Laplacian requires at least 2 channels");
    // The default-constructed variant holds an empty FixedLaplacian<4>. One of the two emplaces
    // below always replaces it before return.
    PySurfaceLaplacian made{LaplacianCores{}, channels};
    const bool fixed = vt::with_size<4, 8, 16, 32, 64>(channels, [&](auto size) {
        using Core = vantelis::SurfaceLaplacian<size()>;
        // size() is a compile-time constant carried by the argument's type, so it can name the
        // template argument.
        made.core.emplace<FixedLaplacian<size()>>(std::make_unique<Core>(Core::linear()));
    });
    // with_size returns false only when channels is none of its listed sizes, and only that case
    // builds the dynamic core.
    if (!fixed)
        made.core.emplace<vantelis::SurfaceLaplacianDynamic>(vt::sized_by(
            "channels", [&] { return vantelis::SurfaceLaplacianDynamic::linear(channels, vt::interrupt()); }));
    return made;
}

// All validation finishes before anything is built. A channel count of 0, a list count other than
// channels, an index at or past channels, or a channel listing itself raises ValueError. Empty
// lists and repeated indices are accepted.
PySurfaceLaplacian laplacian_custom(std::uint64_t channels, std::vector<std::vector<std::uint64_t>> neighbors) {
    if (channels == 0) vt::raise_value_error("channels must be at least 1");
    if (neighbors.size() != channels)
        vt::raise_value_error(vt::cat("neighbors list length (", neighbors.size(), ") must match channels (",
                                      channels, ")"));
    // total is the number of entries over all lists, so entries is allocated once.
    std::size_t total = 0;
    for (std::size_t i = 0; i < neighbors.size(); ++i) {
        for (const std::uint64_t n : neighbors[i]) {
            if (n >= channels) vt::raise_value_error(vt::cat("Invalid neighbor index ", n, " for ", channels, " channels"));
            if (n == i) vt::raise_value_error(vt::cat("Channel ", i, " cannot be its own neighbor"));
        }
        total += neighbors[i].size();
    }
    // The lists were converted from Python sequences, so their sizes and sum are real allocations.
    std::vector<std::size_t> offsets;
    std::vector<std::uint64_t> entries;
    // The lists are flattened so that channel i's neighbors are entries[offsets[i]] up to, but not
    // including, entries[offsets[i + 1]]. For [[1], [0, 2], [1, 3], [2]], offsets is [0, 1, 3, 5,
    // 6] and entries is [1, 0, 2, 1, 3, 2].
    offsets.reserve(neighbors.size() + 1);
    entries.reserve(total);
    offsets.push_back(0);
    for (const auto& list : neighbors) {
        entries.insert(entries.end(), list.begin(), list.end());
        offsets.push_back(entries.size());
    }
    // custom always builds the dynamic core, even for a count such as 4 that linear would serve
    // with a fixed one.
    return PySurfaceLaplacian{
        LaplacianCores(std::in_place_type<vantelis::SurfaceLaplacianDynamic>, channels, std::move(offsets),
                       std::move(entries)),
        channels};
}

// The column count is checked first, so a mismatch raises before any output is allocated.
vt::NewArray<float> laplacian_process(const PySurfaceLaplacian& self, vt::F32Block input) {
    if (input.cols() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: SurfaceLaplacian configured for ", self.channels,
                                      " channels, got ", input.cols()));
    const std::size_t n = input.cols();
    // The output has the input's row count and n columns in C order, so row r starts at y + r * n.
    vt::NewArray<float> output = vt::output_like(input, n);
    float* y = output.data();
    std::visit(
        [&](const auto& core) {
            // The branch is chosen at compile time for each alternative. The dynamic core takes
            // each row as for_each_row gives it. A fixed core takes a pointer to N contiguous
            // floats, which for_each_gathered_row provides.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(core)>, vantelis::SurfaceLaplacianDynamic>) {
                vt::for_each_row(input, [&](std::size_t r, const auto& x) { core.process_sample(x, y + r * n); });
            } else {
                // N equals n here, because channels is the core's size and the input's columns
                // matched it.
                constexpr std::size_t N = std::remove_cvref_t<decltype(*core)>::kChannels;
                vt::for_each_gathered_row<N>(
                    input, [&](const float* x, std::size_t r) { core->process_sample(x, y + r * N); });
            }
        },
        self.core);
    return output;
}

// Nothing to clear: process reads only the neighbor tables fixed at construction.
void laplacian_reset(const PySurfaceLaplacian&) {}

std::uint64_t laplacian_channels(const PySurfaceLaplacian& self) { return self.channels; }

std::string laplacian_repr(const PySurfaceLaplacian& self) {
    return vt::cat("SurfaceLaplacian(channels=", self.channels, ")");
}

}  // namespace

// Built once, on the first call. No constructor is registered, so the two static methods are the
// only way to create an instance.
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
    return def;
}
