/*
 * Builds the column of trading controls and keeps its buttons in step with two flags, the terminal
 * connection and the running bot. Presses on start and stop change the display first and then go
 * out as signals; the trading itself happens outside this class. Figures flow the other way:
 * update_stats and update_role_status write received values into labels the constructor made. The
 * choice between the two modes lives in the radio buttons alone, and on_mode_changed derives the
 * texts and the role box from it.
 */
#include "app/screens/trading_controls_widget.h"

#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/setting_keys.h"
#include "app/styles.h"
#include "common/money.h"
#include "common/settings.h"

namespace mvx::app {

namespace {

const char* const SIGNAL_MODE_TEXT = "Uses AI/ML model signals from server";
const char* const ROLE_MODE_TEXT = "Uses rule-based strategy (RSI, MACD, S/R)";

// The selector names one frame by its object name, so the background does not spread to child
// widgets; the name given must equal the frame's objectName or the rule matches nothing.
QString strip_style(const QString& name, const char* background) {
    return QString("QFrame#%1 { background-color: %2; border-radius: 8px; border: none; }")
        .arg(name, background);
}

// The transparent background lets the colour of the strip behind the label show through.
QString label_style(const char* color, int px, bool bold) {
    return QString("color: %1; font-size: %2px;%3 background: transparent; border: none;")
        .arg(color)
        .arg(px)
        .arg(bold ? " font-weight: bold;" : "");
}

QString radio_style(const char* indicator) {
    return QString(
               "QRadioButton { color: %1; font-size: 12px; background: transparent; }"
               "QRadioButton::indicator { width: 12px; height: 12px; border-radius: 8px;"
               " border: 2px solid %2; background-color: %3; }"
               "QRadioButton::indicator:checked { background-color: %4; border-color: %4; }")
        .arg(COLORS.text_primary, COLORS.border, COLORS.bg_input, indicator);
}

// A figure as its row shows it: whole numbers without decimals, text as it came.
QString figure_text(const nlohmann::ordered_json& value) {
    // Integers are tested first because is_number holds for them as well. A float is rounded, 2.6
    // to "3"; null, booleans, NaN and infinity give an empty text, on which update_stats keeps the
    // old figure.
    if (value.is_number_integer()) return QString::number(value.get<long long>());
    if (value.is_number() && std::isfinite(value.get<double>()))
        return QString::number(std::llround(value.get<double>()));
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString();
}

}  // namespace

TradingControlsWidget::TradingControlsWidget(SettingsProvider& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
    setObjectName("tradingControls");
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);

    auto* heading = new QLabel("Trading Controls");
    QFont heading_font("Segoe UI", 14);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    heading->setStyleSheet(QString("color: %1; background: transparent;").arg(COLORS.text_primary));
    layout->addWidget(heading);

    // Assigns the three members through references. The frame gets no background here;
    // set_mt5_connected and show_running supply it at the end of the constructor.
    auto strip = [&](const QString& name, QFrame*& frame, QLabel*& dot, QLabel*& text) {
        frame = new QFrame;
        frame->setObjectName(name);
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(8);
        dot = new QLabel("\u25CF");
        text = new QLabel;
        row->addWidget(dot);
        row->addWidget(text, 1);
        layout->addWidget(frame);
    };
    strip("mt5Strip", mt5_strip_, mt5_dot_, mt5_label_);
    mt5_dot_->setStyleSheet(label_style(COLORS.text_primary, 12, true));
    mt5_label_->setStyleSheet(label_style(COLORS.text_primary, 12, true));
    strip("botStrip", bot_strip_, bot_dot_, bot_label_);

    auto* risk_row = new QHBoxLayout;
    auto* risk_name = new QLabel("Risk per trade:");
    risk_name->setStyleSheet(label_style(COLORS.text_secondary, 12, false));
    risk_input_ = new QDoubleSpinBox;
    risk_input_->setObjectName("riskInput");
    risk_input_->setAccessibleName("Risk per trade");
    risk_input_->setRange(0.1, 10.0);
    risk_input_->setSingleStep(0.1);
    risk_input_->setDecimals(1);
    risk_input_->setValue(1.0);
    risk_input_->setSuffix("%");
    risk_input_->setMinimumWidth(90);
    risk_input_->setStyleSheet(
        QString("QDoubleSpinBox { background-color: %1; color: %2; border: 1px solid %3;"
                " border-radius: 6px; padding: 4px 8px; font-size: 12px; }"
                "QDoubleSpinBox:focus { border-color: %4; }")
            .arg(COLORS.bg_main, COLORS.text_primary, COLORS.border, COLORS.green_500));
    // A styled box draws its step buttons without arrows, as two blank patches: the value is typed,
    // or stepped with the arrow keys and the mouse wheel.
    risk_input_->setButtonSymbols(QAbstractSpinBox::NoButtons);
    risk_input_->setToolTip("0.1% to 10.0%");
    risk_row->addWidget(risk_name);
    risk_row->addStretch();
    risk_row->addWidget(risk_input_);
    layout->addLayout(risk_row);

    auto* mode_name = new QLabel("Trading Mode:");
    mode_name->setStyleSheet(label_style(COLORS.text_secondary, 12, false));
    layout->addWidget(mode_name);
    ml_radio_ = new QRadioButton("ML Signals");
    ml_radio_->setObjectName("mlSignalsRadio");
    ml_radio_->setStyleSheet(radio_style(COLORS.green_500));
    role_radio_ = new QRadioButton("Role-Based");
    role_radio_->setObjectName("roleBasedRadio");
    role_radio_->setStyleSheet(radio_style(COLORS.blue_500));
    auto* modes = new QButtonGroup(this);
    modes->setExclusive(true);
    modes->addButton(ml_radio_);
    modes->addButton(role_radio_);
    // Checked before the toggled signal is connected, so on_mode_changed does not run here; the
    // texts and the hidden role box below are written to match this mode.
    ml_radio_->setChecked(true);
    auto* mode_row = new QHBoxLayout;
    mode_row->addWidget(ml_radio_);
    mode_row->addWidget(role_radio_);
    mode_row->addStretch();
    layout->addLayout(mode_row);

    mode_desc_ = new QLabel(SIGNAL_MODE_TEXT);
    mode_desc_->setObjectName("modeDescription");
    mode_desc_->setWordWrap(true);
    mode_desc_->setStyleSheet(label_style(COLORS.text_muted, 10, false));
    layout->addWidget(mode_desc_);

    role_box_ = new QFrame;
    role_box_->setObjectName("roleStatusBox");
    role_box_->setStyleSheet(strip_style("roleStatusBox", COLORS.bg_input));
    auto* role_lines = new QVBoxLayout(role_box_);
    role_lines->setContentsMargins(12, 8, 12, 8);
    role_symbols_ = new QLabel("Symbols: Not initialized");
    role_winrate_ = new QLabel("Avg Win Rate: --");
    role_symbols_->setStyleSheet(label_style(COLORS.text_secondary, 11, false));
    role_winrate_->setStyleSheet(label_style(COLORS.text_secondary, 11, false));
    role_lines->addWidget(role_symbols_);
    role_lines->addWidget(role_winrate_);
    role_box_->hide();
    layout->addWidget(role_box_);

    auto button = [&](const QString& text, const char* name, const QString& style) {
        auto* b = new QPushButton(text);
        b->setObjectName(name);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(style);
        b->setEnabled(false);
        layout->addWidget(b);
        return b;
    };
    start_btn_ = button("START TRADING", "startTradingButton", PRIMARY_BUTTON_STYLE);
    stop_btn_ = button("STOP TRADING", "stopTradingButton", WARNING_BUTTON_STYLE);
    close_all_btn_ = button("CLOSE ALL POSITIONS", "closeAllButton", DANGER_BUTTON_STYLE);

    auto* separator = new QFrame;
    separator->setFixedHeight(1);
    separator->setStyleSheet(QString("background-color: %1; border: none;").arg(COLORS.border));
    layout->addWidget(separator);

    // Each call adds a row and gives back its value label, the part update_stats writes to later.
    positions_value_ = add_figure(layout, "Open Positions:", "0");
    trades_value_ = add_figure(layout, "Today's Trades:", "0");
    pnl_value_ = add_figure(layout, "Total P&L:", money(0.0));
    signals_value_ = add_figure(layout, "Signals Today:", "0");
    layout->addStretch();

    // The order matters: show_running(false) turns START on, and set_mt5_connected(false) then
    // turns it off again.
    show_running(false);
    set_mt5_connected(false);  // nothing can be pressed before a terminal is connected

    connect(start_btn_, &QPushButton::clicked, this, &TradingControlsWidget::on_start);
    connect(stop_btn_, &QPushButton::clicked, this, &TradingControlsWidget::on_stop);
    connect(close_all_btn_, &QPushButton::clicked, this, &TradingControlsWidget::close_all_clicked);
    // Listening to one radio is enough: in an exclusive pair each switch toggles both, so
    // connecting the second would run the handler twice.
    connect(ml_radio_, &QRadioButton::toggled, this, &TradingControlsWidget::on_mode_changed);
}

// The row belongs to `layout`, through which the labels also get their parent. The caption doubles
// as the value's accessible name, because a bare number read aloud has no context.
QLabel* TradingControlsWidget::add_figure(QVBoxLayout* layout, const QString& name, const QString& value) {
    auto* row = new QHBoxLayout;
    auto* name_label = new QLabel(name);
    name_label->setStyleSheet(label_style(COLORS.text_secondary, 12, false));
    auto* value_label = new QLabel(value);
    value_label->setAccessibleName(name);
    value_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value_label->setStyleSheet(label_style(COLORS.text_primary, 12, true));
    row->addWidget(name_label);
    row->addStretch();
    row->addWidget(value_label);
    layout->addLayout(row);
    return value_label;
}

// The currency is read at each call, so a changed setting reaches the P&L figure with the next
// total_pnl that update_stats receives.
QString TradingControlsWidget::money(double amount) const {
    std::string currency =
        setting_string(settings_, settings::DISPLAY_CURRENCY, settings::DEFAULT_DISPLAY_CURRENCY);
    return QString::fromStdString(format_money(amount, currency));
}

// Sets all three buttons from both flags. With the bot running, a connection gives START off, STOP
// on and CLOSE ALL on; losing it leaves only STOP on. An empty account name shows "MT5:
// Connected".
void TradingControlsWidget::set_mt5_connected(bool connected, const QString& account_name) {
    is_connected_ = connected;
    mt5_strip_->setStyleSheet(strip_style("mt5Strip", connected ? COLORS.green_600 : COLORS.red_600));
    // STOP follows the bot, not the terminal: a bot that runs while its terminal is away can always
    // be stopped, and a terminal that comes back never offers a second START.
    if (connected) {
        mt5_label_->setText("MT5: " + (account_name.isEmpty() ? QString("Connected") : account_name));
        start_btn_->setEnabled(!is_running_);
        close_all_btn_->setEnabled(true);
    } else {
        mt5_label_->setText("MT5: Not Connected");
        start_btn_->setEnabled(false);
        close_all_btn_->setEnabled(false);
    }
    stop_btn_->setEnabled(is_running_);
}

// Stores the flag that set_mt5_connected and set_role_initializing consult, and redraws the bot
// strip. It emits nothing itself; on_start and on_stop add the signal.
void TradingControlsWidget::show_running(bool running) {
    is_running_ = running;
    if (running) {
        start_btn_->setEnabled(false);
        stop_btn_->setEnabled(true);
        bot_strip_->setStyleSheet(strip_style("botStrip", COLORS.green_600));
        bot_dot_->setStyleSheet(label_style(COLORS.text_primary, 12, true));
        bot_label_->setStyleSheet(label_style(COLORS.text_primary, 12, true));
        bot_label_->setText("BOT: Running");
    } else {
        start_btn_->setEnabled(true);
        stop_btn_->setEnabled(false);
        bot_strip_->setStyleSheet(strip_style("botStrip", COLORS.bg_input));
        bot_dot_->setStyleSheet(label_style(COLORS.text_muted, 12, true));
        bot_label_->setStyleSheet(label_style(COLORS.text_secondary, 12, true));
        bot_label_->setText("BOT: Stopped");
    }
}

// The display changes before the signal goes out, so a directly connected slot already finds the
// running state, and what it changes is not overwritten when it returns.
void TradingControlsWidget::on_start() {
    show_running(true);
    Q_EMIT start_clicked();
}

// As in on_start, the state is set before the slots run.
void TradingControlsWidget::on_stop() {
    show_running(false);
    Q_EMIT stop_clicked();
}

// Accepts a partial map: a missing key or an unusable value leaves its label as it was, and
// anything but an object is ignored.
void TradingControlsWidget::update_stats(const nlohmann::ordered_json& stats) {
    if (!stats.is_object()) return;
    auto set_figure = [&](const char* key, QLabel* label) {
        auto it = stats.find(key);
        if (it == stats.end()) return;
        QString text = figure_text(*it);
        if (!text.isEmpty()) label->setText(text);
    };
    set_figure("positions", positions_value_);
    set_figure("today_trades", trades_value_);
    set_figure("signals", signals_value_);
    // Unlike the counts, text is not accepted here, as the colour needs the sign and money() the
    // amount. A total of 0 shows green; NaN and infinity keep the old figure.
    auto pnl = stats.find("total_pnl");
    if (pnl != stats.end() && pnl->is_number() && std::isfinite(pnl->get<double>())) {
        double amount = pnl->get<double>();
        pnl_value_->setText(money(amount));
        pnl_value_->setStyleSheet(label_style(amount >= 0 ? COLORS.green_500 : COLORS.red_500, 12, true));
    }
}

bool TradingControlsWidget::is_role_based_mode() const { return role_radio_->isChecked(); }

// Runs once per switch, whichever radio was pressed, and reads the mode afresh instead of taking
// the signal's argument. It does not change which buttons are enabled.
void TradingControlsWidget::on_mode_changed() {
    bool role = is_role_based_mode();
    mode_desc_->setText(role ? ROLE_MODE_TEXT : SIGNAL_MODE_TEXT);
    role_box_->setVisible(role);
    // "&&" shows one "&" (a single one would mark a shortcut key).
    start_btn_->setText(role ? "INITIALIZE && START" : "START TRADING");
    // The accessible name is plain text without shortcut marks, so it has a single "&".
    start_btn_->setAccessibleName(role ? "INITIALIZE & START" : "START TRADING");
}

// Brackets a symbol selection: true as it begins, false when it ends, whether or not it succeeded.
// STOP is not touched, so a running bot can be stopped meanwhile.
void TradingControlsWidget::set_role_initializing(bool initializing) {
    if (initializing) {
        role_symbols_->setText("Initializing... Please wait");
        role_winrate_->setText("Running backtests...");
        start_btn_->setEnabled(false);
    } else {
        // Nothing validated yet: a completed selection shows its figures right after this, a failed
        // one leaves the box as before it began, not saying that back-tests still run.
        role_symbols_->setText("Symbols: Not initialized");
        role_winrate_->setText("Avg Win Rate: --");
        // A bot that is still running (the selection ran after START) is not offered a second START.
        start_btn_->setEnabled(is_connected_ && !is_running_);
    }
}

// Must come after set_role_initializing(false), which resets both lines and would wipe the
// figures. The rate is a fraction: 0.625 shows "62.5%" in green, 0.48 shows "48.0%" in yellow, and
// 0.5 is already green.
void TradingControlsWidget::update_role_status(int validated_symbols, double avg_win_rate) {
    role_symbols_->setText(QString("Validated Symbols: %1").arg(validated_symbols));
    if (avg_win_rate > 0) {
        role_winrate_->setText("Avg Win Rate: " + QString::number(avg_win_rate * 100.0, 'f', 1) + "%");
        role_winrate_->setStyleSheet(
            label_style(avg_win_rate >= 0.5 ? COLORS.green_500 : COLORS.yellow_500, 11, false));
    } else {
        // Reached for 0, negative values and NaN, none of which pass the test above.
        role_winrate_->setText("Avg Win Rate: --");
        role_winrate_->setStyleSheet(label_style(COLORS.text_secondary, 11, false));
    }
}

// In percent, not as a fraction: 1.5 means 1.5%. The box's limits keep it between 0.1 and 10.0.
double TradingControlsWidget::get_risk_percent() const { return risk_input_->value(); }

}  // namespace mvx::app
