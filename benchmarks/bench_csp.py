"""AdaptiveCsp against NumPy projections and SciPy's generalized symmetric eigensolver."""
import numpy as np
import scipy.linalg

import vantelis as vtl


def _trained(rng, channels, filters):
    csp = vtl.AdaptiveCsp(channels, filters)
    class1 = rng.standard_normal((1000, channels)) * np.linspace(0.5, 2.0, channels)
    class2 = rng.standard_normal((1000, channels)) * np.linspace(2.0, 0.5, channels)
    csp.update_class1(class1)
    csp.update_class2(class2)
    csp.recompute_filters()
    return csp, class1, class2


def cases():
    rng = np.random.default_rng(0)
    result = []
    for channels, filters in [(8, 4), (64, 6)]:
        csp, class1, class2 = _trained(rng, channels, filters)
        w = csp.filters()
        x = rng.standard_normal(channels)
        block = rng.standard_normal((1000, channels))
        result.append((f"AdaptiveCsp({channels}, {filters}).apply, one sample", lambda csp=csp, x=x: csp.apply(x),
                       "W @ x", lambda w=w, x=x: w @ x))
        result.append((f"AdaptiveCsp({channels}, {filters}).apply_block (1000, {channels})",
                       lambda csp=csp, b=block: csp.apply_block(b), "block @ W.T", lambda w=w, b=block: b @ w.T))
        s1, s2 = np.cov(class1, rowvar=False), np.cov(class2, rowvar=False)
        composite = s1 + s2 + 1e-6 * np.eye(channels)
        result.append((f"AdaptiveCsp({channels}, {filters}).recompute_filters", csp.recompute_filters,
                       "scipy.linalg.eigh(S1, S1 + S2 + reg I)",
                       lambda s1=s1, c=composite: scipy.linalg.eigh(s1, c)))
    return result
