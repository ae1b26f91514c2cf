"""EDF and EDF+ reading: files from real writers, hand-made headers and hostile bytes."""
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vantelis as vtl
from conftest import run_on_small_stack

FUZZ = pathlib.Path(__file__).resolve().parent / "fuzz"

# ---- a small writer of EDF bytes, field by field ----------------------------------------------

SIGNAL_FIELDS = [  # key, width, default (the order of the signal header area)
    ("label", 16, ""), ("transducer", 80, ""), ("dimension", 8, "uV"), ("pmin", 8, "-100"),
    ("pmax", 8, "100"), ("dmin", 8, "-32768"), ("dmax", 8, "32767"), ("prefilter", 80, ""),
    ("n", 8, "1"), ("reserved", 32, ""),
]


def field(value, width):
    raw = value if isinstance(value, bytes) else str(value).encode("ascii")
    assert len(raw) <= width, (value, width)
    return raw.ljust(width, b" ")


def edf_bytes(signals=(), n_records=1, duration="1", reserved="", version="0", patient="patient X",
              recording="recording Y", start_date="01.02.03", start_time="04.05.06", data=None):
    """A whole file: main header, signal headers and data records.

    `data` is a list (one entry per signal) of int arrays of n_records * n samples, or raw bytes.
    """
    signals = [{key: s.get(key, default) for key, _, default in SIGNAL_FIELDS} for s in signals]
    ns = len(signals)
    out = (field(version, 8) + field(patient, 80) + field(recording, 80) + field(start_date, 8)
           + field(start_time, 8) + field(256 * (ns + 1), 8) + field(reserved, 44) + field(n_records, 8)
           + field(duration, 8) + field(ns, 4))
    for key, width, _ in SIGNAL_FIELDS:
        out += b"".join(field(s[key], width) for s in signals)
    if isinstance(data, bytes):
        return out + data
    if data is None:
        return out
    records = []
    for r in range(int(n_records)):
        for s, samples in zip(signals, data):
            n = int(s["n"])
            records.append(np.asarray(samples[r * n:(r + 1) * n], dtype="<i2").tobytes())
    return out + b"".join(records)


@pytest.fixture
def write(tmp_path):
    counter = iter(range(10**6))

    def write(content):
        path = tmp_path / f"file{next(counter)}.edf"
        path.write_bytes(content)
        return str(path)

    return write


def physical(d, pmin, pmax, dmin, dmax):
    # The calibration line through (dmin, pmin) and (dmax, pmax).
    return pmin + (pmax - pmin) / (dmax - dmin) * (np.asarray(d, dtype=np.int64) - dmin)


# ---- files written by real writers ------------------------------------------------------------

def test_edfio_files_several_rates_and_annotations(tmp_path):
    edfio = pytest.importorskip("edfio")
    rng = np.random.default_rng(7)
    seconds = 6
    data = [
        np.sin(2 * np.pi * 10 * np.arange(256 * seconds) / 256) * 80 + rng.normal(0, 5, 256 * seconds),
        rng.normal(0, 20, 128 * seconds),
        np.linspace(-1.0, 1.0, 10 * seconds),
    ]
    signals = [
        edfio.EdfSignal(data[0], 256, label="Fp1", physical_dimension="uV"),
        edfio.EdfSignal(data[1], 128, label="C3", physical_dimension="uV", physical_range=(-200, 200),
                        digital_range=(2047, -2048)),  # a negative gain
        edfio.EdfSignal(data[2], 10, label="Resp", physical_dimension="mV", physical_range=(-2, 2)),
    ]
    for annotations in (None, [edfio.EdfAnnotation(0.5, None, "stim"), edfio.EdfAnnotation(2.0, 1.5, "rest")]):
        path = tmp_path / "edfio.edf"
        edfio.Edf(signals, annotations=annotations).write(path)
        written = edfio.read_edf(path)
        rec = vtl.read_edf(str(path))
        plus = annotations is not None
        assert rec.header["is_edf_plus"] is plus and rec.header["is_continuous"] is True
        assert rec.header["n_records"] == seconds and rec.duration == seconds
        assert rec.n_signals == 3 + plus
        assert rec.header["header_bytes"] == 256 * (rec.n_signals + 1) == os.path.getsize(path) - seconds * 2 * sum(
            s["n_samples_per_record"] for s in rec.signals)
        assert rec.sample_rate == 256.0
        assert [s["label"] for s in rec.signals][:3] == ["Fp1", "C3", "Resp"]
        assert [s["sample_rate"] for s in rec.signals][:3] == [256.0, 128.0, 10.0]
        assert [s["physical_dimension"] for s in rec.signals][:3] == ["uV", "uV", "mV"]
        if plus:
            assert rec.signals[3]["label"] == "EDF Annotations"
        every = rec.get_all_channels()
        for i, (original, signal) in enumerate(zip(data, written.signals)):
            step = abs(signal.physical_range.max - signal.physical_range.min) / abs(
                signal.digital_range.max - signal.digital_range.min)
            got = rec.get_channel(i)
            assert got.dtype == np.float64 and got.shape == original.shape
            assert np.max(np.abs(got - original)) <= step
            np.testing.assert_allclose(got, signal.data, rtol=0, atol=1e-9 * step)
            np.testing.assert_array_equal(every[i, :got.size], got)
            assert not every[i, got.size:].any()
        assert every.shape == (rec.n_signals, 256 * seconds)


@pytest.mark.filterwarnings("ignore:Forcing a specific record_duration")
def test_pyedflib_files_negative_gain_and_half_second_records(tmp_path):
    pyedflib = pytest.importorskip("pyedflib")
    rng = np.random.default_rng(3)
    data = [np.cos(np.arange(40) / 3) * 50, rng.uniform(-29, 29, 16), rng.uniform(-900, 900, 80)]
    headers = [
        dict(label="A1", dimension="uV", sample_frequency=10, physical_min=60, physical_max=-60,
             digital_min=-2048, digital_max=2047, transducer="AgCl", prefilter="HP:0.1Hz"),
        dict(label="B2", dimension="mV", sample_frequency=4, physical_min=-30, physical_max=30,
             digital_min=-32768, digital_max=32767, transducer="", prefilter=""),
        dict(label="C3", dimension="uV", sample_frequency=20, physical_min=-1000, physical_max=1000,
             digital_min=-1000, digital_max=1000, transducer="", prefilter=""),
    ]
    for kind, plus in ((pyedflib.FILETYPE_EDF, False), (pyedflib.FILETYPE_EDFPLUS, True)):
        path = str(tmp_path / f"pyedflib{int(plus)}.edf")
        w = pyedflib.EdfWriter(path, 3, file_type=kind)
        w.setSignalHeaders(headers)
        w.setDatarecordDuration(0.5)
        w.writeSamples(data)
        if plus:
            w.writeAnnotation(0.5, -1, "stim")
        w.close()
        rec = vtl.read_edf(path)
        assert rec.header["is_edf_plus"] is plus
        assert rec.header["record_duration"] == 0.5 and rec.header["n_records"] == 8 and rec.duration == 4.0
        assert [s["sample_rate"] for s in rec.signals][:3] == [10.0, 4.0, 20.0]
        assert [s["n_samples_per_record"] for s in rec.signals][:3] == [5, 2, 10]
        sig0 = rec.signals[0]
        assert (sig0["physical_min"], sig0["physical_max"], sig0["transducer"]) == (60.0, -60.0, "AgCl")
        reader = pyedflib.EdfReader(path)
        try:
            for i, original in enumerate(data):
                h = headers[i]
                step = abs(h["physical_max"] - h["physical_min"]) / abs(h["digital_max"] - h["digital_min"])
                got = rec.get_channel(h["label"])
                assert np.max(np.abs(got - original)) <= step
                np.testing.assert_allclose(got, reader.readSignal(i), rtol=0, atol=1e-9 * step)
        finally:
            reader.close()


# ---- worked examples of decoding --------------------------------------------------------------

@pytest.mark.parametrize("pmin, pmax, dmin, dmax, digital, expected", [
    ("0", "100", "0", "1000", [500, -1, 1000, 3], [50.0, -0.1, 100.0, 0.30000000000000004]),
    ("-327.68", "327.67", "-32768", "32767", [-32768, 0, 32767, 1], [-327.68, 0.0, 327.67, 0.009999999999990905]),
    ("5", "9", "0", "0", [123, -7, 0, 32767], [5.0] * 4),  # flat: the samples are not read
    ("60", "-60", "-2048", "2047", [-2048, 2047, 0], [60.0, -60.0, physical(0, 60, -60, -2048, 2047)]),
])
def test_calibration_worked_examples(write, pmin, pmax, dmin, dmax, digital, expected):
    sig = dict(label="X", pmin=pmin, pmax=pmax, dmin=dmin, dmax=dmax, n=len(digital))
    rec = vtl.read_edf(write(edf_bytes([sig], data=[digital])))
    np.testing.assert_array_equal(rec.get_channel(0), np.array(expected))


def test_stored_bytes_are_little_endian_twos_complement(write):
    raw = b"\x00\x80" + b"\xff\x7f" + b"\xff\xff" + b"\x01\x00"
    sig = dict(pmin="-32768", pmax="32767", n=4)
    rec = vtl.read_edf(write(edf_bytes([sig], data=raw)))
    np.testing.assert_array_equal(rec.get_channel(0), [-32768.0, 32767.0, -1.0, 1.0])


def test_records_interleave_signals_and_short_signals_pad_with_zeros(write):
    a, b = np.arange(8), 100 + np.arange(12)  # 2 and 3 samples per record, 4 records
    sigs = [dict(label="a", pmin="-32768", pmax="32767", n=2), dict(label="b", pmin="-32768", pmax="32767", n=3)]
    content = edf_bytes(sigs, n_records=4, data=[a, b])
    # Sample 1 of signal 1 in record 2 starts at byte 768 + 2 * 10 + 4 + 2.
    assert len(content) == 768 + 4 * 10 and content[794:796] == int(b[2 * 3 + 1]).to_bytes(2, "little")
    rec = vtl.read_edf(write(content))
    every = rec.get_all_channels()
    assert every.shape == (2, 12) and every.flags.c_contiguous and every.flags.writeable
    np.testing.assert_array_equal(every[0], np.r_[a, np.zeros(4)])
    np.testing.assert_array_equal(every[1], b)
    # One byte short: the last signal's last block is cut, the first signal still reads whole.
    cut = vtl.read_edf(write(content[:-1]))
    np.testing.assert_array_equal(cut.get_channel(0), a)
    for call in (lambda: cut.get_channel(1), cut.get_all_channels):
        with pytest.raises(ValueError, match="^EDF read error: TruncatedFile$"):
            call()


# A truncated file opens with everything its header says; a signal is refused, whole, once the
# file ends before the last byte of its block in the last record. Three records of 10 bytes after
# a 768-byte header: signal 0 holds bytes 0-3 of a record, signal 1 bytes 4-9.
@pytest.mark.parametrize("size, readable", [
    (768 + 30, [True, True]), (768 + 29, [True, False]), (768 + 24, [True, False]),
    (768 + 23, [False, False]), (768 + 20, [False, False]), (768, [False, False]),
])
def test_truncated_file_opens_and_refuses_only_the_cut_signals(write, size, readable):
    a, b = np.arange(6), 100 + np.arange(9)  # 2 and 3 samples per record
    sigs = [dict(label="a", pmin="-32768", pmax="32767", n=2), dict(label="b", pmin="-32768", pmax="32767", n=3)]
    rec = vtl.read_edf(write(edf_bytes(sigs, n_records=3, duration="0.5", data=[a, b])[:size]))
    assert rec.header["n_records"] == 3 and rec.duration == 1.5
    assert repr(rec) == 'EdfRecording(signals=2, duration=1.5s, channels=["a", "b"])'
    for channel, (ok, samples) in enumerate(zip(readable, (a, b))):
        if ok:
            np.testing.assert_array_equal(rec.get_channel(channel), samples)
        else:
            with pytest.raises(ValueError, match="^EDF read error: TruncatedFile$"):
                rec.get_channel(channel)
    if not all(readable):
        with pytest.raises(ValueError, match="^EDF read error: TruncatedFile$"):
            rec.get_all_channels()


# ---- header fields ----------------------------------------------------------------------------

def test_header_and_signal_dicts(write):
    sig = dict(label="Fp1", transducer="AgCl electrode", dimension="uV", pmin="-3276.8", pmax="3276.7",
               dmin="-32768", dmax="32767", prefilter="HP:0.1Hz", n="4")
    rec = vtl.read_edf(write(edf_bytes([sig], n_records=3, duration="2.5", reserved="EDF+C", data=[np.arange(12)],
                                       start_date="1.2.3", start_time="4.5.6")))
    assert rec.header == {
        "patient_id": "patient X", "recording_id": "recording Y", "start_date": "1.2.3   ",
        "start_time": "4.5.6   ", "n_records": 3, "record_duration": 2.5, "n_signals": 1,
        "is_edf_plus": True, "is_continuous": True, "header_bytes": 512,
    }
    assert list(rec.header) == list(rec.header.keys())  # insertion order is the documented order
    assert rec.signals == [{
        "label": "Fp1", "transducer": "AgCl electrode", "physical_dimension": "uV", "physical_min": -3276.8,
        "physical_max": 3276.7, "digital_min": -32768, "digital_max": 32767, "n_samples_per_record": 4,
        "sample_rate": 1.6,
    }]
    assert rec.duration == 7.5 and rec.sample_rate == 1.6 and rec.n_signals == 1
    assert rec.header is not rec.header and rec.signals is not rec.signals


@pytest.mark.parametrize("text, expected", [
    ("1", 1.0), ("0.5", 0.5), (" 2.5    ", 2.5), (".5", 0.5), ("5.", 5.0), (".", 0.0), ("+3", 3.0),
    ("0.3", 0.30000000000000004), ("0.001", 0.0010000000000000002), ("12.345", 12.345), ("1.25", 1.25),
    ("-0.25", -0.25), ("-", -0.0),
])
def test_decimal_fields(write, text, expected):
    rec = vtl.read_edf(write(edf_bytes([dict(pmin=text)], duration=text)))
    for got in (rec.header["record_duration"], rec.signals[0]["physical_min"]):
        assert got == expected and np.signbit(got) == np.signbit(expected)


@pytest.mark.parametrize("text, expected", [("-32768", -32768), ("+32767", 32767), ("-", 0), ("-0", 0),
                                            ("99999999", 99999999), ("   7  ", 7)])
def test_integer_fields(write, text, expected):
    rec = vtl.read_edf(write(edf_bytes([dict(dmin=text, dmax=text)], n_records=text, data=b"")))
    assert rec.signals[0]["digital_min"] == rec.signals[0]["digital_max"] == expected
    assert rec.header["n_records"] == expected


@pytest.mark.parametrize("reserved, plus, continuous", [
    ("EDF+C", True, True), ("EDF+D", True, False), ("EDF+Dx", True, False), ("edf+d", False, True),
    ("", False, True), ("EDF D", False, True), ("XEDF+D", False, True),
])
def test_edf_plus_marks(write, reserved, plus, continuous):
    h = vtl.read_edf(write(edf_bytes(reserved=reserved, n_records=0))).header
    assert (h["is_edf_plus"], h["is_continuous"]) == (plus, continuous)


def test_only_the_first_version_byte_counts(write):
    assert vtl.read_edf(write(edf_bytes(version="0xyz!", n_records=0))).n_signals == 0


def test_texts_are_utf8_else_latin1(write):
    cases = [b"\xb5V", b"\xc2\xb5V", "Fp\u00e9".encode(), b"\xed\xa0\x80", b"\xc0\x80", b"\xf4\x90\x80\x80",
             b"\xe2\x82", b"\xf0\x9f\x98\x80", b"a\x00b", b"\xff"]
    sigs = [dict(label=c, dimension=c[:8], transducer=c, pmin="-32768", pmax="32767") for c in cases]
    rec = vtl.read_edf(write(edf_bytes(sigs, patient=b"M\xfcller", recording="Gr\u00fc\u00dfe".encode(),
                                       start_date=b"01.02.\xe93", data=[[i] for i in range(len(cases))])))

    def decoded(raw):
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            return raw.decode("latin-1")

    assert rec.header["patient_id"] == "M\u00fcller" and rec.header["recording_id"] == "Gr\u00fc\u00dfe"
    assert rec.header["start_date"] == "01.02.\u00e93"
    for raw, info in zip(cases, rec.signals):
        assert info["label"] == info["transducer"] == decoded(raw)
        assert info["physical_dimension"] == decoded(raw[:8])
    # Labels are matched as they are shown: the Latin-1 "µV" comes first, the UTF-8 one second.
    assert rec.get_channel("\u00b5V")[0] == 0.0 and rec.get_channel("Fp\u00e9")[0] == 2.0


# ---- record counts and durations --------------------------------------------------------------

def test_open_record_count_is_taken_from_the_file_size(write):
    sigs = [dict(label="a", pmin="-32768", pmax="32767", n=2), dict(label="b", pmin="-32768", pmax="32767", n=1)]
    whole = edf_bytes(sigs, n_records=5, data=[np.arange(10), np.arange(5)])
    partial = whole[:-4]  # the fifth record is cut: four whole records remain
    rec = vtl.read_edf(write(partial.replace(b"5       1       ", b"-1      1       ", 1)))
    assert rec.header["n_records"] == 4 and rec.duration == 4.0
    np.testing.assert_array_equal(rec.get_channel("a"), np.arange(8))
    assert rec.get_all_channels().shape == (2, 8)
    # No samples in a record: no record can be counted.
    empty = vtl.read_edf(write(edf_bytes([dict(n=0)], n_records=-1, data=b"\x00" * 64)))
    assert empty.header["n_records"] == 0 and empty.get_channel(0).shape == (0,)


def test_other_negative_record_counts_are_unknown(write):
    rec = vtl.read_edf(write(edf_bytes([dict(label="Fp1")], n_records=-5, data=b"\x00" * 64)))
    assert rec.duration == 0.0 and rec.header["n_records"] == -5 and rec.signals[0]["label"] == "Fp1"
    assert repr(rec) == 'EdfRecording(signals=1, duration=0.0s, channels=["Fp1"])'
    for call in (lambda: rec.get_channel(0), rec.get_all_channels):
        with pytest.raises(ValueError, match="^Unknown number of records$"):
            call()
    bare = vtl.read_edf(write(edf_bytes(n_records=-5)))
    with pytest.raises(ValueError, match="^Unknown number of records$"):
        bare.get_all_channels()


def test_zero_duration_and_empty_recordings(write):
    rec = vtl.read_edf(write(edf_bytes([dict(n=4), dict(n=2)], duration="0", n_records=0)))
    assert rec.sample_rate == 0.0 and [s["sample_rate"] for s in rec.signals] == [0.0, 0.0]
    assert rec.duration == 0.0 and rec.get_all_channels().shape == (2, 0) and rec.get_channel(0).shape == (0,)
    bare = vtl.read_edf(write(edf_bytes(n_records=0)))
    assert bare.get_all_channels().shape == (0, 0) and bare.sample_rate == 0.0
    assert repr(bare) == "EdfRecording(signals=0, duration=0.0s, channels=[])"


@pytest.mark.parametrize("duration, n_records, shown", [
    ("10", 360, "3600.0"), ("0.25", 1, "0.2"), ("0.75", 1, "0.8"), ("0.05", 1, "0.1"), ("-2.5", 3, "-7.5"),
    ("99999999", 99999999, f"{99999999.0 * 99999999:.1f}"),
])
def test_repr_duration(write, duration, n_records, shown):
    rec = vtl.read_edf(write(edf_bytes([dict(label="Fp1", n=0)], duration=duration, n_records=n_records)))
    assert repr(rec) == f'EdfRecording(signals=1, duration={shown}s, channels=["Fp1"])'


def test_repr_escapes_labels(write):
    labels = [b'say "hi"', b"back\\slash", b"tab\there", b"nul\x00", b"cr\rlf\n", b"e\xcc\x81", b"\x85x",
              b"caf\xe9", b"\x7f", "\u00a0".encode()]
    rec = vtl.read_edf(write(edf_bytes([dict(label=lab) for lab in labels], n_records=0)))
    shown = ['"say \\"hi\\""', '"back\\\\slash"', '"tab\\there"', '"nul\\0"', '"cr\\rlf\\n"', '"e\\u{301}"',
             '"\\u{85}x"', '"caf\u00e9"', '"\\u{7f}"', '"\\u{a0}"']
    assert repr(rec) == f"EdfRecording(signals={len(labels)}, duration=0.0s, channels=[{', '.join(shown)}])"


# ---- choosing a channel -----------------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Label(str):
    pass


@pytest.fixture
def labelled(write):
    labels = ["Fp1", "C3", "Fp1", "", "0"]
    sigs = [dict(label=lab, pmin="-32768", pmax="32767", n=1) for lab in labels]
    return vtl.read_edf(write(edf_bytes(sigs, data=[[10 * i] for i in range(5)])))


@pytest.mark.parametrize("channel, signal", [
    (0, 0), (True, 1), (False, 0), (np.int64(4), 4), (np.uint8(3), 3), (Index(2), 2), ("Fp1", 0), ("C3", 1),
    ("", 3), ("0", 4), (Label("C3"), 1),
])
def test_get_channel_by_index_or_label(labelled, channel, signal):
    np.testing.assert_array_equal(labelled.get_channel(channel), [10.0 * signal])
    np.testing.assert_array_equal(labelled.get_channel(channel=channel), [10.0 * signal])


@pytest.mark.parametrize("channel, message", [
    (5, "Channel index 5 out of range (0..5)"), (2**64 - 1, f"Channel index {2**64 - 1} out of range (0..5)"),
    (-1, "Channel must be an integer index or string label"), (2**64, "Channel must be an integer index or string label"),
    (1.0, "Channel must be an integer index or string label"), (None, "Channel must be an integer index or string label"),
    (b"Fp1", "Channel must be an integer index or string label"), ("\ud800", "Channel must be an integer index or string label"),
    (Index(-1), "Channel must be an integer index or string label"), ("fp1", "No signal with label 'fp1'"),
    (" Fp1", "No signal with label ' Fp1'"), ("Fp1 ", "No signal with label 'Fp1 '"),
])
def test_get_channel_refusals(labelled, channel, message):
    with pytest.raises(ValueError) as info:
        labelled.get_channel(channel)
    assert str(info.value) == message


def test_get_channel_passes_on_other_errors_of_index(labelled):
    with pytest.raises(RuntimeError, match="boom"):
        labelled.get_channel(Index(RuntimeError("boom")))
    with pytest.raises(ZeroDivisionError):
        labelled.get_channel(Index(ZeroDivisionError()))
    with pytest.raises(KeyboardInterrupt):  # not even an Exception
        labelled.get_channel(Index(KeyboardInterrupt()))
    with pytest.raises(TypeError):
        labelled.get_channel()
    with pytest.raises(TypeError):
        labelled.get_channel(0, 1)


def test_channels_are_fresh_arrays(labelled):
    a, b = labelled.get_channel(0), labelled.get_channel(0)
    a[0] = -1.0
    assert b[0] == 0.0 and labelled.get_channel(0)[0] == 0.0


# ---- opening files ----------------------------------------------------------------------------

def test_read_edf_arguments(write, tmp_path):
    path = write(edf_bytes(n_records=0))
    assert vtl.read_edf(Label(path)).n_signals == 0
    assert vtl.read_edf(filepath=path).n_signals == 0
    for bad, kind in ((pathlib.Path(path), "PosixPath"), (path.encode(), "bytes"), (None, "NoneType")):
        with pytest.raises(TypeError, match=f"^argument 'filepath': '{kind}' object cannot be converted to 'str'$"):
            vtl.read_edf(bad)
    with pytest.raises(UnicodeEncodeError):
        vtl.read_edf("\udcff.edf")
    with pytest.raises(TypeError, match="No constructor defined for EdfRecording"):
        vtl.EdfRecording()


def test_read_edf_refuses_what_it_cannot_read(tmp_path):
    with pytest.raises(ValueError, match=r"^Cannot read file: No such file or directory \(os error 2\)$"):
        vtl.read_edf(str(tmp_path / "missing.edf"))
    with pytest.raises(ValueError, match=r"^Cannot read file: Is a directory \(os error 21\)$"):
        vtl.read_edf(str(tmp_path))
    with pytest.raises(ValueError, match="^Cannot read file: file name contained an unexpected NUL byte$"):
        vtl.read_edf("a\x00b.edf")
    with pytest.raises(ValueError, match=r"^Cannot read file: .* \(os error \d+\)$"):
        vtl.read_edf(str(tmp_path / "missing" / "x.edf"))


def run_in_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_read_edf_refuses_fifos_and_devices_without_blocking(tmp_path):
    # Reading either would block or never end with the interpreter lock held: run in a child
    # process with a deadline.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = textwrap.dedent(f"""
        import vantelis as vtl
        for path in ({str(fifo)!r}, "/dev/zero", "/dev/null"):
            try:
                vtl.read_edf(path)
            except ValueError as e:
                print(e)
    """)
    done = run_in_child(code)
    assert done.stdout.splitlines() == ["Cannot read file: not a regular file"] * 3, done.stderr


def test_ctrl_c_stops_reading_a_large_file(tmp_path):
    # A sparse 2 GiB file takes about two seconds of CPU to read; an interrupt a tenth of a CPU
    # second in must leave most of it unread (the kernel's count of bytes read says how much
    # was). In a child process, so that what the read takes does not raise the peak memory of
    # this one, which other tests measure.
    size = 2 << 30
    code = textwrap.dedent(f"""
        import vantelis as vtl
        from conftest import cpu_seconds_until_interrupted
        path = {str(tmp_path / "big.edf")!r}
        with open(path, "wb") as f:
            f.truncate({size})

        def bytes_read():
            with open("/proc/self/io") as f:
                return int(next(line for line in f if line.startswith("rchar:")).split()[1])

        before = bytes_read()
        cpu_seconds_until_interrupted(lambda: vtl.read_edf(path), after=0.1)
        print(bytes_read() - before)
    """)
    done = run_in_child(code)
    assert done.returncode == 0, done.stderr
    assert 0 < int(done.stdout) < size // 2


# ---- malformed and hostile files --------------------------------------------------------------

def base_file():
    sigs = [dict(label="Fp1", pmin="-200", pmax="200", n=4), dict(label="C3", pmin="-200", pmax="200", n=2)]
    return edf_bytes(sigs, n_records=3, data=[np.arange(12) * 50, -np.arange(6) * 70])


def put(offset, text):
    raw = text if isinstance(text, bytes) else text.encode("ascii")
    return lambda b: b[:offset] + raw + b[offset + len(raw):]


def signal_field(column, width, index, text):
    return put(256 + 2 * column + index * width, text)


def cut(n):
    return lambda b: b[:n]


OPEN = "read_edf"
READ = "get_all_channels"
MUTATIONS = [  # what is done to a valid two-signal file, where it fails, the message
    ("empty", cut(0), OPEN, "Invalid EDF header: TruncatedFile"),
    ("100 bytes", cut(100), OPEN, "Invalid EDF header: TruncatedFile"),
    ("255 bytes", cut(255), OPEN, "Invalid EDF header: TruncatedFile"),
    ("version 1", put(0, "1"), OPEN, "Invalid EDF header: InvalidHeader"),
    ("version blank", put(0, " "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("BDF identification", lambda b: put(192, "24BIT")(put(0, b"\xffBIOSEMI")(b)), OPEN,
     "Invalid EDF header: InvalidHeader"),
    ("header bytes garbage", put(184, "7x8     "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("header bytes negative", put(184, "-768    "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("header bytes disagree", put(184, "512     "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("header bytes blank", put(184, " " * 8), OPEN, "Invalid EDF header: InvalidHeader"),
    ("record count blank", put(236, " " * 8), OPEN, "Invalid EDF header: InvalidHeader"),
    ("record count exponent", put(236, "1e3     "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("record count two signs", put(236, "+-3     "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("duration exponent", put(244, "1e3     "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("duration comma", put(244, "1,5     "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("duration two points", put(244, "1.2.3   "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("duration tab", put(244, "\t1      "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("duration nul padded", put(244, b"1\x00\x00\x00\x00\x00\x00\x00"), OPEN, "Invalid EDF header: InvalidHeader"),
    ("duration nan", put(244, "nan     "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("signal count negative", put(252, "-2  "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("signal count garbage", put(252, "two "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("signal count disagrees", put(252, "3   "), OPEN, "Invalid EDF header: InvalidHeader"),
    ("signal area cut", cut(600), OPEN, "Invalid signal header 0: TruncatedFile"),
    ("signal area one byte short", cut(767), OPEN, "Invalid signal header 0: TruncatedFile"),
    ("physical max exponent", signal_field(112, 8, 1, "1e3     "), OPEN, "Invalid signal header 1: InvalidHeader"),
    ("physical min blank", signal_field(104, 8, 0, " " * 8), OPEN, "Invalid signal header 0: InvalidHeader"),
    ("digital min tab", signal_field(120, 8, 1, "-3\t2768 "), OPEN, "Invalid signal header 1: InvalidHeader"),
    ("digital max point", signal_field(128, 8, 0, "32767.0 "), OPEN, "Invalid signal header 0: InvalidHeader"),
    ("samples negative", signal_field(216, 8, 1, "-1      "), OPEN, "Invalid signal header 1: InvalidHeader"),
    ("samples nul padded", signal_field(216, 8, 0, b"4\x00\x00\x00\x00\x00\x00\x00"), OPEN,
     "Invalid signal header 0: InvalidHeader"),
    ("samples garbage", signal_field(216, 8, 0, b"\xff\xfe    "), OPEN, "Invalid signal header 0: InvalidHeader"),
    ("data cut by a byte", lambda b: b[:-1], READ, "EDF read error: TruncatedFile"),
    ("data missing", cut(768), READ, "EDF read error: TruncatedFile"),
    ("record count far beyond the data", put(236, "99999999"), READ, "EDF read error: TruncatedFile"),
    ("samples far beyond the data", signal_field(216, 8, 0, "99999999"), READ, "EDF read error: TruncatedFile"),
    ("record count unknown", put(236, "-5      "), READ, "Unknown number of records"),
]


@pytest.mark.parametrize("name, mutate, stage, message", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_byte_level_mutations_raise_value_error(write, name, mutate, stage, message):
    path = write(mutate(base_file()))
    with pytest.raises(ValueError) as info:
        rec = vtl.read_edf(path)
        assert stage == READ, "the file should have been refused when read"
        rec.get_all_channels()
    assert str(info.value) == message


def test_record_position_that_wraps_64_bits_is_past_the_end(write):
    # 1375 signals whose samples add up to 2^37 per record (2^38 bytes), and 2^26 records: the
    # last signal's block in the last record ends at 2^64 + 352256, which wraps to exactly the
    # length of this file (its headers and nothing else).
    counts = [99999999] * 1374 + [2**37 - 1374 * 99999999]
    rec = vtl.read_edf(write(edf_bytes([dict(n=n) for n in counts], n_records=2**26)))
    assert rec.header["header_bytes"] == 352256 == 256 * (len(counts) + 1)
    for call in (lambda: rec.get_channel(1374), rec.get_all_channels):
        with pytest.raises(ValueError, match="^EDF read error: TruncatedFile$"):
            call()


def test_signals_without_samples_cost_nothing_per_record(write):
    rec = vtl.read_edf(write(edf_bytes([dict(n=0)] * 3, n_records=99999999, data=b"")))
    assert rec.get_channel(2).shape == (0,) and rec.get_all_channels().shape == (3, 0)
    assert rec.duration == 99999999.0


def test_random_byte_damage_never_crashes(write):
    rng = np.random.default_rng(2024)
    good = np.frombuffer(base_file(), dtype=np.uint8)
    outcomes = set()
    for _ in range(400):
        damaged = good.copy()
        at = rng.integers(0, damaged.size, rng.integers(1, 6))
        damaged[at] = rng.choice(np.frombuffer(b"0123456789 -+.e\x00\xff", dtype=np.uint8), at.size)
        damaged = damaged[:rng.integers(damaged.size - 8, damaged.size + 1)]
        try:
            rec = vtl.read_edf(write(damaged.tobytes()))
            repr(rec), rec.header, rec.signals
            rec.get_all_channels()
            for i in range(rec.n_signals):
                rec.get_channel(i)
            outcomes.add("read")
        except ValueError:
            outcomes.add("refused")
    assert outcomes == {"read", "refused"}


# The fuzzer's seeds (files from real writers) and the inputs it once found failing, replayed
# through every call: a seed must read whole, a found input may be refused with ValueError only.
REPLAYED = sorted((FUZZ / "seeds").glob("*.edf")) + sorted((FUZZ / "regressions").glob("*"))


@pytest.mark.parametrize("path", REPLAYED, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_fuzzing_corpus_replays(path):
    is_seed = path.parent.name == "seeds"

    def answer(call):
        try:
            return call()
        except ValueError:
            if is_seed:
                raise
            return None

    rec = answer(lambda: vtl.read_edf(str(path)))
    if rec is None:
        return
    repr(rec), rec.header, rec.signals
    every = answer(rec.get_all_channels)
    channels = [answer(lambda i=i: rec.get_channel(i)) for i in range(rec.n_signals)]
    assert rec.n_signals > 0 or not is_seed
    if every is not None:  # then every channel reads, and each is its row without the padding
        assert every.shape[0] == rec.n_signals
        for row, channel in zip(every, channels):
            np.testing.assert_array_equal(row[:channel.size], channel)
            assert not row[channel.size:].any()


def test_largest_recording_on_a_small_stack(write):
    sigs = [dict(label=f"S{i}", n=(i % 7)) for i in range(9999)]
    content = edf_bytes(sigs, n_records=2, data=b"\x01\x00" * (2 * sum(i % 7 for i in range(9999))))
    path = write(content)

    def everything():
        rec = vtl.read_edf(path)
        every = rec.get_all_channels()
        return (every.shape, rec.get_channel(9998).shape, len(rec.signals), rec.header["n_signals"],
                len(repr(rec)), rec.duration, rec.sample_rate)

    shape, last, n, ns, text, duration, rate = run_on_small_stack(everything)
    assert shape == (9999, 12) and last == (4,) and n == ns == 9999 and duration == 2.0 and rate == 0.0
