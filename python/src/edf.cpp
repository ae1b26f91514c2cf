// EdfRecording and read_edf: EDF and EDF+ files read whole into memory, their headers shown as
// dicts and their channels decoded into float64 arrays (core/src/edf.hpp).
//
// Files come from anywhere. Only regular files are read, exactly as many bytes as the file had
// when it was opened, with Ctrl-C honoured between chunks; every result size is checked before
// anything is allocated, so a hostile header cannot make a call hang or take more memory than
// the file it came from justifies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bind/kernel.hpp"
#include "edf.hpp"

namespace {

using vantelis::EdfError;
using vantelis::EdfHeader;
using vantelis::SignalHeader;

// The file's bytes, with size counting only those actually read; size can be less than the
// allocation when the file shrank while it was being read.
struct FileBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;

    // A non-owning view of the bytes read so far; it stays valid only while this FileBytes lives,
    // which is why PyEdfRecording keeps the FileBytes.
    vantelis::EdfBytes span() const { return {data.get(), size}; }
};

// The header and signal headers are parsed once by read_edf; channel reads decode samples from the
// kept file bytes on each call.
struct PyEdfRecording {
    FileBytes file;
    EdfHeader header;
    std::vector<SignalHeader> signals;
};

// The EdfRecording class docstring; its example file has 2 records of 4 samples, so a channel
// holds 8 values.
constexpr const char* kEdfRecordingDoc =
    "An EDF/EDF+ recording loaded from a file.\n"
    "\n"
    "Provides access to header metadata, signal information, and channel data\n"
    "as numpy arrays.\n"
    "\n"
    "The file's length is not compared with its header when it is read: a truncated file opens,\n"
    "and header, signals, duration and the repr all follow the record count in its header. A\n"
    "signal whose last record the file does not hold in full is refused when it is read:\n"
    "get_channel() of that signal, and get_all_channels() when any signal is cut, raise\n"
    "ValueError(\"EDF read error: TruncatedFile\"), and none of its samples come back, not even\n"
    "those of its complete records.\n"
    "\n"
    "# Example\n"
    "```python\n"
    "import os\n"
    "import tempfile\n"
    "\n"
    "import vantelis as vtl\n"
    "\n"
    "# A tiny recording to read: one signal \"Fp1\", 2 records of 1 s with 4 samples each.\n"
    "fields = [(\"0\", 8), (\"patient\", 80), (\"recording\", 80), (\"01.01.24\", 8), (\"12.00.00\", 8),\n"
    "          (\"512\", 8), (\"\", 44), (\"2\", 8), (\"1\", 8), (\"1\", 4),\n"
    "          (\"Fp1\", 16), (\"\", 80), (\"uV\", 8), (\"-100\", 8), (\"100\", 8),\n"
    "          (\"-32768\", 8), (\"32767\", 8), (\"\", 80), (\"4\", 8), (\"\", 32)]\n"
    "header = \"\".join(text.ljust(width) for text, width in fields).encode(\"ascii\")\n"
    "samples = b\"\".join(k.to_bytes(2, \"little\", signed=True) for k in range(-4, 4))\n"
    "with tempfile.TemporaryDirectory() as folder:\n"
    "    path = os.path.join(folder, \"recording.edf\")\n"
    "    with open(path, \"wb\") as f:\n"
    "        f.write(header + samples)\n"
    "    rec = vtl.read_edf(path)  # the recording keeps the file's bytes\n"
    "\n"
    "print(rec.duration)       # total duration in seconds\n"
    "print(rec.sample_rate)    # sample rate of first signal\n"
    "ch0 = rec.get_channel(0)  # first channel as numpy array\n"
    "ch1 = rec.get_channel(\"Fp1\")  # channel by label\n"
    "all_data = rec.get_all_channels()  # 2D array (channels x samples)\n"
    "```";

// read_edf's text signature and help text, including the ValueError forms it raises.
constexpr const char* kReadEdfDoc =
    "read_edf(filepath)\n--\n\n"
    "Read an EDF/EDF+ file from disk.\n\n"
    "Only EDF and EDF+ (16-bit samples) are read. A BDF file (24-bit samples, its first byte\n"
    "0xFF followed by \"BIOSEMI\") is not read: it raises\n"
    "ValueError(\"Invalid EDF header: InvalidHeader\"), as does any file whose first byte is not\n"
    "the \"0\" of the EDF version field.\n\n"
    "A file that cannot be read (missing, a folder, not readable) raises ValueError, not\n"
    "FileNotFoundError or another OSError. A missing file gives, in the system's words,\n"
    "ValueError(\"Cannot read file: No such file or directory (os error 2)\").\n"
    "A truncated file is read; its channels raise when they are read (see EdfRecording).\n\n"
    "Args:\n"
    "    filepath (str): Path to the EDF file.\n\n"
    "Returns:\n"
    "    EdfRecording: Parsed recording with header, signals, and channel data.\n\n"
    "Example:\n"
    "    The example of EdfRecording writes a small file and reads it back. A file that is not\n"
    "    there raises ValueError:\n"
    "\n"
    "    ```python\n"
    "    import vantelis as vtl\n"
    "\n"
    "    try:\n"
    "        rec = vtl.read_edf(\"no_such_recording.edf\")\n"
    "    except ValueError as error:\n"
    "        print(error)  # Cannot read file: No such file or directory (os error 2)\n"
    "    ```";

// ---- reading the file ----------------------------------------------------------------------------

[[noreturn]] void cannot_read(const std::string& reason) { vt::raise_value_error("Cannot read file: " + reason); }

// The message takes the form "<strerror text> (os error N)"; a missing file gives ENOENT, which is
// 2 on Linux, as the docstring's example shows.
[[noreturn]] void os_error(int error) {
    cannot_read(vt::cat(std::strerror(error), " (os error ", error, ")"));
}

// Owns one open descriptor and closes it on every exit from read_whole_file, including a raised
// error. Copying is deleted so the descriptor is never closed twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// Refuses what is not a regular file: a FIFO or a device would block or never end, and opening
// some devices has effects of its own.
void require_regular(const struct stat& st) {
    // A directory is reported as EISDIR so its message reads like any other OS error; every other
    // non-regular kind gets "not a regular file".
    if (S_ISDIR(st.st_mode)) os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) cannot_read("not a regular file");
}

// The whole file, read in chunks with a look for Ctrl-C after each. The size is the one the file
// had when opened: a file that grows meanwhile is read that far, one that shrinks as far as it goes.
FileBytes read_whole_file(const std::string& path) {
    // c_str() would cut the path at an embedded NUL and name a different file, so such a path is
    // refused before any system call.
    if (path.find('\0') != std::string::npos) cannot_read("file name contained an unexpected NUL byte");
    const vantelis::Interrupt interrupt = vt::interrupt();

    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0) os_error(errno);
    require_regular(st);  // before opening, so that no device is ever opened
    int fd = -1;
    // O_NONBLOCK keeps open from blocking if a FIFO replaced the file after stat; O_NOCTTY stops a
    // terminal from becoming the controlling terminal; O_CLOEXEC keeps the descriptor out of child
    // processes. An open interrupted by a signal (EINTR) is retried after the interrupt check.
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) < 0) {
        if (errno != EINTR) os_error(errno);
        interrupt.check();
    }
    const Descriptor file(fd);
    // fstat checks the object actually opened, not whatever the path names now.
    if (::fstat(file.get(), &st) != 0) os_error(errno);
    require_regular(st);  // the path may name something else by now

    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A size beyond PTRDIFF_MAX is refused before anything is allocated.
    if (size > static_cast<std::uint64_t>(PTRDIFF_MAX)) throw vantelis::SizeOverflow("file");
    // The buffer is left uninitialised; only its first bytes.size bytes are written by read and
    // exposed by span().
    FileBytes bytes{std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size)), 0};
    // Each read asks for at most 1 << 24 bytes (16 MiB), so Ctrl-C is checked at least that often.
    constexpr std::size_t kChunk = std::size_t{1} << 24;
    while (bytes.size < size) {
        const std::size_t want = std::min<std::uint64_t>(size - bytes.size, kChunk);
        const ssize_t got = ::read(file.get(), bytes.data.get() + bytes.size, want);
        // EINTR only repeats the loop; any other error raises. A read of 0 means the file ended
        // early, and the bytes read so far are kept.
        if (got < 0) {
            if (errno != EINTR) os_error(errno);
        } else if (got == 0) {
            break;
        } else {
            bytes.size += static_cast<std::size_t>(got);
        }
        interrupt.check();
    }
    return bytes;
}

// ---- text --------------------------------------------------------------------------------------

// A header field as Python shows it: UTF-8 when the bytes are UTF-8, else Latin-1 (older writers
// put a Latin-1 "µV" in the unit), re-encoded as UTF-8.
std::string text_of(std::string_view raw) {
    // Valid UTF-8 is kept unchanged. Any other text is taken as Latin-1, where each byte is the
    // code point of the same value.
    if (vantelis::is_utf8(raw)) return std::string(raw);
    std::string out;
    // Each Latin-1 byte becomes at most two UTF-8 bytes.
    out.reserve(2 * raw.size());
    for (char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            // Two-byte encoding of a code point from 0x80 to 0xFF; for example, 0xB5 (µ) gives
            // 0xC2 (0xC0 | 2) and then 0xB5 (0x80 | 0x35).
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Converts the whole fixed-width field, trailing padding included.
template <std::size_t N>
std::string untrimmed_text(const std::array<char, N>& field) {
    return text_of(std::string_view(field.data(), N));
}

// The code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view utf8) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(cp);
        i += length;
    }
    return out;
}

// The inverse of code_points: one to four bytes, depending on the code point's range.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Whether a non-ASCII code point is written as itself in a repr: Python's own judgement of what
// prints, and no combining mark (which would attach itself to the quote before it).
bool shown_as_is(char32_t cp, PyObject* category) {
    vt::Ref ch = vt::owned(PyUnicode_FromOrdinal(static_cast<int>(cp)));
    vt::Ref printable = vt::owned(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
    if (!PyObject_IsTrue(printable.get())) return false;
    vt::Ref cat = vt::owned(PyObject_CallFunctionObjArgs(category, ch.get(), nullptr));
    vt::Ref first = vt::owned(PySequence_GetItem(cat.get(), 0));
    return PyUnicode_CompareWithASCIIString(first.get(), "M") != 0;
}

// The label between double quotes, with the escapes the repr uses.
void append_quoted(std::string& out, const std::string& text, vt::Ref& category) {
    out.push_back('"');
    for (char32_t cp : code_points(text)) {
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        bool as_is = cp >= 0x20 && cp < 0x7F;
        if (cp >= 0x80) {
            // unicodedata.category is looked up once and kept through the caller's reference, so a
            // repr with many non-ASCII labels imports it only once.
            if (!category) {
                vt::Ref unicodedata = vt::owned(PyImport_ImportModule("unicodedata"));
                category = vt::owned(PyObject_GetAttrString(unicodedata.get(), "category"));
            }
            as_is = shown_as_is(cp, category.get());
        }
        if (as_is) {
            append_utf8(out, cp);
        } else {
            char hex[16];
            // Eight hex digits cover any 32-bit code point, which fits easily in 16 bytes.
            auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
            out += "\\u{" + std::string(hex, r.ptr) + "}";
        }
    }
    out.push_back('"');
}

// ---- the recording -----------------------------------------------------------------------------

double signal_rate(const SignalHeader& sig, double record_duration) {
    return record_duration > 0.0 ? static_cast<double>(sig.n_samples_per_record) / record_duration : 0.0;
}

// The message names the EdfError, as in "EDF read error: TruncatedFile".
[[noreturn]] void read_error(EdfError error) {
    vt::raise_value_error(vt::cat("EDF read error: ", vantelis::edf_error_name(error)));
}

// read_edf has already replaced a count of -1 with the count the file holds, so any negative count
// left here is refused.
void require_known_record_count(const PyEdfRecording& self) {
    if (self.header.n_records < 0) vt::raise_value_error("Unknown number of records");
}

// Whether every record of signal s lies within the file: the last one decides, since blocks only
// move forward. Tested before any output is allocated, so that a corrupt record count cannot ask
// for more memory than the file can fill.
void require_signal_in_file(const PyEdfRecording& self, std::size_t s) {
    // A record count of 0 leaves nothing to test; checking records > 0 first also keeps records -
    // 1 from wrapping.
    const std::int32_t records = self.header.n_records;
    if (records > 0 &&
        !vantelis::block_in_file(self.file.span(), self.header, self.signals, static_cast<std::uint64_t>(records) - 1, s))
        read_error(EdfError::TruncatedFile);
}

// The steps run in order: read the file, parse the main header, parse each signal header by index,
// then settle a -1 record count. Any failure raises ValueError and no recording is returned.
PyEdfRecording read_edf(std::string filepath) {
    // The recording owns the bytes; bytes below is a view that borrows them.
    PyEdfRecording rec{read_whole_file(filepath), {}, {}};
    const vantelis::EdfBytes bytes = rec.file.span();
    const auto header = vantelis::parse_header(bytes);
    if (!header.ok()) vt::raise_value_error(vt::cat("Invalid EDF header: ", vantelis::edf_error_name(header.error)));
    rec.header = *header.value;
    rec.signals.reserve(rec.header.n_signals);
    for (std::uint64_t i = 0; i < rec.header.n_signals; ++i) {
        const auto sig = vantelis::parse_signal_header(bytes, rec.header.n_signals, i);
        if (!sig.ok())
            vt::raise_value_error(vt::cat("Invalid signal header ", i, ": ", vantelis::edf_error_name(sig.error)));
        rec.signals.push_back(*sig.value);
    }
    // -1 is what a writer leaves while the recording is still open: the file itself says how many
    // records were written.
    if (rec.header.n_records == -1) rec.header.n_records = vantelis::records_in_file(rec.header, rec.signals, rec.file.size);
    return rec;
}

// start_date and start_time are shown whole with their padding; the other text fields go through
// text_of of their accessors.
vt::Dict header(const PyEdfRecording& self) {
    const EdfHeader& h = self.header;
    vt::Dict d;
    d.set("patient_id", text_of(h.patient_id_text()))
        .set("recording_id", text_of(h.recording_id_text()))
        .set("start_date", untrimmed_text(h.start_date))
        .set("start_time", untrimmed_text(h.start_time))
        .set("n_records", h.n_records)
        .set("record_duration", h.record_duration)
        .set("n_signals", h.n_signals)
        .set("is_edf_plus", h.is_edf_plus)
        .set("is_continuous", h.is_continuous)
        .set("header_bytes", h.header_bytes);
    return d;
}

std::vector<vt::Dict> signals(const PyEdfRecording& self) {
    std::vector<vt::Dict> out;
    out.reserve(self.signals.size());
    for (const SignalHeader& sig : self.signals) {
        vt::Dict d;
        d.set("label", text_of(sig.label_text()))
            .set("transducer", text_of(sig.transducer_text()))
            .set("physical_dimension", text_of(sig.dimension_text()))
            .set("physical_min", sig.physical_min)
            .set("physical_max", sig.physical_max)
            .set("digital_min", sig.digital_min)
            .set("digital_max", sig.digital_max)
            .set("n_samples_per_record", sig.n_samples_per_record)
            .set("sample_rate", signal_rate(sig, self.header.record_duration));
        out.push_back(std::move(d));
    }
    return out;
}

double duration(const PyEdfRecording& self) {
    const EdfHeader& h = self.header;
    // The record duration times the record count, for example 1 s × 2 records = 2.0; an unknown
    // (negative) count gives 0.0.
    return h.n_records >= 0 ? h.record_duration * static_cast<double>(h.n_records) : 0.0;
}

double sample_rate(const PyEdfRecording& self) {
    // Taken from the first signal only, and 0.0 when there are no signals.
    return self.signals.empty() ? 0.0 : signal_rate(self.signals[0], self.header.record_duration);
}

std::uint64_t n_signals(const PyEdfRecording& self) { return self.header.n_signals; }

// An index when the object converts to one; a label when it is a str instead.
std::size_t channel_index(const PyEdfRecording& self, PyObject* channel) {
    // An object that converts to an unsigned integer is treated as an index; only TypeError and
    // OverflowError (for example, a float, a str or a negative int) fall through to the label
    // lookup.
    const std::size_t count = self.signals.size();
    try {
        const std::uint64_t index = vt::to_unsigned(channel, UINT64_MAX);
        // The out-of-range ValueError is raised inside the try, but the catch passes on everything
        // except TypeError and OverflowError, so it reaches the caller unchanged.
        if (index >= count) vt::raise_value_error(vt::cat("Channel index ", index, " out of range (0..", count, ")"));
        return static_cast<std::size_t>(index);
    } catch (const vt::PythonError&) {
        // Not an unsigned index (a float, a str, a negative or huge int): try it as a label. Any
        // other error, raised by an object's own __index__, is the caller's to see.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
            if (vt::internal_error_pending()) vt::pass_on_internal_error();
            throw;
        }
        vt::clear_error();
    }
    constexpr const char* kNeither = "Channel must be an integer index or string label";
    // Anything that is neither an index nor a str, a negative int included, gets this one message.
    if (!PyUnicode_Check(channel)) vt::raise_value_error(kNeither);
    std::string label;
    try {
        label = vt::From<std::string>::convert(channel);
    } catch (const vt::PythonError&) {
        // A str that cannot be encoded as UTF-8, such as one with a lone surrogate, cannot match
        // any label and gets the same message as a non-str.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw;
        vt::clear_error();
        vt::raise_value_error(kNeither);
    }
    // Labels are compared as text_of shows them, and the first match wins when labels repeat.
    for (std::size_t i = 0; i < count; ++i)
        if (text_of(self.signals[i].label_text()) == label) return i;
    vt::raise_value_error(vt::cat("No signal with label '", label, "'"));
}

vt::NewArray<double> get_channel(const PyEdfRecording& self, vt::Ref channel) {
    // The index is resolved first, then the record count is checked, then whether the signal's
    // last record is in the file, and only then is the output allocated. For example, 4 samples
    // per record × 2 records give 8 values.
    const std::size_t s = channel_index(self, channel.get());
    require_known_record_count(self);
    require_signal_in_file(self, s);
    // checked_mul raises on overflow instead of wrapping, so an oversized header cannot produce a
    // small allocation.
    const std::size_t total = vt::checked_mul(self.signals[s].n_samples_per_record,
                                              static_cast<std::size_t>(self.header.n_records), "result");
    vt::NewArray<double> out({total});
    const auto read = vantelis::read_signal(self.file.span(), self.header, self.signals, s, out.span());
    if (!read.ok()) read_error(read.error);
    return out;
}

vt::NewArray<double> get_all_channels(const PyEdfRecording& self) {
    // The record count is checked before the empty case, so a recording with no signals and an
    // unknown count still raises.
    require_known_record_count(self);
    const std::size_t rows = self.signals.size();
    if (rows == 0) return vt::NewArray<double>({0, 0});
    // Blocks end further into a record with each signal, so the last signal's test covers all.
    require_signal_in_file(self, rows - 1);
    // The width is the longest signal's total; for example, signals with 4 and 2 samples per
    // record over 2 records give width 8.
    std::size_t width = 0;
    for (const SignalHeader& sig : self.signals)
        width = std::max(width, vt::checked_mul(sig.n_samples_per_record,
                                                static_cast<std::size_t>(self.header.n_records), "result"));
    vt::NewArray<double> out({rows, width}, true);
    if (const auto error = vantelis::read_all_signals(self.file.span(), self.header, self.signals, out.span(), width))
        read_error(*error);
    return out;
}

// For the class example (2 records of 1 s), the repr begins "EdfRecording(signals=1,
// duration=2.0s"; the duration is printed with one decimal.
std::string repr(const PyEdfRecording& self) {
    std::string labels = "[";
    vt::Ref category;  // unicodedata.category, fetched only for a label beyond ASCII
    for (std::size_t i = 0; i < self.signals.size(); ++i) {
        if (i > 0) labels += ", ";
        append_quoted(labels, text_of(self.signals[i].label_text()), category);
    }
    labels += "]";
    return vt::cat("EdfRecording(signals=", self.header.n_signals, ", duration=", vt::fixed(duration(self), 1),
                   "s, channels=", labels, ")");
}

}  // namespace

// No constructor is registered and the text signature is null; read_edf is what returns
// recordings.
const vt::ClassDef& edf_recording_class() {
    static const vt::ClassDef& def = vt::keep_class<PyEdfRecording>(
        vt::ClassBuilder<PyEdfRecording>("EdfRecording", kEdfRecordingDoc, nullptr)
            .getter<&header>("header",
                             "Header metadata as a dictionary.\n\n"
                             "Keys: patient_id, recording_id, start_date, start_time, n_records,\n"
                             "record_duration, n_signals, is_edf_plus, is_continuous, header_bytes.")
            .getter<&signals>("signals",
                              "List of signal info dictionaries.\n\n"
                              "Each dict has keys: label, transducer, physical_dimension,\n"
                              "physical_min, physical_max, digital_min, digital_max,\n"
                              "n_samples_per_record, sample_rate.")
            .getter<&duration>("duration", "Total recording duration in seconds.")
            .getter<&sample_rate>("sample_rate", "Sample rate of the first signal in Hz.")
            .getter<&n_signals>("n_signals", "Number of signals (channels).")
            .method<&get_channel>("get_channel",
                                  "get_channel($self, channel)\n--\n\n"
                                  "Get one channel's data as a 1D numpy array (f64).\n\n"
                                  "Args:\n    channel: Channel index (int) or label (str).\n\n"
                                  "Returns:\n    numpy array of physical values.\n\n"
                                  "Raises:\n"
                                  "    ValueError: With one of these messages:\n"
                                  "        \"Channel index {i} out of range (0..{n_signals})\";\n"
                                  "        \"No signal with label '{label}'\";\n"
                                  "        \"Channel must be an integer index or string label\" for any other\n"
                                  "        object, a negative index such as -1 included (an index does not\n"
                                  "        count from the end);\n"
                                  "        \"Unknown number of records\";\n"
                                  "        \"EDF read error: TruncatedFile\" when the file ends before the\n"
                                  "        signal's last record.")
            .method<&get_all_channels>("get_all_channels",
                                       "get_all_channels($self)\n--\n\n"
                                       "Get all channels as a 2D numpy array (n_signals x max_samples).\n\n"
                                       "Channels with fewer samples per record are zero-padded on the right.\n\n"
                                       "Returns:\n    2D numpy array of shape (n_signals, max_total_samples).")
            .repr<&repr>());
    return def;
}

void register_edf_functions(PyObject* module) {
    // The PyMethodDef array is static because CPython keeps a pointer to it in the function object
    // it creates, so it must outlive the module.
    static PyMethodDef defs[] = {
        vt::function<&read_edf>("read_edf", kReadEdfDoc),
    };
    for (PyMethodDef& def : defs) vt::add_function(module, def);
}
