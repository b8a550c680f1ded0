#pragma once
// The statistics page's two painted charts: the equity curve and the daily profit bars. Each holds
// a list of labels and a list of values of the same length (set together by set_data). What is
// drawn where is worked out by a layout function of plain values (equity_chart_layout,
// pnl_bar_layout), which paintEvent draws and tests check without painting.

#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <vector>

#include "app/screens/chart_math.h"

namespace mvx::app {

struct ChartLabel {
    double x = 0;  // where the text starts
    double baseline = 0;
    QString text;
};

struct EquityChartLayout {
    bool empty = true;  // fewer than two values: only the empty-data message
    QRectF area;
    chart::ValueRange range;
    std::vector<double> grid_y;         // six lines, top to bottom
    std::vector<ChartLabel> grid_text;  // "$" values beside them
    chart::ReducedLine line;            // the curve's vertices
    std::vector<ChartLabel> labels;     // the thinned date labels under the plot
};
EquityChartLayout equity_chart_layout(const QSizeF& size, const QStringList& labels,
                                      const std::vector<double>& values);

struct PnLBar {
    QRectF rect;
    bool gain = true;  // value of 0 or more: green, rising from the zero line
};
struct PnLBarLayout {
    bool empty = true;
    QRectF area;
    double scale = 1;   // the largest absolute value (1 when it is 0)
    double zero_y = 0;  // the zero line, across the middle of the area
    std::vector<PnLBar> bars;
    std::vector<ChartLabel> labels;
};
PnLBarLayout pnl_bar_layout(const QSizeF& size, const QStringList& labels, const std::vector<double>& values);

// "$" and the value with thousands separators and no decimals (the charts' axis form, whatever the
// display currency).
QString chart_dollars(double value);

class EquityChartWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int MIN_HEIGHT = 250;
    explicit EquityChartWidget(QWidget* parent = nullptr);

    // Replaces the data and repaints. Extra entries of the longer list are dropped.
    void set_data(const QStringList& labels, const std::vector<double>& values);
    const QStringList& labels() const { return labels_; }
    const std::vector<double>& values() const { return values_; }
    EquityChartLayout current_layout() const { return equity_chart_layout(size(), labels_, values_); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList labels_;
    std::vector<double> values_;
};

class PnLBarChart : public QWidget {
    Q_OBJECT
public:
    static constexpr int MIN_HEIGHT = 200;
    explicit PnLBarChart(QWidget* parent = nullptr);

    void set_data(const QStringList& labels, const std::vector<double>& values);
    const QStringList& labels() const { return labels_; }
    const std::vector<double>& values() const { return values_; }
    PnLBarLayout current_layout() const { return pnl_bar_layout(size(), labels_, values_); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList labels_;
    std::vector<double> values_;
};

}  // namespace mvx::app
