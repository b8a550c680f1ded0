/*
 * Runs automatic trading on the GUI thread. START checks the login, the terminal connection and
 * the mode, then either hands over to the role-based control or starts a repeating timer plus one
 * early single shot, both of which lead to the same signal cycle. A cycle fetches signals, counts
 * them for the day, filters them and gives the rest to the engine. The engine reports back through
 * callbacks that are posted through the task runner, and an opened trade is then journaled,
 * announced and passed to the position monitor. auto_trade_enabled_ gates each cycle, so it has to
 * be set before one can do any work.
 */
#include "shell/trading_control.h"

#include <QString>
#include <cmath>
#include <exception>

#include "common/clock.h"
#include "common/crash_log.h"
#include "common/logging.h"
#include "engine/number_text.h"
#include "engine/signal_record.h"
#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "notify/notification_manager.h"
#include "shell/json_text.h"
#include "shell/position_monitor.h"
#include "shell/role_based_control.h"
#include "shell/session_flow.h"
#include "shell/shell.h"
#include "terminal/mt5_executor.h"

namespace mvx::shell {

using json = nlohmann::ordered_json;

namespace {

Logger& log() { return get_logger("marovintex_app"); }

const QString RULE(40, '=');

QString text_of(const json& record, const char* key) {
    return QString::fromStdString(engine::signal_text(record, key, "N/A"));
}

// The direction as the cycle's lines show it: `direction`, else `signal`, else "N/A".
QString shown_direction(const json& record) {
    return text_of(record, engine::signal_field(record, "direction") ? "direction" : "signal");
}

// The connected terminal account's number as the journal keeps it.
journal::AccountId account_of(terminal::MT5Executor& executor) {
    auto login = executor.login();
    if (!login) return std::nullopt;
    return std::to_string(*login);
}

}  // namespace

TradingControl::TradingControl(Shell& shell) : shell_(shell) {}

// The engine's trade callbacks capture this object, so they are cleared before it goes; the call
// does nothing if they were never set or are already released.
TradingControl::~TradingControl() { release_trading_manager_callbacks(); }

void TradingControl::start_trading() {
    ShellView& view = shell_.view();
    view.add_log("Starting trading bot...", "INFO");
    // Both checks come before the mode is looked at, so the role-based mode also needs a login and
    // a connected terminal. The login is tested first because its message is the one to act on
    // first.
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
    if (view.is_role_based_mode()) {
        start_role_based_trading();
        return;
    }
    auto_trade_enabled_ = true;
    // Does nothing when the monitor already runs, so a second START keeps the existing timer and
    // its rhythm, though it still queues a new first cycle below.
    start_signal_monitor();
    view.add_log("Auto-trading STARTED (ML Mode)", "SUCCESS");
    view.add_log("Monitoring market for ML signals...", "INFO");
    view.add_log("Signal check interval: 30 seconds", "INFO");
    if (notify::NotificationManager* notifications = shell_.services().notifications)
        notifications->notify("connection", "Auto-trading started (ML)");
    view.show_status("Trading Bot Running (ML Mode)");
    view.show_trading_running(true);
    show_today_figures();
    // The first cycle belongs to this START: one still waiting from a START that was stopped since
    // would run a second cycle right away.
    const unsigned long long run = ++signal_runs_;
    shell_.timers().single_shot(FIRST_CYCLE_DELAY_MS, [this, run] {
        // START, STOP and START within one second leave two shots pending: the first holds run 1,
        // finds signal_runs_ at 2 and does nothing, the second holds 2 and runs the cycle. After a
        // STOP alone the numbers still match, and the auto_trade_enabled_ test inside the cycle
        // turns the shot away.
        if (run == signal_runs_) check_and_execute_signals();
    });
}

void TradingControl::refuse_start(const QString& line, const QString& title, const QString& text) {
    shell_.view().add_log(line, "ERROR");
    shell_.view().warn(title, text);
    reset_controls();
}

void TradingControl::reset_controls() {
    // Runs even if nothing was started, so a refused START also logs the stop lines; if trading
    // was running when START was refused, this ends it.
    stop_trading();
    shell_.view().show_trading_running(false);
}

void TradingControl::start_role_based_trading() { shell_.role_based().start_role_based_trading(); }

void TradingControl::stop_trading() {
    // Both modes are stopped without asking which one is active, so one STOP serves either. The
    // flag is cleared before the timer goes, and from then on a cycle that is still queued returns
    // at once.
    shell_.role_based().stop_role_based_trading();
    auto_trade_enabled_ = false;
    stop_signal_monitor();
    shell_.view().add_log("Auto-trading STOPPED", "WARNING");
    shell_.view().show_status("Trading Bot Stopped");
}

void TradingControl::start_signal_monitor() {
    // A non-null signal_timer_ is what "running" means here and in signal_monitor_running(), so
    // there is at most one timer and stop_signal_monitor() must reset the pointer as well as stop
    // it.
    if (signal_timer_) return;
    // The timer first fires after a full interval of 30 s, which is why start_trading() adds its
    // own cycle after 1 s.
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
    // A timeout already queued when trading stopped, or when the window closed, does nothing.
    if (!auto_trade_enabled_ || shell_.shut_down()) return;
    ShellView& view = shell_.view();
    view.add_log(RULE, "INFO");
    view.add_log("SIGNAL CHECK CYCLE STARTING...", "INFO");
    // A failure ends this cycle only: it is logged and the timer stays active, so the next timeout
    // tries again. Nothing may escape from here, since the callers are Qt timer callbacks.
    try {
        run_cycle();
    } catch (const std::exception& e) {
        view.add_log(QString("Signal check error: ") + QString::fromUtf8(e.what()), "ERROR");
        view.add_log("Traceback: " + QString::fromStdString(current_stack_text()), "ERROR");
    } catch (...) {
        view.add_log("Signal check error: unknown error", "ERROR");
        view.add_log("Traceback: " + QString::fromStdString(current_stack_text()), "ERROR");
    }
}

void TradingControl::run_cycle() {
    ShellView& view = shell_.view();
    engine::SignalTradingManager& engine = shell_.services().engine;
    terminal::MT5Executor& executor = shell_.services().executor;

    view.add_log("Calling check_and_execute()...", "INFO");
    bool connected = executor.connected();
    view.add_log(connected ? "MT5 connected: True" : "MT5 connected: False", "INFO");
    // Without a connection the cycle ends before the fetch, so the day's signal count and the
    // shown figures stay as they were until a later cycle finds the terminal connected.
    if (!connected) {
        view.add_log("MT5 not connected - skipping", "WARNING");
        return;
    }
    // The running-trade limit counts only the symbols that still have a position.
    engine.session_tracker.sync_with_positions(executor.get_positions());

    view.add_log("Fetching signals from API...", "INFO");
    std::vector<json> signals = engine.fetch_signals();
    view.add_log(QString("Fetched %1 signals").arg(signals.size()), "INFO");
    // Counts what was fetched, before the filter, so "Signals Today" includes signals that are
    // never traded. The count has to precede show_today_figures(), which sends it.
    count_fetched_signals(signals);
    show_today_figures();

    if (signals.empty()) {
        view.add_log("No active signals from API", "WARNING");
    } else {
        for (const json& s : signals)
            view.add_log("  Signal: " + text_of(s, "symbol") + " " + shown_direction(s) +
                             " Grade:" + text_of(s, "grade"),
                         "INFO");
        view.add_log("Filtering signals...", "INFO");
        std::vector<json> tradeable = engine.filter_signals(signals);
        view.add_log(QString("Tradeable signals: %1").arg(tradeable.size()), "INFO");
        if (tradeable.empty()) {
            view.add_log("No tradeable signals after filtering", "WARNING");
        } else {
            for (const json& s : tradeable)
                view.add_log("  Ready to trade: " + text_of(s, "symbol"), "SUCCESS");
            // This runs on the GUI thread. With a runner that queues its posts, trade reports the
            // engine raises during the call are handled after the cycle has returned, so their
            // "TRADE OPENED" lines follow the "Executed" line.
            int executed = engine.process_signals(tradeable);
            view.add_log(QString("Executed %1 trades").arg(executed), executed > 0 ? "SUCCESS" : "INFO");
        }
    }
    view.add_log(RULE, "INFO");
}

void TradingControl::count_fetched_signals(const std::vector<json>& signals) {
    std::string today = format_local(get_clock().now(), "%Y-%m-%d");
    // The set covers one local day and is emptied by the first call on a new date, so it does not
    // grow from day to day.
    if (today != signals_day_) {
        signals_day_ = today;
        signals_seen_.clear();
    }
    for (const json& s : signals) {
        const json* id = engine::signal_field(s, "id");
        // The set removes repeats: a signal with id 7 that comes back in ten cycles is stored
        // once, as "id:7". The prefixes keep ids and whole records from colliding. A signal
        // without an id is compared by its full text, so a change in one of its fields makes it
        // count as a new one.
        signals_seen_.insert(id ? "id:" + id->dump() : "record:" + s.dump());
    }
}

void TradingControl::show_today_figures() {
    // A day that ended since the last fetch starts the count again.
    if (format_local(get_clock().now(), "%Y-%m-%d") != signals_day_) count_fetched_signals({});
    // "today_trades" is added only after a successful count. Without a journal, or when the count
    // throws, the key is left out, so the view is not told a false 0.
    json stats = {{"signals", signals_today()}};
    if (journal::DatabaseManager* journal = shell_.services().journal) {
        try {
            stats["today_trades"] =
                journal->count_trades_opened_today(account_of(shell_.services().executor));
        } catch (const std::exception& e) {
            log().error(std::string("Today's trades unavailable: ") + e.what());
        }
    }
    shell_.view().update_stats(stats);
}

void TradingControl::setup_trading_manager_callbacks() {
    engine::SignalTradingManager& engine = shell_.services().engine;
    TaskRunner& runner = shell_.runner();
    ShellView& view = shell_.view();
    log().info("Setting up trading manager callbacks...");
    // Reports may come from another thread, so the view is not touched here: the text is converted
    // to QStrings that the posted call owns, because the references end with this callback. An
    // exception while converting or posting is logged and does not reach the engine.
    engine.on_log = [&runner, &view](const std::string& message, const std::string& level) {
        try {
            runner.post([&view, m = QString::fromStdString(message), l = QString::fromStdString(level)] {
                view.add_log(m, l);
            });
        } catch (const std::exception& e) {
            log().error(std::string("log_callback error: ") + e.what());
        }
    };
    // The trade is copied into the posted call, since the reference may no longer be valid when
    // that call runs.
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
    // The flag makes a second release return before it touches the engine, so an explicit release
    // followed by the destructor is fine.
    if (!callbacks_set_) return;
    engine::SignalTradingManager& engine = shell_.services().engine;
    engine.on_log = nullptr;
    engine.on_trade_executed = nullptr;
    engine.on_trade_failed = nullptr;
    callbacks_set_ = false;
}

void TradingControl::journal_opened_trade(const json& trade, const std::string& symbol,
                                          const std::string& direction, double lot, double price,
                                          const std::string& failure_prefix) {
    const ShellServices& services = shell_.services();
    // A position whose close a poll already reported (it opened and closed before its report arrived)
    // keeps its closed row: writing the open row again would replace it.
    if (!services.journal || shell_.positions().reported_closed(json_ticket(trade))) return;
    try {
        services.journal->record_trade(json_ticket(trade), symbol, direction, lot, price, std::nullopt,
                                       account_of(services.executor));
    } catch (const std::exception& e) {
        // A failed write is logged and goes no further, so the caller still carries on with the
        // steps that follow the journal entry.
        log().error(failure_prefix + e.what());
    }
}

void TradingControl::on_trade_executed(const json& trade) {
    const ShellServices& services = shell_.services();
    const std::string symbol = json_text(trade, "symbol", "N/A").toStdString();
    const std::string direction = json_text(trade, "direction", "N/A").toStdString();
    const double lot = json_number(trade, "lot_size");
    const double price = json_number(trade, "price");
    shell_.view().add_log(
        QString::fromStdString("TRADE OPENED: " + direction + " " + symbol + " " + engine::number_text(lot) +
                               " lots @ " + engine::fixed_text(price, 5)),
        "SUCCESS");
    // Written before show_today_figures() below, so that the count read from the journal can
    // include this trade.
    journal_opened_trade(trade, symbol, direction, lot, price, "Could not journal the trade: ");
    if (services.notifications) services.notifications->notify_entry(symbol, direction, price);
    // The monitor gets the terminal's name for the symbol, or the engine's own name if it cannot
    // be resolved, while the journal and the notification keep the engine's. The trade is
    // announced before poll(), so the monitor already expects it when it looks at the positions.
    shell_.positions().expect_opened(trade, services.executor.resolve_symbol(symbol).value_or(symbol),
                                     terminal::ORDER_MAGIC, terminal::ORDER_COMMENT);
    shell_.positions().poll();
    show_today_figures();
}

void TradingControl::on_trade_failed(const json& failure) {
    shell_.view().add_log("Trade failed: " + json_text(failure, "symbol", "N/A") + " - " +
                              json_text(failure, "error", "Unknown"),
                          "ERROR");
}

}  // namespace mvx::shell
