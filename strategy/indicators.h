#pragma once
// The bar table the strategy works on and its indicator columns: RSI, MACD, moving averages, true
// range and ATR, the directional movement index, a stochastic RSI and a volatility flag.
//
// Columns are plain vectors, one value per bar, oldest bar first. A missing value is NaN. An
// indicator column that was not computed is empty: the TA-Lib path fills only the basic set, and the
// entry rules skip the tests whose columns are absent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "terminal/terminal_api.h"

namespace mvx::strategy {

struct IndicatorPeriods {
    int rsi = 14;
    int macd_fast = 12;
    int macd_slow = 26;
    int macd_signal = 9;
    int ma_short = 10;
    int ma_long = 50;
    int ma_trend = 200;
    int atr = 14;
};

// Fixed windows of the own formulas.
inline constexpr int DMI_SPAN = 14;
inline constexpr int STOCH_RSI_WINDOW = 14;
inline constexpr int STOCH_RSI_SMOOTHING = 3;
inline constexpr int ATR_MA_WINDOW = 20;
inline constexpr double VOLATILITY_LIMIT = 2.0;  // atr against its own average

struct BarTable {
    std::vector<long long> time;  // bar open, epoch seconds as the terminal gives it
    std::vector<double> open, high, low, close;

    std::vector<double> rsi, macd, macd_signal, macd_hist, ma_short, ma_long, ma_trend;
    std::vector<double> tr, atr, plus_di, minus_di, adx;
    std::vector<double> stoch_rsi_k, stoch_rsi_d, atr_ma;
    std::vector<std::uint8_t> stoch_bullish_cross, stoch_bearish_cross, volatility_ok;
    std::vector<int> trend;

    std::size_t size() const { return close.size(); }
    static BarTable from_bars(const std::vector<terminal::Bar>& bars);
    // The prices of `bars` in this table's price columns, in the room they already have; the indicator
    // columns are left for the pass to write.
    void set_bars(const std::vector<terminal::Bar>& bars);
};

// Simple mean of the last n values, missing until n values exist and whenever one of them is
// missing (or not finite). A window of one repeated value gives exactly that value, so a flat
// stretch averages to its level and not to the residue the running sum carries.
std::vector<double> rolling_mean(const std::vector<double>& x, int n);
// Exponential mean with span n (alpha = 2 / (n + 1)): starts at the first defined value; a missing
// input leaves the average where it was.
std::vector<double> exponential_mean(const std::vector<double>& x, int span);

// The own formulas: every column above, in one pass over the bars.
void calculate_indicators_manual(BarTable& table, const IndicatorPeriods& periods);

// Whether this build carries the TA-Lib path.
bool talib_available();
// The TA-Lib path: rsi, macd, macd_signal, macd_hist, ma_short, ma_long, atr and trend only.
// False with `error` set when TA-Lib is not built in or a function fails; the table is then left
// without indicator columns.
bool calculate_indicators_talib(BarTable& table, const IndicatorPeriods& periods, std::string& error);

}  // namespace mvx::strategy
