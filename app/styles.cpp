/*
 * Builds the application's shared style sheets once, during static initialisation. Most are
 * templates whose {name} placeholders themed fills from COLORS; the danger and warning buttons
 * carry literal colours instead. COLORS is a compile-time constant and so is ready before any of
 * these strings, but static objects in other source files must not read the strings, as their
 * order of initialisation is not fixed. The header's extern declarations give these constants
 * external linkage, so it has to be included here.
 */
#include "app/styles.h"

namespace mvx::app {

namespace {
// Replaces {name} placeholders with the colours of the table.
QString themed(QString sheet) {
    // A colour added to Colors needs a row here as well, since a placeholder without one stays in
    // the sheet as written.
    const struct {
        const char* key;
        const char* value;
    } table[] = {
        {"{bg_main}", COLORS.bg_main},           {"{bg_card}", COLORS.bg_card},
        {"{bg_input}", COLORS.bg_input},         {"{border}", COLORS.border},
        {"{text_primary}", COLORS.text_primary}, {"{text_secondary}", COLORS.text_secondary},
        {"{text_muted}", COLORS.text_muted},     {"{green_500}", COLORS.green_500},
        {"{green_600}", COLORS.green_600},       {"{green_700}", COLORS.green_700},
        {"{red_500}", COLORS.red_500},           {"{red_600}", COLORS.red_600},
        {"{blue_400}", COLORS.blue_400},         {"{blue_500}", COLORS.blue_500},
        {"{yellow_500}", COLORS.yellow_500},
    };
    // The braces are part of the key, so {green_500} matches only as a whole and the ordinary
    // braces of the style rules are left alone.
    for (const auto& c : table) sheet.replace(QLatin1String(c.key), QLatin1String(c.value));
    return sheet;
}
}  // namespace

// The minimum width of message boxes applies to their text label only: the icon label beside it keeps
// the icon's own size.
const QString DARK_STYLE = themed(R"(
QMainWindow { background-color: {bg_main}; }
QWidget { color: {text_primary}; font-family: 'Segoe UI', Arial, sans-serif; }
QMessageBox { background-color: {bg_card}; }
QMessageBox QLabel { font-size: 13px; }
QMessageBox QLabel#qt_msgbox_label { min-width: 300px; }
QMessageBox QPushButton {
    background-color: {green_600}; border: none; padding: 8px 20px; border-radius: 6px;
    font-weight: bold; min-width: 80px;
}
QMessageBox QPushButton:hover { background-color: {green_700}; }
)");

// arg() fills in the padding first and themed the colours after it: 25 gives "padding: 15px 25px".
// The transparent 3px bottom border reserves the room for the checked underline, so a button keeps
// its height when selected.
QString menu_button_style(int horizontal_padding) {
    return themed(QString(R"(
QPushButton {
    background-color: transparent; color: {text_secondary}; border: none;
    border-bottom: 3px solid transparent; padding: 15px %1px; font-size: 14px; font-weight: bold;
}
QPushButton:hover { color: {text_primary}; background-color: rgba(255, 255, 255, 0.1); }
QPushButton:checked { color: {green_500}; border-bottom: 3px solid {green_500}; }
)")
                      .arg(horizontal_padding));
}

const QString MENU_BUTTON_STYLE = menu_button_style(MENU_BUTTON_PADDING);

const QString CARD_STYLE = themed(R"(
.QFrame { background-color: {bg_card}; border-radius: 12px; border: 1px solid {border}; }
)");

// Focus changes only the border's colour, not its 2px width, so the text does not shift.
const QString INPUT_STYLE = themed(R"(
QLineEdit {
    padding: 12px 15px; border: 2px solid {border}; border-radius: 8px;
    background-color: {bg_main}; font-size: 13px;
}
QLineEdit:focus { border-color: {green_500}; }
QLineEdit:disabled { background-color: {bg_input}; color: {text_muted}; }
)");

const QString PRIMARY_BUTTON_STYLE = themed(R"(
QPushButton {
    background-color: {green_600}; color: {text_primary}; border: none; padding: 14px 30px;
    border-radius: 8px; font-weight: bold; font-size: 14px;
}
QPushButton:hover { background-color: {green_700}; }
QPushButton:disabled { background-color: {bg_input}; color: {text_muted}; }
)");

// Written without placeholders, so a change to the colour table does not reach it. Hovering
// lightens the button and pressing darkens it.
const QString DANGER_BUTTON_STYLE = R"(
QPushButton {
    background-color: #dc2626; color: white; border: none; padding: 10px 20px;
    border-radius: 8px; font-weight: bold; font-size: 13px;
}
QPushButton:hover { background-color: #ef4444; }
QPushButton:pressed { background-color: #b91c1c; }
QPushButton:disabled { background-color: #374151; color: #6b7280; }
)";

// Literal colours again, with black text for contrast on yellow. There is no pressed rule, so a
// pressed button keeps its hover look.
const QString WARNING_BUTTON_STYLE = R"(
QPushButton {
    background-color: #eab308; color: black; border: none; padding: 10px 20px;
    border-radius: 8px; font-weight: bold; font-size: 13px;
}
QPushButton:hover { background-color: #ca8a04; }
QPushButton:disabled { background-color: #374151; color: #6b7280; }
)";

}  // namespace mvx::app
