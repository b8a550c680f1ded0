// The positions page: rows, colours, the total, the bulk buttons' states, the currency, and the
// signals its buttons emit.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <limits>

#include "app/screens/trade_page.h"
#include "common/settings.h"
#include "support/memory_settings.h"

namespace mvx::test {
namespace {

using app::TradePage;
using json = nlohmann::ordered_json;

// Builds one row as update_positions takes it. The type is json rather than a string so a test can
// pass either "BUY" or a number such as 1. Volume and open price are fixed and show up as "0.10"
// and "1.10000"; tp and sl default to 0, which the page displays as "-".
json position(long long ticket, const char* symbol, json type, double profit, double tp = 0, double sl = 0) {
    return json{{"ticket", ticket},  {"symbol", symbol}, {"type", type}, {"volume", 0.1},
                {"open_price", 1.1}, {"profit", profit}, {"tp", tp},     {"sl", sl}};
}

// Holds a page together with its own settings store, so a currency set in one test cannot reach
// another. Widgets are looked up by object name, and cells by row and column.
struct PageFixture {
    PageFixture() : page(settings) {}
    // findChild gives null when no child has the name, and most tests use the result at once, so
    // these names must match the ones the page sets.
    QLabel* label(const char* name) { return page.findChild<QLabel*>(name); }
    QPushButton* button(const QString& name) { return page.findChild<QPushButton*>(name); }
    // Column 1 is not read this way: its text sits in a QLabel placed as a cell widget.
    QString text(int row, int column) { return page.table()->item(row, column)->text(); }
    QString color(int row, int column) {
        return page.table()->item(row, column)->foreground().color().name();
    }
    // Must stay declared before page: members are built in this order and destroyed in reverse, so
    // the store exists for the whole life of the page that is constructed with it.
    MemorySettings settings;
    TradePage page;
};

// The two flags are the expected enabled states of the close-negative and close-positive buttons;
// total_color is looked for inside the total label's style sheet.
struct BulkCase {
    const char* name;
    std::vector<double> profits;
    bool negative, positive;
    const char* total;
    const char* total_color;
};

class BulkButtons : public ::testing::TestWithParam<BulkCase> {};

TEST_P(BulkButtons, FollowTheSignsOfTheProfits) {
    const BulkCase& c = GetParam();
    PageFixture f;
    std::vector<json> rows;
    // Each row gets its own ticket, counted up from 100, so the per-row close buttons, which are
    // named by ticket, do not clash.
    for (size_t i = 0; i < c.profits.size(); ++i)
        rows.push_back(position(static_cast<long long>(100 + i), "EURUSD", "BUY", c.profits[i]));
    f.page.update_positions(rows);
    EXPECT_EQ(f.button("closeNegativeButton")->isEnabled(), c.negative);
    EXPECT_EQ(f.button("closePositiveButton")->isEnabled(), c.positive);
    // Close-all depends on there being a position, not on its sign, so it is enabled even for the
    // single break-even row.
    EXPECT_TRUE(f.button("closeAllButton")->isEnabled());
    EXPECT_EQ(f.label("totalPnlLabel")->text(), c.total);
    EXPECT_TRUE(f.label("totalPnlLabel")->styleSheet().contains(c.total_color));
    EXPECT_EQ(f.label("positionsCount")->text(), QString::number(c.profits.size()));
}

// A profit of 0.0 enables neither signed button, yet its total counts as a gain: plus sign and
// green. With both signs, -4.0 + 16.3 gives +$12.30 and both buttons are enabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, BulkButtons,
    ::testing::Values(BulkCase{"break-even only", {0.0}, false, false, "Total P/L: +$0.00", "#22c55e"},
                      BulkCase{"a loser", {-4.0}, true, false, "Total P/L: -$4.00", "#ef4444"},
                      BulkCase{"both sides", {-4.0, 16.3}, true, true, "Total P/L: +$12.30", "#22c55e"}));

TEST(TradePage, RowsShowEveryColumnWithItsColour) {
    PageFixture f;
    // The rows mirror each other: the first has a take profit and no stop loss, the second the
    // reverse, so each of the two columns is checked once with a price and once with the grey or
    // plain "-".
    f.page.update_positions(
        {position(7, "XAUUSDm", "BUY", 0.0, 2050.5, 0), position(8, "EURUSD", 1, -12.5, 0, 1.095)});
    QTableWidget* t = f.page.table();
    // isVisibleTo asks whether the table would show if the page did; the page is never shown here,
    // so isVisible would be false regardless.
    ASSERT_TRUE(t->isVisibleTo(&f.page));
    ASSERT_EQ(t->rowCount(), 2);
    EXPECT_EQ(t->columnCount(), 8);
    EXPECT_EQ(t->horizontalHeaderItem(6)->text(), "P/L");
    EXPECT_EQ(f.text(0, 0), "XAUUSDm");
    auto type = [&](int row) { return qobject_cast<QLabel*>(t->cellWidget(row, 1)); };
    ASSERT_TRUE(type(0) && type(1));
    EXPECT_EQ(type(0)->text(), "BUY");
    EXPECT_EQ(type(1)->text(), "SELL") << "a number other than 0 is a sell";
    // Style sheet colours reach the palette only when a widget is polished. That normally happens
    // on showing, so it is forced here before the palette is read.
    type(0)->ensurePolished();
    type(1)->ensurePolished();
    EXPECT_EQ(type(0)->palette().color(QPalette::Window).name(), "#16a34a");
    EXPECT_EQ(type(1)->palette().color(QPalette::Window).name(), "#dc2626");
    EXPECT_EQ(f.text(0, 2), "0.10");
    EXPECT_EQ(f.text(0, 3), "1.10000");
    EXPECT_EQ(f.text(0, 4), "2050.50000");
    EXPECT_EQ(f.color(0, 4), "#22c55e");
    EXPECT_EQ(f.text(0, 5), "-");
    EXPECT_EQ(f.color(0, 5), "#6b7280");
    EXPECT_EQ(f.text(1, 4), "-");
    EXPECT_EQ(f.text(1, 5), "1.09500");
    EXPECT_EQ(f.color(1, 5), "#ef4444");
    EXPECT_EQ(f.text(0, 6), "+$0.00");
    EXPECT_EQ(f.color(0, 6), "#22c55e");
    EXPECT_EQ(f.text(1, 6), "-$12.50");
    EXPECT_EQ(f.color(1, 6), "#ef4444");
    EXPECT_EQ(t->rowHeight(0), 60);
    QPushButton* close = f.button("closePosition_7");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), "Close position 7");
    // The button's colour, as painted.
    auto painted = [](QPushButton* b) {
        b->ensurePolished();
        return b->palette().color(QPalette::Button).name();
    };
    EXPECT_EQ(painted(close), "#22c55e") << "break-even closes in green";
    EXPECT_EQ(painted(f.button("closePosition_8")), "#ef4444");
}

TEST(TradePage, PesosChangeOnlyTheSymbolAndTheFreeMarginHasSeparators) {
    PageFixture f;
    // The page already exists when the currency changes, so a currency remembered from
    // construction would fail the next check.
    f.settings.set("display_currency", "PHP");
    // The amount is not converted and the row has no thousands separator: -1234.5 becomes 1234.50
    // behind the minus and the peso sign, while the free margin below is grouped as 98,765.40.
    f.page.update_positions({position(1, "EURUSD", "SELL", -1234.5)});
    EXPECT_EQ(f.text(0, 6), QString::fromUtf8("-\u20b11234.50"));
    f.page.update_free_margin(98765.4);
    EXPECT_EQ(f.label("freeMarginLabel")->text(), QString::fromUtf8("Free Margin: \u20b198,765.40"));

    // This store has no currency set and yields dollars, although the page's own store still says
    // PHP.
    MemorySettings dollars;
    f.page.update_positions({position(1, "EURUSD", "SELL", -1234.5)}, &dollars);
    EXPECT_EQ(f.text(0, 6), "-$1234.50") << "the given settings store wins";
}

TEST(TradePage, AnEmptyUpdateAfterRowsShowsTheEmptyStateAndDisablesTheBulkButtons) {
    PageFixture f;
    f.page.update_positions({position(1, "EURUSD", "BUY", -3.0), position(2, "GBPUSD", "BUY", 3.0)});
    f.page.update_positions({});
    EXPECT_FALSE(f.page.table()->isVisibleTo(&f.page));
    EXPECT_TRUE(f.page.findChild<QWidget*>("positionsEmpty")->isVisibleTo(&f.page));
    EXPECT_EQ(f.page.table()->rowCount(), 0);
    for (const char* b : {"closeNegativeButton", "closePositiveButton", "closeAllButton"})
        EXPECT_FALSE(f.button(b)->isEnabled()) << b;
    EXPECT_EQ(f.label("positionsCount")->text(), "0");
    // Without positions the zero total has no plus sign, unlike the "+$0.00" of a break-even
    // position.
    EXPECT_EQ(f.label("totalPnlLabel")->text(), "Total P/L: $0.00");
}

// A profit the terminal could not give (no number) is not a break-even: its row shows no figure, the
// total of the others is not shown as the positions' total (the last total stays, as on the home
// controls), and neither bulk button is enabled for it.
TEST(TradePage, AProfitThatIsNoNumberIsNotShownAsZeroNorSummedIntoTheTotal) {
    PageFixture f;
    // Sets the total that must survive the unreadable updates: 5.0 - 2.0 = +$3.00.
    f.page.update_positions({position(1, "EURUSD", "BUY", 5.0), position(2, "GBPUSD", "BUY", -2.0)});
    ASSERT_EQ(f.label("totalPnlLabel")->text(), "Total P/L: +$3.00");

    for (double unread :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        f.page.update_positions({position(1, "EURUSD", "BUY", unread), position(2, "GBPUSD", "BUY", 4.0)});
        EXPECT_EQ(f.text(0, 6), "-") << unread;
        EXPECT_EQ(f.color(0, 6), "#6b7280");
        EXPECT_EQ(f.text(1, 6), "+$4.00");
        EXPECT_EQ(f.label("totalPnlLabel")->text(), "Total P/L: +$3.00")
            << "not +$4.00, a sum missing a profit";
        EXPECT_EQ(f.label("positionsCount")->text(), "2");
        EXPECT_TRUE(f.button("closeAllButton")->isEnabled());
        EXPECT_TRUE(f.button("closePositiveButton")->isEnabled());
        // Only the readable 4.0 counts for the signed buttons; the -2.0 of the earlier update must
        // not linger.
        EXPECT_FALSE(f.button("closeNegativeButton")->isEnabled());
    }
    f.page.update_positions({position(1, "EURUSD", "BUY", -1.0), position(2, "GBPUSD", "BUY", 5.0)});
    EXPECT_EQ(f.label("totalPnlLabel")->text(), "Total P/L: +$4.00");
    EXPECT_EQ(f.text(0, 6), "-$1.00") << "a profit read again shows again";
}

// In a narrow window, with a font wider than the theme's, the bulk buttons keep their whole labels.
TEST(TradePage, TheBulkButtonsKeepTheirWholeLabelsWhenSqueezed) {
    PageFixture f;
    f.page.resize(700, 500);
    f.page.show();
    // Lets the pending layout work run, so the widths measured below are those of the resized
    // page.
    QApplication::processEvents();
    for (const char* b : {"closeNegativeButton", "closePositiveButton", "closeAllButton"}) {
        QPushButton* button = f.button(b);
        // The 20 pixels are room required beyond the bare text width.
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()) + 20) << b;
    }
}

// The table is rebuilt with every update (every few seconds while connected): a user scrolled down
// to a row, or with a row selected, must not be thrown back to the top or onto another position.
TEST(TradePage, AnUpdateKeepsTheScrollPositionAndTheSelectedPosition) {
    PageFixture f;
    f.page.resize(900, 450);
    f.page.show();
    std::vector<json> rows;
    // Row number and ticket differ by 500, so a selection that sticks to the row is told apart
    // from one that follows the ticket.
    for (long long t = 0; t < 60; ++t) rows.push_back(position(500 + t, "EURUSD", "BUY", 1.0 + t));
    f.page.update_positions(rows);
    QApplication::processEvents();
    QScrollBar* bar = f.page.table()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the rows do not fit, so the table scrolls";
    f.page.table()->selectRow(40);  // ticket 540
    // Set after selectRow, because selecting a row can itself scroll the table. Halfway down, a
    // jump to either end would be noticed.
    bar->setValue(bar->maximum() / 2);
    const int scrolled = bar->value();
    // Maps the selected row to its ticket through positions_data, which relies on the table rows
    // being in the same order. Returns -1 unless exactly one row is selected.
    auto selected_ticket = [&] {
        const auto picked = f.page.table()->selectionModel()->selectedRows();
        if (picked.size() != 1) return -1LL;
        return f.page.positions_data()[static_cast<size_t>(picked[0].row())]["ticket"].get<long long>();
    };

    rows[3]["profit"] = -7.5;  // the figures of the next update differ
    f.page.update_positions(rows);
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), scrolled);
    EXPECT_EQ(selected_ticket(), 540);

    // Ticket 540 moves from row 40 to row 39; a selection kept by row number would now give 541.
    rows.erase(rows.begin());  // a position above the selected one was closed
    f.page.update_positions(rows);
    QApplication::processEvents();
    EXPECT_EQ(selected_ticket(), 540) << "the selection follows the position, not the row number";

    // Index 39 is ticket 540 after the previous erase. Its selection must vanish rather than pass
    // to the row that takes its place.
    rows.erase(rows.begin() + 39);  // the selected position itself was closed
    f.page.update_positions(rows);
    QApplication::processEvents();
    EXPECT_TRUE(f.page.table()->selectionModel()->selectedRows().isEmpty());
}

TEST(TradePage, ButtonsOnlyEmitTheirSignals) {
    PageFixture f;
    // One loss and one gain are needed because click() does nothing on a disabled button, and each
    // signed button needs a profit of its sign.
    f.page.update_positions({position(41, "EURUSD", "BUY", -3.0), position(42, "GBPUSD", "BUY", 3.0)});
    std::vector<long long> one;
    int all = 0, negative = 0, positive = 0;
    QObject::connect(&f.page, &TradePage::close_position_requested, [&](long long t) { one.push_back(t); });
    QObject::connect(&f.page, &TradePage::close_all_requested, [&] { ++all; });
    QObject::connect(&f.page, &TradePage::close_negative_requested, [&] { ++negative; });
    QObject::connect(&f.page, &TradePage::close_positive_requested, [&] { ++positive; });
    f.button("closePosition_42")->click();
    f.button("closeAllButton")->click();
    f.button("closeNegativeButton")->click();
    f.button("closePositiveButton")->click();
    // Comparing the whole list proves both that the signal carried the second row's ticket and
    // that no bulk button emitted the single-close signal too.
    EXPECT_EQ(one, std::vector<long long>{42});
    EXPECT_EQ(all, 1);
    EXPECT_EQ(negative, 1);
    EXPECT_EQ(positive, 1);
}

}  // namespace
}  // namespace mvx::test
