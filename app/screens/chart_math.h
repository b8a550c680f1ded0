#pragma once
// Arithmetic shared by the custom-painted charts: the plot area inside a widget, a value range and
// its mapping to pixels, the thinning of axis labels, and the reduction of a long line to the
// points that can be seen at a given width. Plain values in and out, so tests call it without
// painting.

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <vector>

namespace mvx::app::chart {

struct Margins {
    double left = 70;
    double right = 20;
    double top = 20;
    double bottom = 40;
};

// The plot area of a widget of the given size (empty when the margins leave no room).
QRectF plot_area(const QSizeF& widget, const Margins& margins = {});

// The smallest and largest value, with the span between them (1 when they are equal), both ends
// then widened by `pad` of that span. Non-finite values are left out; none at all gives 0..1.
struct ValueRange {
    double min = 0;
    double max = 1;
    double span() const { return max - min; }
};
ValueRange padded_range(const std::vector<double>& values, double pad = 0.1);

// The indices of the labels that are drawn: every k-th from the first, k = max(1, count / divisor).
std::vector<int> label_indices(int count, int divisor);

// Point i of n spread evenly across the area's width (the left edge when n == 1), the value
// mapped from the range onto the area's height (the range's minimum at the bottom).
double x_of_index(const QRectF& area, int index, int count);
double y_of_value(const QRectF& area, const ValueRange& range, double value);

// The vertices of a line through `values` (point i at x_of_index) as they can be seen at the
// area's width: while there are at most `max_points_per_column` points per pixel column on
// average every point is kept; otherwise each pixel column keeps its first, lowest, highest and
// last value (in the order they occur), which draws the same pixels as the whole line.
struct ColumnSpan {
    double x = 0;       // the column's left edge
    double top = 0;     // the smallest y any point of the column has
    double bottom = 0;  // the largest
};
struct ReducedLine {
    std::vector<QPointF> points;
    bool reduced = false;  // true when columns were reduced, false when every point is kept
    // When reduced: the vertical extent of the line in each pixel column that holds a point,
    // left to right.
    std::vector<ColumnSpan> columns;
};
// The outline of what dots of `radius` on every point of a reduced line cover together: the column
// extents widened by a disc of that radius, as one closed polygon (upper edge left to right, lower
// edge back). Empty when the line was not reduced.
std::vector<QPointF> dot_band(const ReducedLine& line, double radius);

ReducedLine reduce_line(const QRectF& area, const ValueRange& range, const std::vector<double>& values,
                        double max_points_per_column = 1.0);

}  // namespace mvx::app::chart
