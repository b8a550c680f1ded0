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

bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SystemTime deadline,
                       const std::function<bool()>& ready) {
    while (!ready() && now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(5));
    return ready();
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             SystemTime deadline, const std::function<bool()>& ready) {
    return cv.wait_until(lock, deadline, ready);
}

ManualClock::ManualClock(SystemTime start) : now_(start) {}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             SystemTime deadline, const std::function<bool()>& ready) {
    {
        std::lock_guard guard(mutex_);
        waiters_.push_back(&cv);
        ++waits_begun_;
    }
    changed_.notify_all();
    // The clock's own moves notify `cv` without the caller's lock, so a move may fall between the
    // check and the wait: the base's short real-time pauses bound how late such a wake-up is seen.
    const bool done = Clock::wait_until(lock, cv, deadline, ready);
    {
        std::lock_guard guard(mutex_);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &cv));
    }
    changed_.notify_all();
    return done;
}

int ManualClock::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiters_.size());
}

int ManualClock::waits_begun() const {
    std::lock_guard lock(mutex_);
    return waits_begun_;
}

bool ManualClock::await_wait(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waits_begun_ >= n && !waiters_.empty(); });
}

void ManualClock::wake_waiters() {
    std::vector<std::condition_variable*> waiters;
    {
        std::lock_guard lock(mutex_);
        waiters = waiters_;
    }
    for (auto* cv : waiters) cv->notify_all();
}

SystemTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::sleep_for(Millis duration) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
        if (duration.count() > 0) now_ += duration;
    }
    if (duration.count() > 0) wake_waiters();
}

void ManualClock::set(SystemTime t) {
    {
        std::lock_guard lock(mutex_);
        now_ = t;
    }
    wake_waiters();
}

void ManualClock::advance(std::chrono::system_clock::duration d) {
    {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    wake_waiters();
}

std::vector<Millis> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void ManualClock::clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

void ClockEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

void ClockEvent::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool ClockEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool ClockEvent::wait_until(SystemTime deadline) {
    Clock& clock = get_clock();
    std::unique_lock lock(mutex_);
    return clock.wait_until(lock, cv_, deadline, [this] { return set_; });
}

bool ClockEvent::wait_for(Millis duration) { return wait_until(get_clock().now() + duration); }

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

namespace {
// The second a time falls in. to_time_t truncates toward zero, which puts a time before 1970 with a
// fraction (-0.5 s) into the second after it.
std::time_t whole_seconds(SystemTime t) {
    return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}
}  // namespace

std::tm to_local_tm(SystemTime t) {
    std::time_t tt = whole_seconds(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

std::tm to_utc_tm(SystemTime t) {
    std::time_t tt = whole_seconds(t);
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

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool parse_iso_fields(const std::string& text, std::tm& tm, long& micros) {
    // sscanf's %d would also take blanks and signs: the text must start with the year's digits.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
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
    // A day the month does not have would be moved into the next month by mktime.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 60)
        return false;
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
    auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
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

bool read_iso_fields(const std::string& text, std::tm& out) {
    long micros = 0;
    return parse_iso_fields(text, out, micros);
}

bool parse_local_iso(const std::string& text, SystemTime& out) {
    std::tm tm;
    long micros;
    if (!parse_iso_fields(text, tm, micros)) return false;
    // -1 is also the second before 1970: mktime failed only when it left the fields as they were.
    tm.tm_wday = -1;
    const std::time_t seconds = mktime(&tm);
    return !(seconds == static_cast<std::time_t>(-1) && tm.tm_wday == -1) &&
           to_system_time(seconds, micros, out);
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
