/*
 * Builds a two-signal EDF file in memory and checks the header parsers and sample readers against
 * it. The focus is on which error each reader reports first and on output buffers staying
 * unwritten on failure. two_signal_file writes a 256-byte main header, 256 bytes of signal headers
 * per signal and 16-bit little-endian samples whose values encode signal, record and index. parse
 * runs parse_header, then parse_signal_header for each index, and the tests read records back
 * through read_record_samples, read_signal and read_all_signals.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "edf.hpp"

using vantelis::EdfError;
using vantelis::EdfHeader;
using vantelis::SignalHeader;

namespace {

// text must be no longer than width, because the difference is unsigned.
std::string padded(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); }

// A file with two signals of 2 and 3 samples per record (calibrated 1:1) and `records` records,
// whose sample k of signal s in record r is 100 * s + 10 * r + k.
std::vector<std::uint8_t> two_signal_file(int records) {
    // Main header fields: version, 160 bytes of identification, date, time, header size 768 (256 +
    // 2 × 256), reserved, record count, duration 1 and signal count 2. Together they make 256
    // bytes.
    std::string text = padded("0", 8) + std::string(160, ' ') + padded("01.01.01", 8) + padded("00.00.00", 8) +
                       padded("768", 8) + std::string(44, ' ') + padded(std::to_string(records), 8) +
                       padded("1", 8) + padded("2", 4);
    // One row per signal-header field, each holding the values for signals a and b. The physical
    // and digital ranges are equal, which gives the 1:1 calibration. Samples per record are 2 and
    // 3.
    const char* columns[][2] = {{"a", "b"}, {"", ""}, {"", ""}, {"-32768", "-32768"}, {"32767", "32767"},
                                {"-32768", "-32768"}, {"32767", "32767"}, {"", ""}, {"2", "3"}, {"", ""}};
    const std::size_t widths[] = {16, 80, 8, 8, 8, 8, 8, 80, 8, 32};
    // Each field is written for both signals before the next field begins, and the ten widths add
    // up to 256 bytes per signal.
    for (std::size_t c = 0; c < 10; ++c)
        for (const char* value : columns[c]) text += padded(value, widths[c]);
    std::vector<std::uint8_t> file(text.begin(), text.end());
    // Each record holds signal 0's two samples, then signal 1's three, as 10 bytes starting at 768
    // + 10 × r. For example, record 2, signal 1, sample 1 is the value 121, stored low byte first.
    for (int r = 0; r < records; ++r)
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 2 + s; ++k) {
                const int v = 100 * s + 10 * r + k;
                file.push_back(static_cast<std::uint8_t>(v & 0xFF));
                file.push_back(static_cast<std::uint8_t>(v >> 8));
            }
    return file;
}

struct Parsed {
    EdfHeader header;
    std::vector<SignalHeader> signals;
};

// If the header fails, EXPECT_TRUE only records the failure and the dereference still runs, so the
// helper is meant only for files that parse.
Parsed parse(const std::vector<std::uint8_t>& file) {
    auto header = vantelis::parse_header(file);
    EXPECT_TRUE(header.ok());
    Parsed p{*header.value, {}};
    for (std::uint64_t i = 0; i < p.header.n_signals; ++i) p.signals.push_back(*vantelis::parse_signal_header(file, p.header.n_signals, i).value);
    return p;
}

}  // namespace

// Index 2 of 2 is InvalidSignal even in a complete file. In a file one byte short, index 1 gives
// TruncatedFile while index 5 still gives InvalidSignal, so the index is checked before the
// length.
TEST(Edf, SignalHeadersCheckTheIndexBeforeTheLength) {
    const auto file = two_signal_file(1);
    EXPECT_EQ(vantelis::parse_signal_header(file, 2, 2).error, EdfError::InvalidSignal);
    const std::vector<std::uint8_t> short_file(file.begin(), file.begin() + 767);
    EXPECT_EQ(vantelis::parse_signal_header(short_file, 2, 1).error, EdfError::TruncatedFile);
    EXPECT_EQ(vantelis::parse_signal_header(short_file, 2, 5).error, EdfError::InvalidSignal);
    const auto p = parse(file);
    EXPECT_EQ(p.signals[1].label_text(), "b");
    EXPECT_EQ(p.signals[1].n_samples_per_record, 3u);
}

// read_record_samples returns an optional error, and an empty result means the samples were
// written.
TEST(Edf, RecordReadsCheckInOrderAndWriteNothingOnFailure) {
    const auto file = two_signal_file(4);
    const auto p = parse(file);
    std::vector<double> out(3, -1.0);
    // Sample 1 of signal 1 in record 2: byte 768 + 2 * 10 + 4 + 2 = 794.
    ASSERT_FALSE(vantelis::read_record_samples(file, p.header, p.signals, 2, 1, out).has_value());
    // Record 2 of signal 1 holds 100 + 20 + k for k = 0, 1, 2.
    EXPECT_EQ(out, (std::vector<double>{120.0, 121.0, 122.0}));
    EXPECT_EQ(file[794], 121);

    std::vector<double> two(2, -1.0);
    // Bad signal, bad record and then a buffer of 2 for signal 1's 3 samples each report their own
    // error, and two keeps its -1 values throughout.
    EXPECT_EQ(vantelis::read_record_samples(file, p.header, p.signals, 0, 2, two), EdfError::InvalidSignal);
    EXPECT_EQ(vantelis::read_record_samples(file, p.header, p.signals, 4, 0, two), EdfError::InvalidRecord);
    EXPECT_EQ(vantelis::read_record_samples(file, p.header, p.signals, 0, 1, two), EdfError::BufferTooSmall);
    EXPECT_EQ(two, (std::vector<double>{-1.0, -1.0}));

    // Dropping the last byte leaves record 3's signal 0 (bytes 798 to 801) complete and cuts
    // signal 1's last sample, which ends at byte 807.
    const std::vector<std::uint8_t> cut(file.begin(), file.end() - 1);
    EXPECT_FALSE(vantelis::read_record_samples(cut, p.header, p.signals, 3, 0, two).has_value());
    EXPECT_EQ(vantelis::read_record_samples(cut, p.header, p.signals, 3, 1, out), EdfError::TruncatedFile);

    // With an unknown record count of -1, a record read reports InvalidRecord, but a whole-signal
    // read reports InvalidHeader.
    EdfHeader unknown = p.header;
    unknown.n_records = -1;
    EXPECT_EQ(vantelis::read_record_samples(file, unknown, p.signals, 0, 0, two), EdfError::InvalidRecord);
    EXPECT_EQ(vantelis::read_signal(file, unknown, p.signals, 0, two).error, EdfError::InvalidHeader);
}

// Signal 1 over 4 records needs 4 × 3 = 12 values, so 11 is refused before anything is written.
// b[3] is record 1, sample 0 (110), and b[11] is record 3, sample 2 (132).
TEST(Edf, WholeSignalsAndAllSignalsAgree) {
    const auto file = two_signal_file(4);
    const auto p = parse(file);
    std::vector<double> b(12, -1.0);
    EXPECT_EQ(vantelis::read_signal(file, p.header, p.signals, 1, std::span<double>(b.data(), 11)).error,
              EdfError::BufferTooSmall);
    EXPECT_EQ(b[0], -1.0);
    const auto read = vantelis::read_signal(file, p.header, p.signals, 1, b);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read.value, 12u);
    EXPECT_EQ(b[3], 110.0);
    EXPECT_EQ(b[11], 132.0);

    // The last argument is the row length given to each signal, and 11 is shorter than signal 1's
    // 12 values. A 23-value span is shorter than 2 × 12.
    std::vector<double> rows(2 * 12, 0.0);
    EXPECT_EQ(vantelis::read_all_signals(file, p.header, p.signals, rows, 11), EdfError::BufferTooSmall);
    EXPECT_EQ(vantelis::read_all_signals(file, p.header, p.signals, std::span<double>(rows.data(), 23), 12),
              EdfError::BufferTooSmall);
    ASSERT_FALSE(vantelis::read_all_signals(file, p.header, p.signals, rows, 12).has_value());
    // On success, signal 1's row equals what read_signal gave. Signal 0 has only 4 × 2 = 8 values,
    // so the rest of its row stays zero.
    EXPECT_EQ(std::vector<double>(rows.begin() + 12, rows.end()), b);
    EXPECT_EQ(rows[7], 31.0);  // signal 0, record 3, sample 1
    EXPECT_EQ(rows[8], 0.0);   // beyond signal 0's 8 values

    // With no records, a whole-signal read into an empty span succeeds with a count of 0, and
    // record 0 no longer exists.
    EdfHeader none = p.header;
    none.n_records = 0;
    EXPECT_EQ(*vantelis::read_signal(file, none, p.signals, 0, {}).value, 0u);
    EXPECT_EQ(vantelis::read_record_samples(file, none, p.signals, 0, 0, b), EdfError::InvalidRecord);
}

// The count is the whole records after the 768-byte header: 808 bytes hold 4, 807 hold 3, and 700
// is shorter than the header. Records of zero bytes give 0. Two-byte records in a 2^40-byte file
// exceed the int32 range, and the count is capped at INT32_MAX.
TEST(Edf, RecordsInFileCountsWholeRecordsOnly) {
    const auto file = two_signal_file(4);
    const auto p = parse(file);
    EXPECT_EQ(vantelis::records_in_file(p.header, p.signals, file.size()), 4);
    EXPECT_EQ(vantelis::records_in_file(p.header, p.signals, file.size() - 1), 3);
    EXPECT_EQ(vantelis::records_in_file(p.header, p.signals, 700), 0);
    std::vector<SignalHeader> empty = p.signals;
    for (SignalHeader& s : empty) s.n_samples_per_record = 0;
    EXPECT_EQ(vantelis::records_in_file(p.header, empty, file.size()), 0);
    std::vector<SignalHeader> one = p.signals;
    one[0].n_samples_per_record = 1;
    one[1].n_samples_per_record = 0;
    EXPECT_EQ(vantelis::records_in_file(p.header, one, std::uint64_t{1} << 40), INT32_MAX);
}

TEST(Edf, NumberFieldsRefuseWhatDoesNotFitTheirWidth) {
    // Header fields are at most eight bytes; anything longer is refused rather than wrapped.
    EXPECT_EQ(vantelis::parse_integer("-99999999"), -99999999);
    // Nine digits do not fit an eight-byte field. A count refuses a minus sign, except on zero.
    EXPECT_FALSE(vantelis::parse_integer("123456789").has_value());
    EXPECT_FALSE(vantelis::parse_count("-1").has_value());
    EXPECT_EQ(vantelis::parse_count("-0"), 0u);
}
