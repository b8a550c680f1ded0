// The role-based manager on the simulated broker: the symbol selection on its worker, the trading
// loop with its checks before each order, the lot size, the lost-answer check, the stop and the
// shutdown while the loop runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/files.h"
#include "engine/market_rules.h"
#include "engine/quellmark_loader.h"
#include "role_based_fixture.h"
#include "simulator/service/web_service.h"
#include "terminal/executor_format.h"
#include "terminal/mock_terminal.h"

namespace {

using namespace mvx;
using namespace mvx::strategy;
using namespace mvx::strategy_test;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The exits hang on `atr` as 1.2 and 1.8 times its value, so reward to risk is 1.5 to 1. With
// entry 1.10010 and the default 0.0010 the stop is 1.09890 and the target 1.10190. The direction
// is fixed at BUY; a SELL needs the two exits swapped as well.
RoleBasedSignal buy_signal(const std::string& symbol, double entry, double atr = 0.0010) {
    RoleBasedSignal s;
    s.symbol = symbol;
    s.direction = "BUY";
    s.entry_price = entry;
    s.stop_loss = entry - 1.2 * atr;
    s.take_profit = entry + 1.8 * atr;
    s.confidence = 0.6;
    return s;
}

// Dereferences the optional list unchecked, so the terminal must be answering when this is called.
// A test that switched the terminal off has to bring it back first.
int count_positions(sim::SimulatedTerminal& sim) { return static_cast<int>(sim.positions_get()->size()); }

// ---- selection ----

TEST(RoleBasedInit, WithoutTheListsTheLowestSpreadSymbolsAreBacktestedOnTheWorker) {
    ManagerFixture f;
    // A second trader on the same simulated terminal gives the expected number of symbols
    // independently of the manager under test.
    RoleBasedTrader probe({}, f.sim);
    const std::size_t tradeable = probe.get_tradeable_symbols().size();
    ASSERT_GT(tradeable, 0u);
    // The worker tests at most `BACKTEST_SYMBOLS`; with fewer tradeable symbols than that, it
    // takes what there is. The log line, the progress steps and the number of results below are
    // all compared with this one number.
    const int n = static_cast<int>(std::min<std::size_t>(tradeable, InitWorker::BACKTEST_SYMBOLS));

    f.manager->initialize();
    // The result is produced on the worker, so the test pumps events instead of blocking. The
    // predicate takes the lock for each look and gives it up between looks, which leaves the
    // reporting side free to write.
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(f.reports.mutex);
        return f.reports.completion.has_value();
    }));
    EXPECT_TRUE(f.manager->is_initialized());

    // The uploads ran first, on the caller's thread; without a sign-in they are skipped.
    const int skipped = f.reports.index_of("API client not authenticated, skipping symbol upload");
    // Both skip messages are looked up by position in the log, because what matters is their order
    // against the worker's first line and not just that they appeared. The two are asserted
    // present before the comparison, since a missing line could not be told from an early one.
    const int account_skipped =
        f.reports.index_of("API client not authenticated, skipping account info upload");
    const int worker = f.reports.index_of("Quellmark not available - using spread filter only");
    ASSERT_GE(skipped, 0);
    ASSERT_GE(account_skipped, 0);
    EXPECT_LT(skipped, worker);
    EXPECT_LT(account_skipped, worker);
    EXPECT_TRUE(f.reports.logged("Selected top " + std::to_string(n) + " symbols by spread"));
    EXPECT_TRUE(f.reports.logged("INITIALIZATION COMPLETE", "SUCCESS"));

    // The names and the log lines are asked for before the lock is taken below; after it the
    // report fields are read directly. Keep that order when adding checks, so that a helper that
    // locks for itself cannot block the test.
    const auto passed_names = f.manager->trader().validated_symbol_names();
    EXPECT_TRUE(f.reports.logged("Validated symbols: " + std::to_string(passed_names.size()), "SUCCESS"));
    std::lock_guard lock(f.reports.mutex);
    ASSERT_EQ(f.reports.progress.size(), static_cast<std::size_t>(n));
    // Progress counts from 1 up to n with the same total in each step: for n = 3 the reports would
    // be (1, 3), (2, 3), (3, 3). A skipped, repeated or reordered step fails here.
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(std::get<0>(f.reports.progress[static_cast<std::size_t>(i)]), i + 1);
        EXPECT_EQ(std::get<1>(f.reports.progress[static_cast<std::size_t>(i)]), n);
    }
    const auto& [passed, results] = *f.reports.completion;
    EXPECT_EQ(results.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(passed, f.manager->trader().validated_symbol_names());
    // The list of passed names and the result table are delivered together and must agree; `at`
    // also fails the test if a passed name has no result.
    for (const auto& symbol : passed) EXPECT_TRUE(results.at(symbol).passed);
}

// The whole way on the simulated market, nothing forced: on the usual market the back-test passes
// hardly any symbol (trades overlap, so one move against the rules is a long run of losses), so the
// market lets the majors trend. Those pass, the others fail, and the first scan trades a passed one.
TEST(RoleBasedInit, OnATrendingMarketTheTrendingSymbolsPassAndTheLoopTradesThem) {
    const std::vector<std::string> majors = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "USDCAD", "NZDUSD"};
    // The last argument names the symbols that trend on this simulated market. No library with
    // lists is passed, so the selection has to judge by back-test.
    ManagerFixture f("kestrel", nullptr, nullptr, majors);
    f.manager->initialize();
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(f.reports.mutex);
        return f.reports.completion.has_value();
    }));
    const auto passed = f.manager->trader().validated_symbol_names();
    // Without this check the loop below could run over nothing and the test would pass without
    // having shown a single trending symbol.
    ASSERT_FALSE(passed.empty());
    for (const auto& symbol : passed) {
        SCOPED_TRACE(symbol);
        // The validated names are the broker's own, while `majors` holds standard names, so each
        // is reduced to its base symbol before it is looked up.
        EXPECT_NE(std::find(majors.begin(), majors.end(), engine::base_symbol(symbol)), majors.end());
        const BacktestResult r = f.reports.completion->second.at(symbol);
        EXPECT_EQ(r.reason, "Passed all criteria (Profitable)");
        // The log line is rebuilt from the result itself, with the win rate as a percentage: 0.625
        // and a factor of 1.5 would read "WR: 62.5%, PF: 1.50". This ties the text the user sees
        // to the numbers in the completion.
        EXPECT_TRUE(f.reports.logged("  PASSED: " + symbol + " - WR: " + format_fixed(r.win_rate * 100.0, 1) +
                                         "%" + ", PF: " + format_fixed(r.profit_factor, 2),
                                     "SUCCESS"));
    }
    EXPECT_TRUE(f.reports.logged("Validated symbols: " + std::to_string(passed.size()), "SUCCESS"));

    ASSERT_TRUE(f.manager->start());
    // The loop reaches its first pause on the manual clock after one whole cycle, so from here the
    // trades of the first scan are complete and can be read without a race.
    ASSERT_TRUE(f.clock->await_wait(1));
    ASSERT_GE(f.reports.trade_count(), 1u);
    // Declared after the fixture, the lock is released before the fixture is destroyed. The
    // manager's shutdown therefore does not run while the test still holds the reports' mutex.
    std::lock_guard lock(f.reports.mutex);
    for (const auto& trade : f.reports.trades) {
        const std::string symbol = trade["symbol"];
        EXPECT_NE(std::find(passed.begin(), passed.end(), symbol), passed.end()) << symbol;
        const auto positions = *f.sim->positions_get(symbol);
        // Exactly one position per traded symbol: none would mean a trade was reported that the
        // broker does not have, two that the signal was sent twice.
        ASSERT_EQ(positions.size(), 1u) << symbol;
        EXPECT_EQ(positions[0].magic, 123457);
    }
}

// Here no back-test decides. The lists come first and the spread settles what they leave open, so
// a listed symbol keeps its verdict whatever its spread is.
TEST(RoleBasedInit, WithTheListsEachSymbolIsJudgedByListAndSpread) {
    // The loader is given folders to search, not a file, hence the parent path of the test
    // library. The availability check keeps a failed load from quietly turning this into a test of
    // the path without lists.
    auto quellmark =
        engine::QuellmarkLibrary::load({std::filesystem::path(FAKE_QUELLMARK_FILTER).parent_path()});
    ASSERT_TRUE(quellmark->available());
    ManagerFixture f("harbor", nullptr, quellmark);
    f.manager->initialize();
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(f.reports.mutex);
        return f.reports.completion.has_value();
    }));
    EXPECT_TRUE(f.reports.logged("Quellmark V1 loaded - using pre-validated symbols", "SUCCESS"));
    EXPECT_TRUE(f.reports.logged("Step 2: Applying Quellmark filter (NO BACKTEST)..."));

    RoleBasedTrader probe({}, f.sim);
    const auto symbols = probe.get_tradeable_symbols();
    std::lock_guard lock(f.reports.mutex);
    const auto& results = f.reports.completion->second;
    EXPECT_EQ(results.size(), std::min<std::size_t>(symbols.size(), InitWorker::QUELLMARK_SYMBOLS));
    for (const auto& s : symbols) {
        // The selection stops at `QUELLMARK_SYMBOLS`, so a tradeable symbol beyond that number has
        // no result and is passed over. The size check above makes sure that the skipped ones are
        // just those over the limit.
        const BacktestResult* r = results.find(s.symbol);
        if (!r) continue;
        SCOPED_TRACE(s.symbol);
        if (s.symbol == "AUDNZD" || s.symbol == "EURTRY") {
            EXPECT_FALSE(r->passed);
            EXPECT_EQ(r->reason, "In Quellmark AVOID list");
        } else if (s.symbol == "EURUSD" || s.symbol == "GBPUSD" || s.symbol == "XAUUSD") {
            EXPECT_TRUE(r->passed);
            EXPECT_EQ(r->reason, "Quellmark GOOD symbol");
            // A symbol on the good list carries fixed figures, 0.6 and 1.5, as nothing was
            // measured. A symbol passed on its spread reports a win rate of 0.0 instead, so a zero
            // there does not mean it lost.
            EXPECT_EQ(r->win_rate, 0.6);
            EXPECT_EQ(r->profit_factor, 1.5);
        } else if (s.spread_pips <= 3.0) {
            EXPECT_TRUE(r->passed);
            EXPECT_EQ(r->reason, "Low spread (<= 3 pips)");
            EXPECT_EQ(r->win_rate, 0.0);
        } else {
            EXPECT_FALSE(r->passed);
            EXPECT_EQ(r->reason, "High spread (" + terminal::format_fixed(s.spread_pips, 1) + " pips)");
        }
    }
    // The loop above skips symbols without a result; this makes sure at least one listed symbol
    // was really judged.
    EXPECT_TRUE(results.find("EURUSD") && results.find("EURUSD")->passed);
}

TEST(RoleBasedInit, NoTradeableSymbolIsAnErrorWithoutCompletion) {
    ManagerFixture f;
    f.sim->set_terminal_running(false);
    f.manager->initialize();
    ASSERT_TRUE(pump_until(
        [&] { return f.reports.logged("Initialization failed: No tradeable symbols found", "ERROR"); }));
    EXPECT_TRUE(f.reports.logged("No tradeable symbols found!", "ERROR"));
    // Whatever else is still queued arrives too, and no completion is among it.
    pump_until([&] { return !f.manager->initializing(); });
    QCoreApplication::processEvents();
    std::lock_guard lock(f.reports.mutex);
    EXPECT_FALSE(f.reports.completion.has_value());
    EXPECT_FALSE(f.manager->is_initialized());
}

// Two separate refusals are covered: an ERROR before any selection has finished and a WARNING
// while the loop already runs. Neither may disturb the state, so the proper start in between must
// still succeed.
TEST(RoleBasedInit, StartRefusesBeforeTheSelectionAndTwice) {
    ManagerFixture f;
    EXPECT_FALSE(f.manager->start());
    EXPECT_TRUE(f.reports.logged("Not initialized! Call initialize() first.", "ERROR"));
    f.validate({f.broker_name("EURUSD")});
    // The completion handler is called by hand, which marks the manager initialized without
    // running the worker. Its arguments can be empty here because the validated symbols were set
    // directly in the line before.
    f.manager->_on_initialization_finished({}, {});
    EXPECT_TRUE(f.manager->start());
    EXPECT_FALSE(f.manager->start());
    EXPECT_TRUE(f.reports.logged("Already running!", "WARNING"));
    f.manager->stop();
}

// ---- the loop ----

TEST(RoleBasedLoop, ASignalBecomesOneOrderAndTheNextCycleFindsItsPosition) {
    ManagerFixture f;
    test::LogCapture capture;
    const std::string eur = f.broker_name("EURUSD");
    // The usual way into a loop test: validate the symbol, force its signal, finish the
    // initialization by hand, start, then wait for the first pause. The loop runs on its own
    // thread, so the signal has to be in place before the start or the first scan could miss it.
    f.validate({eur});
    f.terminal->force_buy(eur);
    f.manager->_on_initialization_finished({eur}, {});
    ASSERT_TRUE(f.manager->start());
    ASSERT_TRUE(f.clock->await_wait(1));

    ASSERT_EQ(f.reports.trade_count(), 1u);
    json trade;
    {
        std::lock_guard lock(f.reports.mutex);
        // The trade is copied under the lock, so the checks that follow can read it after the lock
        // is gone and call the other report helpers freely.
        trade = f.reports.trades[0];
    }
    EXPECT_EQ(trade["symbol"], eur);
    EXPECT_EQ(trade["direction"], "BUY");
    EXPECT_GT(trade["lot_size"].get<double>(), 0.0);
    // The size is checked as a range, since it depends on the simulated account's equity; 0.1 lots
    // is the cap that the sizing test pins down exactly.
    EXPECT_LE(trade["lot_size"].get<double>(), 0.1);
    const auto positions = *f.sim->positions_get();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(trade["ticket"].get<unsigned long long>(), positions[0].ticket);
    EXPECT_EQ(positions[0].magic, 123457);
    EXPECT_EQ(positions[0].comment, "Marovintex_RoleBased");
    // The stop reported to the user must be the one the broker holds, just as the price below must
    // be the actual fill price and not the entry the signal asked for.
    EXPECT_DOUBLE_EQ(positions[0].sl, trade["sl"].get<double>());
    EXPECT_DOUBLE_EQ(trade["price"].get<double>(), positions[0].price_open);
    EXPECT_TRUE(f.reports.logged("Found 1 signals", "SIGNAL"));

    // 60 s later the scan finds the signal again, and its position.
    f.clock->advance(60s);
    ASSERT_TRUE(f.clock->await_wait(2));
    // Still one send after two cycles: the second signal was turned away before it reached the
    // terminal, not refused by the broker.
    EXPECT_EQ(f.terminal->sends(), 1);
    ASSERT_EQ(f.reports.failure_count(), 1u);
    {
        std::lock_guard lock(f.reports.mutex);
        // Comparing whole `ordered_json` objects also compares the order of their keys, so this
        // fixes symbol, direction, error in that sequence and allows no further field.
        EXPECT_EQ(f.reports.failures[0],
                  (json{{"symbol", eur}, {"direction", "BUY"}, {"error", "Position already exists"}}));
    }
    EXPECT_TRUE(f.reports.logged(eur + ": Position already exists - skipping", "WARNING"));

    // STOP ends the 60 s pause at once: no time passes on the clock, no further scan.
    const SystemTime stopped_at = f.clock->now();
    f.manager->stop();
    EXPECT_EQ(f.clock->now(), stopped_at);
    // The loop's last log line is already there when `stop` returns, which shows that it waits for
    // the thread to finish. After that nothing else touches the terminal.
    EXPECT_TRUE(capture.contains("trading loop ended"));
    EXPECT_FALSE(f.manager->is_running());
    EXPECT_FALSE(f.manager->trader().is_running());
    EXPECT_TRUE(f.reports.logged("Role-based trading STOPPED", "WARNING"));
    std::lock_guard lock(f.reports.mutex);
    EXPECT_EQ(std::count_if(f.reports.lines.begin(), f.reports.lines.end(),
                            [](const Reports::Line& l) { return l.message == "Scanning for signals..."; }),
              2);
}

// Stopping ends the loop but keeps the initialized state and the validated symbols, so the second
// start needs neither the selection nor the completion handler again.
TEST(RoleBasedLoop, AStoppedManagerStartsAgainWithoutASelection) {
    ManagerFixture f;
    f.validate({f.broker_name("EURUSD")});
    f.manager->_on_initialization_finished({}, {});
    ASSERT_TRUE(f.manager->start());
    ASSERT_TRUE(f.clock->await_wait(1));
    f.manager->stop();
    ASSERT_TRUE(f.manager->start());
    EXPECT_TRUE(f.manager->is_running());
    f.manager->stop();
}

TEST(RoleBasedLoop, DestroyingTheManagerWhileTheLoopWaitsEndsTheLoop) {
    test::LogCapture capture;
    {
        ManagerFixture f;
        f.validate({f.broker_name("EURUSD")});
        f.manager->_on_initialization_finished({}, {});
        ASSERT_TRUE(f.manager->start());
        ASSERT_TRUE(f.clock->await_wait(1));
        // Checked directly after the reset, without pumping or waiting: the destructor itself has
        // to wake the loop from its pause and wait for its end. If it did not, the thread would go
        // on using a manager that no longer exists.
        f.manager.reset();
        EXPECT_TRUE(capture.contains("trading loop ended"));
    }
    {
        // And while the worker still selects.
        ManagerFixture f;
        // No events are pumped between these two lines, so the worker may be at any stage when the
        // manager goes. The test passes by returning at all: the destructor must neither hang nor
        // leave the worker running.
        f.manager->initialize();
        f.manager.reset();
    }
}

TEST(RoleBasedLoop, SymbolsThatLostFourTimesInARowAreNotScanned) {
    ManagerFixture f;
    const std::string eur = f.broker_name("EURUSD");
    f.validate({eur});
    f.terminal->force_buy(eur);
    RoleBasedTrader& trader = f.manager->trader();
    // Three losses still leave the symbol in the scan and the fourth in a row blocks it, so the
    // limit is reached at 4 and not passed at 5. One win then clears the run, and the next scan
    // finds the signal again.
    for (int i = 0; i < 3; ++i) trader.record_trade_result(eur, false);
    EXPECT_EQ(trader.scan_for_signals().size(), 1u);
    trader.record_trade_result(eur, false);
    EXPECT_TRUE(trader.scan_for_signals().empty());
    EXPECT_TRUE(f.reports.logged(eur + ": Blocked - 4 consecutive losses (max 4)", "WARNING"));
    trader.record_trade_result(eur, true);
    EXPECT_EQ(trader.scan_for_signals().size(), 1u);
}

// ---- one order ----

TEST(RoleBasedOrder, TheEquityGuardsLockRefusesTheOrder) {
    ManagerFixture f;
    const std::string eur = f.broker_name("EURUSD");
    // The present state is read, changed in two fields and saved as a whole, so the other fields
    // keep valid values and the lock is the one reason left for a refusal.
    json state = f.guard.get_state();
    state["is_trading_locked"] = true;
    state["lock_reason"] = "Daily drawdown 5.2% exceeded";
    ASSERT_TRUE(f.guard.save_state(state));
    f.manager->_execute_signal(buy_signal(eur, f.sim->symbol_info_tick(eur)->ask));
    EXPECT_EQ(f.terminal->sends(), 0);
    EXPECT_TRUE(f.reports.logged("BLOCKED by Equity Guard: Daily drawdown 5.2% exceeded", "ERROR"));
    std::lock_guard lock(f.reports.mutex);
    ASSERT_EQ(f.reports.failures.size(), 1u);
    EXPECT_EQ(f.reports.failures[0]["error"], "Equity Guard: Daily drawdown 5.2% exceeded");
}

// Each check before an order that cannot be made refuses the order; none passes on a guess.
TEST(RoleBasedOrder, AnOrderIsRefusedWhenACheckCannotBeMade) {
    struct Case {
        const char* name;
        std::function<void(ManagerFixture&)> fault;
        std::string line;   // the start of the log line (ERROR)
        std::string error;  // the start of the failure reported
    };
    const std::string guard_line = "BLOCKED by Equity Guard: Equity guard state cannot be read: ";
    const std::string guard_error = "Equity Guard: Equity guard state cannot be read: ";
    auto write_guard = [](ManagerFixture& f, const std::string& text) {
        // A failing ASSERT returns from this lambda alone, not from the test. The case would go on
        // with an unchanged file, and the checks on the expected error would fail as well.
        ASSERT_TRUE(static_cast<bool>(write_file_atomic(f.guard.state_file(), text)));
    };
    const std::vector<Case> cases = {
        {"guard file half-written while a lock is set",
         [&](ManagerFixture& f) { write_guard(f, R"({"is_trading_locked": true, "lock_rea)"); }, guard_line,
         guard_error},
        {"guard file not an object", [&](ManagerFixture& f) { write_guard(f, "[true]"); }, guard_line,
         guard_error},
        {"guard file cannot be opened",
         [](ManagerFixture& f) { std::filesystem::create_directories(f.guard.state_file()); }, guard_line,
         guard_error},
        {"open positions unreadable", [](ManagerFixture& f) { f.terminal->fail_positions(true); },
         "EURUSD: Cannot read the open positions - skipping", "Open positions could not be read"},
        {"terminal not answering", [](ManagerFixture& f) { f.sim->set_terminal_running(false); },
         "EURUSD: Cannot read the open positions - skipping", "Open positions could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerFixture f;
        const std::string eur = f.broker_name("EURUSD");
        // The price is taken before the fault is set, because one of the cases stops the terminal
        // from answering and the quote is dereferenced unchecked.
        const double ask = f.sim->symbol_info_tick(eur)->ask;
        c.fault(f);
        testing::internal::CaptureStdout();  // the guard's own line about the file
        f.manager->_execute_signal(buy_signal("EURUSD", ask));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(f.terminal->sends(), 0);
        // Needed before counting: the positions cannot be read while the terminal is down, and
        // `count_positions` does not check for that. It is harmless for the cases that left the
        // terminal running.
        f.sim->set_terminal_running(true);
        ASSERT_TRUE(f.sim->initialize());
        EXPECT_EQ(count_positions(*f.sim), 0);
        std::lock_guard lock(f.reports.mutex);
        // Compared by prefix, as `rfind` with position 0 can match at the start alone. What
        // follows the prefix differs with the way the file is broken.
        EXPECT_TRUE(std::any_of(f.reports.lines.begin(), f.reports.lines.end(), [&](const Reports::Line& l) {
            return l.level == "ERROR" && l.message.rfind(c.line, 0) == 0;
        }));
        ASSERT_EQ(f.reports.failures.size(), 1u);
        EXPECT_EQ(f.reports.failures[0]["symbol"], "EURUSD");
        EXPECT_EQ(f.reports.failures[0]["direction"], "BUY");
        EXPECT_THAT(f.reports.failures[0]["error"].get<std::string>(), ::testing::StartsWith(c.error));
        EXPECT_TRUE(f.reports.trades.empty());
    }
}

// On the loop's thread: a cycle whose guard file cannot be read sends nothing; the next cycle, with
// the file readable and unlocked, trades.
TEST(RoleBasedLoop, ACycleThatCannotReadTheEquityGuardSendsNothingAndTheNextTrades) {
    ManagerFixture f;
    const std::string eur = f.broker_name("EURUSD");
    f.validate({eur});
    f.terminal->force_buy(eur);
    // Cut off in the middle of the value, so the file says neither locked nor unlocked.
    ASSERT_TRUE(static_cast<bool>(write_file_atomic(f.guard.state_file(), R"({"is_trading_locked": tr)")));
    f.manager->_on_initialization_finished({eur}, {});
    testing::internal::CaptureStdout();  // the guard's own line about the file
    ASSERT_TRUE(f.manager->start());
    ASSERT_TRUE(f.clock->await_wait(1));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.terminal->sends(), 0);
    EXPECT_EQ(f.reports.failure_count(), 1u);

    // Writes a readable, unlocked state again, with the loop still in its pause. The next cycle
    // picks it up without a restart, so the state is read anew before an order and not kept from
    // the first failure.
    ASSERT_TRUE(f.guard.reset());
    f.clock->advance(60s);
    ASSERT_TRUE(f.clock->await_wait(2));
    // The total over both cycles is 1. The refusal in the first cycle left no hold on the
    // instrument, unlike an order that went out and got no answer.
    EXPECT_EQ(f.terminal->sends(), 1);
    EXPECT_EQ(f.reports.trade_count(), 1u);
    f.manager->stop();
}

TEST(RoleBasedOrder, APositionOpenedByAnyoneOnTheInstrumentRefusesTheOrder) {
    ManagerFixture f;
    const std::string eur = f.broker_name("EURUSD");
    // Stands for a trade made by hand: it has no role-based comment or magic number and goes the
    // opposite way. It is sent through the simulator directly, not through the counting terminal,
    // so `sends` below counts the manager's orders alone.
    terminal::TradeRequest manual;
    manual.symbol = eur;
    manual.volume = 0.01;
    manual.type = terminal::ORDER_TYPE_SELL;
    manual.price = f.sim->symbol_info_tick(eur)->bid;
    manual.type_filling = terminal::ORDER_FILLING_IOC;
    ASSERT_EQ(f.sim->order_send(manual)->retcode, terminal::TRADE_RETCODE_DONE);
    // The signal names the standard symbol, the position the broker's.
    f.manager->_execute_signal(buy_signal("EURUSD", f.sim->symbol_info_tick(eur)->ask));
    EXPECT_EQ(f.terminal->sends(), 0);
    std::lock_guard lock(f.reports.mutex);
    ASSERT_EQ(f.reports.failures.size(), 1u);
    EXPECT_EQ(f.reports.failures[0]["error"], "Position already exists");
}

TEST(RoleBasedOrder, AnOrderWithoutAnAnswerIsLookedForAndNeverSentTwice) {
    for (bool executed : {true, false}) {
        SCOPED_TRACE(executed ? "filled" : "not filled");
        ManagerFixture f;
        const std::string eur = f.broker_name("EURUSD");
        // The order reaches the simulator in both rounds and its answer is lost in both; the flag
        // decides whether it was carried out. The manager cannot tell the two apart from the
        // answer and has to look at the positions.
        f.sim->script_lost_answer(executed);
        f.manager->_execute_signal(buy_signal(eur, f.sim->symbol_info_tick(eur)->ask));
        EXPECT_EQ(f.terminal->sends(), 1);
        EXPECT_EQ(count_positions(*f.sim), executed ? 1 : 0);
        std::lock_guard lock(f.reports.mutex);
        if (executed) {
            ASSERT_EQ(f.reports.trades.size(), 1u);
            // With the answer lost, the ticket can only have come from the position that was
            // found, so it must equal the broker's.
            EXPECT_EQ(f.reports.trades[0]["ticket"].get<unsigned long long>(),
                      f.sim->positions_get()->at(0).ticket);
            EXPECT_TRUE(f.reports.failures.empty());
        } else {
            ASSERT_EQ(f.reports.failures.size(), 1u);
            EXPECT_THAT(f.reports.failures[0]["error"].get<std::string>(),
                        ::testing::StartsWith("Unknown error: the terminal gave no answer"));
            EXPECT_TRUE(f.reports.trades.empty());
        }
    }
}

// A manager on a mocked terminal that plays an exactly set up broker (EURUSD 1.10000 / 1.10010,
// equity 10000), whose order_send answers as `answer` says.
struct MockedBrokerManager {
    using Answer = std::function<std::optional<terminal::OrderSendResult>(const terminal::TradeRequest&)>;

    std::shared_ptr<::testing::NiceMock<test::MockTerminal>> mock =
        std::make_shared<::testing::NiceMock<test::MockTerminal>>();
    test::TestBroker broker;
    test::ScopedManualClock clock;
    std::unique_ptr<MT5Executor> executor;
    service::MarovintexAPIClient api{"http://127.0.0.1:9"};
    std::unique_ptr<RoleBasedTradingManager> manager;
    Reports reports;

    // `answer` is a factory rather than the answer itself: the broker is a member and exists only
    // once construction has begun, so the caller gets it here and can bind its lambda to it by
    // reference.
    explicit MockedBrokerManager(const std::function<Answer(test::TestBroker&)>& answer) {
        broker.add_symbol("EURUSD", 1.10000, 1.10010, 5);
        broker.account.emplace();
        broker.account->equity = 10000;
        test::play_broker(*mock, broker);
        // Has to follow `play_broker`: among matching ON_CALLs gMock uses the newest, so this one
        // replaces the order handling for the test and leaves the rest of the played broker as it
        // was.
        ON_CALL(*mock, order_send(::testing::_)).WillByDefault(answer(broker));
        executor = std::make_unique<MT5Executor>(mock);
        ManagerOptions options;
        options.terminal = mock;
        options.selector = StrategySelectorLibrary::load({});
        options.quellmark = engine::QuellmarkLibrary::load({});
        // Without the guard no state file is read, so these tests depend on nothing on disk and
        // can be refused by the order path alone.
        options.use_equity_guard = false;
        manager = std::make_unique<RoleBasedTradingManager>(
            *executor, api, [](const std::string&, const std::string&) {}, options);
        reports.attach(*manager);
    }
};

// "Order placed" (10008) accepts a market order that the broker fills a moment later: like an order
// without an answer it is looked for and never sent a second time.
TEST(RoleBasedOrder, APlacedOrderIsLookedForAndNeverSentTwice) {
    for (bool fills : {true, false}) {
        SCOPED_TRACE(fills ? "fills" : "never fills");
        MockedBrokerManager f([fills](test::TestBroker& broker) {
            return [&broker, fills](const terminal::TradeRequest& r) {
                // When the order fills, the broker's own `order_send` opens the position and
                // records the request. In the other case nothing is opened and the request is
                // recorded by hand, so `sent` counts both alike. The code is then overwritten with
                // "placed" either way.
                std::optional<terminal::OrderSendResult> answer =
                    fills ? broker.order_send(r) : terminal::OrderSendResult{};
                if (!fills) broker.sent.push_back(r);
                answer->retcode = terminal::TRADE_RETCODE_PLACED;
                answer->comment = "Order placed";
                return answer;
            };
        });

        f.manager->_execute_signal(buy_signal("EURUSD", 1.10010));
        EXPECT_EQ(f.broker.sent.size(), 1u);
        std::lock_guard lock(f.reports.mutex);
        if (fills) {
            ASSERT_EQ(f.broker.positions.size(), 1u);
            ASSERT_EQ(f.reports.trades.size(), 1u);
            EXPECT_EQ(f.reports.trades[0]["ticket"].get<unsigned long long>(), f.broker.positions[0].ticket);
            EXPECT_TRUE(f.reports.failures.empty());
        } else {
            EXPECT_TRUE(f.reports.trades.empty());
            ASSERT_EQ(f.reports.failures.size(), 1u);
            EXPECT_THAT(
                f.reports.failures[0]["error"].get<std::string>(),
                ::testing::StartsWith("Unknown error: the order was placed but no position appeared"));
        }
    }
}

// An order without an answer whose fill was not found may still be open: its position can show
// later than the next scan. Until it shows (then the position itself refuses) or ten minutes pass,
// the instrument counts as traded, and the later scans do not send it a second time.
TEST(RoleBasedOrder, AnUnconfirmedOrderHoldsItsInstrumentUntilItsPositionShowsOrTenMinutesPass) {
    using namespace std::chrono_literals;
    // Records the request and returns an empty optional, which is how a terminal without an answer
    // looks to the manager. No position is opened, so the search after the order finds nothing.
    auto unanswered = [](test::TestBroker& broker) {
        return [&broker](const terminal::TradeRequest& r) {
            broker.sent.push_back(r);
            return std::optional<terminal::OrderSendResult>();
        };
    };
    // Opens the position behind the manager's back with the comment its own orders carry, as if
    // the fill had shown up late.
    auto late_fill = [](MockedBrokerManager& f) {
        f.broker.open_position("EURUSD", terminal::ORDER_TYPE_BUY, 1.10010, 0.01, "Marovintex_RoleBased");
    };
    struct Case {
        const char* name;
        std::function<void(MockedBrokerManager&)> meanwhile;
        std::chrono::minutes later;
        std::size_t sends;       // in all, the first one included
        std::string last_error;  // of the second signal
    };
    // The hold ends at ten minutes: at nine the second signal is refused, at ten it is sent. With
    // the clock set back an hour the elapsed time is negative, about minus 59 minutes, and must
    // count as not yet over. In the last case just two minutes pass, so the second send is owed to
    // the position having been seen, not to the time limit.
    const std::vector<Case> cases = {
        {"a minute later, nothing showed", {}, 1min, 1, "An unconfirmed order may already be open"},
        {"nine minutes later, nothing showed", {}, 9min, 1, "An unconfirmed order may already be open"},
        {"a minute later, its position showed", late_fill, 1min, 1, "Position already exists"},
        {"the clock set back an hour meanwhile",
         [](MockedBrokerManager& f) { f.clock->set(f.clock->now() - 1h); }, 1min, 1,
         "An unconfirmed order may already be open"},
        {"ten minutes later, nothing showed", {}, 10min, 2, "Unknown error: the terminal gave no answer"},
        {"its position showed and closed again",
         [&](MockedBrokerManager& f) {
             // The signal executed in between matters: it is what lets the manager see the
             // position and drop its hold. Without it the position would open and close unnoticed,
             // and the final signal would still be refused.
             late_fill(f);
             f.clock->advance(60s);
             f.manager->_execute_signal(buy_signal("EURUSD", 1.10010));
             f.broker.positions.clear();
         },
         1min, 2, "Unknown error: the terminal gave no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockedBrokerManager f(unanswered);
        f.manager->_execute_signal(buy_signal("EURUSD", 1.10010));
        ASSERT_EQ(f.broker.sent.size(), 1u);
        // The cases without anything in between hold an empty function, and calling one of those
        // throws.
        if (c.meanwhile) c.meanwhile(f);
        f.clock->advance(c.later);
        f.manager->_execute_signal(buy_signal("EURUSD", 1.10010));
        EXPECT_EQ(f.broker.sent.size(), c.sends);
        std::lock_guard lock(f.reports.mutex);
        ASSERT_FALSE(f.reports.failures.empty());
        // The last failure belongs to the final signal; the earlier ones come from the first order
        // and, in the last case, from the signal in between.
        EXPECT_THAT(f.reports.failures.back()["error"].get<std::string>(),
                    ::testing::StartsWith(c.last_error));
        // A position that shows up late blocks the instrument but is not reported as a trade
        // afterwards.
        EXPECT_TRUE(f.reports.trades.empty());
    }
}

TEST(RoleBasedOrder, TheBrokersRefusalIsReportedWithItsComment) {
    ManagerFixture f;
    const std::string eur = f.broker_name("EURUSD");
    // The broker answers here, with a refusal, so its comment is passed on as the error. The log
    // adds the prefix "Trade failed: " and the reported failure carries the bare text.
    f.sim->script_retcode(terminal::TRADE_RETCODE_NO_MONEY, "No money");
    f.manager->_execute_signal(buy_signal(eur, f.sim->symbol_info_tick(eur)->ask));
    EXPECT_TRUE(f.reports.logged("Trade failed: No money", "ERROR"));
    std::lock_guard lock(f.reports.mutex);
    ASSERT_EQ(f.reports.failures.size(), 1u);
    EXPECT_EQ(f.reports.failures[0]["error"], "No money");
}

// A quote the terminal lost between the scan and the order answers without a price for the order's
// side: that is no tick, and no order goes out at it.
TEST(RoleBasedOrder, AQuoteWithoutAPriceForTheOrdersSideSendsNothing) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        const char* direction;
        double bid, ask;
    };
    // Most cases spoil just the side the order would trade at, ask for a buy and bid for a sell,
    // and leave the other price usable. A check of the wrong side would therefore let them
    // through. NaN needs its own case because each ordered comparison with it is false.
    const std::vector<Case> cases = {
        {"buy, both prices zero", "BUY", 0.0, 0.0}, {"buy, ask zero", "BUY", 1.1, 0.0},
        {"buy, ask not a number", "BUY", 1.1, nan}, {"buy, ask infinite", "BUY", 1.1, inf},
        {"sell, bid negative", "SELL", -1.0, 1.1},  {"sell, bid not a number", "SELL", nan, 1.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerFixture f;
        const std::string eur = f.broker_name("EURUSD");
        // Built from the good quote before it is blanked, so the signal itself is valid and the
        // missing price is the one thing that can stop the order.
        RoleBasedSignal signal = buy_signal(eur, f.sim->symbol_info_tick(eur)->ask);
        if (std::string(c.direction) == "SELL") {
            signal.direction = "SELL";
            // For a sell the stop lies above the entry and the target below it, so the two levels
            // built for a buy change places.
            std::swap(signal.stop_loss, signal.take_profit);
        }
        f.terminal->blank_quote(eur, c.bid, c.ask);
        f.manager->_execute_signal(signal);
        EXPECT_EQ(f.terminal->sends(), 0);
        EXPECT_EQ(count_positions(*f.sim), 0);
        EXPECT_TRUE(f.reports.logged("Cannot get tick for " + eur, "ERROR"));
        EXPECT_EQ(f.reports.trade_count(), 0u);
        // This refusal is seen in the log alone. Unlike the guard and position checks it reports
        // no failure, so a listener on failures hears nothing of it.
        EXPECT_EQ(f.reports.failure_count(), 0u);
    }
}

// The request as sent, and a part fill that opened a position of the filled volume.
TEST(RoleBasedOrder, TheRequestCarriesTheRoleBasedIdentityAndAPartFillCounts) {
    MockedBrokerManager f([](test::TestBroker& broker) {
        return [&broker](const terminal::TradeRequest& r) {
            broker.sent.push_back(r);
            terminal::OrderSendResult res;
            // The answer alone describes the fill; no position is added to the broker. The ticket
            // 777 and the volume 0.05 checked below must therefore come from this result.
            res.retcode = terminal::TRADE_RETCODE_DONE_PARTIAL;
            res.volume = 0.05;
            res.price = 1.10012;
            res.order = 777;
            return std::optional<terminal::OrderSendResult>(res);
        };
    });

    f.manager->_execute_signal(buy_signal("EURUSD", 1.10010));
    ASSERT_EQ(f.broker.sent.size(), 1u);
    const auto& r = f.broker.sent[0];
    EXPECT_EQ(r.action, terminal::TRADE_ACTION_DEAL);
    EXPECT_EQ(r.magic, 123457);
    EXPECT_EQ(r.comment, "Marovintex_RoleBased");
    EXPECT_EQ(r.type_filling, terminal::ORDER_FILLING_IOC);
    EXPECT_EQ(r.type, terminal::ORDER_TYPE_BUY);
    // For a buy the price is the current ask. The stop below is the signal's own, 1.2 times 0.0010
    // under the entry, which gives 1.09890.
    EXPECT_DOUBLE_EQ(r.price, 1.10010);
    EXPECT_DOUBLE_EQ(r.sl, 1.10010 - 0.0012);  // as computed, not moved or rounded
    EXPECT_EQ(r.deviation, 0);
    ASSERT_EQ(f.reports.trades.size(), 1u);
    // The filled volume is reported, not the one asked for: equity of 10000 sizes this order at
    // the 0.1 cap, and half of it was filled.
    EXPECT_DOUBLE_EQ(f.reports.trades[0]["lot_size"].get<double>(), 0.05);
    EXPECT_EQ(f.reports.trades[0]["ticket"], 777);
}

// ---- the uploads ----

// A terminal whose texts are in a code page of their own (Latin-1 here): both uploads reach the
// service, every symbol with them, with U+FFFD in place of the bytes that are not UTF-8.
TEST(RoleBasedUpload, TextsThatAreNotUtf8DoNotSinkTheUploads) {
    sim::WebServiceConfig config;
    sim::ServiceUser user;
    user.token = "tok-role-upload-3c1d";
    user.user = json{{"id", 11}, {"name", "Rui Role"}};
    config.users.push_back(user);
    sim::WebService service(config);
    ASSERT_TRUE(service.start()) << service.error();

    test::ScopedManualClock clock;
    auto mock = std::make_shared<::testing::NiceMock<test::MockTerminal>>();
    test::TestBroker broker;
    broker.add_symbol("GBPUSD", 1.27000, 1.27015, 5).description = "Pound Sterling";
    terminal::SymbolInfo& eur = broker.add_symbol("EURUSD", 1.10000, 1.10010, 5);
    // A hex escape takes in as many hex digits as follow, so the next character must not be one;
    // the "r" here ends it, where an "a" or "e" would be swallowed. In UTF-8 the byte E9 opens a
    // three-byte sequence that "r" cannot continue, so it is invalid by itself and becomes one
    // replacement character.
    eur.description = "Euro vs Dollar am\xe9ricain";
    // FF does not occur in UTF-8 at all, so this covers a second kind of invalid byte, at the very
    // end of the text.
    eur.path = "Forex\\Majors\xff";
    broker.account.emplace();
    broker.account->login = 51000101;
    broker.account->server = "Kestrel-D\xe9mo";
    broker.account->company = "Soci\xe9t\xe9 Kestrel";
    broker.terminal.connected = true;
    broker.terminal.company = "Soci\xe9t\xe9 Kestrel";
    broker.terminal.path = "C:\\Programmes\\Kestrel\xe9";
    test::play_broker(*mock, broker);
    MT5Executor executor(mock);
    // The state after a login is set by hand, since nothing in this test goes through a
    // connection.
    executor.set_connected(true);
    executor.set_login(51000101);
    service::MarovintexAPIClient api(service.base_url());
    ASSERT_TRUE(api.set_token(user.token));
    ManagerOptions options;
    options.terminal = mock;
    options.selector = StrategySelectorLibrary::load({});
    options.quellmark = engine::QuellmarkLibrary::load({});
    options.use_equity_guard = false;
    // Declared outside the block so that it outlives the manager, which may still report while it
    // is being destroyed. The checks after the block then read finished reports.
    Reports reports;
    {
        RoleBasedTradingManager manager(executor, api, nullptr, options);
        reports.attach(manager);
        manager.initialize();  // the uploads run here; the selection is waited for on destruction
    }

    EXPECT_TRUE(reports.logged("Successfully uploaded 2 symbols to website", "SUCCESS"));
    EXPECT_TRUE(reports.logged("Successfully uploaded account info to website", "SUCCESS"));
    const auto symbols = service.symbol_uploads();
    ASSERT_EQ(symbols.size(), 1u);
    const json uploaded = symbols[0].value("symbols", json::array());
    // Both symbols must arrive: the bad bytes may cost neither their own symbol nor the one with
    // plain text.
    ASSERT_EQ(uploaded.size(), 2u);
    json eur_uploaded = json::object();
    // Looked up by name, so the test does not depend on the order of the upload.
    for (const auto& s : uploaded)
        if (s.value("symbol", "") == "EURUSD") eur_uploaded = s;
    // The default is a null value, so a missing field fails as a readable mismatch and does not
    // throw.
    EXPECT_EQ(eur_uploaded.value("description", json()), "Euro vs Dollar am\uFFFDricain");
    EXPECT_EQ(eur_uploaded.value("path", json()), "Forex\\Majors\uFFFD");
    const auto accounts = service.account_uploads();
    ASSERT_EQ(accounts.size(), 1u);
    const json account = accounts[0].value("account_info", json::object());
    EXPECT_EQ(account.value("login", json()), 51000101);
    EXPECT_EQ(account.value("server", json()), "Kestrel-D\uFFFDmo");
    EXPECT_EQ(account.value("company", json()), "Soci\uFFFDt\uFFFD Kestrel");
    EXPECT_EQ(account.value("terminal_company", json()), "Soci\uFFFDt\uFFFD Kestrel");
    EXPECT_EQ(account.value("terminal_path", json()), "C:\\Programmes\\Kestrel\uFFFD");
}

// ---- lot size and the position check, on a broker set up exactly ----

class RoleBasedSizing : public ::testing::Test {
protected:
    RoleBasedSizing()
        : mock(std::make_shared<::testing::NiceMock<test::MockTerminal>>()),
          executor(mock),
          api("http://127.0.0.1:9") {
        broker.add_symbol("EURUSD", 1.10000, 1.10010, 5);
        broker.account.emplace();
        test::play_broker(*mock, broker);
        ManagerOptions options;
        options.terminal = mock;
        options.selector = StrategySelectorLibrary::load({});
        options.quellmark = engine::QuellmarkLibrary::load({});
        options.use_equity_guard = false;
        manager = std::make_unique<RoleBasedTradingManager>(
            executor, api, [](const std::string&, const std::string&) {}, options);
    }
    // The order of these members counts: they are built from top to bottom, so the mock must stand
    // before the executor that takes it. They are destroyed the other way round, and the manager
    // goes before the executor and the client it refers to.
    test::ScopedManualClock clock;
    test::TestBroker broker;
    std::shared_ptr<::testing::NiceMock<test::MockTerminal>> mock;
    MT5Executor executor;
    service::MarovintexAPIClient api;
    std::unique_ptr<RoleBasedTradingManager> manager;
};

TEST_F(RoleBasedSizing, LotSizeRisksOnePercentOfEquityOverTheStop) {
    struct Case {
        const char* name;
        double equity;
        double stop_distance;
        std::function<void()> setup;
        double lots;
    };
    // One percent of the equity is divided by the loss of one lot at the stop. With 100,000 units
    // a lot, 0.0012 costs 120: 10000 gives 100 / 120 = 0.83, capped at 0.1; 500 gives 5 / 120 =
    // 0.0417, stepped to 0.04; 50 gives 0.5 / 120 = 0.004, raised to 0.01. Inputs that allow no
    // calculation give 0.01.
    const std::vector<Case> cases = {
        {"capped at 0.1", 10000, 0.0012, [] {}, 0.1},
        {"rounded to the step", 500, 0.0012, [] {}, 0.04},
        {"the broker's minimum", 50, 0.0012, [] {}, 0.01},
        {"no account", 10000, 0.0012, [&] { broker.account.reset(); }, 0.01},
        {"no symbol", 10000, 0.0012, [&] { broker.symbols.clear(); }, 0.01},
        {"no stop distance", 10000, 0.0, [] {}, 0.01},
        {"no volume step", 10000, 0.0012, [&] { broker.symbols[0].volume_step = 0; }, 0.01},
        {"equity not a number", std::nan(""), 0.0012, [] {}, 0.01},
        // Limits that leave no volume between them, or are not numbers, size nothing.
        {"minimum above the maximum", 10000, 0.0012,
         [&] { broker.symbols[0].volume_min = 1.0, broker.symbols[0].volume_max = 0.5; }, 0.01},
        {"minimum not a number", 10000, 0.0012, [&] { broker.symbols[0].volume_min = std::nan(""); }, 0.01},
        {"maximum not a number", 10000, 0.0012, [&] { broker.symbols[0].volume_max = std::nan(""); }, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The broker is rebuilt for each case because the setups damage it. The setup runs last:
        // it may remove the account, which the line setting the equity still needs.
        broker.symbols.clear();
        broker.add_symbol("EURUSD", 1.10000, 1.10010, 5);
        broker.account.emplace();
        broker.account->equity = c.equity;
        c.setup();
        EXPECT_NEAR(manager->_calculate_lot_size("EURUSD", 1.10000, 1.10000 - c.stop_distance), c.lots, 1e-9);
    }
}

TEST_F(RoleBasedSizing, ExistingPositionMatchesAcrossBrokerNames) {
    struct Case {
        const char* position;
        const char* signal;
        bool match;
    };
    // Names match without regard to case, with a broker's suffix on either side, and across
    // different names for one index. The last two pairs guard against matching too much: they
    // share a currency or the leading letters but are different instruments.
    const std::vector<Case> cases = {
        {"EURUSD", "EURUSD", true},  {"eurusd", "EURUSD", true},  {"EURUSD.m", "EURUSD", true},
        {"EURUSDm", "EURUSD", true}, {"US30", "US30.cash", true}, {"USTECH", "USTEC", true},
        {"GBPUSD", "EURUSD", false}, {"XAUUSD", "XAGUSD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.position) + " / " + c.signal);
        broker.positions.clear();
        terminal::PositionInfo p;
        p.ticket = 1;
        p.symbol = c.position;
        broker.positions.push_back(p);
        // Compared as an optional, because a plain truth test would confuse "could not be read"
        // with "no position".
        EXPECT_EQ(manager->_check_existing_position(c.signal), std::optional<bool>(c.match));
    }
    // The position left from the last case is no EURUSD, so a readable list would answer false. An
    // unreadable one must give no answer instead, which lets the caller refuse the order rather
    // than take it for free to trade.
    broker.positions_readable = false;
    EXPECT_EQ(manager->_check_existing_position("EURUSD"), std::nullopt);
}

}  // namespace
