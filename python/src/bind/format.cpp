#include "format.hpp"

namespace vt {

namespace {
std::string special(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}
}  // namespace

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
        if (i > 0) out += values.size() == 2 ? " " : ", ";
        if (i + 1 == values.size() && values.size() > 1) out += "or ";
        append(out, v);
        ++i;
    }
    return out;
}

}  // namespace vt
