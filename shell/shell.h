#pragma once
// The shell's behaviour without widgets, in five controllers that share one Shell:
//
//   SessionFlow        (session_flow.h)         sign-in to the service and the terminal session;
//                                                owns is_logged_in / is_mt5_connected
//   TradingControl     (trading_control.h)      START/STOP, the signal monitor and one signal cycle,
//                                                the engine's callbacks, each opened trade
//   PositionMonitor    (position_monitor.h)     the 5 s poll of open positions, the close commands
//   GlobalTrailingStop (global_trailing_stop.h) the trail on the summed profit, a pure decision
//   RoleBasedControl   (role_based_control.h)   the role-based mode's start and its manager
//
// The main window builds one Shell from the long-lived services (app/app_services.h), itself as the
// ShellView, a ThreadPoolTaskRunner and a QtTimerFactory, and forwards each operation of the window
// to its controller in one line. Tests build a Shell with a RecordingView, an InlineTaskRunner and
// ManualTimers (tests/shell/shell_doubles.h) and real or simulated services.
//
// A controller reaches the others through the Shell (shell.positions().start()), the services
// through shell.services(), the screen only through shell.view(). Everything runs on the GUI thread;
// blocking work goes through shell.runner(), delays and repeating work through shell.timers().

#include <memory>

#include "shell/shell_view.h"
#include "shell/task_runner.h"
#include "shell/timers.h"

namespace mvx {
class SettingsProvider;
namespace journal {
class DatabaseManager;
class EquityGuardManager;
}  // namespace journal
namespace service {
class MarovintexAPIClient;
}
namespace terminal {
class MT5Executor;
}
namespace engine {
class SignalTradingManager;
}
namespace notify {
class NotificationManager;
}
namespace service {
class StatsSyncer;
class AutoUpdater;
}  // namespace service
}  // namespace mvx

namespace mvx::shell {

class SessionFlow;
class TradingControl;
class PositionMonitor;
class GlobalTrailingStop;
class RoleBasedControl;
class EquityProtection;
class JournalReconciler;
class UpdateCheck;

// The long-lived components the controllers use; they outlive the Shell.
struct ShellServices {
    SettingsProvider& settings;
    service::MarovintexAPIClient& api_client;
    terminal::MT5Executor& executor;
    engine::SignalTradingManager& engine;
    journal::DatabaseManager* journal = nullptr;  // null when the journal could not be opened
    // Sounds and toasts of trade and connection events (notify/notification_manager.h); null in
    // tests that do not look at them.
    notify::NotificationManager* notifications = nullptr;
    // The per-minute statistics upload (service/stats_syncer.h) and the updater
    // (service/updater.h); null where a test does not use them.
    service::StatsSyncer* stats_syncer = nullptr;
    service::AutoUpdater* updater = nullptr;
    // The equity guard's state file, which the program's equity monitor writes; null: no monitor.
    journal::EquityGuardManager* equity_guard = nullptr;
};

class Shell {
public:
    Shell(ShellServices services, ShellView& view, TaskRunner& runner, TimerFactory& timers);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const ShellServices& services() const { return services_; }
    ShellView& view() const { return view_; }
    TaskRunner& runner() const { return runner_; }
    TimerFactory& timers() const { return timers_; }

    SessionFlow& session() const { return *session_; }
    TradingControl& trading() const { return *trading_; }
    PositionMonitor& positions() const { return *positions_; }
    GlobalTrailingStop& trailing() const { return *trailing_; }
    RoleBasedControl& role_based() const { return *role_based_; }
    EquityProtection& equity() const { return *equity_; }
    JournalReconciler& reconciler() const { return *reconciler_; }
    UpdateCheck& updates() const { return *updates_; }

    // The statistics syncer runs from the first terminal connection until shutdown; a start while
    // it runs, or after shutdown, does nothing.
    void start_stats_syncer();
    void stop_stats_syncer();

    // The window is closing: monitors stop, the role-based loop is stopped and joined, the engine's
    // callbacks are let go.
    void shutdown();
    // From the start of shutdown() on: work that was under way then (a poll that let the close
    // through) ends without calling the terminal again.
    bool shut_down() const { return shut_down_; }

private:
    ShellServices services_;
    ShellView& view_;
    TaskRunner& runner_;
    TimerFactory& timers_;
    std::unique_ptr<SessionFlow> session_;
    std::unique_ptr<TradingControl> trading_;
    std::unique_ptr<PositionMonitor> positions_;
    std::unique_ptr<GlobalTrailingStop> trailing_;
    std::unique_ptr<RoleBasedControl> role_based_;
    std::unique_ptr<EquityProtection> equity_;
    std::unique_ptr<JournalReconciler> reconciler_;
    std::unique_ptr<UpdateCheck> updates_;
    bool shut_down_ = false;
};

}  // namespace mvx::shell
