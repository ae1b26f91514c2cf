"""A recording file: an EDF+ file written here, read back, notch-filtered and its spectrum shown.

The example writes, with nothing but the standard library, an 8-second EDF+ file in a
temporary folder: two EEG channels sampled at 256 Hz (a 10 Hz alpha rhythm, with 50 Hz
mains interference on Cz) and the "EDF Annotations" signal that EDF+ requires. `read_edf`
reads it back; a 50 Hz `NotchFilter` bank removes the mains and `WelchPsd` shows the
spectrum of Cz before and after.
"""
import os
import struct
import tempfile

import numpy as np

import vantelis as vtl

fs, seconds = 256, 8
t = np.arange(fs * seconds) / fs
rng = np.random.default_rng(4)
alpha = 20.0 * np.sin(2 * np.pi * 10.0 * t)                           # microvolts
eeg = {
    "EEG Fz": alpha + 2.0 * rng.standard_normal(t.size),
    "EEG Cz": 0.8 * alpha + 30.0 * np.sin(2 * np.pi * 50.0 * t) + 2.0 * rng.standard_normal(t.size),
}
physical_range, digital_range = (-500.0, 500.0), (-32768, 32767)
annotation_samples = 30                                   # 60 bytes of annotation per record


def field(value, width):
    return str(value).ljust(width)[:width].encode("ascii")


def edf_plus_bytes(signals):
    """The bytes of a continuous EDF+ file holding `signals` and the annotation signal."""
    labels = list(signals) + ["EDF Annotations"]
    per_record = [fs] * len(signals) + [annotation_samples]
    ns = len(labels)
    header = b"".join([
        field("0", 8),
        field("X M 14-DEC-1990 Example_Subject", 80),             # patient identification
        field("Startdate 14-DEC-2026 X X example", 80),           # recording identification
        field("14.12.26", 8), field("09.30.00", 8),
        field(256 * (ns + 1), 8),
        field("EDF+C", 44),
        field(seconds, 8), field(1, 8), field(ns, 4),
    ])
    columns = [
        (labels, 16),
        (["AgAgCl electrode"] * len(signals) + [""], 80),
        (["uV"] * len(signals) + [""], 8),
        ([physical_range[0]] * len(signals) + [-1], 8),
        ([physical_range[1]] * len(signals) + [1], 8),
        ([digital_range[0]] * ns, 8),
        ([digital_range[1]] * ns, 8),
        (["HP:0.1Hz LP:100Hz"] * len(signals) + [""], 80),
        (per_record, 8),
        ([""] * ns, 32),
    ]
    header += b"".join(field(value, width) for values, width in columns for value in values)
    scale = (digital_range[1] - digital_range[0]) / (physical_range[1] - physical_range[0])
    digital = {label: np.round((values - physical_range[0]) * scale + digital_range[0])
               for label, values in signals.items()}
    records = []
    for r in range(seconds):
        record = b""
        for label in signals:
            samples = digital[label][r * fs:(r + 1) * fs].astype(int)
            record += struct.pack(f"<{fs}h", *samples)
        annotation = f"+{r}\x14\x14\x00".encode("ascii")          # the record's start time
        record += annotation.ljust(2 * annotation_samples, b"\x00")
        records.append(record)
    return header + b"".join(records)


with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "session.edf")
    with open(path, "wb") as out:
        out.write(edf_plus_bytes(eeg))
    recording = vtl.read_edf(path)

print(recording)
header = recording.header
print(f"EDF+: {header['is_edf_plus']}, continuous: {header['is_continuous']}, "
      f"{header['n_records']} records of {header['record_duration']:g} s")
for signal in recording.signals:
    print(f"  {signal['label']:<16} {signal['sample_rate']:6.1f} Hz  "
          f"{signal['physical_dimension'] or '-':3}  {signal['transducer']}")

labels = [signal["label"] for signal in recording.signals]
if labels != list(eeg) + ["EDF Annotations"] or not header["is_edf_plus"]:
    raise SystemExit(f"the header reads back wrong: {header}, {labels}")
step = (physical_range[1] - physical_range[0]) / (digital_range[1] - digital_range[0])
for label, written in eeg.items():
    error = np.abs(recording.get_channel(label) - written).max()
    if error > step:
        raise SystemExit(f"{label} reads back {error:.4f} uV away from what was written")
print(f"both channels read back within one digital step ({step:.4f} uV) of what was written")

cz = recording.get_channel("EEG Cz").astype(np.float32)
notch = vtl.NotchFilter.powerline_50hz(recording.sample_rate, 1)
cleaned = notch.process(cz[:, None])[:, 0]
welch = vtl.WelchPsd(256)
# The first second is left out of both spectra: the notches settle in a fraction of it.
freqs, before = welch.estimate(np.ascontiguousarray(cz[fs:]), recording.sample_rate)
_, after = welch.estimate(np.ascontiguousarray(cleaned[fs:]), recording.sample_rate)

print("Welch spectrum of EEG Cz in dB re 1 uV^2/Hz:")
print("            before    after the 50 Hz notch")
for f in (2, 10, 20, 40, 50, 60, 100):
    k = int(np.argmin(np.abs(freqs - f)))
    print(f"  {f:4d} Hz  {10 * np.log10(before[k]):6.1f}  {10 * np.log10(after[k]):6.1f}")
k50, k10 = int(np.argmin(np.abs(freqs - 50))), int(np.argmin(np.abs(freqs - 10)))
drop50 = 10 * np.log10(before[k50] / after[k50])
drop10 = 10 * np.log10(before[k10] / after[k10])
print(f"50 Hz fell by {drop50:.0f} dB, 10 Hz by {drop10:.1f} dB; the peak is now at "
      f"{freqs[np.argmax(after)]:g} Hz")
if drop50 < 20 or abs(drop10) > 1 or freqs[np.argmax(after)] != 10:
    raise SystemExit("the notch did not remove the mains and keep the alpha rhythm")
