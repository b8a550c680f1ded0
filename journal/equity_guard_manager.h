#pragma once
// The equity guard's state, kept in "equity_guard_state_{machine key}.json" in the application data
// folder. An equity monitor outside the program measures drawdowns and sets the lock in that file;
// here it is only read (on every lock check), summarised for the settings page, and reset.
//
// A missing file reads as the defaults, that is, unlocked; one that is there but cannot be read, or
// whose presence cannot be checked, reads as locked. Writes replace the file atomically, so a reader
// sees either the old or the new state. A lock the program's equity monitor could not write (a full
// disk) is held in the object and reads as a lock of the file would, until a state is written or a
// reset. The object may be used from any thread.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mvx::journal {

// The first 12 lower-case hex digits of MD5("{hardware address as decimal}-{host name}-{system name}"),
// or "default" when a part is missing.
std::string derive_machine_key(const std::optional<std::uint64_t>& hardware_address,
                               const std::optional<std::string>& host_name,
                               const std::optional<std::string>& system_name);
// Which network hardware address stands for the machine, from the interfaces that hold an IP
// address (non-zero hardware addresses, in the system's order of those interfaces) and the Ethernet
// links (in interface index order): the first address of an interface in use, the way the system's
// time-based identifiers take it; without one, the first universally administered link address,
// else the first locally administered one.
std::optional<std::uint64_t> pick_hardware_address(const std::vector<std::uint64_t>& configured,
                                                   const std::vector<std::uint64_t>& ethernet_links);
// This machine's key (its network hardware address, host name, operating system name).
std::string equity_guard_machine_key();

// The state file as it is on disk: absent, read (its object, keys in the file's order), or present
// but not readable as a JSON object (error says why).
struct StateFileRead {
    enum class Status { Missing, Read, Unreadable } status = Status::Missing;
    nlohmann::ordered_json content;
    std::string error;
};

// How a value of the state reads as a condition: anything non-empty and non-zero counts as set.
bool state_value_is_set(const nlohmann::ordered_json& value);

struct TradingLockStatus {
    bool locked = false;
    std::string reason;
};

// A lock decided but not yet in the file: its reason and when it was set (local ISO time).
struct HeldLock {
    std::string reason;
    std::string since;
};

class EquityGuardManager {
public:
    // The application data folder unless a folder is given; the folder is created when missing.
    explicit EquityGuardManager(const std::optional<std::filesystem::path>& folder = std::nullopt);

    const std::string& device_id() const { return device_id_; }
    const std::filesystem::path& state_file() const { return state_file_; }

    // The defaults that fill in any key the file lacks (with this machine's device_id).
    nlohmann::ordered_json default_state() const;
    // The file's content over the defaults, device_id always this machine's key. Never writes. A file
    // that exists but cannot be read reads as locked, with the reason: a lock in it cannot be ruled out.
    nlohmann::ordered_json get_state() const;
    bool save_state(const nlohmann::ordered_json& state) const;
    // A fresh, unlocked state with the default limits; keys the monitor added are dropped.
    bool reset() const;
    // What reset() writes: the defaults without device_id, the monitor's symbol and signal keys
    // after last_daily_reset.
    nlohmann::ordered_json reset_state() const;
    // The file itself, without defaults; nothing is printed.
    StateFileRead read_state_file() const;
    TradingLockStatus is_trading_locked() const;
    nlohmann::ordered_json get_status_summary() const;

    // The lock the equity monitor could not write: get_state reads it as the file's own lock while
    // the file holds none. A successful reset releases it, as does the monitor once it wrote it.
    void hold_lock(const HeldLock& lock) const;
    std::optional<HeldLock> held_lock() const;
    void release_held_lock() const;

private:
    void write_state_file(const nlohmann::ordered_json& state) const;
    mutable std::mutex held_mutex_;
    mutable std::optional<HeldLock> held_;
    std::filesystem::path folder_;
    std::string device_id_;
    std::filesystem::path state_file_;
};

// The process-wide guard on the application data folder, created on first call.
EquityGuardManager& get_equity_guard_manager();

}  // namespace mvx::journal
