"""Writes the seed corpus: small EDF and EDF+ files made by two independent writers.

Run from anywhere: python tests/fuzz/make_seeds.py (needs edfio and pyedflib).
"""
import pathlib
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
SEEDS = HERE / "seeds"


def edfio_files(folder):
    import edfio

    t = np.arange(8)
    plain = edfio.Edf([edfio.EdfSignal(np.sin(t / 2.0) * 50, 4, label="Fp1", physical_dimension="uV")])
    mixed = edfio.Edf(
        [
            edfio.EdfSignal(np.sin(t / 2.0) * 50, 4, label="Fp1", physical_dimension="uV"),
            edfio.EdfSignal(np.cos(t[:4]) * 20, 2, label="C3", physical_range=(-60, 60), digital_range=(2047, -2048)),
        ],
        annotations=[edfio.EdfAnnotation(0.5, None, "stim")],
    )
    plain.write(folder / "edfio_plain.edf")
    mixed.write(folder / "edfio_plus.edf")
    return ["edfio_plain.edf", "edfio_plus.edf"]


def pyedflib_files(folder):
    import pyedflib

    def header(label, rate, pmin, pmax, dmin, dmax):
        return dict(label=label, dimension="uV", sample_frequency=rate, physical_min=pmin, physical_max=pmax,
                    digital_min=dmin, digital_max=dmax, transducer="", prefilter="")

    names = []
    for name, kind in (("pyedflib_plain.edf", pyedflib.FILETYPE_EDF), ("pyedflib_plus.edf", pyedflib.FILETYPE_EDFPLUS)):
        w = pyedflib.EdfWriter(str(folder / name), 2, file_type=kind)
        w.setSignalHeaders([header("A1", 4, 60, -60, -2048, 2047), header("B2", 2, -30, 30, -32768, 32767)])
        w.writeSamples([np.sin(np.arange(8) / 3.0) * 50, np.cos(np.arange(4) / 3.0) * 20])
        if kind == pyedflib.FILETYPE_EDFPLUS:
            w.writeAnnotation(0.5, -1, "stim")
        w.close()
        names.append(name)
    return names


def main():
    SEEDS.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        for name in edfio_files(folder) + pyedflib_files(folder):
            (SEEDS / name).write_bytes((folder / name).read_bytes())
            print(name, (SEEDS / name).stat().st_size, "bytes")


if __name__ == "__main__":
    main()
