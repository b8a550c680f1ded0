#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "shell/global_trailing_stop.h"

using namespace mvx::shell;

namespace {

// One poll: the total profit, the number of open positions, and what the trail is to do.
struct Poll {
    double total;
    size_t open;
    const char* expect;  // "-", "activate", "peak", "close", "peak+close", "reset"
    bool by_min_lock = false;
};

struct TrailCase {
    const char* name;
    TrailingSettings settings;
    std::vector<Poll> polls;
};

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
        EXPECT_EQ(what(d), p.expect) << c.name << ", poll " << i << " total " << p.total;
        if (d.close_all) {
            EXPECT_EQ(d.by_min_lock, p.by_min_lock) << c.name << ", poll " << i;
        }
        if (d.close_all || d.reset) {
            EXPECT_EQ(d.next, TrailingState{}) << "closing or reset leaves it inactive";
        }
        state = d.next;
    }
}

const TrailingSettings kDefault{true, 10.0, 3.0, 5.0};
const double kNaN = std::numeric_limits<double>::quiet_NaN();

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

}  // namespace
