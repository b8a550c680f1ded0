#pragma once
// A trading terminal of our own, on the deterministic market model: the program's paper-trading
// terminal and the ground the trading tests stand on. It behaves like a broker's terminal: it must
// be running to attach to, it logs in to accounts of the broker that runs the server named at login,
// it answers orders with the platform's return codes and comments, keeps a hedging account (several
// positions per symbol) with floating profit, swap and margin in the deposit currency, closes
// positions whose stop-loss or take-profit the price crosses, and keeps the accounts in a state
// file so that a restart finds its positions again. One terminal at a time keeps a state file (a
// lock beside it, "<state>.lock"): a second one on the same file keeps its accounts in memory only.
//
// Every order and deal is booked in the account's history (deals of a position, deals over a time
// range), with the reason of a close: the expert's request, stop loss, take profit or stop out. The
// history lives in a journal beside the state file ("<state>.history", one JSON line per entry,
// appended), so an order costs the same however long the history grows.
//
// Each broker profile sets its trading conditions: commission per lot booked on each deal, the
// margin call and stop-out levels (at stop-out the largest losing position is closed until the
// level recovers), seeded slippage and an occasional requote or "Prices changed" on market orders
// (fills never leave the request's deviation), and the lots its book holds, beyond which an IOC
// order is filled in part. Options::random_execution turns the slippage and requotes off for tests
// of exact prices; script_slippage and script_retcode script them.
//
// A symbol outside Market Watch still answers symbol_info (visible false); its ticks come once it
// is selected.
//
// Prices: quotes and bars come from the market model, in UTC. Profit in another currency is
// converted at the mid prices of the converting pairs (a direct pair when the market has one, else
// through USD). A stop-loss or take-profit crossed while trading runs fills at its level; one that
// the price jumped over (a market opening, a pinned price) fills at the first price beyond it.
// Swap is charged at the 17:00 New York roll each weekday night (22:00 UTC, 21:00 UTC in the
// American summer; three times on Wednesday; crypto every night).
//
// Every method is safe under concurrent calls: one lock guards the state, and no lock is held while
// logging or while computing long bar series.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "simulator/market/market_model.h"
#include "simulator/terminal/broker_profiles.h"
#include "terminal/terminal_api.h"

namespace mvx::sim {

inline constexpr std::uint64_t DEFAULT_SIM_SEED = 20240611;

class SimulatedTerminal final : public terminal::TerminalApi {
public:
    struct Options {
        std::uint64_t seed = DEFAULT_SIM_SEED;
        double volatility = 1.0;          // the market's liveliness (MarketModel)
        std::vector<std::string> trends;  // instruments that trend (MarketModel)
        // The broker the terminal starts on: its session is the state file's remembered account
        // when that is an account of this broker, else this broker's first account.
        std::string profile = "kestrel";
        // Where the accounts are kept; empty keeps them in memory only.
        std::filesystem::path state_file;
        std::shared_ptr<Clock> clock;  // null: get_clock()
        bool running = true;           // the terminal process is up
        bool logged_in = true;         // and logged in to an account
        // Seeded slippage and requotes of the broker profile on market orders. Off: orders fill at
        // the quote unless a test scripts a slippage or an answer.
        bool random_execution = true;
    };

    SimulatedTerminal();
    explicit SimulatedTerminal(Options options);
    ~SimulatedTerminal() override;
    SimulatedTerminal(const SimulatedTerminal&) = delete;
    SimulatedTerminal& operator=(const SimulatedTerminal&) = delete;

    // ---- terminal::TerminalApi ----
    bool initialize() override;
    bool initialize(const terminal::InitializeParams& params) override;
    bool login(long long login, const std::string& password, const std::string& server) override;
    std::pair<int, std::string> last_error() override;
    void shutdown() override;
    std::optional<terminal::TerminalInfo> terminal_info() override;
    std::optional<terminal::AccountInfo> account_info() override;
    std::optional<std::vector<terminal::SymbolInfo>> symbols_get() override;
    std::optional<terminal::SymbolInfo> symbol_info(const std::string& name) override;
    std::optional<terminal::Tick> symbol_info_tick(const std::string& name) override;
    bool symbol_select(const std::string& name, bool enable = true) override;
    std::optional<std::vector<terminal::Bar>> copy_rates_from_pos(const std::string& name, int timeframe,
                                                                  int start_pos, int count) override;
    std::optional<terminal::OrderCheckResult> order_check(const terminal::TradeRequest& request) override;
    std::optional<terminal::OrderSendResult> order_send(const terminal::TradeRequest& request) override;
    std::optional<std::vector<terminal::PositionInfo>> positions_get() override;
    std::optional<std::vector<terminal::PositionInfo>> positions_get(const std::string& symbol) override;
    std::optional<std::vector<terminal::PositionInfo>> positions_get(unsigned long long ticket) override;
    std::optional<std::vector<terminal::TradeDeal>> history_deals_get(long long date_from,
                                                                      long long date_to) override;
    std::optional<std::vector<terminal::TradeDeal>> history_deals_get(unsigned long long position) override;
    std::optional<std::vector<terminal::TradeOrder>> history_orders_get(long long date_from,
                                                                        long long date_to) override;
    std::optional<std::vector<terminal::TradeOrder>> history_orders_get(unsigned long long position) override;

    // ---- controls, for tests and the demo ----
    void set_clock(std::shared_ptr<Clock> clock);  // null: get_clock()
    std::uint64_t seed() const;
    void set_seed(std::uint64_t seed);  // a different market from now on
    std::shared_ptr<const MarketModel> market() const;
    std::string profile_key() const;  // the broker of the session (or the default one)
    std::optional<long long> current_login() const;

    // Scripting any answer or slippage below turns random execution off, so that the script alone
    // decides. Answers for the next order_send calls, in order, before anything is checked: a return code
    // (with its usual comment unless one is given) sent back without executing; TRADE_RETCODE_DONE
    // executes normally.
    void script_retcode(int retcode, const std::string& comment = {});
    // The next order_send returns nothing (null, with an IPC error in last_error), after executing
    // the request (`executed`) or without it.
    void script_lost_answer(bool executed);
    // The next fills slip by this many points against the trader (negative: in the trader's
    // favour), in order, whether random execution is on or not; a slip beyond the request's
    // deviation is requoted.
    void script_slippage(double points);
    void set_random_execution(bool on);
    void clear_script();
    std::size_t scripted_left() const;

    // Holds a symbol's quote (broker or canonical name) at a price until unpinned; without an ask
    // the ask is the bid plus the instrument's typical spread.
    void pin_price(const std::string& symbol, double bid, std::optional<double> ask = std::nullopt);
    void unpin_price(const std::string& symbol);
    // No quotes for a symbol (broker or canonical name; empty: every symbol) until released:
    // symbol_info_tick gives nothing, symbol_info a bid and ask of 0, orders "No prices".
    void withhold_ticks(const std::string& symbol, bool withheld = true);

    // The terminal process stops (every call fails as with no terminal) or comes back.
    void set_terminal_running(bool running);
    // The terminal loses its account (as if logged out) or gets it back.
    void set_account_lost(bool lost);
    void set_algo_trading(bool allowed);
    // Whether initialize(params) with a path may start a terminal that is not running.
    void set_launchable(bool launchable);
    std::size_t order_send_count() const;

private:
    struct Position {
        unsigned long long ticket = 0;
        std::string symbol;  // broker name
        int type = terminal::POSITION_TYPE_BUY;
        double volume = 0.0;
        double price_open = 0.0;
        double sl = 0.0;
        double tp = 0.0;
        long long time = 0;
        long long magic = 0;
        std::string comment;
        unsigned long long identifier = 0;
    };
    struct Account {
        const BrokerProfile* profile = nullptr;
        const BrokerAccount* info = nullptr;
        double balance = 0.0;
        long long checked_at = 0;  // stop-losses and take-profits are settled up to here
        bool margin_called = false;
        std::vector<Position> positions;
        std::vector<terminal::TradeDeal> deals;  // the history, in booking order
        std::vector<terminal::TradeOrder> orders;
    };
    struct Pin {
        double bid;
        double ask;
    };
    struct Scripted {
        enum Kind { Retcode, LostExecuted, LostNotExecuted } kind = Retcode;
        int retcode = 0;
        std::string comment;
    };
    struct Figures {
        double profit = 0.0;  // floating, with swap
        double margin = 0.0;
    };
    struct Check {
        int retcode = 0;
        std::string comment;
        double price = 0.0;  // the fill price
        Quote quote;
        const BrokerSymbol* symbol = nullptr;
        const InstrumentSpec* instr = nullptr;
        Position* closing = nullptr;
        double new_margin = 0.0;
    };
    class Call;

    // All below run with mutex_ held.
    long long now_locked() const;
    void set_error(int code, std::string message);
    bool attached_locked();
    Account* session_locked();
    // The logged-in account, or null with the "not logged in" error set.
    Account* logged_in_locked();
    // The logged-in account with its stops settled, for a history call; null with the error set.
    Account* history_account_locked();
    const BrokerProfile& profile_locked() const;
    const BrokerSymbol* find_symbol_locked(const std::string& name) const;
    std::string canonical_of_locked(const std::string& name) const;
    bool visible_locked(const BrokerSymbol& s) const;
    std::optional<Quote> quote_locked(const std::string& canonical, long long t) const;
    double rate_locked(const std::string& from, const std::string& to, long long t) const;
    double contract_of(const BrokerSymbol& s, const InstrumentSpec& instr) const;
    double position_profit_locked(const Account& a, const Position& p, double close_price, long long t) const;
    double position_swap_locked(const Account& a, const Position& p, long long t) const;
    double position_margin_locked(const Account& a, const BrokerSymbol& s, double volume, double price,
                                  long long t) const;
    // With `opening`, as if that position were open too.
    Figures figures_locked(const Account& a, long long t, const Position* opening = nullptr) const;
    terminal::SymbolInfo symbol_record_locked(const BrokerSymbol& s, long long t) const;
    terminal::PositionInfo position_record_locked(const Account& a, const Position& p, long long t) const;
    void settle_locked(Account& a, long long t);
    // Closes `volume` of a position at `price`: an order and a deal out, booked with the request's
    // magic and comment when a request closes it, else with the position's and a broker comment.
    terminal::OrderSendResult close_position_locked(Account& a, std::size_t index, double price,
                                                    double volume, long long t, int reason,
                                                    const terminal::TradeRequest* request,
                                                    const std::string& broker_comment = {});
    double commission_locked(const Account& a, double volume) const;
    void book_deal_locked(Account& a, terminal::TradeDeal deal);
    void book_order_locked(Account& a, terminal::TradeOrder order);
    std::filesystem::path history_file_locked() const;
    void append_history_locked(long long login, const nlohmann::ordered_json& entry);
    void load_history_locked(unsigned long long committed_tickets);
    void rewrite_history_locked();
    // slip_points: how far the fill moves from the quote against the trader.
    Check check_locked(const terminal::TradeRequest& r, long long t, double slip_points = 0.0);
    std::uint64_t draw_locked(std::uint64_t salt, unsigned int request_id) const;
    double random_slip_locked(const Check& c, unsigned int request_id) const;
    double book_depth_locked(const Check& c) const;
    bool stop_out_locked(Account& a, long long t);
    std::optional<terminal::OrderSendResult> execute_locked(const terminal::TradeRequest& r, long long t);
    Account& account_locked(const BrokerProfile& profile, const BrokerAccount& info, long long t);
    void reset_market_watch_locked();
    void load_state_locked();
    void save_state_locked();
    void log_later(LogLevel level, std::string message);

    mutable std::mutex mutex_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<const MarketModel> model_;
    const BrokerProfile* default_profile_ = nullptr;
    std::filesystem::path state_file_;
    int state_lock_ = -1;          // holds the state file's lock while this terminal keeps the file
    bool history_broken_ = false;  // the history journal cannot be written: appends stop

    bool running_ = true;
    bool attached_ = false;
    bool launchable_ = true;
    bool algo_trading_ = true;
    bool account_lost_ = false;
    std::optional<long long> session_login_;
    std::map<long long, Account> accounts_;
    std::set<std::string> market_watch_;

    std::map<std::string, Pin> pins_;  // by canonical name
    std::set<std::string> withheld_;   // canonical names
    bool withhold_all_ = false;
    std::deque<Scripted> script_;
    std::deque<double> slippage_script_;
    bool random_execution_ = true;

    unsigned long long next_ticket_ = 50000001;
    unsigned int next_request_id_ = 1;
    std::size_t sends_ = 0;
    std::pair<int, std::string> last_error_{terminal::RES_S_OK, "Success"};
    std::vector<std::pair<LogLevel, std::string>> pending_logs_;
};

}  // namespace mvx::sim
