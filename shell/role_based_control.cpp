/*
 * Runs the role-based trading mode for the window. A start builds the manager if there is none,
 * has it select symbols unless a selection for the connected account is already held, and then
 * starts its loop; a selection that completes later comes back to the same last step through the
 * GUI runner. Three flags carry the state between these steps: symbols are held, a start waits for
 * them, trading runs. Stopping or shutting down clears the waiting flag, so a late completion does
 * not begin trading. Executed trades are handed on to the log, the notifications, the journal and
 * the position monitor.
 */
#include "shell/role_based_control.h"

#include <exception>

#include "common/logging.h"
#include "journal/database_manager.h"
#include "notify/notification_manager.h"
#include "shell/json_text.h"
#include "shell/position_monitor.h"
#include "shell/shell.h"
#include "shell/trading_control.h"
#include "terminal/executor_format.h"
#include "terminal/mt5_executor.h"

namespace mvx::shell {

using json = nlohmann::ordered_json;

namespace {

Logger& log() { return get_logger("marovintex_app"); }

const QString RULE(50, '=');

}  // namespace

RoleBasedControl::RoleBasedControl(Shell& shell) : shell_(shell) {
    // The default factory keeps a reference to the shell's services, so they must outlive this
    // object. Nothing is built yet, which leaves set_manager_factory() time to replace the factory
    // before the first start.
    factory_ = [&services = shell_.services()](Manager::LogCallback on_log) {
        return std::make_unique<Manager>(services.executor, services.api_client, std::move(on_log));
    };
    // The closes of role-based positions feed the run of losses that blocks a symbol.
    shell_.positions().on_role_based_close = [this](const std::string& symbol, double profit) {
        on_role_based_close(symbol, profit);
    };
}

RoleBasedControl::~RoleBasedControl() { shutdown(); }

// Builds the manager and attaches the callbacks before the caller can initialize or start it, so
// no event goes unheard. On failure the pointer stays empty and the next START tries again.
bool RoleBasedControl::create_manager() {
    try {
        role_based_manager_ =
            factory_([this](const std::string& m, const std::string& l) { _role_log_callback(m, l); });
        // A factory that returns null is turned into an exception, so it ends in the same log line
        // and the same false result as one that throws.
        if (!role_based_manager_) throw std::runtime_error("no manager");
    } catch (const std::exception& e) {
        shell_.view().add_log(
            QString("Error importing role_based_trader: ") + QString::fromStdString(e.what()), "ERROR");
        return false;
    }
    Manager& m = *role_based_manager_;
    // The callbacks hold a bare this. shutdown(), which the destructor also runs, destroys the
    // manager before this object goes.
    m.on_trade_executed = [this](const json& trade) { _on_role_trade_executed(trade); };
    m.on_trade_failed = [this](const json& failure) { _on_role_trade_failed(failure); };
    m.on_initialization_complete = [this](const strategy::PassedSymbols& passed,
                                          const strategy::BacktestResults& results) {
        _on_role_init_complete(passed, results);
    };
    m.on_progress = [this](int current, int total, const std::string& symbol) {
        _on_role_progress(current, total, symbol);
    };
    m.on_initialization_failed = [this](const std::string& message) {
        // Posted here because the handler changes the flags and the view directly; the other
        // handlers do their own posting.
        shell_.runner().post([this, message] { _on_role_init_failed(message); });
    };
    return true;
}

void RoleBasedControl::reset_controls() {
    start_pending_ = false;
    shell_.trading().stop_trading();
    shell_.view().show_trading_running(false);
}

void RoleBasedControl::start_role_based_trading() {
    ShellView& view = shell_.view();
    view.add_log(RULE, "INFO");
    view.add_log("STARTING ROLE-BASED TRADING MODE", "INFO");
    view.add_log(RULE, "INFO");
    // Without a manager nothing can start, so the window's controls must go back to stopped
    // instead of showing a run.
    if (!role_based_manager_ && !create_manager()) {
        reset_controls();
        return;
    }
    // The symbols were selected (and uploaded) for the account connected then; another account's
    // broker lists, quotes and back-tests its own.
    const std::optional<long long> login = shell_.services().executor.login();
    // A missing login differs from every number: symbols selected on account 1001 are dropped when
    // no login is known now, while two missing logins count as the same account.
    if (role_based_initialized_ && login != selection_login_) {
        log().info("Role-based symbols were selected on another account; account " +
                   (login ? std::to_string(*login) : std::string("-")) + " selects its own");
        role_based_initialized_ = false;
    }
    if (!role_based_initialized_) {
        view.add_log("Initializing role-based trading...", "INFO");
        view.add_log("This will scan symbols and run backtests.", "INFO");
        view.show_role_initializing(true);
        // Set before initialize(), so that a completion or failure finds the start already
        // waiting, however soon it is reported.
        start_pending_ = true;
        // A selection already under way (START, STOP, START) is waited for, not run twice.
        if (!role_based_manager_->initializing()) {
            selection_login_ = login;
            role_based_manager_->initialize();
        }
        return;
    }
    _start_role_trading_after_init();
}

void RoleBasedControl::stop_role_based_trading() {
    start_pending_ = false;
    // Remembered before the flag is cleared: stopping a START that still waits for its selection
    // ends the wait without logging that trading stopped.
    const bool was_running = auto_trade_enabled_;
    auto_trade_enabled_ = false;
    if (role_based_manager_ && role_based_manager_->is_running()) role_based_manager_->stop();
    if (was_running) shell_.view().add_log("Role-Based trading STOPPED", "WARNING");
}

void RoleBasedControl::shutdown() {
    // The destructor comes here too, so a second call must work: with the manager gone it clears
    // the two flags and returns.
    start_pending_ = false;
    auto_trade_enabled_ = false;
    if (!role_based_manager_) return;
    if (role_based_manager_->is_running()) role_based_manager_->stop();
    // The loop and the worker are waited for here, while everything they call still exists.
    role_based_manager_.reset();
}

void RoleBasedControl::on_role_based_close(const std::string& symbol, double profit) {
    if (!role_based_manager_ || symbol.empty()) return;
    // A close at exactly zero counts as not won: a profit of 12.5 records true, 0.0 and -3.0
    // record false.
    role_based_manager_->trader().record_trade_result(symbol, profit > 0);
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void RoleBasedControl::_role_log_callback(const std::string& message, const std::string& level) {
    // The texts are copied into the closure, since the references end with the callback. The view
    // is held by reference and must outlive whatever is still queued.
    shell_.runner().post([&view = shell_.view(), m = QString::fromStdString(message),
                          l = QString::fromStdString(level)] { view.add_log(m, l); });
}

void RoleBasedControl::_on_role_progress(int current, int total, const std::string& symbol) {
    shell_.runner().post([&view = shell_.view(), line = QString("Backtesting %1... (%2/%3)")
                                                            .arg(QString::fromStdString(symbol))
                                                            .arg(current)
                                                            .arg(total)] { view.add_log(line, "INFO"); });
}

void RoleBasedControl::_on_role_init_complete(const strategy::PassedSymbols& passed,
                                              const strategy::BacktestResults& results) {
    // A selection that passed nothing leaves nothing to trade on: the next START selects again.
    role_based_initialized_ = !passed.empty();
    // Averages over the passed symbols that have a result: rates of 60 and 50 with a third symbol
    // missing from the results give 110 / 2 = 55. With none found the average is 0 instead of a
    // division by zero.
    double sum = 0.0;
    int counted = 0;
    for (const auto& symbol : passed)
        if (const auto* r = results.find(symbol)) {
            sum += r->win_rate;
            ++counted;
        }
    const double average = counted > 0 ? sum / counted : 0.0;
    // The list is copied into the closure because the reference belongs to the manager's call.
    shell_.runner().post([this, passed, average] { _update_role_ui_after_init(passed, average); });
}

void RoleBasedControl::_update_role_ui_after_init(const strategy::PassedSymbols& passed,
                                                  double avg_win_rate) {
    if (!role_based_manager_) return;  // posted before the shutdown let the manager go
    ShellView& view = shell_.view();
    view.show_role_initializing(false);
    view.show_role_status(static_cast<int>(passed.size()), avg_win_rate);
    // Nothing passed, so the start cannot go on; the controls are reset even if STOP has already
    // ended the wait.
    if (passed.empty()) {
        view.add_log("No symbols passed validation! Cannot start trading.", "ERROR");
        reset_controls();
        return;
    }
    view.add_log(QString("Initialization complete: %1 symbols validated").arg(passed.size()), "SUCCESS");
    // STOP was pressed while the selection ran: its symbols are kept, trading waits for START.
    if (!start_pending_) return;
    _start_role_trading_after_init();
}

void RoleBasedControl::_on_role_init_failed(const std::string& message) {
    log().warning("Role-based selection failed: " + message);
    shell_.view().show_role_initializing(false);
    // After a STOP the controls are already back to stopped, so they are reset just for a start
    // that still waits.
    if (start_pending_) reset_controls();
}

// The last step of both ways in, the immediate start and the one after a selection. The waiting
// flag is cleared first, as the start ends here whether it succeeds or not.
void RoleBasedControl::_start_role_trading_after_init() {
    start_pending_ = false;
    ShellView& view = shell_.view();
    if (!role_based_manager_ || !role_based_manager_->start()) {
        view.add_log("Failed to start role-based trading", "ERROR");
        reset_controls();
        return;
    }
    // Set after start() has reported success, so started() does not report a run that failed to
    // begin.
    auto_trade_enabled_ = true;
    view.add_log("Role-Based trading STARTED", "SUCCESS");
    view.add_log("Scanning for signals every 60 seconds...", "INFO");
    if (auto* notifications = shell_.services().notifications)
        notifications->notify("connection", "Role-Based trading started");
    view.show_status("Trading Bot Running (Role-Based Mode)");
    view.show_trading_running(true);
}

void RoleBasedControl::_on_role_trade_executed(const json& trade) {
    // The texts as the manager gave them: the symbol is the terminal's name, which need not be UTF-8
    // and would not come back from a QString as the same bytes.
    auto text = [&trade](const char* key) {
        // A missing key or a value that is not a string gives an empty text, so an incomplete
        // trade record does not throw inside the manager's callback.
        auto it = trade.find(key);
        return it != trade.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string symbol = text("symbol");
    const std::string direction = text("direction");
    const double lot = json_number(trade, "lot_size");
    const double price = json_number(trade, "price");
    const QString line =
        QString::fromStdString("ROLE-BASED TRADE: " + direction + " " + symbol + " " +
                               terminal::format_real(lot) + " lots @ " + terminal::format_fixed(price, 5));
    shell_.runner().post([&view = shell_.view(), line] { view.add_log(line, "SUCCESS"); });

    const ShellServices& services = shell_.services();
    // Called directly in the callback and not posted, so it does not wait for the GUI thread.
    if (services.notifications) services.notifications->notify_entry(symbol, direction, price);
    // The journal row and the monitor's expectation on the GUI thread, where the monitor's polls run:
    // a poll may have seen this position open and closed already, and its closed row must stay.
    shell_.runner().post([this, trade, symbol, direction, lot, price] {
        using Manager = strategy::RoleBasedTradingManager;
        shell_.trading().journal_opened_trade(trade, symbol, direction, lot, price,
                                              "Could not journal the role-based trade: ");
        shell_.positions().expect_opened(trade, symbol, Manager::MAGIC, Manager::COMMENT);
        // The home controls' count of today's trades includes the one just journaled.
        shell_.trading().show_today_figures();
        // The timer is set from inside the posted task, so it is armed on the GUI thread, after
        // the trade is journaled and expected. The poll follows 500 ms later.
        shell_.timers().single_shot(REFRESH_AFTER_TRADE_MS, [this] { shell_.positions().poll(); });
    });
}

void RoleBasedControl::_on_role_trade_failed(const json& failure) {
    // A failure for EURUSD that carries no error text reads "ROLE-BASED TRADE FAILED: EURUSD -
    // Unknown".
    const QString line = "ROLE-BASED TRADE FAILED: " + json_text(failure, "symbol", "") + " - " +
                         json_text(failure, "error", "Unknown");
    shell_.runner().post([&view = shell_.view(), line] { view.add_log(line, "ERROR"); });
}

}  // namespace mvx::shell
