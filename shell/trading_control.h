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
//   start_role_based_trading()            START with "Role-Based" chosen: RoleBasedControl takes over

#include <QString>
#include <memory>
#include <nlohmann/json.hpp>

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
    void on_trade_failed(const nlohmann::ordered_json& failure);
    void start_role_based_trading();

private:
    // A START that cannot go on: the line, the warning box, and the controls back to stopped.
    void refuse_start(const QString& line, const QString& title, const QString& text);

    Shell& shell_;
    bool auto_trade_enabled_ = false;
    std::unique_ptr<Timer> signal_timer_;  // null while the monitor is stopped
    bool callbacks_set_ = false;
};

}  // namespace mvx::shell
