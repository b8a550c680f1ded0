/*
 * Shows a coloured, timestamped log in a read-only rich text view under a block-letter banner.
 * add_log turns a message into one HTML block, append_block puts it at the end of the document,
 * and the oldest blocks are cut in batches once the count passes the limit. Two flags steer
 * scrolling: follow_bottom_ says whether the view sticks to the end, and scrolling_ marks moves
 * made by the code so that they are not taken for the user's.
 */
#include "app/terminal_widget.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QScrollBar>
#include <QStringList>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "app/app_constants.h"
#include "app/styles.h"
#include "common/clock.h"

namespace mvx::app {

namespace {

constexpr const char* VIEW_BACKGROUND = "#0d1117";
constexpr const char* TRADE_COLOR = "#a855f7";
constexpr const char* SIGNAL_COLOR = "#06b6d4";
constexpr int SEPARATOR_WIDTH = 63;

// "MAROVINTEX" in a block font, five rows high ('#' is drawn as a full block).
const char* const GLYPHS[][5] = {
    {"#   #", "## ##", "# # #", "#   #", "#   #"},  // M
    {" ### ", "#   #", "#####", "#   #", "#   #"},  // A
    {"#### ", "#   #", "#### ", "#  # ", "#   #"},  // R
    {" ### ", "#   #", "#   #", "#   #", " ### "},  // O
    {"#   #", "#   #", "#   #", " # # ", "  #  "},  // V
    {"###", " # ", " # ", " # ", "###"},            // I
    {"#   #", "##  #", "# # #", "#  ##", "#   #"},  // N
    {"#####", "  #  ", "  #  ", "  #  ", "  #  "},  // T
    {"#####", "#    ", "#### ", "#    ", "#####"},  // E
    {"#   #", " # # ", "  #  ", " # # ", "#   #"},  // X
};

// Joins the same row of each glyph with one blank between letters. Nine glyphs of 5 columns, one
// of 3 and nine blanks make every row 57 characters wide; the rows of a glyph must be equally long
// or the letters after it shift.
QStringList banner_rows() {
    QStringList rows;
    for (int r = 0; r < 5; ++r) {
        QString row;
        for (const auto& glyph : GLYPHS) {
            if (!row.isEmpty()) row += ' ';
            row += QString::fromLatin1(glyph[r]);
        }
        rows << row.replace('#', QChar(0x2588));
    }
    return rows;
}

// An installed fixed-pitch family, for systems that have none of the preferred ones: the banner
// and the columns of the log need one.
QString fixed_pitch_family() {
    // QFontInfo describes the font actually found, not the one asked for, so its fixedPitch()
    // shows whether the request was met. Next come a typewriter hint and a search of the installed
    // families; if all fail, the system's choice is used although it is proportional.
    QFontInfo system(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    if (system.fixedPitch()) return system.family();
    QFont hinted("monospace");
    hinted.setStyleHint(QFont::TypeWriter);
    QFontInfo by_hint(hinted);
    if (by_hint.fixedPitch()) return by_hint.family();
    QFontDatabase db;
    for (const QString& family : db.families())
        if (db.isFixedPitch(family)) return family;
    return system.family();
}

// The text goes in as HTML, so callers must escape it. The three values are filled in with a
// single arg() call, which leaves a "%1" inside a message untouched. pre-wrap keeps runs of
// spaces, which the banner and the version line depend on.
QString span(const char* color, const QString& text, bool bold = false) {
    return QString("<span style=\"color:%1;%2 white-space:pre-wrap;\">%3</span>")
        .arg(QLatin1String(color), bold ? QStringLiteral(" font-weight:bold;") : QString(), text);
}

}  // namespace

TerminalWidget::TerminalWidget(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    view_ = new QTextEdit(this);
    view_->setObjectName("terminalView");
    view_->setAccessibleName("Terminal log");
    view_->setReadOnly(true);
    view_->setAcceptRichText(true);
    view_->setStyleSheet(
        QString("QTextEdit { background-color: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                " font-family: 'Cascadia Code', 'Consolas', 'Courier New', '%6', monospace; font-size: 13px;"
                " padding: 15px; }"
                "QScrollBar:vertical { width: 10px; background: %4; border: none; margin: 0; }"
                "QScrollBar::handle:vertical { background: %3; min-height: 20px; border-radius: 5px; }"
                "QScrollBar::handle:vertical:hover { background: %5; }"
                "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
                "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(VIEW_BACKGROUND, COLORS.green_500, COLORS.border, COLORS.bg_main, COLORS.text_secondary,
                 fixed_pitch_family()));
    layout->addWidget(view_);

    QScrollBar* bar = view_->verticalScrollBar();
    // Only a move by the user changes the flag: scrolling up stops the following, and returning to
    // the very end resumes it.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!scrolling_) follow_bottom_ = value == bar->maximum();
    });
    // The range also changes without a new entry, for example when a resize wraps lines anew; this
    // keeps the end in view then.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (!follow_bottom_) return;
        scrolling_ = true;
        bar->setValue(maximum);
        scrolling_ = false;
    });

    // Must be set before the header is written, because append_block uses it for the header's last
    // lines.
    block_format_.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
    add_ascii_header();
}

// The comparison is exact and case-sensitive, so "info" or an unknown level gets the primary text
// colour.
QString TerminalWidget::level_color(const QString& level) {
    if (level == "INFO") return COLORS.blue_500;
    if (level == "SUCCESS") return COLORS.green_500;
    if (level == "WARNING") return COLORS.yellow_500;
    if (level == "ERROR") return COLORS.red_500;
    if (level == "TRADE") return TRADE_COLOR;
    if (level == "SIGNAL") return SIGNAL_COLOR;
    if (level == "SYSTEM") return COLORS.text_secondary;
    return COLORS.text_primary;
}

// Every new entry scrolls to the end, even if the user had scrolled up.
void TerminalWidget::add_log(const QString& message, const QString& level) {
    QString stamp = QString::fromStdString(format_local(get_clock().now(), "%H:%M:%S"));
    QByteArray color = level_color(level).toLatin1();
    // Messages are plain text: "<=" or markup in a service text must show as written. A message of
    // several lines stays one line of the view (its line breaks become breaks inside that line), so
    // the trimming below counts entries and never cuts one in two.
    QString body = message.toHtmlEscaped();
    // The pair "\r\n" is replaced first, otherwise it would give two breaks. Escaping comes before
    // this, or the inserted tags would show as text.
    body.replace(QLatin1String("\r\n"), QLatin1String("<br>"))
        .replace(QLatin1Char('\r'), QLatin1String("<br>"))
        .replace(QLatin1Char('\n'), QLatin1String("<br>"))
        .replace(QChar(QChar::ParagraphSeparator), QLatin1String("<br>"));
    QString html = span(COLORS.text_muted, "[" + stamp + "]") + " " +
                   span(color.constData(), "[" + level.toHtmlEscaped() + "]", true) + " " +
                   span(COLORS.text_primary, body);
    append_block(html);

    ++entry_count_;
    // Cutting a batch spares a removal on each later entry. With a limit of 1000 and a batch of
    // 200, entry 1001 brings the count down to 801 and the next cut comes 200 entries later. The
    // cut starts at the top of the document, so the banner rows are the first to go.
    if (entry_count_ > MAX_LOG_LINES) {
        QTextCursor cursor(view_->document());
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, TRIM_LINES);
        cursor.removeSelectedText();
        entry_count_ -= TRIM_LINES;
    }
    scroll_to_bottom();
}

void TerminalWidget::clear_terminal() {
    view_->clear();
    // The count starts again with the fresh header, so the next trim comes after a full history.
    entry_count_ = 0;
    add_ascii_header();
}

void TerminalWidget::add_ascii_header() {
    view_->clear();
    int width = 0;
    // The banner's rows touch, so the letters read as solid shapes.
    QTextBlockFormat banner_format = block_format_;
    banner_format.setLineHeight(100, QTextBlockFormat::ProportionalHeight);
    for (const QString& line : banner_rows()) {
        width = std::max(width, static_cast<int>(line.size()));
        append_block(span(COLORS.green_500, line.toHtmlEscaped()), banner_format);
    }
    QString version = QString("v") + VERSION;
    // Right-aligns the version under the banner: a 6-character version gets 51 blanks before it.
    // The lower bound of zero covers a version longer than the banner.
    append_block(span(COLORS.green_500,
                      QString(std::max(0, width - static_cast<int>(version.size())), ' ') + version));
    append_block(span(COLORS.text_secondary, QString(SEPARATOR_WIDTH, QChar(0x2550))));
    append_block(span(COLORS.text_muted, "[System] Initializing Marovintex Trading Bot..."));
    scroll_to_bottom();
}

void TerminalWidget::append_block(const QString& html) { append_block(html, block_format_); }

// Works with a cursor of its own, so the user's selection and position in the view are not used
// for inserting.
void TerminalWidget::append_block(const QString& html, const QTextBlockFormat& format) {
    QTextDocument* doc = view_->document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    // An empty document already holds one block; reusing it avoids a blank first line. Later
    // blocks start with a fresh character format so that nothing carries over from the text
    // before.
    if (doc->isEmpty())
        cursor.setBlockFormat(format);
    else
        cursor.insertBlock(format, QTextCharFormat());
    cursor.insertHtml(html);
}

// Turns following on again, so that a range that grows only after this call is still followed.
// scrolling_ must be set around setValue, whose signal arrives during the call.
void TerminalWidget::scroll_to_bottom() {
    QScrollBar* bar = view_->verticalScrollBar();
    follow_bottom_ = true;
    scrolling_ = true;
    bar->setValue(bar->maximum());
    scrolling_ = false;
}

}  // namespace mvx::app
