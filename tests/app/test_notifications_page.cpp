// The notifications page on a real notification manager: the samples SDL's disk audio driver writes
// show what the switches and the volume do to the next sound.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include "app/screens/notifications_page.h"
#include "notify/notify_test_support.h"

using namespace mvx;
using namespace mvx::app;

namespace {

// Members are built in this order and destroyed in reverse: the audio and sound folder are in
// place before the manager starts, and the page goes before the manager it refers to.
class NotificationsPageTest : public ::testing::Test {
protected:
    // Waits for the sound to end and shuts the manager down before reading the file. Call it last
    // in a test, since the manager has been cleaned up afterwards.
    std::vector<test::Segment> played() {
        test::wait_until_quiet();
        manager->cleanup();
        return test::read_segments(audio.file);
    }
    static int peak_at(double volume) { return static_cast<int>(test::SoundFolder::LEVEL * volume); }
    // Allows one 128th of the full level, plus one for the fractions lost in whole numbers.
    static bool near(int peak, int expected) {
        return std::abs(peak - expected) <= test::SoundFolder::LEVEL / 128 + 1;
    }

    test::DiskAudio audio;
    test::SoundFolder folder;
    test::ScopedManualClock clock;
    std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
    std::unique_ptr<notify::NotificationManager> manager =
        std::make_unique<notify::NotificationManager>(folder.sounds(), notifier);
    NotificationsPage page{*manager};
};

// Gives 0.0 if the table has no entry row.
double entry_volume() {
    for (const auto& row : notify::sound_table())
        if (row.kind == "entry") return row.volume;
    return 0.0;
}

}  // namespace

TEST_F(NotificationsPageTest, StartsFromTheManagerAndShowsWhatItFound) {
    EXPECT_TRUE(page.sound_box()->isChecked());
    EXPECT_TRUE(page.toast_box()->isChecked());
    EXPECT_EQ(page.volume_slider()->value(), 70);
    EXPECT_EQ(page.volume_label()->text(), "70%");
    const int loaded = manager->get_status().sounds_loaded;
    // Without this check, a manager that loaded nothing would still match the status text below.
    EXPECT_GT(loaded, 0);
    EXPECT_EQ(page.status_label()->text(),
              QString("Sound System: Available (%1 sounds loaded)\nToast System: Available").arg(loaded));
}

TEST_F(NotificationsPageTest, VolumeReachesTheMixerAndSoundsOffSilencesTheNextEvent) {
    page.volume_slider()->setValue(25);
    EXPECT_EQ(page.volume_label()->text(), "25%");
    // The slider counts in percent and the manager in fractions, so 25 becomes 0.25.
    EXPECT_DOUBLE_EQ(manager->get_status().master_volume, 0.25);
    page.test_button()->click();  // an entry sound and toast
    // Lets the test sound finish at its own volume before the switch and the slider change.
    test::wait_until_quiet();

    clock->advance(std::chrono::seconds(2));
    page.sound_box()->click();
    EXPECT_FALSE(manager->sound_enabled());
    manager->notify("tp_hit", "", false);
    manager->notify_entry("GBPUSD", "SELL", 1.27);

    clock->advance(std::chrono::seconds(2));
    // Sound is switched on again, so that only the volume of 0 can silence the next event.
    page.sound_box()->click();
    page.volume_slider()->setValue(0);
    EXPECT_EQ(page.volume_label()->text(), "0%");
    EXPECT_DOUBLE_EQ(manager->get_status().master_volume, 0.0);
    manager->notify("sl_hit", "", false);

    auto segments = played();
    ASSERT_EQ(segments.size(), 1u);  // only the test sound; sounds off and volume 0 stay silent
    // The entry sound's own volume and the master volume multiply, so the peak is a quarter of
    // what the entry sound has at full master volume.
    EXPECT_TRUE(near(segments[0].peak, peak_at(entry_volume() * 0.25))) << segments[0].peak;
}

TEST_F(NotificationsPageTest, TestButtonRaisesATradeEntryAndToastsFollowTheirSwitch) {
    int toasts = 0;
    std::vector<std::string> titles;
    manager->set_on_screen_toast(
        [&](const std::string& title, const std::string& message, const std::string& kind, int) {
            ++toasts;
            titles.push_back(title + " | " + message + " | " + kind);
        });
    page.test_button()->click();
    // Pending events are handled before counting, so a toast delivered through the event loop is
    // seen. The same is done with toasts off, where a late one would raise the count.
    QCoreApplication::processEvents();
    ASSERT_EQ(toasts, 1);
    EXPECT_NE(titles[0].find("EURUSD"), std::string::npos) << titles[0];
    EXPECT_NE(titles[0].find("entry"), std::string::npos) << titles[0];

    page.toast_box()->click();
    EXPECT_FALSE(manager->toast_enabled());
    clock->advance(std::chrono::seconds(2));
    page.test_button()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(toasts, 1);
    page.toast_box()->click();
    EXPECT_TRUE(manager->toast_enabled());
}

// The driver name and the notifier's state are set before the manager is built, and the page after
// it, because each takes its starting state from the one before. Both boxes start unchecked,
// though the sound line still reads "Available" with 0 sounds.
TEST(NotificationsPageStart, ShowsTheManagerStateWhenItStartedWithoutSoundOrToasts) {
    test::TempDir empty;
    test::ScopedEnv driver("SDL_AUDIODRIVER", std::string("no-such-driver"));
    auto notifier = std::make_shared<test::RecordingNotifier>();
    notifier->is_available = false;
    notify::NotificationManager manager(empty.path(), notifier);
    NotificationsPage page(manager);
    EXPECT_FALSE(page.sound_box()->isChecked());
    EXPECT_FALSE(page.toast_box()->isChecked());
    EXPECT_EQ(page.status_label()->text(),
              "Sound System: Available (0 sounds loaded)\nToast System: Not Available");
}
