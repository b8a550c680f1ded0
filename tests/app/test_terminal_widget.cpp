#include <QApplication>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include "app/screens/system_page.h"
#include "app/styles.h"
#include "app/terminal_widget.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;

namespace {

constexpr int HEADER_LINES = 8;  // five banner rows, version, separator, start line

QString block_text(const TerminalWidget& t, int n) {
    return t.view()->document()->findBlockByNumber(n).text();
}

// The foreground colour of the fragment of the last line that holds `text`.
QString colour_of(const TerminalWidget& t, const QString& text) {
    QTextBlock block = t.view()->document()->lastBlock();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        QTextFragment f = it.fragment();
        if (f.text().contains(text)) return f.charFormat().foreground().color().name();
    }
    return {};
}

class TerminalWidgetTest : public ::testing::Test {
protected:
    test::ScopedEnv tz_{"TZ", "UTC"};
    test::ScopedManualClock clock_{test::utc(2026, 1, 5, 9, 7, 3)};
    // The terminal belongs to a host, as in the window, so a page may take it over.
    std::unique_ptr<QWidget> host_ = std::make_unique<QWidget>();
    TerminalWidget* terminal_ = new TerminalWidget(host_.get());
};

}  // namespace

TEST_F(TerminalWidgetTest, HeaderShowsBannerVersionSeparatorAndStartLine) {
    auto* doc = terminal_->view()->document();
    ASSERT_EQ(doc->blockCount(), HEADER_LINES);
    int width = block_text(*terminal_, 0).size();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(block_text(*terminal_, i).contains(QChar(0x2588))) << i;
        EXPECT_LE(block_text(*terminal_, i).size(), width + 1);
    }
    QString version = block_text(*terminal_, 5);
    EXPECT_TRUE(version.endsWith("v3.31"));
    EXPECT_EQ(version.size(), width) << "the version stands under the banner's right end";
    EXPECT_EQ(block_text(*terminal_, 6), QString(63, QChar(0x2550)));
    EXPECT_EQ(block_text(*terminal_, 7), "[System] Initializing Marovintex Trading Bot...");
}

TEST_F(TerminalWidgetTest, EntryShowsTimeLevelAndMessageAsWritten) {
    terminal_->add_log("[GTS] Reason: Profit $4.90 <= min lock $5.00 <b>bold?</b> & more", "WARNING");
    EXPECT_EQ(terminal_->view()->document()->lastBlock().text(),
              "[09:07:03] [WARNING] [GTS] Reason: Profit $4.90 <= min lock $5.00 <b>bold?</b> & more");
    terminal_->add_log("  Signal: EURUSD BUY Grade:A");
    EXPECT_EQ(terminal_->view()->document()->lastBlock().text(),
              "[09:07:03] [INFO]   Signal: EURUSD BUY Grade:A");
    EXPECT_EQ(colour_of(*terminal_, "[09:07:03]"), COLORS.text_muted);
    EXPECT_EQ(colour_of(*terminal_, "Signal: EURUSD"), COLORS.text_primary);
}

struct LevelCase {
    const char* level;
    const char* colour;
};

class TerminalLevelColour : public TerminalWidgetTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(TerminalLevelColour, LevelNameIsBoldInItsColour) {
    auto c = GetParam();
    terminal_->add_log("message", c.level);
    QString tag = QString("[%1]").arg(c.level);
    EXPECT_EQ(colour_of(*terminal_, tag), QString(c.colour));
    QTextBlock block = terminal_->view()->document()->lastBlock();
    for (auto it = block.begin(); !it.atEnd(); ++it)
        if (it.fragment().text().contains(tag)) {
            EXPECT_GE(it.fragment().charFormat().fontWeight(), QFont::Bold);
        }
}

INSTANTIATE_TEST_SUITE_P(Levels, TerminalLevelColour,
                         ::testing::Values(LevelCase{"INFO", "#3b82f6"}, LevelCase{"SUCCESS", "#22c55e"},
                                           LevelCase{"WARNING", "#eab308"}, LevelCase{"ERROR", "#ef4444"},
                                           LevelCase{"TRADE", "#a855f7"}, LevelCase{"SIGNAL", "#06b6d4"},
                                           LevelCase{"SYSTEM", "#9ca3af"}, LevelCase{"DEBUG", "#ffffff"},
                                           LevelCase{"info", "#ffffff"}));

TEST_F(TerminalWidgetTest, The501stEntryDropsTheFirstHundredLinesAndClearRestoresTheHeader) {
    SystemPage page(terminal_);
    auto* doc = terminal_->view()->document();
    for (int i = 1; i <= TerminalWidget::MAX_LOG_LINES; ++i) terminal_->add_log(QString("entry %1").arg(i));
    EXPECT_EQ(doc->blockCount(), HEADER_LINES + 500);
    EXPECT_EQ(block_text(*terminal_, 7), "[System] Initializing Marovintex Trading Bot...");

    terminal_->add_log("entry 501");
    EXPECT_EQ(doc->blockCount(), HEADER_LINES + 501 - 100);
    // The header's eight lines and entries 1 to 92 are gone.
    EXPECT_TRUE(block_text(*terminal_, 0).endsWith("[INFO] entry 93"));
    EXPECT_TRUE(doc->lastBlock().text().endsWith("entry 501"));
    EXPECT_EQ(terminal_->entry_count(), 401);

    for (int i = 502; i <= 600; ++i) terminal_->add_log(QString("entry %1").arg(i));
    EXPECT_EQ(terminal_->entry_count(), 500);
    terminal_->add_log("entry 601");
    EXPECT_EQ(terminal_->entry_count(), 401);
    EXPECT_TRUE(block_text(*terminal_, 0).endsWith("[INFO] entry 193"));

    page.clear_button()->click();
    EXPECT_EQ(doc->blockCount(), HEADER_LINES);
    EXPECT_TRUE(block_text(*terminal_, 0).contains(QChar(0x2588)));
    EXPECT_EQ(terminal_->entry_count(), 0);
    // After a clear the history is full length again before anything is dropped.
    for (int i = 1; i <= TerminalWidget::MAX_LOG_LINES; ++i) terminal_->add_log("again");
    EXPECT_EQ(block_text(*terminal_, 7), "[System] Initializing Marovintex Trading Bot...");
}

TEST_F(TerminalWidgetTest, StaysScrolledToTheNewestEntry) {
    terminal_->resize(500, 200);
    host_->resize(500, 200);
    host_->show();
    for (int i = 0; i < 80; ++i) terminal_->add_log(QString("line %1").arg(i));
    QApplication::processEvents();
    QScrollBar* bar = terminal_->view()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(TerminalWidgetTest, ShowsTheNewestEntryWhenItsPageIsOpenedLater) {
    // The log fills while another page is in front; opening its page shows the newest lines.
    for (int i = 0; i < 80; ++i) terminal_->add_log(QString("line %1").arg(i));
    host_->resize(500, 200);
    host_->show();
    QApplication::processEvents();
    QScrollBar* bar = terminal_->view()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // A user who scrolled back to read stays there when the window changes size; the next entry
    // brings the view to the bottom again.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    host_->resize(400, 200);
    QApplication::processEvents();
    EXPECT_LT(bar->value(), bar->maximum());
    terminal_->add_log("newest");
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(TerminalWidgetTest, AMessageOfSeveralLinesStaysOneEntry) {
    // Service and terminal errors may span lines; each entry is still one line of the view, so the
    // trimming keeps the history bounded and never cuts an entry in two.
    auto* doc = terminal_->view()->document();
    terminal_->add_log("first\nsecond\r\nthird", "ERROR");
    EXPECT_EQ(doc->blockCount(), HEADER_LINES + 1);
    const QChar line_break(QChar::LineSeparator);
    EXPECT_EQ(doc->lastBlock().text().toStdString(),
              QString("[09:07:03] [ERROR] first%1second%1third").arg(line_break).toStdString());
    for (int i = 2; i <= TerminalWidget::MAX_LOG_LINES + 1; ++i)
        terminal_->add_log(QString("entry %1\nmore").arg(i));
    EXPECT_EQ(doc->blockCount(), HEADER_LINES + 501 - 100);
    EXPECT_EQ(block_text(*terminal_, 0).toStdString(),
              QString("[09:07:03] [INFO] entry 93%1more").arg(line_break).toStdString());
}

TEST_F(TerminalWidgetTest, EveryKindOfLineBreakInAMessageStaysInsideItsEntry) {
    // Text from the service or the terminal may carry any of the breaks Unicode knows; none of them
    // may start a line of its own in the view, or the trimming would cut entries apart.
    auto* doc = terminal_->view()->document();
    const QString breaks[] = {QString(QChar(0x2029)), QString(QChar(0x2028)), "\f",      "\v",
                              QString(QChar(0x0085)), QString(QChar(0x001E)), "\r\r\n\n"};
    for (const QString& b : breaks) {
        const int before = doc->blockCount();
        terminal_->add_log("before" + b + "after", "WARNING");
        EXPECT_EQ(doc->blockCount(), before + 1) << "break U+" << std::hex << b.at(0).unicode();
        EXPECT_TRUE(doc->lastBlock().text().startsWith("[09:07:03] [WARNING] before"));
        EXPECT_TRUE(doc->lastBlock().text().endsWith("after"));
    }
}
