#pragma once
// Active trading signals as the web service would publish them, computed from the market model at
// a moment: entry at the current price, stops at multiples of the recent 15-minute volatility, a
// direction from two moving averages, a confidence and a grade. The same model, moment and
// options always give the same list.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/clock.h"
#include "simulator/market/market_model.h"

namespace mvx::sim {

// Where a signal's stop-loss and take-profit sit, in multiples of the recent 15-minute volatility.
struct StopMultiples {
    double stop_atr_multiple = 1.5;
    double target_atr_multiple = 3.0;
};

struct SignalOptions {
    // Canonical instrument names; empty: every instrument of the model.
    std::vector<std::string> instruments;
    int max_signals = 8;
    double min_confidence = 0.55;
    double stop_atr_multiple = 1.5;
    double target_atr_multiple = 3.0;
    // By canonical instrument name: multiples that replace the two above for that instrument (a
    // demo or a test that wants one market's stops hit within a minute and another's far away).
    std::map<std::string, StopMultiples> instrument_stops;
};

// Grade for a confidence: A+ from 0.90, A from 0.85, B+ from 0.80, B from 0.75, C+ from 0.65, else C.
std::string grade_for_confidence(double confidence);

// The name signals give an instrument: the standard name of the symbol tables, which every broker's
// names resolve from (the market's GER40 is signalled as DE30).
std::string signal_symbol_name(const std::string& market_name);

// The signal records, best confidence first; instruments whose market is closed give none.
nlohmann::ordered_json generate_active_signals(const MarketModel& model, SystemTime t,
                                               const SignalOptions& options);

}  // namespace mvx::sim
