#pragma once
// The update checks of the window: a silent one 5 s after start (auto_check_updates) and the
// "Check for Updates" entry of the help menu (check_for_updates(false)). The updater asks the
// service on a worker (shell.runner()); an available update is announced in the log and offered
// through the view's update dialog; only a check the user asked for reports that there is none.

namespace mvx::shell {

class Shell;

class UpdateCheck {
public:
    static constexpr int AUTO_CHECK_DELAY_MS = 5000;

    explicit UpdateCheck(Shell& shell);

    void check_for_updates(bool silent);
    void auto_check_updates() { check_for_updates(true); }

private:
    Shell& shell_;
};

}  // namespace mvx::shell
