#pragma once
// The main window: navigation bar, the seven pages, the terminal log view, the status bar, the
// help menu and About box, the start-up guide and the orderly shutdown. It owns every long-lived
// component of the process.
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

#include "app/config_manager.h"
#include "app/styles.h"

class QButtonGroup;
class QCloseEvent;
class QLabel;
class QMenu;
class QResizeEvent;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace mvx {

class AppSignals;
class SystemPage;
class TerminalWidget;
namespace terminal {
class MT5Executor;
}
namespace engine {
class SignalTradingManager;
}
namespace journal {
class DatabaseManager;
}
namespace service {
class MarovintexAPIClient;
}

// The vector logo of the navigation bar (140 x 40).
QByteArray logo_svg();
// The logo drawn from the SVG data, or a plain label with the product name when it cannot be drawn.
QWidget* make_logo_widget(const QByteArray& svg_data, QWidget* parent = nullptr);

class MarovintexApp : public QMainWindow {
    Q_OBJECT
public:
    // Pages of the stack, in index order, with their navigation buttons.
    enum PageIndex { TRADE = 0, PNL_CHART, SYSTEM, SIGNALS, STATISTICS, SETTINGS, NOTIFICATIONS, PAGE_COUNT };
    static constexpr int STARTUP_GUIDE_DELAY_MS = 1500;
    static constexpr int UPDATE_CHECK_DELAY_MS = 5000;

    // Without a settings store the default one (application data folder, desktop keyring) is used.
    explicit MarovintexApp(std::unique_ptr<ConfigManager> config = nullptr, QWidget* parent = nullptr);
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

    void stop_signal_monitor();
    void stop_position_monitor();
    // Stops and releases everything without asking (the close handler after its question, and a
    // termination request); emits shutdown_complete once.
    void shutdown();

    // Entry points of the session flow and the updater, reached from the navigation bar.
    void open_mt5_dialog();
    void open_api_key_manager();
    void check_for_updates(bool silent);

    ConfigManager& config() const { return *config_; }
    service::MarovintexAPIClient& api_client() const { return *api_client_; }
    terminal::MT5Executor& executor() const { return *executor_; }
    engine::SignalTradingManager& trading_manager() const { return *trading_manager_; }
    journal::DatabaseManager* database() const { return db_; }
    AppSignals* app_signals() const { return signals_; }
    TerminalWidget* terminal() const { return terminal_; }
    QStackedWidget* page_stack() const { return page_stack_; }
    QButtonGroup* nav_group() const { return nav_group_; }
    const std::vector<QPushButton*>& nav_buttons() const { return nav_buttons_; }
    QLabel* user_label() const { return user_label_; }
    QLabel* mt5_account_badge() const { return mt5_account_badge_; }
    QLabel* broker_badge() const { return broker_badge_; }
    QPushButton* mt5_button() const { return mt5_button_; }
    QPushButton* switch_api_button() const { return switch_api_button_; }
    QPushButton* help_button() const { return help_button_; }
    SystemPage* system_page() const { return system_page_; }
    QTimer* startup_guide_timer() const { return startup_guide_timer_; }
    QTimer* update_check_timer() const { return update_check_timer_; }
    bool is_shut_down() const { return shut_down_; }

    // Session and trading state, changed by the session flow, the trading control and the
    // position monitor.
    bool is_logged_in = false;
    bool is_mt5_connected = false;
    bool auto_trade_enabled = false;
    QTimer* signal_check_timer = nullptr;  // the signal monitor, null while stopped
    QTimer* position_timer = nullptr;      // the position monitor, created on the first connection
    std::map<long long, nlohmann::ordered_json> previous_positions;  // ticket -> last snapshot
    bool role_based_initialized = false;

Q_SIGNALS:
    // The close handler has stopped and released everything; the event loop may end.
    void shutdown_complete();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void init_ui();
    QWidget* build_nav_bar();
    void build_pages();
    void connect_signals();
    // Engine lines reach the log view on the GUI thread.
    void setup_trading_manager_callbacks();
    void fit_nav_buttons();

    std::unique_ptr<ConfigManager> config_;
    std::unique_ptr<service::MarovintexAPIClient> api_client_;  // (2, default base address)
    terminal::MT5Executor* executor_ = nullptr;                 // (3, one per process)
    AppSignals* signals_ = nullptr;                             // (4)
    // WIRING(notify): NotificationManager* notification_manager_;          (5, get_notification_manager())
    journal::DatabaseManager* db_ = nullptr;  // (6, one per process; null when the journal cannot be opened)
    std::unique_ptr<engine::SignalTradingManager> trading_manager_;  // (7)
    // WIRING(strategy): std::unique_ptr<RoleBasedTradingManager> role_based_manager_;  (8, on first use)
    // WIRING(service): StatsSyncer* stats_syncer_;                          (9, init_stats_syncer(...))

    TerminalWidget* terminal_ = nullptr;
    // WIRING(screens): TradingControlsWidget* trading_controls_;  (home controls, built before the pages)
    SystemPage* system_page_ = nullptr;
    QStackedWidget* page_stack_ = nullptr;
    QWidget* nav_bar_ = nullptr;
    int nav_full_width_ = 0;  // the bar's minimum width with the full button padding
    int nav_padding_ = MENU_BUTTON_PADDING;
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

}  // namespace mvx
