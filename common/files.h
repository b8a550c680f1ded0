#pragma once
// Whole-file reads and atomic whole-file writes (write a temporary beside the target, flush it to
// disk, rename over the target): a crash or a full disk mid-write leaves the old file whole.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace mvx {

struct WriteResult {
    bool ok = false;
    std::string error;
    explicit operator bool() const { return ok; }
};

// Who may read a file the program creates. A file that already exists keeps its own access rights.
enum class FileAccess {
    Shared,     // 0644 less the umask
    OwnerOnly,  // 0600: settings, journal, guard state
};

// Replaces the file whole. When `path` is a symbolic link, the file it points to is replaced and the
// link stays (the temporary is written beside the target, so the rename stays on its file system).
WriteResult write_file_atomic(const std::filesystem::path& path, const std::string& content,
                              FileAccess access = FileAccess::Shared);
std::optional<std::string> read_file(const std::filesystem::path& path);

// JSON as the program writes it: two-space indent, non-ASCII escaped as \uXXXX (a plain ASCII file).
std::string dump_json(const nlohmann::ordered_json& value);
WriteResult write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                            FileAccess access = FileAccess::Shared);

// JSON text from outside read as a document. Containers nested deeper than `max_depth` make the
// text unreadable (std::runtime_error): copying, comparing or writing out a document walks it by
// recursion, which a few hundred kilobytes of brackets would take past the end of the stack. Any
// other fault of the text throws the parser's own nlohmann::json::exception.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;
nlohmann::ordered_json parse_json(const std::string& text, std::size_t max_depth = MAX_JSON_DEPTH);

// Creates an empty file readable by its owner only, unless something already exists at `path` (which
// is left as it is). For files another library creates itself (the journal's SQLite file).
void create_owner_only_file(const std::filesystem::path& path);

// Moves a damaged file aside as "<name>.corrupt-<local timestamp>[-n]" so no data is lost silently.
// Returns the new path, or nullopt when the file could not be moved.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// A file name made of outside text (a symbol, a version) with every character outside
// [A-Za-z0-9._-] replaced by '_', and never "." or "..".
std::string sanitize_file_component(const std::string& text);

}  // namespace mvx
