/*
 * Maps data values to widget pixels and thins long series to what the pixel columns can show. A
 * chart gets its area from plot_area and its range from padded_range, then passes both to
 * reduce_line; dot_band needs that result, because it works from the recorded column extents.
 * Nothing is kept between calls.
 */
#include "app/screens/chart_math.h"

#include <algorithm>
#include <cmath>

namespace mvx::app::chart {

QRectF plot_area(const QSizeF& widget, const Margins& m) {
    const double width = std::max(0.0, widget.width() - m.left - m.right);
    const double height = std::max(0.0, widget.height() - m.top - m.bottom);
    return QRectF(m.left, m.top, width, height);
}

ValueRange padded_range(const std::vector<double>& values, double pad) {
    bool any = false;
    double lo = 0, hi = 0;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    if (!any) return {};
    double span = hi - lo;
    // Equal values, or a span that overflows, are padded as if the span were 1: a lone 5 with pad
    // 0.1 gives 4.9 to 5.1.
    if (span == 0 || !std::isfinite(span)) span = 1;
    ValueRange range{lo - span * pad, hi + span * pad};
    // With pad 0 equal values still have no span, so the range becomes one unit either way: 5
    // gives 4 to 6.
    if (!(range.span() > 0) || !std::isfinite(range.span())) range = {lo - 1, lo + 1};
    return range;
}

std::vector<int> label_indices(int count, int divisor) {
    std::vector<int> out;
    if (count <= 0) return out;
    // Integer division can give more labels than the divisor: 10 points with divisor 4 have step 2
    // and yield five indices, 0 to 8.
    const int step = std::max(1, divisor > 0 ? count / divisor : 1);
    for (int i = 0; i < count; i += step) out.push_back(i);
    return out;
}

double x_of_index(const QRectF& area, int index, int count) {
    if (count <= 1) return area.left();
    // Dividing by count - 1 puts the last point on the right edge: 5 points across 400 pixels lie
    // 100 apart.
    return area.left() + static_cast<double>(index) * area.width() / (count - 1);
}

double y_of_value(const QRectF& area, const ValueRange& range, double value) {
    const double span = range.span() > 0 ? range.span() : 1;
    // Pixel y grows downward, so larger values are subtracted from the bottom edge.
    return area.bottom() - (value - range.min) / span * area.height();
}

ReducedLine reduce_line(const QRectF& area, const ValueRange& range, const std::vector<double>& values,
                        double max_points_per_column) {
    ReducedLine line;
    const int n = static_cast<int>(values.size());
    if (n == 0) return line;
    auto point = [&](int i) { return QPointF(x_of_index(area, i, n), y_of_value(area, range, values[i])); };
    const double columns = std::max(1.0, std::ceil(area.width()));
    if (n <= columns * max_points_per_column) {
        line.points.reserve(n);
        for (int i = 0; i < n; ++i) line.points.push_back(point(i));
        return line;
    }

    line.reduced = true;
    // Up to four points per column. The last point lies on the right edge and can open one more
    // column, hence the extra four.
    line.points.reserve(static_cast<size_t>(columns) * 4 + 4);
    // The column of a point is the pixel its x falls in, worked out as the painter will.
    auto column_of = [&](int i) {
        return static_cast<long long>(std::floor(x_of_index(area, i, n) - area.left()));
    };
    int i = 0;
    while (i < n) {
        const long long column = column_of(i);
        int first = i, last = i, lowest = i, highest = i;
        for (++i; i < n && column_of(i) == column; ++i) {
            last = i;
            if (values[i] < values[lowest]) lowest = i;
            if (values[i] > values[highest]) highest = i;
        }
        // These indices never decrease, so comparing with the previous one removes all repeats:
        // 10, 10, 12, 14 yields three points.
        int order[4] = {first, std::min(lowest, highest), std::max(lowest, highest), last};
        int previous = -1;
        double top = 0, bottom = 0;
        for (int index : order) {
            if (index == previous) continue;
            const QPointF p = point(index);
            if (previous < 0) top = bottom = p.y();
            top = std::min(top, p.y());
            bottom = std::max(bottom, p.y());
            line.points.push_back(p);
            previous = index;
        }
        line.columns.push_back({area.left() + static_cast<double>(column), top, bottom});
    }
    return line;
}

std::vector<QPointF> dot_band(const ReducedLine& line, double radius) {
    std::vector<QPointF> band;
    const auto& cols = line.columns;
    if (!line.reduced || cols.empty()) return band;
    const int n = static_cast<int>(cols.size());
    std::vector<double> upper(n), lower(n);
    for (int j = 0; j < n; ++j) {
        upper[j] = cols[j].top - radius;
        lower[j] = cols[j].bottom + radius;
        // Columns run left to right, so the scan can stop at the first one a full radius away.
        // Distance is measured in x because empty columns have no entry.
        for (int k = j - 1; k >= 0 && cols[j].x - cols[k].x < radius; --k) {
            // Half the disc's height at that horizontal distance: radius 5 at distance 3 reaches
            // 4.
            const double reach = std::sqrt(radius * radius - std::pow(cols[j].x - cols[k].x, 2));
            upper[j] = std::min(upper[j], cols[k].top - reach);
            lower[j] = std::max(lower[j], cols[k].bottom + reach);
        }
        for (int k = j + 1; k < n && cols[k].x - cols[j].x < radius; ++k) {
            const double reach = std::sqrt(radius * radius - std::pow(cols[k].x - cols[j].x, 2));
            upper[j] = std::min(upper[j], cols[k].top - reach);
            lower[j] = std::max(lower[j], cols[k].bottom + reach);
        }
    }
    band.reserve(static_cast<size_t>(n) * 2 + 2);
    const QPointF first = line.points.front(), last = line.points.back();
    // One extra vertex at each end extends the band by the radius past the first and last points.
    band.emplace_back(first.x() - radius, first.y());
    // Column x is a left edge, so half a pixel moves the vertex to the column's center.
    for (int j = 0; j < n; ++j) band.emplace_back(cols[j].x + 0.5, upper[j]);
    band.emplace_back(last.x() + radius, last.y());
    for (int j = n - 1; j >= 0; --j) band.emplace_back(cols[j].x + 0.5, lower[j]);
    return band;
}

}  // namespace mvx::app::chart
