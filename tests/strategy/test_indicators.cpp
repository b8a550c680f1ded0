// The own indicator formulas against pandas on two market-model series, and their edge cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "strategy/role_based_trader.h"
#include "strategy_test_support.h"

namespace {

using namespace mvx;
using namespace mvx::strategy;
using namespace mvx::strategy_test;

// Each column and the pandas expression in make_reference.py that it must reproduce.
struct ColumnRef {
    const char* name;
    const char* pandas;
    const std::vector<double>& (*get)(const BarTable&);
};

#define COL(field, expr)                                                                        \
    {                                                                                           \
#field, expr, [](const BarTable& t) -> const std::vector < double>& { return t.field; } \
    }
const ColumnRef kRealColumns[] = {
    COL(rsi, "100 - 100 / (1 + gain.rolling(14).mean() / loss.rolling(14).mean())"),
    COL(macd, "close.ewm(span=12, adjust=False).mean() - close.ewm(span=26, adjust=False).mean()"),
    COL(macd_signal, "macd.ewm(span=9, adjust=False).mean()"),
    COL(macd_hist, "macd - macd_signal"),
    COL(ma_short, "close.rolling(10).mean()"),
    COL(ma_long, "close.rolling(50).mean()"),
    COL(ma_trend, "close.rolling(200).mean()"),
    COL(tr, "concat([high - low, (high - prev_close).abs(), (low - prev_close).abs()]).max(axis=1)"),
    COL(atr, "tr.rolling(14).mean()"),
    COL(plus_di, "plus_dm.ewm(span=14, adjust=False).mean() / tr.ewm(span=14, adjust=False).mean() * 100"),
    COL(minus_di, "minus_dm.ewm(span=14, adjust=False).mean() / tr.ewm(span=14, adjust=False).mean() * 100"),
    COL(adx, "dx.ewm(span=14, adjust=False).mean()"),
    COL(stoch_rsi_k,
        "((rsi - rsi.rolling(14).min()) / (rsi.rolling(14).max() - rsi.rolling(14).min()) * 100)"
        ".rolling(3).mean()"),
    COL(stoch_rsi_d, "stoch_rsi_k.rolling(3).mean()"),
    COL(atr_ma, "atr.rolling(20).mean()"),
};
#undef COL

struct FlagRef {
    const char* name;
    const char* pandas;
    std::vector<double> (*get)(const BarTable&);
};
template <typename T>
std::vector<double> as_doubles(const std::vector<T>& v) {
    return std::vector<double>(v.begin(), v.end());
}
const FlagRef kFlagColumns[] = {
    {"stoch_bullish_cross", "(k > d) & (k.shift(1) <= d.shift(1))",
     [](const BarTable& t) { return as_doubles(t.stoch_bullish_cross); }},
    {"stoch_bearish_cross", "(k < d) & (k.shift(1) >= d.shift(1))",
     [](const BarTable& t) { return as_doubles(t.stoch_bearish_cross); }},
    {"volatility_ok", "atr < 2.0 * atr_ma", [](const BarTable& t) { return as_doubles(t.volatility_ok); }},
    {"trend", "np.where(ma_short > ma_long, 1, -1)", [](const BarTable& t) { return as_doubles(t.trend); }},
};

class IndicatorReference : public ::testing::TestWithParam<std::string> {};

// Every column, row by row: missing exactly where pandas has NaN, equal within rounding elsewhere.
TEST_P(IndicatorReference, EveryColumnMatchesPandas) {
    const auto bars = read_bars(GetParam() + "_bars.csv");
    auto ref = read_columns(GetParam() + "_reference.csv");
    ASSERT_EQ(bars.size(), 1000u);
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BarTable t = trader._calculate_indicators_manual(bars);

    for (const auto& col : kRealColumns) {
        SCOPED_TRACE(std::string(col.name) + " mirrors " + col.pandas);
        const auto& ours = col.get(t);
        const auto& theirs = ref.at(col.name);
        ASSERT_EQ(ours.size(), theirs.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (std::isnan(theirs[i])) {
                ASSERT_TRUE(std::isnan(ours[i])) << "row " << i << ": " << ours[i];
                continue;
            }
            ASSERT_NEAR(ours[i], theirs[i], 1e-9 * std::max(1.0, std::fabs(theirs[i]))) << "row " << i;
        }
    }
    for (const auto& col : kFlagColumns) {
        SCOPED_TRACE(std::string(col.name) + " mirrors " + col.pandas);
        EXPECT_EQ(col.get(t), ref.at(col.name));
    }
}

INSTANTIATE_TEST_SUITE_P(MarketModelSeries, IndicatorReference, ::testing::Values("trending", "choppy"));

// pandas' ewm(span=3, adjust=False) lets the older average fade over the missing steps when the series
// resumes (8.45 at the row after the gap); the strategy's average stays where it was across a missing
// input and the next value is weighed against it as if no time had passed: 0.5 * 10 + 0.5 * 2.25.
TEST(ExponentialMean, MissingInputHoldsTheAverageInsteadOfPandasDecay) {
    auto ref = read_columns("ema_gap_reference.csv");
    const auto ours = exponential_mean(ref.at("x"), 3);
    const auto& pandas = ref.at("pandas_ema3");
    for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(ours[i], pandas[i]) << "row " << i;
    EXPECT_DOUBLE_EQ(ours[4], 2.25);  // held over the gap
    EXPECT_DOUBLE_EQ(ours[5], 6.125);
    EXPECT_NEAR(pandas[5], 8.45, 1e-12);
    EXPECT_DOUBLE_EQ(ours[6], 0.5 * 11 + 0.5 * 6.125);
}

TEST(ExponentialMean, StartsAtTheFirstDefinedValue) {
    const double nan = std::nan("");
    const auto e = exponential_mean({nan, nan, 4.0, 6.0}, 3);
    EXPECT_TRUE(std::isnan(e[0]) && std::isnan(e[1]));
    EXPECT_DOUBLE_EQ(e[2], 4.0);
    EXPECT_DOUBLE_EQ(e[3], 5.0);
}

TEST(RollingMean, MissingUntilFullAndWhileAMissingValueIsInTheWindow) {
    const double nan = std::nan("");
    const auto m = rolling_mean({1, 2, 3, nan, 5, 6, 7, 8}, 3);
    EXPECT_TRUE(std::isnan(m[0]) && std::isnan(m[1]));
    EXPECT_DOUBLE_EQ(m[2], 2.0);
    for (int i = 3; i <= 5; ++i) EXPECT_TRUE(std::isnan(m[i])) << i;
    EXPECT_DOUBLE_EQ(m[6], 6.0);
    EXPECT_DOUBLE_EQ(m[7], 7.0);

    // An infinite value (a broken record) is missing too, and leaves no trace once it left.
    const double inf = std::numeric_limits<double>::infinity();
    const auto g = rolling_mean({1, 2, inf, 4, 5, 6}, 2);
    EXPECT_DOUBLE_EQ(g[1], 1.5);
    EXPECT_TRUE(std::isnan(g[2]) && std::isnan(g[3]));
    EXPECT_DOUBLE_EQ(g[4], 4.5);
    EXPECT_DOUBLE_EQ(g[5], 5.5);
}

// After large values leave the window, a run of equal values averages to exactly that value (a plain
// running sum would leave a residue such as 1e-17, turning "no movement" into a tiny movement).
TEST(RollingMean, FlatStretchAfterLargeValuesIsExact) {
    std::vector<double> x = {1e6, 3.3, 1e-3, 7.7};
    for (int i = 0; i < 20; ++i) x.push_back(0.0);
    for (int i = 0; i < 20; ++i) x.push_back(0.1);
    const auto m = rolling_mean(x, 14);
    EXPECT_EQ(m[4 + 19], 0.0);
    EXPECT_EQ(m.back(), 0.1);
}

TEST(Indicators, TwentyEqualClosesLeaveRsiAndStochasticRsiMissing) {
    std::vector<terminal::Bar> bars(20, bar(1.1, 1.1005, 1.0995, 1.1));
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BarTable t = trader._calculate_indicators_manual(bars);
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_TRUE(std::isnan(t.rsi[i])) << i;
        EXPECT_TRUE(std::isnan(t.stoch_rsi_k[i])) << i;
        EXPECT_TRUE(std::isnan(t.stoch_rsi_d[i])) << i;
        EXPECT_FALSE(t.stoch_bullish_cross[i] || t.stoch_bearish_cross[i]) << i;
    }
    EXPECT_EQ(t.ma_short[19], 1.1);
    EXPECT_NEAR(t.atr[19], 0.001, 1e-12);
    EXPECT_FALSE(t.volatility_ok[19]);  // still warming up: reads as too volatile
}

// Closes that only rise: the loss average is 0, so the ratio is infinite and rsi 100; rsi never moves
// in its window, so the stochastic RSI divides by zero and stays missing.
TEST(Indicators, OnlyGainsGiveRsiHundredAndMissingStochastic) {
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BarTable t = trader._calculate_indicators_manual(climbing_bars(60));
    for (std::size_t i = 0; i < 13; ++i) EXPECT_TRUE(std::isnan(t.rsi[i])) << i;
    for (std::size_t i = 14; i < t.size(); ++i) EXPECT_EQ(t.rsi[i], 100.0) << i;
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_TRUE(std::isnan(t.stoch_rsi_k[i])) << i;
}

TEST(Indicators, HundredRowsDefineEveryConsultedColumnOnTheLastRow) {
    auto bars = read_bars("choppy_bars.csv");
    bars.resize(100);
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BarTable t = trader._calculate_indicators_manual(bars);
    const std::size_t last = 99;
    for (const auto& col : kRealColumns) {
        if (std::string(col.name) == "ma_trend") {
            EXPECT_TRUE(std::isnan(t.ma_trend[last]));  // needs 200 rows, and no rule reads it
            continue;
        }
        EXPECT_FALSE(std::isnan(col.get(t)[last])) << col.name;
    }
    // The first rsi and atr values appear on row 13.
    EXPECT_TRUE(std::isnan(t.rsi[12]) && std::isnan(t.atr[12]));
    EXPECT_FALSE(std::isnan(t.rsi[13]) || std::isnan(t.atr[13]));
}

// A bar whose prices are not numbers (a broken terminal record): the simple means that hold it go
// missing for their window and come back, the exponential ones carry on, nothing else breaks.
TEST(Indicators, GarbageBarOnlyBlanksTheWindowsThatHoldIt) {
    auto bars = read_bars("trending_bars.csv");
    bars.resize(300);
    const double nan = std::nan("");
    bars[250] = bar(nan, nan, nan, nan, bars[250].time);
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BarTable t = trader._calculate_indicators_manual(bars);
    EXPECT_TRUE(std::isnan(t.ma_short[250]) && std::isnan(t.ma_short[259]));
    EXPECT_FALSE(std::isnan(t.ma_short[260]));
    EXPECT_FALSE(std::isnan(t.macd[250]) || std::isnan(t.macd[299]));
    EXPECT_FALSE(std::isnan(t.adx[299]) || std::isnan(t.atr[299]));
}

// One price that is not a number switches the pass to the path that checks every value; on the rows
// before it both paths must give the very same values (the pass only looks back). Also with a stretch
// of equal closes in the middle, which leaves rsi missing there and the stochastic RSI without a range.
class CheckedPath : public ::testing::TestWithParam<bool> {};

TEST_P(CheckedPath, AgreesExactlyWithThePlainOne) {
    auto bars = read_bars("choppy_bars.csv");
    bars.resize(400);
    if (GetParam()) {
        for (std::size_t i = 200; i < 230; ++i) {
            const double c = bars[199].close;
            bars[i] = bar(c, c, c, c, bars[i].time);
        }
    }
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BarTable plain = trader._calculate_indicators_manual(bars);
    if (GetParam()) {
        ASSERT_TRUE(std::isnan(plain.rsi[229]) && std::isnan(plain.stoch_rsi_k[229]));
    }
    bars.back().high = std::nan("");
    const BarTable checked = trader._calculate_indicators_manual(bars);
    const std::size_t last = bars.size() - 1;
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (const auto& col : kRealColumns) {
        for (std::size_t i = 0; i < last; ++i)
            ASSERT_TRUE(same(col.get(plain)[i], col.get(checked)[i])) << col.name << " row " << i;
    }
    for (const auto& col : kFlagColumns) {
        const auto a = col.get(plain), b = col.get(checked);
        EXPECT_TRUE(std::equal(a.begin(), a.end() - 1, b.begin())) << col.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, CheckedPath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FlatStretch" : "Choppy"; });

// Without TA-Lib in the build the own formulas run and produce the full set; with it the table
// carries only the basic columns.
TEST(Indicators, TalibPathDecidesWhichColumnsExist) {
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BarTable t = trader.calculate_indicators(read_bars("trending_bars.csv"));
    EXPECT_FALSE(t.rsi.empty());
    EXPECT_FALSE(t.atr.empty());
    EXPECT_EQ(t.plus_di.empty(), talib_available());
    EXPECT_EQ(t.stoch_rsi_k.empty(), talib_available());
    EXPECT_EQ(t.volatility_ok.empty(), talib_available());
}

}  // namespace
