#include "strategy/entry_rules.h"

#include <cmath>
#include <cstdint>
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

// The columns the rules read, as plain pointers with their lengths (a table may lack a column or hold
// it for its first rows only), read once per table rather than once per row.
struct Column {
    const double* p;
    std::size_t n;
    explicit Column(const std::vector<double>& v) : p(v.data()), n(v.size()) {}
};
struct FlagColumn {
    const std::uint8_t* p;
    std::size_t n;
    explicit FlagColumn(const std::vector<std::uint8_t>& v) : p(v.data()), n(v.size()) {}
};
struct RuleColumns {
    Column plus_di, minus_di, adx, k, d, macd, signal, hist, ma_short, ma_long, open, high, low, close;
    FlagColumn bullish, bearish, volatility_ok;
    bool complete;  // every column holds every row of the table

    explicit RuleColumns(const BarTable& t)
        : plus_di(t.plus_di),
          minus_di(t.minus_di),
          adx(t.adx),
          k(t.stoch_rsi_k),
          d(t.stoch_rsi_d),
          macd(t.macd),
          signal(t.macd_signal),
          hist(t.macd_hist),
          ma_short(t.ma_short),
          ma_long(t.ma_long),
          open(t.open),
          high(t.high),
          low(t.low),
          close(t.close),
          bullish(t.stoch_bullish_cross),
          bearish(t.stoch_bearish_cross),
          volatility_ok(t.volatility_ok) {
        const std::size_t n = t.size();
        complete = true;
        for (const Column* c : {&plus_di, &minus_di, &adx, &k, &d, &macd, &signal, &hist, &ma_short, &ma_long,
                                &open, &high, &low, &close})
            complete = complete && c->n == n;
        for (const FlagColumn* c : {&bullish, &bearish, &volatility_ok}) complete = complete && c->n == n;
    }
};

// Reading a row of a column: `complete` when the columns are known to hold it.
template <bool complete>
struct Read {
    static bool defined(Column c, std::size_t row) {
        if constexpr (complete)
            return !std::isnan(c.p[row]);
        else
            return row < c.n && !std::isnan(c.p[row]);
    }
    static bool present(FlagColumn c, std::size_t row) { return complete || row < c.n; }
    // A value of a column, missing when the column is absent.
    static double at(Column c, std::size_t row) {
        if constexpr (complete)
            return c.p[row];
        else
            return row < c.n ? c.p[row] : std::nan("");
    }
};

// What the newest row of a window says, test by test, for either side. Both rules read the same
// values; the back-test reads them once per row for both. The tests combine their comparisons
// without short cuts: which way each goes differs from row to row, so a branch per comparison would
// be mispredicted often.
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
        const RuleColumns c(w.table);
        if (c.complete)
            read<true>(c, w.end - 1);
        else
            read<false>(c, w.end - 1);
    }
    // The newest row `cur` of a window of at least five rows.
    template <bool complete>
    static RowVotes of_row(const RuleColumns& c, std::size_t cur) {
        RowVotes v;
        v.read<complete>(c, cur);
        return v;
    }

private:
    RowVotes() = default;

    template <bool complete>
    void read(const RuleColumns& c, std::size_t cur) {
        using R = Read<complete>;
        enough_rows = true;
        const std::size_t prev = cur - 1, prev2 = cur - 2;
        too_volatile = R::present(c.volatility_ok, cur) && !c.volatility_ok.p[cur];

        dmi = R::defined(c.plus_di, cur) && R::defined(c.minus_di, cur) && R::defined(c.adx, cur);
        if (dmi) plus_di = c.plus_di.p[cur], minus_di = c.minus_di.p[cur], adx = c.adx.p[cur];

        stoch = R::defined(c.k, cur) && R::defined(c.d, cur);
        if (stoch) {
            k = c.k.p[cur], d = c.d.p[cur];
            bullish_cross = R::present(c.bullish, cur) && c.bullish.p[cur];
            bearish_cross = R::present(c.bearish, cur) && c.bearish.p[cur];
        }

        if (R::defined(c.macd, cur) && R::defined(c.signal, cur)) {
            macd = c.macd.p[cur];
            const double s = c.signal.p[cur];
            const double pm = R::at(c.macd, prev), ps = R::at(c.signal, prev);
            macd_up_cross = (pm < ps) & (macd > s);
            macd_down_cross = (pm > ps) & (macd < s);
            if (R::defined(c.hist, cur)) {
                hist = c.hist.p[cur];
                const double h1 = R::at(c.hist, prev), h2 = R::at(c.hist, prev2);
                hist_rising = (hist > h1) & (h1 > h2) & (hist > 0);
                hist_falling = (hist < h1) & (h1 < h2) & (hist < 0);
            }
        }

        if (R::defined(c.ma_short, cur) && R::defined(c.ma_long, cur)) {
            ma_up = c.ma_short.p[cur] > c.ma_long.p[cur];
            ma_down = c.ma_short.p[cur] < c.ma_long.p[cur];
        }

        const double o = c.open.p[cur], h = c.high.p[cur], l = c.low.p[cur], cl = c.close.p[cur],
                     pc = c.close.p[prev];
        candle_up = (cl > o) & (cl > pc) & (cl - o > h - cl);
        candle_down = (cl < o) & (cl < pc) & (o - cl > cl - l);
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
[[gnu::always_inline]] inline std::conditional_t<describe, RuleResult, Verdict> evaluate(const RowVotes& v,
                                                                                         Side side) {
    std::conditional_t<describe, RuleResult, Verdict> out;
    // Without the texts the refusals below are folded into the decision instead of returning early.
    const bool open = v.enough_rows & !v.too_volatile;
    if constexpr (describe) {
        if (!v.enough_rows) return out;
        if (v.too_volatile) {
            out.indicators["filter"] = "Too volatile";
            return out;
        }
    }
    const bool buy = side == Side::Buy;
    double score = 0.0;
    int confirmations = 0;
    [[maybe_unused]] auto note = [&out](bool held, const char* key, auto&& text) {
        if (held) note_if(out, key, text);
    };
    auto add = [&](bool held, double points, bool confirms) {
        score += held ? points : 0.0;
        confirmations += held & confirms;
    };

    const bool dmi = v.dmi & (buy ? v.plus_di > v.minus_di : v.minus_di > v.plus_di) & (v.adx > DMI_MIN_ADX);
    const bool strong = v.dmi & (v.adx > STRONG_TREND_ADX);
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
    const bool extreme = v.stoch & (buy ? v.k < STOCH_OVERSOLD : v.k > STOCH_OVERBOUGHT);
    const bool stoch_cross = v.stoch & (crossed | (extreme & (buy ? v.k > v.d : v.k < v.d)));
    const bool stoch_extreme = extreme & !stoch_cross;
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
    const bool macd_hist = !macd_cross & (buy ? v.hist_rising : v.hist_falling);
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

    out.confidence = open ? score : 0.0;
    const bool confirmed = confirmations >= MIN_CONFIRMATIONS;
    if constexpr (describe) {
        if (!confirmed) {
            out.indicators.clear();
            out.indicators["filter"] = "Only " + std::to_string(confirmations) + " confirmation(s), need " +
                                       std::to_string(MIN_CONFIRMATIONS) + "+";
            return out;
        }
    }
    out.signal = open & confirmed & (score >= MIN_SIGNAL_SCORE);
    return out;
}

}  // namespace

RuleResult check_buy_signal(const BarWindow& window) { return evaluate<true>(RowVotes(window), Side::Buy); }
RuleResult check_sell_signal(const BarWindow& window) { return evaluate<true>(RowVotes(window), Side::Sell); }
bool rule_fires(const BarWindow& window, Side side) { return evaluate<false>(RowVotes(window), side).signal; }

namespace {

// +1 when the buy rule fires on the votes, -1 when only the sell rule does, 0 otherwise.
std::int8_t side_of(const RowVotes& votes) {
    const bool buy = evaluate<false>(votes, Side::Buy).signal;
    const bool sell = evaluate<false>(votes, Side::Sell).signal;
    return static_cast<std::int8_t>(buy ? 1 : (sell ? -1 : 0));
}

template <bool complete>
void sides_of_rows(const RuleColumns& c, std::size_t from, std::size_t to, std::int8_t* out) {
    for (std::size_t row = from; row < to; ++row)
        out[row - from] = side_of(RowVotes::of_row<complete>(c, row));
}

}  // namespace

std::optional<Side> firing_side(const BarWindow& window) {
    switch (side_of(RowVotes(window))) {
        case 1:
            return Side::Buy;
        case -1:
            return Side::Sell;
        default:
            return std::nullopt;
    }
}

std::vector<std::int8_t> firing_sides(const BarWindow& window) {
    std::vector<std::int8_t> sides(window.size(), 0);
    if (window.size() < 5) return sides;
    // Windows of fewer than five rows never fire.
    const RuleColumns c(window.table);
    const std::size_t from = window.begin + 4, to = window.end;
    if (c.complete)
        sides_of_rows<true>(c, from, to, sides.data() + 4);
    else
        sides_of_rows<false>(c, from, to, sides.data() + 4);
    return sides;
}

std::pair<double, double> calculate_sl_tp(const std::string& direction, double entry_price, double atr,
                                          double sl_multiplier, double tp_multiplier) {
    return calculate_sl_tp(direction == "BUY" ? Side::Buy : Side::Sell, entry_price, atr, sl_multiplier,
                           tp_multiplier);
}

}  // namespace mvx::strategy
