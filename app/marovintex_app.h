#pragma once
// The main window: navigation bar, the seven pages, the terminal log view, the status bar, the
// help menu and About box, the start-up guide and the orderly shutdown. It is handed the
// long-lived components (app_services.h) and builds the shell's controllers on them (shell/shell.h);
// it is their ShellView. Each operation of the sessions, the trading control and the position
// monitor is a one-line entry point here that forwards to its controller, so the state lives there
// and the window only reflects it.
//
// Tests: the start-up guide opens 1.5 s after construction and closing a connected window asks a
// question, so install ScriptedDialogs and ScriptedPrompts (tests/support/) before creating a
// window, and give it a settings store with a MemoryCredentialStore.

#include <QByteArray>
#include <QMainWindow>
#include <QString>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/app_services.h"
#include "app/config_manager.h"
#include "app/styles.h"
#include "shell/shell.h"
#include "shell/shell_view.h"

class QButtonGroup;
class QCloseEvent;
class QLabel;
class QMenu;
class QResizeEvent;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace mvx::shell {
class SessionFlow;
class TradingControl;
class PositionMonitor;
}  // namespace mvx::shell

namespace mvx::app {

class AppSignals;
class NetworkSpeedMonitor;
class StatisticsPage;
class GlobalTPSLPage;
class NotificationsPage;
class SettingsPage;
class SignalsPage;
struct SignalsPageServices;
class SystemPage;
class TerminalWidget;
class TradingControlsWidget;
class TradePage;

// The vector logo of the navigation bar (140 x 40).
QByteArray logo_svg();
// The logo drawn from the SVG data, or a plain label with the product name when it cannot be drawn.
QWidget* make_logo_widget(const QByteArray& svg_data, QWidget* parent = nullptr);

class MarovintexApp : public QMainWindow, public shell::ShellView {
    Q_OBJECT
public:
    // Pages of the stack, in index order, with their navigation buttons.
    enum PageIndex { TRADE = 0, PNL_CHART, SYSTEM, SIGNALS, STATISTICS, SETTINGS, NOTIFICATIONS, PAGE_COUNT };
    static constexpr int STARTUP_GUIDE_DELAY_MS = 1500;
    // The pages after the home page follow its first paint, and come at the latest this long after
    // the start in any case: the P&L chart page watches the global take-profit and stop-loss, which
    // must not wait for a window that is never painted (minimised, on another desktop).
    static constexpr int PAGES_AT_LATEST_MS = 1000;

    // Without services the default ones (settings in the application data folder) are built here.
    explicit MarovintexApp(std::unique_ptr<AppServices> services = nullptr, QWidget* parent = nullptr);
    ~MarovintexApp() override;

    // Money helper of every screen: "₱" for the display currency "PHP", "$" otherwise.
    QString get_currency_symbol() const;
    QString format_money(double amount, bool with_sign = false) const;

    // Runs the start-up guide unless hide_startup_guide is set; stores the "don't show" answer.
    void show_startup_guide();
    // The "?" menu at the mouse position.
    void show_help_menu();
    QMenu* build_help_menu();
    void show_about();

    // Trading control (shell/trading_control.h).
    void start_trading();
    void stop_trading();
    void start_signal_monitor();
    void stop_signal_monitor();
    void check_and_execute_signals();
    void setup_trading_manager_callbacks();
    // Role-based mode (shell/role_based_control.h).
    void start_role_based_trading();
    // Position monitor and the close commands (shell/position_monitor.h).
    void start_position_monitor();
    void stop_position_monitor();
    void refresh_positions();
    void close_all_positions(bool skip_confirmation = false);
    void close_all_positions_auto();
    void close_single_position(long long ticket);
    void close_negative_positions();
    void close_positive_positions();
    // Session flow (shell/session_flow.h).
    void check_saved_login();
    void show_login_dialog();
    void handle_login_dialog_success(const nlohmann::ordered_json& result);
    void on_login_success(const nlohmann::ordered_json& user);
    void on_mt5_connected(const nlohmann::ordered_json& account);
    void on_api_key_switched(const std::string& token, bool auto_connect);
    void on_api_logout_requested();
    // Stops and releases everything without asking (the close handler after its question, and a
    // termination request); emits shutdown_complete once.
    void shutdown();

    // Entry points of the session flow and the updater, reached from the navigation bar.
    void open_mt5_dialog();
    void open_api_key_manager();
    void check_for_updates(bool silent);
    void auto_check_updates();

    AppServices& services() const { return *services_; }
    ConfigManager& config() const { return services_->config(); }
    AppSignals* app_signals() const { return &services_->signals(); }
    shell::Shell& shell() const { return *shell_; }
    shell::SessionFlow& session() const;
    shell::TradingControl& trading() const;
    shell::PositionMonitor& positions() const;
    bool is_logged_in() const;
    bool is_mt5_connected() const;
    TerminalWidget* terminal() const { return terminal_; }
    // The pages other than the home and System pages are built right after the window's first paint, or at
    // once when something asks for one of them before that (these accessors, a page button, a view call that
    // shows on them).
    QStackedWidget* page_stack() {
        ensure_pages();
        return page_stack_;
    }
    bool pages_built() const { return pages_built_; }
    void ensure_pages();
    QButtonGroup* nav_group() const { return nav_group_; }
    const std::vector<QPushButton*>& nav_buttons() const { return nav_buttons_; }
    QLabel* user_label() const { return user_label_; }
    QLabel* mt5_account_badge() const { return mt5_account_badge_; }
    QLabel* broker_badge() const { return broker_badge_; }
    QPushButton* mt5_button() const { return mt5_button_; }
    QPushButton* switch_api_button() const { return switch_api_button_; }
    QPushButton* help_button() const { return help_button_; }
    SystemPage* system_page() {
        ensure_pages();
        return system_page_;
    }
    TradingControlsWidget* trading_controls() const { return trading_controls_; }
    NetworkSpeedMonitor* network_monitor() {
        ensure_pages();
        return network_monitor_;
    }
    TradePage* trade_page() const { return trade_page_; }
    StatisticsPage* statistics_page() {
        ensure_pages();
        return statistics_page_;
    }
    GlobalTPSLPage* global_tpsl_page() {
        ensure_pages();
        return global_tpsl_page_;
    }
    SettingsPage* settings_page() {
        ensure_pages();
        return settings_page_;
    }
    NotificationsPage* notifications_page() {
        ensure_pages();
        return notifications_page_;
    }
    SignalsPage* signals_page() {
        ensure_pages();
        return signals_page_;
    }
    QTimer* startup_guide_timer() const { return startup_guide_timer_; }
    QTimer* update_check_timer() const { return update_check_timer_; }
    bool is_shut_down() const { return shut_down_; }

Q_SIGNALS:
    // The close handler has stopped and released everything; the event loop may end.
    void shutdown_complete();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    // shell::ShellView
    void add_log(const QString& message, const QString& level = "INFO") override;
    void show_status(const QString& text) override;
    void show_user(const QString& name, bool signed_in) override;
    void show_account_badges(const QString& login, const QString& broker) override;
    void show_trading_running(bool running) override;
    void show_role_initializing(bool initializing) override;
    void show_role_status(int validated_symbols, double avg_win_rate) override;
    void warn(const QString& title, const QString& text) override;
    bool confirm(const QString& title, const QString& text) override;
    void show_user_connecting() override;
    bool run_login_dialog() override;
    void show_mt5_button_connected() override;
    void show_update_dialog(const service::UpdateInfo& info) override;
    void update_stats(const nlohmann::ordered_json& stats) override;
    bool is_role_based_mode() const override;
    void show_mt5_connected(bool connected, const QString& account_name) override;
    void process_pending_events() override;
    void show_positions(const std::vector<nlohmann::ordered_json>& snapshots) override;
    void show_free_margin(double free_margin) override;
    void show_position_stats(int positions, double total_pnl) override;
    void show_equity_snapshot(const nlohmann::ordered_json& account) override;
    void show_statistics_account(const std::string& login) override;
    void show_mt5_lost() override;

private:
    void init_ui();
    QWidget* build_nav_bar();
    void build_home_page();
    QWidget* build_page(int index);
    SignalsPageServices signals_page_services();
    void connect_signals();
    void fit_nav_buttons();
    void refit_nav_bar();
    void set_user_text(const QString& text, const char* color);

    std::unique_ptr<AppServices> services_;
    shell::ThreadPoolTaskRunner runner_;
    shell::QtTimerFactory timers_;
    std::unique_ptr<shell::Shell> shell_;  // built after the widgets it shows through

    TerminalWidget* terminal_ = nullptr;
    SystemPage* system_page_ = nullptr;
    TradingControlsWidget* trading_controls_ = nullptr;
    NetworkSpeedMonitor* network_monitor_ = nullptr;
    TradePage* trade_page_ = nullptr;
    StatisticsPage* statistics_page_ = nullptr;
    GlobalTPSLPage* global_tpsl_page_ = nullptr;
    SettingsPage* settings_page_ = nullptr;
    NotificationsPage* notifications_page_ = nullptr;
    SignalsPage* signals_page_ = nullptr;
    QStackedWidget* page_stack_ = nullptr;
    bool pages_built_ = false;
    bool pages_scheduled_ = false;
    std::string statistics_account_;  // the connected account, for the statistics page
    QWidget* nav_bar_ = nullptr;
    int nav_full_width_ = 0;      // the bar's minimum width with the full button padding
    bool nav_floor_set_ = false;  // the window's minimum width was fitted to the bar once, at start
    int nav_padding_ = MENU_BUTTON_PADDING;
    // The full texts of the labels that are shortened ("...") when the bar is wider than the window.
    QString user_text_ = "Not logged in";
    QString broker_text_;
    QButtonGroup* nav_group_ = nullptr;
    std::vector<QPushButton*> nav_buttons_;
    QPushButton* switch_api_button_ = nullptr;
    QLabel* mt5_account_badge_ = nullptr;
    QLabel* broker_badge_ = nullptr;
    QLabel* user_label_ = nullptr;
    QPushButton* mt5_button_ = nullptr;
    QPushButton* help_button_ = nullptr;
    QTimer* startup_guide_timer_ = nullptr;
    QTimer* update_check_timer_ = nullptr;
    bool shut_down_ = false;
};

}  // namespace mvx::app
