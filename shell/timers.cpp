/*
 * Implements the timer interfaces on Qt's QTimer: the factory hands out repeating timers that
 * their holders own, and keeps one QObject to which its single shots are bound.
 */
#include "shell/timers.h"

#include <QObject>
#include <QTimer>

namespace mvx::shell {

namespace {

class QtTimer final : public Timer {
public:
    explicit QtTimer(std::function<void()> on_timeout) {
        // The connection ends with timer_, so destroying the Timer also ends its callbacks; an
        // empty callback is allowed and skipped.
        QObject::connect(&timer_, &QTimer::timeout, [cb = std::move(on_timeout)] {
            if (cb) cb();
        });
    }
    void start(int interval_ms) override { timer_.start(interval_ms); }
    void stop() override { timer_.stop(); }
    bool is_active() const override { return timer_.isActive(); }
    int interval_ms() const override { return timer_.interval(); }

private:
    QTimer timer_;
};

}  // namespace

QtTimerFactory::QtTimerFactory() : context_(std::make_unique<QObject>()) {}
QtTimerFactory::~QtTimerFactory() = default;

std::unique_ptr<Timer> QtTimerFactory::create(std::function<void()> on_timeout) {
    return std::make_unique<QtTimer>(std::move(on_timeout));
}

void QtTimerFactory::single_shot(int delay_ms, std::function<void()> fn) {
    // context_ is the receiver: Qt discards a pending shot once that object is destroyed, which
    // keeps fn from running after the factory.
    QTimer::singleShot(delay_ms, context_.get(), [fn = std::move(fn)] {
        if (fn) fn();
    });
}

}  // namespace mvx::shell
