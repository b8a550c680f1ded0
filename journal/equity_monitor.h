#pragma once
// The program's own equity monitor: it measures the account's drawdowns from the equity readings
// of the position monitor and sets the equity guard's lock in the guard's state file, where the
// signal engine and the role-based loop already look before every order.
//
// Each reading (on_equity) takes the day's start equity at the first reading of a local day, keeps
// the peak, and writes the daily drawdown (from the day's start) and the total drawdown (from the
// peak), in percent, beside the limits max_daily_drawdown and max_total_drawdown of the file.
// Reaching a limit locks trading with a reason naming the limit and the figures; a daily lock lifts
// at the first reading of the next local day (counted in reactivations), a total lock only by the
// guard's reset. Positions are never closed here.
//
// The peak and the day's start belong to one account: a reading that names its account (the
// login) records it in the file under MEASURED_ACCOUNT_KEY, and a reading of another account than
// the one recorded starts both afresh from its own equity (another account's balance is no
// drawdown). A lock stays as it is. A file that names no account is taken as this account's.
//
// The file may also be written by a monitor outside the program: each reading re-reads it, works on
// what it holds (keys it does not know are kept in place), writes it atomically, and reads it once
// more before writing so that a lock written meanwhile is kept. A lock it did not set itself is
// never lifted here. A reading that is not a positive number changes nothing. A file that exists
// but cannot be read is left alone (the guard reads such a file as it always did) while the
// drawdowns measured on the last state read stay within their limits; when one is reached, the
// damaged file is kept aside under a new name and the lock is written. A lock that cannot be
// written (a full disk, a folder it may not write) is held by the guard in this process (Locked,
// the reason saying so) and goes into the file with the next change that can be written. So do the
// day's start and the peak measured meanwhile: while the file stays as it was, each reading goes on
// from what the last one measured.
//
// Time comes from the injectable clock; local days follow the process time zone. Used from one
// thread (the position monitor's).

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "journal/equity_guard_manager.h"

namespace mvx::journal {

// The start of every lock reason this monitor writes; a daily lock it set starts with the first.
inline constexpr const char* DAILY_LOCK_PREFIX = "Equity monitor: daily drawdown ";
inline constexpr const char* TOTAL_LOCK_PREFIX = "Equity monitor: total drawdown ";
// The key of the file naming the account the peak and the day's start were read on.
inline constexpr const char* MEASURED_ACCOUNT_KEY = "measured_account";

struct EquityReading {
    enum class Outcome {
        Measured,       // the state was updated, the lock unchanged
        Locked,         // this reading set the lock (or turned a daily lock into a total one)
        Unlocked,       // this reading lifted a daily lock at the start of a new day
        Ignored,        // the equity was not a positive number: nothing changed
        StateUnusable,  // the state file could not be read or written: nothing changed
    } outcome = Outcome::Ignored;
    std::string reason;  // the lock's reason (Locked), or why nothing changed
    double daily_drawdown = 0.0;
    double total_drawdown = 0.0;
};

class EquityMonitor {
public:
    explicit EquityMonitor(const EquityGuardManager& guard) : guard_(guard) {}

    // `account`: the login the equity was read on; empty when not known.
    EquityReading on_equity(double equity, const std::string& account = {});

    // Sets the limits in the state file (the settings page); false for a limit that is not within
    // (0, 100] or when the file cannot be read or written.
    bool set_limits(double max_daily_drawdown, double max_total_drawdown);

private:
    // Reads the file, lets `change` work on its state, and writes the result when the file still
    // holds what was read. False when it cannot (why in `error`).
    // `carry`: a state that cannot be written is worked on again by the next update while the
    // file still holds what it was read from.
    bool update(const std::function<bool(nlohmann::ordered_json& state, bool damaged)>& change,
                std::string& error, bool carry = false);

    const EquityGuardManager& guard_;
    std::optional<nlohmann::ordered_json> last_good_;  // the last state read or written whole
    // The figures measured on a file that could not take them (a full disk): the file as it was
    // read then (and when it was last written), and the state that should have replaced it.
    struct Unwritten {
        StateFileRead read;
        std::optional<std::filesystem::file_time_type> written;
        nlohmann::ordered_json state;
    };
    std::optional<Unwritten> unwritten_;
};

}  // namespace mvx::journal
