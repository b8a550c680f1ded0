// Writes the two bar series the indicator reference tests use: 1000 M15 bars of the market model,
// the most trending and the most choppy of a few instruments over twelve weekly end times, as CSV
// (time,open,high,low,close).
// Usage: strategy_series_export <folder>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "simulator/market/market_model.h"

namespace {

using namespace mvx;

// How directly the closes travelled: net move over the summed moves (1 = straight line).
double efficiency(const std::vector<terminal::Bar>& bars) {
    double path = 0.0;
    for (std::size_t i = 1; i < bars.size(); ++i) path += std::fabs(bars[i].close - bars[i - 1].close);
    return path > 0 ? std::fabs(bars.back().close - bars.front().close) / path : 0.0;
}

bool write_csv(const std::filesystem::path& file, const std::vector<terminal::Bar>& bars) {
    std::ofstream out(file);
    out << "time,open,high,low,close\n";
    char line[256];
    for (const auto& b : bars) {
        std::snprintf(line, sizeof line, "%lld,%.17g,%.17g,%.17g,%.17g\n", b.time, b.open, b.high, b.low,
                      b.close);
        out << line;
    }
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: strategy_series_export <folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    sim::MarketModel model(20240611);
    const SystemTime first_end = from_epoch_seconds(1767693600);  // 2026-01-06 10:00 UTC
    std::string best_trend, best_chop;
    double trend_score = -1.0, chop_score = 2.0;
    std::vector<terminal::Bar> trend_bars, chop_bars;
    for (const char* name : {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCHF", "XAUUSD", "US500", "BTCUSD"}) {
        for (int week = 0; week < 12; ++week) {
            const SystemTime end = first_end + std::chrono::hours(24 * 7 * week);
            auto bars = model.bars(name, terminal::TIMEFRAME_M15, end, 1000);
            if (bars.size() != 1000) continue;
            const double e = efficiency(bars);
            const std::string label = std::string(name) + " +" + std::to_string(week) + "w";
            if (e > trend_score) trend_score = e, best_trend = label, trend_bars = bars;
            if (e < chop_score) chop_score = e, best_chop = label, chop_bars = bars;
        }
    }
    std::cout << "trending: " << best_trend << " (" << trend_score << "), choppy: " << best_chop << " ("
              << chop_score << ")\n";
    return write_csv(folder / "trending_bars.csv", trend_bars) &&
                   write_csv(folder / "choppy_bars.csv", chop_bars)
               ? 0
               : 1;
}
