#pragma once
// The trigger rule of the global take-profit and stop-loss, apart from the page: when the floating
// profit reaches an enabled level it closes every open position through the close command and raises
// one notice.
//
// A level that stays reached (a close that keeps failing, for instance while the market is closed)
// does not close again on every evaluation: the notice is raised once per crossing, the close is
// retried at most once every RETRY_INTERVAL while the level stays reached, and a new crossing (with
// its notice) needs the condition to have cleared first. Time comes from get_clock(), so tests drive
// the retry with a ManualClock.

#include <chrono>
#include <functional>
#include <string>

#include "app/screens/pnl_chart_model.h"
#include "common/clock.h"

namespace mvx::app {

// What a close of all positions reports: success only when every position was closed.
struct CloseAllOutcome {
    bool success = false;
    std::string message;
};

// Closes every open position at once, without asking anyone.
using CloseAllCommand = std::function<CloseAllOutcome()>;

class GlobalTPSLRule {
public:
    static constexpr std::chrono::seconds RETRY_INTERVAL{10};

    enum class Level { TP, SL };
    // Raised once per crossing, after its close ran: the level, the profit and how the close went.
    using Notice = std::function<void(Level level, double current_pnl, const CloseAllOutcome& outcome)>;

    GlobalTPSLRule(CloseAllCommand close_all, Notice notice);

    // Evaluates both levels against the profit, take-profit first. A level of 0 never fires; a
    // take-profit fires at the level or above, a stop-loss at the level or below. Does nothing while
    // a close it started is still running (a close that lets events run may bring a tick along).
    void check_global_tpsl(const TpSlLevels& levels, double current_pnl);

    // Whether the level has been reached and has not cleared since.
    bool holding(Level level) const { return state(level).holding; }

private:
    struct LevelState {
        bool holding = false;
        SystemTime last_attempt{};
    };

    const LevelState& state(Level level) const { return level == Level::TP ? tp_ : sl_; }
    void evaluate(Level level, bool reached, double current_pnl, double target);
    CloseAllOutcome attempt_close(Level level, LevelState& state);

    CloseAllCommand close_all_;
    Notice notice_;
    LevelState tp_;
    LevelState sl_;
    bool closing_ = false;
};

const char* to_string(GlobalTPSLRule::Level level);

}  // namespace mvx::app
