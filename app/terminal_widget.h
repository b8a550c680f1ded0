#pragma once
// The terminal-style log view at the centre of the window. Every line shows the local time, the
// level in its colour and the message as plain text. The history is bounded: past MAX_LOG_LINES
// entries the oldest TRIM_LINES lines are dropped.

#include <QString>
#include <QTextBlockFormat>
#include <QWidget>

class QTextEdit;

namespace mvx::app {

class TerminalWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int MAX_LOG_LINES = 500;
    static constexpr int TRIM_LINES = 100;

    explicit TerminalWidget(QWidget* parent = nullptr);

    // The colour of a level; levels outside the table take the primary text colour.
    static QString level_color(const QString& level);

    QTextEdit* view() const { return view_; }
    // Entries appended since construction or the last clear, less the trimmed ones.
    int entry_count() const { return entry_count_; }

public Q_SLOTS:
    // Appends one entry and scrolls to the bottom. GUI thread only.
    void add_log(const QString& message, const QString& level = QStringLiteral("INFO"));
    // Empties the view and writes the header again.
    void clear_terminal();
    // Writes the banner, the version, the separator and the start line.
    void add_ascii_header();

private:
    void append_block(const QString& html);
    void append_block(const QString& html, const QTextBlockFormat& format);
    void scroll_to_bottom();

    QTextEdit* view_ = nullptr;
    QTextBlockFormat block_format_;
    int entry_count_ = 0;
    // The view follows the newest entry until the user scrolls away from the bottom, also when its
    // layout changes later (the page is opened for the first time, the window is resized).
    bool follow_bottom_ = true;
    bool scrolling_ = false;
};

}  // namespace mvx::app
