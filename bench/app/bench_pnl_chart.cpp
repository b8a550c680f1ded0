// The P&L chart: painting a full history against one bare polyline of the same points, and adding a
// point to an empty and to a full history.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "app/screens/global_tpsl_page.h"
#include "common/clock.h"

using namespace mvx;
using namespace mvx::app;

namespace {

constexpr int WIDTH = 1000;
constexpr int HEIGHT = 600;

QApplication& app() {
    static int argc = 1;
    static char name[] = "bench_pnl_chart";
    static char* argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication application(argc, argv);
    return application;
}

// A page whose chart holds a full history of a wandering profit, both levels on.
struct FullChart {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(from_epoch_seconds(1767607200));
    std::unique_ptr<GlobalTPSLPage> page;

    FullChart() {
        app();
        set_clock(clock);
        page = std::make_unique<GlobalTPSLPage>(nullptr, nullptr);
        page->chart()->resize(WIDTH, HEIGHT);
        page->tp_checkbox()->setChecked(true);
        page->tp_input()->setValue(150);
        page->sl_checkbox()->setChecked(true);
        page->sl_input()->setValue(120);
        double value = 0;
        unsigned seed = 12345;
        for (std::size_t i = 0; i < PnlHistory::MAX_HISTORY_POINTS; ++i) {
            seed = seed * 1103515245u + 12345u;
            value += ((seed >> 16) % 2001) / 1000.0 - 1.0 + 0.3 * std::sin(i / 50.0);
            page->chart()->add_pnl_point(value);
            clock->advance(std::chrono::seconds(2));
        }
    }
    ~FullChart() { set_clock(nullptr); }

    // The chart's line as the chart places it.
    std::vector<QPointF> line_points() const {
        const auto& h = page->chart()->history();
        const ChartMapping m = page->chart()->mapping();
        std::vector<QPointF> points;
        for (std::size_t i = 0; i < h.size(); ++i)
            points.emplace_back(m.point_x(i, h.size()), m.value_to_y(h.at(i).value));
        return points;
    }
};

void BM_PaintChart(benchmark::State& state) {
    FullChart chart;
    QImage image(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&image);
        chart.page->chart()->paint_chart(painter);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["points"] = static_cast<double>(chart.page->chart()->history().size());
}
BENCHMARK(BM_PaintChart)->Unit(benchmark::kMillisecond);

// The floor: the same points as one polyline, with the chart's pen and antialiasing, nothing else.
void BM_BarePolyline(benchmark::State& state) {
    FullChart chart;
    const std::vector<QPointF> points = chart.line_points();
    QImage image(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(QColor("#00d4ff"), 3, Qt::SolidLine));
        painter.drawPolyline(points.data(), static_cast<int>(points.size()));
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_BarePolyline)->Unit(benchmark::kMillisecond);

// Adding a point to a full history (each add also drops the oldest point) of `range(0)` points: the
// cost does not depend on how many points are kept.
void BM_AddPointToFullHistory(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    PnlHistory history(capacity);
    SystemTime t = from_epoch_seconds(1767607200);
    for (std::size_t i = 0; i < capacity; ++i)
        history.add_pnl_point(static_cast<double>(i), t += std::chrono::seconds(2));
    double v = 0;
    for (auto _ : state) {
        t += std::chrono::seconds(2);
        benchmark::DoNotOptimize(history.add_pnl_point(v += 0.5, t));
    }
}
BENCHMARK(BM_AddPointToFullHistory)->Arg(10000)->Arg(1000000);

}  // namespace
