"""A first look at vantelis: a second of 8-channel EEG-like data, filtered, resampled and measured."""
import numpy as np

import vantelis as vtl

rng = np.random.default_rng(0)
fs, channels = 1024.0, 8                                             # a common amplifier rate
t = np.arange(int(fs)) / fs
alpha = np.sin(2 * np.pi * 10.0 * t)[:, None]                       # a 10 Hz rhythm
mains = 0.5 * np.sin(2 * np.pi * 50.0 * t)[:, None]                  # powerline interference
eeg = (alpha + mains + 0.2 * rng.standard_normal((t.size, channels))).astype(np.float32)

# Streaming filters keep their state: blocks filter exactly as one long signal.
notch = vtl.NotchFilter.powerline_50hz(fs, channels)                  # 50/100/150/200 Hz notches
clean = np.concatenate([notch.process(block) for block in np.array_split(eeg, 10)])
lowpass = vtl.IirFilter.butterworth_lowpass(fs, 40.0, order=4)
smooth = lowpass.process(np.ascontiguousarray(clean[:, 0]))
print("notch + lowpass:", clean.shape, smooth.shape)

# Resampling, and a pipeline of block processors.
down = vtl.Decimator(4, channels).process(clean)                     # 1024 Hz -> 256 Hz
print("decimated:", down.shape, "interpolated back:", vtl.Interpolator(4, channels).process(down).shape)
pipeline = vtl.Pipeline([vtl.CAR(channels), vtl.NotchFilter.powerline_50hz(fs, channels)])
print(pipeline, pipeline.process(eeg).shape)

# Spectra: Welch PSD, band power, STFT, analytic signal.
channel0 = np.ascontiguousarray(clean[:, 0])              # 1-D signals are contiguous arrays
segment = 512                                             # fs / 512 = 2 Hz bins: one falls on 10 Hz
freqs, psd = vtl.WelchPsd(segment).estimate(channel0, fs)
print("Welch peak at", freqs[np.argmax(psd)], "Hz")
bands = vtl.MultiBandPower(256, channels, fs)
bands.compute(np.ascontiguousarray(clean[:256].T))
print("alpha power per channel:", np.round(bands.band_power(8.0, 12.0), 3))
print("spectrogram:", vtl.Stft(128, 32).power(channel0).shape)
print("mean envelope:", float(vtl.HilbertTransform(256).instantaneous_amplitude(channel0[:256]).mean()))

# Running statistics: mean/std, covariance, a streaming percentile baseline.
stats, cov, baseline = vtl.OnlineStats(), vtl.OnlineCov(channels), vtl.StreamingPercentile.median(channels)
stats.update_batch(clean[:, 0].astype(np.float64))
for sample in clean.astype(np.float64):
    cov.update(sample)
    baseline.update(sample)
print(stats)
print("covariance:", cov.covariance.shape, "median of channel 0:", round(float(baseline.percentile()[0]), 3))

# The results the data were built to give: the 10 Hz rhythm kept, the 50 Hz mains removed.
def amplitude_at_50hz(block):
    """Amplitude of the 50 Hz component of channel 0 over the last half second (2 Hz bins)."""
    return 2 * np.abs(np.fft.rfft(block[-512:, 0]))[25] / 512


mains_before, mains_after = amplitude_at_50hz(eeg), amplitude_at_50hz(clean)
print(f"50 Hz amplitude: {mains_before:.3f} before the notch, {mains_after:.4f} after")
if abs(freqs[np.argmax(psd)] - 10.0) > fs / segment / 2 or mains_after > 0.1 * mains_before:
    raise SystemExit("the filters did not keep the 10 Hz rhythm and remove the mains")
