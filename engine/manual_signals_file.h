#pragma once
// The user's own manual and grid signal records, kept in "manual_signals.json" in the folder that
// holds the program's files: one JSON object {"signals": [records...], "last_updated": local ISO
// time}, written whole and atomically after every change and read once when the signals page is
// built. Records are open maps: fields this program does not know survive a save and reload.
//
// A damaged file (not JSON, broken off, not UTF-8, or holding entries that are not records) gives
// up no more than it must: every record that still reads is loaded, the file itself is moved aside
// (files.h keep_aside) and the records that were recovered are written back in its place, so the
// next start finds them again while the original bytes stay in the kept copy. When the file cannot
// be moved, or it could not even be looked for, saving stays refused, so it is never overwritten.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "engine/signal_record.h"

namespace mvx::engine {

inline constexpr const char* MANUAL_SIGNALS_FILE_NAME = "manual_signals.json";

struct ManualSignalsLoad {
    std::vector<SignalRecord> signals;  // every record that could be read, in the file's order
    std::string error;                  // why the file is damaged or unreadable; empty when it is sound
    // Entries of the list that could not be read as records (they remain in the kept copy).
    int unreadable_entries = 0;
    // Where a damaged file now lies; nullopt when it was not damaged or could not be moved.
    std::optional<std::filesystem::path> kept_aside;
    // Why the recovered records could not be written back; empty when they were or none were needed.
    std::string rewrite_error;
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
    bool save_refused_ = false;  // a damaged or unreadable file is still in place, or may be
    std::string refusal_;        // why, when it is not a damaged file that could not be moved
};

// The file's content for a list saved at `now`.
SignalRecord manual_signals_document(const std::vector<SignalRecord>& signals, SystemTime now);

}  // namespace mvx::engine
