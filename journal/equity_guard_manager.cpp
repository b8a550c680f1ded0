/*
 * Keeps the equity guard's lock and drawdown figures in one JSON state file per machine and
 * answers whether trading is locked. The machine key, a short hash of a network hardware address,
 * the host name and the system name, is computed at construction and fixes the file's name. Each
 * query reads the file again and lays it over a full set of defaults. A lock held in memory is
 * then merged in, so trading counts as locked when either source says so, and also when the file
 * exists but cannot be read. A reset must write the file before it lets go of the held lock.
 */
#include "journal/equity_guard_manager.h"

#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "common/paths.h"

namespace mvx::journal {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr double DEFAULT_MAX_DAILY_DRAWDOWN = 5.0;
constexpr double DEFAULT_MAX_TOTAL_DRAWDOWN = 10.0;

// Gives two lower-case hex digits per digest byte, so MD5's 16 bytes become 32 characters. When
// the library refuses the digest the result is nullopt, which derive_machine_key turns into
// "default".
std::optional<std::string> md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return std::nullopt;
    std::string hex;
    char buf[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

// Strips trailing newlines, carriage returns and spaces, because the sysfs values read with it end
// in a newline and are compared or parsed whole.
std::optional<std::string> read_trimmed(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ' || text->back() == '\r'))
        text->pop_back();
    return text;
}

// "aa:bb:cc:dd:ee:ff" as a 48-bit number.
std::optional<std::uint64_t> parse_mac(const std::string& text) {
    unsigned int b[6];
    char tail;
    // The trailing %c exists to catch excess input: exactly six fields convert for a six-byte
    // address, while a longer one such as "aa:bb:cc:dd:ee:ff:00" also fills `tail`, returns 7 and
    // is rejected.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                    &tail) != 6)
        return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned int byte : b) value = (value << 8) | byte;
    return value;
}

// The non-zero hardware addresses of the interfaces that hold an IPv4 address, in the order the
// system lists those interfaces.
std::vector<std::uint64_t> configured_interface_addresses() {
    std::vector<std::uint64_t> out;
    const int sd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_IP);
    if (sd < 0) return out;
    char buf[1024];
    struct ifconf ifc {};
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (::ioctl(sd, SIOCGIFCONF, &ifc) == 0) {
        // The call sets ifc_len to the bytes it filled in, so the division gives the number of
        // entries: with 40-byte entries, 120 bytes mean 3 interfaces.
        const std::size_t listed = static_cast<std::size_t>(ifc.ifc_len) / sizeof(struct ifreq);
        for (std::size_t i = 0; i < listed; ++i) {
            struct ifreq listed_if {};
            // Copied out rather than cast in place, since a char buffer has no guaranteed
            // alignment for struct ifreq.
            std::memcpy(&listed_if, buf + i * sizeof(struct ifreq), sizeof listed_if);
            struct ifreq ifr {};
            // The fresh request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name
            // stays null-terminated.
            std::memcpy(ifr.ifr_name, listed_if.ifr_name, IFNAMSIZ - 1);
            if (::ioctl(sd, SIOCGIFHWADDR, &ifr) != 0) continue;
            std::uint64_t value = 0;
            // sa_data holds plain chars, which may be signed. Without the cast a byte such as 0xaa
            // would be sign-extended and set all the higher bits of the value.
            for (int b = 0; b < 6; ++b)
                value = (value << 8) | static_cast<unsigned char>(ifr.ifr_hwaddr.sa_data[b]);
            if (value != 0) out.push_back(value);
        }
    }
    ::close(sd);
    return out;
}

// The Ethernet-type link addresses (non-zero), in interface index order.
std::vector<std::uint64_t> ethernet_link_addresses() {
    struct Candidate {
        long index;
        std::uint64_t mac;
    };
    std::vector<Candidate> found;
    std::error_code ec;
    // With the error code form, a directory that cannot be opened gives an empty loop instead of
    // an exception, and the result is an empty list.
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
        const fs::path dir = entry.path();
        auto type = read_trimmed(dir / "type");
        if (!type || *type != "1") continue;  // ARPHRD_ETHER
        auto address = read_trimmed(dir / "address");
        if (!address) continue;
        auto mac = parse_mac(*address);
        if (!mac || *mac == 0) continue;
        long index = 0;
        if (auto idx = read_trimmed(dir / "ifindex")) index = std::atol(idx->c_str());
        found.push_back({index, *mac});
    }
    // Directory order is unspecified, so sorting by index keeps the choice of address, and with it
    // the machine key, steady between runs. An interface without a readable index counts as 0 and
    // sorts first.
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
    std::vector<std::uint64_t> out;
    for (const auto& c : found) out.push_back(c.mac);
    return out;
}

std::optional<std::string> host_name() {
    // The zeroed buffer and the size passed one short keep the name terminated even when it is
    // cut.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    return std::string(buf);
}

std::optional<std::string> system_name() {
#if defined(_WIN32)
    return std::string("Windows");
#else
    struct utsname u {};
    if (::uname(&u) != 0 || u.sysname[0] == '\0') return std::nullopt;
    return std::string(u.sysname);
#endif
}

std::string text_of(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string();
    return v.dump();
}

// A key the file sets to null is treated like a missing one, because get_state lets null values
// from the file replace the defaults.
ordered_json value_or(const ordered_json& state, const char* key, ordered_json fallback) {
    auto it = state.find(key);
    if (it == state.end() || it->is_null()) return fallback;
    return *it;
}

// Text ending in "Z" or "+00:00" is read as UTC and other text as local time. The result is
// negative for a time in the future, and nullopt for a value that is no string or does not parse.
std::optional<double> seconds_since(const ordered_json& timestamp) {
    if (!timestamp.is_string()) return std::nullopt;
    const std::string& text = timestamp.get_ref<const std::string&>();
    SystemTime t;
    bool utc = text.ends_with("Z") || text.ends_with("+00:00");
    if (!(utc ? parse_utc_iso(text, t) : parse_local_iso(text, t))) return std::nullopt;
    // In floating seconds: the distance between two far instants overflows the clock's ticks.
    using Seconds = std::chrono::duration<double>;
    return Seconds(get_clock().now().time_since_epoch()).count() - Seconds(t.time_since_epoch()).count();
}

}  // namespace

// What the monitor writes is taken as it is, so anything non-empty and non-zero counts as set.
bool state_value_is_set(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    // Integers are tested before general numbers, and fractions are compared as double: 0.5 read
    // as an integer would become 0 and count as unset. Strings count by length alone, so "false"
    // is set.
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// The address enters the hash in decimal: 00:00:00:00:01:00 with host "pc" on "Linux" hashes
// "256-pc-Linux", and the first 12 hex digits are the key. If one part is missing the key is
// "default". The key is part of the state file's name, so a change to this format makes the guard
// look for a different file and miss a stored lock.
std::string derive_machine_key(const std::optional<std::uint64_t>& hardware_address,
                               const std::optional<std::string>& host_name,
                               const std::optional<std::string>& system_name) {
    if (!hardware_address || !host_name || !system_name) return "default";
    auto hex = md5_hex(std::to_string(*hardware_address) + "-" + *host_name + "-" + *system_name);
    if (!hex) return "default";
    return hex->substr(0, 12);
}

// Tries three choices in turn: an interface with an IPv4 address, then an Ethernet link with a
// universally administered address, then any non-zero link.
std::optional<std::uint64_t> pick_hardware_address(const std::vector<std::uint64_t>& configured,
                                                   const std::vector<std::uint64_t>& ethernet_links) {
    for (std::uint64_t mac : configured)
        if (mac != 0) return mac;
    for (std::uint64_t mac : ethernet_links)
        if (mac != 0 && ((mac >> 40) & 0x02) == 0) return mac;
    for (std::uint64_t mac : ethernet_links)
        if (mac != 0) return mac;
    return std::nullopt;
}

std::string equity_guard_machine_key() {
    return derive_machine_key(
        pick_hardware_address(configured_interface_addresses(), ethernet_link_addresses()), host_name(),
        system_name());
}

EquityGuardManager::EquityGuardManager(const std::optional<fs::path>& folder)
    : folder_(folder ? *folder : ensure_app_data_dir()), device_id_(equity_guard_machine_key()) {
    // Set in the body because it needs both folder_ and device_id_. A failure to create the folder
    // is ignored here; write_state_file tries again and reports a failed write.
    state_file_ = folder_ / ("equity_guard_state_" + device_id_ + ".json");
    std::error_code ec;
    fs::create_directories(folder_, ec);
}

// Holds every key that the readers look up with operator[], so get_state can promise they exist
// whatever the file lacks.
ordered_json EquityGuardManager::default_state() const {
    ordered_json s = ordered_json::object();
    s["is_trading_locked"] = false;
    s["lock_reason"] = "";
    s["lock_timestamp"] = nullptr;
    s["total_sl_hits"] = 0;
    s["lock_activations"] = 0;
    s["reactivations"] = 0;
    s["peak_equity"] = 0;
    s["daily_start_equity"] = 0;
    s["current_daily_drawdown"] = 0.0;
    s["current_total_drawdown"] = 0.0;
    s["max_daily_drawdown"] = DEFAULT_MAX_DAILY_DRAWDOWN;
    s["max_total_drawdown"] = DEFAULT_MAX_TOTAL_DRAWDOWN;
    s["last_daily_reset"] = nullptr;
    s["baseline_established"] = false;
    s["device_id"] = device_id_;
    return s;
}

// Tells three cases apart: no file leaves the status at its initial value, a parsed JSON object
// gives Read, and everything else gives Unreadable with the reason in `error`.
StateFileRead EquityGuardManager::read_state_file() const {
    StateFileRead out;
    std::error_code ec;
    const bool present = fs::exists(state_file_, ec);
    // A link to a file that is not there (its place is gone, not the state) is no missing file.
    std::error_code link_ec;
    // exists() follows links, so a link with a missing target looks like an absent file without
    // any error; symlink_status examines the link itself.
    const bool dangling = !present && !ec && fs::is_symlink(fs::symlink_status(state_file_, link_ec));
    if (!present && !ec && !dangling) return out;
    // Set before the attempts below so that each early return and caught exception reports
    // Unreadable; only a fully parsed object changes it to Read.
    out.status = StateFileRead::Status::Unreadable;
    if (ec) {
        // Not knowing whether there is a file is no proof that there is none.
        out.error = "cannot look for " + state_file_.string() + ": " + ec.message();
        return out;
    }
    if (dangling) {
        out.error = state_file_.string() + " links to a file that is not there";
        return out;
    }
    try {
        auto text = read_file(state_file_);
        if (!text) throw std::runtime_error("cannot read " + state_file_.string());
        ordered_json loaded = parse_json(*text);
        if (!loaded.is_object()) throw std::runtime_error("state is not a JSON object");
        out.content = std::move(loaded);
        out.status = StateFileRead::Status::Read;
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

// Merges in a fixed order: defaults, then the file, then this machine's id, then the held lock.
// Unknown keys in the file are kept.
ordered_json EquityGuardManager::get_state() const {
    ordered_json state = default_state();
    const StateFileRead file = read_state_file();
    if (file.status == StateFileRead::Status::Unreadable) {
        // A lock that may be in the file cannot be ruled out: the guard holds trading until the file
        // reads again (a reset writes it afresh). Without any file there is no monitor and no lock.
        std::cout << "Error loading equity guard state: " << file.error << std::endl;
        state["is_trading_locked"] = true;
        state["lock_reason"] = "Equity guard state cannot be read: " + file.error;
        return state;
    }
    if (file.status == StateFileRead::Status::Read)
        for (auto it = file.content.begin(); it != file.content.end(); ++it) state[it.key()] = it.value();
    state["device_id"] = device_id_;
    // The held lock fills in only when the file shows no lock, so a reason and timestamp already
    // stored by the monitor are not overwritten.
    if (auto held = held_lock(); held && !state_value_is_set(state["is_trading_locked"])) {
        state["is_trading_locked"] = true;
        state["lock_reason"] = held->reason;
        state["lock_timestamp"] = held->since;
    }
    return state;
}

// Writes the state file whole (atomically); throws with the reason when it cannot.
void EquityGuardManager::write_state_file(const ordered_json& state) const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    // The caller decides what a failure means: save_state and reset both turn the exception into a
    // printed line and false.
    auto written = write_json_file(state_file_, state, FileAccess::OwnerOnly);
    if (!written) throw std::runtime_error(written.error);
}

bool EquityGuardManager::save_state(const ordered_json& state) const {
    try {
        write_state_file(state);
        return true;
    } catch (const std::exception& e) {
        std::cout << "Error saving equity guard state: " << e.what() << std::endl;
        return false;
    }
}

// Builds the content in the order of default_state, which ordered_json preserves, with two extra
// empty collections placed right after last_daily_reset. device_id is left out; get_state adds it
// on each read.
ordered_json EquityGuardManager::reset_state() const {
    const ordered_json defaults = default_state();
    ordered_json fresh = ordered_json::object();
    for (const auto& [key, value] : defaults.items()) {
        if (key == "device_id") continue;
        fresh[key] = value;
        if (key == "last_daily_reset") {
            fresh["last_top_15_symbols"] = ordered_json::array();
            fresh["last_signal_states"] = ordered_json::object();
        }
    }
    return fresh;
}

bool EquityGuardManager::reset() const {
    try {
        // The write comes first: if it throws, the held lock stays in place and trading remains
        // locked, so a failed reset cannot unlock it.
        write_state_file(reset_state());
        release_held_lock();
        return true;
    } catch (const std::exception& e) {
        std::cout << "Error resetting equity guard: " << e.what() << std::endl;
        return false;
    }
}

// Kept in memory only and replaces any earlier held lock. It lasts until release_held_lock, which
// reset calls after a successful write, or until the process ends.
void EquityGuardManager::hold_lock(const HeldLock& lock) const {
    std::lock_guard guard(held_mutex_);
    held_ = lock;
}

// Returns a copy, so the caller can use the reason and time after the mutex is released.
std::optional<HeldLock> EquityGuardManager::held_lock() const {
    std::lock_guard guard(held_mutex_);
    return held_;
}

void EquityGuardManager::release_held_lock() const {
    std::lock_guard guard(held_mutex_);
    held_.reset();
}

TradingLockStatus EquityGuardManager::is_trading_locked() const {
    const ordered_json state = get_state();
    return {state_value_is_set(state["is_trading_locked"]), text_of(state["lock_reason"])};
}

ordered_json EquityGuardManager::get_status_summary() const {
    // The state is const, and operator[] on a const JSON object requires the key to exist; the
    // defaults merged by get_state guarantee that for the keys read this way.
    const ordered_json state = get_state();
    ordered_json s = ordered_json::object();
    s["device_id"] = device_id_;
    s["is_locked"] = state_value_is_set(state["is_trading_locked"]);
    s["lock_reason"] = text_of(state["lock_reason"]);
    auto duration = seconds_since(state["lock_timestamp"]);
    // Null when there is no usable timestamp, which includes the lock reported for an unreadable
    // file, since that one keeps the default null lock_timestamp.
    s["lock_duration_seconds"] = duration ? ordered_json(*duration) : ordered_json(nullptr);
    s["daily_drawdown"] = value_or(state, "current_daily_drawdown", 0.0);
    s["total_drawdown"] = value_or(state, "current_total_drawdown", 0.0);
    s["max_daily_drawdown"] = value_or(state, "max_daily_drawdown", DEFAULT_MAX_DAILY_DRAWDOWN);
    s["max_total_drawdown"] = value_or(state, "max_total_drawdown", DEFAULT_MAX_TOTAL_DRAWDOWN);
    s["peak_equity"] = value_or(state, "peak_equity", 0);
    s["daily_start_equity"] = value_or(state, "daily_start_equity", 0);
    s["total_sl_hits"] = value_or(state, "total_sl_hits", 0);
    s["lock_activations"] = value_or(state, "lock_activations", 0);
    return s;
}

// Built on the first call under the mutex, so concurrent first callers share one instance and one
// held lock. If construction throws, `instance` stays empty and the next call tries again.
EquityGuardManager& get_equity_guard_manager() {
    static std::mutex mutex;
    static std::unique_ptr<EquityGuardManager> instance;
    std::lock_guard lock(mutex);
    if (!instance) instance = std::make_unique<EquityGuardManager>();
    return *instance;
}

}  // namespace mvx::journal
