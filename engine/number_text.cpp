/*
 * Formats doubles as text independently of the stream settings, either in shortest form or with a
 * set number of decimals.
 */
#include "engine/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace mvx::engine {

std::string number_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    double mag = std::fabs(value);
    // Zero is kept out of the small-value test so that it prints as 0.0, not with an exponent.
    bool scientific = mag != 0.0 && (mag >= 1e16 || mag < 1e-4);
    auto res = std::to_chars(buf, buf + sizeof buf, value,
                             scientific ? std::chars_format::scientific : std::chars_format::fixed);
    if (res.ec != std::errc()) return fixed_text(value, 17);
    std::string text(buf, res.ptr);
    // Fixed form writes 2.0 as "2", so the decimal part is added here.
    if (!scientific && text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string whole_percent(double fraction) { return fixed_text(fraction * 100.0, 0) + "%"; }

std::string fixed_text(double value, int decimals) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals, value);
    return buf;
}

}  // namespace mvx::engine
