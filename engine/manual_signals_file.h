#pragma once
// The user's own manual and grid signal records, kept in "manual_signals.json" in the folder that
// holds the program's files: one JSON object {"signals": [records...], "last_updated": local ISO
// time}, written whole and atomically after every change and read once when the signals page is
// built. Records are open maps: fields this program does not know survive a save and reload.
//
// A file that cannot be read as such an object is damaged: it is moved aside (files.h keep_aside)
// before anything is written over it, and the load says so. When it cannot be moved, saving stays
// refused, so the user's entries are never overwritten silently.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "engine/signal_record.h"

namespace mvx::engine {

inline constexpr const char* MANUAL_SIGNALS_FILE_NAME = "manual_signals.json";

struct ManualSignalsLoad {
    std::vector<SignalRecord> signals;
    std::string error;  // empty when the file was read or is missing
    // Where a damaged file now lies; nullopt when it was not damaged or could not be moved.
    std::optional<std::filesystem::path> kept_aside;
    bool ok() const { return error.empty(); }
};

class ManualSignalsFile {
public:
    explicit ManualSignalsFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // A missing file and a file without a "signals" member read as an empty list.
    ManualSignalsLoad load();
    // Writes the whole list with the time of saving; the error text, empty on success.
    std::string save(const std::vector<SignalRecord>& signals, SystemTime now);

private:
    std::filesystem::path path_;
    bool save_refused_ = false;  // a damaged file is still in place
};

// The file's content for a list saved at `now`.
SignalRecord manual_signals_document(const std::vector<SignalRecord>& signals, SystemTime now);

}  // namespace mvx::engine
