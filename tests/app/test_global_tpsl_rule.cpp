/*
 * Drives GlobalTPSLRule with a hand-moved clock and a scripted close command, and checks when the
 * rule closes all positions and when it reports. Each test feeds levels and a profit to
 * check_global_tpsl; the rule calls back into the fixture, which stamps each close attempt in
 * closes and keeps each report in notices. Since time passes only where a test advances the clock,
 * the ten-second retry interval is checked to the second without waiting. Setting close_succeeds
 * or on_close makes the command fail, throw or call the rule again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "app/screens/global_tpsl_rule.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;
using namespace std::chrono_literals;
using Level = GlobalTPSLRule::Level;

namespace {

// A rule whose close command answers from `close_succeeds` and records when it ran.
class RuleTest : public ::testing::Test {
protected:
    struct Notice {
        Level level;
        double pnl;
        bool close_succeeded;
    };

    GlobalTPSLRule rule{[this] {
                            // Stamped before on_close runs, so an attempt counts at its starting
                            // time even when the hook moves the clock or throws.
                            closes.push_back(clock->now());
                            if (on_close) on_close();
                            return CloseAllOutcome{close_succeeds, close_succeeds
                                                                       ? "Closed 2 positions (0 failed)"
                                                                       : "Market closed"};
                        },
                        [this](Level level, double pnl, const CloseAllOutcome& outcome) {
                            notices.push_back({level, pnl, outcome.success});
                        }};

    // One evaluation per second for `seconds` seconds at a fixed profit.
    void run(const TpSlLevels& levels, double pnl, int seconds) {
        // Evaluates first and advances afterwards: 35 seconds give evaluations at 0 to 34 s and
        // leave the clock at 35 s.
        for (int i = 0; i < seconds; ++i) {
            rule.check_global_tpsl(levels, pnl);
            clock->advance(1s);
        }
    }
    int count_logs(const std::string& text) const {
        int n = 0;
        for (const auto& r : logs.records())
            if (r.message.find(text) != std::string::npos) ++n;
        return n;
    }

    test::ScopedManualClock clock;
    test::LogCapture logs;
    bool close_succeeds = true;
    std::function<void()> on_close;
    std::vector<SystemTime> closes;
    std::vector<Notice> notices;
};

// The levels read as TP enabled, TP value, SL enabled, SL value. With one evaluation per case,
// expected_closes is 0 or 1 and also the number of notices.
struct FireCase {
    const char* name;
    TpSlLevels levels;
    double pnl;
    int expected_closes;
};

class RuleFires : public RuleTest, public ::testing::WithParamInterface<FireCase> {};

TEST_P(RuleFires, OnlyAnEnabledNonZeroLevelReachedFires) {
    const FireCase& c = GetParam();
    rule.check_global_tpsl(c.levels, c.pnl);
    EXPECT_EQ(static_cast<int>(closes.size()), c.expected_closes);
    EXPECT_EQ(static_cast<int>(notices.size()), c.expected_closes);
}

// Reaching a level includes equality: 100.00 fires at 100, 99.99 does not. Zero means no level, so
// a profit of 5 against an enabled TP of 0 stays quiet although 5 >= 0.
INSTANTIATE_TEST_SUITE_P(Cases, RuleFires,
                         ::testing::Values(FireCase{"TpAtEquality", {true, 100, false, 0}, 100.00, 1},
                                           FireCase{"TpAbove", {true, 100, false, 0}, 250, 1},
                                           FireCase{"TpJustBelow", {true, 100, false, 0}, 99.99, 0},
                                           FireCase{"TpDisabled", {false, 100, false, 0}, 250, 0},
                                           FireCase{"TpZeroEnabled", {true, 0, false, 0}, 5, 0},
                                           FireCase{"TpZeroEnabledAtZero", {true, 0, false, 0}, 0, 0},
                                           FireCase{"SlAtEquality", {false, 0, true, -50}, -50.00, 1},
                                           FireCase{"SlBelow", {false, 0, true, -50}, -80, 1},
                                           FireCase{"SlJustAbove", {false, 0, true, -50}, -49.99, 0},
                                           FireCase{"SlDisabled", {false, 0, false, -50}, -80, 0},
                                           FireCase{"SlZeroEnabled", {false, 0, true, 0}, -5, 0},
                                           FireCase{"NoPositionsBothOn", {true, 100, true, -50}, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuleTest, FirstCrossingLogsClosesThenNotices) {
    rule.check_global_tpsl({true, 100, false, 0}, 120.5);
    ASSERT_EQ(closes.size(), 1u);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].level, Level::TP);
    EXPECT_EQ(notices[0].pnl, 120.5);
    EXPECT_TRUE(notices[0].close_succeeded);
    EXPECT_TRUE(logs.contains("Global TP hit! P&L: $120.50 >= TP: $100.00"));

    // The clock has not moved since the TP close, so this also shows that the two levels do not
    // share a retry interval.
    rule.check_global_tpsl({false, 0, true, -50}, -61.25);
    EXPECT_TRUE(logs.contains("Global SL hit! P&L: $-61.25 <= SL: $-50.00"));
    EXPECT_EQ(notices.back().level, Level::SL);
}

TEST_F(RuleTest, FailingCloseIsRetriedEveryTenSecondsWithOneNoticePerCrossing) {
    close_succeeds = false;
    const TpSlLevels sl{false, 0, true, -50};
    const SystemTime start = clock->now();
    run(sl, -75, 35);  // the market is closed: the level stays reached for 35 s
    ASSERT_EQ(closes.size(), 4u);
    for (std::size_t i = 0; i < closes.size(); ++i)
        EXPECT_EQ(closes[i] - start, std::chrono::seconds(10 * static_cast<long long>(i)));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(notices[0].close_succeeded);
    EXPECT_EQ(count_logs("Global SL hit!"), 1);
    // Four attempts, at 0, 10, 20 and 30 s: the first is logged as a hit, the other three as still
    // reached.
    EXPECT_EQ(count_logs("still reached"), 3);
    EXPECT_EQ(count_logs("Global SL close failed: Market closed"), 4);
    EXPECT_TRUE(rule.holding(Level::SL));

    // The loss recovers above the level: quiet. Reached again: a new crossing, closed at once.
    run(sl, -20, 3);
    EXPECT_FALSE(rule.holding(Level::SL));
    EXPECT_EQ(closes.size(), 4u);
    // 38 s after the start and only 8 s after the last attempt: the new crossing does not wait out
    // the ten seconds. It also fires at exactly -50.
    run(sl, -50, 1);
    EXPECT_EQ(closes.size(), 5u);
    EXPECT_EQ(notices.size(), 2u);
}

TEST_F(RuleTest, AClockSetBackDoesNotHoldBackTheRetry) {
    // The stop-loss close failed; then the system clock is corrected an hour back. The close is
    // retried at once and every ten seconds from there, not only once the clock has caught up with
    // the failed attempt.
    close_succeeds = false;
    const TpSlLevels sl{false, 0, true, -50};
    run(sl, -75, 5);
    ASSERT_EQ(closes.size(), 1u);
    // Time since the failed attempt becomes 5 - 3600 = -3595 s, so a plain test for ten elapsed
    // seconds would hold the close back for about an hour.
    clock->advance(-1h);
    const SystemTime back = clock->now();
    run(sl, -75, 25);
    ASSERT_EQ(closes.size(), 4u);
    EXPECT_EQ(closes[1], back);
    EXPECT_EQ(closes[2] - back, 10s);
    EXPECT_EQ(closes[3] - back, 20s);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(RuleTest, DisablingTheLevelClearsTheCrossing) {
    close_succeeds = false;
    run({true, 100, false, 0}, 150, 3);
    // One evaluation with the level off ends the crossing. The next run comes 4 s after the first
    // close, within the retry interval, yet closes and reports again.
    run({false, 100, false, 0}, 150, 1);
    run({true, 100, false, 0}, 150, 1);
    EXPECT_EQ(closes.size(), 2u);
    EXPECT_EQ(notices.size(), 2u);
}

TEST_F(RuleTest, SuccessfulCloseWhoseProfitDoesNotClearIsNotRepeatedEverySecond) {
    // A stale reading after the close still shows the level reached.
    run({true, 100, false, 0}, 150, 12);
    EXPECT_EQ(closes.size(), 2u);  // at 0 s and 10 s
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(RuleTest, EvaluationDuringARunningCloseDoesNothing) {
    const TpSlLevels tp{true, 100, false, 0};
    on_close = [&] {
        // 11 s is past the retry interval, so elapsed time does not stop the nested call; the rule
        // has to know that a close is running, or the two would call each other without end.
        clock->advance(11s);
        rule.check_global_tpsl(tp, 150);  // a tick delivered while the close lets events run
    };
    rule.check_global_tpsl(tp, 150);
    EXPECT_EQ(closes.size(), 1u);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(RuleTest, ThrowingOrMissingCloseCommandCountsAsFailure) {
    // The exception must stay inside check_global_tpsl; its text takes the place of the outcome's
    // message in the log.
    on_close = [] { throw std::runtime_error("terminal gone"); };
    rule.check_global_tpsl({true, 100, false, 0}, 150);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(notices[0].close_succeeded);
    EXPECT_TRUE(logs.contains("Global TP close failed: terminal gone"));

    // Starts as true so that a report that never arrives fails the test too.
    bool noticed_success = true;
    GlobalTPSLRule without(nullptr,
                           [&](Level, double, const CloseAllOutcome& o) { noticed_success = o.success; });
    without.check_global_tpsl({true, 100, false, 0}, 150);
    EXPECT_FALSE(noticed_success);
}

}  // namespace
