/*
 * Drives the shell's session, trading and position controllers through recording doubles and
 * checks the log lines, status, warnings and timer shots that result. Sign-in and terminal
 * connection are fed straight into the session, whose state then decides whether trading may
 * start. Timed work is exercised by advancing the fixture's timers, so no test waits in real time.
 * The last test builds a second shell on the same services to check that engine callbacks are
 * detached when a shell is destroyed.
 */
#include <gtest/gtest.h>

#include <optional>

#include "shell/position_monitor.h"
#include "shell/session_flow.h"
#include "shell/trading_control.h"
#include "shell_doubles.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::shell;
using Line = test::RecordingView::Line;

namespace {

// Member order matters: the temporary directory must exist before HOME is pointed into it, and
// HOME must be set before the shell fixture is constructed. The references bind into `f`, so they
// have to follow it. Destruction runs in reverse, so the shell goes before HOME and the directory
// do.
class ShellControllers : public ::testing::Test {
protected:
    test::TempDir dir_;
    test::ScopedEnv home_{"HOME", (dir_ / "home").string()};
    test::ShellFixture f;
    SessionFlow& session = f.shell.session();
    TradingControl& trading = f.shell.trading();
    PositionMonitor& positions = f.shell.positions();
};

// One row holds the preconditions that are met, plus the error line and warning title expected
// from the refusal.
struct RefusedStart {
    bool signed_in;
    bool connected;
    const char* line;
    const char* title;
};

class StartRefused : public ShellControllers, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(StartRefused, SaysWhyAndLeavesTradingStopped) {
    auto c = GetParam();
    if (c.signed_in) session.on_login_success({{"name", "Ana"}});
    if (c.connected) session.on_mt5_connected({{"name", "Demo"}});
    // Drops the lines logged by sign-in and connection, so index 0 is the first line from the
    // start attempt. Warnings and running-state changes are not cleared, so their checks below
    // cover the setup too.
    f.view.lines.clear();
    trading.start_trading();
    EXPECT_FALSE(trading.auto_trade_enabled());
    EXPECT_FALSE(trading.signal_monitor_running());
    // An assertion that ends the test here, because the next checks index the first two lines.
    ASSERT_GE(f.view.lines.size(), 2u);
    EXPECT_EQ(f.view.lines[0], (Line{"Starting trading bot...", "INFO"}));
    EXPECT_EQ(f.view.lines[1], (Line{c.line, "ERROR"}));
    ASSERT_EQ(f.view.warnings.size(), 1u);
    EXPECT_EQ(f.view.warnings[0].first, c.title);
    // Comparing the whole history shows that the view was told "not running" exactly once and
    // never "running", even briefly.
    EXPECT_EQ(f.view.trading_running, std::vector<bool>{false});
    EXPECT_TRUE(f.view.logged("Auto-trading STOPPED")) << "the controls' reset runs the stop";
    EXPECT_EQ(f.timers.pending_shots(), 0u) << "no first cycle is scheduled";
}

// With both preconditions missing, the sign-in message wins, which pins the order of the checks.
// Signed in and connected is left out because that start succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartRefused,
    ::testing::Values(
        RefusedStart{false, false, "ERROR: Not logged in. Click MT5 button to connect.", "Not Logged In"},
        RefusedStart{false, true, "ERROR: Not logged in. Click MT5 button to connect.", "Not Logged In"},
        RefusedStart{true, false, "ERROR: MT5 not connected. Click MT5 button to connect.",
                     "Not Connected"}));

TEST_F(ShellControllers, StartRunsTheMonitorStopEndsItAndALateTimeoutDoesNothing) {
    session.on_login_success({{"name", "Ana"}});
    session.on_mt5_connected({{"name", "Demo"}});
    trading.start_trading();
    EXPECT_TRUE(trading.auto_trade_enabled());
    EXPECT_TRUE(trading.signal_monitor_running());
    EXPECT_TRUE(f.view.logged("Signal monitor started (30s interval)"));
    EXPECT_TRUE(f.view.logged("Auto-trading STARTED (ML Mode)"));
    EXPECT_EQ(f.view.status, "Trading Bot Running (ML Mode)");
    EXPECT_EQ(f.timers.pending_shots(), 1u) << "the first cycle, a second after START";

    trading.start_signal_monitor();
    int starts = 0;
    // Each comparison adds 0 or 1, so a second start would bring the total to 2.
    for (const auto& l : f.view.lines) starts += l.message == "Signal monitor started (30s interval)";
    EXPECT_EQ(starts, 1) << "a running monitor is not started twice";

    trading.stop_trading();
    EXPECT_FALSE(trading.auto_trade_enabled());
    EXPECT_FALSE(trading.signal_monitor_running());
    EXPECT_EQ(f.view.status, "Trading Bot Stopped");
    positions.stop();  // only the signal cycle is watched here
    // Counted after the stop, so the lines it logs itself are not mistaken for a late cycle.
    size_t lines = f.view.lines.size();
    f.timers.advance(60000);  // the first-cycle shot is still queued
    EXPECT_EQ(f.view.lines.size(), lines) << "a cycle after STOP does nothing";
}

TEST_F(ShellControllers, EachConnectionRunsOnePositionMonitorUntilTheTerminalIsLost) {
    EXPECT_FALSE(positions.running());
    session.on_mt5_connected({{"name", "Kestrel Demo"}});
    EXPECT_TRUE(session.is_mt5_connected());
    EXPECT_TRUE(positions.running());
    EXPECT_EQ(f.view.lines.back(), (Line{"MT5 Connected: Kestrel Demo", "SUCCESS"}));
    EXPECT_EQ(f.view.status, "MT5 Connected: Kestrel Demo");
    // With no name in the payload, the label falls back to "Connected". This second connection
    // arrives without a loss in between, and the monitor must still be running afterwards.
    session.on_mt5_connected(nlohmann::ordered_json::object());
    EXPECT_EQ(f.view.lines.back(), (Line{"MT5 Connected: Connected", "SUCCESS"}));
    EXPECT_TRUE(positions.running());
    session.on_mt5_lost();
    EXPECT_FALSE(session.is_mt5_connected());
    positions.stop();
    EXPECT_FALSE(positions.running());
}

TEST_F(ShellControllers, SignInAndOutShowTheUser) {
    session.on_login_success({{"name", "Ana"}});
    EXPECT_TRUE(session.is_logged_in());
    EXPECT_EQ(f.view.user, (std::pair<QString, bool>{"Ana", true}));
    // The key is present but null, which must give the fallback "User" rather than fail or keep
    // "Ana".
    session.on_login_success({{"name", nullptr}});
    EXPECT_EQ(f.view.user.first, "User");
    session.on_api_logout_requested();
    EXPECT_FALSE(session.is_logged_in());
    EXPECT_FALSE(f.view.user.second);
    EXPECT_EQ(f.view.lines.back(), (Line{"Logged out successfully", "INFO"}));
}

TEST_F(ShellControllers, EngineLinesAndFailuresReachTheViewAndStopWhenTheShellGoes) {
    // Held in an optional so the view can be destroyed on cue, after the inner shell that refers
    // to it but before the engine.
    std::optional<test::RecordingView> view(std::in_place);
    {
        Shell shell(f.shell.services(), *view, f.runner, f.timers);
        shell.trading().setup_trading_manager_callbacks();
        EXPECT_EQ(view->lines.back(), (Line{"Trading manager callbacks initialized", "SUCCESS"}));
        f.engine.log("Fetched 3 signals", "INFO");
        EXPECT_EQ(view->lines.back(), (Line{"Fetched 3 signals", "INFO"}));
        f.engine.on_trade_failed({{"symbol", "EURUSD"}, {"error", "Market closed"}});
        EXPECT_EQ(view->lines.back(), (Line{"Trade failed: EURUSD - Market closed", "ERROR"}));
        // A numeric error is not used as text: 42 becomes "Unknown", while the symbol is still
        // reported.
        f.engine.on_trade_failed({{"symbol", "EURUSD"}, {"error", 42}});
        EXPECT_EQ(view->lines.back(), (Line{"Trade failed: EURUSD - Unknown", "ERROR"}));
    }
    view.reset();
    EXPECT_FALSE(f.engine.on_log) << "the engine outlives the shell and must not call into it";
    EXPECT_FALSE(f.engine.on_trade_executed);
    EXPECT_FALSE(f.engine.on_trade_failed);
    // The view is already gone, so a callback still attached would reach a dead object. The call
    // must simply return with no hook set.
    f.engine.log("after the window closed", "INFO");
}

}  // namespace
