/*
 * Turns trading events into a sound and a toast. notify picks the toast kind and the texts, plays
 * the event's preloaded sound and passes the toast on. show_toast prefers the on-screen callback,
 * queued to the GUI thread, and otherwise starts a worker thread for the system toast.
 * sound_mutex_ guards the mixer, the loaded sounds, the volume and the times of last play;
 * toast_mutex_ guards the callback and the list of workers. The constructor opens the mixer and
 * readies the notifier, and cleanup waits for the workers before it releases the mixer.
 */
#include "notify/notification_manager.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "common/logging.h"
#include "common/paths.h"
#include "notify/freedesktop_notifier.h"

namespace mvx::notify {

namespace {

Logger& log() { return get_logger("notification_manager"); }

// Null for an unknown kind. The pointer stays valid because the table is static and constant.
const SoundConfig* find_row(const std::string& kind) {
    for (const auto& row : sound_table())
        if (row.kind == kind) return &row;
    return nullptr;
}

// Fixed decimals whatever the process locale says.
std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    // Large enough for any double here: the largest has 309 digits before the point, which with
    // sign, point and five decimals makes 316 characters.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

// A folder given with a trailing separator still names the folder itself.
std::filesystem::path folder_itself(const std::filesystem::path& dir) {
    // "/opt/app/sounds/" has no file name part, so its parent "/opt/app/sounds" is returned.
    // Without this, parent_path() on such a folder would give the folder itself and not the one
    // above it.
    auto normal = dir.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

}  // namespace

// One row per event kind: kind, file, volume from 0 to 1, title, and the text used when a message
// is empty. Kinds may share a file, as "entry" and "connection" do; each row is loaded as its own
// chunk, so their volumes stay independent.
const std::vector<SoundConfig>& sound_table() {
    static const std::vector<SoundConfig> table = {
        {"entry", "entry.wav", 0.5, "Trade Entry", "Trade entry confirmed"},
        {"sl_hit", "sl_hit.wav", 0.8, "Stop Loss Hit", "Position closed at stop loss"},
        {"tp_hit", "tp_hit.wav", 0.7, "Take Profit Hit", "Position closed at take profit"},
        {"global_tp", "global_tp.wav", 1.0, "Global TP Triggered", "All positions closed with profit"},
        {"trailing_tp", "trailing_tp.wav", 0.4, "Trailing TP Updated", "Trailing take profit level updated"},
        {"new_signal", "entry.wav", 0.5, "New Signal", "New trading signal received"},
        {"connection", "entry.wav", 0.3, "Connected", "Connection established"},
        {"error", "sl_hit.wav", 0.6, "Error", "An error occurred"},
    };
    return table;
}

// Gives the names that the toast's colour schemes go by. Kinds not listed, such as "connection"
// and "trailing_tp", get "default".
std::string toast_kind_for(const std::string& event_kind) {
    if (event_kind == "entry" || event_kind == "new_signal") return "entry";
    if (event_kind == "tp_hit" || event_kind == "global_tp") return "profit";
    if (event_kind == "sl_hit" || event_kind == "error") return "loss";
    return "default";
}

// For a program in "/opt/app/bin" this is "/opt/app/bin/sounds" if that folder exists, else
// "/opt/app/sounds". The second is not checked here; init_sound logs a warning when it is missing.
std::filesystem::path default_sounds_dir() {
    auto program = folder_itself(program_dir());
    auto beside = program / "sounds";
    std::error_code ec;
    if (std::filesystem::is_directory(beside, ec)) return beside;
    return program.parent_path() / "sounds";
}

// One worker showing one system toast. done is set as the worker's last step, so joining a thread
// marked done hardly waits. The worker keeps a pointer to this object, which must therefore stay
// at its address until the join.
struct NotificationManager::ToastThread {
    std::thread thread;
    std::atomic<bool> done{false};
};

NotificationManager::NotificationManager(std::optional<std::filesystem::path> sounds_dir,
                                         std::shared_ptr<DesktopNotifier> notifier)
    : sounds_dir_(sounds_dir ? *sounds_dir : default_sounds_dir()), notifier_(std::move(notifier)) {
    // Without a notifier from the caller, the freedesktop service on the session bus is used.
    if (!notifier_) notifier_ = std::make_shared<FreedesktopNotifier>();
    init_sound();
    init_toast();
}

NotificationManager::~NotificationManager() { cleanup(); }

void NotificationManager::init_sound() {
    // The program handles its own termination signals; SDL must not install handlers of its own.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) < 0) {
        log().error(std::string("Failed to initialize sound system: ") + SDL_GetError());
        sound_enabled_ = false;
        return;
    }
    // 44.1 kHz, 16-bit, stereo. The buffer of 512 sample frames lasts about 12 ms, which keeps the
    // delay before a sound short.
    if (Mix_OpenAudio(44100, AUDIO_S16SYS, 2, 512) < 0) {
        log().error(std::string("Failed to initialize sound system: ") + Mix_GetError());
        // Undone here because cleanup() returns early while mixer_open_ is false and would not
        // release the subsystem.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sound_enabled_ = false;
        return;
    }
    // Log lines are gathered under the lock and written after it, so the logger is not called
    // while sound_mutex_ is held.
    std::vector<std::pair<LogLevel, std::string>> lines;
    {
        std::lock_guard lock(sound_mutex_);
        // Set even if no sound gets loaded, since the open device must still be closed by
        // cleanup().
        mixer_open_ = true;
        std::error_code ec;
        if (!std::filesystem::is_directory(sounds_dir_, ec)) {
            lines.emplace_back(LogLevel::Warning, "Sounds directory not found: " + sounds_dir_.string());
        } else {
            for (const auto& row : sound_table()) {
                auto file = sounds_dir_ / row.file;
                // A missing or unreadable file only silences its own kind: play_sound finds no
                // chunk for it and returns.
                if (!std::filesystem::exists(file, ec)) {
                    lines.emplace_back(LogLevel::Debug, "Sound file not found: " + file.string());
                    continue;
                }
                Mix_Chunk* chunk = Mix_LoadWAV(file.c_str());
                if (!chunk) {
                    lines.emplace_back(LogLevel::Error, "Failed to load sound " + row.kind + ": " +
                                                            std::string(Mix_GetError()));
                    continue;
                }
                sounds_[row.kind] = chunk;
            }
            apply_volumes_locked();
        }
    }
    for (auto& [level, text] : lines) log().log(level, text);
    log().info("Sound system initialized");
}

void NotificationManager::init_toast() {
    toast_available_ = notifier_->available();
    if (!toast_available_) {
        toast_enabled_ = false;
        log().debug("No desktop notification facility: toasts off");
        return;
    }
    if (auto error = notifier_->prepare()) {
        log().error("Failed to initialize toast system: " + *error);
        // toast_available_ stays true after a failed prepare, so set_toast_enabled(true) can still
        // bring system toasts back.
        toast_enabled_ = false;
        return;
    }
    log().info("Toast notification system initialized (" + notifier_->name() + ")");
}

// The caller must hold sound_mutex_. Each chunk gets its row's volume times the master volume,
// scaled to SDL's 0 to 128: "sl_hit" at 0.8 with a master volume of 0.5 gives 0.4 * 128 = 51.2,
// set as 51.
void NotificationManager::apply_volumes_locked() {
    for (auto& [kind, chunk] : sounds_) {
        const SoundConfig* row = find_row(kind);
        double volume = (row ? row->volume : 1.0) * master_volume_;
        Mix_VolumeChunk(chunk, static_cast<int>(std::lround(volume * MIX_MAX_VOLUME)));
    }
}

// Does nothing when sounds are off, the mixer is closed or the kind has no loaded sound. SDL mixes
// in the background, so the call does not wait for the sound to end.
void NotificationManager::play_sound(const std::string& kind) {
    if (!sound_enabled_) return;
    std::string error;
    {
        std::lock_guard lock(sound_mutex_);
        if (!mixer_open_) return;
        auto sound = sounds_.find(kind);
        if (sound == sounds_.end()) return;
        SystemTime now = get_clock().now();
        // These two kinds are exempt from the minimum interval, so each such event is heard even
        // in quick succession. For the others the interval is counted per kind, in seconds.
        if (kind != "global_tp" && kind != "error") {
            auto last = last_played_.find(kind);
            if (last != last_played_.end()) {
                auto gap = std::chrono::duration<double>(now - last->second).count();
                // A clock set back (gap < 0) does not silence the kind until it catches up.
                if (gap >= 0 && gap < min_interval) return;
            }
        }
        // -1 takes any free channel and 0 means no repeats. The call fails when all channels are
        // busy; the time is then not recorded, so the failure does not hold back the next attempt.
        if (Mix_PlayChannel(-1, sound->second, 0) < 0)
            error = Mix_GetError();
        else
            last_played_[kind] = now;
    }
    if (!error.empty()) log().error("Failed to play sound " + kind + ": " + error);
}

// The sound does not depend on show_toast or on the toast setting; those stop only the window. An
// unknown kind plays nothing and gets the title "Notification" with the default colours.
void NotificationManager::notify(const std::string& event_kind, const std::string& message, bool show_toast) {
    std::string toast_kind = toast_kind_for(event_kind);
    play_sound(event_kind);
    if (!show_toast || !toast_enabled_) return;
    const SoundConfig* row = find_row(event_kind);
    std::string title = row ? row->title : "Notification";
    std::string text = !message.empty() ? message : (row ? row->description : "");
    this->show_toast(title, text, toast_kind, TOAST_DURATION_MS);
}

void NotificationManager::notify_entry(const std::string& symbol, const std::string& direction,
                                       double price) {
    // A "BUY" of "EURUSD" at 1.085 reads "BUY EURUSD @ 1.08500".
    notify("entry", direction + " " + symbol + " @ " + fixed(price, 5));
}

void NotificationManager::notify_sl_hit(const std::string& symbol, double loss) {
    // The sign is dropped, so a loss passed as -12.5 or as 12.5 reads "$12.50".
    notify("sl_hit", symbol + " closed at SL\nLoss: $" + fixed(std::fabs(loss), 2));
}

void NotificationManager::notify_tp_hit(const std::string& symbol, double profit) {
    notify("tp_hit", symbol + " closed at TP\nProfit: +$" + fixed(profit, 2));
}

// A lost connection goes out as "error", which gives it the error sound, the loss colours and no
// minimum interval.
void NotificationManager::notify_connection(const std::string& name, bool up) {
    if (up)
        notify("connection", name + " connected successfully");
    else
        notify("error", name + " disconnected");
}

void NotificationManager::notify_error(const std::string& title, const std::string& message) {
    notify("error", title + ": " + message);
}

void NotificationManager::show_toast(const std::string& title, const std::string& message,
                                     const std::string& toast_kind, int duration_ms) {
    if (!toast_enabled_) return;
    std::string full_title = "Marovintex - " + title;
    if (use_custom_toast_) {
        OnScreenToast show;
        {
            std::lock_guard lock(toast_mutex_);
            // Copied under the lock and called later without it, so the callback can be replaced
            // meanwhile; a toast already queued keeps the one it was given.
            show = on_screen_toast_;
        }
        QCoreApplication* app = QCoreApplication::instance();
        if (show && app) {
            // Queued even when called on the GUI thread: the caller returns at once and the toast
            // appears when the event loop runs. All values are captured by copy because the
            // caller's references may be gone by then.
            bool posted = QMetaObject::invokeMethod(
                app,
                [show, full_title, message, toast_kind, duration_ms] {
                    // An exception must not escape into Qt's event loop. It is only logged: by
                    // then the request counted as posted, so no system toast follows.
                    try {
                        show(full_title, message, toast_kind, duration_ms);
                    } catch (const std::exception& e) {
                        log().error(std::string("Custom toast error: ") + e.what());
                    }
                },
                Qt::QueuedConnection);
            if (posted) return;
            log().error("Custom toast error: the GUI thread did not take the request");
        }
    }
    // Reached when the custom toast is off, when there is no callback or application, or when
    // posting failed.
    if (toast_available_) show_system_toast(full_title, message, duration_ms);
}

// Runs the blocking notifier call on a thread of its own, so a slow service does not delay the
// caller. Each call also clears away the workers that have finished since.
void NotificationManager::show_system_toast(const std::string& title, const std::string& message,
                                            int duration_ms) {
    SystemToast toast;
    toast.app_name = TOAST_APP_NAME;
    toast.title = title;
    toast.message = message;
    toast.icon_path = icon_path().string();
    toast.timeout_ms = duration_ms;
    // The worker holds its own share of the notifier, which keeps it alive until the call returns.
    auto notifier = notifier_;
    auto entry = std::make_unique<ToastThread>();
    // Moving the unique_ptr into the list does not move the object, so this pointer stays valid
    // for the worker.
    ToastThread* self = entry.get();
    std::vector<std::unique_ptr<ToastThread>> finished;
    try {
        std::lock_guard lock(toast_mutex_);
        entry->thread = std::thread([notifier, toast, self] {
            if (auto error = notifier->show(toast)) log().error("Failed to show toast: " + *error);
            self->done = true;
        });
        // Puts running workers first and finished ones last: done, running, done becomes running,
        // done, done, with split at the second. The tail moves to finished.
        auto split = std::stable_partition(toast_threads_.begin(), toast_threads_.end(),
                                           [](const auto& t) { return !t->done.load(); });
        std::move(split, toast_threads_.end(), std::back_inserter(finished));
        toast_threads_.erase(split, toast_threads_.end());
        toast_threads_.push_back(std::move(entry));
    } catch (const std::exception& e) {
        log().error(std::string("Failed to show toast: ") + e.what());
    }
    // Joined outside the lock. A std::thread must be joined before it is destroyed, or the program
    // terminates.
    for (auto& t : finished) t->thread.join();
}

// Takes over the list under the lock and joins without it, so new toasts can start meanwhile;
// those are not waited for.
void NotificationManager::wait_for_system_toasts() {
    std::vector<std::unique_ptr<ToastThread>> running;
    {
        std::lock_guard lock(toast_mutex_);
        running.swap(toast_threads_);
    }
    for (auto& t : running)
        if (t->thread.joinable()) t->thread.join();
}

// Looks in the folder "icons" next to the sounds folder, the PNG first. An empty path means no
// icon.
std::filesystem::path NotificationManager::icon_path() const {
    auto icons = folder_itself(sounds_dir_).parent_path() / "icons";
    std::error_code ec;
    for (const char* name : {"marovintex.png", "marovintex.ico"}) {
        auto file = icons / name;
        // Absolute, because the path is read by another process with its own working directory.
        if (std::filesystem::is_regular_file(file, ec)) return std::filesystem::absolute(file, ec);
    }
    return {};
}

void NotificationManager::set_master_volume(double fraction) {
    int percent;
    {
        std::lock_guard lock(sound_mutex_);
        // NaN would pass through clamp unchanged, so it is ignored and the old volume stays. Other
        // values are limited: 1.7 becomes 1.0.
        if (!std::isnan(fraction)) master_volume_ = std::clamp(fraction, 0.0, 1.0);
        if (mixer_open_) apply_volumes_locked();
        percent = static_cast<int>(master_volume_ * 100);
    }
    log().info("Master volume set to " + std::to_string(percent) + "%");
}

double NotificationManager::master_volume() const {
    std::lock_guard lock(sound_mutex_);
    return master_volume_;
}

void NotificationManager::set_sound_enabled(bool enabled) {
    sound_enabled_ = enabled;
    if (!enabled) {
        std::lock_guard lock(sound_mutex_);
        // The flag alone stops only new sounds; this cuts off those already playing.
        if (mixer_open_) Mix_HaltChannel(-1);
    }
    log().info(enabled ? "Sounds enabled" : "Sounds disabled");
}

void NotificationManager::set_toast_enabled(bool enabled) {
    toast_enabled_ = enabled;
    log().info(enabled ? "Toast notifications enabled" : "Toast notifications disabled");
}

void NotificationManager::set_use_custom_toast(bool use) { use_custom_toast_ = use; }

// An empty callback sends later toasts to the system facility again.
void NotificationManager::set_on_screen_toast(OnScreenToast show) {
    std::lock_guard lock(toast_mutex_);
    on_screen_toast_ = std::move(show);
}

NotificationStatus NotificationManager::get_status() const {
    NotificationStatus status;
    status.sound_available = true;  // the mixer is linked into the program
    status.sound_enabled = sound_enabled_;
    status.toast_available = toast_available_;
    status.toast_enabled = toast_enabled_;
    if (toast_available_) status.toast_library = notifier_->name();
    status.sounds_total = static_cast<int>(sound_table().size());
    status.sounds_dir = sounds_dir_.string();
    // Only the volume and the sound map need this lock.
    std::lock_guard lock(sound_mutex_);
    status.master_volume = master_volume_;
    status.sounds_loaded = static_cast<int>(sounds_.size());
    return status;
}

// May be called more than once: the destructor calls it too, and a closed mixer ends it early.
// Afterwards play_sound does nothing, since mixer_open_ is false.
void NotificationManager::cleanup() {
    wait_for_system_toasts();
    std::lock_guard lock(sound_mutex_);
    if (!mixer_open_) return;
    // The order matters: playback stops before the chunks are freed, and the chunks are freed
    // before the device closes.
    Mix_HaltChannel(-1);
    for (auto& [kind, chunk] : sounds_) Mix_FreeChunk(chunk);
    sounds_.clear();
    Mix_CloseAudio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    mixer_open_ = false;
}

// The first call does the whole set-up, sound files and D-Bus calls included, and can therefore
// block for a while; later calls just return the instance.
NotificationManager& get_notification_manager() {
    // Never destroyed: cleanup releases the mixer at exit, and nothing may reach a destroyed manager
    // from a static destructor.
    static NotificationManager* instance = new NotificationManager();
    return *instance;
}

}  // namespace mvx::notify
