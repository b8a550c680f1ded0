/*
 * Narrows the terminal's symbols to cheap ones, back-tests the entry rules on each, and scans the
 * ones that passed for live buy or sell signals. Bars fetched for a back-test or a scan are first
 * put in order by bars_by_time, then turned into a table of indicator columns that the rules read
 * through a BarWindow. A scan yields nothing until validate_symbols or set_validated_symbols has
 * supplied a list of names. That list and the loss counts per symbol are the shared state, read
 * and written here under one mutex. Exceptions from the terminal's calls are caught, logged and
 * turned into an empty list, a failed result or a skipped symbol.
 */
#include "strategy/role_based_trader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <set>
#include <tuple>

#include "common/text.h"
#include "strategy/lanes.h"
#include "terminal/executor_format.h"
#include "terminal/mt5_executor.h"

namespace mvx::strategy {

namespace {

using terminal::format_fixed;
using terminal::format_real;

Logger& logger() { return get_logger("role_based_trader"); }

// Takes a fraction, not a percentage: 0.553 with one decimal gives "55.3%".
std::string percent(double fraction, int decimals) { return format_fixed(fraction * 100.0, decimals) + "%"; }

}  // namespace

// Without a terminal of its own the trader takes the installed one. That may be null as well, so
// the methods that go to the terminal test the pointer, or rely on a caller that has tested it.
RoleBasedTrader::RoleBasedTrader(LogCallback log_callback, std::shared_ptr<terminal::TerminalApi> terminal)
    : on_log(std::move(log_callback)),
      terminal_(terminal ? std::move(terminal) : terminal::installed_terminal_api()) {}

void RoleBasedTrader::log(const std::string& message, const std::string& level) const {
    log_to(on_log, message, level);
}

// The sink replaces the console, not the logger: a message reaches the logger either way. It is
// written there at info level whatever `level` says, with the level kept as text in front of the
// message.
void RoleBasedTrader::log_to(const LogCallback& sink, const std::string& message, const std::string& level) {
    if (sink)
        sink(message, level);
    else
        std::cout << "[" << level << "] " << message << std::endl;
    logger().info("[" + level + "] " + message);
}

// ---------------------------------------------------------------------------------------------
// Symbol universe

std::string RoleBasedTrader::_get_trade_mode_str(int mode) {
    switch (mode) {
        case terminal::SYMBOL_TRADE_MODE_DISABLED:
            return "DISABLED";
        case terminal::SYMBOL_TRADE_MODE_LONGONLY:
            return "LONGONLY";
        case terminal::SYMBOL_TRADE_MODE_SHORTONLY:
            return "SHORTONLY";
        case terminal::SYMBOL_TRADE_MODE_CLOSEONLY:
            return "CLOSEONLY";
        case terminal::SYMBOL_TRADE_MODE_FULL:
            return "FULL";
        default:
            return "UNKNOWN";
    }
}

// With 5 or 3 digits a point is a tenth of a pip, so 12 points are 1.2 pips. With any other number
// of digits a point counts as a whole pip and 12 points stay 12.
double RoleBasedTrader::spread_in_pips(double spread_points, int digits) {
    return (digits == 5 || digits == 3) ? spread_points / 10.0 : spread_points;
}

// Needs a non-null terminal, which both callers check first. An exception, no answer and an empty
// list all come back as nullopt with the error already logged, so a caller only has to return.
std::optional<std::vector<terminal::SymbolInfo>> RoleBasedTrader::_read_symbols() const {
    std::optional<std::vector<terminal::SymbolInfo>> symbols;
    try {
        symbols = terminal_->symbols_get();
    } catch (const std::exception& e) {
        log(std::string("Error getting symbols: ") + e.what(), "ERROR");
        return std::nullopt;
    }
    if (!symbols || symbols->empty()) {
        log("No symbols found!", "ERROR");
        return std::nullopt;
    }
    return symbols;
}

std::vector<nlohmann::ordered_json> RoleBasedTrader::get_all_mt5_symbols() {
    log("Fetching ALL MT5 symbols for upload...");
    if (!terminal_) {
        log("MT5 not connected!", "ERROR");
        return {};
    }
    try {
        if (!terminal_->terminal_info()) {
            log("MT5 not connected!", "ERROR");
            return {};
        }
    } catch (const std::exception& e) {
        log(std::string("Error checking MT5: ") + e.what(), "ERROR");
        return {};
    }

    const auto symbols = _read_symbols();
    if (!symbols) return {};

    // The exact spread travels beside the map because the map holds it rounded to two decimals:
    // 1.204 and 1.201 both show as 1.2 but still sort in their true order.
    struct Row {
        double spread_pips;
        nlohmann::ordered_json map;
    };
    std::vector<Row> rows;
    rows.reserve(symbols->size());
    int tradeable = 0;
    for (const auto& s : *symbols) {
        std::optional<terminal::Tick> tick;
        try {
            tick = terminal_->symbol_info_tick(s.name);
        } catch (const std::exception&) {
            tick.reset();  // a symbol without a readable quote is listed with bid and ask 0
        }
        const double spread_pips = spread_in_pips(static_cast<double>(s.spread), s.digits);
        // The same four conditions that get_tradeable_symbols filters by, here only as a flag,
        // since the upload lists every symbol. Change both together, or the flag will disagree
        // with the list that gets validated.
        const bool is_tradeable = s.visible && s.trade_mode == terminal::SYMBOL_TRADE_MODE_FULL &&
                                  spread_pips <= max_spread_pips && s.volume_min <= max_min_volume;
        if (is_tradeable) ++tradeable;
        // The terminal's texts may be in a code page of their own: bytes that are not UTF-8 go out as
        // U+FFFD, so that one such text cannot sink the whole upload.
        nlohmann::ordered_json m;
        m["symbol"] = to_valid_utf8(s.name);
        m["description"] = to_valid_utf8(s.description);
        m["path"] = to_valid_utf8(s.path);
        m["spread"] = static_cast<double>(s.spread);
        m["spread_pips"] = std::round(spread_pips * 100.0) / 100.0;
        m["min_volume"] = s.volume_min;
        m["max_volume"] = s.volume_max;
        m["volume_step"] = s.volume_step;
        m["point"] = s.point;
        m["digits"] = s.digits;
        m["bid"] = tick ? tick->bid : 0.0;
        m["ask"] = tick ? tick->ask : 0.0;
        m["trade_mode"] = s.trade_mode;
        m["trade_mode_str"] = _get_trade_mode_str(s.trade_mode);
        m["is_visible"] = s.visible;
        m["is_tradeable"] = is_tradeable;
        m["currency_base"] = to_valid_utf8(s.currency_base);
        m["currency_profit"] = to_valid_utf8(s.currency_profit);
        m["currency_margin"] = to_valid_utf8(s.currency_margin);
        m["contract_size"] = s.trade_contract_size;
        m["margin_initial"] = s.margin_initial;
        m["margin_maintenance"] = s.margin_maintenance;
        rows.push_back({spread_pips, std::move(m)});
    }
    // Cheapest first. The sort is stable, so symbols with equal spreads stay in the order the
    // terminal gave them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.spread_pips < b.spread_pips; });
    std::vector<nlohmann::ordered_json> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.map));
    log("Fetched " + std::to_string(out.size()) + " total symbols from MT5", "SUCCESS");
    log("  - " + std::to_string(tradeable) + " are tradeable (low spread, low min volume)");
    return out;
}

// Gives the candidates for validation: visible, fully tradeable symbols within the spread and
// volume limits, lowest spread first. A missing terminal and one that returns no info are treated
// alike, with an error logged and an empty list returned.
std::vector<SymbolInfo> RoleBasedTrader::get_tradeable_symbols() {
    log("Scanning for tradeable symbols...");
    try {
        const auto info = terminal_ ? terminal_->terminal_info() : std::nullopt;
        if (!info) {
            log("MT5 not connected! Please connect MT5 first.", "ERROR");
            return {};
        }
        log("MT5 connected: " + info->name);
    } catch (const std::exception& e) {
        log(std::string("Error checking MT5 connection: ") + e.what(), "ERROR");
        return {};
    }

    log("Getting all symbols from MT5...");
    const auto symbols = _read_symbols();
    if (!symbols) return {};
    log("Total symbols in MT5: " + std::to_string(symbols->size()));

    std::vector<SymbolInfo> out;
    std::set<std::string> listed;
    for (const auto& s : *symbols) {
        // A symbol the terminal lists twice is one symbol, as its first entry describes it.
        if (!listed.insert(s.name).second) continue;
        if (!s.visible || s.trade_mode == terminal::SYMBOL_TRADE_MODE_DISABLED) continue;
        const double spread_pips = spread_in_pips(static_cast<double>(s.spread), s.digits);
        // Written as a negated "within the limit" rather than "above the limit", here and for the
        // volume below: a comparison with NaN is false, so a value that is not a number drops the
        // symbol instead of letting it through.
        if (!(spread_pips <= max_spread_pips)) continue;
        if (!(s.volume_min <= max_min_volume)) continue;
        if (s.trade_mode != terminal::SYMBOL_TRADE_MODE_FULL) continue;
        SymbolInfo info;
        info.symbol = s.name;
        info.spread = static_cast<double>(s.spread);
        info.spread_pips = spread_pips;
        info.min_volume = s.volume_min;
        info.max_volume = s.volume_max;
        info.volume_step = s.volume_step;
        info.point = s.point;
        info.digits = s.digits;
        info.trade_mode = s.trade_mode;
        out.push_back(std::move(info));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SymbolInfo& a, const SymbolInfo& b) { return a.spread_pips < b.spread_pips; });
    log("Found " + std::to_string(out.size()) + " symbols with spread <= " + format_real(max_spread_pips) +
            " pips and min_vol <= " + format_real(max_min_volume),
        "SUCCESS");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Indicators and rules

IndicatorPeriods RoleBasedTrader::indicator_periods() const {
    // Built anew from the trader's settings for each calculation, so a changed period takes effect
    // with the next table and both indicator paths get the same set.
    IndicatorPeriods p;
    p.rsi = rsi_period;
    p.macd_fast = macd_fast;
    p.macd_slow = macd_slow;
    p.macd_signal = macd_signal;
    p.ma_short = ma_short;
    p.ma_long = ma_long;
    p.ma_trend = ma_trend;
    p.atr = atr_period;
    return p;
}

BarTable RoleBasedTrader::_calculate_indicators_manual(const std::vector<terminal::Bar>& bars) const {
    BarTable table = BarTable::from_bars(bars);
    calculate_indicators_manual(table, indicator_periods());
    return table;
}

// Tries TA-Lib where the build has it and otherwise uses the own formulas. After a TA-Lib failure
// the second path starts again from the bars in a new table, so nothing from the failed attempt
// can end up in the result.
BarTable RoleBasedTrader::calculate_indicators(const std::vector<terminal::Bar>& bars) const {
    if (talib_available()) {
        BarTable table = BarTable::from_bars(bars);
        std::string error;
        if (calculate_indicators_talib(table, indicator_periods(), error)) return table;
        log("Error calculating indicators: " + error, "ERROR");
    }
    return _calculate_indicators_manual(bars);
}

// Chooses between the two paths as calculate_indicators does, so a back-test and a live scan work
// on the same kind of columns. Only the own formulas reuse the room in `table`; with TA-Lib the
// whole table is replaced by a new one.
void RoleBasedTrader::calculate_indicators_into(BarTable& table,
                                                const std::vector<terminal::Bar>& bars) const {
    if (talib_available()) {
        table = calculate_indicators(bars);
        return;
    }
    table.set_bars(bars);
    calculate_indicators_manual(table, indicator_periods());
}

std::pair<double, double> RoleBasedTrader::calculate_sl_tp(const std::string& /*symbol*/,
                                                           const std::string& direction, double entry_price,
                                                           double atr) const {
    // The symbol plays no part in the levels: they follow from direction, entry price and ATR with
    // the trader's two multipliers. The back-test passes the same multipliers, so its stops match
    // those of live signals.
    return strategy::calculate_sl_tp(direction, entry_price, atr, sl_atr_multiplier, tp_atr_multiplier);
}

// ---------------------------------------------------------------------------------------------
// Back-test

namespace {

// Where a trade ends: the first bar in [from, to) that touches either level, and whether it touched
// the stop (a bar that touches both levels is a loss). Bars are read eight at a time with one test
// for the eight: a trade runs a few bars, and which bar ends it cannot be foreseen, so a test for each
// would be mispredicted once per trade and cost as much as the bars themselves.
struct Touch {
    std::size_t bar;  // `to` when no bar touches
    bool stop;
};

// The direction is a template parameter so that the loops carry no test for it. A buy is stopped
// by a low at or below the stop and wins by a high at or above the target; a sell is the mirror
// image. Reaching a level exactly counts as touching it.
template <bool buy>
Touch first_touch(const double* high, const double* low, std::size_t from, std::size_t to, double stop_loss,
                  double take_profit) {
    constexpr std::size_t BLOCK = 8;
    // Whether bar `b` reaches the stop; of the bar that ends the trade only, once it is found.
    auto stop_at = [&](std::size_t b) { return buy ? low[b] <= stop_loss : high[b] >= stop_loss; };
    std::size_t i = from;
    // Only whole blocks are read here, so no load goes past `to`. The loop after this one takes
    // the remaining bars singly: of 20 bars, two blocks cover 16 and the last 4 are left to it.
    for (; i + BLOCK <= to; i += BLOCK) {
        unsigned hits = 0;
        for (std::size_t j = 0; j < BLOCK; j += lanes::WIDTH) {
            const lanes::Values lo = lanes::load(low + i + j), hi = lanes::load(high + i + j);
            const lanes::Mask stop = buy ? lo <= stop_loss : hi >= stop_loss;
            const lanes::Mask target = buy ? hi >= take_profit : lo <= take_profit;
            // Each pair of bars gives two bits, moved to the pair's place in the block, so bit n
            // of `hits` stands for bar i + n.
            hits |= lanes::bits(stop | target) << j;
        }
        if (hits != 0) {
            // The lowest set bit is the earliest bar. If bars 2 and 4 of the block touch a level,
            // `hits` is 4 + 16 = 20, which has two trailing zeros, so the trade ends at bar i + 2.
            // countr_zero would give the full width of the type for 0, hence the test before it.
            const std::size_t bar = i + static_cast<std::size_t>(std::countr_zero(hits));
            return {bar, stop_at(bar)};
        }
    }
    for (; i < to; ++i) {
        const bool stop = stop_at(i);
        const bool target = buy ? high[i] >= take_profit : low[i] <= take_profit;
        if (stop || target) return {i, stop};
    }
    // No touch is told by the bar being `to`; the flag means nothing then, so callers have to look
    // at the bar first.
    return {to, false};
}

Touch first_touch(const BarTable& t, std::size_t from, std::size_t to, bool buy, double stop_loss,
                  double take_profit) {
    return buy ? first_touch<true>(t.high.data(), t.low.data(), from, to, stop_loss, take_profit)
               : first_touch<false>(t.high.data(), t.low.data(), from, to, stop_loss, take_profit);
}

// The profit at the level touched, per unit: the stop's loss or the target's gain.
double exit_profit(bool buy, double entry, double stop_loss, double take_profit, bool stop) {
    // The exit counts at the level itself, however far the bar ran beyond it. A buy at 1.1000 with
    // a stop at 1.0950 and a target at 1.1100 gives -0.0050 or +0.0100; for a sell the differences
    // are taken the other way round.
    return lanes::choose(stop, buy ? stop_loss - entry : entry - stop_loss,
                         buy ? take_profit - entry : entry - take_profit);
}

}  // namespace

std::optional<std::pair<bool, double>> RoleBasedTrader::_trade_exit(const BarTable& t, std::size_t from,
                                                                    std::size_t to, bool buy, double entry,
                                                                    double stop_loss, double take_profit) {
    // The end is cut to the shortest column, so a range that runs past the table is searched as
    // far as there are bars. An empty range finds no touch and gives nullopt, as does a trade
    // still open at the end.
    to = std::min({to, t.size(), t.high.size(), t.low.size()});
    const Touch touch = first_touch(t, from, to, buy, stop_loss, take_profit);
    if (touch.bar >= to) return std::nullopt;
    return std::pair{touch.stop, exit_profit(buy, entry, stop_loss, take_profit, touch.stop)};
}

std::optional<SimulatedTrade> RoleBasedTrader::_simulate_trade(const BarTable& t, std::size_t from,
                                                               std::size_t to, const std::string& direction,
                                                               double entry, double stop_loss,
                                                               double take_profit) {
    // Any direction other than the exact text "BUY" is simulated as a sell.
    const auto exit = _trade_exit(t, from, to, direction == "BUY", entry, stop_loss, take_profit);
    if (!exit) return std::nullopt;
    SimulatedTrade trade;
    trade.direction = direction;
    trade.result = exit->first ? "SL" : "TP";
    trade.profit = exit->second;
    // The price move times 10000, so a profit of 0.0050 is 50 pips.
    trade.pips = trade.profit * 10000.0;
    return trade;
}

// Only the profits count towards the verdict, so trades given as records and the bare numbers from
// backtest_bars are judged by the same code.
BacktestResult RoleBasedTrader::_judge_trades(const std::string& symbol,
                                              const std::vector<SimulatedTrade>& trades) const {
    std::vector<double> profits;
    profits.reserve(trades.size());
    for (const auto& trade : trades) profits.push_back(trade.profit);
    return _judge_profits(symbol, profits);
}

// Turns the profits, in the order of the trades, into figures and a verdict. For +0.01, -0.005,
// -0.005, +0.01 that is 2 wins of 4, a win rate of 0.5, a profit factor of 0.02 / 0.01 = 2 and a
// longest losing run of 2. The order matters for the run alone.
BacktestResult RoleBasedTrader::_judge_profits(const std::string& symbol,
                                               const std::vector<double>& trades) const {
    BacktestResult r;
    r.symbol = symbol;
    if (trades.empty()) {
        r.reason = "No trades generated";
        return r;
    }
    double gross_profit = 0.0, gross_loss = 0.0, total_pips = 0.0;
    int wins = 0, run = 0, longest_run = 0;
    // Without a branch per trade: wins and losses alternate unpredictably.
    for (const double profit : trades) {
        // A profit of exactly zero is not a win: it counts among the losses and lengthens the
        // losing run, yet adds nothing to the gross loss.
        const bool win = profit > 0;
        wins += win;
        // A sum that a trade does not add to is added exactly zero, which leaves it as it was.
        gross_profit += lanes::choose(win, profit, 0.0);
        gross_loss -= lanes::choose(win, 0.0, profit);
        // A loss lengthens the run by one and a win multiplies it by zero: after loss, loss, win,
        // loss it reads 1, 2, 0, 1.
        run = (run + 1) * !win;
        longest_run = std::max(longest_run, run);
        total_pips += profit * 10000.0;
    }
    r.wins = wins;
    r.losses = static_cast<int>(trades.size()) - wins;
    r.max_consecutive_losses = longest_run;
    r.total_pips = total_pips;
    r.total_trades = static_cast<int>(trades.size());
    // The count cannot be zero here, since an empty list has already returned.
    r.win_rate = static_cast<double>(r.wins) / static_cast<double>(r.total_trades);
    // Without any loss the factor is unbounded: a run of winners is as profitable as it gets.
    if (gross_loss > 0)
        r.profit_factor = gross_profit / gross_loss;
    else
        r.profit_factor = gross_profit > 0 ? std::numeric_limits<double>::infinity() : 0.0;

    // The first criterion missed gives the reason, and the figures above stay filled in either
    // way. A value equal to its limit passes. The trade count comes first because a rate or factor
    // drawn from very few trades says little.
    if (r.total_trades < min_backtest_trades) {
        r.reason = "Not enough trades (" + std::to_string(r.total_trades) + " < " +
                   std::to_string(min_backtest_trades) + ")";
    } else if (r.win_rate < min_win_rate) {
        r.reason = "Win rate too low (" + percent(r.win_rate, 1) + " < " + percent(min_win_rate, 0) + ")";
    } else if (r.profit_factor < min_profit_factor) {
        r.reason = "Profit Factor too low (" + format_fixed(r.profit_factor, 2) + " < " +
                   format_fixed(min_profit_factor, 1) + ") - NOT PROFITABLE";
    } else if (r.max_consecutive_losses > max_backtest_consecutive_losses) {
        r.reason = "Max consecutive losses exceeded (" + std::to_string(r.max_consecutive_losses) + " > " +
                   std::to_string(max_backtest_consecutive_losses) + ")";
    } else {
        r.passed = true;
        r.reason = "Passed all criteria (Profitable)";
    }
    return r;
}

// Replays the rules over the bars: compute the columns, find the side each row would signal, keep
// the rows that can open a trade, follow each to its stop or target, then judge the profits. The
// bars must already be in time order, as run_backtest hands them over.
BacktestResult RoleBasedTrader::backtest_bars(const std::string& symbol,
                                              const std::vector<terminal::Bar>& bars) const {
    BacktestResult insufficient;
    insufficient.symbol = symbol;
    insufficient.reason = "Insufficient data";
    // Also guards the unsigned subtractions below. The minimum has to stay at least the warm-up
    // plus the holding time, or the row counts would wrap around to huge numbers.
    if (bars.size() < static_cast<std::size_t>(BACKTEST_MIN_BARS)) return insufficient;

    // A selection back-tests symbol after symbol, each with as many bars: the table's columns keep
    // their room from one to the next, so that the pass allocates nothing here.
    thread_local BarTable table;
    calculate_indicators_into(table, bars);
    const std::size_t warmup = BACKTEST_WARMUP, hold = BACKTEST_HOLD_BARS;
    const std::size_t rows = table.size() - warmup;  // rows after the warm-up, numbered from 0
    std::vector<double> profits;
    // An upper bound, as a row opens at most one trade; the pushes below therefore never
    // reallocate.
    profits.reserve(rows);
    // Each row as the newest of the rows after the warm-up, all rows at once.
    const std::vector<std::int8_t> sides = firing_sides(BarWindow(table, warmup, table.size() - hold));
    // The rows that open a trade: a rule fired, rsi and macd are defined and the ATR gives stops.
    // Gathered without a branch per row (whether a row fires differs from row to row).
    const double* rsi = table.rsi.data();
    const double* macd = table.macd.data();
    const double* atr = table.atr.data();
    thread_local std::vector<std::size_t> opening;
    opening.resize(sides.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const std::size_t row = warmup + i;
        // Every row is written to the next free place, but the place is only used up when `count`
        // moves on; otherwise the next row overwrites it. With a warm-up of 50 and sides 0, 1, 0,
        // -1, all values being defined, the list ends as 51, 53 with a count of 2.
        opening[count] = row;
        // Single & on purpose: && would bring back the branches. A NaN ATR fails the comparison
        // with 0 and so needs no test of its own.
        count += (sides[i] != 0) & !std::isnan(rsi[row]) & !std::isnan(macd[row]) & (atr[row] > 0);
    }
    // Each opening row is a trade of its own, even while an earlier one would still be running, so
    // overlapping trades are all counted.
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t row = opening[k];
        const Side side = sides[row - warmup] > 0 ? Side::Buy : Side::Sell;
        // Entry is at the close of the signal's bar. The search for an exit starts one bar later,
        // because that bar's high and low were made before the entry.
        const double entry = table.close[row];
        const auto [sl, tp] =
            strategy::calculate_sl_tp(side, entry, atr[row], sl_atr_multiplier, tp_atr_multiplier);
        const bool buy = side == Side::Buy;
        // The trades' windows end before the table does: the rows searched stop `hold` rows short.
        const Touch touch = first_touch(table, row + 1, row + 1 + hold, buy, sl, tp);
        profits.push_back(exit_profit(buy, entry, sl, tp, touch.stop));
        // Takes the profit just pushed off again when no level was touched, without a branch. With
        // row 100 and a hold of 20, bars 101 to 120 are searched; no touch gives 121, which is
        // above 120, so the size drops by one. An unfinished trade is thus neither win nor loss.
        profits.resize(profits.size() - (touch.bar > row + hold));
    }
    return _judge_profits(symbol, profits);
}

// Fetches, orders and trims the bars for backtest_bars. Any exception becomes a failed result that
// carries its text, so one bad symbol does not stop validate_symbols.
BacktestResult RoleBasedTrader::run_backtest(const std::string& symbol, int timeframe, int bars) {
    try {
        std::optional<std::vector<terminal::Bar>> rates;
        if (terminal_) rates = terminal_->copy_rates_from_pos(symbol, timeframe, 0, bars);
        // No terminal or no answer is handled as an empty history, which backtest_bars reports as
        // insufficient data.
        if (!rates) rates.emplace();
        *rates = bars_by_time(std::move(*rates));
        // A terminal that answers with more than asked for: the newest bars count.
        if (bars >= 0 && rates->size() > static_cast<std::size_t>(bars))
            rates->erase(rates->begin(), rates->end() - bars);
        return backtest_bars(symbol, *rates);
    } catch (const std::exception& e) {
        log("Backtest error for " + symbol + ": " + e.what(), "ERROR");
        BacktestResult r;
        r.symbol = symbol;
        r.reason = std::string("Backtest error: ") + e.what();
        return r;
    }
}

std::pair<std::string, std::string> RoleBasedTrader::backtest_line(const BacktestResult& r,
                                                                   bool with_trades) const {
    if (!r.passed) return {"  FAILED: " + r.symbol + " - " + r.reason, "WARNING"};
    std::string line = "  PASSED: " + r.symbol + " - WR: " + percent(r.win_rate, 1) +
                       ", PF: " + format_fixed(r.profit_factor, 2);
    if (with_trades) line += ", Trades: " + std::to_string(r.total_trades);
    return {line, "SUCCESS"};
}

// Back-tests the symbols one after another and makes those that passed the new list for scanning.
// The old list stays in force until the last symbol is done and is then replaced as a whole, even
// by an empty one. The caller and the completion callback get all results, failures included.
BacktestResults RoleBasedTrader::validate_symbols(const std::vector<SymbolInfo>& symbols,
                                                  const ProgressCallback& progress) {
    const int n = static_cast<int>(symbols.size());
    log("Validating " + std::to_string(n) + " symbols through backtest...");
    BacktestResults all, passed;
    for (int i = 0; i < n; ++i) {
        const std::string& symbol = symbols[static_cast<std::size_t>(i)].symbol;
        if (progress) progress(i + 1, n, symbol);
        log("Backtesting " + symbol + " (" + std::to_string(i + 1) + "/" + std::to_string(n) + ")...");
        BacktestResult r = run_backtest(symbol);
        const auto [line, level] = backtest_line(r);
        log(line, level);
        // Copied here before the next line moves the result away; the two lines cannot change
        // places.
        if (r.passed) passed[symbol] = r;
        all[symbol] = std::move(r);
    }
    // Taken now because the map is moved from on the next line.
    const std::size_t passed_count = passed.size();
    set_validated_symbols(std::move(passed));
    log("Validation complete: " + std::to_string(passed_count) + "/" + std::to_string(n) + " symbols passed",
        "SUCCESS");
    if (on_validation_complete) on_validation_complete(all);
    return all;
}

// ---------------------------------------------------------------------------------------------
// Live signals

namespace {

// All four prices must be finite and above zero; one bad price rules out the bar.
bool has_price(const terminal::Bar& b) {
    for (const double v : {b.open, b.high, b.low, b.close})
        if (!std::isfinite(v) || v <= 0) return false;
    return true;
}

}  // namespace

// Returns the bars oldest first, each time once, with unpriced bars removed. Bars at times 3, 1,
// 2, 2 come back as 1, 2, 3, with the second of the two copies for time 2.
std::vector<terminal::Bar> RoleBasedTrader::bars_by_time(std::vector<terminal::Bar> bars) {
    // What a terminal normally answers, kept as it is: oldest first, each time once, all priced.
    const bool in_order = std::adjacent_find(bars.begin(), bars.end(), [](const auto& a, const auto& b) {
                              return a.time >= b.time;
                          }) == bars.end();
    if (in_order && std::all_of(bars.begin(), bars.end(), has_price)) return bars;
    // Done before duplicates are merged, so that a later copy without prices cannot replace an
    // earlier good one.
    std::erase_if(bars, [](const terminal::Bar& b) { return !has_price(b); });
    // The sort has to be stable: copies of one bar must keep the order they arrived in, or the
    // merge below could keep the older one.
    std::stable_sort(bars.begin(), bars.end(),
                     [](const terminal::Bar& a, const terminal::Bar& b) { return a.time < b.time; });
    std::vector<terminal::Bar> out;
    out.reserve(bars.size());
    for (const auto& b : bars) {
        if (!out.empty() && out.back().time == b.time)
            out.back() = b;  // the same bar again: its later copy is the newer state
        else
            out.push_back(b);
    }
    return out;
}

std::vector<RoleBasedSignal> RoleBasedTrader::scan_for_signals(int timeframe) {
    // A copy of the names, so the mutex is not held during the slow calls to the terminal. A
    // validation that finishes meanwhile counts from the next scan.
    const auto symbols = validated_symbol_names();
    if (symbols.empty()) {
        log("No validated symbols! Run validation first.", "WARNING");
        return {};
    }
    std::vector<RoleBasedSignal> signals;
    for (const auto& symbol : symbols) {
        try {
            // Asked before any bars are fetched, so a blocked symbol costs no request.
            if (!check_consecutive_loss_limit(symbol)) continue;
            std::optional<std::vector<terminal::Bar>> rates;
            if (terminal_) rates = terminal_->copy_rates_from_pos(symbol, timeframe, 0, SCAN_BARS);
            if (!rates) continue;
            *rates = bars_by_time(std::move(*rates));
            // Counted after the clean-up, since dropped or merged bars may leave fewer than the
            // terminal sent.
            if (rates->size() < static_cast<std::size_t>(SCAN_MIN_BARS)) continue;
            // A terminal that answers with more than asked for: the newest bars count.
            if (rates->size() > static_cast<std::size_t>(SCAN_BARS))
                rates->erase(rates->begin(), rates->end() - SCAN_BARS);
            const BarTable table = calculate_indicators(*rates);
            const std::size_t last = table.size() - 1;
            // Without an ATR on the newest bar there are no stop and target, and a missing RSI
            // marks a bar whose indicators are not ready.
            if (std::isnan(table.rsi[last]) || std::isnan(table.atr[last])) continue;

            const BarWindow window(table);
            // Buy is tested first and sell only when buy does not fire, so a symbol gives at most
            // one signal per scan.
            RuleResult rule = check_buy_signal(window);
            std::string direction = "BUY";
            if (!rule.signal) {
                rule = check_sell_signal(window);
                direction = "SELL";
            }
            if (!rule.signal) continue;

            RoleBasedSignal signal;
            signal.symbol = symbol;
            signal.direction = direction;
            signal.entry_price = table.close[last];
            std::tie(signal.stop_loss, signal.take_profit) =
                calculate_sl_tp(symbol, direction, signal.entry_price, table.atr[last]);
            signal.confidence = rule.confidence;
            signal.indicators = std::move(rule.indicators);
            // The moment of the scan, not the time of the bar that gave the signal.
            signal.timestamp = get_clock().now();
            log(direction + " Signal: " + symbol + " @ " + format_fixed(signal.entry_price, 5) + ", SL: " +
                    format_fixed(signal.stop_loss, 5) + ", TP: " + format_fixed(signal.take_profit, 5),
                "SIGNAL");
            signals.push_back(std::move(signal));
        } catch (const std::exception& e) {
            log("Error scanning " + symbol + ": " + e.what(), "ERROR");
        }
    }
    return signals;
}

// ---------------------------------------------------------------------------------------------
// State

BacktestResults RoleBasedTrader::validated_symbols() const {
    std::lock_guard lock(mutex_);
    return validated_;
}

void RoleBasedTrader::set_validated_symbols(BacktestResults passed) {
    std::lock_guard lock(mutex_);
    validated_ = std::move(passed);
}

std::vector<std::string> RoleBasedTrader::validated_symbol_names() const {
    std::lock_guard lock(mutex_);
    return validated_.keys();
}

// True when the symbol may trade. The limit itself already blocks: with a maximum of 3, the third
// loss in a row stops it. A symbol without an entry counts as 0 and none is created. The lock
// covers only the look-up, so a log sink is not called with the mutex held.
bool RoleBasedTrader::check_consecutive_loss_limit(const std::string& symbol) const {
    int count = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = losses_.find(symbol);
        if (it != losses_.end()) count = it->second;
    }
    if (count < max_consecutive_losses) return true;
    log(symbol + ": Blocked - " + std::to_string(count) + " consecutive losses (max " +
            std::to_string(max_consecutive_losses) + ")",
        "WARNING");
    return false;
}

// One win wipes out the whole run, while a loss adds one. The first result for a symbol creates
// its entry, starting from 0.
void RoleBasedTrader::record_trade_result(const std::string& symbol, bool won) {
    std::lock_guard lock(mutex_);
    int& count = losses_[symbol];
    count = won ? 0 : count + 1;
}

// With a symbol, its entry is kept at 0 and still shows in the status; without one, all entries
// are removed.
void RoleBasedTrader::reset_consecutive_losses(const std::optional<std::string>& symbol) {
    std::lock_guard lock(mutex_);
    if (symbol)
        losses_[*symbol] = 0;
    else
        losses_.clear();
}

std::map<std::string, int> RoleBasedTrader::consecutive_losses() const {
    std::lock_guard lock(mutex_);
    return losses_;
}

// The names and the loss counts are read under separate locks, so a change in between can make
// them belong to slightly different moments.
nlohmann::ordered_json RoleBasedTrader::get_status() const {
    nlohmann::ordered_json status;
    const auto names = validated_symbol_names();
    status["is_running"] = is_running();
    status["validated_symbols"] = names.size();
    status["symbols_list"] = names;
    // Made an object explicitly: with no counts to add, a default value would go out as null
    // instead of {}.
    nlohmann::ordered_json losses = nlohmann::ordered_json::object();
    for (const auto& [symbol, count] : consecutive_losses()) losses[symbol] = count;
    status["consecutive_losses"] = std::move(losses);
    status["settings"] = {{"max_spread_pips", max_spread_pips},
                          {"max_min_volume", max_min_volume},
                          {"max_consecutive_losses", max_consecutive_losses},
                          {"min_win_rate", min_win_rate},
                          {"sl_atr_multiplier", sl_atr_multiplier},
                          {"tp_atr_multiplier", tp_atr_multiplier}};
    return status;
}

}  // namespace mvx::strategy
