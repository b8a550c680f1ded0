/*
 * Checks the simulated market: its prices, spreads, bars, trading hours and currency conversion. A
 * price depends on the seed, the instrument and the moment asked for, so the cases query any time
 * in any order instead of playing a market forward. Cases about the usual market share one model
 * and its cache, while those that compare seeds, volatility or trends build their own. Several
 * limits are statistical and are met with fixed seeds, so a change to how prices are generated can
 * break them even where the rule behind them still holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "simulator/market/market_model.h"
#include "test_support.h"

namespace mvx::sim {
namespace {

using terminal::Bar;
using test::utc;

// Tuesday 2026-01-06 10:00 UTC, a liquid hour of a normal week.
const SystemTime kTuesday = utc(2026, 1, 6, 10, 0, 0);

// One model shared by the slow checks, so that its bar cache serves them all.
const MarketModel& shared_model() {
    // Built on the first call and kept until the program ends. The fixed seed gives every run the
    // same prices.
    static const MarketModel model(20240611);
    return model;
}

TEST(MarketModel, SameSeedAgreesOnEveryPriceAndOtherSeedsDiffer) {
    MarketModel a(77), b(77), c(78);
    int differing = 0;
    for (const auto& name : a.instruments()) {
        for (int k = 0; k < 20; ++k) {
            // Steps of an hour and seven seconds, so the samples fall on different seconds of the
            // hour. Twenty of them reach about nineteen hours past the start.
            SystemTime t = kTuesday + std::chrono::seconds(k * 3607);
            auto qa = a.quote(name, t), qb = b.quote(name, t), qc = c.quote(name, t);
            ASSERT_TRUE(qa && qb && qc) << name;
            EXPECT_EQ(qa->bid, qb->bid) << name;
            EXPECT_EQ(qa->ask, qb->ask) << name;
            EXPECT_EQ(qa->time, qb->time) << name;
            // Counted instead of asserted for each sample, because two seeds can meet on the same
            // rounded price by chance.
            if (qa->bid != qc->bid) ++differing;
        }
        auto ba = a.bars(name, terminal::TIMEFRAME_H1, kTuesday, 50);
        auto bb = b.bars(name, terminal::TIMEFRAME_H1, kTuesday, 50);
        ASSERT_EQ(ba.size(), bb.size());
        for (std::size_t i = 0; i < ba.size(); ++i) {
            EXPECT_EQ(ba[i].time, bb[i].time);
            EXPECT_EQ(ba[i].high, bb[i].high);
            EXPECT_EQ(ba[i].low, bb[i].low);
            EXPECT_EQ(ba[i].close, bb[i].close);
        }
    }
    // On average more than 15 of the 20 samples per instrument must differ.
    EXPECT_GT(differing, static_cast<int>(a.instruments().size()) * 15);
}

// A livelier market moves that many times as far over the same time, with the same spreads.
TEST(MarketModel, AVolatilityFactorScalesTheMovesAndKeepsTheSpreads) {
    // Both models have the same seed, so the factor is all that sets them apart.
    MarketModel usual(20240611), lively(20240611, 20.0);
    EXPECT_EQ(lively.volatility(), 20.0);
    for (const char* name : {"EURUSD", "XAUUSD", "USTEC"}) {
        SCOPED_TRACE(name);
        const double range = usual.typical_range(name, terminal::TIMEFRAME_M15);
        EXPECT_NEAR(lively.typical_range(name, terminal::TIMEFRAME_M15) / range, 20.0, 1.0);
        // Adds up the absolute log returns of sixty one-minute steps, the length of the path and
        // not its net move. The mid price keeps the spread out of it.
        auto move = [&](const MarketModel& m) {
            double sum = 0.0;
            for (int k = 0; k < 60; ++k) {
                SystemTime t = kTuesday + std::chrono::minutes(k);
                sum += std::fabs(std::log(m.mid(name, t + std::chrono::minutes(1)) / m.mid(name, t)));
            }
            return sum;
        };
        // The limit of 8 lies well below the nominal 20, as one hour is a small sample.
        EXPECT_GT(move(lively), 8.0 * move(usual));
        auto q = lively.quote(name, kTuesday), u = usual.quote(name, kTuesday);
        ASSERT_TRUE(q && u);
        // Spreads are whole points, so a difference of one point is allowed.
        EXPECT_NEAR(q->spread, u->spread, 1);
    }
    EXPECT_EQ(MarketModel(1, 0.0).volatility(), 1.0) << "a factor that is no factor is the usual market";
    EXPECT_EQ(MarketModel(1, -3.0).volatility(), 1.0);
}

TEST(MarketModel, VolatilitySettingIsADecimalAboveZeroUpToAHundred) {
    EXPECT_EQ(parse_market_volatility("20"), 20.0);
    EXPECT_EQ(parse_market_volatility("0.5"), 0.5);
    EXPECT_EQ(parse_market_volatility("100"), 100.0);
    // Zero is refused while 100 itself is accepted. The last three, "inf", "nan" and "0x10", are
    // forms that strtod would read as numbers, so the parser has to turn them down itself.
    for (const char* bad : {"", "0", "-1", "100.5", "abc", "inf", "nan", "0x10"})
        EXPECT_FALSE(parse_market_volatility(bad)) << bad;
}

// A trending instrument drifts one way over a back-test's two weeks of 15-minute bars, far beyond its
// calmed moves, at a fifth of its spread; the others keep every price of the usual market.
TEST(MarketModel, TrendingInstrumentsDriftSteadilyAndTheOthersStayAsTheyWere) {
    // The constructor drops the unknown name and keeps the rest, whereas parse_market_trends
    // refuses a text that contains one.
    MarketModel usual(20240611), trending(20240611, 1.0, {"EURUSD", "USDJPY", "NOSUCH"});
    EXPECT_EQ(trending.trending(), (std::vector<std::string>{"EURUSD", "USDJPY"}));
    for (const char* name : {"EURUSD", "USDJPY"}) {
        SCOPED_TRACE(name);
        auto bars = trending.bars(name, terminal::TIMEFRAME_M15, kTuesday, 400);
        ASSERT_EQ(bars.size(), 400u);
        // Calmed to a fifth, plus the drift of 0.3 usual moves per bar: half the usual range.
        const double range = trending.typical_range(name, terminal::TIMEFRAME_M15);
        EXPECT_NEAR(range / usual.typical_range(name, terminal::TIMEFRAME_M15), 0.5, 0.1);
        // A hundred bars drift about 37 ranges; the calmed noise moves about 2. A turn may fall in one
        // stretch of the four.
        int steady = 0;
        for (std::size_t i = 0; i + 100 < bars.size(); i += 100)
            steady += std::fabs(bars[i + 100].close - bars[i].close) > 20 * range;
        EXPECT_GE(steady, 3);
        auto q = trending.quote(name, kTuesday), u = usual.quote(name, kTuesday);
        ASSERT_TRUE(q && u);
        // The division is in whole points. A usual spread of 12 allows 4, while a usual spread of
        // 2 gives 0 and is raised to 1, since a spread cannot shrink below one point.
        EXPECT_LE(q->spread, std::max(1, u->spread / 3));
    }
    // The seed is the same, so equal closes show that giving some instruments a trend does not
    // disturb the prices of the others.
    for (const char* name : {"GBPUSD", "XAUUSD", "US500"}) {
        auto a = usual.bars(name, terminal::TIMEFRAME_M15, kTuesday, 50);
        auto b = trending.bars(name, terminal::TIMEFRAME_M15, kTuesday, 50);
        ASSERT_EQ(a.size(), b.size()) << name;
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].close, b[i].close) << name;
    }
}

TEST(MarketModel, TrendsSettingNamesInstrumentsOfTheMarket) {
    using Names = std::vector<std::string>;
    // An empty list is a valid answer, meaning no trends. It differs from a refused text, which
    // gives no value at all.
    EXPECT_EQ(parse_market_trends(""), Names{});
    EXPECT_EQ(parse_market_trends("  "), Names{});
    EXPECT_EQ(parse_market_trends("EURUSD"), Names{"EURUSD"});
    // Spaces around a name are dropped, and a repeated name is kept once, at its first place.
    EXPECT_EQ(parse_market_trends(" EURUSD , GBPUSD,EURUSD"), (Names{"EURUSD", "GBPUSD"}));
    // Names must match exactly, including case, and an empty item between or beside commas spoils
    // the whole text.
    for (const char* bad :
         {"EURUSDm", "eurusd", "EURUSD,", ",EURUSD", "EURUSD,,GBPUSD", "EURUSD;GBPUSD", "XYZ"})
        EXPECT_FALSE(parse_market_trends(bad)) << bad;
}

TEST(MarketModel, KnowsTheInstrumentsTheBrokersTradeWithSaneContracts) {
    const MarketModel& m = shared_model();
    for (const char* name :
         {"EURUSD", "GBPJPY", "USDJPY", "XAUUSD", "XAGUSD", "USOIL", "UKOIL", "US30", "US500", "USTEC",
          "GER40", "UK100", "JP225", "BTCUSD", "ETHUSD", "AAPL", "TSLA"}) {
        const InstrumentSpec* s = m.instrument(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(s->name, name);
        // The point follows from the digits: USDJPY has 3 digits, so its point is 0.001.
        EXPECT_DOUBLE_EQ(s->point, std::pow(10.0, -s->digits)) << name;
        EXPECT_GT(s->contract_size, 0.0) << name;
        EXPECT_FALSE(s->profit_currency.empty()) << name;
    }
    EXPECT_EQ(m.instrument("EURUSD")->kind, InstrumentKind::Forex);
    EXPECT_EQ(m.instrument("USDJPY")->digits, 3);
    EXPECT_EQ(m.instrument("GBPJPY")->profit_currency, "JPY");
    EXPECT_EQ(m.instrument("XAUUSD")->kind, InstrumentKind::Metal);
    EXPECT_EQ(m.instrument("XAUUSD")->base_currency, "XAU");
    EXPECT_EQ(m.instrument("GER40")->profit_currency, "EUR");
    EXPECT_EQ(m.instrument("USOIL")->kind, InstrumentKind::Energy);
    EXPECT_EQ(m.instrument("BTCUSD")->kind, InstrumentKind::Crypto);
    EXPECT_EQ(m.instrument("AAPL")->kind, InstrumentKind::Stock);
    EXPECT_EQ(m.instrument("US30")->kind, InstrumentKind::Index);
    // Unknown names and unknown timeframes are answered with null, no value or an empty list, not
    // with an exception.
    EXPECT_EQ(m.instrument("NOPE"), nullptr);
    EXPECT_FALSE(m.quote("NOPE", kTuesday));
    EXPECT_TRUE(m.bars("NOPE", terminal::TIMEFRAME_M15, kTuesday, 10).empty());
    EXPECT_TRUE(m.bars("EURUSD", 12345, kTuesday, 10).empty());
}

TEST(MarketModel, PricesStayNearEachInstrumentsLevelAndQuotesAreWellFormed) {
    const MarketModel& m = shared_model();
    for (const auto& name : m.instruments()) {
        const InstrumentSpec* s = m.instrument(name);
        // Samples a year at 41 moments, nine days apart.
        for (int day = 0; day < 365; day += 9) {
            // The hour moves along with the day: day 0 is sampled at 10:00 and day 9 at 19:00.
            // Some moments fall in closed hours, when a quote must still be given.
            SystemTime t = kTuesday + std::chrono::hours(24 * day + (day % 24));
            auto q = m.quote(name, t);
            ASSERT_TRUE(q);
            EXPECT_GT(q->ask, q->bid) << name;
            // The spread is stated in points, so the distance between ask and bid divided by the
            // point must give it back.
            EXPECT_NEAR((q->ask - q->bid) / s->point, q->spread, 1e-6) << name;
            // The bid lies on the grid of points; a thousandth of a point is left for
            // floating-point error.
            EXPECT_NEAR(q->bid, std::round(q->bid / s->point) * s->point, s->point * 1e-3) << name;
            // The two limits are about equally far away in relative terms, as 1 / 0.75 is roughly
            // 1.33.
            EXPECT_GT(q->bid, s->price_level * 0.75) << name;
            EXPECT_LT(q->bid, s->price_level * 1.33) << name;
        }
    }
}

TEST(MarketModel, CrossRatesAgreeWithTheMajors) {
    const MarketModel& m = shared_model();
    for (int k = 0; k < 10; ++k) {
        SystemTime t = kTuesday + std::chrono::minutes(k * 731);
        // The dollar cancels out: with EURUSD at 1.10 and USDJPY at 150, EURJPY must be close to
        // 165.
        double implied = m.mid("EURUSD", t) * m.mid("USDJPY", t);
        EXPECT_NEAR(m.mid("EURJPY", t) / implied, 1.0, 5e-4);
        // Dollars per pound over dollars per euro gives euros per pound, the inverse of EURGBP, so
        // the product below must be close to 1.
        double gbp = m.mid("GBPUSD", t) / m.mid("EURUSD", t);
        EXPECT_NEAR(m.mid("EURGBP", t) * gbp, 1.0, 5e-4);
    }
}

struct HoursCase {
    const char* instrument;
    SystemTime time;
    bool open;
};

class TradingHours : public ::testing::TestWithParam<HoursCase> {};

// One body serves both lists of cases below. Many cases come in pairs on either side of a change:
// the opening minute counts as open and the closing minute as closed, so EURUSD on a winter Friday
// is open at 21:59 and closed at 22:00.
TEST_P(TradingHours, OpenOrClosedAsTheInstrumentTrades) {
    const auto& c = GetParam();
    EXPECT_EQ(shared_model().is_open(c.instrument, c.time), c.open)
        << c.instrument << " at " << format_utc(c.time, "%a %F %T");
}

// 2026-01-09 is a Friday, 2026-01-10 a Saturday, 2026-01-11 a Sunday.
INSTANTIATE_TEST_SUITE_P(
    MarketModel, TradingHours,
    ::testing::Values(
        HoursCase{"EURUSD", utc(2026, 1, 9, 21, 59), true},
        HoursCase{"EURUSD", utc(2026, 1, 9, 22, 0), false},
        HoursCase{"EURUSD", utc(2026, 1, 10, 12, 0), false},
        HoursCase{"EURUSD", utc(2026, 1, 11, 21, 59), false},
        HoursCase{"EURUSD", utc(2026, 1, 11, 22, 0), true},
        HoursCase{"EURUSD", utc(2026, 1, 6, 22, 30), true},
        HoursCase{"XAUUSD", utc(2026, 1, 6, 22, 30), false},
        HoursCase{"XAUUSD", utc(2026, 1, 6, 23, 0), true},
        HoursCase{"USOIL", utc(2026, 1, 11, 22, 30), false},
        HoursCase{"BTCUSD", utc(2026, 1, 10, 12, 0), true}, HoursCase{"ETHUSD", utc(2026, 1, 11, 3, 0), true},
        HoursCase{"US30", utc(2026, 1, 6, 21, 30), false}, HoursCase{"US500", utc(2026, 1, 6, 22, 0), true},
        HoursCase{"GER40", utc(2026, 1, 6, 5, 59), false}, HoursCase{"GER40", utc(2026, 1, 6, 6, 0), true},
        HoursCase{"GER40", utc(2026, 1, 6, 20, 0), false}, HoursCase{"UK100", utc(2026, 1, 6, 20, 29), true},
        HoursCase{"UK100", utc(2026, 1, 6, 20, 30), false}, HoursCase{"JP225", utc(2026, 1, 6, 7, 0), false},
        HoursCase{"JP225", utc(2026, 1, 6, 8, 0), true}, HoursCase{"AAPL", utc(2026, 1, 6, 14, 29), false},
        HoursCase{"AAPL", utc(2026, 1, 6, 14, 30), true}, HoursCase{"TSLA", utc(2026, 1, 6, 21, 0), false},
        HoursCase{"AAPL", utc(2026, 1, 10, 15, 0), false}));

// Summer time in 2026: New York from Sunday 8 March to Sunday 1 November, Europe from Sunday
// 29 March to Sunday 25 October. Venues keep their local hours, an hour earlier in UTC.
INSTANTIATE_TEST_SUITE_P(
    SummerTime, TradingHours,
    ::testing::Values(
        HoursCase{"EURUSD", utc(2026, 3, 1, 21, 0), false}, HoursCase{"EURUSD", utc(2026, 3, 1, 22, 0), true},
        HoursCase{"EURUSD", utc(2026, 3, 8, 20, 59), false},
        HoursCase{"EURUSD", utc(2026, 3, 8, 21, 0), true},
        HoursCase{"EURUSD", utc(2026, 7, 10, 20, 59), true},
        HoursCase{"EURUSD", utc(2026, 7, 10, 21, 0), false},
        HoursCase{"EURUSD", utc(2026, 10, 25, 21, 0), true},
        HoursCase{"EURUSD", utc(2026, 11, 1, 21, 0), false},
        HoursCase{"EURUSD", utc(2026, 11, 1, 22, 0), true},
        // Between the American and the European changes the two move apart.
        HoursCase{"AAPL", utc(2026, 3, 16, 13, 29), false}, HoursCase{"AAPL", utc(2026, 3, 16, 13, 30), true},
        HoursCase{"AAPL", utc(2026, 3, 16, 20, 0), false}, HoursCase{"GER40", utc(2026, 3, 16, 5, 59), false},
        HoursCase{"GER40", utc(2026, 3, 16, 6, 0), true}, HoursCase{"GER40", utc(2026, 3, 30, 4, 59), false},
        HoursCase{"GER40", utc(2026, 3, 30, 5, 0), true}, HoursCase{"GER40", utc(2026, 3, 30, 19, 0), false},
        HoursCase{"UK100", utc(2026, 7, 7, 19, 29), true}, HoursCase{"UK100", utc(2026, 7, 7, 19, 30), false},
        HoursCase{"US500", utc(2026, 7, 7, 20, 30), false}, HoursCase{"US500", utc(2026, 7, 7, 21, 0), true},
        HoursCase{"XAUUSD", utc(2026, 7, 7, 21, 30), false},
        HoursCase{"XAUUSD", utc(2026, 7, 7, 22, 0), true},
        // Tokyo and crypto have no summer time.
        HoursCase{"JP225", utc(2026, 7, 7, 7, 0), false}, HoursCase{"JP225", utc(2026, 7, 7, 8, 0), true},
        HoursCase{"BTCUSD", utc(2026, 7, 11, 12, 0), true}));

TEST(MarketModel, QuoteStandsStillWhileTheMarketIsClosed) {
    const MarketModel& m = shared_model();
    // The last second before the weekend; what is quoted here must last until Sunday evening.
    auto friday = m.quote("EURUSD", utc(2026, 1, 9, 21, 59, 59));
    auto saturday = m.quote("EURUSD", utc(2026, 1, 10, 12, 0));
    auto sunday = m.quote("EURUSD", utc(2026, 1, 11, 21, 59, 59));
    ASSERT_TRUE(friday && saturday && sunday);
    EXPECT_EQ(saturday->bid, friday->bid);
    EXPECT_EQ(sunday->ask, friday->ask);
    // The time of the quote stands still as well, so a reader can tell an old price from a fresh
    // one.
    EXPECT_EQ(saturday->time, friday->time);
    EXPECT_LT(saturday->time, utc(2026, 1, 9, 22, 0));
    // Trading resumes on Sunday evening with a fresh price.
    auto open = m.quote("EURUSD", utc(2026, 1, 11, 22, 0, 30));
    ASSERT_TRUE(open);
    EXPECT_GT(open->time, utc(2026, 1, 11, 22, 0));
}

TEST(MarketModel, SpreadsWidenAtTheRollAndInThinHours) {
    const MarketModel& m = shared_model();
    double liquid = 0, roll = 0, thin = 0;
    const int days = 20;
    for (int d = 0; d < days; ++d) {
        // Walks Monday to Thursday and then skips to the next week: d = 5 gives 1 + 7 = 8 days,
        // Tuesday 10 February. Fridays are left out because the market is closed by 23:30. The
        // last day is 5 March, before New York's change of clocks, so the roll keeps its UTC hour
        // throughout.
        SystemTime day = utc(2026, 2, 2) + std::chrono::hours(24 * (d % 4 + 7 * (d / 4)));  // Mon..Thu
        liquid += m.quote("EURUSD", day + std::chrono::hours(10) + std::chrono::seconds(d * 7))->spread;
        // Two minutes before 22:00 UTC, the hour at which the trading day rolls over in winter.
        roll += m.quote("EURUSD", day + std::chrono::minutes(21 * 60 + 58))->spread;
        thin += m.quote("EURUSD", day + std::chrono::minutes(23 * 60 + 30))->spread;
    }
    // The sums can be compared directly, because each holds the same number of quotes.
    EXPECT_GT(roll, 3.0 * liquid);
    EXPECT_GT(thin, 1.5 * liquid);
    EXPECT_LT(liquid / days, 25.0);  // a major stays tradeable in liquid hours
}

TEST(MarketModel, BarsAreOrderedAlignedConsistentAndEndAtTheQuote) {
    const MarketModel& m = shared_model();
    for (const auto& name : m.instruments()) {
        // The moment is 10:07:17, inside the quarter hour that began at 10:00, so for an open
        // market the last bar is still forming.
        auto bars = m.bars(name, terminal::TIMEFRAME_M15, kTuesday + std::chrono::seconds(437), 1000);
        ASSERT_EQ(bars.size(), 1000u) << name;
        for (std::size_t i = 0; i < bars.size(); ++i) {
            const Bar& b = bars[i];
            // A quarter hour is 900 seconds, and bar times are multiples of it.
            EXPECT_EQ(b.time % 900, 0) << name;
            if (i > 0) {
                EXPECT_GT(b.time, bars[i - 1].time) << name;
            }
            EXPECT_GE(b.high, std::max(b.open, b.close)) << name;
            EXPECT_LE(b.low, std::min(b.open, b.close)) << name;
            EXPECT_GT(b.tick_volume, 0) << name;
            // A bar may straddle an opening or a close, so it is enough that the market is open at
            // its first or its last second.
            EXPECT_TRUE(m.is_open(name, from_epoch_seconds(b.time + 899)) ||
                        m.is_open(name, from_epoch_seconds(b.time)))
                << name << " has a bar in closed hours at " << b.time;
        }
        auto q = m.quote(name, kTuesday + std::chrono::seconds(437));
        // Shares, for example, are closed at 10:00 UTC, so their last bar is an older one and need
        // not match this moment.
        if (m.is_open(name, kTuesday)) {
            // The unfinished bar closes at the current bid, not at the mid or the ask.
            EXPECT_EQ(bars.back().close, q->bid) << name;
            EXPECT_EQ(bars.back().time, to_epoch_seconds(kTuesday));
        }
    }
}

TEST(MarketModel, LongerTimeframesAlignToDaysWeeksAndMonths) {
    const MarketModel& m = shared_model();
    auto weeks = m.bars("EURUSD", terminal::TIMEFRAME_W1, kTuesday, 10);
    ASSERT_EQ(weeks.size(), 10u);
    // Weeks begin on Sunday at midnight UTC, although currency trading starts only in the evening
    // of that day.
    for (const auto& b : weeks) EXPECT_EQ(format_utc(from_epoch_seconds(b.time), "%a %T"), "Sun 00:00:00");
    auto months = m.bars("XAUUSD", terminal::TIMEFRAME_MN1, kTuesday, 14);
    ASSERT_EQ(months.size(), 14u);
    for (const auto& b : months) EXPECT_EQ(format_utc(from_epoch_seconds(b.time), "%d %T"), "01 00:00:00");
    // The current month counts as one of the fourteen: January 2026 is the last, January 2025 the
    // second and December 2024 the first.
    EXPECT_EQ(format_utc(from_epoch_seconds(months.front().time), "%Y-%m"), "2024-12");
    auto days = m.bars("AAPL", terminal::TIMEFRAME_D1, kTuesday, 30);
    ASSERT_EQ(days.size(), 30u);
    for (const auto& b : days) {
        std::string weekday = format_utc(from_epoch_seconds(b.time), "%a");
        EXPECT_NE(weekday, "Sat");
        EXPECT_NE(weekday, "Sun");
    }
    // An hour bar spans exactly the four quarter-hour bars inside it.
    auto hours = m.bars("GBPJPY", terminal::TIMEFRAME_H1, kTuesday, 3);
    // One second before 10:00 leaves out the quarter hour that starts at 10:00, so the four are
    // 09:00, 09:15, 09:30 and 09:45.
    auto quarters = m.bars("GBPJPY", terminal::TIMEFRAME_M15, kTuesday - std::chrono::seconds(1), 4);
    ASSERT_EQ(quarters.size(), 4u);
    // The three hours begin at 08:00, 09:00 and 10:00; the middle one is complete and covers the
    // four quarters.
    const Bar& h = hours[1];
    EXPECT_EQ(h.time, quarters.front().time);
    EXPECT_EQ(h.open, quarters.front().open);
    EXPECT_EQ(h.close, quarters.back().close);
    // The starting values lie beyond any price of the pair, so the first quarter replaces both.
    double high = 0, low = 1e9;
    for (auto& q : quarters) {
        high = std::max(high, q.high);
        low = std::min(low, q.low);
    }
    EXPECT_EQ(h.high, high);
    EXPECT_EQ(h.low, low);
}

TEST(MarketModel, TicksAreTheQuotesAndSkipClosedHours) {
    const MarketModel& m = shared_model();
    int count = 0;
    m.ticks("US30", utc(2026, 1, 6, 20, 55), utc(2026, 1, 6, 22, 5), [&](const Quote& q) {
        // Asking for a quote at the tick's own time must return the same tick, so the stream and
        // single queries cannot drift apart.
        auto again = m.quote("US30", q.time);
        EXPECT_EQ(again->bid, q.bid);
        EXPECT_EQ(again->ask, q.ask);
        EXPECT_TRUE(m.is_open("US30", q.time));
        ++count;
        return true;
    });
    // Five minutes before the daily break and five after it, one tick per five seconds.
    EXPECT_EQ(count, 2 * 5 * 12);
}

TEST(MarketModel, VolatilityAndBarRangesMatchTheInstrument) {
    const MarketModel& m = shared_model();
    for (const auto& name : m.instruments()) {
        auto days = m.bars(name, terminal::TIMEFRAME_D1, kTuesday, 120);
        double sum = 0;
        // Measures the spread of 119 daily log returns as a root mean square, without subtracting
        // their mean.
        for (std::size_t i = 1; i < days.size(); ++i)
            sum += std::pow(std::log(days[i].close / days[i - 1].close), 2);
        double vol = std::sqrt(sum / static_cast<double>(days.size() - 1));
        double target = m.instrument(name)->daily_volatility;
        // Between half and twice the stated volatility is accepted, as 119 returns of one seed
        // give only a rough estimate.
        EXPECT_GT(vol, 0.5 * target) << name;
        EXPECT_LT(vol, 2.0 * target) << name;

        auto quarters = m.bars(name, terminal::TIMEFRAME_M15, kTuesday + std::chrono::seconds(437), 1000);
        double range = 0;
        // The mean distance from low to high is held against typical_range, which answers without
        // the caller reading any bars.
        for (auto& b : quarters) range += b.high - b.low;
        range /= static_cast<double>(quarters.size());
        double typical = m.typical_range(name, terminal::TIMEFRAME_M15);
        EXPECT_GT(range, 0.5 * typical) << name;
        EXPECT_LT(range, 2.0 * typical) << name;
    }
    EXPECT_GT(m.typical_range("EURUSD", terminal::TIMEFRAME_H1),
              m.typical_range("EURUSD", terminal::TIMEFRAME_M15));
    // An unknown timeframe has a range of zero.
    EXPECT_EQ(m.typical_range("EURUSD", 999), 0.0);
}

// A moving-average crossover, always in the market, over the last 1000 quarter hours.
double crossover_result(const std::vector<Bar>& b) {
    // The result is in price units of the instrument, so only its sign can be compared between
    // instruments.
    double pnl = 0, entry = 0;
    int position = 0;
    // The slow average needs fifty earlier closes. A list of fifty bars or fewer gives 0.
    for (std::size_t i = 50; i < b.size(); ++i) {
        double fast = 0, slow = 0;
        // Both averages stop at the bar before i, and the trade is made at the open of bar i, so
        // no decision uses a price from its own future.
        for (std::size_t k = i - 10; k < i; ++k) fast += b[k].close / 10;
        for (std::size_t k = i - 50; k < i; ++k) slow += b[k].close / 50;
        // Equal averages count as a signal to sell, so there is always a side to take.
        int want = fast > slow ? 1 : -1;
        if (want != position) {
            // Closes the old side before turning round: a short entered at 1.1050 and closed at
            // 1.1000 adds -1 * (1.1000 - 1.1050) = 0.0050. On the first pass there is nothing to
            // close.
            if (position) pnl += position * (b[i].open - entry);
            position = want;
            entry = b[i].open;
        }
    }
    // A position still open at the last bar is left out of the result.
    return pnl;
}

TEST(MarketModel, TrendsOnSomeInstrumentsAndChopOnOthers) {
    const MarketModel& m = shared_model();
    int wins = 0, losses = 0;
    for (const auto& name : m.instruments()) {
        double r = crossover_result(
            m.bars(name, terminal::TIMEFRAME_M15, kTuesday + std::chrono::seconds(437), 1000));
        (r > 0 ? wins : losses)++;
    }
    // Both kinds must be present, so that a trend follower neither wins nor loses everywhere. A
    // result of exactly zero counts as a loss.
    EXPECT_GE(wins, 5);
    EXPECT_GE(losses, 5);
}

TEST(MarketModel, ConversionGoesThroughADirectPairOrTheDollar) {
    const MarketModel& m = shared_model();
    using Legs = std::vector<std::pair<std::string, bool>>;
    // Turns the legs into plain pairs that can be compared, and keeps "no route" apart from "no
    // legs needed".
    auto legs = [&](const char* from, const char* to) -> std::optional<Legs> {
        auto l = m.conversion_legs(from, to);
        if (!l) return std::nullopt;
        Legs out;
        for (auto& leg : *l) out.emplace_back(leg.instrument, leg.divide);
        return out;
    };
    // The same currency on both sides needs no leg, which is an empty list and not a missing one.
    EXPECT_EQ(legs("USD", "USD"), Legs{});
    EXPECT_EQ(legs("EUR", "USD"), (Legs{{"EURUSD", false}}));
    // The flag tells whether to divide by the pair's price: with USDJPY at 150, 1500 yen become
    // 1500 / 150 = 10 dollars. For EUR to USD the amount is multiplied instead.
    EXPECT_EQ(legs("JPY", "USD"), (Legs{{"USDJPY", true}}));
    EXPECT_EQ(legs("JPY", "EUR"), (Legs{{"EURJPY", true}}));
    EXPECT_EQ(legs("CHF", "EUR"), (Legs{{"EURCHF", true}}));
    EXPECT_EQ(legs("GBP", "EUR"), (Legs{{"EURGBP", true}}));
    // No instrument of this market leads from this currency to the dollar, so there is no answer.
    EXPECT_EQ(legs("HKD", "USD"), std::nullopt);
    auto rate = m.conversion_rate("JPY", "USD", kTuesday);
    ASSERT_TRUE(rate);
    // The rate uses the mid price, without the spread of either side.
    EXPECT_NEAR(*rate, 1.0 / m.mid("USDJPY", kTuesday), 1e-12);
}

}  // namespace
}  // namespace mvx::sim
