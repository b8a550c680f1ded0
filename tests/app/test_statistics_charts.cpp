#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "app/screens/statistics_charts.h"
#include "app/styles.h"

using namespace mvx;
using namespace mvx::app;

namespace {

const QSizeF SIZE(800, 300);  // plot area 70..780 x 20..260

std::vector<double> counting(int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(1000 + i);
    return v;
}

QStringList labels_of(int n) {
    QStringList out;
    for (int i = 0; i < n; ++i) out << QString("L%1").arg(i);
    return out;
}

QImage render(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32);
    w.render(&image);
    return image;
}

// ---- Equity curve -----------------------------------------------------------------------------------

TEST(EquityChart, FewerThanTwoValuesShowOnlyTheMessage) {
    for (int n : {0, 1}) {
        const auto layout = equity_chart_layout(SIZE, labels_of(n), counting(n));
        EXPECT_TRUE(layout.empty) << n;
        EXPECT_TRUE(layout.line.points.empty()) << n;
    }
    EquityChartWidget w;
    w.resize(400, 250);
    w.set_data({"01/05"}, {1000});
    const QImage image = render(w);
    // Only the background and the message: no green anywhere.
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            ASSERT_NE(image.pixelColor(x, y), QColor(COLORS.green_500));
}

TEST(EquityChart, TwoEqualValuesDrawAFlatLineInTheMiddle) {
    const auto layout = equity_chart_layout(SIZE, {"a", "b"}, {500, 500});
    ASSERT_FALSE(layout.empty);
    EXPECT_DOUBLE_EQ(layout.range.min, 499.9);
    EXPECT_DOUBLE_EQ(layout.range.max, 500.1);
    ASSERT_EQ(layout.line.points.size(), 2u);
    EXPECT_DOUBLE_EQ(layout.line.points[0].y(), 140);  // middle of 20..260
    EXPECT_DOUBLE_EQ(layout.line.points[1].y(), 140);
    EXPECT_DOUBLE_EQ(layout.line.points[0].x(), 70);
    EXPECT_DOUBLE_EQ(layout.line.points[1].x(), 780);
}

TEST(EquityChart, GridValuesAndThinnedDateLabels) {
    // 1000..1100 widened by 10: grid from 1110 down to 990 in five steps of 24.
    std::vector<double> values = counting(101);
    const auto layout = equity_chart_layout(SIZE, labels_of(101), values);
    ASSERT_EQ(layout.grid_y.size(), 6u);
    EXPECT_DOUBLE_EQ(layout.grid_y.front(), 20);
    EXPECT_DOUBLE_EQ(layout.grid_y.back(), 260);
    std::vector<QString> texts;
    for (const auto& t : layout.grid_text) texts.push_back(t.text);
    EXPECT_EQ(texts, (std::vector<QString>{"$1,110", "$1,086", "$1,062", "$1,038", "$1,014", "$990"}));
    EXPECT_DOUBLE_EQ(layout.grid_text[1].baseline, layout.grid_y[1] + 4);
    EXPECT_DOUBLE_EQ(layout.grid_text[1].x, 5);

    // 101 labels: every 16th from the first; label i at its point's x less 15, 10 px above the bottom.
    ASSERT_EQ(layout.labels.size(), 7u);
    EXPECT_EQ(layout.labels[1].text, "L16");
    EXPECT_DOUBLE_EQ(layout.labels[1].x, 70 + 16 * 710.0 / 100 - 15);
    EXPECT_DOUBLE_EQ(layout.labels[1].baseline, 290);
    EXPECT_EQ(layout.labels.back().text, "L96");
}

TEST(EquityChart, ManyPointsKeepEveryColumnsExtremes) {
    std::mt19937 rng(7);
    std::normal_distribution<double> step(0, 2);
    std::vector<double> values;
    double v = 10000;
    for (int i = 0; i < 100000; ++i) values.push_back(v += step(rng));
    values[31234] = 11000;  // one spike that must stay visible
    const auto layout = equity_chart_layout(SIZE, labels_of(100000), values);
    ASSERT_TRUE(layout.line.reduced);
    EXPECT_LE(layout.line.points.size(), 4u * 711);

    // Per pixel column, the reduced line spans the same heights as the whole one.
    const QRectF area = layout.area;
    std::map<int, std::pair<double, double>> whole, reduced;
    auto add = [](auto& m, double x, double y) {
        auto [it, fresh] = m.try_emplace(static_cast<int>(std::floor(x - 70)), y, y);
        if (!fresh) it->second = {std::min(it->second.first, y), std::max(it->second.second, y)};
    };
    for (int i = 0; i < 100000; ++i)
        add(whole, chart::x_of_index(area, i, 100000), chart::y_of_value(area, layout.range, values[i]));
    for (const QPointF& p : layout.line.points) add(reduced, p.x(), p.y());
    ASSERT_EQ(reduced.size(), whole.size());
    for (const auto& [column, span] : whole) {
        EXPECT_DOUBLE_EQ(reduced[column].first, span.first) << column;
        EXPECT_DOUBLE_EQ(reduced[column].second, span.second) << column;
    }
    EXPECT_DOUBLE_EQ(layout.line.points.front().x(), 70);
    EXPECT_DOUBLE_EQ(layout.line.points.back().x(), 780);

    // The band of dots holds every point with a dot's radius above and below it.
    const auto band = chart::dot_band(layout.line, 4);
    const QPolygonF outline(QVector<QPointF>(band.begin(), band.end()));
    for (const QPointF& p : layout.line.points)
        for (double dy : {-3.5, 0.0, 3.5})
            ASSERT_TRUE(outline.containsPoint(p + QPointF(0, dy), Qt::OddEvenFill)) << p.x() << "," << p.y();
    EXPECT_DOUBLE_EQ(layout.line.points.back().y(), chart::y_of_value(area, layout.range, values.back()));
}

// ---- Daily bars -------------------------------------------------------------------------------------

TEST(PnLBars, BarsRiseOrHangFromTheZeroLineScaledToTheLargest) {
    EXPECT_TRUE(pnl_bar_layout(SIZE, {}, {}).empty);

    // One day: one bar of at most 30 px, half the plot height.
    auto one = pnl_bar_layout(SIZE, {"01-05"}, {40});
    ASSERT_EQ(one.bars.size(), 1u);
    EXPECT_DOUBLE_EQ(one.zero_y, 140);
    EXPECT_DOUBLE_EQ(one.bars[0].rect.width(), 30);
    EXPECT_DOUBLE_EQ(one.bars[0].rect.height(), 120);
    EXPECT_DOUBLE_EQ(one.bars[0].rect.bottom(), 140);
    EXPECT_DOUBLE_EQ(one.bars[0].rect.left(), 70 + (710 - 30) / 2.0);

    // A later day with half that profit stands half as high; a loss hangs below the line.
    auto three = pnl_bar_layout(SIZE, {"01-05", "01-06", "01-07"}, {40, 20, -40});
    ASSERT_EQ(three.bars.size(), 3u);
    EXPECT_DOUBLE_EQ(three.bars[1].rect.height(), 60);
    EXPECT_TRUE(three.bars[1].gain);
    EXPECT_FALSE(three.bars[2].gain);
    EXPECT_DOUBLE_EQ(three.bars[2].rect.top(), 140);
    EXPECT_DOUBLE_EQ(three.bars[2].rect.height(), 120);

    // Narrow slots: 70 % of the slot; all zero: scale 1, flat bars.
    auto many = pnl_bar_layout(SIZE, labels_of(71), std::vector<double>(71, 0.0));
    EXPECT_DOUBLE_EQ(many.scale, 1);
    EXPECT_DOUBLE_EQ(many.bars[0].rect.width(), 7);
    EXPECT_DOUBLE_EQ(many.bars[0].rect.height(), 0);
    EXPECT_TRUE(many.bars[0].gain);
    // 71 labels: every 7th, centred in its slot less 15 px.
    ASSERT_EQ(many.labels.size(), 11u);
    EXPECT_EQ(many.labels[1].text, "L7");
    EXPECT_DOUBLE_EQ(many.labels[1].x, 70 + 7 * 10 + 5 - 15);
}

TEST(PnLBars, PaintsGreenGainsAndRedLosses) {
    PnLBarChart w;
    w.resize(400, 300);
    w.set_data({"a", "b"}, {10, -10});
    const auto layout = w.current_layout();
    const QImage image = render(w);
    EXPECT_EQ(image.pixelColor(layout.bars[0].rect.center().toPoint()), QColor(COLORS.green_500));
    EXPECT_EQ(image.pixelColor(layout.bars[1].rect.center().toPoint()), QColor(COLORS.red_500));
    EXPECT_EQ(w.minimumHeight(), 200);
}

}  // namespace
