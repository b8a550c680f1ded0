/*
 * Builds the main window and joins it to the session, trading, position and update logic held by
 * shell_. A user action goes from a widget's signal to a short method that forwards to shell_;
 * results come back through the show methods, which set the widgets, or through the signal hub.
 * The constructor's order matters: widgets first, then shell_, then the connections, then the
 * saved login. Pages other than the home page are built after the first paint, or sooner if
 * something needs them, so code that touches one tests its pointer or calls ensure_pages() first.
 */
#include "app/marovintex_app.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QFile>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPaintEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QSvgWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantMap>
#include <algorithm>
#include <utility>

#include "app/app_constants.h"
#include "app/app_services.h"
#include "app/app_signals.h"
#include "app/config_manager.h"
#include "app/dialog_factory.h"
#include "app/prompts.h"
#include "app/screens/api_key_manager_dialog.h"
#include "app/screens/global_tpsl_page.h"
#include "app/screens/login_dialog.h"
#include "app/screens/mt5_connection_dialog.h"
#include "app/screens/network_speed_monitor.h"
#include "app/screens/notifications_page.h"
#include "app/screens/settings_page.h"
#include "app/screens/signals_page.h"
#include "app/screens/startup_guide_dialog.h"
#include "app/screens/statistics_page.h"
#include "app/screens/system_page.h"
#include "app/screens/trade_page.h"
#include "app/screens/trading_controls_widget.h"
#include "app/screens/update_dialog.h"
#include "app/setting_keys.h"
#include "app/styles.h"
#include "app/terminal_widget.h"
#include "common/logging.h"
#include "common/money.h"
#include "common/paths.h"
#include "engine/manual_signals_file.h"
#include "engine/quellmark_loader.h"
#include "journal/equity_guard_manager.h"
#include "notify/notification_manager.h"
#include "service/api_client.h"
#include "shell/position_monitor.h"
#include "shell/session_flow.h"
#include "shell/trading_control.h"
#include "shell/update_check.h"
#include "terminal/mt5_executor.h"

namespace mvx::app {

namespace {

Logger& log() { return get_logger("marovintex_app"); }

struct NavEntry {
    const char* button;  // '&' doubled so it is not taken as a shortcut mark
    const char* name;
};

// The position in this table is the page's number everywhere: the button's id in the group, the
// index in the page stack and the argument of build_page(). Reordering the entries means
// reordering the page constants with them.
const NavEntry NAV_ENTRIES[MarovintexApp::PAGE_COUNT] = {
    {"Trade", "Trade"},
    {"P&&L Chart", "P&L Chart"},
    {"System", "System"},
    {"Signals", "Signals"},
    {"Statistics", "Statistics"},
    {"Settings", "Settings"},
    {"Notifications", "Notifications"},
};

// The figures of a status update as the home controls read them.
nlohmann::ordered_json json_of(const QVariantMap& map) {
    // Whole numbers stay integers and fractions stay doubles; any other type, a bool included,
    // becomes text. The map is sorted by key, and the object keeps that order: positions 3 and
    // total_pnl -12.5 give {"positions":3,"total_pnl":-12.5}.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QVariant& v = it.value();
        const std::string key = it.key().toStdString();
        // QVariant reports its own type enumeration, which has no name for float, so the value is
        // read as a QMetaType type.
        switch (static_cast<QMetaType::Type>(v.type())) {
            case QMetaType::Int:
            case QMetaType::LongLong:
            case QMetaType::UInt:
            case QMetaType::ULongLong:
                out[key] = v.toLongLong();
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                out[key] = v.toDouble();
                break;
            default:
                out[key] = v.toString().toStdString();
        }
    }
    return out;
}

QString badge_style(const char* color) {
    return QString(
               "QLabel { color: %1; font-weight: bold; background-color: %2; padding: 4px 10px;"
               " border-radius: 4px; }")
        .arg(color, COLORS.bg_input);
}

}  // namespace

QByteArray logo_svg() {
    // An open infinity loop above a rounded stem, then the product name in 'Segoe UI' 20 px. Where
    // that font is missing and its stand-in is wider, the name is set smaller so it stays inside.
    const double text_x = 31.0;
    // Sizes 20 down to 13 are measured, and the first at which the name ends at or before x = 139
    // is taken. The name starts at 31, so it may be 108 wide. If none fits, the loop leaves 12,
    // which is used without measuring.
    int font_px = 20;
    QFont font("Segoe UI");
    font.setWeight(QFont::DemiBold);
    for (; font_px > 12; --font_px) {
        font.setPixelSize(font_px);
        if (text_x + QFontMetricsF(font).horizontalAdvance(APP_NAME) <= 139.0) break;
    }
    // Each arg() call fills the lowest numbers still open: the colour and the name take %1 and %2
    // together, then the font size takes %3 and the start of the text %4. The calls must keep this
    // order.
    return QString(R"(<svg xmlns="http://www.w3.org/2000/svg" width="140" height="40" viewBox="0 0 140 40">
  <path d="M14 12 C11.5 6.5 3 6 3 12 C3 18 11.5 17.5 14 12 C16.5 6.5 25 6 25 12 C25 18 17.5 17.5 15.6 14.6"
        fill="none" stroke="%1" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>
  <rect x="12" y="20" width="4" height="16" rx="2" ry="2" fill="%1"/>
  <text x="%4" y="27.5" font-family="Segoe UI" font-size="%3" font-weight="600" fill="#ffffff">%2</text>
</svg>)")
        .arg(COLORS.green_500, APP_NAME)
        .arg(font_px)
        .arg(text_x)
        .toUtf8();
}

// Shows the drawing if the SVG reader accepts it, otherwise the product name as plain text. Both
// widgets carry the same object name, so code that looks for the logo finds either one.
QWidget* make_logo_widget(const QByteArray& svg_data, QWidget* parent) {
    QSvgRenderer probe(svg_data);
    if (probe.isValid()) {
        auto* svg = new QSvgWidget(parent);
        svg->load(svg_data);
        // The same size as the drawing's view box, so it is shown unscaled.
        svg->setFixedSize(140, 40);
        svg->setObjectName("logo");
        svg->setAccessibleName(APP_NAME);
        return svg;
    }
    auto* label = new QLabel(APP_NAME, parent);
    label->setObjectName("logo");
    QFont font("Segoe UI", 16);
    font.setBold(true);
    label->setFont(font);
    label->setStyleSheet(QString("color: %1; font-family: 'Segoe UI'; font-size: 16pt; font-weight: bold;")
                             .arg(COLORS.text_primary));
    return label;
}

MarovintexApp::MarovintexApp(std::unique_ptr<AppServices> services, QWidget* parent)
    : QMainWindow(parent), services_(std::move(services)) {
    // A null argument is allowed and gives a default set of services. This comes before init_ui(),
    // which already reads the executor and the settings through services_.
    if (!services_) services_ = std::make_unique<AppServices>();
    init_ui();
    // The shell gets this window as its view, so the widgets its calls write to must exist by now.
    // Everything below that forwards to shell_ depends on this line.
    shell_ = std::make_unique<shell::Shell>(services_->shell_services(), *this, runner_, timers_);
    if (!services_->journal_error().empty())
        add_log("Trading journal unavailable: " + QString::fromStdString(services_->journal_error()),
                "ERROR");
    setup_trading_manager_callbacks();
    connect_signals();
    if (!config().secrets_persistent())
        add_log(
            "Credential store unavailable - API keys and the MT5 password are kept for this "
            "session only",
            "WARNING");
    // Runs after the callbacks and signals are connected, so whatever a restored session reports
    // already has its receivers.
    check_saved_login();

    update_check_timer_ = new QTimer(this);
    update_check_timer_->setSingleShot(true);
    update_check_timer_->setInterval(shell::UpdateCheck::AUTO_CHECK_DELAY_MS);
    connect(update_check_timer_, &QTimer::timeout, this, &MarovintexApp::auto_check_updates);
    update_check_timer_->start();

    // The fallback for a window that is not painted, for example one started minimised: its pages
    // are built by this time anyway. If they already exist, the call does nothing.
    QTimer::singleShot(PAGES_AT_LATEST_MS, this, [this] { ensure_pages(); });

    startup_guide_timer_ = new QTimer(this);
    startup_guide_timer_->setSingleShot(true);
    startup_guide_timer_->setInterval(STARTUP_GUIDE_DELAY_MS);
    connect(startup_guide_timer_, &QTimer::timeout, this, &MarovintexApp::show_startup_guide);
    startup_guide_timer_->start();
}

// The sink calls into the signal hub whenever the settings store reports, so it is taken out
// before the window's members are released.
MarovintexApp::~MarovintexApp() { config().set_report_sink(nullptr); }

void MarovintexApp::init_ui() {
    setWindowTitle(QString(APP_NAME) + " v" + VERSION);
    setGeometry(100, 100, 1300, 850);
    setMinimumSize(1100, 750);
    setStyleSheet(DARK_STYLE);
    QString icon = QString::fromStdString(app_icon_path().string());
    // A missing icon file is passed over silently here; the program's entry has already logged it.
    if (QFile::exists(icon)) setWindowIcon(QIcon(icon));

    auto* central = new QWidget(this);
    central->setObjectName("central");
    auto* layout = new QVBoxLayout(central);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    // The bar is built before page_stack_ is assigned, so nothing in build_nav_bar() may touch the
    // stack directly; only its slots do, later on.
    layout->addWidget(build_nav_bar());

    page_stack_ = new QStackedWidget;
    page_stack_->setObjectName("pageStack");
    page_stack_->setStyleSheet(
        QString("QStackedWidget#pageStack { background-color: %1; }").arg(COLORS.bg_main));
    // In the styled window before any page joins it: a finished tree that moves under another style
    // sheet is styled again whole.
    layout->addWidget(page_stack_, 1);
    setCentralWidget(central);

    // The shared widgets come before the pages that show them. The log view is written from the
    // start: until the System page takes it, it waits hidden in the window, never a window of its own.
    terminal_ = new TerminalWidget(page_stack_);
    terminal_->hide();
    // Needs the stack made above. The home page also creates trading_controls_, which
    // connect_signals() and many of the show methods use without a test.
    build_home_page();

    statusBar()->setStyleSheet(
        QString("QStatusBar { background-color: %1; color: %2; border-top: 1px solid %3; }")
            .arg(COLORS.bg_card, COLORS.text_secondary, COLORS.border));
    statusBar()->showMessage("Ready - Click MT5 button to connect");
}

QWidget* MarovintexApp::build_nav_bar() {
    auto* bar = new QFrame;
    nav_bar_ = bar;
    bar->setObjectName("navBar");
    bar->setFixedHeight(60);
    // Named by object so that the background and the bottom line apply to the bar alone and not to
    // the frames and labels inside it.
    bar->setStyleSheet(QString("QFrame#navBar { background-color: %1; border-bottom: 1px solid %2; }")
                           .arg(COLORS.bg_card, COLORS.border));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 0, 20, 0);
    row->setSpacing(0);

    row->addWidget(make_logo_widget(logo_svg()));
    row->addSpacing(40);

    nav_group_ = new QButtonGroup(this);
    // Exclusive, so checking one button unchecks the other and exactly one page is marked at a
    // time.
    nav_group_->setExclusive(true);
    for (int i = 0; i < PAGE_COUNT; ++i) {
        auto* button = new QPushButton(NAV_ENTRIES[i].button);
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(MENU_BUTTON_STYLE);
        button->setAccessibleName(NAV_ENTRIES[i].name);
        button->setObjectName(QString("nav_%1").arg(i));
        // The id is the page number, which the toggle slot below hands to the stack as an index.
        nav_group_->addButton(button, i);
        nav_buttons_.push_back(button);
        row->addWidget(button);
    }
    // Checked before the slot below is connected: the page stack does not exist yet, and a toggle
    // reported now would reach it through a pointer that is not set.
    nav_buttons_.front()->setChecked(true);
    // The page follows the checked button however it became checked: a click, the keyboard, or an
    // assistive tool's toggle action (which checks the button without a click).
    connect(nav_group_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // One change of page toggles two buttons, the old one off and the new one on. Only the
        // second names the page to show.
        if (!checked) return;
        // A click can come before the first paint has led to the other pages. The stack then holds
        // index 0 only, and choosing index 3, say, would change nothing.
        ensure_pages();
        page_stack_->setCurrentIndex(id);
    });

    switch_api_button_ = new QPushButton("\U0001F511 Switch API");
    switch_api_button_->setObjectName("switchApiButton");
    switch_api_button_->setAccessibleName("Switch API");
    switch_api_button_->setCursor(Qt::PointingHandCursor);
    switch_api_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: white; font-weight: bold; font-size: 12px;"
                " padding: 8px 16px; border: none; border-radius: 6px; margin-left: 10px; }"
                "QPushButton:hover { background-color: %2; }")
            .arg(COLORS.blue_500, COLORS.blue_400));
    connect(switch_api_button_, &QPushButton::clicked, this, &MarovintexApp::open_api_key_manager);
    row->addWidget(switch_api_button_);

    row->addStretch();

    mt5_account_badge_ = new QLabel;
    mt5_account_badge_->setObjectName("mt5AccountBadge");
    mt5_account_badge_->setStyleSheet(badge_style(COLORS.green_500));
    // Hidden until show_account_badges() has a login to show. A hidden badge takes no room in the
    // bar's layout, which is why showing one calls for a new measurement.
    mt5_account_badge_->hide();
    row->addWidget(mt5_account_badge_, 0, Qt::AlignVCenter);
    row->addSpacing(10);

    broker_badge_ = new QLabel;
    broker_badge_->setObjectName("brokerBadge");
    broker_badge_->setStyleSheet(badge_style(COLORS.blue_400));
    broker_badge_->hide();
    row->addWidget(broker_badge_, 0, Qt::AlignVCenter);
    row->addSpacing(10);

    user_label_ = new QLabel("Not logged in");
    user_label_->setObjectName("userLabel");
    user_label_->setStyleSheet(QString("color: %1;").arg(COLORS.text_secondary));
    row->addWidget(user_label_, 0, Qt::AlignVCenter);
    row->addSpacing(15);

    mt5_button_ = new QPushButton("MT5");
    mt5_button_->setObjectName("mt5Button");
    mt5_button_->setAccessibleName("MT5");
    mt5_button_->setCursor(Qt::PointingHandCursor);
    mt5_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: %2; font-weight: bold;"
                " padding: 8px 15px; border: none; border-radius: 6px; }"
                "QPushButton:hover { background-color: %3; color: %4; }")
            .arg(COLORS.bg_input, COLORS.text_secondary, COLORS.border, COLORS.text_primary));
    connect(mt5_button_, &QPushButton::clicked, this, &MarovintexApp::open_mt5_dialog);
    row->addWidget(mt5_button_);
    row->addSpacing(10);

    help_button_ = new QPushButton("?");
    help_button_->setObjectName("helpButton");
    help_button_->setAccessibleName("Help");
    help_button_->setCursor(Qt::PointingHandCursor);
    help_button_->setFixedSize(35, 35);
    help_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: %2; border: none;"
                " border-radius: 17px; font-weight: bold; font-size: 16px; }"
                "QPushButton:hover { background-color: %3; color: %4; }")
            .arg(COLORS.bg_input, COLORS.text_secondary, COLORS.border, COLORS.green_500));
    connect(help_button_, &QPushButton::clicked, this, &MarovintexApp::show_help_menu);
    row->addWidget(help_button_);
    return bar;
}

// The home page is the first of the stack; the others join it in their order, so the stack only
// ever grows (nothing is replaced under an assistive tool that has read it).
void MarovintexApp::build_home_page() {
    // The first widget added gets index 0, so the home page's number has to be 0 for buttons and
    // stack to agree.
    static_assert(TRADE == 0);
    page_stack_->addWidget(build_page(TRADE));
    page_stack_->setCurrentIndex(TRADE);
}

// May be called from anywhere on the GUI thread and as often as needed: the first paint, the
// fallback timer, a page change and an equity snapshot all do, and only the first call builds.
void MarovintexApp::ensure_pages() {
    if (pages_built_) return;
    // Set before the loop, so a call that arrives while a page is being built returns instead of
    // adding the pages a second time.
    pages_built_ = true;
    // Strictly ascending, because the stack numbers its pages in the order they are added. With
    // the home page at 0, page 1 gets index 1 and so on.
    for (int i = TRADE + 1; i < PAGE_COUNT; ++i) page_stack_->addWidget(build_page(i));
    log().info("All pages built");
}

void MarovintexApp::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    // Painting happens many times before the queued call runs; pages_scheduled_ keeps it to one
    // queued call.
    if (pages_built_ || pages_scheduled_) return;
    pages_scheduled_ = true;
    // The home page is on the screen: the others follow as soon as this paint has ended.
    QTimer::singleShot(0, this, [this] { ensure_pages(); });
}

// Creates page i and stores it in its member, so it must be called once per page: a second call
// would replace the pointer while the first page stays in the stack. The argument must be one of
// the page constants, since for another number page stays null and is used below.
QWidget* MarovintexApp::build_page(int i) {
    QWidget* page = nullptr;
    if (i == TRADE) {
        trading_controls_ = new TradingControlsWidget(config());
        trade_page_ = new TradePage(config(), trading_controls_, &services_->executor(), page_stack_);
        page = trade_page_;
    } else if (i == SYSTEM) {
        // The latency is measured to the site of the service address in use.
        std::string site = site_root(services_->api_client().base_url());
        network_monitor_ = new NetworkSpeedMonitor(
            read_system_net_counters, [site] { return probe_latency(site); }, runner_);
        system_page_ = new SystemPage(terminal_, network_monitor_);
        terminal_->show();  // shown with its page from now on
        page = system_page_;
    } else if (i == STATISTICS) {
        // The page asks for the journal on every load, so one that could not be opened at
        // start-up is picked up once it can be.
        statistics_page_ = new StatisticsPage(
            JournalSource{[]() -> DatabaseManager& { return journal::get_database_manager(); },
                          app_data_dir() / "trading_stats.db"},
            config());
        // An account can connect before this page exists. show_statistics_account() kept its
        // login, and the page catches up with it here.
        if (!statistics_account_.empty()) statistics_page_->set_account(statistics_account_);
        page = statistics_page_;
    } else if (i == PNL_CHART) {
        global_tpsl_page_ =
            new GlobalTPSLPage(&services_->executor(), executor_close_all(services_->executor()));
        page = global_tpsl_page_;
    } else if (i == SETTINGS) {
        settings_page_ =
            new SettingsPage({services_->api_client(), config(), journal::get_equity_guard_manager(),
                              engine::get_quellmark_library().get()});
        // Connected here and not in connect_signals(), which runs before this page exists.
        // session() is looked up when the signal arrives.
        connect(settings_page_, &SettingsPage::signed_out, this,
                [this] { session().on_settings_disconnect(); });
        page = settings_page_;
    } else if (i == NOTIFICATIONS) {
        notifications_page_ = new NotificationsPage(services_->notifications());
        page = notifications_page_;
    } else if (i == SIGNALS) {
        signals_page_ = new SignalsPage(signals_page_services(), runner_, timers_);
        page = signals_page_;
    }
    // Screen readers get the plain name with a single '&', as in "P&L Chart page", not the
    // button's doubled form.
    page->setAccessibleName(QString(NAV_ENTRIES[i].name) + " page");
    return page;
}

// Gathers what the signals page needs so that it does not have to know the window. The pointers
// are borrowed and the structure owns nothing.
SignalsPageServices MarovintexApp::signals_page_services() {
    SignalsPageServices s;
    s.api_client = &services_->api_client();
    s.engine = &services_->trading_manager();
    s.executor = &services_->executor();
    // The two notification callbacks capture this pointer alone and do not reach through the
    // window; only the log callback below needs the window itself.
    notify::NotificationManager* notifications = &services_->notifications();
    s.notify_connection = [notifications](const std::string& name, bool up) {
        notifications->notify_connection(name, up);
    };
    s.notify_error = [notifications](const std::string& title, const std::string& message) {
        notifications->notify_error(title, message);
    };
    s.log = [this](const QString& message, const QString& level) { add_log(message, level); };
    s.manual_file = writable_program_dir() / engine::MANUAL_SIGNALS_FILE_NAME;
    return s;
}

// Connects the home page and the hub only, since these are the widgets that exist when the
// constructor runs. A page built later connects its own signals in build_page().
void MarovintexApp::connect_signals() {
    connect(trading_controls_, &TradingControlsWidget::start_clicked, this, &MarovintexApp::start_trading);
    connect(trading_controls_, &TradingControlsWidget::stop_clicked, this, &MarovintexApp::stop_trading);
    // A lambda instead of the method's address, because only a written call can use the default of
    // skip_confirmation. The home page's own button does the same below.
    connect(trading_controls_, &TradingControlsWidget::close_all_clicked, this,
            [this] { close_all_positions(); });
    // The way back of show_position_stats(): the map it emits arrives here, is turned into JSON
    // and ends in the trading controls. Other senders of the signal take the same path.
    connect(app_signals(), &AppSignals::status_update, this,
            [this](const QVariantMap& stats) { update_stats(json_of(stats)); });
    connect(app_signals(), &AppSignals::log_message, terminal_, &TerminalWidget::add_log);
    connect(trade_page_, &TradePage::close_position_requested, this, &MarovintexApp::close_single_position);
    connect(trade_page_, &TradePage::close_all_requested, this, [this] { close_all_positions(); });
    connect(trade_page_, &TradePage::close_negative_requested, this,
            &MarovintexApp::close_negative_positions);
    connect(trade_page_, &TradePage::close_positive_requested, this,
            &MarovintexApp::close_positive_positions);
    // The settings store's reports reach the log view through the hub, from whatever thread saves.
    AppSignals* hub = app_signals();
    // The sink holds the hub and not the window. Emitting to an object of another thread queues
    // the message, so the log view is written only on its own thread.
    config().set_report_sink([hub](const std::string& message, const std::string& level) {
        Q_EMIT hub->log_message(QString::fromStdString(message), QString::fromStdString(level));
    });
}

// The currency is read from the settings on each call, so a changed choice counts from the next
// call on without any notice to the window.
QString MarovintexApp::get_currency_symbol() const {
    std::string currency =
        setting_string(config(), settings::DISPLAY_CURRENCY, settings::DEFAULT_DISPLAY_CURRENCY);
    return QString::fromStdString(::mvx::get_currency_symbol(currency));
}

QString MarovintexApp::format_money(double amount, bool with_sign) const {
    std::string currency =
        setting_string(config(), settings::DISPLAY_CURRENCY, settings::DEFAULT_DISPLAY_CURRENCY);
    // The leading :: is needed: inside the class the plain name would find this method and not the
    // free function.
    return QString::fromStdString(::mvx::format_money(amount, currency, with_sign));
}

void MarovintexApp::show_startup_guide() {
    // Asked when the timer fires, not when it is started, so a choice stored during the delay
    // still counts.
    if (setting_bool(config(), settings::HIDE_STARTUP_GUIDE, settings::DEFAULT_HIDE_STARTUP_GUIDE)) return;
    DialogFactory& dialogs = get_dialog_factory();
    auto dialog = dialogs.create_startup_guide(this);
    dialogs.exec(*dialog);
    // The dialog is still alive after exec() because the pointer here owns it, so its tick box can
    // be read however it was closed. The setting is only ever turned on here.
    if (dialog->should_not_show_again()) config().set(settings::HIDE_STARTUP_GUIDE, true);
}

// Builds the menu without showing it. It is a child of the window and stays until its caller
// disposes of it or the window goes.
QMenu* MarovintexApp::build_help_menu() {
    auto* menu = new QMenu(this);
    menu->setObjectName("helpMenu");
    menu->setStyleSheet(
        QString("QMenu { background-color: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                " padding: 5px; }"
                "QMenu::item { padding: 10px 20px; }"
                "QMenu::item:selected { background-color: %4; }")
            .arg(COLORS.bg_card, COLORS.text_primary, COLORS.border, COLORS.green_600));
    // Not silent, as the user asked for this check; the lambda supplies the argument that the
    // action's signal does not carry.
    connect(menu->addAction("Check for Updates"), &QAction::triggered, this,
            [this] { check_for_updates(false); });
    menu->addSeparator();
    connect(menu->addAction("About"), &QAction::triggered, this, &MarovintexApp::show_about);
    return menu;
}

void MarovintexApp::show_help_menu() {
    QMenu* menu = build_help_menu();
    // Each click builds a new menu under the window. Without this attribute they would pile up
    // until the window is destroyed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->exec(QCursor::pos());
}

void MarovintexApp::show_about() {
    QString text =
        QString(
            "<div style=\"background-color:%1;\">"
            "<h2 style=\"color:%2;\">%3</h2>"
            "<p>Version %4</p>"
            "<p>AI-Powered Trading Signals</p>"
            "<p style=\"color:%5;\">Website: %6</p></div>")
            .arg(COLORS.bg_card, COLORS.green_500, APP_NAME, VERSION, COLORS.text_secondary, APP_WEBSITE);
    get_prompts().about(this, QString("About ") + APP_NAME, text);
}

void MarovintexApp::open_mt5_dialog() {
    DialogFactory& dialogs = get_dialog_factory();
    auto dialog = dialogs.create_mt5_connection_dialog(services_->executor(), config(),
                                                       services_->api_client(), runner_, timers_, this);
    // Connected before exec(), which returns only when the dialog closes: the connection is
    // reported while the dialog is still open.
    connect(dialog.get(), &MT5ConnectionDialog::connection_success, this, &MarovintexApp::on_mt5_connected);
    dialogs.exec(*dialog);
    // A connect still running reports to the dialog, which then still tells the window; it goes
    // once it has reported (at the latest with the window, its parent).
    if (dialog->connecting()) {
        // From here on the unique pointer no longer deletes the dialog when this method returns.
        // The window owns it as its parent until the line below disposes of it.
        MT5ConnectionDialog* running = dialog.release();
        // Deleted later and not at once, because the dialog is still inside its own signal when
        // this runs.
        connect(running, &MT5ConnectionDialog::connect_finished, running, &QObject::deleteLater);
    }
}

void MarovintexApp::open_api_key_manager() {
    DialogFactory& dialogs = get_dialog_factory();
    auto dialog = dialogs.create_api_key_manager(services_->api_client(), config(), &services_->executor(),
                                                 timers_, this);
    // The switch is handled as soon as it is signalled, while the dialog is still open, and not
    // after exec() has returned.
    connect(dialog.get(), &APIKeyManagerDialog::key_switched, this,
            [this](const QString& token, bool auto_connect) {
                on_api_key_switched(token.toStdString(), auto_connect);
            });
    connect(dialog.get(), &APIKeyManagerDialog::logout_requested, this,
            &MarovintexApp::on_api_logout_requested);
    dialogs.exec(*dialog);
}

void MarovintexApp::check_for_updates(bool silent) { shell_->updates().check_for_updates(silent); }
void MarovintexApp::auto_check_updates() { shell_->updates().auto_check_updates(); }

void MarovintexApp::show_update_dialog(const service::UpdateInfo& info) {
    DialogFactory& dialogs = get_dialog_factory();
    auto dialog = dialogs.create_update_dialog(info, services_->updater(), runner_, this);
    // The update script waits for this program to end: the orderly shutdown, then the event loop ends.
    connect(dialog.get(), &UpdateDialog::restart_requested, this, &MarovintexApp::shutdown);
    dialogs.exec(*dialog);
}

// These accessors and all the forwarding methods below go straight through shell_, so none of them
// may be called before the constructor has created it, init_ui() included.
shell::SessionFlow& MarovintexApp::session() const { return shell_->session(); }
shell::TradingControl& MarovintexApp::trading() const { return shell_->trading(); }
shell::PositionMonitor& MarovintexApp::positions() const { return shell_->positions(); }
bool MarovintexApp::is_logged_in() const { return session().is_logged_in(); }
bool MarovintexApp::is_mt5_connected() const { return session().is_mt5_connected(); }

void MarovintexApp::start_trading() { trading().start_trading(); }
void MarovintexApp::stop_trading() { trading().stop_trading(); }
void MarovintexApp::start_signal_monitor() { trading().start_signal_monitor(); }
void MarovintexApp::stop_signal_monitor() { trading().stop_signal_monitor(); }
void MarovintexApp::check_and_execute_signals() { trading().check_and_execute_signals(); }
void MarovintexApp::setup_trading_manager_callbacks() { trading().setup_trading_manager_callbacks(); }
void MarovintexApp::start_role_based_trading() { trading().start_role_based_trading(); }

void MarovintexApp::start_position_monitor() { positions().start(); }
void MarovintexApp::stop_position_monitor() { positions().stop(); }
void MarovintexApp::refresh_positions() { positions().poll(); }
void MarovintexApp::close_all_positions(bool skip_confirmation) { positions().close_all(skip_confirmation); }
// For closings that the program starts by itself: true skips the question to the user.
void MarovintexApp::close_all_positions_auto() { positions().close_all(true); }
void MarovintexApp::close_single_position(long long ticket) { positions().close_one(ticket); }
void MarovintexApp::close_negative_positions() { positions().close_losing(); }
void MarovintexApp::close_positive_positions() { positions().close_winning(); }

void MarovintexApp::check_saved_login() { session().check_saved_login(); }
void MarovintexApp::show_login_dialog() { session().show_login_dialog(); }
void MarovintexApp::handle_login_dialog_success(const nlohmann::ordered_json& result) {
    session().handle_login_dialog_success(result);
}
void MarovintexApp::on_login_success(const nlohmann::ordered_json& user) { session().on_login_success(user); }
void MarovintexApp::on_mt5_connected(const nlohmann::ordered_json& account) {
    session().on_mt5_connected(account);
}
void MarovintexApp::on_api_key_switched(const std::string& token, bool auto_connect) {
    session().on_api_key_switched(token, auto_connect);
}
void MarovintexApp::on_api_logout_requested() { session().on_api_logout_requested(); }

// Writes to the view directly, so it belongs to the GUI thread. Other threads report through the
// hub's log_message signal, which ends in the same view.
void MarovintexApp::add_log(const QString& message, const QString& level) {
    terminal_->add_log(message, level);
}

void MarovintexApp::show_status(const QString& text) { statusBar()->showMessage(text); }

void MarovintexApp::show_user(const QString& name, bool signed_in) {
    set_user_text(signed_in ? "Logged in: " + name : QString("Not logged in"),
                  signed_in ? COLORS.green_500 : COLORS.text_secondary);
    // The settings page shows the same sign-in state (one built later reads it when it is built).
    if (settings_page_) settings_page_->update_login_state();
}

void MarovintexApp::set_user_text(const QString& text, const char* color) {
    // The full text is kept apart from the label, because the label may hold a version shortened
    // with "..." from which the rest could not be restored.
    user_text_ = text;
    user_label_->setText(text);
    user_label_->setStyleSheet(QString("color: %1;").arg(color));
    refit_nav_bar();
}

// An empty login or broker hides its badge, so two empty strings clear the display after a
// disconnect. Only the broker's text is kept in a member, since the fitting may shorten that badge
// but leaves the account badge whole.
void MarovintexApp::show_account_badges(const QString& login, const QString& broker) {
    mt5_account_badge_->setText(login.isEmpty() ? QString() : "MT5: " + login);
    mt5_account_badge_->setVisible(!login.isEmpty());
    broker_text_ = broker.isEmpty() ? QString() : "Broker: " + broker;
    broker_badge_->setText(broker_text_);
    broker_badge_->setVisible(!broker.isEmpty());
    refit_nav_bar();
}

// The bar's labels changed width: measure it again.
void MarovintexApp::refit_nav_bar() {
    // Zero means "not measured": the next fit puts the full texts back and works out the width
    // afresh.
    nav_full_width_ = 0;
    if (isVisible()) fit_nav_buttons();  // a hidden window measures itself when it is shown
}

void MarovintexApp::show_trading_running(bool running) { trading_controls_->show_running(running); }
void MarovintexApp::show_role_initializing(bool initializing) {
    trading_controls_->set_role_initializing(initializing);
}
void MarovintexApp::show_role_status(int validated_symbols, double avg_win_rate) {
    trading_controls_->update_role_status(validated_symbols, avg_win_rate);
}

void MarovintexApp::warn(const QString& title, const QString& text) {
    get_prompts().warning(this, title, text);
}

bool MarovintexApp::confirm(const QString& title, const QString& text) {
    // No is the preselected button, and every answer other than Yes counts as a refusal.
    return get_prompts().question(this, title, text, Prompts::Answer::No) == Prompts::Answer::Yes;
}

void MarovintexApp::show_user_connecting() { set_user_text("Connecting...", COLORS.yellow_500); }

// Answers true only when the dialog was accepted. A successful login is handled from the signal
// during exec(), so the session has already dealt with it when the caller sees the result.
bool MarovintexApp::run_login_dialog() {
    DialogFactory& dialogs = get_dialog_factory();
    auto dialog = dialogs.create_login_dialog(services_->api_client(), config(), timers_, this);
    connect(dialog.get(), &LoginDialog::login_success, this, &MarovintexApp::handle_login_dialog_success);
    return dialogs.exec(*dialog) == QDialog::Accepted;
}

// The button's text stays "MT5"; the state is told by colour alone, green here and red in
// show_mt5_lost().
void MarovintexApp::show_mt5_button_connected() {
    mt5_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: white; font-weight: bold; font-size: 12px;"
                " padding: 8px 16px; border: none; border-radius: 6px; }"
                "QPushButton:hover { background-color: %2; }")
            .arg(COLORS.green_600, COLORS.green_500));
}

void MarovintexApp::update_stats(const nlohmann::ordered_json& stats) {
    trading_controls_->update_stats(stats);
}

bool MarovintexApp::is_role_based_mode() const { return trading_controls_->is_role_based_mode(); }

void MarovintexApp::show_mt5_connected(bool connected, const QString& account_name) {
    trading_controls_->set_mt5_connected(connected, account_name);
}

// Lets waiting events run in the middle of a longer step. Clicks and timers are among them, so the
// caller must expect other slots of this window to run before this returns.
void MarovintexApp::process_pending_events() { QApplication::processEvents(); }

void MarovintexApp::show_positions(const std::vector<nlohmann::ordered_json>& snapshots) {
    trade_page_->update_positions(snapshots, &config());
}

void MarovintexApp::show_free_margin(double free_margin) { trade_page_->update_free_margin(free_margin); }

void MarovintexApp::show_position_stats(int positions, double total_pnl) {
    // Sent through the hub instead of straight to the controls, so every listener of status_update
    // gets the same figures. The keys must match the ones the trading controls read.
    Q_EMIT app_signals()->status_update(QVariantMap{{"positions", positions}, {"total_pnl", total_pnl}});
}

void MarovintexApp::show_statistics_account(const std::string& login) {
    statistics_account_ = login;  // for a statistics page that is not built yet
    if (statistics_page_) statistics_page_->set_account(login);
}

void MarovintexApp::show_equity_snapshot(const nlohmann::ordered_json& account) {
    // The snapshot needs a real statistics page, so the pages are built now if they are still
    // missing. show_statistics_account() differs: a login can simply be kept for later.
    ensure_pages();
    statistics_page_->update_from_mt5(account);
}

void MarovintexApp::show_mt5_lost() {
    mt5_button_->setStyleSheet(QString("QPushButton { background-color: %1; color: white; font-weight: bold;"
                                       " padding: 8px 15px; border: none; border-radius: 6px; }"
                                       "QPushButton:hover { background-color: %2; }")
                                   .arg(COLORS.red_600, COLORS.red_500));
}

void MarovintexApp::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Besides later changes of size, this is where the first measurement is made, by the resize
    // event that comes when the window is shown.
    fit_nav_buttons();
}

// The navigation labels must never be cut off. When the bar is narrower than the buttons need with
// their full padding (a wider stand-in for the theme font, a narrow window), the left and right
// padding of the seven buttons shrinks just enough, down to a floor; where even that does not fit,
// the window's minimum width grows to what the bar needs.
// The navigation bar in the window's width: the page buttons' padding shrinks first, then the
// broker badge and the user label are shortened with "..." (their full text in the tool tip). The
// window's minimum width is fitted to the bar once, when it is first shown (buttons at MIN_PADDING);
// a label that grows later (a sign-in, a connected account) never widens the window past the screen.
void MarovintexApp::fit_nav_buttons() {
    // The floor used for the window's minimum width. Later squeezing may go below it, down to
    // TIGHT_PADDING, before any label is cut.
    constexpr int MIN_PADDING = 8;
    constexpr int TIGHT_PADDING = 4;  // the labels are shortened only when this is not enough
    constexpr int MIN_LABEL_WIDTH = 40;
    if (nav_full_width_ == 0) {
        // Both labels get their full text before measuring. Measured while shortened, the bar
        // would seem to fit, and the texts would never grow back.
        user_label_->setText(user_text_);
        broker_badge_->setText(broker_text_);
        // The bar's minimum at the current padding, taken back to the full padding.
        nav_bar_->layout()->invalidate();
        // One pixel of padding counts on both sides of seven buttons, so 14 pixels of bar. If the
        // bar measures 1150 with a padding 3 below the full one, its full width is 1150 + 42 =
        // 1192.
        nav_full_width_ =
            nav_bar_->layout()->minimumSize().width() + 2 * PAGE_COUNT * (MENU_BUTTON_PADDING - nav_padding_);
        if (!nav_floor_set_) {
            // Set before the minimum width changes, because that can resize the window and enter
            // this function again through resizeEvent(). The inner call finds the width measured
            // and goes straight to the fitting.
            nav_floor_set_ = true;
            int floor_width = nav_full_width_ - 2 * PAGE_COUNT * (MENU_BUTTON_PADDING - MIN_PADDING);
            if (floor_width > minimumWidth()) setMinimumWidth(floor_width);
        }
    }
    // Read after the minimum width may have grown, so it compares with the window's present width.
    // Zero or less means that everything fits at full padding.
    int excess = nav_full_width_ - width();
    int padding = MENU_BUTTON_PADDING;
    if (excess > 0) {
        // Rounded up, so that the padding given back covers the whole excess. With 30 pixels too
        // many, (30 + 13) / 14 = 3 per side, which frees 42; rounding down would free only 28.
        int per_side = (excess + 2 * PAGE_COUNT - 1) / (2 * PAGE_COUNT);
        padding = std::max(TIGHT_PADDING, MENU_BUTTON_PADDING - per_side);
    }
    // Setting a style sheet makes each button restyle itself, and this runs on every resize step,
    // so it is done only when the padding really changes.
    if (padding != nav_padding_) {
        // Has to match the padding in the buttons' style sheets at all times, since the next
        // measurement converts from it.
        nav_padding_ = padding;
        QString sheet = padding == MENU_BUTTON_PADDING ? MENU_BUTTON_STYLE : menu_button_style(padding);
        for (auto* button : nav_buttons_) button->setStyleSheet(sheet);
    }
    // What the padding could not cover. With an excess of 100 and 6 pixels given per side, 84 are
    // gained and 16 are left for the labels. With an excess of 30 and 3 per side the result is
    // -12, and no label is touched.
    int overflow = excess - 2 * PAGE_COUNT * (MENU_BUTTON_PADDING - padding);
    // The broker badge comes first and gives way before the user label, which is cut only for what
    // is still left after it.
    for (auto [label, full] :
         {std::pair{broker_badge_, &broker_text_}, std::pair{user_label_, &user_text_}}) {
        // Applies the label's style sheet now, so the metrics are those of the font it is drawn
        // with, such as the badge's bold one.
        label->ensurePolished();
        const QFontMetrics metrics = label->fontMetrics();
        const int full_width = metrics.horizontalAdvance(*full);
        QString shown = *full;
        // The text may keep its width less the overflow, but not less than 40 pixels. For a text
        // of 120 and an overflow of 16 the limit is 104; for a text of 50 and an overflow of 30 it
        // is 40, not 20. A text already narrower than the limit stays whole.
        if (overflow > 0 && !full->isEmpty())
            shown =
                metrics.elidedText(*full, Qt::ElideRight, std::max(MIN_LABEL_WIDTH, full_width - overflow));
        // Unchanged text is not set again, which spares the bar a new layout on each resize step.
        if (label->text() != shown) label->setText(shown);
        label->setToolTip(shown == *full ? QString() : *full);
        // Takes off what was really saved, which can exceed what was asked because whole letters
        // go. If 16 were needed and the broker's text went from 120 to 100, -4 is left and the
        // user label stays whole.
        overflow -= full_width - metrics.horizontalAdvance(shown);
    }
}

void MarovintexApp::closeEvent(QCloseEvent* event) {
    // No question once the shutdown has run, for example after a termination request: there is
    // nothing left to decide.
    if (!shut_down_ && is_mt5_connected()) {
        auto answer = get_prompts().question(this, "Exit", "MT5 is connected. Are you sure you want to exit?",
                                             Prompts::Answer::No);
        if (answer != Prompts::Answer::Yes) {
            // A refusal leaves the window open with everything still running, since nothing has
            // been stopped before this point.
            event->ignore();
            return;
        }
    }
    shutdown();
    event->accept();
}

// Stops and releases everything, monitors first, then the terminal, then the sound mixer.
void MarovintexApp::shutdown() {
    // Closing the window, an update's restart and a termination request all lead here, possibly
    // one after another. The flag is set before any work, so a second call returns at once, even
    // one made during the first.
    if (shut_down_) return;
    shut_down_ = true;
    log().info("Shutting down");
    // The shell stops while the terminal is still connected, so its monitors and trading do not
    // run on against a terminal that has already been closed.
    shell_->shutdown();
    // Null if the program ends before the other pages were built.
    if (signals_page_) signals_page_->stop();
    services_->executor().disconnect();
    services_->notifications().cleanup();
    // Emitted last and only once, when everything above has been released: listeners take it as
    // leave to end the event loop.
    Q_EMIT shutdown_complete();
}

}  // namespace mvx::app
