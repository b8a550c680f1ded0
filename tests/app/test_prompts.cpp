#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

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
