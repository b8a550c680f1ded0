#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "journal/database_manager.h"
#include "position_monitor_fixture.h"
#include "shell/journal_reconciler.h"
#include "shell/position_monitor.h"
#include "shell/session_flow.h"
#include "shell_doubles.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::shell;

namespace {

// A journal in a temporary folder, the simulated terminal on the manual clock, Berlin time.
class JournalReconcilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        f.terminal->set_random_execution(false);
        auto connected = f.executor.connect(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
        ASSERT_TRUE(connected.value("success", false)) << connected.dump();
        account = connected["account"];
    }

    // A buy of 0.1 lot on the simulated broker, journaled as the program journals its trades.
    unsigned long long open_buy(const std::string& symbol, double sl = 0.0, bool journaled = true) {
        auto tick = f.terminal->symbol_info_tick(symbol).value();
        terminal::TradeRequest r;
        r.symbol = symbol;
        r.volume = 0.1;
        r.type = terminal::ORDER_TYPE_BUY;
        r.price = tick.ask;
        r.sl = sl;
        r.deviation = 20;
        r.comment = "Marovintex";
        r.type_filling = terminal::ORDER_FILLING_IOC;
        auto sent = f.terminal->order_send(r);
        EXPECT_TRUE(sent && sent->retcode == terminal::TRADE_RETCODE_DONE);
        auto held = f.terminal->positions_get(symbol).value();
        EXPECT_FALSE(held.empty());
        const auto& p = held.back();
        if (journaled)
            db.record_trade(static_cast<long long>(p.ticket), symbol, "BUY", p.volume, p.price_open,
                            std::nullopt, "51000101");
        return p.ticket;
    }
    void close_by_hand(unsigned long long ticket) { ASSERT_TRUE(f.executor.close_position(ticket).success); }
    journal::JournalRow trade(unsigned long long ticket) {
        auto rows = db.get_open_trades("51000101");
        for (auto& r : rows)
            if (r["ticket"] == static_cast<long long>(ticket)) return r;
        return {};
    }
    // The trade's closing deal as the terminal booked it: price, net profit, time.
    terminal::TradeDeal closing_deal(unsigned long long ticket, double& net) {
        net = 0;
        terminal::TradeDeal out;
        const auto deals = f.terminal->history_deals_get(ticket).value();
        for (const auto& d : deals) {
            net += d.profit + d.swap + d.commission + d.fee;
            if (d.entry == terminal::DEAL_ENTRY_OUT) out = d;
        }
        return out;
    }
    double close_price(unsigned long long ticket) {
        SQLite::Database raw((dir / "trading_stats.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(raw, "SELECT IFNULL(close_price, 0) FROM trades WHERE ticket = ?");
        q.bind(1, static_cast<int64_t>(ticket));
        return q.executeStep() ? q.getColumn(0).getDouble() : 0.0;
    }
    int summary_lines() const {
        int n = 0;
        for (const auto& l : f.view.lines) n += l.message.startsWith("Journal reconciled: ");
        return n;
    }

    test::ScopedEnv tz{"TZ", "Europe/Berlin"};
    test::ScopedManualClock clock{test::local(2026, 3, 3, 10, 0)};  // a Tuesday morning
    test::TempDir dir;
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    journal::DatabaseManager db{dir / "trading_stats.db"};
    test::ShellFixture f{nullptr, &db};
    nlohmann::ordered_json account;
};

}  // namespace

TEST_F(JournalReconcilerTest, AStopHitWhileStoppedIsJournaledFromItsDealAndBlocksTheInstrument) {
    auto tick = f.terminal->symbol_info_tick("EURUSDm").value();
    const auto ticket = open_buy("EURUSDm", tick.bid - 0.0020);
    // The program stops; the market falls through the stop.
    f.terminal->pin_price("EURUSDm", tick.bid - 0.0050);
    clock->advance(std::chrono::minutes(30));
    ASSERT_TRUE(f.terminal->positions_get(ticket).value().empty());

    clock->advance(std::chrono::hours(2));  // the next start
    f.shell.session().on_mt5_connected(account);
    f.shell.positions().stop();

    double net = 0;
    const auto deal = closing_deal(ticket, net);
    ASSERT_EQ(deal.reason, terminal::DEAL_REASON_SL);
    EXPECT_TRUE(trade(ticket).is_null());  // no longer open
    auto closed = db.get_statistics(30, "51000101");
    EXPECT_EQ(closed["total_trades"], 1);
    EXPECT_DOUBLE_EQ(closed["total_profit"].get<double>(), net);
    EXPECT_LT(net, 0);
    EXPECT_DOUBLE_EQ(close_price(ticket), deal.price);
    EXPECT_TRUE(f.engine.is_symbol_blocked_for_loss("EURUSD").blocked);
    EXPECT_EQ(summary_lines(), 1);
    EXPECT_FALSE(f.view.logged("\u26d4 EURUSDm (EURUSD) BLOCKED until 5 AM (loss protection)"))
        << "no line per trade";
}

// A close the journal cannot take is tried again at the next connection; the loss it shows blocks
// the instrument now all the same, as a loss seen live does when its close is not journaled.
TEST_F(JournalReconcilerTest, ALossWhoseCloseTheJournalRefusesStillBlocks) {
    auto tick = f.terminal->symbol_info_tick("EURUSDm").value();
    const auto ticket = open_buy("EURUSDm", tick.bid - 0.0020);
    f.terminal->pin_price("EURUSDm", tick.bid - 0.0050);
    clock->advance(std::chrono::minutes(30));
    ASSERT_TRUE(f.terminal->positions_get(ticket).value().empty());
    {
        SQLite::Database raw((dir / "trading_stats.db").string(), SQLite::OPEN_READWRITE);
        raw.exec(
            "CREATE TRIGGER no_room BEFORE UPDATE ON trades "
            "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
    }

    auto summary = f.shell.reconciler().reconcile();
    EXPECT_EQ(summary.closed, 0);
    EXPECT_TRUE(f.view.logged("DB Error: database or disk is full"));
    EXPECT_FALSE(trade(ticket).is_null());  // still open: the next connection closes it
    EXPECT_TRUE(f.engine.is_symbol_blocked_for_loss("EURUSD").blocked);
}

TEST_F(JournalReconcilerTest, ALossClosedByHandBeforeTodaysFiveOClockDoesNotBlock) {
    clock->set(test::local(2026, 3, 2, 16, 0));  // yesterday afternoon
    const auto ticket = open_buy("GBPUSDm");
    auto tick = f.terminal->symbol_info_tick("GBPUSDm").value();
    f.terminal->pin_price("GBPUSDm", tick.bid - 0.0030);
    close_by_hand(ticket);
    double net = 0;
    const auto deal = closing_deal(ticket, net);
    ASSERT_LT(net, 0);

    clock->set(test::local(2026, 3, 3, 10, 0));
    auto summary = f.shell.reconciler().reconcile();
    EXPECT_EQ(summary.closed, 1);
    EXPECT_DOUBLE_EQ(summary.total_profit, net);
    EXPECT_FALSE(f.engine.is_symbol_blocked_for_loss("GBPUSD").blocked);
    // Journaled on the day it closed, at the deal's price.
    auto daily = db.get_daily_summary(30);
    ASSERT_EQ(daily.size(), 1u);
    EXPECT_EQ(daily[0]["date"], "2026-03-02");
    SQLite::Database raw((dir / "trading_stats.db").string());
    SQLite::Statement q(raw, "SELECT close_price, close_time FROM trades WHERE ticket = ?");
    q.bind(1, static_cast<int64_t>(ticket));
    ASSERT_TRUE(q.executeStep());
    EXPECT_DOUBLE_EQ(q.getColumn(0).getDouble(), deal.price);
    EXPECT_EQ(q.getColumn(1).getString(), local_iso(from_epoch_seconds(deal.time)));
}

TEST_F(JournalReconcilerTest, ASecondConnectionReconcilesNothingAgain) {
    const auto kept = open_buy("EURUSDm");
    const auto gone = open_buy("USDJPYm");
    close_by_hand(gone);
    // A position opened by hand in the terminal, unknown to the journal.
    const auto foreign = open_buy("AUDUSDm", 0.0, false);
    auto first = f.shell.reconciler().reconcile();
    EXPECT_EQ(first.closed, 1);
    EXPECT_TRUE(trade(foreign).is_null()) << "left to the first poll";

    // The terminal is lost and connected again; then the monitor polls.
    f.shell.session().on_mt5_lost();
    f.shell.session().on_mt5_connected(account);
    f.shell.positions().poll();
    f.shell.positions().stop();
    EXPECT_EQ(summary_lines(), 1);
    EXPECT_FALSE(trade(kept).is_null());
    EXPECT_FALSE(trade(foreign).is_null());
    EXPECT_EQ(db.get_statistics(30, "51000101")["total_trades"], 1);
    EXPECT_EQ(db.get_daily_summary(30).at(0)["total_trades"], 1);
}

// A trade journaled without a terminal ticket (an order answer that carried none: ticket 0) is no
// position the terminal can be asked about: it is not closed as gone, and its symbol not blocked.
TEST_F(JournalReconcilerTest, ARowWithoutATerminalTicketIsLeftAsItIs) {
    const auto kept = open_buy("EURUSDm");
    db.record_trade(0, "GBPUSD", "SELL", 0.05, 1.25, std::nullopt, "51000101");
    db.record_trade(-7, "USDJPY", "BUY", 0.05, 150.0, std::nullopt, "51000101");
    auto summary = f.shell.reconciler().reconcile();
    EXPECT_EQ(summary.closed, 0);
    EXPECT_EQ(summary.retry_later, 0);
    EXPECT_EQ(db.get_open_trades("51000101").size(), 3u);
    EXPECT_FALSE(trade(kept).is_null());
    EXPECT_FALSE(f.engine.is_symbol_blocked_for_loss("GBPUSD").blocked);
    EXPECT_FALSE(f.engine.is_symbol_blocked_for_loss("USDJPY").blocked);
    EXPECT_TRUE(db.get_daily_summary(30).empty());
}

// One run of the program on the fixture's terminal with its own journal file.
struct ProgramRun {
    ProgramRun(terminal::MT5Executor& executor, service::MarovintexAPIClient& api,
               const std::filesystem::path& db)
        : journal(db),
          engine(api, executor, engine::TradingConfig{}, &settings,
                 engine::EngineServices{nullptr, &journal, nullptr}),
          shell(ShellServices{settings, api, executor, engine, &journal, nullptr}, view, runner, timers) {}
    journal::DatabaseManager journal;
    MemorySettings settings;
    engine::SignalTradingManager engine;
    test::RecordingView view;
    InlineTaskRunner runner;
    test::ManualTimers timers;
    Shell shell;
};

TEST_F(JournalReconcilerTest, StatisticsAfterARestartEqualThoseOfAnUninterruptedRun) {
    ProgramRun uninterrupted(f.executor, f.api_client, dir / "uninterrupted.db");
    auto stopped = std::make_unique<ProgramRun>(f.executor, f.api_client, dir / "restarted.db");
    uninterrupted.shell.session().on_mt5_connected(account);

    auto eur = f.terminal->symbol_info_tick("EURUSDm").value();
    const auto by_stop = open_buy("EURUSDm", eur.bid - 0.0020, false);
    const auto by_hand = open_buy("GBPUSDm", 0.0, false);
    const auto still_open = open_buy("USDJPYm", 0.0, false);
    uninterrupted.shell.positions().poll();
    stopped->shell.session().on_mt5_connected(account);
    stopped->shell.positions().poll();  // journals the three, then the program is stopped
    const auto opened_at = stopped->journal.get_open_trades("51000101").at(2)["open_time"];
    stopped.reset();

    clock->advance(std::chrono::minutes(40));
    f.terminal->pin_price("EURUSDm", eur.bid - 0.0050);
    uninterrupted.shell.positions().poll();
    clock->advance(std::chrono::minutes(10));
    auto gbp = f.terminal->symbol_info_tick("GBPUSDm").value();
    f.terminal->pin_price("GBPUSDm", gbp.bid + 0.0040);
    close_by_hand(by_hand);
    uninterrupted.shell.positions().poll();
    clock->advance(std::chrono::hours(1));

    ProgramRun restarted(f.executor, f.api_client, dir / "restarted.db");
    restarted.shell.session().on_mt5_connected(account);
    restarted.shell.positions().poll();

    for (auto* run : {&uninterrupted, &restarted}) {
        auto open = run->journal.get_open_trades("51000101");
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0]["ticket"], static_cast<long long>(still_open));
    }
    EXPECT_EQ(restarted.journal.get_open_trades("51000101").at(0)["open_time"], opened_at)
        << "the restart's first poll does not journal the open trade anew";
    auto after = restarted.journal.get_statistics(30, "51000101");
    auto live = uninterrupted.journal.get_statistics(30, "51000101");
    EXPECT_EQ(after["total_trades"], 2);
    for (const char* key : {"total_trades", "winning_trades", "losing_trades"})
        EXPECT_EQ(after[key], live[key]) << key;
    for (const char* key : {"total_profit", "best_trade", "worst_trade", "gross_profit", "gross_loss"})
        EXPECT_NEAR(after[key].get<double>(), live[key].get<double>(), 1e-9) << key;
    auto after_days = restarted.journal.get_daily_summary(30);
    auto live_days = uninterrupted.journal.get_daily_summary(30);
    ASSERT_EQ(after_days.size(), live_days.size());
    EXPECT_EQ(after_days[0]["total_trades"], live_days[0]["total_trades"]);
    EXPECT_NEAR(after_days[0]["total_profit"].get<double>(), live_days[0]["total_profit"].get<double>(),
                1e-9);
    EXPECT_TRUE(restarted.engine.is_symbol_blocked_for_loss("EURUSD").blocked);
    EXPECT_FALSE(restarted.engine.is_symbol_blocked_for_loss("GBPUSD").blocked);
    (void)by_stop;
}

// ---- on the account behind a flaky link ----

namespace {

int lines_starting(const test::RecordingView& view, const QString& prefix) {
    int n = 0;
    for (const auto& l : view.lines) n += l.message.startsWith(prefix);
    return n;
}

}  // namespace

// A trade the journal holds open that the terminal no longer lists: while the history cannot be
// read it stays open; the next connection (a reconnect after an outage) closes it, with the last
// known values when the history has no close of it, and says so. No toast for it.
TEST(JournalReconcilerOnTheAccount, AnUnreadableHistoryClosesNothingAndTheReconnectTriesAgain) {
    test::MonitorFixture f;
    f.journal.record_trade(7001, "EURUSDm", "BUY", 0.1, 1.1, std::nullopt,
                           std::to_string(test::KESTREL_LOGIN));
    f.gate->history_down = true;
    f.shell.session().on_mt5_connected({{"name", "Kestrel Demo"}});
    EXPECT_EQ(f.trade_rows(), std::vector<std::string>{"7001 open 0.00 51000101"});
    EXPECT_EQ(lines_starting(f.view, "Journal: 1 closed trade(s) could not be read"), 1);
    EXPECT_EQ(lines_starting(f.view, "Journal reconciled: "), 0);

    f.gate->history_down = false;
    f.faulty->set_disconnected(true);
    f.monitor().poll();
    f.faulty->set_disconnected(false);
    f.view.lines.clear();
    f.monitor().poll();  // reconnects, then checks the journal before it reads positions
    f.monitor().poll();

    EXPECT_EQ(f.trade_rows(), std::vector<std::string>{"7001 closed 0.00 51000101"});
    EXPECT_DOUBLE_EQ(f.close_price(7001), 1.1) << "the open price stands in";
    EXPECT_EQ(f.count("Trade 7001 EURUSDm is no longer open but the terminal's history has no close for it: "
                      "journaled closed with the last known values"),
              1);
    EXPECT_EQ(f.count("Journal reconciled: 1 trade(s) closed while disconnected, total $+0.00"), 1);
    EXPECT_FALSE(lines_starting(f.view, "SL Hit") || lines_starting(f.view, "TP Hit"));
    for (const auto& toast : f.toasts_shown()) EXPECT_EQ(toast.find("closed at"), std::string::npos) << toast;
    EXPECT_TRUE(f.engine.is_symbol_blocked_for_loss("EURUSD").blocked) << "judged as a close at no profit";
}

// A position the monitor saw open closes during an outage: reported once by the monitor after the
// reconnect, not a second time by a later connection or poll.
TEST(JournalReconcilerOnTheAccount, ACloseDuringAnOutageIsReportedOnceAcrossReconnects) {
    test::MonitorFixture f;
    auto a = f.open("EURUSDm", "BUY", 1.1);
    f.monitor().poll();
    f.faulty->set_disconnected(true);
    f.monitor().poll();
    f.sim->pin_price("EURUSDm", 1.098, 1.098);
    ASSERT_TRUE(f.send_raw("EURUSDm", terminal::ORDER_TYPE_SELL, 0.1, 1.098, a));
    f.faulty->set_disconnected(false);
    f.monitor().poll();
    f.monitor().poll();
    f.shell.session().on_mt5_lost();
    f.shell.session().on_mt5_connected({{"name", "Kestrel Demo"}});
    f.monitor().poll();

    EXPECT_EQ(f.count("SL Hit: EURUSDm closed with -$20.00"), 1);
    EXPECT_EQ(lines_starting(f.view, "Journal reconciled: "), 0);
    EXPECT_EQ(f.trade_rows(), std::vector<std::string>{std::to_string(a) + " closed -20.00 51000101"});
    auto days = f.journal.get_daily_summary(30);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0]["total_trades"], 1);
}

// The positions list cannot be read at the connection (a read that fails right after connecting):
// the journal check is made before the first poll that reads it, so a trade closed while the
// program was stopped is closed from its deal and blocks its instrument, and a trade still open
// keeps its row rather than being journaled anew.
TEST(JournalReconcilerOnTheAccount, ACheckSkippedForAnUnreadableListIsMadeBeforeTheFirstPoll) {
    test::MonitorFixture f;
    const auto kept = f.open("EURUSDm", "BUY", 1.1);
    const auto lost = f.open("GBPUSDm", "BUY", 1.3);
    const std::string login = std::to_string(test::KESTREL_LOGIN);
    f.journal.record_trade(static_cast<long long>(kept), "EURUSDm", "BUY", 0.1, 1.1, std::nullopt, login);
    f.journal.record_trade(static_cast<long long>(lost), "GBPUSDm", "BUY", 0.1, 1.3, std::nullopt, login);
    const auto opened_at = f.journal.get_open_trades(login).at(0)["open_time"];
    f.sim->pin_price("GBPUSDm", 1.298, 1.298);
    f.close_by_hand(lost);
    f.clock->advance(std::chrono::minutes(5));

    f.faulty->fail_next_reads(1);
    EXPECT_EQ(f.shell.reconciler().reconcile().closed, 0);
    EXPECT_EQ(lines_starting(f.view, "Journal check skipped"), 1);
    f.monitor().poll();
    f.monitor().poll();

    EXPECT_EQ(f.trade_rows(), (std::vector<std::string>{std::to_string(kept) + " open 0.00 " + login,
                                                        std::to_string(lost) + " closed -20.00 " + login}));
    const auto open = f.journal.get_open_trades(login);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["open_time"], opened_at) << "not journaled anew";
    EXPECT_TRUE(f.engine.is_symbol_blocked_for_loss("GBPUSD").blocked);
    EXPECT_EQ(lines_starting(f.view, "Journal reconciled: 1 trade(s)"), 1);
    EXPECT_EQ(lines_starting(f.view, "Journal check skipped"), 1);
}
