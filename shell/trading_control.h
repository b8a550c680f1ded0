#pragma once
// Automatic trading: START and STOP of the home controls, the 30 s signal monitor and one signal
// cycle, the signal engine's callbacks and what follows each opened trade.
//
//   start_trading() / stop_trading()      START / STOP
//   start_signal_monitor() / stop_signal_monitor()   the repeating cycle (shell.timers())
//   check_and_execute_signals()           one signal cycle, a plain call on the GUI thread; the
//                                         monitor's timeout and the first run after START call it
//   setup_trading_manager_callbacks()     the engine's on_log / on_trade_executed / on_trade_failed,
//                                         posted to the GUI thread through shell.runner().post
//   on_trade_executed(trade), on_trade_failed(failure)   on the GUI thread
//   start_role_based_trading()            START with the role-based mode chosen: RoleBasedControl takes over
//
// The home controls' "Today's Trades:" (the journal's trades opened today on the connected account)
// and "Signals Today:" (distinct signals fetched since local midnight, from the process Clock) are
// sent to the view at START, after each fetch and after each opened trade.

#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace mvx::shell {

class Shell;
class Timer;

class TradingControl {
public:
    static constexpr int SIGNAL_CHECK_INTERVAL_MS = 30000;
    static constexpr int FIRST_CYCLE_DELAY_MS = 1000;

    explicit TradingControl(Shell& shell);
    ~TradingControl();

    bool auto_trade_enabled() const { return auto_trade_enabled_; }
    bool signal_monitor_running() const { return signal_timer_ != nullptr; }

    void start_trading();
    void stop_trading();
    void start_signal_monitor();
    void stop_signal_monitor();
    void check_and_execute_signals();

    void setup_trading_manager_callbacks();
    // The engine may outlive the shell: its callbacks are cleared before the controllers go.
    void release_trading_manager_callbacks();
    void on_trade_executed(const nlohmann::ordered_json& trade);
    // The journal's open row of a trade just placed (by either mode), on the GUI thread: not written
    // for a position whose close the position monitor already reported. A failed write is logged
    // with `failure_prefix`.
    void journal_opened_trade(const nlohmann::ordered_json& trade, const std::string& symbol,
                              const std::string& direction, double lot, double price,
                              const std::string& failure_prefix);
    void on_trade_failed(const nlohmann::ordered_json& failure);
    void start_role_based_trading();

    // Distinct signals fetched today.
    int signals_today() const { return static_cast<int>(signals_seen_.size()); }
    // "today_trades" (when the journal answers) and "signals" to the home controls.
    void show_today_figures();

private:
    // A START that cannot go on: the line, the warning box, and the controls back to stopped.
    void refuse_start(const QString& line, const QString& title, const QString& text);
    // The controls back to stopped, which stops trading as their STOP would.
    void reset_controls();
    void run_cycle();
    void count_fetched_signals(const std::vector<nlohmann::ordered_json>& signals);

    Shell& shell_;
    bool auto_trade_enabled_ = false;
    std::unique_ptr<Timer> signal_timer_;  // null while the monitor is stopped
    unsigned long long signal_runs_ = 0;   // counts the signal-mode STARTs
    bool callbacks_set_ = false;
    std::string signals_day_;             // local date the set below belongs to
    std::set<std::string> signals_seen_;  // the day's signals, by id (or by their text without one)
};

}  // namespace mvx::shell
