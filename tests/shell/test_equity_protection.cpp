/*
 * Checks how equity readings turn into a trading lock and back. One group feeds made-up figures
 * straight to the shell's equity protection, moves the clock by hand, and looks at the view's
 * lines and the guard's state file. The other tests let the position monitor's poll read a
 * simulated account, so the reading, the lock and the engine's refusal run as one chain. The order
 * of readings matters: the first of a day sets the start from which later falls are measured.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/files.h"
#include "journal/equity_guard_manager.h"
#include "journal/equity_monitor.h"
#include "position_monitor_fixture.h"
#include "shell/equity_protection.h"
#include "shell/position_monitor.h"
#include "shell/session_flow.h"
#include "shell/setting_keys.h"
#include "shell_doubles.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::shell;

namespace {

class EquityProtectionTest : public ::testing::Test {
protected:
    // Fixes where local midnight lies, whatever zone the machine uses. It comes before the clock,
    // whose start is given in local time.
    test::ScopedEnv tz{"TZ", "Europe/Berlin"};
    test::ScopedManualClock clock{test::local(2026, 3, 2, 9, 0)};
    test::TempDir dir;
    // Points the home folder into the temporary one, so it has to follow dir.
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    journal::EquityGuardManager guard{dir / "state"};
    // Receives the guard's address and is therefore declared after it.
    test::ShellFixture f{&guard};
    EquityProtection& equity = f.shell.equity();

    int lines_at(const QString& level) const {
        int n = 0;
        for (const auto& l : f.view.lines) n += l.level == level;
        return n;
    }
};

}  // namespace

TEST_F(EquityProtectionTest, ALockShowsOneErrorLineAndADailyLockLiftsTheNextDay) {
    equity.on_equity(10000);
    clock->advance(std::chrono::hours(3));
    // A fall of 600 from 10000 is 6 %, past the daily limit of 5 %.
    equity.on_equity(9400);
    equity.on_equity(9300);  // still locked: nothing more to say
    ASSERT_EQ(lines_at("ERROR"), 1);
    EXPECT_EQ(f.view.lines.back().message,
              "Equity Guard LOCKED: Equity monitor: daily drawdown 6.00% reached the limit of 5.00% "
              "(day start 10000.00, equity 9400.00)");
    EXPECT_TRUE(guard.is_trading_locked().locked);

    // From noon on 2 March to noon on 3 March, a new local day. The lock lifts although equity is
    // still 9300, because the new day starts from that figure and its fall is 0.
    clock->advance(std::chrono::hours(24));
    equity.on_equity(9300);
    EXPECT_TRUE(f.view.logged("Equity Guard unlocked: a new trading day"));
    EXPECT_FALSE(guard.is_trading_locked().locked);
}

TEST_F(EquityProtectionTest, SwitchedOffTheFileIsNotTouched) {
    // Changed after the shell was built, and it still has to take effect.
    f.settings.set(settings::EQUITY_MONITOR_ENABLED, false);
    EXPECT_FALSE(equity.enabled());
    equity.on_equity(10000);
    // A fall of 20 %, which would lock if the monitor were on.
    equity.on_equity(8000);
    EXPECT_FALSE(std::filesystem::exists(guard.state_file()));

    // Far below this peak, 8000 would count as a fall of a third. Comparing the raw text also
    // catches a rewrite that keeps the same values.
    const std::string outside = R"({"is_trading_locked": false, "peak_equity": 12000})";
    ASSERT_TRUE(write_file_atomic(guard.state_file(), outside));
    equity.on_equity(8000);
    EXPECT_EQ(read_file(guard.state_file()).value(), outside);
    EXPECT_TRUE(f.view.lines.empty());
}

TEST_F(EquityProtectionTest, AnUnusableStateFileIsReportedOnceUntilItReadsAgain) {
    ASSERT_TRUE(write_file_atomic(guard.state_file(), "{half"));
    // Three failed readings in a row give one warning, not three.
    for (int i = 0; i < 3; ++i) equity.on_equity(10000);
    EXPECT_EQ(lines_at("WARNING"), 1);
    // An empty object is readable, which ends the first failure. The next damaged file is then a
    // new one, and the total becomes 2.
    ASSERT_TRUE(write_file_atomic(guard.state_file(), "{}"));
    equity.on_equity(10000);
    ASSERT_TRUE(write_file_atomic(guard.state_file(), "{half"));
    equity.on_equity(10000);
    EXPECT_EQ(lines_at("WARNING"), 2);
}

TEST_F(EquityProtectionTest, ThePositionMonitorsPollFeedsTheAccountsEquity) {
    auto connected = f.executor.connect(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
    ASSERT_TRUE(connected.value("success", false)) << connected.dump();
    f.shell.session().on_mt5_connected(connected["account"]);
    // Called directly, so the test need not advance the timers.
    f.shell.positions().poll();
    f.shell.positions().stop();
    ASSERT_TRUE(std::filesystem::exists(guard.state_file()));
    const double equity = f.executor.get_account_info().value()["equity"].get<double>();
    // After a single reading, the day's start and the peak are both that reading.
    EXPECT_EQ(guard.get_state()["daily_start_equity"], equity);
    EXPECT_EQ(guard.get_state()["peak_equity"], equity);
}

// The whole path on the simulated broker: the poll's account reading, the lock, its line and
// toast, the engine's refusal; the losing position itself stays open.
TEST(EquityProtectionOnTheAccount, AFallOfTheDailyLimitLocksAndTheEngineRefusesTheNextSignal) {
    test::MonitorFixture f(true);
    const auto ticket = f.open("XAUUSDm", "BUY", 2000.0);
    f.monitor().poll();  // the day's first reading
    const double start = f.executor.get_account_info().value()["equity"].get<double>();
    // One dollar lower measures what a dollar of price costs this position, so the test needs no
    // contract size.
    f.sim->pin_price("XAUUSDm", 1999.0, 1999.0);
    f.monitor().poll();
    const double per_dollar =
        -f.monitor().previous_positions().at(static_cast<long long>(ticket))["profit"].get<double>();
    // The value divides below, so a zero has to end the test here.
    ASSERT_GT(per_dollar, 0);
    EXPECT_FALSE(f.guard.is_trading_locked().locked);

    // With a start of 10000 and a loss of 10 per dollar, the fall is 10000 * 0.06 / 10 = 60, and
    // the price goes to 1940. Aiming at 6 % leaves room above the limit of 5 %.
    const double fall = start * 0.06 / per_dollar;  // 6 % of the day's start
    f.sim->pin_price("XAUUSDm", 2000.0 - fall, 2000.0 - fall);
    f.monitor().poll();
    // A second poll at the same price shows that neither the line nor the toast is repeated.
    f.monitor().poll();

    auto lock = f.guard.is_trading_locked();
    ASSERT_TRUE(lock.locked);
    EXPECT_TRUE(lock.reason.starts_with(journal::DAILY_LOCK_PREFIX)) << lock.reason;
    int errors = 0;
    for (const auto& l : f.view.lines) errors += l.level == "ERROR";
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(f.count(QString::fromStdString("Equity Guard LOCKED: " + lock.reason)), 1);
    // One toast for the lock (the connection at the start shows its own).
    auto toasts = f.toasts_shown();
    EXPECT_EQ(std::count_if(toasts.begin(), toasts.end(),
                            [&](const std::string& t) { return t.find(lock.reason) != std::string::npos; }),
              1);
    EXPECT_EQ(f.monitor().previous_positions().count(static_cast<long long>(ticket)), 1u)
        << "never closed here";

    // Gives the symbol a quote, so that the refusal below does not come from a lack of prices.
    f.sim->pin_price("EURUSDm", 1.1, 1.1);
    engine::SignalRecord signal{
        {"symbol", "EURUSD"}, {"direction", "BUY"}, {"confidence", 0.8}, {"grade", "A"}};
    EXPECT_FALSE(f.engine.execute_signal(signal));
    // Still the gold position alone: the refused signal left no order at the broker.
    EXPECT_EQ(f.sim->positions_get().value().size(), 1u);
}

// Connected to an account of 100 after one of 10,000: the smaller one has lost nothing, and the
// guard is not locked by the difference of their balances; its own falls are measured from its own
// start.
TEST(EquityProtectionOnTheAccount, AnotherAccountIsMeasuredFromItsOwnEquity) {
    test::MonitorFixture f(true);
    f.monitor().poll();
    ASSERT_EQ(f.guard.get_state()["peak_equity"], 10000.0);

    auto r = f.executor.connect(51000103, "Kestrel#Small", "KestrelTrade-MT5Trial");
    ASSERT_TRUE(r.value("success", false)) << r.dump();
    // The session learns of the new account before the next poll, as in the fixture's constructor.
    f.shell.session().on_mt5_connected({{"name", "Small Demo"}});
    f.monitor().poll();
    // Measured against the first account's peak, 100 would be a fall of 99 %.
    EXPECT_FALSE(f.guard.is_trading_locked().locked) << f.guard.is_trading_locked().reason;
    EXPECT_EQ(f.guard.get_state()["peak_equity"], 100.0);
    EXPECT_EQ(f.guard.get_state()["daily_start_equity"], 100.0);
    EXPECT_EQ(f.guard.get_state()["current_total_drawdown"], 0.0);
}
