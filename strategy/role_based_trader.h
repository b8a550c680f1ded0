#pragma once
// The role-based strategy: the program's own indicator strategy, an alternative to the service's
// signals. RoleBasedTrader lists the broker's symbols (all of them for the upload to the service,
// the cheap-to-trade ones for the selection), computes the indicator columns of a bar table, applies
// the entry rules, and back-tests the rules on a symbol's recent history to decide whether the
// symbol may be traded. It reads the terminal through TerminalApi only.
//
// The trader is shared by the initialisation worker, the trading loop and the screens: the state it
// keeps (validated symbols, loss counts, the running flag) is guarded by its own lock, and every
// operation may be called from any thread. Tests build it over the simulated terminal or a scripted
// one and listen to its log through on_log.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "strategy/entry_rules.h"
#include "strategy/indicators.h"
#include "terminal/terminal_api.h"

namespace mvx::strategy {

// A tradeable symbol as the selection sees it.
struct SymbolInfo {
    std::string symbol;
    double spread = 0.0;  // points
    double spread_pips = 0.0;
    double min_volume = 0.0;
    double max_volume = 0.0;
    double volume_step = 0.0;
    double point = 0.0;
    int digits = 0;
    int trade_mode = 0;
    bool is_tradeable = true;
};

struct BacktestResult {
    std::string symbol;
    int total_trades = 0;
    int wins = 0;
    int losses = 0;
    double win_rate = 0.0;  // fraction, 0 to 1
    double profit_factor = 0.0;
    int max_consecutive_losses = 0;
    double total_pips = 0.0;
    bool passed = false;
    std::string reason;

    bool operator==(const BacktestResult&) const = default;
};

struct RoleBasedSignal {
    std::string symbol;
    std::string direction;  // "BUY" or "SELL"
    double entry_price = 0.0;
    double stop_loss = 0.0;
    double take_profit = 0.0;
    double confidence = 0.0;
    std::string strategy = "role_based";
    SystemTime timestamp = get_clock().now();
    IndicatorTexts indicators;
};

// One simulated back-test trade.
struct SimulatedTrade {
    std::string direction;
    double profit = 0.0;  // price difference, not money
    double pips = 0.0;
    std::string result;  // "SL" or "TP"
};

// Symbol -> result, in the order the symbols were tried.
using BacktestResults = OrderedMap<BacktestResult>;

class RoleBasedTrader {
public:
    using LogCallback = std::function<void(const std::string& message, const std::string& level)>;
    using ProgressCallback = std::function<void(int current, int total, const std::string& symbol)>;
    using ValidationCallback = std::function<void(const BacktestResults& results)>;

    // Without a log callback messages are printed to the console. Without a terminal the one
    // installed for the process (terminal::installed_terminal_api) is used.
    explicit RoleBasedTrader(LogCallback on_log = {},
                             std::shared_ptr<terminal::TerminalApi> terminal = nullptr);
    virtual ~RoleBasedTrader() = default;
    RoleBasedTrader(const RoleBasedTrader&) = delete;
    RoleBasedTrader& operator=(const RoleBasedTrader&) = delete;

    // ---- parameters ----
    const double max_spread_pips = 10.0;
    const double max_min_volume = 1.0;
    const int rsi_period = 14;
    const int macd_fast = 12;
    const int macd_slow = 26;
    const int macd_signal = 9;
    const int ma_short = 10;
    const int ma_long = 50;
    const int ma_trend = 200;
    const int atr_period = 14;
    const double sl_atr_multiplier = 1.2;
    const double tp_atr_multiplier = 1.8;
    const int max_consecutive_losses = 4;
    const int min_backtest_trades = 10;
    const double min_win_rate = 0.4;
    const double min_profit_factor = 1.15;
    const int max_backtest_consecutive_losses = 4;

    // Back-test shape.
    static constexpr int BACKTEST_BARS = 1000;
    static constexpr int BACKTEST_MIN_BARS = 300;
    static constexpr int BACKTEST_WARMUP = 220;
    static constexpr int BACKTEST_HOLD_BARS = 20;

    // ---- callbacks ----
    LogCallback on_log;
    ValidationCallback on_validation_complete;  // set before validate_symbols runs

    // Passes message and level to on_log and writes "[{level}] {message}" to the channel
    // role_based_trader.
    void log(const std::string& message, const std::string& level = "INFO") const;
    // The same for any sender of the role-based mode's lines (the manager too).
    static void log_to(const LogCallback& sink, const std::string& message, const std::string& level);

    // ---- symbol universe ----
    // Every broker symbol with its details, lowest spread first, for the upload to the service.
    std::vector<nlohmann::ordered_json> get_all_mt5_symbols();
    static std::string _get_trade_mode_str(int mode);
    // The visible, fully tradeable symbols with a low spread and a small minimum volume, lowest
    // spread first (ties keep the broker's order).
    // A strategy of the selector may narrow this list (strategy/strategy_selector.h).
    virtual std::vector<SymbolInfo> get_tradeable_symbols();
    // Spread in pips under this strategy's convention: a pip is 10 points with 5 or 3 digits.
    static double spread_in_pips(double spread_points, int digits);

    // ---- indicators and rules ----
    // The TA-Lib path when this build has it, falling back to the own formulas on any error.
    BarTable calculate_indicators(const std::vector<terminal::Bar>& bars) const;
    // The same into `table`, whose columns keep the room they have: what the back-test runs symbol
    // after symbol.
    void calculate_indicators_into(BarTable& table, const std::vector<terminal::Bar>& bars) const;
    BarTable _calculate_indicators_manual(const std::vector<terminal::Bar>& bars) const;
    IndicatorPeriods indicator_periods() const;
    RuleResult check_buy_signal(const BarWindow& window) const { return strategy::check_buy_signal(window); }
    RuleResult check_sell_signal(const BarWindow& window) const {
        return strategy::check_sell_signal(window);
    }
    std::pair<double, double> calculate_sl_tp(const std::string& symbol, const std::string& direction,
                                              double entry_price, double atr) const;

    // ---- back-test ----
    BacktestResult run_backtest(const std::string& symbol, int timeframe = terminal::TIMEFRAME_M15,
                                int bars = BACKTEST_BARS);
    // The back-test of bars already read (at least BACKTEST_MIN_BARS of them).
    BacktestResult backtest_bars(const std::string& symbol, const std::vector<terminal::Bar>& bars) const;
    // Follows one trade over the rows [from, to) of the table; nothing when neither level is reached.
    static std::optional<SimulatedTrade> _simulate_trade(const BarTable& table, std::size_t from,
                                                         std::size_t to, const std::string& direction,
                                                         double entry, double stop_loss, double take_profit);
    // Where such a trade ends: (stopped out, profit); nothing when neither level is reached.
    static std::optional<std::pair<bool, double>> _trade_exit(const BarTable& table, std::size_t from,
                                                              std::size_t to, bool buy, double entry,
                                                              double stop_loss, double take_profit);
    // The metrics of a list of trades and the judgement on them.
    BacktestResult _judge_trades(const std::string& symbol, const std::vector<SimulatedTrade>& trades) const;
    // The same from the trades' profits alone (pips are profit * 10000).
    BacktestResult _judge_profits(const std::string& symbol, const std::vector<double>& profits) const;
    // Back-tests each symbol in order, keeps the passed ones as validated_symbols and returns all.
    BacktestResults validate_symbols(const std::vector<SymbolInfo>& symbols,
                                     const ProgressCallback& progress = {});
    // The log line of one back-tested symbol, as validation writes it: (message, level).
    std::pair<std::string, std::string> backtest_line(const BacktestResult& result,
                                                      bool with_trades = true) const;

    // ---- live signals ----
    static constexpr int SCAN_BARS = 100;
    static constexpr int SCAN_MIN_BARS = 60;
    // A terminal's answer of bars as the live scan and the back-test read it: oldest first, one bar
    // per time (the later copy of a bar answered twice), without the bars whose prices are not
    // positive numbers.
    static std::vector<terminal::Bar> bars_by_time(std::vector<terminal::Bar> bars);
    // The entry signals of the newest bar of each validated symbol, in their order; symbols the
    // loss limit blocks, with too few bars (after bars_by_time) or without RSI/ATR on the newest row
    // are skipped.
    std::vector<RoleBasedSignal> scan_for_signals(int timeframe = terminal::TIMEFRAME_M15);

    // ---- state ----
    BacktestResults validated_symbols() const;
    void set_validated_symbols(BacktestResults passed);
    std::vector<std::string> validated_symbol_names() const;
    bool is_running() const { return running_.load(); }
    void set_running(bool running) { running_.store(running); }

    // Live loss limit: false (with a warning) once a symbol lost max_consecutive_losses times in a row.
    bool check_consecutive_loss_limit(const std::string& symbol) const;
    void record_trade_result(const std::string& symbol, bool won);
    void reset_consecutive_losses(const std::optional<std::string>& symbol = std::nullopt);
    std::map<std::string, int> consecutive_losses() const;

    // is_running, validated_symbols (count), symbols_list, consecutive_losses and settings.
    nlohmann::ordered_json get_status() const;

    const std::shared_ptr<terminal::TerminalApi>& terminal() const { return terminal_; }

private:
    // All broker symbols; nothing (with an error line) when the terminal gives none or fails.
    std::optional<std::vector<terminal::SymbolInfo>> _read_symbols() const;

    std::shared_ptr<terminal::TerminalApi> terminal_;
    mutable std::mutex mutex_;
    BacktestResults validated_;
    std::map<std::string, int> losses_;
    std::atomic<bool> running_{false};
};

}  // namespace mvx::strategy
