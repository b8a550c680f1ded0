#pragma once
// The one source of "now" and of waiting. Production code never reads the system clock or sleeps
// directly: it asks get_clock(). Tests install a ManualClock whose sleeps advance time at once.

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mvx {

using SystemTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual SystemTime now() const = 0;
    virtual void sleep_for(Millis duration) = 0;
};

class SystemClock final : public Clock {
public:
    SystemTime now() const override;
    void sleep_for(Millis duration) override;
};

// A clock that stands still until told to move. sleep_for advances it by the requested time and
// records the request, so waits and back-offs can be checked without real time passing.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start = SystemTime{});
    SystemTime now() const override;
    void sleep_for(Millis duration) override;

    void set(SystemTime t);
    void advance(std::chrono::system_clock::duration d);
    std::vector<Millis> sleeps() const;
    void clear_sleeps();

private:
    mutable std::mutex mutex_;
    SystemTime now_;
    std::vector<Millis> sleeps_;
};

// The process-wide clock (a SystemClock unless a test set another one).
Clock& get_clock();
void set_clock(std::shared_ptr<Clock> clock);  // nullptr restores the system clock

// Calendar helpers. Local time follows the process time zone (TZ).
std::tm to_local_tm(SystemTime t);
std::tm to_utc_tm(SystemTime t);
SystemTime from_local_tm(std::tm tm);  // tm_isdst -1 lets the zone decide
SystemTime from_utc_tm(std::tm tm);
// strftime over local or UTC time.
std::string format_local(SystemTime t, const char* fmt);
std::string format_utc(SystemTime t, const char* fmt);
// Local ISO time with microseconds, "2025-01-31T14:05:09.123456" (no fraction when it is zero).
std::string local_iso(SystemTime t);
// Parses "YYYY-MM-DD[T| ]HH:MM:SS[.ffffff]" as local time; nullopt-like epoch 0 and false on failure.
bool parse_local_iso(const std::string& text, SystemTime& out);
bool parse_utc_iso(const std::string& text, SystemTime& out);
long long to_epoch_seconds(SystemTime t);
// Epoch seconds as a time; a count beyond the clock's range (about years 1677 to 2262) gives the
// range's nearest edge.
SystemTime from_epoch_seconds(long long s);
// The same where a time at the edge would be taken for a real one (a close time from the terminal):
// nullopt for a count beyond the range.
std::optional<SystemTime> checked_epoch_seconds(long long s);

}  // namespace mvx
