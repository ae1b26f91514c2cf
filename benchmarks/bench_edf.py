"""read_edf + get_all_channels of a 60-minute, 32-channel, 256 Hz recording against edfio and pyedflib."""
import atexit
import pathlib
import shutil
import tempfile

import numpy as np

import vantelis as vtl

CHANNELS, RATE, SECONDS = 32, 256, 3600


def recording():
    import edfio

    folder = pathlib.Path(tempfile.mkdtemp())
    atexit.register(shutil.rmtree, folder, True)
    rng = np.random.default_rng(0)
    signals = [edfio.EdfSignal(rng.normal(0, 50, RATE * SECONDS), RATE, label=f"EEG{c}", physical_dimension="uV",
                               physical_range=(-500, 500)) for c in range(CHANNELS)]
    path = folder / "hour.edf"
    edfio.Edf(signals).write(path)
    return str(path)


def cases():
    import edfio
    import pyedflib

    path = recording()

    def ours():
        return vtl.read_edf(path).get_all_channels()

    def with_edfio():
        return np.stack([s.data for s in edfio.read_edf(path).signals])

    def with_pyedflib():
        reader = pyedflib.EdfReader(path)
        try:
            return np.stack([reader.readSignal(i) for i in range(reader.signals_in_file)])
        finally:
            reader.close()

    label = f"read_edf + get_all_channels {SECONDS // 60} min x {CHANNELS} ch x {RATE} Hz"
    return [
        (label, ours, "edfio.read_edf + stack of signal data", with_edfio),
        (label, ours, "pyedflib.EdfReader.readSignal per channel", with_pyedflib),
    ]
