#include "simulator/market/market_model.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/text.h"
#include "simulator/market/instrument_table.h"

namespace mvx::sim {

// How prices are made. Every price source (a currency's value in dollars, a metal, an index, a
// stock, a coin) has a log-price that is a sum of octaves of value noise: lattice values drawn from
// a hash of (seed, source, octave, lattice index), interpolated in between. Octave periods double
// from two minutes to about three weeks, with amplitudes growing as the square root of the period,
// so the sum behaves like a random walk at every scale we look at while staying near the
// instrument's price level over months. The slow octaves (four hours and up) are interpolated
// smoothly and carry the trends; the fast ones are piecewise linear and carry the chop. Each source
// draws from the seed how much of its movement is trend and how much chop, and a slow regime curve
// strengthens and weakens its trends over the weeks, so an indicator strategy finds trends on some
// instruments and whipsaws on others.
//
// A forex pair's price is the ratio of its two currencies' values, so crosses agree with the
// majors; gold and silver are priced against the dollar's value too. Minute anchors come from the
// noise; the ticks inside a minute interpolate between two anchors plus a small tick jitter.
// Because every value is a pure function of (seed, instrument, time), any price can be computed
// directly and two models with the same seed agree everywhere.

namespace {

constexpr long long kMinute = 60;
constexpr long long kDay = 86400;
constexpr long long kWeek = 7 * kDay;
constexpr int kOctaves = 15;
constexpr long long kBasePeriod = 120;  // seconds, the fastest octave
constexpr int kFirstSlowOctave = 7;     // 120 * 2^7 s = 4.3 hours
constexpr long long kRegimePeriod = 12 * kDay;
constexpr long long kExactBarLimit = 4 * 3600;  // longer bars are built from samples
constexpr long long kSampleMinutes = 5;
constexpr std::size_t kCacheLimit = 60000;  // bars kept per instrument and timeframe
constexpr long long kClosedLookBackMinutes = 21 * 24 * 60;
// Scales the noise so that the standard deviation of one day's log return comes out close to the
// instrument's daily volatility (measured over many days and seeds).
constexpr double kVolCalibration = 0.92;
// Mean high-low range of a bar over the standard deviation of its move, measured the same way.
constexpr double kRangeCalibration = 1.6;

long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
long long floor_mod(long long a, long long b) { return a - floor_div(a, b) * b; }

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t hash_text(const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

double unit(std::uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }  // [0, 1)
double symmetric(std::uint64_t h) { return unit(h) * 2.0 - 1.0; }                  // [-1, 1)

double lattice(std::uint64_t stream, long long n) {
    return symmetric(splitmix(stream ^ (static_cast<std::uint64_t>(n) * 0xd6e8feb86659fd93ULL)));
}

struct Factor {
    std::string name;
    double log_level = 0.0;
    double trend = 1.0;
    double chop = 1.0;
    double fast_amplitude[kOctaves] = {};  // chop * sqrt(period) * scale
    double slow_amplitude[kOctaves] = {};  // sqrt(period) * scale, times the trend of the moment
    std::uint64_t octave_stream[kOctaves] = {};
    std::uint64_t regime_stream = 0;
    double variance_weights[kOctaves] = {};  // squared weights, for the typical range
    double scale = 0.0;
};

double octave_period(int k) { return static_cast<double>(kBasePeriod << k); }

// Evaluates one factor at increasing (or arbitrary) times, keeping each octave's lattice values
// until its lattice cell changes: walking minute by minute costs a few hashes per hour, not per
// minute.
class FactorCursor {
public:
    explicit FactorCursor(const Factor* f) : f_(f) {
        for (auto& n : n_) n = LLONG_MIN;
    }

    double value(long long t) {
        if (!f_) return 0.0;
        double regime = std::clamp(cubic(kOctaves, f_->regime_stream, floor_div(t, kRegimePeriod),
                                         static_cast<double>(floor_mod(t, kRegimePeriod)) / kRegimePeriod),
                                   -1.0, 1.0);
        double trend = f_->trend * (1.0 + 0.6 * regime);
        // Octave periods are kBasePeriod times powers of two: one division finds every cell.
        const long long q = floor_div(t, kBasePeriod);
        const long long r = t - q * kBasePeriod;
        double sum = 0.0;
        for (int k = 0; k < kOctaves; ++k) {
            long long n = q >> k;  // arithmetic shift: floor division for negative times too
            double f = static_cast<double>(((q - (n << k)) * kBasePeriod) + r) /
                       static_cast<double>(kBasePeriod << k);
            if (k < kFirstSlowOctave)
                sum += f_->fast_amplitude[k] * linear(k, f_->octave_stream[k], n, f);
            else
                sum += trend * f_->slow_amplitude[k] * cubic(k, f_->octave_stream[k], n, f);
        }
        return f_->log_level + sum;
    }

private:
    // Lattice values n-1, n, n+1, n+2 of slot k's current cell n.
    void cell(int k, std::uint64_t stream, long long n) {
        double* p = p_[k];
        if (n == n_[k]) return;
        if (n_[k] != LLONG_MIN && n == n_[k] + 1) {
            p[0] = p[1];
            p[1] = p[2];
            p[2] = p[3];
            p[3] = lattice(stream, n + 2);
        } else {
            for (int i = 0; i < 4; ++i) p[i] = lattice(stream, n - 1 + i);
        }
        n_[k] = n;
    }
    double linear(int k, std::uint64_t stream, long long n, double f) {
        cell(k, stream, n);
        return p_[k][1] + (p_[k][2] - p_[k][1]) * f;
    }
    double cubic(int k, std::uint64_t stream, long long n, double f) {
        cell(k, stream, n);
        const double* p = p_[k];
        // Catmull-Rom: passes through the lattice values without flat spots.
        return p[1] + 0.5 * f *
                          (p[2] - p[0] +
                           f * (2.0 * p[0] - 5.0 * p[1] + 4.0 * p[2] - p[3] +
                                f * (3.0 * (p[1] - p[2]) + p[3] - p[0])));
    }

    const Factor* f_;
    long long n_[kOctaves + 1];
    double p_[kOctaves + 1][4] = {};
};

struct SessionTable;
// Where a session's hours are kept: UTC all year, or local hours of a region with summer time.
enum class Zone { Utc, NewYork, Europe };

struct Inst {
    InstrumentSpec instr;
    int asset = -1;
    int quote = -1;
    double p10 = 1.0;
    std::uint64_t stream = 0;
    double jitter = 0.0;  // log-price jitter of one tick
    const SessionTable* hours = nullptr;
    Zone zone = Zone::Utc;
    // A trending instrument: calmed about its level, plus a drift that turns every kTrendLegSeconds.
    bool trending = false;
    double center = 0.0;  // log level the calmed moves keep to
    double slope = 0.0;   // drift, log price per second
    long long phase = 0;  // where in its two legs the instrument is at time 0
};

// ---- trading hours (UTC) ----
// Minute-of-day and weekday (0 = Sunday) of a minute index.
struct WeekTime {
    int weekday;
    int minute_of_day;
};
constexpr int kWeekMinutes = 7 * 24 * 60;
// Minute of the week (from Sunday 00:00) of a minute since the epoch (a Thursday).
int week_minute(long long minute) { return static_cast<int>(floor_mod(minute + 4 * 24 * 60, kWeekMinutes)); }
WeekTime week_time_of(int week_min) { return {week_min / (24 * 60), week_min % (24 * 60)}; }
constexpr int hm(int h, int m) { return h * 60 + m; }

bool compute_open(Session s, WeekTime w) {
    int d = w.weekday;
    int m = w.minute_of_day;
    bool weekday = d >= 1 && d <= 5;
    switch (s) {
        case Session::Forex:
            if (d == 6) return false;
            if (d == 5) return m < hm(22, 0);
            if (d == 0) return m >= hm(22, 0);
            return true;
        case Session::Commodity:
            if (d == 6) return false;
            if (d == 5) return m < hm(22, 0);
            if (d == 0) return m >= hm(23, 0);
            return m < hm(22, 0) || m >= hm(23, 0);
        case Session::UsIndex:
            if (d == 6) return false;
            if (d == 5) return m < hm(21, 0);
            if (d == 0) return m >= hm(22, 0);
            return m < hm(21, 0) || m >= hm(22, 0);
        case Session::EuIndex:
            return weekday && m >= hm(6, 0) && m < hm(20, 0);
        case Session::UkIndex:
            return weekday && m >= hm(7, 0) && m < hm(20, 30);
        case Session::AsiaIndex:
            return weekday && ((m < hm(6, 30)) || (m >= hm(7, 30) && m < hm(20, 0)));
        case Session::UsStock:
            return weekday && m >= hm(14, 30) && m < hm(21, 0);
        case Session::Always:
            return true;
    }
    return false;
}

// Spreads widen at the daily roll, in the thin hours after it, in the Asian morning for forex, and
// just after an exchange opens.
double compute_spread_factor(Session session, WeekTime w) {
    int m = w.minute_of_day;
    switch (session) {
        case Session::Forex: {
            if (w.weekday == 0 && m < hm(23, 0)) return 3.5;  // the week's first hour
            if (m >= hm(21, 55) && m < hm(22, 10)) return 6.0;
            if (m >= hm(22, 10) || m < hm(0, 30)) return 2.2;
            if (m < hm(6, 0)) return 1.3;
            if (m >= hm(17, 0)) return 1.15;
            return 1.0;
        }
        case Session::Commodity:
        case Session::UsIndex: {
            if (m >= hm(20, 45) && m < hm(21, 0)) return 2.0;
            if (m >= hm(21, 45) && m < hm(22, 0)) return 3.0;
            if ((m >= hm(22, 0) && m < hm(23, 30))) return 2.5;
            if (m < hm(6, 0)) return 1.4;
            return 1.0;
        }
        case Session::EuIndex:
            if (m < hm(7, 0)) return 2.0;
            if (m >= hm(19, 30)) return 1.6;
            return 1.0;
        case Session::UkIndex:
            if (m < hm(8, 0)) return 1.8;
            if (m >= hm(20, 0)) return 1.6;
            return 1.0;
        case Session::AsiaIndex:
            if (m >= hm(7, 30) && m < hm(8, 0)) return 1.8;
            if (m >= hm(9, 0)) return 1.5;
            return 1.0;
        case Session::UsStock:
            if (m < hm(14, 45)) return 2.5;
            if (m >= hm(20, 45)) return 1.5;
            return 1.0;
        case Session::Always:
            if (w.weekday == 0 || w.weekday == 6) return 1.3;
            if (m >= hm(22, 0) || m < hm(1, 0)) return 1.2;
            return 1.0;
    }
    return 1.0;
}

// Both of the above for every minute of the week, per session, looked up rather than computed.
constexpr int kSessionCount = static_cast<int>(Session::Always) + 1;
struct SessionTable {
    std::vector<unsigned char> open;
    std::vector<float> spread;
};
const SessionTable& session_table(Session s) {
    static const std::vector<SessionTable> tables = [] {
        std::vector<SessionTable> all(kSessionCount);
        for (int i = 0; i < kSessionCount; ++i) {
            auto session = static_cast<Session>(i);
            all[static_cast<std::size_t>(i)].open.resize(kWeekMinutes);
            all[static_cast<std::size_t>(i)].spread.resize(kWeekMinutes);
            for (int w = 0; w < kWeekMinutes; ++w) {
                all[static_cast<std::size_t>(i)].open[static_cast<std::size_t>(w)] =
                    compute_open(session, week_time_of(w));
                all[static_cast<std::size_t>(i)].spread[static_cast<std::size_t>(w)] =
                    static_cast<float>(compute_spread_factor(session, week_time_of(w)));
            }
        }
        return all;
    }();
    return tables[static_cast<std::size_t>(s)];
}

// Days since the epoch of a civil date, and the year and month of such a day, for month bars and
// the daylight-saving tables.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    const std::chrono::sys_days day{std::chrono::year{static_cast<int>(y)} / std::chrono::month{m} /
                                    std::chrono::day{d}};
    return day.time_since_epoch().count();
}
void civil_from_days(long long z, long long& y, unsigned& m) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{z}}};
    y = static_cast<int>(date.year());
    m = static_cast<unsigned>(date.month());
}

// ---- daylight saving ----
// The session tables above hold the hours of the northern winter. Venues keep their local hours
// through the summer, so while their region is on summer time they open and close an hour earlier
// in UTC: the tables are then read an hour later. New York: from the second Sunday of March 02:00
// local to the first Sunday of November 02:00 local. Europe (London and the Continent alike): from
// the last Sunday of March to the last Sunday of October, 01:00 UTC.
Zone zone_of(Session s) {
    switch (s) {
        case Session::Forex:
        case Session::Commodity:
        case Session::UsIndex:
        case Session::UsStock:
            return Zone::NewYork;
        case Session::EuIndex:
        case Session::UkIndex:
            return Zone::Europe;
        case Session::AsiaIndex:
        case Session::Always:
            return Zone::Utc;
    }
    return Zone::Utc;
}

long long weekday_of_day(long long day) { return floor_mod(day + 4, 7); }  // 0 = Sunday
long long first_sunday_from(long long day) { return day + floor_mod(7 - weekday_of_day(day), 7); }
long long last_sunday_until(long long day) { return day - weekday_of_day(day); }

struct SummerTime {
    long long year_begin = 0;  // the year's minutes since the epoch, [begin, end)
    long long year_end = 0;
    long long start = 0;  // summer time's minutes, inclusive
    long long end = 0;    // exclusive
};

SummerTime summer_time(Zone zone, long long year) {
    constexpr long long kDayMinutes = 24 * 60;
    SummerTime s;
    s.year_begin = days_from_civil(year, 1, 1) * kDayMinutes;
    s.year_end = days_from_civil(year + 1, 1, 1) * kDayMinutes;
    if (zone == Zone::NewYork) {
        s.start = (first_sunday_from(days_from_civil(year, 3, 1)) + 7) * kDayMinutes + 7 * 60;
        s.end = first_sunday_from(days_from_civil(year, 11, 1)) * kDayMinutes + 6 * 60;
    } else {
        s.start = last_sunday_until(days_from_civil(year, 3, 31)) * kDayMinutes + 60;
        s.end = last_sunday_until(days_from_civil(year, 10, 31)) * kDayMinutes + 60;
    }
    return s;
}

// Minutes to add to a UTC minute to read the winter tables: 60 on summer time, else 0.
long long summer_shift(Zone zone, long long minute) {
    if (zone == Zone::Utc) return 0;
    thread_local SummerTime cached[2];
    SummerTime& c = cached[zone == Zone::NewYork ? 0 : 1];
    if (minute < c.year_begin || minute >= c.year_end) {
        long long year;
        unsigned month;
        civil_from_days(floor_div(minute, 24 * 60), year, month);
        c = summer_time(zone, year);
    }
    return minute >= c.start && minute < c.end ? 60 : 0;
}

struct Slot {
    long long start;
    long long end;  // exclusive
};

Slot slot_of(int timeframe, long long t) {
    if (timeframe == terminal::TIMEFRAME_MN1) {
        long long y;
        unsigned m;
        civil_from_days(floor_div(t, kDay), y, m);
        long long start = days_from_civil(y, m, 1) * kDay;
        long long ny = m == 12 ? y + 1 : y;
        unsigned nm = m == 12 ? 1 : m + 1;
        return {start, days_from_civil(ny, nm, 1) * kDay};
    }
    if (timeframe == terminal::TIMEFRAME_W1) {
        long long day = floor_div(t, kDay);
        long long start = (day - floor_mod(day + 4, 7)) * kDay;  // weeks begin on Sunday
        return {start, start + kWeek};
    }
    long long len = MarketModel::timeframe_seconds(timeframe);
    long long start = floor_div(t, len) * len;
    return {start, start + len};
}

struct TickValue {
    long long time;
    long long bid_k;  // prices in points
    long long ask_k;
    int spread;
};

}  // namespace

bool new_york_summer_time(SystemTime t) {
    return summer_shift(Zone::NewYork, floor_div(to_epoch_seconds(t), kMinute)) != 0;
}

const char* kind_name(InstrumentKind kind) {
    switch (kind) {
        case InstrumentKind::Forex:
            return "forex";
        case InstrumentKind::Metal:
            return "metal";
        case InstrumentKind::Energy:
            return "energy";
        case InstrumentKind::Index:
            return "index";
        case InstrumentKind::Crypto:
            return "crypto";
        case InstrumentKind::Stock:
            return "stock";
    }
    return "forex";
}

struct MarketModel::Impl {
    std::vector<Factor> factors;
    std::vector<Inst> insts;
    std::unordered_map<std::string, int> index;
    std::vector<std::string> names;

    mutable std::mutex cache_mutex;
    // The last tick priced per instrument, by the tick time asked for: a terminal asks for the same
    // quote many times within one tick.
    mutable std::vector<std::pair<long long, TickValue>> last_tick;
    mutable std::map<std::pair<int, int>, std::map<long long, std::optional<terminal::Bar>>> cache;

    const Inst* find(const std::string& name) const {
        auto it = index.find(name);
        return it == index.end() ? nullptr : &insts[static_cast<std::size_t>(it->second)];
    }

    // Cursors over an instrument's factors, for one walk through time.
    struct Cursors {
        FactorCursor asset;
        FactorCursor quote;
        const Inst* in;
    };
    Cursors cursors(const Inst& in) const {
        return {FactorCursor(in.asset >= 0 ? &factors[static_cast<std::size_t>(in.asset)] : nullptr),
                FactorCursor(in.quote >= 0 ? &factors[static_cast<std::size_t>(in.quote)] : nullptr), &in};
    }

    // Log mid price at the start of a minute.
    static double anchor(Cursors& c, long long minute) {
        const long long t = minute * kMinute;
        const double l = c.asset.value(t) - c.quote.value(t);
        const Inst& in = *c.in;
        if (!in.trending) return l;
        // A triangle wave: up for one leg, down for the next, about the level.
        constexpr long long leg = kTrendLegSeconds;
        const long long u = floor_mod(t + in.phase, 2 * leg);
        const double wave = static_cast<double>(u < leg ? u - leg / 2 : 3 * leg / 2 - u);
        return in.center + kTrendCalm * (l - in.center) + in.slope * wave;
    }

    // Variance of an instrument's log price over `seconds`, from the octaves of its factors (the same
    // estimate that normalises them), before any calming.
    double move_variance(const Inst& in, double seconds) const {
        double variance = 0.0;
        for (int which : {in.asset, in.quote}) {
            if (which < 0) continue;
            const Factor& f = factors[static_cast<std::size_t>(which)];
            for (int k = 0; k < kOctaves; ++k) {
                double p = octave_period(k);
                variance += f.variance_weights[k] * (2.0 / 3.0) * std::min(p, seconds * seconds / p);
            }
        }
        return variance;
    }

    void make_trending(Inst& in) const {
        auto level = [&](int which) {
            return which < 0 ? 0.0 : factors[static_cast<std::size_t>(which)].log_level;
        };
        const double bar = 15.0 * kMinute;
        in.trending = true;
        in.center = level(in.asset) - level(in.quote);
        in.slope = kTrendStrength * kTrendCalm * std::sqrt(move_variance(in, bar)) / bar;
        in.phase = static_cast<long long>(splitmix(in.stream ^ 0x5555) %
                                          static_cast<std::uint64_t>(2 * kTrendLegSeconds));
        in.instr.spread_points *= kTrendCalm;
        in.jitter *= kTrendCalm;
    }

    // The entry of the instrument's session tables for a minute since the epoch.
    static std::size_t table_index(const Inst& in, long long minute) {
        return static_cast<std::size_t>(week_minute(minute + summer_shift(in.zone, minute)));
    }

    static bool open(const Inst& in, long long minute) {
        return in.hours->open[table_index(in, minute)] != 0;
    }

    // What the ticks of one minute share: the mid prices (in points) at its start and at its end,
    // its spread level and the root of its tick hashes.
    struct MinuteFrame {
        long long minute;
        double mid_start;
        double mid_end;
        double spread_level;
        std::uint64_t root;
    };
    MinuteFrame frame(const Inst& in, long long minute, double la, double lb) const {
        return {minute, std::exp(la) * in.p10, std::exp(lb) * in.p10,
                in.instr.spread_points * in.hours->spread[table_index(in, minute)],
                splitmix(in.stream ^ (static_cast<std::uint64_t>(minute) * 0x9e3779b97f4a7c15ULL))};
    }

    static TickValue tick(const Inst& in, const MinuteFrame& fr, long long t) {
        long long offset = t - fr.minute * kMinute;
        std::uint64_t h = splitmix(fr.root + static_cast<std::uint64_t>(offset));
        double f = static_cast<double>(offset) / static_cast<double>(kMinute);
        double jitter = symmetric(h);
        double noise = static_cast<double>(h & 0xfffff) / static_cast<double>(0x100000);
        double mid = (fr.mid_start + (fr.mid_end - fr.mid_start) * f) * (1.0 + in.jitter * jitter);
        int spread = std::max(1, static_cast<int>(fr.spread_level * (0.8 + 0.4 * noise) + 0.5));
        auto bid_k = static_cast<long long>(std::floor(mid - 0.5 * spread + 0.5));
        if (bid_k < 1) bid_k = 1;
        return {t, bid_k, bid_k + spread, spread};
    }

    // Every open tick in (from, to], oldest first, until the visitor returns false.
    template <class Visit>
    void walk(const Inst& in, long long from_excl, long long to_incl, Visit&& visit) const {
        if (to_incl <= from_excl) return;
        const long long step = in.instr.tick_seconds;
        const long long first = floor_div(from_excl, step) * step + step;
        const long long m_first = floor_div(first, kMinute);
        const long long m_last = floor_div(to_incl, kMinute);
        Cursors c = cursors(in);
        long long anchored = LLONG_MIN;  // minute whose closing anchor `lb` holds
        double la = 0.0, lb = 0.0;
        for (long long m = m_first; m <= m_last; ++m) {
            if (!open(in, m)) continue;
            la = (anchored == m - 1) ? lb : anchor(c, m);
            lb = anchor(c, m + 1);
            anchored = m;
            MinuteFrame fr = frame(in, m, la, lb);
            long long begin = std::max(m * kMinute, first);
            long long end = std::min(m * kMinute + kMinute - 1, to_incl);
            for (long long t = begin; t <= end; t += step)
                if (!visit(tick(in, fr, t))) return;
        }
    }

    // The last open minute at or before `minute`, or LLONG_MIN when none within three weeks.
    long long last_open_minute(const Inst& in, long long minute) const {
        for (long long k = 0; k < kClosedLookBackMinutes; ++k)
            if (open(in, minute - k)) return minute - k;
        return LLONG_MIN;
    }

    std::optional<TickValue> tick_at(const Inst& in, long long t) const {
        const long long step = in.instr.tick_seconds;
        long long tt = floor_div(t, step) * step;
        long long m = floor_div(tt, kMinute);
        if (!open(in, m)) {
            long long last = last_open_minute(in, m);
            if (last == LLONG_MIN) return std::nullopt;
            m = last;
            tt = m * kMinute + kMinute - step;
        }
        Cursors c = cursors(in);
        double la = anchor(c, m);
        double lb = anchor(c, m + 1);
        return tick(in, frame(in, m, la, lb), tt);
    }

    Quote to_quote(const Inst& in, const TickValue& v) const {
        Quote q;
        q.bid = static_cast<double>(v.bid_k) / in.p10;
        q.ask = static_cast<double>(v.ask_k) / in.p10;
        q.time = from_epoch_seconds(v.time);
        q.spread = v.spread;
        return q;
    }

    // A bar from every tick in [start, last].
    std::optional<terminal::Bar> exact_bar(const Inst& in, long long start, long long last) const {
        terminal::Bar bar;
        long long high = LLONG_MIN, low = LLONG_MAX, open_k = 0, close_k = 0, count = 0;
        int min_spread = INT_MAX;
        walk(in, start - 1, last, [&](const TickValue& v) {
            if (count == 0) open_k = v.bid_k;
            close_k = v.bid_k;
            high = std::max(high, v.bid_k);
            low = std::min(low, v.bid_k);
            min_spread = std::min(min_spread, v.spread);
            ++count;
            return true;
        });
        if (count == 0) return std::nullopt;
        bar.time = start;
        bar.open = static_cast<double>(open_k) / in.p10;
        bar.high = static_cast<double>(high) / in.p10;
        bar.low = static_cast<double>(low) / in.p10;
        bar.close = static_cast<double>(close_k) / in.p10;
        bar.tick_volume = count;
        bar.spread = min_spread;
        return bar;
    }

    // A long bar: exact first and last ticks, the minute anchors every few minutes in between.
    std::optional<terminal::Bar> sampled_bar(const Inst& in, long long start, long long last) const {
        std::optional<TickValue> first;
        walk(in, start - 1, last, [&](const TickValue& v) {
            first = v;
            return false;
        });
        if (!first) return std::nullopt;
        // The first tick exists, so the market was open at some minute up to `last`.
        long long last_minute = last_open_minute(in, floor_div(last, kMinute));
        std::optional<TickValue> final_tick =
            tick_at(in, std::min(last, last_minute * kMinute + kMinute - 1));
        if (!final_tick) final_tick = first;
        long long high = std::max(first->bid_k, final_tick->bid_k);
        long long low = std::min(first->bid_k, final_tick->bid_k);
        int min_spread = std::min(first->spread, final_tick->spread);
        long long open_minutes = 0;
        Cursors c = cursors(in);
        for (long long m = floor_div(start, kMinute); m <= floor_div(last, kMinute); ++m) {
            if (!open(in, m)) continue;
            ++open_minutes;
            if (floor_mod(m, kSampleMinutes) != 0 || m * kMinute > last) continue;
            double la = anchor(c, m);
            TickValue v = tick(in, frame(in, m, la, la), m * kMinute);
            high = std::max(high, v.bid_k);
            low = std::min(low, v.bid_k);
            min_spread = std::min(min_spread, v.spread);
        }
        terminal::Bar bar;
        bar.time = start;
        bar.open = static_cast<double>(first->bid_k) / in.p10;
        bar.high = static_cast<double>(high) / in.p10;
        bar.low = static_cast<double>(low) / in.p10;
        bar.close = static_cast<double>(final_tick->bid_k) / in.p10;
        bar.tick_volume = open_minutes * (kMinute / in.instr.tick_seconds);
        bar.spread = min_spread;
        return bar;
    }

    std::optional<terminal::Bar> bar(const Inst& in, int inst_index, int timeframe, const Slot& slot,
                                     long long t) const {
        const bool complete = slot.end <= t;
        const auto key = std::make_pair(inst_index, timeframe);
        if (complete) {
            std::lock_guard lock(cache_mutex);
            auto it = cache.find(key);
            if (it != cache.end()) {
                auto found = it->second.find(slot.start);
                if (found != it->second.end()) return found->second;
            }
        }
        long long last = std::min(slot.end - 1, t);
        std::optional<terminal::Bar> made = (slot.end - slot.start) <= kExactBarLimit
                                                ? exact_bar(in, slot.start, last)
                                                : sampled_bar(in, slot.start, last);
        if (complete) {
            std::lock_guard lock(cache_mutex);
            auto& bars = cache[key];
            bars.emplace(slot.start, made);
            while (bars.size() > kCacheLimit) bars.erase(bars.begin());
        }
        return made;
    }
};

std::optional<double> parse_market_volatility(const std::string& text) {
    std::optional<double> value = parse_decimal(text);
    if (!value || !(*value > 0.0) || *value > 100.0) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> parse_market_trends(const std::string& text) {
    std::vector<std::string> names;
    if (trim(text).empty()) return names;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string name =
            trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const auto& table = detail::instrument_table();
        if (std::none_of(table.begin(), table.end(), [&](const auto& def) { return def.instr.name == name; }))
            return std::nullopt;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        if (comma == std::string::npos) return names;
        start = comma + 1;
    }
}

MarketModel::MarketModel(std::uint64_t seed, double volatility, std::vector<std::string> trending)
    : seed_(seed),
      volatility_(std::isfinite(volatility) && volatility > 0.0 ? volatility : 1.0),
      impl_(std::make_unique<Impl>()) {
    const std::uint64_t seed_mix = splitmix(seed ^ 0x4d61726f76696e74ULL);
    std::unordered_map<std::string, int> factor_index;
    auto add_factor = [&](const std::string& name, double level, double daily_vol) {
        Factor f;
        f.name = name;
        std::uint64_t stream = splitmix(seed_mix ^ hash_text(name));
        // A few per cent of level difference between seeds keeps worlds apart without leaving the
        // instrument's familiar range.
        f.log_level = std::log(level) + 0.03 * symmetric(splitmix(stream ^ 0x1111));
        double character = unit(splitmix(stream ^ 0x2222));  // 0 ranging ... 1 trending
        f.trend = 0.45 + 1.5 * character;
        f.chop = 1.5 - 0.9 * character;
        for (int k = 0; k < kOctaves; ++k)
            f.octave_stream[k] = splitmix(stream + 0x3333 + static_cast<std::uint64_t>(k));
        f.regime_stream = splitmix(stream ^ 0x4444);
        // Variance of a one-day change of the weighted octaves, to normalise them to the target.
        double variance = 0.0;
        const double day = static_cast<double>(kDay);
        for (int k = 0; k < kOctaves; ++k) {
            double p = octave_period(k);
            double w = k < kFirstSlowOctave ? f.chop : f.trend;
            variance += w * w * (2.0 / 3.0) * std::min(p, day * day / p);
        }
        double sigma_sec = volatility_ * daily_vol / std::sqrt(day);
        f.scale = kVolCalibration * sigma_sec * std::sqrt(day / variance);
        for (int k = 0; k < kOctaves; ++k) {
            double root = std::sqrt(octave_period(k)) * f.scale;
            f.fast_amplitude[k] = f.chop * root;
            f.slow_amplitude[k] = root;
            double w = k < kFirstSlowOctave ? f.chop : f.trend;
            f.variance_weights[k] = w * w * f.scale * f.scale;
        }
        factor_index[name] = static_cast<int>(impl_->factors.size());
        impl_->factors.push_back(f);
    };
    for (const auto& def : detail::factor_table()) add_factor(def.name, def.level, def.daily_vol);

    for (const auto& def : detail::instrument_table()) {
        Inst in;
        in.instr = def.instr;
        if (!def.quote_factor.empty()) {
            // A ratio of two factors: its level and volatility follow from theirs.
            const auto& table = detail::factor_table();
            auto level_of = [&](const std::string& n) {
                for (auto& f : table)
                    if (f.name == n) return f;
                return detail::FactorDef{n, 1.0, 0.0};
            };
            auto a = level_of(def.asset_factor), q = level_of(def.quote_factor);
            in.instr.price_level = a.level / q.level;
            in.instr.daily_volatility = std::sqrt(a.daily_vol * a.daily_vol + q.daily_vol * q.daily_vol);
            in.asset = factor_index.at(def.asset_factor);
            in.quote = factor_index.at(def.quote_factor);
        } else {
            add_factor(def.asset_factor, def.instr.price_level, def.instr.daily_volatility);
            in.asset = factor_index.at(def.asset_factor);
        }
        in.p10 = std::pow(10.0, in.instr.digits);
        in.hours = &session_table(in.instr.session);
        in.zone = zone_of(in.instr.session);
        in.stream = splitmix(seed_mix ^ hash_text("tick:" + in.instr.name));
        in.jitter = 0.35 * volatility_ * in.instr.daily_volatility / std::sqrt(static_cast<double>(kDay)) *
                    std::sqrt(static_cast<double>(in.instr.tick_seconds));
        if (std::find(trending.begin(), trending.end(), in.instr.name) != trending.end()) {
            impl_->make_trending(in);
            trending_.push_back(in.instr.name);
        }
        impl_->index[in.instr.name] = static_cast<int>(impl_->insts.size());
        impl_->names.push_back(in.instr.name);
        impl_->insts.push_back(std::move(in));
    }
    impl_->last_tick.assign(impl_->insts.size(), {LLONG_MIN, TickValue{}});
}

MarketModel::~MarketModel() = default;

std::vector<std::string> MarketModel::instruments() const { return impl_->names; }

const InstrumentSpec* MarketModel::instrument(const std::string& canonical) const {
    const Inst* in = impl_->find(canonical);
    return in ? &in->instr : nullptr;
}

bool MarketModel::is_open(const std::string& canonical, SystemTime t) const {
    const Inst* in = impl_->find(canonical);
    return in && impl_->open(*in, floor_div(to_epoch_seconds(t), kMinute));
}

std::optional<Quote> MarketModel::quote(const std::string& canonical, SystemTime t) const {
    auto it = impl_->index.find(canonical);
    if (it == impl_->index.end()) return std::nullopt;
    const auto i = static_cast<std::size_t>(it->second);
    const Inst& in = impl_->insts[i];
    const long long step = in.instr.tick_seconds;
    const long long tick_time = floor_div(to_epoch_seconds(t), step) * step;
    {
        std::lock_guard lock(impl_->cache_mutex);
        if (impl_->last_tick[i].first == tick_time) return impl_->to_quote(in, impl_->last_tick[i].second);
    }
    auto v = impl_->tick_at(in, tick_time);
    if (!v) return std::nullopt;
    {
        std::lock_guard lock(impl_->cache_mutex);
        impl_->last_tick[i] = {tick_time, *v};
    }
    return impl_->to_quote(in, *v);
}

double MarketModel::mid(const std::string& canonical, SystemTime t) const {
    auto q = quote(canonical, t);
    return q ? (q->bid + q->ask) / 2.0 : 0.0;
}

void MarketModel::ticks(const std::string& canonical, SystemTime from, SystemTime to,
                        const std::function<bool(const Quote&)>& visit) const {
    const Inst* in = impl_->find(canonical);
    if (!in) return;
    impl_->walk(*in, to_epoch_seconds(from), to_epoch_seconds(to),
                [&](const TickValue& v) { return visit(impl_->to_quote(*in, v)); });
}

std::vector<terminal::Bar> MarketModel::bars(const std::string& canonical, int timeframe, SystemTime t,
                                             int count) const {
    std::vector<terminal::Bar> out;
    auto it = impl_->index.find(canonical);
    if (it == impl_->index.end() || count <= 0 || timeframe_seconds(timeframe) == 0) return out;
    const Inst& in = impl_->insts[static_cast<std::size_t>(it->second)];
    const long long now = to_epoch_seconds(t);
    Slot slot = slot_of(timeframe, now);
    // Stocks trade about a quarter of the day and nothing trades at weekends: allow for the gaps.
    const long long max_slots = static_cast<long long>(count) * 8 + 400;
    out.reserve(static_cast<std::size_t>(count));
    for (long long scanned = 0; scanned < max_slots && static_cast<int>(out.size()) < count; ++scanned) {
        if (auto b = impl_->bar(in, it->second, timeframe, slot, now)) out.push_back(*b);
        slot = slot_of(timeframe, slot.start - 1);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

double MarketModel::typical_range(const std::string& canonical, int timeframe) const {
    const Inst* in = impl_->find(canonical);
    long long len = timeframe_seconds(timeframe);
    if (!in || len == 0) return 0.0;
    const double l = static_cast<double>(len);
    double move = std::sqrt(impl_->move_variance(*in, l));
    // A trending instrument: its calmed moves and the drift over the bar.
    if (in->trending) move = kTrendCalm * move + in->slope * l;
    // The mean high-low range of a random walk is about 1.6 standard deviations of its move.
    return kRangeCalibration * move * in->instr.price_level +
           in->instr.spread_points * in->instr.point * 0.25;
}

std::optional<std::vector<MarketModel::ConversionLeg>> MarketModel::conversion_legs(
    const std::string& from, const std::string& to) const {
    std::vector<ConversionLeg> legs;
    if (from == to) return legs;
    auto direct = [&](const std::string& a, const std::string& b) -> std::optional<ConversionLeg> {
        for (const auto& in : impl_->insts) {
            if (in.instr.kind != InstrumentKind::Forex) continue;
            if (in.instr.base_currency == a && in.instr.profit_currency == b)
                return ConversionLeg{in.instr.name, false};
            if (in.instr.base_currency == b && in.instr.profit_currency == a)
                return ConversionLeg{in.instr.name, true};
        }
        return std::nullopt;
    };
    if (auto leg = direct(from, to)) {
        legs.push_back(*leg);
        return legs;
    }
    auto a = direct(from, "USD");
    auto b = direct("USD", to);
    if (from == "USD" || to == "USD" || !a || !b) return std::nullopt;
    legs.push_back(*a);
    legs.push_back(*b);
    return legs;
}

std::optional<double> MarketModel::conversion_rate(const std::string& from, const std::string& to,
                                                   SystemTime t) const {
    auto legs = conversion_legs(from, to);
    if (!legs) return std::nullopt;
    double rate = 1.0;
    for (const auto& leg : *legs) {
        double m = mid(leg.instrument, t);
        if (m <= 0.0) return std::nullopt;
        rate = leg.divide ? rate / m : rate * m;
    }
    return rate;
}

long long MarketModel::timeframe_seconds(int timeframe) {
    if (timeframe >= 1 && timeframe <= 30) {
        switch (timeframe) {
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
            case 6:
            case 10:
            case 12:
            case 15:
            case 20:
            case 30:
                return timeframe * kMinute;
            default:
                return 0;
        }
    }
    switch (timeframe) {
        case 16385:
        case 16386:
        case 16387:
        case 16388:
        case 16390:
        case 16392:
        case 16396:
            return static_cast<long long>(timeframe - 16384) * 3600;
        case 16408:
            return kDay;
        case 32769:
            return kWeek;
        case 49153:
            return 30 * kDay;
        default:
            return 0;
    }
}

}  // namespace mvx::sim
