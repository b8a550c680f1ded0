// The home controls as a user works them: the start state, connecting, START, a lost connection,
// the reset after a failed start, the mode choice, the role-based status and the running figures.

#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "app/screens/trading_controls_widget.h"
#include "app/styles.h"
#include "common/settings.h"
#include "support/memory_settings.h"

using namespace mvx;
using namespace mvx::app;
using json = nlohmann::ordered_json;

namespace {

bool styled(const QWidget* w, const char* color) { return w->styleSheet().contains(color); }

class TradingControls : public ::testing::Test {
protected:
    MemorySettings settings;
    TradingControlsWidget w{settings};
    void SetUp() override {
        QObject::connect(&w, &TradingControlsWidget::start_clicked, [this] { ++starts; });
        QObject::connect(&w, &TradingControlsWidget::stop_clicked, [this] { ++stops; });
        QObject::connect(&w, &TradingControlsWidget::close_all_clicked, [this] { ++close_alls; });
    }
    int starts = 0;
    int stops = 0;
    int close_alls = 0;

    std::array<bool, 3> enabled() const {
        return {w.start_button()->isEnabled(), w.stop_button()->isEnabled(),
                w.close_all_button()->isEnabled()};
    }
};

TEST_F(TradingControls, StartsStoppedAndDisconnectedWithNothingToPress) {
    EXPECT_EQ(enabled(), (std::array<bool, 3>{false, false, false}));
    EXPECT_EQ(w.mt5_label()->text(), "MT5: Not Connected");
    EXPECT_TRUE(styled(w.mt5_strip(), COLORS.red_600));
    EXPECT_EQ(w.bot_label()->text(), "BOT: Stopped");
    EXPECT_TRUE(styled(w.bot_strip(), COLORS.bg_input));
    EXPECT_TRUE(styled(w.bot_dot(), COLORS.text_muted));
    EXPECT_TRUE(styled(w.bot_label(), COLORS.text_secondary));
    EXPECT_TRUE(w.ml_radio()->isChecked());
    EXPECT_FALSE(w.is_role_based_mode());
    EXPECT_EQ(w.mode_description()->text(), "Uses AI/ML model signals from server");
    EXPECT_TRUE(w.role_status_box()->isHidden());
    EXPECT_EQ(w.role_symbols_label()->text(), "Symbols: Not initialized");
    EXPECT_EQ(w.start_button()->text(), "START TRADING");
    EXPECT_EQ(w.positions_value()->text(), "0");
    EXPECT_EQ(w.today_trades_value()->text(), "0");
    EXPECT_EQ(w.total_pnl_value()->text(), "$0.00");
    EXPECT_EQ(w.signals_value()->text(), "0");
    EXPECT_DOUBLE_EQ(w.get_risk_percent(), 1.0);
    EXPECT_DOUBLE_EQ(w.risk_input()->minimum(), 0.1);
    EXPECT_DOUBLE_EQ(w.risk_input()->maximum(), 10.0);
    EXPECT_EQ(w.risk_input()->suffix(), "%");
}

TEST_F(TradingControls, ConnectStartLoseTheTerminalAndReset) {
    w.set_mt5_connected(true, "Demo Trader");
    EXPECT_EQ(w.mt5_label()->text(), "MT5: Demo Trader");
    EXPECT_TRUE(styled(w.mt5_strip(), COLORS.green_600));
    EXPECT_EQ(enabled(), (std::array<bool, 3>{true, false, true}));
    w.set_mt5_connected(true);
    EXPECT_EQ(w.mt5_label()->text(), "MT5: Connected");

    w.start_button()->click();
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(w.is_running());
    EXPECT_EQ(enabled(), (std::array<bool, 3>{false, true, true}));
    EXPECT_EQ(w.bot_label()->text(), "BOT: Running");
    EXPECT_TRUE(styled(w.bot_strip(), COLORS.green_600));

    w.close_all_button()->click();
    EXPECT_EQ(close_alls, 1);

    // A lost connection disables START and CLOSE ALL and leaves the bot strip alone; the running bot
    // can still be stopped. A terminal that comes back does not offer a second START.
    w.set_mt5_connected(false);
    EXPECT_EQ(enabled(), (std::array<bool, 3>{false, true, false}));
    EXPECT_FALSE(w.is_connected());
    EXPECT_TRUE(w.is_running());
    EXPECT_EQ(w.bot_label()->text(), "BOT: Running");
    w.set_mt5_connected(true);
    EXPECT_EQ(enabled(), (std::array<bool, 3>{false, true, true}));
    w.set_mt5_connected(false);

    // The window's reset after a failed start: START comes back even without a terminal, and the
    // stop signal goes out so the stop operation runs.
    w.on_stop();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(w.is_running());
    EXPECT_TRUE(w.start_button()->isEnabled());
    EXPECT_FALSE(w.stop_button()->isEnabled());
    EXPECT_EQ(w.bot_label()->text(), "BOT: Stopped");

    // The trading control's own state changes are shown without asking for anything.
    w.show_running(true);
    w.show_running(false);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
}

TEST_F(TradingControls, ModeChoiceChangesTextsAndTheRoleBox) {
    w.role_radio()->click();
    EXPECT_TRUE(w.is_role_based_mode());
    EXPECT_FALSE(w.ml_radio()->isChecked());
    EXPECT_EQ(w.mode_description()->text(), "Uses rule-based strategy (RSI, MACD, S/R)");
    EXPECT_FALSE(w.role_status_box()->isHidden());
    EXPECT_EQ(w.start_button()->text(), "INITIALIZE && START")
        << "shown with one '&', not as a shortcut mark";
    EXPECT_EQ(w.start_button()->accessibleName(), "INITIALIZE & START");

    w.set_mt5_connected(true);
    w.set_role_initializing(true);
    EXPECT_EQ(w.role_symbols_label()->text(), "Initializing... Please wait");
    EXPECT_EQ(w.role_winrate_label()->text(), "Running backtests...");
    EXPECT_FALSE(w.start_button()->isEnabled());
    w.set_role_initializing(false);
    EXPECT_TRUE(w.start_button()->isEnabled());
    w.set_mt5_connected(false);
    w.set_role_initializing(false);
    EXPECT_FALSE(w.start_button()->isEnabled()) << "START only with a terminal";

    w.ml_radio()->click();
    EXPECT_EQ(w.mode_description()->text(), "Uses AI/ML model signals from server");
    EXPECT_TRUE(w.role_status_box()->isHidden());
    EXPECT_EQ(w.start_button()->text(), "START TRADING");
}

// The role-based start: START runs the bot and then the selection; when the selection ends the bot
// is still running (or was stopped meanwhile) and START must follow that, not only the terminal.
TEST_F(TradingControls, TheEndOfTheRoleSelectionOffersNoSecondStartWhileTheBotRuns) {
    w.role_radio()->click();
    w.set_mt5_connected(true);
    w.start_button()->click();
    w.set_role_initializing(true);
    w.set_role_initializing(false);
    w.update_role_status(12, 0.5);
    EXPECT_TRUE(w.is_running());
    EXPECT_EQ(enabled(), (std::array<bool, 3>{false, true, true}));
    w.start_button()->click();
    EXPECT_EQ(starts, 1);

    // STOP pressed while the selection ran: START comes back when it ends.
    w.on_stop();
    w.set_role_initializing(true);
    EXPECT_FALSE(w.start_button()->isEnabled());
    w.set_role_initializing(false);
    EXPECT_EQ(enabled(), (std::array<bool, 3>{true, false, true}));
}

// A selection that failed ("Initialization failed: ...") leaves the initialising state with no status
// to show: the role lines say again that nothing is validated, not that back-tests still run.
TEST_F(TradingControls, AFailedRoleSelectionDoesNotLeaveTheBoxSayingItStillRuns) {
    w.role_radio()->click();
    w.set_mt5_connected(true);
    w.start_button()->click();
    w.set_role_initializing(true);
    w.on_stop();
    w.set_role_initializing(false);
    EXPECT_EQ(w.role_symbols_label()->text(), "Symbols: Not initialized");
    EXPECT_EQ(w.role_winrate_label()->text(), "Avg Win Rate: --");
    EXPECT_TRUE(w.start_button()->isEnabled());
}

struct RoleStatusCase {
    int symbols;
    double rate;
    const char* symbols_text;
    const char* rate_text;
    const char* color;
};

class RoleStatus : public TradingControls, public ::testing::WithParamInterface<RoleStatusCase> {};

TEST_P(RoleStatus, ShowsCountAndRate) {
    auto c = GetParam();
    w.update_role_status(c.symbols, c.rate);
    EXPECT_EQ(w.role_symbols_label()->text(), c.symbols_text);
    EXPECT_EQ(w.role_winrate_label()->text(), QString::fromUtf8(c.rate_text));
    EXPECT_TRUE(styled(w.role_winrate_label(), c.color))
        << w.role_winrate_label()->styleSheet().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoleStatus,
    ::testing::Values(
        RoleStatusCase{12, 0.5, "Validated Symbols: 12", "Avg Win Rate: 50.0%", COLORS.green_500},
        RoleStatusCase{7, 0.625, "Validated Symbols: 7", "Avg Win Rate: 62.5%", COLORS.green_500},
        RoleStatusCase{4, 0.499, "Validated Symbols: 4", "Avg Win Rate: 49.9%", COLORS.yellow_500},
        RoleStatusCase{0, 0.0, "Validated Symbols: 0", "Avg Win Rate: --", COLORS.text_secondary}));

TEST_F(TradingControls, FiguresFollowTheKeysPresent) {
    w.update_stats({{"positions", 3}, {"total_pnl", -5.0}});
    EXPECT_EQ(w.positions_value()->text(), "3");
    EXPECT_EQ(w.total_pnl_value()->text(), "$-5.00");
    EXPECT_TRUE(styled(w.total_pnl_value(), COLORS.red_500));
    EXPECT_EQ(w.today_trades_value()->text(), "0") << "keys that are absent leave their rows";

    w.update_stats({{"today_trades", 4}, {"signals", 9}, {"total_pnl", 0}});
    EXPECT_EQ(w.today_trades_value()->text(), "4");
    EXPECT_EQ(w.signals_value()->text(), "9");
    EXPECT_EQ(w.total_pnl_value()->text(), "$0.00");
    EXPECT_TRUE(styled(w.total_pnl_value(), COLORS.green_500));
    EXPECT_EQ(w.positions_value()->text(), "3");

    settings.set("display_currency", "PHP");
    w.update_stats({{"total_pnl", -5.0}});
    EXPECT_EQ(w.total_pnl_value()->text(), QString::fromUtf8("\u20b1-5.00"));
    w.update_stats({{"total_pnl", 1234567.891}});
    EXPECT_EQ(w.total_pnl_value()->text(), QString::fromUtf8("\u20b11,234,567.89"));

    // Garbage leaves the last figure rather than showing a wrong one.
    w.update_stats({{"total_pnl", "lots"}, {"positions", nullptr}});
    EXPECT_EQ(w.total_pnl_value()->text(), QString::fromUtf8("\u20b11,234,567.89"));
    EXPECT_EQ(w.positions_value()->text(), "3");
}

}  // namespace
