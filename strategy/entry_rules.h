#pragma once
// The two mirror-image entry rules and the ATR stops. Each indicator that agrees with the direction
// adds a fixed score and most count as a confirmation; a rule fires with two confirmations and a
// score of 0.4. The rules read the last three rows of a window of the bar table, so a back-test
// walks one table with growing windows instead of copying it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "strategy/indicators.h"
#include "strategy/ordered_map.h"

namespace mvx::strategy {

// What agreed (or, under the single key "filter", why the rule refused), in the order tested.
using IndicatorTexts = OrderedMap<std::string>;

struct RuleResult {
    bool signal = false;
    double confidence = 0.0;
    IndicatorTexts indicators;
};

// Rows [begin, end) of a table, read as a table of their own.
struct BarWindow {
    const BarTable& table;
    std::size_t begin = 0;
    std::size_t end = 0;

    BarWindow(const BarTable& t) : table(t), end(t.size()) {}  // NOLINT: a whole table is a window
    BarWindow(const BarTable& t, std::size_t b, std::size_t e) : table(t), begin(b), end(e) {}
    std::size_t size() const { return end > begin ? end - begin : 0; }
};

enum class Side { Buy, Sell };

inline constexpr double MIN_SIGNAL_SCORE = 0.4;
inline constexpr int MIN_CONFIRMATIONS = 2;

RuleResult check_buy_signal(const BarWindow& window);
RuleResult check_sell_signal(const BarWindow& window);
// Only whether the rule fires, without the texts.
bool rule_fires(const BarWindow& window, Side side);
// The side whose rule fires on the newest row, BUY when both do: what the back-test asks on every row.
std::optional<Side> firing_side(const BarWindow& window);
// The same for every row of a window, each row read as the newest of the rows from the window's
// start: +1 (BUY), -1 (SELL) or 0, one per row of the window. What the back-test asks.
std::vector<std::int8_t> firing_sides(const BarWindow& window);

// (stop-loss, take-profit): the stop atr * sl_multiplier and the target atr * tp_multiplier away
// from the entry, below and above it for "BUY", the other way round for any other direction. Not
// rounded to the symbol's digits.
std::pair<double, double> calculate_sl_tp(const std::string& direction, double entry_price, double atr,
                                          double sl_multiplier, double tp_multiplier);
inline std::pair<double, double> calculate_sl_tp(Side side, double entry_price, double atr,
                                                 double sl_multiplier, double tp_multiplier) {
    const double stop = atr * sl_multiplier;
    const double target = atr * tp_multiplier;
    if (side == Side::Buy) return {entry_price - stop, entry_price + target};
    return {entry_price + stop, entry_price - target};
}

}  // namespace mvx::strategy
