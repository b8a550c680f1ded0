#pragma once
// Bar series for the strategy tests: the committed market-model series and their pandas columns,
// and small hand-made tables.

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "terminal/terminal_api.h"

namespace mvx::strategy_test {

// A CSV file of numbers with a header line: column name -> values ("nan" reads as NaN).
inline std::map<std::string, std::vector<double>> read_columns(const std::string& file) {
    std::ifstream in(std::string(STRATEGY_TEST_DATA) + "/" + file);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    std::stringstream header(line);
    for (std::string name; std::getline(header, name, ',');) names.push_back(name);
    std::map<std::string, std::vector<double>> columns;
    while (std::getline(in, line)) {
        std::stringstream row(line);
        std::string cell;
        for (std::size_t c = 0; c < names.size() && std::getline(row, cell, ','); ++c)
            columns[names[c]].push_back(cell == "nan" ? std::nan("") : std::stod(cell));
    }
    return columns;
}

inline std::vector<terminal::Bar> read_bars(const std::string& file) {
    auto cols = read_columns(file);
    std::vector<terminal::Bar> bars(cols["close"].size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
        bars[i].time = static_cast<long long>(cols["time"][i]);
        bars[i].open = cols["open"][i];
        bars[i].high = cols["high"][i];
        bars[i].low = cols["low"][i];
        bars[i].close = cols["close"][i];
    }
    return bars;
}

inline terminal::Bar bar(double open, double high, double low, double close, long long time = 0) {
    terminal::Bar b;
    b.time = time;
    b.open = open;
    b.high = high;
    b.low = low;
    b.close = close;
    return b;
}

// A steady climb whose every bar is a strong bullish candle with the high rising faster than the
// low: the buy rule fires on every row once the indicators are warm, and each trade reaches its
// target within a few bars.
inline std::vector<terminal::Bar> climbing_bars(int count) {
    std::vector<terminal::Bar> bars;
    for (int t = 0; t < count; ++t) {
        const double close = 1.0 + 0.001 * t;
        const double open = close - 0.0008 - 0.00001 * t;
        bars.push_back(bar(open, close + 0.0001, open - 0.0001, close, 1767000000 + 900LL * t));
    }
    return bars;
}

}  // namespace mvx::strategy_test
