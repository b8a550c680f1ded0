#include "common/clock.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

namespace mvx {

SystemTime SystemClock::now() const { return std::chrono::system_clock::now(); }

void SystemClock::sleep_for(Millis duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

ManualClock::ManualClock(SystemTime start) : now_(start) {}

SystemTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::sleep_for(Millis duration) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    if (duration.count() > 0) now_ += duration;
}

void ManualClock::set(SystemTime t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

void ManualClock::advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
}

std::vector<Millis> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void ManualClock::clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

namespace {
std::mutex g_clock_mutex;
std::shared_ptr<Clock>& clock_slot() {
    static std::shared_ptr<Clock> slot = std::make_shared<SystemClock>();
    return slot;
}
}  // namespace

Clock& get_clock() {
    std::lock_guard lock(g_clock_mutex);
    // The slot keeps the clock alive; callers use it for the duration of one call.
    return *clock_slot();
}

void set_clock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(g_clock_mutex);
    // A caller may still hold a reference to the clock being replaced: keep it alive.
    static std::vector<std::shared_ptr<Clock>> retired;
    retired.push_back(clock_slot());
    clock_slot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

std::tm to_local_tm(SystemTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

std::tm to_utc_tm(SystemTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return tm;
}

SystemTime from_local_tm(std::tm tm) { return from_epoch_seconds(mktime(&tm)); }

SystemTime from_utc_tm(std::tm tm) { return from_epoch_seconds(timegm(&tm)); }

namespace {
std::string format_tm(const std::tm& tm, const char* fmt) {
    char buf[256];
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

bool parse_iso_fields(const std::string& text, std::tm& tm, long& micros) {
    int y, mo, d, h = 0, mi = 0, s = 0;
    char sep = 0;
    int consumed = 0;
    micros = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &consumed) <
        7) {
        if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) < 3 || consumed != 10 ||
            text.size() != 10)
            return false;
    } else {
        if (sep != 'T' && sep != ' ') return false;
        std::string rest = text.substr(static_cast<size_t>(consumed));
        if (!rest.empty() && rest[0] == '.') {
            std::string frac;
            size_t i = 1;
            while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) frac += rest[i++];
            if (frac.empty()) return false;
            while (frac.size() < 6) frac += '0';
            micros = std::stol(frac.substr(0, 6));
            rest = rest.substr(i);
        }
        if (!rest.empty() && rest != "Z" && rest != "+00:00") return false;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    tm = std::tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return true;
}
}  // namespace

std::string format_local(SystemTime t, const char* fmt) { return format_tm(to_local_tm(t), fmt); }
std::string format_utc(SystemTime t, const char* fmt) { return format_tm(to_utc_tm(t), fmt); }

std::string local_iso(SystemTime t) {
    std::string base = format_local(t, "%Y-%m-%dT%H:%M:%S");
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
    if (us < 0) us += 1000000;
    if (us == 0) return base;
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
    return base + frac;
}

namespace {
// Whether a count of epoch seconds (and its fraction) fits a SystemTime: the clock's ticks cover
// only some centuries around 1970 (years 1677 to 2262 with nanosecond ticks).
bool representable(std::time_t seconds) {
    using Limits = std::chrono::duration<long double>;
    const long double lo = Limits(SystemTime::min().time_since_epoch()).count() + 1.0L;
    const long double hi = Limits(SystemTime::max().time_since_epoch()).count() - 1.0L;
    const auto s = static_cast<long double>(seconds);
    return s >= lo && s <= hi;
}

bool to_system_time(std::time_t seconds, long micros, SystemTime& out) {
    if (!representable(seconds)) return false;
    out = std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
    return true;
}
}  // namespace

bool parse_local_iso(const std::string& text, SystemTime& out) {
    std::tm tm;
    long micros;
    if (!parse_iso_fields(text, tm, micros)) return false;
    const std::time_t seconds = mktime(&tm);
    return seconds != static_cast<std::time_t>(-1) && to_system_time(seconds, micros, out);
}

bool parse_utc_iso(const std::string& text, SystemTime& out) {
    std::tm tm;
    long micros;
    if (!parse_iso_fields(text, tm, micros)) return false;
    return to_system_time(timegm(&tm), micros, out);
}

long long to_epoch_seconds(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

SystemTime from_epoch_seconds(long long s) {
    // A count beyond the clock's range (a broken record, a year past 2262) would overflow the tick
    // count; it ends at the range's edge instead.
    constexpr long long most =
        std::chrono::duration_cast<std::chrono::seconds>(SystemTime::max().time_since_epoch()).count() - 1;
    constexpr long long least =
        std::chrono::duration_cast<std::chrono::seconds>(SystemTime::min().time_since_epoch()).count() + 1;
    return SystemTime{std::chrono::seconds(std::clamp(s, least, most))};
}

std::optional<SystemTime> checked_epoch_seconds(long long s) {
    if (!representable(static_cast<std::time_t>(s))) return std::nullopt;
    return from_epoch_seconds(s);
}

}  // namespace mvx
