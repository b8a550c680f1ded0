/*
 * Checks that a statistics page turns a trading journal into the right tiles, charts and table,
 * and that it clears and restores them when the journal fails. A shared fixture fills a journal
 * with known trades and snapshots under a clock it sets by hand, and the tests compare what the
 * widgets show with sums that can be done on paper. The page reaches the journal through a
 * callback, so a test can make that callback throw and later work again without rebuilding the
 * page. Live account updates are fed in as JSON, and dialogs are answered by handlers queued
 * before the click that opens them.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <fstream>

#include "app/dialog_factory.h"
#include "app/screens/statistics_charts.h"
#include "app/screens/statistics_page.h"
#include "app/setting_keys.h"
#include "app/styles.h"
#include "common/money.h"
#include "common/settings.h"
#include "journal/journal_test_support.h"
#include "support/memory_settings.h"
#include "support/scripted_dialogs.h"

using namespace mvx;
using namespace mvx::app;
using nlohmann::ordered_json;
using test::local;

namespace {

// The fixture stores its trades and snapshots under this account. Tests that need an account
// without rows of its own switch to "222" or "333".
const char* const ACCOUNT = "111";

// A journal in New York time with closed trades on both sides of a week, a month and the start of
// daylight saving time (Sunday 2026-03-08, 02:00), read on Monday 2026-03-09 at noon:
//   Fri 02-27  EURUSD +30, GBPUSD -10, USDJPY +5, EURUSD +1      4 trades, 3 won,  +26
//   Mon 03-02  EURUSD +20, EURUSD -1, GBPUSD -2, GBPUSD -3       4 trades, 1 won,  +14
//   Wed 03-04  a summary row with null numbers and no trades
//   Sat 03-07  23:30 XAUUSD -5 (already 03-08 in UTC)             1 trade,  0 won,   -5
//   Sun 03-08  03:30 XAUUSD +15, 04:00 EURUSD 0 (after the change) 2 trades, 1 won,  +15
// and two equity snapshots of the account, the newer one with a floating loss.
class StatisticsJournal : public ::testing::Test {
protected:
    // The write calls take no time argument, so the clock has to be moved before each one;
    // swapping a clock line with the write after it would file the row under the wrong moment.
    StatisticsJournal() {
        // The first number is the month, despite its name: it is passed as the month to local(),
        // so {2, 27, 15, 0, ...} means 27 February, 15:00.
        struct Close {
            int day_month, day, hour, minute;
            const char* symbol;
            double profit;
        };
        const Close closes[] = {
            {2, 27, 15, 0, "EURUSD", 30}, {2, 27, 16, 0, "GBPUSD", -10}, {2, 27, 17, 0, "USDJPY", 5},
            {2, 27, 18, 0, "EURUSD", 1},  {3, 2, 10, 0, "EURUSD", 20},   {3, 2, 11, 0, "EURUSD", -1},
            {3, 2, 12, 0, "GBPUSD", -2},  {3, 2, 13, 0, "GBPUSD", -3},   {3, 7, 23, 30, "XAUUSD", -5},
            {3, 8, 3, 30, "XAUUSD", 15},  {3, 8, 4, 0, "EURUSD", 0},
        };
        // Incremented before use, so the eleven trades get tickets 1001 to 1011.
        long long ticket = 1000;
        for (const auto& c : closes) {
            const SystemTime at = local(2026, c.day_month, c.day, c.hour, c.minute, 0);
            // Each trade opens 20 minutes before it closes. That keeps both ends on the same New
            // York day, even for the close at 03:30 on the day of the clock change, which opens at
            // 03:10, after the skipped hour.
            f.at(at - std::chrono::minutes(20));
            db().record_trade(++ticket, c.symbol, "BUY", 0.1, 1.0, std::nullopt, ACCOUNT);
            f.at(at);
            db().close_trade(ticket, 1.1, c.profit);
        }
        // Written by plain SQL to get a day whose numbers are NULL. The page has to show it as a
        // row with "-" for symbols, 0 trades, 0.0% and $+0.00, and as a bar of height 0.
        f.raw().exec(
            "INSERT INTO daily_summary (date, total_profit, total_trades, winning_trades) "
            "VALUES ('2026-03-04', NULL, NULL, NULL)");
        f.at(local(2026, 3, 9, 11, 0, 0));
        // The arguments are balance, equity, margin, free margin, floating profit and account. In
        // the newer snapshot below they fit together: 10020 - 32.5 = 9987.5 equity, and 9987.5 -
        // 250 = 9737.5 free margin.
        db().record_equity(10000, 10100, 200, 9800, 100, ACCOUNT);
        f.at(local(2026, 3, 9, 11, 30, 0));
        db().record_equity(10020, 9987.5, 250, 9737.5, -32.5, ACCOUNT);
        // The clock stays at noon for the tests. Thirty days back from here is 7 February, so the
        // trades of 27 February still count in the performance tiles.
        f.at(local(2026, 3, 9, 12, 0, 0));
        settings.set(settings::DISPLAY_CURRENCY, "USD");
    }

    DatabaseManager& db() { return f.db(); }
    // The callback holds a pointer to the fixture, so a page built from it must be destroyed
    // before the fixture; the tests do this by keeping the page in a local variable.
    JournalSource source() {
        return {[this]() -> DatabaseManager& { return db(); }, f.path()};
    }
    // The journal, or "database is locked" while `locked` is set.
    JournalSource lockable_source(const bool& locked) {
        // The flag is captured by reference and read on each call, so a test can lock or unlock
        // the journal under a page that already exists. The flag must therefore be declared before
        // the page and outlive it.
        return {[this, &locked]() -> DatabaseManager& {
                    if (locked) throw DatabaseError("database is locked");
                    return db();
                },
                f.path()};
    }
    // The constructor already loads the journal: tests read the tiles straight afterwards, with no
    // refresh in between.
    std::unique_ptr<StatisticsPage> make_page() {
        return std::make_unique<StatisticsPage>(source(), settings);
    }

    static QString value(StatisticsPage& page, const QString& tile) { return page.stat_value(tile)->text(); }
    // Reads the colour from a dynamic property of the label. If the property is not set the result
    // is an empty string, so a comparison with a style colour fails instead of passing by
    // accident.
    static QString color(StatisticsPage& page, const QString& tile) {
        return page.stat_value(tile)->property("valueColor").toString();
    }
    // Copies the texts so that a whole table can be compared in one expectation. Each cell must
    // hold an item, because item() returns null for a cell that was not filled.
    static std::vector<std::vector<QString>> cells(QTableWidget* table) {
        std::vector<std::vector<QString>> out;
        for (int r = 0; r < table->rowCount(); ++r) {
            std::vector<QString> row;
            for (int c = 0; c < table->columnCount(); ++c) row.push_back(table->item(r, c)->text());
            out.push_back(row);
        }
        return out;
    }
    // name() gives the "#rrggbb" form in lower case, so the style constants must be written the
    // same way to match.
    static QString fg(QTableWidget* table, int row, int column) {
        return table->item(row, column)->foreground().color().name();
    }

    // The time zone decides which day a trade belongs to: Saturday 23:30 in New York is Sunday
    // 04:30 in UTC, yet the trade must count for Saturday.
    test::JournalFixture f{"America/New_York"};
    MemorySettings settings;
};

TEST_F(StatisticsJournal, TilesShowTheLatestSnapshotAndThirtyDaysOfTrades) {
    auto page = make_page();
    EXPECT_EQ(value(*page, "Balance"), "$10,020.00");
    EXPECT_EQ(value(*page, "Equity"), "$9,987.50");
    EXPECT_EQ(value(*page, "Floating P/L"), "$-32.50");
    EXPECT_EQ(color(*page, "Floating P/L"), COLORS.red_500);
    EXPECT_EQ(value(*page, "Free Margin"), "$9,737.50");

    // 11 trades, 5 won (30, 5, 1, 20, 15), 5 lost, one at 0; gross +71 / -21.
    EXPECT_EQ(value(*page, "Total Trades"), "11");
    EXPECT_EQ(page->stat_value("Total Trades")->accessibleDescription(), "11") << "what a screen reader gets";
    // 5 / 11 = 45.45 %, rounded up. The trade that closed at 0 counts in the total but not as a
    // win.
    EXPECT_EQ(value(*page, "Win Rate"), "45.5%");
    EXPECT_EQ(value(*page, "Total P/L"), "$+50.00");
    EXPECT_EQ(color(*page, "Total P/L"), COLORS.green_500);
    // Gross profit over gross loss: 71 / 21 = 3.381.
    EXPECT_EQ(value(*page, "Profit Factor"), "3.38");
    EXPECT_EQ(value(*page, "Best Trade"), "$+30.00");
    EXPECT_EQ(value(*page, "Worst Trade"), "$-10.00");
    EXPECT_EQ(color(*page, "Worst Trade"), COLORS.red_500);
    EXPECT_FALSE(page->journal_failed());

    // The daily bars: one per summary day, oldest first, not filtered by account.
    EXPECT_EQ(page->bar_chart()->labels(), (QStringList{"02-27", "03-02", "03-04", "03-07", "03-08"}));
    // The summary day with NULL values keeps its place as 0 instead of being skipped, so labels
    // and values stay the same length.
    EXPECT_EQ(page->bar_chart()->values(), (std::vector<double>{26, 14, 0, -5, 15}));
    // The curve plots equity, not balance, oldest first.
    EXPECT_EQ(page->equity_chart()->values(), (std::vector<double>{10100, 9987.5}));

    // Another account has neither trades nor snapshots: its performance is zero, the account
    // tiles keep what they show.
    page->set_account("222");
    EXPECT_EQ(value(*page, "Total Trades"), "0");
    EXPECT_EQ(page->stat_value("Total Trades")->accessibleDescription(), "0");
    EXPECT_EQ(value(*page, "Win Rate"), "0.0%");
    // Without any losses there is nothing to divide by; the factor must come out as 0.00, not as
    // infinity or NaN.
    EXPECT_EQ(value(*page, "Profit Factor"), "0.00");
    EXPECT_EQ(value(*page, "Worst Trade"), "$0.00");
    EXPECT_EQ(value(*page, "Balance"), "$10,020.00");
    // Unlike the daily bars, the curve is filtered by account, so it becomes empty here.
    EXPECT_TRUE(page->equity_chart()->values().empty());
}

struct PeriodCase {
    // The text to pick in the combo box. It is also the suffix of the test's name, so it may hold
    // only letters, digits and underscores.
    const char* period;
    std::vector<std::vector<QString>> rows;
};

// Built on the journal fixture, so each period runs against a freshly filled journal.
class StatisticsTable : public StatisticsJournal, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(StatisticsTable, OneRowPerPeriodNewestFirst) {
    auto page = make_page();
    page->period_combo()->setCurrentText(GetParam().period);
    EXPECT_EQ(page->current_period(), QString(GetParam().period).toLower());
    EXPECT_EQ(cells(page->pnl_table()), GetParam().rows);
}

// Weekly rows add up the days: W09 has 4 + 0 + 1 + 2 = 7 trades, 2 of them won (28.6 %), and 14 +
// 0 - 5 + 15 = +24. The week numbers fit a count in which Monday 5 January is the start of W01;
// ISO 8601 would call the week of 2 March W10. Symbols are listed once each, in alphabetical
// order.
INSTANTIATE_TEST_SUITE_P(
    Periods, StatisticsTable,
    ::testing::Values(PeriodCase{"Daily",
                                 {{"2026-03-08", "EURUSD, XAUUSD", "2", "50.0%", "$+15.00"},
                                  {"2026-03-07", "XAUUSD", "1", "0.0%", "$-5.00"},
                                  {"2026-03-04", "-", "0", "0.0%", "$+0.00"},
                                  {"2026-03-02", "EURUSD, GBPUSD", "4", "25.0%", "$+14.00"},
                                  {"2026-02-27", "EURUSD, GBPUSD, USDJPY", "4", "75.0%", "$+26.00"}}},
                      // Monday to Sunday: the Sunday of the clock change belongs to the week of 03-02.
                      PeriodCase{"Weekly",
                                 {{"2026-W09", "EURUSD, GBPUSD, XAUUSD", "7", "28.6%", "$+24.00"},
                                  {"2026-W08", "EURUSD, GBPUSD, USDJPY", "4", "75.0%", "$+26.00"}}},
                      PeriodCase{"Monthly",
                                 {{"2026-03", "EURUSD, GBPUSD, XAUUSD", "7", "28.6%", "$+24.00"},
                                  {"2026-02", "EURUSD, GBPUSD, USDJPY", "4", "75.0%", "$+26.00"}}}),
    [](const auto& info) { return std::string(info.param.period); });

// Rows are newest first: 0 is 03-08, 1 is 03-07 and 2 is 03-04. Column 1 holds the symbols and
// column 4 the profit.
TEST_F(StatisticsJournal, TableColoursEmptySymbolsAndLosses) {
    auto page = make_page();
    QTableWidget* t = page->pnl_table();
    EXPECT_EQ(fg(t, 2, 1), COLORS.text_muted);  // "-" of the day without trades
    EXPECT_EQ(fg(t, 0, 1), COLORS.text_primary);
    EXPECT_EQ(fg(t, 1, 4), COLORS.red_500);
    EXPECT_EQ(fg(t, 2, 4), COLORS.green_500);  // zero counts as a gain
}

TEST_F(StatisticsJournal, FullHistoryViewListsTotalsAndKeepsThePagesPeriod) {
    auto page = make_page();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    ScopedDialogFactory scoped(dialogs);
    bool ran = false;
    // Queued before the click, because the dialog is opened and answered inside it. The flag shows
    // afterwards that the handler was called; otherwise its expectations could be skipped
    // unnoticed.
    dialogs->push_handler([&](QDialog& d) {
        ran = true;
        // A cast to a reference throws if a different dialog was opened, so the test fails instead
        // of reading the wrong type.
        auto& view = dynamic_cast<PnLHistoryDialog&>(d);
        EXPECT_EQ(view.period_combo()->currentText(), "Daily");
        QTableWidget* t = view.table();
        // This table has a running number in front, so its columns sit one further right than on
        // the page: win rate is column 4 here, profit column 5.
        EXPECT_EQ(cells(t), (std::vector<std::vector<QString>>{
                                {"1", "2026-03-08", "EURUSD, XAUUSD", "2", "50.0%", "$+15.00"},
                                {"2", "2026-03-07", "XAUUSD", "1", "0.0%", "$-5.00"},
                                {"3", "2026-03-04", "-", "0", "0.0%", "$+0.00"},
                                {"4", "2026-03-02", "EURUSD, GBPUSD", "4", "25.0%", "$+14.00"},
                                {"5", "2026-02-27", "EURUSD, GBPUSD, USDJPY", "4", "75.0%", "$+26.00"}}));
        // Win rate: 50 % and more green, above 0 red, 0 muted.
        EXPECT_EQ(fg(t, 0, 4), COLORS.green_500);
        EXPECT_EQ(fg(t, 3, 4), COLORS.red_500);
        EXPECT_EQ(fg(t, 1, 4), COLORS.text_muted);
        EXPECT_EQ(fg(t, 4, 4), COLORS.green_500);
        EXPECT_EQ(t->columnWidth(0), 60);
        EXPECT_EQ(view.total_trades_label()->text(), "Total Trades: 11");
        EXPECT_EQ(view.total_pnl_label()->text(), "Total P/L: $+50.00");

        view.period_combo()->setCurrentText("Weekly");
        EXPECT_EQ(t->rowCount(), 2);
        EXPECT_EQ(t->item(0, 1)->text(), "2026-W09");
        // The total is the sum over the rows, 7 + 4, so grouping by week must not change it.
        EXPECT_EQ(view.total_trades_label()->text(), "Total Trades: 11");
        view.close_button()->click();
        return d.result();
    });
    page->view_all_button()->click();
    ASSERT_TRUE(ran);
    EXPECT_EQ(dialogs->shown(), std::vector<QString>{"P/L History - Full View"});
    // The dialog was switched to weekly, but that choice is its own: the page keeps its period and
    // its five daily rows.
    EXPECT_EQ(page->current_period(), "daily");
    EXPECT_EQ(page->pnl_table()->rowCount(), 5);
}

TEST_F(StatisticsJournal, FullHistoryViewOfAnEmptyJournalStartsAtZero) {
    test::JournalFixture empty("UTC");
    empty.db();
    // The period is handed over in lower case, and the combo box must show the matching
    // capitalised entry.
    PnLHistoryDialog view(
        {[&]() -> DatabaseManager& { return empty.db(); }, empty.path()},
        [](double v, bool s) { return QString::fromStdString(format_money(v, "USD", s)); }, "monthly");
    EXPECT_EQ(view.period_combo()->currentText(), "Monthly");
    EXPECT_EQ(view.table()->rowCount(), 0);
    EXPECT_EQ(view.total_trades_label()->text(), "Total Trades: 0");
    EXPECT_EQ(view.total_pnl_label()->text(), "Total P/L: $+0.00");
}

// ---- Live updates -----------------------------------------------------------------------------------

TEST_F(StatisticsJournal, LiveUpdatesRecordSnapshotsAndReloadTheCurveEveryTenth) {
    auto page = make_page();
    const long long before = f.count("SELECT COUNT(*) FROM equity_snapshots");
    // No account info means no snapshot, and the call does not count towards the tenth update
    // either, as the counter checks below show.
    page->update_from_mt5(std::nullopt);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM equity_snapshots"), before);

    // The login is a number here and becomes the text id "333"; "margin_free" ends up in the
    // column free_margin.
    ordered_json info = {{"login", 333},   {"balance", 5000.0},      {"equity", 4990.25},
                         {"margin", 10.0}, {"margin_free", 4980.25}, {"profit", -9.75}};
    page->update_from_mt5(info);
    EXPECT_EQ(page->current_account_id(), AccountId("333"));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM equity_snapshots WHERE account_id = '333' AND equity = 4990.25 "
                      "AND margin = 10 AND free_margin = 4980.25 AND profit = -9.75"),
              1);
    EXPECT_EQ(value(*page, "Balance"), "$5,000.00");
    EXPECT_EQ(value(*page, "Floating P/L"), "$-9.75");
    EXPECT_EQ(color(*page, "Floating P/L"), COLORS.red_500);
    // No reload yet: the curve still shows all accounts, the performance tiles stay.
    EXPECT_EQ(page->equity_chart()->values().size(), 2u);
    EXPECT_EQ(value(*page, "Total Trades"), "11");

    // Updates two to nine, one minute apart. With the first update above, the counter stands at 9
    // and the curve has not been reloaded.
    for (int i = 2; i <= 9; ++i) {
        f.at(local(2026, 3, 9, 12, i, 0));
        page->update_from_mt5(info);
    }
    EXPECT_EQ(page->chart_update_counter(), 9);
    EXPECT_EQ(page->equity_chart()->values().size(), 2u);
    // The tenth update reloads the curve and sets the counter back to 0. Its clock time equals
    // that of the ninth, and both snapshots must still appear.
    page->update_from_mt5(info);
    EXPECT_EQ(page->chart_update_counter(), 0);
    EXPECT_EQ(page->equity_chart()->values().size(), 10u);  // the ten snapshots of account 333

    // Missing values count as 0; a missing login keeps the account.
    page->update_from_mt5(ordered_json{{"balance", 10.0}});
    EXPECT_EQ(page->current_account_id(), AccountId("333"));
    EXPECT_EQ(value(*page, "Equity"), "$0.00");
    EXPECT_EQ(value(*page, "Floating P/L"), "$+0.00");
    EXPECT_EQ(color(*page, "Floating P/L"), COLORS.green_500);
}

TEST_F(StatisticsJournal, AnUpdateWithAValueThatIsNotANumberIsLeftOut) {
    auto page = make_page();
    const long long before = f.count("SELECT COUNT(*) FROM equity_snapshots");
    // A text in place of a number, and a NaN. The JSON library holds NaN as an ordinary
    // floating-point number, so checking the type alone would let it through.
    for (const ordered_json& bad :
         {ordered_json{{"login", 1}, {"balance", "lots"}, {"equity", 1.0}},
          ordered_json{
              {"login", 1}, {"balance", 1.0}, {"equity", std::numeric_limits<double>::quiet_NaN()}}}) {
        page->update_from_mt5(bad);
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM equity_snapshots"), before);
    EXPECT_EQ(value(*page, "Balance"), "$10,020.00");
    // A rejected update has no partial effect: no row, no changed tile and no step towards the
    // next reload.
    EXPECT_EQ(page->chart_update_counter(), 0);
}

// ---- Currency ---------------------------------------------------------------------------------------

struct CurrencyCase {
    const char* currency;
    // 1246.5 - 12 = 1234.50 in both cases: the setting changes the currency sign, and the amount
    // is not converted.
    const char* total;
    const char* worst;
};

class StatisticsCurrency : public ::testing::TestWithParam<CurrencyCase> {};

TEST_P(StatisticsCurrency, TilesFollowTheDisplayCurrencyAxesStayInDollars) {
    test::JournalFixture f("UTC");
    f.at(test::utc(2026, 1, 5, 9));
    f.db().record_trade(1, "EURUSD", "BUY", 1, 1);
    f.db().close_trade(1, 1, 1246.5);
    f.db().record_trade(2, "EURUSD", "BUY", 1, 1);
    f.db().close_trade(2, 1, -12);
    f.db().record_equity(1000, 1000);
    f.at(test::utc(2026, 1, 5, 10));
    f.db().record_equity(1000, 2500);
    MemorySettings settings;
    settings.set(settings::DISPLAY_CURRENCY, GetParam().currency);
    StatisticsPage page({[&]() -> DatabaseManager& { return f.db(); }, f.path()}, settings);
    page.resize(1200, 900);

    EXPECT_EQ(page.stat_value("Total P/L")->text(), QString::fromUtf8(GetParam().total));
    EXPECT_EQ(page.stat_value("Worst Trade")->text(), QString::fromUtf8(GetParam().worst));
    // Both trades close on 5 January, so the daily table has one row with the same total as the
    // tile.
    EXPECT_EQ(page.pnl_table()->item(0, 4)->text(), QString::fromUtf8(GetParam().total));
    const EquityChartLayout layout = page.equity_chart()->current_layout();
    ASSERT_EQ(layout.grid_text.size(), 6u);
    EXPECT_EQ(layout.grid_text.front().text, "$2,650");  // 2500 + 10 % of the 1500 span
    // 1000 less the same 150 that is added at the top. The six grid lines thus span 1800 dollars,
    // 360 apart.
    EXPECT_EQ(layout.grid_text.back().text, "$850");
}

INSTANTIATE_TEST_SUITE_P(Currencies, StatisticsCurrency,
                         ::testing::Values(CurrencyCase{"PHP", "\u20b1+1,234.50", "\u20b1-12.00"},
                                           CurrencyCase{"USD", "$+1,234.50", "$-12.00"}),
                         [](const auto& info) { return std::string(info.param.currency); });

// ---- Journal failures -------------------------------------------------------------------------------

TEST(StatisticsJournalFailure, AnUnreadableJournalIsNamedAndPickedUpAgainWhenItWorks) {
    test::TempDir dir;
    const auto path = dir / "trading_stats.db";
    { std::ofstream(path) << std::string(4096, 'x'); }  // not a database
    std::unique_ptr<DatabaseManager> db;
    JournalSource source{[&]() -> DatabaseManager& {
                             // If opening throws, nothing is assigned and the pointer stays null,
                             // so the next call tries the file again. This is what lets the page
                             // recover later.
                             if (!db) db = std::make_unique<DatabaseManager>(path);
                             return *db;
                         },
                         path};
    MemorySettings settings;
    // Must exist before the page, since the constructor does the first read and logs the failure.
    test::LogCapture logs;
    StatisticsPage page(source, settings);

    EXPECT_TRUE(page.journal_failed());
    EXPECT_FALSE(page.error_label()->isHidden());
    EXPECT_TRUE(page.error_label()->text().contains(QString::fromStdString(path.string())));
    // A dash rather than zero: the figure is unknown, which differs from an account without
    // trades.
    EXPECT_EQ(page.stat_value("Balance")->text(), "-");
    EXPECT_EQ(page.stat_value("Total Trades")->text(), "-");
    EXPECT_TRUE(logs.contains("trading journal failed"));

    // Live values still reach the account tiles; nothing is recorded and the rest stays blank.
    page.update_from_mt5(ordered_json{{"login", 7}, {"balance", 50.0}, {"equity", 40.0}});
    EXPECT_EQ(page.stat_value("Balance")->text(), "$50.00");
    EXPECT_EQ(page.stat_value("Total Trades")->text(), "-");
    EXPECT_TRUE(page.journal_failed());

    // The file is replaced by a working journal: the next live update records and reloads all.
    std::filesystem::remove(path);
    // With the bad file gone, the callback can open a new journal at the same path. It holds no
    // trades, hence the total of "0" below in place of the dash.
    page.update_from_mt5(ordered_json{{"login", 7}, {"balance", 60.0}, {"equity", 55.0}});
    EXPECT_FALSE(page.journal_failed());
    EXPECT_TRUE(page.error_label()->isHidden());
    EXPECT_EQ(page.stat_value("Total Trades")->text(), "0");
    EXPECT_EQ(page.stat_value("Equity")->text(), "$55.00");
    ASSERT_TRUE(db);
    // The update that found the journal working must also store its own snapshot, not merely
    // reload the page.
    EXPECT_EQ(db->get_latest_equity("7").value()["equity"], 55.0);
}

TEST_F(StatisticsJournal, ALockedJournalClearsWhatItShowedUntilRefreshSucceeds) {
    bool locked = false;
    const JournalSource source = lockable_source(locked);
    StatisticsPage page(source, settings);
    ASSERT_EQ(page.pnl_table()->rowCount(), 5);

    locked = true;
    page.on_period_changed("Weekly");
    EXPECT_TRUE(page.journal_failed());
    EXPECT_TRUE(page.error_label()->text().contains("database is locked"));
    // Old daily rows must not remain under the new period's name, so a failed read empties the
    // table.
    EXPECT_EQ(page.pnl_table()->rowCount(), 0);
    EXPECT_TRUE(page.equity_chart()->values().empty());
    EXPECT_TRUE(page.bar_chart()->values().empty());
    EXPECT_EQ(page.stat_value("Win Rate")->text(), "-");

    // The full history view says so too, with an empty table.
    auto dialogs = std::make_shared<ScriptedDialogs>();
    ScopedDialogFactory scoped(dialogs);
    dialogs->push_handler([](QDialog& d) {
        auto& view = dynamic_cast<PnLHistoryDialog&>(d);
        EXPECT_FALSE(view.error_label()->isHidden());
        EXPECT_EQ(view.table()->rowCount(), 0);
        return 0;
    });
    page.show_full_history_modal();

    locked = false;
    // The weekly choice made while the journal was locked is remembered: the refresh loads two
    // weekly rows, not the five daily ones.
    page.refresh_button()->click();
    EXPECT_FALSE(page.journal_failed());
    EXPECT_EQ(page.pnl_table()->rowCount(), 2);  // the weekly rows
    EXPECT_EQ(page.stat_value("Win Rate")->text(), "45.5%");
    EXPECT_EQ(page.stat_value("Balance")->text(), "$10,020.00");
}

// The journal failed and every figure was cleared; the next read that works, whatever asks for it,
// brings all of them back, not only the table it was asked for.
TEST_F(StatisticsJournal, APeriodChangeThatFindsTheJournalWorkingAgainBringsBackEveryFigure) {
    bool locked = false;
    const JournalSource source = lockable_source(locked);
    StatisticsPage page(source, settings);
    locked = true;
    // Clears figures that had loaded properly when the page was built, so the checks below can
    // only pass if they were read again.
    page.refresh_button()->click();
    ASSERT_TRUE(page.journal_failed());

    locked = false;
    page.on_period_changed("Weekly");
    EXPECT_FALSE(page.journal_failed());
    EXPECT_TRUE(page.error_label()->isHidden());
    EXPECT_EQ(page.pnl_table()->rowCount(), 2);
    EXPECT_EQ(page.stat_value("Win Rate")->text(), "45.5%");
    EXPECT_EQ(page.stat_value("Balance")->text(), "$10,020.00");
    // The period has no influence on the curve or the tiles, so their return shows that the whole
    // page was reloaded.
    EXPECT_EQ(page.equity_chart()->values().size(), 2u);
    EXPECT_FALSE(page.bar_chart()->values().empty());
}

}  // namespace
