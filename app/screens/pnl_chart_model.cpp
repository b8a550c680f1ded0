#include "app/screens/pnl_chart_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/money.h"

namespace mvx::app {

namespace {
constexpr double RANGE_PADDING = 10.0;
constexpr double HANDLE_OFFSET = 20.0;  // handle centre left of the area
constexpr double HANDLE_REACH = 20.0;   // distance from the handle centre that still hovers
constexpr double LINE_REACH = 10.0;     // rows above and below a line that still hover
constexpr int TIME_TICKS = 5;           // intervals of the time axis

double epoch_seconds(SystemTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
}  // namespace

// ---- PnlHistory ----

PnlHistory::PnlHistory(std::size_t max_history_points, double record_interval_seconds)
    : capacity_(std::max<std::size_t>(max_history_points, 1)), record_interval_(record_interval_seconds) {
    points_.resize(capacity_);
}

bool PnlHistory::add_pnl_point(double value, SystemTime now) {
    if (!std::isfinite(value)) return false;
    const double t = epoch_seconds(now);
    // A clock set back (t before the last point) does not stop the recording until it catches up.
    if (last_record_time_ && t >= *last_record_time_ && t - *last_record_time_ < record_interval_)
        return false;
    last_record_time_ = t;

    if (count_ < capacity_) {
        points_[(start_ + count_) % capacity_] = {t, value};
        ++count_;
    } else {
        // Full: the newest point takes the oldest one's slot.
        points_[start_] = {t, value};
        start_ = (start_ + 1) % capacity_;
    }
    if (!high_ || value > *high_) high_ = value;
    if (!low_ || value < *low_) low_ = value;
    return true;
}

// ---- range and mapping ----

ChartRange get_chart_range(double current_pnl, const TpSlLevels& levels, const PnlHistory& history) {
    double lo = std::min(current_pnl, 0.0);
    double hi = std::max(current_pnl, 0.0);
    if (levels.tp_enabled && levels.global_tp > 0) hi = std::max(hi, levels.global_tp);
    if (levels.sl_enabled && levels.global_sl < 0) lo = std::min(lo, levels.global_sl);
    // The session high and low bound every recorded point (they have seen each of them), so they
    // stand for the whole history without a pass over it.
    if (auto h = history.session_high_pnl()) hi = std::max(hi, *h);
    if (auto l = history.session_low_pnl()) lo = std::min(lo, *l);
    return {lo - RANGE_PADDING, hi + RANGE_PADDING};
}

ChartMapping::ChartMapping(int widget_width, int widget_height, ChartRange range)
    : width_(widget_width - MARGIN_LEFT - MARGIN_RIGHT),
      height_(widget_height - MARGIN_TOP - MARGIN_BOTTOM),
      range_(range) {}

double ChartMapping::value_to_y(double value) const {
    const double span = range_.maximum - range_.minimum;
    // A span that overflowed (amounts near the largest double) cannot be mapped either.
    if (span == 0 || !std::isfinite(span)) return top() + height_ / 2;
    return bottom() - (value - range_.minimum) / span * height_;
}

double ChartMapping::y_to_value(double y) const {
    if (height_ == 0) return 0.0;
    return range_.minimum + (bottom() - y) / height_ * (range_.maximum - range_.minimum);
}

double ChartMapping::point_x(std::size_t i, std::size_t n) const {
    const double last = n > 1 ? static_cast<double>(n - 1) : 1.0;
    return left() + static_cast<double>(i) / last * width_;
}

ChartLine hovered_line(const ChartMapping& mapping, const TpSlLevels& levels, double x, double y) {
    auto near = [&](double level) {
        const double row = mapping.value_to_y(level);
        const double hx = mapping.left() - HANDLE_OFFSET;
        if (std::hypot(x - hx, y - row) < HANDLE_REACH) return true;
        return std::fabs(y - row) < LINE_REACH && x >= mapping.left() && x <= mapping.right();
    };
    if (levels.tp_enabled && near(levels.global_tp)) return ChartLine::TP;
    if (levels.sl_enabled && near(levels.global_sl)) return ChartLine::SL;
    return ChartLine::None;
}

// ---- texts ----

std::string format_duration(long long seconds) {
    if (seconds >= 3600)
        return std::to_string(seconds / 3600) + "h " + std::to_string(seconds % 3600 / 60) + "m";
    if (seconds >= 60) return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
    return std::to_string(seconds) + "s";
}

TimeAxis time_axis(const PnlHistory& history) {
    TimeAxis axis;
    if (history.size() < 2) return axis;
    const double first = history.front().time;
    const double span = std::max(history.back().time - first, 1.0);
    for (int i = 0; i <= TIME_TICKS; ++i) {
        const double t = first + span * i / TIME_TICKS;
        const auto when =
            SystemTime{} + std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(t));
        axis.labels.push_back(format_local(when, "%H:%M:%S"));
    }
    axis.span_seconds = static_cast<long long>(span);
    return axis;
}

std::string dollars(double value, int decimals) { return "$" + format_fixed(value, decimals); }

std::string signed_dollars(double value) {
    return (value >= 0 ? "+$" : "-$") + format_fixed(std::fabs(value), 2);
}

}  // namespace mvx::app
