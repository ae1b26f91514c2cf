// EDF and EDF+ recordings held in memory: the main header, the per-signal headers and the
// decoding of data records into physical values.
//
// Everything here works on one buffer holding the whole file, which may come from anywhere:
// every offset is checked against the buffer before it is read, every size sum refuses to wrap,
// and the work of each call is bounded by the buffer's length (a signal without samples costs
// nothing per record). Nothing allocates and nothing does input or output; output buffers are
// the caller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantelis {

using EdfBytes = std::span<const std::uint8_t>;

enum class EdfError : std::uint8_t {
    InvalidHeader,   // malformed main header or number field; negative record count when decoding
    TruncatedFile,   // the buffer ends before the main header, the signal headers or a sample block
    InvalidSignal,   // signal index not below the signal count
    BufferTooSmall,  // output buffer shorter than the samples to be written
    InvalidRecord,   // record index not below the record count, or the record count is negative
};

// The variant's name, as messages print it.
const char* edf_error_name(EdfError error);

// A value or the error that prevented it.
template <class T>
struct EdfResult {
    std::optional<T> value;
    EdfError error = EdfError::InvalidHeader;

    EdfResult(T v) : value(v) {}  // implicit: a routine returns its value or its error alike
    EdfResult(EdfError e) : error(e) {}
    bool ok() const { return value.has_value(); }
};

// The main header record (the first 256 bytes). Text fields are the stored bytes, unchanged.
struct EdfHeader {
    std::array<char, 80> patient_id;
    std::array<char, 80> recording_id;
    std::array<char, 8> start_date;
    std::array<char, 8> start_time;
    std::uint64_t header_bytes = 0;  // offset of the first data record: 256 + 256 * n_signals
    double record_duration = 0.0;    // seconds per data record, any sign
    std::uint64_t n_signals = 0;     // 0 to 9999
    std::int32_t n_records = 0;      // as written; negative when the count was never filled in
    bool is_edf_plus = false;        // the reserved field begins with "EDF+"
    bool is_continuous = true;       // false only for "EDF+D"

    std::string_view patient_id_text() const;
    std::string_view recording_id_text() const;
};

// The header of one signal; numbers parsed, text fields as stored.
struct SignalHeader {
    std::array<char, 16> label;
    std::array<char, 80> transducer;
    std::array<char, 8> physical_dimension;
    std::array<char, 80> prefilter;
    double physical_min = 0.0;  // physical value of digital_min
    double physical_max = 0.0;  // physical value of digital_max
    std::int32_t digital_min = 0;
    std::int32_t digital_max = 0;
    std::uint64_t n_samples_per_record = 0;  // 0 to 99999999

    std::string_view label_text() const;
    std::string_view transducer_text() const;
    std::string_view dimension_text() const;
};

// ---- fields ------------------------------------------------------------------------------------
// Only the byte 0x20 counts as blank: a tab or NUL stays and makes a number field malformed.
std::string_view trim_spaces(std::string_view field);

// An optional sign and decimal digits; a lone sign reads as 0. Fields are at most 8 bytes wide.
std::optional<std::int32_t> parse_integer(std::string_view field);
// parse_integer, refusing negative values ("-0" is 0).
std::optional<std::uint64_t> parse_count(std::string_view field);
// An optional sign, digits, an optional point and digits; no exponent. The fraction is summed
// digit by digit with a scale built by repeated multiplication by 0.1, so "0.3" reads as
// 0.30000000000000004.
std::optional<double> parse_decimal(std::string_view field);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// ---- headers -----------------------------------------------------------------------------------
EdfResult<EdfHeader> parse_header(EdfBytes file);
// Signal `index` of `n_signals` (the main header's count); parse in ascending index order.
EdfResult<SignalHeader> parse_signal_header(EdfBytes file, std::uint64_t n_signals, std::uint64_t index);

// The number of whole data records the file holds after its headers (0 when a record holds no
// samples), at most the largest record count a header can state. A header written while the
// recording was still open says -1 and takes this count instead.
std::int32_t records_in_file(const EdfHeader& header, std::span<const SignalHeader> signals,
                             std::uint64_t file_size);

// ---- data records ------------------------------------------------------------------------------
// Whether the sample block of signal `signal` in record `record` ends within the file. Block
// positions only grow with the record index, so the last record decides for the whole signal.
bool block_in_file(EdfBytes file, const EdfHeader& header, std::span<const SignalHeader> signals,
                   std::uint64_t record, std::uint64_t signal);

// Decodes the samples of one signal in one record into out[0 .. n_samples_per_record).
std::optional<EdfError> read_record_samples(EdfBytes file, const EdfHeader& header,
                                            std::span<const SignalHeader> signals, std::uint64_t record,
                                            std::uint64_t signal, std::span<double> out);

// Decodes every signal as read_signal does, signal s into out[s * row_length ...), in one pass
// over the signal headers.
std::optional<EdfError> read_all_signals(EdfBytes file, const EdfHeader& header,
                                         std::span<const SignalHeader> signals, std::span<double> out,
                                         std::uint64_t row_length);

// Decodes every record of one signal, record after record, into out; returns the number of
// values written, n_samples_per_record * n_records.
EdfResult<std::uint64_t> read_signal(EdfBytes file, const EdfHeader& header, std::span<const SignalHeader> signals,
                                     std::uint64_t signal, std::span<double> out);

// Decodes every signal as read_signal does, signal s into out[s * row_length ...), in one pass
// over the signal headers.
std::optional<EdfError> read_all_signals(EdfBytes file, const EdfHeader& header,
                                         std::span<const SignalHeader> signals, std::span<double> out,
                                         std::uint64_t row_length);

}  // namespace vantelis
