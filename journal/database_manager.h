#pragma once
// The trading journal: equity snapshots, trades, per-day results and the symbol loss blocks, kept in
// one SQLite file ("trading_stats.db" in the application data folder).
//
// One connection serves the whole process. Every operation takes the connection's lock, runs, and
// commits before it returns, so the GUI thread and the trading threads may call any operation at any
// time. Database failures are not swallowed: they reach the caller as DatabaseError (block_symbol is
// the one operation that reports failure by its result instead).
//
// Stored forms (kept as they are so existing files stay readable):
//   equity_snapshots.timestamp   UTC, "YYYY-MM-DD HH:MM:SS"
//   trades.open_time/close_time  local ISO time, "YYYY-MM-DDTHH:MM:SS[.ffffff]"
//   daily_summary.date           local date, "YYYY-MM-DD"
//   blocked_symbols.*_at         local ISO time
// "Now" and the local date come from get_clock() and the process time zone.
//
// Rows are returned as JSON objects keyed by column name; SQL NULL is JSON null. An account id that
// is absent or empty means "no account": snapshots, trades and blocks are then not filtered by account.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace mvx::journal {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using JournalRow = nlohmann::ordered_json;
using JournalRows = std::vector<JournalRow>;
using AccountId = std::optional<std::string>;

// Labels and values of the same length, oldest first.
struct ChartData {
    std::vector<std::string> labels;
    std::vector<double> values;
};

// One equity snapshot as stored (a plain record; a null column reads as nullopt).
struct EquitySnapshot {
    std::optional<std::string> timestamp;  // UTC, "YYYY-MM-DD HH:MM:SS"
    std::optional<double> balance, equity, profit;
};

struct SymbolBlockStatus {
    bool blocked = false;
    std::optional<std::string> message;  // "Symbol blocked due to ..." while blocked
};

class DatabaseManager {
public:
    // Opens (creating when missing) the database file and its folder, and creates any missing table
    // and index. Throws DatabaseError when the file cannot be opened.
    explicit DatabaseManager(std::filesystem::path db_path);
    ~DatabaseManager();
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    const std::filesystem::path& db_path() const { return db_path_; }

    // Equity.
    long long record_equity(double balance, double equity, double margin = 0, double free_margin = 0,
                            double profit = 0, const AccountId& account_id = std::nullopt);
    // `timestamp`, `balance`, `equity`, `profit` of the snapshots of the last `days` days, oldest first.
    JournalRows get_equity_history(int days = 30, const AccountId& account_id = std::nullopt);
    // The same snapshots as plain records, for callers that read many of them.
    std::vector<EquitySnapshot> get_equity_snapshots(int days = 30,
                                                     const AccountId& account_id = std::nullopt);
    // The whole newest snapshot, or nullopt when there is none.
    std::optional<JournalRow> get_latest_equity(const AccountId& account_id = std::nullopt);

    // Trades. record_trade replaces any row of the same ticket whole and returns the new row id.
    long long record_trade(long long ticket, const std::string& symbol, const std::string& order_type,
                           double volume, double open_price,
                           std::optional<SystemTime> open_time = std::nullopt,
                           const AccountId& account_id = std::nullopt);
    // Closes the ticket's row (if any) and adds the profit to the results of the close's day, both
    // or neither. The close time is now unless given (a close learnt later from the terminal).
    void close_trade(long long ticket, double close_price, double profit, double commission = 0,
                     double swap = 0, std::optional<SystemTime> close_time = std::nullopt);
    // The trades of the account still "open" in the journal, oldest first (an account must be given).
    JournalRows get_open_trades(const std::string& account_id);
    // How many trades were opened on today's local date (open or closed since).
    long long count_trades_opened_today(const AccountId& account_id = std::nullopt);

    // Daily results.
    void update_daily_summary(double profit, const AccountId& account_id = std::nullopt);
    // Rows newest first, each with an added `symbols` text (closed trades of that period, ", "-joined).
    JournalRows get_daily_summary(int days = 30);
    JournalRows get_weekly_summary(int weeks = 12);    // `week` labels "%Y-W%W"
    JournalRows get_monthly_summary(int months = 12);  // `month` labels "%Y-%m"

    // Statistics over the closed trades of the last `days` days (whole first day included).
    JournalRow get_statistics(int days = 30, const AccountId& account_id = std::nullopt);
    // One "%m/%d" label (local date) and equity value per snapshot of the last `days` days.
    ChartData get_equity_chart_data(int days = 30, const AccountId& account_id = std::nullopt);
    // The same curve as a chart can show it: every snapshot while there are at most `max_points`
    // (at least 4); otherwise the snapshots, in order, split into max_points / 4 runs of equal
    // length, each giving its first, lowest, highest and last equity (in the order they occur,
    // four values always, so runs keep equal widths) under the date label of its first snapshot.
    ChartData get_equity_curve(int days, const AccountId& account_id, int max_points);
    // One "MM-DD" label and total profit per day of the last `days` days.
    ChartData get_daily_pnl_chart_data(int days = 30);

    // Loss blocks, kept under the instrument's standard name until the next 05:00 local time.
    // block_symbol never throws: a database failure prints a line and gives false.
    bool block_symbol(const std::string& symbol, const std::string& reason = "loss", double loss_amount = 0,
                      const AccountId& account_id = std::nullopt);
    // Purges expired blocks (of every account), then looks the symbol up.
    SymbolBlockStatus is_symbol_blocked(const std::string& symbol,
                                        const AccountId& account_id = std::nullopt);

private:
    void _create_tables();
    void _update_daily_summary(double profit, const AccountId& account_id, SystemTime day);
    JournalRows _grouped_summary(const char* label_column, const char* label_format,
                                 const std::string& cutoff_date, const std::string& trades_from_date);
    std::optional<double> _latest_balance(const AccountId& account_id);
    // The snapshots at or after a cut-off in the stored UTC form, of one account when one is given,
    // in `order` (an ORDER BY clause of this file's own).
    std::unique_ptr<SQLite::Statement> _snapshots_since(const char* columns, const std::string& utc_cutoff,
                                                        const AccountId& account_id, const char* order);

    std::filesystem::path db_path_;
    std::mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
};

// The process-wide journal on "trading_stats.db" in the application data folder, opened on first call.
// Throws DatabaseError when it cannot be opened (a later call tries again).
DatabaseManager& get_database_manager();

}  // namespace mvx::journal
