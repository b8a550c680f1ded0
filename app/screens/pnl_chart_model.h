#pragma once
// The data and arithmetic of the P&L chart of the global TP/SL page, apart from any painting: the
// recorded profit points, the vertical range, the mapping between amounts and pixel rows, the level
// handles under the pointer and the texts of the axes. The chart widget paints from these; tests call
// them directly.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"

namespace mvx::app {

// The take-profit and stop-loss switches and levels of the page. `global_tp` is never below 0 and
// `global_sl` never above 0 (a loss level is stored negative); 0 means "not set".
struct TpSlLevels {
    bool tp_enabled = false;
    double global_tp = 0.0;
    bool sl_enabled = false;
    double global_sl = 0.0;
};

// One recorded point: the time in seconds since the epoch and the floating profit at that time.
struct PnlPoint {
    double time = 0.0;
    double value = 0.0;
};

// The recorded floating profit, oldest first: at most one point per `record_interval`, at most
// `max_history_points` points (the oldest drop off), kept in a ring so that adding a point never
// moves the others. The session high and low cover every point recorded since construction,
// including those that have dropped off.
class PnlHistory {
public:
    static constexpr std::size_t MAX_HISTORY_POINTS = 10000;
    static constexpr double RECORD_INTERVAL_SECONDS = 2.0;

    explicit PnlHistory(std::size_t max_history_points = MAX_HISTORY_POINTS,
                        double record_interval_seconds = RECORD_INTERVAL_SECONDS);

    // Records the value at `now` unless less than the record interval passed since the last
    // recorded point (a `now` before that point, a clock set back, records). A value that is not a
    // finite number is never recorded. True when recorded.
    bool add_pnl_point(double value, SystemTime now);

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::size_t max_history_points() const { return capacity_; }
    // Point i, 0 being the oldest.
    const PnlPoint& at(std::size_t i) const { return points_[(start_ + i) % capacity_]; }
    const PnlPoint& front() const { return at(0); }
    const PnlPoint& back() const { return at(count_ - 1); }
    std::optional<double> session_high_pnl() const { return high_; }
    std::optional<double> session_low_pnl() const { return low_; }

private:
    std::size_t capacity_;
    double record_interval_;
    std::vector<PnlPoint> points_;  // the ring, allocated whole
    std::size_t start_ = 0;         // index of the oldest point
    std::size_t count_ = 0;
    std::optional<double> last_record_time_;
    std::optional<double> high_;
    std::optional<double> low_;
};

// The chart's vertical range.
struct ChartRange {
    double minimum = -10.0;
    double maximum = 10.0;
};

// The range that shows the current value, the zero line, every enabled level above or below 0,
// every recorded point and the session high and low, with 10 of margin on both sides: always at
// least 20 wide and always containing 0.
ChartRange get_chart_range(double current_pnl, const TpSlLevels& levels, const PnlHistory& history);

// The plotting area of a chart of the given size and the mapping between amounts and pixel rows.
class ChartMapping {
public:
    static constexpr int MARGIN_LEFT = 80;
    static constexpr int MARGIN_RIGHT = 80;
    static constexpr int MARGIN_TOP = 60;
    static constexpr int MARGIN_BOTTOM = 60;

    ChartMapping(int widget_width, int widget_height, ChartRange range);

    double left() const { return MARGIN_LEFT; }
    double top() const { return MARGIN_TOP; }
    double width() const { return width_; }
    double height() const { return height_; }
    double right() const { return MARGIN_LEFT + width_; }
    double bottom() const { return MARGIN_TOP + height_; }
    const ChartRange& range() const { return range_; }

    // Neither clamps to the plotting area: a value beyond the range maps beyond the area and back.
    double value_to_y(double value) const;
    double y_to_value(double y) const;
    // x of point i of n recorded points: the points always span the area's width.
    double point_x(std::size_t i, std::size_t n) const;

private:
    double width_;
    double height_;
    ChartRange range_;
};

enum class ChartLine { None, TP, SL };

// The level line under the pointer: an enabled line whose handle (20 px left of the area) is less
// than 20 px away, or whose row is less than 10 px above or below the pointer within the area's
// width. Take-profit wins over stop-loss.
ChartLine hovered_line(const ChartMapping& mapping, const TpSlLevels& levels, double x, double y);

// "Duration: " text of a span in whole seconds: "45s", "2m 5s", "1h 2m".
std::string format_duration(long long seconds);

// The time axis of the recorded points: six ticks at 0, 1/5 ... 5/5 of the span from the oldest to
// the newest point (a span of at least 1 s), with their local times "%H:%M:%S", and the span in
// whole seconds. Empty with fewer than 2 points.
struct TimeAxis {
    std::vector<std::string> labels;
    long long span_seconds = 0;
};
TimeAxis time_axis(const PnlHistory& history);

// "$" and the amount with the given decimals, the sign after the dollar sign: $-12.50.
std::string dollars(double value, int decimals);
// "+$" or "-$" and the absolute amount with 2 decimals: +$12.50, -$3.00 (0 counts as gain).
std::string signed_dollars(double value);

}  // namespace mvx::app
