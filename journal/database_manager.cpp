/*
 * Stores equity snapshots, trades, daily totals and loss blocks in one SQLite database and
 * computes summaries, statistics and chart points from them. Public methods take the mutex and run
 * their SQL inside guarded, or delegate to a method that does; the helpers with a leading
 * underscore expect their caller to have done so. Closing a trade also adds its profit to that
 * day's totals in the same transaction. Times are compared as text, so each cut-off must have the
 * form of its column: UTC for snapshots, local time for trades, daily rows and blocks.
 */
#include "journal/database_manager.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/logging.h"
#include "common/paths.h"
#include "terminal/mt5_executor.h"

namespace mvx::journal {

namespace fs = std::filesystem;

namespace {

Logger& log() { return get_logger("database_manager"); }

// IF NOT EXISTS leaves a table that is already there as it is, so a column added here does not
// reach existing databases. The UNIQUE columns matter to the writers: ticket, and symbol with
// account_id, decide what INSERT OR REPLACE replaces, and date allows one summary row per day
// across all accounts.
const char* const SCHEMA[] = {
    R"(CREATE TABLE IF NOT EXISTS equity_snapshots (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
        balance REAL NOT NULL,
        equity REAL NOT NULL,
        margin REAL DEFAULT 0,
        free_margin REAL DEFAULT 0,
        profit REAL DEFAULT 0,
        account_id TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS trades (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        ticket INTEGER UNIQUE,
        symbol TEXT NOT NULL,
        order_type TEXT NOT NULL,
        volume REAL NOT NULL,
        open_price REAL NOT NULL,
        close_price REAL,
        open_time DATETIME,
        close_time DATETIME,
        profit REAL DEFAULT 0,
        commission REAL DEFAULT 0,
        swap REAL DEFAULT 0,
        status TEXT DEFAULT 'open',
        account_id TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS daily_summary (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        date DATE UNIQUE,
        starting_balance REAL,
        ending_balance REAL,
        total_profit REAL DEFAULT 0,
        total_trades INTEGER DEFAULT 0,
        winning_trades INTEGER DEFAULT 0,
        losing_trades INTEGER DEFAULT 0,
        best_trade REAL DEFAULT 0,
        worst_trade REAL DEFAULT 0,
        account_id TEXT
    ))",
    R"(CREATE TABLE IF NOT EXISTS account_info (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        account_id TEXT UNIQUE,
        account_name TEXT,
        broker TEXT,
        leverage INTEGER,
        currency TEXT,
        initial_deposit REAL,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP
    ))",
    R"(CREATE TABLE IF NOT EXISTS blocked_symbols (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        symbol TEXT NOT NULL,
        blocked_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        reason TEXT,
        loss_amount REAL DEFAULT 0,
        reset_at DATETIME,
        account_id TEXT,
        UNIQUE(symbol, account_id)
    ))",
};

// Indexes for the statistics page's range queries. Only speed depends on them, so a file whose
// tables cannot take them (an unexpected older shape) is still used without them.
const char* const INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_equity_snapshots_timestamp ON equity_snapshots(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_equity_snapshots_account_timestamp ON equity_snapshots(account_id, "
    "timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_trades_status_close_time ON trades(status, close_time)",
};

// How long SQLite keeps retrying while another connection holds the database lock before the call
// fails with a busy error.
constexpr int BUSY_TIMEOUT_MS = 5000;

// An empty id counts as no id, so the queries that use this check then cover all accounts instead
// of looking for a blank one.
bool has_account(const AccountId& account_id) { return account_id.has_value() && !account_id->empty(); }

// Only a missing value becomes NULL; an empty string is stored as empty text.
void bind_text_or_null(SQLite::Statement& q, int index, const AccountId& value) {
    if (value)
        q.bind(index, *value);
    else
        q.bind(index);
}

// Needs a statement whose last step returned a row. Keys are the result's column names, so an
// alias in the SQL becomes the key callers see.
JournalRow row_of(SQLite::Statement& q) {
    JournalRow row = JournalRow::object();
    for (int i = 0; i < q.getColumnCount(); ++i) {
        SQLite::Column c = q.getColumn(i);
        const char* name = q.getColumnName(i);
        switch (c.getType()) {
            case SQLITE_INTEGER:
                row[name] = c.getInt64();
                break;
            case SQLITE_FLOAT:
                row[name] = c.getDouble();
                break;
            // NULL stays a JSON null, which lets readers tell a missing value from zero.
            case SQLITE_NULL:
                row[name] = nullptr;
                break;
            default:
                row[name] = c.getString();
                break;
        }
    }
    return row;
}

// SUM over no rows yields NULL, which arrives here as a JSON null and has to count as 0 in the
// calculations.
double number_or_zero(const JournalRow& row, const char* key) {
    auto it = row.find(key);
    return (it != row.end() && it->is_number()) ? it->get<double>() : 0.0;
}

// Runs one journal operation, turning the library's exceptions into DatabaseError.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    // Only the library's own exception type is translated; others, such as a DatabaseError thrown
    // inside f, pass through unchanged.
    try {
        return f();
    } catch (const SQLite::Exception& e) {
        throw DatabaseError(e.what());
    }
}

// Local wall-clock time `days` calendar days before `t`.
SystemTime local_days_before(SystemTime t, int days) {
    std::tm tm = to_local_tm(t);
    // The day may drop to zero or below, for example 3 - 7 = -4, and is left for from_local_tm to
    // carry into the previous month. Changing the calendar day instead of subtracting multiples of
    // 24 hours keeps the local clock time across a daylight-saving change.
    tm.tm_mday -= days;
    // The flag of the original day may not hold on the earlier one, so -1 has the conversion work
    // it out again.
    tm.tm_isdst = -1;
    // The tm holds whole seconds only. The part of a second that t has beyond them is measured
    // here and added back to the result; the correction covers a to_time_t that rounds up.
    auto whole = std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(t));
    if (whole > t) whole -= std::chrono::seconds(1);
    return from_local_tm(tm) + (t - whole);
}

// Also serves as a lower bound for local ISO times: "2024-05-17" sorts before
// "2024-05-17T00:00:00", so a >= comparison takes in the whole cut-off day.
std::string local_date(SystemTime t) { return format_local(t, "%Y-%m-%d"); }

// The form of equity_snapshots.timestamp: UTC to the second with a blank separator.
std::string utc_db_time(SystemTime t) { return format_utc(t, "%Y-%m-%d %H:%M:%S"); }

// "YYYY-MM-DD" of a calendar date `days` after the given one (pure calendar arithmetic).
std::string date_plus_days(int year, int month, int day, int days) {
    // Month and day may lie outside their ranges; they count on from the start of the year.
    using namespace std::chrono;
    const year_month first = std::chrono::year{year} / January + months{month - 1};
    // Counting from the first of the month lets the offset cross month ends. For 2024-03-03 and -6
    // days the offset is 3 - 1 - 6 = -4, and four days before March 1 is 2024-02-26.
    const year_month_day date{sys_days{first / 1} + std::chrono::days{day - 1 + days}};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buf;
}

bool parse_date(const std::string& date, int& y, int& m, int& d) {
    // Checks the length and that three numbers are there, not that they form a real date.
    return date.size() == 10 && std::sscanf(date.c_str(), "%4d-%2d-%2d", &y, &m, &d) == 3;
}

// Seconds since the epoch of a stored snapshot time "YYYY-MM-DD HH:MM:SS" (UTC); other ISO forms go
// through the general parser.
bool snapshot_epoch(const std::string& text, long long& out) {
    // Reads a fixed number of digits and refuses signs and blanks, which sscanf would accept. It
    // does not check the text's length, so the size test below has to come first.
    auto digits = [&](size_t pos, size_t n, int& value) {
        value = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            char c = text[i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    if (text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
        text[16] == ':' && digits(0, 4, y) && digits(5, 2, mo) && digits(8, 2, d) && digits(11, 2, h) &&
        digits(14, 2, mi) && digits(17, 2, s) && mo >= 1 && mo <= 12 && d >= 1 && d <= 31) {
        // Days from the civil date (proleptic Gregorian).
        int yy = y - (mo <= 2 ? 1 : 0);
        // Years are counted from March, so a leap day falls at the end of its year, and grouped in
        // eras of 400 years, which have 146097 days. The branch for negative years makes the
        // division round down instead of towards zero.
        int era = (yy >= 0 ? yy : yy - 399) / 400;
        int yoe = yy - era * 400;
        int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        // For 1970-01-01 the March-based year is 1969, so era 4, year of era 369, day of year 306
        // and day of era 135080. 4 * 146097 + 135080 - 719468 = 0, the epoch. 2000-03-01 gives 5 *
        // 146097 + 0 - 719468 = 11017.
        long long days = static_cast<long long>(era) * 146097 + doe - 719468;
        out = days * 86400 + h * 3600 + mi * 60 + s;
        return true;
    }
    SystemTime t;
    // On failure the output is left untouched and the caller gets false.
    if (!parse_utc_iso(text, t)) return false;
    out = to_epoch_seconds(t);
    return true;
}

// "%m/%d" of the local date of an instant, remembering the local day it falls in so that a run of
// snapshots of one day costs one time-zone conversion.
class LocalDayLabeller {
public:
    std::string label(long long epoch) {
        // The range is half-open, so midnight belongs to the new day. Both ends start at 0, which
        // makes the range empty and sends the first call through the conversion.
        if (epoch >= start_ && epoch < end_) return label_;
        std::time_t tt = static_cast<std::time_t>(epoch);
        std::tm tm{};
        localtime_r(&tt, &tm);
        char buf[8];
        std::strftime(buf, sizeof buf, "%m/%d", &tm);
        label_ = buf;
        std::tm day = tm;
        day.tm_hour = day.tm_min = day.tm_sec = 0;
        day.tm_isdst = -1;
        std::tm next = day;
        // The end is the next local midnight as mktime finds it, not the start plus 86400 seconds,
        // because a day with a clock change has 23 or 25 hours. A day past the month's end is
        // carried over by mktime.
        next.tm_mday += 1;
        next.tm_isdst = -1;
        start_ = static_cast<long long>(mktime(&day));
        end_ = static_cast<long long>(mktime(&next));
        if (!(start_ <= epoch && epoch < end_)) {  // a zone without that midnight: do not cache
            // A range of one second lets only the very same instant reuse the label.
            start_ = epoch;
            end_ = epoch + 1;
        }
        return label_;
    }

private:
    long long start_ = 0;
    long long end_ = 0;
    std::string label_;
};

// The "%m/%d" label of a stored snapshot time (empty when the text is not a time).
std::string snapshot_label(LocalDayLabeller& labeller, const SQLite::Column& ts) {
    long long epoch = 0;
    // A time that is NULL or unreadable costs the point its label only; callers still add its
    // value, so labels and values stay the same length.
    if (!ts.isNull() && snapshot_epoch(ts.getString(), epoch)) return labeller.label(epoch);
    return {};
}

std::string join_symbols(const std::vector<std::string>& symbols) {
    std::string out;
    for (const auto& s : symbols) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

// label -> distinct symbols (alphabetical) of the closed trades from `from_date` on, labelled by
// `label_sql` (an SQL expression over close_time).
std::map<std::string, std::vector<std::string>> closed_symbols_by_label(
    SQLite::Database& db, const std::string& label_sql, const std::optional<std::string>& format,
    const std::string& from_date) {
    SQLite::Statement q(db, "SELECT DISTINCT " + label_sql +
                                " AS label, symbol FROM trades WHERE status = 'closed' AND close_time >= ? "
                                "ORDER BY symbol");
    // The format's placeholder sits in the SELECT list, ahead of the date's, so the date is
    // parameter 2 when there is a format and 1 otherwise. label_sql must contain a placeholder
    // exactly when a format is passed.
    int i = 1;
    if (format) q.bind(i++, *format);
    q.bind(i, from_date);
    std::map<std::string, std::vector<std::string>> out;
    while (q.executeStep()) {
        // strftime returns NULL for a close time it cannot read; such a trade belongs to no label.
        if (q.getColumn(0).isNull() || q.getColumn(1).isNull()) continue;
        // The rows arrive sorted by symbol and without duplicates, so appending keeps each label's
        // list alphabetical and distinct.
        out[q.getColumn(0).getString()].push_back(q.getColumn(1).getString());
    }
    return out;
}

}  // namespace

DatabaseManager::DatabaseManager(fs::path db_path) : db_path_(std::move(db_path)) {
    std::error_code ec;
    // The error_code overload keeps a failure from throwing at this point. A bare file name has no
    // parent directory and skips the step.
    if (db_path_.has_parent_path()) fs::create_directories(db_path_.parent_path(), ec);
    // SQLite would create the file readable by everyone; its journal files take the file's rights.
    create_owner_only_file(db_path_);
    guarded([&] {
        // Every use of the connection holds mutex_, so SQLite's own per-call locking is not needed.
        db_ = std::make_unique<SQLite::Database>(
            db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
            BUSY_TIMEOUT_MS);
        // Runs without mutex_, since no other thread can know the object yet. A failure leaves the
        // constructor as a DatabaseError.
        _create_tables();
    });
}

// Deleting the connection needs the complete SQLite::Database type, which the include at the top
// provides.
DatabaseManager::~DatabaseManager() = default;

void DatabaseManager::_create_tables() {
    // One transaction: a new journal is written to disk once, not once for each table and index.
    SQLite::Transaction schema(*db_);
    // A table that cannot be created throws past the commit, and the transaction's destructor then
    // rolls back everything done so far.
    for (const char* sql : SCHEMA) db_->exec(sql);
    for (const char* sql : INDEXES) {
        // The try sits inside the loop, so after one failed index the others are still attempted
        // and the tables still get committed.
        try {
            db_->exec(sql);
        } catch (const SQLite::Exception& e) {
            log().warning(std::string("Could not create journal index: ") + e.what());
        }
    }
    schema.commit();
}

// ---- Equity -----------------------------------------------------------------------------------------

long long DatabaseManager::record_equity(double balance, double equity, double margin, double free_margin,
                                         double profit, const AccountId& account_id) {
    std::lock_guard lock(mutex_);
    return guarded([&] {
        SQLite::Statement q(
            *db_,
            "INSERT INTO equity_snapshots (timestamp, balance, equity, margin, free_margin, profit, "
            "account_id) VALUES (?, ?, ?, ?, ?, ?, ?)");
        // The time comes from the program's clock, the same one the cut-offs are computed from,
        // rather than from the column's CURRENT_TIMESTAMP default.
        q.bind(1, utc_db_time(get_clock().now()));
        q.bind(2, balance);
        q.bind(3, equity);
        q.bind(4, margin);
        q.bind(5, free_margin);
        q.bind(6, profit);
        bind_text_or_null(q, 7, account_id);
        q.exec();
        // Read while the lock is still held; after it, another insert on this connection could
        // have changed the value.
        return static_cast<long long>(db_->getLastInsertRowid());
    });
}

std::vector<EquitySnapshot> DatabaseManager::get_equity_snapshots(int days, const AccountId& account_id) {
    std::lock_guard lock(mutex_);
    return guarded([&] {
        // Snapshot times are UTC text: the cut-off is brought to the same form before comparing.
        const std::string cutoff = utc_db_time(local_days_before(get_clock().now(), days));
        // Times have a resolution of one second, so the id settles the order of snapshots taken
        // within the same second.
        auto q = _snapshots_since("timestamp, balance, equity, profit", cutoff, account_id,
                                  " ORDER BY timestamp, id");
        // A NULL column becomes nullopt; getDouble alone would turn it into 0 and show a missing
        // balance as an empty account.
        auto number = [&](int i) -> std::optional<double> {
            const SQLite::Column c = q->getColumn(i);
            if (c.isNull()) return std::nullopt;
            return c.getDouble();
        };
        std::vector<EquitySnapshot> rows;
        while (q->executeStep()) {
            const SQLite::Column ts = q->getColumn(0);
            rows.push_back({ts.isNull() ? std::nullopt : std::optional<std::string>(ts.getString()),
                            number(1), number(2), number(3)});
        }
        return rows;
    });
}

JournalRows DatabaseManager::get_equity_history(int days, const AccountId& account_id) {
    // This call takes and releases the mutex itself. The method must not lock as well, and the
    // JSON is built while other threads can already use the journal.
    std::vector<EquitySnapshot> snapshots = get_equity_snapshots(days, account_id);
    auto json_of = [](const std::optional<double>& v) { return v ? JournalRow(*v) : JournalRow(nullptr); };
    JournalRows rows;
    rows.reserve(snapshots.size());
    for (auto& s : snapshots) {
        JournalRow row = JournalRow::object();
        row["timestamp"] = s.timestamp ? JournalRow(std::move(*s.timestamp)) : JournalRow(nullptr);
        row["balance"] = json_of(s.balance);
        row["equity"] = json_of(s.equity);
        row["profit"] = json_of(s.profit);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<JournalRow> DatabaseManager::get_latest_equity(const AccountId& account_id) {
    std::lock_guard lock(mutex_);
    return guarded([&]() -> std::optional<JournalRow> {
        std::string sql = "SELECT * FROM equity_snapshots";
        if (has_account(account_id)) sql += " WHERE account_id = ?";
        // The id picks the later of two snapshots from the same second. SELECT * means the
        // returned keys follow the table's columns.
        sql += " ORDER BY timestamp DESC, id DESC LIMIT 1";
        SQLite::Statement q(*db_, sql);
        if (has_account(account_id)) q.bind(1, *account_id);
        if (!q.executeStep()) return std::nullopt;
        return row_of(q);
    });
}

// Expects mutex_ to be held. Having no snapshot and having a newest snapshot without a balance
// both give nullopt.
std::optional<double> DatabaseManager::_latest_balance(const AccountId& account_id) {
    std::string sql = "SELECT balance FROM equity_snapshots";
    if (has_account(account_id)) sql += " WHERE account_id = ?";
    sql += " ORDER BY timestamp DESC, id DESC LIMIT 1";
    SQLite::Statement q(*db_, sql);
    if (has_account(account_id)) q.bind(1, *account_id);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getDouble();
}

// ---- Trades -----------------------------------------------------------------------------------------

long long DatabaseManager::record_trade(long long ticket, const std::string& symbol,
                                        const std::string& order_type, double volume, double open_price,
                                        std::optional<SystemTime> open_time, const AccountId& account_id) {
    // Recording a ticket again replaces its row: the trade gets a new id, its status is 'open',
    // and the columns not listed, such as close price and profit, return to their defaults.
    std::lock_guard lock(mutex_);
    return guarded([&] {
        SQLite::Statement q(
            *db_,
            "INSERT OR REPLACE INTO trades (ticket, symbol, order_type, volume, open_price, open_time, "
            "status, account_id) VALUES (?, ?, ?, ?, ?, ?, 'open', ?)");
        q.bind(1, static_cast<int64_t>(ticket));
        q.bind(2, symbol);
        q.bind(3, order_type);
        q.bind(4, volume);
        q.bind(5, open_price);
        // Stored as local time, because count_trades_opened_today compares the first ten
        // characters with the local date.
        q.bind(6, local_iso(open_time.value_or(get_clock().now())));
        bind_text_or_null(q, 7, account_id);
        q.exec();
        return static_cast<long long>(db_->getLastInsertRowid());
    });
}

void DatabaseManager::close_trade(long long ticket, double close_price, double profit, double commission,
                                  double swap, std::optional<SystemTime> close_time) {
    // Fixed once, so that the trade's close time and the day it is added to come from the same
    // instant even when the wait for the lock or the update runs past midnight.
    const SystemTime closed_at = close_time.value_or(get_clock().now());
    std::lock_guard lock(mutex_);
    guarded([&] {
        // Ties the trade's update to the daily totals. If the summary refuses the profit or fails,
        // leaving without the commit also undoes the change to the trade.
        SQLite::Transaction tx(*db_);
        SQLite::Statement q(
            *db_,
            "UPDATE trades SET close_price = ?, close_time = ?, profit = ?, commission = ?, swap = ?, "
            "status = 'closed' WHERE ticket = ?");
        q.bind(1, close_price);
        q.bind(2, local_iso(closed_at));
        q.bind(3, profit);
        q.bind(4, commission);
        q.bind(5, swap);
        q.bind(6, static_cast<int64_t>(ticket));
        q.exec();
        // Without an account id, a summary row created here has a NULL account, and its starting
        // balance comes from the newest snapshot of any account.
        _update_daily_summary(profit, std::nullopt, closed_at);
        tx.commit();
    });
}

JournalRows DatabaseManager::get_open_trades(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    return guarded([&] {
        SQLite::Statement q(*db_,
                            "SELECT * FROM trades WHERE status = 'open' AND account_id = ? ORDER BY id");
        // The id is matched exactly here: an empty one does not widen the query to all accounts,
        // and trades stored with a NULL account do not match.
        q.bind(1, account_id);
        JournalRows rows;
        while (q.executeStep()) rows.push_back(row_of(q));
        return rows;
    });
}

long long DatabaseManager::count_trades_opened_today(const AccountId& account_id) {
    std::lock_guard lock(mutex_);
    return guarded([&] {
        // The status is not checked, so trades opened today and already closed count too.
        std::string sql = "SELECT COUNT(*) FROM trades WHERE substr(open_time, 1, 10) = ?";
        if (has_account(account_id)) sql += " AND account_id = ?";
        SQLite::Statement q(*db_, sql);
        q.bind(1, local_date(get_clock().now()));
        if (has_account(account_id)) q.bind(2, *account_id);
        // COUNT without GROUP BY yields one row even when nothing matches, so the step's result
        // needs no check.
        q.executeStep();
        return static_cast<long long>(q.getColumn(0).getInt64());
    });
}

// ---- Daily results ----------------------------------------------------------------------------------

void DatabaseManager::update_daily_summary(double profit, const AccountId& account_id) {
    std::lock_guard lock(mutex_);
    guarded([&] {
        // The summary may need an UPDATE followed by an INSERT; the transaction makes them one
        // unit.
        SQLite::Transaction tx(*db_);
        _update_daily_summary(profit, account_id, get_clock().now());
        tx.commit();
    });
}

// Expects mutex_ held and a transaction open. It tries to update the day's row and inserts one
// only if there is none. A first result of +50 creates total 50, one trade, one win, best and
// worst 50; a following -20 makes it total 30, two trades, one win, one loss, best 50, worst -20.
void DatabaseManager::_update_daily_summary(double profit, const AccountId& account_id, SystemTime day) {
    // SQLite keeps a NaN as NULL, which would turn the day's sums into NULL.
    if (!std::isfinite(profit)) throw DatabaseError("the profit is not a number");
    const std::string today = local_date(day);
    // The numbered parameter ?1 is bound once and used in several places. A profit of zero raises
    // total_trades but neither the wins nor the losses. COALESCE is needed because NULL plus a
    // number is NULL, and SQLite's two-argument MAX and MIN return NULL if either argument is.
    SQLite::Statement update(
        *db_,
        "UPDATE daily_summary SET "
        "total_profit = COALESCE(total_profit, 0) + ?1, "
        "total_trades = COALESCE(total_trades, 0) + 1, "
        "winning_trades = COALESCE(winning_trades, 0) + (CASE WHEN ?1 > 0 THEN 1 ELSE 0 END), "
        "losing_trades = COALESCE(losing_trades, 0) + (CASE WHEN ?1 < 0 THEN 1 ELSE 0 END), "
        "best_trade = MAX(COALESCE(best_trade, ?1), ?1), "
        "worst_trade = MIN(COALESCE(worst_trade, ?1), ?1) "
        "WHERE date = ?2");
    update.bind(1, profit);
    update.bind(2, today);
    // exec returns the number of changed rows; zero means the day has no row yet.
    if (update.exec() > 0) return;

    SQLite::Statement insert(*db_,
                             "INSERT INTO daily_summary (date, starting_balance, total_profit, total_trades, "
                             "winning_trades, losing_trades, best_trade, worst_trade, account_id) "
                             "VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?)");
    insert.bind(1, today);
    // Set only by the day's first result, from the newest snapshot at that moment, or 0 when there
    // is none. Later results leave it alone.
    insert.bind(2, _latest_balance(account_id).value_or(0.0));
    insert.bind(3, profit);
    insert.bind(4, profit > 0 ? 1 : 0);
    insert.bind(5, profit < 0 ? 1 : 0);
    insert.bind(6, profit);
    insert.bind(7, profit);
    bind_text_or_null(insert, 8, account_id);
    insert.exec();
}

JournalRows DatabaseManager::get_daily_summary(int days) {
    std::lock_guard lock(mutex_);
    return guarded([&] {
        const std::string cutoff = local_date(local_days_before(get_clock().now(), days));
        // A day without any recorded result has no row and is missing from the list rather than
        // shown with zeros.
        SQLite::Statement q(*db_, "SELECT * FROM daily_summary WHERE date >= ? ORDER BY date DESC");
        q.bind(1, cutoff);
        JournalRows rows;
        while (q.executeStep()) rows.push_back(row_of(q));
        // The first ten characters of a close time have the form of daily_summary.date, so the two
        // results can be joined by that text. The cut-off is the same for both.
        auto symbols = closed_symbols_by_label(*db_, "substr(close_time, 1, 10)", std::nullopt, cutoff);
        for (auto& row : rows) {
            const auto& date = row["date"];
            // `date` refers into the row, so the lookup is finished before the next line adds a
            // key to that row.
            auto it = date.is_string() ? symbols.find(date.get<std::string>()) : symbols.end();
            row["symbols"] = it == symbols.end() ? std::string() : join_symbols(it->second);
        }
        return rows;
    });
}

// Expects mutex_ to be held. label_column is pasted into the SQL and must be a fixed identifier,
// while the format is bound. The same format labels the daily rows and the trades' close times,
// which is what lets the symbols be matched to their group; changing it for one only would leave
// the symbols empty.
JournalRows DatabaseManager::_grouped_summary(const char* label_column, const char* label_format,
                                              const std::string& cutoff_date,
                                              const std::string& trades_from_date) {
    SQLite::Statement q(
        *db_, std::string("SELECT strftime(?, date) AS ") + label_column +
                  ", SUM(total_profit) AS total_profit, SUM(total_trades) AS total_trades, "
                  "SUM(winning_trades) AS winning_trades, SUM(losing_trades) AS losing_trades, "
                  "MIN(starting_balance) AS starting_balance, MAX(ending_balance) AS ending_balance "
                  "FROM daily_summary WHERE date >= ? GROUP BY 1 ORDER BY 1 DESC");
    q.bind(1, label_format);
    q.bind(2, cutoff_date);
    JournalRows rows;
    while (q.executeStep()) rows.push_back(row_of(q));
    auto symbols =
        closed_symbols_by_label(*db_, "strftime(?, close_time)", std::string(label_format), trades_from_date);
    for (auto& row : rows) {
        const auto& label = row[label_column];
        auto it = label.is_string() ? symbols.find(label.get<std::string>()) : symbols.end();
        // Every row gets the key, with an empty string when no closed trade carries its label.
        row["symbols"] = it == symbols.end() ? std::string() : join_symbols(it->second);
    }
    return rows;
}

JournalRows DatabaseManager::get_weekly_summary(int weeks) {
    std::lock_guard lock(mutex_);
    return guarded([&] {
        const std::string cutoff = local_date(local_days_before(get_clock().now(), weeks * 7));
        // The first week may have begun up to six days before the cut-off; its earlier closes count.
        int y, m, d;
        // %W weeks start on Monday, so for a Sunday cut-off such as 2024-05-19 the start is Monday
        // 2024-05-13. For a cut-off later or earlier in the week the range may reach into the week
        // before; that week has no summary row, so its symbols are dropped.
        std::string from = parse_date(cutoff, y, m, d) ? date_plus_days(y, m, d, -6) : cutoff;
        return _grouped_summary("week", "%Y-W%W", cutoff, from);
    });
}

JournalRows DatabaseManager::get_monthly_summary(int months) {
    std::lock_guard lock(mutex_);
    return guarded([&] {
        // A month counts as 30 days here, so 3 months reach back 90 days and the cut-off usually
        // falls inside a month.
        const std::string cutoff = local_date(local_days_before(get_clock().now(), months * 30));
        // Keeping the first eight characters and adding "01" turns 2024-05-15 into 2024-05-01, so
        // symbols closed earlier in the first month are listed as well.
        return _grouped_summary("month", "%Y-%m", cutoff, cutoff.substr(0, 8) + "01");
    });
}

// ---- Statistics and charts --------------------------------------------------------------------------

JournalRow DatabaseManager::get_statistics(int days, const AccountId& account_id) {
    std::lock_guard lock(mutex_);
    return guarded([&] {
        // Read once, so the cut-offs for trades and for snapshots come from the same instant.
        const SystemTime now = get_clock().now();
        const SystemTime cutoff_time = local_days_before(now, days);
        // With no closed trades the counts are 0, but the plain sums, the average, best and worst
        // are NULL and reach the caller as JSON nulls.
        std::string sql =
            "SELECT COUNT(*) AS total_trades, "
            "COALESCE(SUM(CASE WHEN profit > 0 THEN 1 ELSE 0 END), 0) AS winning_trades, "
            "COALESCE(SUM(CASE WHEN profit < 0 THEN 1 ELSE 0 END), 0) AS losing_trades, "
            "SUM(profit) AS total_profit, AVG(profit) AS avg_profit, "
            "MAX(profit) AS best_trade, MIN(profit) AS worst_trade, "
            "SUM(CASE WHEN profit > 0 THEN profit ELSE 0 END) AS gross_profit, "
            "SUM(CASE WHEN profit < 0 THEN profit ELSE 0 END) AS gross_loss "
            "FROM trades WHERE status = 'closed' AND close_time >= ?";
        if (has_account(account_id)) sql += " AND account_id = ?";
        SQLite::Statement q(*db_, sql);
        // Trades count from the start of the cut-off's local day, whereas the snapshots below
        // count from the exact cut-off time.
        q.bind(1, local_date(cutoff_time));
        if (has_account(account_id)) q.bind(2, *account_id);
        q.executeStep();
        JournalRow stats = row_of(q);

        const double total = number_or_zero(stats, "total_trades");
        const double wins = number_or_zero(stats, "winning_trades");
        const double gross_profit = number_or_zero(stats, "gross_profit");
        const double gross_loss = number_or_zero(stats, "gross_loss");
        // Both ratios avoid a division by zero. Ten trades with six wins, 300 gross profit and
        // -150 gross loss give a win rate of 60.0 and a profit factor of 2.0; without any loss the
        // factor is reported as 0, not as infinity.
        stats["win_rate"] = total > 0 ? wins / total * 100.0 : 0.0;
        stats["profit_factor"] = gross_loss != 0 ? std::abs(gross_profit) / std::abs(gross_loss) : 0.0;

        // First and last snapshot of the same period (the equity history's ends).
        const std::string snap_cutoff = utc_db_time(cutoff_time);
        // The order text carries direction and LIMIT, so one lambda fetches either end of the
        // period.
        auto end_snapshot = [&](const char* order) -> std::optional<std::pair<long long, double>> {
            auto e = _snapshots_since("id, equity", snap_cutoff, account_id, order);
            if (!e->executeStep()) return std::nullopt;
            return std::make_pair(static_cast<long long>(e->getColumn(0).getInt64()),
                                  e->getColumn(1).getDouble());
        };
        double change = 0.0, change_percent = 0.0;
        auto first = end_snapshot(" ORDER BY timestamp ASC, id ASC LIMIT 1");
        auto last = end_snapshot(" ORDER BY timestamp DESC, id DESC LIMIT 1");
        // Ids are compared rather than equities: with a single snapshot both queries return the
        // same row, and the change stays 0.
        if (first && last && first->first != last->first) {
            change = last->second - first->second;
            // From 1000 to 1100 the change is 100 and the percentage 10.0. A starting equity of
            // zero or less has no useful percentage, so it stays 0.
            if (first->second > 0) change_percent = change / first->second * 100.0;
        }
        stats["equity_change"] = change;
        stats["equity_change_percent"] = change_percent;
        return stats;
    });
}

ChartData DatabaseManager::get_equity_chart_data(int days, const AccountId& account_id) {
    // The largest int stands for "no limit": get_equity_curve tests for exactly this value and
    // then returns every snapshot.
    return get_equity_curve(days, account_id, std::numeric_limits<int>::max());
}

ChartData DatabaseManager::get_equity_curve(int days, const AccountId& account_id, int max_points) {
    // Each run below produces four points, so a smaller limit would give zero runs and an empty
    // chart.
    max_points = std::max(max_points, 4);
    std::lock_guard lock(mutex_);
    return guarded([&] {
        const std::string cutoff = utc_db_time(local_days_before(get_clock().now(), days));
        const bool unlimited = max_points == std::numeric_limits<int>::max();
        long long n = 0;
        // The number of rows is needed only to divide them into runs, so an unlimited request
        // skips the count.
        if (!unlimited) {
            auto count_q = _snapshots_since("COUNT(*)", cutoff, account_id, "");
            count_q->executeStep();
            n = count_q->getColumn(0).getInt64();
        }

        auto q = _snapshots_since("timestamp, equity", cutoff, account_id, " ORDER BY timestamp, id");
        ChartData data;
        LocalDayLabeller labeller;
        if (unlimited || n <= max_points) {
            while (q->executeStep()) {
                data.labels.push_back(snapshot_label(labeller, q->getColumn(0)));
                data.values.push_back(q->getColumn(1).getDouble());
            }
            return data;
        }

        // Only each run's first time is read as text; the other rows cost their equity only.
        const long long runs = max_points / 4;
        data.labels.reserve(static_cast<size_t>(runs) * 4);
        data.values.reserve(static_cast<size_t>(runs) * 4);
        // Summary of the consecutive rows being merged. An id of -1 means no row has been read
        // yet; low_at and high_at are row numbers and record which extreme came first.
        struct Run {
            long long id = -1;
            std::string label;
            double first = 0, last = 0, low = 0, high = 0;
            long long low_at = 0, high_at = 0;
        } run;
        // Writes four points with one shared label, the extremes in the order they occurred, so
        // the curve keeps its peaks and dips. First 100, high 120 at row 5, low 90 at row 8 and
        // last 95 become 100, 120, 90, 95. A run of one row repeats its value four times.
        auto emit = [&] {
            if (run.id < 0) return;
            const bool low_first = run.low_at <= run.high_at;
            for (double v :
                 {run.first, low_first ? run.low : run.high, low_first ? run.high : run.low, run.last}) {
                data.labels.push_back(run.label);
                data.values.push_back(v);
            }
        };
        for (long long row = 0; q->executeStep(); ++row) {
            // Spreads the rows evenly: with 1000 rows and 25 runs, rows 0 to 39 get id 0 and row
            // 40 gets 40 * 25 / 1000 = 1. The cap keeps rows beyond the counted n, which another
            // process may have added after the count, in the last run.
            const long long id = std::min(runs - 1, row * runs / n);
            const double v = q->getColumn(1).getDouble();
            if (id != run.id) {
                // The finished run has to be written out before the next line overwrites it; for
                // the very first row emit does nothing.
                emit();
                run = Run{id, snapshot_label(labeller, q->getColumn(0)), v, v, v, v, row, row};
                continue;
            }
            run.last = v;
            // Strict comparisons keep the first row that reached an extreme when later ones equal
            // it.
            if (v < run.low) {
                run.low = v;
                run.low_at = row;
            }
            if (v > run.high) {
                run.high = v;
                run.high_at = row;
            }
        }
        // No new id follows the last run, so it is written here. Without rows nothing is added.
        emit();
        return data;
    });
}

// Expects mutex_ to be held, also while the caller steps through the result, since the statement
// uses the shared connection. It comes back bound but not yet executed. columns and order become
// part of the SQL and must be fixed text; the cut-off must be in utc_db_time's form to compare
// correctly.
std::unique_ptr<SQLite::Statement> DatabaseManager::_snapshots_since(const char* columns,
                                                                     const std::string& utc_cutoff,
                                                                     const AccountId& account_id,
                                                                     const char* order) {
    std::string sql = std::string("SELECT ") + columns + " FROM equity_snapshots WHERE timestamp >= ?";
    if (has_account(account_id)) sql += " AND account_id = ?";
    sql += order;
    auto q = std::make_unique<SQLite::Statement>(*db_, sql);
    q->bind(1, utc_cutoff);
    if (has_account(account_id)) q->bind(2, *account_id);
    return q;
}

ChartData DatabaseManager::get_daily_pnl_chart_data(int days) {
    JournalRows rows = get_daily_summary(days);
    ChartData data;
    // The summary comes newest first and a chart runs from old to new, so the rows are walked
    // backwards.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const auto& date = (*it)["date"];
        std::string text = date.is_string() ? date.get<std::string>() : std::string();
        // Drops the year: "2024-05-17" becomes "05-17".
        data.labels.push_back(text.size() > 5 ? text.substr(5) : std::string());
        data.values.push_back(number_or_zero(*it, "total_profit"));
    }
    return data;
}

// ---- Loss blocks ------------------------------------------------------------------------------------

bool DatabaseManager::block_symbol(const std::string& symbol, const std::string& reason, double loss_amount,
                                   const AccountId& account_id) {
    // Any failure ends as false instead of an exception, including one in taking the lock, so the
    // caller must check the result to know whether the block was stored.
    try {
        std::lock_guard lock(mutex_);
        guarded([&] {
            const SystemTime now = get_clock().now();
            const std::tm local = to_local_tm(now);
            // Blocks end at the next 05:00: today's when it is not yet five, else tomorrow's.
            const std::string reset_date = date_plus_days(local.tm_year + 1900, local.tm_mon + 1,
                                                          local.tm_mday, local.tm_hour < 5 ? 0 : 1);
            // A new block for the same symbol and the same non-null account id replaces the old
            // one, with its reason, amount and reset time.
            SQLite::Statement q(
                *db_,
                "INSERT OR REPLACE INTO blocked_symbols (symbol, blocked_at, reason, loss_amount, "
                "reset_at, account_id) VALUES (?, ?, ?, ?, ?, ?)");
            // is_symbol_blocked applies the same normalization before its lookup; the two must
            // stay alike or a stored block would not be found.
            q.bind(1, terminal::normalize_symbol(symbol));
            q.bind(2, local_iso(now));
            q.bind(3, reason);
            q.bind(4, loss_amount);
            // The purge compares this text with local_iso of the current time, so both need the
            // same layout to sort by time.
            q.bind(5, reset_date + "T05:00:00");
            bind_text_or_null(q, 6, account_id);
            q.exec();
        });
        return true;
    } catch (const std::exception& e) {
        std::cout << "[DB] Error blocking symbol " << symbol << ": " << e.what() << std::endl;
        return false;
    }
}

SymbolBlockStatus DatabaseManager::is_symbol_blocked(const std::string& symbol, const AccountId& account_id) {
    std::lock_guard lock(mutex_);
    return guarded([&] {
        // Even this query writes: each check first deletes the expired blocks of all symbols and
        // accounts, so a row found below is still in force. A block whose reset time equals the
        // current time is already over.
        SQLite::Statement purge(*db_, "DELETE FROM blocked_symbols WHERE reset_at <= ?");
        purge.bind(1, local_iso(get_clock().now()));
        purge.exec();

        std::string sql = "SELECT reason, loss_amount, reset_at FROM blocked_symbols WHERE symbol = ?";
        // Without an account id, a block stored for any account stops the symbol.
        if (has_account(account_id)) sql += " AND account_id = ?";
        sql += " ORDER BY id LIMIT 1";
        SQLite::Statement q(*db_, sql);
        q.bind(1, terminal::normalize_symbol(symbol));
        if (has_account(account_id)) q.bind(2, *account_id);
        SymbolBlockStatus status;
        // The default-constructed status is the answer for a symbol without a block.
        if (!q.executeStep()) return status;
        const std::string reason = q.getColumn(0).isNull() ? std::string() : q.getColumn(0).getString();
        const double amount = q.getColumn(1).isNull() ? 0.0 : q.getColumn(1).getDouble();
        const std::string reset_at = q.getColumn(2).isNull() ? std::string() : q.getColumn(2).getString();
        char amount_text[64];
        std::snprintf(amount_text, sizeof amount_text, "%.2f", amount);
        status.blocked = true;
        // An amount of 25.5 with the reason "daily loss" reads "Symbol blocked due to daily loss
        // ($25.50). Resets at 2024-05-18T05:00"; keeping 16 characters cuts off the seconds.
        status.message = "Symbol blocked due to " + reason + " ($" + amount_text + "). Resets at " +
                         reset_at.substr(0, 16);
        return status;
    });
}

// ---- Process-wide instance --------------------------------------------------------------------------

DatabaseManager& get_database_manager() {
    static std::mutex mutex;
    static std::unique_ptr<DatabaseManager> instance;
    std::lock_guard lock(mutex);
    // Opened on first use, under the lock, so two threads cannot both create it. If the
    // constructor throws, instance stays empty and the next call tries again.
    if (!instance) instance = std::make_unique<DatabaseManager>(ensure_app_data_dir() / "trading_stats.db");
    return *instance;
}

}  // namespace mvx::journal
