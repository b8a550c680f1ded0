#pragma once
// The "P&L Chart" page: one take-profit and one stop-loss level on the account's total floating
// profit, typed into two inputs or dragged on a live chart. Once a second the page sums the floating
// profit of the open positions, shows it, records it on the chart and runs the trigger rule
// (global_tpsl_rule.h), which closes every position through the page's close command. The levels
// live in memory only.
//
// Tests: give the page an executor over a simulated or scripted terminal and a close command that
// records its calls, install a ScriptedPrompts and a ManualClock, and call update_pnl() instead of
// waiting for the timer. The chart's arithmetic is in pnl_chart_model.h.

#include <QPointF>
#include <QString>
#include <QWidget>
#include <vector>

#include "app/screens/global_tpsl_rule.h"
#include "app/screens/pnl_chart_model.h"

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPainter;
class QPushButton;
class QTimer;

namespace mvx::terminal {
class MT5Executor;
}

namespace mvx::app {

class GlobalTPSLPage;

// The chart: the recorded profit with its fill, the zero line, the level lines with their handles,
// the session HIGH and LOW, the current-value marker and the axes. The level lines can be dragged.
class GlobalTPSLSlider : public QWidget {
    Q_OBJECT
public:
    explicit GlobalTPSLSlider(const GlobalTPSLPage& page, QWidget* parent = nullptr);

    // Records the floating profit (at most one point per 2 s); false when it was not recorded.
    bool add_pnl_point(double value);
    const PnlHistory& history() const { return history_; }
    ChartRange get_chart_range() const;
    ChartMapping mapping() const;
    ChartLine dragging() const { return dragging_; }
    ChartLine hover() const { return hover_; }

    // Paints the whole chart at the widget's size (also used by benchmarks on an image).
    void paint_chart(QPainter& painter) const;

Q_SIGNALS:
    void tp_dragged(double value);
    void sl_dragged(double value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void paint_level(QPainter& painter, const ChartMapping& m, double level, const char* colour, bool active,
                     const QString& label) const;
    void paint_history(QPainter& painter, const ChartMapping& m) const;
    void paint_time_axis(QPainter& painter, const ChartMapping& m) const;

    const GlobalTPSLPage& page_;
    PnlHistory history_;
    ChartLine dragging_ = ChartLine::None;
    ChartLine hover_ = ChartLine::None;
    mutable std::vector<QPointF> points_;  // reused by every paint
};

class GlobalTPSLPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int TICK_INTERVAL_MS = 1000;

    // `executor` may be null (the tick then does nothing). `close_all` closes every position without
    // asking; it serves the trigger rule and, after its question, the "CLOSE ALL POSITIONS" button.
    GlobalTPSLPage(terminal::MT5Executor* executor, CloseAllCommand close_all, QWidget* parent = nullptr);

    double global_tp() const { return levels_.global_tp; }
    double global_sl() const { return levels_.global_sl; }
    bool tp_enabled() const { return levels_.tp_enabled; }
    bool sl_enabled() const { return levels_.sl_enabled; }
    const TpSlLevels& levels() const { return levels_; }
    double current_pnl() const { return current_pnl_; }
    // False after a read of the positions failed, until one succeeds again.
    bool profit_readable() const { return profit_readable_; }
    const GlobalTPSLRule& rule() const { return rule_; }

    void on_tp_toggle(int state);
    void on_sl_toggle(int state);
    void on_tp_changed(double value);
    void on_sl_changed(double value);
    void on_tp_line_dragged(double value);
    void on_sl_line_dragged(double value);
    // The one-second tick: reads the profit, shows it, records it and runs the trigger rule.
    void update_pnl();
    void check_global_tpsl();
    // Asks, and on Yes closes every position.
    void manual_close_all();
    // Both levels to 0, both switches off; the chart's history stays.
    void reset_defaults();

    GlobalTPSLSlider* chart() const { return chart_; }
    QCheckBox* tp_checkbox() const { return tp_checkbox_; }
    QCheckBox* sl_checkbox() const { return sl_checkbox_; }
    QDoubleSpinBox* tp_input() const { return tp_input_; }
    QDoubleSpinBox* sl_input() const { return sl_input_; }
    QLabel* pnl_label() const { return pnl_label_; }
    QPushButton* reset_button() const { return reset_button_; }
    QPushButton* close_all_button() const { return close_all_button_; }
    QTimer* timer() const { return timer_; }

private:
    void init_ui();
    // The notice after the rule closed everything.
    void trigger_close_all(GlobalTPSLRule::Level level, double pnl, const CloseAllOutcome& outcome);
    void show_pnl();

    terminal::MT5Executor* executor_;
    CloseAllCommand close_all_;
    GlobalTPSLRule rule_;
    TpSlLevels levels_;
    double current_pnl_ = 0.0;
    bool profit_readable_ = true;

    GlobalTPSLSlider* chart_ = nullptr;
    QCheckBox* tp_checkbox_ = nullptr;
    QCheckBox* sl_checkbox_ = nullptr;
    QDoubleSpinBox* tp_input_ = nullptr;
    QDoubleSpinBox* sl_input_ = nullptr;
    QLabel* pnl_label_ = nullptr;
    QPushButton* reset_button_ = nullptr;
    QPushButton* close_all_button_ = nullptr;
    QTimer* timer_ = nullptr;
};

// The close command over the executor: closes every open position, losing ones first. Succeeds only
// when the positions could be read and every close succeeded.
CloseAllCommand executor_close_all(terminal::MT5Executor& executor);

}  // namespace mvx::app
