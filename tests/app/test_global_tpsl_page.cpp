// The page against the simulated broker terminal: the executor reads real positions and closes them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "app/screens/global_tpsl_page.h"
#include "app/styles.h"
#include "simulator/terminal/faulty_terminal.h"
#include "simulator/terminal/simulated_terminal.h"
#include "support/scripted_prompts.h"
#include "terminal/executor_fixture.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;
using namespace std::chrono_literals;
using terminal::MT5Executor;

namespace {

// Fixture that joins a real executor to a simulated terminal and gives the page a counted close
// command. Tests open buys, pin prices, then drive the page by hand through update_pnl, tick or
// mouse. The page keeps a plain pointer to the executor, so it is declared after it and destroyed
// before it.
class TpslPageTest : public ::testing::Test {
protected:
    TpslPageTest() {
        sim = std::make_shared<sim::SimulatedTerminal>();
        terminal::TerminalLocator locator;
        // No search roots and a launch that does nothing: the locator can neither find nor start
        // an installed terminal, so the simulator is the one in use.
        locator.search_roots = [] { return std::vector<std::filesystem::path>{}; };
        locator.launch = [](const std::filesystem::path&) {};
        executor = std::make_unique<MT5Executor>(sim, locator);
        auto r = executor->connect(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
        EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
        // The counter goes up before the close runs, so close_calls counts attempts, including
        // those that fail.
        page = std::make_unique<GlobalTPSLPage>(executor.get(), [this] {
            ++close_calls;
            return executor_close_all(*executor)();
        });
        // A fixed size keeps the fixed pointer positions and the pixel thresholds in the tests
        // meaningful.
        page->chart()->resize(1000, 600);
        set_bid(1.10000);
    }

    // A buy on the next of EURUSD, GBPUSD, AUDUSD (one position per symbol).
    void open_buy(double lots) {
        // Signals use the plain names while set_bid pins the names ending in m, so the prices
        // reach these positions through the executor's symbol matching.
        static const char* const symbols[] = {"EURUSD", "GBPUSD", "AUDUSD"};
        // A fatal assertion in a helper leaves the helper, not the test. The index is not lowered
        // when positions close, so one test can open three buys at most.
        ASSERT_LT(opened, 3);
        auto r = executor->execute_signal(
            nlohmann::ordered_json{{"symbol", symbols[opened++]}, {"direction", "BUY"}, {"source", "api"}},
            lots);
        ASSERT_TRUE(r.success) << r.error;
    }
    // Moves the bid of every symbol used (a buy's profit follows it).
    void set_bid(double bid) {
        // The ask sits 0.0001 above the bid. A buy opened at bid 1.10000 costs 1.10010, so 0.1 lot
        // at bid 1.10510 earns 0.0050 x 10,000 = 50.
        for (const char* s : {"EURUSDm", "GBPUSDm", "AUDUSDm"}) sim->pin_price(s, bid, bid + 0.0001);
    }
    // Reads through the executor the page uses, so the expected sum comes from the same figures.
    // The result is dereferenced unchecked: call it only while positions can be read.
    double terminal_profit() {
        const auto positions = executor->read_positions();
        double sum = 0;
        for (const auto& p : *positions) sum += p.profit;
        return sum;
    }
    std::size_t open_positions() { return executor->read_positions().value().size(); }
    // One tick a second later than the last.
    void tick() {
        // The clock moves before the update. A test that calls update_pnl directly first therefore
        // has its first reading at second 0 and the first tick at second 1.
        clock->advance(1s);
        page->update_pnl();
    }
    // A move carries the buttons pressed and not yet released, as Qt's own events do.
    void mouse(QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::NoButton) {
        // The held set changes before the event is built, so a press reports its own button as
        // down and a release no longer does. sendEvent is synchronous: the chart has handled the
        // event when this returns.
        if (type == QEvent::MouseButtonPress) held |= button;
        if (type == QEvent::MouseButtonRelease) held &= ~Qt::MouseButtons(button);
        QMouseEvent e(type, pos, type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
        QApplication::sendEvent(page->chart(), &e);
    }
    // Paints the chart into an image and counts exact colour matches. Pixels blended by
    // antialiasing do not count, so tests compare against thresholds instead of exact totals.
    int pixels_of(const QColor& colour) {
        QImage image(page->chart()->size(), QImage::Format_RGB32);
        QPainter painter(&image);
        page->chart()->paint_chart(painter);
        painter.end();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) == colour.rgb()) ++n;
        return n;
    }

    test::ScopedManualClock clock;  // Monday 10:00 UTC: the market is open
    // Together with the clock and the prompts this is built before the constructor body runs, so
    // the terminal, executor and page are created with all of them in place.
    test::LogCapture logs;
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    // Takes the prompts as its initializer, so it must stay declared after them. The page's
    // questions and notices then land in the script, where tests read them back.
    ScopedPrompts prompts_scope{prompts};
    std::shared_ptr<sim::SimulatedTerminal> sim;
    std::unique_ptr<MT5Executor> executor;
    std::unique_ptr<GlobalTPSLPage> page;
    int close_calls = 0;
    int opened = 0;
    Qt::MouseButtons held = Qt::NoButton;
};

}  // namespace

TEST_F(TpslPageTest, TickShowsAndRecordsTheSummedFloatingProfit) {
    open_buy(0.1);
    open_buy(0.2);
    set_bid(1.10510);
    const double gain = terminal_profit();
    // 0.3 lots in total gain 0.0050 each way from 1.10010 to 1.10510, about 150, well clear of the
    // bound.
    ASSERT_GT(gain, 100.0);
    page->update_pnl();
    EXPECT_DOUBLE_EQ(page->current_pnl(), gain);
    EXPECT_EQ(page->pnl_label()->text().toStdString(), signed_dollars(gain));
    EXPECT_TRUE(page->pnl_label()->styleSheet().contains(COLORS.green_500));
    ASSERT_EQ(page->chart()->history().size(), 1u);
    EXPECT_EQ(page->chart()->history().back().value, gain);

    set_bid(1.09500);
    tick();  // 1 s later: shown, not yet recorded
    const double loss = terminal_profit();
    ASSERT_LT(loss, 0.0);
    EXPECT_EQ(page->pnl_label()->text().toStdString(), signed_dollars(loss));
    EXPECT_TRUE(page->pnl_label()->styleSheet().contains(COLORS.red_500));
    EXPECT_EQ(page->chart()->history().size(), 1u);
    // Two seconds after the first point the reading is recorded again; the label has followed each
    // tick in between.
    tick();
    ASSERT_EQ(page->chart()->history().size(), 2u);
    EXPECT_EQ(page->chart()->history().back().value, loss);
    // The session high keeps the earlier gain although the newest point is a loss.
    EXPECT_EQ(page->chart()->history().session_high_pnl(), gain);
}

TEST_F(TpslPageTest, FailedReadIsSkippedNotPlottedAsZero) {
    open_buy(0.1);
    set_bid(1.10510);
    page->update_pnl();
    const double before = page->current_pnl();
    ASSERT_GT(before, 0.0);

    sim->set_account_lost(true);  // positions cannot be read; the executor still believes it is connected
    // Five failed reads in a row keep the last value and must log one warning between them, not
    // five.
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(page->current_pnl(), before);
    EXPECT_FALSE(page->profit_readable());
    EXPECT_EQ(page->chart()->history().size(), 1u);
    // A failed read plotted as 0 would have pulled the session low under the earlier profit, so an
    // unchanged low shows that none was.
    EXPECT_EQ(page->chart()->history().session_low_pnl(), before);
    int warnings = 0;
    for (const auto& r : logs.records())
        if (r.message == "P&L not updated: the open positions could not be read") ++warnings;
    EXPECT_EQ(warnings, 1);

    sim->set_account_lost(false);
    tick();
    EXPECT_TRUE(page->profit_readable());
    EXPECT_TRUE(logs.contains("P&L readings resumed"));
    EXPECT_EQ(page->chart()->history().size(), 2u);
}

// A list that names a position twice does not double its profit: a loss of 31 stays above a stop
// level of 50 and closes nothing.
TEST_F(TpslPageTest, APositionListedTwiceCountsOnce) {
    open_buy(0.1);
    set_bid(1.09700);
    const double loss = terminal_profit();
    ASSERT_LT(loss, -25.0);
    // Both bounds matter: above -50 the true loss leaves the stop alone, below -25 the doubled one
    // (31 x 2 = 62) would pass it.
    ASSERT_GT(loss, -50.0);
    // Wraps the fixture's own simulator, so the second executor sees the position the first one
    // opened.
    auto faulty = std::make_shared<sim::FaultyTerminal>(sim);
    terminal::TerminalLocator locator;
    locator.search_roots = [] { return std::vector<std::filesystem::path>{}; };
    locator.launch = [](const std::filesystem::path&) {};
    MT5Executor garbled(faulty, locator);
    ASSERT_TRUE(garbled.connect(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial")["success"].get<bool>());
    int closes = 0;
    GlobalTPSLPage watched(&garbled, [&] {
        ++closes;
        return executor_close_all(garbled)();
    });
    watched.sl_checkbox()->setChecked(true);
    watched.sl_input()->setValue(50);
    // Switched on after connecting and just before the update, so that the page's own read meets
    // the doubled list.
    faulty->list_positions_twice(1);
    watched.update_pnl();
    EXPECT_DOUBLE_EQ(watched.current_pnl(), loss);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(open_positions(), 1u);
}

TEST_F(TpslPageTest, NoExecutorOrNotConnectedLeavesEverythingAsItIs) {
    // The flag alone is cleared; the simulator still runs. The tick must stop at the executor's
    // state and leave label and history untouched.
    executor->set_connected(false);
    page->tp_checkbox()->setChecked(true);
    page->tp_input()->setValue(10);
    tick();
    EXPECT_TRUE(page->chart()->history().empty());
    EXPECT_EQ(page->pnl_label()->text(), "$0.00");

    // With neither an executor nor a close command, an update has to return without using either.
    GlobalTPSLPage alone(nullptr, nullptr);
    alone.update_pnl();
    EXPECT_TRUE(alone.chart()->history().empty());
}

TEST_F(TpslPageTest, TypedLevelsApplyAtOnceAndResetClearsOnlyTheLevels) {
    page->tp_checkbox()->setChecked(true);
    page->sl_checkbox()->setChecked(true);
    page->tp_input()->setValue(100);
    page->sl_input()->setValue(50);
    EXPECT_TRUE(page->tp_enabled());
    EXPECT_TRUE(page->sl_enabled());
    EXPECT_EQ(page->global_tp(), 100.0);
    // The stop-loss is typed as a positive amount and held as a negative level: 50 becomes -50.
    EXPECT_EQ(page->global_sl(), -50.0);

    // Records one point so that the reset has a history it could wrongly clear.
    page->update_pnl();
    page->reset_button()->click();
    EXPECT_FALSE(page->tp_enabled() || page->sl_enabled());
    EXPECT_FALSE(page->tp_checkbox()->isChecked() || page->sl_checkbox()->isChecked());
    EXPECT_EQ(page->global_tp(), 0.0);
    EXPECT_EQ(page->global_sl(), 0.0);
    EXPECT_EQ(page->tp_input()->value(), 0.0);
    EXPECT_EQ(page->chart()->history().size(), 1u);
}

TEST_F(TpslPageTest, DraggingSetsLevelAndInputWithoutTheTypingHandler) {
    GlobalTPSLSlider* chart = page->chart();
    page->tp_checkbox()->setChecked(true);
    // Just under the input's maximum of 10,000, so a short drag upwards passes it.
    page->tp_input()->setValue(9990);
    // This is a copy. The chart's range follows the levels, so the mapping has to be taken after
    // the level is set and again after each change.
    ChartMapping m = chart->mapping();
    // The handle can be grabbed 20 pixels left of the plot area, at the height of the level.
    const QPointF handle(m.left() - 20, m.value_to_y(9990));
    mouse(QEvent::MouseMove, handle);
    EXPECT_EQ(chart->hover(), ChartLine::TP);
    EXPECT_EQ(chart->cursor().shape(), Qt::SizeVerCursor);
    mouse(QEvent::MouseButtonPress, handle, Qt::LeftButton);
    EXPECT_EQ(chart->dragging(), ChartLine::TP);

    // Above the area: beyond the input's maximum. Had the input's handler run, the level would be
    // the input's clamped 10,000.
    const QPointF above(500, m.top() - 100);
    // Worked out before the move, because the move itself changes the range and with it the value
    // at this height.
    const double expected = chart->mapping().y_to_value(above.y());
    mouse(QEvent::MouseMove, above);
    EXPECT_DOUBLE_EQ(page->global_tp(), expected);
    EXPECT_GT(page->global_tp(), 10000.0);
    EXPECT_EQ(page->tp_input()->value(), 10000.0);
    // The range follows the dragged level, so holding the pointer there keeps raising it.
    mouse(QEvent::MouseMove, above);
    EXPECT_GT(page->global_tp(), expected);
    mouse(QEvent::MouseButtonRelease, above, Qt::LeftButton);
    EXPECT_EQ(chart->dragging(), ChartLine::None);
    const double released = page->global_tp();
    // With the button up, moving the pointer to the bottom of the area must leave the level where
    // it was.
    mouse(QEvent::MouseMove, QPointF(500, m.bottom()));
    EXPECT_EQ(page->global_tp(), released);

    // Stop-loss: an odd pixel gives a level the input can only round.
    page->tp_checkbox()->setChecked(false);
    page->sl_checkbox()->setChecked(true);
    page->sl_input()->setValue(50);
    m = chart->mapping();
    // Y grows downwards, so this is 3 pixels under the line: still near enough to hover and grab
    // it.
    mouse(QEvent::MouseMove, QPointF(400, m.value_to_y(-50) + 3));
    ASSERT_EQ(chart->hover(), ChartLine::SL);
    mouse(QEvent::MouseButtonPress, QPointF(400, m.value_to_y(-50) + 3), Qt::LeftButton);
    // The level takes the value under the pointer itself. The 3 pixels between line and grab point
    // are not carried along, so 7.3 below the old line is what counts.
    const QPointF lower(400, m.value_to_y(-50) + 7.3);
    const double sl_expected = chart->mapping().y_to_value(lower.y());
    mouse(QEvent::MouseMove, lower);
    EXPECT_DOUBLE_EQ(page->global_sl(), sl_expected);
    // The input shows the level with its sign turned and rounded to cents, hence at most 0.005
    // off. The inequality below shows that the level was not read back from the rounded input.
    EXPECT_NEAR(page->sl_input()->value(), -sl_expected, 0.005);
    EXPECT_NE(page->sl_input()->value(), -sl_expected);
    // Dragged above zero, a stop-loss stops at 0.
    mouse(QEvent::MouseMove, QPointF(400, m.top()));
    EXPECT_EQ(page->global_sl(), 0.0);
    EXPECT_EQ(page->sl_input()->value(), 0.0);
}

// A notice that opens during a drag (the dragged level was reached) takes the button's release: the
// next move arrives without the button, and the level must not follow the pointer from then on.
TEST_F(TpslPageTest, ADragWhoseReleaseWentElsewhereEndsWithTheNextMove) {
    GlobalTPSLSlider* chart = page->chart();
    page->tp_checkbox()->setChecked(true);
    page->tp_input()->setValue(100);
    ChartMapping m = chart->mapping();
    const QPointF handle(m.left() - 20, m.value_to_y(100));
    mouse(QEvent::MouseMove, handle);
    mouse(QEvent::MouseButtonPress, handle, Qt::LeftButton);
    ASSERT_EQ(chart->dragging(), ChartLine::TP);
    // A normal move first, button down, so that there is a dragged level to preserve: about 60,
    // down from 100.
    const QPointF lower(handle.x(), m.value_to_y(60));
    mouse(QEvent::MouseMove, lower);
    const double dragged = page->global_tp();
    EXPECT_NEAR(dragged, 60.0, 0.5);

    held = Qt::NoButton;  // released over the notice, never delivered to the chart
    // The pointer is at 5 but no button is reported. The move has to end the drag before applying
    // a value, or the level would jump to 5.
    mouse(QEvent::MouseMove, QPointF(500, chart->mapping().value_to_y(5)));
    EXPECT_EQ(chart->dragging(), ChartLine::None);
    EXPECT_EQ(page->global_tp(), dragged);
    mouse(QEvent::MouseMove, QPointF(500, chart->mapping().bottom()));
    EXPECT_EQ(page->global_tp(), dragged);
    EXPECT_EQ(page->tp_input()->value(), std::round(dragged * 100) / 100);

    // The same for the stop-loss line.
    page->sl_checkbox()->setChecked(true);
    page->sl_input()->setValue(50);
    m = chart->mapping();
    const QPointF sl_handle(m.left() - 20, m.value_to_y(-50));
    mouse(QEvent::MouseMove, sl_handle);
    ASSERT_EQ(chart->hover(), ChartLine::SL);
    mouse(QEvent::MouseButtonPress, sl_handle, Qt::LeftButton);
    // Here the release is lost before a single move, so the level must still be exactly the typed
    // one.
    held = Qt::NoButton;
    mouse(QEvent::MouseMove, QPointF(500, m.value_to_y(-5)));
    EXPECT_EQ(chart->dragging(), ChartLine::None);
    EXPECT_EQ(page->global_sl(), -50.0);
}

TEST_F(TpslPageTest, TakeProfitClosesEveryPositionOnceAndStaysArmed) {
    open_buy(0.1);
    open_buy(0.1);
    set_bid(1.10510);
    page->tp_checkbox()->setChecked(true);
    page->tp_input()->setValue(40);
    page->update_pnl();
    const double pnl = page->current_pnl();
    // Two buys of 0.1 lot earn about 50 each, so 100 against a level of 40.
    ASSERT_GE(pnl, 40.0);
    EXPECT_EQ(close_calls, 1);
    EXPECT_EQ(open_positions(), 0u);
    ASSERT_EQ(prompts->shown().size(), 1u);
    const auto notice = prompts->shown()[0];
    EXPECT_EQ(notice.kind, Prompts::Kind::Information);
    EXPECT_EQ(notice.title, "Global TP Hit");
    // The notice quotes the profit that reached the level, not the 0 left after closing.
    EXPECT_EQ(notice.text.toStdString(),
              "Global TP has been hit!\nTotal P&L: " + dollars(pnl, 2) + "\nAll positions will be closed.");

    // Fifteen seconds outlast the ten-second retry interval, so a second close would show up here.
    // With nothing open the profit is 0, below 40, and the armed level stays quiet.
    for (int i = 0; i < 15; ++i) tick();
    EXPECT_EQ(page->current_pnl(), 0.0);
    EXPECT_EQ(close_calls, 1);
    EXPECT_TRUE(page->tp_enabled());
    EXPECT_EQ(page->global_tp(), 40.0);
}

TEST_F(TpslPageTest, StopLossWithTheMarketClosedRetriesEveryTenSecondsAndWarnsOnce) {
    open_buy(0.1);
    open_buy(0.1);
    set_bid(1.09500);
    page->sl_checkbox()->setChecked(true);
    page->sl_input()->setValue(50);
    // More refusals than the test uses: three attempts on two positions take 6 of the 40. The rest
    // would keep blocking closes until clear_script drops them.
    for (int i = 0; i < 40; ++i) sim->script_retcode(terminal::TRADE_RETCODE_MARKET_CLOSED);
    // Opening the positions sent orders too, so the count starts from here.
    const std::size_t sent_before = sim->order_send_count();

    page->update_pnl();
    ASSERT_LE(page->current_pnl(), -50.0);
    for (int i = 0; i < 24; ++i) tick();
    EXPECT_EQ(close_calls, 3);  // at 0, 10 and 20 s
    EXPECT_EQ(sim->order_send_count() - sent_before, 6u);
    EXPECT_EQ(open_positions(), 2u);
    ASSERT_EQ(prompts->shown().size(), 1u);
    const auto notice = prompts->shown()[0];
    EXPECT_EQ(notice.kind, Prompts::Kind::Warning);
    EXPECT_EQ(notice.title, "Global SL Hit");
    EXPECT_TRUE(notice.text.startsWith("Global SL has been hit!\nTotal P&L: $-"))
        << notice.text.toStdString();
    EXPECT_TRUE(
        notice.text.contains("Closing all positions failed: Closed 0 positions (2 failed): Close failed: "
                             "Market closed"))
        << notice.text.toStdString();

    // The market opens: the next retry closes everything.
    sim->clear_script();
    // The seconds now run from 25 to 34 and take in the retry due at 30. It empties the account,
    // and the later ticks find no loss to act on.
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(close_calls, 4);
    EXPECT_EQ(open_positions(), 0u);
    EXPECT_EQ(prompts->shown().size(), 1u);
}

TEST_F(TpslPageTest, ManualCloseAllAsksFirst) {
    open_buy(0.1);
    set_bid(1.09900);
    // The question quotes the page's last reading, so one has to be taken before the button is
    // clicked.
    page->update_pnl();
    prompts->set_next_answer(Prompts::Answer::No);
    page->close_all_button()->click();
    ASSERT_EQ(prompts->count(Prompts::Kind::Question), 1);
    const auto asked = prompts->shown()[0];
    EXPECT_EQ(asked.title, "Close All Positions");
    EXPECT_EQ(asked.text.toStdString(),
              "Are you sure you want to close ALL open positions?\n\nCurrent P&L: " +
                  dollars(page->current_pnl(), 2));
    EXPECT_EQ(close_calls, 0);
    EXPECT_EQ(open_positions(), 1u);

    prompts->set_next_answer(Prompts::Answer::Yes);
    page->close_all_button()->click();
    EXPECT_EQ(close_calls, 1);
    EXPECT_EQ(open_positions(), 0u);
}

TEST_F(TpslPageTest, ExecutorCloseCommandReportsWhatReallyHappened) {
    auto close_all = executor_close_all(*executor);
    // Nothing to close counts as success.
    auto none = close_all();
    EXPECT_TRUE(none.success) << none.message;

    open_buy(0.1);
    // Positions that cannot be read must not pass for an empty account, which would report success
    // with a trade still open.
    sim->set_account_lost(true);
    auto unreadable = close_all();
    EXPECT_FALSE(unreadable.success);
    EXPECT_EQ(unreadable.message, "the open positions could not be read");
    sim->set_account_lost(false);

    // The first buy is still open, since the unreadable attempt closed nothing. Two positions now
    // meet a single scripted refusal: one fails, the other closes, and the whole counts as failed.
    open_buy(0.1);
    sim->script_retcode(terminal::TRADE_RETCODE_MARKET_CLOSED);
    auto partial = close_all();
    EXPECT_FALSE(partial.success);
    EXPECT_EQ(partial.message, "Closed 1 positions (1 failed): Close failed: Market closed");

    // The refusal is used up, so a second call to the same command closes what was left.
    auto rest = close_all();
    EXPECT_TRUE(rest.success) << rest.message;
    EXPECT_EQ(open_positions(), 0u);

    // No position is open any more, yet a disconnected executor makes this a failure, unlike the
    // empty account above.
    executor->set_connected(false);
    EXPECT_FALSE(close_all().success);
}

TEST_F(TpslPageTest, ChartDrawsTheLineFromTwoPointsAndEnabledLevelsAlways) {
    const QColor line("#00d4ff");
    const QColor green(COLORS.green_500);
    open_buy(0.1);
    set_bid(1.09900);  // a loss: the current-value marker is red
    page->update_pnl();
    ASSERT_LT(page->current_pnl(), 0.0);
    ASSERT_EQ(page->chart()->history().size(), 1u);
    EXPECT_EQ(pixels_of(line), 0);
    // Baseline for whatever else is drawn in this green; the level's own line must add more than
    // 500 pixels to it.
    const int green_without = pixels_of(green);
    page->tp_checkbox()->setChecked(true);  // level 0, switched on: drawn, never fires
    EXPECT_GT(pixels_of(green), green_without + 500);

    // Two seconds, so that the second reading is recorded and the chart has two points to join.
    clock->advance(2s);
    set_bid(1.09800);
    page->update_pnl();
    ASSERT_EQ(page->chart()->history().size(), 2u);
    EXPECT_GT(pixels_of(line), 1000);
    EXPECT_EQ(close_calls, 0);
}

// A terminal that answers garbage: profits that are no number, or that overflow when summed.
class TpslPageOnScriptedTerminal : public test::ExecutorTest {};

TEST_F(TpslPageOnScriptedTerminal, ProfitThatIsNoNumberIsNeitherShownNorPlottedNorJudged) {
    attach();
    broker.add_symbol("EURUSD");
    broker.add_position("EURUSD", terminal::POSITION_TYPE_BUY, 0.1, 25.0);
    // The healthy 25 alone would pass the take-profit of 10. Leaving the bad position out of the
    // sum would therefore trigger a close; the whole reading has to be dropped.
    broker.add_position("EURUSD", terminal::POSITION_TYPE_SELL, 0.1, std::nan(""));
    int closes = 0;
    GlobalTPSLPage page(executor.get(), [&] {
        ++closes;
        // Reports success without touching the broker, so a close shows up in the counter alone.
        return CloseAllOutcome{true, "closed"};
    });
    page.tp_checkbox()->setChecked(true);
    page.tp_input()->setValue(10);
    page.sl_checkbox()->setChecked(true);
    page.sl_input()->setValue(10);

    page.update_pnl();
    EXPECT_FALSE(page.profit_readable());
    EXPECT_EQ(page.current_pnl(), 0.0);
    EXPECT_EQ(page.pnl_label()->text(), "$0.00");
    EXPECT_TRUE(page.chart()->history().empty());
    EXPECT_TRUE(logs.contains("P&L not updated: the positions report a profit that is not a number"));

    broker.positions.back().profit = -std::numeric_limits<double>::max();
    // Each value is finite, so checking positions one by one is not enough. A sum of -inf lies
    // below the stop level of -10 and would close everything if it were judged.
    broker.positions.front().profit = -std::numeric_limits<double>::max();  // the sum overflows to -inf
    clock->advance(2s);
    page.update_pnl();
    EXPECT_TRUE(page.chart()->history().empty());
    EXPECT_EQ(closes, 0);

    broker.positions.front().profit = 25.0;
    // 25 - 20 = 5 lies between -10 and 10: the reading is shown and recorded, and neither level is
    // reached.
    broker.positions.back().profit = -20.0;
    clock->advance(2s);
    page.update_pnl();
    EXPECT_TRUE(page.profit_readable());
    EXPECT_DOUBLE_EQ(page.current_pnl(), 5.0);
    EXPECT_EQ(page.chart()->history().size(), 1u);
    EXPECT_EQ(closes, 0);
}
