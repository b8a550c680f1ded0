/*
 * Takes the role-based strategy from symbol selection to orders. initialize() uploads the account
 * data on the calling thread and starts an InitWorker, which chooses the symbols, gives them to
 * the shared trader and leaves an outcome that a queued call collects. Only after that will
 * start() run the loop thread, where each signal of a scan passes the equity guard, the open
 * positions and the unconfirmed orders before it is sized and sent. An order without a clear
 * answer is searched for among the positions and then held back from being repeated. The running
 * flag and two events carry the stop between threads, and positions_mutex_ guards the last read
 * positions and the held orders.
 */
#include "strategy/role_based_trading_manager.h"

#include <QMetaType>
#include <QObject>
#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "common/logging.h"
#include "common/text.h"
#include "engine/quellmark_loader.h"
#include "engine/signal_trading_manager.h"
#include "journal/equity_guard_manager.h"
#include "service/api_client.h"
#include "terminal/executor_format.h"
#include "terminal/mt5_executor.h"

namespace mvx::strategy {

using json = nlohmann::ordered_json;
using terminal::format_fixed;
using terminal::format_real;

namespace {

Logger& logger() { return get_logger("role_based_trader"); }

const std::string RULE(50, '=');

// Used on the library's lists and on the broker's symbol alike, so a lookup ignores case:
// "EURUSDm" and "EurUsdM" both become "EURUSDM". The character is taken as unsigned because
// toupper is undefined for negative values.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Falls back to a fixed text when "error" is absent, empty or not a string, so a log line does not
// end in nothing after its colon.
std::string error_text(const json& result) {
    auto it = result.find("error");
    if (it != result.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    return "Unknown error";
}

// The map with every text made valid UTF-8: the terminal's texts may be in a code page of their own,
// and one byte that is not UTF-8 would keep the whole map from being sent.
json with_valid_texts(json map) {
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it->is_string()) *it = to_valid_utf8(it->get_ref<const std::string&>());
    return map;
}

// Only a real boolean true counts: a missing field, 1 or "true" reads as a failed upload.
bool succeeded(const json& result) {
    auto it = result.find("success");
    return it != result.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// External lists

QuellmarkLists QuellmarkLists::from(const engine::QuellmarkLibrary* library) {
    QuellmarkLists lists;
    // The empty lists keep available at false, which sends InitWorker::select() to the back-test
    // instead of the list filter.
    if (!library || !library->available()) return lists;
    lists.available = true;
    // Stored in upper case because select() looks the names up in upper case; an entry added in
    // its own spelling could be missed.
    for (const auto& s : library->all_tradeable()) lists.all_tradeable.insert(upper(s));
    for (const auto& s : library->avoid_symbols()) lists.avoid_symbols.insert(upper(s));
    // The module names the symbols it judges; it keeps no grades, so all of them count as good.
    lists.good_symbols = lists.all_tradeable;
    return lists;
}

// ---------------------------------------------------------------------------------------------
// InitWorker

InitWorker::InitWorker(std::shared_ptr<RoleBasedTrader> trader, QuellmarkLists lists)
    : trader_(std::move(trader)), lists_(std::move(lists)) {
    // Qt copies the arguments of a queued signal into an event and can do so only for types it
    // knows by name, so both are registered before a signal can carry them.
    qRegisterMetaType<mvx::strategy::PassedSymbols>("mvx::strategy::PassedSymbols");
    qRegisterMetaType<mvx::strategy::BacktestResults>("mvx::strategy::BacktestResults");
}

// Runs on the worker's thread, so it emits instead of calling the manager: the queued connection
// made in initialize() brings the line to the thread of context_.
void InitWorker::log(const std::string& message, const std::string& level) {
    Q_EMIT log_signal(QString::fromStdString(message), QString::fromStdString(level));
}

void InitWorker::run() {
    // An exception that left run() would end the process, so each one becomes a log line and an
    // error signal. An interrupted run returns normally and emits neither error nor outcome_ready.
    try {
        select();
    } catch (const std::exception& e) {
        log(std::string("Initialization error: ") + e.what(), "ERROR");
        Q_EMIT error(QString::fromStdString(e.what()));
    } catch (...) {
        log("Initialization error: unknown error", "ERROR");
        Q_EMIT error("unknown error");
    }
    // The last step of the run: join() takes this lock after the thread ended.
    std::lock_guard lock(outcome_mutex_);
}

void InitWorker::join() {
    // Waits without asking the run to end. A caller that wants it short calls
    // requestInterruption() first, as the manager's destructor does.
    wait();
    std::lock_guard lock(outcome_mutex_);
}

// Chooses the symbols in one of two ways: by the library's lists without a back-test, or by
// back-testing the cheapest ones. Both fill the same three collections. An interruption returns
// before the trader or the outcome is touched, so the symbols validated earlier stay in force.
void InitWorker::select() {
    logger().debug("[DEBUG] InitWorker started");
    if (lists_.available)
        log("Quellmark V1 loaded - using pre-validated symbols", "SUCCESS");
    else
        log("Quellmark not available - using spread filter only", "WARNING");

    log("Step 1: Scanning for low-spread symbols...");
    std::vector<SymbolInfo> symbols = trader_->get_tradeable_symbols();
    if (symbols.empty()) {
        log("No tradeable symbols found!", "ERROR");
        Q_EMIT error("No tradeable symbols found");
        return;
    }

    // passed_list and passed hold the same symbols, as names and with their results; all also
    // holds the refused ones with their reasons.
    PassedSymbols passed_list;
    BacktestResults all, passed;
    if (lists_.available) {
        log("Step 2: Applying Quellmark filter (NO BACKTEST)...");
        // The trader lists the lowest spread first, so the cut keeps the cheapest symbols. Those
        // beyond it are not judged and do not appear in the results.
        const int total = std::min(static_cast<int>(symbols.size()), QUELLMARK_SYMBOLS);
        for (int i = 0; i < total; ++i) {
            // Looked at once per symbol, so a stop takes effect between two symbols and not inside
            // one.
            if (isInterruptionRequested()) return;
            const SymbolInfo& s = symbols[static_cast<std::size_t>(i)];
            Q_EMIT progress(i + 1, total, QString::fromStdString(s.symbol));
            const std::string name = upper(s.symbol);
            BacktestResult r;
            r.symbol = s.symbol;
            // The order of the tests decides: a symbol on both lists is skipped, since the avoid
            // list is asked first, and a listed symbol passes whatever its spread. Spread counts
            // only for a symbol on neither list, and one exactly at LOW_SPREAD_PIPS still passes.
            if (lists_.avoid_symbols.count(name)) {
                r.reason = "In Quellmark AVOID list";
                log("  SKIP: " + s.symbol + " - AVOID list", "WARNING");
            } else if (lists_.all_tradeable.count(name)) {
                const std::string grade = lists_.ideal_symbols.count(name) ? "IDEAL" : "GOOD";
                r.passed = true;
                // Fixed figures, not measured ones: no trades are simulated on this path, so the
                // closing summary shows such a symbol as WR=60%, PF=1.5, Trades=0.
                r.win_rate = 0.6;
                r.profit_factor = 1.5;
                r.reason = "Quellmark " + grade + " symbol";
                log("  PASSED: " + s.symbol + " - Quellmark " + grade, "SUCCESS");
            } else if (s.spread_pips <= LOW_SPREAD_PIPS) {
                // The metrics keep their zeros here, so the summary shows WR=0%, PF=0.0 for a
                // symbol that passed on spread alone.
                r.passed = true;
                r.reason = "Low spread (<= 3 pips)";
                log("  PASSED: " + s.symbol + " - Low spread (" + format_fixed(s.spread_pips, 1) + " pips)",
                    "SUCCESS");
            } else {
                r.reason = "High spread (" + format_fixed(s.spread_pips, 1) + " pips)";
                log("  SKIP: " + s.symbol + " - High spread", "WARNING");
            }
            // The copy into passed has to come before r is moved into all below, which leaves r
            // without its texts.
            if (r.passed) {
                passed_list.push_back(s.symbol);
                passed[s.symbol] = r;
            }
            all[s.symbol] = std::move(r);
        }
    } else {
        // The list is sorted by spread, so shortening it drops the most expensive symbols. The
        // size is checked first because resize() would pad a shorter list with empty symbols.
        if (symbols.size() > static_cast<std::size_t>(BACKTEST_SYMBOLS)) symbols.resize(BACKTEST_SYMBOLS);
        const int n = static_cast<int>(symbols.size());
        log("Selected top " + std::to_string(n) + " symbols by spread");
        log("Step 2: Running backtest validation...");
        for (int i = 0; i < n; ++i) {
            if (isInterruptionRequested()) return;
            // Refers to the entry in symbols and not to r.symbol, so it is still valid as the key
            // after r has been moved.
            const std::string& symbol = symbols[static_cast<std::size_t>(i)].symbol;
            Q_EMIT progress(i + 1, n, QString::fromStdString(symbol));
            log("Backtesting " + symbol + " (" + std::to_string(i + 1) + "/" + std::to_string(n) + ")...");
            BacktestResult r = trader_->run_backtest(symbol);
            const auto [line, level] = trader_->backtest_line(r, false);
            log(line, level);
            if (r.passed) {
                passed_list.push_back(symbol);
                passed[symbol] = r;
            }
            all[symbol] = std::move(r);
        }
    }
    // Done before the outcome is announced, so that a start() made from the completion callback
    // already scans the new symbols. An empty set is handed over too: a run in which nothing
    // passed still counts as completed.
    trader_->set_validated_symbols(passed);

    log(RULE);
    log("INITIALIZATION COMPLETE", "SUCCESS");
    log("Validated symbols: " + std::to_string(passed_list.size()), "SUCCESS");
    // win_rate is a fraction, so 0.6 is printed as 60.
    for (const auto& [symbol, r] : passed)
        log("  " + symbol + ": WR=" + format_fixed(r.win_rate * 100.0, 0) +
            "%, PF=" + format_fixed(r.profit_factor, 1) + ", Trades=" + std::to_string(r.total_trades));
    logger().debug("[DEBUG] InitWorker finished");
    {
        // The outcome is stored before outcome_ready is emitted, because the receiver fetches it
        // with take_outcome(). The block releases the lock before the signals go out, so a
        // receiver called directly could take it without a deadlock.
        std::lock_guard lock(outcome_mutex_);
        outcome_ = Outcome{passed_list, all};
    }
    Q_EMIT finished(passed_list, all);
    Q_EMIT outcome_ready();
}

std::optional<InitWorker::Outcome> InitWorker::take_outcome() {
    std::lock_guard lock(outcome_mutex_);
    std::optional<Outcome> taken = std::move(outcome_);
    // A moved-from optional still counts as holding a value. Without the reset a second call would
    // return an emptied outcome instead of nothing.
    outcome_.reset();
    return taken;
}

// ---------------------------------------------------------------------------------------------
// Construction

RoleBasedTradingManager::RoleBasedTradingManager(terminal::MT5Executor& executor,
                                                 service::MarovintexAPIClient& api_client,
                                                 LogCallback log_callback, Options options)
    : on_log(std::move(log_callback)),
      executor_(executor),
      api_client_(api_client),
      terminal_(options.terminal ? std::move(options.terminal) : terminal::installed_terminal_api()),
      quellmark_(options.quellmark ? std::move(options.quellmark) : engine::get_quellmark_library()),
      context_(std::make_unique<QObject>()) {
    // The trader's lines reach the channel through the trader itself; only on_log is left to do.
    auto trader_log = [this](const std::string& message, const std::string& level) {
        if (on_log)
            on_log(message, level);
        else
            std::cout << "[" << level << "] " << message << std::endl;
    };
    // Without a selector, or with no active strategy, the name stays empty and the default trader
    // is built below.
    const auto selector = options.selector ? options.selector : get_strategy_selector();
    const std::string strategy = selector ? selector->get_active_strategy() : std::string();
    if (!strategy.empty()) {
        log("Loading " + strategy + " strategy...");
        std::string why;
        // On failure trader_ stays null and why holds the reason for the log. The fallback after
        // this block then builds the default trader, so trader_ is set whichever way was taken.
        if (auto choice = selector->get_role_based_trader(strategy, &why)) {
            trader_ =
                std::make_shared<SelectedStrategyTrader>(strategy, std::move(*choice), trader_log, terminal_);
            log(strategy + " strategy loaded successfully");
        } else {
            logger().warning("Strategy " + strategy + ": " + why);
            log("Could not load " + strategy + ", using default", "WARN");
        }
    }
    if (!trader_) trader_ = std::make_shared<RoleBasedTrader>(trader_log, terminal_);

    use_equity_guard_ = options.use_equity_guard;
    if (use_equity_guard_) {
        try {
            // If this throws, equity_guard_ stays null while use_equity_guard_ stays true, and
            // equity_guard_refusal() then refuses every order instead of trading without the
            // guard.
            equity_guard_ =
                options.equity_guard ? options.equity_guard : &journal::get_equity_guard_manager();
        } catch (const std::exception& e) {
            logger().warning(std::string("Could not initialize equity guard: ") + e.what());
        }
    }
}

// Both threads must end before the members go: the loop works on this object, and the trader's log
// callback, which the worker's run can reach, captures it. The flags are cleared first and the
// event set after them, so a sleeping loop wakes and sees the stop. The worker notices the
// interruption between two symbols, so a back-test under way is finished first.
RoleBasedTradingManager::~RoleBasedTradingManager() {
    running_.store(false);
    trader_->set_running(false);
    stop_requested_.set();
    join_loop(true);
    if (init_worker_) {
        init_worker_->requestInterruption();
        init_worker_->join();
    }
}

void RoleBasedTradingManager::log(const std::string& message, const std::string& level) const {
    RoleBasedTrader::log_to(on_log, message, level);
}

// ---------------------------------------------------------------------------------------------
// Initialisation

void RoleBasedTradingManager::initialize() {
    // A second run would replace the worker object while its thread is still using it.
    if (initializing()) {
        log("Initialization already in progress", "WARNING");
        return;
    }
    log(RULE);
    log("ROLE-BASED TRADING INITIALIZATION");
    log(RULE);
    // Both uploads run on the caller's thread and keep their failures to themselves as log lines,
    // so the selection starts even when the service cannot be reached.
    _upload_symbols();
    _upload_account_info();

    // The assignment below destroys the previous worker, and a QThread must not be destroyed while
    // its thread runs. The join also waits until the run has let go of the worker's mutex.
    if (init_worker_) init_worker_->join();
    init_worker_ = std::make_unique<InitWorker>(trader_, QuellmarkLists::from(quellmark_.get()));
    InitWorker* worker = init_worker_.get();
    // context_ is the receiver of all these connections: the lambdas run in the event loop of the
    // thread that built the manager, and the connections end with context_, so no lambda is called
    // on a destroyed manager.
    QObject::connect(
        worker, &InitWorker::log_signal, context_.get(),
        [this](const QString& m, const QString& l) { log(m.toStdString(), l.toStdString()); },
        Qt::QueuedConnection);
    QObject::connect(
        worker, &InitWorker::progress, context_.get(),
        [this](int current, int total, const QString& symbol) {
            if (on_progress) on_progress(current, total, symbol.toStdString());
        },
        Qt::QueuedConnection);
    // The worker in charge when the call arrives: one replaced by a later initialize has nothing
    // left to give.
    QObject::connect(
        worker, &InitWorker::outcome_ready, context_.get(),
        [this] {
            if (!init_worker_) return;
            if (auto outcome = init_worker_->take_outcome())
                _on_initialization_finished(outcome->passed, outcome->results);
        },
        Qt::QueuedConnection);
    QObject::connect(
        worker, &InitWorker::error, context_.get(),
        [this](const QString& message) { _on_initialization_error(message.toStdString()); },
        Qt::QueuedConnection);
    logger().debug("[DEBUG] starting InitWorker");
    worker->start();
}

void RoleBasedTradingManager::_on_initialization_finished(const PassedSymbols& passed,
                                                          const BacktestResults& results) {
    // Set before the callback, so that the callback may call start() at once.
    initialized_ = true;
    if (on_initialization_complete) on_initialization_complete(passed, results);
}

void RoleBasedTradingManager::_on_initialization_error(const std::string& message) {
    // initialized_ keeps its earlier value, so after a failed first run start() goes on refusing.
    log("Initialization failed: " + message, "ERROR");
    if (on_initialization_failed) on_initialization_failed(message);
}

void RoleBasedTradingManager::_upload_symbols() {
    // Needs symbols, an account number and a signed-in client, in that order. Whichever is missing
    // ends the upload with a warning, and an exception ends it with an error line.
    try {
        log("Fetching ALL MT5 symbols for website upload...");
        const auto symbols = trader_->get_all_mt5_symbols();
        if (symbols.empty()) {
            log("No symbols to upload!", "WARNING");
            return;
        }
        std::string account;
        if (executor_.connected())
            if (auto flat = executor_.get_account_info(); flat && flat->contains("login"))
                account = (*flat)["login"].is_string() ? to_valid_utf8((*flat)["login"].get<std::string>())
                                                       : (*flat)["login"].dump();
        // A numeric login is turned to text by dump(), so 123456 gives "123456" and a null login
        // gives "null", which is refused here like a missing one. A login that is already a string
        // is taken directly above, as dump() would put quotes around it.
        if (account.empty() || account == "null") {
            log("Cannot get MT5 account ID for upload!", "WARNING");
            return;
        }
        if (!api_client_.is_authenticated()) {
            log("API client not authenticated, skipping symbol upload", "WARNING");
            return;
        }
        const std::string n = std::to_string(symbols.size());
        log("Uploading " + n + " symbols to website...");
        const json result = api_client_.upload_mt5_symbols(account, json(symbols));
        if (succeeded(result))
            log("Successfully uploaded " + n + " symbols to website", "SUCCESS");
        else
            log("Symbol upload failed: " + error_text(result), "WARNING");
    } catch (const std::exception& e) {
        log(std::string("Error uploading symbols: ") + e.what(), "ERROR");
    }
}

void RoleBasedTradingManager::_upload_account_info() {
    try {
        if (!executor_.connected()) {
            log("MT5 not connected, skipping account info upload", "WARNING");
            return;
        }
        auto flat = executor_.get_account_info();
        if (!flat) {
            log("Cannot get account info for upload!", "WARNING");
            return;
        }
        // A copy to which the terminal's details are added, so that everything goes out in one
        // map.
        json data = *flat;
        try {
            if (auto info = terminal_ ? terminal_->terminal_info() : std::nullopt) {
                data["terminal_path"] = info->path;
                data["terminal_connected"] = info->connected;
                data["terminal_trade_allowed"] = info->trade_allowed;
                data["terminal_company"] = info->company;
            }
        } catch (const std::exception&) {
            // The terminal's details are extras: the account is uploaded without them.
        }
        // Placed after the terminal's path and company were added, so they are covered too, and
        // before dump() is used below, which throws on text that is not valid UTF-8.
        data = with_valid_texts(std::move(data));
        if (!api_client_.is_authenticated()) {
            log("API client not authenticated, skipping account info upload", "WARNING");
            return;
        }
        log("Uploading account info for MT5 " +
            (data.contains("login") ? data["login"].dump() : std::string()) + "...");
        const json result = api_client_.upload_mt5_account_info(data);
        if (succeeded(result))
            log("Successfully uploaded account info to website", "SUCCESS");
        else
            log("Account info upload failed: " + error_text(result), "WARNING");
    } catch (const std::exception& e) {
        log(std::string("Error uploading account info: ") + e.what(), "ERROR");
    }
}

// ---------------------------------------------------------------------------------------------
// Start, stop, status

bool RoleBasedTradingManager::start() {
    // Set only when a finished outcome has been collected, so trading cannot begin while the first
    // selection is still running.
    if (!initialized_) {
        log("Not initialized! Call initialize() first.", "ERROR");
        return false;
    }
    if (running_.load()) {
        log("Already running!", "WARNING");
        return false;
    }
    // A loop that overran the last stop ends before another one begins.
    join_loop(true);
    // Both events may still be set from the last run. A set stop_requested_ would end each pause
    // at once and make the loop scan without rest; a set loop_ended_ would tell the next
    // join_loop() that the new loop is already over.
    stop_requested_.clear();
    loop_ended_.clear();
    // Must be true before the thread exists, because the loop tests it on entry and would
    // otherwise end straight away.
    running_.store(true);
    trader_->set_running(true);
    trading_thread_ = std::thread([this] {
        _trading_loop();
        // std::thread has no join with a time limit, so this event tells join_loop() that the loop
        // function has returned.
        loop_ended_.set();
    });
    log("Role-based trading STARTED", "SUCCESS");
    return true;
}

void RoleBasedTradingManager::stop() {
    // Cleared before the event is set: a loop woken first could still see true and begin another
    // scan.
    running_.store(false);
    trader_->set_running(false);
    stop_requested_.set();
    log("Role-based trading STOPPED", "WARNING");
    // Waits for a limited time only, so the caller is not held up by a long scan. A loop that
    // overruns stays joinable and is joined by the next start() or by the destructor.
    join_loop(false);
}

// Waits up to LOOP_JOIN_LIMIT for the loop to end, then either gives up or, with always, waits as
// long as it takes. With always it must not be called from the loop's own thread, since a thread
// cannot join itself.
void RoleBasedTradingManager::join_loop(bool always) {
    if (!trading_thread_.joinable()) return;
    if (!loop_ended_.wait_for(LOOP_JOIN_LIMIT)) {
        logger().warning("The trading loop is still busy " + std::to_string(LOOP_JOIN_LIMIT.count() / 1000) +
                         " s after the stop (a scan or an order under way)" +
                         (always ? "; waiting for it" : "; it ends after that step"));
        if (!always) return;
    }
    // Reached with the loop ended or with always set. In the first case only the thread's last
    // steps remain, so this returns almost at once.
    trading_thread_.join();
}

json RoleBasedTradingManager::get_status() const {
    json status;
    status["is_running"] = running_.load();
    status["is_initialized"] = initialized_;
    for (auto& [key, value] : trader_->get_status().items()) status[key] = value;
    return status;
}

// ---------------------------------------------------------------------------------------------
// The loop

void RoleBasedTradingManager::_trading_loop() {
    logger().debug("[DEBUG] trading loop started");
    while (running_.load()) {
        // The try is inside the loop, so a failed scan costs one cycle: the error is logged, the
        // usual pause follows and the next scan is tried.
        try {
            log("Scanning for signals...");
            const auto signals = trader_->scan_for_signals();
            if (!signals.empty()) {
                log("Found " + std::to_string(signals.size()) + " signals", "SIGNAL");
                for (const auto& signal : signals) {
                    // No order is sent once trading was stopped.
                    if (!running_.load()) break;
                    _execute_signal(signal);
                }
            } else {
                log("No signals found this cycle");
            }
        } catch (const std::exception& e) {
            log(std::string("Trading loop error: ") + e.what(), "ERROR");
        }
        if (!running_.load()) break;
        // Waits on the event instead of sleeping, so stop() ends the pause at once. The interval
        // is in seconds, 60 giving 60000 ms, and is widened before the multiplication to keep it
        // from overflowing an int.
        stop_requested_.wait_for(Millis(static_cast<long long>(check_interval) * 1000));
    }
    logger().debug("[DEBUG] trading loop ended");
}

// Answers true, false, or nothing when the positions could not be read, which the caller must not
// take for "no position". It also refreshes last_positions_ and clears confirmed entries from
// unconfirmed_; known_tickets() and unconfirmed_order_holds() build on that, so it has to run
// before them.
std::optional<bool> RoleBasedTradingManager::_check_existing_position(const std::string& symbol) {
    try {
        auto positions = terminal_ ? terminal_->positions_get() : std::nullopt;
        {
            // The terminal was read before the lock was taken, so a slow answer does not hold up
            // others. After a failed read last_positions_ is emptied, but the held orders stay,
            // since nothing has confirmed them.
            std::lock_guard lock(positions_mutex_);
            last_positions_ = positions.value_or(std::vector<terminal::PositionInfo>{});
            // A held order whose position shows was filled: the position speaks for it from now on.
            if (positions)
                std::erase_if(unconfirmed_, [&](const UnconfirmedOrder& order) {
                    // The comment must match as well as the symbol: a position opened by hand or
                    // by another program does not prove that the held order was filled.
                    return std::any_of(positions->begin(), positions->end(),
                                       [&](const terminal::PositionInfo& p) {
                                           return p.symbol == order.symbol && p.comment == COMMENT;
                                       });
                });
        }
        if (!positions) return std::nullopt;
        // Here the comment is not looked at: a position in the same instrument blocks the signal
        // whoever opened it and in whichever direction.
        for (const auto& p : *positions)
            if (engine::SignalTradingManager::same_instrument(p.symbol, symbol, symbol)) return true;
        return false;
    } catch (const std::exception& e) {
        logger().error(std::string("Error checking existing position: ") + e.what());
        return std::nullopt;
    }
}

// Returns the reason for refusing, or nothing when the order may go on. A guard that is wanted but
// could not be built refuses as well.
std::optional<std::string> RoleBasedTradingManager::equity_guard_refusal() {
    if (!use_equity_guard_) return std::nullopt;
    if (!equity_guard_) return std::string("not available, no order is sent without it");
    // A state file that cannot be read reads as locked, with its reason.
    const journal::TradingLockStatus lock = equity_guard_->is_trading_locked();
    if (lock.locked) return lock.reason;
    return std::nullopt;
}

// Reads the positions kept by the last _check_existing_position() and asks the terminal for
// nothing new. The tickets let the fill search tell a new position from those that were open
// before the order.
std::vector<unsigned long long> RoleBasedTradingManager::known_tickets(const std::string& symbol) {
    std::lock_guard lock(positions_mutex_);
    std::vector<unsigned long long> tickets;
    for (const auto& p : last_positions_)
        if (p.symbol == symbol) tickets.push_back(p.ticket);
    return tickets;
}

bool RoleBasedTradingManager::unconfirmed_order_holds(const std::string& symbol) {
    const SystemTime now = get_clock().now();
    std::lock_guard lock(positions_mutex_);
    // Entries past their time are dropped before the question is asked, so an order that never
    // showed up blocks its symbol for UNCONFIRMED_HOLD and no longer.
    std::erase_if(unconfirmed_, [&](UnconfirmedOrder& order) {
        return elapsed_since(order.at, now) >= engine::UNCONFIRMED_HOLD;
    });
    return std::any_of(unconfirmed_.begin(), unconfirmed_.end(), [&](const UnconfirmedOrder& order) {
        return engine::SignalTradingManager::same_instrument(order.symbol, symbol, symbol);
    });
}

// Sizes the order so that reaching the stop costs about RISK_PERCENT of the equity. For example,
// with 5 digits, an entry of 1.10000 and a stop of 1.09880 are 12 pips apart; if 100 were at risk
// and a pip worth 10 per lot, that gives 100 / (12 * 10) = 0.83 lots. Missing data or an unusable
// number leads to FALLBACK_LOT, not to a skipped order.
double RoleBasedTradingManager::_calculate_lot_size(const std::string& symbol, double entry_price,
                                                    double stop_loss) {
    try {
        const auto account = terminal_ ? terminal_->account_info() : std::nullopt;
        if (!account) return FALLBACK_LOT;
        const double risk_amount = account->equity * RISK_PERCENT / 100.0;
        const double distance = std::fabs(entry_price - stop_loss);
        const auto info = terminal_->symbol_info(symbol);
        if (!info) return FALLBACK_LOT;
        // With 5 or 3 digits the last digit is a tenth of a pip: a point of 0.00001 gives a pip of
        // 0.0001. With other digits a pip is one point.
        const double pip = (info->digits == 5 || info->digits == 3) ? info->point * 10.0 : info->point;
        const double stop_pips = distance / pip;
        // Written as a negated comparison so that NaN is caught too. A stop equal to the entry
        // gives 0 and a zero point gives infinity or NaN; the throw leads to the fallback in the
        // catch below.
        if (!(stop_pips > 0) || !std::isfinite(stop_pips)) throw std::domain_error("float division by zero");
        double lots = risk_amount / (stop_pips * PIP_VALUE_PER_LOT);
        if (!(info->volume_step > 0)) throw std::domain_error("float division by zero");
        // Rounds to the nearest whole step, so the risk may end slightly above or below the
        // target: with a step of 0.01, 0.837 becomes 0.84. In the default rounding mode an exact
        // half goes to the even step, 2.5 steps to 2.
        lots = std::nearbyint(lots / info->volume_step) * info->volume_step;
        // Limits that are not numbers, or a minimum above the maximum, leave no volume to clamp to.
        if (!(info->volume_min <= info->volume_max))
            throw std::domain_error("the symbol's volume limits leave no volume");
        // A volume below the broker's minimum is raised to it, so on a small account the trade can
        // risk more than RISK_PERCENT.
        lots = std::clamp(lots, info->volume_min, info->volume_max);
        // Applied after the broker's limits, so the strategy's own cap holds even where the broker
        // allows more.
        lots = std::min(lots, MAX_LOT);
        if (!std::isfinite(lots) || lots <= 0) throw std::domain_error("lot size is not a positive number");
        return lots;
    } catch (const std::exception& e) {
        logger().error(std::string("Lot calculation error: ") + e.what());
        return FALLBACK_LOT;
    }
}

// For signals of the loop this and report_trade() call back on the trading thread, so a receiver
// that touches the screen has to change threads itself.
void RoleBasedTradingManager::report_failure(const RoleBasedSignal& signal, const std::string& error) {
    if (on_trade_failed)
        on_trade_failed(json{{"symbol", signal.symbol}, {"direction", signal.direction}, {"error", error}});
}

// lots, price and ticket describe what was filled and come from the caller; the stop and target
// are the signal's own levels.
void RoleBasedTradingManager::report_trade(const RoleBasedSignal& signal, double lots, double price,
                                           unsigned long long ticket) {
    log("TRADE OPENED: " + signal.direction + " " + signal.symbol + " " + format_real(lots) + " lots @ " +
            format_real(price),
        "SUCCESS");
    if (on_trade_executed)
        on_trade_executed(json{{"symbol", signal.symbol},
                               {"direction", signal.direction},
                               {"lot_size", lots},
                               {"price", price},
                               {"ticket", ticket},
                               {"sl", signal.stop_loss},
                               {"tp", signal.take_profit}});
}

// Sends at most one order for the signal. The checks go from the general to the particular, and
// the position check must precede the one for unconfirmed orders, because it releases those whose
// position has appeared. The guard is asked again for each signal, so a lock that falls during a
// cycle stops the remaining ones.
void RoleBasedTradingManager::_execute_signal(const RoleBasedSignal& signal) {
    try {
        if (const auto refusal = equity_guard_refusal()) {
            log("BLOCKED by Equity Guard: " + *refusal, "ERROR");
            report_failure(signal, "Equity Guard: " + *refusal);
            return;
        }
        const std::optional<bool> existing = _check_existing_position(signal.symbol);
        // An unreadable list is handled like a block, since an order sent blindly could double a
        // position. A null terminal_ also ends here, which is why it can be used without a test
        // further down.
        if (!existing) {
            log(signal.symbol + ": Cannot read the open positions - skipping", "ERROR");
            report_failure(signal, "Open positions could not be read");
            return;
        }
        if (*existing) {
            log(signal.symbol + ": Position already exists - skipping", "WARNING");
            report_failure(signal, "Position already exists");
            return;
        }
        if (unconfirmed_order_holds(signal.symbol)) {
            log(signal.symbol + ": An unconfirmed order may already be open - skipping", "WARNING");
            report_failure(signal, "An unconfirmed order may already be open");
            return;
        }
        const double lots = _calculate_lot_size(signal.symbol, signal.entry_price, signal.stop_loss);
        // A buy is filled at the ask and a sell at the bid, so the side chosen here also decides
        // which price of the tick is checked and sent.
        const int type = signal.direction == "BUY" ? terminal::ORDER_TYPE_BUY : terminal::ORDER_TYPE_SELL;
        const auto tick = terminal_->symbol_info_tick(signal.symbol);
        // A tick without a price for this side (a quote the terminal lost) is no quote either: an
        // order at it would go out at a made-up price.
        const double price = tick ? (type == terminal::ORDER_TYPE_BUY ? tick->ask : tick->bid) : 0.0;
        if (!tick || !std::isfinite(price) || price <= 0.0) {
            log("Cannot get tick for " + signal.symbol, "ERROR");
            return;
        }

        // The price is the current quote, while the stop and target are the levels computed with
        // the signal. The distance to the stop may therefore differ a little from the one the
        // volume was sized on.
        terminal::TradeRequest request;
        request.action = terminal::TRADE_ACTION_DEAL;
        request.symbol = signal.symbol;
        request.volume = lots;
        request.type = type;
        request.price = price;
        request.sl = signal.stop_loss;
        request.tp = signal.take_profit;
        request.magic = MAGIC;
        // The mark by which the fill search and _check_existing_position() recognise this
        // manager's orders; it has to be the same text in all three places.
        request.comment = COMMENT;
        // Immediate-or-cancel fills what is available at once and cancels the rest, which is why a
        // partial fill is one of the answers handled below.
        request.type_filling = terminal::ORDER_FILLING_IOC;
        log("Executing " + signal.direction + " " + signal.symbol + " @ " + format_fixed(price, 5) +
            ", Lot: " + format_real(lots));
        // Has to be taken before the order is sent, so that the new position cannot be among the
        // known ones.
        const std::vector<unsigned long long> before = known_tickets(signal.symbol);
        const auto result = terminal_->order_send(request);

        if (!result || result->retcode == terminal::TRADE_RETCODE_PLACED) {
            // No answer, or "order placed" (the broker fills it a moment later): the order may have
            // filled. It is looked for, never sent again.
            const terminal::FillSearch search =
                terminal::find_unanswered_fill(*terminal_, signal.symbol, COMMENT, before);
            if (search.fill) {
                logger().warning("The order for " + signal.symbol +
                                 " was filled although no answer came (position " +
                                 std::to_string(search.fill->ticket) + ")");
                // Volume and price are read from the position found, as there is no usable answer
                // to take them from.
                report_trade(signal, search.fill->volume, search.fill->price_open, search.fill->ticket);
                return;
            }
            {
                // It may still fill: the next scans must not send it again meanwhile.
                std::lock_guard lock(positions_mutex_);
                unconfirmed_.push_back({signal.symbol, get_clock().now()});
            }
            // Tells apart whether the terminal answered at all and whether the search failed to
            // read the positions or read them and found none, so the user knows what to check.
            const std::string error =
                std::string(result ? "Unknown error: the order was placed but "
                                   : "Unknown error: the terminal gave no answer and ") +
                (search.read_failed
                     ? "the open positions could not be read"
                     : "no position appeared within " +
                           std::to_string(terminal::FILL_SEARCH_WINDOW.count() / 1000) + " s") +
                "; not sent again, check the terminal";
            log("Trade failed: " + error, "ERROR");
            report_failure(signal, error);
            return;
        }
        // A partial answer with no volume opened nothing and falls through to the failure below.
        // With 0.50 lots asked and 0.30 filled, the trade is reported with 0.30.
        if (result->retcode == terminal::TRADE_RETCODE_DONE ||
            (result->retcode == terminal::TRADE_RETCODE_DONE_PARTIAL && result->volume > 0)) {
            // A partial fill opened a position too, of the filled volume.
            const double filled = result->retcode == terminal::TRADE_RETCODE_DONE ? lots : result->volume;
            report_trade(signal, filled, result->price, result->order);
            return;
        }
        // Reached only with an answer that reports no fill, so the symbol is not held and a later
        // scan may try it again.
        const std::string error = result->comment.empty() ? "Unknown error" : result->comment;
        log("Trade failed: " + error, "ERROR");
        report_failure(signal, error);
    } catch (const std::exception& e) {
        // Caught here and not in the loop, so an error with one signal does not cost the remaining
        // signals of the cycle their turn.
        log(std::string("Execution error: ") + e.what(), "ERROR");
    }
}

}  // namespace mvx::strategy
