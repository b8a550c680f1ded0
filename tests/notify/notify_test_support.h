#pragma once
// Helpers of the notification tests: WAV files of a known level, a sounds folder made of them, the
// samples SDL's disk audio driver wrote, and a recording double of the desktop notification facility.

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "notify/desktop_notifier.h"
#include "notify/notification_manager.h"
#include "test_support.h"

namespace mvx::test {

inline constexpr int SAMPLE_RATE = 44100;

// A 16-bit stereo 44.1 kHz square wave of the given level (every sample +level or -level) after a
// lead-in of silence, so two sounds played one after the other stay apart in the output.
inline constexpr int LEAD_IN_FRAMES = 1024;
inline void write_square_wav(const std::filesystem::path& file, int level, int frames) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    uint32_t data_bytes = static_cast<uint32_t>(frames + LEAD_IN_FRAMES) * 4;
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(SAMPLE_RATE);
    u32(SAMPLE_RATE * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    for (int i = 0; i < LEAD_IN_FRAMES; ++i) u32(0);
    for (int i = 0; i < frames; ++i) {
        int16_t s = static_cast<int16_t>((i / 50) % 2 ? -level : level);
        out.write(reinterpret_cast<const char*>(&s), 2);
        out.write(reinterpret_cast<const char*>(&s), 2);
    }
}

// sounds/ with the five files as square waves of one level, and icons/ beside it.
struct SoundFolder {
    static constexpr int LEVEL = 8000;
    explicit SoundFolder(int frames = SAMPLE_RATE / 25, bool with_icon = true) {
        std::filesystem::create_directories(sounds());
        for (const char* f : {"entry.wav", "global_tp.wav", "sl_hit.wav", "tp_hit.wav", "trailing_tp.wav"})
            write_square_wav(sounds() / f, LEVEL, frames);
        if (with_icon) {
            std::filesystem::create_directories(dir / "icons");
            std::ofstream(dir / "icons" / "marovintex.png") << "png";
        }
    }
    std::filesystem::path sounds() const { return dir / "sounds"; }
    TempDir dir;
};

// One run of sound in the written samples, separated from the next by silence.
struct Segment {
    long frames = 0;
    int peak = 0;
};

inline std::vector<Segment> read_segments(const std::filesystem::path& file, long min_gap_frames = 256) {
    std::ifstream in(file, std::ios::binary);
    std::vector<Segment> segments;
    int16_t frame[2];
    long silent = min_gap_frames;
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) {
        int level = std::max(std::abs(int(frame[0])), std::abs(int(frame[1])));
        if (level == 0) {
            ++silent;
            continue;
        }
        if (silent >= min_gap_frames) segments.push_back({});
        silent = 0;
        segments.back().frames++;
        segments.back().peak = std::max(segments.back().peak, level);
    }
    return segments;
}

// Waits until the mixer has finished every sound it plays (the disk driver writes in real time).
inline void wait_until_quiet() {
    for (int i = 0; i < 20000 && Mix_Playing(-1) > 0; ++i) SDL_Delay(1);
}

// Sounds written to a temporary file by SDL's disk audio driver, for one test.
struct DiskAudio {
    DiskAudio()
        : file(dir / "out.raw"),
          driver("SDL_AUDIODRIVER", std::string("disk")),
          output("SDL_DISKAUDIOFILE", file.string()) {}
    TempDir dir;
    std::filesystem::path file;
    ScopedEnv driver;
    ScopedEnv output;
};

class RecordingNotifier : public notify::DesktopNotifier {
public:
    bool is_available = true;
    std::optional<std::string> prepare_error;
    std::optional<std::string> show_error;

    std::string name() const override { return "recording"; }
    bool available() const override { return is_available; }
    std::optional<std::string> prepare() override { return prepare_error; }
    std::optional<std::string> show(const notify::SystemToast& toast) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(toast);
        return show_error;
    }
    std::vector<notify::SystemToast> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<notify::SystemToast> shown_;
};

}  // namespace mvx::test
