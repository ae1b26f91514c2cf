"""The cost of the request road itself, and the first numeric class against plain Python."""
import math

import numpy as np

import vantelis as vtl


class PyWelford:
    def __init__(self):
        self.count, self.mean, self.m2 = 0, 0.0, 0.0

    def update(self, x):
        self.count += 1
        delta = x - self.mean
        self.mean += delta / self.count
        self.m2 += delta * (x - self.mean)


def cases():
    stats, py = vtl.OnlineStats(), PyWelford()
    batch = np.random.default_rng(0).standard_normal(10_000)
    one = [1.5]
    return [
        ("OnlineStats.update(x), one call", lambda: stats.update(1.5),
         "pure-Python Welford update", lambda: py.update(1.5)),
        ("OnlineStats.count getter (call floor of a getter)", lambda: stats.count,
         "Python attribute read", lambda: py.count),
        ("OnlineStats.update (request road) vs builtin floor", lambda: stats.update(1.5),
         "math.fsum([x]) (CPython builtin)", lambda: math.fsum(one)),
        ("OnlineStats.update_batch, 10k values", lambda: stats.update_batch(batch),
         "np.var(x, ddof=1) + np.mean, 10k", lambda: (np.mean(batch), np.var(batch, ddof=1))),
    ]
