/*
 * Picks an order volume by equity band, then adjusts it along one of two paths. High-volatility
 * symbols get half the base under their own cap; others may earn a bonus for confidence and grade,
 * limited by equity and max_lot. Both paths end in the 0.01 floor and round_lot.
 */
#include "engine/lot_size_calculator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace mvx::engine {

const std::map<std::string, double> LotSizeCalculator::CURRENCY_RATES = {
    {"USD", 1.0},   {"EUR", 1.05},     {"GBP", 1.27},  {"PHP", 0.018}, {"JPY", 0.0067}, {"AUD", 0.64},
    {"NZD", 0.57},  {"CAD", 0.7},      {"CHF", 1.12},  {"SGD", 0.74},  {"HKD", 0.13},   {"MYR", 0.22},
    {"THB", 0.029}, {"IDR", 0.000063}, {"INR", 0.012}, {"CNY", 0.14},
};

double LotSizeCalculator::usd_rate(const std::string& currency) {
    // The code must match exactly: "eur" isn't found and yields 1.0.
    auto it = CURRENCY_RATES.find(currency);
    return it == CURRENCY_RATES.end() ? 1.0 : it->second;
}

bool LotSizeCalculator::is_high_volatility(const std::string& symbol) {
    const std::string s = to_upper(symbol);
    return std::any_of(HIGH_VOLATILITY_KEYWORDS.begin(), HIGH_VOLATILITY_KEYWORDS.end(),
                       [&](std::string_view k) { return s.find(k) != std::string::npos; });
}

double LotSizeCalculator::round_lot(double lot) {
    if (!std::isfinite(lot)) return lot;
    // printf converts from the exact binary value, so "%.2f" is the correctly rounded result.
    char buf[512];
    // The buffer fits even the largest double, which has 309 digits before the point.
    std::snprintf(buf, sizeof buf, "%.2f", lot);
    return std::strtod(buf, nullptr);
}

double LotSizeCalculator::calculate(double equity_usd, const std::string& symbol, double confidence,
                                    const std::string& grade, double max_lot) {
    const double e = equity_usd;
    double base;
    // Upper bounds are exclusive, and zero or negative equity lands in the first band. From 1500
    // up, each full 500 adds 0.01: 2600 gives 0.05 + 2 * 0.01 = 0.07, and 4000 reaches the 0.1
    // limit.
    if (e < 100)
        base = 0.01;
    else if (e < 200)
        base = 0.01;
    else if (e < 300)
        base = 0.02;
    else if (e < 500)
        base = 0.02;
    else if (e < 700)
        base = 0.03;
    else if (e < 1000)
        base = 0.04;
    else if (e < 1500)
        base = 0.05;
    else
        base = std::min(0.05 + 0.01 * std::floor((e - 1500) / 500), 0.1);

    double lot;
    if (is_high_volatility(symbol)) {
        // Equity 1200 gives 0.05 * 0.5 = 0.025, under the 0.03 cap, and rounds to 0.03. Equity 600
        // gives 0.015, stored slightly below that, and rounds to 0.01.
        double adjusted = base * 0.5;
        double cap = e < 500 ? 0.01 : (e < 1000 ? 0.02 : 0.03);
        lot = std::min(adjusted, cap);
    } else {
        double bonus = 0.0;
        if (confidence >= 0.75) bonus += 0.01;
        if (grade == "A+" || grade == "A") bonus += 0.01;
        double candidate = base + bonus;
        double equity_cap = e < 200 ? 0.02 : (e < 500 ? 0.03 : (e < 1000 ? 0.05 : 0.1));
        // With equity 250, confidence 0.8 and grade "A", 0.02 + 0.02 = 0.04 is cut to 0.03 by the
        // equity cap.
        lot = std::min({candidate, equity_cap, max_lot});
    }
    // Applied after the caps, so the floor wins over a smaller max_lot.
    lot = std::max(lot, 0.01);
    return round_lot(lot);
}

}  // namespace mvx::engine
