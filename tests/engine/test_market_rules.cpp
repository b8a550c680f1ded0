// Market hours by category (UTC and New York time across daylight saving) and the spread table.

#include <gtest/gtest.h>

#include "engine/market_rules.h"
#include "test_support.h"

namespace mvx::engine {
namespace {

struct HoursCase {
    const char* name;
    const char* symbol;
    SystemTime at;
    bool open;
};

class MarketHours : public ::testing::TestWithParam<HoursCase> {};

TEST_P(MarketHours, OpenOrClosedAtTheGivenMoment) {
    const auto& c = GetParam();
    test::ScopedManualClock clock(c.at);
    EXPECT_EQ(MarketHoursChecker::is_market_open(c.symbol), c.open)
        << c.symbol << " (" << MarketHoursChecker::get_symbol_category(c.symbol) << ")";
}

using test::utc;

// 2026: New York is on EST (UTC-5) until Sunday 8 March and from Sunday 1 November, on EDT (UTC-4)
// in between.
INSTANTIATE_TEST_SUITE_P(Cases, MarketHours,
                         ::testing::Values(
                             // Forex: Friday 21:00 UTC closes, Sunday 22:00 UTC opens.
                             HoursCase{"ForexFriday2059", "EURUSD", utc(2026, 1, 9, 20, 59, 59), true},
                             HoursCase{"ForexFriday2100", "EURUSD", utc(2026, 1, 9, 21, 0), false},
                             HoursCase{"ForexSaturday", "EURUSD", utc(2026, 1, 10, 12, 0), false},
                             HoursCase{"ForexSunday2159", "EURUSD", utc(2026, 1, 11, 21, 59, 59), false},
                             HoursCase{"ForexSunday2200", "EURUSD", utc(2026, 1, 11, 22, 0), true},
                             HoursCase{"MetalsFollowForex", "XAUUSD", utc(2026, 1, 9, 21, 0), false},
                             HoursCase{"OilFollowsForex", "usoil", utc(2026, 1, 5, 3, 0), true},
                             // US indices in winter (EST).
                             HoursCase{"UsWinter0929", "US30", utc(2026, 1, 5, 14, 29, 59), false},
                             HoursCase{"UsWinter0930", "US30", utc(2026, 1, 5, 14, 30), true},
                             HoursCase{"UsWinter1559", "US30", utc(2026, 1, 5, 20, 59, 59), true},
                             HoursCase{"UsWinter1600", "US30", utc(2026, 1, 5, 21, 0), false},
                             // The Friday before daylight saving starts, and the Monday after.
                             HoursCase{"UsFridayBeforeDst0930", "US500", utc(2026, 3, 6, 14, 30), true},
                             HoursCase{"UsFridayBeforeDst1330Utc", "US500", utc(2026, 3, 6, 13, 30), false},
                             HoursCase{"UsSummer0929", "US30", utc(2026, 3, 9, 13, 29, 59), false},
                             HoursCase{"UsSummer0930", "US30", utc(2026, 3, 9, 13, 30), true},
                             HoursCase{"UsSummer1559", "US30", utc(2026, 3, 9, 19, 59, 59), true},
                             HoursCase{"UsSummer1600", "US30", utc(2026, 3, 9, 20, 0), false},
                             // The Friday before daylight saving ends (EDT) and the Monday after (EST).
                             HoursCase{"UsLastEdtFriday1930Utc", "USTEC", utc(2026, 10, 30, 19, 30), true},
                             HoursCase{"UsLastEdtFriday2000Utc", "USTEC", utc(2026, 10, 30, 20, 0), false},
                             HoursCase{"UsFirstEstMonday1330Utc", "USTEC", utc(2026, 11, 2, 13, 30), false},
                             HoursCase{"UsFirstEstMonday1430Utc", "USTEC", utc(2026, 11, 2, 14, 30), true},
                             HoursCase{"UsFirstEstMonday2030Utc", "USTEC", utc(2026, 11, 2, 20, 30), true},
                             HoursCase{"UsSaturday", "US30", utc(2026, 1, 10, 15, 0), false},
                             // EU indices on the UTC clock.
                             HoursCase{"EuWednesday0659", "DE30", utc(2026, 1, 7, 6, 59, 59), false},
                             HoursCase{"EuWednesday0700", "DE30", utc(2026, 1, 7, 7, 0), true},
                             HoursCase{"EuWednesday1659", "DE30", utc(2026, 1, 7, 16, 59, 59), true},
                             HoursCase{"EuWednesday1700", "DE30", utc(2026, 1, 7, 17, 0), false},
                             HoursCase{"EuSaturday", "UK100", utc(2026, 1, 10, 10, 0), false},
                             // Crypto never closes.
                             HoursCase{"CryptoSaturday", "BTCUSD", utc(2026, 1, 10, 3, 0), true},
                             // Names in no list and without a currency code are stocks on US hours.
                             HoursCase{"Ger40IsAStockMorningUtc", "GER40", utc(2026, 1, 7, 10, 0), false},
                             HoursCase{"Nas100IsAStockNewYorkNoon", "NAS100", utc(2026, 1, 7, 17, 0), true},
                             // A suffixed gold name is too long for forex and in no list: US hours.
                             HoursCase{"SuffixedGoldFollowsUsHours", "XAUUSD.m", utc(2026, 1, 5, 10, 0),
                                       false},
                             HoursCase{"PlainGoldFollowsForexHours", "XAUUSD", utc(2026, 1, 5, 10, 0), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MarketHoursZone, NewYorkUnderEitherNameOfTheZone) {
    ASSERT_FALSE(US_EASTERN_ZONE_NAMES.empty());
    EXPECT_EQ(US_EASTERN_ZONE_NAMES.front(), "US/Eastern");
    // A database without the first name still gives New York time; one without any gives none,
    // and US hours then read as closed.
    EXPECT_EQ(first_known_time_zone({"Nowhere/Atlantis", "America/New_York"}), "America/New_York");
    EXPECT_EQ(first_known_time_zone({"Nowhere/Atlantis"}), "");
    EXPECT_NE(first_known_time_zone(US_EASTERN_ZONE_NAMES), "");
}

TEST(MarketCategory, FirstMatchingRuleWins) {
    struct {
        const char* symbol;
        const char* category;
    } cases[] = {
        {"btcusd", "crypto"},      {"XAGUSD", "metals"}, {"XBRUSD", "oil"},     {"USTEC", "us_indices"},
        {"STOXX50", "eu_indices"}, {"EURUSD", "forex"},  {"EURUSDm", "stocks"}, {"USDX", "forex"},
        {"GER40", "stocks"},       {"JP225", "stocks"},  {"NAS100", "stocks"},  {"XAUUSD.m", "stocks"},
        {"AAPL", "stocks"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarketHoursChecker::get_symbol_category(c.symbol), c.category) << c.symbol;
}

TEST(SpreadTable, HoldsEveryListedSymbolAndADefault) {
    EXPECT_EQ(SPREAD_THRESHOLDS.size(), 42u);
    EXPECT_EQ(SPREAD_THRESHOLDS.at("DEFAULT"), 100);
    EXPECT_EQ(SPREAD_THRESHOLDS.at("GBPNZD"), 60);
    EXPECT_EQ(SPREAD_THRESHOLDS.at("JP225"), 150);
}

TEST(SpreadTable, LookupStripsOneSuffix) {
    struct {
        const char* symbol;
        int max;
    } cases[] = {
        {"USTECH", 300},    // read as USTEC
        {"XAUUSDM", 50},    // trailing M removed
        {"XAUUSD.m", 100},  // only the M goes: "XAUUSD." is not in the table
        {"NOSUCHSYM", 100}, {"eurusd", 25},   {"EURUSD.a", 25}, {"US30_x100", 50},
        {"EURUSD-ECN", 25}, {"USTECHm", 300}, {"GBPUSD.", 100},  // no bare "." in this list
        {"US500.r", 15},
    };
    for (const auto& c : cases) EXPECT_EQ(max_spread_for(c.symbol), c.max) << c.symbol;
}

TEST(BaseSymbol, AlsoStripsABareDot) {
    EXPECT_EQ(base_symbol("GBPUSD."), "GBPUSD");
    EXPECT_EQ(base_symbol("eurusd.m"), "EURUSD.");  // "M" is tried before "."
    EXPECT_EQ(base_symbol("US500_x10"), "US500");
    EXPECT_EQ(base_symbol("USTECH"), "USTEC");
    EXPECT_EQ(base_symbol("EURUSD"), "EURUSD");
}

}  // namespace
}  // namespace mvx::engine
