#pragma once
// The program's own toast: a small frameless window that slides up into the bottom-right corner of
// the primary screen, fades in, stays for the given time and fades out. One instance serves the
// whole program (get_toast_widget); it lives on the GUI thread.
//
// Tests drive the animations by setting their current time and read the hide timer; nothing waits
// for real time.

#include <QPoint>
#include <QString>
#include <QWidget>

class QFrame;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QTimer;

namespace mvx::notify {

class NotificationManager;

struct ToastColors {
    const char* background;
    const char* border;
    const char* text;
};
// The colour scheme of a toast kind: "profit", "loss", "entry"; any other kind has the default one.
ToastColors toast_colors(const QString& toast_kind);

class CustomToast : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 320;
    static constexpr int EDGE_MARGIN = 20;  // from the right and bottom of the available area
    static constexpr int START_BELOW = 10;  // the slide starts this far below the visible area
    static constexpr int SLIDE_MS = 300;
    static constexpr int FADE_OUT_MS = 500;

    explicit CustomToast(QWidget* parent = nullptr);

    // Shows the toast, or replaces the one showing: texts and colours change, the window slides up
    // again from below the screen edge and the hide timer starts over. A fade-out still running is
    // stopped, so the new toast is never hidden early by it.
    void show_notification(const QString& title, const QString& message,
                           const QString& toast_kind = "default", int duration_ms = 4000);
    // Stops the hide timer and fades out now; the window hides when the fade ends.
    void fade_out();

    QFrame* container() const { return container_; }
    QLabel* title_label() const { return title_; }
    QLabel* message_label() const { return message_; }
    QTimer* hide_timer() const { return hide_timer_; }
    QGraphicsOpacityEffect* opacity_effect() const { return opacity_; }
    QPropertyAnimation* slide_animation() const { return slide_; }
    QPropertyAnimation* fade_in_animation() const { return fade_in_; }
    QPropertyAnimation* fade_out_animation() const { return fade_out_; }

private:
    QFrame* container_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QGraphicsOpacityEffect* opacity_ = nullptr;
    QPropertyAnimation* slide_ = nullptr;
    QPropertyAnimation* fade_in_ = nullptr;
    QPropertyAnimation* fade_out_ = nullptr;
    QTimer* hide_timer_ = nullptr;
};

// The single toast window, created on the first call once a QApplication exists; null without one.
// GUI thread only.
CustomToast* get_toast_widget();

// Makes the manager show its on-screen toasts through get_toast_widget(). Does nothing (false)
// without a QApplication.
bool install_custom_toast(NotificationManager& manager);

}  // namespace mvx::notify
