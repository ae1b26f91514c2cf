// Text of numbers as reprs and messages print them.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vt {

// Shortest decimal that reads back as the same value of its own type (float32 or float64),
// expanded without exponent: 250.0 prints "250", float32 1e11 prints "100000000000" (the
// shortest digits, zero-padded, not the exact binary value 99999997952).
std::string expand_scientific(const char* first, const char* last);

template <std::floating_point T>
std::string shortest(T v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return expand_scientific(buf, r.ptr);
}

// The same shortest digits in the form Python's repr() of a float takes: expanded from 1e-4 up to
// below 1e16, in exponent form outside ("6e+37", "1e-05"), so that a number near an end of the
// range does not print as dozens of digits.
template <std::floating_point T>
std::string shortest_as_python(T v) {
    if (!std::isfinite(v)) return shortest(v);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* e = std::find(buf, r.ptr, 'e') + 1;
    int power = 0;
    std::from_chars(e + (*e == '+'), r.ptr, power);
    if (power < -4 || power >= 16) return std::string(buf, r.ptr);
    return expand_scientific(buf, r.ptr);
}

// Fixed-point with exactly `digits` decimals, rounded to nearest from the exact binary value.
std::string fixed(double v, int digits);
// Exponent form with `digits` fractional digits ("1.234560e-05").
std::string exponent(double v, int digits);

inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
template <std::floating_point T>
void append(std::string& out, T v) {
    out.append(shortest(v));
}

// Concatenates texts and numbers: cat("got ", n, ", expected ", channels).
template <class... Args>
std::string cat(const Args&... args) {
    std::string out;
    (append(out, args), ...);
    return out;
}

// "1, 4, 8, 16, 32, or 64"
std::string allowed_list(std::initializer_list<std::uint64_t> values);

}  // namespace vt
