// CAR as a Python block processor. It never changes after construction, so every entry takes a
// shared borrow and one object may serve as a stage of several pipelines at once. Inputs of any
// strides are read at their logical positions; outputs are new C-ordered float32 arrays.
#include <cstdint>
#include <string>

#include "bind/kernel.hpp"
#include "car.hpp"

namespace {

// Stateless: the channel count alone chooses the fixed-size routine (4, 8, 16, 32, 64) or the
// routine for any other count.
struct PyCAR {
    // The object's only state, fixed by make_car and at least 1; car_process compares each input's
    // column count with it, and the same value picks the routine, so an object made for 6 channels
    // takes the general path on every call.
    std::uint64_t channels;
};

// Rows re-referenced side by side at the fixed sizes (their sums are independent).
constexpr std::size_t kCarRowsAtOnce = 4;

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
    "    TypeError: If the input is not a 2D float32 array (a 1D one included).\n"
    "    ValueError: If the channel count doesn't match.\n"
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

// Rejects only zero; every other count is accepted, and whether it has a fixed-size routine is
// decided again on each process call rather than stored.
PyCAR make_car(std::uint64_t channels) {
    if (channels == 0) vt::raise_value_error("channels must be at least 1");
    return PyCAR{channels};
}

// The width is checked before the output is allocated, so a mismatched block raises without
// creating an array. Rows are written to y at offset r * n, which relies on the output being
// row-major with n columns.
vt::NewArray<float> car_process(const PyCAR& self, vt::F32Block input) {
    if (input.cols() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: CAR configured for ", self.channels,
                                      " channels, got ", input.cols()));
    const std::size_t n = input.cols();
    vt::NewArray<float> output = vt::output_like(input, n);
    float* y = output.data();
    // with_size runs the lambda only for the listed counts and returns false otherwise: 8 channels
    // take the fixed routine, while 1, 3 or 100 fall through to the general loop below.
    const bool fixed = vt::with_size<4, 8, 16, 32, 64>(n, [&](auto size) {
        constexpr std::size_t N = size();
        constexpr std::size_t K = kCarRowsAtOnce;
        // One staging row per row of a group, so the K pointers handed to the routine never share
        // one buffer; at N = 64 this is 4 x 64 floats, 1 KiB on the stack.
        float staging[K][N];
        const std::size_t rows = input.rows();
        std::size_t r = 0;
        // Whole groups of K rows first: with 10 rows, groups start at r = 0 and 4, and the loop
        // leaves r at 8.
        for (; r + K <= rows; r += K) {
            const float* x[K];
            float* out[K];
            for (std::size_t k = 0; k < K; ++k) {
                x[k] = input.row_or_gather(r + k, staging[k]);
                out[k] = y + (r + k) * N;
            }
            vantelis::common_average_reference<N, K>(x, out);
        }
        // The leftover rows, 8 and 9 in that example and always fewer than K, go one at a time,
        // reusing staging[0].
        for (; r < rows; ++r) vantelis::common_average_reference<N>(input.row_or_gather(r, staging[0]), y + r * N);
    });
    // Counts outside the fixed set, computed row by row with the count passed at run time.
    if (!fixed)
        vt::for_each_row(input, [&](std::size_t r, const auto& x) { vantelis::common_average_reference(n, x, y + r * n); });
    return output;
}

// PyCAR holds only the channel count, so there is nothing to clear.
void car_reset(const PyCAR&) {}

std::uint64_t car_channels(const PyCAR& self) { return self.channels; }

std::string car_repr(const PyCAR& self) { return vt::cat("CAR(channels=", self.channels, ")"); }

}  // namespace

// The function-local static builds the class description on the first call and returns the same
// object on every later one.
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
    return def;
}
