// The session tracker's limit and synchronisation, and the cooldown tracker's lifetime rules.

#include <gtest/gtest.h>

#include <thread>

#include "engine/trackers.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::engine {
namespace {

using namespace std::chrono_literals;

// sync_with_positions is called with vectors of this local type, so an element needs nothing
// beyond a string member named symbol.
struct Pos {
    std::string symbol;
};

// The limit itself is already full: 15 of 15 refuses. A count passed in replaces the tracker's
// own, so 14 leaves one slot even though 15 symbols are tracked here.
TEST(SessionTracker, LimitCountsTrackedSymbolsOrTheGivenCount) {
    SessionTracker tracker(15);
    for (int i = 0; i < 15; ++i) tracker.add_trade("SYM" + std::to_string(i));
    EXPECT_EQ(tracker.can_trade_more(), std::make_pair(false, std::string("Max running trades (15/15)")));
    EXPECT_EQ(tracker.can_trade_more(14), std::make_pair(true, std::string("OK (14/15 running, 1 slots)")));
    EXPECT_EQ(tracker.can_trade_more(20), std::make_pair(false, std::string("Max running trades (20/15)")));
    EXPECT_EQ(SessionTracker(15).can_trade_more(),
              std::make_pair(true, std::string("OK (0/15 running, 15 slots)")));
}

// Letter case is folded on every path (add, look up, remove), but a broker suffix stays part of
// the name. EURUSD.M and EURUSD are therefore two different symbols to this tracker.
TEST(SessionTracker, StoresNamesUpperCasedWithoutNormalising) {
    test::LogCapture logs;
    SessionTracker tracker;
    tracker.add_trade("eurusd.m");
    tracker.add_trade("EURUSD.M");
    EXPECT_EQ(tracker.traded_symbols(), (std::set<std::string>{"EURUSD.M"}));
    EXPECT_TRUE(tracker.is_symbol_traded("EurUsd.M"));
    EXPECT_FALSE(tracker.is_symbol_traded("EURUSD"));
    EXPECT_TRUE(logs.contains("signal_trading_manager - DEBUG - Added EURUSD.M to active trades"));
    EXPECT_TRUE(tracker.remove_trade("eurusd.m"));
    EXPECT_TRUE(logs.contains("Removed EURUSD.M from active trades"));
    // The lower-case removal above already erased the entry, so a second one reports false instead
    // of failing.
    EXPECT_FALSE(tracker.remove_trade("EURUSD.M"));
}

TEST(SessionTracker, SyncReturnsClosedSymbolsAndTracksBrokerNames) {
    test::LogCapture logs;
    SessionTracker tracker;
    tracker.add_trade("EURUSD");
    tracker.add_trade("XAUUSD");
    // Matching ignores case only. The open EURUSD.m does not keep the tracked EURUSD alive: EURUSD
    // is returned as closed, and EURUSD.M becomes tracked in its place.
    std::vector<Pos> open{{"xauusd"}, {"EURUSD.m"}, {"GBPUSD"}};
    EXPECT_EQ(tracker.sync_with_positions(open), (std::set<std::string>{"EURUSD"}));
    EXPECT_TRUE(logs.contains("Synced: EURUSD position closed - will add to cooldown"));
    EXPECT_EQ(tracker.traded_symbols(), (std::set<std::string>{"EURUSD.M", "GBPUSD", "XAUUSD"}));

    // An empty position list is taken at its word: every tracked symbol is returned as closed and
    // the set ends up empty.
    EXPECT_EQ(tracker.sync_with_positions(std::vector<Pos>{}),
              (std::set<std::string>{"EURUSD.M", "GBPUSD", "XAUUSD"}));
    EXPECT_TRUE(tracker.traded_symbols().empty());
}

// The names differ by thread and index, so 4 x 50 adds must leave 200 entries; an insert lost to a
// race would show as a smaller set.
TEST(SessionTracker, ConcurrentUseKeepsEveryTrade) {
    SessionTracker tracker(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                tracker.add_trade("S" + std::to_string(t) + "_" + std::to_string(i));
                (void)tracker.can_trade_more();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(tracker.traded_symbols().size(), 200u);
}

class Cooldown : public ::testing::Test {
protected:
    // The tracker's time moves only when a test advances this clock, so limits can be checked to
    // the second without waiting.
    test::ScopedManualClock clock;
};

TEST_F(Cooldown, EndsExactlyAtItsLengthAndIsRemoved) {
    CooldownTracker tracker(2.0);
    tracker.add_cooldown("EURUSD");
    clock->advance(2h - 1s);
    EXPECT_TRUE(tracker.is_in_cooldown("EURUSD"));
    EXPECT_EQ(tracker.get_remaining_time("eurusd"), std::optional<CooldownTracker::Duration>(1s));
    clock->advance(1s);
    // The end is exclusive: at exactly 2h nothing remains and the cooldown is over. This query is
    // also what drops the entry.
    EXPECT_FALSE(tracker.is_in_cooldown("EURUSD"));
    // The expired entry is gone: moving the clock back does not revive it.
    clock->advance(-1h);
    EXPECT_FALSE(tracker.is_in_cooldown("EURUSD"));
    EXPECT_EQ(tracker.get_remaining_time("EURUSD"), std::nullopt);
}

// The wall clock set back must not stretch a cooldown beyond its length: it runs its full length
// from the time the clock now shows.
TEST_F(Cooldown, ClockSetBackNeverLengthensACooldown) {
    const std::chrono::seconds backs[] = {1s, 1h, 24h * 400};
    for (auto back : backs) {
        CooldownTracker tracker(2.0);
        tracker.add_cooldown("EURUSD");
        clock->advance(30min);
        clock->advance(-back - 30min);
        // This query has an effect of its own. With a step back of 1h, the clock two hours later
        // shows only 1h past the original start, so the end expected below holds only if the start
        // was moved to the set-back time here.
        EXPECT_EQ(tracker.get_remaining_time("EURUSD"), std::optional<CooldownTracker::Duration>(2h))
            << back.count();
        clock->advance(2h - 1s);
        EXPECT_TRUE(tracker.is_in_cooldown("EURUSD")) << back.count();
        clock->advance(1s);
        EXPECT_FALSE(tracker.is_in_cooldown("EURUSD")) << back.count();
    }
}

TEST_F(Cooldown, AddingAgainRestartsTheFullLength) {
    CooldownTracker tracker(2.0);
    tracker.add_cooldown("GBPUSD");
    clock->advance(90min);
    tracker.add_cooldown("GBPUSD");
    // 180 minutes have passed since the first add, which is beyond 2h, but only 90 since the
    // second, which leaves 30.
    clock->advance(90min);
    EXPECT_TRUE(tracker.is_in_cooldown("GBPUSD"));
    EXPECT_EQ(tracker.get_remaining_time("GBPUSD"), std::optional<CooldownTracker::Duration>(30min));
}

TEST_F(Cooldown, FractionalHoursAndTheLogLine) {
    test::LogCapture logs;
    CooldownTracker tracker(0.5);
    tracker.add_cooldown("USDJPY");
    EXPECT_TRUE(logs.contains("Added USDJPY to cooldown for 0.5h"));
    clock->advance(30min);
    EXPECT_FALSE(tracker.is_in_cooldown("USDJPY"));
    // The default length is two hours, and the log keeps one decimal even for a whole number.
    CooldownTracker two;
    two.add_cooldown("EURUSD");
    EXPECT_TRUE(logs.contains("Added EURUSD to cooldown for 2.0h"));
}

TEST_F(Cooldown, BrokerVariantsShareTheStandardNamesCooldown) {
    test::LogCapture logs;
    // The given function turns each name into the key, so adding GOLDm also blocks XAUUSD and
    // XAUUSD.m. XBRUSD and UKOIL likewise meet under one key.
    CooldownTracker tracker(2.0, &terminal::normalize_symbol);
    tracker.add_cooldown("GOLDm");
    EXPECT_TRUE(logs.contains("Added GOLDm (XAUUSD) to cooldown for 2.0h"));
    EXPECT_TRUE(tracker.is_in_cooldown("XAUUSD"));
    EXPECT_TRUE(tracker.is_in_cooldown("XAUUSD.m"));
    EXPECT_FALSE(tracker.is_in_cooldown("XAGUSD"));
    tracker.add_cooldown("XBRUSD");
    EXPECT_TRUE(tracker.is_in_cooldown("UKOIL"));
}

}  // namespace
}  // namespace mvx::engine
