#include "common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace mvx {

namespace fs = std::filesystem;

namespace {
fs::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home);
    return fs::current_path();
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

fs::path log_dir() {
    fs::path dir = program_dir();
    if (::access(dir.c_str(), W_OK | X_OK) == 0) return dir;
    return ensure_app_data_dir();
}

}  // namespace mvx
