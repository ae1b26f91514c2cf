"""The matrix routines of the core, run through a small probe executable (benchmarks/linalg),
checked to the bit against a plain float64 transcription in Python (Python floats are IEEE doubles
and never fuse a multiply with an add) and numerically against NumPy and SciPy.
"""
import math
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest
import scipy.linalg

import cmake_tree

ROOT = pathlib.Path(__file__).resolve().parent.parent
OK = -1.0
NOT_POSITIVE_DEFINITE, CONVERGENCE_FAILED = 0.0, 1.0


@pytest.fixture(scope="module")
def probe():
    if shutil.which("cmake") is None:
        if os.environ.get("VANTELIS_REQUIRE_CORE_TESTS") == "1":
            pytest.fail("cmake not found")
        pytest.skip("cmake not found")
    # Built once into a cached folder, whatever the interpreter, and rebuilt where its sources change.
    with cmake_tree.locked(cmake_tree.cached("linalg-probe")) as build:
        for cmd in (["cmake", "-S", str(ROOT / "benchmarks" / "linalg"), "-B", str(build),
                     "-DCMAKE_BUILD_TYPE=Release"],
                    ["cmake", "--build", str(build), "-j", str(cmake_tree.jobs())]):
            done = subprocess.run(cmd, capture_output=True, text=True, env=cmake_tree.tool_env())
            assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    exe = str(build / "linalg_probe")

    def run(*args, inputs):
        data = b"".join(np.ascontiguousarray(x, dtype="<f8").tobytes() for x in inputs)
        done = subprocess.run([exe, *map(str, args)], input=data, capture_output=True)
        assert done.returncode == 0, done.stderr.decode()
        return np.frombuffer(done.stdout, dtype="<f8")

    return run


def decomposition(out, n):
    if out[0] != OK:
        return out[0], None
    values = out[1:1 + n]
    vectors = out[1 + n:1 + n + n * n].reshape(n, n)
    iterations, off = out[1 + n + n * n:]
    return OK, (values, vectors, int(iterations), off)


def eigen(probe, a, max_iters=100, tol=1e-12):
    return decomposition(probe("eigen", len(a), max_iters, repr(tol), inputs=[a]), len(a))


def geigen(probe, a, b, max_iters=30, reg=1e-6, tol=1e-10):
    return decomposition(probe("geigen", len(a), max_iters, repr(reg), repr(tol), inputs=[a, b]), len(a))


# --- Plain transcriptions -------------------------------------------------------------------

def jacobi(a, max_iters, tol):
    """The sweeps as they run on a matrix whose largest entry lies within 1e-100 .. 1e100."""
    n = len(a)
    a = [list(map(float, row)) for row in a]
    scale = math.sqrt(sum(x * x for row in a for x in row))
    if scale < 1e-300:
        scale = 1.0
    if not math.isfinite(scale) or max_iters == 0:
        return CONVERGENCE_FAILED, None
    v = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    for sweep in range(max_iters):
        off2 = 0.0
        for p in range(n):
            for q in range(p + 1, n):
                off2 += a[p][q] * a[p][q]
        off = math.sqrt(off2 + off2)
        if off < tol * scale:
            values = [a[i][i] for i in range(n)]
            for i in range(n - 1):
                m = i
                for j in range(i + 1, n):
                    if values[j] > values[m]:
                        m = j
                if m != i:
                    values[i], values[m] = values[m], values[i]
                    for row in v:
                        row[i], row[m] = row[m], row[i]
            return OK, (np.array(values), np.array(v), sweep, off)
        threshold = (0.2 * off2) / float(n * n)
        for p in range(n - 1):
            for q in range(p + 1, n):
                x = a[p][q]
                if sweep < 3 and x * x < threshold:
                    continue
                if abs(x) < 1e-300:
                    continue
                app, aqq = a[p][p], a[q][q]
                if sweep >= 3 and abs(x) < (abs(app) + abs(aqq)) * 1e-15:
                    continue
                if app == aqq:
                    c, s = math.cos(0.7853981633974483), math.sin(0.7853981633974483)
                else:
                    theta = (aqq - app) / (x + x)
                    r = math.sqrt(theta * theta + 1.0)
                    t = 1.0 / (theta + r) if theta >= 0.0 else -1.0 / (r - theta)
                    c = 1.0 / math.sqrt(t * t + 1.0)
                    s = t * c
                h = x * (s * (c + c))
                a[p][p] = aqq * (s * s) + (app * (c * c) - h)
                a[q][q] = aqq * (c * c) + (app * (s * s) + h)
                a[p][q] = a[q][p] = 0.0
                for r_ in range(n):
                    if r_ in (p, q):
                        continue
                    u, w = a[r_][p], a[r_][q]
                    a[r_][p] = a[p][r_] = c * u - s * w
                    a[r_][q] = a[q][r_] = s * u + c * w
                for row in v:
                    u, w = row[p], row[q]
                    row[p] = c * u - s * w
                    row[q] = s * u + c * w
    return CONVERGENCE_FAILED, None


def cholesky(a):
    n = len(a)
    l = [[0.0] * n for _ in range(n)]
    for i in range(n):
        s = float(a[i][i])
        for k in range(i):
            s -= l[i][k] * l[i][k]
        if not s > 0.0:
            return NOT_POSITIVE_DEFINITE, None
        l[i][i] = math.sqrt(s)
        if not l[i][i] > 1e-15:
            return NOT_POSITIVE_DEFINITE, None
        for j in range(i + 1, n):
            t = float(a[j][i])
            for k in range(i):
                t -= l[j][k] * l[i][k]
            l[j][i] = t / l[i][i]
    return OK, np.array(l)


def spd(rng, n, shift=0.0):
    x = rng.standard_normal((n, n))
    m = x @ x.T / n + shift * np.eye(n)
    return (m + m.T) / 2


def symmetric(rng, n):
    m = rng.uniform(-1, 1, (n, n))
    return np.triu(m) + np.triu(m, 1).T


def same_bits(x, y):
    return np.asarray(x, dtype="<f8").tobytes() == np.asarray(y, dtype="<f8").tobytes()


# --- Bit-exact agreement ---------------------------------------------------------------------

def transcription_cases():
    rng = np.random.default_rng(2026)
    ties = np.diag([1.0, 3.0, 3.0, 2.0, 2.0, 1.0]) + np.diag([0.0, 0.5, 0.0, 0.5, 0.0], 1) \
        + np.diag([0.0, 0.5, 0.0, 0.5, 0.0], -1)
    return [
        ("worked 2x2", np.array([[1.0, 2.0], [2.0, 1.0]])),
        ("worked 2x2 unequal", np.array([[2.0, 1.0], [1.0, 3.0]])),
        ("random 3", symmetric(rng, 3)),
        ("random 4", symmetric(rng, 4)),
        ("spd 8", spd(rng, 8)),
        ("ties 6", ties),
        ("integers 12", np.round(symmetric(rng, 12) * 4)),
        ("asymmetric 8", symmetric(rng, 8) + np.tril(rng.uniform(-1e-9, 1e-9, (8, 8)), -1)),
        ("spd 32", spd(rng, 32)),
        ("asymmetric 16", symmetric(rng, 16) + np.tril(rng.uniform(-1e-9, 1e-9, (16, 16)), -1)),
    ]


@pytest.mark.parametrize("name, a", transcription_cases(), ids=lambda c: c if isinstance(c, str) else "")
def test_jacobi_matches_the_transcription_to_the_bit(probe, name, a):
    status, got = eigen(probe, a, 100, 1e-12)
    want_status, want = jacobi(a.tolist(), 100, 1e-12)
    assert status == want_status == OK
    assert same_bits(got[0], want[0]) and same_bits(got[1], want[1])
    assert got[2:] == want[2:]


@pytest.mark.parametrize("n", [4, 8, 16])
def test_cholesky_and_solves_match_the_transcription_to_the_bit(probe, n):
    rng = np.random.default_rng(n)
    a = spd(rng, n, 0.1)
    out = probe("cholesky", n, inputs=[a])
    assert out[0] == OK
    l = out[1:].reshape(n, n)
    status, want = cholesky(a.tolist())
    assert status == OK and same_bits(l, want)

    b = rng.standard_normal(n)
    yx = probe("solve", n, inputs=[l, b])
    y, x = yx[:n], yx[n:]
    y_ref = []
    for i in range(n):
        s = b[i]
        for k in range(i):
            s -= l[i, k] * y_ref[k]
        y_ref.append(s / l[i, i])
    x_ref = [0.0] * n
    for i in reversed(range(n)):
        s = y_ref[i]
        for k in range(i + 1, n):
            s -= l[k, i] * x_ref[k]
        x_ref[i] = s / l[i, i]
    assert same_bits(y, y_ref) and same_bits(x, x_ref)

    # Against NumPy and SciPy.
    np.testing.assert_allclose(l, np.linalg.cholesky(a), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(y, scipy.linalg.solve_triangular(l, b, lower=True), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("a, status", [
    (np.array([[1.0, 2.0], [2.0, 1.0]]), NOT_POSITIVE_DEFINITE),
    (np.diag([1.0, 1e-31]), NOT_POSITIVE_DEFINITE),
    (np.diag([1.0, np.nan]), NOT_POSITIVE_DEFINITE),
    (np.array([[4.0, 2.0], [2.0, 3.0]]), OK),
])
def test_cholesky_status(probe, a, status):
    assert probe("cholesky", 2, inputs=[a])[0] == status == cholesky(a.tolist())[0]


# --- Agreement with NumPy / SciPy ------------------------------------------------------------

def assert_same_eigenspaces(values, vectors, ref_values, ref_vectors, tol):
    """Eigenvalues equal; eigenvectors equal up to sign, or as projectors for repeated values."""
    np.testing.assert_allclose(values, ref_values, rtol=tol, atol=tol)
    n = len(values)
    k = 0
    while k < n:
        group = [k]
        while group[-1] + 1 < n and abs(values[group[-1] + 1] - values[k]) < 1e-8 * max(1.0, abs(values[k])):
            group.append(group[-1] + 1)
        v, r = vectors[:, group], ref_vectors[:, group]
        np.testing.assert_allclose(v @ v.T, r @ r.T, atol=tol * 10)
        k = group[-1] + 1


@pytest.mark.parametrize("n", [8, 16, 32, 48, 64])
def test_symmetric_eigen_matches_numpy_eigh(probe, n):
    rng = np.random.default_rng(n)
    for a in (symmetric(rng, n), spd(rng, n)):
        status, (values, vectors, _, _) = eigen(probe, a)
        assert status == OK
        ref_values, ref_vectors = np.linalg.eigh(a)
        assert np.all(np.diff(values) <= 0)
        np.testing.assert_allclose(vectors.T @ vectors, np.eye(n), atol=1e-12)
        assert_same_eigenspaces(values, vectors, ref_values[::-1], ref_vectors[:, ::-1], 1e-10)


def test_repeated_eigenvalues_span_the_same_space(probe):
    rng = np.random.default_rng(3)
    q, _ = np.linalg.qr(rng.standard_normal((16, 16)))
    w = np.array([5.0] * 4 + [2.0] * 6 + [-1.0] * 6)
    a = q @ np.diag(w) @ q.T
    a = (a + a.T) / 2
    status, (values, vectors, _, _) = eigen(probe, a)
    assert status == OK
    ref_values, ref_vectors = np.linalg.eigh(a)
    assert_same_eigenspaces(values, vectors, ref_values[::-1], ref_vectors[:, ::-1], 1e-10)


@pytest.mark.parametrize("n", [2, 4, 8, 16, 32, 64])
def test_generalized_eigen_matches_scipy(probe, n):
    rng = np.random.default_rng(100 + n)
    a = spd(rng, n)
    b = a + spd(rng, n)  # the CSP form: class 1 against the sum of both classes
    status, (values, vectors, _, _) = geigen(probe, a, b, 30, 1e-6, 1e-10)
    assert status == OK
    ref_values, ref_vectors = scipy.linalg.eigh(a, b + 1e-6 * np.eye(n))
    ref_vectors = ref_vectors / np.linalg.norm(ref_vectors, axis=0)
    np.testing.assert_allclose(np.linalg.norm(vectors, axis=0), 1.0, rtol=1e-13)
    assert_same_eigenspaces(values, vectors, ref_values[::-1], ref_vectors[:, ::-1], 1e-8)


@pytest.mark.parametrize("scale", [1e-300, 1e-170, 1e160, 1e300])
def test_tiny_and_huge_matrices_match_numpy_and_scipy(probe, scale):
    # The squares of such entries underflow or overflow: the solvers rescale by a power of four.
    rng = np.random.default_rng(16)
    a = symmetric(rng, 16)
    status, (values, vectors, _, _) = eigen(probe, a * scale)
    assert status == OK
    ref_values, ref_vectors = np.linalg.eigh(a)
    assert_same_eigenspaces(values / scale, vectors, ref_values[::-1], ref_vectors[:, ::-1], 1e-10)

    a = spd(rng, 16)
    b = a + spd(rng, 16)
    status, (values, vectors, _, _) = geigen(probe, a * scale, b * scale, reg=0.0)
    assert status == OK
    ref_values, ref_vectors = scipy.linalg.eigh(a, b)
    ref_vectors = ref_vectors / np.linalg.norm(ref_vectors, axis=0)
    assert_same_eigenspaces(values, vectors, ref_values[::-1], ref_vectors[:, ::-1], 1e-8)


def test_non_finite_and_overflowing_inputs_fail(probe):
    for bad in (np.nan, np.inf):
        a = np.diag([1.0, 2.0, 3.0, bad])
        assert eigen(probe, a)[0] == CONVERGENCE_FAILED
    # Finite entries, but an eigenvalue beyond the largest double.
    assert eigen(probe, np.full((2, 2), 1e308))[0] == CONVERGENCE_FAILED
    assert eigen(probe, np.diag([1.0, 2.0, 3.0, 4.0]), max_iters=0)[0] == CONVERGENCE_FAILED
    assert geigen(probe, np.eye(4), np.zeros((4, 4)), reg=0.0)[0] == NOT_POSITIVE_DEFINITE

