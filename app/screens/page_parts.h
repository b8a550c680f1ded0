#pragma once
// Building blocks of the settings-style pages: a vertical scroll area holding a titled column of
// cards, the cards themselves, row labels, hints and the themed check box.

#include <QString>

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace mvx::app {

// Fills `page` with a scroll area (no horizontal bar, a thin vertical one) whose column starts with
// the page title; returns the column for the cards.
QVBoxLayout* make_scroll_column(QWidget* page, const QString& title);
// A card frame (at least 300 px wide, margins 20) with its title; `layout` receives the card's column.
QFrame* make_card(const QString& title, QVBoxLayout** layout, int spacing = 10);
// A row label in text_secondary.
QLabel* make_row_label(const QString& text);
// A row of the card: its label, the widget, and space to the right.
void add_row(QVBoxLayout* column, const QString& label, QWidget* value);
// A button of `style` on its own row, left-aligned, with its accessible name.
QPushButton* add_button_row(QVBoxLayout* column, const QString& text, const QString& object_name,
                            const QString& style);
// A muted hint of `px` pixels, wrapped.
QLabel* make_hint(const QString& text, int px = 11);
// A label in `color` at `px` pixels; `bold` and word wrap on request.
QLabel* make_text(const QString& text, const char* color, int px, bool wrap = true, bool bold = false);
// A check box with a 20 x 20 indicator that turns green_500 when ticked.
QCheckBox* make_switch(const QString& text = QString());

}  // namespace mvx::app
