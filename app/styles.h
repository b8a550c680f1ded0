#pragma once
// The theme: the colour table every screen takes its colours from, and the shared style sheets
// built from it.

#include <QString>

namespace mvx::app {

struct Colors {
    const char* bg_main = "#111827";
    const char* bg_card = "#1f2937";
    const char* bg_input = "#374151";
    const char* border = "#374151";
    const char* text_primary = "#ffffff";
    const char* text_secondary = "#9ca3af";
    const char* text_muted = "#6b7280";
    const char* green_500 = "#22c55e";
    const char* green_600 = "#16a34a";
    const char* green_700 = "#15803d";
    const char* red_500 = "#ef4444";
    const char* red_600 = "#dc2626";
    const char* blue_400 = "#60a5fa";
    const char* blue_500 = "#3b82f6";
    const char* yellow_500 = "#eab308";
};

inline constexpr Colors COLORS{};

// The main window: dark background, white text, themed message boxes.
extern const QString DARK_STYLE;
// Navigation buttons: transparent, green text and underline when checked.
extern const QString MENU_BUTTON_STYLE;
// The same with another left/right padding (MENU_BUTTON_STYLE uses MENU_BUTTON_PADDING), for a
// navigation bar whose labels would not fit otherwise.
inline constexpr int MENU_BUTTON_PADDING = 25;
QString menu_button_style(int horizontal_padding);
// Card frames (plain QFrame only, so labels inside stay unframed).
extern const QString CARD_STYLE;
// Line edits.
extern const QString INPUT_STYLE;
// Main action, destructive and warning buttons.
extern const QString PRIMARY_BUTTON_STYLE;
extern const QString DANGER_BUTTON_STYLE;
extern const QString WARNING_BUTTON_STYLE;

// A colour of the table as a QString, for inline style sheets.
inline QString qcolor(const char* value) { return QString::fromLatin1(value); }

}  // namespace mvx::app
