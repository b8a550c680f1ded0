#pragma once
// The instruments the market model knows and the price factors they are made of.

#include <string>
#include <vector>

#include "simulator/market/market_model.h"

namespace mvx::sim::detail {

// A source of price movement: a currency's value in US dollars, a metal's, or one instrument of its
// own (an index, a stock, a coin, a grade of oil).
struct FactorDef {
    std::string name;
    double level;      // value in USD (currencies, metals) or the instrument's price level
    double daily_vol;  // relative
};

struct InstrumentDef {
    InstrumentSpec instr;
    std::string asset_factor;  // empty: none
    std::string quote_factor;  // empty: none (the price is the asset factor itself)
};

const std::vector<FactorDef>& factor_table();
const std::vector<InstrumentDef>& instrument_table();

}  // namespace mvx::sim::detail
