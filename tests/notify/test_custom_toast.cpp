// The on-screen toast on the offscreen platform: its place on the screen, its colours, and what a
// second toast does to the first. Animations are driven by setting their time.
#include <gmock/gmock.h>

#include <QApplication>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <thread>

#include "notify/custom_toast.h"
#include "notify_test_support.h"

namespace mvx::notify {
namespace {

// QRect::right() and bottom() give the last pixel inside the rectangle, one less than the edge,
// which is why the tests add 1 to them.
QRect available_area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// Runs the slide and the fade-in to their end.
void settle(CustomToast& toast) {
    // The fade-in is set to the same length as the slide, so both animations stand at their end
    // after this call.
    toast.slide_animation()->setCurrentTime(CustomToast::SLIDE_MS);
    toast.fade_in_animation()->setCurrentTime(CustomToast::SLIDE_MS);
}

// Reads one pixel of the rendered container, centred horizontally and five rows above its lower
// edge, where background is expected rather than text.
QColor colour_inside(CustomToast& toast) {
    QImage image = toast.container()->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() - 5);
}

TEST(CustomToast, EndsInTheBottomRightCornerAndGrowsWithAWrappedMessage) {
    CustomToast toast;
    toast.show_notification("Marovintex - Trade Entry", "BUY EURUSD @ 1.08500", "entry");
    QRect area = available_area();
    // In an area 800 pixels wide and high with its origin at 0, the toast starts at x = 800 - 320
    // - 20 = 460 and y = 810, out of sight. Once settled, its right and bottom edges both lie at
    // 780.
    EXPECT_EQ(toast.pos(), QPoint(area.right() + 1 - 320 - 20, area.bottom() + 1 + 10));  // starts below
    EXPECT_DOUBLE_EQ(toast.opacity_effect()->opacity(), 0.0);
    settle(toast);
    int short_height = toast.height();
    EXPECT_EQ(toast.width(), 320);
    EXPECT_EQ(toast.geometry().right() + 1, area.right() + 1 - 20);
    EXPECT_EQ(toast.geometry().bottom() + 1, area.bottom() + 1 - 20);
    EXPECT_DOUBLE_EQ(toast.opacity_effect()->opacity(), 1.0);

    // Long enough to wrap over several lines at the fixed width. The bottom edge must stay where
    // it was, so the extra height goes upwards.
    QString long_message;
    for (int i = 0; i < 12; ++i) long_message += "EURUSD closed at take profit after a long run. ";
    toast.show_notification("Marovintex - Take Profit Hit", long_message, "profit");
    settle(toast);
    EXPECT_GT(toast.height(), short_height + 40);
    EXPECT_EQ(toast.width(), 320);
    EXPECT_EQ(toast.geometry().bottom() + 1, area.bottom() + 1 - 20);
    EXPECT_GE(toast.geometry().top(), area.top());
}

// A message longer than the screen has room for (a service error with a page of text, a run of
// line breaks) keeps the whole toast on the screen: the message is cut short where it would run over
// the top, and the cut shows.
TEST(CustomToast, MessageTallerThanTheScreenIsCutToFitIt) {
    // Three ways to become too tall: wrapped words, explicit line breaks, and characters that take
    // two UTF-16 units each in a QString, where a cut by length could fall inside a pair.
    QString words;
    for (int i = 0; i < 400; ++i) words += "EURUSD closed at take profit after a long run. ";
    QString lines;
    for (int i = 0; i < 300; ++i) lines += "line " + QString::number(i) + "\n";
    QString emoji;
    for (int i = 0; i < 2000; ++i) emoji += QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    CustomToast toast;
    const QRect area = available_area();
    for (const QString& message : {words, lines, emoji}) {
        toast.show_notification("Marovintex - Error", message, "loss");
        settle(toast);
        EXPECT_EQ(toast.width(), 320);
        // The 20 pixel margin kept at the bottom is required at the top as well.
        EXPECT_GE(toast.geometry().top(), area.top() + 20);
        EXPECT_EQ(toast.geometry().bottom() + 1, area.bottom() + 1 - 20);
        const QString shown = toast.message_label()->text();
        // U+2026 is the ellipsis that marks the cut. Without it, the shown text must be an
        // unchanged beginning of the message.
        ASSERT_TRUE(shown.endsWith(QChar(0x2026)));
        EXPECT_TRUE(message.startsWith(shown.chopped(1)));
        // 0xD83D is the leading half of the surrogate pair used here; left alone at the end it
        // would be an invalid character.
        EXPECT_FALSE(shown.chopped(1).endsWith(QChar(0xD83D)));  // no half of a character
        // Guards against a cut that fits the screen by throwing nearly all the text away.
        EXPECT_GT(shown.size(), 20);
        // The window's contents fit its height: nothing of the container is squeezed away.
        EXPECT_LE(toast.layout()->totalHeightForWidth(320), toast.height());
    }
    // A message that fits is shown whole afterwards.
    toast.show_notification("Marovintex - Error", "short", "loss");
    settle(toast);
    EXPECT_EQ(toast.message_label()->text(), "short");
}

TEST(CustomToast, WindowNeverTakesFocusNorATaskBarEntry) {
    CustomToast toast;
    Qt::WindowFlags flags = toast.windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    // The window type is a value spread over several bits, some shared between types, so it is
    // masked out and compared whole; testing a single bit would also accept other types.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(toast.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(toast.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(toast.title_label()->objectName(), "toast_title");
    EXPECT_EQ(toast.message_label()->objectName(), "toast_msg");
    EXPECT_TRUE(toast.message_label()->wordWrap());
}

// "warning" and the empty kind have no colours of their own and must come out like "default". One
// toast is reused for the whole list, so a colour left over from the previous kind would show up
// as a failure.
TEST(CustomToast, EachKindPaintsItsBackgroundAndUnknownKindsTheDefault) {
    const std::vector<std::pair<QString, QString>> cases = {{"profit", "#1b5e20"},  {"loss", "#b71c1c"},
                                                            {"entry", "#1a237e"},   {"default", "#37474f"},
                                                            {"warning", "#37474f"}, {"", "#37474f"}};
    CustomToast toast;
    for (const auto& [kind, background] : cases) {
        toast.show_notification("Marovintex - Notification", "message", kind);
        settle(toast);
        EXPECT_EQ(colour_inside(toast).name(), background) << kind.toStdString();
    }
    EXPECT_EQ(toast.title_label()->palette().color(QPalette::WindowText).name(), "#ffffff");
}

TEST(CustomToast, FadesOutAndHidesWhenItsTimeIsUp) {
    CustomToast toast;
    toast.show_notification("Marovintex - Error", "An error occurred", "loss", 4000);
    settle(toast);
    EXPECT_TRUE(toast.hide_timer()->isActive());
    EXPECT_TRUE(toast.hide_timer()->isSingleShot());
    EXPECT_EQ(toast.hide_timer()->interval(), 4000);

    // Called directly instead of waiting four seconds for the timer. It must stop the timer, and
    // the window stays visible until the fade has reached its end, where it is hidden.
    toast.fade_out();
    EXPECT_FALSE(toast.hide_timer()->isActive());
    EXPECT_TRUE(toast.isVisible());
    toast.fade_out_animation()->setCurrentTime(CustomToast::FADE_OUT_MS);
    EXPECT_DOUBLE_EQ(toast.opacity_effect()->opacity(), 0.0);
    EXPECT_FALSE(toast.isVisible());
}

TEST(CustomToast, SecondToastReplacesTheFirstAndRestartsTheHideTimer) {
    CustomToast toast;
    // A minute for the first toast against four seconds for the second makes a leftover timer easy
    // to tell: its remaining time would be far above the 10000 ms limit checked below.
    toast.show_notification("Marovintex - Trade Entry", "first", "entry", 60000);
    settle(toast);
    toast.show_notification("Marovintex - Stop Loss Hit", "second", "loss", 4000);
    EXPECT_EQ(toast.message_label()->text(), "second");
    EXPECT_EQ(toast.y(), available_area().bottom() + 1 + 10);  // slides up again from below the edge
    EXPECT_TRUE(toast.hide_timer()->isActive());
    EXPECT_EQ(toast.hide_timer()->interval(), 4000);
    EXPECT_LT(toast.hide_timer()->remainingTime(), 10000);  // not what was left of the first one's minute
}

TEST(CustomToast, NewToastStopsAFadeOutStillRunning) {
    CustomToast toast;
    toast.show_notification("Marovintex - Trade Entry", "first", "entry");
    settle(toast);
    toast.fade_out();
    // The fade is left half done. If the new toast did not stop it, it would run on to its end and
    // hide the window with the second message in it.
    toast.fade_out_animation()->setCurrentTime(CustomToast::FADE_OUT_MS / 2);
    toast.show_notification("Marovintex - Take Profit Hit", "second", "profit");
    EXPECT_EQ(toast.fade_out_animation()->state(), QAbstractAnimation::Stopped);
    settle(toast);
    // Lets pending events run first, so a hide still waiting in the queue would be noticed by the
    // checks that follow.
    QApplication::processEvents();
    EXPECT_TRUE(toast.isVisible());
    EXPECT_DOUBLE_EQ(toast.opacity_effect()->opacity(), 1.0);
    EXPECT_TRUE(toast.hide_timer()->isActive());
}

TEST(CustomToast, ManagerShowsItsToastsThroughTheOneWindow) {
    test::ScopedEnv audio("SDL_AUDIODRIVER", std::string("dummy"));
    test::SoundFolder folder;
    auto notifier = std::make_shared<test::RecordingNotifier>();
    NotificationManager manager(folder.sounds(), notifier);
    ASSERT_TRUE(install_custom_toast(manager));
    // The event comes from a worker thread, but Qt widgets may be used only on the GUI thread. The
    // request therefore has to cross over, and processEvents below gives the GUI thread the chance
    // to handle it.
    std::thread worker([&] { manager.notify_tp_hit("EURUSD", 12.5); });
    worker.join();
    QApplication::processEvents();

    CustomToast* toast = get_toast_widget();
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(get_toast_widget(), toast);
    EXPECT_TRUE(toast->isVisible());
    EXPECT_EQ(toast->title_label()->text(), "Marovintex - Take Profit Hit");
    EXPECT_EQ(toast->message_label()->text(), "EURUSD closed at TP\nProfit: +$12.50");
    settle(*toast);
    EXPECT_EQ(colour_inside(*toast).name(), "#1b5e20");
    // Waiting first makes the empty list meaningful: a system toast still on its way would
    // otherwise be missed. With the on-screen toast installed, the desktop notifier must receive
    // nothing.
    manager.wait_for_system_toasts();
    EXPECT_TRUE(notifier->shown().empty());
    manager.set_on_screen_toast(nullptr);
}

}  // namespace
}  // namespace mvx::notify
