#pragma once
// The global trailing stop on the summed floating profit of all open positions. Once the total
// reaches the trigger it remembers the highest total; when the total falls back by the distance from
// that peak, or to the minimum lock or below, every position is closed.
//
//   decide_trailing(state, settings, total, open_positions)   the pure decision: the next state and
//                                                             what this poll does
//   GlobalTrailingStop::check(positions, total)   called by the position monitor at each poll while
//                                                 the switch is on; applies the decision, and is where
//                                                 its lines and the close (PositionMonitor::close_all
//                                                 with skip_confirmation) belong
//
// The state lives for the process and starts inactive; nothing is persisted. It belongs to the
// account its positions were seen on: a poll on another login (the connection dialog logged in
// elsewhere) starts inactive. Settings are read afresh at every poll. A total that is not a number changes
// nothing. A close that leaves a position open keeps the trail active with its peak (no "Locked" notice), so
// the next poll closes again.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mvx {
class SettingsProvider;
}

namespace mvx::shell {

class Shell;

struct TrailingSettings {
    bool enabled = true;
    double trigger = 10.0;
    double distance = 3.0;
    double min_lock = 5.0;

    // The four settings, each at its default when missing or of another type; an amount outside the
    // settings page's range for it at the nearest end of that range.
    static TrailingSettings read(const SettingsProvider& settings);
};

struct TrailingState {
    bool active = false;
    double peak_profit = 0.0;
    bool operator==(const TrailingState&) const = default;
};

// What one poll does; a poll may both raise the peak and close (a minimum lock above the peak).
struct TrailingDecision {
    TrailingState next;
    bool reset = false;        // an active trail found no open positions
    bool activated = false;    // the total reached the trigger; the activating poll never closes
    bool new_peak = false;     // a higher total while active; previous_peak is the one it replaces
    bool close_all = false;    // drawdown >= distance, or total <= min lock
    bool by_min_lock = false;  // close_all: the minimum lock is the reason shown
    double previous_peak = 0.0;
    double peak = 0.0;      // close_all: the peak it closed from
    double drawdown = 0.0;  // close_all
};

TrailingDecision decide_trailing(const TrailingState& state, const TrailingSettings& settings, double total,
                                 size_t open_positions);

class GlobalTrailingStop {
public:
    explicit GlobalTrailingStop(Shell& shell);

    const TrailingState& state() const { return state_; }
    void check(const std::vector<nlohmann::ordered_json>& positions, double total_profit);

private:
    Shell& shell_;
    TrailingState state_;
    std::optional<long long> account_;  // the login the state was reached on
};

}  // namespace mvx::shell
