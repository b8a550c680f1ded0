// Recognising a symbol's open positions across broker names, and the price band of extra entries.

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace mvx::engine_test {
namespace {

// Tests how the engine decides that an open position belongs to the instrument a signal names. The
// table feeds same_instrument name triples directly, with no broker involved. The fixture tests
// then open positions at the scripted broker and ask the engine whether the instrument is open,
// how many positions it has and what it costs. The broker's symbols and positions must be set
// before the engine is asked, since the answers come from what the terminal reports at that
// moment.
struct MatchCase {
    const char* position;
    const char* signal;
    const char* resolved;
    bool same;
};

class SameInstrument : public ::testing::TestWithParam<MatchCase> {};

// The argument order matters: the position's own name, the signal's name, then the name the broker
// resolved the signal to. GOLD against XAUUSD matches when the third is GOLD and fails when it is
// XAUUSD.
TEST_P(SameInstrument, AcrossBrokerNames) {
    const auto& c = GetParam();
    EXPECT_EQ(engine::SignalTradingManager::same_instrument(c.position, c.signal, c.resolved), c.same)
        << c.position << " vs " << c.signal << " (resolved " << c.resolved << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameInstrument,
    ::testing::Values(
        MatchCase{"EURUSD.m", "EURUSD", "EURUSD", true}, MatchCase{"eurusd", "EURUSD", "EURUSD", true},
        MatchCase{"US500_x100", "US500", "US500", true}, MatchCase{"US500_x10", "US500", "US500", true},
        MatchCase{"US500.a", "US500", "US500", true}, MatchCase{"US500.r", "US500", "US500", true},
        MatchCase{"US500.e", "US500", "US500", true}, MatchCase{"US500.i", "US500", "US500", true},
        MatchCase{"US500.s", "US500", "US500", true}, MatchCase{"US500.p", "US500", "US500", true},
        MatchCase{"US500m", "US500", "US500", true}, MatchCase{"US500.", "US500", "US500", true},
        MatchCase{"US500-STD", "US500", "US500", true}, MatchCase{"US500-pro", "US500", "US500", true},
        MatchCase{"US500-ECN", "US500", "US500", true},
        // USTECH and USTEC are one instrument.
        MatchCase{"USTEC", "USTECH", "USTECH", true}, MatchCase{"USTECH", "USTEC", "USTEC", true},
        // Containment both ways.
        MatchCase{"EURUSD", "EURUSDX", "EURUSDX", true},
        MatchCase{"XAUUSD.pro.raw", "XAUUSD", "XAUUSD", true},
        // The empty name occurs in every name.
        MatchCase{"GBPJPY", "", "", true},
        // Through the broker's resolved name only.
        MatchCase{"GOLD", "XAUUSD", "GOLD", true}, MatchCase{"GOLD", "XAUUSD", "XAUUSD", false},
        MatchCase{"USTEC", "NAS100", "USTEC", true},
        // Different instruments.
        MatchCase{"GBPUSD", "EURUSD", "EURUSD", false}, MatchCase{"XAGUSD", "XAUUSD", "XAUUSD", false},
        MatchCase{"US30", "US500", "US500", false}));

class PositionMatching : public EngineFixture {};

// The position is listed under the suffixed name while both queries use the plain one, so the
// presence check and the count must share the same matching. GBPUSD shows that one open position
// does not block other instruments.
TEST_F(PositionMatching, BrokerSuffixCountsAsAnOpenPositionOfTheSignal) {
    broker->add_symbol("EURUSD.m", 1.10000, 1.10010, 10);
    broker->open_position("EURUSD.m", terminal::POSITION_TYPE_BUY, 1.09);
    EXPECT_TRUE(engine->check_existing_position("EURUSD"));
    EXPECT_TRUE(logged("[DEBUG] Found existing position: EURUSD.m matches signal EURUSD", "DEBUG"))
        << all_lines();
    EXPECT_EQ(engine->count_symbol_positions("EURUSD"), 1);
    EXPECT_FALSE(engine->check_existing_position("GBPUSD"));
    EXPECT_EQ(engine->count_symbol_positions("GBPUSD"), 0);
}

// The first position stays open when the second is added, so the answer turns true through the
// second alone: 0.00100 on 1.10000 is about 0.09 %, under the 0.1 % band. The count ignores prices
// and sees both.
TEST_F(PositionMatching, EntryPriceCountsOnlyPositionsWithinATenthOfAPercent) {
    broker->open_position("EURUSD", terminal::POSITION_TYPE_BUY, 1.10120);  // 0.109 % away
    EXPECT_FALSE(engine->check_existing_position("EURUSD", 1.10000));
    broker->open_position("EURUSD", terminal::POSITION_TYPE_BUY, 1.10100);  // 0.09 % away
    EXPECT_TRUE(engine->check_existing_position("EURUSD", 1.10000));
    EXPECT_EQ(engine->count_symbol_positions("EURUSD"), 2);
}

// A price of 0.0 counts as a given price, unlike leaving the argument out. The relative distance
// to it is undefined, so the check throws instead of reporting the level as free; callers must be
// ready for that.
TEST_F(PositionMatching, EntryPriceOfZeroCannotBeCompared) {
    broker->open_position("EURUSD", terminal::POSITION_TYPE_BUY, 1.1);
    EXPECT_THROW(engine->check_existing_position("EURUSD", 0.0), std::exception);
    // Without an open position of the instrument there is nothing to compare.
    EXPECT_FALSE(engine->check_existing_position("GBPUSD", 0.0));
}

// The position still exists at the broker, but a disconnected executor hides it. The spread check
// passes with 0 of 0 here, whereas a connected terminal that cannot read the symbol makes it
// refuse.
TEST_F(PositionMatching, NothingCountsWithoutATerminal) {
    broker->open_position("EURUSD", terminal::POSITION_TYPE_BUY, 1.1);
    executor.set_connected(false);
    EXPECT_FALSE(engine->check_existing_position("EURUSD"));
    EXPECT_EQ(engine->count_symbol_positions("EURUSD"), 0);
    EXPECT_EQ(engine->get_current_price("EURUSD"), std::nullopt);
    auto spread = engine->check_spread("EURUSD");
    EXPECT_TRUE(spread.acceptable);
    EXPECT_EQ(spread.current, 0);
    EXPECT_EQ(spread.maximum, 0);
}

TEST_F(PositionMatching, CurrentPriceIsTheAskOfTheBrokerName) {
    broker->add_symbol("GOLD", 2650.10, 2650.45, 35, 2, 0.01);
    EXPECT_EQ(engine->get_current_price("EURUSD"), std::optional<double>(1.10010));
    EXPECT_EQ(engine->get_current_price("XAUUSD"), std::optional<double>(2650.45));
    EXPECT_TRUE(logged("XAUUSD -> GOLD (broker symbol)", "DEBUG")) << all_lines();
    EXPECT_EQ(engine->get_current_price("NOSUCHTHING"), std::nullopt);
}

}  // namespace
}  // namespace mvx::engine_test
