/*
 * Creates the application's dialogs and runs them modally, behind virtual methods that another
 * factory can override. Callers take the current factory from get_dialog_factory(), create a
 * dialog, connect its signals and then pass it to exec(). The current factory is one process-wide
 * object guarded by a mutex.
 */
#include "app/dialog_factory.h"

#include <QDialog>
#include <mutex>

#include "app/screens/api_key_manager_dialog.h"
#include "app/screens/login_dialog.h"
#include "app/screens/mt5_connection_dialog.h"
#include "app/screens/startup_guide_dialog.h"
#include "app/screens/update_dialog.h"

namespace mvx::app {

namespace {
std::mutex g_mutex;
// Null until the first request and again after set_dialog_factory(nullptr); get_dialog_factory()
// then fills it with the plain factory.
std::shared_ptr<DialogFactory> g_factory;
}  // namespace

int DialogFactory::exec(QDialog& dialog) { return dialog.exec(); }

// The caller owns the returned dialog although it also has a parent, so it must drop or release
// the pointer while the parent still lives.
std::unique_ptr<StartupGuideDialog> DialogFactory::create_startup_guide(QWidget* parent) {
    return std::make_unique<StartupGuideDialog>(parent);
}

std::unique_ptr<LoginDialog> DialogFactory::create_login_dialog(service::MarovintexAPIClient& client,
                                                                SettingsProvider& settings,
                                                                shell::TimerFactory& timers,
                                                                QWidget* parent) {
    return std::make_unique<LoginDialog>(client, settings, timers, parent);
}

std::unique_ptr<MT5ConnectionDialog> DialogFactory::create_mt5_connection_dialog(
    terminal::MT5Executor& executor, SettingsProvider& settings, service::MarovintexAPIClient& client,
    shell::TaskRunner& runner, shell::TimerFactory& timers, QWidget* parent) {
    return std::make_unique<MT5ConnectionDialog>(executor, settings, client, runner, timers, parent);
}

std::unique_ptr<APIKeyManagerDialog> DialogFactory::create_api_key_manager(
    service::MarovintexAPIClient& client, SettingsProvider& settings, terminal::MT5Executor* executor,
    shell::TimerFactory& timers, QWidget* parent) {
    return std::make_unique<APIKeyManagerDialog>(client, settings, executor, timers, parent);
}

std::unique_ptr<UpdateDialog> DialogFactory::create_update_dialog(const service::UpdateInfo& info,
                                                                  service::AutoUpdater& updater,
                                                                  shell::TaskRunner& runner,
                                                                  QWidget* parent) {
    return std::make_unique<UpdateDialog>(info, updater, runner, parent);
}

DialogFactory& get_dialog_factory() {
    std::lock_guard lock(g_mutex);
    if (!g_factory) g_factory = std::make_shared<DialogFactory>();
    // The lock ends here, so the reference holds only until another factory is installed. Fetch it
    // for each use instead of keeping it.
    return *g_factory;
}

void set_dialog_factory(std::shared_ptr<DialogFactory> factory) {
    std::lock_guard lock(g_mutex);
    // A replaced factory may be destroyed here with the lock held, so its destructor must not call
    // get_dialog_factory().
    g_factory = std::move(factory);
}

}  // namespace mvx::app
