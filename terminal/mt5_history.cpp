/*
 * Reads one position's deals from the account history, answering nullopt when the history cannot
 * be read and an empty list when it holds none for the position.
 */
#include <exception>

#include "common/logging.h"
#include "terminal/mt5_executor.h"

namespace mvx::terminal {

std::optional<std::vector<TradeDeal>> MT5Executor::get_position_deals(unsigned long long position_id) {
    if (!is_available() || !connected_.load()) return std::nullopt;
    try {
        auto deals = api_->history_deals_get(position_id);
        if (!deals) {
            get_logger("mt5_executor").warning("No history answer for position " + std::to_string(position_id));
            return std::nullopt;
        }
        std::vector<TradeDeal> own;
        // Unlike read_closing_deal, this keeps a deal listed twice and amounts that are not
        // numbers, in the terminal's order.
        for (const TradeDeal& d : *deals)
            if (d.position_id == position_id) own.push_back(d);
        return own;
    } catch (const std::exception& e) {
        get_logger("mt5_executor")
            .error("Error reading the deals of position " + std::to_string(position_id) + ": " + e.what());
        return std::nullopt;
    }
}

}  // namespace mvx::terminal
