// The two symbol listings (the upload's full list and the tradeable selection), the trader's log,
// its live loss limit and its status map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "strategy/role_based_trader.h"
#include "strategy_test_support.h"
#include "terminal/mock_terminal.h"
#include "test_support.h"

namespace {

using namespace mvx;
using namespace mvx::strategy;
using ::testing::NiceMock;
using Logged = std::vector<std::pair<std::string, std::string>>;

// The trader under test talks to a mock terminal that answers from the broker description. Tests
// change that description after construction and the trader sees the change at its next call, so
// symbols can be added at any point before the call under test.
class SymbolUniverse : public ::testing::Test {
protected:
    SymbolUniverse() : mock(std::make_shared<NiceMock<test::MockTerminal>>()) {
        broker.terminal.name = "Kestrel MT5";
        broker.terminal.connected = true;
        test::play_broker(*mock, broker);
        trader = std::make_unique<RoleBasedTrader>(
            [this](const std::string& m, const std::string& l) { logged.emplace_back(m, l); }, mock);
    }
    // A symbol with a spread in points (not derived from the quote).
    terminal::SymbolInfo& add(const std::string& name, int digits, int spread_points) {
        // Bid and ask are both 1.1, so a spread computed from the quote would be 0. Expected
        // values therefore depend on the points set here, and callers adjust other fields through
        // the returned reference.
        auto& s = broker.add_symbol(name, 1.1, 1.1, digits);
        s.spread = spread_points;
        return s;
    }
    // Runs a full selection on each call, including its log lines.
    std::vector<std::string> tradeable_names() {
        std::vector<std::string> names;
        for (const auto& s : trader->get_tradeable_symbols()) names.push_back(s.symbol);
        return names;
    }

    // The order of the members matters: the trader is declared last and so destroyed first, while
    // the log vector its callback writes to still exists.
    test::TestBroker broker;
    std::shared_ptr<NiceMock<test::MockTerminal>> mock;
    Logged logged;
    std::unique_ptr<RoleBasedTrader> trader;
};

// The filter, one symbol per rule; the result keeps the broker's order among equal spreads.
TEST_F(SymbolUniverse, FilterKeepsCheapFullyTradeableSymbolsLowestSpreadFirst) {
    // With 5 or 3 digits ten points make a pip, so 12 points are 1.2 pips; with 2 or 1 digits a
    // point counts as a whole pip, so 30 points on XAUUSD are 30 pips.
    add("GBPUSD", 5, 15);                   // 1.5 pips
    add("EURUSD", 5, 12);                   // 1.2 pips
    add("XAUUSD", 2, 30);                   // 30 pips: too wide
    add("USDCHF", 5, 12);                   // 1.2 pips, after EURUSD
    add("USDJPY", 3, 9);                    // 0.9 pips
    add("US30", 1, 8);                      // one pip per point: 8 pips
    add("EURGBP", 5, 100);                  // exactly 10 pips: still cheap enough
    add("EURCHF", 5, 101);                  // 10.1 pips
    // This symbol and the next three have a spread of 1.0 pip, which would place them right after
    // USDJPY. Only the one changed field can keep them out.
    add("NZDUSD", 5, 10).volume_min = 2.0;  // minimum volume too large
    add("AUDUSD", 5, 10).visible = false;   // hidden
    add("EURNOK", 5, 10).trade_mode = terminal::SYMBOL_TRADE_MODE_CLOSEONLY;
    add("EURSEK", 5, 10).trade_mode = terminal::SYMBOL_TRADE_MODE_DISABLED;

    // EURUSD and USDCHF tie at 1.2 pips and must stay in the order they were added, so the sort
    // has to be stable.
    EXPECT_EQ(tradeable_names(),
              (std::vector<std::string>{"USDJPY", "EURUSD", "USDCHF", "GBPUSD", "US30", "EURGBP"}));
    const auto first = trader->get_tradeable_symbols().front();
    // The spread stays in points as the terminal reports it, while spread_pips holds the converted
    // value: 9 points at 3 digits are 0.9.
    EXPECT_EQ(first.spread, 9.0);
    EXPECT_DOUBLE_EQ(first.spread_pips, 0.9);
    EXPECT_EQ(first.digits, 3);
    EXPECT_EQ(first.trade_mode, terminal::SYMBOL_TRADE_MODE_FULL);
    EXPECT_TRUE(first.is_tradeable);
}

// A terminal that lists a symbol twice: the symbol is selected once, as its first entry says, so
// that the selection neither judges it twice nor counts it twice among the passed symbols.
TEST_F(SymbolUniverse, ASymbolListedTwiceIsSelectedOnce) {
    add("GBPUSD", 5, 15);
    add("EURUSD", 5, 12);
    // The second entries would change the result if they counted: GBPUSD at 0.5 pips would move to
    // the front, and EURUSD at 50 pips would be dropped.
    add("GBPUSD", 5, 5);
    add("EURUSD", 5, 500);
    const auto symbols = trader->get_tradeable_symbols();
    ASSERT_EQ(symbols.size(), 2u);
    EXPECT_EQ(symbols[0].symbol, "EURUSD");
    EXPECT_EQ(symbols[0].spread, 12.0);
    EXPECT_EQ(symbols[1].symbol, "GBPUSD");
    EXPECT_EQ(symbols[1].spread, 15.0);
}

TEST_F(SymbolUniverse, SelectionLogsItsSteps) {
    add("EURUSD", 5, 12);
    add("XAUUSD", 2, 30);
    trader->get_tradeable_symbols();
    // The total of 2 is taken before the filter and the 1 after it, since XAUUSD is too wide. The
    // comparison covers the whole log, so wording, levels and order are all fixed.
    EXPECT_EQ(logged, (Logged{{"Scanning for tradeable symbols...", "INFO"},
                              {"MT5 connected: Kestrel MT5", "INFO"},
                              {"Getting all symbols from MT5...", "INFO"},
                              {"Total symbols in MT5: 2", "INFO"},
                              {"Found 1 symbols with spread <= 10.0 pips and min_vol <= 1.0", "SUCCESS"}}));
}

// Each way the terminal can fail the selection ends it with an empty list and one error line.
TEST_F(SymbolUniverse, SelectionRefusesWhatTheTerminalCannotGive) {
    using ::testing::Return;
    struct Case {
        std::function<void()> setup;
        std::string error;
    };
    // The setups are only stored here and run later in the loop. An absent answer and an empty
    // symbol list give the same message, while an exception adds its own text to the error.
    const std::vector<Case> cases = {
        {[&] { ON_CALL(*mock, terminal_info()).WillByDefault(Return(std::nullopt)); },
         "MT5 not connected! Please connect MT5 first."},
        {[&] {
             ON_CALL(*mock, terminal_info()).WillByDefault([]() -> std::optional<terminal::TerminalInfo> {
                 throw std::runtime_error("IPC timeout");
             });
         },
         "Error checking MT5 connection: IPC timeout"},
        {[&] { ON_CALL(*mock, symbols_get()).WillByDefault(Return(std::nullopt)); }, "No symbols found!"},
        {[&] { ON_CALL(*mock, symbols_get()).WillByDefault(Return(std::vector<terminal::SymbolInfo>{})); },
         "No symbols found!"},
        {[&] {
             ON_CALL(*mock, symbols_get())
                 .WillByDefault([]() -> std::optional<std::vector<terminal::SymbolInfo>> {
                     throw std::runtime_error("IPC recv failed");
                 });
         },
         "Error getting symbols: IPC recv failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // In gmock the latest ON_CALL for a method wins, so this restores the working answers over
        // the previous case's failure. It has to come before the case's own setup.
        test::play_broker(*mock, broker);
        // A symbol that would pass the filter shows that the empty result comes from the failure.
        // The broker is not reset between cases, so the symbol is listed again each time.
        add("EURUSD", 5, 12);
        c.setup();
        // Without this the last line could be left over from an earlier case.
        logged.clear();
        EXPECT_TRUE(trader->get_tradeable_symbols().empty());
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), std::make_pair(c.error, std::string("ERROR")));
    }
}

TEST_F(SymbolUniverse, UploadListsEverySymbolWithItsDetails) {
    add("XAUUSD", 2, 30);
    auto& eur = add("EURUSD", 5, 12);
    eur.description = "Euro vs US Dollar";
    eur.path = "Forex\\Majors\\EURUSD";
    eur.currency_base = "EUR";
    eur.currency_profit = "USD";
    eur.currency_margin = "EUR";
    eur.margin_initial = 0;
    add("NZDUSD", 5, 10).volume_min = 2.0;
    add("AUDUSD", 5, 10).visible = false;
    // The quote is set apart from the 1.1 given by add, so the bid and ask in the upload must come
    // from the tick. The spread stays at the 12 points of the symbol entry.
    broker.ticks["EURUSD"].bid = 1.08512;
    broker.ticks["EURUSD"].ask = 1.08524;
    broker.ticks.erase("AUDUSD");  // no quote: bid and ask 0

    // The upload leaves nothing out: symbols the selection would refuse are listed too and only
    // marked as not tradeable.
    const auto all = trader->get_all_mt5_symbols();
    ASSERT_EQ(all.size(), 4u);
    // Lowest spread first, ties in broker order.
    EXPECT_EQ(all[0]["symbol"], "NZDUSD");
    // NZDUSD and AUDUSD both have 1.0 pip, and NZDUSD was added first.
    EXPECT_EQ(all[1]["symbol"], "AUDUSD");
    EXPECT_EQ(all[2]["symbol"], "EURUSD");
    EXPECT_EQ(all[3]["symbol"], "XAUUSD");

    const nlohmann::ordered_json expected = {{"symbol", "EURUSD"},
                                             {"description", "Euro vs US Dollar"},
                                             {"path", "Forex\\Majors\\EURUSD"},
                                             {"spread", 12.0},
                                             {"spread_pips", 1.2},
                                             {"min_volume", 0.01},
                                             {"max_volume", 100.0},
                                             {"volume_step", 0.01},
                                             {"point", 0.00001},
                                             {"digits", 5},
                                             {"bid", 1.08512},
                                             {"ask", 1.08524},
                                             {"trade_mode", 4},
                                             {"trade_mode_str", "FULL"},
                                             {"is_visible", true},
                                             {"is_tradeable", true},
                                             {"currency_base", "EUR"},
                                             {"currency_profit", "USD"},
                                             {"currency_margin", "EUR"},
                                             {"contract_size", 100000.0},
                                             {"margin_initial", 0.0},
                                             {"margin_maintenance", 0.0}};
    // Comparing the dumped text also checks the key order and the number type: a double prints as
    // 12.0 and an integer as 12, which a comparison of the JSON values would treat as equal.
    EXPECT_EQ(all[2].dump(), expected.dump());

    EXPECT_EQ(all[0]["is_tradeable"], false);  // minimum volume 2 lots
    EXPECT_EQ(all[1]["is_tradeable"], false);  // hidden
    EXPECT_EQ(all[1]["is_visible"], false);
    EXPECT_EQ(all[1]["bid"], 0.0);
    EXPECT_EQ(all[3]["is_tradeable"], false);  // 30 pips
    EXPECT_EQ(all[3]["spread_pips"], 30.0);
    // Of the four symbols only EURUSD counts as tradeable. The summary ends the log with the total
    // first and the tradeable count after it, so the total is read from the last line but one.
    EXPECT_EQ(logged.back(), std::make_pair(std::string("  - 1 are tradeable (low spread, low min volume)"),
                                            std::string("INFO")));
    EXPECT_EQ(logged[logged.size() - 2],
              std::make_pair(std::string("Fetched 4 total symbols from MT5"), std::string("SUCCESS")));
}

TEST_F(SymbolUniverse, UploadListingWithoutTerminal) {
    using ::testing::Return;
    ON_CALL(*mock, terminal_info()).WillByDefault(Return(std::nullopt));
    EXPECT_TRUE(trader->get_all_mt5_symbols().empty());
    EXPECT_EQ(logged.back(), std::make_pair(std::string("MT5 not connected!"), std::string("ERROR")));
    ON_CALL(*mock, terminal_info()).WillByDefault([]() -> std::optional<terminal::TerminalInfo> {
        throw std::runtime_error("gone");
    });
    EXPECT_TRUE(trader->get_all_mt5_symbols().empty());
    EXPECT_EQ(logged.back(), std::make_pair(std::string("Error checking MT5: gone"), std::string("ERROR")));
    // The terminal answers again, but no symbol was added to the broker, so the listing passes the
    // connection check and stops at the empty list.
    test::play_broker(*mock, broker);
    EXPECT_TRUE(trader->get_all_mt5_symbols().empty());
    EXPECT_EQ(logged.back(), std::make_pair(std::string("No symbols found!"), std::string("ERROR")));
}

// The live scan reads the terminal's answer by the bars' times: an answer out of order, with a bar
// twice, or with bars that carry no price gives the signal of the same bars well ordered; what is left
// must still be enough bars.
TEST_F(SymbolUniverse, ScanReadsTheBarsByTimeAndLeavesOutBarsWithoutAPrice) {
    using terminal::Bar;
    add("EURUSD", 5, 12);
    BacktestResult passed;
    passed.symbol = "EURUSD";
    passed.passed = true;
    // The scan is given its symbol directly as already passed, so no backtest has to run first.
    trader->set_validated_symbols({{"EURUSD", passed}});
    auto scan = [&](const std::vector<Bar>& answer) {
        // The answer is tied to exactly this symbol, start position 0 and SCAN_BARS bars; the
        // timeframe is left open. A later call of the lambda replaces the earlier answer, and
        // Return keeps its own copy of the bars.
        ON_CALL(*mock, copy_rates_from_pos("EURUSD", ::testing::_, 0, RoleBasedTrader::SCAN_BARS))
            .WillByDefault(::testing::Return(std::optional<std::vector<Bar>>(answer)));
        return trader->scan_for_signals();
    };
    const std::vector<Bar> bars = strategy_test::climbing_bars(RoleBasedTrader::SCAN_BARS);
    const auto expected = scan(bars);
    // The well-ordered bars must give a signal first, because the cases below are measured against
    // its prices. Its entry is the close of the newest bar.
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(expected[0].direction, "BUY");
    ASSERT_EQ(expected[0].entry_price, bars.back().close);

    // Takes the bar by value and keeps its time, so the changed copy still claims the same place
    // in the series. It also serves to give a bar a wrong price, such as 2.0.
    auto without_price = [](Bar b, double price) {
        b.open = b.high = b.low = b.close = price;
        return b;
    };
    struct Case {
        const char* name;
        std::function<std::vector<Bar>()> answer;
        bool signal;
    };
    const std::vector<Case> cases = {
        {"newest first", [&] { return std::vector<Bar>(bars.rbegin(), bars.rend()); }, true},
        {"shuffled",
         [&] {
             auto b = bars;
             // The fixed seed repeats the same order on every run, so a failure can be reproduced.
             std::mt19937 random(7);
             std::shuffle(b.begin(), b.end(), random);
             return b;
         },
         true},
        {"the newest bar twice",
         [&] {
             auto b = bars;
             b.push_back(bars.back());
             return b;
         },
         true},
        {"an older bar twice, the first copy outdated",
         [&] {
             auto b = bars;
             // The outdated copy goes in front of the original, which moves to index 51. Both
             // carry the same time, so the one that comes later in the answer has to win; keeping
             // the first would put a price of 2.0 into the series.
             b.insert(b.begin() + 50, without_price(bars[50], 2.0));
             return b;
         },
         true},
        {"a bar priced 0 and one priced NaN between the others",
         [&] {
             auto b = bars;
             Bar zero = without_price(bars[40], 0.0), nan = without_price(bars[60], std::nan(""));
             zero.time += 300;
             nan.time += 300;
             // The higher index is filled first so that the second insert still hits its place:
             // the NaN bar lands right behind bars[60] and the zero bar right behind bars[40].
             b.insert(b.begin() + 61, nan);
             b.insert(b.begin() + 41, zero);
             return b;
         },
         true},
        {"a newer bar without a price",
         [&] {
             auto b = bars;
             Bar newer = without_price(bars.back(), 0.0);
             newer.time += 900;
             // One usable price does not make a usable bar: the high is real, but open, low and
             // close are 0. If the bar were kept, it would be the newest and its close of 0 would
             // become the entry price.
             newer.high = bars.back().close;
             b.push_back(newer);
             return b;
         },
         true},
        {"too few bars with a price",
         [&] {
             auto b = bars;
             // Leaves SCAN_BARS - 41 usable bars. The answer has its full length, so the count
             // must be taken after the unpriced bars are dropped.
             for (std::size_t i = 0; i < 41; ++i) b[i] = without_price(b[i], std::nan(""));
             return b;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto signals = scan(c.answer());
        if (!c.signal) {
            EXPECT_TRUE(signals.empty());
            continue;
        }
        EXPECT_EQ(signals.size(), 1u);
        // A plain check with continue, instead of an ASSERT, protects the indexing below and still
        // lets the remaining cases run.
        if (signals.size() != 1u) continue;
        EXPECT_EQ(signals[0].direction, "BUY");
        EXPECT_DOUBLE_EQ(signals[0].entry_price, expected[0].entry_price);
        EXPECT_DOUBLE_EQ(signals[0].stop_loss, expected[0].stop_loss);
        EXPECT_DOUBLE_EQ(signals[0].take_profit, expected[0].take_profit);
    }
}

TEST(TradeModeNames, EveryModeAndTheUnknown) {
    // 5 and -1 lie just outside the known range on either side and must give a name rather than
    // fail.
    const std::vector<std::pair<int, std::string>> names = {
        {0, "DISABLED"}, {1, "LONGONLY"}, {2, "SHORTONLY"}, {3, "CLOSEONLY"},
        {4, "FULL"},     {5, "UNKNOWN"},  {-1, "UNKNOWN"}};
    for (const auto& [mode, name] : names)
        EXPECT_EQ(RoleBasedTrader::_get_trade_mode_str(mode), name) << mode;
}

TEST(TraderLog, GoesToTheCallbackOrTheConsoleAndAlwaysToTheChannel) {
    test::LogCapture capture;
    Logged logged;
    RoleBasedTrader with([&](const std::string& m, const std::string& l) { logged.emplace_back(m, l); },
                         nullptr);
    with.log("Scan done", "SUCCESS");
    EXPECT_EQ(logged, (Logged{{"Scan done", "SUCCESS"}}));
    // SUCCESS is not a level of the channel: the line is written as INFO and carries the original
    // level in brackets.
    EXPECT_TRUE(capture.contains(" - role_based_trader - INFO - [SUCCESS] Scan done"));

    RoleBasedTrader without;
    ::testing::internal::CaptureStdout();
    // Without a callback the line goes to standard output, and a missing level argument means
    // INFO.
    without.log("Quiet start");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[INFO] Quiet start\n");
}

TEST(LossLimit, BlocksAfterFourLossesInARowUntilAWinOrReset) {
    Logged logged;
    RoleBasedTrader trader([&](const std::string& m, const std::string& l) { logged.emplace_back(m, l); },
                           nullptr);
    // Three losses stay below the limit of 4, so the check still returns true, meaning the symbol
    // may trade. The fourth turns it to false.
    for (int i = 0; i < 3; ++i) trader.record_trade_result("EURUSD", false);
    EXPECT_TRUE(trader.check_consecutive_loss_limit("EURUSD"));
    trader.record_trade_result("EURUSD", false);
    EXPECT_FALSE(trader.check_consecutive_loss_limit("EURUSD"));
    // The warning is written by the check itself, not when the loss is recorded.
    EXPECT_EQ(logged.back(), std::make_pair(std::string("EURUSD: Blocked - 4 consecutive losses (max 4)"),
                                            std::string("WARNING")));
    EXPECT_TRUE(trader.check_consecutive_loss_limit("GBPUSD"));
    trader.record_trade_result("EURUSD", true);
    EXPECT_TRUE(trader.check_consecutive_loss_limit("EURUSD"));

    // The win above set the count back to 0, so these four losses bring EURUSD to 4 again.
    for (int i = 0; i < 4; ++i) trader.record_trade_result("EURUSD", false);
    trader.record_trade_result("GBPUSD", false);
    trader.reset_consecutive_losses("EURUSD");
    // Resetting one symbol keeps its entry with a count of 0 and leaves the others alone;
    // resetting without a name empties the map.
    EXPECT_EQ(trader.consecutive_losses(), (std::map<std::string, int>{{"EURUSD", 0}, {"GBPUSD", 1}}));
    trader.reset_consecutive_losses();
    EXPECT_TRUE(trader.consecutive_losses().empty());
}

TEST(TraderStatus, CountsNamesLossesAndSettings) {
    RoleBasedTrader trader([](const std::string&, const std::string&) {}, nullptr);
    BacktestResult r;
    r.symbol = "EURUSD";
    r.passed = true;
    // Both entries share a result whose symbol is EURUSD, so the AUDUSD in the status must come
    // from the key. The list keeps the given order and is not sorted.
    trader.set_validated_symbols({{"EURUSD", r}, {"AUDUSD", r}});
    trader.record_trade_result("EURUSD", false);
    trader.set_running(true);
    const auto status = trader.get_status();
    EXPECT_EQ(
        status.dump(),
        R"({"is_running":true,"validated_symbols":2,"symbols_list":["EURUSD","AUDUSD"],)"
        R"("consecutive_losses":{"EURUSD":1},"settings":{"max_spread_pips":10.0,"max_min_volume":1.0,)"
        R"("max_consecutive_losses":4,"min_win_rate":0.4,"sl_atr_multiplier":1.2,"tp_atr_multiplier":1.8}})");
}

}  // namespace
