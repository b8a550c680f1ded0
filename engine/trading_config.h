#pragma once
// The signal engine's limits and lot bounds.

namespace mvx::engine {

struct TradingConfig {
    int max_trades_per_session = 15;  // most positions the session tracker allows open at once
    int max_concurrent_trades = 15;   // most open positions before a new trade is refused
    double cooldown_hours = 2.0;      // length of a symbol's cooldown
    double max_lot_size = 0.1;        // upper bound handed to the lot calculator
    double default_lot_size = 0.01;   // lot used when the dynamic calculation cannot run
};

}  // namespace mvx::engine
