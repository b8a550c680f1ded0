#pragma once
// The one source of "now" and of waiting. Production code never reads the system clock or sleeps
// directly: it asks get_clock(). Tests install a ManualClock whose sleeps advance time at once.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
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
    // Waits on `cv` (with `lock` held on entry and on return) until `ready` holds or this clock
    // reaches `deadline`; answers ready(). Whoever makes `ready` true notifies `cv`. A clock that
    // does not override it is looked at every few milliseconds of real time.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            SystemTime deadline, const std::function<bool()>& ready);
};

class SystemClock final : public Clock {
public:
    SystemTime now() const override;
    void sleep_for(Millis duration) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SystemTime deadline,
                    const std::function<bool()>& ready) override;
};

// A clock that stands still until told to move. sleep_for advances it by the requested time and
// records the request, so waits and back-offs can be checked without real time passing.
// wait_until does not move it: the waiting thread blocks until another thread advances the clock
// to the deadline (set, advance) or makes the wait ready, so a test decides when a timed wait ends.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start = SystemTime{});
    SystemTime now() const override;
    void sleep_for(Millis duration) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SystemTime deadline,
                    const std::function<bool()>& ready) override;

    void set(SystemTime t);
    void advance(std::chrono::system_clock::duration d);
    std::vector<Millis> sleeps() const;
    void clear_sleeps();

    // Threads blocked in wait_until right now, and the calls of wait_until so far.
    int waiting() const;
    int waits_begun() const;
    // Blocks (in real time, at most `limit`) until the n-th call of wait_until has begun and some
    // thread is waiting; answers whether that happened. Lets a test act once a background thread
    // has reached its n-th pause.
    bool await_wait(int n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    void wake_waiters();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // time moved or the set of waiters changed
    SystemTime now_;
    std::vector<Millis> sleeps_;
    std::vector<std::condition_variable*> waiters_;
    int waits_begun_ = 0;
};

// A flag that threads wait for with a deadline on the process clock: a loop's stop request that
// ends its pause at once, or a thread's "done" that another thread waits for with a bound.
class ClockEvent {
public:
    void set();  // wakes every waiter; the flag stays set until clear()
    void clear();
    bool is_set() const;
    // Waits until the flag is set or get_clock() reaches the deadline; answers is_set().
    bool wait_until(SystemTime deadline);
    bool wait_for(Millis duration);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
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
// The calendar fields of the same forms, without placing them on the clock: a year the clock's ticks
// cannot reach (past 2262) still reads. False when the text is not such a date and time.
bool read_iso_fields(const std::string& text, std::tm& out);
bool parse_utc_iso(const std::string& text, SystemTime& out);
long long to_epoch_seconds(SystemTime t);
// Epoch seconds as a time; a count beyond the clock's range (about years 1677 to 2262) gives the
// range's nearest edge.
SystemTime from_epoch_seconds(long long s);

// How long ago `since` was. A clock set back says nothing about that: `since` is moved to `now`
// first, so a hold or a cooldown counted from it runs its full length from the time shown now.
inline SystemTime::duration elapsed_since(SystemTime& since, SystemTime now) {
    if (now < since) since = now;
    return now - since;
}
// The same where a time at the edge would be taken for a real one (a close time from the terminal):
// nullopt for a count beyond the range.
std::optional<SystemTime> checked_epoch_seconds(long long s);

}  // namespace mvx
