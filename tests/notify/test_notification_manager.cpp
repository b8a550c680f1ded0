// The notification manager's start-up, texts, switches and toast routing (SDL's dummy audio driver;
// what the sounds really sound like is checked in test_sound_output.cpp).
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QThread>
#include <thread>

#include "notify_test_support.h"

namespace mvx::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One call of the on-screen callback: what it was given, plus the thread it ran on, so tests can
// check the texts and the delivery thread together.
struct ShownToast {
    std::string title, message, kind;
    int duration_ms;
    QThread* thread;
};

// The manager is a local of each test, so it is gone before the folder, the notifier and on_screen
// that it or its callback refers to.
class NotificationManagerTest : public ::testing::Test {
protected:
    // Without an argument the manager reads the fixture's own sounds folder. The callback
    // installed here captures the fixture, so the manager must not outlive the test.
    std::unique_ptr<NotificationManager> make(std::optional<std::filesystem::path> dir = std::nullopt) {
        auto m = std::make_unique<NotificationManager>(dir ? *dir : folder.sounds(), notifier);
        m->set_on_screen_toast(
            [this](const std::string& t, const std::string& msg, const std::string& k, int d) {
                // The vector has no lock; this works because the callback runs on the thread that
                // calls deliver(), even when a worker raised the notification.
                on_screen.push_back({t, msg, k, d, QThread::currentThread()});
            });
        return m;
    }
    // Runs the calls posted to the application's thread.
    void deliver() { QCoreApplication::processEvents(); }

    // Declared first, so it is in place before the other members are built and goes last.
    test::ScopedEnv driver{"SDL_AUDIODRIVER", std::string("dummy")};
    test::SoundFolder folder;
    // Shared with the manager, so a test can set its failure fields before or after make() and
    // read back the toasts it received.
    std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
    std::vector<ShownToast> on_screen;
};

TEST_F(NotificationManagerTest, StartsWithEverySoundLoadedAndTheToastSideReady) {
    // The capture must exist before make(), because the lines checked below are logged while the
    // manager is being built.
    test::LogCapture logs;
    auto m = make();
    auto s = m->get_status();
    EXPECT_TRUE(s.sound_available);
    EXPECT_TRUE(s.sound_enabled);
    EXPECT_TRUE(s.toast_available);
    EXPECT_TRUE(s.toast_enabled);
    EXPECT_EQ(s.toast_library, "recording");
    EXPECT_DOUBLE_EQ(s.master_volume, 0.7);
    EXPECT_EQ(s.sounds_loaded, 8);  // one per kind, also where kinds share a file
    EXPECT_EQ(s.sounds_total, 8);
    EXPECT_EQ(s.sounds_dir, folder.sounds().string());
    EXPECT_TRUE(logs.contains("notification_manager - INFO - Sound system initialized"));
    EXPECT_TRUE(
        logs.contains("notification_manager - INFO - Toast notification system initialized (recording)"));
}

// Runs two managers in turn: one on a folder that does not exist, one on a folder with a missing
// and an unreadable file.
TEST_F(NotificationManagerTest, MissingSoundsFolderOrFileOnlySilencesWhatIsMissing) {
    test::LogCapture logs;
    auto missing = folder.dir / "nowhere";
    auto m = make(missing);
    EXPECT_EQ(m->get_status().sounds_loaded, 0);
    EXPECT_EQ(m->get_status().sounds_total, 8);
    // A missing folder leaves the sound switch on with 0 of 8 loaded, unlike a missing audio
    // device, which turns it off.
    EXPECT_TRUE(m->get_status().sound_enabled);
    EXPECT_TRUE(logs.contains("WARNING - Sounds directory not found: " + missing.string()));
    m->notify("entry");  // no sound, still a toast
    deliver();
    EXPECT_EQ(on_screen.size(), 1u);
    // The assignment below would build the new manager before destroying the old one; resetting
    // first keeps two of them from sharing the mixer's process-wide state.
    m.reset();

    std::filesystem::remove(folder.sounds() / "entry.wav");  // entry, new_signal and connection use it
    std::ofstream(folder.sounds() / "tp_hit.wav") << "not a wave file";
    m = make();
    // Of 8 kinds, three lose the shared entry.wav and tp_hit fails to load: 8 - 3 - 1 = 4.
    EXPECT_EQ(m->get_status().sounds_loaded, 4);
    EXPECT_TRUE(logs.contains("DEBUG - Sound file not found: " + (folder.sounds() / "entry.wav").string()));
    EXPECT_TRUE(logs.contains("ERROR - Failed to load sound tp_hit: "));
}

TEST_F(NotificationManagerTest, NoAudioDeviceTurnsSoundsOffWithOneLogLine) {
    // Covers the fixture's "dummy" driver with a name SDL does not know, so opening the audio
    // device fails inside make().
    test::ScopedEnv none("SDL_AUDIODRIVER", std::string("no_such_device"));
    test::LogCapture logs;
    auto m = make();
    EXPECT_FALSE(m->get_status().sound_enabled);
    EXPECT_EQ(m->get_status().sounds_loaded, 0);
    int lines = 0;
    // Only warnings and above are counted, so informational lines may come and go without breaking
    // the one-line rule.
    for (const auto& r : logs.records())
        if (r.level >= LogLevel::Warning) {
            ++lines;
            EXPECT_THAT(r.message, HasSubstr("Failed to initialize sound system: "));
        }
    EXPECT_EQ(lines, 1);
    m->notify("error", "still shown");
    deliver();
    ASSERT_EQ(on_screen.size(), 1u);
    // Cleanup has to cope with audio that was not opened.
    m->cleanup();
}

// Amounts get two decimals and the price five: 1.085 becomes 1.08500. A loss of -1234.5 loses its
// sign and reads $1234.50, while a profit of 12.5 gets a plus sign. An omitted or empty message
// takes the kind's default text; "trade" has none, so its message stays empty.
TEST_F(NotificationManagerTest, ToastTextsFollowTheSoundTable) {
    struct Case {
        // A callable rather than a kind name, so one table covers the specialised calls as well as
        // plain notify().
        std::function<void(NotificationManager&)> raise;
        std::string title, message, kind;
    };
    const std::vector<Case> cases = {
        {[](auto& m) { m.notify_entry("EURUSD", "BUY", 1.085); }, "Marovintex - Trade Entry",
         "BUY EURUSD @ 1.08500", "entry"},
        {[](auto& m) { m.notify_sl_hit("XAUUSD", -1234.5); }, "Marovintex - Stop Loss Hit",
         "XAUUSD closed at SL\nLoss: $1234.50", "loss"},
        {[](auto& m) { m.notify_tp_hit("GBPUSD", 12.5); }, "Marovintex - Take Profit Hit",
         "GBPUSD closed at TP\nProfit: +$12.50", "profit"},
        {[](auto& m) { m.notify_connection("MT5", true); }, "Marovintex - Connected",
         "MT5 connected successfully", "default"},
        {[](auto& m) { m.notify_connection("API", false); }, "Marovintex - Error", "API disconnected",
         "loss"},
        {[](auto& m) { m.notify_error("Signal Error", "timeout"); }, "Marovintex - Error",
         "Signal Error: timeout", "loss"},
        {[](auto& m) { m.notify("global_tp"); }, "Marovintex - Global TP Triggered",
         "All positions closed with profit", "profit"},
        {[](auto& m) { m.notify("trailing_tp", ""); }, "Marovintex - Trailing TP Updated",
         "Trailing take profit level updated", "default"},
        {[](auto& m) { m.notify("new_signal"); }, "Marovintex - New Signal", "New trading signal received",
         "entry"},
        {[](auto& m) { m.notify("trade", "Global Trailing Stop: Locked $50.00 profit"); },
         "Marovintex - Notification", "Global Trailing Stop: Locked $50.00 profit", "default"},
        {[](auto& m) { m.notify("trade"); }, "Marovintex - Notification", "", "default"},
    };
    auto m = make();
    // All cases are raised before one delivery, so comparing by index also checks that posted
    // toasts keep their order.
    for (const auto& c : cases) c.raise(*m);
    deliver();
    // Stops the test on a wrong count, since the loop indexes on_screen by case.
    ASSERT_EQ(on_screen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].message);
        EXPECT_EQ(on_screen[i].title, cases[i].title);
        EXPECT_EQ(on_screen[i].message, cases[i].message);
        EXPECT_EQ(on_screen[i].kind, cases[i].kind);
        EXPECT_EQ(on_screen[i].duration_ms, 4000);
    }
    EXPECT_TRUE(notifier->shown().empty());  // the on-screen toast was preferred
}

TEST_F(NotificationManagerTest, OnScreenToastRequestsFromAnyThreadRunOnTheApplicationThread) {
    auto m = make();
    std::thread worker([&] { m->notify_tp_hit("EURUSD", 1.0); });
    // Joining first means the emptiness check cannot race with the worker: the request has been
    // posted but not yet run.
    worker.join();
    EXPECT_TRUE(on_screen.empty());  // posted, not run on the worker
    deliver();
    ASSERT_EQ(on_screen.size(), 1u);
    EXPECT_EQ(on_screen[0].thread, QCoreApplication::instance()->thread());

    // The third argument switches the toast off for this one call, so the count stays at 1.
    m->notify("entry", "no toast", false);
    deliver();
    EXPECT_EQ(on_screen.size(), 1u);
}

// Covers both ways to the system toast: no callback at all, then a callback that is present but
// switched off.
TEST_F(NotificationManagerTest, SystemToastWhenNoOnScreenToastCanBeHad) {
    auto m = make();
    m->set_on_screen_toast(nullptr);
    m->notify_sl_hit("EURUSD", 3.0);
    m->wait_for_system_toasts();  // one at a time, so they arrive in order
    // Accepts whatever arguments it is given and would leave a blank record, so an empty on_screen
    // shows that the switch outranks an installed callback.
    m->set_on_screen_toast([this](auto&&...) { on_screen.push_back({}); });
    m->set_use_custom_toast(false);
    m->notify("trade", "locked");
    m->wait_for_system_toasts();
    // Runs anything still posted; without this a wrongly queued on-screen toast would go
    // unnoticed.
    deliver();
    EXPECT_TRUE(on_screen.empty());
    auto shown = notifier->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].app_name, "Marovintex Trading Bot");
    EXPECT_EQ(shown[0].title, "Marovintex - Stop Loss Hit");
    EXPECT_EQ(shown[0].message, "EURUSD closed at SL\nLoss: $3.00");
    EXPECT_EQ(shown[0].timeout_ms, 4000);
    // The icons folder is a sibling of the sounds folder, and the path is handed over in absolute
    // form.
    EXPECT_EQ(shown[0].icon_path,
              std::filesystem::absolute(folder.dir / "icons" / "marovintex.png").string());
    EXPECT_EQ(shown[1].title, "Marovintex - Notification");
}

TEST_F(NotificationManagerTest, IconFallsBackToTheIcoFileAndThenToNone) {
    // For a path ending in a separator, parent_path() only strips that separator, so a plain
    // parent lookup would search for icons inside sounds.
    auto m = make(folder.dir.path().string() + "/sounds/");  // a trailing separator names the same folder
    auto icons = folder.dir / "icons";
    EXPECT_EQ(m->icon_path(), std::filesystem::absolute(icons / "marovintex.png"));
    // The same manager sees each change on disk, so the icon is looked up on each call rather than
    // remembered from construction.
    std::filesystem::remove(icons / "marovintex.png");
    std::ofstream(icons / "marovintex.ico") << "ico";
    EXPECT_EQ(m->icon_path(), std::filesystem::absolute(icons / "marovintex.ico"));
    std::filesystem::remove(icons / "marovintex.ico");
    EXPECT_TRUE(m->icon_path().empty());
}

TEST_F(NotificationManagerTest, FailingToastFacilityOnlyLogs) {
    test::LogCapture logs;
    // Set before make(), because the manager prepares the notifier while it is being built.
    notifier->prepare_error = "service gone";
    auto m = make();
    EXPECT_TRUE(logs.contains("ERROR - Failed to initialize toast system: service gone"));
    EXPECT_FALSE(m->get_status().toast_enabled);
    m->notify("entry");  // toasts off: the on-screen one too
    deliver();
    EXPECT_TRUE(on_screen.empty());

    // Turning toasts back on by hand after the failed start reaches the second failure, the one
    // when a toast is shown.
    m->set_toast_enabled(true);
    m->set_use_custom_toast(false);
    notifier->show_error = "rejected";
    m->notify("entry");
    m->wait_for_system_toasts();
    EXPECT_TRUE(logs.contains("ERROR - Failed to show toast: rejected"));
}

TEST_F(NotificationManagerTest, WithoutAToastFacilityToastsAreOff) {
    notifier->is_available = false;
    auto m = make();
    auto s = m->get_status();
    EXPECT_FALSE(s.toast_available);
    EXPECT_FALSE(s.toast_enabled);
    // No library is reported as an absent value, not as an empty text.
    EXPECT_EQ(s.toast_library, std::nullopt);
    m->notify("entry");
    deliver();
    EXPECT_TRUE(on_screen.empty());
}

TEST_F(NotificationManagerTest, SettersClampAndLog) {
    auto m = make();
    // Created after make(), so start-up lines stay out of the exact list compared at the end.
    test::LogCapture logs;
    // Row order matters: NaN keeps the volume in force, which is the 0.25 set by the row before
    // it.
    const std::vector<std::pair<double, double>> volumes = {
        {1.5, 1.0}, {-0.2, 0.0}, {0.25, 0.25}, {std::nan(""), 0.25}};
    for (auto [given, kept] : volumes) {
        m->set_master_volume(given);
        EXPECT_DOUBLE_EQ(m->get_status().master_volume, kept) << given;
    }
    m->set_sound_enabled(false);
    m->set_sound_enabled(true);
    m->set_toast_enabled(false);
    m->set_toast_enabled(true);
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) lines.push_back(r.message);
    EXPECT_THAT(
        lines, ElementsAre("Master volume set to 100%", "Master volume set to 0%", "Master volume set to 25%",
                           "Master volume set to 25%", "Sounds disabled", "Sounds enabled",
                           "Toast notifications disabled", "Toast notifications enabled"));
}

// With only the upper folder present the search falls back to it; once bin has its own sounds
// folder, that one wins.
TEST(NotificationManagerDefaults, SoundsFolderBesideTheProgramOrOneLevelAbove) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "sounds");
    test::ScopedEnv program("MAROVINTEX_PROGRAM_DIR", (dir / "bin").string());
    EXPECT_EQ(default_sounds_dir(), dir / "sounds");
    std::filesystem::create_directories(dir / "bin" / "sounds");
    EXPECT_EQ(default_sounds_dir(), dir / "bin" / "sounds");
}

}  // namespace
}  // namespace mvx::notify
