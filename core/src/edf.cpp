/*
 * Reads EDF and EDF+ files held in one byte buffer, parsing fixed-width ASCII fields of the main
 * header and the per-signal headers and decoding 16-bit samples into physical values. A caller
 * first runs parse_header, then parse_signal_header for each index, and passes the resulting
 * headers to the read functions. Each read turns a signal index into a Block (its place inside one
 * data record), computes the block's end in a given record with sums that refuse to wrap, and
 * decodes only when that end lies within the buffer.
 */
#include "edf.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "checked_size.hpp"

namespace vantelis {

namespace {

constexpr std::uint64_t kMainHeaderBytes = 256;
constexpr std::uint64_t kSignalHeaderBytes = 256;

// No bounds check here: callers first make sure the buffer covers offset + width (parse_header
// checks for 256 bytes, parse_signal_header for every signal header).
std::string_view field_at(EdfBytes file, std::uint64_t offset, std::size_t width) {
    return {reinterpret_cast<const char*>(file.data()) + offset, width};
}

// Copies the bytes, so the header's text fields stay valid after the file buffer is gone; it has
// the same bounds precondition as field_at.
template <std::size_t N>
std::array<char, N> copy_field(EdfBytes file, std::uint64_t offset) {
    std::array<char, N> out;
    std::memcpy(out.data(), file.data() + offset, N);
    return out;
}

// The view points into `field`, so it lives only as long as the header object that owns the array.
template <std::size_t N>
std::string_view trimmed(const std::array<char, N>& field) {
    return trim_spaces(std::string_view(field.data(), N));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips a leading sign; tells whether it was a minus.
bool take_sign(std::string_view& text) {
    const bool negative = text.front() == '-';
    if (negative || text.front() == '+') text.remove_prefix(1);
    return negative;
}

// Where one signal's samples lie in every data record.
struct Block {
    std::uint64_t record_bytes;  // bytes of one whole record
    std::uint64_t offset;        // bytes of the signals before this one in a record
    std::uint64_t bytes;         // bytes of this signal's samples in a record
};

// Sample counts are at most eight digits and signals at most 9999, so none of these sums can
// wrap; the record index is what can make a position huge, and block_end checks that.
Block block_of(std::span<const SignalHeader> signals, std::uint64_t signal) {
    Block block{0, 0, 2 * signals[signal].n_samples_per_record};
    for (std::size_t j = 0; j < signals.size(); ++j) {
        const std::uint64_t bytes = 2 * signals[j].n_samples_per_record;
        if (j < signal) block.offset += bytes;
        block.record_bytes += bytes;
    }
    return block;
}

// One past the last byte of the block in `record`, or nothing when that does not fit 64 bits
// (which lies beyond any file).
std::optional<std::uint64_t> block_end(const EdfHeader& header, const Block& block, std::uint64_t record) {
    const auto records = product_if_fits(record, block.record_bytes);
    if (!records) return std::nullopt;
    const auto prefix = sum_if_fits(header.header_bytes, block.offset);
    if (!prefix) return std::nullopt;
    const auto start = sum_if_fits(*records, *prefix);
    if (!start) return std::nullopt;
    return sum_if_fits(*start, block.bytes);
}

// An end that overflowed (nullopt) counts as outside the file.
bool ends_within(const std::optional<std::uint64_t>& end, EdfBytes file) {
    return end.has_value() && *end <= file.size();
}

// Both bounds are needed, since the span may hold more or fewer headers than the main header
// counts.
bool valid_signal(const EdfHeader& header, std::span<const SignalHeader> signals, std::uint64_t signal) {
    return signal < signals.size() && signal < header.n_signals;
}

// Decodes n samples starting at byte `start` (known to lie within the file).
void decode(const std::uint8_t* at, const SignalHeader& sig, std::uint64_t n, double* out) {
    if (sig.digital_max == sig.digital_min) {
        std::fill(out, out + n, sig.physical_min);
        return;
    }
    // physical_min + scale * (d - digital_min), in this order; the integer distances cannot
    // overflow 32 bits within eight-digit bounds.
    const double scale = (sig.physical_max - sig.physical_min) / static_cast<double>(sig.digital_max - sig.digital_min);
    for (std::uint64_t k = 0; k < n; ++k) {
        const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(at[2 * k] | (at[2 * k + 1] << 8)));
        out[k] = sig.physical_min + scale * static_cast<double>(static_cast<std::int32_t>(d) - sig.digital_min);
    }
}

// Every record of one signal whose block is `block`, record after record into out.
std::optional<EdfError> decode_signal(EdfBytes file, const EdfHeader& header, const SignalHeader& sig,
                                      const Block& block, std::uint64_t records, double* out) {
    if (records == 0) return std::nullopt;
    const std::uint64_t n = sig.n_samples_per_record;
    if (n == 0) {
        // Nothing to decode; only whether the empty block of the last record lies in the file.
        if (!ends_within(block_end(header, block, records - 1), file)) return EdfError::TruncatedFile;
        return std::nullopt;
    }
    // Each record's block is tested before it is read. The blocks move forward by a whole record
    // each time, so the loop stops at the end of the file whatever the record count says.
    for (std::uint64_t r = 0; r < records; ++r) {
        const auto end = block_end(header, block, r);
        if (!ends_within(end, file)) return EdfError::TruncatedFile;
        // *end - block.bytes is the block's first byte; record r's samples go to out[r * n ...].
        decode(file.data() + (*end - block.bytes), sig, n, out + r * n);
    }
    return std::nullopt;
}

// A continuation byte of UTF-8.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The final return covers a value outside the enumerators, which the switch does not match.
const char* edf_error_name(EdfError error) {
    switch (error) {
        case EdfError::InvalidHeader: return "InvalidHeader";
        case EdfError::TruncatedFile: return "TruncatedFile";
        case EdfError::InvalidSignal: return "InvalidSignal";
        case EdfError::BufferTooSmall: return "BufferTooSmall";
        case EdfError::InvalidRecord: return "InvalidRecord";
    }
    return "InvalidHeader";
}

std::string_view trim_spaces(std::string_view field) {
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    return field;
}

// At most eight digits keep the value below 10^8, so value * 10 never overflows int32, and
// negating it is exact. Example: "  -123 " gives -123, and "-" or "+" gives 0.
std::optional<std::int32_t> parse_integer(std::string_view field) {
    std::string_view text = trim_spaces(field);
    if (text.empty()) return std::nullopt;
    const bool negative = take_sign(text);
    if (text.size() > 8) return std::nullopt;  // wider than any field: refused, never wrapped
    std::int32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// parse_integer already yields 0 for "-0", so it passes the < 0 test.
std::optional<std::uint64_t> parse_count(std::string_view field) {
    const auto value = parse_integer(field);
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

// Leading digits build the integer part and digits after one point build the fraction; a second
// point fails the digit test. For example, "1." gives 1, ".5" gives 0.5 plus rounding, and "-"
// gives negative zero.
std::optional<double> parse_decimal(std::string_view field) {
    std::string_view text = trim_spaces(field);
    if (text.empty()) return std::nullopt;
    const bool negative = take_sign(text);
    double integer = 0.0;
    double fraction = 0.0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '.'; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        integer = integer * 10.0 + static_cast<double>(text[i] - '0');
    }
    double scale = 0.1;
    // Without a point, i already equals size, so ++i moves past the end and the loop never runs.
    for (++i; i < text.size(); ++i) {  // past the point, if there is one
        if (!is_digit(text[i])) return std::nullopt;
        fraction = fraction + scale * static_cast<double>(text[i] - '0');
        scale = scale * 0.1;
    }
    const double value = integer + fraction;
    return negative ? -value : value;
}

// Lead bytes C0, C1 and F5 to FF, and a continuation byte in lead position, fall to the else
// branch and are refused. Only the second byte gets a narrowed range, for example E0 80 80 fails
// because E0 needs A0 or above.
bool is_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;  // allowed range of the second byte
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;   // no overlong forms
            if (c == 0xED) high = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;   // no overlong forms
            if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is malformed.
        if (n - i < length) return false;
        if (s[i + 1] < low || s[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (!continuation(s[i + k])) return false;
        i += length;
    }
    return true;
}

// Each of these trims only 0x20 bytes, through trim_spaces.
std::string_view EdfHeader::patient_id_text() const { return trimmed(patient_id); }
std::string_view EdfHeader::recording_id_text() const { return trimmed(recording_id); }
std::string_view SignalHeader::label_text() const { return trimmed(label); }
std::string_view SignalHeader::transducer_text() const { return trimmed(transducer); }
std::string_view SignalHeader::dimension_text() const { return trimmed(physical_dimension); }

// Fields are read at fixed offsets inside the first 256 bytes, all covered by the first size
// check. The record count may be negative, while the byte count and the signal count may not.
EdfResult<EdfHeader> parse_header(EdfBytes file) {
    if (file.size() < kMainHeaderBytes) return EdfError::TruncatedFile;
    if (file[0] != '0') return EdfError::InvalidHeader;
    const auto header_bytes = parse_integer(field_at(file, 184, 8));
    if (!header_bytes || *header_bytes < 0) return EdfError::InvalidHeader;
    const auto n_records = parse_integer(field_at(file, 236, 8));
    if (!n_records) return EdfError::InvalidHeader;
    const auto duration = parse_decimal(field_at(file, 244, 8));
    if (!duration) return EdfError::InvalidHeader;
    const auto n_signals = parse_integer(field_at(file, 252, 4));
    if (!n_signals || *n_signals < 0) return EdfError::InvalidHeader;
    const auto signals = static_cast<std::uint64_t>(*n_signals);
    // This ties header_bytes to the signal count, so the data records start right after the signal
    // headers. A four-character count is at most 9999, so the product cannot wrap.
    if (static_cast<std::uint64_t>(*header_bytes) != kMainHeaderBytes + kSignalHeaderBytes * signals)
        return EdfError::InvalidHeader;

    EdfHeader header;
    header.patient_id = copy_field<80>(file, 8);
    header.recording_id = copy_field<80>(file, 88);
    header.start_date = copy_field<8>(file, 168);
    header.start_time = copy_field<8>(file, 176);
    header.header_bytes = static_cast<std::uint64_t>(*header_bytes);
    header.record_duration = *duration;
    header.n_signals = signals;
    header.n_records = *n_records;
    header.is_edf_plus = field_at(file, 192, 4) == "EDF+";
    // Every file that is not EDF+ counts as continuous.
    header.is_continuous = !(header.is_edf_plus && file[196] == 'D');
    return header;
}

// Signal headers are stored column by column: all labels, then all transducers and so on. Example
// with n_signals 3 and index 1: the label lies at 256 + 0 + 16 = 272 and physical_min at 256 + 3 *
// 104 + 8 = 576.
EdfResult<SignalHeader> parse_signal_header(EdfBytes file, std::uint64_t n_signals, std::uint64_t index) {
    if (index >= n_signals) return EdfError::InvalidSignal;
    // A signal count beyond four digits cannot come from a parsed header; refusing it here keeps
    // the size below from wrapping.
    if (n_signals > 9999 || file.size() < kMainHeaderBytes + kSignalHeaderBytes * n_signals)
        return EdfError::TruncatedFile;
    // Field of signal i: 256 + n_signals * (start column) + i * (width).
    const auto at = [&](std::uint64_t column, std::uint64_t width) {
        return kMainHeaderBytes + n_signals * column + index * width;
    };
    const auto physical_min = parse_decimal(field_at(file, at(104, 8), 8));
    if (!physical_min) return EdfError::InvalidHeader;
    const auto physical_max = parse_decimal(field_at(file, at(112, 8), 8));
    if (!physical_max) return EdfError::InvalidHeader;
    const auto digital_min = parse_integer(field_at(file, at(120, 8), 8));
    if (!digital_min) return EdfError::InvalidHeader;
    const auto digital_max = parse_integer(field_at(file, at(128, 8), 8));
    if (!digital_max) return EdfError::InvalidHeader;
    const auto samples = parse_count(field_at(file, at(216, 8), 8));
    if (!samples) return EdfError::InvalidHeader;

    SignalHeader sig;
    sig.label = copy_field<16>(file, at(0, 16));
    sig.transducer = copy_field<80>(file, at(16, 80));
    sig.physical_dimension = copy_field<8>(file, at(96, 8));
    sig.prefilter = copy_field<80>(file, at(136, 80));
    sig.physical_min = *physical_min;
    sig.physical_max = *physical_max;
    sig.digital_min = *digital_min;
    sig.digital_max = *digital_max;
    sig.n_samples_per_record = *samples;
    return sig;
}

// Example: a 10000-byte file with a 1024-byte header and 700-byte records holds (10000 - 1024) /
// 700 = 12 whole records; a trailing partial record is dropped. The bounds on sample and signal
// counts keep record_bytes from wrapping.
std::int32_t records_in_file(const EdfHeader& header, std::span<const SignalHeader> signals,
                             std::uint64_t file_size) {
    std::uint64_t record_bytes = 0;
    for (const SignalHeader& sig : signals) record_bytes += 2 * sig.n_samples_per_record;
    if (record_bytes == 0 || file_size <= header.header_bytes) return 0;
    const std::uint64_t count = (file_size - header.header_bytes) / record_bytes;
    return static_cast<std::int32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

bool block_in_file(EdfBytes file, const EdfHeader& header, std::span<const SignalHeader> signals,
                   std::uint64_t record, std::uint64_t signal) {
    // Only the span is checked here, not the main header's signal count.
    if (signal >= signals.size()) return false;
    return ends_within(block_end(header, block_of(signals, signal), record), file);
}

// Checks run in the order signal, record index, output size and then file bounds, so a bad index
// is reported before a short buffer.
std::optional<EdfError> read_record_samples(EdfBytes file, const EdfHeader& header,
                                            std::span<const SignalHeader> signals, std::uint64_t record,
                                            std::uint64_t signal, std::span<double> out) {
    if (!valid_signal(header, signals, signal)) return EdfError::InvalidSignal;
    if (header.n_records < 0 || record >= static_cast<std::uint64_t>(header.n_records)) return EdfError::InvalidRecord;
    const SignalHeader& sig = signals[signal];
    const std::uint64_t n = sig.n_samples_per_record;
    if (out.size() < n) return EdfError::BufferTooSmall;
    const Block block = block_of(signals, signal);
    const auto end = block_end(header, block, record);
    if (!ends_within(end, file)) return EdfError::TruncatedFile;
    decode(file.data() + (*end - block.bytes), sig, n, out.data());
    return std::nullopt;
}

EdfResult<std::uint64_t> read_signal(EdfBytes file, const EdfHeader& header, std::span<const SignalHeader> signals,
                                     std::uint64_t signal, std::span<double> out) {
    if (!valid_signal(header, signals, signal)) return EdfError::InvalidSignal;
    // A negative record count is an InvalidHeader here, whereas read_record_samples reports it as
    // InvalidRecord.
    if (header.n_records < 0) return EdfError::InvalidHeader;
    const auto records = static_cast<std::uint64_t>(header.n_records);
    const std::uint64_t total = signals[signal].n_samples_per_record * records;  // below 2^58
    if (out.size() < total) return EdfError::BufferTooSmall;
    if (const auto error = decode_signal(file, header, signals[signal], block_of(signals, signal), records, out.data()))
        return *error;
    return total;
}

std::optional<EdfError> read_all_signals(EdfBytes file, const EdfHeader& header,
                                         std::span<const SignalHeader> signals, std::span<double> out,
                                         std::uint64_t row_length) {
    // n_records is used as written; for a count of -1, records_in_file gives the count to use
    // instead.
    if (header.n_records < 0) return EdfError::InvalidHeader;
    const auto records = static_cast<std::uint64_t>(header.n_records);
    const std::size_t rows = std::min<std::uint64_t>(signals.size(), header.n_signals);
    std::uint64_t record_bytes = 0;
    for (const SignalHeader& sig : signals) {
        // The row length is checked against every signal in the span, including any beyond the
        // rows decoded, so an undersized row fails before anything is written.
        if (sig.n_samples_per_record * records > row_length) return EdfError::BufferTooSmall;
        record_bytes += 2 * sig.n_samples_per_record;
    }
    // Dividing out.size() by rows avoids multiplying rows by row_length, which could wrap.
    if (rows != 0 && out.size() / rows < row_length) return EdfError::BufferTooSmall;
    Block block{record_bytes, 0, 0};
    for (std::size_t s = 0; s < rows; ++s) {
        // Starting from offset 0 and bytes 0, the offset becomes the sum of the earlier blocks,
        // which matches block_of without a rescan. With the Block example, signal 2's offset is 0
        // + 200 + 100 = 300.
        block.offset += block.bytes;  // past the previous signal
        block.bytes = 2 * signals[s].n_samples_per_record;
        if (const auto error = decode_signal(file, header, signals[s], block, records, out.data() + s * row_length))
            return error;
    }
    return std::nullopt;
}

}  // namespace vantelis
