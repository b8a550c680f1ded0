#include "common/money.h"

#include <cmath>
#include <cstdio>

namespace mvx {

std::string get_currency_symbol(const std::string& display_currency) {
    return display_currency == "PHP" ? "\u20b1" : "$";
}

std::string format_number(double value, int decimals) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    if (decimals < 0) decimals = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(value));
    std::string digits(buf);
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
    bool negative = std::signbit(value) && std::stod(digits) != 0.0;
    return (negative ? "-" : "") + grouped + frac;
}

std::string format_money(double amount, const std::string& display_currency, bool with_sign) {
    std::string number = format_number(amount, 2);
    std::string symbol = get_currency_symbol(display_currency);
    if (with_sign && !number.empty() && number[0] != '-') number = "+" + number;
    return symbol + number;
}

}  // namespace mvx
