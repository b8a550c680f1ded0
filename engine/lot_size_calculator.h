#pragma once
// Order volume from the account's equity in US dollars, the signal's confidence and grade.

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace mvx::engine {

class LotSizeCalculator {
public:
    // A symbol whose upper-cased name contains one of these gets half the base lot under a tight cap.
    static constexpr std::array<std::string_view, 4> HIGH_VOLATILITY_KEYWORDS = {"XAU", "GOLD", "BTC", "ETH"};
    // Dollars per unit of the account currency; a currency not listed counts as 1.0.
    static const std::map<std::string, double> CURRENCY_RATES;

    static double usd_rate(const std::string& currency);
    static bool is_high_volatility(const std::string& symbol);

    // Lots between 0.01 and 0.1, two decimals.
    static double calculate(double equity_usd, const std::string& symbol, double confidence = 0.5,
                            const std::string& grade = "C", double max_lot = 0.1);

    // Two decimals nearest to the exact value of the double (ties to even only on an exact tie).
    static double round_lot(double lot);
};

}  // namespace mvx::engine
