// Orders whose answer never comes, on the simulated terminal behind a faulty link: the fill is
// found by the order's tag however late it shows, an order is never sent twice, and what cannot be
// established is reported as unconfirmed.

#include <functional>

#include "simulator/terminal/faulty_terminal.h"
#include "simulator/terminal/simulated_terminal.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::test {
namespace {

using namespace mvx::terminal;
using nlohmann::ordered_json;

class LostAnswers : public ::testing::Test {
protected:
    LostAnswers() {
        sim::SimulatedTerminal::Options o;
        o.profile = "kestrel";
        sim = std::make_shared<sim::SimulatedTerminal>(o);
        link = std::make_shared<sim::FaultyTerminal>(sim);
        executor = std::make_unique<MT5Executor>(link, TerminalLocator{});
        auto r = executor->connect(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
        EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    }

    // A buy of EURUSD with stops well away from the price.
    TradeResult buy(const std::string& source = "api") {
        const double ask = sim->symbol_info_tick("EURUSDm")->ask;
        sl = ask - 0.0050;
        tp = ask + 0.0050;
        return executor->execute_signal(ordered_json{{"symbol", "EURUSD"},
                                                     {"direction", "BUY"},
                                                     {"stop_loss", sl},
                                                     {"take_profit", tp},
                                                     {"source", source}},
                                        0.1);
    }
    std::vector<PositionInfo> positions() {
        return sim->positions_get().value_or(std::vector<PositionInfo>{});
    }

    ScopedManualClock clock;
    LogCapture logs;
    std::shared_ptr<sim::SimulatedTerminal> sim;
    std::shared_ptr<sim::FaultyTerminal> link;
    std::unique_ptr<MT5Executor> executor;
    double sl = 0.0;
    double tp = 0.0;
};

struct FoundCase {
    const char* name;
    std::function<void(sim::FaultyTerminal&)> faults;
};

class FillFound : public LostAnswers, public ::testing::WithParamInterface<FoundCase> {};

// Every way a fill can hide for a while: one position, reported once as the fill, with its stops.
TEST_P(FillFound, ExactlyOnePositionReportedWithItsStops) {
    GetParam().faults(*link);
    TradeResult r = buy();
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_FALSE(r.unconfirmed);
    auto open = positions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(link->executed_deals().size(), 1u);
    EXPECT_EQ(*r.ticket, open[0].ticket);
    EXPECT_EQ(r.comment, open[0].comment);
    EXPECT_TRUE(is_order_tag(open[0].comment)) << open[0].comment;
    EXPECT_NEAR(open[0].sl, r.sl, 1e-9);
    EXPECT_NEAR(open[0].tp, r.tp, 1e-9);
    EXPECT_NE(open[0].sl, 0.0);
    EXPECT_NE(open[0].tp, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FillFound,
    ::testing::Values(FoundCase{"ShowsAfter600ms",
                                [](sim::FaultyTerminal& t) {
                                    t.lose_next_answers(1);
                                    t.delay_fills(Millis(600));
                                }},
                      FoundCase{"ShowsAfter2s",
                                [](sim::FaultyTerminal& t) {
                                    t.lose_next_answers(1);
                                    t.delay_fills(Millis(2000));
                                }},
                      FoundCase{"FirstReadsAfterTheLossFail",
                                [](sim::FaultyTerminal& t) { t.lose_next_answers(1, 3); }},
                      FoundCase{"RequoteThenLostAnswer",
                                [](sim::FaultyTerminal& t) {
                                    t.answer_next(TRADE_RETCODE_REQUOTE, "Requote");
                                    t.lose_next_answers(1);
                                    t.delay_fills(Millis(600));
                                }},
                      FoundCase{"StoplessRetryLosesItsAnswer",
                                [](sim::FaultyTerminal& t) {
                                    t.answer_next(TRADE_RETCODE_INVALID_STOPS, "Invalid stops");
                                    t.lose_next_answers(1);
                                    t.delay_fills(Millis(600));
                                }},
                      FoundCase{"StoplessRetryFillShowsLate",
                                [](sim::FaultyTerminal& t) {
                                    t.answer_next(TRADE_RETCODE_INVALID_STOPS, "Invalid stops");
                                    t.delay_fills(Millis(2000));
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LostAnswers, FillLaterThanTheWindowIsUnconfirmedAndNeverSentAgain) {
    link->lose_next_answers(1);
    link->delay_fills(Millis(8000));
    TradeResult r = buy();
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.unconfirmed);
    EXPECT_TRUE(is_order_tag(r.comment));
    EXPECT_NE(r.error.find("Order unconfirmed"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(r.comment), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("IPC recv failed"), std::string::npos) << r.error;
    EXPECT_EQ(link->figures().sends, 1u);
    // The position the lost send opened shows later, under the tag the report named.
    clock->advance(Millis(5000));
    auto open = link->positions_get().value();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].comment, r.comment);
}

TEST_F(LostAnswers, UnreadablePositionsAfterTheLossAreUnconfirmed) {
    link->lose_next_answers(1, 1000);
    TradeResult r = buy();
    EXPECT_TRUE(r.unconfirmed);
    EXPECT_NE(r.error.find("could not be read"), std::string::npos) << r.error;
    EXPECT_EQ(link->figures().sends, 1u);
    EXPECT_EQ(positions().size(), 1u);
}

// A send lost before it reached the broker looks the same from here: no second order either.
TEST_F(LostAnswers, DroppedSendIsNotTakenForAnOlderPositionOfTheSameSize) {
    ASSERT_TRUE(buy("grid").success);  // same symbol, volume, direction and second
    link->drop_next_sends(1);
    TradeResult r = buy("grid");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.unconfirmed);
    EXPECT_EQ(positions().size(), 1u);
    EXPECT_EQ(link->figures().sends, 2u);
    EXPECT_NE(r.error.find("appeared within 5 s"), std::string::npos) << r.error;
}

TEST_F(LostAnswers, EverySendCarriesItsOwnTag) {
    link->answer_next(TRADE_RETCODE_REQUOTE, "Requote");
    ASSERT_TRUE(buy().success);
    link->lose_next_answers(0);
    auto sent = link->executed_deals();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(is_order_tag(sent[0].comment));
    ASSERT_TRUE(buy("grid").success);
    EXPECT_NE(link->executed_deals().at(1).comment, sent[0].comment);
}

struct CloseCase {
    const char* name;
    std::function<void(sim::FaultyTerminal&)> faults;
    bool closed;    // what the broker did
    bool reported;  // what the close reports
};

class CloseWithoutAnswer : public LostAnswers, public ::testing::WithParamInterface<CloseCase> {};

// A close whose answer is lost is reported as what the broker did when the position list can tell,
// and as a failure when it cannot; it is never sent a second time.
TEST_P(CloseWithoutAnswer, ReportsWhatTheBrokerDid) {
    TradeResult opened = buy();
    ASSERT_TRUE(opened.success) << opened.error;
    const std::size_t sends = link->figures().sends;
    GetParam().faults(*link);
    TradeResult r = executor->close_position(*opened.ticket);
    EXPECT_EQ(link->figures().sends, sends + 1);
    EXPECT_EQ(positions().empty(), GetParam().closed);
    EXPECT_EQ(r.success, GetParam().reported) << r.error;
    if (r.success) {
        EXPECT_EQ(r.ticket, opened.ticket);
        EXPECT_EQ(r.symbol, "EURUSDm");
        EXPECT_GT(r.price, 0.0);
    } else {
        EXPECT_EQ(r.error.rfind("Close failed: (", 0), 0u) << r.error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CloseWithoutAnswer,
    ::testing::Values(
        CloseCase{"ClosedAnswerLost", [](sim::FaultyTerminal& t) { t.lose_next_answers(1); }, true, true},
        // Closed, but nothing shows it: not reported as done.
        CloseCase{"ClosedAnswerLostThenTheReadFails",
                  [](sim::FaultyTerminal& t) { t.lose_next_answers(1, 1); }, true, false},
        CloseCase{"LostBeforeTheBroker", [](sim::FaultyTerminal& t) { t.drop_next_sends(1); }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrderTags, TagsAreRecognisedAsTheProgramsOwn) {
    EXPECT_TRUE(is_order_tag("Marovintex #0a1b2c"));
    for (const char* not_tag :
         {"Marovintex", "Marovintex #0A1B2C", "Marovintex #0a1b2", "x Marovintex #0a1b2c"})
        EXPECT_FALSE(is_order_tag(not_tag)) << not_tag;
    EXPECT_TRUE(is_own_comment("Marovintex #0a1b2c"));
    EXPECT_LE(std::string("Marovintex #0a1b2c").size(), 31u);  // the terminal keeps 31 characters
}

}  // namespace
}  // namespace mvx::test
