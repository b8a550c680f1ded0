/*
 * Tests the global trailing stop's decision step and the reading of its amounts from stored
 * settings, with no terminal or shell involved. The decision tests replay a table of polls through
 * decide_trailing and hand each decision's next state to the following poll, so the peak lives
 * only in that chain. The settings tests store raw amounts in memory and compare what
 * TrailingSettings::read returns. The last test joins the two: it reads a bad stored distance and
 * then trails a rising total with the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "shell/global_trailing_stop.h"
#include "shell/setting_keys.h"
#include "support/memory_settings.h"

using namespace mvx::shell;

namespace {

// One poll: the total profit, the number of open positions, and what the trail is to do.
struct Poll {
    double total;
    size_t open;
    const char* expect;  // "-", "activate", "peak", "close", "peak+close", "reset"
    // Compared only on polls that close; false there means the fall from the peak was the reason
    // shown.
    bool by_min_lock = false;
};

struct TrailCase {
    const char* name;
    TrailingSettings settings;
    std::vector<Poll> polls;
};

// Reset and activation hide the other flags, and the combined case is tested before the single
// ones, otherwise "peak+close" would come out as "peak".
std::string what(const TrailingDecision& d) {
    if (d.reset) return "reset";
    if (d.activated) return "activate";
    if (d.new_peak && d.close_all) return "peak+close";
    if (d.new_peak) return "peak";
    if (d.close_all) return "close";
    return "-";
}

class TrailingDecisions : public ::testing::TestWithParam<TrailCase> {};

TEST_P(TrailingDecisions, FollowThePeakAndCloseOnTheFallOrTheLock) {
    const TrailCase& c = GetParam();
    TrailingState state;
    for (size_t i = 0; i < c.polls.size(); ++i) {
        const Poll& p = c.polls[i];
        TrailingDecision d = decide_trailing(state, c.settings, p.total, p.open);
        // what() returns a std::string, so this compares text with the literal, not pointers.
        EXPECT_EQ(what(d), p.expect) << c.name << ", poll " << i << " total " << p.total;
        if (d.close_all) {
            EXPECT_EQ(d.by_min_lock, p.by_min_lock) << c.name << ", poll " << i;
        }
        if (d.close_all || d.reset) {
            EXPECT_EQ(d.next, TrailingState{}) << "closing or reset leaves it inactive";
        }
        // Without this handover each poll would start inactive and no peak could be remembered.
        state = d.next;
    }
}

// After the flag come trigger, distance and minimum lock.
const TrailingSettings kDefault{true, 10.0, 3.0, 5.0};
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Limits count when met exactly: 10.0 activates, and 9.0 closes because 12.0 - 9.0 = 3.0.
// Activation itself never closes here, so 4.5 under a lock of 5.0 waits for the next poll. After
// the reset, 7.0 would be 4.0 below the old peak of 11.0 and close if that peak had survived.
// After the second NaN, 6.9 still closes, 3.1 below the kept peak of 10.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrailingDecisions,
    ::testing::Values(TrailCase{"drawdown from the peak",
                                kDefault,
                                {{9.8, 2, "-"}, {10.4, 2, "activate"}, {12.0, 2, "peak"}, {9.0, 2, "close"}}},
                      TrailCase{"both reasons: the lock is shown",
                                kDefault,
                                {{10.0, 1, "activate"}, {4.9, 1, "close", true}}},
                      TrailCase{"lock above the trigger closes at the next poll",
                                {true, 4.0, 3.0, 5.0},
                                {{4.5, 1, "activate"}, {4.8, 1, "peak+close", true}}},
                      TrailCase{"lock above the trigger, total rose past the lock",
                                {true, 4.0, 3.0, 5.0},
                                {{4.5, 1, "activate"}, {5.5, 1, "peak"}}},
                      TrailCase{"positions gone: reset, and the old peak is forgotten",
                                kDefault,
                                {{11.0, 1, "activate"}, {0.0, 0, "reset"}, {0.0, 0, "-"}, {7.0, 1, "-"}}},
                      TrailCase{"not a number changes nothing",
                                kDefault,
                                {{kNaN, 1, "-"}, {10.0, 1, "activate"}, {kNaN, 1, "-"}, {6.9, 1, "close"}}}));

// Amounts stored outside what the settings page offers (a hand-edited settings file) act as the
// page shows them, at the nearest end of its range: a distance of 0 or below would close everything
// at the poll after activation even while the total rises, and a trigger of 0 or below would start
// the trail on a losing total and "lock in" the loss.
struct StoredAmounts {
    const char* name;
    double trigger, distance, min_lock;
    // Only its three amounts are compared, not the leading flag.
    TrailingSettings read_as;
};

class StoredTrailingAmounts : public ::testing::TestWithParam<StoredAmounts> {};

TEST_P(StoredTrailingAmounts, OutsideThePagesRangeReadAsThePageShowsThem) {
    const StoredAmounts& c = GetParam();
    mvx::MemorySettings stored;
    stored.set(settings::GLOBAL_TRAILING_TRIGGER, c.trigger);
    stored.set(settings::GLOBAL_TRAILING_DISTANCE, c.distance);
    stored.set(settings::GLOBAL_TRAILING_MIN_LOCK, c.min_lock);
    const TrailingSettings s = TrailingSettings::read(stored);
    EXPECT_DOUBLE_EQ(s.trigger, c.read_as.trigger) << c.name;
    EXPECT_DOUBLE_EQ(s.distance, c.read_as.distance) << c.name;
    EXPECT_DOUBLE_EQ(s.min_lock, c.read_as.min_lock) << c.name;
}

const double kInf = std::numeric_limits<double>::infinity();

// The expected ends are 1 to 1000 for the trigger, 0.5 to 100 for the distance and 0 to 500 for
// the lock. Infinities go to the end on their side, so a distance of -infinity reads as 0.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredTrailingAmounts,
    ::testing::Values(StoredAmounts{"within the range", 12.0, 2.5, 4.0, {true, 12.0, 2.5, 4.0}},
                      StoredAmounts{"at the ends of the range", 1.0, 100.0, 0.0, {true, 1.0, 100.0, 0.0}},
                      StoredAmounts{"below the range", -50.0, -3.0, -10.0, {true, 1.0, 0.5, 0.0}},
                      StoredAmounts{"zero distance", 10.0, 0.0, 5.0, {true, 10.0, 0.5, 5.0}},
                      StoredAmounts{"above the range", 5000.0, 250.0, 900.0, {true, 1000.0, 100.0, 500.0}},
                      StoredAmounts{"infinite", kInf, -kInf, kInf, {true, 1000.0, 0.5, 500.0}}));

// Trigger and lock are left unstored, so the run relies on default values that let 10.0 activate.
// The distance reads as 0.5; taken raw, the zero drawdown at a new peak of 11.0 would already
// exceed -3.0 and close.
TEST(StoredTrailingAmounts, ANegativeDistanceDoesNotCloseARisingTotal) {
    mvx::MemorySettings stored;
    stored.set(settings::GLOBAL_TRAILING_DISTANCE, -3.0);
    const TrailingSettings s = TrailingSettings::read(stored);
    TrailingState state;
    for (const Poll& p : std::vector<Poll>{{10.0, 1, "activate"}, {11.0, 1, "peak"}, {12.0, 1, "peak"}}) {
        TrailingDecision d = decide_trailing(state, s, p.total, p.open);
        EXPECT_EQ(what(d), p.expect) << "total " << p.total;
        state = d.next;
    }
}

}  // namespace
