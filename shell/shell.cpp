#include "shell/shell.h"

#include "shell/equity_protection.h"
#include "shell/global_trailing_stop.h"
#include "shell/journal_reconciler.h"
#include "shell/position_monitor.h"
#include "shell/session_flow.h"
#include "shell/trading_control.h"

namespace mvx::shell {

Shell::Shell(ShellServices services, ShellView& view, TaskRunner& runner, TimerFactory& timers)
    : services_(services),
      view_(view),
      runner_(runner),
      timers_(timers),
      session_(std::make_unique<SessionFlow>(*this)),
      trading_(std::make_unique<TradingControl>(*this)),
      positions_(std::make_unique<PositionMonitor>(*this)),
      trailing_(std::make_unique<GlobalTrailingStop>(*this)),
      equity_(std::make_unique<EquityProtection>(*this)),
      reconciler_(std::make_unique<JournalReconciler>(*this)) {}

Shell::~Shell() { shutdown(); }

void Shell::shutdown() {
    trading_->stop_signal_monitor();
    positions_->stop();
    trading_->release_trading_manager_callbacks();
}

}  // namespace mvx::shell
