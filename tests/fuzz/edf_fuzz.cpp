// libFuzzer harness over the EDF header parser and record decoder.
//
// Besides crashes, leaks and undefined behaviour (the sanitizers' part), it checks the promises
// the Python reader relies on: a signal whose last block lies in the file decodes completely, one
// whose last block does not fails as truncated, every decoded size is bounded by the file, and
// decoding one record, one signal or all signals at once gives the same values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "edf.hpp"

namespace {

using namespace vantelis;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "EDF reader broke a promise: %s\n", what);
        std::abort();
    }
}

bool same_bits(const double* a, const double* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

// Buffers larger than this are not made for a signal that lies past the end of the file (the
// Python reader refuses those before allocating); signals within the file are bounded by it.
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 16;

void check_texts(const EdfHeader& h, const std::vector<SignalHeader>& signals) {
    is_utf8(h.patient_id_text());
    is_utf8(h.recording_id_text());
    for (const SignalHeader& s : signals) {
        is_utf8(s.label_text());
        is_utf8(s.transducer_text());
        is_utf8(s.dimension_text());
    }
}

void check_signal(EdfBytes file, const EdfHeader& h, const std::vector<SignalHeader>& signals, std::size_t s,
                  std::vector<double>& out) {
    const auto records = static_cast<std::uint64_t>(h.n_records);
    const std::uint64_t n = signals[s].n_samples_per_record;
    const std::uint64_t total = n * records;
    const bool fits = records == 0 || block_in_file(file, h, signals, records - 1, s);
    if (fits) require(n == 0 || total <= file.size() / 2, "a signal that fits the file holds at most size/2 samples");
    if (!fits && total > kMaxValues) {
        const auto r = read_signal(file, h, signals, s, {});
        require(!r.ok() && r.error == EdfError::BufferTooSmall, "a short buffer is refused first");
        return;
    }
    out.assign(total, -1.0);
    const auto r = read_signal(file, h, signals, s, out);
    if (!fits) {
        require(!r.ok() && r.error == EdfError::TruncatedFile, "a signal past the end reads as truncated");
        return;
    }
    require(r.ok() && *r.value == total, "a signal within the file decodes completely");
    if (total > 0) {
        const auto short_read = read_signal(file, h, signals, s, std::span<double>(out.data(), total - 1));
        require(!short_read.ok() && short_read.error == EdfError::BufferTooSmall, "one element short is refused");
    }
    if (records > 0 && n > 0) {
        std::vector<double> last(n);
        const auto e = read_record_samples(file, h, signals, records - 1, s, last);
        require(!e.has_value(), "the last record of a fitting signal decodes");
        require(same_bits(last.data(), out.data() + (records - 1) * n, n), "record and signal decoding agree");
    }
    const auto beyond = read_record_samples(file, h, signals, records, s, out);
    require(beyond.has_value() && *beyond == EdfError::InvalidRecord, "a record past the count is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const EdfBytes file(data, size);
    const auto parsed = parse_header(file);
    if (!parsed.ok()) {
        require(size >= 256 || parsed.error == EdfError::TruncatedFile, "a short buffer is truncated");
        return 0;
    }
    EdfHeader h = *parsed.value;
    require(h.n_signals <= 9999 && h.header_bytes == 256 + 256 * h.n_signals, "header size follows the count");

    std::vector<SignalHeader> signals;
    for (std::uint64_t i = 0; i < h.n_signals; ++i) {
        const auto sig = parse_signal_header(file, h.n_signals, i);
        if (!sig.ok()) {
            require(sig.error == EdfError::InvalidHeader || (i == 0 && sig.error == EdfError::TruncatedFile),
                    "only the first signal can meet the end of the header area");
            return 0;
        }
        require(sig.value->n_samples_per_record <= 99999999, "sample counts have eight digits");
        signals.push_back(*sig.value);
    }
    const auto past = parse_signal_header(file, h.n_signals, h.n_signals);
    require(!past.ok() && past.error == EdfError::InvalidSignal, "a signal past the count is refused");
    check_texts(h, signals);

    if (h.n_records == -1) h.n_records = records_in_file(h, signals, size);
    if (h.n_records < 0) {
        std::vector<double> none;
        for (std::size_t s = 0; s < signals.size(); ++s) {
            const auto r = read_signal(file, h, signals, s, none);
            require(!r.ok() && r.error == EdfError::InvalidHeader, "an unknown record count is refused");
        }
        return 0;
    }

    std::vector<double> out;
    std::vector<std::vector<double>> each(signals.size());
    for (std::size_t s = 0; s < signals.size(); ++s) {
        check_signal(file, h, signals, s, out);
        each[s] = out;
    }

    // All signals at once, into rows of the widest signal's length, when every signal fits.
    const auto records = static_cast<std::uint64_t>(h.n_records);
    if (signals.empty() || (records > 0 && !block_in_file(file, h, signals, records - 1, signals.size() - 1)))
        return 0;
    std::uint64_t width = 0;
    for (const SignalHeader& s : signals) width = std::max(width, s.n_samples_per_record * records);
    if (width == 0) return 0;
    std::vector<double> rows(signals.size() * width, 0.0);
    require(!read_all_signals(file, h, signals, rows, width).has_value(), "all signals decode together");
    for (std::size_t s = 0; s < signals.size(); ++s)
        require(same_bits(rows.data() + s * width, each[s].data(), each[s].size()), "rows equal single signals");
    return 0;
}
