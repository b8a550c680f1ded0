#include "shell/trading_control.h"

#include <QString>

#include "engine/signal_trading_manager.h"
#include "shell/json_text.h"
#include "shell/role_based_control.h"
#include "shell/session_flow.h"
#include "shell/shell.h"

namespace mvx::shell {

using json = nlohmann::ordered_json;

TradingControl::TradingControl(Shell& shell) : shell_(shell) {}

TradingControl::~TradingControl() { release_trading_manager_callbacks(); }

void TradingControl::start_trading() {
    ShellView& view = shell_.view();
    view.add_log("Starting trading bot...", "INFO");
    if (!shell_.session().is_logged_in()) {
        refuse_start("ERROR: Not logged in. Click MT5 button to connect.", "Not Logged In",
                     "Please click the MT5 button to login first");
        return;
    }
    if (!shell_.session().is_mt5_connected()) {
        refuse_start("ERROR: MT5 not connected. Click MT5 button to connect.", "Not Connected",
                     "Please connect to MT5 first");
        return;
    }
    auto_trade_enabled_ = true;
    start_signal_monitor();
    view.add_log("Auto-trading STARTED (ML Mode)", "SUCCESS");
    view.add_log("Monitoring market for ML signals...", "INFO");
    view.add_log("Signal check interval: 30 seconds", "INFO");
    view.show_status("Trading Bot Running (ML Mode)");
    view.show_trading_running(true);
    shell_.timers().single_shot(FIRST_CYCLE_DELAY_MS, [this] { check_and_execute_signals(); });
}

void TradingControl::refuse_start(const QString& line, const QString& title, const QString& text) {
    shell_.view().add_log(line, "ERROR");
    shell_.view().warn(title, text);
    stop_trading();
    shell_.view().show_trading_running(false);
}

void TradingControl::start_role_based_trading() { shell_.role_based().start_role_based_trading(); }

void TradingControl::stop_trading() {
    shell_.role_based().stop_role_based_trading();
    auto_trade_enabled_ = false;
    stop_signal_monitor();
    shell_.view().add_log("Auto-trading STOPPED", "WARNING");
    shell_.view().show_status("Trading Bot Stopped");
}

void TradingControl::start_signal_monitor() {
    if (signal_timer_) return;
    signal_timer_ = shell_.timers().create([this] { check_and_execute_signals(); });
    signal_timer_->start(SIGNAL_CHECK_INTERVAL_MS);
    shell_.view().add_log("Signal monitor started (30s interval)", "INFO");
}

void TradingControl::stop_signal_monitor() {
    if (!signal_timer_) return;
    signal_timer_->stop();
    signal_timer_.reset();
    shell_.view().add_log("Signal monitor stopped", "INFO");
}

void TradingControl::check_and_execute_signals() {
    // A timeout already queued when trading stopped does nothing.
    if (!auto_trade_enabled_) return;
}

void TradingControl::setup_trading_manager_callbacks() {
    engine::SignalTradingManager& engine = shell_.services().engine;
    TaskRunner& runner = shell_.runner();
    ShellView& view = shell_.view();
    engine.on_log = [&runner, &view](const std::string& message, const std::string& level) {
        runner.post([&view, m = QString::fromStdString(message), l = QString::fromStdString(level)] {
            view.add_log(m, l);
        });
    };
    engine.on_trade_executed = [&runner, this](const json& trade) {
        runner.post([this, trade] { on_trade_executed(trade); });
    };
    engine.on_trade_failed = [&runner, this](const json& failure) {
        runner.post([this, failure] { on_trade_failed(failure); });
    };
    callbacks_set_ = true;
    view.add_log("Trading manager callbacks initialized", "SUCCESS");
}

void TradingControl::release_trading_manager_callbacks() {
    if (!callbacks_set_) return;
    engine::SignalTradingManager& engine = shell_.services().engine;
    engine.on_log = nullptr;
    engine.on_trade_executed = nullptr;
    engine.on_trade_failed = nullptr;
    callbacks_set_ = false;
}

void TradingControl::on_trade_executed(const json& trade) { (void)trade; }

void TradingControl::on_trade_failed(const json& failure) {
    shell_.view().add_log("Trade failed: " + json_text(failure, "symbol", "N/A") + " - " +
                              json_text(failure, "error", "Unknown"),
                          "ERROR");
}

}  // namespace mvx::shell
