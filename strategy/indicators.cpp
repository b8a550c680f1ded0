#include "strategy/indicators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#ifdef MVX_HAVE_TALIB
#include <ta-lib/ta_libc.h>
#endif

namespace mvx::strategy {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The own formulas work column by column: each mean runs over a whole column in a tight loop, and the
// element-wise steps between them are plain loops the compiler can vectorise. Columns are normally
// missing only at their start (the warm-up of the mean they come from); those take the quick path,
// anything else (a missing or infinite value inside) the general one.

// The first row from which every value is finite, after a leading run of missing values; nothing
// when a later value is missing or infinite.
std::optional<std::size_t> finite_after_warmup(const double* x, std::size_t n) {
    std::size_t first = 0;
    while (first < n && std::isnan(x[first])) ++first;
    // Not finite: NaN or beyond the largest double either way (NaN fails every comparison).
    bool finite = true;
    for (std::size_t i = first; i < n; ++i) finite &= std::fabs(x[i]) <= std::numeric_limits<double>::max();
    if (!finite) return std::nullopt;
    return first;
}

// Simple mean of the last w values into out. The sum runs on (tables hold at most a few thousand
// rows, so its rounding stays in the last digits); a window of one repeated value gives exactly that
// value. A window holding a missing or infinite value gives a missing mean.
void rolling_mean_into(const double* x, std::size_t n, std::size_t w, double* out) {
    w = std::max<std::size_t>(w, 1);
    const double inv = 1.0 / static_cast<double>(w);
    if (const auto start = finite_after_warmup(x, n)) {
        const std::size_t f = *start;
        std::fill(out, out + std::min(n, f + w - 1), NaN);
        if (f + w > n) return;
        double sum = 0.0;
        std::size_t run = 0;
        for (std::size_t i = f; i < f + w; ++i) {
            sum += x[i];
            run = (i > f && x[i] == x[i - 1]) ? run + 1 : 1;
        }
        out[f + w - 1] = run >= w ? x[f + w - 1] : sum * inv;
        for (std::size_t i = f + w; i < n; ++i) {
            const double v = x[i];
            sum += v - x[i - w];
            run = v == x[i - 1] ? run + 1 : 1;
            out[i] = run >= w ? v : sum * inv;
        }
        return;
    }
    // General path: the sum is kept over the finite values, and each window is judged by the count of
    // the others in it.
    double sum = 0.0;
    std::size_t bad = 0, run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isfinite(v))
            sum += v;
        else
            ++bad;
        if (i >= w) {
            const double old = x[i - w];
            if (std::isfinite(old))
                sum -= old;
            else
                --bad;
        }
        run = (i > 0 && v == x[i - 1]) ? run + 1 : 1;
        if (i + 1 < w || bad > 0) {
            out[i] = NaN;
        } else if (run >= w) {
            out[i] = v;
        } else {
            out[i] = sum * inv;
        }
    }
}

// Exponential mean with alpha = 2 / (span + 1) into out: it starts at the first defined value, and
// a missing input leaves the average where it was.
void exponential_mean_into(const double* x, std::size_t n, int span, double* out) {
    const double alpha = 2.0 / (static_cast<double>(span) + 1.0);
    const double keep = 1.0 - alpha;
    if (const auto start = finite_after_warmup(x, n)) {
        const std::size_t f = *start;
        std::fill(out, out + std::min(n, f), NaN);
        if (f == n) return;
        double avg = x[f];
        out[f] = avg;
        for (std::size_t i = f + 1; i < n; ++i) {
            avg = alpha * x[i] + keep * avg;
            out[i] = avg;
        }
        return;
    }
    double avg = NaN;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (!std::isnan(v)) avg = std::isnan(avg) ? v : alpha * v + keep * avg;
        out[i] = avg;
    }
}

// Missing when either side is missing: a comparison with a missing value is false.
inline bool greater(double a, double b) { return a > b; }

// The larger of two values, a missing one ignored (missing only when both are).
inline double max_present(double a, double b) { return std::isnan(a) ? b : (b > a ? b : a); }

// Smallest and largest value of each window of w rows ending at a row (van Herk / Gil-Werman: running
// extremes from the start and from the end of blocks of w rows, so each row costs a few comparisons
// whatever w is). Rows before the first full window, and windows holding a missing value, get
// arbitrary values: the caller does not read them. `scratch` holds 4 * n values.
void window_extremes(const double* x, std::size_t n, std::size_t w, double* lo, double* hi, double* scratch) {
    double* pre_lo = scratch;
    double* pre_hi = scratch + n;
    double* suf_lo = scratch + 2 * n;
    double* suf_hi = scratch + 3 * n;
    for (std::size_t start = 0; start < n; start += w) {
        const std::size_t end = std::min(start + w, n);
        pre_lo[start] = pre_hi[start] = x[start];
        for (std::size_t i = start + 1; i < end; ++i) {
            pre_lo[i] = std::min(pre_lo[i - 1], x[i]);
            pre_hi[i] = std::max(pre_hi[i - 1], x[i]);
        }
        suf_lo[end - 1] = suf_hi[end - 1] = x[end - 1];
        for (std::size_t i = end - 1; i-- > start;) {
            suf_lo[i] = std::min(suf_lo[i + 1], x[i]);
            suf_hi[i] = std::max(suf_hi[i + 1], x[i]);
        }
    }
    for (std::size_t i = w - 1; i < n; ++i) {
        const std::size_t first = i + 1 - w;
        lo[i] = std::min(suf_lo[first], pre_lo[i]);
        hi[i] = std::max(suf_hi[first], pre_hi[i]);
    }
}

std::size_t window_of(int n) { return static_cast<std::size_t>(std::max(1, n)); }

}  // namespace

BarTable BarTable::from_bars(const std::vector<terminal::Bar>& bars) {
    BarTable t;
    const std::size_t n = bars.size();
    t.time.resize(n);
    t.open.resize(n);
    t.high.resize(n);
    t.low.resize(n);
    t.close.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        t.time[i] = bars[i].time;
        t.open[i] = bars[i].open;
        t.high[i] = bars[i].high;
        t.low[i] = bars[i].low;
        t.close[i] = bars[i].close;
    }
    return t;
}

std::vector<double> rolling_mean(const std::vector<double>& x, int n) {
    std::vector<double> out(x.size());
    rolling_mean_into(x.data(), x.size(), window_of(n), out.data());
    return out;
}

std::vector<double> exponential_mean(const std::vector<double>& x, int span) {
    std::vector<double> out(x.size());
    exponential_mean_into(x.data(), x.size(), span, out.data());
    return out;
}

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
    work.resize(17 * n);
    double* next = work.data();
    auto scratch = [&](std::size_t count = 1) {
        double* at = next;
        next += count * n;
        return at;
    };
    double* gain = scratch();
    double* loss = scratch();
    double* plus_dm = scratch();
    double* minus_dm = scratch();
    double* avg_gain = scratch();
    double* avg_loss = scratch();
    double* ema_fast = scratch();
    double* ema_slow = scratch();
    double* ema_tr = scratch();
    double* ema_plus = scratch();
    double* ema_minus = scratch();
    double* dx = scratch();
    double* raw = scratch();
    double* extremes = scratch(4);  // also holds the window's lowest and highest rsi below

    // Changes from the previous bar (row 0 has none): gains and losses of the close, the true range
    // with its missing terms ignored, and the directional movement, where `down` is the size of the
    // low's change in either direction.
    double* tr = t.tr.data();
    for (std::size_t i = 0; i < n; ++i) {
        const double pc = i ? close[i - 1] : NaN;
        const double ph = i ? high[i - 1] : NaN;
        const double pl = i ? low[i - 1] : NaN;
        const double delta = close[i] - pc;
        gain[i] = delta > 0 ? delta : 0.0;
        loss[i] = delta < 0 ? -delta : 0.0;
        tr[i] = max_present(max_present(high[i] - low[i], std::fabs(high[i] - pc)), std::fabs(low[i] - pc));
        const double up = high[i] - ph;
        const double down = std::fabs(low[i] - pl);
        plus_dm[i] = (up > 0 && up > down) ? up : 0.0;
        minus_dm[i] = (down > 0 && down > up) ? down : 0.0;
    }

    // RSI over simple means of gains and losses.
    rolling_mean_into(gain, n, window_of(p.rsi), avg_gain);
    rolling_mean_into(loss, n, window_of(p.rsi), avg_loss);
    for (std::size_t i = 0; i < n; ++i) t.rsi[i] = 100.0 - 100.0 / (1.0 + avg_gain[i] / avg_loss[i]);

    // MACD.
    exponential_mean_into(close, n, p.macd_fast, ema_fast);
    exponential_mean_into(close, n, p.macd_slow, ema_slow);
    for (std::size_t i = 0; i < n; ++i) t.macd[i] = ema_fast[i] - ema_slow[i];
    exponential_mean_into(t.macd.data(), n, p.macd_signal, t.macd_signal.data());
    for (std::size_t i = 0; i < n; ++i) t.macd_hist[i] = t.macd[i] - t.macd_signal[i];

    // Moving averages of the close.
    rolling_mean_into(close, n, window_of(p.ma_short), t.ma_short.data());
    rolling_mean_into(close, n, window_of(p.ma_long), t.ma_long.data());
    rolling_mean_into(close, n, window_of(p.ma_trend), t.ma_trend.data());
    for (std::size_t i = 0; i < n; ++i) t.trend[i] = greater(t.ma_short[i], t.ma_long[i]) ? 1 : -1;

    // ATR: the simple mean of the true range.
    rolling_mean_into(tr, n, window_of(p.atr), t.atr.data());

    // Directional movement index over exponential means.
    exponential_mean_into(tr, n, DMI_SPAN, ema_tr);
    exponential_mean_into(plus_dm, n, DMI_SPAN, ema_plus);
    exponential_mean_into(minus_dm, n, DMI_SPAN, ema_minus);
    for (std::size_t i = 0; i < n; ++i) {
        const double plus_di = ema_plus[i] / ema_tr[i] * 100.0;
        const double minus_di = ema_minus[i] / ema_tr[i] * 100.0;
        t.plus_di[i] = plus_di;
        t.minus_di[i] = minus_di;
        dx[i] = std::fabs(plus_di - minus_di) / (plus_di + minus_di) * 100.0;
    }
    exponential_mean_into(dx, n, DMI_SPAN, t.adx.data());

    // Stochastic RSI: where rsi sits in its own range over the window, smoothed twice.
    const std::size_t w = window_of(STOCH_RSI_WINDOW);
    double* lo = dx;  // dx is no longer needed
    double* hi = avg_gain;
    window_extremes(t.rsi.data(), n, w, lo, hi, extremes);
    std::size_t missing = 0;  // missing rsi values in the window
    for (std::size_t i = 0; i < n; ++i) {
        missing += std::isnan(t.rsi[i]);
        if (i >= w) missing -= std::isnan(t.rsi[i - w]);
        raw[i] = (i + 1 >= w && missing == 0) ? (t.rsi[i] - lo[i]) / (hi[i] - lo[i]) * 100.0 : NaN;
    }
    rolling_mean_into(raw, n, window_of(STOCH_RSI_SMOOTHING), t.stoch_rsi_k.data());
    rolling_mean_into(t.stoch_rsi_k.data(), n, window_of(STOCH_RSI_SMOOTHING), t.stoch_rsi_d.data());
    t.stoch_bullish_cross[0] = t.stoch_bearish_cross[0] = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const double k = t.stoch_rsi_k[i], d = t.stoch_rsi_d[i];
        const double pk = t.stoch_rsi_k[i - 1], pd = t.stoch_rsi_d[i - 1];
        t.stoch_bullish_cross[i] = k > d && pk <= pd;
        t.stoch_bearish_cross[i] = k < d && pk >= pd;
    }

    // Volatility: the ATR against its own mean.
    rolling_mean_into(t.atr.data(), n, window_of(ATR_MA_WINDOW), t.atr_ma.data());
    for (std::size_t i = 0; i < n; ++i) t.volatility_ok[i] = t.atr[i] < VOLATILITY_LIMIT * t.atr_ma[i];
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
