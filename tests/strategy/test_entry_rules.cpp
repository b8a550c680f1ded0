// The entry rules' scores, confirmations and texts, on small hand-made tables, and the ATR stops.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "strategy/entry_rules.h"
#include "strategy/role_based_trader.h"
#include "strategy_test_support.h"

namespace {

using namespace mvx;
using namespace mvx::strategy;

// Five rows on which no test agrees with either side: flat candles, equal DI lines with a weak ADX,
// K equal to D in the middle, MACD on its signal line, equal averages, calm volatility.
BarTable neutral_table(bool full_columns = true) {
    // Every row holds the same values, so a helper that changes row 4 creates the only difference
    // a rule can see. The candle has no range, 1.1 for all four prices, and ATR equals its own
    // mean, which keeps the volatility filter open.
    BarTable t;
    const std::size_t n = 5;
    t.time.assign(n, 0);
    t.open.assign(n, 1.1);
    t.high.assign(n, 1.1);
    t.low.assign(n, 1.1);
    t.close.assign(n, 1.1);
    t.rsi.assign(n, 50);
    t.macd.assign(n, 0);
    t.macd_signal.assign(n, 0);
    t.macd_hist.assign(n, 0);
    t.ma_short.assign(n, 1.1);
    t.ma_long.assign(n, 1.1);
    t.atr.assign(n, 0.001);
    t.trend.assign(n, -1);
    // With `full_columns` false these vectors stay empty, and an empty column is how a table says
    // it was not computed. The rules then have only the moving averages, the candle and MACD to go
    // on.
    if (full_columns) {
        t.plus_di.assign(n, 15);
        t.minus_di.assign(n, 15);
        t.adx.assign(n, 10);
        t.stoch_rsi_k.assign(n, 50);
        t.stoch_rsi_d.assign(n, 50);
        t.stoch_bullish_cross.assign(n, 0);
        t.stoch_bearish_cross.assign(n, 0);
        t.atr_ma.assign(n, 0.001);
        t.volatility_ok.assign(n, 1);
    }
    return t;
}

// Row indexes into the five-row table: 4 is the newest bar, the one being decided, and the two
// before it serve the tests that look back. They hold only while `neutral_table` makes five rows.
constexpr std::size_t CUR = 4, PREV = 3, PREV2 = 2;

// Agreements, each written for the buy side with `sign` +1 or for the sell side with -1.
void dmi(BarTable& t, int sign, double adx = 30) {
    // The DI lines go 30 against 10 in favour of the chosen side. The default ADX of 30 also earns
    // the strong-trend bonus, giving 0.25 + 0.05 = 0.30, while a case that passes 22 gets the 0.25
    // alone.
    t.plus_di[CUR] = sign > 0 ? 30 : 10;
    t.minus_di[CUR] = sign > 0 ? 10 : 30;
    t.adx[CUR] = adx;
}
// Moves only the short average, to 1.101 or 1.099, around the long one left at 1.1. This agreement
// is worth 0.15.
void ma(BarTable& t, int sign) { t.ma_short[CUR] = 1.1 + sign * 0.001; }
// Builds a candle that is nearly all body: 0.002 of a 0.0021 range, with a wick of 0.0001 on the
// closing end. The close also lies beyond the previous close of 1.1 in the same direction. Worth
// 0.15.
void candle(BarTable& t, int sign) {
    t.close[PREV] = 1.1;
    t.open[CUR] = 1.1;
    t.close[CUR] = 1.1 + sign * 0.002;
    t.high[CUR] = sign > 0 ? 1.1021 : 1.1;
    t.low[CUR] = sign > 0 ? 1.1 : 1.0979;
}
// A crossover needs two rows: MACD starts 0.0001 on the wrong side of its signal line and ends on
// the right side. The value 0.00123 also checks the rounding to four decimals in the text,
// "0.0012". Worth 0.20.
void macd_cross(BarTable& t, int sign) {
    t.macd[PREV] = -sign * 0.0001;
    t.macd_signal[PREV] = 0;
    t.macd[CUR] = sign * 0.00123;
    t.macd_signal[CUR] = 0;
}
// Three rows moving steadily away from zero. MACD itself stays on its signal line, so no crossover
// is present and the weaker histogram score of 0.12 applies.
void macd_hist(BarTable& t, int sign) {
    t.macd_hist[PREV2] = sign * 0.0001;
    t.macd_hist[PREV] = sign * 0.0002;
    t.macd_hist[CUR] = sign * 0.0003;
}
// Takes K and D directly instead of a sign, because the cases need K in an extreme zone on either
// side of D. The cross flags stay 0 unless a case sets them.
void stoch(BarTable& t, double k, double d) {
    t.stoch_rsi_k[CUR] = k;
    t.stoch_rsi_d[CUR] = d;
}

// One row of the parameter table: `setup` changes a fresh neutral table, and the remaining fields
// state the complete result expected from the rule on `side`.
struct RuleCase {
    const char* name;
    int side;  // +1 buy rule, -1 sell rule
    std::function<void(BarTable&)> setup;
    bool signal;
    double confidence;
    // Compared as a whole, so an unexpected extra text fails a case just as a missing one does.
    IndicatorTexts indicators;
    bool full_columns = true;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class EntryRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(EntryRule, ScoresConfirmsAndDescribes) {
    const RuleCase& c = GetParam();
    BarTable t = neutral_table(c.full_columns);
    c.setup(t);
    // The describing rule is asked first; `rule_fires` and `firing_side` must then reach the same
    // decision on the same table.
    const RuleResult r = c.side > 0 ? check_buy_signal(t) : check_sell_signal(t);
    EXPECT_EQ(r.signal, c.signal);
    // The confidence is a sum of decimal weights such as 0.15 and 0.12, which binary doubles
    // cannot hold exactly, hence the tolerance.
    EXPECT_NEAR(r.confidence, c.confidence, 1e-12);
    EXPECT_EQ(r.indicators, c.indicators);
    EXPECT_EQ(rule_fires(t, c.side > 0 ? Side::Buy : Side::Sell), c.signal);
    // Checked only for firing cases, since a rule that stays silent says nothing about the
    // opposite one. For a sell case this also proves that the buy rule is silent, because a buy
    // would win.
    if (c.signal) {
        EXPECT_EQ(firing_side(t), c.side > 0 ? Side::Buy : Side::Sell);
    }
}

// With fewer than two confirmations the single "filter" text replaces the texts of the tests that
// agreed, though the confidence they earned is still reported.
const std::string ONE_CONFIRMATION = "Only 1 confirmation(s), need 2+";

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryRule,
    ::testing::Values(
        RuleCase{"NothingAgrees",
                 +1,
                 [](BarTable&) {},
                 false,
                 0.0,
                 {{"filter", "Only 0 confirmation(s), need 2+"}}},
        RuleCase{"DmiWithStrongTrendIsOneConfirmation",
                 +1,
                 [](BarTable& t) { dmi(t, +1); },
                 false,
                 0.30,
                 {{"filter", ONE_CONFIRMATION}}},
        RuleCase{"AverageAndCandleScoreTooLittle",
                 +1,
                 [](BarTable& t) {
                     // Two confirmations pass the count, but 0.15 + 0.15 = 0.30 is below the 0.4
                     // needed. The individual texts stay, so this refusal carries no "filter"
                     // entry.
                     ma(t, +1);
                     candle(t, +1);
                 },
                 false,
                 0.30,
                 {{"ma", "MA10 > MA50"}, {"candle", "Bullish candle"}}},
        RuleCase{
            "MacdCrossoverMakesItFire",
            +1,
            [](BarTable& t) {
                // The same two agreements as in the previous case, plus 0.20 for the crossover:
                // 0.30 + 0.20 = 0.50 passes the limit.
                ma(t, +1);
                candle(t, +1);
                macd_cross(t, +1);
            },
            true,
            0.50,
            {{"macd", "Bullish crossover (0.0012)"}, {"ma", "MA10 > MA50"}, {"candle", "Bullish candle"}}},
        RuleCase{"OversoldBelowDIsNoConfirmation",
                 +1,
                 [](BarTable& t) {
                     // K at 25 is oversold but still under D, which adds 0.10 without counting as
                     // a confirmation. Only the average confirms, so the score is 0.25 with one
                     // confirmation.
                     stoch(t, 25, 28);
                     ma(t, +1);
                 },
                 false,
                 0.25,
                 {{"filter", ONE_CONFIRMATION}}},
        RuleCase{"OversoldAboveDConfirms",
                 +1,
                 [](BarTable& t) {
                     // With K above D the oversold reading is worth 0.25 and confirms. Together
                     // with 0.15 for the average this gives 0.40, so reaching the limit exactly is
                     // enough to fire.
                     stoch(t, 25, 20);
                     ma(t, +1);
                 },
                 true,
                 0.40,
                 {{"stoch_rsi", "K(25.0) > D(20.0) bullish"}, {"ma", "MA10 > MA50"}}},
        RuleCase{"OversoldTextWithoutCross",
                 +1,
                 [](BarTable& t) {
                     // The average and the candle supply the two confirmations, and the
                     // unconfirmed oversold reading supplies the missing 0.10: 0.10 + 0.15 + 0.15
                     // = 0.40.
                     stoch(t, 25, 28);
                     ma(t, +1);
                     candle(t, +1);
                 },
                 true,
                 0.40,
                 {{"stoch_rsi", "Oversold K=25.0"}, {"ma", "MA10 > MA50"}, {"candle", "Bullish candle"}}},
        RuleCase{"CrossColumnConfirmsOutsideTheExtremes",
                 +1,
                 [](BarTable& t) {
                     // Neither value is extreme, so the flag alone makes this count. The text
                     // shows 55.5 because the double nearest to 55.55 lies slightly below it. ADX
                     // 22 leaves out the strong-trend bonus: 0.25 + 0.25 = 0.50.
                     stoch(t, 55.55, 50.04);
                     t.stoch_bullish_cross[CUR] = 1;
                     dmi(t, +1, 22);
                 },
                 true,
                 0.50,
                 {{"dmi", "+DI(30.0) > -DI(10.0), ADX=22.0"}, {"stoch_rsi", "K(55.5) > D(50.0) bullish"}}},
        RuleCase{
            "HistogramRisingThreeRows",
            +1,
            [](BarTable& t) {
                macd_hist(t, +1);
                ma(t, +1);
                candle(t, +1);
            },
            true,
            0.42,
            {{"macd", "Histogram rising (0.0003)"}, {"ma", "MA10 > MA50"}, {"candle", "Bullish candle"}}},
        // A strong ADX without both DI lines is no trend reading: neither the DI test nor the strong
        // trend counts, and a missing histogram row ends the histogram test.
        RuleCase{"StrongAdxWithoutADiLine",
                 +1,
                 [](BarTable& t) {
                     dmi(t, +1);
                     t.minus_di[CUR] = std::nan("");
                     macd_hist(t, +1);
                     t.macd_hist[PREV2] = std::nan("");
                     ma(t, +1);
                     candle(t, +1);
                 },
                 false,
                 0.30,
                 {{"ma", "MA10 > MA50"}, {"candle", "Bullish candle"}}},
        RuleCase{"TooVolatileWhateverAgrees",
                 +1,
                 [](BarTable& t) {
                     dmi(t, +1);
                     ma(t, +1);
                     candle(t, +1);
                     macd_cross(t, +1);
                     // The volatility flag is a veto: the agreements set above would fire by
                     // themselves, yet the confidence is 0 and none of their texts appear.
                     t.volatility_ok[CUR] = 0;
                 },
                 false,
                 0.0,
                 {{"filter", "Too volatile"}}},
        RuleCase{"EverythingBearish",
                 -1,
                 [](BarTable& t) {
                     // All six scores together: 0.25 + 0.05 + 0.25 + 0.20 + 0.15 + 0.15 = 1.05.
                     // The confidence is a plain sum and is not capped at 1.
                     dmi(t, -1);
                     stoch(t, 80, 85);
                     macd_cross(t, -1);
                     ma(t, -1);
                     candle(t, -1);
                 },
                 true,
                 1.05,
                 {{"dmi", "-DI(30.0) > +DI(10.0), ADX=30.0"},
                  {"adx", "Strong trend (ADX=30.0)"},
                  {"stoch_rsi", "K(80.0) < D(85.0) bearish"},
                  {"macd", "Bearish crossover (-0.0012)"},
                  {"ma", "MA10 < MA50"},
                  {"candle", "Bearish candle"}}},
        RuleCase{"OverboughtAndFallingHistogram",
                 -1,
                 [](BarTable& t) {
                     // K is overbought but above D, which is not yet bearish, so it gives 0.10 and
                     // no confirmation.
                     stoch(t, 75, 70);
                     macd_hist(t, -1);
                     ma(t, -1);
                 },
                 false,
                 0.37,  // two confirmations, but 0.10 + 0.12 + 0.15 stays below 0.4
                 {{"stoch_rsi", "Overbought K=75.0"},
                  {"macd", "Histogram falling (-0.0003)"},
                  {"ma", "MA10 < MA50"}}},
        // The basic columns only (as TA-Lib fills them): the three remaining tests must all agree.
        RuleCase{"BasicColumnsNeedAllThree",
                 +1,
                 [](BarTable& t) {
                     // 0.12 + 0.15 + 0.15 = 0.42. Even the stronger MACD crossover with just one
                     // of the others would reach only 0.35.
                     ma(t, +1);
                     candle(t, +1);
                     macd_hist(t, +1);
                 },
                 true,
                 0.42,
                 {{"macd", "Histogram rising (0.0003)"}, {"ma", "MA10 > MA50"}, {"candle", "Bullish candle"}},
                 false},
        RuleCase{"BasicColumnsTwoOfThree",
                 +1,
                 [](BarTable& t) {
                     ma(t, +1);
                     candle(t, +1);
                 },
                 false,
                 0.30,
                 {{"ma", "MA10 > MA50"}, {"candle", "Bullish candle"}},
                 false}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// Both rules can fire on one bar; the caller then takes BUY.
TEST(EntryRule, BothFiringTakesBuy) {
    BarTable t = neutral_table();
    // The buy side gets 0.30 from the DI lines and ADX plus 0.15 from the average, 0.45 with two
    // confirmations. The sell side has the candle, the MACD crossover and the bearish cross flag,
    // at least 0.60.
    dmi(t, +1);
    ma(t, +1);
    candle(t, -1);
    macd_cross(t, -1);
    t.stoch_bearish_cross[CUR] = 1;
    EXPECT_TRUE(check_buy_signal(t).signal);
    EXPECT_TRUE(check_sell_signal(t).signal);
    EXPECT_EQ(firing_side(t), Side::Buy);
    EXPECT_EQ(firing_side(neutral_table()), std::nullopt);
}

TEST(EntryRule, FewerThanFiveRowsNeverFire) {
    BarTable t = neutral_table();
    dmi(t, +1);
    ma(t, +1);
    candle(t, +1);
    // Rows 1 to 4 still include the newest bar with its agreements, so only the row count stops
    // the rule. The result is empty, without even a "filter" text.
    const RuleResult r = check_buy_signal(BarWindow(t, 1, 5));
    EXPECT_FALSE(r.signal);
    EXPECT_EQ(r.confidence, 0.0);
    EXPECT_TRUE(r.indicators.empty());
    // The same table with its fifth row back fires, which shows that the agreements were
    // sufficient.
    EXPECT_TRUE(check_buy_signal(BarWindow(t, 0, 5)).signal);
}

// The window's end is its newest row: rows after it do not count.
TEST(EntryRule, WindowEndsAtItsNewestRow) {
    BarTable t = neutral_table();
    // Appends a sixth row before the helpers run, so it copies neutral values and the agreements
    // land on row 4, now the second newest. Its volatility flag is 0, which makes it visible
    // whether a rule reads it.
    for (auto* col :
         {&t.open, &t.high, &t.low, &t.close, &t.rsi, &t.macd, &t.macd_signal, &t.macd_hist, &t.ma_short,
          &t.ma_long, &t.atr, &t.plus_di, &t.minus_di, &t.adx, &t.stoch_rsi_k, &t.stoch_rsi_d, &t.atr_ma})
        col->push_back(col->back());
    t.stoch_bullish_cross.push_back(0);
    t.stoch_bearish_cross.push_back(0);
    t.volatility_ok.push_back(0);
    t.time.push_back(0);
    dmi(t, +1);
    ma(t, +1);
    EXPECT_TRUE(check_buy_signal(BarWindow(t, 0, 5)).signal);
    // Without the window the sixth row is the newest and its veto applies.
    EXPECT_EQ(check_buy_signal(t).indicators.at("filter"), "Too volatile");
}

TEST(EntryRule, MissingValuesOnTheNewestRowSkipTheirTests) {
    BarTable t = neutral_table();
    dmi(t, +1);
    ma(t, +1);
    candle(t, +1);
    // NaN marks a missing value. Without ADX the DI lines do not count, and without the long
    // average there is nothing to compare, so only the candle's 0.15 remains.
    t.adx[CUR] = std::nan("");
    t.ma_long[CUR] = std::nan("");
    const RuleResult r = check_buy_signal(t);
    EXPECT_FALSE(r.signal);
    EXPECT_NEAR(r.confidence, 0.15, 1e-12);
    EXPECT_EQ(r.indicators.at("filter"), ONE_CONFIRMATION);
}

TEST(Stops, AtFixedMultiplesOfTheAtr) {
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    // The stop lies 1.2 ATR from the entry and the target 1.8 ATR: 0.0020 gives 0.0024 and 0.0036,
    // so a buy at 1.1000 has 1.0976 and 1.1036. A sell mirrors both distances.
    const auto [buy_sl, buy_tp] = trader.calculate_sl_tp("EURUSD", "BUY", 1.1000, 0.0020);
    EXPECT_NEAR(buy_sl, 1.0976, 1e-12);
    EXPECT_NEAR(buy_tp, 1.1036, 1e-12);
    const auto [sell_sl, sell_tp] = trader.calculate_sl_tp("EURUSD", "SELL", 1.1000, 0.0020);
    EXPECT_NEAR(sell_sl, 1.1024, 1e-12);
    EXPECT_NEAR(sell_tp, 1.0964, 1e-12);
    // Any direction other than exactly "BUY" is treated as a sell.
    EXPECT_EQ(trader.calculate_sl_tp("EURUSD", "buy", 1.1, 0.002),
              trader.calculate_sl_tp("EURUSD", "SELL", 1.1, 0.002));
}

}  // namespace

namespace {

// The back-test's decisions for every row at once against the describing rules asked row by row, on
// the market-model series: with every column, without the columns the TA-Lib path does not compute,
// and with a column that ends early.
class RowByRowDecisions : public ::testing::TestWithParam<std::string> {};

TEST_P(RowByRowDecisions, AllRowsAtOnceDecideAsTheSingleRowRules) {
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BarTable full =
        trader._calculate_indicators_manual(strategy_test::read_bars(GetParam() + "_bars.csv"));
    BarTable basic = full;
    // The flag columns need a loop of their own because their element type differs, and one braced
    // list of pointers must have a single type.
    for (auto* col : {&basic.plus_di, &basic.minus_di, &basic.adx, &basic.stoch_rsi_k, &basic.stoch_rsi_d})
        col->clear();
    for (auto* col : {&basic.stoch_bullish_cross, &basic.stoch_bearish_cross, &basic.volatility_ok})
        col->clear();
    BarTable short_column = full;
    // The histogram has no value from row 700 on while the table continues, so both ways of
    // deciding must treat a row past a column's end as missing.
    short_column.macd_hist.resize(700);
    // Missing values and set flags here and there in every column the rules read, so that each test
    // meets a missing input on some rows (and its neighbour rows, which the crosses read).
    BarTable holes = full;
    // A fixed seed with the raw generator output gives the same holes on every platform, because
    // the standard fixes the sequence of `mt19937` but not that of its distributions. Changing the
    // column order moves the holes.
    std::mt19937 rng(21);
    for (auto* col : {&holes.plus_di, &holes.minus_di, &holes.adx, &holes.stoch_rsi_k, &holes.stoch_rsi_d,
                      &holes.macd, &holes.macd_signal, &holes.macd_hist, &holes.ma_short, &holes.ma_long,
                      &holes.open, &holes.high, &holes.low, &holes.close})
        for (double& v : *col)
            if (rng() % 17 == 0) v = std::nan("");
    for (auto* col : {&holes.stoch_bullish_cross, &holes.stoch_bearish_cross, &holes.volatility_ok})
        for (auto& f : *col)
            if (rng() % 13 == 0) f = static_cast<std::uint8_t>(f ? 0 : 1 + rng() % 255);

    const BarTable* tables[] = {&full, &basic, &short_column, &holes};
    for (const BarTable* t : tables)
        // An even and an odd number of rows: the rows are decided two at a time, an odd last one alone.
        for (const std::size_t end : {t->size(), t->size() - 1}) {
            const std::size_t begin = RoleBasedTrader::BACKTEST_WARMUP;
            // Entry i belongs to row `begin` + i and holds 1 for buy, -1 for sell and 0 for
            // neither.
            const auto sides = firing_sides(BarWindow(*t, begin, end));
            ASSERT_EQ(sides.size(), end - begin);
            int buys = 0, sells = 0;
            for (std::size_t row = begin; row < end; ++row) {
                // The window grows from the same `begin`, so its newest row is the one being
                // decided. The first four windows have fewer than five rows, which the all-at-once
                // pass must likewise answer with 0.
                const BarWindow window(*t, begin, row + 1);
                const bool buy = check_buy_signal(window).signal, sell = check_sell_signal(window).signal;
                // Buy is tested first, so a row on which both rules fire counts as a buy.
                const int expected = buy ? 1 : (sell ? -1 : 0);
                ASSERT_EQ(sides[row - begin], expected) << "row " << row;
                const auto side = firing_side(window);
                ASSERT_EQ(side ? (*side == Side::Buy ? 1 : -1) : 0, expected) << "row " << row;
                buys += expected > 0;
                sells += expected < 0;
            }
            // Agreement would mean little if no row fired, so each table and each length must
            // produce both sides at least once.
            EXPECT_GT(buys, 0);
            EXPECT_GT(sells, 0);
        }
}

// The names are prefixes of the bar files the test reads, as in "trending_bars.csv".
INSTANTIATE_TEST_SUITE_P(MarketModelSeries, RowByRowDecisions, ::testing::Values("trending", "choppy"));

}  // namespace
