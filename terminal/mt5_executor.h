#pragma once
// MT5Executor: the program's one gateway to the trading terminal. It attaches to a terminal and logs
// in (starting the terminal when none runs), keeps the connection state, reports the account,
// translates symbol names between the system's standard names and the broker's, places market
// orders with a bounded retry, lists the open positions, closes them and changes their stops.
//
// Everything goes through TerminalApi; nothing here knows which implementation stands behind it.
// Every operation reports failure in its result and writes one line to the `mt5_executor` channel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "terminal/terminal_api.h"

namespace mvx::terminal {

// ---- the installed terminal ----
// The start-up code installs the terminal implementation of this platform before the first
// get_executor(); with none installed the executor reports the library as unavailable.
void install_terminal_api(std::shared_ptr<TerminalApi> api);
std::shared_ptr<TerminalApi> installed_terminal_api();
// Whether a terminal implementation is installed, and why not when it is not.
bool mt5_available();
std::optional<std::string> mt5_import_error();

// ---- order identities ----
inline constexpr long long ORDER_MAGIC = 123456;
inline constexpr int ORDER_DEVIATION = 100;
inline constexpr int CLOSE_DEVIATION = 20;
inline constexpr const char* ORDER_COMMENT = "Marovintex";
inline constexpr const char* CLOSE_COMMENT = "Marovintex Close";
inline constexpr int MAX_ORDER_ATTEMPTS = 10;
// After a send without an answer the executor looks for the order's fill this long, at this pace,
// before it reports the order as unconfirmed. It never sends such an order again.
inline constexpr Millis FILL_SEARCH_WINDOW{5000};
inline constexpr Millis FILL_SEARCH_INTERVAL{500};
inline constexpr long long FILL_SEARCH_LOOKS = FILL_SEARCH_WINDOW / FILL_SEARCH_INTERVAL;
// A symbol the broker was seen to lack is not searched again for this long (nor before a reconnect
// or an account change).
inline constexpr std::chrono::minutes UNRESOLVED_SYMBOL_TTL{10};

// Every order carries its own tag in the comment, "Marovintex #" and six letters or digits: the
// rules that recognise the program's positions by "Marovintex" keep working, and the position an
// unanswered send opened is found exactly by it.
bool is_order_tag(const std::string& comment);

// After an order_send that gave no answer: looks over FILL_SEARCH_WINDOW, every
// FILL_SEARCH_INTERVAL, for a position on `symbol` whose comment is `comment` and whose ticket is
// not among `known_tickets` (the symbol's positions before the send). `read_failed` tells whether
// some read of the positions gave no answer, so that "not found" is not taken as "not filled".
struct FillSearch {
    std::optional<PositionInfo> fill;
    bool read_failed = false;
};
FillSearch find_unanswered_fill(TerminalApi& api, const std::string& symbol, const std::string& comment,
                                const std::vector<unsigned long long>& known_tickets);

// ---- symbol tables ----
using SymbolMappings = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Standard name -> broker variants, in lookup order.
extern const SymbolMappings SYMBOL_MAPPINGS;
// The 29 suffixes tried when resolving, the empty one first.
extern const std::vector<std::string> COMMON_SUFFIXES;
// Tried before the other suffixes.
extern const std::vector<std::string> PRIORITY_SUFFIXES;
// Upper-case suffixes stripped (at most one) when normalizing.
extern const std::vector<std::string> NORMALIZE_SUFFIXES;

// Upper-cased variant -> standard name, built once on first use and shared by every executor. A
// variant listed under two standard names keeps the first.
const std::map<std::string, std::string>& reverse_symbol_mappings();

// Broker name -> standard name (upper case). Needs no terminal.
std::string normalize_symbol(const std::string& broker_symbol);

// A position counts as opened by this program when its comment contains "Marovintex" or is empty.
bool is_own_comment(const std::string& comment);

// ---- records ----
enum class OrderType { BUY, SELL };
const char* to_string(OrderType type);

// Result of an order, a close or a change of stops.
struct TradeResult {
    bool success = false;
    std::optional<unsigned long long> ticket;
    std::string symbol;
    std::string order_type;
    double volume = 0.0;
    double price = 0.0;
    double sl = 0.0;
    double tp = 0.0;
    std::string error;
    std::string comment;
    // The order was sent but no answer came and its fill could neither be found nor ruled out: it
    // may be open on the account (under the tag in `comment`). It is never sent again.
    bool unconfirmed = false;
};

// An open position as the executor lists it.
struct Position {
    unsigned long long ticket = 0;
    std::string symbol;
    std::string type;  // "BUY" or "SELL"
    double volume = 0.0;
    double open_price = 0.0;
    double current_price = 0.0;  // ask for a buy, bid for a sell; 0 when the symbol cannot be read
    double sl = 0.0;
    double tp = 0.0;
    double profit = 0.0;
    double swap = 0.0;
    std::string comment;
    long long magic = 0;  // the expert identifier the order carried
    SystemTime time{};    // open time
};

// How a position ended, from the deals of the account's history: the amounts summed over all its
// deals (the commission of the opening one too), the price and reason of the last closing deal.
struct ClosingDeal {
    double price = 0.0;
    double profit = 0.0;
    double swap = 0.0;
    double commission = 0.0;         // commission and fees
    int reason = 0;                  // DEAL_REASON_*
    std::optional<SystemTime> time;  // of the last closing deal; none when it is not a time
    double net_profit() const { return profit + swap + commission; }
};

// What the account's history says of a position's end.
struct ClosingDealRead {
    // The history answered, every amount of the position's deals is a number, and a close it holds
    // is whole (not the first part of one whose last deal is still missing); false says nothing
    // about whether the position closed.
    bool answered = false;
    std::optional<ClosingDeal> deal;  // the close, when the history holds one
};

// Where to look for a terminal and how to start one. The defaults search the usual Windows
// installation folders and start the executable as a detached process.
struct TerminalLocator {
    // Folders searched for "*MetaTrader*" / "*MT5*" installations, in order; missing ones are skipped.
    std::function<std::vector<std::filesystem::path>()> search_roots;
    // Well-known executable paths, appended when they exist.
    std::vector<std::filesystem::path> fixed_paths;
    // Starts the executable with no arguments and no shell; throws when it cannot be started.
    std::function<void(const std::filesystem::path&)> launch;

    static TerminalLocator system_default();
};

class MT5Executor {
public:
    // `api` may be null: the executor then reports the library as unavailable, with
    // `import_error` as the reason.
    explicit MT5Executor(std::shared_ptr<TerminalApi> api,
                         TerminalLocator locator = TerminalLocator::system_default(),
                         std::optional<std::string> import_error = std::nullopt);
    MT5Executor(const MT5Executor&) = delete;
    MT5Executor& operator=(const MT5Executor&) = delete;

    // ---- state (read and written by the application shell too) ----
    bool connected() const { return connected_.load(); }
    void set_connected(bool value) { connected_.store(value); }
    std::optional<AccountInfo> account_info() const;
    void set_account_info(std::optional<AccountInfo> info);
    std::optional<long long> login() const;
    void set_login(std::optional<long long> login);
    std::optional<std::string> server() const;
    void set_server(std::optional<std::string> server);
    // The broker's filling mode once one was accepted. Like the symbol cache it belongs to the
    // account it was learnt on: a change of login or server forgets both.
    std::optional<int> filling_mode() const;
    const std::optional<std::string>& import_error() const { return import_error_; }

    // ---- connection and account ----
    bool is_available() const { return api_ != nullptr; }
    // {success: true, account: {...}} or {success: false, error: "..."}.
    nlohmann::ordered_json connect(long long login, const std::string& password, const std::string& server,
                                   bool auto_launch = true);
    void disconnect();
    // Liveness check: asks the terminal; a missing answer clears `connected`.
    bool is_connected();
    bool reconnect();
    nlohmann::ordered_json refresh_account_info();
    // The flat account map (login, balance, equity, margin, margin_free, profit, currency, leverage,
    // company, server), or nullopt.
    std::optional<nlohmann::ordered_json> get_account_info();
    // Attaches and logs in without touching the executor's state (the shell's automatic connection,
    // which marks the executor connected itself): {success, account: {login, name, server, balance,
    // equity, currency, leverage}} or {success: false, error}. A failed initialisation answers
    // "MT5 initialization failed", a refused login or missing account the terminal's last error.
    nlohmann::ordered_json login_terminal(long long login, const std::string& password,
                                          const std::string& server);
    // Every symbol the terminal lists, with its full record; nullopt when it lists none at all
    // (not available, not connected, no answer, an error).
    std::optional<std::vector<SymbolInfo>> get_all_symbol_info();
    std::optional<std::filesystem::path> find_mt5_terminal();
    bool _enable_algo_trading();
    int enable_all_symbols();
    std::vector<std::string> get_all_available_symbols();
    nlohmann::ordered_json get_diagnostics();

    // ---- symbol names ----
    static std::string normalize_symbol(const std::string& broker_symbol) {
        return terminal::normalize_symbol(broker_symbol);
    }
    // Broker name for a standard (or any) name; nullopt when nothing matches. Returns the input when
    // the terminal is unavailable or not connected.
    std::optional<std::string> resolve_symbol(const std::string& symbol);
    std::vector<std::string> list_commodity_symbols();

    // ---- order placement ----
    // {symbol, original_symbol, bid, ask, spread, digits, point, volume_min, volume_max,
    //  volume_step, trade_mode}, or nullopt.
    std::optional<nlohmann::ordered_json> get_symbol_info(const std::string& symbol);
    double calculate_lot_size(const std::string& symbol, double risk_percent = 1.0,
                              double stop_loss_pips = 50.0);
    double validate_and_adjust_volume(double volume, const SymbolInfo& symbol_info);
    // (stop-loss, take-profit) moved out to the broker's minimum distance and rounded to the
    // symbol's digits. A stop of 0 means "none" and stays 0.
    std::pair<double, double> validate_stops_distance(const std::string& symbol, const std::string& direction,
                                                      double price, double sl, double tp);
    TradeResult execute_signal(const nlohmann::ordered_json& signal,
                               std::optional<double> lot_size = std::nullopt, double risk_percent = 1.0);
    int _get_filling_mode(const std::string& symbol);
    bool _set_position_sltp(unsigned long long ticket, const std::string& symbol, double sl, double tp);

    // ---- positions ----
    // Empty when not connected or when the terminal cannot be read.
    std::vector<Position> get_positions();
    // The same list, but nullopt when it could not be read (not connected, no answer, an error), so
    // that a failed read is never mistaken for an account without positions.
    std::optional<std::vector<Position>> read_positions();
    std::vector<Position> get_marovintex_positions();
    TradeResult close_position(unsigned long long ticket);
    std::vector<TradeResult> close_all_positions(bool smart_order = true);
    double get_total_profit();
    // How the position with this identifier closed; nullopt when the history cannot be read, holds
    // no closing deal of it (yet), or an amount that is not a number.
    std::optional<ClosingDeal> find_closing_deal(unsigned long long position_id);
    // The same, telling a history that cannot be read from one without a close of the position.
    ClosingDealRead read_closing_deal(unsigned long long position_id);
    TradeResult modify_position(unsigned long long ticket, std::optional<double> sl,
                                std::optional<double> tp);

private:
    bool try_symbol(const std::string& name);
    // The cached name, or nullopt and the account generation a search starts under.
    std::optional<std::string> cached_symbol(const std::string& requested, std::uint64_t& generation) const;
    // Stored only while the account the search ran for is still the current one.
    void cache_symbol(const std::string& requested, const std::string& resolved, std::uint64_t generation);
    // Takes on a login and server; another account forgets what was learnt about the previous
    // broker (symbol names, filling mode). Called with state_mutex_ held.
    void set_account_locked(std::optional<long long> login, std::optional<std::string> server);
    // `listed` tells whether the broker's symbol list could be read: only then is a failed search
    // proof that the broker lacks the symbol.
    std::optional<std::string> search_symbol(const std::string& symbol, bool& listed);
    // A fresh order tag for the comment of the next send.
    std::string next_order_tag();
    // Sets stops on a position opened without them, trying again over FILL_SEARCH_WINDOW.
    // Only that position: a failed read never sends the stops to another position of the symbol.
    void set_stops_after_fill(unsigned long long ticket, const std::string& symbol, double sl, double tp);
    // One TRADE_ACTION_SLTP request for this position.
    bool send_sltp(unsigned long long ticket, const std::string& symbol, double sl, double tp);
    bool known_unresolvable(const std::string& requested) const;
    std::string last_error_text();
    void detach_after_failed_connect();
    nlohmann::ordered_json connect_impl(long long login, const std::string& password,
                                        const std::string& server, bool auto_launch);
    TradeResult execute_signal_impl(const nlohmann::ordered_json& signal, std::optional<double> lot_size,
                                    double risk_percent);

    std::shared_ptr<TerminalApi> api_;
    TerminalLocator locator_;
    std::optional<std::string> import_error_;

    std::atomic<bool> connected_{false};
    mutable std::mutex state_mutex_;  // guards the fields below; never held while calling the terminal
    std::optional<AccountInfo> account_info_;
    std::optional<long long> login_;
    std::optional<std::string> server_;
    std::optional<int> filling_mode_;
    std::map<std::string, std::string> symbol_cache_;
    std::map<std::string, SystemTime> unresolvable_;  // requested name -> when the search failed
    std::uint64_t account_generation_ = 0;            // counts account changes
    std::uint64_t tag_base_ = 0;                      // random per executor, so tags differ across restarts
    std::atomic<std::uint64_t> tags_issued_{0};
};

// The process-wide executor, built on the first call over the installed terminal.
MT5Executor& get_executor();

}  // namespace mvx::terminal
