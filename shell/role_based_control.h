#pragma once
// The role-based mode of START: the window's role-based start and the role-based manager's
// callbacks. The manager (strategy/role_based_trading_manager.h) is created on the first
// role-based start and kept; its symbol selection runs once, and a later start trades at once.
//
//   start_role_based_trading()     START with "Role-Based" chosen (TradingControl forwards to it)
//   stop_role_based_trading()      STOP: stops a running manager ("Role-Based trading STOPPED"); a
//                                  selection still running then completes without starting trading,
//                                  and its symbols are kept for the next start
//   on_role_based_close(symbol, profit)   the position monitor saw a role-based position close:
//                                  counts towards the symbol's run of losses
//   shutdown()                     the window closes: the loop is stopped and joined
//
// The manager's progress and completion arrive on the GUI thread; its trade and log callbacks come
// on its trading thread and reach the view through shell.runner().post. Tests hand in a factory
// that builds the manager over the simulated terminal.

#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "strategy/role_based_trading_manager.h"

namespace mvx::shell {

class Shell;

class RoleBasedControl {
public:
    using Manager = strategy::RoleBasedTradingManager;
    using ManagerFactory = std::function<std::unique_ptr<Manager>(Manager::LogCallback on_log)>;

    static constexpr int REFRESH_AFTER_TRADE_MS = 500;

    explicit RoleBasedControl(Shell& shell);
    ~RoleBasedControl();

    // Replaces how the manager is built (before the first role-based start).
    void set_manager_factory(ManagerFactory factory) { factory_ = std::move(factory); }

    Manager* role_based_manager() const { return role_based_manager_.get(); }
    bool role_based_initialized() const { return role_based_initialized_; }
    // Role-based trading runs (auto_trade_enabled of the role-based mode).
    bool auto_trade_enabled() const { return auto_trade_enabled_; }
    // Role-based trading runs, or a START waits for its selection to finish.
    bool started() const { return auto_trade_enabled_ || start_pending_; }

    void start_role_based_trading();
    void stop_role_based_trading();
    void on_role_based_close(const std::string& symbol, double profit);
    void shutdown();

    // ---- the manager's callbacks ----
    void _role_log_callback(const std::string& message, const std::string& level);
    void _on_role_progress(int current, int total, const std::string& symbol);
    void _on_role_init_complete(const strategy::PassedSymbols& passed,
                                const strategy::BacktestResults& results);
    void _update_role_ui_after_init(const strategy::PassedSymbols& passed, double avg_win_rate);
    // The selection failed (no tradeable symbol, an error on the worker): the controls leave the
    // initialising state, and a START still waiting for it ends as a failed start.
    void _on_role_init_failed(const std::string& message);
    void _start_role_trading_after_init();
    void _on_role_trade_executed(const nlohmann::ordered_json& trade);
    void _on_role_trade_failed(const nlohmann::ordered_json& failure);

private:
    bool create_manager();
    // The controls back to stopped, as after a failed start.
    void reset_controls();

    Shell& shell_;
    ManagerFactory factory_;
    std::unique_ptr<Manager> role_based_manager_;
    bool role_based_initialized_ = false;
    bool auto_trade_enabled_ = false;
    // START is waiting for the selection to finish; a STOP meanwhile clears it.
    bool start_pending_ = false;
    // The terminal account the last selection was started on.
    std::optional<long long> selection_login_;
};

}  // namespace mvx::shell
