/*
 * Builds the settings page as a column of cards and turns each user change into an immediate
 * write, with no separate save step. Display, trailing-stop and filter choices, and the monitor
 * switch, go to the shared settings store; a trailing-stop change is then copied to a JSON file
 * outside the program folder. Drawdown limits take another path: they are written through the
 * equity guard and read back from it, so that guard, not the page, holds their true value. The
 * card builders load stored values before connecting signals, because a value set after connecting
 * would count as a user change and be written back. Login state and guard state are refreshed by
 * their own methods once the cards exist.
 */
#include "app/screens/settings_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/app_constants.h"
#include "app/config_manager.h"
#include "app/prompts.h"
#include "app/screens/page_parts.h"
#include "app/setting_keys.h"
#include "app/styles.h"
#include "common/files.h"
#include "common/logging.h"
#include "common/money.h"
#include "common/paths.h"
#include "common/settings.h"
#include "engine/quellmark_loader.h"
#include "journal/equity_guard_manager.h"
#include "journal/equity_monitor.h"
#include "service/api_client.h"
#include "shell/global_trailing_stop.h"

namespace mvx::app {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Looked up at each call instead of being held in a namespace-level object, so nothing here
// depends on initialization order at program start.
Logger& log() { return get_logger("marovintex_app"); }

// The service's web site as the guide names it.
QString site_name() {
    // The pattern is anchored to the start, so just a leading scheme is cut; a path or a trailing
    // slash in the constant would stay in the text.
    QString site = APP_WEBSITE;
    site.remove(QRegularExpression("^https?://"));
    return site;
}

// Ties a stored setting to the switch that edits it. The struct holds bare pointers, so the texts
// must outlive the page; string literals do.
struct FilterRow {
    const char* key;
    const char* label;
    const char* description;
};
// A row's position is also its index in filter_boxes_ and the number in the object name (filter_0
// to filter_3), so reordering the rows renames the switches. The count 4 is repeated in the loop
// of build_filter_card and must change with it.
const FilterRow FILTER_ROWS[4] = {
    {settings::QUELLMARK_TREND, "Trend Filter", "Only trade with EMA50/EMA100 trend direction"},
    {settings::QUELLMARK_VOLATILITY, "Volatility Filter", "Skip high volatility (ATR > 1.5x average)"},
    {settings::QUELLMARK_ADX, "ADX Filter", "Skip ranging markets (ADX < 20)"},
    {settings::QUELLMARK_HOUR, "Hour Filter", "Skip worst trading hours (12:00, 13:00, 15:00)"},
};

QString value_style(const char* color) {
    return QString("color: %1; font-weight: bold; background: transparent;").arg(color);
}

// Makes a box without a parent; the layout it is added to gives it one. The range also limits
// values set by code: with a range of 1 to 1000, setValue(0.2) shows 1.00. Two decimals are kept,
// so finer values are rounded.
QDoubleSpinBox* make_amount_box(double min, double max, double step) {
    auto* box = new QDoubleSpinBox;
    box->setRange(min, max);
    box->setSingleStep(step);
    box->setDecimals(2);
    box->setMinimumWidth(120);
    // The value is taken when the user finishes (Enter, leaving the box, an arrow step), never
    // keystroke by keystroke: typing "25" must not store a trigger of 2 that a poll could act on.
    box->setKeyboardTracking(false);
    box->setStyleSheet(QString("QDoubleSpinBox { background-color: %1; color: %2; border: 1px solid %3;"
                               " border-radius: 6px; padding: 6px 8px; }"
                               "QDoubleSpinBox:disabled { color: %4; }"
                               "QDoubleSpinBox::up-button, QDoubleSpinBox::down-button { width: 18px; }")
                           .arg(COLORS.bg_input, COLORS.text_primary, COLORS.border, COLORS.text_muted));
    // The step arrows are drawn by the platform style in the palette's button colours.
    QPalette palette = box->palette();
    palette.setColor(QPalette::Button, QColor(COLORS.bg_input));
    palette.setColor(QPalette::ButtonText, QColor(COLORS.text_secondary));
    box->setPalette(palette);
    return box;
}

// Shifts a widget right by wrapping it in a holder whose layout has a left margin. The layout
// makes the holder the widget's parent, so callers add and keep just the holder.
QWidget* indented(QWidget* widget, int px = 20) {
    auto* holder = new QWidget;
    holder->setStyleSheet("background: transparent;");
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(px, 0, 0, 0);
    row->addWidget(widget);
    return holder;
}

}  // namespace

// Gives the path of the trailing-stop file in the "config" folder next to the program folder, not
// inside it: a program in /opt/app yields /opt/config/global_trailing_stop.json.
fs::path trailing_stop_sidecar_path() {
    std::error_code ec;
    fs::path dir = fs::absolute(program_dir(), ec);
    // When absolute() fails it returns an empty path, so the folder is used as given; the
    // remaining steps work on a relative path too.
    if (ec) dir = program_dir();
    // Resolves "." and ".." by text alone, without touching the disk. It can leave a trailing
    // separator: /opt/app/bin/.. becomes /opt/app/.
    dir = dir.lexically_normal();
    // A path such as /opt/app/ has an empty file name, and its parent_path() is /opt/app. Without
    // this step the parent taken below would be the program folder itself, and the file would land
    // in /opt/app/config.
    if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
    return dir.parent_path() / "config" / "global_trailing_stop.json";
}

// Writes all four trailing values together, read afresh from the settings, so a caller must store
// its change before calling. Returns false when the folder or the file could not be written, after
// reporting the reason to the console and the log.
bool write_trailing_stop_sidecar(const SettingsProvider& settings, const fs::path& file) {
    const shell::TrailingSettings s = shell::TrailingSettings::read(settings);
    json content = json::object();
    content["GLOBAL_TRAILING_ENABLED"] = s.enabled;
    content["GLOBAL_TRAILING_TRIGGER_USD"] = s.trigger;
    content["GLOBAL_TRAILING_DISTANCE_USD"] = s.distance;
    content["GLOBAL_TRAILING_MIN_LOCK_USD"] = s.min_lock;
    std::string error;
    std::error_code ec;
    // A bare file name has no parent folder to create. For a folder that already exists,
    // create_directories reports no error, so repeated calls pass through here unharmed.
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    // If the folder could not be made, the write is not attempted, and the message names the
    // folder, not the file.
    if (ec) {
        error = file.parent_path().string() + ": " + ec.message();
    } else if (WriteResult written = write_json_file(file, content); !written) {
        error = written.error;
    }
    // An empty error text is the sign of success, so any new failing branch above has to fill it.
    if (error.empty()) return true;
    std::cout << "Error syncing GTS config: " << error << std::endl;
    log().warning("Error syncing GTS config: " + error);
    return false;
}

// The order matters: filter_available_ is read while the filter card is built, and the two calls
// at the end use labels, buttons and boxes that the account and guard builders create.
SettingsPage::SettingsPage(SettingsPageServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    setObjectName("settingsPage");
    // Read once, here. The page keeps this answer for its whole life, and a null module counts as
    // unavailable.
    filter_available_ = services_.filter_module && services_.filter_module->available();
    QVBoxLayout* column = make_scroll_column(this, "Settings");
    column->addWidget(build_account_card());
    column->addWidget(build_display_card());
    column->addWidget(build_equity_guard_card());
    column->addWidget(build_trailing_card());
    column->addWidget(build_filter_card());
    column->addStretch();
    update_login_state();
    refresh_equity_guard_status();
}

// Creates the widgets of both states, the user row with its Disconnect button and the sign-in
// guide. Names and the status text are left empty; update_login_state() fills them and decides
// which half is visible.
QFrame* SettingsPage::build_account_card() {
    QVBoxLayout* layout = nullptr;
    QFrame* card = make_card("Account", &layout, 15);

    user_row_ = new QWidget;
    user_row_->setStyleSheet("background: transparent;");
    auto* user = new QHBoxLayout(user_row_);
    user->setContentsMargins(0, 0, 0, 0);
    user_name_ = new QLabel;
    user_name_->setObjectName("userName");
    user_name_->setStyleSheet(
        QString("color: %1; font-family: 'Segoe UI'; font-size: 14pt; font-weight: bold;"
                " background: transparent;")
            .arg(COLORS.text_primary));
    user_email_ = make_text("", COLORS.text_secondary, 13, false);
    user_email_->setObjectName("userEmail");
    user->addWidget(user_name_);
    user->addWidget(user_email_);
    user->addStretch();
    layout->addWidget(user_row_);

    login_status_ = make_text("", COLORS.text_secondary, 12);
    login_status_->setObjectName("loginStatus");
    layout->addWidget(login_status_);

    guide_box_ = new QFrame;
    guide_box_->setObjectName("signInGuide");
    guide_box_->setStyleSheet(
        QString("QFrame#signInGuide { background-color: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(COLORS.bg_input, COLORS.blue_500));
    auto* guide = new QVBoxLayout(guide_box_);
    guide->setContentsMargins(20, 15, 20, 15);
    guide->setSpacing(12);
    const QString site = site_name();
    guide->addWidget(make_text("\U0001F44B Welcome to Marovintex!", COLORS.text_primary, 16, true, true));
    guide->addWidget(
        make_text(QString("To start trading, follow these steps:\n\n"
                          "1\uFE0F\u20E3 Click the '\U0001F511 Switch API' button in the top menu\n"
                          "     Enter your API key from %1\n\n"
                          "2\uFE0F\u20E3 Click the 'MT5' button to connect your trading account\n\n"
                          "3\uFE0F\u20E3 Enable 'Algo Trading' in your MT5 terminal\n"
                          "     The button must be GREEN for auto-trading")
                      .arg(site),
                  COLORS.text_secondary, 12));
    guide->addWidget(make_text(QString("Don't have an API key? Visit %1 to create your account.").arg(site),
                               COLORS.blue_400, 11));
    layout->addWidget(guide_box_);

    disconnect_ = add_button_row(layout, "Disconnect", "disconnectButton", DANGER_BUTTON_STYLE);
    connect(disconnect_, &QPushButton::clicked, this, &SettingsPage::disconnect);
    return card;
}

// Index 0 of the combo stands for USD and index 1 for PHP, both when the stored code is read and
// when it is written. A new currency has to be added in both places as well as in the list.
QFrame* SettingsPage::build_display_card() {
    QVBoxLayout* layout = nullptr;
    QFrame* card = make_card("Display Settings", &layout);
    currency_ = new QComboBox;
    currency_->setObjectName("currencyCombo");
    currency_->setAccessibleName("Currency");
    currency_->addItems({"USD ($)", "PHP (\u20B1)"});
    currency_->setMinimumWidth(140);
    currency_->setStyleSheet(
        QString("QComboBox { background-color: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                " padding: 6px 10px; }"
                "QComboBox QAbstractItemView { background-color: %4; color: %2; selection-background-color: "
                "%5; }")
            .arg(COLORS.bg_input, COLORS.text_primary, COLORS.border, COLORS.bg_card, COLORS.green_600));
    const std::string currency =
        setting_string(services_.settings, settings::DISPLAY_CURRENCY, settings::DEFAULT_DISPLAY_CURRENCY);
    // Any stored text other than "PHP" shows as USD. Because the signal is connected afterwards,
    // showing the fallback does not overwrite what is stored.
    currency_->setCurrentIndex(currency == "PHP" ? 1 : 0);
    connect(currency_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
        services_.settings.set(settings::DISPLAY_CURRENCY, index == 1 ? "PHP" : "USD");
    });
    add_row(layout, "Currency:", currency_);
    layout->addWidget(make_hint("Sets the currency symbol for profit/loss display (\u20B1 or $)"));
    return card;
}

// Builds the guard's widgets without their readings. The status, the drawdown and the values of
// both limit boxes come from refresh_equity_guard_status(), which the constructor calls after all
// cards are built.
QFrame* SettingsPage::build_equity_guard_card() {
    QVBoxLayout* layout = nullptr;
    QFrame* card = make_card("Equity Guard", &layout);
    guard_status_ = new QLabel;
    guard_status_->setObjectName("guardStatus");
    add_row(layout, "Status:", guard_status_);

    guard_reason_ = make_text("", COLORS.red_500, 12);
    guard_reason_->setObjectName("guardReason");
    guard_reason_->hide();
    layout->addWidget(guard_reason_);

    guard_drawdown_ = new QLabel;
    guard_drawdown_->setObjectName("guardDrawdown");
    add_row(layout, "Drawdown:", guard_drawdown_);

    guard_monitor_ = make_switch();
    guard_monitor_->setObjectName("equityMonitorEnabled");
    guard_monitor_->setAccessibleName("Enable Equity Monitor");
    // Unlike the limits below, this switch is an ordinary setting and is written to the settings
    // store, not to the guard.
    guard_monitor_->setChecked(setting_bool(services_.settings, settings::EQUITY_MONITOR_ENABLED,
                                            settings::DEFAULT_EQUITY_MONITOR_ENABLED));
    connect(guard_monitor_, &QCheckBox::toggled, this,
            [this](bool on) { services_.settings.set(settings::EQUITY_MONITOR_ENABLED, on); });
    add_row(layout, "Enable Equity Monitor:", guard_monitor_);
    layout->addWidget(indented(make_hint("Locks trading when a drawdown reaches its limit", 10)));

    // The limits are the state file's; the boxes show what the last refresh read.
    struct LimitRow {
        // Points at the member that receives the new box, so one loop can create both boxes and
        // still fill two separate fields.
        QDoubleSpinBox** box;
        const char* label;
        const char* name;
    };
    for (const LimitRow& r : {LimitRow{&guard_max_daily_, "Max Daily Drawdown (%):", "Max Daily Drawdown"},
                              LimitRow{&guard_max_total_, "Max Total Drawdown (%):", "Max Total Drawdown"}}) {
        QDoubleSpinBox* box = make_amount_box(0.5, 100.0, 0.5);
        box->setAccessibleName(r.name);
        *r.box = box;
        add_row(layout, r.label, box);
        // The new value in the signal is ignored: store_guard_limits() reads both boxes, since the
        // two limits are written in one call.
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                [this] { store_guard_limits(); });
    }

    guard_reset_ =
        add_button_row(layout, "Reset Equity Guard", "resetEquityGuardButton", WARNING_BUTTON_STYLE);
    connect(guard_reset_, &QPushButton::clicked, this, &SettingsPage::reset_equity_guard);
    layout->addWidget(make_hint("Resets drawdown tracking and unlocks trading if locked"));
    return card;
}

// Lays out the switch, three amounts and a status line in one grid. The stored settings are read
// once at the start and serve all the initial values, so the card starts from a single consistent
// reading.
QFrame* SettingsPage::build_trailing_card() {
    QVBoxLayout* layout = nullptr;
    QFrame* card = make_card("Global Trailing Stop", &layout);
    layout->addWidget(make_text(
        "Automatically locks in profits when total profit reaches trigger. Closes all positions if profit "
        "drops from peak.",
        COLORS.text_secondary, 12));

    const shell::TrailingSettings stored = shell::TrailingSettings::read(services_.settings);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(15);
    grid->setVerticalSpacing(6);
    // The next free grid row. The switch takes row 0; each amount takes two, one for its box and
    // one for its hint, so the amounts fill rows 1 to 6 and the status goes in row 7. The
    // increment sits in the last use of each row.
    int line = 0;
    gts_enabled_ = make_switch();
    gts_enabled_->setObjectName("trailingEnabled");
    gts_enabled_->setAccessibleName("Enable Global Trailing Stop");
    gts_enabled_->setChecked(stored.enabled);
    grid->addWidget(make_row_label("Enable Global Trailing Stop:"), line, 0);
    grid->addWidget(gts_enabled_, line++, 1, Qt::AlignLeft);

    // One amount: where its box is kept, its setting key, its limits and its starting value. A
    // further amount also has to be added to the list in apply_trailing_enabled(), or it would
    // stay editable while the stop is off.
    struct AmountRow {
        QDoubleSpinBox** box;
        const char* label;
        const char* key;
        double min, max, step, value;
        const char* hint;
        const char* name;
    };
    const AmountRow rows[] = {
        {&gts_trigger_, "Trigger Amount ($):", settings::GLOBAL_TRAILING_TRIGGER, 1.0, 1000.0, 1.0,
         stored.trigger, "Start trailing when total profit reaches this amount", "Trigger Amount"},
        {&gts_distance_, "Trail Distance ($):", settings::GLOBAL_TRAILING_DISTANCE, 0.5, 100.0, 0.5,
         stored.distance, "Close all if profit drops this amount from peak", "Trail Distance"},
        {&gts_min_lock_, "Minimum Lock ($):", settings::GLOBAL_TRAILING_MIN_LOCK, 0.0, 500.0, 0.5,
         stored.min_lock, "Close all if profit falls below this minimum", "Minimum Lock"},
    };
    for (const AmountRow& r : rows) {
        QDoubleSpinBox* box = make_amount_box(r.min, r.max, r.step);
        box->setAccessibleName(r.name);
        // Shown within the box's range; the stored value stays as it is until the user changes it.
        box->setValue(std::isfinite(r.value) ? r.value : r.min);
        *r.box = box;
        grid->addWidget(make_row_label(r.label), line, 0);
        grid->addWidget(box, line++, 1, Qt::AlignLeft);
        grid->addWidget(indented(make_hint(r.hint, 10)), line++, 0, 1, 2);
        // The handler runs long after this method has returned, when the local rows array is gone,
        // so it captures a copy of the key pointer and not the row.
        const char* key = r.key;
        // Connected after the initial setValue, so opening the page stores nothing. In the handler
        // the setting is written first, because sync_sidecar() reads the settings again; the other
        // way round, the file would lag one change behind.
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, key](double value) {
            services_.settings.set(key, value);
            sync_sidecar();
        });
    }

    gts_status_ = new QLabel;
    gts_status_->setObjectName("trailingStatus");
    grid->addWidget(make_row_label("Status:"), line, 0);
    grid->addWidget(gts_status_, line++, 1, Qt::AlignLeft);
    // Nothing is placed in column 2. It takes up the spare width, which keeps the boxes close to
    // their labels.
    grid->setColumnStretch(2, 1);
    layout->addLayout(grid);
    layout->addWidget(make_text(
        "Example: Trigger=$10, Distance=$3 \u2192 If profit reaches $15, close all when it drops to $12",
        COLORS.blue_400, 10));

    // The switch was set before its signal was connected, so the handler has not run; this direct
    // call gives the boxes and the status their first state. It needs all three boxes and the
    // status label to exist.
    apply_trailing_enabled(stored.enabled);
    connect(gts_enabled_, &QCheckBox::toggled, this, [this](bool enabled) {
        services_.settings.set(settings::GLOBAL_TRAILING_ENABLED, enabled);
        apply_trailing_enabled(enabled);
        sync_sidecar();
    });
    return card;
}

// Builds a main switch and one switch per filter row. Without the module the switches still show
// their stored choices but cannot be changed, and a notice gives the reason.
QFrame* SettingsPage::build_filter_card() {
    QVBoxLayout* layout = nullptr;
    QFrame* card = make_card("Quellmark Filter", &layout);
    layout->addWidget(
        make_text("Filters signals to reduce losses. Blocks trades against trend, high volatility, ranging "
                  "markets, and "
                  "worst hours.",
                  COLORS.text_secondary, 12));

    filter_unavailable_ = make_text("", COLORS.yellow_500, 11, false);
    filter_unavailable_->setObjectName("filterUnavailable");
    // There are two cases: without a module object the reason is "not loaded", while a module that
    // exists but is unavailable supplies its own error text. The tooltip repeats the reason alone.
    if (!filter_available_) {
        std::string why = services_.filter_module ? services_.filter_module->error() : "not loaded";
        filter_unavailable_->setText("Quellmark module not available - these switches have no effect (" +
                                     QString::fromStdString(why) + ")");
        filter_unavailable_->setToolTip(QString::fromStdString(why));
    }
    filter_unavailable_->setVisible(!filter_available_);
    layout->addWidget(filter_unavailable_);

    filter_enabled_ = make_switch();
    filter_enabled_->setObjectName("filterEnabled");
    filter_enabled_->setAccessibleName("Enable Quellmark");
    const bool enabled =
        setting_bool(services_.settings, settings::QUELLMARK_ENABLED, settings::DEFAULT_QUELLMARK);
    // The stored choice is shown even when the module is unavailable; the next line only greys the
    // switch out.
    filter_enabled_->setChecked(enabled);
    filter_enabled_->setEnabled(filter_available_);
    add_row(layout, "Enable Quellmark:", filter_enabled_);

    for (int i = 0; i < 4; ++i) {
        const FilterRow& r = FILTER_ROWS[i];
        QCheckBox* box = make_switch(r.label);
        box->setObjectName(QString("filter_%1").arg(i));
        box->setAccessibleName(r.label);
        box->setChecked(setting_bool(services_.settings, r.key, settings::DEFAULT_QUELLMARK));
        filter_boxes_[i] = box;
        auto* row = new QWidget;
        row->setStyleSheet("background: transparent;");
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(20, 0, 0, 0);
        line->addWidget(box);
        line->addWidget(make_text(QString("- ") + r.description, COLORS.text_muted, 10, false));
        line->addStretch();
        layout->addWidget(row);
        const char* key = r.key;
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) { services_.settings.set(key, on); });
    }
    layout->addWidget(make_text("\u26A0\uFE0F Disabling filters may increase losses. Use with caution.",
                                COLORS.yellow_500, 11));

    // Run by hand for the same reason as in the trailing card: the toggled signal is not connected
    // yet, so nothing else would grey out the four switches when the main one starts off.
    apply_filter_enabled(enabled);
    connect(filter_enabled_, &QCheckBox::toggled, this, [this](bool on) {
        services_.settings.set(settings::QUELLMARK_ENABLED, on);
        apply_filter_enabled(on);
    });
    return card;
}

// Sets what depends on the trailing switch. The status text follows the switch alone: on gives
// "WAITING", off gives "DISABLED", whatever profit has been reached. The amounts keep their values
// while greyed out.
void SettingsPage::apply_trailing_enabled(bool enabled) {
    for (QDoubleSpinBox* box : {gts_trigger_, gts_distance_, gts_min_lock_}) box->setEnabled(enabled);
    gts_status_->setText(enabled ? "WAITING" : "DISABLED");
    gts_status_->setStyleSheet(value_style(enabled ? COLORS.text_muted : COLORS.red_500));
}

// A filter switch is usable only when the main switch is on and the module is available; with the
// main switch on but no module, all stay grey. Greying out does not change the check marks and
// emits no toggled signal, so the stored filter choices survive switching the main one off and on.
void SettingsPage::apply_filter_enabled(bool enabled) {
    for (QCheckBox* box : filter_boxes_) box->setEnabled(enabled && filter_available_);
}

// The result is dropped on purpose of control flow: a failed write is reported by the function
// itself, and the setting just stored stays in force.
void SettingsPage::sync_sidecar() { write_trailing_stop_sidecar(services_.settings, services_.sidecar_file); }

// Shows the user row or the sign-in guide, never both. The API client's answer decides, not the
// stored name or email. It must be called again after each login change, since nothing here
// watches the client.
void SettingsPage::update_login_state() {
    if (services_.api_client.is_authenticated()) {
        const json name =
            services_.settings.get(settings::USER_NAME, settings::DEFAULT_USER_NAME_SETTINGS_PAGE);
        const json email = services_.settings.get(settings::USER_EMAIL, "");
        // Stored values are JSON and may be null or another type, for which get<std::string>()
        // would throw. A name that is not a string becomes the default name, and such an email
        // becomes empty.
        user_name_->setText(QString::fromStdString(
            name.is_string() ? name.get<std::string>() : settings::DEFAULT_USER_NAME_SETTINGS_PAGE));
        user_email_->setText(QString::fromStdString(email.is_string() ? email.get<std::string>() : ""));
        user_row_->show();
        disconnect_->show();
        login_status_->setText("Connected");
        login_status_->show();
        login_status_->setStyleSheet(
            QString("color: %1; font-size: 12px; background: transparent;").arg(COLORS.green_500));
        guide_box_->hide();
    } else {
        user_row_->hide();
        disconnect_->hide();
        login_status_->setText("");
        login_status_->setStyleSheet(
            QString("color: %1; font-size: 12px; background: transparent;").arg(COLORS.text_secondary));
        login_status_->hide();  // an empty line would only leave a gap above the guide
        guide_box_->show();
    }
}

// Signs the user out; it does not undo signal connections. The name hides QObject::disconnect
// inside this class, so code here that wants Qt's function must qualify it. The stored token and
// the client's token are both cleared before update_login_state() asks the client, and the signal
// goes out last, when the page already shows the signed-out state.
void SettingsPage::disconnect() {
    services_.settings.set_api_token(std::nullopt);
    services_.settings.set(settings::USER_NAME, nullptr);
    services_.settings.set(settings::USER_EMAIL, nullptr);
    services_.api_client.clear_token();
    update_login_state();
    Q_EMIT signed_out();
}

// Reads the guard again each time the page is shown, so changes made while it was hidden appear.
// The login state is not refreshed here.
void SettingsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh_equity_guard_status();
}

// Copies every reading into locals before touching a widget. A missing key or a wrong type makes
// at() or get() throw, and the error path then starts from widgets that still agree with each
// other.
void SettingsPage::refresh_equity_guard_status() {
    try {
        const json s = services_.equity_guard.get_status_summary();
        const bool locked = s.at("is_locked").get<bool>();
        const std::string reason = s.at("lock_reason").get<std::string>();
        const double daily = s.at("daily_drawdown").get<double>();
        const double total = s.at("total_drawdown").get<double>();
        const double max_daily = s.at("max_daily_drawdown").get<double>();
        const double max_total = s.at("max_total_drawdown").get<double>();
        // NaN makes every comparison false, so without this check an unreadable drawdown would get
        // the normal colour below, as if it were far from its limit.
        for (double v : {daily, total, max_daily, max_total})
            if (!std::isfinite(v)) throw std::runtime_error("drawdown is not a number");

        guard_status_->setText(locked ? "LOCKED" : "ACTIVE");
        guard_status_->setStyleSheet(value_style(locked ? COLORS.red_500 : COLORS.green_500));
        guard_reason_->setText(locked ? QString::fromStdString(reason) : QString());
        guard_reason_->setVisible(locked);

        // With signals on, setValue would run store_guard_limits(), which writes the limits and
        // then calls this method again.
        for (auto [box, limit] :
             {std::pair{guard_max_daily_, max_daily}, std::pair{guard_max_total_, max_total}}) {
            const QSignalBlocker quiet(box);  // showing the file's limit writes nothing
            box->setValue(limit);
            // Undoes the disabling done by an earlier failed read.
            box->setEnabled(true);
        }
        guard_drawdown_->setText(QString("Daily: %1% | Total: %2%")
                                     .arg(QString::fromStdString(format_fixed(daily, 1)),
                                          QString::fromStdString(format_fixed(total, 1))));
        // Scaled by ten so that 0.7 of a limit with one decimal compares exactly (3.5 of 5.0).
        const char* color = COLORS.text_primary;
        // The worse state is tested first, and either drawdown is enough to reach it. With daily
        // 2.0 of 5.0 and total 7.0 of 10.0, neither limit is reached; daily gives 20 against 35,
        // but total gives 70 against 70, so the text turns yellow.
        if (daily >= max_daily || total >= max_total)
            color = COLORS.red_500;
        else if (daily * 10.0 >= max_daily * 7.0 || total * 10.0 >= max_total * 7.0)
            color = COLORS.yellow_500;
        guard_drawdown_->setStyleSheet(QString("color: %1; background: transparent;").arg(color));
    } catch (const std::exception& e) {
        // Limits that could not be read are not offered for change: a change writes both.
        for (QDoubleSpinBox* box : {guard_max_daily_, guard_max_total_}) box->setEnabled(false);
        // The reason, the drawdown text and the numbers in the boxes keep their previous contents;
        // the status and the greyed boxes are what mark them as out of date.
        guard_status_->setText("Error");
        guard_status_->setStyleSheet(value_style(COLORS.red_500));
        std::cout << "Error refreshing equity guard status: " << e.what() << std::endl;
    }
}

// Runs when either limit changes and writes both from the boxes. After a failure the user is told,
// and the refresh then puts the boxes back to the guard's values, or disables them if these cannot
// be read.
void SettingsPage::store_guard_limits() {
    if (!journal::EquityMonitor(services_.equity_guard)
             .set_limits(guard_max_daily_->value(), guard_max_total_->value())) {
        log().error("Equity guard limits not saved: the state file could not be read or written");
        get_prompts().warning(this, "Limits Not Saved",
                              "The equity guard's limits could not be saved.\n"
                              "Its state file could not be read or written.");
    }
    refresh_equity_guard_status();  // the boxes show what the file holds
}

// Asks first, with No as the default answer; any answer but Yes leaves the guard untouched.
void SettingsPage::reset_equity_guard() {
    Prompts& prompts = get_prompts();
    const QString question =
        "This will:\n- Unlock trading (if locked)\n- Reset all drawdown tracking\n- Clear all statistics\n\n"
        "Are you sure you want to reset?";
    if (prompts.question(this, "Reset Equity Guard", question, Prompts::Answer::No) != Prompts::Answer::Yes)
        return;
    // Starts as false so that an exception and a plain refusal by reset() end in the same warning.
    // Just the exception leaves a log entry here.
    bool reset = false;
    try {
        reset = services_.equity_guard.reset();
    } catch (const std::exception& e) {
        log().error(std::string("Equity guard reset failed: ") + e.what());
    }
    if (reset) {
        prompts.information(this, "Reset Complete", "Equity Guard has been reset.\nTrading is now unlocked.");
        // Needed because the reset changes the guard behind the page's back: the lock state, the
        // reason and the drawdown shown are still the old ones until they are read again.
        refresh_equity_guard_status();
    } else {
        prompts.warning(this, "Reset Failed", "Failed to reset Equity Guard.\nPlease try again.");
    }
}

}  // namespace mvx::app
