// Runs one matrix routine of the core on little-endian float64 matrices read from stdin and writes
// the result to stdout in the same form, or times it.
//
//   linalg_probe eigen N max_iters tol            stdin: A          stdout: status, values, vectors, iterations, off
//   linalg_probe geigen N max_iters reg tol       stdin: A, B       stdout: the same
//   linalg_probe cholesky N                       stdin: A          stdout: status, L
//   linalg_probe solve N                          stdin: L, b       stdout: forward(L, b), backward(L, forward(L, b))
//   linalg_probe time-eigen N max_iters tol reps  stdin: A          stdout: seconds per call (text)
//   linalg_probe time-geigen N max_iters reg tol reps   stdin: A, B   stdout: seconds per call (text)
//
// status is a float64: -1 for success, else the LinalgError discriminant.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "linalg.hpp"

using namespace vantelis;

namespace {

std::vector<double> read_doubles(std::size_t n) {
    std::vector<double> v(n);
    if (std::fread(v.data(), sizeof(double), n, stdin) != n) {
        std::fprintf(stderr, "expected %zu float64 values on stdin\n", n);
        std::exit(2);
    }
    return v;
}

template <std::size_t N>
std::unique_ptr<Matrix<N>> read_matrix() {
    auto m = std::make_unique<Matrix<N>>();
    const auto v = read_doubles(N * N);
    std::memcpy(m->a, v.data(), sizeof m->a);
    return m;
}

void write(const double* p, std::size_t n) { std::fwrite(p, sizeof(double), n, stdout); }
void write(double x) { write(&x, 1); }

template <std::size_t N>
void write_decomposition(const LinalgResult<EigenDecomposition<N>>& r) {
    if (!r.ok()) {
        write(static_cast<double>(r.error()));
        return;
    }
    write(-1.0);
    write(r.value().eigenvalues.data(), N);
    write(r.value().eigenvectors.a, N * N);
    write(static_cast<double>(r.value().iterations));
    write(r.value().off_diagonal_norm);
}

template <class F>
double seconds_per_call(unsigned long reps, F&& call) {
    call();  // warm up
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long i = 0; i < reps; ++i) call();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(reps);
}

template <std::size_t N>
int run(const std::string& mode, char** args, int nargs) {
    auto arg = [&](int i) {
        if (i >= nargs) {
            std::fprintf(stderr, "missing argument %d for %s\n", i, mode.c_str());
            std::exit(2);
        }
        return std::string(args[i]);
    };
    auto result = std::make_unique<LinalgResult<EigenDecomposition<N>>>();
    if (mode == "eigen" || mode == "time-eigen") {
        const auto a = read_matrix<N>();
        const auto iters = std::stoull(arg(0));
        const double tol = std::stod(arg(1));
        if (mode == "eigen") {
            *result = symmetric_eigen(*a, iters, tol);
            write_decomposition(*result);
        } else {
            volatile bool sink = false;
            const double t = seconds_per_call(std::stoul(arg(2)), [&] {
                *result = symmetric_eigen(*a, iters, tol);
                sink = result->ok();
            });
            std::printf("%.9g %d\n", t, sink ? 1 : 0);
        }
    } else if (mode == "geigen" || mode == "time-geigen") {
        const auto a = read_matrix<N>();
        const auto b = read_matrix<N>();
        const auto iters = std::stoull(arg(0));
        const double reg = std::stod(arg(1));
        const double tol = std::stod(arg(2));
        if (mode == "geigen") {
            *result = generalized_eigen(*a, *b, iters, reg, tol);
            write_decomposition(*result);
        } else {
            volatile bool sink = false;
            const double t = seconds_per_call(std::stoul(arg(3)), [&] {
                *result = generalized_eigen(*a, *b, iters, reg, tol);
                sink = result->ok();
            });
            std::printf("%.9g %d\n", t, sink ? 1 : 0);
        }
    } else if (mode == "cholesky") {
        const auto a = read_matrix<N>();
        const auto l = cholesky(*a);
        if (l.ok()) {
            write(-1.0);
            write(l.value().a, N * N);
        } else {
            write(static_cast<double>(l.error()));
        }
    } else if (mode == "solve") {
        const auto l = read_matrix<N>();
        const auto v = read_doubles(N);
        Vector<N> b{};
        std::memcpy(b.data(), v.data(), sizeof(double) * N);
        const Vector<N> y = forward_substitution(*l, b);
        const Vector<N> x = backward_substitution(*l, y);
        write(y.data(), N);
        write(x.data(), N);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::fflush(stdout);
    return 0;
}

template <std::size_t... Ns>
int with_order(std::size_t n, const std::string& mode, char** args, int nargs) {
    int rc = -1;
    ((n == Ns ? (rc = run<Ns>(mode, args, nargs), true) : false) || ...);
    if (rc == -1) {
        std::fprintf(stderr, "unsupported order %zu\n", n);
        return 2;
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: linalg_probe MODE N ARGS...\n");
        return 2;
    }
    // The eigensolver's AVX2 build where the processor has it, as the module takes it at import,
    // unless VANTELIS_SIMD=baseline asks for the baseline build.
    const char* simd = std::getenv("VANTELIS_SIMD");
    if (!(simd && std::string(simd) == "baseline") && dispatch::avx2_supported())
        dispatch::active = dispatch::Path::avx2;
    try {
        return with_order<1, 2, 3, 4, 6, 8, 12, 16, 32, 48, 64>(std::stoul(argv[2]), argv[1], argv + 3, argc - 3);
    } catch (const InternalFailure& f) {
        std::fprintf(stderr, "internal failure: %s\n", f.message.c_str());
        return 3;
    }
}
