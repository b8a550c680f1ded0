// What the mixer really plays, read back from the samples SDL's disk audio driver writes: which
// events make a sound, at which level, and which stay silent.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "notify_test_support.h"

namespace mvx::notify {
namespace {

using namespace std::chrono_literals;
using test::Segment;

class SoundOutput : public ::testing::Test {
protected:
    // Raises each event once, waiting for its sound to end, then closes the mixer and reads back
    // what was written.
    std::vector<Segment> played() {
        manager->cleanup();
        return test::read_segments(audio.file);
    }
    void raise(const std::string& kind) {
        manager->notify(kind, "", false);
        test::wait_until_quiet();
    }
    static int expected_peak(double volume) { return static_cast<int>(test::SoundFolder::LEVEL * volume); }

    test::DiskAudio audio;
    test::SoundFolder folder;
    test::ScopedManualClock clock;
    std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
    std::unique_ptr<NotificationManager> manager =
        std::make_unique<NotificationManager>(folder.sounds(), notifier);
};

MATCHER_P(PeakNear, level, "") { return std::abs(arg.peak - level) <= test::SoundFolder::LEVEL / 128 + 1; }

TEST_F(SoundOutput, EveryKindPlaysAtItsRowVolumeTimesTheMasterVolume) {
    ASSERT_TRUE(manager->get_status().sound_enabled);
    for (const auto& row : sound_table()) raise(row.kind);
    clock->advance(2s);
    manager->set_master_volume(0.25);  // re-applied to the loaded sounds
    raise("sl_hit");
    manager->set_master_volume(1.5);  // clamped to full scale
    raise("global_tp");
    manager->set_master_volume(-0.2);  // silent
    raise("error");

    auto segments = played();
    ASSERT_EQ(segments.size(), sound_table().size() + 2);
    for (size_t i = 0; i < sound_table().size(); ++i) {
        SCOPED_TRACE(sound_table()[i].kind);
        EXPECT_THAT(segments[i], PeakNear(expected_peak(sound_table()[i].volume * 0.7)));
        EXPECT_EQ(segments[i].frames, test::SAMPLE_RATE / 25);
    }
    EXPECT_THAT(segments[8], PeakNear(expected_peak(0.8 * 0.25)));
    EXPECT_THAT(segments[9], PeakNear(expected_peak(1.0)));
}

TEST_F(SoundOutput, ThrottleHoldsBackTheSameKindForOneSecondOnly) {
    raise("tp_hit");
    clock->advance(500ms);
    raise("tp_hit");  // throttled
    raise("entry");
    raise("new_signal");  // same file as entry, its own kind
    clock->advance(500ms);
    raise("tp_hit");  // a full second after the first
    raise("error");
    raise("error");  // never throttled
    raise("global_tp");
    raise("global_tp");

    auto segments = played();
    ASSERT_EQ(segments.size(), 8u);
    EXPECT_THAT(segments[0], PeakNear(expected_peak(0.7 * 0.7)));
    EXPECT_THAT(segments[1], PeakNear(expected_peak(0.5 * 0.7)));
    EXPECT_THAT(segments[2], PeakNear(expected_peak(0.5 * 0.7)));
    EXPECT_THAT(segments[3], PeakNear(expected_peak(0.7 * 0.7)));
}

TEST_F(SoundOutput, ThrottledSoundStillShowsItsToast) {
    manager->set_use_custom_toast(false);
    manager->notify("tp_hit", "first");
    clock->advance(500ms);
    manager->notify("tp_hit", "second");
    test::wait_until_quiet();
    manager->wait_for_system_toasts();

    EXPECT_EQ(played().size(), 1u);
    std::vector<std::string> messages;
    for (const auto& t : notifier->shown()) messages.push_back(t.message);
    EXPECT_THAT(messages, ::testing::UnorderedElementsAre("first", "second"));
}

TEST_F(SoundOutput, ClockSetBackDoesNotSilenceAKind) {
    raise("entry");
    clock->advance(-1h);
    raise("entry");
    EXPECT_EQ(played().size(), 2u);
}

TEST_F(SoundOutput, SwitchesSilenceSoundsOrOnlyToasts) {
    manager->set_sound_enabled(false);
    raise("error");
    manager->set_sound_enabled(true);
    manager->set_toast_enabled(false);
    manager->set_use_custom_toast(false);
    manager->notify("sl_hit");
    test::wait_until_quiet();
    manager->wait_for_system_toasts();

    auto segments = played();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_THAT(segments[0], PeakNear(expected_peak(0.8 * 0.7)));
    EXPECT_TRUE(notifier->shown().empty());
}

TEST_F(SoundOutput, SwitchingSoundsOffStopsWhatIsPlaying) {
    // A sound of 5 s, stopped as soon as it has started.
    test::write_square_wav(folder.sounds() / "global_tp.wav", test::SoundFolder::LEVEL,
                           5 * test::SAMPLE_RATE);
    manager.reset();
    manager = std::make_unique<NotificationManager>(folder.sounds(), notifier);
    manager->notify("global_tp", "", false);
    ASSERT_EQ(Mix_Playing(-1), 1);
    manager->set_sound_enabled(false);
    EXPECT_EQ(Mix_Playing(-1), 0);
    auto segments = played();
    for (const auto& s : segments) EXPECT_LT(s.frames, 5 * test::SAMPLE_RATE);
}

TEST_F(SoundOutput, NothingPlaysAfterCleanup) {
    manager->cleanup();
    manager->notify("error");
    manager->set_master_volume(0.5);
    EXPECT_EQ(manager->get_status().sounds_loaded, 0);
    EXPECT_TRUE(test::read_segments(audio.file).empty());
}

// Many threads raising the same kind at the same instant: the check and the record of the
// throttle are one step, so exactly one of them plays.
TEST_F(SoundOutput, ThrottleHoldsAcrossThreads) {
    manager->set_use_custom_toast(false);
    constexpr int THREADS = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([this] {
            for (int j = 0; j < 5; ++j) manager->notify("tp_hit", "x");
        });
    for (auto& t : threads) t.join();
    test::wait_until_quiet();
    manager->wait_for_system_toasts();

    auto segments = played();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_THAT(segments[0], PeakNear(expected_peak(0.7 * 0.7)));  // not two sounds on top of each other
    EXPECT_EQ(notifier->shown().size(), static_cast<size_t>(THREADS * 5));
}

}  // namespace
}  // namespace mvx::notify
