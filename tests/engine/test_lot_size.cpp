// Lot sizing: the two tables of resulting lots and the rounding of computed halves.

#include <gtest/gtest.h>

#include "engine/lot_size_calculator.h"

namespace mvx::engine {
namespace {

// Pins the lot calculator's results as tables of equity against expected lot, one for
// high-volatility symbols and one for ordinary ones. Rows sit on both sides of the equity steps,
// so a shifted threshold or a changed comparison fails at the exact band. The remaining tests
// cover the caller's maximum, the rounding that computed lots depend on, and the currency and
// volatility lookups.
struct VolatileCase {
    double equity;
    double lot;
};

class HighVolatilityLots : public ::testing::TestWithParam<VolatileCase> {};

// Twenty calls per row must agree, since neither confidence nor grade counts here. The name xETHy
// shows that a match inside a longer symbol is enough.
TEST_P(HighVolatilityLots, HalfTheBaseUnderATightCapWhateverConfidenceAndGrade) {
    const auto& c = GetParam();
    for (const char* symbol : {"XAUUSD", "GOLD", "BTCUSD", "ETHUSD", "xETHy"})
        for (double conf : {0.5, 0.95})
            for (const char* grade : {"C", "A+"}) {
                EXPECT_DOUBLE_EQ(LotSizeCalculator::calculate(c.equity, symbol, conf, grade), c.lot)
                    << symbol << " at " << c.equity << " conf " << conf << " grade " << grade;
            }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, HighVolatilityLots,
    ::testing::Values(VolatileCase{0, 0.01}, VolatileCase{99.99, 0.01}, VolatileCase{499.99, 0.01},
                      VolatileCase{500, 0.01},  // 0.015 -> 0.01
                      VolatileCase{699.99, 0.01}, VolatileCase{700, 0.02}, VolatileCase{999.99, 0.02},
                      VolatileCase{1000, 0.03},  // 0.025 -> 0.03
                      VolatileCase{1499.99, 0.03}, VolatileCase{1500, 0.03}, VolatileCase{100000, 0.03}));

struct OrdinaryCase {
    double equity;
    // Expected lots for a signal that earns no bonus, one or both.
    double none, one, two;
};

class OrdinaryLots : public ::testing::TestWithParam<OrdinaryCase> {};

// Confidence from 0.75 and a grade of A or A+ add 0.01 each. The calls at 0.74 and with B+ stand
// just short of each bonus.
TEST_P(OrdinaryLots, BaseLotPlusBonusesUnderTheCaps) {
    const auto& c = GetParam();
    EXPECT_DOUBLE_EQ(LotSizeCalculator::calculate(c.equity, "EURUSD", 0.74, "B"), c.none) << c.equity;
    EXPECT_DOUBLE_EQ(LotSizeCalculator::calculate(c.equity, "EURUSD", 0.75, "B+"), c.one) << c.equity;
    EXPECT_DOUBLE_EQ(LotSizeCalculator::calculate(c.equity, "EURUSD", 0.5, "A+"), c.one) << c.equity;
    EXPECT_DOUBLE_EQ(LotSizeCalculator::calculate(c.equity, "EURUSD", 0.8, "A"), c.two) << c.equity;
}

// The cap shows where the last two columns meet: at 0 equity two bonuses would make 0.03 but stop
// at 0.02, while at 500 they reach 0.05 in full.
INSTANTIATE_TEST_SUITE_P(
    Bands, OrdinaryLots,
    ::testing::Values(OrdinaryCase{0, 0.01, 0.02, 0.02}, OrdinaryCase{199.99, 0.01, 0.02, 0.02},
                      OrdinaryCase{200, 0.02, 0.03, 0.03}, OrdinaryCase{499.99, 0.02, 0.03, 0.03},
                      OrdinaryCase{500, 0.03, 0.04, 0.05}, OrdinaryCase{699.99, 0.03, 0.04, 0.05},
                      OrdinaryCase{700, 0.04, 0.05, 0.05}, OrdinaryCase{999.99, 0.04, 0.05, 0.05},
                      OrdinaryCase{1000, 0.05, 0.06, 0.07}, OrdinaryCase{1999.99, 0.05, 0.06, 0.07},
                      OrdinaryCase{2000, 0.06, 0.07, 0.08}, OrdinaryCase{2499.99, 0.06, 0.07, 0.08},
                      OrdinaryCase{2500, 0.07, 0.08, 0.09}, OrdinaryCase{2999.99, 0.07, 0.08, 0.09},
                      OrdinaryCase{3000, 0.08, 0.09, 0.1}, OrdinaryCase{3499.99, 0.08, 0.09, 0.1},
                      OrdinaryCase{3500, 0.09, 0.1, 0.1}, OrdinaryCase{3999.99, 0.09, 0.1, 0.1},
                      OrdinaryCase{4000, 0.1, 0.1, 0.1}, OrdinaryCase{1e9, 0.1, 0.1, 0.1}));

TEST(LotSize, MaximumLotAppliesOnlyToOrdinarySymbols) {
    // The base at 5000 is already 0.1, so the fifth argument alone brings it down to 0.05.
    EXPECT_DOUBLE_EQ(LotSizeCalculator::calculate(5000, "EURUSD", 0.9, "A", 0.05), 0.05);
    EXPECT_DOUBLE_EQ(LotSizeCalculator::calculate(5000, "XAUUSD", 0.9, "A", 0.05), 0.03);
    EXPECT_DOUBLE_EQ(LotSizeCalculator::calculate(5000, "XAUUSD", 0.9, "A", 0.001), 0.03);
    // A maximum below 0.01 is raised to the smallest lot.
    EXPECT_DOUBLE_EQ(LotSizeCalculator::calculate(5000, "EURUSD", 0.9, "A", 0.001), 0.01);
}

// Literals such as 0.05 have no exact binary form, so a computed half lies slightly to one side of
// the tie and rounds that way.
TEST(LotSize, RoundsToTheNearestOfTheExactBinaryValue) {
    EXPECT_DOUBLE_EQ(LotSizeCalculator::round_lot(0.03 * 0.5), 0.01);  // 0.01499999...
    EXPECT_DOUBLE_EQ(LotSizeCalculator::round_lot(0.05 * 0.5), 0.03);  // 0.02500000...1
    EXPECT_DOUBLE_EQ(LotSizeCalculator::round_lot(0.125), 0.12);       // an exact tie goes to even
    EXPECT_DOUBLE_EQ(LotSizeCalculator::round_lot(0.05 + 0.01 + 0.01), 0.07);
}

TEST(LotSize, RatesAndVolatility) {
    EXPECT_DOUBLE_EQ(LotSizeCalculator::usd_rate("JPY"), 0.0067);
    EXPECT_DOUBLE_EQ(LotSizeCalculator::usd_rate("IDR"), 0.000063);
    // An unknown currency code gets a rate of 1.0, not an error.
    EXPECT_DOUBLE_EQ(LotSizeCalculator::usd_rate("XYZ"), 1.0);
    // Adding or removing a currency means changing this count too.
    EXPECT_EQ(LotSizeCalculator::CURRENCY_RATES.size(), 16u);
    // Lower case and a broker suffix still match, whereas silver counts as ordinary.
    EXPECT_TRUE(LotSizeCalculator::is_high_volatility("gold.m"));
    EXPECT_FALSE(LotSizeCalculator::is_high_volatility("XAGUSD"));
}

}  // namespace
}  // namespace mvx::engine
