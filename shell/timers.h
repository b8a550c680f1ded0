#pragma once
// Timers of the shell's controllers (the signal monitor, the position monitor, the short delays
// after a trade or a sign-out). Controllers create them through a TimerFactory and never touch
// QTimer, so tests drive time by hand (ManualTimers in tests/shell/shell_doubles.h advances a
// virtual time and fires what is due, in order). "Now" for dates and durations still comes from the
// process Clock (common/clock.h).
//
// Every timeout and single shot runs on the GUI thread. A single shot belongs to its factory: it
// never runs after the factory is destroyed.

#include <functional>
#include <memory>

class QObject;

namespace mvx::shell {

class Timer {
public:
    virtual ~Timer() = default;
    // (Re)starts the repeating timer; a running one starts over with the new interval.
    virtual void start(int interval_ms) = 0;
    virtual void stop() = 0;
    virtual bool is_active() const = 0;
    virtual int interval_ms() const = 0;
};

class TimerFactory {
public:
    virtual ~TimerFactory() = default;
    // A stopped repeating timer that calls on_timeout at each expiry.
    virtual std::unique_ptr<Timer> create(std::function<void()> on_timeout) = 0;
    // Calls fn once, delay_ms from now.
    virtual void single_shot(int delay_ms, std::function<void()> fn) = 0;
};

// QTimer on the thread that created the factory.
class QtTimerFactory final : public TimerFactory {
public:
    QtTimerFactory();
    ~QtTimerFactory() override;
    std::unique_ptr<Timer> create(std::function<void()> on_timeout) override;
    void single_shot(int delay_ms, std::function<void()> fn) override;

private:
    std::unique_ptr<QObject> context_;
};

}  // namespace mvx::shell
