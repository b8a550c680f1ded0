// The positions page's update with 200 rows: the whole table, a close button per row, rebuilt as
// at every poll of the position monitor, on the offscreen platform.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QTableWidget>
#include <vector>

#include "app/screens/trade_page.h"
#include "common/settings.h"
#include "support/memory_settings.h"

using namespace mvx;

namespace {

std::vector<nlohmann::ordered_json> rows(int n, double shift) {
    std::vector<nlohmann::ordered_json> list;
    for (int i = 0; i < n; ++i)
        list.push_back({{"ticket", 1000 + i},
                        {"symbol", i % 2 ? "EURUSDm" : "XAUUSDm"},
                        {"type", i % 2 ? "SELL" : "BUY"},
                        {"volume", 0.01},
                        {"open_price", 1.1},
                        {"profit", (i % 7 - 3) * 1.5 + shift},
                        {"tp", i % 3 ? 1.2 : 0.0},
                        {"sl", i % 4 ? 1.0 : 0.0}});
    return list;
}

void BM_UpdatePositions(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    MemorySettings settings;
    app::TradePage page(settings);
    page.resize(1300, 800);
    page.show();
    auto a = rows(n, 0.0);
    auto b = rows(n, 0.25);
    bool flip = false;
    for (auto _ : state) {
        page.update_positions(flip ? a : b);
        QApplication::processEvents();  // layout and paint of the new rows
        flip = !flip;
    }
    state.counters["rows"] = page.table()->rowCount();
}
BENCHMARK(BM_UpdatePositions)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
