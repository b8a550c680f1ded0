#pragma once
// What the shell's controllers may do to the screen. The main window implements it; tests record
// it (tests/shell/shell_doubles.h). Every call comes on the GUI thread: work from another thread
// reaches the view through TaskRunner::post.
//
// Keep it narrow: a controller says what the user is to see (a log line, a state), never which
// widget shows it. A new screen state is one new method here, implemented by the window and the
// recording view.

#include <QString>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mvx::service {
struct UpdateInfo;
}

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
    // The user label while the saved sign-in waits for the service ("Connecting...").
    virtual void show_user_connecting() = 0;
    // Runs the sign-in dialog modally; true when it was accepted. A successful sign-in in it
    // reaches SessionFlow::handle_login_dialog_success before this returns.
    virtual bool run_login_dialog() = 0;
    // The "MT5" button in its connected colour (the automatic connection only).
    virtual void show_mt5_button_connected() = 0;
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
    // Offers an available update in the update dialog (modal); the dialog downloads and installs.
    virtual void show_update_dialog(const service::UpdateInfo& info) = 0;
    // The home controls' running figures; each key present updates its row: "positions",
    // "today_trades", "total_pnl", "signals".
    virtual void update_stats(const nlohmann::ordered_json& stats) = 0;
    // Whether the home controls have the role-based mode chosen (read when trading starts).
    virtual bool is_role_based_mode() const = 0;
    // The home controls' terminal strip: connected to the named account (empty: no name), or not.
    virtual void show_mt5_connected(bool connected, const QString& account_name) = 0;

    // Lets the GUI handle what is pending (paints, clicks) in the middle of a long operation on the
    // GUI thread. What it runs may call back into the controllers.
    virtual void process_pending_events() = 0;
    // The open positions of the last poll (position snapshots, shell/position_monitor.h), for the
    // positions page.
    virtual void show_positions(const std::vector<nlohmann::ordered_json>& snapshots) = 0;
    // The account's free margin, for the positions page.
    virtual void show_free_margin(double free_margin) = 0;
    // The home controls' figures: the number of open positions and their summed floating profit
    // (not a number when a position's profit could not be read).
    virtual void show_position_stats(int positions, double total_pnl) = 0;
    // An equity snapshot (the executor's flat account map) for the statistics page.
    virtual void show_equity_snapshot(const nlohmann::ordered_json& account) = 0;
    // The terminal account just connected (its login as text), whose figures the statistics page
    // shows from now on.
    virtual void show_statistics_account(const std::string& /*login*/) {}
    // The terminal was given up after failed reconnects: the home controls show it disconnected
    // and the "MT5" button turns red.
    virtual void show_mt5_lost() = 0;
};

}  // namespace mvx::shell
