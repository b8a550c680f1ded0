// The statistics page on a year of journal data (bench/journal/year_journal.h): opening it (its
// queries and the first paint, offscreen) and painting the equity curve of 100,000 points against a
// bare polyline of the points that can be seen at the chart's width.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <random>

#include "app/screens/statistics_charts.h"
#include "app/screens/statistics_page.h"
#include "app/styles.h"
#include "bench/journal/year_journal.h"
#include "common/settings.h"

using namespace mvx;
using namespace mvx::app;

namespace {

constexpr int PAGE_WIDTH = 1400, PAGE_HEIGHT = 900;
constexpr int CHART_WIDTH = 900, CHART_HEIGHT = 350;
constexpr int CURVE_POINTS = 100000;

// No stored settings: every read gives its default (the display currency "USD").
class DefaultSettings : public SettingsProvider {
public:
    nlohmann::ordered_json get(const std::string&, const nlohmann::ordered_json& def) const override {
        return def;
    }
    void set(const std::string&, const nlohmann::ordered_json&) override {}
    std::optional<std::string> get_api_token() const override { return std::nullopt; }
    std::string get_api_url() const override { return {}; }
};

void BM_open_statistics_page(benchmark::State& state) {
    auto& journal = bench::year_journal();
    DefaultSettings settings;
    JournalSource source{[&]() -> DatabaseManager& { return journal.db(); }, "trading_stats.db"};
    QImage image(PAGE_WIDTH, PAGE_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    const bool by_account = state.range(0) != 0;
    for (auto _ : state) {
        StatisticsPage page(source, settings);
        if (by_account) page.set_account(bench::ACCOUNT);
        page.resize(PAGE_WIDTH, PAGE_HEIGHT);
        page.render(&image);
        benchmark::DoNotOptimize(image.bits());
    }
}
// by_account:1 opens for all accounts and loads again for the connected one (the start-up path).
BENCHMARK(BM_open_statistics_page)->ArgName("by_account")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::vector<double> random_walk(int n) {
    std::mt19937 rng(11);
    std::normal_distribution<double> step(0.0, 1.5);
    std::vector<double> values;
    values.reserve(n);
    double v = 10000;
    for (int i = 0; i < n; ++i) values.push_back(v += step(rng));
    return values;
}

void BM_paint_equity_curve(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    EquityChartWidget chart;
    chart.resize(CHART_WIDTH, CHART_HEIGHT);
    QStringList labels;
    for (int i = 0; i < n; ++i) labels << "06/30";
    chart.set_data(labels, random_walk(n));
    QImage image(CHART_WIDTH, CHART_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        chart.render(&image);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_paint_equity_curve)
    ->ArgName("points")
    ->Arg(CURVE_POINTS)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);

// The yardstick: one antialiased 2 px line through one point per pixel column of the plot area.
void BM_bare_polyline(benchmark::State& state) {
    const QRectF area = chart::plot_area(QSizeF(CHART_WIDTH, CHART_HEIGHT));
    const int columns = static_cast<int>(area.width());
    const std::vector<double> values = random_walk(columns);
    const chart::ValueRange range = chart::padded_range(values);
    std::vector<QPointF> points;
    for (int i = 0; i < columns; ++i)
        points.emplace_back(chart::x_of_index(area, i, columns), chart::y_of_value(area, range, values[i]));
    QImage image(CHART_WIDTH, CHART_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&image);
        p.fillRect(image.rect(), QColor(COLORS.bg_main));
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(COLORS.green_500), 2));
        p.drawPolyline(points.data(), static_cast<int>(points.size()));
        p.end();
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_bare_polyline)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
