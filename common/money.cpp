#include "common/money.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace mvx {

std::string get_currency_symbol(const std::string& display_currency) {
    return display_currency == "PHP" ? "\u20b1" : "$";
}

std::string format_number(double value, int decimals) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    decimals = std::clamp(decimals, 0, 100);
    // to_chars ignores the process locale (Qt takes the user's on start): a decimal comma there
    // must not reach the digits. The buffer holds the largest double with 100 decimals.
    char buf[512];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed, decimals);
    if (ec != std::errc()) return {};
    std::string digits(buf, end);
    size_t dot = digits.find('.');
    std::string whole = dot == std::string::npos ? digits : digits.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : digits.substr(dot);
    std::string grouped;
    int count = 0;
    for (auto it = whole.rbegin(); it != whole.rend(); ++it) {
        if (count && count % 3 == 0) grouped.insert(grouped.begin(), ',');
        grouped.insert(grouped.begin(), *it);
        ++count;
    }
    // A negative amount that rounds to zero shows no sign.
    bool negative = std::signbit(value) && digits.find_first_of("123456789") != std::string::npos;
    return (negative ? "-" : "") + grouped + frac;
}

std::string format_fixed(double value, int decimals) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    decimals = std::clamp(decimals, 0, 100);
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return {};
    return std::string(buf, end);
}

std::string format_money(double amount, const std::string& display_currency, bool with_sign) {
    std::string number = format_number(amount, 2);
    std::string symbol = get_currency_symbol(display_currency);
    if (with_sign && !number.empty() && number[0] != '-') number = "+" + number;
    return symbol + number;
}

}  // namespace mvx
