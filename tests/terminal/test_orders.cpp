// Order placement: filling mode, volume and stop checks, the retry loop and its fallbacks.

#include <algorithm>
#include <cmath>
#include <tuple>

#include "executor_fixture.h"

namespace mvx::test {
namespace {

using nlohmann::ordered_json;
using ::testing::_;

// Builds the signal map that execute_signal reads. A stop of 0 means no stop. entry_price is fixed
// at 1.1 and is not the price sent: a sell goes out at the bid, 1.09990. The source matters to the
// duplicate guard, which stops a second "api" signal on a symbol but lets "grid" and "manual"
// through.
ordered_json signal(const std::string& symbol, const std::string& direction, double sl, double tp,
                    const std::string& source = "api") {
    return ordered_json{{"symbol", symbol}, {"direction", direction}, {"entry_price", 1.1},
                        {"stop_loss", sl},  {"take_profit", tp},      {"source", source}};
}

// Runs the executor against a scripted broker reached through the mocked api. Each send, a change
// of stops included, uses up one entry of broker.script, and once the script is empty the broker
// fills. broker.sent holds the stop changes too, while sent_deals() holds the orders alone. Waits
// go to the manual clock, so sleeps() shows exactly how long the executor paused.
class Orders : public ExecutorTest {
protected:
    // The quote has a spread of 0.00010, so a price of 1.10000 in an expectation marks the buy
    // side (ask) and 1.09990 the sell side (bid).
    void SetUp() override {
        broker.add_symbol("EURUSD", 1.09990, 1.10000);
        attach();
    }
    // Hands out the broker's own record, so a change made through it is what the executor sees at
    // its next read. EURUSD must exist, since the result of find is dereferenced unchecked.
    SymbolInfo& eurusd() { return *broker.find("EURUSD"); }
};

TEST_F(Orders, FillsAndReportsTheOrder) {
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09000, 1.12000), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.symbol, "EURUSD");
    EXPECT_EQ(r.order_type, "BUY");
    EXPECT_DOUBLE_EQ(r.volume, 0.1);
    EXPECT_DOUBLE_EQ(r.price, 1.10000);
    EXPECT_TRUE(is_order_tag(r.comment)) << r.comment;
    ASSERT_EQ(broker.positions.size(), 1u);
    EXPECT_EQ(r.ticket, broker.positions[0].ticket);
    auto deal = broker.sent_deals().at(0);
    EXPECT_EQ(deal.magic, 123456);
    EXPECT_EQ(deal.deviation, 100);
    // The tag in the report must be the one that was sent, because a fill whose answer is lost is
    // later found by that tag.
    EXPECT_EQ(deal.comment, r.comment);
    EXPECT_EQ(deal.type_time, ORDER_TIME_GTC);
    EXPECT_TRUE(logs.contains("Attempt 1/10: BUY EURUSD @ 1.10000"));
    EXPECT_TRUE(logs.contains("Trade executed: EURUSD BUY 0.1 lots @ 1.1"));
    // An order filled at the first attempt costs no pause; waits belong to the retries and the
    // searches for a fill.
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(Orders, SellUsesTheBidAndAnyOtherDirectionSells) {
    auto r = executor->execute_signal(signal("EURUSD", "sell", 1.11000, 1.09000), 0.1);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(broker.sent_deals().at(0).type, ORDER_TYPE_SELL);
    EXPECT_DOUBLE_EQ(broker.sent_deals().at(0).price, 1.09990);
    // The report repeats the direction as the signal spelled it, in lower case here, while the
    // request carries the order type derived from it.
    EXPECT_EQ(r.order_type, "sell");
}

TEST_F(Orders, IocOnlyBrokerIsDetectedOnceForEverySymbol) {
    broker.fillings = {ORDER_FILLING_IOC};
    broker.add_symbol("GBPUSD", 1.25000, 1.25010);
    std::vector<int> checked;
    // Two checks are allowed for two symbols: the first order tries FOK and then IOC, and the
    // second order must reuse that result. Detection per symbol would make a third call and fail
    // here.
    EXPECT_CALL(*api, order_check(_)).Times(2).WillRepeatedly([&](const TradeRequest& r) {
        checked.push_back(r.type_filling);
        OrderCheckResult c;
        // For a check, unlike a send, the passing return code is 0.
        c.retcode = r.type_filling == ORDER_FILLING_IOC ? 0 : TRADE_RETCODE_INVALID_FILL;
        EXPECT_EQ(r.comment, "FillingTest");
        EXPECT_DOUBLE_EQ(r.volume, 0.01);
        return c;
    });
    ASSERT_TRUE(executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1).success);
    ASSERT_TRUE(executor->execute_signal(signal("GBPUSD", "BUY", 0, 0), 0.1).success);
    // The order matters as well as the count: FOK is tried first and IOC after its refusal.
    EXPECT_EQ(checked, (std::vector<int>{ORDER_FILLING_FOK, ORDER_FILLING_IOC}));
    for (const auto& deal : broker.sent_deals()) EXPECT_EQ(deal.type_filling, ORDER_FILLING_IOC);
    EXPECT_TRUE(logs.contains("Filling mode IOC is supported"));
    EXPECT_EQ(executor->filling_mode(), ORDER_FILLING_IOC);
}

TEST_F(Orders, FokServesWhileNothingCanBeCheckedAndDetectionRunsAgainLater) {
    broker.ticks.clear();
    // Without a tick no test request can be priced. FOK is returned as a stopgap, but
    // filling_mode() stays empty so that the next call detects again instead of keeping a guess.
    EXPECT_EQ(executor->_get_filling_mode("EURUSD"), ORDER_FILLING_FOK);
    EXPECT_TRUE(logs.contains("Cannot get tick/symbol info, defaulting to FOK"));
    EXPECT_EQ(executor->filling_mode(), std::nullopt);

    broker.ticks["EURUSD"] = Tick{0, 1.0999, 1.1, 0, 0, 0, 0};
    // Now the check can run but each mode is refused. This also gives FOK without storing it.
    broker.fillings = {};
    EXPECT_EQ(executor->_get_filling_mode("EURUSD"), ORDER_FILLING_FOK);
    EXPECT_TRUE(logs.contains("No filling mode passed check, defaulting to FOK"));
    EXPECT_EQ(executor->filling_mode(), std::nullopt);

    broker.fillings = {ORDER_FILLING_RETURN};
    EXPECT_EQ(executor->_get_filling_mode("EURUSD"), ORDER_FILLING_RETURN);
    // The mode found by a passing check is stored, so the second call must answer without asking
    // the broker.
    EXPECT_CALL(*api, order_check(_)).Times(0);
    EXPECT_EQ(executor->_get_filling_mode("EURUSD"), ORDER_FILLING_RETURN);
}

// One call of validate_stops_distance with the stops expected back. stops_level is in points, and
// the expected values are already rounded to the symbol's digits.
struct StopsCase {
    const char* name;
    int stops_level;
    const char* direction;
    double price, sl, tp;
    double want_sl, want_tp;
};

class StopsDistance : public Orders, public ::testing::WithParamInterface<StopsCase> {};

TEST_P(StopsDistance, MovesStopsOutToTheMinimumDistance) {
    const auto& c = GetParam();
    eurusd().trade_stops_level = c.stops_level;
    // Three of these spreads make 0.00015, the same minimum as a stops level of 10 gives, so the
    // cases for both rules can share their numbers.
    broker.ticks["EURUSD"] = Tick{0, 1.09995, 1.10000, 0, 0, 0, 0};  // spread 0.00005
    auto [sl, tp] = executor->validate_stops_distance("EURUSD", c.direction, c.price, c.sl, c.tp);
    EXPECT_NEAR(sl, c.want_sl, 1e-9);
    EXPECT_NEAR(tp, c.want_tp, 1e-9);
}

// In BuySlTooClose the stop is 1.10000 - 1.09990 = 0.00010 away, less than 0.00015, so it moves to
// 1.10000 - 0.00015 = 1.09985. A sell mirrors this: its stop loss moves up to 1.10015 and its take
// profit down to 1.09985. A stop that is far enough is rounded but not moved.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopsDistance,
    ::testing::Values(
        // stops level 10 points of 0.00001, times 1.5: a minimum of 0.00015
        StopsCase{"BuySlTooClose", 10, "BUY", 1.10000, 1.09990, 1.12000, 1.09985, 1.12000},
        StopsCase{"BuyTpTooClose", 10, "buy", 1.10000, 1.09000, 1.10010, 1.09000, 1.10015},
        StopsCase{"SellBothTooClose", 10, "SELL", 1.10000, 1.10005, 1.09995, 1.10015, 1.09985},
        StopsCase{"FarEnough", 10, "BUY", 1.10000, 1.09900, 1.10100, 1.09900, 1.10100},
        // no stops level: three spreads, 0.00015
        StopsCase{"ThreeSpreads", 0, "BUY", 1.10000, 1.09995, 1.12000, 1.09985, 1.12000},
        // 0 means no stop and stays 0 on either side
        StopsCase{"BuyNoStops", 10, "BUY", 1.10000, 0.0, 0.0, 0.0, 0.0},
        StopsCase{"SellNoStops", 10, "SELL", 1.10000, 0.0, 0.0, 0.0, 0.0},
        StopsCase{"RoundedToDigits", 0, "BUY", 1.10000, 1.0912345678, 1.1234567, 1.09123, 1.12346}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a symbol record there is neither a minimum distance nor a digits count, so stops one
// point from the price come back untouched.
TEST_F(Orders, StopsUnchangedWithoutSymbolRecord) {
    auto [sl, tp] = executor->validate_stops_distance("NOPE", "BUY", 1.1, 1.09999, 1.10001);
    EXPECT_DOUBLE_EQ(sl, 1.09999);
    EXPECT_DOUBLE_EQ(tp, 1.10001);
}

TEST_F(Orders, AdjustedStopIsLoggedWithTheSymbolsDigits) {
    eurusd().trade_stops_level = 10;
    // The take profit of 0 means none and is left alone, so the stop loss is what gets adjusted:
    // 1.1 - 10 * 0.00001 * 1.5 = 1.09985, written with five digits.
    executor->validate_stops_distance("EURUSD", "BUY", 1.1, 1.0999, 0);
    EXPECT_TRUE(logs.contains("EURUSD: Adjusted SL to 1.09985 (min distance)"));
}

struct VolumeCase {
    double volume, min, max, step, want;
};

class VolumeRounding : public Orders, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeRounding, ClampsAndRoundsToSteps) {
    // The record is built here and passed in directly, so the limits of each case apply without
    // touching the broker's EURUSD.
    SymbolInfo s;
    s.volume_min = GetParam().min;
    s.volume_max = GetParam().max;
    s.volume_step = GetParam().step;
    EXPECT_DOUBLE_EQ(executor->validate_and_adjust_volume(GetParam().volume, s), GetParam().want);
}

// An ordinary case: 0.123 / 0.01 is 12.3 steps, rounded to 12, which gives 0.12. With a step of
// 0.5, 1.25 is 2.5 steps and goes down to 2, while 0.75 is 1.5 steps and goes up to 2, so both end
// at 1.0. A volume that is not a number becomes the minimum.
INSTANTIATE_TEST_SUITE_P(Cases, VolumeRounding,
                         ::testing::Values(VolumeCase{0.123, 0.01, 100, 0.01, 0.12},
                                           VolumeCase{500, 0.01, 100, 0.01, 100},
                                           VolumeCase{0.001, 0.01, 100, 0.01, 0.01},
                                           VolumeCase{1.25, 0.1, 10, 0.5, 1.0},  // 2.5 steps: halves to even
                                           VolumeCase{0.75, 0.1, 10, 0.5, 1.0},
                                           VolumeCase{0.127, 0.01, 100, 0.0, 0.13},  // no step: 2 decimals
                                           VolumeCase{std::nan(""), 0.01, 100, 0.01, 0.01},
                                           // limits that give no volume at all: the default
                                           VolumeCase{0.1, std::nan(""), 100, 0.01, 0.01},
                                           VolumeCase{0.1, 0.01, 100, HUGE_VAL, 0.01},
                                           VolumeCase{0.1, -1.0, -0.5, 0.01, 0.01}));

TEST_F(Orders, LotSizeFromRisk) {
    // 1 % of 10000 over 50 pips of 0.0001 on a 100000 contract: 0.2 lots.
    EXPECT_NEAR(executor->calculate_lot_size("EURUSD", 1.0, 50), 0.2, 1e-12);
    // The full 10000 over one pip worth 10 per lot would be 1000 lots, ten times the symbol's
    // maximum of 100.
    EXPECT_NEAR(executor->calculate_lot_size("EURUSD", 100.0, 1), 100.0, 1e-12);  // clamped to the maximum
    // A stop distance of 0 pips has no risk per lot to divide by. The default of 0.01 lots is
    // returned and the reason logged, and an unknown symbol gets the same default below.
    EXPECT_DOUBLE_EQ(executor->calculate_lot_size("EURUSD", 1.0, 0), 0.01);
    EXPECT_TRUE(logs.contains("Error calculating lot size: division by zero"));
    EXPECT_DOUBLE_EQ(executor->calculate_lot_size("NOPE", 1.0, 50), 0.01);
}

// A symbol record whose volume limits leave no volume between them (or are not numbers) sizes
// nothing: the default lot, with the reason in the log.
TEST_F(Orders, LotSizeFromRiskRefusesLimitsThatLeaveNoVolume) {
    // The three pairs are a minimum above the maximum, a minimum that is not a number and a
    // maximum that is not a number. Each must be refused by itself.
    for (auto [min, max] :
         {std::pair{1.0, 0.5}, std::pair{std::nan(""), 100.0}, std::pair{0.01, std::nan("")}}) {
        SCOPED_TRACE(std::to_string(min) + " .. " + std::to_string(max));
        eurusd().volume_min = min;
        eurusd().volume_max = max;
        // The log keeps the messages of earlier rounds, so the test compares counts; looking for
        // the text alone would pass on the first round's message.
        const int before =
            logs.count("Error calculating lot size: the symbol's volume limits leave no volume");
        EXPECT_DOUBLE_EQ(executor->calculate_lot_size("EURUSD", 1.0, 50), 0.01);
        EXPECT_EQ(logs.count("Error calculating lot size: the symbol's volume limits leave no volume"),
                  before + 1)
            << logs.all();
    }
}

// digits and point are set together so that each case describes a consistent quote; the balance
// and the contract size stay the same throughout.
struct PipCase {
    int digits;
    double point;
    double want;  // lots for the whole balance at risk over 50 pips
};

class LotSizePip : public Orders, public ::testing::WithParamInterface<PipCase> {};

// A pip is ten points for prices quoted with 3 or 5 digits and one point otherwise.
TEST_P(LotSizePip, FollowsTheQuotedDigits) {
    eurusd().digits = GetParam().digits;
    eurusd().point = GetParam().point;
    EXPECT_NEAR(executor->calculate_lot_size("EURUSD", 100.0, 50), GetParam().want, 1e-9);
}

// With 5 digits a pip is 10 * 0.00001 = 0.0001, worth 10 per lot of 100000, so 10000 / (50 * 10) =
// 20 lots. With 4 digits the point itself is 0.0001 and the result is the same. With 3 digits a
// pip is 0.01, worth 1000 per lot, so 10000 / (50 * 1000) = 0.2 lots, and likewise with 2 digits.
INSTANTIATE_TEST_SUITE_P(Cases, LotSizePip,
                         ::testing::Values(PipCase{5, 0.00001, 20.0}, PipCase{4, 0.0001, 20.0},
                                           PipCase{3, 0.001, 0.2}, PipCase{2, 0.01, 0.2}));

TEST_F(Orders, WithoutLotSizeTheStopDistanceSizesTheOrder) {
    // 100 pips from entry to stop: 1 % of 10000 / (100 * 0.0001 * 100000) = 0.1 lots.
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09, 1.12), std::nullopt, 1.0);
    ASSERT_TRUE(r.success);
    // The stop distance is taken between the signal's entry_price of 1.1 and its stop of 1.09, and
    // the result goes through the volume rounding before it is sent.
    EXPECT_DOUBLE_EQ(r.volume, 0.1);
    EXPECT_TRUE(logs.contains("  Lot size (validated): 0.1"));
}

TEST_F(Orders, FiveRequotesThenFillSucceedsOnAttemptSix) {
    // Five entries cover the first five sends; the sixth finds the script empty and is filled.
    for (int i = 0; i < 5; ++i)
        broker.script.push_back({SendScript::Answer, TRADE_RETCODE_REQUOTE, "Requote"});
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(broker.sent_deals().size(), 6u);
    EXPECT_TRUE(logs.contains("Attempt 6/10: BUY EURUSD @ 1.10000"));
    EXPECT_TRUE(logs.contains("Attempt 5: Order failed - Requote (code: 10004)"));
    // A requote is followed by a wait of 200 ms, shorter than the 300 ms after other refusals such
    // as a closed market or missing prices.
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>(5, Millis(200)));
}

TEST_F(Orders, EveryRetryUsesAFreshPrice) {
    broker.script.push_back({SendScript::Answer, TRADE_RETCODE_PRICE_OFF, "No prices"});
    ON_CALL(*api, symbol_info_tick("EURUSD")).WillByDefault([&](const std::string&) {
        // The static keeps its value between calls, so each read of the tick is 0.00010 higher
        // than the one before. Reads outside the attempts raise it too, which is why the test
        // compares the two sent prices and expects no exact value.
        static double ask = 1.10000;
        ask += 0.00010;
        return Tick{0, ask - 0.0001, ask, 0, 0, 0, 0};
    });
    ASSERT_TRUE(executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1).success);
    auto deals = broker.sent_deals();
    ASSERT_EQ(deals.size(), 2u);
    EXPECT_GT(deals[1].price, deals[0].price);
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>{Millis(300)});
}

// A fill answered without its price (0, as some brokers answer market execution, or a broken
// number) is reported at the price the position opened at, or else at the price sent: the engine
// journals and notifies the reported price as the trade's entry.
TEST_F(Orders, FillAnsweredWithoutAPriceReportsThePositionsPrice) {
    for (double answered : {0.0, -1.1, std::nan(""), HUGE_VAL}) {
        // The two rounds separate the fallbacks: with the position listed its opening price is
        // reported, and without it the price that was sent.
        for (bool listed : {true, false}) {
            // A position left from the round before would make the duplicate guard refuse this
            // "api" signal.
            broker.positions.clear();
            EXPECT_CALL(*api, order_send(_))
                .WillOnce([&](const TradeRequest& request) {
                    auto answer = broker.order_send(request);
                    answer->price = answered;
                    // The position opened a little away from the quote sent.
                    if (!broker.positions.empty()) broker.positions.back().price_open = 1.10004;
                    // The position is removed after the send was answered, so the order counts as
                    // filled although no opening price can be read.
                    if (!listed) broker.positions.clear();
                    return answer;
                })
                .RetiresOnSaturation();
            auto r = executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1);
            ASSERT_TRUE(r.success) << r.error;
            EXPECT_DOUBLE_EQ(r.price, listed ? 1.10004 : 1.10000) << answered << " " << listed;
        }
    }
    // Four unusable prices times two listings give eight fills, each logged with a usable price.
    EXPECT_EQ(logs.count("Trade executed: EURUSD BUY 0.1 lots @ 1.1"), 8) << logs.all();
}

TEST_F(Orders, TenFailuresReportTheLastError) {
    for (int i = 0; i < 10; ++i)
        broker.script.push_back({SendScript::Answer, TRADE_RETCODE_MARKET_CLOSED, "Market closed"});
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Order failed after 10 attempts: Market closed (code: 10018)");
    EXPECT_EQ(r.symbol, "EURUSD");
    // Ten waits for ten attempts: the pause also follows the last failure, before the error is
    // returned.
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>(10, Millis(300)));
}

// A missing tick uses up an attempt but sends nothing and does not wait, so ten such attempts
// finish at once.
TEST_F(Orders, MissingTickRetriesWithoutWaiting) {
    broker.ticks.clear();
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1);
    EXPECT_EQ(r.error, "Order failed after 10 attempts: Cannot get tick data for EURUSD");
    EXPECT_TRUE(broker.sent_deals().empty());
    EXPECT_TRUE(clock->sleeps().empty());
}

// bid and ask are what the first two reads of the tick return; later reads give the normal quote.
struct QuoteCase {
    const char* name;
    const char* direction;
    double bid, ask;
};

class QuoteWithoutPrice : public Orders, public ::testing::WithParamInterface<QuoteCase> {};

// A tick whose price for the order's side is no price (none yet after selecting the symbol, or a
// broken record) is no quote: nothing is sent at it, and the signal's stops are not measured from it.
TEST_P(QuoteWithoutPrice, IsNoQuoteAndTheStopsStay) {
    const auto& c = GetParam();
    const bool buy = std::string(c.direction) == "BUY";
    // The stops lie at least 0.01 from the normal quote, on the correct side for the direction.
    // Any change to them could therefore only come from measuring them against the unusable quote.
    const double sl = buy ? 1.09000 : 1.11000;
    const double tp = buy ? 1.12000 : 1.08000;
    int ticks = 0;
    // The count relies on the order of reads: one for the filling check, then one for each
    // attempt. Attempt 1 gets the second unusable tick and attempt 2 the first good one, so
    // exactly one order is sent.
    ON_CALL(*api, symbol_info_tick("EURUSD")).WillByDefault([&](const std::string&) {
        // The filling check's read and the first attempt's are without a price.
        return ++ticks <= 2 ? Tick{0, c.bid, c.ask, 0, 0, 0, 0} : Tick{0, 1.09990, 1.10000, 0, 0, 0, 0};
    });
    auto r = executor->execute_signal(signal("EURUSD", c.direction, sl, tp), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(broker.sent_deals().size(), 1u);
    const auto deal = broker.sent_deals()[0];
    EXPECT_DOUBLE_EQ(deal.price, buy ? 1.10000 : 1.09990);
    EXPECT_DOUBLE_EQ(deal.sl, sl);
    EXPECT_DOUBLE_EQ(deal.tp, tp);
    EXPECT_TRUE(logs.contains("Attempt 1: Cannot get tick data for EURUSD"));
}

// SellWithoutBid has a normal ask and Infinite a normal bid. Both still count as no quote, because
// the price that matters is the one for the order's own side.
INSTANTIATE_TEST_SUITE_P(Cases, QuoteWithoutPrice,
                         ::testing::Values(QuoteCase{"NoQuoteYet", "BUY", 0.0, 0.0},
                                           QuoteCase{"SellWithoutBid", "SELL", 0.0, 1.10000},
                                           QuoteCase{"NotANumber", "BUY", std::nan(""), std::nan("")},
                                           QuoteCase{"Negative", "SELL", -1.1, -1.1},
                                           QuoteCase{"Infinite", "BUY", 1.09990, HUGE_VAL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A count of digits that is no precision (a broken symbol record) leaves the stops as they are:
// rounded to it they would become 0 (no stop) or not a number.
TEST_F(Orders, StopsSurviveADigitsCountThatIsNoPrecision) {
    eurusd().trade_stops_level = 10;
    // Rounding 1.09 to -1 digits, that is to tens, gives 0, which would remove the stop. For 400
    // digits the scale 10^400 is beyond the range of a double, so scaling and dividing back gives
    // no number.
    for (int digits : {-2, -1, 400, 100000}) {
        eurusd().digits = digits;
        auto [sl, tp] = executor->validate_stops_distance("EURUSD", "BUY", 1.10000, 1.09000, 1.12000);
        EXPECT_DOUBLE_EQ(sl, 1.09000) << digits;
        EXPECT_DOUBLE_EQ(tp, 1.12000) << digits;
        // The minimum distance comes from the point, not from the digits, so it still applies:
        // 1.10005 is 0.00005 from the price and moves to 1.10000 + 0.00015 = 1.10015, without
        // rounding.
        std::tie(sl, tp) = executor->validate_stops_distance("EURUSD", "SELL", 1.10000, 1.10005, 1.08000);
        EXPECT_NEAR(sl, 1.10015, 1e-12) << digits;  // still moved out to the minimum distance
        EXPECT_DOUBLE_EQ(tp, 1.08000) << digits;
    }
}

// One attempt makes up to three requests: the order with its adjusted stops, the same order
// without stops when those are refused, and then a change that puts the stops on the new position.
// The report carries the adjusted stops, not those of the signal.
TEST_F(Orders, InvalidStopsFallsBackToAStoplessOrderAndSetsTheStopsAfterwards) {
    eurusd().trade_stops_level = 10;
    broker.script.push_back({SendScript::Answer, TRADE_RETCODE_INVALID_STOPS, "Invalid stops"});
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09990, 1.12000), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_NEAR(r.sl, 1.09985, 1e-9);
    EXPECT_NEAR(r.tp, 1.12000, 1e-9);
    ASSERT_EQ(broker.sent.size(), 3u);
    EXPECT_NEAR(broker.sent[0].sl, 1.09985, 1e-9);
    EXPECT_EQ(broker.sent[1].sl, 0.0);
    EXPECT_EQ(broker.sent[1].tp, 0.0);
    EXPECT_EQ(broker.sent[2].action, TRADE_ACTION_SLTP);
    // The change names the position by the ticket of the fill, so other positions in the symbol
    // are not affected.
    EXPECT_EQ(broker.sent[2].position, *r.ticket);
    ASSERT_EQ(broker.positions.size(), 1u);
    EXPECT_NEAR(broker.positions[0].sl, 1.09985, 1e-9);
    EXPECT_NEAR(broker.positions[0].tp, 1.12000, 1e-9);
    EXPECT_TRUE(logs.contains("Order executed without SL/TP, will set later"));
    EXPECT_TRUE(logs.contains("SL/TP set: SL=1.09985, TP=1.12000"));
    // The single pause lies between the stopless fill and the setting of its stops; the stopless
    // order follows the refusal without a wait.
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>{Millis(500)});
}

TEST_F(Orders, StoplessFallbackSucceedsEvenWhenSettingTheStopsFails) {
    // An invalid price leads to the stopless order just as invalid stops do.
    broker.script.push_back({SendScript::Answer, TRADE_RETCODE_INVALID_PRICE, "Invalid price"});
    // An entry with default values lets the stopless order fill normally, so that the next entry
    // answers the request that sets the stops.
    broker.script.push_back({});
    broker.script.push_back({SendScript::Answer, TRADE_RETCODE_INVALID_STOPS, "Invalid stops"});
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09, 1.12), 0.1);
    // The position is open by now, so the result must be a success even though it has no stops; a
    // failure would hide an open trade from the caller.
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(logs.contains("Failed to set SL/TP: Invalid stops"));
}

// The stops of the stop-less fill go on that position alone: a read of it that fails right after it
// was seen must not put them on another position of the symbol (a grid entry listed last).
TEST_F(Orders, StopsAfterAStoplessFillNeverGoOnAnotherPosition) {
    using ::testing::An;
    // The ticket is kept to tell this position from the new one later. The signal below is a grid
    // entry as well, or the duplicate guard would refuse it.
    const auto grid = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 0.0).ticket;
    // Reversing the list puts the older grid position last, so code that took the last position of
    // the symbol would pick the wrong one.
    ON_CALL(*api, positions_get(An<const std::string&>())).WillByDefault([this](const std::string& s) {
        auto list = broker.positions_get(s);
        if (list) std::reverse(list->begin(), list->end());
        return list;
    });
    // The second read of a position by its ticket fails.
    ON_CALL(*api, positions_get(An<unsigned long long>()))
        .WillByDefault(
            [this, reads = 0](unsigned long long t) mutable -> std::optional<std::vector<PositionInfo>> {
                // An empty optional stands for a read that failed, which differs from an empty
                // list. The executor has to read the same ticket again rather than turn to the
                // symbol's list.
                if (++reads == 2) return std::nullopt;
                return broker.positions_get(t);
            });
    broker.script.push_back({SendScript::Answer, TRADE_RETCODE_INVALID_STOPS, "Invalid stops"});
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09, 1.12, "grid"), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(broker.positions.size(), 2u);
    for (const auto& p : broker.positions) {
        if (p.ticket == grid) {
            EXPECT_EQ(p.sl, 0.0);
            EXPECT_EQ(p.tp, 0.0);
        } else {
            EXPECT_EQ(p.ticket, *r.ticket);
            EXPECT_NEAR(p.sl, 1.09, 1e-9);
            EXPECT_NEAR(p.tp, 1.12, 1e-9);
        }
    }
}

TEST_F(Orders, FailedStoplessFallbackKeepsTheFirstError) {
    // The answers alternate: even entries refuse the order with stops and odd entries refuse its
    // stopless fallback. Ten attempts of two sends use up all twenty.
    for (int i = 0; i < 20; ++i)
        broker.script.push_back({SendScript::Answer,
                                 i % 2 ? TRADE_RETCODE_NO_MONEY : TRADE_RETCODE_INVALID_STOPS,
                                 i % 2 ? "No money" : "Invalid stops"});
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09, 1.12), 0.1);
    // The last answer received was "No money", from the fallback. The report names the refusal of
    // the order with stops, which is what started the fallback.
    EXPECT_EQ(r.error, "Order failed after 10 attempts: Invalid stops (code: 10016)");
    EXPECT_EQ(broker.sent.size(), 20u);
}

TEST_F(Orders, SymbolChecksComeBeforeAnyOrder) {
    EXPECT_EQ(executor->execute_signal(signal("NOPE", "BUY", 0, 0), 0.1).error,
              "Symbol NOPE not available on broker");
    broker.add_symbol("XAUUSD", 2000.0, 2000.3, 2).trade_mode = SYMBOL_TRADE_MODE_CLOSEONLY;
    auto r = executor->execute_signal(signal("XAUUSD", "BUY", 0, 0), 0.1);
    EXPECT_EQ(r.error, "Trading not allowed for XAUUSD (mode: 3)");
    EXPECT_EQ(r.symbol, "XAUUSD");
    ON_CALL(*api, symbol_select("EURUSD", true)).WillByDefault(::testing::Return(false));
    EXPECT_EQ(executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1).error,
              "Failed to select symbol EURUSD");
    EXPECT_TRUE(broker.sent.empty());
    // Selecting EURUSD still fails at this point, yet the error is about the connection, so the
    // connection is checked before the symbol.
    executor->set_connected(false);
    EXPECT_EQ(executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1).error, "Not connected to MT5");
}

TEST_F(Orders, DuplicateGuardBlocksServiceSignalsButNotGridEntries) {
    broker.add_symbol("EURUSDm");
    ASSERT_TRUE(executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1).success);
    auto second = executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1);
    EXPECT_FALSE(second.success);
    EXPECT_EQ(second.error, "Already has 1 open position(s) for EURUSD");
    EXPECT_TRUE(logs.contains("EURUSD: BLOCKED - Already has 1 position(s)"));
    // With the EURUSD position still open, a grid entry and a manual order in the opposite
    // direction both go out, which makes three positions in the end.
    auto grid = executor->execute_signal(signal("EURUSD", "BUY", 0, 0, "grid"), 0.1);
    EXPECT_TRUE(grid.success) << grid.error;
    auto manual = executor->execute_signal(signal("EURUSD", "SELL", 0, 0, "manual"), 0.1);
    EXPECT_TRUE(manual.success);
    EXPECT_EQ(broker.positions.size(), 3u);
}

// The guard that cannot read the symbol's positions cannot rule out a duplicate: it refuses. Grid
// and manual entries do not depend on it and still go out.
TEST_F(Orders, DuplicateGuardRefusesWhenTheSymbolsPositionsCannotBeRead) {
    ASSERT_TRUE(executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1).success);
    // This replaces the lookup by symbol, which the guard uses; the lookup by ticket keeps
    // working. It is set after the first order so that there is a real duplicate to miss.
    ON_CALL(*api, positions_get(::testing::An<const std::string&>()))
        .WillByDefault(::testing::Return(std::nullopt));
    auto second = executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1);
    EXPECT_FALSE(second.success);
    // Nothing was sent, so the outcome is known. unconfirmed is kept for orders that may have
    // reached the broker.
    EXPECT_FALSE(second.unconfirmed);
    EXPECT_EQ(second.error, "Cannot read the open positions of EURUSD: not sent");
    EXPECT_TRUE(logs.contains("EURUSD: BLOCKED - cannot read the open positions"));
    EXPECT_EQ(broker.sent_deals().size(), 1u);
    EXPECT_TRUE(executor->execute_signal(signal("EURUSD", "BUY", 0, 0, "grid"), 0.1).success);
    EXPECT_EQ(broker.positions.size(), 2u);
}

TEST_F(Orders, NumericTextInTheSignalIsRead) {
    eurusd().trade_stops_level = 10;
    // The direction comes under "signal" instead of "direction", and the stops are text. "1.2" is
    // read as a number, while "n/a" becomes 0 and so means no take profit.
    ordered_json s{{"symbol", "EURUSD"}, {"signal", "SELL"}, {"stop_loss", "1.2"}, {"take_profit", "n/a"}};
    auto r = executor->execute_signal(s, 0.1);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.order_type, "SELL");
    EXPECT_DOUBLE_EQ(r.sl, 1.2);
    EXPECT_DOUBLE_EQ(r.tp, 0.0);
}

// A send whose answer is lost may still have opened the position: it must not be sent again.
TEST_F(Orders, LostAnswerWithAnOpenedPositionIsReportedAsTheFill) {
    broker.script.push_back({SendScript::FillWithoutAnswer});
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09, 1.12), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(broker.sent_deals().size(), 1u);
    ASSERT_EQ(broker.positions.size(), 1u);
    EXPECT_EQ(r.ticket, broker.positions[0].ticket);
    // There is no answer to take a price from, so the report uses the opening price of the
    // position that was found.
    EXPECT_DOUBLE_EQ(r.price, broker.positions[0].price_open);
    EXPECT_TRUE(logs.contains("order_send returned no result: (-10005, 'IPC timeout')"));
}

// "Order placed" accepts a market order that fills a moment later (exchange execution): it is looked
// for by its tag like an unanswered one and never sent a second time.
TEST_F(Orders, PlacedOrderIsLookedForAndNotSentAgain) {
    // Makes an order_send action that answers "placed". With fills true the broker opens the
    // position first; with false nothing opens, and the request is recorded by hand because the
    // broker's own order_send, which would do it, is not called.
    auto placed = [this](bool fills) {
        return [this, fills](const TradeRequest& request) -> std::optional<OrderSendResult> {
            std::optional<OrderSendResult> answer = fills ? broker.order_send(request) : OrderSendResult{};
            if (!fills) broker.sent.push_back(request);
            answer->retcode = TRADE_RETCODE_PLACED;
            answer->comment = "Order placed";
            return answer;
        };
    };
    // The last action fills any further send. A placed order that was sent again would thus
    // succeed and show up in the counts of orders and positions below.
    EXPECT_CALL(*api, order_send(_))
        .WillOnce(placed(true))
        .WillOnce(placed(false))
        .WillRepeatedly([this](const TradeRequest& r) { return broker.order_send(r); });

    auto filled = executor->execute_signal(signal("EURUSD", "BUY", 0, 0), 0.1);
    ASSERT_TRUE(filled.success) << filled.error;
    ASSERT_EQ(broker.positions.size(), 1u);
    EXPECT_EQ(filled.ticket, broker.positions[0].ticket);
    EXPECT_EQ(broker.sent_deals().size(), 1u);

    // The position of the first order is still open in the symbol. It carries another tag, so it
    // must not be reported as the fill of this order.
    auto pending = executor->execute_signal(signal("EURUSD", "SELL", 0, 0, "grid"), 0.1);
    EXPECT_FALSE(pending.success);
    EXPECT_TRUE(pending.unconfirmed);
    EXPECT_TRUE(pending.error.starts_with("Order unconfirmed: Order placed (code: 10008)")) << pending.error;
    // Two signals and two orders: neither "placed" answer led to a second send.
    EXPECT_EQ(broker.sent_deals().size(), 2u);
    EXPECT_EQ(broker.positions.size(), 1u);
}

TEST_F(Orders, LostAnswerWithoutAPositionIsUnconfirmedAfterTheWindow) {
    broker.script.push_back({SendScript::NoAnswer});
    // An earlier grid entry of the same size and second is not mistaken for the lost fill.
    broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 0.0).time = to_epoch_seconds(clock->now());
    // Sent as a grid entry because the earlier position would otherwise make the duplicate guard
    // refuse it before anything goes out.
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 0, 0, "grid"), 0.1);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.unconfirmed);
    EXPECT_EQ(broker.sent_deals().size(), 1u);
    EXPECT_EQ(broker.positions.size(), 1u);
    // The search gives up after ten waits of one interval, and no retry pause follows because the
    // order is not tried again.
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>(10, FILL_SEARCH_INTERVAL));
}

// A clock set back while the executor looks for a fill, or for the position to put the stops on,
// does not stretch the search by the hour it went back: it ends after its usual looks.
TEST_F(Orders, ClockSetBackDoesNotStretchTheFillSearches) {
    using ::testing::An;
    bool went_back = false;
    // Called from inside the mocked reads, so the clock jumps in the middle of a search. Waiting
    // for a send keeps a read made before the order from using up the one jump.
    auto set_back_once = [&] {  // once, and only after an order went out
        if (went_back || broker.sent.empty()) return;
        clock->advance(-std::chrono::hours(1));
        went_back = true;
    };
    {
        SCOPED_TRACE("fill of a lost answer");
        broker.script.push_back({SendScript::NoAnswer});
        ON_CALL(*api, positions_get(An<const std::string&>())).WillByDefault([&](const std::string& s) {
            set_back_once();
            return broker.positions_get(s);
        });
        auto r = executor->execute_signal(signal("EURUSD", "BUY", 0, 0, "grid"), 0.1);
        EXPECT_TRUE(r.unconfirmed);
        // Ten waits, as with an undisturbed clock. A deadline compared with the changed time would
        // add an hour of looks.
        EXPECT_EQ(clock->sleeps().size(), 10u);
    }
    clock->clear_sleeps();
    // Allows a second jump. broker.sent still holds the first order, so from here the jump comes
    // at the first read that calls set_back_once.
    went_back = false;
    {
        SCOPED_TRACE("position of a stopless fill");
        // Puts back a plain lookup by symbol, so that this time the clock jumps in the lookup by
        // ticket that precedes the setting of the stops.
        ON_CALL(*api, positions_get(An<const std::string&>())).WillByDefault([this](const std::string& s) {
            return broker.positions_get(s);
        });
        ON_CALL(*api, positions_get(An<unsigned long long>()))
            .WillByDefault([&](unsigned long long) -> std::optional<std::vector<PositionInfo>> {
                set_back_once();
                // Reads by ticket keep failing, so the search for the position runs to its end and
                // the stops are never set. The order is still a success, because its fill was
                // answered.
                return std::nullopt;
            });
        broker.script.push_back({SendScript::Answer, TRADE_RETCODE_INVALID_STOPS, "Invalid stops"});
        auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09, 1.12, "grid"), 0.1);
        EXPECT_TRUE(r.success) << r.error;
        EXPECT_TRUE(logs.contains("stops could not be set on position"));
        EXPECT_EQ(clock->sleeps().size(), 11u);  // the pause after the fill and ten more
    }
}

TEST_F(Orders, LostAnswerOfTheStoplessFallbackIsNotSentAgain) {
    broker.script.push_back({SendScript::Answer, TRADE_RETCODE_INVALID_STOPS, "Invalid stops"});
    broker.script.push_back({SendScript::FillWithoutAnswer});
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09, 1.12), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    // The two orders are the refused one with stops and the stopless one. A lost answer to the
    // second must not start another attempt.
    EXPECT_EQ(broker.sent_deals().size(), 2u);
    ASSERT_EQ(broker.positions.size(), 1u);
    EXPECT_NEAR(broker.positions[0].sl, 1.09, 1e-9);  // the stops are set on the found position
}

TEST_F(Orders, LostAnswerOfTheStoplessFallbackIsLookedForAfterThePause) {
    broker.script.push_back({SendScript::Answer, TRADE_RETCODE_INVALID_STOPS, "Invalid stops"});
    broker.script.push_back({SendScript::FillWithoutAnswer});
    // The terminal lists the new position only a moment after the lost answer.
    const auto sent_at = clock->now();
    ON_CALL(*api, positions_get(::testing::An<const std::string&>()))
        .WillByDefault([&](const std::string& sym) -> std::optional<std::vector<PositionInfo>> {
            std::vector<PositionInfo> out;
            // At the moment of sending, the list can be read but is empty, so the first look finds
            // nothing. The manual clock moves on when the executor waits, and the next look sees
            // the position.
            if (clock->now() == sent_at) return out;
            for (auto& p : broker.positions)
                if (p.symbol == sym) out.push_back(p);
            return out;
        });
    auto r = executor->execute_signal(signal("EURUSD", "BUY", 1.09, 1.12), 0.1);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(broker.sent_deals().size(), 2u);
    EXPECT_EQ(broker.positions.size(), 1u);
    // One wait in all: the look after it finds the fill, and nothing pauses again afterwards.
    EXPECT_EQ(clock->sleeps(), std::vector<Millis>{FILL_SEARCH_INTERVAL});
}

TEST_F(Orders, SymbolInfoMapNamesBothSymbols) {
    // The record now carries a name other than the one asked for, as with a broker that adds a
    // suffix, so the map has to report both.
    broker.find("EURUSD")->name = "EURUSD.a";
    // Ticks are stored by symbol name, so the renamed symbol needs its own entry to have a quote.
    broker.ticks["EURUSD.a"] = broker.ticks["EURUSD"];
    auto info = executor->get_symbol_info("EURUSD");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["symbol"], "EURUSD.a");
    EXPECT_EQ((*info)["original_symbol"], "EURUSD");
    std::vector<std::string> keys;
    for (auto& [k, v] : info->items()) keys.push_back(k);
    // The order of the keys is compared too; ordered_json keeps them as they were inserted, so
    // moving a field in get_symbol_info fails here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"symbol", "original_symbol", "bid", "ask", "spread", "digits",
                                        "point", "volume_min", "volume_max", "volume_step", "trade_mode"}));
    EXPECT_EQ(executor->get_symbol_info("GBPJPY"), std::nullopt);
    EXPECT_TRUE(logs.contains("Could not resolve symbol: GBPJPY"));
}

}  // namespace
}  // namespace mvx::test
