/*
 * Builds the two modal dialogs for entering signals by hand, one for a single signal and one for a
 * grid, on shared helpers for their common rows and look. Each constructor creates the widgets,
 * connects them and then runs the update functions once to fill the live texts. Both the live
 * display and the accept button read the widgets through entry(), and the arithmetic and checks
 * are left to the functions of signal_entry.h. Refused input brings a warning and leaves the
 * dialog open; accepted input is stored in the dialog before accept() closes it, so the caller can
 * read it afterwards.
 */
#include "app/screens/signal_entry_dialogs.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/prompts.h"
#include "app/styles.h"

namespace mvx::app {

// Set on the dialog, this sheet reaches its child widgets too; a widget with a sheet of its own
// overrides it where both set the same property.
QString signal_dialog_style() {
    return QString(
               "QDialog { background-color: %1; }"
               "QLabel { color: %2; font-size: 13px; }"
               "QLineEdit, QComboBox, QSpinBox, QTextEdit { background-color: %3; color: %2;"
               " border: 1px solid %4; border-radius: 6px; padding: 6px; }")
        .arg(COLORS.bg_card, COLORS.text_primary, COLORS.bg_input, COLORS.border);
}

namespace {

QString button_style(const char* colour, const char* hover) {
    return QString(
               "QPushButton { background-color: %1; color: white; border: none; border-radius: 6px;"
               " padding: 10px 20px; font-weight: bold; }"
               "QPushButton:hover { background-color: %2; }")
        .arg(colour, hover);
}

// BUY/SELL toggles: exactly one checked; the checked one wears a white border.
void make_direction_toggles(QPushButton* buy, QPushButton* sell, const char* buy_checked,
                            const char* sell_checked, QObject* owner) {
    // The transparent border reserves the same 2px that the white one takes, so a button does not
    // change size when it is checked.
    auto style = [](const char* colour, const char* checked) {
        return QString(
                   "QPushButton { background-color: %1; color: white; border: 2px solid transparent;"
                   " border-radius: 6px; padding: 8px 24px; font-weight: bold; }"
                   "QPushButton:checked { background-color: %2; border: 2px solid white; }")
            .arg(colour, checked);
    };
    buy->setCheckable(true);
    sell->setCheckable(true);
    buy->setChecked(true);
    buy->setStyleSheet(style(COLORS.green_600, buy_checked));
    sell->setStyleSheet(style(COLORS.red_600, sell_checked));
    // The exclusive group unchecks one button when the other is checked and keeps a click from
    // unchecking the current one. That is why entry() can tell the direction from sell_ alone.
    // `owner` deletes the group; the buttons are not owned by it.
    auto* group = new QButtonGroup(owner);
    group->setExclusive(true);
    group->addButton(buy);
    group->addButton(sell);
}

QComboBox* make_symbol_box() {
    auto* box = new QComboBox;
    // Editable, so a symbol outside the list can be typed. currentText() then returns whatever was
    // typed, which is why the pip rules and hints must cope with unknown names.
    box->setEditable(true);
    for (const auto& s : entry_symbols()) box->addItem(QString::fromStdString(s));
    box->setCurrentIndex(0);
    return box;
}

QComboBox* make_list(const std::vector<std::string>& items, const char* current) {
    auto* box = new QComboBox;
    for (const auto& s : items) box->addItem(QString::fromStdString(s));
    // Selects by text. If `current` is not among the items, the box stays on its first one.
    box->setCurrentText(current);
    return box;
}

void add_heading(QVBoxLayout* layout, const char* title, const char* line) {
    auto* heading = new QLabel(title);
    // Sets its own size because the dialog's sheet would otherwise draw the label at 13px.
    heading->setStyleSheet("font-family: 'Segoe UI'; font-size: 18pt; font-weight: bold;");
    layout->addWidget(heading);
    auto* sub = new QLabel(line);
    sub->setStyleSheet(QString("color: %1; font-size: 12px;").arg(COLORS.text_secondary));
    layout->addWidget(sub);
}

std::string text_of(const QLineEdit* e) { return e->text().toStdString(); }

// The "Symbol:" and "Direction:" rows both dialogs open with.
QComboBox* add_symbol_and_direction(QFormLayout* form, QPushButton* buy, QPushButton* sell,
                                    const char* buy_checked, const char* sell_checked, QObject* owner) {
    // The caller creates the two toggles because it keeps them as members, and gets back the
    // symbol box for the same reason. BUY starts checked.
    QComboBox* symbol = make_symbol_box();
    form->addRow("Symbol:", symbol);
    make_direction_toggles(buy, sell, buy_checked, sell_checked, owner);
    auto* direction = new QHBoxLayout;
    direction->addWidget(buy);
    direction->addWidget(sell);
    // Takes up the spare width, so the toggles stay at the left at their natural size.
    direction->addStretch();
    form->addRow("Direction:", direction);
    return symbol;
}

// "Cancel" on the left, the green accept button on the right.
void add_buttons(QVBoxLayout* layout, QPushButton* cancel, QPushButton* accept) {
    auto* buttons = new QHBoxLayout;
    cancel->setStyleSheet(button_style(COLORS.bg_input, COLORS.border));
    accept->setStyleSheet(button_style(COLORS.green_600, COLORS.green_700));
    buttons->addWidget(cancel);
    buttons->addStretch();
    buttons->addWidget(accept);
    layout->addLayout(buttons);
}

}  // namespace

// ---- manual entry ----

ManualSignalEntryDialog::ManualSignalEntryDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Add Manual Signal");
    setMinimumWidth(500);
    setModal(true);
    setStyleSheet(signal_dialog_style());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(25, 20, 25, 20);
    layout->setSpacing(12);
    add_heading(layout, "Manual Signal Entry", "Add a custom trading signal with your own entry, TP, and SL");

    auto* form = new QFormLayout;
    form->setSpacing(10);
    buy_ = new QPushButton("BUY");
    sell_ = new QPushButton("SELL");
    symbol_ = add_symbol_and_direction(form, buy_, sell_, COLORS.green_500, COLORS.red_500, this);

    entry_ = new QLineEdit;
    sl_ = new QLineEdit;
    tp_ = new QLineEdit;
    form->addRow("Entry Price:", entry_);
    form->addRow("Stop Loss:", sl_);
    form->addRow("Take Profit:", tp_);

    confidence_ = new QSlider(Qt::Horizontal);
    // This range sets the limits of the stored confidence, 0.50 to 1.00; build_manual_signal does
    // not check it again.
    confidence_->setRange(50, 100);
    confidence_->setValue(75);
    // Written out because valueChanged is connected further down and does not fire for the
    // starting value. Change it together with setValue above.
    confidence_label_ = new QLabel("75%");
    auto* confidence_row = new QHBoxLayout;
    confidence_row->addWidget(confidence_);
    confidence_row->addWidget(confidence_label_);
    form->addRow("Confidence:", confidence_row);

    grade_ = make_list(SIGNAL_GRADES, DEFAULT_GRADE);
    timeframe_ = make_list(ENTRY_TIMEFRAMES, DEFAULT_TIMEFRAME);
    form->addRow("Grade:", grade_);
    form->addRow("Timeframe:", timeframe_);
    // The widgets in the form were made without a parent. Joining the dialog's layout makes them
    // children of the dialog, which then deletes them.
    layout->addLayout(form);

    auto* panel = new QWidget;
    // The name limits the sheet below to the panel itself, so its background and rounded corners
    // do not spread to the labels inside.
    panel->setObjectName("ratioPanel");
    panel->setStyleSheet(
        QString("QWidget#ratioPanel { background-color: %1; border-radius: 8px; }").arg(COLORS.bg_main));
    auto* panel_row = new QHBoxLayout(panel);
    panel_row->setContentsMargins(15, 10, 15, 10);
    ratio_label_ = new QLabel;
    pips_label_ = new QLabel;
    panel_row->addWidget(ratio_label_);
    panel_row->addStretch();
    panel_row->addWidget(pips_label_);
    layout->addWidget(panel);

    cancel_ = new QPushButton("Cancel");
    add_ = new QPushButton("Add Signal");
    add_buttons(layout, cancel_, add_);

    // The symbol decides both the example prices and the pip size, so both displays follow it. The
    // direction toggles are not connected, because the ratio does not depend on them.
    connect(symbol_, &QComboBox::currentTextChanged, this, [this] {
        update_hints();
        update_ratio();
    });
    for (QLineEdit* e : {entry_, sl_, tp_})
        connect(e, &QLineEdit::textChanged, this, [this] { update_ratio(); });
    connect(confidence_, &QSlider::valueChanged, this,
            [this](int v) { confidence_label_->setText(QString("%1%").arg(v)); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, &ManualSignalEntryDialog::validate_and_accept);
    // No signal has fired yet, so these calls put in the first placeholders and the dashes of the
    // empty panel.
    update_hints();
    update_ratio();
}

// Takes the fields as typed, without checks, since update_ratio calls it on every keystroke while
// the prices may be incomplete.
ManualEntry ManualSignalEntryDialog::entry() const {
    ManualEntry e;
    e.symbol = symbol_->currentText().toStdString();
    e.direction = sell_->isChecked() ? "SELL" : "BUY";
    e.entry = text_of(entry_);
    e.stop_loss = text_of(sl_);
    e.take_profit = text_of(tp_);
    e.confidence = confidence_->value();
    e.grade = grade_->currentText().toStdString();
    e.timeframe = timeframe_->currentText().toStdString();
    return e;
}

// A placeholder shows just while its field is empty and is not part of text(), so an example price
// cannot end up in a signal.
void ManualSignalEntryDialog::update_hints() {
    const PriceHints hints = price_hints(symbol_->currentText().toStdString());
    entry_->setPlaceholderText(QString::fromStdString(hints.entry));
    sl_->setPlaceholderText(QString::fromStdString(hints.stop_loss));
    tp_->setPlaceholderText(QString::fromStdString(hints.take_profit));
}

// Works everything out again from the widgets on each change, so no partial state can go stale.
// The styles are set again each time as well, since the panel can go back from a ratio to dashes
// when a field is cleared.
void ManualSignalEntryDialog::update_ratio() {
    const ManualEntry e = entry();
    panel_ = ratio_panel(e.symbol, e.entry, e.stop_loss, e.take_profit);
    ratio_label_->setText(QString::fromStdString(panel_.ratio_text()));
    pips_label_->setText(QString::fromStdString(panel_.distance_text()));
    if (panel_.shown) {
        // Compares the unrounded ratio: 1.67 is green, 1.2 yellow and 0.8 red. A ratio of 1.499
        // reads "1.50" on screen but is still yellow. Red does not mean refused, as validation
        // accepts ratios from 0.5.
        const char* colour = panel_.ratio >= 1.5   ? COLORS.green_500
                             : panel_.ratio >= 1.0 ? COLORS.yellow_500
                                                   : COLORS.red_500;
        ratio_label_->setStyleSheet(QString("color: %1; font-size: 14px; font-weight: bold;").arg(colour));
    } else {
        ratio_label_->setStyleSheet(QString("color: %1; font-size: 14px;").arg(COLORS.text_secondary));
    }
    pips_label_->setStyleSheet(QString("color: %1; font-size: 12px;").arg(COLORS.text_muted));
}

// Validates afresh from the widgets and does not rely on panel_, which knows nothing of the
// direction.
void ManualSignalEntryDialog::validate_and_accept() {
    EntryResult r = build_manual_signal(entry(), get_clock().now());
    if (!r.error.empty()) {
        get_prompts().warning(this, "Validation Error", QString::fromStdString(r.error));
        return;
    }
    // An empty error comes with exactly one record, so front() is valid here. The record must be
    // stored before accept(), which closes the dialog and notifies whoever waits for the result.
    signal_ = std::move(r.records.front());
    accept();
}

// ---- grid entry ----

GridEntryDialog::GridEntryDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Grid Entry - Multiple Entries");
    setMinimumWidth(550);
    setModal(true);
    setStyleSheet(signal_dialog_style());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(25, 20, 25, 20);
    layout->setSpacing(12);
    add_heading(layout, "Grid Entry Setup",
                "Create multiple entries at different price levels for the same symbol");

    auto* form = new QFormLayout;
    form->setSpacing(10);
    buy_ = new QPushButton("BUY");
    sell_ = new QPushButton("SELL");
    symbol_ = add_symbol_and_direction(form, buy_, sell_, COLORS.green_600, COLORS.red_600, this);

    base_ = new QLineEdit;
    base_->setPlaceholderText("Starting entry price");
    form->addRow("Base Entry Price:", base_);
    count_ = new QSpinBox;
    // The spin boxes keep count and spacing within their ranges, and neither grid_levels nor the
    // builder checks them again. Raising the upper limit also lowers the confidence of the last
    // levels, which drops by 0.05 per level.
    count_->setRange(2, 10);
    count_->setValue(3);
    form->addRow("Number of Entries:", count_);
    spacing_ = new QSpinBox;
    spacing_->setRange(5, 500);
    spacing_->setValue(50);
    form->addRow("Entry Spacing (pips):", spacing_);
    sl_ = new QLineEdit;
    sl_->setPlaceholderText("Same SL for all entries");
    form->addRow("Stop Loss:", sl_);
    tp_mode_ = make_list(TP_MODE_NAMES, TP_MODE_NAMES.front().c_str());
    form->addRow("Take Profit Mode:", tp_mode_);
    tp_ = new QLineEdit;
    tp_->setPlaceholderText("TP for first entry");
    form->addRow("Base Take Profit:", tp_);
    grade_ = make_list(SIGNAL_GRADES, DEFAULT_GRADE);
    form->addRow("Grade:", grade_);
    layout->addLayout(form);

    auto* preview_heading = new QLabel("Preview Entries:");
    preview_heading->setStyleSheet("font-family: 'Segoe UI'; font-size: 12pt; font-weight: bold;");
    layout->addWidget(preview_heading);
    preview_ = new QTextEdit;
    preview_->setReadOnly(true);
    // Keeps each level on one line; a longer line scrolls sideways.
    preview_->setLineWrapMode(QTextEdit::NoWrap);
    preview_->setMaximumHeight(150);
    // Wide enough for a whole line of the largest prices ("Entry 10: SELL @ 105000.00000 | ...").
    preview_->ensurePolished();
    // A line for entry 10 with three prices of six digits before the point and a ratio like 1.50
    // has 80 characters, so 96 leaves some room. The 30 extra pixels are on top of the text width.
    preview_->setMinimumWidth(QFontMetrics(preview_->font()).horizontalAdvance(QString(96, '0')) + 30);
    preview_->setStyleSheet(
        QString("QTextEdit { background-color: %1; font-family: monospace; }").arg(COLORS.bg_main));
    layout->addWidget(preview_);

    cancel_ = new QPushButton("Cancel");
    // Gets its caption from update_preview, which puts the number of entries in it.
    create_ = new QPushButton;
    add_buttons(layout, cancel_, create_);

    // One handler serves every input that affects the preview or the button's caption. The grade
    // is left out because neither shows it.
    auto refresh = [this] { update_preview(); };
    connect(symbol_, &QComboBox::currentTextChanged, this, refresh);
    // The toggles are exclusive, so buy_ changes whenever the direction does. Connecting sell_ as
    // well would only refresh twice per switch.
    connect(buy_, &QPushButton::toggled, this, refresh);
    connect(base_, &QLineEdit::textChanged, this, refresh);
    // qOverload picks the int version, needed where the Qt version also has a valueChanged that
    // carries text.
    connect(count_, qOverload<int>(&QSpinBox::valueChanged), this, refresh);
    connect(spacing_, qOverload<int>(&QSpinBox::valueChanged), this, refresh);
    connect(sl_, &QLineEdit::textChanged, this, refresh);
    connect(tp_mode_, qOverload<int>(&QComboBox::currentIndexChanged), this, refresh);
    connect(tp_, &QLineEdit::textChanged, this, refresh);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(create_, &QPushButton::clicked, this, &GridEntryDialog::create_entries);
    // Has to come after create_ and preview_ exist, as it writes to both.
    update_preview();
}

GridEntry GridEntryDialog::entry() const {
    GridEntry g;
    g.symbol = symbol_->currentText().toStdString();
    g.direction = sell_->isChecked() ? "SELL" : "BUY";
    g.base_entry = text_of(base_);
    g.stop_loss = text_of(sl_);
    g.take_profit = text_of(tp_);
    g.count = count_->value();
    g.spacing_pips = spacing_->value();
    // Relies on the rows being in the order of TpMode. currentIndex() is -1 when nothing is
    // selected, and max turns that into the first mode, Same.
    g.tp_mode = static_cast<TpMode>(std::max(0, tp_mode_->currentIndex()));
    g.grade = grade_->currentText().toStdString();
    return g;
}

// Runs on each keystroke, so problems are reported as text in the preview box; the warning dialog
// is kept for create_entries.
void GridEntryDialog::update_preview() {
    create_->setText(QString("Create %1 Entries").arg(count_->value()));
    preview_->setPlainText(QString::fromStdString(grid_preview(entry())));
}

// Builds the records from the fields again instead of from the preview text, because an empty
// field that the preview tolerates must be refused here. On an error signals_ is left untouched.
void GridEntryDialog::create_entries() {
    EntryResult r = build_grid_signals(entry(), get_clock().now());
    if (!r.error.empty()) {
        get_prompts().warning(this, "Validation Error", QString::fromStdString(r.error));
        return;
    }
    signals_ = std::move(r.records);
    accept();
}

}  // namespace mvx::app
