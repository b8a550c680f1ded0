/*
 * Draws the program's toast in one reusable window. install_custom_toast gives the notification
 * manager a callback, which fetches the single widget and calls show_notification. That sets texts
 * and colours, measures the height, places the window below the screen and starts the slide, the
 * fade-in and the hide timer. The timer leads to fade_out, and the end of that fade hides the
 * window. The animations share the window's position and opacity, so each show stops the old ones
 * before starting again.
 */
#include "notify/custom_toast.h"

#include <QApplication>
#include <QEasingCurve>
#include <QFont>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "notify/notification_manager.h"

namespace mvx::notify {

// Kinds are compared exactly, case included, so "Profit" gets the default scheme.
ToastColors toast_colors(const QString& toast_kind) {
    if (toast_kind == "profit") return {"#1B5E20", "#4CAF50", "#FFFFFF"};
    if (toast_kind == "loss") return {"#B71C1C", "#F44336", "#FFFFFF"};
    if (toast_kind == "entry") return {"#1A237E", "#3F51B5", "#FFFFFF"};
    return {"#37474F", "#607D8B", "#FFFFFF"};
}

CustomToast::CustomToast(QWidget* parent) : QWidget(parent) {
    // The toast must not take the keyboard focus from the window the user is typing in; the focus
    // settings below serve the same end.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                   Qt::WindowDoesNotAcceptFocus);
    // Lets the desktop show through outside the container's rounded corners.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFixedWidth(WIDTH);
    setObjectName("custom_toast");

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    container_ = new QFrame(this);
    // The style sheet selects the frame by this name. QLabel is itself a QFrame, so a plain QFrame
    // rule would draw the border round both labels too.
    container_->setObjectName("toast_container");
    auto* inner = new QVBoxLayout(container_);
    inner->setContentsMargins(15, 12, 15, 12);
    inner->setSpacing(5);

    title_ = new QLabel(container_);
    title_->setObjectName("toast_title");
    QFont title_font("Segoe UI", 11);
    title_font.setBold(true);
    title_->setFont(title_font);
    // Messages carry outside text (symbols, service errors): shown as written, never as markup.
    title_->setTextFormat(Qt::PlainText);
    message_ = new QLabel(container_);
    message_->setObjectName("toast_msg");
    message_->setFont(QFont("Segoe UI", 10));
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    inner->addWidget(title_);
    inner->addWidget(message_);
    outer->addWidget(container_);

    opacity_ = new QGraphicsOpacityEffect(this);
    opacity_->setOpacity(0.0);
    setGraphicsEffect(opacity_);

    // The end points are set at each show, since they depend on the screen and the toast's height.
    slide_ = new QPropertyAnimation(this, "pos", this);
    slide_->setDuration(SLIDE_MS);
    slide_->setEasingCurve(QEasingCurve::OutCubic);
    fade_in_ = new QPropertyAnimation(opacity_, "opacity", this);
    fade_in_->setDuration(SLIDE_MS);
    fade_in_->setStartValue(0.0);
    fade_in_->setEndValue(1.0);
    fade_out_ = new QPropertyAnimation(opacity_, "opacity", this);
    fade_out_->setDuration(FADE_OUT_MS);
    fade_out_->setStartValue(1.0);
    fade_out_->setEndValue(0.0);
    fade_out_->setEasingCurve(QEasingCurve::InCubic);
    connect(fade_out_, &QPropertyAnimation::finished, this, &QWidget::hide);

    hide_timer_ = new QTimer(this);
    hide_timer_->setSingleShot(true);
    connect(hide_timer_, &QTimer::timeout, this, &CustomToast::fade_out);
}

void CustomToast::show_notification(const QString& title, const QString& message, const QString& toast_kind,
                                    int duration_ms) {
    // stop() does not emit finished: a fade-out cut short here never hides the new toast.
    fade_out_->stop();
    // start() does nothing on an animation that is already running, so both are stopped to begin
    // again from their start values.
    slide_->stop();
    fade_in_->stop();

    ToastColors colors = toast_colors(toast_kind);
    container_->setStyleSheet(QString("QFrame#toast_container { background-color: %1; border: 2px solid %2;"
                                      " border-radius: 10px; }"
                                      " QLabel { color: %3; background: transparent; border: none; }")
                                  .arg(colors.background, colors.border, colors.text));
    title_->setText(title);
    message_->setText(message);

    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);

    // The natural height for the fixed width, the wrapped message included.
    ensurePolished();
    // Style and fonts must be applied before measuring, or the height would be that of the
    // unstyled widgets.
    container_->ensurePolished();
    auto natural_height = [this] {
        // The outer layout keeps the height it had for the container until the container says that
        // changed, which it otherwise does only once the event loop runs.
        container_->layout()->invalidate();
        container_->updateGeometry();
        layout()->invalidate();
        layout()->activate();
        // The wrapped message makes the height depend on the width, so it is asked for at the
        // fixed width.
        return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(WIDTH) : sizeHint().height();
    };
    int height = natural_height();
    // A message too long for the screen would push the toast's top off it: it is cut where the toast
    // reaches the edge margin at the top, and the cut is marked.
    const int most = area.height() - 2 * EDGE_MARGIN;
    // With 768 pixels available the limit is 768 - 2 * 20 = 728.
    if (height > most && !message.isEmpty()) {
        // Lengths count UTF-16 units. A cut between the two halves of a surrogate pair drops the
        // first half as well, so no broken character precedes the ellipsis.
        auto cut = [&message](int length) {
            if (length > 0 && length < message.size() && message.at(length - 1).isHighSurrogate()) --length;
            return message.left(length) + QChar(0x2026);
        };
        int fits = 0, over = message.size();
        // Binary search: over is always a length that is too long, fits one that was measured to
        // fit, or 0. For 10 units, 5 fits, 7 does not, 6 fits, and the search ends with fits at 6
        // and over at 7.
        while (over - fits > 1) {
            const int mid = fits + (over - fits) / 2;
            message_->setText(cut(mid));
            (natural_height() <= most ? fits : over) = mid;
        }
        // The last length tried may have been too long, so the chosen text is set and measured
        // again.
        message_->setText(cut(fits));
        height = natural_height();
    }
    resize(WIDTH, height);
    // In an area of 1920 by 1040 at the origin, a toast 80 high gets x = 1920 - 320 - 20 = 1580
    // and slides from y = 1050 to 1040 - 80 - 20 = 940.
    int x = area.x() + area.width() - WIDTH - EDGE_MARGIN;
    int start_y = area.y() + area.height() + START_BELOW;
    int end_y = area.y() + area.height() - height - EDGE_MARGIN;

    // Placed and made transparent before show(), so it does not flash at its previous position.
    move(x, start_y);
    opacity_->setOpacity(0.0);
    show();

    slide_->setStartValue(QPoint(x, start_y));
    slide_->setEndValue(QPoint(x, end_y));
    slide_->start();
    fade_in_->start();
    // The time counts from the start of the slide: with 4000 ms the fade-out begins at 4000 and
    // the window hides about 500 ms later. Starting a running timer restarts it.
    hide_timer_->start(duration_ms);
}

void CustomToast::fade_out() {
    hide_timer_->stop();
    // Both fades drive the same opacity, so the fade-in must not go on beside the fade-out.
    fade_in_->stop();
    fade_out_->stop();
    fade_out_->start();
}

CustomToast* get_toast_widget() {
    // The pointer clears itself if the widget is destroyed, and the next call then creates a new
    // one.
    static QPointer<CustomToast> toast;
    if (!toast && qobject_cast<QApplication*>(QCoreApplication::instance())) toast = new CustomToast;
    return toast;
}

bool install_custom_toast(NotificationManager& manager) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    // The widget is looked up at each toast and not captured, so the callback holds no pointer
    // that could go stale.
    manager.set_on_screen_toast([](const std::string& title, const std::string& message,
                                   const std::string& toast_kind, int duration_ms) {
        if (CustomToast* toast = get_toast_widget())
            toast->show_notification(QString::fromStdString(title), QString::fromStdString(message),
                                     QString::fromStdString(toast_kind), duration_ms);
    });
    return true;
}

}  // namespace mvx::notify
