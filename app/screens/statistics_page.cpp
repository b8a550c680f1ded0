/*
 * Shows trading figures read from a journal database: account and performance tiles, a table of
 * profit per period, two charts and a dialog with a longer history. The page's journal reads go
 * through with_journal, which turns an exception into a banner and blanked figures, and removes
 * the banner after the next read that succeeds. Results are collected in local variables first and
 * put into widgets afterwards. Live account updates arrive through update_from_mt5, which records
 * a snapshot, refreshes the account tiles and reloads the equity curve every so many updates. The
 * dialog does its own error handling and shares only the row loading and the styling helpers.
 */
#include "app/screens/statistics_page.h"

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>
#include <tuple>

#include "app/dialog_factory.h"
#include "app/screens/statistics_charts.h"
#include "app/setting_keys.h"
#include "app/styles.h"
#include "common/logging.h"
#include "common/money.h"
#include "common/settings.h"

namespace mvx::app {

namespace {

Logger& log() { return get_logger("statistics_page"); }

// The performance card's title spells out "30 days" as plain text, so changing this number means
// changing that title too.
constexpr int PERFORMANCE_DAYS = 30;
// Limits for the page's small table. All three are passed on each load, but load_period_rows uses
// just the one that matches the chosen period.
constexpr int TABLE_DAYS = 30, TABLE_WEEKS = 12, TABLE_MONTHS = 12;
// The same three limits for the full history dialog, which looks further back than the page's
// table.
constexpr int FULL_DAYS = 365, FULL_WEEKS = 52, FULL_MONTHS = 24;
// Points of the equity curve read from the journal: every snapshot up to this many, else runs of
// snapshots reduced to their extremes, still several per pixel column of any screen.
constexpr int EQUITY_CURVE_POINTS = 4096;

// These texts are also the keys of the period logic: lower-cased they become "daily", "weekly" and
// "monthly", which load_period_rows compares. A renamed "Daily" or "Weekly" would no longer match
// there and would load monthly rows. The first entry is the fallback for an unknown period.
const char* const PERIODS[] = {"Daily", "Weekly", "Monthly"};

// A finite number of the row, or 0 (null, missing, text).
double number_of(const JournalRow& row, const char* key) {
    // The type is checked before the value is taken because the JSON library throws when text is
    // read as a number, and one odd field would then fail the whole load.
    auto it = row.find(key);
    if (it == row.end() || !it->is_number()) return 0.0;
    const double v = it->get<double>();
    return std::isfinite(v) ? v : 0.0;
}

// A whole number from a field that may be stored as a floating-point value, rounded to the
// nearest: 2.6 gives 3. Missing, null or text fields give 0 through number_of.
long long count_of(const JournalRow& row, const char* key) {
    const double v = number_of(row, key);
    // The limit keeps the value inside the range where a double still holds whole numbers exactly,
    // and far inside long long, so llround cannot overflow. A field of 1e18 gives 0 rather than a
    // huge count.
    return std::fabs(v) < 9e15 ? std::llround(v) : 0;
}

// A field that is missing or holds something other than text gives an empty string, which the
// tables show as "-" in the symbols column.
QString text_of(const JournalRow& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Expects a value already on the 0 to 100 scale and does not multiply: 62.54 becomes "62.5%".
QString percent(double value) { return QString::number(value, 'f', 1) + "%"; }

// Zero counts as a gain and is green, the same rule the daily bars follow.
const char* gain_color(double value) { return value >= 0 ? COLORS.green_500 : COLORS.red_500; }

// Turns the stored lower-case period into the form the list shows, "weekly" into "Weekly". Only
// the first letter is touched.
QString capitalised(const QString& period) {
    return period.isEmpty() ? period : period.left(1).toUpper() + period.mid(1);
}

// Keeps order and length, so each label still belongs to the value at the same index when both
// lists go to a chart.
QStringList to_qt(const std::vector<std::string>& labels) {
    QStringList out;
    out.reserve(static_cast<int>(labels.size()));
    for (const auto& s : labels) out.push_back(QString::fromStdString(s));
    return out;
}

// The label is created without a parent. It belongs to nobody until the caller adds it to a layout
// that sits on a widget, which holds for the other widget helpers here as well.
QLabel* card_title(const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(
        QString("font-size: 14px; font-weight: bold; color: %1; background: transparent; border: none;")
            .arg(COLORS.text_primary));
    return label;
}

// A bold "Segoe UI" heading in green.
QLabel* heading(const QString& text, int points) {
    auto* label = new QLabel(text);
    QFont font("Segoe UI", points);
    font.setBold(true);
    label->setFont(font);
    label->setStyleSheet(QString("color: %1; background: transparent;").arg(COLORS.green_500));
    return label;
}

QLabel* view_label() {
    auto* label = new QLabel("View:");
    label->setStyleSheet(
        QString("color: %1; font-weight: bold; background: transparent;").arg(COLORS.text_secondary));
    return label;
}

// Kept apart from the tile's construction because update_stat_value applies it again when a colour
// changes. A style sheet is replaced as a whole, so the font size and weight have to be repeated
// with each new colour.
QString stat_value_style(const char* color) {
    return QString("color: %1; font-size: 14px; font-weight: bold; background: transparent; border: none;")
        .arg(color);
}

// Returns the frame and hands its inner layout back through layout_out, which must not be null.
// The frame owns that layout, so callers add content to the layout and place only the frame.
QFrame* card(QVBoxLayout** layout_out) {
    auto* frame = new QFrame;
    frame->setStyleSheet(CARD_STYLE);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(10);
    *layout_out = layout;
    return frame;
}

// Takes the period in lower case, as current_period_ holds it. The selection is made before any
// caller connects to the list, so building it does not trigger a load.
QComboBox* period_list(const QString& current) {
    auto* combo = new QComboBox;
    for (const char* p : PERIODS) combo->addItem(p);
    const int index = combo->findText(capitalised(current));
    // findText gives -1 for a period that is not in the list, and the list then falls back to
    // "Daily" instead of showing nothing selected.
    combo->setCurrentIndex(index >= 0 ? index : 0);
    combo->setStyleSheet(QString("QComboBox { background-color: %1; color: %2; border: 1px solid %3;"
                                 " border-radius: 6px; padding: 4px 10px; min-width: 100px; }")
                             .arg(COLORS.bg_input, COLORS.text_primary, COLORS.border));
    return combo;
}

// Shared by the page's table and the dialog's, so a change here shows in both. Markers %3 and %4
// appear more than once on purpose: one argument fills each place that has its number.
QString table_style() {
    return QString(
               "QTableWidget { background-color: %1; color: %2; border: none; gridline-color: %3; }"
               "QHeaderView::section { background-color: %4; color: %5; border: none; padding: 6px;"
               " font-weight: bold; }"
               "QScrollBar:vertical { background: %4; width: 10px; border: none; }"
               "QScrollBar::handle:vertical { background: %3; border-radius: 5px; min-height: 20px; }"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
        .arg(COLORS.bg_main, COLORS.text_primary, COLORS.border, COLORS.bg_card, COLORS.text_secondary);
}

// The item has no owner until the caller passes it to setItem, from where on the table deletes it.
// Vertical centring is added here, so callers give only the horizontal alignment.
QTableWidgetItem* cell(const QString& text, const char* color, Qt::Alignment align = Qt::AlignLeft) {
    auto* item = new QTableWidgetItem(text);
    item->setForeground(QColor(color));
    item->setTextAlignment(static_cast<int>(align | Qt::AlignVCenter));
    // Setting the flags outright leaves out the editable one that a new item has by default, so a
    // cell can be selected and copied from but not typed into.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

// Long reasons are cut so that the banner stays readable: a reason of 450 bytes is shown as its
// first 300 followed by "...".
QString journal_error_text(const std::filesystem::path& path, const std::string& reason) {
    QString why = QString::fromStdString(reason.size() > 300 ? reason.substr(0, 300) + "..." : reason);
    // Both texts go into a single arg call, which fills the markers in one pass. With two chained
    // calls, a path that itself contains "%2" would have the reason inserted into it.
    return QString(
               "Trading journal unavailable: %1 could not be read (%2). The figures stay empty until it "
               "can be read again.")
        .arg(QString::fromStdString(path.string()), why);
}

// Starts hidden and is shown by the error paths of the page and the dialog, each of which has its
// own banner.
QLabel* error_banner() {
    auto* label = new QLabel;
    label->setObjectName("journalError");
    // The text contains a file path and an exception message. Plain format shows characters such
    // as angle brackets as they are instead of reading them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(QString("background-color: %1; color: %2; border-radius: 6px; padding: 8px 12px;"
                                 " font-weight: bold;")
                             .arg(COLORS.red_600, COLORS.text_primary));
    label->hide();
    return label;
}

}  // namespace

// The common source of rows for the page's table and the dialog. It does not catch anything: a
// database exception passes to the caller, which has to turn it into an error display. Rows keep
// the order in which the database returned them.
std::vector<PeriodRow> load_period_rows(DatabaseManager& db, const QString& period, int days, int weeks,
                                        int months) {
    JournalRows rows;
    // The name of the period column differs per summary. The starting value serves the last
    // branch, which takes any period other than "daily" and "weekly" as monthly.
    const char* key = "month";
    if (period == "daily") {
        rows = db.get_daily_summary(days);
        key = "date";
    } else if (period == "weekly") {
        rows = db.get_weekly_summary(weeks);
        key = "week";
    } else {
        rows = db.get_monthly_summary(months);
    }
    std::vector<PeriodRow> out;
    out.reserve(rows.size());
    // Each field goes through the tolerant readers, so a row with a null or odd field is kept with
    // 0 or empty text in that place and does not cost the rest of the table.
    for (const auto& row : rows) {
        PeriodRow r;
        r.period = text_of(row, key);
        r.symbols = text_of(row, "symbols");
        r.trades = count_of(row, "total_trades");
        r.wins = count_of(row, "winning_trades");
        r.profit = number_of(row, "total_profit");
        out.push_back(std::move(r));
    }
    return out;
}

// ---- Page -------------------------------------------------------------------------------------------

StatisticsPage::StatisticsPage(JournalSource journal, const SettingsProvider& settings, QWidget* parent)
    : QWidget(parent), journal_(std::move(journal)), settings_(settings) {
    setObjectName("statisticsPage");
    build_ui();
    // Must follow build_ui, because a refresh writes to the tiles, table, charts and banner,
    // whether the journal can be read or not.
    refresh_data();
}

// Builds one tile and, when value_label is not null, gives back the label that holds the value.
// The caller keeps that pointer to change the figure later, while the tile owns the label.
QFrame* StatisticsPage::create_stat_widget(const QString& name, const QString& value, const char* color,
                                           QLabel** value_label) {
    auto* tile = new QFrame;
    tile->setObjectName("statTile");
    tile->setMinimumWidth(120);
    tile->setMaximumHeight(60);
    // The selector limits the background and border to the tile itself. Without it the rule would
    // also reach the labels inside.
    tile->setStyleSheet(QString("QFrame#statTile { background-color: %1; border-radius: 6px; border: none; }")
                            .arg(COLORS.bg_main));
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(2);
    auto* name_label = new QLabel(name);
    name_label->setStyleSheet(
        QString("color: %1; font-size: 10px; background: transparent; border: none;").arg(COLORS.text_muted));
    auto* value_widget = new QLabel(value);
    value_widget->setObjectName("statValue");
    // Screen readers get no text from a label: its value is its description.
    value_widget->setAccessibleName(name);
    value_widget->setAccessibleDescription(value);
    // Stores the colour beside the style sheet, so it can be read back without parsing the style
    // text. update_stat_value has to keep the two in step.
    value_widget->setProperty("valueColor", QString(color));
    value_widget->setStyleSheet(stat_value_style(color));
    layout->addWidget(name_label);
    layout->addWidget(value_widget);
    if (value_label) *value_label = value_widget;
    return tile;
}

// Changes a tile by its displayed name. An unknown name is ignored without a message, so a
// misspelled one shows only as a tile that stays the same. A null colour leaves the present
// colour.
void StatisticsPage::update_stat_value(const QString& name, const QString& value, const char* color) {
    QLabel* label = stat_value(name);
    if (!label) return;
    label->setText(value);
    label->setAccessibleDescription(value);
    if (color) {
        label->setProperty("valueColor", QString(color));
        label->setStyleSheet(stat_value_style(color));
    }
}

// Returns null for a name that build_ui did not register. The label remains owned by its tile.
QLabel* StatisticsPage::stat_value(const QString& name) const {
    auto it = stat_values_.find(name);
    return it == stat_values_.end() ? nullptr : it->second;
}

// Builds the widgets once, with starting values and without touching the journal. Signals are
// connected at the end, so setting up the period list cannot start a load on a half-built page.
void StatisticsPage::build_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(15);

    auto* title_row = new QHBoxLayout;
    title_row->addWidget(heading("Statistics", 24));
    title_row->addStretch();
    refresh_button_ = new QPushButton("Refresh");
    refresh_button_->setObjectName("refreshStatisticsButton");
    refresh_button_->setAccessibleName("Refresh");
    refresh_button_->setCursor(Qt::PointingHandCursor);
    refresh_button_->setStyleSheet(PRIMARY_BUTTON_STYLE);
    title_row->addWidget(refresh_button_);
    outer->addLayout(title_row);

    error_label_ = error_banner();
    outer->addWidget(error_label_);

    auto* columns = new QHBoxLayout;
    columns->setSpacing(15);
    auto* left = new QVBoxLayout;
    left->setSpacing(15);
    auto* right = new QVBoxLayout;
    right->setSpacing(15);

    // Fills a two-column grid row by row: the third tile has i = 2 and lands in row 1, column 0.
    // The tile name doubles as its key in stat_values_, which both cards share, so names must
    // differ across the cards and match the ones passed to update_stat_value.
    auto add_tiles = [this](QGridLayout* grid,
                            const std::vector<std::tuple<QString, QString, const char*>>& tiles) {
        int i = 0;
        for (const auto& [name, value, color] : tiles) {
            QLabel* value_label = nullptr;
            grid->addWidget(create_stat_widget(name, value, color, &value_label), i / 2, i % 2);
            stat_values_[name] = value_label;
            ++i;
        }
    };
    const QString zero = money(0);

    QVBoxLayout* account_layout = nullptr;
    QFrame* account_card = card(&account_layout);
    account_layout->addWidget(card_title("Account Summary"));
    auto* account_grid = new QGridLayout;
    account_grid->setSpacing(8);
    add_tiles(account_grid, {{"Balance", zero, COLORS.text_primary},
                             {"Equity", zero, COLORS.text_primary},
                             {"Floating P/L", zero, COLORS.green_500},
                             {"Free Margin", zero, COLORS.text_secondary}});
    account_layout->addLayout(account_grid);
    left->addWidget(account_card);

    QVBoxLayout* performance_layout = nullptr;
    QFrame* performance_card = card(&performance_layout);
    performance_layout->addWidget(card_title("Trading Performance (30 days)"));
    auto* performance_grid = new QGridLayout;
    performance_grid->setSpacing(8);
    add_tiles(performance_grid, {{"Total Trades", "0", COLORS.text_primary},
                                 {"Win Rate", "0%", COLORS.green_500},
                                 {"Total P/L", zero, COLORS.green_500},
                                 {"Profit Factor", "0.00", COLORS.text_secondary},
                                 {"Best Trade", zero, COLORS.green_500},
                                 {"Worst Trade", zero, COLORS.red_500}});
    performance_layout->addLayout(performance_grid);
    left->addWidget(performance_card);

    // The strip holds the period choice for the table below it. The charts and tiles do not depend
    // on that choice.
    auto* strip = new QFrame;
    strip->setObjectName("periodStrip");
    strip->setStyleSheet(
        QString("QFrame#periodStrip { background-color: %1; border-radius: 8px; }").arg(COLORS.bg_card));
    auto* strip_layout = new QHBoxLayout(strip);
    strip_layout->setContentsMargins(15, 8, 15, 8);
    strip_layout->addWidget(view_label());
    period_combo_ = period_list(current_period_);
    period_combo_->setObjectName("periodCombo");
    strip_layout->addWidget(period_combo_);
    strip_layout->addStretch();
    left->addWidget(strip);

    QVBoxLayout* history_layout = nullptr;
    QFrame* history_card = card(&history_layout);
    auto* history_head = new QHBoxLayout;
    history_head->addWidget(card_title("P/L History"));
    history_head->addStretch();
    view_all_button_ = new QPushButton("View All");
    view_all_button_->setObjectName("viewAllHistoryButton");
    view_all_button_->setAccessibleName("View All");
    view_all_button_->setCursor(Qt::PointingHandCursor);
    view_all_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: %2; border: none; border-radius: 6px;"
                " padding: 6px 14px; font-weight: bold; font-size: 12px; }"
                "QPushButton:hover { background-color: %3; }")
            .arg(COLORS.bg_input, COLORS.text_primary, COLORS.green_600));
    history_head->addWidget(view_all_button_);
    history_layout->addLayout(history_head);
    // The column order here is repeated by index in show_table_rows, so a moved or added column
    // has to be changed in both places.
    pnl_table_ = new QTableWidget(0, 5);
    pnl_table_->setObjectName("pnlTable");
    pnl_table_->setHorizontalHeaderLabels({"Date", "Symbols", "Trades", "Win Rate", "P/L"});
    pnl_table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    pnl_table_->verticalHeader()->hide();
    pnl_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    pnl_table_->setMaximumHeight(200);
    pnl_table_->setStyleSheet(table_style());
    history_layout->addWidget(pnl_table_);
    left->addWidget(history_card);
    left->addStretch();

    QVBoxLayout* equity_layout = nullptr;
    QFrame* equity_card = card(&equity_layout);
    equity_layout->addWidget(card_title("Equity Curve"));
    equity_chart_ = new EquityChartWidget;
    equity_layout->addWidget(equity_chart_, 1);
    right->addWidget(equity_card, 1);

    QVBoxLayout* bars_layout = nullptr;
    QFrame* bars_card = card(&bars_layout);
    bars_layout->addWidget(card_title("Daily P/L"));
    bar_chart_ = new PnLBarChart;
    bars_layout->addWidget(bar_chart_, 1);
    right->addWidget(bars_card, 1);

    // The numbers are stretch factors, giving the two columns shares of 40 to 60 of the width,
    // subject to the minimum sizes of what they hold.
    columns->addLayout(left, 40);
    columns->addLayout(right, 60);
    // Joining the page's own layout is what gives the widgets collected in the two columns the
    // page as their parent, and with it an owner.
    outer->addLayout(columns, 1);

    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh_data(); });
    connect(period_combo_, &QComboBox::currentTextChanged, this, &StatisticsPage::on_period_changed);
    connect(view_all_button_, &QPushButton::clicked, this, [this] { show_full_history_modal(); });
}

// The currency is looked up at each call, so a changed setting appears the next time a figure is
// written. Texts already on screen keep the old one until then.
QString StatisticsPage::money(double amount, bool with_sign) const {
    const std::string currency =
        setting_string(settings_, settings::DISPLAY_CURRENCY, settings::DEFAULT_DISPLAY_CURRENCY);
    return QString::fromStdString(format_money(amount, currency, with_sign));
}

// Used for stored snapshots as well as live updates. Clearing the flag records that the four tiles
// hold figures again, so that a later refresh without a snapshot does not overwrite them with
// zeros.
void StatisticsPage::show_account_values(double balance, double equity, double profit, double free_margin) {
    account_tiles_cleared_ = false;
    update_stat_value("Balance", money(balance), COLORS.text_primary);
    update_stat_value("Equity", money(equity), COLORS.text_primary);
    update_stat_value("Floating P/L", money(profit, true), gain_color(profit));
    update_stat_value("Free Margin", money(free_margin), COLORS.text_secondary);
}

// Runs load with the opened journal and returns whether it finished without an exception. The
// state change happens before the return: on failure the figures are already blank, on success the
// banner is already gone. A load should fill local variables and leave the display to the caller,
// since anything it shows before throwing is wiped.
bool StatisticsPage::with_journal(const std::function<void(DatabaseManager&)>& load) {
    try {
        // A source that has no way to open a journal takes the same path as one that cannot be
        // read, with its own reason in the banner.
        if (!journal_.open) throw DatabaseError("no journal");
        load(journal_.open());
    } catch (const std::exception& e) {
        enter_error_state(e.what());
        return false;
    }
    leave_error_state();
    return true;
}

void StatisticsPage::enter_error_state(const std::string& reason) {
    // Logged only on the change from working to failed. Repeated account updates during one outage
    // refresh the banner's reason but add no further lines to the log.
    if (!journal_failed_) log().error("Statistics unavailable, trading journal failed: " + reason);
    journal_failed_ = true;
    error_label_->setText(journal_error_text(journal_.path, reason));
    error_label_->show();
    clear_figures();
}

void StatisticsPage::leave_error_state() {
    // Runs after each successful read, so it must do nothing in the normal case. Otherwise each
    // one would log a recovery.
    if (!journal_failed_) return;
    journal_failed_ = false;
    error_label_->hide();
    error_label_->clear();
    log().info("Trading journal readable again");
}

// Blanks everything that could pass for current data: "-" differs from a real zero, and the charts
// get empty lists. The flag tells refresh_data later that the account tiles need their starting
// values if there is no snapshot to fill them.
void StatisticsPage::clear_figures() {
    for (auto& [name, label] : stat_values_) update_stat_value(name, "-", COLORS.text_muted);
    account_tiles_cleared_ = true;
    pnl_table_->setRowCount(0);
    equity_chart_->set_data({}, {});
    bar_chart_->set_data({}, {});
}

// Reloads the whole page for the current account and period. On failure it returns early, leaving
// the blank state that with_journal has set up.
void StatisticsPage::refresh_data() {
    const AccountId account = current_account_id_;
    std::optional<JournalRow> latest;
    JournalRow stats;
    ChartData equity, daily;
    std::vector<PeriodRow> rows;
    // Everything is read first, so a failure half-way leaves no mix of new and old figures.
    const bool ok = with_journal([&](DatabaseManager& db) {
        latest = db.get_latest_equity(account);
        stats = db.get_statistics(PERFORMANCE_DAYS, account);
        equity = db.get_equity_curve(PERFORMANCE_DAYS, account, EQUITY_CURVE_POINTS);
        daily = db.get_daily_pnl_chart_data(PERFORMANCE_DAYS);
        rows = load_period_rows(db, current_period_, TABLE_DAYS, TABLE_WEEKS, TABLE_MONTHS);
    });
    if (!ok) return;

    // Without a stored snapshot the account tiles are left alone unless a failure blanked them, so
    // figures from a live update survive a refresh.
    if (latest) {
        show_account_values(number_of(*latest, "balance"), number_of(*latest, "equity"),
                            number_of(*latest, "profit"), number_of(*latest, "free_margin"));
    } else if (account_tiles_cleared_) {
        // Tiles blanked by an earlier failure go back to their starting values.
        show_account_values(0, 0, 0, 0);
    }

    const double total_profit = number_of(stats, "total_profit");
    update_stat_value("Total Trades", QString::number(count_of(stats, "total_trades")), COLORS.text_primary);
    update_stat_value("Win Rate", percent(number_of(stats, "win_rate")), COLORS.green_500);
    update_stat_value("Total P/L", money(total_profit, true), gain_color(total_profit));
    update_stat_value("Profit Factor", QString::number(number_of(stats, "profit_factor"), 'f', 2),
                      COLORS.text_secondary);
    update_stat_value("Best Trade", money(number_of(stats, "best_trade"), true), COLORS.green_500);
    update_stat_value("Worst Trade", money(number_of(stats, "worst_trade")), COLORS.red_500);

    equity_chart_->set_data(to_qt(equity.labels), equity.values);
    bar_chart_->set_data(to_qt(daily.labels), daily.values);
    show_table_rows(rows);
}

void StatisticsPage::refresh_pnl_table() {
    // A failure cleared every figure: once the journal reads again all of them come back.
    if (journal_failed_) {
        refresh_data();
        return;
    }
    // Only the table depends on the period, so in the normal case the tiles and charts are not
    // read again.
    std::vector<PeriodRow> rows;
    if (with_journal([&](DatabaseManager& db) {
            rows = load_period_rows(db, current_period_, TABLE_DAYS, TABLE_WEEKS, TABLE_MONTHS);
        }))
        show_table_rows(rows);
}

void StatisticsPage::show_table_rows(const std::vector<PeriodRow>& rows) {
    // Dropping to zero rows first deletes the old items, so no cell of the previous period can
    // remain.
    pnl_table_->setRowCount(0);
    pnl_table_->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const PeriodRow& r = rows[static_cast<size_t>(i)];
        pnl_table_->setItem(i, 0, cell(r.period, COLORS.text_primary));
        // The placeholder and its muted colour are chosen by the same test, so an empty symbols
        // field reads as absent and not as a symbol named "-".
        const bool no_symbols = r.symbols.isEmpty();
        pnl_table_->setItem(
            i, 1, cell(no_symbols ? "-" : r.symbols, no_symbols ? COLORS.text_muted : COLORS.text_primary));
        pnl_table_->setItem(i, 2, cell(QString::number(r.trades), COLORS.text_primary));
        pnl_table_->setItem(i, 3, cell(percent(r.win_rate()), COLORS.text_primary));
        pnl_table_->setItem(i, 4, cell(money(r.profit, true), gain_color(r.profit)));
    }
}

void StatisticsPage::on_period_changed(const QString& text) {
    // The list shows "Weekly" while the loaders compare "weekly". The new period must be stored
    // before the refresh, which reads it from the member.
    current_period_ = text.toLower();
    refresh_pnl_table();
}

// The account is stored before the reload because refresh_data takes it from the member. The
// reload runs even if the login is the same as before.
void StatisticsPage::set_account(const std::string& login) {
    current_account_id_ = login;
    refresh_data();
}

// Throws when the journal cannot be read, so it has to be called from inside with_journal, as
// update_from_mt5 does.
void StatisticsPage::reload_equity_curve(DatabaseManager& db) {
    ChartData equity = db.get_equity_curve(PERFORMANCE_DAYS, current_account_id_, EQUITY_CURVE_POINTS);
    equity_chart_->set_data(to_qt(equity.labels), equity.values);
}

// Accepts the login as a whole number or as text: 12345 and "12345" both give "12345". Anything
// else, a fractional number included, gives an empty string, which callers must take as "account
// unknown".
std::string StatisticsPage::account_id_of(const nlohmann::ordered_json& account_info) {
    if (!account_info.is_object()) return {};
    auto it = account_info.find("login");
    if (it == account_info.end()) return {};
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (it->is_string()) return it->get<std::string>();
    return {};
}

// Handles one live account update: check the values, note the account, record a snapshot, show the
// tiles, and from time to time reload the curve. An absent or non-object update changes nothing.
void StatisticsPage::update_from_mt5(const std::optional<nlohmann::ordered_json>& account_info) {
    if (!account_info || !account_info->is_object()) return;
    const auto& info = *account_info;
    bool garbage = false;
    // Tells absent from invalid. A missing or null field counts as 0, while text or a non-finite
    // number also sets garbage, which rejects the update after all five fields have been read. An
    // update without "margin" is thus recorded with 0, but one with "margin": "n/a" is dropped.
    auto value = [&](const char* key) {
        auto it = info.find(key);
        if (it == info.end() || it->is_null()) return 0.0;
        if (!it->is_number() || !std::isfinite(it->get<double>())) {
            garbage = true;
            return 0.0;
        }
        return it->get<double>();
    };
    const double balance = value("balance"), equity = value("equity"), margin = value("margin"),
                 free_margin = value("margin_free"), profit = value("profit");
    if (garbage) {
        // A snapshot of made-up zeros would bend the curve: such an update is left out whole.
        log().warning("Account update with a value that is not a number ignored");
        return;
    }
    const std::string account = account_id_of(info);
    // An update without a usable login keeps the account chosen earlier instead of clearing it.
    if (!account.empty() && account != current_account_id_) current_account_id_ = account;

    // Has to be read before the call, because a successful with_journal resets journal_failed_ and
    // the recovery could no longer be noticed.
    const bool was_failed = journal_failed_;
    const bool recorded = with_journal([&](DatabaseManager& db) {
        db.record_equity(balance, equity, margin, free_margin, profit,
                         account.empty() ? AccountId() : AccountId(account));
    });
    // The journal works again: everything it shows is read afresh.
    if (recorded && was_failed) refresh_data();
    // These figures come from the update and not from the journal, so they are shown even when
    // recording failed and the other tiles read "-". It must come after with_journal and the
    // refresh, which would otherwise blank or replace them.
    show_account_values(balance, equity, profit, free_margin);

    // Spares a read of the whole curve on each update. The counter restarts even when the journal
    // is down and the reload is skipped, and rejected updates never reach it.
    if (++chart_update_counter_ >= EQUITY_RELOAD_EVERY) {
        chart_update_counter_ = 0;
        if (!journal_failed_) with_journal([&](DatabaseManager& db) { reload_equity_curve(db); });
    }
}

// The dialog starts with the page's period but keeps its own choice afterwards, so switching there
// leaves the page's table as it is. It formats amounts through the page's money, which keeps both
// in the same currency.
void StatisticsPage::show_full_history_modal() {
    PnLHistoryDialog dialog(
        journal_, [this](double amount, bool with_sign) { return money(amount, with_sign); }, current_period_,
        this);
    get_dialog_factory().exec(dialog);
}

// ---- Full history view ------------------------------------------------------------------------------

PnLHistoryDialog::PnLHistoryDialog(JournalSource journal, std::function<QString(double, bool)> money,
                                   const QString& period, QWidget* parent)
    : QDialog(parent), journal_(std::move(journal)), money_(std::move(money)) {
    setObjectName("pnlHistoryDialog");
    setWindowTitle("P/L History - Full View");
    setModal(true);
    // Sets a lower limit of 85% of the screen in each direction, rounded up: 1366 by 768 gives
    // 1162 by 653. Without a primary screen no limit is set.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize s = screen->geometry().size();
        setMinimumSize(static_cast<int>(std::ceil(s.width() * 0.85)),
                       static_cast<int>(std::ceil(s.height() * 0.85)));
    }
    setStyleSheet(QString("QDialog#pnlHistoryDialog { background-color: %1; }").arg(COLORS.bg_card));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);

    auto* head = new QHBoxLayout;
    head->addWidget(heading("P/L History", 18));
    head->addStretch();
    head->addWidget(view_label());
    period_combo_ = period_list(period);
    period_combo_->setObjectName("historyPeriodCombo");
    head->addWidget(period_combo_);
    layout->addLayout(head);

    error_label_ = error_banner();
    layout->addWidget(error_label_);

    table_ = new QTableWidget(0, 6);
    table_->setObjectName("historyTable");
    table_->setHorizontalHeaderLabels({"#", "Date", "Symbols", "Trades", "Win Rate", "P/L"});
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Must come after the line that stretches all columns, which would otherwise undo it. The
    // fixed mode makes the width of 60 set next hold for the number column, and the other five
    // share the rest.
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    table_->setColumnWidth(0, 60);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(45);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The added rule sets just the font size and leaves the shared colours in force.
    table_->setStyleSheet(table_style() + "QTableWidget { font-size: 15px; }");
    layout->addWidget(table_, 1);

    auto* strip = new QFrame;
    strip->setObjectName("historySummary");
    strip->setStyleSheet(
        QString("QFrame#historySummary { background-color: %1; border-radius: 10px; }").arg(COLORS.bg_input));
    auto* strip_layout = new QHBoxLayout(strip);
    strip_layout->setContentsMargins(20, 12, 20, 12);
    total_trades_ = new QLabel("Total Trades: 0");
    total_trades_->setObjectName("historyTotalTrades");
    total_trades_->setStyleSheet(
        QString("color: %1; font-weight: bold; font-size: 16px; background: transparent;")
            .arg(COLORS.text_primary));
    total_pnl_ = new QLabel("Total P/L: " + money_(0, false));
    total_pnl_->setObjectName("historyTotalPnl");
    total_pnl_->setStyleSheet(
        QString("color: %1; font-weight: bold; font-size: 18px; background: transparent;")
            .arg(COLORS.green_500));
    strip_layout->addWidget(total_trades_);
    strip_layout->addStretch();
    strip_layout->addWidget(total_pnl_);
    layout->addWidget(strip);

    close_button_ = new QPushButton("Close");
    close_button_->setObjectName("historyCloseButton");
    close_button_->setAccessibleName("Close");
    close_button_->setCursor(Qt::PointingHandCursor);
    close_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: %2; border: none; border-radius: 8px;"
                " padding: 10px 30px; font-weight: bold; font-size: 14px; }"
                "QPushButton:hover { background-color: %3; }")
            .arg(COLORS.green_600, COLORS.text_primary, COLORS.green_700));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close_button_);
    layout->addLayout(buttons);

    connect(close_button_, &QPushButton::clicked, this, &QDialog::accept);
    // Connected only after the list has its starting selection, so the first load is the explicit
    // call that follows and happens once.
    connect(period_combo_, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { load_period(text.toLower()); });
    // Uses the text the list really shows and not the period passed in. If that one was unknown,
    // the list fell back to "Daily" and the table agrees with it.
    load_period(period_combo_->currentText().toLower());
}

// Reads the rows, then rebuilds the table and both totals from them. A failure goes through the
// same path with no rows, so the banner appears over an empty table and totals of zero, and
// nothing of the previous period stays visible.
void PnLHistoryDialog::load_period(const QString& period) {
    std::vector<PeriodRow> rows;
    try {
        if (!journal_.open) throw DatabaseError("no journal");
        rows = load_period_rows(journal_.open(), period, FULL_DAYS, FULL_WEEKS, FULL_MONTHS);
        // Reached only if the read did not throw, so a banner from an earlier failure stays until
        // a load works.
        error_label_->hide();
    } catch (const std::exception& e) {
        log().error(std::string("Full history unavailable, trading journal failed: ") + e.what());
        error_label_->setText(journal_error_text(journal_.path, e.what()));
        error_label_->show();
        // Makes the empty result explicit, since the code below runs after a failure too.
        rows.clear();
    }

    table_->setRowCount(0);
    table_->setRowCount(static_cast<int>(rows.size()));
    // The totals are summed from the rows shown, so they cover the chosen period's limit only.
    // Rows with 3 trades and 10 profit, then 2 trades and -4, give 5 trades and a profit of 6.
    long long trades = 0;
    double profit = 0;
    QFont symbols_font("Segoe UI", 11);
    symbols_font.setBold(true);
    QFont pnl_font("Segoe UI", 14);
    pnl_font.setBold(true);
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const PeriodRow& r = rows[static_cast<size_t>(i)];
        trades += r.trades;
        profit += r.profit;
        table_->setItem(i, 0, cell(QString::number(i + 1), COLORS.text_muted, Qt::AlignCenter));
        table_->setItem(i, 1, cell(r.period, COLORS.text_primary));
        if (r.symbols.isEmpty()) {
            table_->setItem(i, 2, cell("-", COLORS.text_muted));
        } else {
            auto* item = cell(r.symbols, COLORS.text_primary);
            item->setFont(symbols_font);
            table_->setItem(i, 2, item);
        }
        table_->setItem(i, 3, cell(QString::number(r.trades), COLORS.text_primary, Qt::AlignCenter));
        const double rate = r.win_rate();
        // Exactly 50 is green, anything between 0 and 50 is red, and 0 is muted: 50.0 is green,
        // 49.9 red. The test uses the unrounded rate, so 49.96 is displayed as "50.0%" but in red.
        const char* rate_color = rate >= 50 ? COLORS.green_500
                                 : rate > 0 ? COLORS.red_500
                                            : COLORS.text_muted;
        table_->setItem(i, 4, cell(percent(rate), rate_color, Qt::AlignCenter));
        auto* pnl = cell(money_(r.profit, true), gain_color(r.profit), Qt::AlignRight);
        pnl->setFont(pnl_font);
        table_->setItem(i, 5, pnl);
    }
    total_trades_->setText(QString("Total Trades: %1").arg(trades));
    total_pnl_->setText("Total P/L: " + money_(profit, true));
    // The whole style is set again because the colour follows the sign of the new total. Size and
    // weight repeat the constructor's values and have to be changed together with them.
    total_pnl_->setStyleSheet(
        QString("color: %1; font-weight: bold; font-size: 18px; background: transparent;")
            .arg(gain_color(profit)));
}

}  // namespace mvx::app
