#pragma once
// While a terminal account is connected, the open positions are polled every 5 s: the terminal's
// presence (reconnect, give up after three failures: SessionFlow::on_mt5_lost), positions closed
// since the last poll, newly seen ones, the home controls' figures, the global trailing stop, the
// positions page and an equity snapshot every fifth poll. Also the close commands.
//
//   start() / stop()     the repeating poll (shell.timers()); a second start replaces the first
//   poll()               one poll (refresh_positions of the window); returns at once while a poll
//                        runs, so a close started inside a poll cannot start another
//   close_all(skip_confirmation), close_losing(), close_winning(), close_one(ticket)
//
// previous_positions() maps ticket -> the position snapshot of the last poll.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "shell/timers.h"

namespace mvx::shell {

class Shell;
class Timer;

class PositionMonitor {
public:
    static constexpr int POLL_INTERVAL_MS = 5000;

    explicit PositionMonitor(Shell& shell);
    ~PositionMonitor();

    bool running() const { return timer_ && timer_->is_active(); }
    void start();
    void stop();
    void poll();

    void close_all(bool skip_confirmation = false);
    void close_losing();
    void close_winning();
    void close_one(long long ticket);

    const std::map<long long, nlohmann::ordered_json>& previous_positions() const { return previous_; }
    // The journal already closed this position (JournalReconciler): no close to report for it.
    void forget(long long ticket) { previous_.erase(ticket); }

private:
    Shell& shell_;
    std::unique_ptr<Timer> timer_;
    bool busy_ = false;
    std::map<long long, nlohmann::ordered_json> previous_;
};

}  // namespace mvx::shell
