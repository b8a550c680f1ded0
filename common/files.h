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

WriteResult write_file_atomic(const std::filesystem::path& path, const std::string& content);
std::optional<std::string> read_file(const std::filesystem::path& path);

// JSON as the program writes it: two-space indent, non-ASCII escaped as \uXXXX (a plain ASCII file).
std::string dump_json(const nlohmann::ordered_json& value);
WriteResult write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// Moves a damaged file aside as "<name>.corrupt-<local timestamp>[-n]" so no data is lost silently.
// Returns the new path, or nullopt when the file could not be moved.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// A file name made of outside text (a symbol, a version) with every character outside
// [A-Za-z0-9._-] replaced by '_', and never "." or "..".
std::string sanitize_file_component(const std::string& text);

}  // namespace mvx
