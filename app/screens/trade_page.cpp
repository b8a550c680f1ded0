/*
 * Shows the open positions as a table and turns presses on its close buttons into signals. Each
 * update_positions call replaces the kept snapshots and rebuilds the rows from them through
 * fill_row, then sets the count, the bulk buttons and the total from the same pass over the data.
 * The helpers at the top read single fields out of the JSON maps and put a fallback in place of a
 * missing or unusable value. A press closes nothing by itself: the row stays until a later update
 * no longer contains the position.
 */
#include "app/screens/trade_page.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>

#include "app/setting_keys.h"
#include "app/styles.h"
#include "common/money.h"
#include "common/settings.h"

namespace mvx::app {

using json = nlohmann::ordered_json;

namespace {

// The headings stand in the order of the enum below. A column added or moved in one must change in
// the other, because headers are set by position and cells by enum value.
const char* const COLUMNS[] = {"Symbol", "Type", "Lots", "Entry", "TP", "SL", "P/L", "Action"};
enum Column { SYMBOL = 0, TYPE, LOTS, ENTRY, TP, SL, PNL, ACTION, COLUMN_COUNT };
constexpr int ROW_HEIGHT = 60;

const char* const BUY_COLOR = "#16a34a";
const char* const SELL_COLOR = "#dc2626";
const char* const PROFIT_COLOR = "#22c55e";
const char* const LOSS_COLOR = "#ef4444";

// Gives 0.0 for a key that is missing, holds no number or holds NaN or infinity, so callers can
// format the result unchecked. Where 0 must differ from missing, profit_of is used instead.
double number_of(const json& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) return 0.0;
    double v = it->get<double>();
    return std::isfinite(v) ? v : 0.0;
}

// The position's profit; none when it is missing or no finite number.
std::optional<double> profit_of(const json& position) {
    auto it = position.find("profit");
    if (it == position.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// A numeric type of 0 reads as BUY and other numbers as SELL. Text is only put in capitals, so
// "buy" gives "BUY"; a missing or otherwise typed value falls back to SELL.
QString type_text(const json& position) {
    auto it = position.find("type");
    if (it == position.end()) return "SELL";
    if (it->is_number()) return it->get<double>() == 0 ? "BUY" : "SELL";
    if (it->is_string()) return QString::fromStdString(it->get<std::string>()).toUpper();
    return "SELL";
}

// The button starts disabled and stays so until update_positions finds a position it applies to.
QPushButton* small_button(const QString& text, const QString& tip, const char* color, const char* hover,
                          int min_width, int max_width, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setAccessibleName(tip);
    button->setToolTip(tip);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumWidth(min_width);
    button->setMaximumWidth(max_width);
    button->setEnabled(false);
    button->setStyleSheet(QString("QPushButton { background-color: %1; color: white; font-size: 10px;"
                                  " font-weight: bold; padding: 6px 10px; border: none; border-radius: 5px; }"
                                  "QPushButton:hover { background-color: %2; }"
                                  "QPushButton:disabled { background-color: %3; color: %4; }")
                              .arg(color, hover, COLORS.bg_input, COLORS.text_muted));
    // The widths are meant for the theme font; a wider stand-in must not cut the label off.
    button->ensurePolished();
    // The 2 * 10 repeats the side padding of the sheet above and must change with it; the polish
    // before it makes the metrics those of the styled font. A label 40 px wide needs 40 + 20 + 4 =
    // 64, which lifts limits of 50 and 60 both to 64.
    const int needed = button->fontMetrics().horizontalAdvance(text) + 2 * 10 + 4;  // padding, frame
    button->setMinimumWidth(std::max(min_width, needed));
    button->setMaximumWidth(std::max(max_width, needed));
    return button;
}

QTableWidgetItem* cell(const QString& text, const char* color, bool centred = false) {
    auto* item = new QTableWidgetItem(text);
    item->setForeground(QBrush(QColor(color)));
    if (centred) item->setTextAlignment(Qt::AlignCenter);
    return item;
}

QString price_text(double price) { return QString::number(price, 'f', 5); }

// 0 stands for a missing ticket; one sent as text or as a float counts as missing too.
long long ticket_of(const json& position) {
    auto it = position.find("ticket");
    return it != position.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace

QString signed_pnl_text(double profit, const QString& currency_symbol) {
    return (profit >= 0 ? "+" : "-") + currency_symbol + QString::number(std::fabs(profit), 'f', 2);
}

// Keeps a reference to the settings, which must therefore outlive the page. The home controls
// become a child of their card when added to its layout, and so are deleted with the page.
TradePage::TradePage(SettingsProvider& settings, QWidget* home_controls, terminal::MT5Executor* executor,
                     QWidget* parent)
    : QWidget(parent), settings_(settings), home_controls_(home_controls), executor_(executor) {
    setObjectName("tradePage");
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(15);
    layout->setContentsMargins(15, 15, 15, 15);
    if (home_controls_) {
        auto* controls_card = new QFrame;
        controls_card->setStyleSheet(CARD_STYLE);
        auto* controls_layout = new QVBoxLayout(controls_card);
        controls_layout->setContentsMargins(15, 15, 15, 15);
        controls_layout->addWidget(home_controls_);
        layout->addWidget(controls_card, 25);
        layout->addWidget(build_positions_card(), 75);
    } else {
        layout->addWidget(build_positions_card(), 100);
    }
}

// Creates the labels, buttons and table that update_positions and update_free_margin use without a
// null check. The card is returned without a parent; the constructor's layout adopts it.
QWidget* TradePage::build_positions_card() {
    auto* card = new QFrame;
    card->setObjectName("positionsCard");
    card->setStyleSheet(CARD_STYLE);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel("Open Positions");
    title->setStyleSheet(QString("font-family: 'Segoe UI'; font-size: 20pt; font-weight: bold; color: %1;")
                             .arg(COLORS.green_500));
    header->addWidget(title);

    count_badge_ = new QLabel("0");
    count_badge_->setObjectName("positionsCount");
    count_badge_->setStyleSheet(
        QString("background-color: %1; color: %2; padding: 6px 14px; border-radius: 12px;"
                " font-size: 14px; font-weight: bold;")
            .arg(COLORS.bg_input, COLORS.text_secondary));
    header->addWidget(count_badge_);
    header->addStretch();

    free_margin_label_ = new QLabel("Free Margin: $0.00");
    free_margin_label_->setObjectName("freeMarginLabel");
    free_margin_label_->setStyleSheet(
        QString("font-family: 'Segoe UI'; font-size: 12pt; color: %1;").arg(COLORS.text_secondary));
    header->addWidget(free_margin_label_);
    header->addSpacing(15);

    close_negative_button_ = small_button("Close -", "Close all negative positions", COLORS.red_500,
                                          "#dc2626", 50, 60, "closeNegativeButton");
    close_positive_button_ = small_button("Close +", "Close all positive positions", COLORS.green_600,
                                          COLORS.green_500, 50, 60, "closePositiveButton");
    close_all_button_ =
        small_button("All", "Close all positions", "#7c3aed", "#6d28d9", 40, 50, "closeAllButton");
    connect(close_negative_button_, &QPushButton::clicked, this, &TradePage::close_negative_positions);
    connect(close_positive_button_, &QPushButton::clicked, this, &TradePage::close_positive_positions);
    connect(close_all_button_, &QPushButton::clicked, this, &TradePage::close_all_positions);
    header->addWidget(close_negative_button_);
    header->addWidget(close_positive_button_);
    header->addWidget(close_all_button_);
    header->addSpacing(15);

    total_label_ = new QLabel("Total P/L: $0.00");
    total_label_->setObjectName("totalPnlLabel");
    total_label_->setStyleSheet(
        QString("font-family: 'Segoe UI'; font-size: 14pt; font-weight: bold; color: %1;")
            .arg(COLORS.text_secondary));
    header->addWidget(total_label_);
    layout->addLayout(header);

    auto* table_card = new QFrame;
    table_card->setStyleSheet(CARD_STYLE);
    auto* table_layout = new QVBoxLayout(table_card);
    table_layout->setContentsMargins(0, 0, 0, 0);

    table_ = new QTableWidget(0, COLUMN_COUNT);
    table_->setObjectName("positionsTable");
    table_->setAccessibleName("Open positions");
    QStringList headers;
    for (const char* c : COLUMNS) headers << c;
    table_->setHorizontalHeaderLabels(headers);
    table_->verticalHeader()->setVisible(false);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* h = table_->horizontalHeader();
    // Stretch is set on all columns first and then overridden for the two fixed ones; running the
    // loop later would undo them, and a stretched column does not keep a width from
    // setColumnWidth.
    for (int c = 0; c < COLUMN_COUNT; ++c) h->setSectionResizeMode(c, QHeaderView::Stretch);
    h->setSectionResizeMode(PNL, QHeaderView::Fixed);
    h->setSectionResizeMode(ACTION, QHeaderView::Fixed);
    table_->setColumnWidth(PNL, 150);
    table_->setColumnWidth(ACTION, 80);
    // The side and pnl selectors match properties that fill_row sets on its widgets. arg fills the
    // lowest-numbered markers first, so the first call takes %1 to %9 and the second %10 to %12; a
    // marker added in between shifts the rest.
    table_->setStyleSheet(
        QString("QTableWidget { background-color: %1; color: %2; gridline-color: %3; border: none; }"
                "QTableWidget::item { padding: 10px; border-bottom: 1px solid %3; }"
                "QTableWidget::item:selected { background-color: %4; }"
                "QHeaderView::section { background-color: %5; color: %6; font-size: 12px; font-weight: bold;"
                " padding: 10px; border: none; border-bottom: 2px solid %7; }"
                "QLabel[side] { color: white; font-weight: bold; }"
                "QLabel[side=\"buy\"] { background-color: %11; }"
                "QLabel[side=\"sell\"] { background-color: %12; }"
                "QPushButton[pnl] { color: white; font-weight: bold; font-size: 18px; border: none;"
                " border-radius: 4px; }"
                "QPushButton[pnl=\"win\"] { background-color: %7; }"
                "QPushButton[pnl=\"win\"]:hover { background-color: %8; }"
                "QPushButton[pnl=\"loss\"] { background-color: %9; }"
                "QPushButton[pnl=\"loss\"]:hover { background-color: %10; }")
            .arg(COLORS.bg_card, COLORS.text_primary, COLORS.border, COLORS.bg_input, COLORS.bg_main,
                 COLORS.text_secondary, COLORS.green_500, COLORS.green_600, COLORS.red_500)
            .arg(COLORS.red_600, BUY_COLOR, SELL_COLOR));
    // The table and the empty state share one layout, and update_positions shows one of them at a
    // time; a new page starts with the empty state.
    table_->hide();
    table_layout->addWidget(table_);

    empty_state_ = new QWidget;
    empty_state_->setObjectName("positionsEmpty");
    auto* empty_layout = new QVBoxLayout(empty_state_);
    empty_layout->setAlignment(Qt::AlignCenter);
    auto* icon = new QLabel("\U0001F4CA");
    icon->setStyleSheet("font-size: 48pt; background: transparent; border: none;");
    auto* empty_title = new QLabel("No Open Positions");
    empty_title->setStyleSheet(
        QString("font-family: 'Segoe UI'; font-size: 16pt; font-weight: bold; color: %1;"
                " background: transparent; border: none;")
            .arg(COLORS.text_secondary));
    auto* empty_hint = new QLabel("Connect to MT5 and start trading to see your positions here");
    empty_hint->setStyleSheet(
        QString("font-size: 12px; color: %1; background: transparent; border: none;").arg(COLORS.text_muted));
    for (QLabel* l : {icon, empty_title, empty_hint}) {
        l->setAlignment(Qt::AlignCenter);
        empty_layout->addWidget(l);
    }
    table_layout->addWidget(empty_state_);
    layout->addWidget(table_card, 1);
    return card;
}

// Settings passed in win over the page's own. The currency is read anew on each call, so a changed
// setting shows with the next update.
QString TradePage::currency_symbol(const SettingsProvider* settings) const {
    const SettingsProvider& s = settings ? *settings : settings_;
    std::string currency = setting_string(s, settings::DISPLAY_CURRENCY, settings::DEFAULT_DISPLAY_CURRENCY);
    return QString::fromStdString(get_currency_symbol(currency));
}

void TradePage::update_positions(const std::vector<json>& positions, const SettingsProvider* settings) {
    // The rebuild below starts from an empty table: where the user had scrolled to, and the position
    // they had selected, are put back afterwards.
    const int scrolled = table_->verticalScrollBar()->value();
    // The selection is kept as a ticket, because row numbers shift when a position closes: ticket
    // 55 in row 2 is found again in row 1 once row 0 is gone. It must be read before
    // positions_data_ is replaced, as the row index belongs to the old data.
    std::optional<long long> selected;
    if (const QModelIndexList rows = table_->selectionModel()->selectedRows(); !rows.isEmpty()) {
        const int row = rows.front().row();
        if (row >= 0 && row < static_cast<int>(positions_data_.size()))
            selected = ticket_of(positions_data_[static_cast<size_t>(row)]);
    }
    positions_data_ = positions;
    const QString symbol = currency_symbol(settings);
    // Painting is held back so the half-built table is not seen; both ways out of this method have
    // to turn it on again.
    table_->setUpdatesEnabled(false);
    table_->clearContents();
    table_->setRowCount(0);
    // With no positions the total really is zero, so it is written here, in the neutral colour.
    // The free margin label is left as it is.
    if (positions.empty()) {
        table_->setUpdatesEnabled(true);
        table_->hide();
        empty_state_->show();
        count_badge_->setText("0");
        total_label_->setText("Total P/L: " + symbol + "0.00");
        total_label_->setStyleSheet(
            QString("font-family: 'Segoe UI'; font-size: 14pt; font-weight: bold; color: %1;")
                .arg(COLORS.text_secondary));
        close_negative_button_->setEnabled(false);
        close_positive_button_->setEnabled(false);
        close_all_button_->setEnabled(false);
        return;
    }
    empty_state_->hide();
    table_->show();
    // Closing all needs only a row to exist; the other two buttons wait for the signs of the
    // profits.
    close_all_button_->setEnabled(true);

    table_->setRowCount(static_cast<int>(positions.size()));
    // Profits of 12.5, -4 and one missing give a total of 8.5, any_loss and any_win set and
    // every_profit_read false, so both buttons are on while the total label keeps its text. A
    // profit of exactly 0 sets neither flag.
    double total = 0.0;
    bool every_profit_read = true;
    bool any_loss = false;
    bool any_win = false;
    for (int row = 0; row < static_cast<int>(positions.size()); ++row) {
        const json& p = positions[static_cast<size_t>(row)];
        fill_row(row, p, symbol);
        const std::optional<double> profit = profit_of(p);
        if (!profit) every_profit_read = false;
        total += profit.value_or(0.0);
        any_loss = any_loss || profit.value_or(0.0) < 0;
        any_win = any_win || profit.value_or(0.0) > 0;
        // Resetting after the first match keeps a repeated ticket from moving the selection to a
        // later row.
        if (selected && ticket_of(p) == *selected) {
            table_->selectRow(row);
            selected.reset();
        }
    }
    // The layout is forced now because the scroll bar's range may still be that of the emptied
    // table, and setValue is cut to the range. A list that became shorter stops at its new end.
    // Restoring after selectRow also undoes scrolling the selection may have caused.
    table_->doItemsLayout();
    table_->verticalScrollBar()->setValue(scrolled);
    table_->setUpdatesEnabled(true);

    count_badge_->setText(QString::number(positions.size()));
    close_negative_button_->setEnabled(any_loss);
    close_positive_button_->setEnabled(any_win);
    // A sum that misses a position's profit is not the positions' total: the last total stays, as
    // on the home controls beside the table.
    if (!every_profit_read) return;
    total_label_->setText("Total P/L: " + signed_pnl_text(total, symbol));
    total_label_->setStyleSheet(
        QString("font-family: 'Segoe UI'; font-size: 14pt; font-weight: bold; color: %1;")
            .arg(total >= 0 ? COLORS.green_500 : COLORS.red_500));
}

// Fills a row that must already exist, as setItem does not add rows. The table takes ownership of
// each item and cell widget, and the next rebuild discards them.
void TradePage::fill_row(int row, const json& p, const QString& currency) {
    auto symbol_it = p.find("symbol");
    QString name = symbol_it != p.end() && symbol_it->is_string()
                       ? QString::fromStdString(symbol_it->get<std::string>())
                       : QString();
    auto* symbol_item = cell(name, COLORS.text_primary);
    symbol_item->setFont(QFont("Segoe UI", 11, QFont::Bold));
    table_->setItem(row, SYMBOL, symbol_item);

    QString type = type_text(p);
    // A label, because the table's item style would paint over an item's own background.
    auto* type_label = new QLabel(type);
    type_label->setAlignment(Qt::AlignCenter);
    // Set before the label enters the table, so the sheet's selector already sees it when the
    // label is first styled. Only the exact text BUY gets the buy colour.
    type_label->setProperty("side", type == "BUY" ? "buy" : "sell");
    table_->setCellWidget(row, TYPE, type_label);
    QFont bold;
    bold.setBold(true);

    auto* lots = cell(QString::number(number_of(p, "volume"), 'f', 2), COLORS.text_primary, true);
    lots->setFont(bold);
    table_->setItem(row, LOTS, lots);

    auto* entry = cell(price_text(number_of(p, "open_price")), COLORS.text_primary);
    entry->setFont(QFont("Segoe UI", 10));
    table_->setItem(row, ENTRY, entry);

    // A level of 0 shows as a dash, and so does a missing one, which number_of reads as 0.
    double tp = number_of(p, "tp");
    table_->setItem(row, TP, tp > 0 ? cell(price_text(tp), COLORS.green_500) : cell("-", COLORS.text_muted));
    double sl = number_of(p, "sl");
    table_->setItem(row, SL, sl > 0 ? cell(price_text(sl), COLORS.red_500) : cell("-", COLORS.text_muted));

    const std::optional<double> read_profit = profit_of(p);
    const double profit = read_profit.value_or(0.0);
    bool winning = profit >= 0;
    // A profit the terminal could not give is no break-even: the row shows none.
    auto* pnl = read_profit
                    ? cell(signed_pnl_text(profit, currency), winning ? PROFIT_COLOR : LOSS_COLOR, true)
                    : cell("-", COLORS.text_muted, true);
    pnl->setFont(QFont("Segoe UI", 16, QFont::Bold));
    table_->setItem(row, PNL, pnl);

    const long long ticket = ticket_of(p);
    // A cell widget is stretched over its cell; the holder lets the button keep its 40 by 32 px
    // and sit in the middle.
    auto* holder = new QWidget;
    auto* holder_layout = new QHBoxLayout(holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    holder_layout->setAlignment(Qt::AlignCenter);
    auto* close = new QPushButton("\u00d7");
    close->setObjectName(QString("closePosition_%1").arg(ticket));
    close->setAccessibleName(QString("Close position %1").arg(ticket));
    close->setToolTip(QString("Close position %1").arg(ticket));
    close->setCursor(Qt::PointingHandCursor);
    close->setFixedSize(40, 32);
    // Styled by the table's sheet through this property: one sheet parsed once, not one per row at
    // every update.
    close->setProperty("pnl", winning ? "win" : "loss");
    // The ticket is captured by value, so the press names its position without depending on the
    // row number or on positions_data_, which both change with an update.
    connect(close, &QPushButton::clicked, this, [this, ticket] { close_position(ticket); });
    holder_layout->addWidget(close);
    table_->setCellWidget(row, ACTION, holder);
}

void TradePage::update_free_margin(double free_margin) {
    free_margin_label_->setText("Free Margin: " + currency_symbol(nullptr) +
                                QString::fromStdString(format_number(free_margin, 2)));
}

// These four only emit. The table and the buttons stay unchanged until the next update_positions,
// so a second press before it emits the signal again.
void TradePage::close_position(long long ticket) { Q_EMIT close_position_requested(ticket); }
void TradePage::close_all_positions() { Q_EMIT close_all_requested(); }
void TradePage::close_negative_positions() { Q_EMIT close_negative_requested(); }
void TradePage::close_positive_positions() { Q_EMIT close_positive_requested(); }

}  // namespace mvx::app
