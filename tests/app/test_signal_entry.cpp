// The manual and grid entry dialogs: pip sizes, the live ratio panel, every check of the manual
// dialog with its texts, the grid's levels, ratios and preview, and the records both dialogs make.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <cmath>
#include <memory>

#include "app/screens/signal_entry.h"
#include "app/screens/signal_entry_dialogs.h"
#include "app/styles.h"
#include "support/scripted_prompts.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;

namespace {

// Each case gives a symbol and the pip size its rule must yield, and the multiplier is checked as
// the reciprocal, so gold at 0.1 gives 10 pips a unit.
TEST(SignalEntry, PipSizeFirstMatchingRuleWins) {
    struct Case {
        const char* symbol;
        double pip;
    };
    // XAUJPY fits both the yen and the gold pattern and must come out at 0.01, so the yen rule has
    // to be tried before the gold one. The lower-case rows show that case does not matter, and
    // DE30, unlike US30, falls through to the default of 0.0001.
    for (const Case& c : {Case{"EURUSD", 0.0001}, Case{"usdjpy", 0.01}, Case{"XAUJPY", 0.01},
                          Case{"xauusd", 0.1}, Case{"GOLD", 0.1}, Case{"BTCUSD", 1.0}, Case{"ETHUSD", 1.0},
                          Case{"US30", 1.0}, Case{"US500", 1.0}, Case{"USTEC", 1.0}, Case{"DE30", 0.0001}}) {
        EXPECT_DOUBLE_EQ(get_pip_value(c.symbol), c.pip) << c.symbol;
        EXPECT_NEAR(pip_multiplier(c.symbol), 1.0 / c.pip, 1e-6) << c.symbol;
    }
    EXPECT_EQ(entry_symbols().size(), 23u);
}

// One dialog serves a whole test, so values typed earlier stay until they are overwritten. The
// dialog is declared last: the time zone, the clock and the scripted prompts are in place before
// it is built and outlive it, because members are destroyed in reverse order.
class ManualDialog : public ::testing::Test {
protected:
    // Works through the widgets as a user would, so the dialog's own change handlers run. The
    // symbol is typed as free text, which lets a case use a blank or lower-case symbol that is not
    // picked from the list.
    void fill(const char* symbol, bool sell, const char* entry, const char* sl, const char* tp) {
        dialog.symbol_box()->setEditText(symbol);
        (sell ? dialog.sell_button() : dialog.buy_button())->click();
        dialog.entry_input()->setText(entry);
        dialog.sl_input()->setText(sl);
        dialog.tp_input()->setText(tp);
    }
    // Presses "Add Signal": the warning shown, or "" when the dialog accepted.
    QString press_add() {
        // Without this an earlier case's warning would still be in the list, and an accepted press
        // would be read as refused.
        prompts->clear();
        dialog.add_button()->click();
        if (prompts->shown().empty()) return "";
        EXPECT_EQ(prompts->shown().back().title, "Validation Error");
        return prompts->shown().back().text;
    }

    // The expected created_at texts are wall-clock times, so both the zone and the instant are
    // fixed to get the same text on any machine.
    test::ScopedEnv tz{"TZ", std::string("UTC")};
    test::ScopedManualClock clock{test::utc(2025, 1, 31, 14, 5, 9)};
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    ScopedPrompts scoped{prompts};
    ManualSignalEntryDialog dialog;
};

TEST_F(ManualDialog, RatioPanelFollowsTheTyping) {
    EXPECT_EQ(dialog.ratio_label()->text(), "Risk:Reward Ratio: --");
    EXPECT_EQ(dialog.pips_label()->text(), "SL: -- pips | TP: -- pips");
    EXPECT_EQ(dialog.entry_input()->placeholderText(), "e.g., 1.08500");

    // Risk is 1.08500 - 1.08200 = 0.00300 and reward 1.09000 - 1.08500 = 0.00500, so the ratio is
    // 1.67. At 0.0001 a pip these are 30 and 50 pips.
    fill("EURUSD", false, "1.08500", "1.08200", "1.09000");
    EXPECT_EQ(dialog.ratio_label()->text(), "Risk:Reward Ratio: 1:1.67");
    EXPECT_TRUE(dialog.ratio_label()->styleSheet().contains(COLORS.green_500));
    EXPECT_EQ(dialog.pips_label()->text(), "SL: 30.0 pips | TP: 50.0 pips");

    dialog.tp_input()->setText("1.08800");  // 1:1.00
    EXPECT_TRUE(dialog.ratio_label()->styleSheet().contains(COLORS.yellow_500));
    dialog.tp_input()->setText("1.08600");  // 1:0.33
    EXPECT_TRUE(dialog.ratio_label()->styleSheet().contains(COLORS.red_500));
    // A price that stops being readable must blank the panel and its colour; the ratio of the last
    // good input may not linger.
    dialog.tp_input()->setText("abc");
    EXPECT_EQ(dialog.ratio_label()->text(), "Risk:Reward Ratio: --");
    EXPECT_TRUE(dialog.ratio_label()->styleSheet().contains(COLORS.text_secondary));

    fill("xauusd", false, "2650.50", "2645.00", "2660.00");
    EXPECT_EQ(dialog.entry_input()->placeholderText(), "e.g., 2650.50");
    EXPECT_EQ(dialog.pips_label()->text(), "SL: 55.0 pips | TP: 95.0 pips");  // gold: 10 pips a unit
    // Only the symbol changes here, so the example prices in the placeholders must follow the
    // symbol box by itself.
    dialog.symbol_box()->setEditText("BTCUSD");
    EXPECT_EQ(dialog.sl_input()->placeholderText(), "e.g., 104000.00");
    dialog.symbol_box()->setEditText("USTEC");
    EXPECT_EQ(dialog.tp_input()->placeholderText(), "e.g., 44700.00");
}

TEST_F(ManualDialog, EveryCheckInItsOrderAndTheTextsShown) {
    struct Case {
        const char* symbol;
        bool sell;
        const char *entry, *sl, *tp;
        const char* warning;
    };
    // Where a row breaks more than one rule, the expected text fixes which check comes first: the
    // SELL row with stop 1.08200 and target 1.09000 has both on the wrong side, and the stop is
    // reported. Number parsers commonly accept "nan" and "inf", so both are listed as bad formats.
    // A stop of -1 does lie below a BUY entry, so only the positivity check can catch it. In the
    // 0.49 row the reward is 0.00049 against a risk of 0.00100. The 0.5 row uses prices that
    // binary stores exactly, so rounding cannot push it under the limit.
    const Case cases[] = {
        {"  ", false, "1.085", "1.082", "1.09", "Symbol is required"},
        {"EURUSD", false, "", "1.082", "1.09", "Invalid price format. Use numbers only."},
        {"EURUSD", false, "1,085", "1.082", "1.09", "Invalid price format. Use numbers only."},
        {"EURUSD", false, "nan", "1.082", "1.09", "Invalid price format. Use numbers only."},
        {"EURUSD", false, "inf", "1.082", "1.09", "Invalid price format. Use numbers only."},
        {"EURUSD", false, "1.085", "-1", "1.09", "All prices must be positive"},
        {"EURUSD", false, "1.085", "0", "1.09", "All prices must be positive"},
        {"EURUSD", false, "1.085", "1.085", "1.09", "For BUY, Stop Loss must be below Entry"},
        {"EURUSD", false, "1.085", "1.082", "1.085", "For BUY, Take Profit must be above Entry"},
        {"EURUSD", true, "1.08500", "1.08200", "1.09000", "For SELL, Stop Loss must be above Entry"},
        {"EURUSD", true, "1.085", "1.088", "1.086", "For SELL, Take Profit must be below Entry"},
        {"EURUSD", false, "1.08500", "1.08400", "1.08549",
         "Risk:Reward ratio (0.49) is too low. Minimum 0.5"},
        {"EURUSD", false, "1.5", "1.0", "1.75", ""},  // exactly 0.5 passes
        {"EURUSD", true, "1.085", "1.088", "1.080", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.sl + " " + c.tp);
        fill(c.symbol, c.sell, c.entry, c.sl, c.tp);
        EXPECT_EQ(press_add(), c.warning);
        // The dialog result and the record must agree with the warning: a refused press neither
        // accepts the dialog nor yields a signal.
        EXPECT_EQ(dialog.result() == QDialog::Accepted, std::string(c.warning).empty());
        EXPECT_EQ(dialog.get_signal().has_value(), std::string(c.warning).empty());
        // The same dialog is used again, and an Accepted left by one case would be read as the
        // outcome of the next.
        dialog.setResult(QDialog::Rejected);
    }
}

TEST_F(ManualDialog, AcceptedRecordCarriesEveryField) {
    // The blanks and lower case are deliberate: the record must hold the trimmed, upper-case
    // symbol.
    fill(" xauusd ", false, "2650.5", "2645", "2660");
    dialog.confidence_slider()->setValue(80);
    EXPECT_EQ(dialog.confidence_label()->text(), "80%");
    dialog.grade_box()->setCurrentText("A");
    dialog.timeframe_box()->setCurrentText("H1");
    ASSERT_EQ(press_add(), "");
    const SignalRecord r = *dialog.get_signal();
    EXPECT_EQ(r["symbol"], "XAUUSD");
    EXPECT_EQ(r["direction"], "BUY");
    EXPECT_EQ(r["signal"], "BUY");
    EXPECT_DOUBLE_EQ(r["entry_price"].get<double>(), 2650.5);
    EXPECT_DOUBLE_EQ(r["confidence"].get<double>(), 0.8);
    EXPECT_EQ(r["grade"], "A");
    EXPECT_EQ(r["timeframe"], "H1");
    EXPECT_EQ(r["source"], "manual");
    EXPECT_EQ(r["created_at"], "2025-01-31 14:05:09");
    // The stored ratio is not rounded to the two decimals of the panel: 9.5 / 5.5 is about
    // 1.72727, and the tolerance would reject 1.73.
    EXPECT_NEAR(r["risk_reward_ratio"].get<double>(), 9.5 / 5.5, 1e-12);
    EXPECT_EQ(r["rsi"], 50);
    EXPECT_EQ(r["volatility"], 0.5);
    EXPECT_EQ(r["at_support"], false);
    EXPECT_FALSE(r.contains("grid_index"));

    // No direction, confidence, grade or timeframe is chosen here, so this pins the defaults. The
    // prices are valid only for a BUY, so acceptance also shows that BUY is preselected.
    ManualSignalEntryDialog defaults;
    defaults.symbol_box()->setEditText("EURUSD");
    defaults.entry_input()->setText("1.08500");
    defaults.sl_input()->setText("1.08200");
    defaults.tp_input()->setText("1.09000");
    defaults.add_button()->click();
    ASSERT_TRUE(defaults.get_signal());
    EXPECT_NEAR((*defaults.get_signal())["risk_reward_ratio"].get<double>(), 1.6667, 1e-4);
    EXPECT_DOUBLE_EQ((*defaults.get_signal())["confidence"].get<double>(), 0.75);
    EXPECT_EQ((*defaults.get_signal())["grade"], "B+");
    EXPECT_EQ((*defaults.get_signal())["timeframe"], "M5");

    ManualSignalEntryDialog cancelled;
    cancelled.cancel_button()->click();
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    EXPECT_FALSE(cancelled.get_signal());
}

// Same arrangement as the manual fixture: the fixed time and the scripted prompts are set up
// before the dialog and outlive it.
class GridDialog : public ::testing::Test {
protected:
    void fill(bool sell, const char* base, const char* sl, const char* tp, int mode = 0) {
        dialog.symbol_box()->setEditText("EURUSD");
        (sell ? dialog.sell_button() : dialog.buy_button())->click();
        dialog.base_input()->setText(base);
        dialog.sl_input()->setText(sl);
        dialog.tp_input()->setText(tp);
        dialog.tp_mode_box()->setCurrentIndex(mode);
    }

    test::ScopedEnv tz{"TZ", std::string("UTC")};
    test::ScopedManualClock clock{test::utc(2025, 1, 31, 14, 5, 9)};
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    ScopedPrompts scoped{prompts};
    GridEntryDialog dialog;
};

TEST_F(GridDialog, PreviewFollowsEveryInput) {
    EXPECT_EQ(dialog.create_button()->text(), "Create 3 Entries");
    EXPECT_EQ(dialog.preview()->toPlainText(), "Enter base entry price to see preview...");

    // With the default spacing of 50 pips the BUY entries step down by 0.00500. Entry 2 risks
    // 0.005 for 0.015, hence 1:3.00. Entry 3 lies on the stop, and its zero risk must give a ratio
    // of 0 instead of a division by zero.
    fill(false, "1.10000", "1.09000", "1.11000");
    EXPECT_EQ(dialog.preview()->toPlainText(),
              "Entry 1: BUY @ 1.10000 | SL: 1.09000 | TP: 1.11000 | R:R 1:1.00\n"
              "Entry 2: BUY @ 1.09500 | SL: 1.09000 | TP: 1.11000 | R:R 1:3.00\n"
              "Entry 3: BUY @ 1.09000 | SL: 1.09000 | TP: 1.11000 | R:R 1:0.00");

    // In this mode the target moves down with the entries, here by half their step: 1.11000,
    // 1.10750, 1.10500.
    dialog.tp_mode_box()->setCurrentIndex(1);
    EXPECT_TRUE(
        dialog.preview()->toPlainText().contains("Entry 2: BUY @ 1.09500 | SL: 1.09000 | TP: 1.10750"));
    EXPECT_TRUE(
        dialog.preview()->toPlainText().contains("Entry 3: BUY @ 1.09000 | SL: 1.09000 | TP: 1.10500"));

    dialog.sell_button()->click();  // the entries now rise from the base
    EXPECT_TRUE(dialog.preview()->toPlainText().contains("Entry 2: SELL @ 1.10500"));
    EXPECT_TRUE(dialog.preview()->toPlainText().contains("Entry 3: SELL @ 1.11000"));

    dialog.count_box()->setValue(5);
    EXPECT_EQ(dialog.create_button()->text(), "Create 5 Entries");
    // Five lines are joined by four line breaks, with none after the last.
    EXPECT_EQ(dialog.preview()->toPlainText().count('\n'), 4);
    dialog.spacing_box()->setValue(10);
    EXPECT_TRUE(dialog.preview()->toPlainText().contains("Entry 2: SELL @ 1.10100"));

    dialog.sl_input()->setText("");  // an empty stop counts as 0: no stop distance, ratio 0
    // The typed target is still 1.11000, yet the SELL shows 1.09000: this mode takes the distance
    // of 0.01 from the base and lays it on the profitable side of the direction.
    EXPECT_TRUE(dialog.preview()->toPlainText().contains(
        "Entry 1: SELL @ 1.10000 | SL: 0.00000 | TP: 1.09000 | R:R 1:0.00"));
    dialog.sl_input()->setText("x");
    EXPECT_EQ(dialog.preview()->toPlainText(), "Invalid input values...");
    dialog.sl_input()->setText("1.09");
    // A base of 0 counts as not yet entered, so the hint returns instead of the invalid-input
    // text.
    dialog.base_input()->setText("0");
    EXPECT_EQ(dialog.preview()->toPlainText(), "Enter base entry price to see preview...");
}

TEST_F(GridDialog, CreatedRecordsForEachTakeProfitMode) {
    struct Case {
        int mode;
        double tps[3];
    };
    for (const Case& c :
         {Case{0, {1.11, 1.11, 1.11}}, Case{1, {1.11, 1.1075, 1.105}}, Case{2, {1.11, 1.11, 1.11}}}) {
        SCOPED_TRACE(c.mode);
        // Calls the builder directly, without the dialog. The mode number is cast to the enum, so
        // the table depends on the order of its values.
        auto r = build_grid_signals(GridEntry{"eurusd", "BUY", "1.10000", "1.09000", "1.11000", 3, 50,
                                              static_cast<TpMode>(c.mode), "A"},
                                    get_clock().now());
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.records.size(), 3u);
        const double entries[] = {1.1, 1.095, 1.09};
        // Confidence starts at 0.75 and drops by 0.05 with each further entry.
        const double confidences[] = {0.75, 0.70, 0.65};
        for (int i = 0; i < 3; ++i) {
            const auto& s = r.records[i];
            EXPECT_EQ(s["symbol"], "EURUSD");
            EXPECT_DOUBLE_EQ(s["entry_price"].get<double>(), entries[i]);
            EXPECT_DOUBLE_EQ(s["stop_loss"].get<double>(), 1.09);
            EXPECT_DOUBLE_EQ(s["take_profit"].get<double>(), c.tps[i]);
            EXPECT_NEAR(s["confidence"].get<double>(), confidences[i], 1e-12);
            EXPECT_EQ(s["grid_index"], i + 1);
            EXPECT_EQ(s["grid_total"], 3);
            EXPECT_EQ(s["source"], "grid");
            EXPECT_EQ(s["timeframe"], "M5");
            EXPECT_EQ(s["grade"], "A");
            EXPECT_EQ(s["created_at"], "2025-01-31 14:05:09");
            EXPECT_FALSE(s.contains("volatility"));
        }
        EXPECT_EQ(r.records[2]["risk_reward_ratio"], 0.0);  // the third entry sits on the stop
    }
    // Ten entries: the last confidence is 0.30; the rounding to 5 decimals is on the stored prices.
    auto ten =
        build_grid_signals(GridEntry{"USDJPY", "SELL", "150.123456", "151", "149", 10, 5}, get_clock().now());
    ASSERT_EQ(ten.records.size(), 10u);
    EXPECT_NEAR(ten.records[9]["confidence"].get<double>(), 0.30, 1e-12);
    EXPECT_DOUBLE_EQ(ten.records[0]["entry_price"].get<double>(), 150.12346);
    // Five yen pips are 0.05 and a SELL grid rises, so the level is 150.173456 before rounding.
    EXPECT_DOUBLE_EQ(ten.records[1]["entry_price"].get<double>(), 150.17346);
}

TEST_F(GridDialog, CreateRefusesUnreadableNumbersOnly) {
    // An empty base gets only a hint in the preview, but creating from it is refused with a
    // warning.
    fill(false, "", "1.09000", "1.11000");
    dialog.create_button()->click();
    ASSERT_EQ(prompts->shown().size(), 1u);
    EXPECT_EQ(prompts->shown()[0].title, "Validation Error");
    EXPECT_TRUE(prompts->shown()[0].text.startsWith("Invalid input values: "))
        << prompts->shown()[0].text.toStdString();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(dialog.get_signals().empty());

    dialog.base_input()->setText("0");  // no other check is made
    dialog.create_button()->click();
    // The prompts were not cleared, so the count of 1 is the earlier warning and the second press
    // added none.
    EXPECT_EQ(prompts->shown().size(), 1u);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.get_signals().size(), 3u);
}

// Numbers that read but whose levels overflow: no record may carry an infinite price.
TEST_F(GridDialog, LevelsBeyondTheRangeOfANumberAreRefused) {
    // Each number fits a double, whose largest value is about 1.8e308, but the distance from base
    // to target is 3.4e308 and overflows to infinity.
    const GridEntry huge{"EURUSD", "BUY", "1.7e308", "1", "-1.7e308", 3, 50, TpMode::Scaled};
    EXPECT_EQ(grid_preview(huge), "Invalid input values...");
    auto r = build_grid_signals(huge, get_clock().now());
    EXPECT_TRUE(r.records.empty());
    // A search with rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error.rfind("Invalid input values: ", 0), 0u) << r.error;

    // Levels that are finite but too large for five decimals keep their value when rounded.
    const GridEntry large{"EURUSD", "SELL", "1e305", "2e305", "5e304", 2, 50, TpMode::Same};
    // Rounding by scaling with 100000 would turn 1e305 into 1e310, which overflows; such prices
    // must come through unchanged.
    r = build_grid_signals(large, get_clock().now());
    ASSERT_EQ(r.records.size(), 2u) << r.error;
    for (const auto& record : r.records)
        for (const char* key : {"entry_price", "stop_loss", "take_profit"})
            EXPECT_TRUE(std::isfinite(record.at(key).get<double>())) << key;
    EXPECT_DOUBLE_EQ(r.records[0].at("entry_price").get<double>(), 1e305);
    EXPECT_DOUBLE_EQ(r.records[1].at("take_profit").get<double>(), 5e304);
}

}  // namespace
