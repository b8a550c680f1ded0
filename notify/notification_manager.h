#pragma once
// Turns trading and connection events into a short sound and a toast.
//
// Sounds are WAV files from the sounds folder played through SDL2_mixer; each event kind has its own
// loaded sound and volume (row volume x master volume) and, except `global_tp` and `error`, plays at
// most once per min_interval. Toasts go to the program's own on-screen toast when one is installed
// (set_on_screen_toast; notify/custom_toast.h installs the window) and a Qt application runs,
// otherwise to the desktop's notification facility from a short-lived worker thread.
//
// Any thread may raise events. The on-screen toast is always shown by a call posted to the thread
// of the Qt application object. Nothing here reports failure to the caller: problems are logged to
// the `notification_manager` channel and leave the event silent or without a toast.
//
// Tests: run with SDL_AUDIODRIVER=dummy (or disk with SDL_DISKAUDIOFILE to inspect the samples),
// install a ManualClock for the throttle, and pass a DesktopNotifier double or a
// FreedesktopNotifier on a private bus.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "notify/desktop_notifier.h"

struct Mix_Chunk;

namespace mvx::notify {

struct SoundConfig {
    std::string kind;
    std::string file;
    double volume;
    std::string title;
    std::string description;  // the default message
};

// The sound table, in load order.
const std::vector<SoundConfig>& sound_table();
// The colour scheme of the on-screen toast for an event kind: "entry", "profit", "loss" or "default".
std::string toast_kind_for(const std::string& event_kind);

inline constexpr const char* TOAST_APP_NAME = "Marovintex Trading Bot";
inline constexpr int TOAST_DURATION_MS = 4000;

struct NotificationStatus {
    bool sound_available = false;  // the mixer library is present
    bool sound_enabled = false;
    bool toast_available = false;  // a desktop toast facility is present
    bool toast_enabled = false;
    std::optional<std::string> toast_library;  // the facility's name; none without one
    double master_volume = 0.0;
    int sounds_loaded = 0;
    int sounds_total = 0;
    std::string sounds_dir;
};

// Shows one on-screen toast; runs on the GUI thread.
using OnScreenToast = std::function<void(const std::string& title, const std::string& message,
                                         const std::string& toast_kind, int duration_ms)>;

class NotificationManager {
public:
    // Without a sounds folder the default one is used (default_sounds_dir); without a notifier the
    // desktop's freedesktop notification service on the session bus. Opens the mixer, loads the
    // sounds and readies the toast side.
    explicit NotificationManager(std::optional<std::filesystem::path> sounds_dir = std::nullopt,
                                 std::shared_ptr<DesktopNotifier> notifier = nullptr);
    ~NotificationManager();
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // Sound and toast for one event. An empty message shows the event's default message.
    void notify(const std::string& event_kind, const std::string& message = "", bool show_toast = true);
    void notify_entry(const std::string& symbol, const std::string& direction, double price);
    void notify_sl_hit(const std::string& symbol, double loss);
    void notify_tp_hit(const std::string& symbol, double profit);
    void notify_connection(const std::string& name, bool up);
    void notify_error(const std::string& title, const std::string& message);

    void set_master_volume(double fraction);  // clamped to 0.0-1.0
    void set_sound_enabled(bool enabled);     // off also stops what is playing
    void set_toast_enabled(bool enabled);
    void set_use_custom_toast(bool use);
    // Installs the on-screen toast (called on the GUI thread when shown); an empty function removes it.
    void set_on_screen_toast(OnScreenToast show);

    NotificationStatus get_status() const;
    double master_volume() const;
    bool sound_enabled() const { return sound_enabled_; }
    bool toast_enabled() const { return toast_enabled_; }
    bool use_custom_toast() const { return use_custom_toast_; }
    const std::filesystem::path& sounds_dir() const { return sounds_dir_; }
    // The icon handed to system toasts: icons/marovintex.png beside the sounds folder, else the .ico,
    // else none.
    std::filesystem::path icon_path() const;

    // Closes the mixer (no sound plays afterwards) and waits for system toasts still being shown.
    void cleanup();
    // Waits until every system toast started so far has been answered.
    void wait_for_system_toasts();

    double min_interval = 1.0;  // seconds between two sounds of the same event kind

private:
    void init_sound();
    void init_toast();
    void play_sound(const std::string& kind);
    void show_toast(const std::string& title, const std::string& message, const std::string& toast_kind,
                    int duration_ms);
    void show_system_toast(const std::string& title, const std::string& message, int duration_ms);
    void apply_volumes_locked();

    std::filesystem::path sounds_dir_;
    std::shared_ptr<DesktopNotifier> notifier_;
    std::atomic<bool> sound_enabled_{true};
    std::atomic<bool> toast_enabled_{true};
    std::atomic<bool> use_custom_toast_{true};
    bool toast_available_ = false;

    // Guards the mixer state, the loaded sounds, the volume and the throttle. The SDL calls made
    // under it never block and never call back.
    mutable std::mutex sound_mutex_;
    bool mixer_open_ = false;
    double master_volume_ = 0.7;
    std::map<std::string, Mix_Chunk*> sounds_;
    std::map<std::string, SystemTime> last_played_;

    mutable std::mutex toast_mutex_;
    OnScreenToast on_screen_toast_;
    struct ToastThread;
    std::vector<std::unique_ptr<ToastThread>> toast_threads_;
};

// The sounds folder: `sounds` in the program's folder, or `sounds` one level above it when that
// one does not exist.
std::filesystem::path default_sounds_dir();

// The process-wide manager, created on the first call with the default sounds folder and the
// session bus.
NotificationManager& get_notification_manager();

}  // namespace mvx::notify
