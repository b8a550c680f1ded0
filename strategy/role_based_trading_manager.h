#pragma once
// RoleBasedTradingManager: the role-based mode's link to the rest of the program. It picks the
// trader (the strategy selector's, else RoleBasedTrader), uploads the broker's symbols and the
// account to the service, selects the symbols to trade on a worker thread (InitWorker), and runs
// the trading loop: every check_interval seconds it scans the validated symbols and sends a market
// order for each signal, unless the equity guard locked trading, the instrument already has a
// position, or the symbol lost too often in a row.
//
// Threads: construct, initialize, start, stop and destroy on one thread with a Qt event loop (the
// GUI thread); the worker's progress and outcome come back on it as queued calls. The loop runs on
// its own thread and calls on_trade_executed / on_trade_failed / on_log there. stop() ends the
// loop's pause at once and waits for the loop (bounded); the destructor also waits for the worker.
// Tests build it over the simulated terminal with a manual clock, a fake selector and a temporary
// equity guard folder.

#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "strategy/role_based_trader.h"
#include "strategy/strategy_selector.h"

class QObject;

namespace mvx {
namespace service {
class MarovintexAPIClient;
}
namespace journal {
class EquityGuardManager;
}
namespace terminal {
class MT5Executor;
}
namespace engine {
class QuellmarkLibrary;
}
}  // namespace mvx

namespace mvx::strategy {

// The external symbol lists of the loss filter module, upper-case names.
struct QuellmarkLists {
    bool available = false;
    std::set<std::string> all_tradeable;
    std::set<std::string> ideal_symbols;
    std::set<std::string> good_symbols;
    std::set<std::string> avoid_symbols;

    static QuellmarkLists from(const engine::QuellmarkLibrary* library);
};

using PassedSymbols = std::vector<std::string>;

// The symbol selection, on its own thread. Stops early (emitting nothing) when interrupted.
class InitWorker final : public QThread {
    Q_OBJECT
public:
    static constexpr int BACKTEST_SYMBOLS = 30;
    static constexpr int QUELLMARK_SYMBOLS = 50;
    static constexpr double LOW_SPREAD_PIPS = 3.0;

    InitWorker(std::shared_ptr<RoleBasedTrader> trader, QuellmarkLists lists);

    struct Outcome {
        PassedSymbols passed;
        BacktestResults results;
    };
    // The outcome of a successful run, once outcome_ready was emitted; each outcome is taken once.
    std::optional<Outcome> take_outcome();
    // Waits for the thread to end. Everything run() did is then seen by the caller, also by the test
    // suite's thread checker, which cannot see QThread::wait's own synchronisation.
    void join();

Q_SIGNALS:
    void finished(const mvx::strategy::PassedSymbols& passed, const mvx::strategy::BacktestResults& results);
    // Right after finished. The manager listens to this one: the outcome crosses to the receiving
    // thread under a lock, not as a copy inside Qt's event queue, whose synchronisation the thread
    // checker of the test suite cannot see.
    void outcome_ready();
    void progress(int current, int total, const QString& symbol);
    void log_signal(const QString& message, const QString& level);
    void error(const QString& message);

protected:
    void run() override;

private:
    void log(const std::string& message, const std::string& level = "INFO");
    void select();

    std::shared_ptr<RoleBasedTrader> trader_;
    QuellmarkLists lists_;
    std::mutex outcome_mutex_;
    std::optional<Outcome> outcome_;
};

// What the manager finds by itself; tests hand in their own.
struct ManagerOptions {
    std::shared_ptr<terminal::TerminalApi> terminal;      // null: the installed terminal
    std::shared_ptr<StrategySelectorLibrary> selector;    // null: get_strategy_selector()
    std::shared_ptr<engine::QuellmarkLibrary> quellmark;  // null: the process-wide module
    journal::EquityGuardManager* equity_guard = nullptr;  // null: get_equity_guard_manager()
    // Without (tests of other steps only), no lock is consulted. With it, a guard that cannot be had
    // refuses every order, and one whose state file cannot be read reads as locked.
    bool use_equity_guard = true;
};

class RoleBasedTradingManager {
public:
    using LogCallback = RoleBasedTrader::LogCallback;
    using TradeCallback = std::function<void(const nlohmann::ordered_json&)>;

    static constexpr long long MAGIC = 123457;
    static constexpr const char* COMMENT = "Marovintex_RoleBased";
    static constexpr double RISK_PERCENT = 1.0;
    static constexpr double PIP_VALUE_PER_LOT = 10.0;
    static constexpr double MAX_LOT = 0.1;
    static constexpr double FALLBACK_LOT = 0.01;
    // How long stop() and the destructor wait for the loop to finish a scan or an order under way.
    static constexpr Millis LOOP_JOIN_LIMIT{10000};

    using Options = ManagerOptions;

    RoleBasedTradingManager(terminal::MT5Executor& executor, service::MarovintexAPIClient& api_client,
                            LogCallback on_log = {}, Options options = Options());
    ~RoleBasedTradingManager();
    RoleBasedTradingManager(const RoleBasedTradingManager&) = delete;
    RoleBasedTradingManager& operator=(const RoleBasedTradingManager&) = delete;

    // ---- callbacks (set before initialize / start) ----
    LogCallback on_log;
    TradeCallback on_trade_executed;  // {symbol, direction, lot_size, price, ticket, sl, tp}
    TradeCallback on_trade_failed;    // {symbol, direction, error}
    std::function<void(const PassedSymbols& passed, const BacktestResults& results)>
        on_initialization_complete;
    std::function<void(int current, int total, const std::string& symbol)> on_progress;
    // The selection ended without a result (after "Initialization failed: {message}").
    std::function<void(const std::string& message)> on_initialization_failed;

    int check_interval = 60;  // seconds between scans

    void log(const std::string& message, const std::string& level = "INFO") const;

    // Uploads, then starts the worker; returns at once. Does nothing while a worker runs.
    void initialize();
    bool initializing() const { return init_worker_ && init_worker_->isRunning(); }
    bool start();
    void stop();
    bool is_running() const { return running_.load(); }
    bool is_initialized() const { return initialized_; }
    nlohmann::ordered_json get_status() const;

    RoleBasedTrader& trader() const { return *trader_; }
    journal::EquityGuardManager* equity_guard() const { return equity_guard_; }

    // The worker's outcome, on the manager's thread: completion sets is_initialized and reports the
    // passed symbols; an error logs "Initialization failed: {message}" and calls
    // on_initialization_failed.
    void _on_initialization_finished(const PassedSymbols& passed, const BacktestResults& results);
    void _on_initialization_error(const std::string& message);

    // ---- the loop's steps (public for tests) ----
    void _execute_signal(const RoleBasedSignal& signal);
    double _calculate_lot_size(const std::string& symbol, double entry_price, double stop_loss);
    // Whether an open position (anyone's) is on the signal's instrument; nullopt when the open
    // positions cannot be read, which refuses the order as a found position does.
    std::optional<bool> _check_existing_position(const std::string& symbol);

private:
    void _upload_symbols();
    void _upload_account_info();
    void _trading_loop();
    // Waits for the loop thread; with `always`, past the limit too.
    void join_loop(bool always);
    void report_failure(const RoleBasedSignal& signal, const std::string& error);
    // The equity guard's refusal (its log line and failure text), or nullopt when it lets orders go.
    std::optional<std::string> equity_guard_refusal();
    void report_trade(const RoleBasedSignal& signal, double lots, double price, unsigned long long ticket);
    // The open positions on exactly `symbol` from the last read of _check_existing_position.
    std::vector<unsigned long long> known_tickets(const std::string& symbol);
    // Whether an order sent without an answer, whose fill was not found, still holds the instrument.
    bool unconfirmed_order_holds(const std::string& symbol);

    terminal::MT5Executor& executor_;
    service::MarovintexAPIClient& api_client_;
    std::shared_ptr<terminal::TerminalApi> terminal_;
    std::shared_ptr<engine::QuellmarkLibrary> quellmark_;
    std::shared_ptr<RoleBasedTrader> trader_;
    journal::EquityGuardManager* equity_guard_ = nullptr;
    bool use_equity_guard_ = true;

    std::unique_ptr<QObject> context_;  // receives the worker's signals on the creating thread
    std::unique_ptr<InitWorker> init_worker_;
    bool initialized_ = false;

    std::atomic<bool> running_{false};
    std::thread trading_thread_;
    ClockEvent stop_requested_;
    ClockEvent loop_ended_;

    std::mutex positions_mutex_;  // the loop's last read of the open positions, and the held orders
    std::vector<terminal::PositionInfo> last_positions_;
    // Orders without an answer whose fill was not found: each may be open, and holds its symbol until
    // a role-based position on it shows in a read or the hold runs out.
    struct UnconfirmedOrder {
        std::string symbol;
        SystemTime at{};
    };
    std::vector<UnconfirmedOrder> unconfirmed_;
};

}  // namespace mvx::strategy

Q_DECLARE_METATYPE(mvx::strategy::PassedSymbols)
Q_DECLARE_METATYPE(mvx::strategy::BacktestResults)
