/*
 * Checks the prompt service at three levels: a scripted double that answers from a queue and
 * records what it was asked, a scope that swaps the process-wide service, and real message boxes.
 * A real box blocks its caller, so those tests queue a zero-delay timer first; the box's own event
 * loop fires it, and the callback finds the visible box, inspects it and clicks a button so that
 * the call returns. What the callback saw comes back through captured locals, which are checked
 * after the call.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include "app/styles.h"
#include "support/scripted_prompts.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;
using Answer = Prompts::Answer;

TEST(ScriptedPrompts, AnswersInOrderThenTheDefaultAndRecordsEverything) {
    ScriptedPrompts p;
    p.set_next_answer(Answer::Yes);
    p.set_next_answer(Answer::No);
    EXPECT_EQ(p.question(nullptr, "Q1", "first?", Answer::No), Answer::Yes);
    EXPECT_EQ(p.question(nullptr, "Q2", "second?", Answer::Yes), Answer::No);
    // The two queued answers are used up, so each call now returns its own default: No for Q3 and
    // Yes for Q4, which rules out a fixed fallback.
    EXPECT_EQ(p.question(nullptr, "Q3", "third?", Answer::No), Answer::No);
    EXPECT_EQ(p.question(nullptr, "Q4", "fourth?", Answer::Yes), Answer::Yes);
    p.warning(nullptr, "Not Logged In", "Please click the MT5 button to login first");
    ASSERT_EQ(p.shown().size(), 5u);
    EXPECT_EQ(p.count(Prompts::Kind::Question), 4);
    EXPECT_EQ(p.shown()[4].kind, Prompts::Kind::Warning);
    EXPECT_EQ(p.shown()[4].title, "Not Logged In");
}

TEST(Prompts, ProcessWideServiceCanBeReplacedAndRestored) {
    auto scripted = std::make_shared<ScriptedPrompts>();
    {
        // The scope shares ownership of the double, so its record can still be read after the
        // scope has ended.
        ScopedPrompts scope(scripted);
        get_prompts().information(nullptr, "Already Active", "This API key is already active.");
        EXPECT_EQ(&get_prompts(), scripted.get());
    }
    EXPECT_EQ(scripted->shown().size(), 1u);
    EXPECT_NE(dynamic_cast<QtPrompts*>(&get_prompts()), nullptr);
}

class QtQuestion : public ::testing::TestWithParam<QMessageBox::StandardButton> {};

// A real message box, answered by pressing one of its buttons from the event loop.
TEST_P(QtQuestion, ReturnsTheButtonThatWasPressed) {
    QMessageBox::StandardButton press = GetParam();
    QString seen_title;
    QTimer::singleShot(0, [&] {
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
        ASSERT_NE(box, nullptr);
        seen_title = box->windowTitle();
        // The default button must follow the Answer::No passed below, or Return would confirm a
        // removal. The cast brings both sides to one pointer type.
        EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::No));
        box->button(press)->click();
    });
    QtPrompts prompts;
    Answer a = prompts.question(nullptr, "Remove API Key",
                                "Are you sure you want to remove this saved API key?", Answer::No);
    EXPECT_EQ(seen_title, "Remove API Key");
    EXPECT_EQ(a, press == QMessageBox::Yes ? Answer::Yes : Answer::No);
}

INSTANTIATE_TEST_SUITE_P(Buttons, QtQuestion, ::testing::Values(QMessageBox::Yes, QMessageBox::No));

struct BoxText {
    const char* name;
    Prompts::Kind kind;
    QString text;
};

class QtBoxText : public ::testing::TestWithParam<BoxText> {};

// Under the dark style every message box shows its whole text: a short one on a text area of at least
// 300 px, a longer one on one line as wide as it needs, a long one wrapped. The style's fixed minimum
// width once kept the box from wrapping, and a text past 300 px was cut off.
TEST_P(QtBoxText, ShowsTheWholeTextUnderTheDarkStyle) {
    const BoxText& c = GetParam();
    QWidget parent;
    parent.setStyleSheet(DARK_STYLE);
    // Set only once the callback has found the box and its label; without the check at the end, a
    // callback that never ran would pass unnoticed.
    bool seen = false;
    QTimer::singleShot(0, [&] {
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
        ASSERT_NE(box, nullptr);
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        ASSERT_NE(label, nullptr);
        seen = true;
        EXPECT_GE(label->width(), 300);
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        } else {
            // An unwrapped label is compared with the natural width of the same text, laid out
            // apart in the same font. idealWidth() counts the document margin on both sides: with
            // a margin of 4, an ideal width of 408.6 gives 408 - 8 = 400, and a label of 399 still
            // passes through the one pixel of slack.
            QTextDocument doc;
            doc.setDefaultFont(label->font());
            // The same guess a label makes in its automatic text format, so that markup is
            // measured as rendered and not as source.
            if (Qt::mightBeRichText(c.text))
                doc.setHtml(c.text);
            else
                doc.setPlainText(c.text);
            EXPECT_GE(label->contentsRect().width() + 1,
                      static_cast<int>(doc.idealWidth()) - 2 * doc.documentMargin());
        }
        box->buttons().front()->click();
    });
    QtPrompts prompts;
    switch (c.kind) {
        case Prompts::Kind::Warning:
            prompts.warning(&parent, "Not Logged In", c.text);
            break;
        case Prompts::Kind::Question:
            prompts.question(&parent, "Close All", c.text, Answer::No);
            break;
        default:
            prompts.about(&parent, "About Marovintex", c.text);
            break;
    }
    EXPECT_TRUE(seen);
}

// "Long" repeats 54 characters six times, 324 in all, to force wrapping.
INSTANTIATE_TEST_SUITE_P(
    DarkStyle, QtBoxText,
    ::testing::Values(
        BoxText{"Short", Prompts::Kind::Warning, "Please click the MT5 button to login first"},
        BoxText{"PastTheMinimum", Prompts::Kind::Warning,
                "Please click the MT5 button in the top bar to connect your account."},
        BoxText{"Long", Prompts::Kind::Question,
                QString("Close every open position now? The terminal answered: ").repeated(6)},
        BoxText{"Lines", Prompts::Kind::Warning,
                "Authentication Error\n\nYour API token is invalid or has expired.\n\nPlease click the MT5 "
                "button to login again."},
        BoxText{"RichText", Prompts::Kind::About,
                "<h2>Marovintex</h2><p>Version 3.31</p><p>AI-Powered Trading Signals and a rather long line "
                "after it</p>"}),
    [](const auto& info) { return std::string(info.param.name); });
