#include "strategy/entry_rules.h"

#include <cmath>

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

bool defined(const std::vector<double>& col, std::size_t row) { return row < col.size() && !std::isnan(col[row]); }
bool present(const std::vector<std::uint8_t>& col, std::size_t row) { return row < col.size(); }
// A value of a column, missing when the column is absent.
double at(const std::vector<double>& col, std::size_t row) {
    return row < col.size() ? col[row] : std::nan("");
}

// Scores the newest row of the window for one side. Texts are written only when asked for; the
// back-test asks on every row for the decision alone, so that instantiation carries no text code.
template <bool describe>
RuleResult evaluate(const BarWindow& w, Side side) {
    RuleResult out;
    if (w.size() < 5) return out;
    const BarTable& t = w.table;
    const std::size_t cur = w.end - 1, prev = cur - 1, prev2 = cur - 2;
    const bool buy = side == Side::Buy;

    if (present(t.volatility_ok, cur) && !t.volatility_ok[cur]) {
        if constexpr (describe) out.indicators["filter"] = "Too volatile";
        return out;
    }

    double score = 0.0;
    int confirmations = 0;
    [[maybe_unused]] auto note = [&](const char* key, std::string text) { out.indicators[key] = std::move(text); };

    if (defined(t.plus_di, cur) && defined(t.minus_di, cur) && defined(t.adx, cur)) {
        const double pdi = t.plus_di[cur], mdi = t.minus_di[cur], adx = t.adx[cur];
        if ((buy ? pdi > mdi : mdi > pdi) && adx > DMI_MIN_ADX) {
            score += SCORE_DMI;
            ++confirmations;
            if constexpr (describe)
                note("dmi", buy ? "+DI(" + one(pdi) + ") > -DI(" + one(mdi) + "), ADX=" + one(adx)
                                : "-DI(" + one(mdi) + ") > +DI(" + one(pdi) + "), ADX=" + one(adx));
        }
        if (adx > STRONG_TREND_ADX) {
            score += SCORE_STRONG_TREND;
            if constexpr (describe) note("adx", "Strong trend (ADX=" + one(adx) + ")");
        }
    }

    if (defined(t.stoch_rsi_k, cur) && defined(t.stoch_rsi_d, cur)) {
        const double k = t.stoch_rsi_k[cur], d = t.stoch_rsi_d[cur];
        const auto& cross = buy ? t.stoch_bullish_cross : t.stoch_bearish_cross;
        const bool crossed = present(cross, cur) && cross[cur];
        const bool extreme = buy ? k < STOCH_OVERSOLD : k > STOCH_OVERBOUGHT;
        if (crossed || (extreme && (buy ? k > d : k < d))) {
            score += SCORE_STOCH_CROSS;
            ++confirmations;
            if constexpr (describe)
                note("stoch_rsi", buy ? "K(" + one(k) + ") > D(" + one(d) + ") bullish"
                                      : "K(" + one(k) + ") < D(" + one(d) + ") bearish");
        } else if (extreme) {
            score += SCORE_STOCH_EXTREME;
            if constexpr (describe) note("stoch_rsi", (buy ? "Oversold K=" : "Overbought K=") + one(k));
        }
    }

    if (defined(t.macd, cur) && defined(t.macd_signal, cur)) {
        const double m = t.macd[cur], s = t.macd_signal[cur];
        const double pm = at(t.macd, prev), ps = at(t.macd_signal, prev);
        const bool crossover = buy ? (pm < ps && m > s) : (pm > ps && m < s);
        if (crossover) {
            score += SCORE_MACD_CROSS;
            ++confirmations;
            if constexpr (describe) note("macd", (buy ? "Bullish crossover (" : "Bearish crossover (") + four(m) + ")");
        } else if (defined(t.macd_hist, cur)) {
            const double h0 = t.macd_hist[cur], h1 = at(t.macd_hist, prev), h2 = at(t.macd_hist, prev2);
            const bool moving = buy ? (h0 > h1 && h1 > h2 && h0 > 0) : (h0 < h1 && h1 < h2 && h0 < 0);
            if (moving) {
                score += SCORE_MACD_HIST;
                ++confirmations;
                if constexpr (describe) note("macd", (buy ? "Histogram rising (" : "Histogram falling (") + four(h0) + ")");
            }
        }
    }

    if (defined(t.ma_short, cur) && defined(t.ma_long, cur)) {
        const double s = t.ma_short[cur], l = t.ma_long[cur];
        if (buy ? s > l : s < l) {
            score += SCORE_MA;
            ++confirmations;
            if constexpr (describe) note("ma", buy ? "MA10 > MA50" : "MA10 < MA50");
        }
    }

    {
        const double o = t.open[cur], h = t.high[cur], l = t.low[cur], c = t.close[cur], pc = t.close[prev];
        const bool candle = buy ? (c > o && c > pc && c - o > h - c) : (c < o && c < pc && o - c > c - l);
        if (candle) {
            score += SCORE_CANDLE;
            ++confirmations;
            if constexpr (describe) note("candle", buy ? "Bullish candle" : "Bearish candle");
        }
    }

    out.confidence = score;
    if (confirmations < MIN_CONFIRMATIONS) {
        if constexpr (describe) {
            out.indicators.clear();
            out.indicators["filter"] =
                "Only " + std::to_string(confirmations) + " confirmation(s), need " + std::to_string(MIN_CONFIRMATIONS) + "+";
        }
        return out;
    }
    out.signal = score >= MIN_SIGNAL_SCORE;
    return out;
}

}  // namespace

RuleResult check_buy_signal(const BarWindow& window) { return evaluate<true>(window, Side::Buy); }
RuleResult check_sell_signal(const BarWindow& window) { return evaluate<true>(window, Side::Sell); }
bool rule_fires(const BarWindow& window, Side side) { return evaluate<false>(window, side).signal; }

std::pair<double, double> calculate_sl_tp(const std::string& direction, double entry_price, double atr,
                                          double sl_multiplier, double tp_multiplier) {
    const double stop = atr * sl_multiplier;
    const double target = atr * tp_multiplier;
    if (direction == "BUY") return {entry_price - stop, entry_price + target};
    return {entry_price + stop, entry_price - target};
}

}  // namespace mvx::strategy
