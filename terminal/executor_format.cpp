/*
 * Renders numbers, error pairs and string lists as text through independent functions that keep no
 * state.
 */
#include "terminal/executor_format.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "common/money.h"
#include "common/text.h"

namespace mvx::terminal {

std::string format_real(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, res.ptr);
    // 100.0 comes out of to_chars as "100" and gains ".0"; 1e-05 already has an exponent and stays
    // as it is.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// The leading :: is needed: an unqualified call would find this function again and recurse without
// end.
std::string format_fixed(double value, int decimals) { return ::mvx::format_fixed(value, decimals); }

std::string format_error_pair(int code, const std::string& message) {
    return "(" + std::to_string(code) + ", '" + message + "')";
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace mvx::terminal
