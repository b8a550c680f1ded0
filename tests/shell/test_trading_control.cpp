// Whole signal cycles through the trading control, without a window: the simulated broker terminal,
// the stand-in web service on 127.0.0.1, a journal in a temporary folder, hand-driven timers and the
// manual clock.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/quellmark_loader.h"
#include "journal/database_manager.h"
#include "journal/equity_guard_manager.h"
#include "notify/notification_manager.h"
#include "notify/notify_test_support.h"
#include "shell/role_based_control.h"
#include "shell/session_flow.h"
#include "shell/trading_control.h"
#include "shell_doubles.h"
#include "simulator/service/web_service.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::shell;
using json = nlohmann::ordered_json;
using Line = test::RecordingView::Line;

namespace {

constexpr const char* kToken = "shell-cycle-token";
constexpr long long kLogin = 51000101;

// One pair more than the fifteen trades the engine lets through, so that exactly one signal is
// left over.
const std::vector<std::string> SIXTEEN_PAIRS = {"EURUSD", "GBPUSD", "USDJPY", "USDCHF", "AUDUSD", "USDCAD",
                                                "NZDUSD", "EURGBP", "EURJPY", "GBPJPY", "EURCHF", "EURAUD",
                                                "EURCAD", "EURNZD", "GBPCHF", "AUDJPY"};

// Holds a complete trading stack whose time and replies the tests control. The objects refer to
// one another by reference or bare pointer, so the order of the members and of the teardown
// matters.
class SignalCycle : public ::testing::Test {
protected:
    void SetUp() override { build({"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "XAUUSD"}); }
    // The shell goes first because it refers to the client, the executor, the engine and the
    // notifications. The null checks cover a build that ended early at a failed ASSERT.
    void TearDown() override {
        shell.reset();
        if (notifications) notifications->cleanup();
        if (service) service->stop();
    }

    // Replaces the terminal, the service, the engine and the shell; a test may call it again after
    // SetUp to get other instruments or a loss filter. The settings, the journal, the view and the
    // timers are kept, and a new shell needs sign_in_and_connect again.
    void build(const std::vector<std::string>& instruments,
               std::shared_ptr<engine::QuellmarkLibrary> filter = nullptr) {
        shell.reset();
        if (service) service->stop();
        sim::SimulatedTerminal::Options options;
        options.profile = "kestrel";
        terminal = std::make_shared<sim::SimulatedTerminal>(options);
        executor = std::make_unique<terminal::MT5Executor>(terminal);
        auto connected = executor->connect(kLogin, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
        ASSERT_TRUE(connected.value("success", false)) << connected.dump();

        sim::WebServiceConfig config;
        config.signals.instruments = instruments;
        // No confidence floor and room for every instrument: the tests count on one generated
        // signal for each, for example "Fetched 5 signals" for the five of SetUp.
        config.signals.min_confidence = 0.0;
        config.signals.max_signals = static_cast<int>(instruments.size());
        sim::ServiceUser user;
        user.token = kToken;
        config.users.push_back(user);
        service = std::make_unique<sim::WebService>(config);
        ASSERT_TRUE(service->start()) << service->error();
        client = std::make_unique<service::MarovintexAPIClient>(service->base_url());
        client->set_token(kToken);
        // The settings, the guard and the journal are passed as bare addresses. They are declared
        // above the engine and so are destroyed after it.
        engine = std::make_unique<engine::SignalTradingManager>(
            *client, *executor, engine::TradingConfig{15, 15, 2.0, 0.1, 0.01}, &settings,
            engine::EngineServices{&guard, &db, std::move(filter)});
        notifications = std::make_unique<notify::NotificationManager>(dir / "no_sounds", toasts);
        notifications->set_use_custom_toast(false);
        shell = std::make_unique<Shell>(
            ShellServices{settings, *client, *executor, *engine, &db, notifications.get()}, view, runner,
            timers);
        // Connects the engine's events to the trading control; the trade lines and figures the
        // tests read depend on it.
        shell->trading().setup_trading_manager_callbacks();
    }

    // The toasts shown so far (after the connection's own), once every one started has been answered.
    std::vector<std::string> toasts_shown() {
        notifications->wait_for_system_toasts();
        std::vector<std::string> shown;
        auto all = toasts->shown();
        for (size_t i = connection_toasts; i < all.size(); ++i)
            shown.push_back(all[i].title + ": " + all[i].message);
        return shown;
    }
    // How many toasts there were when sign_in_and_connect finished; toasts_shown leaves out that
    // many from the front.
    size_t connection_toasts = 0;
    // toasts_shown puts the title before the message, so the text is searched for anywhere in the
    // string and not just at its start.
    int entry_toasts() {
        auto shown = toasts_shown();
        return static_cast<int>(std::count_if(shown.begin(), shown.end(), [](const std::string& t) {
            return t.find("Trade Entry: ") != std::string::npos;
        }));
    }

    // Hands the session the results of a login and a connection directly; the executor itself was
    // connected in build. The toasts this raises are waited for before they are counted, since a
    // late one would be taken for a toast of the test.
    void sign_in_and_connect() {
        shell->session().on_login_success({{"user_name", "Ana"}});
        shell->session().on_mt5_connected({{"name", "Demo Trader"}, {"login", kLogin}});
        notifications->wait_for_system_toasts();
        connection_toasts = toasts->shown().size();
    }

    // Compares the whole message. Lines whose tail varies, such as those with a price, go through
    // count_prefix.
    int count(const QString& message) const {
        return static_cast<int>(std::count_if(view.lines.begin(), view.lines.end(),
                                              [&](const Line& l) { return l.message == message; }));
    }
    int count_prefix(const QString& prefix) const {
        return static_cast<int>(std::count_if(view.lines.begin(), view.lines.end(),
                                              [&](const Line& l) { return l.message.startsWith(prefix); }));
    }
    // Counts the cycles that began, not those that finished: a cycle skipped for a lost connection
    // or ended by an exception has written this line too.
    int cycles() const { return count("SIGNAL CHECK CYCLE STARTING..."); }
    std::string all_lines() const {
        std::string s;
        for (const auto& l : view.lines)
            s += "[" + l.level.toStdString() + "] " + l.message.toStdString() + "\n";
        return s;
    }
    // The trading control's own line for an opened trade, "TRADE OPENED: {direction} {symbol} ...".
    int control_trade_lines() const {
        // The direction must follow the colon, so a line that opens with the same words but goes
        // on differently is not counted.
        return count_prefix("TRADE OPENED: BUY ") + count_prefix("TRADE OPENED: SELL ");
    }

    // With local time set to UTC, local midnight is 00:00 in the utc() times the tests use.
    test::ScopedEnv tz{"TZ", std::string("UTC")};
    test::ScopedManualClock clock{test::utc(2026, 1, 7, 10, 0)};  // a Wednesday, forex open
    test::TempDir dir;
    // Members are built in the order of their declaration, so this one, the journal and the guard
    // must stay below dir, whose path they use.
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    MemorySettings settings;
    journal::DatabaseManager db{dir / "trading_stats.db"};
    journal::EquityGuardManager guard{dir.path()};
    std::shared_ptr<sim::SimulatedTerminal> terminal;
    std::unique_ptr<terminal::MT5Executor> executor;
    std::unique_ptr<sim::WebService> service;
    std::unique_ptr<service::MarovintexAPIClient> client;
    std::unique_ptr<engine::SignalTradingManager> engine;
    test::RecordingView view;
    // SDL's dummy driver plays to no device, so the sounds work on a machine without audio. It is
    // set before build creates the notification manager.
    test::ScopedEnv audio{"SDL_AUDIODRIVER", std::string("dummy")};
    // Shared with the notification manager; the fixture keeps its own handle to read what was
    // shown.
    std::shared_ptr<test::RecordingNotifier> toasts = std::make_shared<test::RecordingNotifier>();
    std::unique_ptr<notify::NotificationManager> notifications;
    // Work and its callback finish inside the call, so everything a cycle causes can be checked as
    // soon as timers.advance returns.
    InlineTaskRunner runner;
    // Time passes for the timers only through advance, which lets a test stop one millisecond
    // short of a cycle.
    test::ManualTimers timers;
    std::unique_ptr<Shell> shell;
};

TEST_F(SignalCycle, StartTradesJournalsNotifiesEveryThirtySecondsUntilStop) {
    sign_in_and_connect();
    TradingControl& trading = shell->trading();
    trading.start_trading();
    // Comparing the whole list also shows that START raised just this one toast.
    EXPECT_EQ(toasts_shown(), std::vector<std::string>{"Marovintex - Connected: Auto-trading started (ML)"});
    EXPECT_EQ(view.figures["today_trades"], 0);
    EXPECT_EQ(view.figures["signals"], 0);

    timers.advance(999);
    EXPECT_EQ(cycles(), 0) << "the first cycle comes a second after START";
    timers.advance(1);
    ASSERT_EQ(cycles(), 1);

    // The cycle's lines, in order, around what the engine wrote into them.
    auto at = [&](const QString& m) {
        // Finds the first line with that text. Iterators of one vector compare by position, so
        // EXPECT_LT on two results checks the order of their lines. A missing line gives end(),
        // hence the ASSERT_NE before a result is dereferenced.
        return std::find_if(view.lines.begin(), view.lines.end(),
                            [&](const Line& l) { return l.message == m; });
    };
    EXPECT_LT(at("SIGNAL CHECK CYCLE STARTING..."), at("Calling check_and_execute()..."));
    EXPECT_LT(at("Calling check_and_execute()..."), at("MT5 connected: True"));
    EXPECT_LT(at("MT5 connected: True"), at("Fetching signals from API..."));
    ASSERT_NE(at("Fetched 5 signals"), view.lines.end()) << all_lines();
    EXPECT_LT(at("Fetched 5 signals"), at("Filtering signals..."));
    EXPECT_LT(at("Filtering signals..."), at("Tradeable signals: 5"));
    EXPECT_EQ(count_prefix("  Signal: "), 5);
    EXPECT_EQ(count_prefix("  Ready to trade: "), 5);
    ASSERT_NE(at("Executed 5 trades"), view.lines.end()) << all_lines();
    EXPECT_EQ(at("Executed 5 trades")->level, "SUCCESS");
    // A cycle that runs to its end closes with the same rule of forty signs that it opened with.
    EXPECT_EQ(view.lines.back(), (Line{QString(40, '='), "INFO"}));

    // Each opened trade: the control's line, a journal row under the account number, a sound.
    EXPECT_EQ(control_trade_lines(), 5) << all_lines();
    EXPECT_EQ(entry_toasts(), 5);
    EXPECT_EQ(db.count_trades_opened_today(std::to_string(kLogin)), 5);
    // An account that traded nothing counts none, so the five rows belong to the login above.
    EXPECT_EQ(db.count_trades_opened_today(std::string("999")), 0);
    EXPECT_EQ(view.figures["today_trades"], 5);
    EXPECT_EQ(view.figures["signals"], 5);
    auto positions = executor->get_positions();
    ASSERT_EQ(positions.size(), 5u);
    for (const auto& p : positions) {
        // Only the first six characters are used, the length of every instrument here, so whatever
        // the terminal may append to a symbol does not matter. The space at the end closes the
        // name.
        const QString line =
            QString::fromStdString("TRADE OPENED: " + p.type + " " + p.symbol.substr(0, 6) + " ");
        EXPECT_EQ(count_prefix(line), 1) << line.toStdString() << "\n" << all_lines();
    }

    // The monitor's timer runs from START: the next cycles come at 30 s, 60 s, ...
    timers.advance(28999);
    // The clock stands at 1000 + 28999 = 29999 ms after START. The second cycle is due at 30000,
    // not 30 seconds after the first cycle, which would be 31000.
    EXPECT_EQ(cycles(), 1);
    timers.advance(1);
    EXPECT_EQ(cycles(), 2) << "then every 30 seconds";
    timers.advance(30000);
    EXPECT_EQ(cycles(), 3);
    EXPECT_TRUE(view.logged("No tradeable signals after filtering")) << "all five are open now";
    EXPECT_EQ(view.figures["signals"], 5) << "the same signals fetched again are not counted twice";

    trading.stop_trading();
    EXPECT_EQ(view.lines.back(), (Line{"Auto-trading STOPPED", "WARNING"}));
    // Long enough for four more intervals of 30 seconds, had the timer been left running.
    timers.advance(120000);
    EXPECT_EQ(cycles(), 3);
    // STOP ends the search for new trades and leaves the open positions alone.
    EXPECT_EQ(executor->get_positions().size(), 5u);
}

TEST_F(SignalCycle, QueuedCycleAfterStopDoesNothing) {
    sign_in_and_connect();
    shell->trading().start_trading();
    shell->trading().stop_trading();
    // The number of lines is compared afterwards, so a cycle that only announced itself and then
    // gave up would fail the test too.
    const size_t lines = view.lines.size();
    // The timer's own queued timeout, delivered late.
    shell->trading().check_and_execute_signals();
    // Passes the moment at which the first cycle of the stopped START was due.
    timers.advance(1000);
    EXPECT_EQ(view.lines.size(), lines);
    EXPECT_EQ(terminal->order_send_count(), 0u);
}

// The window closes within a second of START: the first cycle, already waiting, must not fetch or
// trade after the shutdown (the event loop still turns until the window is gone).
TEST_F(SignalCycle, TheFirstCycleDoesNotRunAfterTheWindowClosed) {
    sign_in_and_connect();
    shell->trading().start_trading();
    shell->shutdown();
    // Two ways into a cycle are tried after the shutdown: the delayed first one falls due here,
    // and the direct call below stands for a timeout that was already queued.
    timers.advance(1000);
    shell->trading().check_and_execute_signals();
    EXPECT_EQ(cycles(), 0) << all_lines();
    EXPECT_EQ(terminal->order_send_count(), 0u);
}

TEST_F(SignalCycle, AFirstCycleQueuedBeforeStopDoesNotRunAfterTheNextStart) {
    sign_in_and_connect();
    shell->trading().start_trading();
    shell->trading().stop_trading();
    timers.advance(500);
    // START again while the first START's delayed cycle is still waiting.
    shell->trading().start_trading();
    // The second START came at 500 ms, so this reaches 1499 ms. The cycle left from the first
    // START was due at 1000 ms and has been passed; the one that counts is due at 1500.
    timers.advance(999);
    EXPECT_EQ(cycles(), 0) << "the first cycle comes 1 s after the START that is running, not earlier\n"
                           << all_lines();
    timers.advance(1);
    EXPECT_EQ(cycles(), 1);
    // Counted from the second START this is 1000 + 28999 = 29999 ms, one short of its interval.
    timers.advance(28999);
    EXPECT_EQ(cycles(), 1) << all_lines();
    timers.advance(1);
    EXPECT_EQ(cycles(), 2) << "then every 30 s from that START";
}

TEST_F(SignalCycle, DisconnectedTerminalSkipsTheCycleWithoutClosingLine) {
    sign_in_and_connect();
    shell->trading().start_trading();
    // The connection is lost between START and the first cycle, so the cycle itself has to notice
    // it, before it fetches anything.
    executor->disconnect();
    timers.advance(1000);
    ASSERT_EQ(cycles(), 1);
    EXPECT_EQ(view.lines.back(), (Line{"MT5 not connected - skipping", "WARNING"})) << all_lines();
    EXPECT_TRUE(view.logged("MT5 connected: False"));
    EXPECT_EQ(count(QString(40, '=')), 1) << "the opening rule only";
    EXPECT_FALSE(view.logged("Fetching signals from API..."));
    EXPECT_TRUE(shell->trading().signal_monitor_running()) << "the next cycle tries again";
}

TEST_F(SignalCycle, ExceptionInACycleIsReportedAndTheNextCycleRuns) {
    // The loss filter module raises for the instrument "BOOM"; filtering lets that reach the cycle.
    test::TempDir module_dir;
    // The loader searches a directory for a fixed file name, so the test module is copied under
    // that name into a directory of its own.
    std::filesystem::copy_file(FAKE_QUELLMARK_FILTER, module_dir / engine::quellmark_filter_file_name());
    auto library = engine::QuellmarkLibrary::load({module_dir.path()});
    ASSERT_TRUE(library->available()) << library->error();
    // The engine takes its filter when it is built, so the stack from SetUp is replaced before
    // signing in.
    build({"EURUSD"}, library);
    // Fixed signals take the place of the generated ones until they are set to nullopt below.
    service->set_fixed_signals(json::array({{{"id", "S-1"}, {"symbol", "BOOM"}, {"direction", "BUY"}}}));
    sign_in_and_connect();
    shell->trading().start_trading();
    timers.advance(1000);

    auto error =
        std::find(view.lines.begin(), view.lines.end(), Line{"Signal check error: filter exploded", "ERROR"});
    ASSERT_NE(error, view.lines.end()) << all_lines();
    // The line after the error is read next, so it must exist.
    ASSERT_NE(error + 1, view.lines.end());
    EXPECT_EQ((error + 1)->level, "ERROR");
    EXPECT_TRUE((error + 1)->message.startsWith("Traceback: ")) << (error + 1)->message.toStdString();
    // Something must follow the prefix; a bare "Traceback: " is not enough.
    EXPECT_GT((error + 1)->message.size(), QString("Traceback: ").size());
    EXPECT_EQ(count(QString(40, '=')), 1) << "the guard ends the cycle";

    service->set_fixed_signals(std::nullopt);  // generated signals again
    timers.advance(30000);
    EXPECT_EQ(cycles(), 2);
    EXPECT_TRUE(view.logged("Executed 1 trades")) << all_lines();
    // One from each cycle: S-1, counted although filtering it failed, and the generated EURUSD
    // signal.
    EXPECT_EQ(view.figures["signals"], 2);
}

TEST_F(SignalCycle, FifteenSymbolsTradedAndClosedLeaveRoomForTheNextSignal) {
    build(SIXTEEN_PAIRS);
    sign_in_and_connect();
    shell->trading().start_trading();
    timers.advance(1000);
    ASSERT_EQ(executor->get_positions().size(), 15u) << all_lines();
    ASSERT_EQ(engine->session_tracker.traded_symbols().size(), 15u);
    std::set<std::string> traded;
    // Reduced to six characters, the length of every pair, so that terminal symbols can be
    // compared with the names in SIXTEEN_PAIRS.
    for (const auto& p : executor->get_positions()) traded.insert(p.symbol.substr(0, 6));
    std::vector<std::string> untraded;
    for (const auto& pair : SIXTEEN_PAIRS)
        if (!traded.count(pair)) untraded.push_back(pair);
    ASSERT_EQ(untraded.size(), 1u) << "the sixteenth signal met the limit";

    // Every position closes (by hand on the terminal). The position monitor sees the closes; those
    // at a loss block their symbols until 05:00, so the signal left over is what can trade now.
    executor->close_all_positions();
    ASSERT_TRUE(executor->get_positions().empty());
    // The checks below must see the lines of the next cycle only; the first cycle's lines would
    // blur them.
    view.lines.clear();
    timers.advance(30000);
    // Without the synchronisation the tracker would still hold 15 symbols and refuse every signal.
    EXPECT_FALSE(view.logged("Executed 0 trades")) << all_lines();
    std::set<std::string> open_now;
    for (const auto& p : executor->get_positions()) open_now.insert(p.symbol.substr(0, 6));
    // The leftover pair never had a position, so no loss can have blocked it, and it must be among
    // those opened now.
    EXPECT_TRUE(open_now.count(untraded[0])) << all_lines();
    EXPECT_EQ(engine->session_tracker.traded_symbols().size(), open_now.size())
        << "the tracker holds what is open, nothing of before";
}

// START with the role-based mode chosen hands over to the role-based start (tests/shell/
// test_role_based_control.cpp); here its manager cannot be built, so the controls reset and no
// signal cycle ever runs.
TEST_F(SignalCycle, RoleBasedModeHandsOverAndAFailedRoleBasedStartResetsTheControls) {
    sign_in_and_connect();
    // The factory throws in place of building a manager, which takes the role-based start into its
    // error path.
    shell->role_based().set_manager_factory([](shell::RoleBasedControl::Manager::LogCallback)
                                                -> std::unique_ptr<shell::RoleBasedControl::Manager> {
        throw std::runtime_error("no strategy");
    });
    // Chosen before START, because start_trading decides there which mode to run.
    view.role_based_mode = true;
    shell->trading().start_trading();
    EXPECT_FALSE(shell->trading().auto_trade_enabled());
    EXPECT_TRUE(view.logged("STARTING ROLE-BASED TRADING MODE"));
    EXPECT_TRUE(view.logged("Error importing role_based_trader: no strategy"));
    EXPECT_EQ(view.lines.back(), (Line{"Auto-trading STOPPED", "WARNING"}));
    // The view was told about the running state once, and that was to show it as stopped; it never
    // showed trading as running.
    EXPECT_EQ(view.trading_running, std::vector<bool>{false});
    EXPECT_TRUE(toasts_shown().empty());
    // A minute would hold the delayed first cycle and the ones at 30 and 60 seconds.
    timers.advance(60000);
    EXPECT_EQ(cycles(), 0);
}

TEST_F(SignalCycle, SignalsTodayStartAgainAtLocalMidnight) {
    sign_in_and_connect();
    shell->trading().start_trading();
    timers.advance(1000);
    EXPECT_EQ(view.figures["signals"], 5);
    // Ten seconds into the next day, set before the timer brings the next cycle, so that this
    // cycle is the first to see the new date.
    clock->set(test::utc(2026, 1, 8, 0, 0, 10));
    service->set_fixed_signals(json::array({{{"id", "S-9"}, {"symbol", "EURUSD"}, {"direction", "BUY"}}}));
    // Leaves only lines written after midnight, which is what makes control_trade_lines a count of
    // today's trades below.
    view.lines.clear();
    timers.advance(30000);
    // Without a new start at midnight this would read 5 + 1 = 6.
    EXPECT_EQ(view.figures["signals"], 1);
    // Only what opened since midnight (the night may have closed yesterday's EURUSD and let it in again).
    EXPECT_EQ(view.figures["today_trades"], control_trade_lines()) << "yesterday's trades are not today's";
    // Only one signal is on offer now, so at most one trade can open.
    EXPECT_LE(control_trade_lines(), 1);
}

TEST_F(SignalCycle, OpenedTradeWithOddFieldsIsShownAndJournalFailureIgnored) {
    sign_in_and_connect();
    TradingControl& trading = shell->trading();
    // The handler is called directly, without the engine, so the fields can be chosen freely. The
    // ticket is the largest unsigned 64-bit number, which no signed 64-bit value can hold.
    trading.on_trade_executed({{"symbol", "EURUSD"},
                               {"direction", "SELL"},
                               {"lot_size", 0.05},
                               {"price", 1.1},
                               {"ticket", 18446744073709551615ull}});
    EXPECT_EQ(view.lines.back().message, "TRADE OPENED: SELL EURUSD 0.05 lots @ 1.10000");
    EXPECT_EQ(db.count_trades_opened_today(), 1) << "a ticket that does not fit is journalled as 0";
    EXPECT_EQ(view.figures["today_trades"], 1);

    // A journal damaged behind the program's back: the trade is still shown and notified, and the
    // figure keeps its last value rather than showing a wrong one.
    SQLite::Database(db.db_path().string(), SQLite::OPEN_READWRITE).exec("DROP TABLE trades");
    // With every field absent the line falls back to "N/A" and zeros, and the handler must not
    // throw.
    trading.on_trade_executed(json::object());
    EXPECT_EQ(view.lines.back().message, "TRADE OPENED: N/A N/A 0.0 lots @ 0.00000");
    // One for each of the two calls, so the failed journal write did not hold back the second
    // toast.
    EXPECT_EQ(entry_toasts(), 2);
    EXPECT_EQ(toasts_shown().front(), "Marovintex - Trade Entry: SELL EURUSD @ 1.10000");
}

}  // namespace
