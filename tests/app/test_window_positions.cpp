// The main window on the simulated broker: positions the monitor finds appear on the Trade page
// and in the home controls' figures, and the page's and the controls' close buttons close them
// through the window. Its own program, because the
// simulated terminal must be installed before the process-wide executor is built.
//
// MVX_SHOTS_DIR set: the window is also saved as positions.png (and after_close.png) there.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <chrono>
#include <cstdlib>

#include "app/app_services.h"
#include "app/config_manager.h"
#include "app/marovintex_app.h"
#include "app/screens/trade_page.h"
#include "app/screens/trading_controls_widget.h"
#include "app/terminal_widget.h"
#include "common/clock.h"
#include "shell/position_monitor.h"
#include "simulator/terminal/simulated_terminal.h"
#include "support/memory_credential_store.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_prompts.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;

namespace {

// The broker's clock at 10:00 UTC on the last Tuesday: every instrument the test trades is open
// then, whenever the test runs (gold pauses from 22:00 to 23:00 UTC, and nothing trades at the
// weekend).
SystemTime a_trading_morning() {
    constexpr long long DAY = 86400;
    const long long now = to_epoch_seconds(std::chrono::system_clock::now());
    const long long today = now / DAY;
    long long morning = (today - (today + 2) % 7) * DAY + 10 * 3600;  // 1970-01-01 was a Thursday
    if (morning > now) morning -= 7 * DAY;
    return from_epoch_seconds(morning);
}

void save_shot(QWidget& w, const char* name) {
    const char* dir = std::getenv("MVX_SHOTS_DIR");
    if (!dir) return;
    QApplication::processEvents();
    w.grab().save(QString(dir) + "/" + name);
}

TEST(WindowPositions, TheTradePageShowsThePositionsAndItsButtonsCloseThem) {
    test::TempDir dir;
    test::ScopedEnv home("HOME", (dir / "home").string());
    test::ScopedEnv appdata("APPDATA", (dir / "appdata").string());
    auto prompts = std::make_shared<ScriptedPrompts>();
    ScopedPrompts prompts_scope(prompts);
    ScopedDialogFactory dialogs_scope(std::make_shared<ScriptedDialogs>());

    sim::SimulatedTerminal::Options options;
    options.random_execution = false;
    options.clock = std::make_shared<ManualClock>(a_trading_morning());
    auto sim = std::make_shared<sim::SimulatedTerminal>(options);
    terminal::install_terminal_api(sim);
    auto store = std::make_shared<MemoryCredentialStore>();
    auto config = std::make_unique<ConfigManager>((dir / "marovintex_config.json").string(), store);
    config->set("hide_startup_guide", true);
    MarovintexApp w(std::make_unique<AppServices>(std::move(config)));
    w.resize(1300, 850);
    w.show();

    terminal::MT5Executor& executor = w.services().executor();
    auto connected = executor.connect(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
    ASSERT_TRUE(connected.value("success", false)) << connected.dump();
    auto open = [&](const char* symbol, const char* direction) {
        auto r = executor.execute_signal({{"symbol", symbol}, {"direction", direction}}, 0.1);
        EXPECT_TRUE(r.success) << r.error;
        return r.ticket.value_or(0);
    };
    unsigned long long eur = open("EURUSD", "BUY");
    open("GBPUSD", "SELL");
    unsigned long long gold = open("XAUUSD", "BUY");
    w.on_mt5_connected({{"name", "Kestrel Demo"}});
    auto gold_quote = sim->symbol_info_tick("XAUUSDm");
    ASSERT_TRUE(gold_quote);
    sim->pin_price("XAUUSDm", gold_quote->bid - 5.0);  // below its open: a loser
    auto pound_quote = sim->symbol_info_tick("GBPUSDm");
    ASSERT_TRUE(pound_quote);
    sim->pin_price("GBPUSDm", pound_quote->bid - 0.002);  // the sell wins
    w.refresh_positions();

    TradePage* page = w.trade_page();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->table()->rowCount(), 3) << w.terminal()->view()->toPlainText().toStdString();
    EXPECT_EQ(page->findChild<QLabel*>("positionsCount")->text(), "3");
    EXPECT_TRUE(page->findChild<QLabel*>("freeMarginLabel")->text().startsWith("Free Margin: $"));
    EXPECT_TRUE(page->findChild<QPushButton*>("closeNegativeButton")->isEnabled());

    // The home controls beside the table: the account, what can be pressed, the poll's figures.
    TradingControlsWidget* controls = w.trading_controls();
    EXPECT_TRUE(page->isAncestorOf(controls));
    EXPECT_EQ(controls->mt5_label()->text(), "MT5: Kestrel Demo");
    EXPECT_TRUE(controls->start_button()->isEnabled());
    EXPECT_TRUE(controls->close_all_button()->isEnabled());
    EXPECT_FALSE(controls->stop_button()->isEnabled());
    EXPECT_EQ(controls->positions_value()->text(), "3");
    EXPECT_TRUE(controls->total_pnl_value()->text().contains('$'));
    save_shot(w, "positions.png");

    page->findChild<QPushButton*>(QString("closePosition_%1").arg(eur))->click();
    EXPECT_FALSE(executor.read_positions().value().empty());
    EXPECT_EQ(page->table()->rowCount(), 2);
    EXPECT_TRUE(
        w.terminal()->view()->toPlainText().contains(QString("Position %1 closed successfully").arg(eur)));

    page->findChild<QPushButton*>("closeNegativeButton")->click();
    QString log = w.terminal()->view()->toPlainText();
    EXPECT_TRUE(log.contains("Closing 1 negative positions...")) << log.toStdString();
    EXPECT_TRUE(log.contains("Closed 1/1 negative positions"));
    EXPECT_TRUE(log.contains("SL Hit: XAUUSDm closed with -$")) << "the poll after the close";
    auto left = executor.read_positions().value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].ticket, gold);
    EXPECT_EQ(page->table()->rowCount(), 1);
    EXPECT_EQ(controls->positions_value()->text(), "1");
    w.setFocus();
    save_shot(w, "after_close.png");

    // CLOSE ALL of the home controls asks first; No keeps the position, Yes closes it.
    prompts->clear();
    prompts->set_next_answer(Prompts::Answer::No);
    controls->close_all_button()->click();
    ASSERT_EQ(prompts->count(Prompts::Kind::Question), 1);
    EXPECT_EQ(prompts->shown()[0].title, "Close All");
    EXPECT_EQ(executor.read_positions().value().size(), 1u);
    prompts->set_next_answer(Prompts::Answer::Yes);
    controls->close_all_button()->click();
    EXPECT_TRUE(executor.read_positions().value().empty());
    EXPECT_EQ(page->table()->rowCount(), 0);
    EXPECT_EQ(controls->positions_value()->text(), "0");

    prompts->set_next_answer(Prompts::Answer::Yes);
    w.close();
}

}  // namespace
