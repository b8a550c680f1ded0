#include "shell/global_trailing_stop.h"

#include <cmath>

#include "common/settings.h"
#include "shell/setting_keys.h"
#include "shell/shell.h"

namespace mvx::shell {

TrailingSettings TrailingSettings::read(const SettingsProvider& settings) {
    using namespace shell::settings;
    TrailingSettings s;
    s.enabled = setting_bool(settings, GLOBAL_TRAILING_ENABLED, DEFAULT_GLOBAL_TRAILING_ENABLED);
    s.trigger = setting_double(settings, GLOBAL_TRAILING_TRIGGER, DEFAULT_GLOBAL_TRAILING_TRIGGER);
    s.distance = setting_double(settings, GLOBAL_TRAILING_DISTANCE, DEFAULT_GLOBAL_TRAILING_DISTANCE);
    s.min_lock = setting_double(settings, GLOBAL_TRAILING_MIN_LOCK, DEFAULT_GLOBAL_TRAILING_MIN_LOCK);
    return s;
}

TrailingDecision decide_trailing(const TrailingState& state, const TrailingSettings& settings, double total,
                                 size_t open_positions) {
    TrailingDecision d;
    d.next = state;
    if (open_positions == 0) {
        d.reset = state.active;
        d.next = TrailingState{};
        return d;
    }
    if (!std::isfinite(total)) return d;
    if (!state.active) {
        if (total >= settings.trigger) {
            d.activated = true;
            d.next = TrailingState{true, total};
        }
        return d;
    }
    if (total > state.peak_profit) {
        d.new_peak = true;
        d.previous_peak = state.peak_profit;
        d.next.peak_profit = total;
    }
    double drawdown = d.next.peak_profit - total;
    bool by_drawdown = drawdown >= settings.distance;
    bool by_min_lock = total <= settings.min_lock;
    if (by_drawdown || by_min_lock) {
        d.close_all = true;
        d.peak = d.next.peak_profit;
        d.drawdown = drawdown;
        d.by_min_lock = by_min_lock;
        d.next = TrailingState{};
    }
    return d;
}

GlobalTrailingStop::GlobalTrailingStop(Shell& shell) : shell_(shell) {}

void GlobalTrailingStop::check(const std::vector<nlohmann::ordered_json>& positions, double total_profit) {
    TrailingSettings settings = TrailingSettings::read(shell_.services().settings);
    TrailingDecision d = decide_trailing(state_, settings, total_profit, positions.size());
    state_ = d.next;
}

}  // namespace mvx::shell
