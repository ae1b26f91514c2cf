// ChannelRouter as a Python block processor: selects, permutes or duplicates channels. It never
// changes after construction, so every entry takes a shared borrow. Inputs of any strides are read
// at their logical positions; outputs are new C-ordered float32 arrays.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bind/kernel.hpp"
#include "interrupt.hpp"
#include "router.hpp"

namespace {

template <std::size_t IN, std::size_t OUT>
using FixedRouter = std::unique_ptr<vantelis::Router<IN, OUT>>;

// The (in, out) pairs with a fixed-size table, each held on the heap so that a small router stays
// small; every other pair uses the runtime-sized router.
using RouterCores = std::variant<FixedRouter<4, 4>, FixedRouter<8, 8>, FixedRouter<8, 4>, FixedRouter<16, 16>,
                                 FixedRouter<16, 8>, FixedRouter<32, 32>, FixedRouter<64, 64>, vantelis::RouterDynamic>;

// Python-side state, unchanged after build_router: out_channels is the length of the index list
// and in_channels the column count every input block must have.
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
    "    OverflowError: If an index is negative.\n"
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
    "The indices are not checked to be a permutation: only their count and range are. Repeats\n"
    "are accepted, so [0, 0, 1, 2] copies channel 0 twice and drops channel 3. To refuse\n"
    "anything but a permutation, check sorted(indices) == list(range(channels)) first.\n"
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
    "    ValueError: If the length of indices differs from channels or an index is >= channels.\n"
    "    OverflowError: If an index is negative.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    reverse = vtl.ChannelRouter.permute(4, [3, 2, 1, 0])\n"
    "    block = np.arange(8, dtype=np.float32).reshape(2, 4)\n"
    "    repeated = vtl.ChannelRouter.permute(4, [0, 0, 1, 2])\n"
    "    assert np.array_equal(repeated.process(block), block[:, [0, 0, 1, 2]])  # no channel 3\n"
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
    "    TypeError: If the input is not a 2D float32 array (a 1D one included).\n"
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

// Tries one fixed-size pair: only when in equals IN and there are exactly OUT indices does it
// store a heap Router<IN, OUT> built from indices.data(), which holds OUT values in that case.
// Returning false leaves core untouched, so the caller can try the next pair.
template <std::size_t IN, std::size_t OUT>
bool build_fixed_router(RouterCores& core, std::uint64_t in, const std::vector<std::uint64_t>& indices) {
    if (in != IN || indices.size() != OUT) return false;
    core.emplace<FixedRouter<IN, OUT>>(std::make_unique<vantelis::Router<IN, OUT>>(indices.data()));
    return true;
}

// The output channel count is the number of indices; every index is already checked against
// in_channels by the caller.
PyChannelRouter build_router(std::uint64_t in_channels, std::vector<std::uint64_t> indices) {
    const std::uint64_t out_channels = indices.size();
    // Default construction gives the first alternative, a null FixedRouter<4, 4>; it is always
    // replaced below, either by a fixed router or by RouterDynamic.
    RouterCores core;
    // The || chain stops at the first pair that fits, and no two pairs are alike, so at most one
    // router is built. Example: in_channels=8 with 4 indices gives Router<8, 4>; in_channels=8
    // with 3 indices fits none and falls through to RouterDynamic.
    const bool fixed = build_fixed_router<4, 4>(core, in_channels, indices) ||
                       build_fixed_router<8, 8>(core, in_channels, indices) ||
                       build_fixed_router<8, 4>(core, in_channels, indices) ||
                       build_fixed_router<16, 16>(core, in_channels, indices) ||
                       build_fixed_router<16, 8>(core, in_channels, indices) ||
                       build_fixed_router<32, 32>(core, in_channels, indices) ||
                       build_fixed_router<64, 64>(core, in_channels, indices);
    // indices is moved only here, after every fixed attempt has finished reading it.
    if (!fixed) core.emplace<vantelis::RouterDynamic>(in_channels, std::move(indices));
    return PyChannelRouter{std::move(core), in_channels, out_channels};
}

// Stops at the first index not below bound and names its position: with bound 8 and indices [0,
// 9], the ValueError reports indices[1] = 9. An empty list passes unchecked.
void check_indices(const std::vector<std::uint64_t>& indices, std::uint64_t bound) {
    for (std::size_t i = 0; i < indices.size(); ++i)
        if (indices[i] >= bound)
            vt::raise_value_error(vt::cat("Index ", i, " out of bounds: indices[", i, "] = ", indices[i],
                                          " (must be < ", bound, ")"));
}

// Only emptiness and range are checked, so repeated indices pass and the output may be wider than
// the input. With in_channels=0 every index fails the range check, so select cannot make a router
// without inputs.
PyChannelRouter router_select(std::uint64_t in_channels, std::vector<std::uint64_t> indices) {
    if (indices.empty()) vt::raise_value_error("indices must not be empty");
    check_indices(indices, in_channels);
    return build_router(in_channels, std::move(indices));
}

// The length check makes the output exactly as wide as the input, so permute(4, ...) always lands
// on Router<4, 4>; repeated indices pass both checks.
PyChannelRouter router_permute(std::uint64_t channels, std::vector<std::uint64_t> indices) {
    if (indices.size() != channels)
        vt::raise_value_error(vt::cat("indices length (", indices.size(), ") must match channels (", channels, ")"));
    check_indices(indices, channels);
    return build_router(channels, std::move(indices));
}

// Builds the list 0 to channels-1, so output channel k copies input channel k; channels=8 gives
// Router<8, 8>, while channels=5 fits no fixed pair and gives RouterDynamic.
PyChannelRouter router_identity(std::uint64_t channels) {
    // Zero is refused before the loop, which would otherwise leave an empty index list.
    if (channels == 0) vt::raise_value_error("channels must be at least 1");
    // The count comes from a Python int, not from data in memory: refuse what cannot be held, and
    // let Ctrl-C stop the filling of a list that can.
    std::vector<std::uint64_t> indices;
    vt::sized_by("channels", [&] { indices.reserve(static_cast<std::size_t>(channels)); });
    vantelis::InterruptCounter interrupt(vt::interrupt());
    for (std::uint64_t k = 0; k < channels; ++k) {
        indices.push_back(k);
        interrupt.tick();
    }
    return build_router(channels, std::move(indices));
}

// The column count is checked before any allocation; the output gets out columns, and the result
// for input row r is written at y + r * out, one output row per input row.
vt::NewArray<float> router_process(const PyChannelRouter& self, vt::F32Block input) {
    if (input.cols() != self.in_channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: ChannelRouter configured for ", self.in_channels,
                                      " input channels, got ", input.cols()));
    const std::size_t out = self.out_channels;
    vt::NewArray<float> output = vt::output_like(input, out);
    float* y = output.data();
    std::visit(
        [&](const auto& core) {
            // RouterDynamic receives each row in the form for_each_row yields it and routes it
            // with its runtime index list.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(core)>, vantelis::RouterDynamic>) {
                vt::for_each_row(input, [&](std::size_t r, const auto& x) { core.route(x, y + r * out); });
            } else {
                using Core = std::remove_cvref_t<decltype(*core)>;
                vt::for_each_gathered_row<Core::kInputs>(
                    input, [&](const float* x, std::size_t r) { core->route(x, y + r * Core::kOutputs); });
            }
        },
        self.core);
    return output;
}

// Takes a const reference and does nothing: a router keeps no state between blocks, so there is
// nothing to clear.
void router_reset(const PyChannelRouter&) {}

// Both counts are read from the stored fields, so no visit of the variant is needed.
std::uint64_t router_in_channels(const PyChannelRouter& self) { return self.in_channels; }
std::uint64_t router_out_channels(const PyChannelRouter& self) { return self.out_channels; }

// Shows only the two widths; neither the index list nor whether the core is fixed or dynamic
// appears.
std::string router_repr(const PyChannelRouter& self) {
    return vt::cat("ChannelRouter(in_channels=", self.in_channels, ", out_channels=", self.out_channels, ")");
}

}  // namespace

// The class is built once, on first call. The nullptr text signature goes with there being no
// constructor registration: routers are made only through the three static methods, which all end
// in build_router.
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
    return def;
}
