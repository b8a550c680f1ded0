/*
 * Builds a settings page whose controls act directly on the notification manager. Each control is
 * first set from the manager's current state and only then connected, so building the page writes
 * nothing back. From then on a change by the user goes one way, from control to manager; a change
 * made to the manager elsewhere does not move the controls. The manager is held by reference and
 * must outlive the page.
 */
#include "app/screens/notifications_page.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

#include "app/screens/page_parts.h"
#include "app/styles.h"
#include "notify/notification_manager.h"

namespace mvx::app {

NotificationsPage::NotificationsPage(notify::NotificationManager& manager, QWidget* parent)
    : QWidget(parent), manager_(manager) {
    setObjectName("notificationsPage");
    QVBoxLayout* column = make_scroll_column(this, "Notifications");

    QVBoxLayout* sound = nullptr;
    // make_card() stores the card's inner column in the pointer passed to it, and the rows below
    // are added to that column.
    column->addWidget(make_card("Sound Settings", &sound, 15));
    sound_ = make_switch("Enable Sound Notifications");
    sound_->setObjectName("soundEnabled");
    sound_->setAccessibleName("Enable Sound Notifications");
    // setStyleSheet() replaces the whole sheet, so the rule is appended to the one make_switch()
    // set; otherwise the indicator styling would be lost.
    sound_->setStyleSheet(sound_->styleSheet() + QString("QCheckBox { font-size: 14px; }"));
    sound_->setChecked(manager_.sound_enabled());
    connect(sound_, &QCheckBox::toggled, this, [this](bool on) { manager_.set_sound_enabled(on); });
    sound->addWidget(sound_);

    auto* volume_row = new QHBoxLayout;
    volume_row->addWidget(make_row_label("Volume:"));
    volume_ = new QSlider(Qt::Horizontal);
    volume_->setObjectName("volumeSlider");
    volume_->setAccessibleName("Volume");
    // Must come before setValue(), which clamps to the current range; a slider's default maximum
    // is 99, so full volume would show as 99.
    volume_->setRange(0, 100);
    volume_->setMinimumHeight(24);  // room for the whole round handle
    // Rounded because a product can fall just below the whole number: 0.29 * 100.0 is 28.999...,
    // which a plain cast would turn into 28.
    volume_->setValue(static_cast<int>(std::lround(manager_.master_volume() * 100.0)));
    // The handle is 20 px high on a 10 px groove, so the margin of -5px lets it overhang by (20 -
    // 10) / 2 on both sides.
    volume_->setStyleSheet(
        QString("QSlider::groove:horizontal { height: 10px; background: %1; border: 1px solid %2;"
                " border-radius: 5px; }"
                "QSlider::sub-page:horizontal { background: %3; border-radius: 5px; }"
                "QSlider::handle:horizontal { background: %3; width: 20px; height: 20px; margin: -5px 0;"
                " border-radius: 10px; }")
            .arg(COLORS.bg_main, COLORS.border, COLORS.green_500));
    volume_label_ = make_text(QString("%1%").arg(volume_->value()), COLORS.green_500, 13, false, true);
    volume_label_->setObjectName("volumeValue");
    // A fixed minimum keeps the slider's width steady while the text grows from "0%" to "100%".
    volume_label_->setMinimumWidth(45);
    // Dividing by 100.0 keeps the fraction (45 becomes 0.45); an integer division would give 0 for
    // everything below 100.
    connect(volume_, &QSlider::valueChanged, this, [this](int value) {
        manager_.set_master_volume(value / 100.0);
        volume_label_->setText(QString("%1%").arg(value));
    });
    volume_row->addWidget(volume_, 1);
    volume_row->addWidget(volume_label_);
    sound->addLayout(volume_row);

    test_ = add_button_row(sound, "Test Sound", "testSoundButton", PRIMARY_BUTTON_STYLE);
    // Hands the manager a made-up entry with fixed values; the page plays nothing itself.
    connect(test_, &QPushButton::clicked, this, [this] { manager_.notify_entry("EURUSD", "BUY", 1.085); });

    QVBoxLayout* toast = nullptr;
    column->addWidget(make_card("Toast Notifications", &toast));
    toast_ = make_switch("Enable Toast Notifications (Windows)");
    toast_->setObjectName("toastEnabled");
    toast_->setAccessibleName("Enable Toast Notifications");
    toast_->setChecked(manager_.toast_enabled());
    connect(toast_, &QCheckBox::toggled, this, [this](bool on) { manager_.set_toast_enabled(on); });
    toast->addWidget(toast_);
    toast->addWidget(make_hint("Toast notifications appear in the Windows notification center."));

    QVBoxLayout* system = nullptr;
    column->addWidget(make_card("System Status", &system));
    const notify::NotificationStatus status = manager_.get_status();
    auto state = [](bool available) { return available ? QString("Available") : QString("Not Available"); };
    status_ = make_text(QString("Sound System: %1 (%2 sounds loaded)\nToast System: %3")
                            .arg(state(status.sound_available))
                            .arg(status.sounds_loaded)
                            .arg(state(status.toast_available)),
                        COLORS.text_secondary, 13);
    status_->setObjectName("notificationStatus");
    system->addWidget(status_);
    // Takes the spare height, so the cards stay together at the top of a tall window.
    column->addStretch();
}

}  // namespace mvx::app
