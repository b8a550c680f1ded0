#pragma once
// Dialogs are created and run through one factory, so tests can drive a real dialog (tick its
// boxes, press its buttons) instead of a person and go on without a modal loop.

#include <QString>
#include <memory>

class QDialog;
class QWidget;

namespace mvx {
class SettingsProvider;
namespace service {
class MarovintexAPIClient;
struct UpdateInfo;
class AutoUpdater;
}  // namespace service
namespace terminal {
class MT5Executor;
}
}  // namespace mvx

namespace mvx::shell {
class TaskRunner;
class TimerFactory;
}  // namespace mvx::shell

namespace mvx::app {

class StartupGuideDialog;
class LoginDialog;
class MT5ConnectionDialog;
class APIKeyManagerDialog;
class UpdateDialog;

class DialogFactory {
public:
    virtual ~DialogFactory() = default;
    // Runs the dialog modally and returns its result code (QDialog::Accepted or Rejected).
    virtual int exec(QDialog& dialog);

    virtual std::unique_ptr<StartupGuideDialog> create_startup_guide(QWidget* parent);
    virtual std::unique_ptr<LoginDialog> create_login_dialog(service::MarovintexAPIClient& client,
                                                             SettingsProvider& settings,
                                                             shell::TimerFactory& timers, QWidget* parent);
    virtual std::unique_ptr<MT5ConnectionDialog> create_mt5_connection_dialog(
        terminal::MT5Executor& executor, SettingsProvider& settings, service::MarovintexAPIClient& client,
        shell::TaskRunner& runner, shell::TimerFactory& timers, QWidget* parent);
    virtual std::unique_ptr<APIKeyManagerDialog> create_api_key_manager(service::MarovintexAPIClient& client,
                                                                        SettingsProvider& settings,
                                                                        terminal::MT5Executor* executor,
                                                                        shell::TimerFactory& timers,
                                                                        QWidget* parent);
    virtual std::unique_ptr<UpdateDialog> create_update_dialog(const service::UpdateInfo& info,
                                                               service::AutoUpdater& updater,
                                                               shell::TaskRunner& runner, QWidget* parent);
};

// The process-wide factory (the plain DialogFactory unless a test installed another one).
DialogFactory& get_dialog_factory();
void set_dialog_factory(std::shared_ptr<DialogFactory> factory);  // nullptr restores the default

}  // namespace mvx::app
