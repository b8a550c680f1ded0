/*
 * Creates the styled widgets that settings pages are put together from. A page first calls
 * make_scroll_column(), adds cards from make_card() to the column it returns, and then fills each
 * card through the column that call hands out. Text labels for rows and hints all go through
 * make_text(), so their styling is decided in one place. Widgets are created without a parent and
 * get one when they are placed in a widget's layout, so a caller must place what it receives.
 */
#include "app/screens/page_parts.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/styles.h"

namespace mvx::app {

// The page must not have a layout yet, since a widget accepts only one. The returned column
// belongs to the inner content widget, not to the page itself.
QVBoxLayout* make_scroll_column(QWidget* page, const QString& title) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName("pageScroll");
    // Lets the content follow the width of the viewport, so the cards stretch with the window.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Content wider than the viewport is cut off without a bar to reach it, so rows have to fit or
    // wrap.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(
        QString("QScrollArea#pageScroll { background: transparent; border: none; }"
                "QScrollBar:vertical { background: %1; width: 8px; margin: 0; }"
                "QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 30px; }"
                "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }")
            .arg(COLORS.bg_main, COLORS.border));
    auto* content = new QWidget;
    content->setObjectName("pageContent");
    scroll->setWidget(content);
    // Has to follow setWidget(), which turns on the content's background filling; switched off
    // earlier, it would come back and cover the page's background.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    outer->addWidget(scroll);

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(30, 30, 30, 30);
    column->setSpacing(20);
    auto* heading = new QLabel(title);
    heading->setObjectName("pageTitle");
    heading->setStyleSheet(QString("color: %1; font-family: 'Segoe UI'; font-size: 24pt; font-weight: bold;")
                               .arg(COLORS.green_500));
    column->addWidget(heading);
    return column;
}

// `layout` is written without a test, so it must point to a real pointer variable. Rows go into
// that column, below the title already in it.
QFrame* make_card(const QString& title, QVBoxLayout** layout, int spacing) {
    auto* card = new QFrame;
    card->setStyleSheet(CARD_STYLE);
    card->setMinimumWidth(300);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(spacing);
    auto* heading = new QLabel(title);
    heading->setObjectName("cardTitle");
    heading->setStyleSheet(QString("color: %1; font-family: 'Segoe UI'; font-size: 16pt; font-weight: bold; "
                                   "background: transparent;")
                               .arg(COLORS.text_primary));
    column->addWidget(heading);
    *layout = column;
    return card;
}

// The weight is a whole CSS declaration or an empty string, so the sheet stays valid either way.
QLabel* make_text(const QString& text, const char* color, int px, bool wrap, bool bold) {
    auto* label = new QLabel(text);
    label->setWordWrap(wrap);
    label->setStyleSheet(QString("color: %1; font-size: %2px;%3 background: transparent;")
                             .arg(color)
                             .arg(px)
                             .arg(bold ? " font-weight: bold;" : ""));
    return label;
}

// Wrapping is off so that a label beside its control stays on one line.
QLabel* make_row_label(const QString& text) { return make_text(text, COLORS.text_secondary, 13, false); }

void add_row(QVBoxLayout* column, const QString& label, QWidget* value) {
    auto* row = new QHBoxLayout;
    row->addWidget(make_row_label(label));
    row->addWidget(value);
    row->addStretch();
    column->addLayout(row);
}

// The button comes back unconnected; the caller attaches the action. The object name is what tests
// and style rules can find it by, while the accessible name repeats the visible text.
QPushButton* add_button_row(QVBoxLayout* column, const QString& text, const QString& object_name,
                            const QString& style) {
    auto* button = new QPushButton(text);
    button->setObjectName(object_name);
    button->setAccessibleName(text);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(style);
    auto* row = new QHBoxLayout;
    row->addWidget(button);
    row->addStretch();
    column->addLayout(row);
    return button;
}

// Wraps because make_text() wraps by default; changing that default would change the hints too.
QLabel* make_hint(const QString& text, int px) { return make_text(text, COLORS.text_muted, px); }

// The last two rules keep a disabled box readable: ticked it is filled with green_700, unticked
// with the border colour. A caller that wants more rules must append to styleSheet() rather than
// replace it.
QCheckBox* make_switch(const QString& text) {
    auto* box = new QCheckBox(text);
    box->setCursor(Qt::PointingHandCursor);
    box->setStyleSheet(
        QString("QCheckBox { color: %1; background: transparent; spacing: 8px; }"
                "QCheckBox::indicator { width: 20px; height: 20px; border: 2px solid %2; border-radius: 4px;"
                " background-color: %3; }"
                "QCheckBox::indicator:checked { background-color: %4; border-color: %4; }"
                "QCheckBox:disabled { color: %5; }"
                "QCheckBox::indicator:checked:disabled { background-color: %6; border-color: %6; }"
                "QCheckBox::indicator:unchecked:disabled { background-color: %2; }")
            .arg(COLORS.text_primary, COLORS.border, COLORS.bg_main, COLORS.green_500, COLORS.text_muted,
                 COLORS.green_700));
    return box;
}

}  // namespace mvx::app
