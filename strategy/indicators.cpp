#include "strategy/indicators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "strategy/lanes.h"

#ifdef MVX_HAVE_TALIB
#include <ta-lib/ta_libc.h>
#endif

namespace mvx::strategy {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The own formulas feed each running mean one value per row, several means to a loop: the means of
// a loop are independent of each other, so the processor works on them side by side instead of
// finishing one column before it starts the next. The ratios (rsi, the DI lines, dx) need no state: a
// loop of their own computes them column-wise, two rows per instruction. The ADX, the average of dx,
// comes after them, beside the means of the close, which need nothing computed before. The
// stochastic RSI needs whole blocks of rows for its window extremes, so it runs last.
//
// Most tables hold only finite prices. Then none of the running means fed from them can meet a
// missing or infinite value (the only missing values are the warm-up rows of the ATR, which the
// ATR average skips by starting later), and the pass runs without the per-value checks; the checked
// path gives every mean exactly the same values on such input, it only costs more.

inline bool finite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

// Simple mean of the last w values of a column that is written as the pass goes (the value leaving
// the window is read back from it). The sum runs on (tables hold at most a few thousand rows, so its
// rounding stays in the last digits); a window of one repeated value gives exactly that value. A
// window holding a missing or infinite value gives a missing mean, and the value leaves no trace once
// it left the window. push<false> skips the checks: for columns known to hold finite values only.
class RollingMean {
public:
    explicit RollingMean(std::size_t w)
        : w_(std::max<std::size_t>(w, 1)), inv_(1.0 / static_cast<double>(w_)) {}

    template <bool checked = true>
    double push(const double* x, std::size_t i) {
        const double v = x[i];
        run_ = (i > 0 && v == x[i - 1]) ? run_ + 1 : 1;
        return push<checked>(x, i, run_);
    }

    // The same with the length of the run of equal values that ends at row i given (columns that
    // feed several means count it once).
    template <bool checked = true>
    double push(const double* x, std::size_t i, std::size_t run) {
        const double v = x[i];
        if constexpr (checked) {
            const bool in_ok = finite(v);
            double delta = in_ok ? v : 0.0;
            bad_ += !in_ok;
            if (i >= w_) {
                const double old = x[i - w_];
                const bool out_ok = finite(old);
                delta -= out_ok ? old : 0.0;
                bad_ -= !out_ok;
            }
            sum_ += delta;
        } else {
            sum_ += i >= w_ ? v - x[i - w_] : v;
        }
        if (i + 1 < w_ || bad_ > 0) return NaN;
        return run >= w_ ? v : sum_ * inv_;
    }

    // push<false> on a row whose window is full (i >= w), without the tests for the rows before.
    double push_full(const double* x, std::size_t i) {
        const double v = x[i];
        run_ = v == x[i - 1] ? run_ + 1 : 1;
        return push_full(x, i, run_);
    }
    double push_full(const double* x, std::size_t i, std::size_t run) {
        const double v = x[i];
        sum_ += v - x[i - w_];
        return run >= w_ ? v : sum_ * inv_;
    }
    std::size_t window() const { return w_; }

private:
    std::size_t w_;
    double inv_;
    double sum_ = 0.0;
    std::size_t bad_ = 0, run_ = 0;
};

// Exponential mean with alpha = 2 / (span + 1): it starts at the first defined value, and a missing
// input leaves the average where it was. push<false> is for finite inputs once the average started.
class ExponentialMean {
public:
    explicit ExponentialMean(int span)
        : alpha_(2.0 / (static_cast<double>(span) + 1.0)), keep_(1.0 - alpha_) {}

    template <bool checked = true>
    double push(double v) {
        if constexpr (checked) {
            if (!std::isnan(v)) avg_ = std::isnan(avg_) ? v : alpha_ * v + keep_ * avg_;
        } else {
            avg_ = alpha_ * v + keep_ * avg_;
        }
        return avg_;
    }

private:
    double alpha_, keep_;
    double avg_ = NaN;
};

// Missing when either side is missing: a comparison with a missing value is false.
inline bool greater(double a, double b) { return a > b; }

// The larger of two values, a missing one ignored (missing only when both are).
inline double max_present(double a, double b) { return std::isnan(a) ? b : (b > a ? b : a); }

// One step towards the window extremes: from the extremes of the windows ending at each row (`a`),
// those of the windows that reach `offset` rows further back, for the rows from `from` on.
void extremes_step(const double* __restrict a_lo, const double* __restrict a_hi, std::size_t n,
                   std::size_t offset, std::size_t from, double* __restrict lo, double* __restrict hi) {
    for (std::size_t i = from; i < n; ++i) {
        lo[i] = std::min(a_lo[i], a_lo[i - offset]);
        hi[i] = std::max(a_hi[i], a_hi[i - offset]);
    }
}

// Smallest and largest value of each window of w rows ending at a row: windows of one row, then of
// two, four, eight..., each from two of the one before, until the last step, two windows that overlap,
// covers w rows (each step a plain loop two rows per instruction). Rows before the first full window,
// and windows holding a missing value, get arbitrary values: the caller does not read them.
// `scratch` holds 4 * n values.
void window_extremes(const double* x, std::size_t n, std::size_t w, double* lo, double* hi, double* scratch) {
    const double* cur_lo = x;
    const double* cur_hi = x;
    std::size_t span = 1;  // the extremes in cur_* are those of `span` rows, from row span - 1 on
    for (int next = 0; 2 * span < w; next ^= 1) {
        double* next_lo = scratch + 2 * static_cast<std::size_t>(next) * n;
        double* next_hi = next_lo + n;
        extremes_step(cur_lo, cur_hi, n, span, 2 * span - 1, next_lo, next_hi);
        cur_lo = next_lo;
        cur_hi = next_hi;
        span *= 2;
    }
    extremes_step(cur_lo, cur_hi, n, w - span, w - 1, lo, hi);
}

std::size_t window_of(int n) { return static_cast<std::size_t>(std::max(1, n)); }

}  // namespace

BarTable BarTable::from_bars(const std::vector<terminal::Bar>& bars) {
    BarTable t;
    t.set_bars(bars);
    return t;
}

void BarTable::set_bars(const std::vector<terminal::Bar>& bars) {
    const std::size_t n = bars.size();
    time.resize(n);
    open.resize(n);
    high.resize(n);
    low.resize(n);
    close.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        time[i] = bars[i].time;
        open[i] = bars[i].open;
        high[i] = bars[i].high;
        low[i] = bars[i].low;
        close[i] = bars[i].close;
    }
}

std::vector<double> rolling_mean(const std::vector<double>& x, int n) {
    std::vector<double> out(x.size());
    RollingMean mean(window_of(n));
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = mean.push(x.data(), i);
    return out;
}

std::vector<double> exponential_mean(const std::vector<double>& x, int span) {
    std::vector<double> out(x.size());
    ExponentialMean mean(span);
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = mean.push(x[i]);
    return out;
}

namespace {

// Whether every price the pass reads is a finite number small enough that no difference, range or
// running sum of them can overflow: their total size is (a missing or infinite price makes it missing
// or infinite). Four separate sums, so that the loop runs two values per instruction.
bool plain_prices(const double* x, std::size_t n) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t j = 0; j < 4; ++j) s[j] += std::fabs(x[i + j]);
    for (; i < n; ++i) s[0] += std::fabs(x[i]);
    return (s[0] + s[1]) + (s[2] + s[3]) <= 1e150;
}

// The changes from the previous bar, rows 1 on: gains and losses of the close, the true range, and
// the directional movement, where `down` is the size of the low's change in either direction.
void changes(const double* __restrict close, const double* __restrict high, const double* __restrict low,
             std::size_t n, double* __restrict gain, double* __restrict loss, double* __restrict tr,
             double* __restrict plus_dm, double* __restrict minus_dm) {
    for (std::size_t i = 1; i < n; ++i) {
        const double c = close[i], h = high[i], l = low[i];
        const double pc = close[i - 1], ph = high[i - 1], pl = low[i - 1];
        const double delta = c - pc;
        gain[i] = delta > 0 ? delta : 0.0;
        loss[i] = delta < 0 ? -delta : 0.0;
        tr[i] = std::max(std::max(h - l, std::fabs(h - pc)), std::fabs(l - pc));
        const double up = h - ph;
        const double down = std::fabs(l - pl);  // never negative: up > down implies up > 0
        plus_dm[i] = up > down ? up : 0.0;
        minus_dm[i] = down > std::max(up, 0.0) ? down : 0.0;
    }
}

// The ratios of a row, from the running means: rsi over the mean gain and loss, the DI lines (given
// as the averages of the directional movement, replaced in place) and dx.
void ratios(std::size_t n, const double* __restrict gain, const double* __restrict loss,
            const double* __restrict etr, double* __restrict rsi, double* __restrict plus_di,
            double* __restrict minus_di, double* __restrict dx) {
    for (std::size_t i = 0; i < n; ++i) {
        // 100 - 100 / (1 + gain / loss), written with one division: 100 without losses, 0 without
        // gains, missing without either.
        rsi[i] = 100.0 * (gain[i] / (gain[i] + loss[i]));
        const double scale = 100.0 / etr[i];
        const double p = plus_di[i] * scale;
        const double m = minus_di[i] * scale;
        plus_di[i] = p;
        minus_di[i] = m;
        dx[i] = std::fabs(p - m) / (p + m) * 100.0;
    }
}

// Where k crosses d from one row to the next: above it now and not above it before (bullish), or the
// other way round (bearish). A missing value crosses nothing. Two rows per instruction.
void crosses(const double* k, const double* d, std::size_t n, std::uint8_t* bullish, std::uint8_t* bearish) {
    if (n == 0) return;
    bullish[0] = bearish[0] = 0;
    std::size_t i = 1;
    for (; i + lanes::WIDTH <= n; i += lanes::WIDTH) {
        const lanes::Values ki = lanes::load(k + i), di = lanes::load(d + i);
        const lanes::Values kp = lanes::load(k + i - 1), dp = lanes::load(d + i - 1);
        lanes::store_flags((ki > di) & (kp <= dp), bullish + i);
        lanes::store_flags((ki < di) & (kp >= dp), bearish + i);
    }
    for (; i < n; ++i) {
        bullish[i] = k[i] > d[i] && k[i - 1] <= d[i - 1];
        bearish[i] = k[i] < d[i] && k[i - 1] >= d[i - 1];
    }
}

// Where rsi sits in its window's range, in percent, on rows whose window holds no missing value.
void stochastic_raw(const double* __restrict rsi, const double* __restrict lo, const double* __restrict hi,
                    double* __restrict raw, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) raw[i] = (rsi[i] - lo[i]) / (hi[i] - lo[i]) * 100.0;
}

// The stochastic RSI's k and d lines, from rsi and its window extremes.
struct Stochastic {
    const double* rsi;
    const double* lo;
    const double* hi;
    double* raw;
    double* k;
    double* d;
    std::size_t n, w;

    // Every value checked: rsi may be missing anywhere.
    void run_checked() {
        RollingMean k_mean(window_of(STOCH_RSI_SMOOTHING)), d_mean(window_of(STOCH_RSI_SMOOTHING));
        std::size_t missing = 0;  // missing rsi values in the window
        for (std::size_t i = 0; i < n; ++i) {
            missing += std::isnan(rsi[i]);
            if (i >= w) missing -= std::isnan(rsi[i - w]);
            raw[i] = (i + 1 >= w && missing == 0) ? (rsi[i] - lo[i]) / (hi[i] - lo[i]) * 100.0 : NaN;
            k[i] = k_mean.push(raw, i);
            d[i] = d_mean.push(k, i);
        }
    }

    // The usual table: rsi missing on its warm-up rows only, then a defined raw value on every row
    // with a full window. Then each mean starts on its first defined input and counts rows from there,
    // without checking values, and gives exactly what the checked loop gives. False (nothing written)
    // for any other table.
    bool run_plain(std::size_t rsi_first) {
        const std::size_t raw_first = rsi_first + w - 1;
        const std::size_t smoothing = window_of(STOCH_RSI_SMOOTHING);
        const std::size_t d_first = raw_first + smoothing - 1;
        if (d_first >= n || !plain_prices(rsi + rsi_first, n - rsi_first)) return false;
        stochastic_raw(rsi + raw_first, lo + raw_first, hi + raw_first, raw + raw_first, n - raw_first);
        if (!plain_prices(raw + raw_first, n - raw_first)) return false;  // rsi flat over a window

        for (std::size_t i = 0; i < d_first; ++i) d[i] = NaN;
        for (std::size_t i = 0; i < raw_first; ++i) raw[i] = k[i] = NaN;
        RollingMean k_mean(smoothing), d_mean(smoothing);
        // Each mean on its own rows until both windows are full, then the two side by side.
        const std::size_t all = std::min(n, d_first + smoothing);
        for (std::size_t i = raw_first; i < all; ++i)
            k[i] = k_mean.push<false>(raw + raw_first, i - raw_first);
        for (std::size_t i = d_first; i < all; ++i) d[i] = d_mean.push<false>(k + d_first, i - d_first);
        const double* __restrict r = raw + raw_first;
        double* __restrict kk = k;
        double* __restrict dd = d;
        for (std::size_t i = all; i < n; ++i) {
            kk[i] = k_mean.push_full(r, i - raw_first);
            dd[i] = d_mean.push_full(kk + d_first, i - d_first);
        }
        return true;
    }
};

}  // namespace

void calculate_indicators_manual(BarTable& t, const IndicatorPeriods& p) {
    const std::size_t n = t.size();
    const double* close = t.close.data();
    const double* high = t.high.data();
    const double* low = t.low.data();

    // Every value of these columns is written below.
    for (auto* col :
         {&t.rsi, &t.macd, &t.macd_signal, &t.macd_hist, &t.ma_short, &t.ma_long, &t.ma_trend, &t.tr, &t.atr,
          &t.plus_di, &t.minus_di, &t.adx, &t.stoch_rsi_k, &t.stoch_rsi_d, &t.atr_ma})
        col->resize(n);
    for (auto* col : {&t.stoch_bullish_cross, &t.stoch_bearish_cross, &t.volatility_ok}) col->resize(n);
    t.trend.resize(n);
    if (n == 0) return;

    // Working columns that are not part of the table, kept per thread so that a pass allocates only
    // the table's own columns.
    thread_local std::vector<double> work;
    work.resize(15 * n);
    double* gain = work.data();
    double* loss = gain + n;
    double* mean_gain = loss + n;
    double* mean_loss = mean_gain + n;
    double* mean_tr = mean_loss + n;
    double* dx = mean_tr + n;
    double* raw = dx + n;
    double* lo = raw + n;
    double* hi = lo + n;
    double* extremes = hi + n;  // 4 * n
    double* plus_dm = extremes + 4 * n;
    double* minus_dm = plus_dm + n;

    RollingMean avg_gain(window_of(p.rsi)), avg_loss(window_of(p.rsi));
    RollingMean ma_short(window_of(p.ma_short)), ma_long(window_of(p.ma_long)),
        ma_trend(window_of(p.ma_trend));
    RollingMean atr(window_of(p.atr)), atr_ma(window_of(ATR_MA_WINDOW));
    ExponentialMean ema_fast(p.macd_fast), ema_slow(p.macd_slow), macd_signal(p.macd_signal);
    ExponentialMean ema_tr(DMI_SPAN), ema_plus(DMI_SPAN), ema_minus(DMI_SPAN), adx(DMI_SPAN);

    // Plain pointers to the columns: the flag columns are bytes, and a store through a byte pointer may
    // alias anything, so without them every store would reload each column's address.
    double* tr = t.tr.data();
    double* atr_col = t.atr.data();
    double* macd_col = t.macd.data();
    double* signal_col = t.macd_signal.data();
    double* hist_col = t.macd_hist.data();
    double* ma_short_col = t.ma_short.data();
    double* ma_long_col = t.ma_long.data();
    double* ma_trend_col = t.ma_trend.data();
    int* trend = t.trend.data();
    double* atr_ma_col = t.atr_ma.data();
    std::uint8_t* volatility_ok = t.volatility_ok.data();
    double* plus_di_col = t.plus_di.data();
    double* minus_di_col = t.minus_di.data();
    double* adx_col = t.adx.data();

    // With plain prices the ATR is missing on its warm-up rows only: its average starts on the first
    // ATR value and counts rows from there.
    const bool plain = plain_prices(close, n) && plain_prices(high, n) && plain_prices(low, n);
    const std::size_t atr_start = window_of(p.atr) - 1;
    std::size_t close_run = 0;  // equal closes ending at the row, for the three means of the close

    // One row of the running means. `checked` tests every value; without it the row may not be the
    // first (it reads the previous one) and the prices must be plain.
    auto row = [&](auto checked_tag, auto plain_tag, std::size_t i) {
        constexpr bool checked = decltype(checked_tag)::value;
        constexpr bool plain_table = decltype(plain_tag)::value;
        // Changes from the previous bar (row 0 has none): gains and losses of the close, the true
        // range with its missing terms ignored, and the directional movement, where `down` is the size
        // of the low's change in either direction.
        const bool first = checked && i == 0;
        const double c = close[i], h = high[i], l = low[i];
        const double pc = first ? NaN : close[i - 1];
        const double ph = first ? NaN : high[i - 1];
        const double pl = first ? NaN : low[i - 1];
        const double delta = c - pc;
        gain[i] = delta > 0 ? delta : 0.0;
        loss[i] = delta < 0 ? -delta : 0.0;
        if constexpr (checked)
            tr[i] = max_present(max_present(h - l, std::fabs(h - pc)), std::fabs(l - pc));
        else
            tr[i] = std::max(std::max(h - l, std::fabs(h - pc)), std::fabs(l - pc));
        const double up = h - ph;
        const double down = std::fabs(l - pl);  // never negative: up > down implies up > 0
        const double plus_dm = up > down ? up : 0.0;
        const double minus_dm = down > std::max(up, 0.0) ? down : 0.0;

        // Simple means of gains and losses, for the RSI.
        mean_gain[i] = avg_gain.push<checked>(gain, i);
        mean_loss[i] = avg_loss.push<checked>(loss, i);

        // MACD.
        const double macd = ema_fast.push<checked>(c) - ema_slow.push<checked>(c);
        const double signal = macd_signal.push<checked>(macd);
        macd_col[i] = macd;
        signal_col[i] = signal;
        hist_col[i] = macd - signal;

        // Moving averages of the close.
        close_run = (!first && c == pc) ? close_run + 1 : 1;
        const double ms = ma_short.push<checked>(close, i, close_run);
        const double ml = ma_long.push<checked>(close, i, close_run);
        ma_short_col[i] = ms;
        ma_long_col[i] = ml;
        ma_trend_col[i] = ma_trend.push<checked>(close, i, close_run);
        trend[i] = greater(ms, ml) ? 1 : -1;

        // ATR, the simple mean of the true range, and the volatility flag: the ATR against its mean.
        const double a = atr_col[i] = atr.push<checked>(tr, i);
        double am = NaN;
        if constexpr (plain_table) {
            if (i >= atr_start) am = atr_ma.push<checked>(atr_col + atr_start, i - atr_start);
        } else {
            am = atr_ma.push<true>(atr_col, i);
        }
        atr_ma_col[i] = am;
        volatility_ok[i] = a < VOLATILITY_LIMIT * am;

        // Averages of the true range and of the directional movement, for the DI lines.
        mean_tr[i] = ema_tr.push<checked>(tr[i]);
        plus_di_col[i] = ema_plus.push<checked>(plus_dm);
        minus_di_col[i] = ema_minus.push<checked>(minus_dm);
    };
    if (plain) {
        // The first row as above, then the same means in three loops that each hold few enough running
        // values to keep them in registers: the changes from bar to bar (no state, two rows per
        // instruction), the exponential means, the simple means. Every value is the one the row above
        // gives.
        // The means go on from the first row in copies of their own, which no store to the columns can
        // touch: the row above reaches them by reference, and a store through a byte pointer (a flag)
        // may alias anything reached so, which would send every running sum through memory.
        row(std::true_type{}, std::true_type{}, 0);
        changes(close, high, low, n, gain, loss, tr, plus_dm, minus_dm);
        {
            ExponentialMean fast = ema_fast, slow = ema_slow, sig = macd_signal;
            ExponentialMean e_tr = ema_tr, e_plus = ema_plus, e_minus = ema_minus;
            for (std::size_t i = 1; i < n; ++i) {
                const double c = close[i];
                const double macd = fast.push<false>(c) - slow.push<false>(c);
                const double signal = sig.push<false>(macd);
                macd_col[i] = macd;
                signal_col[i] = signal;
                hist_col[i] = macd - signal;
                mean_tr[i] = e_tr.push<false>(tr[i]);
                plus_di_col[i] = e_plus.push<false>(plus_dm[i]);
                minus_di_col[i] = e_minus.push<false>(minus_dm[i]);
            }
        }
        // The means of the changes: until every window is full, each tests where its row stands; from
        // there on none does.
        RollingMean g = avg_gain, ls = avg_loss, m_atr = atr, m_atr_ma = atr_ma;
        const std::size_t full = std::min(n, std::max({g.window(), ls.window(), m_atr.window(),
                                                       atr_start + m_atr_ma.window(), std::size_t{1}}));
        for (std::size_t i = 1; i < full; ++i) {
            mean_gain[i] = g.push<false>(gain, i);
            mean_loss[i] = ls.push<false>(loss, i);
            const double a = atr_col[i] = m_atr.push<false>(tr, i);
            const double am = i >= atr_start ? m_atr_ma.push<false>(atr_col + atr_start, i - atr_start) : NaN;
            atr_ma_col[i] = am;
            volatility_ok[i] = a < VOLATILITY_LIMIT * am;
        }
        const double* atr_from_start = atr_col + atr_start;
        for (std::size_t i = full; i < n; ++i) {
            mean_gain[i] = g.push_full(gain, i);
            mean_loss[i] = ls.push_full(loss, i);
            const double a = atr_col[i] = m_atr.push_full(tr, i);
            const double am = m_atr_ma.push_full(atr_from_start, i - atr_start);
            atr_ma_col[i] = am;
            volatility_ok[i] = a < VOLATILITY_LIMIT * am;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) row(std::true_type{}, std::false_type{}, i);
    }

    double* rsi = t.rsi.data();
    ratios(n, mean_gain, mean_loss, mean_tr, rsi, plus_di_col, minus_di_col, dx);

    // The ADX, the average of dx. With plain prices it runs beside the means of the close, which need
    // nothing computed before them: the one waits on its running average from row to row, the others
    // fill the time.
    if (plain) {
        ExponentialMean adx_mean = adx;
        RollingMean m_short = ma_short, m_long = ma_long, m_trend = ma_trend;
        std::size_t run = close_run;
        const std::size_t full =
            std::min(n, std::max({m_short.window(), m_long.window(), m_trend.window(), std::size_t{1}}));
        adx_col[0] = adx_mean.push(dx[0]);
        for (std::size_t i = 1; i < full; ++i) {
            run = close[i] == close[i - 1] ? run + 1 : 1;
            const double ms = m_short.push<false>(close, i, run);
            const double ml = m_long.push<false>(close, i, run);
            ma_short_col[i] = ms;
            ma_long_col[i] = ml;
            ma_trend_col[i] = m_trend.push<false>(close, i, run);
            trend[i] = greater(ms, ml) ? 1 : -1;
            adx_col[i] = adx_mean.push(dx[i]);
        }
        for (std::size_t i = full; i < n; ++i) {
            run = close[i] == close[i - 1] ? run + 1 : 1;
            const double ms = m_short.push_full(close, i, run);
            const double ml = m_long.push_full(close, i, run);
            ma_short_col[i] = ms;
            ma_long_col[i] = ml;
            ma_trend_col[i] = m_trend.push_full(close, i, run);
            trend[i] = greater(ms, ml) ? 1 : -1;
            adx_col[i] = adx_mean.push(dx[i]);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) adx_col[i] = adx.push(dx[i]);
    }

    // Stochastic RSI: where rsi sits in its own range over the window, smoothed twice.
    const std::size_t w = window_of(STOCH_RSI_WINDOW);
    window_extremes(rsi, n, w, lo, hi, extremes);
    Stochastic s{rsi, lo, hi, raw, t.stoch_rsi_k.data(), t.stoch_rsi_d.data(), n, w};
    if (!plain || !s.run_plain(window_of(p.rsi) - 1)) s.run_checked();
    crosses(s.k, s.d, n, t.stoch_bullish_cross.data(), t.stoch_bearish_cross.data());
}

#ifdef MVX_HAVE_TALIB

bool talib_available() { return true; }

bool calculate_indicators_talib(BarTable& t, const IndicatorPeriods& p, std::string& error) {
    static const bool initialised = TA_Initialize() == TA_SUCCESS;
    if (!initialised) {
        error = "TA-Lib initialisation failed";
        return false;
    }
    const int n = static_cast<int>(t.size());
    if (n == 0) return true;
    // TA-Lib writes outNb values starting at outBeg; rows before outBeg stay missing.
    auto place = [n](const std::vector<double>& out, int beg, int nb) {
        std::vector<double> col(static_cast<std::size_t>(n), NaN);
        for (int j = 0; j < nb && beg + j < n; ++j)
            col[static_cast<std::size_t>(beg + j)] = out[static_cast<std::size_t>(j)];
        return col;
    };
    std::vector<double> a(static_cast<std::size_t>(n)), b(a.size()), c(a.size());
    int beg = 0, nb = 0;
    auto check = [&](TA_RetCode rc, const char* what) {
        if (rc == TA_SUCCESS) return true;
        error = std::string(what) + " failed with TA-Lib code " + std::to_string(static_cast<int>(rc));
        return false;
    };
    BarTable out = t;
    if (!check(TA_RSI(0, n - 1, t.close.data(), p.rsi, &beg, &nb, a.data()), "RSI")) return false;
    out.rsi = place(a, beg, nb);
    if (!check(TA_MACD(0, n - 1, t.close.data(), p.macd_fast, p.macd_slow, p.macd_signal, &beg, &nb, a.data(),
                       b.data(), c.data()),
               "MACD"))
        return false;
    out.macd = place(a, beg, nb);
    out.macd_signal = place(b, beg, nb);
    out.macd_hist = place(c, beg, nb);
    if (!check(TA_SMA(0, n - 1, t.close.data(), p.ma_short, &beg, &nb, a.data()), "SMA")) return false;
    out.ma_short = place(a, beg, nb);
    if (!check(TA_SMA(0, n - 1, t.close.data(), p.ma_long, &beg, &nb, a.data()), "SMA")) return false;
    out.ma_long = place(a, beg, nb);
    if (!check(TA_ATR(0, n - 1, t.high.data(), t.low.data(), t.close.data(), p.atr, &beg, &nb, a.data()),
               "ATR"))
        return false;
    out.atr = place(a, beg, nb);
    out.trend.assign(static_cast<std::size_t>(n), -1);
    for (std::size_t i = 0; i < out.trend.size(); ++i)
        out.trend[i] = greater(out.ma_short[i], out.ma_long[i]) ? 1 : -1;
    t = std::move(out);
    return true;
}

#else

bool talib_available() { return false; }

bool calculate_indicators_talib(BarTable&, const IndicatorPeriods&, std::string& error) {
    error = "TA-Lib is not part of this build";
    return false;
}

#endif

}  // namespace mvx::strategy
