#include "shell/position_monitor.h"

#include "shell/equity_protection.h"
#include "shell/session_flow.h"
#include "shell/shell.h"
#include "terminal/mt5_executor.h"

namespace mvx::shell {

PositionMonitor::PositionMonitor(Shell& shell) : shell_(shell) {}

PositionMonitor::~PositionMonitor() = default;

void PositionMonitor::start() {
    if (!timer_) timer_ = shell_.timers().create([this] { poll(); });
    timer_->start(POLL_INTERVAL_MS);
}

void PositionMonitor::stop() {
    if (timer_) timer_->stop();
}

void PositionMonitor::poll() {
    if (busy_ || !shell_.session().is_mt5_connected()) return;
    busy_ = true;
    if (auto account = shell_.services().executor.get_account_info()) shell_.equity().on_account(*account);
    busy_ = false;
}

void PositionMonitor::close_all(bool skip_confirmation) { (void)skip_confirmation; }

void PositionMonitor::close_losing() {}

void PositionMonitor::close_winning() {}

void PositionMonitor::close_one(long long ticket) { (void)ticket; }

}  // namespace mvx::shell
