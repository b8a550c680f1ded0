#pragma once
// The "Notifications" page: sounds and toasts on or off, the master volume, a test sound, and what
// the notification system found at start-up. The switches go straight to the notification manager
// and are not stored; the page starts from the manager's own state (sounds and toasts on at 70 %
// unless the manager found no device or no toast facility). The status text is computed once.
//
// Tests: build the page on a NotificationManager with a sounds folder, SDL's disk or dummy audio
// driver and a DesktopNotifier double (tests/notify/notify_test_support.h).

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;

namespace mvx::notify {
class NotificationManager;
}

namespace mvx::app {

class NotificationsPage : public QWidget {
    Q_OBJECT
public:
    explicit NotificationsPage(notify::NotificationManager& manager, QWidget* parent = nullptr);

    QCheckBox* sound_box() const { return sound_; }
    QSlider* volume_slider() const { return volume_; }
    QLabel* volume_label() const { return volume_label_; }
    QPushButton* test_button() const { return test_; }
    QCheckBox* toast_box() const { return toast_; }
    QLabel* status_label() const { return status_; }

private:
    notify::NotificationManager& manager_;
    QCheckBox* sound_ = nullptr;
    QSlider* volume_ = nullptr;
    QLabel* volume_label_ = nullptr;
    QPushButton* test_ = nullptr;
    QCheckBox* toast_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace mvx::app
