#pragma once
// The long-lived components of the process, built once before the main window and handed to it,
// in this order: the settings store, the service client (default base address), the terminal
// executor (one per process), the signal hub, the notification manager (one per process, its
// toasts in the toast window, which is made here on the GUI thread), the trading journal (one per
// process; missing when it cannot be opened, and the program still trades), the signal engine, the
// statistics syncer and the updater. The window
// builds its controllers (shell/shell.h) on top of them; they outlive the window's controllers.

#include <memory>
#include <string>

#include "app/app_signals.h"
#include "app/config_manager.h"
#include "shell/shell.h"

namespace mvx {
namespace journal {
class DatabaseManager;
}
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

namespace mvx::app {

class AppServices {
public:
    // Without a settings store the default one (application data folder, desktop keyring) is used.
    explicit AppServices(std::unique_ptr<ConfigManager> config = nullptr);
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    ConfigManager& config() const { return *config_; }
    service::MarovintexAPIClient& api_client() const { return *api_client_; }
    terminal::MT5Executor& executor() const { return *executor_; }
    AppSignals& signals() const { return *signals_; }
    notify::NotificationManager& notifications() const { return *notifications_; }
    journal::DatabaseManager* journal() const { return journal_; }
    // Why the journal is missing; empty when it opened.
    const std::string& journal_error() const { return journal_error_; }
    engine::SignalTradingManager& trading_manager() const { return *trading_manager_; }
    // The statistics syncer (one per process, not running until a terminal connects) and the
    // updater (one per process).
    service::StatsSyncer& stats_syncer() const { return *stats_syncer_; }
    service::AutoUpdater& updater() const { return *updater_; }

    // What the shell's controllers use.
    shell::ShellServices shell_services() const;

private:
    std::unique_ptr<ConfigManager> config_;
    std::unique_ptr<service::MarovintexAPIClient> api_client_;
    terminal::MT5Executor* executor_ = nullptr;
    std::unique_ptr<AppSignals> signals_;
    notify::NotificationManager* notifications_ = nullptr;
    journal::DatabaseManager* journal_ = nullptr;
    std::string journal_error_;
    std::unique_ptr<engine::SignalTradingManager> trading_manager_;
    service::StatsSyncer* stats_syncer_ = nullptr;
    service::AutoUpdater* updater_ = nullptr;
};

}  // namespace mvx::app
