/*
 * Checks the arithmetic behind the profit chart without drawing anything. Timed values go into a
 * bounded history; from it come the value range and the time axis, and the range with the widget
 * size gives a mapping between values and pixel rows. Hover detection and the text helpers build
 * on those results. Times are passed in by hand, so no test waits for a real clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "app/screens/pnl_chart_model.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;
using namespace std::chrono_literals;

namespace {

// The time axis labels below are written out from this start, 10:00:00 UTC.
const SystemTime T0 = test::utc(2026, 1, 5, 10, 0, 0);

// Values are spaced exactly two seconds apart, the shortest gap at which each one is recorded.
PnlHistory history_of(std::initializer_list<double> values) {
    PnlHistory h;
    SystemTime t = T0;
    for (double v : values) {
        h.add_pnl_point(v, t);
        t += 2s;
    }
    return h;
}

}  // namespace

TEST(PnlHistory, RecordsAtMostOnePointPerTwoSecondsAndNoNonNumbers) {
    PnlHistory h;
    EXPECT_TRUE(h.add_pnl_point(1.0, T0));  // the first point always records
    EXPECT_FALSE(h.add_pnl_point(2.0, T0 + 1999ms));
    EXPECT_TRUE(h.add_pnl_point(3.0, T0 + 2s));
    EXPECT_FALSE(h.add_pnl_point(std::nan(""), T0 + 10s));
    EXPECT_FALSE(h.add_pnl_point(std::numeric_limits<double>::infinity(), T0 + 12s));
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h.at(0).value, 1.0);
    EXPECT_EQ(h.at(1).value, 3.0);
    // Point times are plain seconds held as doubles, so their difference is a duration.
    EXPECT_DOUBLE_EQ(h.at(1).time - h.at(0).time, 2.0);
    // A rejected value does not hold back the next one.
    EXPECT_TRUE(h.add_pnl_point(4.0, T0 + 4s));
    EXPECT_EQ(h.session_high_pnl(), 4.0);
    EXPECT_EQ(h.session_low_pnl(), 1.0);
}

TEST(PnlHistory, CapOfTenThousandDropsTheOldestButHighAndLowRemember) {
    PnlHistory h;
    ASSERT_EQ(h.max_history_points(), 10000u);
    SystemTime t = T0;
    // Together with the loop this makes 10001 points, one over the cap, so exactly this one is
    // pushed out.
    h.add_pnl_point(-500.0, t);  // the lowest, about to drop off
    for (int i = 1; i <= 10000; ++i) {
        t += 2s;
        h.add_pnl_point(i == 5000 ? 900.0 : i, t);
    }
    ASSERT_EQ(h.size(), 10000u);
    EXPECT_EQ(h.front().value, 1.0);
    EXPECT_EQ(h.back().value, 10000.0);
    // Index 0 holds the value for i = 1, so index 4999 is i = 5000, the one replaced by 900.
    EXPECT_EQ(h.at(4999).value, 900.0);
    // 10000 points have 9999 gaps of two seconds between them.
    EXPECT_DOUBLE_EQ(h.back().time - h.front().time, 2.0 * 9999);
    EXPECT_EQ(h.session_low_pnl(), -500.0);
    EXPECT_EQ(h.session_high_pnl(), 10000.0);
    // Keeps wrapping in order.
    for (int i = 0; i < 15000; ++i) h.add_pnl_point(20000.0 + i, t += 2s);
    EXPECT_EQ(h.size(), 10000u);
    // The new values run from 20000 to 34999, and the last 10000 of them start at 20000 + 5000.
    EXPECT_EQ(h.front().value, 25000.0);
    EXPECT_EQ(h.back().value, 34999.0);
}

TEST(PnlHistory, AClockSetBackKeepsRecording) {
    // The system clock is corrected an hour back: the chart goes on recording every two seconds
    // instead of standing still until the clock has caught up again.
    PnlHistory h;
    ASSERT_TRUE(h.add_pnl_point(1.0, T0));
    ASSERT_TRUE(h.add_pnl_point(2.0, T0 + 2s));
    const SystemTime back = T0 - 1h;
    // A time earlier than the last point is accepted at once and becomes the new base for the
    // two-second rule: one second after it is refused, two seconds after it is taken.
    EXPECT_TRUE(h.add_pnl_point(3.0, back));
    EXPECT_FALSE(h.add_pnl_point(4.0, back + 1s));
    EXPECT_TRUE(h.add_pnl_point(5.0, back + 2s));
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h.back().value, 5.0);
    // The time axis of such a history still spans at least one second and writes six labels.
    EXPECT_EQ(time_axis(h).labels.size(), 6u);
}

struct RangeCase {
    const char* name;
    double current;
    TpSlLevels levels;
    std::vector<double> history;
    double minimum;
    double maximum;
};

class ChartRangeRule : public ::testing::TestWithParam<RangeCase> {};

// The range spans zero, the current value, the enabled levels and the history, then adds 10 at
// both ends. The span is therefore at least 20, which keeps the mapping from dividing by zero.
TEST_P(ChartRangeRule, ContainsZeroEveryShownValueAndTenOfMargin) {
    const RangeCase& c = GetParam();
    PnlHistory h;
    SystemTime t = T0;
    for (double v : c.history) h.add_pnl_point(v, t += 2s);
    const ChartRange r = get_chart_range(c.current, c.levels, h);
    EXPECT_DOUBLE_EQ(r.minimum, c.minimum);
    EXPECT_DOUBLE_EQ(r.maximum, c.maximum);
    EXPECT_GE(r.maximum - r.minimum, 20.0);
    EXPECT_LT(r.minimum, 0.0);
    EXPECT_GT(r.maximum, 0.0);
}

// In HistoryBeyondCurrent the extremes are -70 and 40, giving -80 to 50. In AllPositive zero is
// still the lowest value, giving -10 to 310. The names become part of the test names, so they must
// be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChartRangeRule,
    ::testing::Values(RangeCase{"Empty", 0, {}, {}, -10, 10}, RangeCase{"CurrentGain", 5, {}, {}, -10, 15},
                      RangeCase{"CurrentLoss", -30, {}, {}, -40, 10},
                      RangeCase{"EnabledTp", 5, {true, 100, false, 0}, {}, -10, 110},
                      RangeCase{"DisabledTpIgnored", 5, {false, 100, false, 0}, {}, -10, 15},
                      RangeCase{"EnabledSl", 5, {false, 0, true, -50}, {}, -60, 15},
                      RangeCase{"DisabledSlIgnored", 5, {false, 0, false, -50}, {}, -10, 15},
                      RangeCase{"DraggedFarBeyondInputs", 0, {true, 25000, true, -18000}, {}, -18010, 25010},
                      RangeCase{"HistoryBeyondCurrent", 2, {}, {-70, 40, 2}, -80, 50},
                      RangeCase{"AllPositive", 200, {}, {150, 300}, -10, 310}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChartMapping, ValueAndRowRoundTripWithoutClamping) {
    // The margins are 80 px at the sides and 60 px above and below, so the plot covers columns 80
    // to 920 and rows 60 to 540.
    const ChartMapping m(1000, 600, ChartRange{-60, 140});
    EXPECT_EQ(m.left(), 80);
    EXPECT_EQ(m.top(), 60);
    EXPECT_EQ(m.width(), 840);
    EXPECT_EQ(m.height(), 480);
    EXPECT_DOUBLE_EQ(m.value_to_y(-60), m.bottom());
    EXPECT_DOUBLE_EQ(m.value_to_y(140), m.top());
    // Rows grow downwards: (140 - 40) / 200 of the 480 px height is 240 px below the top.
    EXPECT_DOUBLE_EQ(m.value_to_y(40), m.top() + 240);
    // 1000 and -5000 lie far outside the range and must still come back unchanged; clamping would
    // lose them.
    for (double v : {-60.0, -12.34, 0.0, 99.99, 140.0, 1000.0, -5000.0}) {
        EXPECT_NEAR(m.y_to_value(m.value_to_y(v)), v, 1e-9) << v;
    }
    for (double y : {0.0, 60.0, 123.5, 540.0, 900.0})
        EXPECT_NEAR(m.value_to_y(m.y_to_value(y)), y, 1e-9) << y;
    // Beyond the area on both sides.
    EXPECT_LT(m.value_to_y(500), m.top());
    EXPECT_GT(m.y_to_value(-100), 140);
    EXPECT_LT(m.y_to_value(1000), -60);
}

TEST(ChartMapping, DegenerateAreasAndSpansStayFinite) {
    // The two 60 px margins use up the whole 120 px, so a row cannot be scaled to a value and 0 is
    // returned.
    const ChartMapping flat(1000, 120, ChartRange{-10, 10});  // no plotting height
    EXPECT_EQ(flat.y_to_value(60), 0.0);
    // The span overflows to infinity here, and the value falls back to the middle row.
    const ChartMapping huge(
        1000, 600, ChartRange{-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()});
    EXPECT_DOUBLE_EQ(huge.value_to_y(123), huge.top() + huge.height() / 2);
    // A single point has no gap to divide by, so it goes to the left edge.
    EXPECT_DOUBLE_EQ(flat.point_x(0, 1), flat.left());
    const ChartMapping m(1000, 600, ChartRange{});
    EXPECT_DOUBLE_EQ(m.point_x(0, 10000), m.left());
    // Points are spread over count - 1 gaps, which puts the last index exactly on the right edge.
    EXPECT_DOUBLE_EQ(m.point_x(9999, 10000), m.right());
}

// The handle's centre is 20 px left of the plot and catches within about 20 px, measured
// diagonally. The line itself catches at less than 10 px up or down, and only inside the plot.
// With this range the two lines are at rows 156 and 516, so their catch areas do not meet.
TEST(ChartMapping, HoverFindsHandleOrLineAndPrefersTakeProfit) {
    const ChartMapping m(1000, 600, ChartRange{-60, 140});
    const TpSlLevels both{true, 100, true, -50};
    const double tp_row = m.value_to_y(100);
    const double sl_row = m.value_to_y(-50);
    struct Case {
        double x, y;
        ChartLine expected;
    } cases[] = {
        {m.left() - 20, tp_row, ChartLine::TP},              // on the handle
        {m.left() - 20 + 14, tp_row + 14, ChartLine::TP},    // 19.8 px from it
        {m.left() - 20 + 15, tp_row + 15, ChartLine::None},  // 21.2 px from it
        {500, tp_row + 9.9, ChartLine::TP},                  // near the line inside the area
        {500, tp_row - 10, ChartLine::None},
        {m.right() + 30, tp_row, ChartLine::None},  // beside the area, far from the handle
        {300, sl_row - 5, ChartLine::SL},
        {500, (tp_row + sl_row) / 2, ChartLine::None},
    };
    for (const auto& c : cases) EXPECT_EQ(hovered_line(m, both, c.x, c.y), c.expected) << c.x << "," << c.y;
    // A disabled line is never hovered; two lines on one row go to take-profit.
    EXPECT_EQ(hovered_line(m, {false, 100, true, -50}, 500, tp_row), ChartLine::None);
    const ChartMapping z(1000, 600, ChartRange{-10, 10});
    EXPECT_EQ(hovered_line(z, {true, 0, true, 0}, 500, z.value_to_y(0)), ChartLine::TP);
}

// From one hour on the seconds are dropped, not rounded: 20000 s is 5 h 33 min 20 s and reads "5h
// 33m".
TEST(ChartTexts, DurationLabels) {
    const std::pair<long long, const char*> cases[] = {
        {0, "0s"},         {30, "30s"},     {59, "59s"},     {60, "1m 0s"},     {125, "2m 5s"},
        {3599, "59m 59s"}, {3600, "1h 0m"}, {3725, "1h 2m"}, {20000, "5h 33m"},
    };
    for (const auto& [s, text] : cases) EXPECT_EQ(format_duration(s), text) << s;
}

TEST(ChartTexts, TimeAxisNeedsTwoPointsAndSpansThem) {
    EXPECT_TRUE(time_axis(history_of({})).labels.empty());
    EXPECT_TRUE(time_axis(history_of({5})).labels.empty());

    PnlHistory h;
    h.add_pnl_point(1, T0);
    h.add_pnl_point(2, T0 + 30s);
    TimeAxis a = time_axis(h);
    EXPECT_EQ(a.span_seconds, 30);
    // Six labels make five equal steps, so a span of 30 s puts one every 6 s.
    ASSERT_EQ(a.labels.size(), 6u);
    EXPECT_EQ(a.labels.front(), "10:00:00");  // TZ=UTC
    EXPECT_EQ(a.labels[1], "10:00:06");
    EXPECT_EQ(a.labels.back(), "10:00:30");
    EXPECT_EQ("Duration: " + format_duration(a.span_seconds), "Duration: 30s");

    h.add_pnl_point(3, T0 + 3725s);
    EXPECT_EQ(format_duration(time_axis(h).span_seconds), "1h 2m");
}

// dollars writes the minus after the dollar sign and keeps it even when the amount rounds to zero.
// signed_dollars writes the sign first and counts zero as positive.
TEST(ChartTexts, DollarAmounts) {
    EXPECT_EQ(dollars(-12.5, 2), "$-12.50");
    EXPECT_EQ(dollars(1234.567, 2), "$1234.57");
    EXPECT_EQ(dollars(-0.4, 0), "$-0");
    EXPECT_EQ(dollars(150, 0), "$150");
    EXPECT_EQ(signed_dollars(0), "+$0.00");
    EXPECT_EQ(signed_dollars(12.346), "+$12.35");
    EXPECT_EQ(signed_dollars(-3), "-$3.00");
}
