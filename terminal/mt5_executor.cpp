// Connection, account, symbol resolution and the process-wide executor.

#include "terminal/mt5_executor.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "common/logging.h"
#include "common/text.h"
#include "terminal/executor_format.h"

namespace mvx::terminal {

using nlohmann::ordered_json;

// ---- the installed terminal ----

namespace {

std::mutex& slot_mutex() {
    static std::mutex m;
    return m;
}

// Hands out a reference to the shared pointer itself, so callers must hold slot_mutex() for as
// long as they use it; installed_terminal_api() returns a copy, which stays valid after the lock
// is gone.
std::shared_ptr<TerminalApi>& slot() {
    static std::shared_ptr<TerminalApi> api;
    return api;
}

Logger& log() { return get_logger("mt5_executor"); }

ordered_json failure(const std::string& error) { return ordered_json{{"success", false}, {"error", error}}; }

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

bool contains_any(const std::string& haystack, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (contains(haystack, n)) return true;
    return false;
}

// Server names as the user types them and as the terminal reports them: the same without case or
// surrounding blanks. A name that is not known matches none.
bool same_server(const std::string& reported, const std::string& asked) {
    const std::string a = to_lower(trim(reported));
    // The empty check keeps two blank names from counting as equal; " Brk-Demo" and "brk-demo " do
    // match.
    return !a.empty() && a == to_lower(trim(asked));
}

}  // namespace

// Takes effect for later lookups only. get_executor() copies the pointer once, so the client has
// to be installed before the first call there to reach the process-wide executor.
void install_terminal_api(std::shared_ptr<TerminalApi> api) {
    std::lock_guard lock(slot_mutex());
    slot() = std::move(api);
}

std::shared_ptr<TerminalApi> installed_terminal_api() {
    std::lock_guard lock(slot_mutex());
    return slot();
}

bool mt5_available() { return installed_terminal_api() != nullptr; }

std::optional<std::string> mt5_import_error() {
    if (mt5_available()) return std::nullopt;
    return std::string("no terminal client library is installed on this platform");
}

MT5Executor& get_executor() {
    // The lambda runs once, on the first call, and its result is fixed for the life of the
    // process. With nothing installed by then, the executor is built with a null client, and
    // installing one later does not change it.
    static MT5Executor executor([] {
        auto api = installed_terminal_api();
        if (auto error = mt5_import_error(); !api && error)
            log().warning("MetaTrader5 library not available: " + *error);
        return api;
    }());
    return executor;
}

// ---- construction and state ----

MT5Executor::MT5Executor(std::shared_ptr<TerminalApi> api, TerminalLocator locator,
                         std::optional<std::string> import_error)
    : api_(std::move(api)), locator_(std::move(locator)), import_error_(std::move(import_error)) {
    // An error text given by the caller wins. mt5_import_error() looks at the installed client
    // rather than at api_, so it can still yield nothing here when this executor alone was built
    // without one.
    if (!api_ && !import_error_) import_error_ = mt5_import_error();
    reverse_symbol_mappings();
    std::random_device entropy;
    tag_base_ = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
}

std::optional<AccountInfo> MT5Executor::account_info() const {
    std::lock_guard lock(state_mutex_);
    return account_info_;
}

std::optional<long long> MT5Executor::login() const {
    std::lock_guard lock(state_mutex_);
    return login_;
}

void MT5Executor::set_login(std::optional<long long> login) {
    std::lock_guard lock(state_mutex_);
    set_account_locked(login, server_);
}

std::optional<std::string> MT5Executor::server() const {
    std::lock_guard lock(state_mutex_);
    return server_;
}

void MT5Executor::set_server(std::optional<std::string> server) {
    std::lock_guard lock(state_mutex_);
    set_account_locked(login_, std::move(server));
}

// The caller must hold state_mutex_. Setting the same pair again changes nothing and keeps the
// caches; a real change drops them and raises the generation. A symbol search that began under
// generation 4 and ends after a switch to 5 then finds its number outdated, and its result is not
// stored for the new account.
void MT5Executor::set_account_locked(std::optional<long long> login, std::optional<std::string> server) {
    if (login == login_ && server == server_) return;
    login_ = login;
    server_ = std::move(server);
    // Another broker names its symbols and fills its orders its own way.
    symbol_cache_.clear();
    unresolvable_.clear();
    filling_mode_.reset();
    ++account_generation_;
}

void MT5Executor::set_account_info(std::optional<AccountInfo> info) {
    std::lock_guard lock(state_mutex_);
    account_info_ = std::move(info);
}

std::optional<int> MT5Executor::filling_mode() const {
    std::lock_guard lock(state_mutex_);
    return filling_mode_;
}

// Needs a non-null api_, and should be called straight after the failing call, before another
// terminal call can replace the error.
std::string MT5Executor::last_error_text() {
    auto [code, message] = api_->last_error();
    return format_error_pair(code, message);
}

// ---- connection ----

ordered_json MT5Executor::connect(long long login, const std::string& password, const std::string& server,
                                  bool auto_launch) {
    try {
        return connect_impl(login, password, server, auto_launch);
    } catch (const std::exception& e) {
        log().error(std::string("MT5 connection error: ") + e.what());
        return failure(e.what());
    }
}

ordered_json MT5Executor::connect_impl(long long login, const std::string& password,
                                       const std::string& server, bool auto_launch) {
    if (!is_available()) {
        std::string error =
            "MetaTrader5 library not installed. Please install the MetaTrader 5 terminal from your broker "
            "first.";
        if (import_error_) error += " (" + *import_error_ + ")";
        log().error(error);
        return failure(error);
    }

    if (!api_->initialize()) {
        // The first error is saved at once because later attempts can overwrite the terminal's
        // last error, and the final message is chosen from this first failure.
        const auto [first_code, first_message] = api_->last_error();
        const bool ipc_message = contains(first_message, "IPC");
        bool initialized = false;

        if (auto_launch && (first_code == RES_E_INTERNAL_FAIL_INIT ||
                            first_code == RES_E_INTERNAL_FAIL_SEND || ipc_message)) {
            log().info("MT5 terminal not running, attempting auto-launch...");
            auto path = find_mt5_terminal();
            if (!path) {
                const std::string error =
                    "MT5 terminal not found. Please install MetaTrader 5 from your broker or open it "
                    "manually.";
                log().error(error);
                return failure(error);
            }
            log().info("Launching MT5 from: " + path->string());
            InitializeParams params;
            params.path = path->string();
            params.login = login;
            params.password = password;
            params.server = server;
            params.timeout = 60000;
            params.portable = false;
            if (api_->initialize(params)) {
                log().info("MT5 auto-launched and initialized successfully!");
                initialized = true;
            } else {
                log().info("Trying manual launch...");
                // locator_.launch may be empty, in which case the loop still waits for a terminal
                // the user starts. Each round sleeps first and then tries to attach, so the
                // calling thread is held for about 30 seconds, plus the time of the attempts,
                // before this gives up.
                if (locator_.launch) locator_.launch(*path);
                for (int n = 1; n <= 30 && !initialized; ++n) {
                    get_clock().sleep_for(Millis(1000));
                    log().info("Waiting for MT5 to start... (" + std::to_string(n) + "/30)");
                    initialized = api_->initialize();
                }
            }
        }

        if (!initialized) {
            std::string error;
            // The IPC wording is tested before the send code, so a failed send whose message
            // mentions IPC is reported as a launch failure and not as a missing terminal.
            if (first_code == RES_E_INTERNAL_FAIL_INIT || ipc_message)
                error = "MT5 terminal could not be launched. Please open MetaTrader 5 manually.";
            else if (first_code == RES_E_INTERNAL_FAIL_SEND)
                error = "MT5 terminal not found. Please install MetaTrader 5 from your broker.";
            else
                error = "Cannot connect to MT5: " + first_message + ". Make sure MT5 is installed.";
            log().error(error);
            return failure(error);
        }
    }

    auto account = api_->account_info();
    // An account number names an account only on its server: the same number on another server (or
    // a terminal that does not say its server) is logged in to as any other account.
    if (account && account->login == login && same_server(account->server, server)) {
        log().info("Already logged in to account " + std::to_string(login));
    } else {
        if (!api_->login(login, password, server)) {
            // Read before the detach, whose shutdown() could replace the error.
            const std::string error = last_error_text();
            detach_after_failed_connect();
            log().error("Login failed: " + error);
            return failure("Login failed: " + error);
        }
        // The earlier snapshot may describe the previous account, so it is read again after the
        // login.
        account = api_->account_info();
        if (!account) {
            detach_after_failed_connect();
            log().error("Failed to get account info");
            return failure("Failed to get account info");
        }
        // A login the terminal accepted but that left it on another account: what it trades now is
        // not the account asked for.
        if (account->login != login) {
            const std::string error = "Login failed: the terminal is logged in to account " +
                                      std::to_string(account->login) + ", not " + std::to_string(login);
            detach_after_failed_connect();
            log().error(error);
            return failure(error);
        }
        log().info("Connected to MT5: " + account->name + " (" + std::to_string(account->login) + ")");
    }

    {
        // One lock covers all three changes, so another thread cannot see the new login together
        // with caches learned from the old account. Connecting again to the same account keeps the
        // resolved names in symbol_cache_; only the record of missing names is emptied.
        std::lock_guard lock(state_mutex_);
        account_info_ = account;
        set_account_locked(login, server);
        unresolvable_.clear();  // a new connection may list symbols the old one lacked
    }
    // Must be set before the next two calls, which return at once while connected_ is false. Their
    // results are ignored: a terminal with trading switched off, or symbols that cannot be
    // enabled, still counts as connected.
    connected_.store(true);
    _enable_algo_trading();
    enable_all_symbols();

    ordered_json result;
    result["success"] = true;
    result["account"] = {{"login", account->login},
                         {"name", account->name},
                         {"server", account->server},
                         {"balance", account->balance},
                         {"equity", account->equity},
                         {"margin", account->margin},
                         {"free_margin", account->margin_free},
                         {"currency", account->currency},
                         {"leverage", account->leverage}};
    return result;
}

// The library is detached: whatever was connected before is no longer. The login and server of
// the last successful connect stay for a reconnect.
void MT5Executor::detach_after_failed_connect() {
    api_->shutdown();
    connected_.store(false);
    std::lock_guard lock(state_mutex_);
    account_info_.reset();
}

void MT5Executor::disconnect() {
    // A second call does nothing. Login, server and symbol cache are kept, so reconnect() can pick
    // up the same account afterwards.
    if (!is_available() || !connected_.load()) return;
    api_->shutdown();
    connected_.store(false);
    {
        std::lock_guard lock(state_mutex_);
        account_info_.reset();
    }
    log().info("Disconnected from MT5");
}

bool MT5Executor::is_connected() {
    // This check also changes state: a missing reply, an exception or another login number clears
    // connected_, and from then on it answers false without asking the terminal until connect() or
    // reconnect() succeeds. With no login stored there is nothing to compare, and any account will
    // do.
    if (!is_available() || !connected_.load()) return false;
    try {
        auto terminal = api_->terminal_info();
        auto account = api_->account_info();
        if (terminal && account) {
            // Logged in to another account meanwhile: that is not the connection this one is.
            const auto expected = login();
            if (!expected || account->login == *expected) return true;
            log().error("Connection check failed: the terminal is logged in to account " +
                        std::to_string(account->login) + ", not " + std::to_string(*expected));
        }
    } catch (const std::exception&) {
    }
    connected_.store(false);
    return false;
}

// Attaches again without a password, so it works only while the terminal itself is still logged in
// to the stored account number. Login and server must have been set before, by connect() or the
// setters. After a failure connected_ keeps the value it had.
bool MT5Executor::reconnect() {
    if (!is_available() || !login() || !server()) return false;
    try {
        if (!api_->initialize()) return false;
        auto account = api_->account_info();
        if (!account) return false;
        // Logged in to another account meanwhile: that is not the connection that was lost.
        if (const auto expected = login(); expected && account->login != *expected) {
            log().error("Reconnect failed: the terminal is logged in to account " +
                        std::to_string(account->login) + ", not " + std::to_string(*expected));
            return false;
        }
        {
            std::lock_guard lock(state_mutex_);
            account_info_ = account;
            unresolvable_.clear();
        }
        connected_.store(true);
        log().info("Reconnected to MT5: " + std::to_string(account->login));
        return true;
    } catch (const std::exception& e) {
        log().error(std::string("Reconnect failed: ") + e.what());
        return false;
    }
}

ordered_json MT5Executor::refresh_account_info() {
    if (!connected_.load() || !is_available()) return failure("Not connected");
    try {
        auto account = api_->account_info();
        {
            std::lock_guard lock(state_mutex_);
            // Stored even when the read gave nothing, so account_info() then reports no account
            // instead of outdated balances.
            account_info_ = account;
        }
        if (!account) return failure("Failed to get account info");
        ordered_json result;
        result["success"] = true;
        result["account"] = {{"login", account->login},
                             {"balance", account->balance},
                             {"equity", account->equity},
                             {"margin", account->margin},
                             {"free_margin", account->margin_free},
                             {"profit", account->profit},
                             {"currency", account->currency}};
        return result;
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

// A fresh read that leaves the stored account_info_ alone. Free margin is under "margin_free"
// here, while connect() and refresh_account_info() name it "free_margin", so the results are not
// interchangeable.
std::optional<ordered_json> MT5Executor::get_account_info() {
    if (!connected_.load() || !is_available()) return std::nullopt;
    try {
        auto account = api_->account_info();
        if (!account) return std::nullopt;
        return ordered_json{{"login", account->login},
                            {"balance", account->balance},
                            {"equity", account->equity},
                            {"margin", account->margin},
                            {"margin_free", account->margin_free},
                            {"profit", account->profit},
                            {"currency", account->currency},
                            {"leverage", account->leverage},
                            {"company", account->company},
                            {"server", account->server}};
    } catch (const std::exception& e) {
        log().error(std::string("Error getting account info: ") + e.what());
        return std::nullopt;
    }
}

// Logs the terminal in without touching this object's login_, server_, caches or connected_. If a
// connected executor's terminal is moved to another account number this way, the next
// is_connected() sees the mismatch and answers false.
ordered_json MT5Executor::login_terminal(long long login, const std::string& password,
                                         const std::string& server) {
    if (!is_available()) return failure("MT5 initialization failed");
    try {
        if (!api_->initialize()) return failure("MT5 initialization failed");
        if (!api_->login(login, password, server)) return failure(last_error_text());
        auto account = api_->account_info();
        if (!account) return failure(last_error_text());
        ordered_json result;
        result["success"] = true;
        result["account"] = {{"login", account->login},      {"name", account->name},
                             {"server", account->server},    {"balance", account->balance},
                             {"equity", account->equity},    {"currency", account->currency},
                             {"leverage", account->leverage}};
        return result;
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

std::optional<std::vector<SymbolInfo>> MT5Executor::get_all_symbol_info() {
    if (!is_available() || !connected_.load()) return std::nullopt;
    try {
        return api_->symbols_get();
    } catch (const std::exception& e) {
        log().error(std::string("Error getting all symbols: ") + e.what());
        return std::nullopt;
    }
}

// Despite the name this only reads the terminal's switch and logs what it finds; the user has to
// turn trading on in the terminal.
bool MT5Executor::_enable_algo_trading() {
    if (!is_available() || !connected_.load()) return false;
    try {
        auto terminal = api_->terminal_info();
        if (!terminal) {
            log().warning("Cannot get terminal info for algo trading check");
            return false;
        }
        if (terminal->trade_allowed) {
            log().info("Algo Trading is ENABLED (green button)");
            return true;
        }
        log().warning("Algo Trading is DISABLED! Please enable it in MT5:");
        log().warning("  MT5 -> Tools -> Options -> Expert Advisors -> Allow algorithmic trading");
        log().warning("  Or click the 'Algo Trading' button in MT5 toolbar to make it GREEN");
        return false;
    } catch (const std::exception& e) {
        log().error(std::string("Error checking algo trading status: ") + e.what());
        return false;
    }
}

int MT5Executor::enable_all_symbols() {
    if (!is_available() || !connected_.load()) return 0;
    try {
        auto symbols = api_->symbols_get();
        if (!symbols || symbols->empty()) {
            log().warning("No symbols available from broker");
            return 0;
        }
        log().info("Enabling " + std::to_string(symbols->size()) + " available symbols in Market Watch...");
        int enabled = 0, failed = 0;
        for (const auto& s : *symbols) {
            // The inner try keeps one symbol that throws from ending the loop. With 500 symbols of
            // which 2 are refused and 1 throws, the result is 497 and the log shows 3 failed.
            try {
                if (api_->symbol_select(s.name, true))
                    ++enabled;
                else
                    ++failed;
            } catch (const std::exception&) {
                ++failed;
            }
        }
        log().info("Symbols enabled: " + std::to_string(enabled) + ", Failed: " + std::to_string(failed));
        return enabled;
    } catch (const std::exception& e) {
        log().error(std::string("Error enabling all symbols: ") + e.what());
        return 0;
    }
}

std::vector<std::string> MT5Executor::get_all_available_symbols() {
    std::vector<std::string> names;
    if (!is_available() || !connected_.load()) return names;
    try {
        auto symbols = api_->symbols_get();
        if (!symbols) return names;
        for (const auto& s : *symbols) names.push_back(s.name);
        return names;
    } catch (const std::exception& e) {
        log().error(std::string("Error getting all symbols: ") + e.what());
        return {};
    }
}

// Keys appear only as far as the probe gets: the first three are there in every result, the
// terminal_ keys need a readable terminal_info(), and after an exception "diagnostic_error" is
// added while "can_initialize" may be missing.
ordered_json MT5Executor::get_diagnostics() {
    ordered_json d;
    d["module_available"] = is_available();
    d["import_error"] = import_error_ ? ordered_json(*import_error_) : ordered_json(nullptr);
    d["connected"] = connected_.load();
    if (!is_available()) return d;
    try {
        // A connected executor's attachment is not the probe's to end.
        const bool was_connected = connected_.load();
        if (api_->initialize()) {
            if (auto terminal = api_->terminal_info()) {
                d["terminal_path"] = terminal->path;
                d["terminal_connected"] = terminal->connected;
                d["terminal_trade_allowed"] = terminal->trade_allowed;
            }
            if (!was_connected) api_->shutdown();
            d["can_initialize"] = true;
        } else {
            d["can_initialize"] = false;
            auto [code, message] = api_->last_error();
            d["init_error_code"] = code;
            d["init_error_msg"] = message;
        }
    } catch (const std::exception& e) {
        d["diagnostic_error"] = e.what();
    }
    return d;
}

// ---- symbol names ----

bool MT5Executor::try_symbol(const std::string& name) {
    // Selecting comes first because a symbol outside Market Watch may have no info yet. The return
    // value is ignored: the symbol counts as usable if its info can be read afterwards.
    api_->symbol_select(name, true);
    return api_->symbol_info(name).has_value();
}

// The generation is read under the same lock as the lookup, so on a miss the caller knows which
// account its search is for and can hand the number to cache_symbol().
std::optional<std::string> MT5Executor::cached_symbol(const std::string& requested,
                                                      std::uint64_t& generation) const {
    std::lock_guard lock(state_mutex_);
    generation = account_generation_;
    if (auto it = symbol_cache_.find(requested); it != symbol_cache_.end()) return it->second;
    return std::nullopt;
}

void MT5Executor::cache_symbol(const std::string& requested, const std::string& resolved,
                               std::uint64_t generation) {
    std::lock_guard lock(state_mutex_);
    if (generation == account_generation_) symbol_cache_[requested] = resolved;
}

// Tries the cache, then the record of missing names, then the full search. No lock is held during
// the search, as it makes many terminal calls; the generation covers account changes meanwhile.
// Without a connection the name comes back unchanged, so a returned name is no proof that the
// broker has it. Exceptions from the search reach the caller.
std::optional<std::string> MT5Executor::resolve_symbol(const std::string& symbol) {
    if (!is_available() || !connected_.load()) return symbol;
    std::uint64_t generation = 0;
    if (auto hit = cached_symbol(symbol, generation)) return hit;
    const std::string not_found = "Symbol " + symbol + " not found on broker - check MT5 Market Watch";
    // No name stands for an instrument; searched, every broker name would match it as a prefix.
    if (symbol.empty() || known_unresolvable(symbol)) {
        log().warning(not_found);
        return std::nullopt;
    }
    bool listed = false;
    auto found = search_symbol(symbol, listed);
    if (found) {
        cache_symbol(symbol, *found, generation);
    } else {
        log().warning(not_found);
        // Only a search that could read the broker's list proves the symbol missing; a failed
        // read (a broken link) is searched again next time.
        std::lock_guard lock(state_mutex_);
        if (listed && generation == account_generation_) unresolvable_[symbol] = get_clock().now();
    }
    return found;
}

bool MT5Executor::known_unresolvable(const std::string& requested) const {
    std::lock_guard lock(state_mutex_);
    auto it = unresolvable_.find(requested);
    if (it == unresolvable_.end()) return false;
    // A negative age means the clock was set back; the entry then counts as expired, since it
    // might otherwise block the symbol for a long time. Old entries are not erased here, and the
    // next failed search overwrites them.
    const auto age = get_clock().now() - it->second;
    return age >= SystemTime::duration::zero() && age < UNRESOLVED_SYMBOL_TTL;
}

// Goes from exact to loose matching and returns the first hit, so the order of the steps decides
// which instrument is used. `listed` is set only once the broker's list has been asked for; a hit
// before that leaves it as the caller set it. A name that matches nothing runs through every step,
// which is what the record of missing names saves on repeats.
std::optional<std::string> MT5Executor::search_symbol(const std::string& symbol, bool& listed) {
    if (api_->symbol_info(symbol)) {
        log().info("Symbol " + symbol + " found directly");
        return symbol;
    }
    if (try_symbol(symbol)) {
        log().info("Symbol " + symbol + " enabled and found");
        return symbol;
    }

    const std::string base = to_upper(symbol);
    for (const auto& suffix : PRIORITY_SUFFIXES) {
        const std::string name = base + suffix;
        if (try_symbol(name)) {
            log().info("Symbol " + symbol + " resolved to " + name + " (priority suffix: " + suffix + ")");
            return name;
        }
    }

    // Suffixes from the loop above are left out of the next one, so they are not tried a second
    // time.
    auto is_priority = [](const std::string& s) {
        return std::find(PRIORITY_SUFFIXES.begin(), PRIORITY_SUFFIXES.end(), s) != PRIORITY_SUFFIXES.end();
    };
    for (const auto& suffix : COMMON_SUFFIXES) {
        if (suffix.empty() || is_priority(suffix)) continue;
        if (try_symbol(base + suffix)) {
            log().info("Symbol " + symbol + " resolved to " + base + suffix + " (suffix: " + suffix + ")");
            return base + suffix;
        }
        // Broker names can differ in case: a suffix "M" would give EURUSDM first and then EURUSDm.
        // One that is already lower case is not tried again.
        const std::string low = to_lower(suffix);
        if (low != suffix && try_symbol(base + low)) {
            log().info("Symbol " + symbol + " resolved to " + base + low + " (suffix: " + low + ")");
            return base + low;
        }
    }

    // Other names for the same instrument, each tried bare and then with every non-empty common
    // suffix before the next one; only the first entry whose key equals base is used.
    for (const auto& [standard, variants] : SYMBOL_MAPPINGS) {
        if (standard != base) continue;
        for (const auto& variant : variants) {
            if (variant == symbol) continue;
            if (try_symbol(variant)) {
                log().info("Symbol " + symbol + " resolved to " + variant);
                return variant;
            }
            for (const auto& suffix : COMMON_SUFFIXES) {
                if (suffix.empty()) continue;
                if (try_symbol(variant + suffix)) {
                    log().info("Symbol " + symbol + " resolved to " + variant + suffix + " (alt+suffix)");
                    return variant + suffix;
                }
            }
        }
        break;
    }

    auto all = api_->symbols_get();
    // An empty list (a terminal still loading its symbols) proves nothing missing either.
    listed = all.has_value() && !all->empty();
    if (!all || all->empty()) return std::nullopt;

    for (const auto& s : *all) {
        if (s.name.empty()) continue;  // an entry without a name is no instrument
        // rfind(base, 0) tests just position 0, that is, whether the name starts with base:
        // "eurusd.x" matches EURUSD, while "mEURUSD" does not and is left to the containment test
        // below.
        if (to_upper(s.name).rfind(base, 0) == 0 && try_symbol(s.name)) {
            log().info("Symbol " + symbol + " matched to " + s.name + " (prefix match)");
            return s.name;
        }
    }

    // Diagnostic only: nothing here affects the result. The vector hides the bool parameter
    // `listed` within this block, so the flag set above stays as it was.
    if (base == "USOIL" || base == "UKOIL" || base == "XAUUSD" || base == "XAGUSD") {
        std::vector<std::string> listed;
        for (const auto& s : *all)
            if (contains_any(to_upper(s.name), {"OIL", "WTI", "CRUDE", "XTI", "GOLD", "XAU", "BRENT", "CL"}))
                listed.push_back(s.name);
        if (listed.empty())
            log().warning("No oil/gold symbols found on broker!");
        else
            log().info("OIL/GOLD symbols on broker: " + join(listed, ", "));
    }

    // The last and loosest pass. Both tests run for each entry in list order, so a keyword match
    // on an early entry wins over a containment match on a later one.
    for (const auto& s : *all) {
        if (s.name.empty()) continue;
        const std::string name = to_upper(s.name);
        // Containment works both ways: XAUUSD finds a broker's "GMXAUUSD" as well as a shorter
        // "XAU". An empty name is contained in every text and would match any request, which is
        // why it is skipped above.
        if (contains(base, name) || contains(name, base)) {
            api_->symbol_select(s.name, true);
            log().info("Symbol " + symbol + " found as " + s.name + " via search");
            return s.name;
        }
        // For USOIL, "XTIUSD" passes by its keyword XTI. "UKOIL" holds OIL as well but is turned
        // away by UK, which keeps Brent oil from standing in for US crude.
        if (base == "USOIL" && contains_any(name, {"WTI", "OIL", "CRUDE", "XTI", "USO", "CL"}) &&
            !contains_any(name, {"BRENT", "UK", "XBR"}) && try_symbol(s.name)) {
            log().info("Symbol " + symbol + " mapped to " + s.name + " (oil keyword match)");
            return s.name;
        }
    }
    return std::nullopt;
}

// Matches keywords anywhere in the upper-cased name, so short ones such as CL and GC can also pick
// up unrelated symbols; treat the result as candidates. An empty list also stands for no
// connection or a failed read.
std::vector<std::string> MT5Executor::list_commodity_symbols() {
    std::vector<std::string> out;
    if (!is_available() || !connected_.load()) return out;
    try {
        auto all = api_->symbols_get();
        if (!all) return out;
        for (const auto& s : *all)
            if (contains_any(to_upper(s.name), {"OIL", "WTI", "CRUDE", "XTI", "BRENT", "XBR", "GOLD", "XAU",
                                                "SILVER", "XAG", "CL", "GC"}))
                out.push_back(s.name);
        return out;
    } catch (const std::exception& e) {
        log().error(std::string("Error listing commodity symbols: ") + e.what());
        return {};
    }
}

}  // namespace mvx::terminal
