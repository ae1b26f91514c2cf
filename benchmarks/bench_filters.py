"""Streaming filters against the SciPy calls a user would write instead, state carried between calls."""
import numpy as np
from scipy import ndimage, signal

import vantelis as vtl


class Carried:
    """A SciPy filter call that carries its state from one call to the next, as a stream needs."""

    def __init__(self, step, zi):
        self.step, self.zi = step, zi

    def __call__(self, x):
        y, self.zi = self.step(x, self.zi)
        return y


def sos_stream(sos):
    return Carried(lambda x, zi: signal.sosfilt(sos, x, zi=zi), signal.sosfilt_zi(sos) * 0.0)


def lfilter_stream(b, a):
    zi = np.zeros(max(len(a), len(b)) - 1)
    return Carried(lambda x, z: signal.lfilter(b, a, x, zi=z), zi)


def cases():
    rng = np.random.default_rng(0)
    one = rng.standard_normal(1).astype(np.float32)
    block = rng.standard_normal(100_000).astype(np.float32)

    iir_one = vtl.IirFilter.butterworth_lowpass(1000.0, 40.0, order=4)
    iir_block = vtl.IirFilter.butterworth_lowpass(1000.0, 40.0, order=4)
    iir8_block = vtl.IirFilter.butterworth_bandpass(1000.0, 8.0, 30.0, order=8)
    sos4 = signal.butter(4, 40, "lowpass", fs=1000, output="sos")
    sos8 = signal.butter(4, [8, 30], "bandpass", fs=1000, output="sos")
    sos_one, sos_block, sos8_block = sos_stream(sos4), sos_stream(sos4), sos_stream(sos8)

    ac = vtl.AcCoupler(1000.0, 0.5)
    alpha = float(np.exp(-2 * np.pi * 0.5 / 1000.0))
    lfilter_ac = lfilter_stream([1.0, -1.0], [1.0, -alpha])

    # 64 channels streamed as 64 single-channel objects (AcCoupler has no channel axis) against
    # one lfilter call on the whole (samples, 64) block with its state carried.
    ac_streams = []
    for samples in (1, 32, 250):
        columns = [np.ascontiguousarray(c) for c in rng.standard_normal((64, samples)).astype(np.float32)]
        couplers = [vtl.AcCoupler(1000.0, 0.5) for _ in columns]
        peer = Carried(lambda x, z: signal.lfilter([1.0, -1.0], [1.0, -alpha], x, axis=0, zi=z),
                       np.zeros((1, 64)))
        block64 = np.stack(columns, axis=1)
        ac_streams.append((
            f"AcCoupler, 64 channels as 64 calls of {samples} samples",
            lambda couplers=couplers, columns=columns: [c.process(x) for c, x in zip(couplers, columns)],
            f"scipy.signal.lfilter(axis=0, zi=...) on the ({samples}, 64) block",
            lambda peer=peer, block64=block64: peer(block64)))

    median = vtl.MedianFilter(5)

    return [
        ("IirFilter order 4, one sample per call", lambda: iir_one.process(one),
         "scipy.signal.sosfilt with carried zi", lambda: sos_one(one)),
        ("IirFilter order 4, 1e5-sample block", lambda: iir_block.process(block),
         "scipy.signal.sosfilt with carried zi", lambda: sos_block(block)),
        ("IirFilter bandpass order 8, 1e5-sample block", lambda: iir8_block.process(block),
         "scipy.signal.sosfilt with carried zi", lambda: sos8_block(block)),
        ("AcCoupler, 1e5-sample block", lambda: ac.process(block),
         "scipy.signal.lfilter([1, -1], [1, -alpha]) carried", lambda: lfilter_ac(block)),
        *ac_streams,
        ("MedianFilter(5), 1e5-sample block", lambda: median.process(block),
         "scipy.ndimage.median_filter(size=5)", lambda: ndimage.median_filter(block, size=5)),
    ]
