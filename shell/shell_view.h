#pragma once
// What the shell's controllers may do to the screen. The main window implements it; tests record
// it (tests/shell/shell_doubles.h). Every call comes on the GUI thread: work from another thread
// reaches the view through TaskRunner::post.
//
// Keep it narrow: a controller says what the user is to see (a log line, a state), never which
// widget shows it. A new screen state is one new method here, implemented by the window and the
// recording view.

#include <QString>

namespace mvx::shell {

class ShellView {
public:
    virtual ~ShellView() = default;

    // One entry in the terminal log view; level is "INFO", "SUCCESS", "WARNING" or "ERROR".
    virtual void add_log(const QString& message, const QString& level = "INFO") = 0;
    // The status bar's message.
    virtual void show_status(const QString& text) = 0;
    // The user label of the navigation bar: the signed-in user's name, or signed out.
    virtual void show_user(const QString& name, bool signed_in) = 0;
    // The terminal-account and broker badges; an empty text hides the badge.
    virtual void show_account_badges(const QString& login, const QString& broker) = 0;
    // The home controls' START/STOP state (false also resets controls left in a starting state).
    // Only the display changes: the controls' own start/stop signals are not emitted, the
    // controller has already done what they would ask for.
    virtual void show_trading_running(bool running) = 0;
    // A warning box with one button.
    virtual void warn(const QString& title, const QString& text) = 0;
    // A Yes/No question; true only for Yes.
    virtual bool confirm(const QString& title, const QString& text) = 0;
    // The home controls while the role-based symbol selection runs (true: progress texts, START
    // disabled) and after it (false: START back as the connection allows).
    virtual void show_role_initializing(bool initializing) = 0;
    // The role status box: the number of validated symbols and their average win rate (a fraction;
    // 0 when unknown).
    virtual void show_role_status(int validated_symbols, double avg_win_rate) = 0;
};

}  // namespace mvx::shell
