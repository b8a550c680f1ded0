#include "shell/shell.h"

#include "shell/global_trailing_stop.h"
#include "shell/position_monitor.h"
#include "shell/role_based_control.h"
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
      role_based_(std::make_unique<RoleBasedControl>(*this)) {}

Shell::~Shell() { shutdown(); }

void Shell::shutdown() {
    trading_->stop_signal_monitor();
    positions_->stop();
    role_based_->shutdown();
    trading_->release_trading_manager_callbacks();
}

}  // namespace mvx::shell
