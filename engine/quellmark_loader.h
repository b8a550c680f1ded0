#pragma once
// Finding and loading the optional external loss filter module.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/quellmark_filter_api.h"

namespace mvx::engine {

// A loaded filter module, or the reason why none could be loaded.
class QuellmarkLibrary {
public:
    ~QuellmarkLibrary();
    QuellmarkLibrary(const QuellmarkLibrary&) = delete;
    QuellmarkLibrary& operator=(const QuellmarkLibrary&) = delete;

    bool available() const { return module_ != nullptr; }  // QUELLMARK_AVAILABLE
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    // Empty when the module is not available.
    const std::set<std::string>& avoid_symbols() const { return avoid_symbols_; }     // AVOID_SYMBOLS
    const std::vector<std::string>& all_tradeable() const { return all_tradeable_; }  // ALL_TRADEABLE
    // Only when available().
    quellmark::QuellmarkFilter& get_quellmark_filter() const { return module_->get_quellmark_filter(); }
    quellmark::QuellmarkModule* module() const { return module_; }

    // Loads the first file named quellmark_filter_file_name() in the given folders, in order, and
    // logs the outcome. Never throws.
    static std::shared_ptr<QuellmarkLibrary> load(const std::vector<std::filesystem::path>& folders);

private:
    QuellmarkLibrary() = default;

    void* handle_ = nullptr;
    quellmark::QuellmarkModule* module_ = nullptr;
    std::string error_;
    std::filesystem::path path_;
    std::set<std::string> avoid_symbols_;
    std::vector<std::string> all_tradeable_;
};

// Opens the first file named `file` in the folders, in order, by its absolute path (so the loader
// never searches its own library path): the handle for dlsym, or null with the reason in `error`.
// `found` is the file tried, empty when none exists. A file that another user owns or may rewrite
// (or swap, in a folder writable by all without the sticky bit) is not opened. Shared by the
// program's optional modules.
void* open_optional_module(const std::vector<std::filesystem::path>& folders, const std::string& file,
                           std::filesystem::path& found, std::string& error);

// The platform's file name of the module ("libquellmark_filter.so", "quellmark_filter.dll", ...).
std::string quellmark_filter_file_name();
// The folders searched: the program's folder, then the folder that contains it.
std::vector<std::filesystem::path> quellmark_search_folders();
// The process-wide module, loaded from quellmark_search_folders() on first use.
std::shared_ptr<QuellmarkLibrary> get_quellmark_library();

}  // namespace mvx::engine
