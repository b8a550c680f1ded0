/*
 * Builds a reproducible trading journal in a temporary folder and keeps it open for every
 * benchmark that asks. The first call of year_journal() fixes the time zone and the clock, lets
 * DatabaseManager create the tables, drops three indexes, fills the file through a raw SQLite
 * connection and opens it again with DatabaseManager, which puts the indexes back. That order
 * matters: the dates written depend on zone and clock, and the reopening is timed as the index
 * build. Later calls return the same object, and its destructor removes the folder when the
 * process ends.
 */
#pragma once
// A journal of one year of data for the benchmarks: one equity snapshot every 25 seconds (about
// 1.26 million rows) and 5,000 closed trades with their daily results, in a temporary folder,
// read at 2026-06-30 12:00 UTC in Berlin time (a manual clock).

#include <SQLiteCpp/SQLiteCpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "common/clock.h"
#include "journal/database_manager.h"

namespace mvx::bench {

using journal::DatabaseManager;

constexpr int DAYS = 365;
constexpr int SNAPSHOT_SECONDS = 25;
constexpr int TRADES = 5000;
const char* const ACCOUNT = "51234567";

// Running totals of one local date, collected while the trades are written and stored as one
// daily_summary row. The zeros in best and worst only stand until the first trade of the date
// replaces them.
struct DaySummary {
    double total = 0, best = 0, worst = 0;
    int trades = 0, wins = 0, losses = 0;
};

class JournalData {
public:
    JournalData() {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        now_ = from_epoch_seconds(1782820800);  // 2026-06-30 12:00 UTC
        // Installed for the whole process before any database is opened, so that windows counted
        // back from now end at the last snapshot, whatever the real date is.
        set_clock(std::make_shared<ManualClock>(now_));

        // A writable array and not a literal, because mkdtemp replaces the X characters in place.
        // The result is copied into dir_, so it outlives this buffer.
        char tmpl[] = "/tmp/mvx_bench_journal_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const auto path = dir_ / "trading_stats.db";
        auto t0 = std::chrono::steady_clock::now();
        { DatabaseManager create(path); }  // the tables, as the program creates them
        {
            // Filled as a file from before the indexes existed: opening it below builds them.
            SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
            // Without IF EXISTS, a DROP of an unknown index is an error, so these names must match
            // the ones DatabaseManager creates.
            raw.exec("DROP INDEX idx_equity_snapshots_timestamp");
            raw.exec("DROP INDEX idx_equity_snapshots_account_timestamp");
            raw.exec("DROP INDEX idx_trades_status_close_time");
        }
        // fill() closes its own connection when it returns, before the journal is opened for the
        // benchmarks.
        fill(path);
        auto t1 = std::chrono::steady_clock::now();
        db_ = std::make_unique<DatabaseManager>(path);  // opening an existing file builds its indexes
        auto t2 = std::chrono::steady_clock::now();
        // Written to stderr to stay out of the benchmark results on stdout.
        std::fprintf(
            stderr,
            "setup: %lld snapshots, %d trades in %.2f s; opening with index build %.2f s; file %.0f MB\n",
            snapshots_, TRADES, std::chrono::duration<double>(t1 - t0).count(),
            std::chrono::duration<double>(t2 - t1).count(),
            static_cast<double>(std::filesystem::file_size(path)) / 1e6);
    }
    // The database is closed before its folder goes; left to the member's own destruction, it
    // would close only after the removal. The error_code overload keeps a failed removal from
    // throwing out of a destructor.
    ~JournalData() {
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    DatabaseManager& db() { return *db_; }

private:
    void fill(const std::filesystem::path& path) {
        SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE);
        // One transaction around all inserts. Without it SQLite would commit each of the more than
        // a million rows by itself; an exception before commit() rolls everything back.
        SQLite::Transaction tx(raw);
        const SystemTime start = now_ - std::chrono::hours(24 * DAYS);

        SQLite::Statement snap(
            raw,
            "INSERT INTO equity_snapshots (timestamp, balance, equity, margin, free_margin, profit, "
            "account_id) VALUES (?, ?, ?, ?, ?, ?, ?)");
        // A fixed seed gives the same walk on each run. The trade profits further down draw from
        // the same generator, so changing the number of snapshots changes them too.
        std::mt19937 rng(42);
        std::normal_distribution<double> step(0.0, 1.5);
        double equity = 10000;
        // Both ends are included: 31,536,000 seconds in steps of 25 give 1,261,440 steps and one
        // row more.
        for (SystemTime t = start; t <= now_; t += std::chrono::seconds(SNAPSHOT_SECONDS)) {
            equity += step(rng);
            snap.bind(1, format_utc(t, "%Y-%m-%d %H:%M:%S"));
            // The figures of a row agree with each other: equity is balance plus the open profit
            // of 20, and free margin is equity less the margin of 150. An equity of 10,000 gives a
            // balance of 9,980 and a free margin of 9,850.
            snap.bind(2, equity - 20);
            snap.bind(3, equity);
            snap.bind(4, 150.0);
            snap.bind(5, equity - 150);
            snap.bind(6, 20.0);
            snap.bind(7, ACCOUNT);
            snap.exec();
            snap.reset();
            ++snapshots_;
        }

        const char* symbols[] = {"EURUSD", "GBPUSD", "USDJPY", "XAUUSD", "USOIL",  "UKOIL",
                                 "BTCUSD", "US30",   "USTEC",  "AUDUSD", "NZDUSD", "USDCAD",
                                 "EURJPY", "GBPJPY", "XAGUSD", "DE30"};
        SQLite::Statement trade(
            raw,
            "INSERT INTO trades (ticket, symbol, order_type, volume, open_price, close_price, "
            "open_time, close_time, profit, status, account_id) "
            "VALUES (?, ?, ?, 0.1, 1.0, 1.01, ?, ?, ?, 'closed', ?)");
        std::uniform_real_distribution<double> profit(-40.0, 50.0);
        std::map<std::string, DaySummary> days;
        const long long span = to_epoch_seconds(now_) - to_epoch_seconds(start);
        for (int i = 0; i < TRADES; ++i) {
            // Spreads the closes evenly, 6,307.2 seconds apart. Multiplying before dividing keeps
            // the fraction from adding up: trade 5 closes at 31,536 seconds, where a step cut to
            // 6,307 would give 31,535. The product needs long long, as it passes the range of a
            // 32-bit int.
            SystemTime closed = start + std::chrono::seconds(span * i / TRADES);
            double p = std::round(profit(rng) * 100) / 100;
            trade.bind(1, 100000 + i);
            trade.bind(2, symbols[i % 16]);
            trade.bind(3, i % 2 ? "BUY" : "SELL");
            trade.bind(4, local_iso(closed - std::chrono::minutes(90)));
            trade.bind(5, local_iso(closed));
            trade.bind(6, p);
            trade.bind(7, ACCOUNT);
            trade.exec();
            trade.reset();
            // Grouped by Berlin date, not UTC: a close at 23:30 UTC in January counts for the next
            // day.
            auto& d = days[format_local(closed, "%Y-%m-%d")];
            // d.trades still excludes this trade here, so the first one sets best and worst
            // directly. A day with only losses thus keeps a negative best instead of 0, and the
            // count must be raised after these two lines.
            d.best = d.trades ? std::max(d.best, p) : p;
            d.worst = d.trades ? std::min(d.worst, p) : p;
            d.total += p;
            ++d.trades;
            // A profit of exactly 0 counts as a trade but as neither win nor loss, so wins and
            // losses may add up to less than trades.
            d.wins += p > 0;
            d.losses += p < 0;
        }
        SQLite::Statement day(
            raw,
            "INSERT INTO daily_summary (date, starting_balance, total_profit, total_trades, "
            "winning_trades, losing_trades, best_trade, worst_trade) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        // The map is ordered by its year-month-day keys, so the rows go in by date.
        for (const auto& [date, d] : days) {
            day.bind(1, date);
            day.bind(2, 10000.0);
            day.bind(3, d.total);
            day.bind(4, d.trades);
            day.bind(5, d.wins);
            day.bind(6, d.losses);
            day.bind(7, d.best);
            day.bind(8, d.worst);
            day.exec();
            day.reset();
        }
        tx.commit();
    }

    SystemTime now_;
    std::filesystem::path dir_;
    long long snapshots_ = 0;
    std::unique_ptr<DatabaseManager> db_;
};

// The one journal of the run, built on first use.
inline JournalData& year_journal() {
    // Built once, even if several threads ask first, and shared by all source files that include
    // this header because the function is inline.
    static JournalData d;
    return d;
}

}  // namespace mvx::bench
