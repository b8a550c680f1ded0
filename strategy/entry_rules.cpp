#include "strategy/entry_rules.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "strategy/lanes.h"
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

// Reading a row of a column: `complete` when the columns are known to hold it. A row a column does
// not hold reads as missing (a flag as not set), so that every test below handles an absent column
// and a missing value alike.
template <bool complete>
struct Read {
    using Value = double;
    using Mask = bool;
    using Bits = unsigned;
    static double at(Column c, std::size_t row) {
        if constexpr (complete)
            return c.p[row];
        else
            return row < c.n ? c.p[row] : std::nan("");
    }
    static bool flag(FlagColumn c, std::size_t row) { return (complete || row < c.n) && c.p[row] != 0; }
    // Open to a signal: without the volatility column every row is.
    static bool open(FlagColumn c, std::size_t row) { return !(complete || row < c.n) || c.p[row] != 0; }
    static bool negate(bool m) { return !m; }
    static unsigned bit(bool held, unsigned b) { return static_cast<unsigned>(held) * b; }
};

// Reading two rows at once, from row `row` on, of columns that hold them: each comparison below then
// decides both rows in one instruction.
struct ReadLanes {
    using Value = lanes::Values;
    using Mask = lanes::Mask;
    using Bits = Mask;
    static Value at(Column c, std::size_t row) { return lanes::load(c.p + row); }
    static Mask flag(FlagColumn c, std::size_t row) { return lanes::load_flags(c.p + row); }
    static Mask open(FlagColumn c, std::size_t row) { return flag(c, row); }
    static Mask negate(Mask m) { return ~m; }
    static Mask bit(Mask held, unsigned b) { return lanes::keep_bits(held, b); }
};

template <typename V>
auto defined(V v) {
    return v == v;
}

// The tests of a rule, one bit each, in the order their scores are added.
enum TestBit : unsigned {
    T_DMI = 1u << 0,
    T_STRONG_TREND = 1u << 1,
    T_STOCH_CROSS = 1u << 2,
    T_STOCH_EXTREME = 1u << 3,
    T_MACD_CROSS = 1u << 4,
    T_MACD_HIST = 1u << 5,
    T_MA = 1u << 6,
    T_CANDLE = 1u << 7,
};
constexpr int TEST_COUNT = 8;
constexpr double TEST_POINTS[TEST_COUNT] = {
    SCORE_DMI,        SCORE_STRONG_TREND, SCORE_STOCH_CROSS, SCORE_STOCH_EXTREME,
    SCORE_MACD_CROSS, SCORE_MACD_HIST,    SCORE_MA,          SCORE_CANDLE};
// The strong trend and a stochastic extreme add to the score without confirming.
constexpr unsigned CONFIRMING = ~(T_STRONG_TREND | T_STOCH_EXTREME) & 0xffu;

// The score of the tests held: their points added in the order of the tests.
double score_of(unsigned held) {
    double score = 0.0;
    for (int b = 0; b < TEST_COUNT; ++b) score += (held >> b) & 1u ? TEST_POINTS[b] : 0.0;
    return score;
}
int confirmations_of(unsigned held) { return std::popcount(held & CONFIRMING); }
bool fires_on(unsigned held) {
    return confirmations_of(held) >= MIN_CONFIRMATIONS && score_of(held) >= MIN_SIGNAL_SCORE;
}

// Whether a rule fires for each set of tests held, worked out once: the back-test looks the decision
// up instead of adding scores on every row.
const std::array<bool, 1u << TEST_COUNT>& firing_table() {
    static const auto table = [] {
        std::array<bool, 1u << TEST_COUNT> t{};
        for (unsigned held = 0; held < t.size(); ++held) t[held] = fires_on(held);
        return t;
    }();
    return table;
}

// What the newest row `cur` of a window of at least five rows says (or, read two rows at a time, the rows
// from `cur` on): whether it is open to a signal (not too volatile) and which tests agree with each
// side. Both sides read the same values, once. The tests combine their comparisons without short cuts:
// which way each goes differs from row to row, so a branch per comparison would be mispredicted often,
// and a comparison with a missing value is false.
template <typename R>
struct RowTestsOf {
    typename R::Mask open{};
    typename R::Bits buy{}, sell{};
};
using RowTests = RowTestsOf<Read<true>>;

template <typename R>
[[gnu::always_inline]] inline RowTestsOf<R> tests_of_row(const RuleColumns& c, std::size_t cur) {
    using Value = typename R::Value;
    using Mask = typename R::Mask;
    const std::size_t prev = cur - 1, prev2 = cur - 2;
    RowTestsOf<R> t;
    t.open = R::open(c.volatility_ok, cur);

    // The DI lines with the ADX; the strong trend counts only where both lines are present.
    const Value pdi = R::at(c.plus_di, cur), mdi = R::at(c.minus_di, cur), adx = R::at(c.adx, cur);
    const Mask dmi_buy = (pdi > mdi) & (adx > DMI_MIN_ADX);
    const Mask dmi_sell = (mdi > pdi) & (adx > DMI_MIN_ADX);
    const Mask strong = defined(pdi) & defined(mdi) & (adx > STRONG_TREND_ADX);

    // The stochastic RSI: a cross, or K past its extreme and on the side of D; an extreme alone scores
    // less. Only where K and D are both present.
    const Value k = R::at(c.k, cur), d = R::at(c.d, cur);
    const Mask stoch = defined(k) & defined(d);
    const Mask oversold = stoch & (k < STOCH_OVERSOLD), overbought = stoch & (k > STOCH_OVERBOUGHT);
    const Mask stoch_buy = stoch & (R::flag(c.bullish, cur) | (oversold & (k > d)));
    const Mask stoch_sell = stoch & (R::flag(c.bearish, cur) | (overbought & (k < d)));

    // MACD against its signal line: a cross, else a histogram growing for two rows on its side of zero.
    const Value macd = R::at(c.macd, cur), signal = R::at(c.signal, cur);
    const Value pm = R::at(c.macd, prev), ps = R::at(c.signal, prev);
    const Mask up_cross = (pm < ps) & (macd > signal);
    const Mask down_cross = (pm > ps) & (macd < signal);
    const Value h0 = R::at(c.hist, cur), h1 = R::at(c.hist, prev), h2 = R::at(c.hist, prev2);
    const Mask macd_defined = defined(macd) & defined(signal);
    const Mask rising = macd_defined & (h0 > h1) & (h1 > h2) & (h0 > 0.0);
    const Mask falling = macd_defined & (h0 < h1) & (h1 < h2) & (h0 < 0.0);

    const Value ms = R::at(c.ma_short, cur), ml = R::at(c.ma_long, cur);

    // The candle: closing beyond its open and the previous close, its body longer than the wick on
    // the side it moved to.
    const Value o = R::at(c.open, cur), h = R::at(c.high, cur), l = R::at(c.low, cur),
                cl = R::at(c.close, cur), pc = R::at(c.close, prev);
    const Mask candle_up = (cl > o) & (cl > pc) & (cl - o > h - cl);
    const Mask candle_down = (cl < o) & (cl < pc) & (o - cl > cl - l);

    t.buy = R::bit(dmi_buy, T_DMI) | R::bit(strong, T_STRONG_TREND) | R::bit(stoch_buy, T_STOCH_CROSS) |
            R::bit(oversold & R::negate(stoch_buy), T_STOCH_EXTREME) | R::bit(up_cross, T_MACD_CROSS) |
            R::bit(R::negate(up_cross) & rising, T_MACD_HIST) | R::bit(ms > ml, T_MA) |
            R::bit(candle_up, T_CANDLE);
    t.sell = R::bit(dmi_sell, T_DMI) | R::bit(strong, T_STRONG_TREND) | R::bit(stoch_sell, T_STOCH_CROSS) |
             R::bit(overbought & R::negate(stoch_sell), T_STOCH_EXTREME) | R::bit(down_cross, T_MACD_CROSS) |
             R::bit(R::negate(down_cross) & falling, T_MACD_HIST) | R::bit(ms < ml, T_MA) |
             R::bit(candle_down, T_CANDLE);
    return t;
}

RowTests tests_of_newest(const BarWindow& w, const RuleColumns& c) {
    if (c.complete) return tests_of_row<Read<true>>(c, w.end - 1);
    const auto t = tests_of_row<Read<false>>(c, w.end - 1);
    return RowTests{t.open, t.buy, t.sell};
}

// The describing rule: the decision with the texts of the tests held.
RuleResult describe(const BarWindow& w, Side side) {
    RuleResult out;
    if (w.size() < 5) return out;
    const RuleColumns c(w.table);
    const RowTests t = tests_of_newest(w, c);
    if (!t.open) {
        out.indicators["filter"] = "Too volatile";
        return out;
    }
    const bool buy = side == Side::Buy;
    const unsigned held = buy ? t.buy : t.sell;
    using R = Read<false>;
    const std::size_t cur = w.end - 1;
    const double pdi = R::at(c.plus_di, cur), mdi = R::at(c.minus_di, cur), adx = R::at(c.adx, cur);
    const double k = R::at(c.k, cur), d = R::at(c.d, cur);
    auto note = [&](TestBit b, const char* key, auto&& text) {
        if (held & b) out.indicators[key] = text();
    };
    note(T_DMI, "dmi", [&] {
        return buy ? "+DI(" + one(pdi) + ") > -DI(" + one(mdi) + "), ADX=" + one(adx)
                   : "-DI(" + one(mdi) + ") > +DI(" + one(pdi) + "), ADX=" + one(adx);
    });
    note(T_STRONG_TREND, "adx", [&] { return "Strong trend (ADX=" + one(adx) + ")"; });
    note(T_STOCH_CROSS, "stoch_rsi", [&] {
        return buy ? "K(" + one(k) + ") > D(" + one(d) + ") bullish"
                   : "K(" + one(k) + ") < D(" + one(d) + ") bearish";
    });
    note(T_STOCH_EXTREME, "stoch_rsi", [&] { return (buy ? "Oversold K=" : "Overbought K=") + one(k); });
    note(T_MACD_CROSS, "macd", [&] {
        return (buy ? "Bullish crossover (" : "Bearish crossover (") + four(R::at(c.macd, cur)) + ")";
    });
    note(T_MACD_HIST, "macd", [&] {
        return (buy ? "Histogram rising (" : "Histogram falling (") + four(R::at(c.hist, cur)) + ")";
    });
    note(T_MA, "ma", [&] { return std::string(buy ? "MA10 > MA50" : "MA10 < MA50"); });
    note(T_CANDLE, "candle", [&] { return std::string(buy ? "Bullish candle" : "Bearish candle"); });

    out.confidence = score_of(held);
    const int confirmations = confirmations_of(held);
    if (confirmations < MIN_CONFIRMATIONS) {
        out.indicators.clear();
        out.indicators["filter"] = "Only " + std::to_string(confirmations) + " confirmation(s), need " +
                                   std::to_string(MIN_CONFIRMATIONS) + "+";
        return out;
    }
    out.signal = out.confidence >= MIN_SIGNAL_SCORE;
    return out;
}

// +1 when the buy rule fires on a row, -1 when only the sell rule does, 0 otherwise.
std::int8_t side_of(bool open, unsigned buy_tests, unsigned sell_tests) {
    const auto& fires = firing_table();
    const int buy = open & fires[buy_tests], sell = open & fires[sell_tests];
    return static_cast<std::int8_t>(buy - (sell & (buy ^ 1)));
}

template <bool complete>
void sides_of_rows(const RuleColumns& c, std::size_t from, std::size_t to, std::int8_t* out) {
    // Each row's tests as one number (buy tests, sell tests << 8, open << 16), then the decisions looked
    // up from them in a second loop, so that the first holds only the comparisons.
    const std::size_t n = to - from;
    thread_local std::vector<std::uint64_t> work;
    work.resize(n);
    std::uint64_t* packed = work.data();
    std::size_t i = 0;
    if constexpr (complete) {
        for (; i + lanes::WIDTH <= n; i += lanes::WIDTH) {
            const auto t = tests_of_row<ReadLanes>(c, from + i);
            lanes::store(t.buy | lanes::shift_left(t.sell, 8) | lanes::keep_bits(t.open, 1u << 16),
                         packed + i);
        }
    }
    for (; i < n; ++i) {
        const auto t = tests_of_row<Read<complete>>(c, from + i);
        packed[i] = t.buy | (t.sell << 8) | (static_cast<unsigned>(t.open) << 16);
    }
    for (i = 0; i < n; ++i) {
        const auto p = static_cast<unsigned>(packed[i]);
        out[i] = side_of(((p >> 16) & 1u) != 0, p & 0xffu, (p >> 8) & 0xffu);
    }
}

}  // namespace

RuleResult check_buy_signal(const BarWindow& window) { return describe(window, Side::Buy); }
RuleResult check_sell_signal(const BarWindow& window) { return describe(window, Side::Sell); }

bool rule_fires(const BarWindow& window, Side side) {
    if (window.size() < 5) return false;
    const RowTests t = tests_of_newest(window, RuleColumns(window.table));
    return t.open && firing_table()[side == Side::Buy ? t.buy : t.sell];
}

std::optional<Side> firing_side(const BarWindow& window) {
    if (window.size() < 5) return std::nullopt;
    const RowTests t = tests_of_newest(window, RuleColumns(window.table));
    switch (side_of(t.open, t.buy, t.sell)) {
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
