/*
 * Keeps two in-memory records: the upper-cased symbols believed to have a running position,
 * checked against a limit, and the moment each instrument's cooldown began. Callers add and remove
 * symbols singly or replace the whole set from the list of open positions, which also yields the
 * symbols that have closed. Cooldowns have no timer: expiry is worked out when a symbol is asked
 * for. Log lines are written after the locks are released.
 */
#include "engine/trackers.h"

#include <cctype>

#include "common/logging.h"
#include "common/text.h"
#include "engine/number_text.h"

namespace mvx::engine {

namespace {

Logger& logger() { return get_logger("signal_trading_manager"); }

}  // namespace

SessionTracker::SessionTracker(int max_trades) : max_trades_(max_trades) {}

void SessionTracker::add_trade(const std::string& symbol) {
    std::string name = to_upper(symbol);
    {
        std::lock_guard lock(mutex_);
        traded_symbols_.insert(name);
    }
    logger().debug("Added " + name + " to active trades");
}

bool SessionTracker::remove_trade(const std::string& symbol) {
    std::string name = to_upper(symbol);
    bool removed;
    {
        std::lock_guard lock(mutex_);
        removed = traded_symbols_.erase(name) > 0;
    }
    if (removed) logger().debug("Removed " + name + " from active trades");
    return removed;
}

bool SessionTracker::is_symbol_traded(const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    return traded_symbols_.count(to_upper(symbol)) > 0;
}

std::set<std::string> SessionTracker::traded_symbols() const {
    std::lock_guard lock(mutex_);
    return traded_symbols_;
}

// The result is the old set minus the open symbols. With EURUSD and XAUUSD tracked and xauusd and
// GBPUSD open, it returns EURUSD and the set becomes GBPUSD and XAUUSD. An empty list reports
// every tracked symbol as closed.
std::set<std::string> SessionTracker::sync_with_symbols(const std::vector<std::string>& open_symbols) {
    std::set<std::string> current;
    for (const auto& s : open_symbols) current.insert(to_upper(s));
    std::set<std::string> closed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : traded_symbols_)
            if (!current.count(s)) closed.insert(s);
        traded_symbols_ = current;
    }
    for (const auto& s : closed) logger().debug("Synced: " + s + " position closed - will add to cooldown");
    return closed;
}

std::pair<bool, std::string> SessionTracker::can_trade_more(std::optional<int> current_positions) const {
    int running;
    {
        std::lock_guard lock(mutex_);
        // A count from the caller replaces the set's size instead of adding to it. With a limit of
        // 15, 14 running gives "OK (14/15 running, 1 slots)", and 15 is refused.
        running = current_positions ? *current_positions : static_cast<int>(traded_symbols_.size());
    }
    std::string of = std::to_string(running) + "/" + std::to_string(max_trades_);
    if (running >= max_trades_) return {false, "Max running trades (" + of + ")"};
    return {true, "OK (" + of + " running, " + std::to_string(max_trades_ - running) + " slots)"};
}

CooldownTracker::CooldownTracker(double cooldown_hours, Normalizer normalize)
    : cooldown_hours_(cooldown_hours), normalize_(std::move(normalize)) {}

std::string CooldownTracker::standard_name(const std::string& symbol) const {
    return normalize_ ? normalize_(symbol) : to_upper(symbol);
}

CooldownTracker::Duration CooldownTracker::length() const {
    // Fractions of an hour survive the conversion: 0.5 becomes 30 minutes.
    return std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::ratio<3600>>(cooldown_hours_));
}

void CooldownTracker::add_cooldown(const std::string& symbol) {
    std::string standard = standard_name(symbol);
    SystemTime now = get_clock().now();
    {
        std::lock_guard lock(mutex_);
        // The start is stored, not the end, so adding a symbol again restarts its full cooldown.
        cooldowns_[standard] = now;
    }
    std::string hours = number_text(cooldown_hours_) + "h";
    if (standard != to_upper(symbol))
        logger().debug("Added " + symbol + " (" + standard + ") to cooldown for " + hours);
    else
        logger().debug("Added " + symbol + " to cooldown for " + hours);
}

bool CooldownTracker::is_in_cooldown(const std::string& symbol) {
    return get_remaining_time(symbol).has_value();
}

std::optional<CooldownTracker::Duration> CooldownTracker::get_remaining_time(const std::string& symbol) {
    std::string standard = standard_name(symbol);
    SystemTime now = get_clock().now();
    std::lock_guard lock(mutex_);
    auto it = cooldowns_.find(standard);
    if (it == cooldowns_.end()) return std::nullopt;
    Duration remaining = length() - elapsed_since(it->second, now);
    // A remainder of exactly zero counts as over. The expired entry is erased here, which is why
    // even this query needs the lock and cannot be const.
    if (remaining <= Duration::zero()) {
        cooldowns_.erase(it);
        return std::nullopt;
    }
    return remaining;
}

}  // namespace mvx::engine
