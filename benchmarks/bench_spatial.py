"""CAR, SurfaceLaplacian and ChannelRouter against the NumPy one-liners a user would write."""
import numpy as np

import vantelis as vtl


def _laplacian_numpy(x):
    y = x.copy()
    y[:, 1:-1] -= (x[:, :-2] + x[:, 2:]) * np.float32(0.5)
    y[:, 0] -= x[:, 1]
    y[:, -1] -= x[:, -2]
    return y


def cases():
    rng = np.random.default_rng(0)
    result = []
    for samples in (32, 1000):
        block = rng.standard_normal((samples, 64)).astype(np.float32)
        car = vtl.CAR(64)
        result.append((f"CAR.process ({samples}, 64)", lambda car=car, b=block: car.process(b),
                       "x - x.mean(1, keepdims=True)", lambda b=block: b - b.mean(1, keepdims=True)))
        lap = vtl.SurfaceLaplacian.linear(64)
        result.append((f"SurfaceLaplacian.linear(64).process ({samples}, 64)", lambda lap=lap, b=block: lap.process(b),
                       "NumPy slices: x - (left + right) / 2", lambda b=block: _laplacian_numpy(b)))
        indices = list(range(0, 64, 2))
        router = vtl.ChannelRouter.select(64, indices)
        idx = np.array(indices)
        result.append((f"ChannelRouter.select(64, 32 indices).process ({samples}, 64)",
                       lambda router=router, b=block: router.process(b), "x[:, indices]", lambda b=block: b[:, idx]))
    block = rng.standard_normal((32, 8)).astype(np.float32)
    car8 = vtl.CAR(8)
    result.append(("CAR.process (32, 8)", lambda: car8.process(block),
                   "x - x.mean(1, keepdims=True)", lambda: block - block.mean(1, keepdims=True)))
    return result
