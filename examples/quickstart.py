"""A first look at vantelis: statistics of a stream and a processing pipeline."""
import numpy as np

import vantelis as vtl

rng = np.random.default_rng(0)

# Running statistics of a stream, one value or one batch at a time.
stats = vtl.OnlineStats()
for value in rng.normal(10.0, 2.0, size=100):
    stats.update(value)
stats.update_batch(rng.normal(10.0, 2.0, size=10_000))
print(stats)


# A pipeline chains block processors: any object with process(block) -> block.
class Gain:
    def __init__(self, gain):
        self.gain = np.float32(gain)

    def process(self, block):
        return block * self.gain


pipeline = vtl.Pipeline([Gain(2.0), Gain(0.5)])
block = rng.standard_normal((250, 8)).astype(np.float32)
out = pipeline.process(block)
print(pipeline, out.shape, bool(np.array_equal(out, block)))
