#pragma once
// The "Statistics" page: the account tiles, the 30-day performance tiles, the profit table by
// day / week / month with its full history view, the equity curve and the daily profit bars, all
// read from the trading journal. It also records one equity snapshot for every live account update
// the position monitor passes it (update_from_mt5).
//
// The journal is reached through a JournalSource on every load, so a journal that could not be
// opened at start-up, or that is locked or unreadable for a while, is picked up again once it
// works. While it fails the page shows an error naming the database file and clears every figure it
// read from the journal, so nothing old is shown as current.
//
// Tests build the page on a journal in a temporary folder and drive it through the operations below
// and the widgets' object names; the full history view runs through the dialog factory.

#include <QDialog>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "journal/database_manager.h"

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QTableWidget;

namespace mvx {
class SettingsProvider;
}

namespace mvx::app {

using journal::AccountId;
using journal::ChartData;
using journal::DatabaseError;
using journal::DatabaseManager;
using journal::JournalRow;
using journal::JournalRows;

class EquityChartWidget;
class PnLBarChart;

// Hands out the journal, or throws (DatabaseError or another std::exception) when it cannot be
// opened; `path` names the database file in the page's error message.
struct JournalSource {
    std::function<DatabaseManager&()> open;
    std::filesystem::path path;
};

// One summary row of the journal as the tables show it. Null or missing numbers count as 0.
struct PeriodRow {
    QString period;
    QString symbols;
    long long trades = 0;
    long long wins = 0;
    double profit = 0;
    double win_rate() const { return trades > 0 ? static_cast<double>(wins) / trades * 100.0 : 0.0; }
};
// The summaries of "daily" (`days`), "weekly" (`weeks`) or any other period (`months`), newest
// first, as the journal returns them.
std::vector<PeriodRow> load_period_rows(DatabaseManager& db, const QString& period, int days, int weeks,
                                        int months);

class StatisticsPage : public QWidget {
    Q_OBJECT
public:
    StatisticsPage(JournalSource journal, const SettingsProvider& settings, QWidget* parent = nullptr);

    // The terminal connected with this login: its figures from now on, reloaded at once.
    void set_account(const std::string& login);
    // Live account values of the terminal (balance, equity, margin, margin_free, profit, login);
    // an absent map does nothing. Records a snapshot, updates the account tiles, and reloads the
    // equity curve on every tenth call.
    void update_from_mt5(const std::optional<nlohmann::ordered_json>& account_info);
    // The account id of a terminal account map: its `login` as text, empty when it has none.
    static std::string account_id_of(const nlohmann::ordered_json& account_info);
    void refresh_data();
    void refresh_pnl_table();
    void on_period_changed(const QString& text);
    void show_full_history_modal();

    // A stat tile: name over value, the value in `color`.
    static QFrame* create_stat_widget(const QString& name, const QString& value, const char* color,
                                      QLabel** value_label = nullptr);
    // Replaces a tile's value text, and its colour when one is given.
    void update_stat_value(const QString& name, const QString& value, const char* color = nullptr);

    const QString& current_period() const { return current_period_; }
    const AccountId& current_account_id() const { return current_account_id_; }
    int chart_update_counter() const { return chart_update_counter_; }
    bool journal_failed() const { return journal_failed_; }

    QLabel* stat_value(const QString& name) const;
    QLabel* error_label() const { return error_label_; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QPushButton* view_all_button() const { return view_all_button_; }
    QComboBox* period_combo() const { return period_combo_; }
    QTableWidget* pnl_table() const { return pnl_table_; }
    EquityChartWidget* equity_chart() const { return equity_chart_; }
    PnLBarChart* bar_chart() const { return bar_chart_; }

    static constexpr int EQUITY_RELOAD_EVERY = 10;

private:
    void build_ui();
    QString money(double amount, bool with_sign = false) const;
    void show_account_values(double balance, double equity, double profit, double free_margin);
    void reload_equity_curve(DatabaseManager& db);
    void show_table_rows(const std::vector<PeriodRow>& rows);
    // Runs one load against the journal; a failure enters the error state and gives false.
    bool with_journal(const std::function<void(DatabaseManager&)>& load);
    void enter_error_state(const std::string& reason);
    void leave_error_state();
    void clear_figures();

    JournalSource journal_;
    const SettingsProvider& settings_;
    QString current_period_ = "daily";
    AccountId current_account_id_;
    int chart_update_counter_ = 0;
    bool journal_failed_ = false;
    bool account_tiles_cleared_ = false;  // blanked by a journal failure, not yet shown again

    std::map<QString, QLabel*> stat_values_;
    QLabel* error_label_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPushButton* view_all_button_ = nullptr;
    QComboBox* period_combo_ = nullptr;
    QTableWidget* pnl_table_ = nullptr;
    EquityChartWidget* equity_chart_ = nullptr;
    PnLBarChart* bar_chart_ = nullptr;
};

// The full history view: every summary of the last 365 days, 52 weeks or 24 months with their
// totals. Its period list reloads the view only.
class PnLHistoryDialog : public QDialog {
    Q_OBJECT
public:
    PnLHistoryDialog(JournalSource journal, std::function<QString(double, bool)> money, const QString& period,
                     QWidget* parent = nullptr);

    void load_period(const QString& period);

    QComboBox* period_combo() const { return period_combo_; }
    QTableWidget* table() const { return table_; }
    QLabel* total_trades_label() const { return total_trades_; }
    QLabel* total_pnl_label() const { return total_pnl_; }
    QLabel* error_label() const { return error_label_; }
    QPushButton* close_button() const { return close_button_; }

private:
    JournalSource journal_;
    std::function<QString(double, bool)> money_;
    QComboBox* period_combo_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* total_trades_ = nullptr;
    QLabel* total_pnl_ = nullptr;
    QLabel* error_label_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

}  // namespace mvx::app
