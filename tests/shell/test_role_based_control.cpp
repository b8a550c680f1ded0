// The role-based mode of START on the simulated broker: the first start selects the symbols on the
// manager's worker and then trades, a trade reported by the trading thread reaches the view, the
// journal and the positions refresh, STOP during the selection, a selection without symbols, the
// loss count from closes and the shutdown while the loop runs.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "engine/quellmark_loader.h"
#include "journal/database_manager.h"
#include "role_based_fixture.h"
#include "shell/position_monitor.h"
#include "shell/role_based_control.h"
#include "shell/session_flow.h"
#include "shell/trading_control.h"
#include "shell_doubles.h"
#include "terminal/executor_format.h"

namespace {

using namespace mvx;
using namespace mvx::strategy_test;
using namespace std::chrono_literals;

// Runs work at once; posts wait in a queue that the test thread drains, as the GUI thread would.
class QueuedRunner final : public shell::TaskRunner {
public:
    void run(Work work, Done done = {}) override {
        const std::string error = shell::run_guarded(work);
        if (done) done(error);
    }
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    void drain() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

class RoleBasedMode : public ::testing::Test {
protected:
    RoleBasedMode()
        : sim(std::make_shared<sim::SimulatedTerminal>(quiet_broker("harbor"))),
          terminal(std::make_shared<SignalTerminal>(sim)),
          executor(terminal),
          api_client("http://127.0.0.1:9"),
          engine(api_client, executor, engine::TradingConfig{}, &settings),
          journal(dir / "trading_stats.db"),
          guard(dir.path()),
          shell(shell::ShellServices{settings, api_client, executor, engine, &journal}, view, runner,
                timers) {
        sim->initialize();
        executor.set_connected(true);
        executor.set_login(sim->current_login());
        // The loss filter's lists make the selection quick: no back-tests.
        quellmark =
            engine::QuellmarkLibrary::load({std::filesystem::path(FAKE_QUELLMARK_FILTER).parent_path()});
        control().set_manager_factory([this](shell::RoleBasedControl::Manager::LogCallback on_log) {
            strategy::ManagerOptions options;
            options.terminal = terminal;
            options.selector = strategy::StrategySelectorLibrary::load({});
            options.quellmark = quellmark;
            options.equity_guard = &guard;
            return std::make_unique<shell::RoleBasedControl::Manager>(executor, api_client, std::move(on_log),
                                                                      options);
        });
    }
    ~RoleBasedMode() override { shell.shutdown(); }

    shell::RoleBasedControl& control() { return shell.role_based(); }
    // Until the selection's outcome reached the view.
    bool finish_selection() {
        const bool done = pump_until([&] {
            runner.drain();
            return control().role_based_initialized() && !control().role_based_manager()->initializing();
        });
        QCoreApplication::processEvents();
        runner.drain();
        return done;
    }
    // A 0.01-lot buy of EURUSD at 1.10000 (the price pinned by the caller), marked as the given mode
    // marks its orders; whether the simulated broker filled it.
    bool buy_eurusd(long long magic, const std::string& comment = "") {
        terminal::TradeRequest r;
        r.symbol = "EURUSD";
        r.type = terminal::ORDER_TYPE_BUY;
        r.volume = 0.01;
        r.price = 1.10000;
        r.magic = magic;
        r.comment = comment;
        r.type_filling = terminal::ORDER_FILLING_IOC;
        const auto sent = sim->order_send(r);
        return sent && sent->retcode == terminal::TRADE_RETCODE_DONE;
    }
    int count(const QString& line) const {
        return static_cast<int>(
            std::count_if(view.lines.begin(), view.lines.end(),
                          [&](const test::RecordingView::Line& l) { return l.message == line; }));
    }

    test::ScopedManualClock clock;
    test::TempDir dir;
    MemorySettings settings;
    std::shared_ptr<sim::SimulatedTerminal> sim;
    std::shared_ptr<SignalTerminal> terminal;
    terminal::MT5Executor executor;
    service::MarovintexAPIClient api_client;
    engine::SignalTradingManager engine;
    journal::DatabaseManager journal;
    journal::EquityGuardManager guard;
    std::shared_ptr<engine::QuellmarkLibrary> quellmark;
    test::RecordingView view;
    QueuedRunner runner;
    test::ManualTimers timers;
    shell::Shell shell;
};

TEST_F(RoleBasedMode, FirstStartSelectsShowsProgressThenTradesFromTheLoop) {
    terminal->force_buy("EURUSD");
    control().start_role_based_trading();
    EXPECT_EQ(view.lines.at(0).message, QString(50, '='));
    EXPECT_EQ(view.lines.at(1).message, "STARTING ROLE-BASED TRADING MODE");
    EXPECT_TRUE(view.logged("Initializing role-based trading..."));
    EXPECT_TRUE(view.logged("This will scan symbols and run backtests."));
    EXPECT_EQ(view.role_initializing, std::vector<bool>{true});

    ASSERT_TRUE(finish_selection());
    const auto passed = control().role_based_manager()->trader().validated_symbol_names();
    ASSERT_FALSE(passed.empty());
    EXPECT_TRUE(
        view.logged("Backtesting EURUSD... (1/" +
                    QString::number(std::min<std::size_t>(terminal->sim().symbols_get()->size(), 50)) +
                    ")") ||
        std::any_of(view.lines.begin(), view.lines.end(), [](const auto& l) {
            return l.message.startsWith("Backtesting ") && l.message.endsWith(")");
        }));
    EXPECT_EQ(view.role_initializing, (std::vector<bool>{true, false}));
    EXPECT_EQ(view.role_status.first, static_cast<int>(passed.size()));
    EXPECT_GT(view.role_status.second, 0.0);  // the listed symbols count 60 %
    EXPECT_LT(view.role_status.second, 0.61);
    EXPECT_TRUE(view.logged(QString("Initialization complete: %1 symbols validated").arg(passed.size())));
    EXPECT_TRUE(view.logged("Role-Based trading STARTED"));
    EXPECT_TRUE(view.logged("Scanning for signals every 60 seconds..."));
    EXPECT_EQ(view.status, "Trading Bot Running (Role-Based Mode)");
    EXPECT_EQ(view.trading_running.back(), true);
    EXPECT_TRUE(control().auto_trade_enabled());

    // The loop's first cycle trades on its own thread; its report reaches the view when posted.
    ASSERT_TRUE(clock->await_wait(1));
    runner.drain();
    const auto positions = *sim->positions_get();
    const auto eur =
        std::find_if(positions.begin(), positions.end(), [](const auto& p) { return p.symbol == "EURUSD"; });
    ASSERT_NE(eur, positions.end());
    const auto line = std::find_if(view.lines.begin(), view.lines.end(), [](const auto& l) {
        return l.message.startsWith("ROLE-BASED TRADE: BUY EURUSD ");
    });
    ASSERT_NE(line, view.lines.end());
    EXPECT_EQ(line->level, "SUCCESS");
    EXPECT_EQ(line->message, QString("ROLE-BASED TRADE: BUY EURUSD %1 lots @ %2")
                                 .arg(QString::fromStdString(terminal::format_real(eur->volume)))
                                 .arg(eur->price_open, 0, 'f', 5));
    SQLite::Database db((dir / "trading_stats.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT symbol, order_type, account_id FROM trades WHERE ticket = ?");
    q.bind(1, static_cast<int64_t>(eur->ticket));
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "EURUSD");
    EXPECT_EQ(q.getColumn(1).getString(), "BUY");
    EXPECT_EQ(q.getColumn(2).getString(), std::to_string(*sim->current_login()));
    EXPECT_EQ(view.figures["today_trades"], static_cast<int>(positions.size())) << "the home count follows";
    // The positions are refreshed half a second after the trade.
    EXPECT_GE(timers.pending_shots(), 1u);
    const std::size_t shots = timers.pending_shots();
    timers.advance(499);
    EXPECT_EQ(timers.pending_shots(), shots);
    timers.advance(1);
    EXPECT_LT(timers.pending_shots(), shots);
}

TEST_F(RoleBasedMode, StopDuringTheSelectionKeepsItsSymbolsAndTheNextStartTradesAtOnce) {
    control().start_role_based_trading();
    shell.trading().stop_trading();
    view.trading_running.push_back(false);  // the controls' own STOP
    ASSERT_TRUE(finish_selection());
    EXPECT_TRUE(control().role_based_initialized());
    EXPECT_FALSE(view.logged("Role-Based trading STARTED"));
    EXPECT_FALSE(control().role_based_manager()->is_running());
    EXPECT_EQ(view.trading_running.back(), false);
    const auto symbols = control().role_based_manager()->trader().validated_symbol_names();
    EXPECT_FALSE(symbols.empty());

    control().start_role_based_trading();
    EXPECT_EQ(count("Initializing role-based trading..."), 1);
    EXPECT_EQ(count("Role-Based trading STARTED"), 1);
    EXPECT_EQ(control().role_based_manager()->trader().validated_symbol_names(), symbols);

    shell.trading().stop_trading();
    EXPECT_TRUE(view.logged("Role-Based trading STOPPED"));
    EXPECT_FALSE(control().role_based_manager()->is_running());

    // And a third start after that STOP: still no new selection.
    control().start_role_based_trading();
    EXPECT_EQ(count("Initializing role-based trading..."), 1);
    EXPECT_EQ(count("Role-Based trading STARTED"), 2);
}

TEST_F(RoleBasedMode, ASelectionWithoutSymbolsRefusesToStart) {
    control().start_role_based_trading();
    ASSERT_TRUE(finish_selection());
    shell.trading().stop_trading();
    view.lines.clear();
    view.trading_running.clear();
    control()._on_role_init_complete({}, {});
    runner.drain();
    EXPECT_EQ(view.role_status, std::make_pair(0, 0.0));
    EXPECT_TRUE(view.logged("No symbols passed validation! Cannot start trading."));
    EXPECT_FALSE(view.logged("Role-Based trading STARTED"));
    EXPECT_EQ(view.trading_running, std::vector<bool>{false});
    EXPECT_EQ(view.status, "Trading Bot Stopped");

    // The next START selects again: there is nothing to trade on until a selection passes.
    control().role_based_manager()->trader().set_validated_symbols({});
    control().start_role_based_trading();
    EXPECT_TRUE(view.logged("Initializing role-based trading..."));
    EXPECT_FALSE(view.logged("Role-Based trading STARTED"));
    EXPECT_FALSE(control().role_based_manager()->is_running());
    ASSERT_TRUE(finish_selection());
    EXPECT_FALSE(control().role_based_manager()->trader().validated_symbol_names().empty());
    EXPECT_TRUE(view.logged("Role-Based trading STARTED"));
}

TEST_F(RoleBasedMode, ASelectionThatFailsReturnsTheControlsToStoppedAndTheNextStartSelectsAgain) {
    sim->set_terminal_running(false);
    control().start_role_based_trading();
    ASSERT_TRUE(pump_until([&] {
        runner.drain();
        return view.logged("Initialization failed: No tradeable symbols found");
    }));
    pump_until([&] { return !control().role_based_manager()->initializing(); });
    QCoreApplication::processEvents();
    runner.drain();
    EXPECT_EQ(view.role_initializing, (std::vector<bool>{true, false}));
    EXPECT_EQ(view.trading_running.back(), false);
    EXPECT_FALSE(control().role_based_initialized());
    EXPECT_FALSE(view.logged("Role-Based trading STARTED"));

    sim->set_terminal_running(true);
    ASSERT_TRUE(sim->initialize());
    control().start_role_based_trading();
    ASSERT_TRUE(finish_selection());
    EXPECT_EQ(count("Initializing role-based trading..."), 2);
    EXPECT_TRUE(view.logged("Role-Based trading STARTED"));
}

// The symbols were selected on the account connected then; a START on another account (the
// connection dialog logged in elsewhere) selects again, and one on the same account does not.
TEST_F(RoleBasedMode, AStartOnAnotherAccountSelectsItsOwnSymbols) {
    control().start_role_based_trading();
    ASSERT_TRUE(finish_selection());
    ASSERT_TRUE(control().role_based_manager()->is_running());
    shell.trading().stop_trading();
    const long long first = *executor.login();

    executor.set_login(first + 1);
    control().start_role_based_trading();
    EXPECT_EQ(count("Initializing role-based trading..."), 2);
    EXPECT_EQ(count("Role-Based trading STARTED"), 1) << "not before the new account's selection";
    EXPECT_FALSE(control().role_based_manager()->is_running());
    ASSERT_TRUE(finish_selection());
    EXPECT_EQ(count("Role-Based trading STARTED"), 2);
    shell.trading().stop_trading();

    // Back on that account: its selection stands.
    control().start_role_based_trading();
    EXPECT_EQ(count("Initializing role-based trading..."), 2);
    EXPECT_EQ(count("Role-Based trading STARTED"), 3);
}

// A key switch while role-based trading runs, or while its START waits for the selection, finds
// the algorithm running: it neither stops it nor starts a second mode beside it.
TEST_F(RoleBasedMode, AKeySwitchLeavesRunningRoleBasedTradingAlone) {
    shell.session().on_mt5_connected({{"name", "Harbor Demo"}});
    shell.session().on_login_success({{"name", "Trader"}});
    // The START waits for the selection, and the signal mode was chosen meanwhile.
    control().start_role_based_trading();
    shell.session()._auto_connect_mt5_after_switch();
    runner.drain();
    EXPECT_TRUE(view.logged("Algo already running"));
    EXPECT_FALSE(shell.trading().auto_trade_enabled());
    EXPECT_EQ(count("STARTING ROLE-BASED TRADING MODE"), 1);
    ASSERT_TRUE(finish_selection());
    EXPECT_TRUE(control().role_based_manager()->is_running());
    shell.trading().stop_trading();

    for (const bool role_radio : {true, false}) {
        SCOPED_TRACE(role_radio ? "role-based chosen" : "signal mode chosen meanwhile");
        view.role_based_mode = true;
        control().start_role_based_trading();
        ASSERT_TRUE(finish_selection());
        ASSERT_TRUE(control().role_based_manager()->is_running());
        view.lines.clear();
        view.role_based_mode = role_radio;

        shell.session()._auto_connect_mt5_after_switch();
        runner.drain();
        EXPECT_TRUE(view.logged("Algo already running"));
        EXPECT_FALSE(view.logged("Failed to start role-based trading"));
        EXPECT_FALSE(view.logged("Auto-trading STARTED (ML Mode)"));
        EXPECT_TRUE(control().role_based_manager()->is_running());
        EXPECT_TRUE(control().auto_trade_enabled());
        EXPECT_FALSE(shell.trading().auto_trade_enabled());
        shell.trading().stop_trading();
    }
}

// The position monitor reports each close of a role-based position (known by its magic number even
// where the broker dropped the comment) from the closing deal; four losses in a row block the symbol.
TEST_F(RoleBasedMode, FourLosingClosesSeenByThePositionMonitorBlockTheSymbol) {
    control().start_role_based_trading();
    ASSERT_TRUE(finish_selection());
    shell.trading().stop_trading();
    shell.session().on_mt5_connected({{"name", "Harbor Demo"}});
    auto& trader = control().role_based_manager()->trader();
    const std::string eur = "EURUSD";
    ASSERT_TRUE(sim->symbol_info(eur).has_value());

    // One role-based position on EURUSD closed by hand at `exit_bid`, and one signal-mode position
    // that also closes at a loss but must not count.
    auto round_trip = [&](double exit_bid) {
        sim->pin_price(eur, 1.10000, 1.10000);
        ASSERT_TRUE(buy_eurusd(strategy::RoleBasedTradingManager::MAGIC));
        ASSERT_TRUE(buy_eurusd(123456, "Marovintex"));
        shell.positions().poll();
        sim->pin_price(eur, exit_bid, exit_bid);
        const auto open = sim->positions_get().value();
        for (const auto& p : open) ASSERT_TRUE(executor.close_position(p.ticket).success);
        shell.positions().poll();
    };
    for (int i = 0; i < 3; ++i) round_trip(1.09900);
    EXPECT_TRUE(trader.check_consecutive_loss_limit(eur));
    EXPECT_EQ(trader.consecutive_losses().at(eur), 3);
    round_trip(1.09900);
    EXPECT_FALSE(trader.check_consecutive_loss_limit(eur));
    round_trip(1.10100);  // a win clears the run
    EXPECT_TRUE(trader.check_consecutive_loss_limit(eur));
    EXPECT_EQ(trader.consecutive_losses().at(eur), 0);
}

// The trading thread's report of a trade can arrive after the position monitor saw the position open
// and closed (a stop hit within a poll of the fill): the closed row stays closed, and it is written
// only once the report reached the GUI thread, where the polls run.
TEST_F(RoleBasedMode, AReportArrivingAfterThePositionClosedKeepsItsClosedRow) {
    shell.session().on_mt5_connected({{"name", "Harbor Demo"}});
    const std::string eur = "EURUSD";
    sim->pin_price(eur, 1.10000, 1.10000);
    ASSERT_TRUE(
        buy_eurusd(strategy::RoleBasedTradingManager::MAGIC, strategy::RoleBasedTradingManager::COMMENT));
    const auto ticket = static_cast<long long>(sim->positions_get()->at(0).ticket);
    shell.positions().poll();  // seen open
    sim->pin_price(eur, 1.09900, 1.09900);
    ASSERT_TRUE(executor.close_position(static_cast<unsigned long long>(ticket)).success);
    shell.positions().poll();  // seen closed
    ASSERT_TRUE(shell.positions().reported_closed(ticket));

    auto status = [&] {
        SQLite::Database db((dir / "trading_stats.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT status, profit FROM trades WHERE ticket = ?");
        q.bind(1, static_cast<int64_t>(ticket));
        EXPECT_TRUE(q.executeStep());
        return std::pair{q.getColumn(0).getString(), q.getColumn(1).getDouble()};
    };
    const auto closed = status();
    ASSERT_EQ(closed.first, "closed");

    control()._on_role_trade_executed(
        {{"symbol", eur}, {"direction", "BUY"}, {"lot_size", 0.01}, {"price", 1.10000}, {"ticket", ticket}});
    runner.drain();
    EXPECT_TRUE(view.logged("ROLE-BASED TRADE: BUY EURUSD 0.01 lots @ 1.10000"));
    EXPECT_EQ(status(), closed);
}

// The terminal's texts may be in a code page of their own: the journal row and the position
// monitor's expectation of a reported trade name the symbol with the terminal's own bytes, as the
// rows the monitor writes for the positions it lists do, not with those bytes read back from the view.
TEST_F(RoleBasedMode, AReportedTradeKeepsTheTerminalsBytesOfItsSymbol) {
    const std::string name = "GER40\xE9";  // "GER40" and a Latin-1 e-acute
    const long long ticket = 424242;
    control()._on_role_trade_executed(
        {{"symbol", name}, {"direction", "BUY"}, {"lot_size", 0.01}, {"price", 100.0}, {"ticket", ticket}});
    runner.drain();

    SQLite::Database db((dir / "trading_stats.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT symbol FROM trades WHERE ticket = ?");
    q.bind(1, static_cast<int64_t>(ticket));
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), name);
    ASSERT_EQ(shell.positions().previous_positions().count(ticket), 1u);
    EXPECT_EQ(shell.positions().previous_positions().at(ticket)["symbol"], name);
}

TEST_F(RoleBasedMode, ShutdownWhileTheLoopRunsJoinsIt) {
    test::LogCapture capture;
    control().start_role_based_trading();
    ASSERT_TRUE(finish_selection());
    ASSERT_TRUE(control().role_based_manager()->is_running());
    ASSERT_TRUE(clock->await_wait(1));
    shell.shutdown();
    EXPECT_TRUE(capture.contains("trading loop ended"));
    EXPECT_EQ(control().role_based_manager(), nullptr);
    runner.drain();
}

TEST_F(RoleBasedMode, AManagerThatCannotBeBuiltResetsTheControls) {
    control().set_manager_factory([](shell::RoleBasedControl::Manager::LogCallback)
                                      -> std::unique_ptr<shell::RoleBasedControl::Manager> {
        throw std::runtime_error("no strategy library");
    });
    control().start_role_based_trading();
    EXPECT_TRUE(view.logged("Error importing role_based_trader: no strategy library"));
    EXPECT_EQ(view.trading_running, std::vector<bool>{false});
    EXPECT_EQ(control().role_based_manager(), nullptr);
}

}  // namespace
