#pragma once
// Dialogs are created and run through one factory, so tests can drive a real dialog (tick its
// boxes, press its buttons) instead of a person and go on without a modal loop.

#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QDialog;
class QWidget;

namespace mvx {
class MarovintexAPIClient;
class SettingsProvider;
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

class DialogFactory {
public:
    virtual ~DialogFactory() = default;
    // Runs the dialog modally and returns its result code (QDialog::Accepted or Rejected).
    virtual int exec(QDialog& dialog);

    virtual std::unique_ptr<StartupGuideDialog> create_startup_guide(QWidget* parent);
    virtual std::unique_ptr<LoginDialog> create_login_dialog(MarovintexAPIClient& client,
                                                             SettingsProvider& settings,
                                                             shell::TimerFactory& timers, QWidget* parent);
    virtual std::unique_ptr<MT5ConnectionDialog> create_mt5_connection_dialog(
        terminal::MT5Executor& executor, SettingsProvider& settings, MarovintexAPIClient& client,
        shell::TaskRunner& runner, shell::TimerFactory& timers, QWidget* parent);
    virtual std::unique_ptr<APIKeyManagerDialog> create_api_key_manager(MarovintexAPIClient& client,
                                                                        SettingsProvider& settings,
                                                                        terminal::MT5Executor* executor,
                                                                        shell::TimerFactory& timers,
                                                                        QWidget* parent);
};

// Each dialog that is run goes to the next handler, which may work the dialog and returns the
// result code; without a handler the dialog is rejected at once. The titles are recorded.
class ScriptedDialogs : public DialogFactory {
public:
    using Handler = std::function<int(QDialog&)>;

    void push_handler(Handler handler);
    int exec(QDialog& dialog) override;
    const std::vector<QString>& shown() const { return shown_; }

private:
    std::deque<Handler> handlers_;
    std::vector<QString> shown_;
};

// The process-wide factory (the plain DialogFactory unless a test installed another one).
DialogFactory& get_dialog_factory();
void set_dialog_factory(std::shared_ptr<DialogFactory> factory);  // nullptr restores the default

class ScopedDialogFactory {
public:
    explicit ScopedDialogFactory(std::shared_ptr<DialogFactory> f) { set_dialog_factory(std::move(f)); }
    ~ScopedDialogFactory() { set_dialog_factory(nullptr); }
    ScopedDialogFactory(const ScopedDialogFactory&) = delete;
    ScopedDialogFactory& operator=(const ScopedDialogFactory&) = delete;
};

}  // namespace mvx::app
