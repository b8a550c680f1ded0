#pragma once
// The engine's two small trackers: the symbols believed to have a running position (and the limit
// of running trades), and the cooldown of each instrument. Each guards its own data.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace mvx::engine {

class SessionTracker {
public:
    explicit SessionTracker(int max_trades = 15);

    int max_trades() const { return max_trades_; }

    void add_trade(const std::string& symbol);
    bool remove_trade(const std::string& symbol);
    bool is_symbol_traded(const std::string& symbol) const;
    std::set<std::string> traded_symbols() const;

    // Replaces the tracked set by the symbols of the open positions; returns the symbols that were
    // tracked but have no open position any more.
    template <class PositionList>
    std::set<std::string> sync_with_positions(const PositionList& positions) {
        std::vector<std::string> symbols;
        for (const auto& p : positions) symbols.push_back(p.symbol);
        return sync_with_symbols(symbols);
    }
    std::set<std::string> sync_with_symbols(const std::vector<std::string>& open_symbols);

    // (allowed, reason). Without a count the tracked set's size is the running count.
    std::pair<bool, std::string> can_trade_more(std::optional<int> current_positions = std::nullopt) const;

private:
    const int max_trades_;
    mutable std::mutex mutex_;
    std::set<std::string> traded_symbols_;
};

class CooldownTracker {
public:
    using Normalizer = std::function<std::string(const std::string&)>;
    using Duration = std::chrono::system_clock::duration;

    // The normalizer maps a broker name to its standard name; without one the name is upper-cased.
    explicit CooldownTracker(double cooldown_hours = 2.0, Normalizer normalize = {});

    double cooldown_hours() const { return cooldown_hours_; }

    void add_cooldown(const std::string& symbol);
    bool is_in_cooldown(const std::string& symbol);
    // Remaining cooldown, or nullopt when the symbol is not cooling down.
    std::optional<Duration> get_remaining_time(const std::string& symbol);

private:
    std::string standard_name(const std::string& symbol) const;
    Duration length() const;

    const double cooldown_hours_;
    Normalizer normalize_;
    std::mutex mutex_;
    std::map<std::string, SystemTime> cooldowns_;
};

}  // namespace mvx::engine
