#include "common/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace mvx {

namespace fs = std::filesystem;

namespace {
// Whether the program may write the file: opened for appending (created when missing) and closed
// again, nothing written. A pipe without a reader or a folder in its place is not writable.
bool writable_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home);
    std::error_code ec;
    fs::path work = fs::current_path(ec);
    if (!ec) return work;
    // The working folder was removed under the program: the user's home as the system knows it.
    if (const passwd* user = ::getpwuid(::geteuid()); user && user->pw_dir && *user->pw_dir)
        return fs::path(user->pw_dir);
    return fs::path("/");
}
}  // namespace

fs::path app_data_dir() {
#if defined(_WIN32)
    const char* appdata = std::getenv("APPDATA");
    fs::path base = (appdata && *appdata) ? fs::path(appdata) : home_dir();
    return base / "Marovintex";
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / "Marovintex";
#else
    return home_dir() / ".config" / "marovintex";
#endif
}

fs::path ensure_app_data_dir() {
    fs::path dir = app_data_dir();
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    // The folder holds the settings, the journal and the guard state: its owner's only. A folder an
    // earlier version left open to others is closed too.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) != 0)
            ::chmod(dir.c_str(), st.st_mode & 0700);
    }
    return dir;
}

fs::path program_dir() {
    const char* over = std::getenv("MAROVINTEX_PROGRAM_DIR");
    if (over && *over) return fs::path(over);
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return fs::current_path();
}

fs::path writable_program_dir() {
    fs::path dir = program_dir();
    if (::access(dir.c_str(), W_OK | X_OK) == 0) return dir;
    return ensure_app_data_dir();
}

fs::path log_dir() {
    fs::path dir = program_dir();
    // Both logs stay together: a log file the program may not write there (left by a run as another
    // user) sends both to the data folder, as a folder it may not write does.
    if (::access(dir.c_str(), W_OK | X_OK) == 0 && writable_file(dir / "crash_debug.log") &&
        writable_file(dir / "gui_debug.log"))
        return dir;
    return ensure_app_data_dir();
}

}  // namespace mvx
