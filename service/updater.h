#pragma once
// AutoUpdater asks the update service whether a newer version of the program exists, downloads
// the new executable with progress, verifies it against the published SHA-256 checksum and
// replaces the running executable through a small shell script that waits for the program to
// quit, swaps the file (keeping a backup until the swap succeeded) and starts the new version.
//
// The service alone decides whether an update exists. What it sends decides what code runs, so
// the check and the download only go to https:// addresses (plain http:// only to this machine),
// the download is made executable only after its checksum matched, and a download that fails,
// is cut short or is longer than announced never reaches the install step.
//
// check_for_updates and download_update block; the shell and the update dialog call them on
// worker threads. Lines go to the "updater" channel. Tests give the options an address of the
// stand-in service, an executable of their own and a launcher.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "service/http_session.h"

#ifndef MVX_VERSION
#define MVX_VERSION "3.31"
#endif

namespace mvx::service {

// The program's version.
inline constexpr const char* CURRENT_VERSION = MVX_VERSION;
// The update check's path below the service's base address.
inline constexpr const char* UPDATE_PATH = "/api/app/updates";
// The update check address: the service's base address (default_api_url(), not the api_url
// setting) followed by UPDATE_PATH.
extern const std::string UPDATE_URL;

struct UpdateInfo {
    bool available = false;
    std::string version;
    std::string download_url;
    std::string release_notes;
    long long file_size = 0;  // bytes; 0 when unknown
    std::string checksum;     // SHA-256, 64 lower-case hexadecimal digits
    bool mandatory = false;
};

// Starts a program outside this one, so tests can run the update script without the test
// program being replaced or ended.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts argv[0] with the arguments; the process id, or nullopt with `error` set.
    virtual std::optional<int> start_detached(const std::vector<std::string>& argv, std::string& error) = 0;
};

// The program's launcher: the process runs in a session of its own, with standard input and
// output on /dev/null and none of this program's other file descriptors, so it outlives the
// program and holds nothing of it.
class DetachedProcessLauncher final : public ProcessLauncher {
public:
    std::optional<int> start_detached(const std::vector<std::string>& argv, std::string& error) override;
};

struct UpdaterOptions {
    std::string current_version = CURRENT_VERSION;
    std::string update_url;  // empty: UPDATE_URL
    // A CA bundle to trust instead of the system's (tests pass the stand-in's certificate).
    std::string ca_file;
    // When set, these replace the time-outs of the check (10 s) and the download (300 s).
    std::optional<Millis> connect_timeout;
    std::optional<Millis> read_timeout;
    // The executable to replace; empty: the running program's own file (/proc/self/exe).
    std::filesystem::path executable;
    // The process whose end the update script waits for; unset: this one.
    std::optional<int> wait_pid;
    // How the update script is started; null: a DetachedProcessLauncher.
    std::shared_ptr<ProcessLauncher> launcher;
};

class AutoUpdater {
public:
    static constexpr Millis CHECK_TIMEOUT{10000};
    static constexpr Millis DOWNLOAD_TIMEOUT{300000};
    static constexpr size_t CHUNK_SIZE = 8192;
    static constexpr int MAX_REDIRECTS = 5;
    static constexpr const char* SCRIPT_NAME = "update_marovintex.sh";
    static constexpr const char* FOLDER_PREFIX = "marovintex_update_";
    static constexpr const char* FILE_PREFIX = "Marovintex_Update_";

    explicit AutoUpdater(UpdaterOptions options = {});
    ~AutoUpdater();
    AutoUpdater(const AutoUpdater&) = delete;
    AutoUpdater& operator=(const AutoUpdater&) = delete;

    const std::string& current_version() const { return options_.current_version; }
    const std::string& update_url() const { return options_.update_url; }
    // The running download's progress, 0-100.
    int download_progress() const { return progress_.load(); }

    // Never fails: any failure reads as no update available.
    UpdateInfo check_for_updates();
    // Downloads into a new temporary folder "marovintex_update_*" as "Marovintex_Update_{version}"
    // and verifies it; the path of the verified, executable file, or nullopt (nothing is left
    // behind then). progress receives each new whole percentage while the size is known.
    std::optional<std::filesystem::path> download_update(const UpdateInfo& info,
                                                         const std::function<void(int)>& progress = {});
    // SHA-256 of the file as 64 lower-case hexadecimal digits; empty when it cannot be read.
    static std::string calculate_checksum(const std::filesystem::path& file);
    // Writes the update script beside the downloaded file and starts it; true when it started.
    bool install_update(const std::filesystem::path& downloaded);
    // Writes "update_marovintex.sh" beside the downloaded file: the path of the script, or nullopt.
    std::optional<std::filesystem::path> create_update_script(const std::filesystem::path& executable,
                                                              const std::filesystem::path& downloaded);

private:
    std::optional<std::filesystem::path> _running_executable() const;

    UpdaterOptions options_;
    std::unique_ptr<HttpSession> http_;
    std::atomic<int> progress_{0};
};

// The process-wide updater, created with the defaults on the first call.
AutoUpdater& get_updater();

// A text as one single-quoted word of a POSIX shell, whatever characters it holds.
std::string shell_quote(const std::string& text);

}  // namespace mvx::service
