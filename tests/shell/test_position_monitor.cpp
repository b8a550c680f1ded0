// The position monitor on the simulated broker: close detection and what follows a close (journal,
// notification, loss block, cooldown), the first poll's journaling, outages and the give-up, failed
// reads, the close commands and the trailing stop's close.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "position_monitor_fixture.h"
#include "shell/role_based_control.h"
#include "shell/trading_control.h"

namespace mvx::test {
namespace {

using Line = RecordingView::Line;
using json = nlohmann::ordered_json;

bool has_line_starting(const RecordingView& view, const QString& prefix) {
    return std::any_of(view.lines.begin(), view.lines.end(),
                       [&](const Line& l) { return l.message.startsWith(prefix); });
}

std::string all_lines(const RecordingView& view) {
    std::string text;
    for (const Line& l : view.lines) text += l.message.toStdString() + "\n";
    return text;
}

// ---- closes ----

struct CloseCase {
    const char* name;
    double move;  // price change after the open, before the close (a BUY of 0.1 lot)
    bool loss;    // reported as SL Hit and blocked
};

class ClosedPosition : public ::testing::TestWithParam<CloseCase> {};

TEST_P(ClosedPosition, IsJournaledReportedAndBlockedByItsProfit) {
    const CloseCase& c = GetParam();
    MonitorFixture f;
    auto ticket = f.open("XAUUSDm", "BUY", 2000.0);
    f.monitor().poll();
    f.sim->pin_price("XAUUSDm", 2000.0 + c.move, 2000.0 + c.move);
    f.monitor().poll();  // sees the profit of the moved price
    double seen = f.monitor().previous_positions().at(static_cast<long long>(ticket))["profit"].get<double>();
    f.close_by_hand(ticket);
    f.view.lines.clear();
    f.monitor().poll();

    EXPECT_TRUE(f.monitor().previous_positions().empty());
    ASSERT_EQ(f.trade_rows().size(), 1u);
    EXPECT_EQ(f.trade_rows()[0], std::to_string(ticket) + " closed " +
                                     QString::number(seen, 'f', 2).toStdString() + " " +
                                     std::to_string(KESTREL_LOGIN));
    auto blocked = f.engine.is_symbol_blocked_for_loss("XAUUSD");
    EXPECT_TRUE(f.engine.cooldown_tracker.is_in_cooldown("XAUUSDm"));
    auto toasts = f.toasts_shown();
    if (c.loss) {
        EXPECT_EQ(
            f.view.lines.at(0),
            (Line{"SL Hit: XAUUSDm closed with -$" + QString::number(std::fabs(seen), 'f', 2), "WARNING"}));
        EXPECT_TRUE(f.view.logged("\u26d4 XAUUSDm (XAUUSD) BLOCKED until 5 AM (loss protection)"));
        EXPECT_TRUE(blocked.blocked);
        ASSERT_FALSE(toasts.empty());
        EXPECT_NE(toasts.back().find("closed at SL"), std::string::npos) << toasts.back();
    } else {
        EXPECT_EQ(f.view.lines.at(0),
                  (Line{"TP Hit: XAUUSDm closed with $+" + QString::number(seen, 'f', 2), "SUCCESS"}));
        EXPECT_FALSE(blocked.blocked);
        ASSERT_FALSE(toasts.empty());
        EXPECT_NE(toasts.back().find("closed at TP"), std::string::npos) << toasts.back();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedPosition,
                         ::testing::Values(CloseCase{"at exactly zero", 0.0, true},
                                           CloseCase{"by hand at a loss", -4.0, true},
                                           CloseCase{"at a profit", 4.0, false}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

// A take-profit hit between two polls, the last of which saw the position at a loss.
TEST(PositionMonitor, ATakeProfitSeenAtALossIsJournaledAsAWinFromTheDealHistory) {
    MonitorFixture f;
    auto ticket = f.open("XAUUSDm", "BUY", 2000.0, 2005.0);
    f.sim->pin_price("XAUUSDm", 1998.0, 1998.0);
    f.monitor().poll();
    ASSERT_LT(f.monitor().previous_positions().at(static_cast<long long>(ticket))["profit"].get<double>(), 0);
    f.sim->pin_price("XAUUSDm", 2006.0, 2006.0);  // crosses the take-profit
    f.sim->positions_get();
    auto deal = f.executor.find_closing_deal(ticket);
    ASSERT_TRUE(deal.has_value()) << "the broker closed it";
    EXPECT_EQ(deal->reason, terminal::DEAL_REASON_TP);
    f.view.lines.clear();
    f.monitor().poll();

    EXPECT_EQ(
        f.view.lines.at(0),
        (Line{"TP Hit: XAUUSDm closed with $+" + QString::number(deal->net_profit(), 'f', 2), "SUCCESS"}));
    EXPECT_GT(deal->net_profit(), 0);
    EXPECT_DOUBLE_EQ(f.close_price(ticket), deal->price);
    EXPECT_EQ(f.trade_rows().at(0), std::to_string(ticket) + " closed " +
                                        QString::number(deal->net_profit(), 'f', 2).toStdString() + " " +
                                        std::to_string(KESTREL_LOGIN));
    EXPECT_FALSE(f.engine.is_symbol_blocked_for_loss("XAUUSD").blocked);
}

// Without an answer from the history the close is judged by the profit the last poll saw.
TEST(PositionMonitor, WithoutTheDealHistoryTheLastSeenProfitDecides) {
    MonitorFixture f;
    auto ticket = f.open("XAUUSDm", "BUY", 2000.0, 2005.0);
    f.sim->pin_price("XAUUSDm", 1998.0, 1998.0);
    f.monitor().poll();
    double seen = f.monitor().previous_positions().at(static_cast<long long>(ticket))["profit"].get<double>();
    f.sim->pin_price("XAUUSDm", 2006.0, 2006.0);
    f.gate->history_down = true;
    f.view.lines.clear();
    f.monitor().poll();

    EXPECT_EQ(f.view.lines.at(0),
              (Line{"SL Hit: XAUUSDm closed with -$" + QString::number(std::fabs(seen), 'f', 2), "WARNING"}));
    EXPECT_DOUBLE_EQ(f.close_price(ticket), 2000.0) << "the open price stands in";
    EXPECT_TRUE(f.engine.is_symbol_blocked_for_loss("XAUUSD").blocked);
}

TEST(PositionMonitor, FirstPollJournalsEveryOpenPositionAndFeedsTheScreens) {
    MonitorFixture f;
    auto own = f.open("EURUSDm", "BUY", 1.1);
    // A position opened in the terminal by hand, with another program's comment.
    f.sim->pin_price("XAUUSDm", 2000.0, 2000.0);
    ASSERT_TRUE(f.send_raw("XAUUSDm", terminal::ORDER_TYPE_SELL, 0.01, 2000.0, 0, "manual"));

    f.monitor().poll();
    auto rows = f.trade_rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_NE(row.find(" open 0.00 51000101"), std::string::npos) << row;
    EXPECT_TRUE(rows[0].rfind(std::to_string(own), 0) == 0 || rows[1].rfind(std::to_string(own), 0) == 0);
    ASSERT_EQ(f.view.positions.size(), 1u);
    EXPECT_EQ(f.view.positions[0].size(), 2u);
    EXPECT_EQ(f.view.stats.back(), (std::pair<int, double>{2, 0.0}));
    EXPECT_EQ(f.view.free_margins.size(), 1u);

    // Recorded once: later polls do not write the rows again; an equity snapshot every fifth poll.
    for (int i = 0; i < 9; ++i) f.timers.advance(shell::PositionMonitor::POLL_INTERVAL_MS);
    EXPECT_EQ(f.trade_rows(), rows);
    EXPECT_EQ(f.view.equity_snapshots.size(), 2u);
    EXPECT_TRUE(f.journal.get_latest_equity().has_value());
}

// An account figure the terminal gives as no number is no 0: the snapshot is not journaled, so the
// equity history gets no made-up point (the statistics page leaves such an update out as well).
TEST(PositionMonitor, AnAccountFigureThatIsNoNumberStoresNoEquitySnapshot) {
    for (const char* figure : {"balance", "equity", "margin", "margin_free", "profit"}) {
        SCOPED_TRACE(figure);
        MonitorFixture f;
        f.gate->garble_account = [figure](terminal::AccountInfo& a) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            const std::string name = figure;
            if (name == "balance") a.balance = nan;
            if (name == "equity") a.equity = nan;
            if (name == "margin") a.margin = nan;
            if (name == "margin_free") a.margin_free = nan;
            if (name == "profit") a.profit = nan;
        };
        for (int i = 0; i < 5; ++i) f.timers.advance(shell::PositionMonitor::POLL_INTERVAL_MS);
        EXPECT_FALSE(f.journal.get_latest_equity().has_value());

        // Figures that read again are stored again.
        f.gate->garble_account = nullptr;
        for (int i = 0; i < 5; ++i) f.timers.advance(shell::PositionMonitor::POLL_INTERVAL_MS);
        EXPECT_TRUE(f.journal.get_latest_equity().has_value());
    }
}

// A free margin the terminal gives as no number is not shown as 0: the page keeps the last one read.
TEST(PositionMonitor, AFreeMarginThatIsNoNumberLeavesTheLastOneShown) {
    MonitorFixture f;
    f.timers.advance(shell::PositionMonitor::POLL_INTERVAL_MS);
    ASSERT_FALSE(f.view.free_margins.empty());
    ASSERT_GT(f.view.free_margins.back(), 0.0);
    for (double garbled :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(garbled);
        f.gate->garble_account = [garbled](terminal::AccountInfo& a) { a.margin_free = garbled; };
        const size_t shown = f.view.free_margins.size();
        f.timers.advance(shell::PositionMonitor::POLL_INTERVAL_MS);
        EXPECT_EQ(f.view.free_margins.size(), shown) << "last shown: " << f.view.free_margins.back();
    }
    f.gate->garble_account = nullptr;
    const size_t shown = f.view.free_margins.size();
    f.timers.advance(shell::PositionMonitor::POLL_INTERVAL_MS);
    ASSERT_EQ(f.view.free_margins.size(), shown + 1) << "a figure read again is shown again";
    EXPECT_GT(f.view.free_margins.back(), 0.0);
}

TEST(PositionMonitor, ARoleBasedCloseReachesItsCallbackAfterTheUsualReport) {
    MonitorFixture f;
    std::vector<std::pair<std::string, double>> role_based;
    f.monitor().on_role_based_close = [&](const std::string& symbol, double profit) {
        EXPECT_TRUE(has_line_starting(f.view, "SL Hit: EURUSDm")) << "reported like any other close first";
        role_based.push_back({symbol, profit});
    };
    f.open("GBPUSDm", "BUY", 1.3);
    f.sim->pin_price("EURUSDm", 1.1, 1.1);
    ASSERT_TRUE(f.send_raw("EURUSDm", terminal::ORDER_TYPE_BUY, 0.1, 1.1, 0, "Marovintex_RoleBased"));
    f.monitor().poll();
    auto all = f.sim->positions_get().value();
    auto rb = std::find_if(all.begin(), all.end(), [](const auto& p) { return p.symbol == "EURUSDm"; });
    ASSERT_NE(rb, all.end());
    f.sim->pin_price("EURUSDm", 1.099, 1.099);
    f.close_by_hand(rb->ticket);
    f.close_by_hand(all[0].ticket == rb->ticket ? all[1].ticket : all[0].ticket);
    f.monitor().poll();
    ASSERT_EQ(role_based.size(), 1u) << "only the role-based position";
    EXPECT_EQ(role_based[0].first, "EURUSDm");
    EXPECT_DOUBLE_EQ(role_based[0].second, -10.0);
}

// ---- positions the program opened and the polls never listed ----

// The signal cycle sends its orders one after another on the GUI thread, and its records of them
// arrive when it is done: a stop can close a position before any poll listed it.
struct UnlistedCase {
    const char* name;
    bool role_based;
};

class OpenedAndClosedBeforeAnyPoll : public ::testing::TestWithParam<UnlistedCase> {};

TEST_P(OpenedAndClosedBeforeAnyPoll, IsJournaledClosedReportedAndBlocked) {
    const UnlistedCase& c = GetParam();
    MonitorFixture f;
    std::vector<std::pair<std::string, double>> role_based;
    f.monitor().on_role_based_close = [&](const std::string& symbol, double profit) {
        role_based.push_back({symbol, profit});
    };
    auto ticket = f.open("XAUUSDm", "BUY", 2000.0);
    f.sim->pin_price("XAUUSDm", 1996.0, 1996.0);
    f.close_by_hand(ticket);
    auto deal = f.executor.find_closing_deal(ticket);
    ASSERT_TRUE(deal.has_value());
    f.view.lines.clear();

    // The order's record, as each mode's manager hands it over after the close.
    json trade{{"symbol", c.role_based ? "XAUUSDm" : "XAUUSD"},
               {"direction", "BUY"},
               {"lot_size", 0.1},
               {"price", 2000.0},
               {"ticket", ticket},
               {"sl", 0.0},
               {"tp", 0.0}};
    if (c.role_based) {
        f.shell.role_based()._on_role_trade_executed(trade);
        f.timers.advance(shell::RoleBasedControl::REFRESH_AFTER_TRADE_MS);
    } else {
        f.shell.trading().on_trade_executed(trade);
    }

    EXPECT_EQ(f.trade_rows(),
              std::vector<std::string>{std::to_string(ticket) + " closed " +
                                       QString::number(deal->net_profit(), 'f', 2).toStdString() + " " +
                                       std::to_string(KESTREL_LOGIN)});
    EXPECT_DOUBLE_EQ(f.close_price(ticket), deal->price);
    EXPECT_EQ(
        f.count("SL Hit: XAUUSDm closed with -$" + QString::number(std::fabs(deal->net_profit()), 'f', 2)),
        1);
    EXPECT_TRUE(f.engine.is_symbol_blocked_for_loss("XAUUSD").blocked);
    EXPECT_TRUE(f.monitor().previous_positions().empty());
    EXPECT_EQ(role_based.size(), c.role_based ? 1u : 0u);

    // Later polls report nothing again.
    f.timers.advance(shell::PositionMonitor::POLL_INTERVAL_MS);
    EXPECT_EQ(
        f.count("SL Hit: XAUUSDm closed with -$" + QString::number(std::fabs(deal->net_profit()), 'f', 2)),
        1);
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenedAndClosedBeforeAnyPoll,
                         ::testing::Values(UnlistedCase{"signal_mode", false},
                                           UnlistedCase{"role_based", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A poll listed the position and the next reported its close before the cycle's record of the
// order arrived: the late record neither reopens the row nor reports the close again.
TEST(PositionMonitor, ALateRecordOfAnOrderWhoseCloseWasReportedChangesNothing) {
    MonitorFixture f;
    auto ticket = f.open("XAUUSDm", "BUY", 2000.0);
    f.monitor().poll();
    f.sim->pin_price("XAUUSDm", 2003.0, 2003.0);
    f.close_by_hand(ticket);
    f.monitor().poll();
    auto rows = f.trade_rows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_NE(rows[0].find(" closed "), std::string::npos) << rows[0];
    f.view.lines.clear();

    f.shell.trading().on_trade_executed({{"symbol", "XAUUSD"},
                                         {"direction", "BUY"},
                                         {"lot_size", 0.1},
                                         {"price", 2000.0},
                                         {"ticket", ticket}});
    EXPECT_EQ(f.trade_rows(), rows);
    EXPECT_FALSE(has_line_starting(f.view, "TP Hit"));
    EXPECT_TRUE(f.monitor().previous_positions().empty());
}

// ---- outages ----

TEST(PositionMonitor, ACloseDuringAnOutageIsReportedOnceAfterTheReconnect) {
    MonitorFixture f;
    auto a = f.open("EURUSDm", "BUY", 1.1);
    f.open("GBPUSDm", "BUY", 1.3);
    f.monitor().poll();
    f.sim->pin_price("EURUSDm", 1.098, 1.098);
    f.monitor().poll();  // the last profit seen before the outage: -20.00

    f.faulty->set_disconnected(true);
    f.monitor().poll();
    f.monitor().poll();
    EXPECT_EQ(f.count("MT5 connection lost, attempting reconnect..."), 1) << "announced once per outage";
    // Closed on the broker's side while the program could not see it.
    ASSERT_TRUE(f.send_raw("EURUSDm", terminal::ORDER_TYPE_SELL, 0.1, 1.098, a));
    EXPECT_FALSE(has_line_starting(f.view, "SL Hit"));

    f.faulty->set_disconnected(false);
    f.monitor().poll();
    f.monitor().poll();
    EXPECT_EQ(f.count("MT5 reconnected successfully!"), 1);
    EXPECT_EQ(f.count("SL Hit: EURUSDm closed with -$20.00"), 1);
    EXPECT_EQ(f.monitor().previous_positions().size(), 1u);
    EXPECT_TRUE(f.shell.session().is_mt5_connected());
    EXPECT_EQ(f.view.mt5_lost, 0);
}

// The connection dialog logs in to another account of the broker: the first account's positions
// are not gone, only out of sight. Nothing of them is reported or journaled closed, and back on the
// first account they are followed again.
TEST(PositionMonitor, AnotherAccountsConnectionClosesNothingOfTheFirstOne) {
    MonitorFixture f;
    auto a = f.open("EURUSDm", "BUY", 1.1);
    f.monitor().poll();
    f.sim->pin_price("EURUSDm", 1.098, 1.098);
    f.monitor().poll();  // -20.00
    auto connect = [&f](long long login, const char* password) {
        auto r = f.executor.connect(login, password, "KestrelTrade-MT5Trial");
        ASSERT_TRUE(r.value("success", false)) << r.dump();
        f.shell.session().on_mt5_connected({{"name", "Kestrel Demo"}});
    };

    connect(51000102, "Kestrel#Demo2");
    f.monitor().poll();
    f.monitor().poll();
    EXPECT_FALSE(has_line_starting(f.view, "SL Hit"));
    EXPECT_FALSE(has_line_starting(f.view, "TP Hit"));
    EXPECT_FALSE(f.engine.is_symbol_blocked_for_loss("EURUSD").blocked);
    EXPECT_FALSE(f.engine.cooldown_tracker.is_in_cooldown("EURUSDm"));
    EXPECT_EQ(f.trade_rows(),
              std::vector<std::string>{std::to_string(a) + " open 0.00 " + std::to_string(KESTREL_LOGIN)});

    connect(KESTREL_LOGIN, "Kestrel#Demo1");
    f.monitor().poll();
    EXPECT_EQ(f.monitor().previous_positions().count(static_cast<long long>(a)), 1u);
    f.close_by_hand(a);
    f.monitor().poll();
    EXPECT_EQ(f.count("SL Hit: EURUSDm closed with -$20.00"), 1);
    EXPECT_EQ(f.trade_rows(), std::vector<std::string>{std::to_string(a) + " closed -20.00 " +
                                                       std::to_string(KESTREL_LOGIN)});
}

// ---- another account ----

struct AccountSwitchCase {
    const char* name;
    bool poll_before_the_handler;  // a timed poll sees the new account before its connection is handled
};

class AccountSwitch : public ::testing::TestWithParam<AccountSwitchCase> {};

// The terminal dialog connects another account while positions are open on the first: they are
// still open there, so they are neither reported nor journaled closed, nor block their symbols; back
// on the first account they are the same open trades, and their later close is reported once.
TEST_P(AccountSwitch, LeavesThePreviousAccountsPositionsOpen) {
    constexpr long long SMALL_LOGIN = 51000103;
    MonitorFixture f;
    auto ticket = f.open("XAUUSDm", "BUY", 2000.0);
    f.sim->pin_price("XAUUSDm", 1996.0, 1996.0);
    f.monitor().poll();
    ASSERT_EQ(f.trade_rows(), std::vector<std::string>{std::to_string(ticket) + " open 0.00 51000101"});

    auto connect = [&](long long login, const char* password, const char* name) {
        auto r = f.executor.connect(login, password, "KestrelTrade-MT5Trial");
        ASSERT_TRUE(r.value("success", false)) << r.dump();
        if (GetParam().poll_before_the_handler) f.monitor().poll();
        f.shell.session().on_mt5_connected({{"name", name}});
        f.monitor().poll();
    };
    f.view.lines.clear();
    connect(SMALL_LOGIN, "Kestrel#Small", "Small Demo");
    EXPECT_FALSE(has_line_starting(f.view, "SL Hit")) << all_lines(f.view);
    EXPECT_FALSE(has_line_starting(f.view, "TP Hit")) << all_lines(f.view);
    EXPECT_EQ(f.trade_rows(), std::vector<std::string>{std::to_string(ticket) + " open 0.00 51000101"});
    EXPECT_FALSE(f.engine.is_symbol_blocked_for_loss("XAUUSD").blocked);
    EXPECT_TRUE(f.monitor().previous_positions().empty()) << "the small account holds nothing";

    connect(KESTREL_LOGIN, "Kestrel#Demo1", "Kestrel Demo");
    EXPECT_EQ(f.monitor().previous_positions().count(static_cast<long long>(ticket)), 1u);
    f.close_by_hand(ticket);
    f.view.lines.clear();
    f.monitor().poll();
    EXPECT_EQ(f.count("SL Hit: XAUUSDm closed with -$40.00"), 1) << all_lines(f.view);
    EXPECT_EQ(f.trade_rows(), std::vector<std::string>{std::to_string(ticket) + " closed -40.00 51000101"});
}

INSTANTIATE_TEST_SUITE_P(Orders, AccountSwitch,
                         ::testing::Values(AccountSwitchCase{"connection_handled_first", false},
                                           AccountSwitchCase{"timed_poll_first", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// "Today's Trades" counts the connected account's trades: connected to another account (the bot
// stopped, so no signal cycle refreshes it), the home controls show that account's count, not the
// first one's, and back on the first its own again.
TEST(PositionMonitor, TodaysTradesFollowTheConnectedAccount) {
    constexpr long long SMALL_LOGIN = 51000103;
    MonitorFixture f;
    f.open("XAUUSDm", "BUY", 2000.0);
    f.open("EURUSDm", "BUY", 1.1);
    f.monitor().poll();
    f.shell.trading().show_today_figures();
    ASSERT_EQ(f.view.figures["today_trades"], 2);

    auto connect = [&](long long login, const char* password, const char* name) {
        auto r = f.executor.connect(login, password, "KestrelTrade-MT5Trial");
        ASSERT_TRUE(r.value("success", false)) << r.dump();
        f.shell.session().on_mt5_connected({{"name", name}, {"login", login}});
    };
    connect(SMALL_LOGIN, "Kestrel#Small", "Small Demo");
    EXPECT_EQ(f.view.figures["today_trades"], 0) << "the small account traded nothing today";
    connect(KESTREL_LOGIN, "Kestrel#Demo1", "Kestrel Demo");
    EXPECT_EQ(f.view.figures["today_trades"], 2);
}

TEST(PositionMonitor, ThreeFailedReconnectsGiveTheTerminalUp) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    f.monitor().poll();
    f.view.badges = {"51000101", "Kestrel"};
    f.faulty->set_disconnected(true);
    f.timers.advance(2 * shell::PositionMonitor::POLL_INTERVAL_MS);
    EXPECT_TRUE(f.shell.session().is_mt5_connected()) << "two failures are not yet the end";
    EXPECT_EQ(f.view.mt5_lost, 0);

    f.timers.advance(shell::PositionMonitor::POLL_INTERVAL_MS);
    EXPECT_FALSE(f.shell.session().is_mt5_connected());
    EXPECT_EQ(f.view.mt5_lost, 1);
    EXPECT_EQ(f.view.lines.back(), (Line{"MT5 disconnected - click MT5 button to reconnect", "ERROR"}));
    EXPECT_EQ(f.view.badges, (std::pair<QString, QString>{}));
    EXPECT_EQ(f.monitor().previous_positions().size(), 1u) << "nothing reported closed";

    size_t lines = f.view.lines.size();
    f.faulty->set_disconnected(false);
    f.timers.advance(3 * shell::PositionMonitor::POLL_INTERVAL_MS);
    EXPECT_EQ(f.view.lines.size(), lines) << "polls return at once until a new connection";
}

TEST(PositionMonitor, AFailedPositionReadReportsNothingClosed) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    f.open("GBPUSDm", "SELL", 1.3);
    f.monitor().poll();
    size_t shown = f.view.positions.size();

    // The terminal answers the liveness check, then not the position list.
    f.view.event_passes = 0;
    f.view.on_events = [&] {
        if (f.view.event_passes == 2) f.faulty->fail_next_reads(1);
    };
    f.monitor().poll();
    f.view.on_events = nullptr;

    EXPECT_EQ(f.view.lines.back(), (Line{"Position refresh error: the terminal did not answer", "WARNING"}));
    EXPECT_EQ(f.monitor().previous_positions().size(), 2u);
    EXPECT_FALSE(has_line_starting(f.view, "SL Hit"));
    EXPECT_FALSE(has_line_starting(f.view, "TP Hit"));
    EXPECT_EQ(f.view.positions.size(), shown) << "the page keeps the last rows";
    EXPECT_FALSE(f.journal.is_symbol_blocked("EURUSD").blocked);

    f.monitor().poll();
    EXPECT_EQ(f.view.positions.back().size(), 2u);
    EXPECT_FALSE(has_line_starting(f.view, "SL Hit"));
}

TEST(PositionMonitor, APollStartedWhileOneRunsReturnsAtOnce) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    int nested = 0;
    f.view.on_events = [&] {
        if (nested++ == 0) f.monitor().poll();
    };
    f.monitor().poll();
    f.view.on_events = nullptr;
    EXPECT_EQ(f.view.positions.size(), 1u);
    EXPECT_EQ(f.trade_rows().size(), 1u);
}

// The window closes while a poll lets pending events through (a click on its close button, a
// termination request): the shell shuts down and the terminal is disconnected under the poll. The
// poll ends there: it neither connects the terminal again nor trades on what it would read then
// (here the trailing stop's drawdown would close everything).
class ShutdownInsideAPoll : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownInsideAPoll, EndsThePollWithoutReconnectingOrClosing) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    f.sim->pin_price("EURUSDm", 1.1012, 1.1012);
    f.monitor().poll();
    ASSERT_TRUE(f.shell.trailing().state().active);
    f.sim->pin_price("EURUSDm", 1.1009, 1.1009);  // 3.00 below the peak of 12.00: a close-all
    const size_t sends = f.faulty->figures().sends;
    f.view.lines.clear();

    f.view.event_passes = 0;
    f.view.on_events = [&] {
        if (f.view.event_passes != GetParam()) return;
        f.shell.shutdown();  // what the window's shutdown does, in its order
        f.executor.disconnect();
    };
    f.monitor().poll();
    f.view.on_events = nullptr;

    EXPECT_FALSE(f.executor.connected()) << all_lines(f.view);
    EXPECT_FALSE(f.view.logged("MT5 reconnected successfully!"));
    EXPECT_FALSE(has_line_starting(f.view, "[GTS] CLOSING ALL POSITIONS!")) << all_lines(f.view);
    EXPECT_EQ(f.faulty->figures().sends, sends);

    // Later polls (a queued refresh, the timer's last tick) return at once.
    f.monitor().poll();
    EXPECT_FALSE(f.executor.connected());
    EXPECT_EQ(f.faulty->figures().sends, sends);
    ASSERT_TRUE(f.sim->initialize());
    EXPECT_EQ(f.sim->positions_get().value().size(), 1u);
}

// 1: before the connection check; 2: after it, before the positions are read.
INSTANTIATE_TEST_SUITE_P(PositionMonitor, ShutdownInsideAPoll, ::testing::Values(1, 2));

// ---- late and garbled answers ----

// The order's record reaches the monitor before the terminal lists the fill: the position is not
// gone, it has not shown yet. Only a closing deal in the history reports a position that no poll
// listed.
TEST(PositionMonitor, ARecordedOrderWhoseFillShowsLateIsNotReportedClosed) {
    MonitorFixture f;
    auto ticket = f.open("XAUUSDm", "BUY", 2000.0);
    bool hidden = true;
    f.gate->garble_positions = [&](std::vector<terminal::PositionInfo>& listed) {
        if (hidden) std::erase_if(listed, [&](const auto& p) { return p.ticket == ticket; });
    };
    f.view.lines.clear();
    f.shell.trading().on_trade_executed({{"symbol", "XAUUSD"},
                                         {"direction", "BUY"},
                                         {"lot_size", 0.1},
                                         {"price", 2000.0},
                                         {"ticket", ticket}});
    f.timers.advance(shell::PositionMonitor::POLL_INTERVAL_MS);

    EXPECT_FALSE(has_line_starting(f.view, "SL Hit"));
    EXPECT_FALSE(has_line_starting(f.view, "TP Hit"));
    EXPECT_FALSE(f.engine.is_symbol_blocked_for_loss("XAUUSD").blocked);
    EXPECT_EQ(f.trade_rows(), std::vector<std::string>{std::to_string(ticket) + " open 0.00 " +
                                                       std::to_string(KESTREL_LOGIN)});

    hidden = false;
    f.monitor().poll();
    f.sim->pin_price("XAUUSDm", 2003.0, 2003.0);
    f.monitor().poll();
    f.close_by_hand(ticket);
    f.monitor().poll();
    EXPECT_EQ(f.count("TP Hit: XAUUSDm closed with $+30.00"), 1) << "reported once, when it closed";
    EXPECT_FALSE(has_line_starting(f.view, "SL Hit"));
    EXPECT_EQ(f.trade_rows(), std::vector<std::string>{std::to_string(ticket) + " closed 30.00 " +
                                                       std::to_string(KESTREL_LOGIN)});
}

// A list that leaves a position out once reports it closed; when the terminal lists it again, that
// report stands: the trade is neither journaled open again nor reported and summed a second time.
TEST(PositionMonitor, APositionThatVanishesOnceAndReturnsIsReportedOnce) {
    MonitorFixture f;
    auto ticket = f.open("EURUSDm", "BUY", 1.1);
    f.monitor().poll();
    bool hidden = true;
    f.gate->garble_positions = [&](std::vector<terminal::PositionInfo>& listed) {
        if (hidden) std::erase_if(listed, [&](const auto& p) { return p.ticket == ticket; });
    };
    f.monitor().poll();
    ASSERT_EQ(f.count("SL Hit: EURUSDm closed with -$0.00"), 1);
    auto rows = f.trade_rows();

    hidden = false;
    f.monitor().poll();
    EXPECT_EQ(f.trade_rows(), rows) << "the closed row is not reopened";
    EXPECT_EQ(f.view.positions.back().size(), 1u) << "the page still shows what the terminal holds";
    f.sim->pin_price("EURUSDm", 1.101, 1.101);
    f.close_by_hand(ticket);
    f.monitor().poll();
    f.monitor().poll();

    EXPECT_FALSE(has_line_starting(f.view, "TP Hit"));
    EXPECT_EQ(f.count("SL Hit: EURUSDm closed with -$0.00"), 1);
    EXPECT_EQ(f.trade_rows(), rows);
    auto days = f.journal.get_daily_summary();
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0]["total_trades"], 1) << days[0].dump();
}

// One answer of the list that is garbage must neither trigger the trailing stop nor fire it: the
// account below holds EURUSDm (+12.00 or +6.00) and GBPUSDm (0.00); trigger 10, distance 3, lock 5.
struct GarbledListCase {
    const char* name;
    double eurusd_bid;          // the EURUSDm BUY of 0.1 lot opened at 1.1
    std::vector<bool> garbled;  // per poll
    void (*garble)(std::vector<terminal::PositionInfo>&, unsigned long long eurusd);
    bool trail_active_after;
};

class GarbledPositionList : public ::testing::TestWithParam<GarbledListCase> {};

TEST_P(GarbledPositionList, ClosesNothingAndCountsEachPositionOnce) {
    const GarbledListCase& c = GetParam();
    MonitorFixture f;
    auto eurusd = f.open("EURUSDm", "BUY", 1.1);
    f.open("GBPUSDm", "BUY", 1.3);
    f.sim->pin_price("EURUSDm", c.eurusd_bid, c.eurusd_bid);
    bool garble = false;
    f.gate->garble_positions = [&](std::vector<terminal::PositionInfo>& listed) {
        if (garble) c.garble(listed, eurusd);
    };
    for (bool g : c.garbled) {
        garble = g;
        f.monitor().poll();
    }

    EXPECT_FALSE(has_line_starting(f.view, "[GTS] CLOSING ALL POSITIONS!"));
    EXPECT_EQ(f.sim->positions_get()->size(), 2u);
    EXPECT_EQ(f.shell.trailing().state().active, c.trail_active_after);
    EXPECT_EQ(f.trade_rows().size(), 2u);
    for (const auto& shown : f.view.positions) EXPECT_EQ(shown.size(), 2u);
    for (const auto& [count, total] : f.view.stats) EXPECT_EQ(count, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GarbledPositionList,
    ::testing::Values(
        GarbledListCase{"a_position_listed_twice",
                        1.1006,
                        {true, false, false},
                        [](std::vector<terminal::PositionInfo>& listed, unsigned long long eurusd) {
                            for (const auto& p : std::vector<terminal::PositionInfo>(listed))
                                if (p.ticket == eurusd) listed.push_back(p);
                        },
                        false},
        GarbledListCase{"a_profit_that_is_not_a_number",
                        1.1012,
                        {false, true, false},
                        [](std::vector<terminal::PositionInfo>& listed, unsigned long long eurusd) {
                            for (auto& p : listed)
                                if (p.ticket == eurusd) p.profit = std::numeric_limits<double>::quiet_NaN();
                        },
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

// A total that misses a position's profit is not the account's total: the home controls are given
// no number for it (and keep the last total shown), while the count of positions still follows.
TEST(PositionMonitor, ATotalThatMissesAProfitIsNotShownAsTheTotal) {
    MonitorFixture f;
    auto eurusd = f.open("EURUSDm", "BUY", 1.1);
    f.open("GBPUSDm", "BUY", 1.3);
    f.sim->pin_price("EURUSDm", 1.101, 1.101);
    f.monitor().poll();
    ASSERT_EQ(f.view.stats.size(), 1u);
    EXPECT_TRUE(std::isfinite(f.view.stats.back().second));
    f.gate->garble_positions = [&](std::vector<terminal::PositionInfo>& listed) {
        for (auto& p : listed)
            if (p.ticket == eurusd) p.profit = std::numeric_limits<double>::quiet_NaN();
    };
    f.monitor().poll();
    ASSERT_EQ(f.view.stats.size(), 2u);
    EXPECT_EQ(f.view.stats.back().first, 2);
    EXPECT_TRUE(std::isnan(f.view.stats.back().second)) << "shown: " << f.view.stats.back().second;
}

// A profit the terminal could not give (not a number) does not replace the one the last poll saw:
// the close that follows is judged by the last profit that was read.
TEST(PositionMonitor, AProfitThatIsNotANumberKeepsTheLastOneSeen) {
    MonitorFixture f;
    f.settings.set(shell::settings::GLOBAL_TRAILING_ENABLED, false);
    auto ticket = f.open("EURUSDm", "BUY", 1.1);
    f.sim->pin_price("EURUSDm", 1.101, 1.101);
    f.monitor().poll();
    f.gate->garble_positions = [&](std::vector<terminal::PositionInfo>& listed) {
        for (auto& p : listed) p.profit = std::numeric_limits<double>::quiet_NaN();
    };
    f.monitor().poll();
    f.gate->garble_positions = nullptr;
    f.close_by_hand(ticket);
    f.gate->history_down = true;
    f.monitor().poll();

    EXPECT_EQ(f.count("TP Hit: EURUSDm closed with $+10.00"), 1);
    EXPECT_FALSE(f.engine.is_symbol_blocked_for_loss("EURUSD").blocked);
}

// ---- close commands ----

TEST(PositionMonitor, CloseLosingWithoutALoserSendsNothing) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);  // profit exactly 0: neither losing nor winning
    size_t sends = f.faulty->figures().sends;
    f.monitor().close_losing();
    EXPECT_EQ(f.view.lines.back(), (Line{"No negative positions to close", "INFO"}));
    f.monitor().close_winning();
    EXPECT_EQ(f.view.lines.back(), (Line{"No positive positions to close", "INFO"}));
    EXPECT_EQ(f.faulty->figures().sends, sends);
}

TEST(PositionMonitor, CloseLosingAndWinningCloseOnlyTheirSide) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    f.open("GBPUSDm", "SELL", 1.3);
    f.sim->pin_price("EURUSDm", 1.099, 1.099);  // -10.00
    f.sim->pin_price("GBPUSDm", 1.299, 1.299);  // +10.00
    f.monitor().poll();
    f.view.lines.clear();

    f.monitor().close_losing();
    EXPECT_TRUE(f.view.logged("[DEBUG] close_negative_positions() called"));
    EXPECT_TRUE(f.view.logged("Closing 1 negative positions..."));
    EXPECT_TRUE(f.view.logged("Closed EURUSDm (P/L: $-10.00)"));
    EXPECT_TRUE(f.view.logged("Closed 1/1 negative positions"));
    EXPECT_TRUE(f.view.logged("SL Hit: EURUSDm closed with -$10.00")) << "the poll at the end";
    ASSERT_EQ(f.monitor().previous_positions().size(), 1u);
    EXPECT_EQ(f.monitor().previous_positions().begin()->second["symbol"], "GBPUSDm");

    f.monitor().close_winning();
    EXPECT_TRUE(f.view.logged("Closed GBPUSDm (P/L: $+10.00)"));
    EXPECT_TRUE(f.view.logged("Closed 1/1 positive positions"));
    EXPECT_TRUE(f.monitor().previous_positions().empty());
}

// A list that names each position twice: every close command closes each position once and counts
// it once, with no failure for a second close of a position already closed.
TEST(PositionMonitor, CloseCommandsCountAPositionListedTwiceOnce) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    f.open("GBPUSDm", "SELL", 1.3);
    f.open("AUDUSDm", "BUY", 0.65);
    f.sim->pin_price("EURUSDm", 1.099, 1.099);  // -10.00
    f.sim->pin_price("GBPUSDm", 1.301, 1.301);  // -10.00
    f.sim->pin_price("AUDUSDm", 0.651, 0.651);  // +10.00
    f.monitor().poll();
    f.gate->garble_positions = [](std::vector<terminal::PositionInfo>& listed) {
        for (const auto& p : std::vector<terminal::PositionInfo>(listed)) listed.push_back(p);
    };
    f.view.lines.clear();
    f.monitor().close_losing();
    EXPECT_TRUE(f.view.logged("Closing 2 negative positions..."));
    EXPECT_TRUE(f.view.logged("Closed 2/2 negative positions"));
    EXPECT_EQ(f.count("Closed EURUSDm (P/L: $-10.00)"), 1);
    EXPECT_FALSE(has_line_starting(f.view, "Failed to close"));

    f.open("EURUSDm", "BUY", 1.1);
    f.view.lines.clear();
    EXPECT_TRUE(f.monitor().close_all(true));
    EXPECT_TRUE(f.view.logged("Closed 2 positions (0 failed)"));
    EXPECT_TRUE(f.sim->positions_get()->empty());
}

TEST(PositionMonitor, CloseAllAsksUnlessToldNotTo) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    f.open("GBPUSDm", "BUY", 1.3);
    size_t sends = f.faulty->figures().sends;
    f.view.confirm_answer = false;
    f.monitor().close_all();
    EXPECT_EQ(f.view.questions.back(),
              (std::pair<QString, QString>{"Close All", "Close ALL open positions?"}));
    EXPECT_EQ(f.faulty->figures().sends, sends);

    f.monitor().close_all(true);
    EXPECT_EQ(f.view.questions.size(), 1u);
    EXPECT_TRUE(f.view.logged("Closed 2 positions (0 failed)"));
    EXPECT_TRUE(f.sim->positions_get()->empty());
}

// A close-all whose position list cannot be read closed nothing: that is an error, not "Closed 0
// positions (0 failed)" as a success.
TEST(PositionMonitor, CloseAllThatCannotReadThePositionsSaysSo) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    size_t sends = f.faulty->figures().sends;
    f.faulty->fail_next_reads(1);
    f.monitor().close_all(true);
    EXPECT_TRUE(f.view.logged("Cannot read positions - no positions closed"));
    EXPECT_EQ(f.count("Closed 0 positions (0 failed)"), 0);
    EXPECT_EQ(f.faulty->figures().sends, sends);
    EXPECT_EQ(f.sim->positions_get()->size(), 1u);
}

TEST(PositionMonitor, ARepeatedCloseClickSendsOneClose) {
    MonitorFixture f;
    auto ticket = f.open("EURUSDm", "BUY", 1.1);
    f.monitor().poll();
    size_t deals = f.faulty->executed_deals().size();
    // The second click reaches the window while the first close still runs (its poll lets
    // pending events through).
    f.view.on_events = [&] { f.monitor().close_one(static_cast<long long>(ticket)); };
    f.monitor().close_one(static_cast<long long>(ticket));
    f.view.on_events = nullptr;
    EXPECT_EQ(f.faulty->executed_deals().size(), deals + 1);
    EXPECT_EQ(f.count(QString("Closing position %1...").arg(ticket)), 1);
    EXPECT_TRUE(f.view.logged(QString("Position %1 closed successfully").arg(ticket)));
    EXPECT_FALSE(f.monitor().closing(static_cast<long long>(ticket)));
}

TEST(PositionMonitor, AClosedMarketIsToldInABox) {
    MonitorFixture f;
    auto ticket = f.open("EURUSDm", "BUY", 1.1);
    f.faulty->answer_next(terminal::TRADE_RETCODE_MARKET_CLOSED, "Market closed");
    f.monitor().close_one(static_cast<long long>(ticket));
    EXPECT_TRUE(f.view.logged("Market is CLOSED - cannot close position"));
    ASSERT_EQ(f.view.warnings.size(), 1u);
    EXPECT_EQ(f.view.warnings[0].first, "Market Closed");
    EXPECT_EQ(
        f.view.warnings[0].second,
        "Cannot close position - Market is currently CLOSED.\n\nPlease try again when the market opens.");
    EXPECT_EQ(f.monitor().previous_positions().size(), 1u) << "the position stays";

    f.view.lines.clear();
    f.faulty->answer_next(terminal::TRADE_RETCODE_REJECT, "Rejected");
    f.monitor().close_one(static_cast<long long>(ticket));
    EXPECT_TRUE(f.view.logged(QString("Failed to close position %1: Close failed: Rejected").arg(ticket)));
}

// ---- the trailing stop inside a poll ----

json snapshot(const char* symbol, double profit) { return json{{"symbol", symbol}, {"profit", profit}}; }

TEST(GlobalTrailingStopOnTheAccount, WritesItsLinesAndClosesEverythingLosersFirst) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    f.open("GBPUSDm", "BUY", 1.3);
    shell::GlobalTrailingStop& gts = f.shell.trailing();
    auto poll = [&](double a, double b) {
        gts.check({snapshot("GBPUSDm", a), snapshot("EURUSDm", b)}, a + b);
    };
    poll(4.8, 5.0);
    EXPECT_TRUE(f.view.lines.empty());
    poll(5.4, 5.0);
    poll(7.0, 5.0);
    size_t before = f.view.lines.size();
    poll(10.0, -1.0);
    std::vector<Line> closing(f.view.lines.begin() + static_cast<long>(before), f.view.lines.end());
    std::vector<Line> head(f.view.lines.begin(), f.view.lines.begin() + static_cast<long>(before));
    EXPECT_EQ(head, (std::vector<Line>{
                        {"[GTS] ACTIVATED! Profit: $10.40 >= $10.00", "SUCCESS"},
                        {"[GTS] Will close all if profit drops to $7.40 or below $5.00", "INFO"},
                        {"[GTS] New peak: $12.00 (was $10.40)", "SUCCESS"},
                    }));
    ASSERT_GE(closing.size(), 6u);
    EXPECT_EQ(std::vector<Line>(closing.begin(), closing.begin() + 6),
              (std::vector<Line>{
                  {"[GTS] CLOSING ALL POSITIONS!", "WARNING"},
                  {"[GTS] Reason: Drawdown $3.00 >= $3.00 from peak $12.00", "WARNING"},
                  {"[GTS] Locking in profit: $9.00", "SUCCESS"},
                  {"[GTS] Close order: Losses first -> Profits last", "INFO"},
                  {"  1. EURUSDm | LOSS: $-1.00", "INFO"},
                  {"  2. GBPUSDm | PROFIT: $10.00", "INFO"},
              }));
    EXPECT_TRUE(f.view.logged("Closed 2 positions (0 failed)"));
    EXPECT_TRUE(f.sim->positions_get()->empty());
    EXPECT_FALSE(gts.state().active);
    auto toasts = f.toasts_shown();
    EXPECT_TRUE(std::any_of(toasts.begin(), toasts.end(), [](const std::string& t) {
        return t.find("Global Trailing Stop: Locked $9.00 profit") != std::string::npos;
    }));
}

// A close that leaves positions open has locked in nothing: no "Locked" notice, and the trail stays
// active so that the next poll closes what is left.
TEST(GlobalTrailingStopOnTheAccount, AClosingThatLeavesPositionsOpenKeepsTheTrailAndClosesAgain) {
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    f.open("GBPUSDm", "BUY", 1.3);
    shell::GlobalTrailingStop& gts = f.shell.trailing();
    auto poll = [&](double a, double b) {
        gts.check({snapshot("GBPUSDm", a), snapshot("EURUSDm", b)}, a + b);
    };
    auto locked_notices = [&] {
        auto toasts = f.toasts_shown();
        return std::count_if(toasts.begin(), toasts.end(), [](const std::string& t) {
            return t.find("Global Trailing Stop: Locked") != std::string::npos;
        });
    };
    poll(7.0, 5.0);
    f.faulty->answer_next(terminal::TRADE_RETCODE_MARKET_CLOSED, "Market closed");
    poll(4.0, 5.0);
    EXPECT_TRUE(f.view.logged("Closed 1 positions (1 failed)"));
    ASSERT_EQ(f.sim->positions_get()->size(), 1u);
    EXPECT_EQ(locked_notices(), 0);
    EXPECT_EQ(gts.state(), (shell::TrailingState{true, 12.0}));

    f.view.lines.clear();
    gts.check({snapshot("EURUSDm", 5.0)}, 5.0);
    EXPECT_TRUE(f.view.logged("[GTS] Reason: Profit $5.00 <= min lock $5.00"));
    EXPECT_TRUE(f.view.logged("Closed 1 positions (0 failed)"));
    EXPECT_TRUE(f.sim->positions_get()->empty());
    EXPECT_FALSE(gts.state().active);
    EXPECT_EQ(locked_notices(), 1);
}

TEST(GlobalTrailingStopOnTheAccount, ResetsWhenAllCloseAndReadsItsSettingsAtEveryPoll) {
    MonitorFixture f;
    shell::GlobalTrailingStop& gts = f.shell.trailing();
    gts.check({snapshot("EURUSDm", 11.0)}, 11.0);
    ASSERT_TRUE(gts.state().active);
    gts.check({}, 0.0);
    EXPECT_EQ(f.view.lines.back(), (Line{"[GTS] Reset - no open positions", "INFO"}));
    gts.check({snapshot("EURUSDm", 7.0)}, 7.0);
    EXPECT_FALSE(gts.state().active) << "a later position is not judged by the old peak";

    gts.check({snapshot("EURUSDm", 12.0)}, 12.0);
    f.settings.set(shell::settings::GLOBAL_TRAILING_DISTANCE, 1.0);
    f.view.lines.clear();
    gts.check({snapshot("EURUSDm", 10.9)}, 10.9);
    EXPECT_EQ(f.view.lines.at(1),
              (Line{"[GTS] Reason: Drawdown $1.10 >= $1.00 from peak $12.00", "WARNING"}));
}

// The trail is on one account's summed profit: connected to another account, a peak reached on
// the first is no reason to close the new account's positions, however low their total.
TEST(GlobalTrailingStopOnTheAccount, APeakOfTheFirstAccountClosesNothingOnAnother) {
    constexpr long long SMALL_LOGIN = 51000103;
    MonitorFixture f;
    f.open("EURUSDm", "BUY", 1.1);
    f.sim->pin_price("EURUSDm", 1.102, 1.102);
    f.monitor().poll();
    ASSERT_EQ(f.shell.trailing().state(), (shell::TrailingState{true, 20.0}));

    auto r = f.executor.connect(SMALL_LOGIN, "Kestrel#Small", "KestrelTrade-MT5Trial");
    ASSERT_TRUE(r.value("success", false)) << r.dump();
    f.shell.session().on_mt5_connected({{"name", "Small Demo"}});
    f.sim->pin_price("GBPUSDm", 1.3, 1.3);
    ASSERT_TRUE(f.send_raw("GBPUSDm", terminal::ORDER_TYPE_BUY, 0.01, 1.3));  // what 100 of margin holds
    const auto small = f.sim->positions_get().value().at(0).ticket;
    f.view.lines.clear();
    f.monitor().poll();
    EXPECT_FALSE(has_line_starting(f.view, "[GTS] CLOSING ALL POSITIONS!")) << all_lines(f.view);
    ASSERT_EQ(f.sim->positions_get()->size(), 1u);
    EXPECT_EQ(f.sim->positions_get()->front().ticket, small);
    EXPECT_FALSE(f.shell.trailing().state().active);

    // Its own total reaching the trigger starts the trail afresh, from its own peak.
    f.sim->pin_price("GBPUSDm", 1.311, 1.311);
    f.monitor().poll();
    EXPECT_EQ(f.shell.trailing().state().active, true);
    EXPECT_NEAR(f.shell.trailing().state().peak_profit, 11.0, 1e-6);
}

TEST(GlobalTrailingStopOnTheAccount, RunsInsideEveryPollOnlyWhileSwitchedOn) {
    MonitorFixture f;
    f.settings.set(shell::settings::GLOBAL_TRAILING_TRIGGER, 1.0);
    f.open("EURUSDm", "BUY", 1.1);
    f.sim->pin_price("EURUSDm", 1.102, 1.102);
    f.settings.set(shell::settings::GLOBAL_TRAILING_ENABLED, false);
    f.monitor().poll();
    EXPECT_FALSE(f.shell.trailing().state().active);
    f.settings.set(shell::settings::GLOBAL_TRAILING_ENABLED, true);
    f.monitor().poll();
    EXPECT_TRUE(f.shell.trailing().state().active);
    EXPECT_TRUE(f.view.logged("[GTS] ACTIVATED! Profit: $20.00 >= $1.00"));
}

}  // namespace
}  // namespace mvx::test
