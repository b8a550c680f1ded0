#include "strategy/entry_rules.h"

#include <cmath>
#include <type_traits>

#include "terminal/executor_format.h"

namespace mvx::strategy {

namespace {

constexpr double DMI_MIN_ADX = 20.0;
constexpr double STRONG_TREND_ADX = 25.0;
constexpr double STOCH_OVERSOLD = 30.0;
constexpr double STOCH_OVERBOUGHT = 70.0;

constexpr double SCORE_DMI = 0.25;
constexpr double SCORE_STRONG_TREND = 0.05;
constexpr double SCORE_STOCH_CROSS = 0.25;
constexpr double SCORE_STOCH_EXTREME = 0.10;
constexpr double SCORE_MACD_CROSS = 0.20;
constexpr double SCORE_MACD_HIST = 0.12;
constexpr double SCORE_MA = 0.15;
constexpr double SCORE_CANDLE = 0.15;

std::string one(double v) { return terminal::format_fixed(v, 1); }
std::string four(double v) { return terminal::format_fixed(v, 4); }

bool defined(const std::vector<double>& col, std::size_t row) {
    return row < col.size() && !std::isnan(col[row]);
}
bool present(const std::vector<std::uint8_t>& col, std::size_t row) { return row < col.size(); }
// A value of a column, missing when the column is absent.
double at(const std::vector<double>& col, std::size_t row) {
    return row < col.size() ? col[row] : std::nan("");
}

// What the newest row of a window says, test by test, for either side. Both rules read the same
// values; the back-test reads them once per row for both.
struct RowVotes {
    bool enough_rows = false;
    bool too_volatile = false;

    bool dmi = false;  // the DI lines and ADX are present on the row
    double plus_di = 0, minus_di = 0, adx = 0;

    bool stoch = false;  // K and D are present on the row
    double k = 0, d = 0;
    bool bullish_cross = false, bearish_cross = false;

    double macd = 0, hist = 0;
    bool macd_up_cross = false, macd_down_cross = false;
    bool hist_rising = false, hist_falling = false;

    bool ma_up = false, ma_down = false;
    bool candle_up = false, candle_down = false;

    explicit RowVotes(const BarWindow& w) {
        if (w.size() < 5) return;
        enough_rows = true;
        const BarTable& t = w.table;
        const std::size_t cur = w.end - 1, prev = cur - 1, prev2 = cur - 2;
        too_volatile = present(t.volatility_ok, cur) && !t.volatility_ok[cur];

        dmi = defined(t.plus_di, cur) && defined(t.minus_di, cur) && defined(t.adx, cur);
        if (dmi) plus_di = t.plus_di[cur], minus_di = t.minus_di[cur], adx = t.adx[cur];

        stoch = defined(t.stoch_rsi_k, cur) && defined(t.stoch_rsi_d, cur);
        if (stoch) {
            k = t.stoch_rsi_k[cur], d = t.stoch_rsi_d[cur];
            bullish_cross = present(t.stoch_bullish_cross, cur) && t.stoch_bullish_cross[cur];
            bearish_cross = present(t.stoch_bearish_cross, cur) && t.stoch_bearish_cross[cur];
        }

        if (defined(t.macd, cur) && defined(t.macd_signal, cur)) {
            macd = t.macd[cur];
            const double s = t.macd_signal[cur];
            const double pm = at(t.macd, prev), ps = at(t.macd_signal, prev);
            macd_up_cross = pm < ps && macd > s;
            macd_down_cross = pm > ps && macd < s;
            if (defined(t.macd_hist, cur)) {
                hist = t.macd_hist[cur];
                const double h1 = at(t.macd_hist, prev), h2 = at(t.macd_hist, prev2);
                hist_rising = hist > h1 && h1 > h2 && hist > 0;
                hist_falling = hist < h1 && h1 < h2 && hist < 0;
            }
        }

        if (defined(t.ma_short, cur) && defined(t.ma_long, cur)) {
            ma_up = t.ma_short[cur] > t.ma_long[cur];
            ma_down = t.ma_short[cur] < t.ma_long[cur];
        }

        const double o = t.open[cur], h = t.high[cur], l = t.low[cur], c = t.close[cur], pc = t.close[prev];
        candle_up = c > o && c > pc && c - o > h - c;
        candle_down = c < o && c < pc && o - c > c - l;
    }
};

// The decision alone, as the back-test asks for it on every row.
struct Verdict {
    double confidence = 0.0;
    bool signal = false;
};

template <typename Out, typename Text>
void note_if(Out& out, const char* key, Text& text) {
    out.indicators[key] = text();
}

// Scores the row for one side. Texts are written only when asked for; the back-test asks on every
// row for the decision alone, so that instantiation carries no text code, and its tests add their
// scores as figures rather than branch on them (which way a test goes differs from row to row, so a
// branch per test would be mispredicted half the time). A test that does not hold adds exactly zero;
// the scores are added in the same order either way.
template <bool describe>
std::conditional_t<describe, RuleResult, Verdict> evaluate(const RowVotes& v, Side side) {
    std::conditional_t<describe, RuleResult, Verdict> out;
    if (!v.enough_rows) return out;
    if (v.too_volatile) {
        if constexpr (describe) out.indicators["filter"] = "Too volatile";
        return out;
    }
    const bool buy = side == Side::Buy;
    double score = 0.0;
    int confirmations = 0;
    [[maybe_unused]] auto note = [&out](bool held, const char* key, auto&& text) {
        if (held) note_if(out, key, text);
    };
    auto add = [&](bool held, double points, bool confirms) {
        score += held ? points : 0.0;
        confirmations += held && confirms;
    };

    const bool dmi = v.dmi && (buy ? v.plus_di > v.minus_di : v.minus_di > v.plus_di) && v.adx > DMI_MIN_ADX;
    const bool strong = v.dmi && v.adx > STRONG_TREND_ADX;
    add(dmi, SCORE_DMI, true);
    add(strong, SCORE_STRONG_TREND, false);
    if constexpr (describe) {
        note(dmi, "dmi", [&] {
            return buy ? "+DI(" + one(v.plus_di) + ") > -DI(" + one(v.minus_di) + "), ADX=" + one(v.adx)
                       : "-DI(" + one(v.minus_di) + ") > +DI(" + one(v.plus_di) + "), ADX=" + one(v.adx);
        });
        note(strong, "adx", [&] { return "Strong trend (ADX=" + one(v.adx) + ")"; });
    }

    const bool crossed = buy ? v.bullish_cross : v.bearish_cross;
    const bool extreme = v.stoch && (buy ? v.k < STOCH_OVERSOLD : v.k > STOCH_OVERBOUGHT);
    const bool stoch_cross = v.stoch && (crossed || (extreme && (buy ? v.k > v.d : v.k < v.d)));
    const bool stoch_extreme = extreme && !stoch_cross;
    add(stoch_cross, SCORE_STOCH_CROSS, true);
    add(stoch_extreme, SCORE_STOCH_EXTREME, false);
    if constexpr (describe) {
        note(stoch_cross, "stoch_rsi", [&] {
            return buy ? "K(" + one(v.k) + ") > D(" + one(v.d) + ") bullish"
                       : "K(" + one(v.k) + ") < D(" + one(v.d) + ") bearish";
        });
        note(stoch_extreme, "stoch_rsi", [&] { return (buy ? "Oversold K=" : "Overbought K=") + one(v.k); });
    }

    const bool macd_cross = buy ? v.macd_up_cross : v.macd_down_cross;
    const bool macd_hist = !macd_cross && (buy ? v.hist_rising : v.hist_falling);
    add(macd_cross, SCORE_MACD_CROSS, true);
    add(macd_hist, SCORE_MACD_HIST, true);
    if constexpr (describe) {
        note(macd_cross, "macd",
             [&] { return (buy ? "Bullish crossover (" : "Bearish crossover (") + four(v.macd) + ")"; });
        note(macd_hist, "macd",
             [&] { return (buy ? "Histogram rising (" : "Histogram falling (") + four(v.hist) + ")"; });
    }

    const bool ma = buy ? v.ma_up : v.ma_down;
    add(ma, SCORE_MA, true);
    if constexpr (describe) note(ma, "ma", [&] { return std::string(buy ? "MA10 > MA50" : "MA10 < MA50"); });

    const bool candle = buy ? v.candle_up : v.candle_down;
    add(candle, SCORE_CANDLE, true);
    if constexpr (describe)
        note(candle, "candle", [&] { return std::string(buy ? "Bullish candle" : "Bearish candle"); });

    out.confidence = score;
    if (confirmations < MIN_CONFIRMATIONS) {
        if constexpr (describe) {
            out.indicators.clear();
            out.indicators["filter"] = "Only " + std::to_string(confirmations) + " confirmation(s), need " +
                                       std::to_string(MIN_CONFIRMATIONS) + "+";
        }
        return out;
    }
    out.signal = score >= MIN_SIGNAL_SCORE;
    return out;
}

}  // namespace

RuleResult check_buy_signal(const BarWindow& window) { return evaluate<true>(RowVotes(window), Side::Buy); }
RuleResult check_sell_signal(const BarWindow& window) { return evaluate<true>(RowVotes(window), Side::Sell); }
bool rule_fires(const BarWindow& window, Side side) { return evaluate<false>(RowVotes(window), side).signal; }

std::optional<Side> firing_side(const BarWindow& window) {
    const RowVotes votes(window);
    if (evaluate<false>(votes, Side::Buy).signal) return Side::Buy;
    if (evaluate<false>(votes, Side::Sell).signal) return Side::Sell;
    return std::nullopt;
}

std::pair<double, double> calculate_sl_tp(Side side, double entry_price, double atr, double sl_multiplier,
                                          double tp_multiplier) {
    const double stop = atr * sl_multiplier;
    const double target = atr * tp_multiplier;
    if (side == Side::Buy) return {entry_price - stop, entry_price + target};
    return {entry_price + stop, entry_price - target};
}

std::pair<double, double> calculate_sl_tp(const std::string& direction, double entry_price, double atr,
                                          double sl_multiplier, double tp_multiplier) {
    return calculate_sl_tp(direction == "BUY" ? Side::Buy : Side::Sell, entry_price, atr, sl_multiplier,
                           tp_multiplier);
}

}  // namespace mvx::strategy
