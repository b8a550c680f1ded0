/*
 * Draws an equity curve and a chart of profit and loss bars from lists of labels and values. The
 * work is split in two: the layout functions turn the lists and a size into positions and texts
 * without painting, and each widget's paintEvent puts such a layout on screen. set_data stores the
 * lists, cuts them to equal length and asks for a repaint. The painter's pen, brush and font carry
 * over from one step to the next, so the order of the drawing calls matters.
 */
#include "app/screens/statistics_charts.h"

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <algorithm>
#include <cmath>

#include "app/styles.h"
#include "common/money.h"

namespace mvx::app {

namespace {

constexpr int EQUITY_GRID_LINES = 6;
constexpr int EQUITY_LABEL_DIVISOR = 6;
constexpr int BAR_LABEL_DIVISOR = 10;
constexpr double LABEL_OFFSET_X = 15;
constexpr double LABEL_BASELINE_ABOVE_BOTTOM = 10;
constexpr double DOT_RADIUS = 4;
constexpr double MAX_BAR_WIDTH = 30;

// Cuts the longer list at its end, so that index i means the same entry in both: five labels and
// three values leave the first three pairs.
void keep_pairs(QStringList& labels, std::vector<double>& values) {
    const int n = std::min(static_cast<int>(values.size()), static_cast<int>(labels.size()));
    while (labels.size() > n) labels.removeLast();
    values.resize(static_cast<size_t>(n));
}

void draw_empty(QPainter& p, const QRect& rect, const QString& message) {
    QFont font("Segoe UI", 12);
    p.setFont(font);
    p.setPen(QColor(COLORS.text_muted));
    p.drawText(rect, Qt::AlignCenter, message);
}

// Uses the font and pen the caller has set; each position is the left end of the text's baseline,
// not its top corner.
void draw_labels(QPainter& p, const std::vector<ChartLabel>& labels) {
    for (const auto& label : labels) p.drawText(QPointF(label.x, label.baseline), label.text);
}

}  // namespace

QString chart_dollars(double value) { return "$" + QString::fromStdString(format_number(value, 0)); }

EquityChartLayout equity_chart_layout(const QSizeF& size, const QStringList& labels,
                                      const std::vector<double>& values) {
    EquityChartLayout out;
    out.area = chart::plot_area(size);
    // One value makes no line, so with fewer than two only the plot area is filled in and the
    // empty flag is left as it was.
    if (values.size() < 2) return out;
    out.empty = false;
    out.range = chart::padded_range(values);
    const QRectF& a = out.area;
    // Six lines enclose five equal gaps, hence the division by one less than the count. With a
    // maximum of 200 and a span of 100 the texts run 200, 180, 160, 140, 120, 100 from top to
    // bottom.
    for (int i = 0; i < EQUITY_GRID_LINES; ++i) {
        const double y = a.top() + i * a.height() / (EQUITY_GRID_LINES - 1);
        out.grid_y.push_back(y);
        const double value = out.range.max - i * out.range.span() / (EQUITY_GRID_LINES - 1);
        out.grid_text.push_back({5, y + 4, chart_dollars(value)});
    }
    out.line = chart::reduce_line(a, out.range, values);
    // Label positions follow from the number of labels, not of values, so the two lists should be
    // equally long, as keep_pairs leaves them.
    const int count = static_cast<int>(labels.size());
    for (int i : chart::label_indices(count, EQUITY_LABEL_DIVISOR)) {
        const double x = chart::x_of_index(a, i, count);
        out.labels.push_back({x - LABEL_OFFSET_X, size.height() - LABEL_BASELINE_ABOVE_BOTTOM, labels[i]});
    }
    return out;
}

PnLBarLayout pnl_bar_layout(const QSizeF& size, const QStringList& labels,
                            const std::vector<double>& values) {
    PnLBarLayout out;
    out.area = chart::plot_area(size);
    const QRectF& a = out.area;
    out.zero_y = a.top() + a.height() / 2;
    if (values.empty()) return out;
    out.empty = false;
    double scale = 0;
    // The largest finite amount, gain or loss, sets one scale for both directions. An infinite
    // value let in here would flatten the other bars to nothing.
    for (double v : values)
        if (std::isfinite(v)) scale = std::max(scale, std::fabs(v));
    // When there are only zeros or non-finite values, 1 stands in to avoid dividing by zero below.
    out.scale = scale > 0 ? scale : 1;
    const int n = static_cast<int>(values.size());
    const double slot = a.width() / n;
    // A bar takes 70% of its slot up to the limit and is centred in it. At a width of 600, 10
    // values give slots of 60 and bars of 30, inset by 15; 30 values give slots of 20 and bars of
    // 14, inset by 3.
    const double bar_width = std::min(MAX_BAR_WIDTH, slot * 0.7);
    const double half = a.height() / 2;
    for (int i = 0; i < n; ++i) {
        const double v = std::isfinite(values[i]) ? values[i] : 0.0;
        const double x = a.left() + i * slot + (slot - bar_width) / 2;
        const double h = std::fabs(v) / out.scale * half;
        const bool gain = v >= 0;
        // A rectangle extends downwards from its y, so a gain starts h above the zero line and a
        // loss starts on it. With a scale of 100 and a half height of 80, a value of -50 hangs 40
        // below the line.
        out.bars.push_back({QRectF(x, gain ? out.zero_y - h : out.zero_y, bar_width, h), gain});
    }
    // There may be fewer labels than bars here; the smaller count keeps labels[i] within the list.
    const int count = std::min(static_cast<int>(labels.size()), n);
    for (int i : chart::label_indices(count, BAR_LABEL_DIVISOR)) {
        const double centre = a.left() + i * slot + slot / 2;
        out.labels.push_back(
            {centre - LABEL_OFFSET_X, size.height() - LABEL_BASELINE_ABOVE_BOTTOM, labels[i]});
    }
    return out;
}

// ---- Equity curve -----------------------------------------------------------------------------------

EquityChartWidget::EquityChartWidget(QWidget* parent) : QWidget(parent) {
    setObjectName("equityChart");
    setMinimumHeight(MIN_HEIGHT);
}

void EquityChartWidget::set_data(const QStringList& labels, const std::vector<double>& values) {
    labels_ = labels;
    values_ = values;
    keep_pairs(labels_, values_);
    update();
}

void EquityChartWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(COLORS.bg_main));
    const EquityChartLayout layout = current_layout();
    if (layout.empty) {
        draw_empty(p, rect(), "No equity data available yet");
        return;
    }
    const QRectF& a = layout.area;

    // The grid and the area under the curve are drawn without smoothing: the grid lies on whole
    // pixels and the curve drawn over the area hides its upper edge.
    QPen grid(QColor(COLORS.border));
    grid.setWidth(1);
    grid.setStyle(Qt::DashLine);
    p.setFont(QFont("Segoe UI", 9));
    for (double y : layout.grid_y) {
        p.setPen(grid);
        p.drawLine(QPointF(a.left(), y), QPointF(a.right(), y));
    }
    p.setPen(QColor(COLORS.text_muted));
    draw_labels(p, layout.grid_text);

    const auto& pts = layout.line.points;
    // Must come before front() and back() below, which need at least one point. The grid and its
    // texts are already drawn by then.
    if (pts.empty()) return;
    // The gradient spans the plot area, not the curve's own height, so a given level has the same
    // tint whatever the data.
    QLinearGradient gradient(QPointF(0, a.top()), QPointF(0, a.bottom()));
    QColor top(COLORS.green_500), bottom(COLORS.green_500);
    top.setAlpha(100);
    bottom.setAlpha(10);
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    const QColor green(COLORS.green_500);

    QPolygonF area_shape;
    // The shape starts on the bottom edge under the first point and ends there under the last, so
    // closing it runs along the bottom.
    area_shape << QPointF(pts.front().x(), a.bottom());
    if (layout.line.reduced) {
        // Under a reduced line each pixel column is filled up to its highest point.
        area_shape << pts.front();
        for (const auto& c : layout.line.columns) area_shape << QPointF(c.x + 0.5, c.top);
        area_shape << pts.back();
    } else {
        for (const QPointF& pt : pts) area_shape << pt;
    }
    area_shape << QPointF(pts.back().x(), a.bottom());
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawPolygon(area_shape);

    p.setRenderHint(QPainter::Antialiasing);
    if (layout.line.reduced) {
        // More points than pixel columns: the dots on every point merge into one band, which
        // also covers the line through them.
        const std::vector<QPointF> band = chart::dot_band(layout.line, DOT_RADIUS);
        p.setBrush(green);
        p.drawPolygon(band.data(), static_cast<int>(band.size()));
    } else {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(green, 2));
        p.drawPolyline(pts.data(), static_cast<int>(pts.size()));
        // Without a pen the dots keep their exact radius; the line's 2 pixel pen would widen them.
        p.setPen(Qt::NoPen);
        p.setBrush(green);
        for (const QPointF& pt : pts) p.drawEllipse(pt, DOT_RADIUS, DOT_RADIUS);
    }

    p.setFont(QFont("Segoe UI", 8));
    p.setPen(QColor(COLORS.text_muted));
    draw_labels(p, layout.labels);
}

// ---- Daily bars -------------------------------------------------------------------------------------

PnLBarChart::PnLBarChart(QWidget* parent) : QWidget(parent) {
    setObjectName("pnlBarChart");
    setMinimumHeight(MIN_HEIGHT);
}

void PnLBarChart::set_data(const QStringList& labels, const std::vector<double>& values) {
    labels_ = labels;
    values_ = values;
    keep_pairs(labels_, values_);
    update();
}

void PnLBarChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(COLORS.bg_main));
    const PnLBarLayout layout = current_layout();
    if (layout.empty) {
        draw_empty(p, rect(), "No PnL data available yet");
        return;
    }
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF& a = layout.area;
    p.setPen(QPen(QColor(COLORS.text_muted), 1));
    p.drawLine(QPointF(a.left(), layout.zero_y), QPointF(a.right(), layout.zero_y));

    // With no outline, a bar of zero height adds nothing to the zero line drawn before it.
    p.setPen(Qt::NoPen);
    const QColor green(COLORS.green_500), red(COLORS.red_500);
    for (const PnLBar& bar : layout.bars) {
        p.setBrush(bar.gain ? green : red);
        p.drawRoundedRect(bar.rect, 3, 3);
    }

    p.setFont(QFont("Segoe UI", 8));
    p.setPen(QColor(COLORS.text_muted));
    draw_labels(p, layout.labels);
}

}  // namespace mvx::app
