#pragma once
// The trading control panel in the left column of the "Trade" page: the terminal and bot status
// strips, the trading-mode choice, START / STOP / CLOSE ALL, the role-based initialisation status
// and four running figures. It only shows state and asks for actions through its Qt signals; the
// window connects them to the trading control and the position monitor.
//
// Tests drive it as a user would (click the buttons, toggle the radio buttons) and read the labels
// through the accessors.

#include <QFrame>
#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace mvx {
class SettingsProvider;
}

namespace mvx::app {

class TradingControlsWidget : public QWidget {
    Q_OBJECT
public:
    explicit TradingControlsWidget(SettingsProvider& settings, QWidget* parent = nullptr);

    bool is_running() const { return is_running_; }
    bool is_connected() const { return is_connected_; }

    // The terminal strip; START and CLOSE ALL follow a connection, all three buttons a loss.
    void set_mt5_connected(bool connected, const QString& account_name = QString());
    // START pressed: running, then start_clicked.
    void on_start();
    // STOP pressed, or a start that failed: stopped, then stop_clicked.
    void on_stop();
    // The running or stopped look without emitting anything (the trading control already acted).
    void show_running(bool running);
    // Keys "positions", "today_trades", "total_pnl", "signals"; each one present updates its row.
    void update_stats(const nlohmann::ordered_json& stats);
    bool is_role_based_mode() const;
    void set_role_initializing(bool initializing);
    void update_role_status(int validated_symbols, double avg_win_rate = 0.0);
    double get_risk_percent() const;

    QPushButton* start_button() const { return start_btn_; }
    QPushButton* stop_button() const { return stop_btn_; }
    QPushButton* close_all_button() const { return close_all_btn_; }
    QRadioButton* ml_radio() const { return ml_radio_; }
    QRadioButton* role_radio() const { return role_radio_; }
    QFrame* mt5_strip() const { return mt5_strip_; }
    QLabel* mt5_label() const { return mt5_label_; }
    QFrame* bot_strip() const { return bot_strip_; }
    QLabel* bot_dot() const { return bot_dot_; }
    QLabel* bot_label() const { return bot_label_; }
    QLabel* mode_description() const { return mode_desc_; }
    QFrame* role_status_box() const { return role_box_; }
    QLabel* role_symbols_label() const { return role_symbols_; }
    QLabel* role_winrate_label() const { return role_winrate_; }
    QLabel* positions_value() const { return positions_value_; }
    QLabel* today_trades_value() const { return trades_value_; }
    QLabel* total_pnl_value() const { return pnl_value_; }
    QLabel* signals_value() const { return signals_value_; }
    QDoubleSpinBox* risk_input() const { return risk_input_; }

Q_SIGNALS:
    void start_clicked();
    void stop_clicked();
    void close_all_clicked();

private:
    void on_mode_changed();
    QLabel* add_figure(QVBoxLayout* layout, const QString& name, const QString& value);
    QString money(double amount) const;

    SettingsProvider& settings_;
    bool is_running_ = false;
    bool is_connected_ = false;
    QFrame* mt5_strip_ = nullptr;
    QLabel* mt5_dot_ = nullptr;
    QLabel* mt5_label_ = nullptr;
    QFrame* bot_strip_ = nullptr;
    QLabel* bot_dot_ = nullptr;
    QLabel* bot_label_ = nullptr;
    QDoubleSpinBox* risk_input_ = nullptr;
    QRadioButton* ml_radio_ = nullptr;
    QRadioButton* role_radio_ = nullptr;
    QLabel* mode_desc_ = nullptr;
    QFrame* role_box_ = nullptr;
    QLabel* role_symbols_ = nullptr;
    QLabel* role_winrate_ = nullptr;
    QPushButton* start_btn_ = nullptr;
    QPushButton* stop_btn_ = nullptr;
    QPushButton* close_all_btn_ = nullptr;
    QLabel* positions_value_ = nullptr;
    QLabel* trades_value_ = nullptr;
    QLabel* pnl_value_ = nullptr;
    QLabel* signals_value_ = nullptr;
};

}  // namespace mvx::app
