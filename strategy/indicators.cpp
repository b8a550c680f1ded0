#include "strategy/indicators.h"

#include <algorithm>
#include <cmath>
#include <limits>

#ifdef MVX_HAVE_TALIB
#include <ta-lib/ta_libc.h>
#endif

namespace mvx::strategy {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Mean over a sliding window of a column, fed one row at a time. The caller hands in the column so
// that the value leaving the window is read from it, not kept twice.
class RollingMean {
public:
    explicit RollingMean(int n) : n_(n < 1 ? 1 : static_cast<std::size_t>(n)) {}

    double push(const double* x, std::size_t i) {
        const double v = x[i];
        add(v);
        same_run_ = (i > 0 && v == x[i - 1]) ? same_run_ + 1 : 1;
        if (i >= n_) remove(x[i - n_]);
        if (i + 1 < n_ || missing_ > 0) return NaN;
        if (same_run_ >= n_) return v;
        return (sum_ + comp_) / static_cast<double>(n_);
    }

private:
    void add(double v) {
        if (std::isnan(v)) {
            ++missing_;
            return;
        }
        kahan(v);
    }
    void remove(double v) {
        if (std::isnan(v)) {
            --missing_;
            return;
        }
        kahan(-v);
    }
    // Neumaier's compensated sum: the lost low-order part of each addition is kept in comp_.
    void kahan(double v) {
        const double t = sum_ + v;
        if (std::fabs(sum_) >= std::fabs(v))
            comp_ += (sum_ - t) + v;
        else
            comp_ += (v - t) + sum_;
        sum_ = t;
    }

    std::size_t n_;
    double sum_ = 0.0;
    double comp_ = 0.0;
    std::size_t missing_ = 0;
    std::size_t same_run_ = 0;
};

class ExponentialMean {
public:
    explicit ExponentialMean(int span) : alpha_(2.0 / (static_cast<double>(span) + 1.0)) {}
    double push(double v) {
        if (!std::isnan(v)) avg_ = std::isnan(avg_) ? v : alpha_ * v + (1.0 - alpha_) * avg_;
        return avg_;
    }

private:
    double alpha_;
    double avg_ = NaN;
};

// Missing when either side is missing: a comparison with a missing value is false.
inline bool greater(double a, double b) { return a > b; }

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
    RollingMean m(n);
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = m.push(x.data(), i);
    return out;
}

std::vector<double> exponential_mean(const std::vector<double>& x, int span) {
    std::vector<double> out(x.size());
    ExponentialMean m(span);
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = m.push(x[i]);
    return out;
}

void calculate_indicators_manual(BarTable& t, const IndicatorPeriods& p) {
    const std::size_t n = t.size();
    const double* close = t.close.data();
    const double* high = t.high.data();
    const double* low = t.low.data();

    for (auto* col : {&t.rsi, &t.macd, &t.macd_signal, &t.macd_hist, &t.ma_short, &t.ma_long, &t.ma_trend,
                      &t.tr, &t.atr, &t.plus_di, &t.minus_di, &t.adx, &t.stoch_rsi_k, &t.stoch_rsi_d,
                      &t.atr_ma})
        col->assign(n, NaN);
    for (auto* col : {&t.stoch_bullish_cross, &t.stoch_bearish_cross, &t.volatility_ok}) col->assign(n, 0);
    t.trend.assign(n, -1);
    // Inputs of the rolling means that are not columns of the table.
    std::vector<double> gain(n), loss(n), raw(n);

    RollingMean avg_gain(p.rsi), avg_loss(p.rsi);
    ExponentialMean ema_fast(p.macd_fast), ema_slow(p.macd_slow), ema_signal(p.macd_signal);
    RollingMean sma_short(p.ma_short), sma_long(p.ma_long), sma_trend(p.ma_trend);
    RollingMean sma_tr(p.atr);
    ExponentialMean ema_plus_dm(DMI_SPAN), ema_minus_dm(DMI_SPAN), ema_tr(DMI_SPAN), ema_dx(DMI_SPAN);
    RollingMean sma_raw(STOCH_RSI_SMOOTHING), sma_k(STOCH_RSI_SMOOTHING), sma_atr(ATR_MA_WINDOW);
    const std::size_t stoch_window = static_cast<std::size_t>(std::max(1, STOCH_RSI_WINDOW));
    std::size_t rsi_missing_run = 0;  // missing rsi values among the last stoch_window rows

    for (std::size_t i = 0; i < n; ++i) {
        const double c = close[i], h = high[i], l = low[i];
        const double pc = i ? close[i - 1] : NaN;
        const double ph = i ? high[i - 1] : NaN;
        const double pl = i ? low[i - 1] : NaN;

        // RSI over simple means of gains and losses.
        const double delta = c - pc;
        gain[i] = delta > 0 ? delta : 0.0;
        loss[i] = delta < 0 ? -delta : 0.0;
        const double ag = avg_gain.push(gain.data(), i);
        const double al = avg_loss.push(loss.data(), i);
        const double rsi = 100.0 - 100.0 / (1.0 + ag / al);
        t.rsi[i] = rsi;

        // MACD.
        const double macd = ema_fast.push(c) - ema_slow.push(c);
        const double signal = ema_signal.push(macd);
        t.macd[i] = macd;
        t.macd_signal[i] = signal;
        t.macd_hist[i] = macd - signal;

        // Moving averages of the close.
        const double ma_s = sma_short.push(close, i);
        const double ma_l = sma_long.push(close, i);
        t.ma_short[i] = ma_s;
        t.ma_long[i] = ma_l;
        t.ma_trend[i] = sma_trend.push(close, i);
        t.trend[i] = greater(ma_s, ma_l) ? 1 : -1;

        // True range (missing terms ignored) and its simple mean.
        const double tr = std::fmax(std::fmax(h - l, std::fabs(h - pc)), std::fabs(l - pc));
        t.tr[i] = tr;
        const double atr = sma_tr.push(t.tr.data(), i);
        t.atr[i] = atr;

        // Directional movement: `down` is the size of the low's change in either direction.
        const double up = h - ph;
        const double down = std::fabs(l - pl);
        const double plus_dm = (up > 0 && up > down) ? up : 0.0;
        const double minus_dm = (down > 0 && down > up) ? down : 0.0;
        const double tr_avg = ema_tr.push(tr);
        const double plus_di = ema_plus_dm.push(plus_dm) / tr_avg * 100.0;
        const double minus_di = ema_minus_dm.push(minus_dm) / tr_avg * 100.0;
        t.plus_di[i] = plus_di;
        t.minus_di[i] = minus_di;
        const double dx = std::fabs(plus_di - minus_di) / (plus_di + minus_di) * 100.0;
        t.adx[i] = ema_dx.push(dx);

        // Stochastic RSI: where rsi sits in its own range over the window, smoothed twice.
        rsi_missing_run = std::isnan(rsi) ? rsi_missing_run + 1 : 0;
        double r = NaN;
        if (i + 1 >= stoch_window && rsi_missing_run == 0) {
            double lo = rsi, hi = rsi;
            bool complete = true;
            for (std::size_t j = i + 1 - stoch_window; j < i; ++j) {
                const double v = t.rsi[j];
                if (std::isnan(v)) {
                    complete = false;
                    break;
                }
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            if (complete) r = (rsi - lo) / (hi - lo) * 100.0;
        }
        raw[i] = r;
        const double k = sma_raw.push(raw.data(), i);
        t.stoch_rsi_k[i] = k;
        const double d = sma_k.push(t.stoch_rsi_k.data(), i);
        t.stoch_rsi_d[i] = d;
        if (i > 0) {
            const double pk = t.stoch_rsi_k[i - 1], pd = t.stoch_rsi_d[i - 1];
            t.stoch_bullish_cross[i] = k > d && pk <= pd;
            t.stoch_bearish_cross[i] = k < d && pk >= pd;
        }

        // Volatility: the ATR against its own mean.
        const double atr_ma = sma_atr.push(t.atr.data(), i);
        t.atr_ma[i] = atr_ma;
        t.volatility_ok[i] = atr < VOLATILITY_LIMIT * atr_ma;
    }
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
        for (int j = 0; j < nb && beg + j < n; ++j) col[static_cast<std::size_t>(beg + j)] = out[static_cast<std::size_t>(j)];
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
    if (!check(TA_ATR(0, n - 1, t.high.data(), t.low.data(), t.close.data(), p.atr, &beg, &nb, a.data()), "ATR"))
        return false;
    out.atr = place(a, beg, nb);
    out.trend.assign(static_cast<std::size_t>(n), -1);
    for (std::size_t i = 0; i < out.trend.size(); ++i) out.trend[i] = greater(out.ma_short[i], out.ma_long[i]) ? 1 : -1;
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
