/*
 * Runs the trade journal's DatabaseManager against real SQLite files and checks both what it
 * stores and what it reports. JournalFixture supplies a fresh file, a hand-set clock and a pinned
 * time zone; a typical test sets the time, records equity and trades, closes them, then reads back
 * through the manager or a second raw connection. A close writes the trade's row and adds to the
 * day's row, and the daily, weekly and monthly summaries build on those day rows, while statistics
 * come from trades and snapshots. Snapshot times are UTC text but trade times and days are local,
 * so many cases sit near midnight or a cut-off.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "journal_test_support.h"

using namespace mvx;
using namespace mvx::journal;
using nlohmann::ordered_json;
using test::local;

namespace {

class Journal : public ::testing::Test {
protected:
    test::JournalFixture f{"America/New_York"};
    // Must stay below f, which it is built from. Calling f.db() here creates the file and its
    // tables before the test body runs, and raw() relies on that because it opens without the
    // create flag.
    DatabaseManager& db = f.db();
};

std::vector<std::string> column_names(SQLite::Database& raw, const std::string& table) {
    SQLite::Statement q(raw, "SELECT name FROM pragma_table_info(?)");
    q.bind(1, table);
    std::vector<std::string> names;
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    return names;
}

}  // namespace

// ---- Files --------------------------------------------------------------------------------------------

TEST_F(Journal, CreatesTheFiveTablesWithTheirColumns) {
    auto raw = f.raw();
    using V = std::vector<std::string>;
    // Comparing whole vectors pins the order of the columns as well as their names, so adding or
    // moving a column in the schema fails here.
    EXPECT_EQ(column_names(raw, "equity_snapshots"),
              (V{"id", "timestamp", "balance", "equity", "margin", "free_margin", "profit", "account_id"}));
    EXPECT_EQ(column_names(raw, "trades"),
              (V{"id", "ticket", "symbol", "order_type", "volume", "open_price", "close_price", "open_time",
                 "close_time", "profit", "commission", "swap", "status", "account_id"}));
    EXPECT_EQ(column_names(raw, "daily_summary"),
              (V{"id", "date", "starting_balance", "ending_balance", "total_profit", "total_trades",
                 "winning_trades", "losing_trades", "best_trade", "worst_trade", "account_id"}));
    EXPECT_EQ(column_names(raw, "account_info"), (V{"id", "account_id", "account_name", "broker", "leverage",
                                                    "currency", "initial_deposit", "created_at"}));
    EXPECT_EQ(column_names(raw, "blocked_symbols"),
              (V{"id", "symbol", "blocked_at", "reason", "loss_amount", "reset_at", "account_id"}));
}

TEST(JournalFile, AnExistingFileIsUsedAsItIsAndGetsItsIndexes) {
    test::JournalFixture f("UTC");
    {
        // A journal written before: tables only, a snapshot stored by the column default's form.
        auto raw = SQLite::Database(f.path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The fixture builds its manager lazily, so nothing has opened the file yet. These
        // hand-made tables must exist before the first f.db() call for the manager to meet them as
        // an existing journal.
        raw.exec(
            "CREATE TABLE equity_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME DEFAULT "
            "CURRENT_TIMESTAMP, balance REAL NOT NULL, equity REAL NOT NULL, margin REAL DEFAULT 0, "
            "free_margin REAL "
            "DEFAULT 0, profit REAL DEFAULT 0, account_id TEXT)");
        raw.exec(
            "CREATE TABLE trades (id INTEGER PRIMARY KEY AUTOINCREMENT, ticket INTEGER UNIQUE, symbol TEXT "
            "NOT NULL, "
            "order_type TEXT NOT NULL, volume REAL NOT NULL, open_price REAL NOT NULL, close_price REAL, "
            "open_time "
            "DATETIME, close_time DATETIME, profit REAL DEFAULT 0, commission REAL DEFAULT 0, swap REAL "
            "DEFAULT 0, "
            "status TEXT DEFAULT 'open', account_id TEXT)");
        raw.exec(
            "INSERT INTO equity_snapshots (timestamp, balance, equity) VALUES ('2026-01-05 09:59:00', 500, "
            "510)");
        raw.exec(
            "INSERT INTO trades (ticket, symbol, order_type, volume, open_price, close_price, open_time, "
            "close_time, "
            "profit, status) VALUES (7, 'EURUSD', 'BUY', 0.1, 1.1, 1.2, '2026-01-05T08:00:00', "
            "'2026-01-05T09:00:00.250000', 4.5, 'closed')");
    }
    // The first db() call, made after the block above has closed its connection. The manager has
    // to keep the old rows and add what the file lacks.
    auto& db = f.db();
    auto latest = db.get_latest_equity();
    ASSERT_TRUE(latest);
    EXPECT_EQ((*latest)["equity"], 510.0);
    EXPECT_EQ(db.get_statistics()["total_profit"], 4.5);
    // The UNIQUE ticket column has an index that SQLite makes and names sqlite_autoindex_...,
    // which this pattern leaves out, so just the manager's own indexes are counted.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 3);
    // The old file was given no such table, so it must have been added on opening.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'blocked_symbols'"), 1);
}

// Emptiness has two forms in the statistics: counts, ratios and equity changes are 0, while sums,
// averages and extremes are null. A caller must test the latter for null before reading a number.
TEST_F(Journal, AnEmptyJournalGivesEmptyAnswers) {
    EXPECT_TRUE(db.get_equity_history().empty());
    EXPECT_FALSE(db.get_latest_equity());
    EXPECT_TRUE(db.get_daily_summary().empty());
    EXPECT_TRUE(db.get_weekly_summary().empty());
    EXPECT_TRUE(db.get_monthly_summary().empty());
    EXPECT_TRUE(db.get_equity_chart_data().labels.empty());
    EXPECT_TRUE(db.get_daily_pnl_chart_data().values.empty());
    auto stats = db.get_statistics();
    EXPECT_EQ(stats["total_trades"], 0);
    EXPECT_EQ(stats["winning_trades"], 0);
    EXPECT_EQ(stats["win_rate"], 0.0);
    EXPECT_EQ(stats["profit_factor"], 0.0);
    EXPECT_EQ(stats["equity_change"], 0.0);
    EXPECT_EQ(stats["equity_change_percent"], 0.0);
    for (const char* key :
         {"total_profit", "avg_profit", "best_trade", "worst_trade", "gross_profit", "gross_loss"})
        EXPECT_TRUE(stats[key].is_null()) << key;
}

TEST_F(Journal, DatabaseErrorsReachTheCaller) {
    // The table is dropped through the second connection while the manager is open. Even the daily
    // summary then fails, because the day rows hold no symbol names and these have to come from
    // trades.
    f.raw().exec("DROP TABLE trades");
    EXPECT_THROW(db.record_trade(1, "EURUSD", "BUY", 0.1, 1.1), DatabaseError);
    EXPECT_THROW(db.close_trade(1, 1.2, 5.0), DatabaseError);
    EXPECT_THROW(db.get_statistics(), DatabaseError);
    EXPECT_THROW(db.get_daily_summary(), DatabaseError);
}

TEST_F(Journal, AFailedCloseChangesNothing) {
    db.record_trade(1, "EURUSD", "BUY", 0.1, 1.1);
    // The trades table stays intact, so only the day's half of the close can fail. That makes the
    // trade's status below a test of the rollback.
    f.raw().exec("DROP TABLE daily_summary");
    EXPECT_THROW(db.close_trade(1, 1.2, 5.0), DatabaseError);
    // The trade is closed together with the day's results or not at all.
    EXPECT_EQ(f.raw().execAndGet("SELECT status FROM trades").getString(), "open");
}

// The error comes out of the constructor, not out of the first query.
TEST(JournalFile, AnUnopenableFileThrows) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "trading_stats.db");  // a folder where the file should be
    EXPECT_THROW(DatabaseManager(dir / "trading_stats.db"), DatabaseError);
}

// ---- Equity --------------------------------------------------------------------------------------------

TEST_F(Journal, SnapshotsAreStoredInUtcAndTheLatestIsTheNewest) {
    f.at(local(2026, 1, 5, 21, 0, 0));  // 02:00 UTC the next day
    db.record_equity(1000, 1010, 50, 960, 10, "111");
    f.at(local(2026, 1, 5, 21, 5, 0));
    db.record_equity(2000, 2020, 0, 0, 0, "222");
    auto raw = f.raw();
    EXPECT_EQ(raw.execAndGet("SELECT timestamp FROM equity_snapshots ORDER BY id LIMIT 1").getString(),
              "2026-01-06 02:00:00");

    // Without an account the newest row of any account wins, here the one of 222; with an account,
    // only its own rows compete. An account without rows gives an empty optional, not an error.
    auto latest = db.get_latest_equity();
    ASSERT_TRUE(latest);
    EXPECT_EQ((*latest)["balance"], 2000.0);
    auto of_111 = db.get_latest_equity("111");
    ASSERT_TRUE(of_111);
    EXPECT_EQ((*of_111)["free_margin"], 960.0);
    EXPECT_EQ((*of_111)["account_id"], "111");
    EXPECT_EQ(of_111->size(), 8u);  // the whole row
    EXPECT_FALSE(db.get_latest_equity("333"));
}

// The history's cut-off is local time; snapshots are UTC text. One hour inside or outside the 30-day
// window must be judged by the instant, whatever the zone's offset.
class EquityCutoff : public ::testing::TestWithParam<const char*> {};

// The zones on either side of UTC catch opposite mistakes. In Manila the inner snapshot, 13:00
// local, is stored as 05:00 and would be lost if compared with a local cut-off of 12:00. In New
// York the outer one, 11:00 local, is stored as 16:00 and would wrongly be kept.
TEST_P(EquityCutoff, OneHourInsideIsKeptAndOneHourOutsideIsNot) {
    test::JournalFixture f(GetParam());
    auto& db = f.db();
    const SystemTime now = local(2026, 3, 1, 12, 0, 0);
    const SystemTime cutoff = local(2026, 1, 30, 12, 0, 0);
    f.at(cutoff - std::chrono::hours(1));
    db.record_equity(1000, 1000);
    f.at(cutoff + std::chrono::hours(1));
    db.record_equity(1000, 1100);
    f.at(now - std::chrono::minutes(1));
    db.record_equity(1000, 1210);
    f.at(now);

    auto history = db.get_equity_history(30);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["equity"], 1100.0);
    EXPECT_EQ(history[1]["equity"], 1210.0);
    EXPECT_EQ(db.get_equity_chart_data(30).values, (std::vector<double>{1100, 1210}));
    auto stats = db.get_statistics(30);
    // Measured in equity from the first kept snapshot to the last: 1210 - 1100 = 110, which is 10%
    // of 1100. The balance stays at 1000, so using it would give 0.
    EXPECT_DOUBLE_EQ(stats["equity_change"].get<double>(), 110.0);
    EXPECT_DOUBLE_EQ(stats["equity_change_percent"].get<double>(), 10.0);
}

INSTANTIATE_TEST_SUITE_P(Zones, EquityCutoff, ::testing::Values("Asia/Manila", "America/New_York", "UTC"));

TEST_F(Journal, EquityChartLabelsAreLocalDatesOldestFirst) {
    // Stored as 02:00 on Jan 6, this snapshot gets the label 01/05 only if its time is converted
    // back to local before the date is taken.
    f.at(local(2026, 1, 5, 21, 0, 0));  // already Jan 6 in UTC
    db.record_equity(1000, 1000);
    f.at(local(2026, 1, 6, 9, 0, 0));
    db.record_equity(1000, 1050);
    auto chart = db.get_equity_chart_data();
    EXPECT_EQ(chart.labels, (std::vector<std::string>{"01/05", "01/06"}));
    EXPECT_EQ(chart.values, (std::vector<double>{1000, 1050}));
}

TEST_F(Journal, EquityChangeNeedsTwoSnapshotsOfTheAccount) {
    f.at(local(2026, 1, 5, 9, 0, 0));
    db.record_equity(0, 0, 0, 0, 0, "111");
    f.at(local(2026, 1, 5, 10, 0, 0));
    db.record_equity(500, 500, 0, 0, 0, "111");
    db.record_equity(9000, 9000, 0, 0, 0, "222");
    // Account 222 has a single snapshot, so there is nothing to compare it with and the change is
    // 0, although 111 has rows in the same window.
    auto one = db.get_statistics(30, "222");
    EXPECT_EQ(one["equity_change"], 0.0);
    auto two = db.get_statistics(30, "111");
    EXPECT_EQ(two["equity_change"], 500.0);
    EXPECT_EQ(two["equity_change_percent"], 0.0);  // no percentage from a zero start
}

// ---- Trades and daily results -------------------------------------------------------------------------

TEST_F(Journal, TheFirstCloseOfADayStartsItFromTheLatestSnapshotBalance) {
    f.at(local(2026, 1, 5, 8, 0, 0));
    db.record_equity(900, 900);
    f.at(local(2026, 1, 5, 9, 0, 0));
    db.record_equity(1200, 1190, 0, 0, 0, "111");
    db.record_trade(1, "EURUSD", "BUY", 0.1, 1.1, std::nullopt, "111");
    db.record_trade(2, "GBPUSD", "SELL", 0.2, 1.3, std::nullopt, "111");
    f.at(local(2026, 1, 5, 10, 0, 0));
    db.close_trade(1, 1.09, -2.0);
    db.close_trade(2, 1.29, 3.0, -0.5, -0.1);

    auto days = db.get_daily_summary();
    ASSERT_EQ(days.size(), 1u);
    auto& day = days[0];
    EXPECT_EQ(day["date"], "2026-01-05");
    // Taken from the newest snapshot's balance, not its equity of 1190 and not the older 900. The
    // second close adds to the row without setting the start again.
    EXPECT_EQ(day["starting_balance"], 1200.0);
    // Closing trades never fills this column, so readers must expect null.
    EXPECT_TRUE(day["ending_balance"].is_null());
    // The day adds up the profit argument alone: -2 + 3 = 1. The commission of -0.5 and swap of
    // -0.1 are kept on the trade's row but are not taken off here.
    EXPECT_EQ(day["total_profit"], 1.0);
    EXPECT_EQ(day["total_trades"], 2);
    EXPECT_EQ(day["winning_trades"], 1);
    EXPECT_EQ(day["losing_trades"], 1);
    EXPECT_EQ(day["best_trade"], 3.0);
    EXPECT_EQ(day["worst_trade"], -2.0);
    EXPECT_EQ(day["symbols"], "EURUSD, GBPUSD");

    auto raw = f.raw();
    SQLite::Statement q(raw,
                        "SELECT close_price, close_time, profit, commission, swap, status FROM trades "
                        "WHERE ticket = 2");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getDouble(), 1.29);
    // Local time with a T between date and time, and no fraction when the microseconds are zero.
    // Snapshots differ on both counts: UTC, with a space.
    EXPECT_EQ(q.getColumn(1).getString(), "2026-01-05T10:00:00");
    EXPECT_EQ(q.getColumn(3).getDouble(), -0.5);
    EXPECT_EQ(q.getColumn(4).getDouble(), -0.1);
    EXPECT_EQ(q.getColumn(5).getString(), "closed");
}

TEST_F(Journal, ADayWithoutSnapshotsStartsAtZero) {
    db.update_daily_summary(5.0);
    // With no snapshot to start from, the balance is 0.0 and not null.
    EXPECT_EQ(db.get_daily_summary()[0]["starting_balance"], 0.0);
}

TEST_F(Journal, AZeroCloseIsATradeButNeitherWinNorLoss) {
    db.record_trade(1, "EURUSD", "BUY", 0.1, 1.1);
    db.close_trade(1, 1.1, 0.0);
    db.close_trade(2, 1.1, 0.0);  // first write of the day and a later one both count it so
    auto day = db.get_daily_summary()[0];
    EXPECT_EQ(day["total_trades"], 2);
    EXPECT_EQ(day["winning_trades"], 0);
    EXPECT_EQ(day["losing_trades"], 0);
    auto stats = db.get_statistics();
    // Ticket 2 was never recorded, so its close found no row in trades. The day counted two
    // closes, but statistics read the trades table and see one.
    EXPECT_EQ(stats["total_trades"], 1);
    EXPECT_EQ(stats["winning_trades"], 0);
    EXPECT_EQ(stats["losing_trades"], 0);
}

// SQLite stores a NaN as NULL, and NULL + anything is NULL: one profit that is not a number would
// wipe the day's total, best and worst trade. It is refused; the trade stays open.
TEST_F(Journal, AProfitThatIsNotANumberIsRefusedAndTheDayKeepsItsTotal) {
    db.record_trade(1, "EURUSD", "BUY", 0.1, 1.1);
    db.record_trade(2, "EURUSD", "BUY", 0.1, 1.1);
    db.close_trade(1, 1.2, 5.0);
    // Infinities are refused along with NaN: once added, an infinite profit would leave the day's
    // total infinite whatever finite results followed. The direct call to update_daily_summary
    // must refuse them too, since it can be reached without a close.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_THROW(db.close_trade(2, 1.2, bad), DatabaseError) << bad;
        EXPECT_THROW(db.update_daily_summary(bad), DatabaseError) << bad;
    }
    EXPECT_EQ(f.raw().execAndGet("SELECT status FROM trades WHERE ticket = 2").getString(), "open");
    // The refused attempts left nothing behind, so the same ticket closes normally: 5 + 2 = 7 over
    // two trades, not eight.
    db.close_trade(2, 1.2, 2.0);
    auto day = db.get_daily_summary()[0];
    EXPECT_EQ(day["total_profit"], 7.0);
    EXPECT_EQ(day["total_trades"], 2);
    EXPECT_EQ(day["best_trade"], 5.0);
    EXPECT_EQ(day["worst_trade"], 2.0);
}

TEST_F(Journal, ACloseOfAnUnknownTicketStillCountsForTheDay) {
    // No trade row is updated or created, yet the loss still enters the day's total. Day totals
    // and trade rows can therefore differ.
    db.close_trade(404, 1.0, -7.5);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM trades"), 0);
    EXPECT_EQ(db.get_daily_summary()[0]["total_profit"], -7.5);
}

TEST_F(Journal, DaysFollowTheLocalCalendar) {
    // 23:59 and 00:01 in New York are both on Jan 6 in UTC; they are two local days.
    f.at(local(2026, 1, 5, 23, 59, 0));
    db.close_trade(1, 1.0, 2.0);
    // Recorded after the first close, when the row for Jan 5 already exists, so it can only serve
    // as the starting balance of Jan 6.
    db.record_equity(1500, 1500);
    f.at(local(2026, 1, 6, 0, 1, 0));
    db.close_trade(2, 1.0, 4.0);
    auto days = db.get_daily_summary();
    ASSERT_EQ(days.size(), 2u);
    // The summary lists the newest day first, while the chart below runs oldest first so that it
    // can be drawn from left to right.
    EXPECT_EQ(days[0]["date"], "2026-01-06");
    EXPECT_EQ(days[0]["starting_balance"], 1500.0);
    EXPECT_EQ(days[1]["date"], "2026-01-05");
    auto chart = db.get_daily_pnl_chart_data();
    EXPECT_EQ(chart.labels, (std::vector<std::string>{"01-05", "01-06"}));
    EXPECT_EQ(chart.values, (std::vector<double>{2.0, 4.0}));
}

TEST_F(Journal, RecordingAClosedTicketAgainReopensItAsANewRow) {
    f.at(local(2026, 1, 5, 9, 0, 0) + std::chrono::microseconds(250));
    auto first = db.record_trade(77, "EURUSD", "BUY", 0.1, 1.1, std::nullopt, "111");
    db.close_trade(77, 1.2, 10.0);
    f.at(local(2026, 1, 5, 11, 0, 0));
    auto second = db.record_trade(77, "EURUSD", "SELL", 0.3, 1.25);
    // The ticket is unique, so the old row is replaced, not edited: the id is new but the count
    // stays at one. Nothing carries over; closing data is null again, profit is back to 0, and the
    // account is null because the second call gave none.
    EXPECT_NE(first, second);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM trades"), 1);
    auto raw = f.raw();
    SQLite::Statement q(
        raw,
        "SELECT id, order_type, open_time, close_time, close_price, profit, status, account_id "
        "FROM trades WHERE ticket = 77");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), second);
    EXPECT_EQ(q.getColumn(1).getString(), "SELL");
    EXPECT_EQ(q.getColumn(2).getString(), "2026-01-05T11:00:00");
    EXPECT_TRUE(q.getColumn(3).isNull());
    EXPECT_TRUE(q.getColumn(4).isNull());
    EXPECT_EQ(q.getColumn(5).getDouble(), 0.0);
    EXPECT_EQ(q.getColumn(6).getString(), "open");
    EXPECT_TRUE(q.getColumn(7).isNull());
}

TEST_F(Journal, OpeningTimesKeepTheirMicroseconds) {
    db.record_trade(1, "EURUSD", "BUY", 0.1, 1.1,
                    local(2026, 1, 5, 9, 0, 0) + std::chrono::microseconds(250));
    // The fraction is padded to six digits, so 250 microseconds reads .000250.
    EXPECT_EQ(f.raw().execAndGet("SELECT open_time FROM trades").getString(), "2026-01-05T09:00:00.000250");
}

// ---- Statistics ---------------------------------------------------------------------------------------

TEST_F(Journal, StatisticsCoverTheClosedTradesFromTheCutoffDay) {
    // The trade is recorded before the clock moves to t, so its opening time is that of the
    // previous call. Trade 2 opens on Jan 5, before the cut-off day, and still counts: the closing
    // time decides.
    auto close_at = [&](SystemTime t, long long ticket, double profit, const AccountId& account = "111") {
        db.record_trade(ticket, "EURUSD", "BUY", 0.1, 1.1, std::nullopt, account);
        f.at(t);
        db.close_trade(ticket, 1.1, profit);
    };
    close_at(local(2026, 1, 5, 23, 59, 0), 1, 100.0);  // the day before the cut-off day
    close_at(local(2026, 1, 6, 0, 5, 0), 2, 10.0);     // early on the cut-off day: counts
    close_at(local(2026, 1, 20, 9, 0, 0), 3, -4.0);
    close_at(local(2026, 1, 25, 9, 0, 0), 4, 6.0);
    close_at(local(2026, 1, 30, 9, 0, 0), 5, 0.0);
    close_at(local(2026, 1, 30, 10, 0, 0), 6, -1.0, "222");
    db.record_trade(7, "EURUSD", "BUY", 0.1, 1.1, std::nullopt, "111");  // still open
    // Thirty days back is Jan 6 at 12:00, yet trade 2, closed at 00:05 that day, is included.
    // Trades are cut off by whole day, unlike equity snapshots, which are cut off by the instant.
    f.at(local(2026, 2, 5, 12, 0, 0));

    auto stats = db.get_statistics(30, "111");
    // Trades 2 to 5 remain: 10 - 4 + 6 + 0 = 12. The zero trade is neither win nor loss but stays
    // in the divisor, so the average is 12 / 4 = 3 and the win rate 2 / 4 = 50%. The profit factor
    // is 16 / 4.
    EXPECT_EQ(stats["total_trades"], 4);
    EXPECT_EQ(stats["winning_trades"], 2);
    EXPECT_EQ(stats["losing_trades"], 1);
    EXPECT_EQ(stats["total_profit"], 12.0);
    EXPECT_EQ(stats["avg_profit"], 3.0);
    EXPECT_EQ(stats["best_trade"], 10.0);
    EXPECT_EQ(stats["worst_trade"], -4.0);
    EXPECT_EQ(stats["gross_profit"], 16.0);
    EXPECT_EQ(stats["gross_loss"], -4.0);
    EXPECT_EQ(stats["win_rate"], 50.0);
    EXPECT_EQ(stats["profit_factor"], 4.0);

    auto all = db.get_statistics(30);
    EXPECT_EQ(all["total_trades"], 5);
    // Without an account the loss of 1 from 222 joins in, so the gross loss grows from 4 to 5.
    EXPECT_EQ(all["profit_factor"], 16.0 / 5.0);
}

TEST_F(Journal, AllWinnersGiveAProfitFactorOfZero) {
    for (int i = 1; i <= 3; ++i) {
        db.record_trade(i, "XAUUSD", "BUY", 0.1, 2000);
        db.close_trade(i, 2010, 5.0 * i);
    }
    auto stats = db.get_statistics();
    EXPECT_EQ(stats["win_rate"], 100.0);
    // With no losses there is nothing to divide by, and 0.0 is returned. A profit factor of 0
    // therefore does not by itself mean a bad result.
    EXPECT_EQ(stats["profit_factor"], 0.0);
}

// ---- Weekly and monthly results -----------------------------------------------------------------------

class JournalPeriods : public Journal {
protected:
    // The clock is set first, so the trade opens and closes at t and its profit lands in the day
    // row of that local date.
    void close_on(SystemTime t, long long ticket, const std::string& symbol, double profit) {
        f.at(t);
        db.record_trade(ticket, symbol, "BUY", 0.1, 1.0);
        db.close_trade(ticket, 1.0, profit);
    }
};

// Weeks start on Monday, and days before the year's first Monday form week 00. Dec 31 and Jan 1
// lie in one calendar week but get two labels, 2025-W52 and 2026-W00. The first Monday of 2026 is
// Jan 5, so Feb 16, six weeks later, opens week 07.
TEST_F(JournalPeriods, WeeksAreLabelledByYearAndMondayWeekNumber) {
    close_on(local(2025, 12, 31, 12, 0, 0), 1, "USDJPY", 1.0);  // Wednesday of week 52
    close_on(local(2026, 1, 1, 12, 0, 0), 2, "USDJPY", 2.0);    // Thursday: week 00 of the new year
    close_on(local(2026, 2, 16, 12, 0, 0), 3, "EURUSD", 5.0);   // Monday of week 07
    close_on(local(2026, 2, 18, 12, 0, 0), 4, "XAUUSD", -3.0);
    close_on(local(2026, 2, 22, 23, 0, 0), 5, "XAUUSD", 1.0);  // Sunday, still week 07
    close_on(local(2026, 2, 23, 9, 0, 0), 6, "GBPUSD", 4.0);   // Monday of week 08
    f.at(local(2026, 2, 24, 12, 0, 0));
    // Falls in week 08 on purpose: if open trades were included, USDCAD would show up beside
    // GBPUSD below.
    db.record_trade(7, "USDCAD", "BUY", 0.1, 1.0);  // open trades name no week

    auto weeks = db.get_weekly_summary(12);
    ASSERT_EQ(weeks.size(), 4u);
    std::vector<std::string> labels;
    for (auto& w : weeks) labels.push_back(w["week"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"2026-W08", "2026-W07", "2026-W00", "2025-W52"}));
    EXPECT_EQ(weeks[1]["symbols"], "EURUSD, XAUUSD");
    EXPECT_EQ(weeks[1]["total_trades"], 3);
    // Monday's 5, Wednesday's -3 and Sunday's 1 give 3, so the week runs through Sunday evening.
    EXPECT_EQ(weeks[1]["total_profit"], 3.0);
    EXPECT_EQ(weeks[1]["winning_trades"], 2);
    EXPECT_EQ(weeks[1]["losing_trades"], 1);
    EXPECT_EQ(weeks[0]["symbols"], "GBPUSD");
    EXPECT_EQ(weeks[2]["symbols"], "USDJPY");
    EXPECT_EQ(weeks[3]["symbols"], "USDJPY");
}

TEST_F(JournalPeriods, AWeekCutByTheCutoffStillNamesAllItsSymbols) {
    close_on(local(2026, 2, 16, 12, 0, 0), 1, "EURUSD", 5.0);  // Monday, before the cut-off
    close_on(local(2026, 2, 19, 12, 0, 0), 2, "XAUUSD", 1.0);  // Thursday, after it
    f.at(local(2026, 2, 25, 12, 0, 0));                        // one week back: Wednesday Feb 18
    auto weeks = db.get_weekly_summary(1);
    ASSERT_EQ(weeks.size(), 1u);
    EXPECT_EQ(weeks[0]["week"], "2026-W07");
    EXPECT_EQ(weeks[0]["total_trades"], 1);  // only the rows from the cut-off on
    // Names are gathered for the whole week and totals only from the cut-off on, so a symbol can
    // be listed here although none of its trades are in the count.
    EXPECT_EQ(weeks[0]["symbols"], "EURUSD, XAUUSD");
}

TEST_F(JournalPeriods, MonthsGroupTheirDays) {
    f.at(local(2026, 1, 2, 8, 0, 0));
    db.record_equity(1000, 1000);
    close_on(local(2026, 1, 2, 9, 0, 0), 1, "EURUSD", 5.0);
    f.at(local(2026, 1, 20, 8, 0, 0));
    db.record_equity(800, 800);
    close_on(local(2026, 1, 20, 9, 0, 0), 2, "EURUSD", -2.0);
    // Half past midnight on the first must open February by the local date.
    close_on(local(2026, 2, 1, 0, 30, 0), 3, "BTCUSD", 7.0);
    f.at(local(2026, 2, 10, 12, 0, 0));

    auto months = db.get_monthly_summary(12);
    ASSERT_EQ(months.size(), 2u);
    EXPECT_EQ(months[0]["month"], "2026-02");
    EXPECT_EQ(months[0]["symbols"], "BTCUSD");
    EXPECT_EQ(months[1]["month"], "2026-01");
    EXPECT_EQ(months[1]["total_profit"], 3.0);
    // January's day rows start at 1000 and 800. The month reports the smaller one, not the one its
    // first day began with.
    EXPECT_EQ(months[1]["starting_balance"], 800.0);  // the smallest of its days
    EXPECT_TRUE(months[1]["ending_balance"].is_null());
    EXPECT_EQ(months[1]["symbols"], "EURUSD");
    // 30 days back from Feb 10 is Jan 11: January keeps only its later day, but all its symbols.
    auto last30 = db.get_monthly_summary(1);
    ASSERT_EQ(last30.size(), 2u);
    // Only the row of Jan 20 is left; the profit of 5 from Jan 2 lies before the cut-off.
    EXPECT_EQ(last30[1]["total_profit"], -2.0);
    EXPECT_EQ(last30[1]["symbols"], "EURUSD");
}

// ---- Threads ------------------------------------------------------------------------------------------

TEST_F(Journal, ManyThreadsShareTheOneConnection) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // An exception leaving a thread's function would end the whole test program, so it is
            // counted here and checked after the join.
            try {
                for (int i = 0; i < ROUNDS; ++i) {
                    // Tickets from different threads never meet as long as ROUNDS stays at or
                    // below 1000; a shared ticket would replace a row and lower the counts below.
                    long long ticket = t * 1000 + i;
                    db.record_trade(ticket, "EURUSD", "BUY", 0.1, 1.1, std::nullopt, "111");
                    db.record_equity(1000 + i, 1000 + i);
                    // Odd rounds win and even ones lose, so each thread contributes 20 wins out of
                    // 40.
                    db.close_trade(ticket, 1.2, i % 2 ? 1.0 : -1.0);
                    if (i % 10 == 0) db.block_symbol("XAUUSD", "loss", 1.0);
                    db.is_symbol_blocked("XAUUSD");
                    db.get_statistics();
                    db.get_daily_summary();
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The manual clock is never moved, so all closes fall on one day and a single row must hold
    // all 160. An update lost between threads would leave the total short.
    auto day = db.get_daily_summary()[0];
    EXPECT_EQ(day["total_trades"], THREADS * ROUNDS);
    EXPECT_EQ(day["winning_trades"], THREADS * ROUNDS / 2);
    EXPECT_EQ(db.get_statistics()["total_trades"], THREADS * ROUNDS);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM equity_snapshots"), THREADS * ROUNDS);
}

TEST_F(Journal, EquityCurveKeepsEachRunsExtremesInOrder) {
    const double values[] = {5, 9, 1, 4, 6, 3, 3, 8, 0, 2};
    for (int i = 0; i < 10; ++i) {
        // The first five on Jan 5, the rest on Jan 6 (local dates).
        f.at(local(2026, 1, i < 5 ? 5 : 6, 9, i, 0));
        db.record_equity(1000, values[i]);
    }
    f.at(local(2026, 1, 7, 9, 0, 0));

    // Two runs of five: first, highest, lowest, last of the first (its high came first), then
    // first, highest, lowest, last of the second, each under its first snapshot's date.
    ChartData reduced = db.get_equity_curve(30, std::nullopt, 8);
    EXPECT_EQ(reduced.values, (std::vector<double>{5, 9, 1, 6, 3, 8, 0, 2}));
    EXPECT_EQ(reduced.labels, (std::vector<std::string>{"01/05", "01/05", "01/05", "01/05", "01/06", "01/06",
                                                        "01/06", "01/06"}));

    // Room for every snapshot: the curve is the chart data itself.
    ChartData whole = db.get_equity_curve(30, std::nullopt, 10);
    EXPECT_EQ(whole.values, db.get_equity_chart_data(30).values);
    EXPECT_EQ(whole.labels, db.get_equity_chart_data(30).labels);
    EXPECT_EQ(whole.values.size(), 10u);
}
