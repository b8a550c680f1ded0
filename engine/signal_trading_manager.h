#pragma once
// SignalTradingManager: the signal engine. It brings in the service's active signals, filters them
// (external loss filter, market hours, open positions of the same instrument), sizes each order,
// runs the checks that stand between a signal and an order, hands the order to the terminal
// executor, and reports every step through its log and every outcome through its trade callbacks.
//
// The engine acts only when called and keeps no running state besides its trackers and the loss
// blocks the journal could not store. It takes no locks of its own but the one of those blocks (the
// trackers lock themselves); callbacks run synchronously on the calling thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/settings.h"
#include "engine/lot_size_calculator.h"
#include "engine/market_rules.h"
#include "engine/quellmark_loader.h"
#include "engine/signal_record.h"
#include "engine/trackers.h"
#include "engine/trading_config.h"

namespace mvx {
namespace service {
class MarovintexAPIClient;
}
namespace journal {
class DatabaseManager;
class EquityGuardManager;
}  // namespace journal
namespace terminal {
class MT5Executor;
struct Position;
}  // namespace terminal
}  // namespace mvx

namespace mvx::engine {

// The guards and the filter module the engine works with. Null members mean "not available".
struct EngineServices {
    journal::EquityGuardManager* equity_guard = nullptr;
    journal::DatabaseManager* db_manager = nullptr;
    std::shared_ptr<QuellmarkLibrary> quellmark;
    // Why the guard or the journal is missing when it should be there (it failed to start): the
    // check it makes then refuses every trade instead of passing. Empty when none is wanted.
    std::string equity_guard_error = {};
    std::string db_error = {};

    // The process-wide equity guard, journal and filter module; a guard or journal that fails to
    // start is left out with a log line, and its error kept.
    static EngineServices process_wide();
};

// The name a loss block is kept under, shared by every broker name of the instrument: the standard
// name where the symbol tables know one (XBRUSD -> UKOIL), else the name without its broker suffixes
// (EURUSDm -> EURUSD).
std::string loss_block_key(const std::string& symbol);

struct SpreadCheck {
    bool acceptable = true;
    int current = 0;
    int maximum = 0;
    // False when the terminal is connected but the symbol's information cannot be read: the
    // spread cannot be checked, so the check refuses.
    bool readable = true;
};

// An order the terminal never answered and whose fill could not be found: it may be open. Until
// its position shows (by the order's comment tag) or the hold runs out it counts as an open
// position of its symbol for the limits and the duplicate checks. An order the terminal answered
// as filled is held the same way until its position is listed, for a terminal that lists a fill
// only some time after answering, but for a short hold only: a position that opened and closed
// before any list showed it must not keep its symbol from trading at the next signal cycle.
struct UnconfirmedOrder {
    std::string symbol;  // broker name
    std::string tag;     // the order's comment
    SystemTime at{};
    double price = 0.0;                        // the ask it was sent at
    bool filled = false;                       // the terminal answered the fill
    std::optional<unsigned long long> ticket;  // of the position, when the answer gave it
};
inline constexpr std::chrono::minutes UNCONFIRMED_HOLD{10};
inline constexpr std::chrono::seconds FILLED_HOLD{15};

struct LossBlockCheck {
    bool blocked = false;
    std::optional<std::string> reason;
};

class SignalTradingManager {
public:
    using LogCallback = std::function<void(const std::string& message, const std::string& level)>;
    using TradeCallback = std::function<void(const nlohmann::ordered_json& trade)>;

    // With the process-wide equity guard, journal and filter module.
    SignalTradingManager(service::MarovintexAPIClient& api_client, terminal::MT5Executor& executor,
                         std::optional<TradingConfig> config = std::nullopt,
                         SettingsProvider* app_config = nullptr);
    SignalTradingManager(service::MarovintexAPIClient& api_client, terminal::MT5Executor& executor,
                         std::optional<TradingConfig> config, SettingsProvider* app_config,
                         EngineServices services);
    SignalTradingManager(const SignalTradingManager&) = delete;
    SignalTradingManager& operator=(const SignalTradingManager&) = delete;

    // Writes "[{level}] {message}" to the debug log, then hands message and level to on_log.
    void log(const std::string& message, const std::string& level = "INFO") const;

    // ---- intake and filtering ----
    std::vector<SignalRecord> fetch_signals();
    // The records that may be traded now, in their input order. An approval of the external filter
    // writes `quellmark_quality` into the caller's record. Exceptions raised by the external filter
    // end the batch and reach the caller.
    std::vector<SignalRecord> filter_signals(std::vector<SignalRecord>& signals,
                                             bool allow_multiple_entries = true);
    std::vector<SignalRecord> filter_signals(std::vector<SignalRecord>&& signals,
                                             bool allow_multiple_entries = true) {
        return filter_signals(signals, allow_multiple_entries);
    }
    // Whether an open position is on the same instrument (across broker names); with an entry
    // price, only a position opened within 0.1 % of it counts.
    bool check_existing_position(const std::string& symbol, std::optional<double> entry_price = std::nullopt);
    int count_symbol_positions(const std::string& symbol);
    // The symbol's current ask, or nullopt when it cannot be read.
    std::optional<double> get_current_price(const std::string& symbol);
    LossBlockCheck is_symbol_blocked_for_loss(const std::string& symbol);
    void block_symbol_for_loss(const std::string& symbol, double loss_amount);
    SpreadCheck check_spread(const std::string& symbol);

    // ---- execution ----
    double calculate_lot_size(const SignalRecord& signal);
    // True when a position was opened. The record's `entry_price` becomes the current price.
    bool execute_signal(SignalRecord& signal);
    // Filters, ranks by confidence and executes; the number of positions opened.
    int process_signals(std::vector<SignalRecord>& signals);
    int process_signals(std::vector<SignalRecord>&& signals) { return process_signals(signals); }

    // Whether an open position's broker name and a signal's symbol name the same instrument.
    static bool same_instrument(const std::string& position_symbol, const std::string& signal_symbol,
                                const std::string& resolved_symbol);

    // ---- parts (the owner reaches some of them directly) ----
    const TradingConfig config;
    SettingsProvider* const app_config;
    CooldownTracker cooldown_tracker;
    SessionTracker session_tracker;
    MarketHoursChecker market_checker;
    LotSizeCalculator lot_calculator;
    journal::EquityGuardManager* const equity_guard;
    journal::DatabaseManager* const db_manager;
    const std::shared_ptr<QuellmarkLibrary> quellmark;
    const std::string equity_guard_error, db_error;

    // Set by the owner; each is null until then.
    LogCallback on_log;
    TradeCallback on_trade_executed;
    TradeCallback on_trade_failed;

private:
    std::vector<size_t> _filter_indices(std::vector<SignalRecord>& signals, bool allow_multiple_entries);
    bool _execute_signal(SignalRecord& signal, const std::string& symbol, const std::string& direction,
                         const std::string& source, bool manual, double entry_price);
    std::vector<terminal::Position> _positions();
    // check_existing_position and count_symbol_positions over a list already read.
    bool _has_position(const std::vector<terminal::Position>& positions, const std::string& symbol,
                       std::optional<double> entry_price);
    int _count_positions(const std::vector<terminal::Position>& positions, const std::string& symbol);
    // The log lines for a symbol that cannot be priced.
    void _report_missing_price(const std::string& symbol);
    // Forgets the unconfirmed orders whose position is now listed or whose hold ran out.
    void _settle_unconfirmed(const std::vector<terminal::Position>& positions);
    // Keeps a loss block the journal refused (see unstored_blocks_).
    void _hold_unstored_block(const std::string& standard, double amount);

    std::vector<UnconfirmedOrder> unconfirmed_;

    // Blocks the journal could not store (a full disk, a file held by another program), by standard
    // name: they hold in this run until their 05:00 as a stored one would.
    struct UnstoredBlock {
        SystemTime reset_at{};
        std::string message;
    };
    std::mutex unstored_mutex_;
    std::map<std::string, UnstoredBlock> unstored_blocks_;

    service::MarovintexAPIClient& api_client_;
    terminal::MT5Executor& executor_;
};

}  // namespace mvx::engine
