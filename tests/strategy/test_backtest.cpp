// The back-test: trade simulation, the metrics and the judgement in order, the history it needs,
// and symbol validation over the simulated terminal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "simulator/terminal/simulated_terminal.h"
#include "strategy/role_based_trader.h"
#include "strategy_test_support.h"
#include "terminal/mock_terminal.h"
#include "test_support.h"

namespace {

using namespace mvx;
using namespace mvx::strategy;
using namespace mvx::strategy_test;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

using Logged = std::vector<std::pair<std::string, std::string>>;

RoleBasedTrader::LogCallback record_to(Logged& logged) {
    return [&logged](const std::string& m, const std::string& l) { logged.emplace_back(m, l); };
}

SimulatedTrade trade(double profit) {
    SimulatedTrade t;
    t.direction = "BUY";
    t.profit = profit;
    t.pips = profit * 10000;
    t.result = profit > 0 ? "TP" : "SL";
    return t;
}
std::vector<SimulatedTrade> trades(std::initializer_list<std::pair<int, double>> runs) {
    std::vector<SimulatedTrade> out;
    for (auto [count, profit] : runs)
        for (int i = 0; i < count; ++i) out.push_back(trade(profit));
    return out;
}

struct JudgeCase {
    const char* name;
    std::vector<SimulatedTrade> trades;
    bool passed;
    std::string reason;
    int wins, losses, max_run;
};
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class BacktestJudgement : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(BacktestJudgement, FirstFailingTestGivesTheReason) {
    const JudgeCase& c = GetParam();
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BacktestResult r = trader._judge_trades("EURUSD", c.trades);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_EQ(r.wins, c.wins);
    EXPECT_EQ(r.losses, c.losses);
    EXPECT_EQ(r.max_consecutive_losses, c.max_run);
    EXPECT_EQ(r.total_trades, static_cast<int>(c.trades.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacktestJudgement,
    ::testing::Values(JudgeCase{"NoTrades", {}, false, "No trades generated", 0, 0, 0},
                      JudgeCase{"NineWinnersAreNotEnough", trades({{9, 0.002}}), false,
                                "Not enough trades (9 < 10)", 9, 0, 0},
                      JudgeCase{"WinRateWithOneDecimal", trades({{7, 0.004}, {13, -0.001}}), false,
                                "Win rate too low (35.0% < 40%)", 7, 13, 13},
                      JudgeCase{"ProfitFactorMinimumPrintsWithOneDecimal", trades({{5, 0.001}, {5, -0.0015}}),
                                false, "Profit Factor too low (0.67 < 1.1) - NOT PROFITABLE", 5, 5, 5},
                      JudgeCase{"LossRunAfterTheOtherTests", trades({{5, -0.001}, {5, 0.003}}), false,
                                "Max consecutive losses exceeded (5 > 4)", 5, 5, 5},
                      // A trade that ends exactly at its entry is a loss and lengthens the run.
                      JudgeCase{"ZeroProfitIsALoss", trades({{6, 0.003}, {4, -0.001}, {1, 0.0}}), false,
                                "Max consecutive losses exceeded (5 > 4)", 6, 5, 5},
                      JudgeCase{
                          "Passes",
                          trades({{2, 0.002}, {1, -0.001}, {2, 0.002}, {2, -0.001}, {2, 0.002}, {1, -0.001}}),
                          true, "Passed all criteria (Profitable)", 6, 4, 2},
                      // Winners only: the factor is unbounded, and the symbol is as profitable as can be.
                      JudgeCase{"WinnersOnlyPass", trades({{10, 0.0002}}), true,
                                "Passed all criteria (Profitable)", 10, 0, 0}),
    [](const ::testing::TestParamInfo<JudgeCase>& info) { return std::string(info.param.name); });

// 12 trades, a third won, profit factor 0.8: the win rate is tested before the factor.
TEST(BacktestJudgement, TwelveTradesAtAThirdAndFactorPointEightFailOnTheWinRate) {
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BacktestResult r = trader._judge_trades("EURUSD", trades({{4, 0.002}, {8, -0.00125}}));
    EXPECT_NEAR(r.profit_factor, 0.8, 1e-12);
    EXPECT_EQ(r.reason, "Win rate too low (33.3% < 40%)");
    EXPECT_NEAR(r.total_pips, 4 * 20 - 8 * 12.5, 1e-9);
}

TEST(BacktestJudgement, WinnersOnlyHaveAnUnboundedProfitFactor) {
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BacktestResult r = trader._judge_trades("EURUSD", trades({{10, 0.0002}}));
    EXPECT_EQ(r.profit_factor, std::numeric_limits<double>::infinity());
    EXPECT_EQ(r.win_rate, 1.0);
    EXPECT_EQ(trader.backtest_line(r).first, "  PASSED: EURUSD - WR: 100.0%, PF: inf, Trades: 10");
    // Trades that all end at their entry are all losses, with no profit at all.
    const BacktestResult flat = trader._judge_trades("EURUSD", trades({{10, 0.0}}));
    EXPECT_EQ(flat.profit_factor, 0.0);
    EXPECT_EQ(flat.reason, "Win rate too low (0.0% < 40%)");
}

// One bar per case after the entry; the stop is looked at first.
struct SimCase {
    const char* name;
    std::string direction;
    double high, low;
    std::optional<std::string> result;
    double profit;
};
void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }
class SimulateTrade : public ::testing::TestWithParam<SimCase> {};

TEST_P(SimulateTrade, EndsAtTheFirstLevelTouched) {
    const SimCase& c = GetParam();
    // Entry 1.1000, stop 1.0990 / target 1.1015 for a buy; mirrored for a sell.
    const bool buy = c.direction == "BUY";
    const double sl = buy ? 1.0990 : 1.1010, tp = buy ? 1.1015 : 1.0985;
    BarTable t = BarTable::from_bars({bar(1.1, 1.1005, 1.0995, 1.1), bar(1.1, c.high, c.low, 1.1)});
    const auto r = RoleBasedTrader::_simulate_trade(t, 0, 2, c.direction, 1.1, sl, tp);
    ASSERT_EQ(r.has_value(), c.result.has_value());
    if (!r) return;
    EXPECT_EQ(r->result, *c.result);
    EXPECT_NEAR(r->profit, c.profit, 1e-12);
    EXPECT_NEAR(r->pips, c.profit * 10000, 1e-8);
    EXPECT_EQ(r->direction, c.direction);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimulateTrade,
    ::testing::Values(SimCase{"BuyTarget", "BUY", 1.1016, 1.0996, "TP", 0.0015},
                      SimCase{"BuyStop", "BUY", 1.1005, 1.0990, "SL", -0.0010},
                      SimCase{"BuyBothIsALoss", "BUY", 1.1020, 1.0980, "SL", -0.0010},
                      SimCase{"SellTarget", "SELL", 1.1004, 1.0985, "TP", 0.0015},
                      SimCase{"SellBothIsALoss", "SELL", 1.1010, 1.0980, "SL", -0.0010},
                      SimCase{"Untouched", "BUY", 1.1014, 1.0991, std::nullopt, 0},
                      SimCase{"GarbageBar", "BUY", std::nan(""), std::nan(""), std::nullopt, 0}),
    [](const ::testing::TestParamInfo<SimCase>& info) { return std::string(info.param.name); });

// A trade's end at every bar of a 21-bar window (bars are searched eight at a time, then one by one):
// the first bar that touches a level ends it, whatever later bars do, and a window that stops before
// that bar leaves the trade untouched.
TEST(SimulateTrade, EndsAtTheFirstTouchingBarWhereverItLies) {
    enum Kind { Stop, Target, Both };
    for (const std::string direction : {"BUY", "SELL"}) {
        const bool buy = direction == "BUY";
        const double sl = buy ? 1.0990 : 1.1010, tp = buy ? 1.1015 : 1.0985;
        for (const Kind kind : {Stop, Target, Both}) {
            for (std::size_t at = 1; at <= 21; ++at) {
                SCOPED_TRACE(direction + " kind " + std::to_string(kind) + " at bar " + std::to_string(at));
                std::vector<terminal::Bar> bars(23, bar(1.1, 1.1005, 1.0995, 1.1));
                const bool stop = kind != Target, target = kind != Stop;
                double high = 1.1005, low = 1.0995;
                if (buy ? stop : target) low = 1.0980;
                if (buy ? target : stop) high = 1.1020;
                bars[at] = bar(1.1, high, low, 1.1);
                // A later bar touching the other level changes nothing.
                bars[at + 1] = bar(1.1, buy == (kind == Stop) ? 1.1020 : 1.1005,
                                   buy == (kind == Stop) ? 1.0995 : 1.0980, 1.1);
                const BarTable t = BarTable::from_bars(bars);
                const auto r = RoleBasedTrader::_simulate_trade(t, 1, 22, direction, 1.1, sl, tp);
                ASSERT_TRUE(r.has_value());
                EXPECT_EQ(r->result, stop ? "SL" : "TP");
                EXPECT_NEAR(r->profit, stop ? -0.0010 : 0.0015, 1e-12);
                EXPECT_FALSE(RoleBasedTrader::_simulate_trade(t, 1, at, direction, 1.1, sl, tp).has_value());
            }
        }
    }
}

// A terminal that answers copy_rates_from_pos with given bars.
class BarsTerminal {
public:
    BarsTerminal() : mock(std::make_shared<NiceMock<test::MockTerminal>>()) {}
    void serve(std::optional<std::vector<terminal::Bar>> bars) {
        ON_CALL(*mock, copy_rates_from_pos(_, _, _, _)).WillByDefault(Return(bars));
    }
    std::shared_ptr<NiceMock<test::MockTerminal>> mock;
};

TEST(RunBacktest, NeedsThreeHundredBars) {
    BarsTerminal terminal;
    Logged logged;
    RoleBasedTrader trader(record_to(logged), terminal.mock);
    EXPECT_CALL(*terminal.mock, copy_rates_from_pos("EURUSD", terminal::TIMEFRAME_M15, 0, 1000)).Times(3);
    terminal.serve(climbing_bars(299));
    EXPECT_EQ(trader.run_backtest("EURUSD").reason, "Insufficient data");
    terminal.serve(std::nullopt);
    EXPECT_EQ(trader.run_backtest("EURUSD").reason, "Insufficient data");

    // 300 bars leave 80 rows after the warm-up; the first 60 of them have 20 bars to run on, and of
    // those the first four are windows of fewer than 5 rows. The buy rule fires on each of the others
    // and each reaches its target.
    terminal.serve(climbing_bars(300));
    const BacktestResult r = trader.run_backtest("EURUSD");
    EXPECT_EQ(r.total_trades, 56);
    EXPECT_EQ(r.wins, 56);
    EXPECT_TRUE(r.passed) << r.reason;
}

// The history is judged in the order of its bars' times, whatever order the terminal answers in;
// bars without a price are left out, and what remains must still be 300 bars.
TEST(RunBacktest, ReadsTheBarsByTimeAndLeavesOutBarsWithoutAPrice) {
    BarsTerminal terminal;
    RoleBasedTrader trader([](const std::string&, const std::string&) {}, terminal.mock);
    const auto bars = climbing_bars(300);
    auto reversed = bars;
    std::reverse(reversed.begin(), reversed.end());
    terminal.serve(reversed);
    const BacktestResult r = trader.run_backtest("EURUSD");
    EXPECT_EQ(r.total_trades, 56);
    EXPECT_TRUE(r.passed) << r.reason;

    auto one_unpriced = bars;
    one_unpriced[150].close = std::nan("");
    terminal.serve(one_unpriced);
    EXPECT_EQ(trader.run_backtest("EURUSD").reason, "Insufficient data");
}

// The climb's bars widen, so its ATR and with it the distance to the target grow: past about row
// 1000 the target is more than 20 bars of climbing away. Those trades touch neither level within
// their 20 bars and are not counted at all, neither as wins nor as losses.
TEST(RunBacktest, TradesTouchingNeitherLevelAreNotCounted) {
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    const BacktestResult all_reach = trader.backtest_bars("EURUSD", climbing_bars(1000));
    EXPECT_EQ(all_reach.total_trades, 1000 - 220 - 20 - 4);
    const BacktestResult some_untouched = trader.backtest_bars("EURUSD", climbing_bars(1200));
    EXPECT_LT(some_untouched.total_trades, 1200 - 220 - 20 - 4);
    EXPECT_GT(some_untouched.total_trades, all_reach.total_trades - 100);
    EXPECT_EQ(some_untouched.losses, 0);
}

TEST(RunBacktest, TerminalFaultBecomesTheReason) {
    BarsTerminal terminal;
    Logged logged;
    RoleBasedTrader trader(record_to(logged), terminal.mock);
    ON_CALL(*terminal.mock, copy_rates_from_pos(_, _, _, _))
        .WillByDefault([](auto&&...) -> std::optional<std::vector<terminal::Bar>> {
            throw std::runtime_error("pipe closed");
        });
    const BacktestResult r = trader.run_backtest("EURUSD");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.reason, "Backtest error: pipe closed");
    EXPECT_EQ(logged, (Logged{{"Backtest error for EURUSD: pipe closed", "ERROR"}}));
}

// The back-test keeps its table's room from one history to the next: whatever ran before it on the
// thread (longer, shorter, or not numbers at all), a history gives what it gives on a fresh thread.
TEST(RunBacktest, AHistoryGivesTheSameWhateverRanBeforeIt) {
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    auto choppy = read_bars("choppy_bars.csv");
    auto short_choppy = choppy;
    short_choppy.resize(400);
    const std::vector<terminal::Bar> garbage(1000,
                                             bar(std::nan(""), std::nan(""), std::nan(""), std::nan("")));
    auto fresh = [&](const std::vector<terminal::Bar>& bars) {
        BacktestResult r;
        std::thread([&] { r = trader.backtest_bars("EURUSD", bars); }).join();
        return r;
    };
    auto same = [](const BacktestResult& a, const BacktestResult& b) {
        return std::tie(a.total_trades, a.wins, a.losses, a.total_pips, a.max_consecutive_losses, a.reason) ==
               std::tie(b.total_trades, b.wins, b.losses, b.total_pips, b.max_consecutive_losses, b.reason);
    };
    const BacktestResult whole = fresh(choppy), part = fresh(short_choppy);
    ASSERT_GT(whole.total_trades, part.total_trades);
    const std::vector<terminal::Bar>* befores[] = {&choppy, &garbage, &short_choppy};
    for (const auto* before : befores) {
        trader.backtest_bars("EURUSD", climbing_bars(1200));
        trader.backtest_bars("EURUSD", *before);
        EXPECT_TRUE(same(trader.backtest_bars("EURUSD", short_choppy), part));
        trader.backtest_bars("EURUSD", *before);
        EXPECT_TRUE(same(trader.backtest_bars("EURUSD", choppy), whole));
    }
}

// Bars that are not numbers give no trade, and no fault.
TEST(RunBacktest, GarbageHistoryGeneratesNoTrades) {
    std::vector<terminal::Bar> bars(1000, bar(std::nan(""), std::nan(""), std::nan(""), std::nan("")));
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    EXPECT_EQ(trader.backtest_bars("EURUSD", bars).reason, "No trades generated");
}

// Validation over the simulated terminal: every symbol's history from the market model, the
// progress and log lines in order, the passed symbols kept in the order tried.
TEST(ValidateSymbols, BacktestsEachSymbolInOrderAndKeepsThePassedOnes) {
    test::ScopedManualClock clock(test::utc(2026, 1, 6, 10));
    sim::SimulatedTerminal::Options o;
    o.clock = clock.shared();
    auto sim = std::make_shared<sim::SimulatedTerminal>(o);
    ASSERT_TRUE(sim->initialize());
    Logged logged;
    RoleBasedTrader trader(record_to(logged), sim);
    const auto tradeable = trader.get_tradeable_symbols();
    ASSERT_GE(tradeable.size(), 4u);
    const std::vector<SymbolInfo> chosen(tradeable.begin(), tradeable.begin() + 4);
    trader.set_validated_symbols({{"STALE", BacktestResult{}}});

    std::vector<std::tuple<int, int, std::string>> progress;
    std::optional<BacktestResults> completed;
    trader.on_validation_complete = [&](const BacktestResults& all) { completed = all; };
    logged.clear();
    const BacktestResults all = trader.validate_symbols(
        chosen, [&](int i, int n, const std::string& s) { progress.emplace_back(i, n, s); });

    ASSERT_EQ(all.size(), 4u);
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(completed->size(), 4u);
    Logged expected{{"Validating 4 symbols through backtest...", "INFO"}};
    std::vector<std::string> passed;
    int i = 0;
    for (const auto& s : chosen) {
        ++i;
        EXPECT_EQ(progress[static_cast<std::size_t>(i - 1)], std::make_tuple(i, 4, s.symbol));
        const BacktestResult& r = all.at(s.symbol);
        EXPECT_EQ(r.wins + r.losses, r.total_trades) << s.symbol;
        EXPECT_FALSE(r.reason.empty());
        expected.emplace_back("Backtesting " + s.symbol + " (" + std::to_string(i) + "/4)...", "INFO");
        expected.push_back(trader.backtest_line(r));
        if (r.passed) passed.push_back(s.symbol);
    }
    expected.emplace_back("Validation complete: " + std::to_string(passed.size()) + "/4 symbols passed",
                          "SUCCESS");
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(trader.validated_symbol_names(), passed);
    EXPECT_EQ(trader.get_status()["symbols_list"], nlohmann::ordered_json(passed));
}

TEST(BacktestLine, NumberFormats) {
    RoleBasedTrader trader([](const std::string&, const std::string&) {});
    BacktestResult r;
    r.symbol = "GBPUSD";
    r.passed = true;
    r.win_rate = 0.45678;
    r.profit_factor = 1.2345;
    r.total_trades = 31;
    EXPECT_EQ(trader.backtest_line(r),
              std::make_pair(std::string("  PASSED: GBPUSD - WR: 45.7%, PF: 1.23, Trades: 31"),
                             std::string("SUCCESS")));
    EXPECT_EQ(trader.backtest_line(r, false).first, "  PASSED: GBPUSD - WR: 45.7%, PF: 1.23");
    r.passed = false;
    r.reason = "Insufficient data";
    EXPECT_EQ(trader.backtest_line(r),
              std::make_pair(std::string("  FAILED: GBPUSD - Insufficient data"), std::string("WARNING")));
}

}  // namespace
