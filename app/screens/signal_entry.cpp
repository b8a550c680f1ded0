/*
 * Turns the text typed into the signal entry dialogs into signal records, and into the figures
 * shown while the user types. Text is parsed by read_price. The live functions, ratio_panel and
 * grid_preview, read an empty field as 0 and answer with dashes or a hint, while the two builders
 * refuse it and return an error text. The preview and the grid builder both take their prices from
 * grid_levels, so the records match the lines shown, apart from rounding. Nothing is kept between
 * calls, and the caller passes in the time.
 */
#include "app/screens/signal_entry.h"

#include <cmath>
#include <cstdio>

#include "common/text.h"

namespace mvx::app {

const std::vector<std::string> FOREX_PAIRS = {"EURUSD", "GBPUSD", "USDJPY", "USDCHF", "AUDUSD",
                                              "USDCAD", "NZDUSD", "EURGBP", "EURJPY", "GBPJPY",
                                              "AUDNZD", "EURAUD", "CADJPY", "CHFJPY"};
const std::vector<std::string> METALS = {"XAUUSD", "XAGUSD"};
const std::vector<std::string> INDICES = {"US30", "US500", "USTEC", "DE30", "UK100"};
const std::vector<std::string> CRYPTO = {"BTCUSD", "ETHUSD"};
// DEFAULT_GRADE must stay in this list, and DEFAULT_TIMEFRAME in the next: the dialogs preselect
// them by text, and a fixed list ignores a text it does not hold.
const std::vector<std::string> SIGNAL_GRADES = {"A+", "A", "B+", "B", "C+", "C"};
const std::vector<std::string> ENTRY_TIMEFRAMES = {"M1", "M5", "M15", "M30", "H1", "H4", "D1"};
// GridEntryDialog::entry casts the chosen row to TpMode, so reordering these names without the
// enum would silently change what a choice computes.
const std::vector<std::string> TP_MODE_NAMES = {"Same TP for all", "Scaled TP (increasing)",
                                                "Custom per entry"};

// Gives 23 symbols. The first, EURUSD, is the one the dialogs start with, so the order of groups
// also decides the default.
std::vector<std::string> entry_symbols() {
    std::vector<std::string> all;
    for (const auto* group : {&FOREX_PAIRS, &METALS, &INDICES, &CRYPTO})
        all.insert(all.end(), group->begin(), group->end());
    return all;
}

namespace {

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// `format` must take exactly one double. Longer results are cut to 63 characters, which matters
// for "%.5f" of a huge price that would need hundreds of digits.
std::string fmt(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

// A value too large to be scaled has no fifth decimal to round and stays as it is.
double round5(double v) {
    // Removes the noise of binary arithmetic beyond the fifth decimal. The product overflows for
    // values above about 1.8e303, hence the test before dividing back.
    const double scaled = v * 100000.0;
    return std::isfinite(scaled) ? std::round(scaled) / 100000.0 : v;
}

std::string local_stamp(SystemTime now) { return format_local(now, "%Y-%m-%d %H:%M:%S"); }

}  // namespace

namespace {

struct PipRule {
    double size;
    double per_unit;  // the reciprocal, exact
};

// Matches parts of the name in any letter case, so a symbol with a suffix still finds its rule.
// The order decides when several parts match: a name with both XAU and JPY gets 0.01. Keep size
// and per_unit reciprocal when adding a rule, since the grid multiplies by one and the ratio panel
// by the other.
PipRule pip_rule(const std::string& symbol) {
    const std::string s = to_upper(symbol);
    if (has(s, "JPY")) return {0.01, 100};
    if (has(s, "XAU") || has(s, "GOLD")) return {0.1, 10};
    if (has(s, "BTC") || has(s, "ETH")) return {1.0, 1};
    if (has(s, "US30") || has(s, "US500") || has(s, "USTEC")) return {1.0, 1};
    return {0.0001, 10000};
}

// Levels that huge inputs pushed past the range of a double.
bool all_finite(const std::vector<GridLevel>& levels) {
    // isfinite also refuses NaN, which appears when two infinities are subtracted, so one test
    // covers both results of an overflow.
    for (const auto& l : levels)
        if (!std::isfinite(l.entry) || !std::isfinite(l.stop_loss) || !std::isfinite(l.take_profit))
            return false;
    return true;
}

}  // namespace

double get_pip_value(const std::string& symbol) { return pip_rule(symbol).size; }

double pip_multiplier(const std::string& symbol) { return pip_rule(symbol).per_unit; }

PriceHints price_hints(const std::string& symbol) {
    const std::string s = to_upper(symbol);
    if (has(s, "XAU") || has(s, "GOLD")) return {"e.g., 2650.50", "e.g., 2645.00", "e.g., 2660.00"};
    if (has(s, "BTC")) return {"e.g., 105000.00", "e.g., 104000.00", "e.g., 107000.00"};
    if (has(s, "US30") || has(s, "US500") || has(s, "USTEC"))
        return {"e.g., 44500.00", "e.g., 44400.00", "e.g., 44700.00"};
    return {"e.g., 1.08500", "e.g., 1.08200", "e.g., 1.09000"};
}

// Text of blanks alone counts as empty. The substitute covers just that case: "abc" gives nullopt
// even when `empty_value` is set.
std::optional<double> read_price(const std::string& text, std::optional<double> empty_value) {
    if (trim(text).empty()) return empty_value;
    return parse_decimal(text);
}

// Uses absolute distances, so BUY and SELL need no separate formula. Entry 1.0850, stop 1.0820 and
// target 1.0900 give 0.0050 / 0.0030, about 1.67.
double reward_ratio(double entry, double stop_loss, double take_profit) {
    const double stop_distance = std::fabs(entry - stop_loss);
    return stop_distance == 0.0 ? 0.0 : std::fabs(entry - take_profit) / stop_distance;
}

std::string RatioPanel::ratio_text() const {
    return shown ? "Risk:Reward Ratio: 1:" + fmt("%.2f", ratio) : "Risk:Reward Ratio: --";
}

std::string RatioPanel::distance_text() const {
    if (!shown) return "SL: -- pips | TP: -- pips";
    return "SL: " + fmt("%.1f", sl_pips) + " pips | TP: " + fmt("%.1f", tp_pips) + " pips";
}

// Empty fields become 0 and then fail the positive test, so a half-filled form shows dashes
// instead of an error. The direction is not an input: a stop on the wrong side still shows a ratio
// here and is refused later by build_manual_signal.
RatioPanel ratio_panel(const std::string& symbol, const std::string& entry_text, const std::string& stop_text,
                       const std::string& take_text) {
    RatioPanel panel;
    const auto entry = read_price(entry_text, 0.0);
    const auto sl = read_price(stop_text, 0.0);
    const auto tp = read_price(take_text, 0.0);
    if (!entry || !sl || !tp) return panel;
    const double stop_distance = std::fabs(*entry - *sl);
    if (*entry <= 0 || *sl <= 0 || *tp <= 0 || stop_distance <= 0) return panel;
    const double multiplier = pip_multiplier(symbol);
    panel.shown = true;
    panel.ratio = std::fabs(*entry - *tp) / stop_distance;
    panel.sl_pips = stop_distance * multiplier;
    panel.tp_pips = std::fabs(*entry - *tp) * multiplier;
    return panel;
}

// Checks run from the cheapest to the ones that depend on them, and the first failure decides the
// message. Any direction other than exactly "BUY" is handled as SELL.
EntryResult build_manual_signal(const ManualEntry& in, SystemTime now) {
    const std::string symbol = to_upper(trim(in.symbol));
    if (symbol.empty()) return {{}, "Symbol is required"};
    const auto entry = read_price(in.entry);
    const auto sl = read_price(in.stop_loss);
    const auto tp = read_price(in.take_profit);
    if (!entry || !sl || !tp) return {{}, "Invalid price format. Use numbers only."};
    if (*entry <= 0 || *sl <= 0 || *tp <= 0) return {{}, "All prices must be positive"};
    const bool buy = in.direction == "BUY";
    // Equality is refused too, so the stop distance is above zero by the time the ratio is
    // computed.
    if (buy) {
        if (*sl >= *entry) return {{}, "For BUY, Stop Loss must be below Entry"};
        if (*tp <= *entry) return {{}, "For BUY, Take Profit must be above Entry"};
    } else {
        if (*sl <= *entry) return {{}, "For SELL, Stop Loss must be above Entry"};
        if (*tp >= *entry) return {{}, "For SELL, Take Profit must be below Entry"};
    }
    const double ratio = reward_ratio(*entry, *sl, *tp);
    // BUY at 100 with stop 90 and target 104 gives 0.4 and is refused; target 105 gives exactly
    // 0.5 and passes.
    if (ratio < 0.5) return {{}, "Risk:Reward ratio (" + fmt("%.2f", ratio) + ") is too low. Minimum 0.5"};

    const std::string direction = buy ? "BUY" : "SELL";
    SignalRecord r = SignalRecord::object();
    r["symbol"] = symbol;
    r["direction"] = direction;
    r["signal"] = direction;
    r["entry_price"] = *entry;
    r["stop_loss"] = *sl;
    r["take_profit"] = *tp;
    // The slider's percent becomes a fraction: 75 is stored as 0.75.
    r["confidence"] = in.confidence / 100.0;
    r["grade"] = in.grade;
    r["timeframe"] = in.timeframe;
    r["source"] = "manual";
    r["created_at"] = local_stamp(now);
    // No market data is read here, so the indicator fields get fixed neutral values.
    r["rsi"] = 50;
    r["macd"] = 0;
    r["trend"] = "NEUTRAL";
    r["volatility"] = 0.5;
    r["at_support"] = false;
    r["at_resistance"] = false;
    r["risk_reward_ratio"] = ratio;
    return {{std::move(r)}, {}};
}

std::vector<GridLevel> grid_levels(const GridEntry& grid, double base, double stop_loss, double take_profit) {
    const double spacing = grid.spacing_pips * get_pip_value(grid.symbol);
    const bool buy = grid.direction == "BUY";
    const double reach = std::fabs(take_profit - base);
    std::vector<GridLevel> levels;
    for (int i = 0; i < grid.count; ++i) {
        GridLevel level;
        level.entry = buy ? base - i * spacing : base + i * spacing;
        level.stop_loss = stop_loss;
        if (grid.tp_mode == TpMode::Scaled)
            level.take_profit =
                buy ? level.entry + reach + i * spacing * 0.5 : level.entry - reach - i * spacing * 0.5;
        else
            level.take_profit = take_profit;
        levels.push_back(level);
    }
    return levels;
}

std::string grid_preview(const GridEntry& grid) {
    const auto base = read_price(grid.base_entry, 0.0);
    const auto sl = read_price(grid.stop_loss, 0.0);
    const auto tp = read_price(grid.take_profit, 0.0);
    if (!base || !sl || !tp) return "Invalid input values...";
    // Tested before the levels are made, so an empty base brings the hint and not a grid around
    // zero.
    if (*base <= 0) return "Enter base entry price to see preview...";
    const auto levels = grid_levels(grid, *base, *sl, *tp);
    if (!all_finite(levels)) return "Invalid input values...";
    std::string text;
    int i = 0;
    for (const auto& level : levels) {
        // A stop or target that is not above zero counts as not entered: its distance is 0 and the
        // line shows a ratio of 0.00 instead of a meaningless one.
        const double stop_distance = *sl > 0 ? std::fabs(level.entry - *sl) : 0.0;
        const double take_distance = level.take_profit > 0 ? std::fabs(level.entry - level.take_profit) : 0.0;
        const double rr = stop_distance > 0 ? take_distance / stop_distance : 0.0;
        // Must come before the ++i below, so that the first line gets no line break in front.
        if (i > 0) text += "\n";
        text += "Entry " + std::to_string(++i) + ": " + grid.direction + " @ " + fmt("%.5f", level.entry) +
                " | SL: " + fmt("%.5f", level.stop_loss) + " | TP: " + fmt("%.5f", level.take_profit) +
                " | R:R 1:" + fmt("%.2f", rr);
    }
    return text;
}

// Unlike the preview, an empty field is an error here. The range check covers the whole grid
// before the first record is made, so the result holds either every level or none.
EntryResult build_grid_signals(const GridEntry& grid, SystemTime now) {
    const auto base = read_price(grid.base_entry);
    const auto sl = read_price(grid.stop_loss);
    const auto tp = read_price(grid.take_profit);
    const char* unread = !base ? "Base Entry Price" : !sl ? "Stop Loss" : !tp ? "Base Take Profit" : nullptr;
    if (unread) return {{}, std::string("Invalid input values: ") + unread + " is not a number"};
    const std::string symbol = to_upper(grid.symbol);
    const std::string direction = grid.direction == "BUY" ? "BUY" : "SELL";
    const auto levels = grid_levels(grid, *base, *sl, *tp);
    if (!all_finite(levels)) return {{}, "Invalid input values: the prices are beyond the range of a number"};
    EntryResult result;
    int i = 0;
    for (const auto& level : levels) {
        SignalRecord r = SignalRecord::object();
        r["symbol"] = symbol;
        r["direction"] = direction;
        r["signal"] = direction;
        r["entry_price"] = round5(level.entry);
        r["stop_loss"] = round5(level.stop_loss);
        r["take_profit"] = round5(level.take_profit);
        // Later levels get less confidence: 0.75, 0.70, 0.65, down to 0.30 for the tenth.
        r["confidence"] = 0.75 - i * 0.05;
        r["grade"] = grid.grade;
        r["timeframe"] = "M5";
        r["source"] = "grid";
        r["grid_index"] = i + 1;
        r["grid_total"] = grid.count;
        r["created_at"] = local_stamp(now);
        r["rsi"] = 50;
        r["macd"] = 0;
        r["trend"] = "NEUTRAL";
        // Computed from the unrounded level, so it can differ slightly from a ratio worked out
        // from the stored prices.
        r["risk_reward_ratio"] = reward_ratio(level.entry, level.stop_loss, level.take_profit);
        result.records.push_back(std::move(r));
        ++i;
    }
    return result;
}

}  // namespace mvx::app
