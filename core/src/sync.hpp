// Clock synchronisation between acquisition devices: offset measurements from four-timestamp
// exchanges, a ring of recent measurements, linear drift estimation, and the conversion between
// sample indices and times of a stream sampled at a constant rate. All in seconds, 64-bit floats.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "failure.hpp"

namespace vantelis {

// One offset measurement: remote time minus local time, the local time it was taken at, and the
// round-trip time of the exchange, which tells how far to trust it. No invariant: any value goes.
struct ClockOffset {
    double offset = 0.0;
    double local_time = 0.0;
    double rtt = 0.0;

    // t1 client send, t2 server receive, t3 server send, t4 client receive.
    static ClockOffset from_ntp(double t1, double t2, double t3, double t4) {
        ClockOffset m;
        m.offset = ((t2 - t1) + (t3 - t4)) * 0.5;
        m.rtt = (t4 - t1) - (t3 - t2);  // the client's elapsed time minus the server's hold time
        m.local_time = t4;
        return m;
    }

    // 1 / rtt; an rtt that is not positive (NaN included) counts as a perfect exchange.
    double quality() const { return rtt > 0.0 ? 1.0 / rtt : std::numeric_limits<double>::infinity(); }
};

// The N most recent measurements in a ring. While it fills, slots 0 .. count-1 hold the entries
// in the order they came; once full, `head` is the oldest slot, the next to be overwritten.
template <std::size_t N>
struct OffsetBuffer {
    ClockOffset entries[N] = {};
    std::size_t head = 0;
    std::size_t count = 0;

    void add(const ClockOffset& m) {
        entries[head] = m;
        head = (head + 1) % N;
        if (count < N) ++count;
    }

    void reset() {
        head = 0;
        count = 0;
    }

    std::optional<ClockOffset> latest_offset() const {
        if (count == 0) return std::nullopt;
        return entries[head > 0 ? head - 1 : count - 1];
    }

    // The lowest round-trip time; of equal ones the lowest slot (not necessarily the oldest once
    // the ring has wrapped). A NaN rtt never replaces the candidate and is never replaced.
    std::optional<ClockOffset> best_offset() const {
        if (count == 0) return std::nullopt;
        std::size_t best = 0;
        for (std::size_t i = 1; i < count; ++i)
            if (entries[i].rtt < entries[best].rtt) best = i;
        return entries[best];
    }

    // The entry whose offset is the median: element count / 2 of the sorted offsets (the upper
    // middle one for an even count), found again as the first slot holding exactly that value.
    // None when that value is NaN, which no entry equals.
    std::optional<ClockOffset> median_offset() const {
        if (count == 0) return std::nullopt;
        double sorted[N];
        for (std::size_t i = 0; i < count; ++i) sorted[i] = entries[i].offset;
        // Exchange sort with an ordered comparison: a NaN is never moved by a comparison.
        for (std::size_t i = 0; i + 1 < count; ++i)
            for (std::size_t j = i + 1; j < count; ++j)
                if (sorted[j] < sorted[i]) {
                    const double t = sorted[i];
                    sorted[i] = sorted[j];
                    sorted[j] = t;
                }
        const double median = sorted[count / 2];
        for (std::size_t i = 0; i < count; ++i)
            if (entries[i].offset == median) return entries[i];
        return std::nullopt;
    }
};

// Online least-squares line offset = intercept + slope * time over every measurement. The first
// measurement is the origin from which later times and offsets are taken, which keeps the sums
// small; it contributes zero to each of them, so they are the sums over all measurements.
struct LinearDrift {
    std::uint64_t count = 0;
    double ref_time = 0.0;
    double ref_offset = 0.0;
    double sum_dt = 0.0;
    double sum_doffset = 0.0;
    double sum_dt_sq = 0.0;
    double sum_dt_doffset = 0.0;

    void add(double time, double offset) {
        if (count == 0) {
            ref_time = time;
            ref_offset = offset;
            count = 1;
            return;
        }
        const double dt = time - ref_time;
        const double doffset = offset - ref_offset;
        sum_dt += dt;
        sum_doffset += doffset;
        sum_dt_sq += dt * dt;
        sum_dt_doffset += doffset * dt;
        ++count;
    }

    void reset() { *this = LinearDrift{}; }

    // Zero until two measurements at distinct times exist (a variance of the times below 1e-12
    // counts as none; a NaN variance does not, and gives a NaN slope).
    double slope() const {
        if (count < 2) return 0.0;
        const Moments m = moments();
        if (m.var < 1e-12) return 0.0;
        return m.cov / m.var;
    }

    // The fitted offset at local time 0 of the measurements' time base.
    double intercept() const {
        if (count == 0) return 0.0;
        if (count == 1) return ref_offset;
        const Moments m = moments();
        const double s = slope();
        return ((ref_offset + m.mean_do) - m.mean_dt * s) - s * ref_time;
    }

    // The remote clock's time at local time x: x plus the offset the line predicts there.
    double correct(double local_time) const {
        return (local_time + intercept()) + local_time * slope();
    }

private:
    struct Moments {
        double mean_dt;
        double mean_do;
        double var;
        double cov;
    };
    // Population moments over all `count` measurements.
    Moments moments() const {
        const double m = static_cast<double>(count);
        Moments r;
        r.mean_dt = sum_dt / m;
        r.mean_do = sum_doffset / m;
        r.var = sum_dt_sq / m - r.mean_dt * r.mean_dt;
        r.cov = sum_dt_doffset / m - r.mean_dt * r.mean_do;
        return r;
    }
};

// Sample i of a stream belongs to time start_time + i / sample_rate.
struct SampleClock {
    double start_time;
    double sample_rate;
    double sample_period;

    SampleClock(double start, double rate) : start_time(start), sample_rate(rate), sample_period(0.0) {
        if (!(rate > 0.0)) fail("sample_rate must be positive");
        if (std::isinf(rate)) fail("sample_rate must be finite");
        sample_period = 1.0 / rate;
    }

    double sample_to_time(std::uint64_t index) const {
        return start_time + static_cast<double>(index) * sample_period;
    }

    double time_to_sample_frac(double time) const { return (time - start_time) * sample_rate; }

    // The nearest index, saturating: NaN and anything below one half give 0, anything from
    // 2^64 on gives the largest index. Rounding (not truncation) keeps index -> time -> index
    // exact although the period and the rate are each rounded.
    std::uint64_t time_to_sample(double time) const {
        const double v = time_to_sample_frac(time);
        if (!(v >= 0.5)) return 0;
        if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(std::round(v));
    }
};

}  // namespace vantelis
