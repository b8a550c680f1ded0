/*
 * Builds the controllers around one set of services and takes them down in a fixed order. Each
 * controller holds the Shell and reaches its siblings through it. Shutdown raises a flag that is
 * never lowered, then stops the running work and releases the engine's callbacks last.
 */
#include "shell/shell.h"

#include "service/stats_syncer.h"
#include "shell/equity_protection.h"
#include "shell/global_trailing_stop.h"
#include "shell/journal_reconciler.h"
#include "shell/position_monitor.h"
#include "shell/role_based_control.h"
#include "shell/session_flow.h"
#include "shell/trading_control.h"
#include "shell/update_check.h"

namespace mvx::shell {

// Members are built in the header's declaration order, so a controller's constructor must not use
// a sibling declared after it: SessionFlow's can call services(), but trading() would still
// dereference null.
Shell::Shell(ShellServices services, ShellView& view, TaskRunner& runner, TimerFactory& timers)
    : services_(services),
      view_(view),
      runner_(runner),
      timers_(timers),
      session_(std::make_unique<SessionFlow>(*this)),
      trading_(std::make_unique<TradingControl>(*this)),
      positions_(std::make_unique<PositionMonitor>(*this)),
      trailing_(std::make_unique<GlobalTrailingStop>(*this)),
      role_based_(std::make_unique<RoleBasedControl>(*this)),
      equity_(std::make_unique<EquityProtection>(*this)),
      reconciler_(std::make_unique<JournalReconciler>(*this)),
      updates_(std::make_unique<UpdateCheck>(*this)) {}

// Repeats the steps after an explicit shutdown(), so each must tolerate a second call.
Shell::~Shell() { shutdown(); }

void Shell::shutdown() {
    // Set before the first stop, so start_stats_syncer() already refuses while the steps below
    // run.
    shut_down_ = true;
    trading_->stop_signal_monitor();
    positions_->stop();
    role_based_->shutdown();
    stop_stats_syncer();
    trading_->release_trading_manager_callbacks();
}

void Shell::start_stats_syncer() {
    // A connection whose result comes in while the window closes: the syncer's thread would
    // outlive the settings and the terminal it reads.
    if (!services_.stats_syncer || shut_down_) return;
    services_.stats_syncer->start();
    view_.add_log("Stats syncer started - sending account data to website", "INFO");
}

void Shell::stop_stats_syncer() {
    if (services_.stats_syncer) services_.stats_syncer->stop();
}

}  // namespace mvx::shell
