/*
 * Turns numbers into text for reprs and messages. to_chars output in scientific form is rewritten
 * without an exponent. Non-finite values in the fixed and exponent forms go through special().
 * allowed_list joins integers as an English list.
 */
#include "format.hpp"

namespace vt {

namespace {
// Called only for non-finite values, so anything that is not NaN is an infinity; NaN prints
// without a sign.
std::string special(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}
}  // namespace

// Expects to_chars scientific output: nonempty and holding an 'e'. std::stoi accepts the
// exponent's '+' sign.
std::string expand_scientific(const char* first, const char* last) {
    std::string text(first, last);
    std::string out;
    std::size_t at = 0;
    if (text[0] == '-') {
        out = "-";
        at = 1;
    }
    std::size_t e = text.find('e');
    std::string digits;
    for (std::size_t i = at; i < e; ++i)
        if (text[i] != '.') digits += text[i];
    int exp = std::stoi(text.substr(e + 1));
    // The value is 0.d1d2d3... x 10^(exp + 1): place the decimal point after exp + 1 digits.
    int point = exp + 1;
    // Example: "1.5e-03" gives digits "15" and point -2, so "0." + "00" + "15" = "0.0015".
    // "2.5e+02" gives point 3 ≥ 2 digits, so "250".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string fixed(double v, int digits) {
    if (!std::isfinite(v)) return special(v);
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    return std::string(buf, r.ptr);
}

std::string exponent(double v, int digits) {
    if (!std::isfinite(v)) return special(v);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits);
    return std::string(buf, r.ptr);
}

std::string allowed_list(std::initializer_list<std::uint64_t> values) {
    std::string out;
    std::size_t i = 0;
    for (std::uint64_t v : values) {
        // Two values print "1 or 4"; three print "1, 4, or 8"; one prints alone; an empty list
        // gives "".
        if (i > 0) out += values.size() == 2 ? " " : ", ";
        if (i + 1 == values.size() && values.size() > 1) out += "or ";
        append(out, v);
        ++i;
    }
    return out;
}

}  // namespace vt
