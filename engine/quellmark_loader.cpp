/*
 * Finds the optional filter library, checks its placement, opens it and copies its symbol lists
 * into a QuellmarkLibrary. get_quellmark_library starts this once through load, which uses
 * open_optional_module and then asks for the interface version before it touches the module
 * object. A failure still gives an object, with the reason in its error text and no module. The
 * library is closed with that object, so whoever uses the module pointer must keep the shared
 * pointer alive.
 */
#include "engine/quellmark_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <system_error>

#include "common/logging.h"
#include "common/paths.h"

namespace mvx::engine {

namespace fs = std::filesystem;

namespace {

Logger& logger() { return get_logger("signal_trading_manager"); }

// Why a module file may not be loaded: loading runs its code as this user, so it must be this user's
// or the system's, and nobody else may be able to rewrite it or swap it in its folder (a folder
// writable by all is only safe with the sticky bit, which keeps others from replacing our file).
// Empty when it may be loaded.
std::string placement_refusal(const fs::path& module) {
    std::error_code ec;
    // Symbolic links are resolved first, so the owner and mode tests below apply to the real file
    // and its real folder, not to the link.
    fs::path real = fs::canonical(module, ec);
    if (ec) return "cannot look at " + module.string() + ": " + ec.message();
    struct stat file {};
    if (::stat(real.c_str(), &file) != 0) return "cannot look at " + real.string();
    if (file.st_uid != ::geteuid() && file.st_uid != 0)
        return real.string() + " belongs to another user, not loaded";
    if (file.st_mode & S_IWOTH) return real.string() + " is writable by other users, not loaded";
    struct stat folder {};
    const fs::path dir = real.parent_path();
    if (::stat(dir.c_str(), &folder) != 0) return "cannot look at " + dir.string();
    if ((folder.st_mode & S_IWOTH) && !(folder.st_mode & S_ISVTX))
        return "the folder " + dir.string() + " is writable by other users, " + real.filename().string() +
               " not loaded";
    return {};
}

}  // namespace

std::string quellmark_filter_file_name() {
#if defined(_WIN32)
    return "quellmark_filter.dll";
#elif defined(__APPLE__)
    return "libquellmark_filter.dylib";
#else
    return "libquellmark_filter.so";
#endif
}

std::vector<fs::path> quellmark_search_folders() {
    // Spelled as the folder itself ("/opt/mvx/bin/" or "bin/." would make the folder its own
    // parent), so that the folder above is really the one above.
    std::error_code ec;
    fs::path dir = fs::absolute(program_dir(), ec);
    if (ec) dir = program_dir();
    dir = dir.lexically_normal();
    // A trailing slash leaves an empty file name: "/opt/mvx/bin/." normalises to "/opt/mvx/bin/",
    // is cut to "/opt/mvx/bin" here, and the second folder is then "/opt/mvx". The root is left
    // alone.
    if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
    std::vector<fs::path> folders{dir};
    fs::path parent = dir.parent_path();
    // The root is its own parent, so this test keeps it from being listed twice.
    if (!parent.empty() && parent != dir) folders.push_back(parent);
    return folders;
}

QuellmarkLibrary::~QuellmarkLibrary() {
    // After this the module object and its filter are gone. Copying is deleted, so a handle has
    // one owner and is closed once.
    if (handle_) ::dlclose(handle_);
}

void* open_optional_module(const std::vector<fs::path>& folders, const std::string& file, fs::path& found,
                           std::string& error) {
    found.clear();
    for (const auto& folder : folders) {
        std::error_code ec;
        // With the error code passed in, a folder that cannot be read counts as not holding the
        // file instead of throwing.
        if (fs::is_regular_file(folder / file, ec)) {
            found = folder / file;
            break;
        }
    }
    if (found.empty()) {
        error = file + " not found beside the program";
        return nullptr;
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(found, ec);
    if (ec) absolute = found;
    // The first file found decides: if it is refused, the later folders are not tried.
    if (std::string why = placement_refusal(absolute); !why.empty()) {
        error = why;
        return nullptr;
    }
    ::dlerror();
    // RTLD_NOW makes an unresolved function fail here rather than at its first call, and
    // RTLD_LOCAL keeps the module's symbols out of the lookup for libraries loaded later.
    void* handle = ::dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // The text is fetched once and kept, since a second dlerror call would return null.
        const char* err = ::dlerror();
        error = err ? err : "cannot load " + absolute.string();
    }
    return handle;
}

std::shared_ptr<QuellmarkLibrary> QuellmarkLibrary::load(const std::vector<fs::path>& folders) {
    std::shared_ptr<QuellmarkLibrary> lib(new QuellmarkLibrary());
    const std::string file = quellmark_filter_file_name();
    // Shared exit for every failure. It also empties the lists, because an exception can arrive
    // after some symbols have been copied.
    auto fail = [&](const std::string& why) {
        if (lib->handle_) ::dlclose(lib->handle_);
        lib->handle_ = nullptr;
        lib->module_ = nullptr;
        lib->avoid_symbols_.clear();
        lib->all_tradeable_.clear();
        lib->error_ = why;
        logger().warning("Quellmark Filter not available: " + why);
        return lib;
    };
    std::string error;
    lib->handle_ = open_optional_module(folders, file, lib->path_, error);
    if (!lib->handle_) return fail(error);
    using VersionFn = int (*)();
    using ModuleFn = quellmark::QuellmarkModule* (*)();
    auto version = reinterpret_cast<VersionFn>(::dlsym(lib->handle_, "mvx_quellmark_api_version"));
    auto module = reinterpret_cast<ModuleFn>(::dlsym(lib->handle_, "mvx_quellmark_module"));
    if (!version || !module) return fail("module does not provide the filter interface");
    try {
        // The version is compared before module() is called, since virtual calls through a
        // differently laid out interface could reach the wrong function.
        int v = version();
        if (v != quellmark::QUELLMARK_API_VERSION)
            return fail("interface version " + std::to_string(v) + " is not supported (expected " +
                        std::to_string(quellmark::QUELLMARK_API_VERSION) + ")");
        quellmark::QuellmarkModule* m = module();
        if (!m) return fail("module returned no filter");
        for (auto& s : m->avoid_symbols()) lib->avoid_symbols_.insert(s);
        lib->all_tradeable_ = m->all_tradeable();
        // Set last, so available() turns true only once both lists have been read.
        lib->module_ = m;
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unknown error");
    }
    logger().info("Quellmark Filter loaded - " + std::to_string(lib->all_tradeable_.size()) +
                  " tradeable symbols");
    return lib;
}

std::shared_ptr<QuellmarkLibrary> get_quellmark_library() {
    // Initialised once, even with several threads calling. A failed load is kept too, so a module
    // added later is not noticed until the program restarts.
    static std::shared_ptr<QuellmarkLibrary> instance = QuellmarkLibrary::load(quellmark_search_folders());
    return instance;
}

}  // namespace mvx::engine
