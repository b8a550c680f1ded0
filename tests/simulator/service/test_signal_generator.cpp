// Signals from the market model: their prices sit at the model's quote, their stops at the stated
// multiples of the volatility, and closed markets give none.

#include <gtest/gtest.h>

#include <cmath>

#include "simulator/market/market_model.h"
#include "simulator/service/signal_generator.h"
#include "test_support.h"

namespace mvx::sim {
namespace {

using Json = nlohmann::ordered_json;

// Checks generate_active_signals and grade_for_confidence against a MarketModel built from a fixed
// seed. The tests pass in the instant themselves, so the outcome depends on the seed, that instant
// and the options, not on when the suite runs. Expected prices are worked out again from the
// model's own quote and compared with the JSON records. The later tests cover order and limit,
// repeatability, stop multiples set per instrument, closed markets and the grade bands.
const SystemTime MONDAY_10_UTC = test::utc(2026, 1, 5, 10, 0, 0);
const SystemTime SATURDAY_NOON_UTC = test::utc(2026, 1, 10, 12, 0, 0);

// Opens both filters: the limit of 100 is far above the number of instruments named here, and a
// minimum confidence of 0.0 rejects nothing. A signal that is absent is then due to the market or
// the name.
SignalOptions all_of(std::vector<std::string> instruments) {
    SignalOptions o;
    o.instruments = std::move(instruments);
    o.max_signals = 100;
    o.min_confidence = 0.0;
    return o;
}

// Rounds to the instrument's price digits, so 1.08347 with 4 digits becomes 10834.7, then 10835,
// then 1.0835. The raw quote can carry more digits than a signal's price.
double round_to(double v, int digits) {
    double f = std::pow(10.0, digits);
    return std::round(v * f) / f;
}

TEST(SignalGenerator, RecordsCarryConsistentPricesAtTheModelsQuote) {
    MarketModel model(20240611);
    auto options = all_of({"EURUSD", "GBPUSD", "USDJPY", "XAUUSD", "US30", "GER40", "BTCUSD"});
    Json signals = generate_active_signals(model, MONDAY_10_UTC, options);
    ASSERT_EQ(signals.size(), 7u);
    for (const auto& s : signals) {
        SCOPED_TRACE(s.dump());
        std::string symbol = s["symbol"];
        // The model is looked up by its own name, so without this step the DE30 record would be
        // searched under the signals' name.
        if (symbol == "DE30") symbol = "GER40";  // the signals' name of the market's instrument
        const InstrumentSpec* instr = model.instrument(symbol);
        ASSERT_NE(instr, nullptr);
        auto quote = model.quote(symbol, MONDAY_10_UTC);
        ASSERT_TRUE(quote);
        std::string direction = s["direction"];
        EXPECT_EQ(s["signal"], direction);
        double entry = s["entry_price"], stop = s["stop_loss"], target = s["take_profit"];
        if (direction == "BUY") {
            EXPECT_DOUBLE_EQ(entry, round_to(quote->ask, instr->digits));
            EXPECT_LT(stop, entry);
            EXPECT_GT(target, entry);
        } else {
            ASSERT_EQ(direction, "SELL");
            EXPECT_DOUBLE_EQ(entry, round_to(quote->bid, instr->digits));
            EXPECT_GT(stop, entry);
            EXPECT_LT(target, entry);
        }
        // Target at twice the stop distance (3 and 1.5 times the volatility), up to rounding.
        double risk = std::fabs(entry - stop), reward = std::fabs(target - entry);
        // Three rounded prices enter the ratio. If each is off by half a point, reward and risk
        // can each be off by one point, which shifts a ratio of 2 by up to (1 + 2 * 1) points over
        // the risk.
        EXPECT_NEAR(reward / risk, 2.0, 3 * instr->point / risk + 1e-9);
        EXPECT_NEAR(s["risk_reward_ratio"].get<double>(), reward / risk, 0.006);
        // The stop sits some bars' range away, neither at the price nor across the chart.
        double range = model.typical_range(symbol, terminal::TIMEFRAME_M15);
        EXPECT_GT(risk, 0.3 * range);
        EXPECT_LT(risk, 10.0 * range);

        double confidence = s["confidence"];
        // The options asked for a minimum of 0.0, so 0.5 is the generator's own lower bound.
        EXPECT_GE(confidence, 0.5);
        EXPECT_LE(confidence, 1.0);
        EXPECT_EQ(s["grade"], grade_for_confidence(confidence));
        EXPECT_EQ(s["timeframe"], "M15");
        EXPECT_EQ(s["source"], "api");
        EXPECT_TRUE(s["rsi"].is_number());
        EXPECT_TRUE(s["trend"].is_string());
        EXPECT_TRUE(s["created_at"].is_string());
    }
}

TEST(SignalGenerator, BestFirstLimitedAndRepeatable) {
    MarketModel model(20240611);
    SignalOptions options;  // every instrument of the model
    options.max_signals = 5;
    options.min_confidence = 0.0;
    Json a = generate_active_signals(model, MONDAY_10_UTC, options);
    ASSERT_EQ(a.size(), 5u);
    for (size_t i = 1; i < a.size(); ++i) EXPECT_GE(a[i - 1]["confidence"], a[i]["confidence"]);
    MarketModel same_seed(20240611);
    // The whole records are compared, created_at included, so that too has to follow from the seed
    // and the given time.
    EXPECT_EQ(generate_active_signals(same_seed, MONDAY_10_UTC, options), a);

    options.min_confidence = 0.99;  // above what the generator ever gives
    EXPECT_TRUE(generate_active_signals(model, MONDAY_10_UTC, options).empty());
}

TEST(SignalGenerator, AnInstrumentsOwnStopMultiplesReplaceTheCommonOnes) {
    MarketModel model(20240611);
    auto options = all_of({"EURUSD", "GBPUSD"});
    Json common = generate_active_signals(model, MONDAY_10_UTC, options);
    // The order is stop, then target. The stop shrinks from 1.5 to 0.5 times the volatility, a
    // third of the common risk, and the target lies 1.5 / 0.5 = 3 risks away.
    options.instrument_stops["EURUSD"] = StopMultiples{0.5, 1.5};
    Json own = generate_active_signals(model, MONDAY_10_UTC, options);
    ASSERT_EQ(common.size(), 2u);
    ASSERT_EQ(own.size(), 2u);
    for (std::size_t i = 0; i < own.size(); ++i) {
        SCOPED_TRACE(own[i].dump());
        // Comparing by index works because changed stops leave the order of the signals as it was.
        ASSERT_EQ(own[i]["symbol"], common[i]["symbol"]);
        if (own[i]["symbol"] != "EURUSD") {
            EXPECT_EQ(own[i], common[i]);
            continue;
        }
        double entry = own[i]["entry_price"];
        double risk = std::fabs(entry - own[i]["stop_loss"].get<double>());
        double common_risk = std::fabs(entry - common[i]["stop_loss"].get<double>());
        EXPECT_NEAR(risk / common_risk, 0.5 / 1.5, 0.02);
        EXPECT_NEAR(std::fabs(own[i]["take_profit"].get<double>() - entry) / risk, 3.0, 0.1);
    }
}

TEST(SignalGenerator, ClosedMarketsAndUnknownNamesGiveNoSignal) {
    MarketModel model(20240611);
    Json signals =
        generate_active_signals(model, SATURDAY_NOON_UTC, all_of({"EURUSD", "XAUUSD", "BTCUSD", "NOSUCH"}));
    // NOSUCH is passed over without an error, and the two closed markets leave no placeholder
    // records.
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0]["symbol"], "BTCUSD");
}

struct GradeCase {
    double confidence;
    const char* grade;
};

class GradeTest : public ::testing::TestWithParam<GradeCase> {};

TEST_P(GradeTest, FollowsTheConfidenceBands) {
    EXPECT_EQ(grade_for_confidence(GetParam().confidence), GetParam().grade);
}

INSTANTIATE_TEST_SUITE_P(Bands, GradeTest,
                         ::testing::Values(GradeCase{0.97, "A+"}, GradeCase{0.90, "A+"},
                                           GradeCase{0.8999, "A"}, GradeCase{0.85, "A"},
                                           GradeCase{0.80, "B+"}, GradeCase{0.75, "B"},
                                           GradeCase{0.7499, "C+"}, GradeCase{0.65, "C+"},
                                           GradeCase{0.6499, "C"}, GradeCase{0.5, "C"}));

}  // namespace
}  // namespace mvx::sim
