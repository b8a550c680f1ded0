/*
 * Checks how the simulated terminal answers, books and closes trades. Two tables drive
 * parameterised tests: one expects a return code and comment for a prepared request, the other a
 * profit and margin worked out by hand. The remaining tests pin prices or move a manual clock to
 * check swaps, stop levels, separate positions per symbol and scripted or lost answers. Order
 * matters throughout: a pin or clock change has to come before the request whose quote or fill it
 * should affect, and balances are read before the trade they are compared with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "sim_terminal_fixture.h"

namespace mvx::sim {
namespace {

using namespace test_support;

// ---- every return code, with its comment ----

struct Login {
    long long login;
    const char* password;
    const char* server;
};
const Login kKestrelUsd{51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial"};
const Login kKestrelSmall{51000103, "Kestrel#Small", "KestrelTrade-MT5Trial"};
const Login kHarborUsd{7700001, "Harbor!Demo1", "HarborPoint-Demo"};
const Login kAureliaUsd{3100501, "Aurelia-Demo-1", "AureliaCapital-Demo"};

// One row of the return code table. The test logs in to the account, runs setup, hands the ticket
// from setup to request, then sends the result and compares the answer with retcode and comment.
struct RetcodeCase {
    const char* name;
    Login account;
    // Prepares the terminal; returns a position ticket for the request when it needs one.
    std::function<unsigned long long(SimulatedTerminal&, ManualClock&)> setup;
    // Called after setup, so the quotes it reads already reflect a moved clock or withheld ticks.
    std::function<TradeRequest(TerminalApi&, unsigned long long)> request;
    int retcode;
    const char* comment;
    bool order_check_agrees;  // scripted answers concern order_send only
};

// Builds an opening deal at the side of the quote it would fill on: the ask for a buy, the bid for
// a sell. Without a tick the price keeps its default, so a caller that cares must set it.
TradeRequest market(TerminalApi& api, const std::string& symbol, int type, double volume,
                    int filling = ORDER_FILLING_FOK) {
    TradeRequest r;
    r.symbol = symbol;
    r.type = type;
    r.volume = volume;
    r.type_filling = filling;
    r.deviation = 20;
    if (auto t = api.symbol_info_tick(symbol)) r.price = type == ORDER_TYPE_BUY ? t->ask : t->bid;
    return r;
}

// Setup for rows that need no preparation; the ticket 0 stands for no position.
unsigned long long nothing(SimulatedTerminal&, ManualClock&) { return 0; }

// Opens a EURUSDm buy with a stop-loss 50 pips away and returns its ticket.
unsigned long long open_eurusd(SimulatedTerminal& sim, ManualClock&) {
    TradeRequest r = market(sim, "EURUSDm", ORDER_TYPE_BUY, 0.1);
    // Subtracting in binary leaves stray digits, so the level is rounded to the five decimals of
    // the quote: an ask of 1.10010 gives 1.09510.
    r.sl = std::round((r.price - 0.0050) * 1e5) / 1e5;
    auto res = sim.order_send(r);
    EXPECT_TRUE(res && res->retcode == TRADE_RETCODE_DONE);
    // A failed opening is recorded above but does not stop the test, so the missing answer must
    // not be dereferenced here.
    return res ? res->order : 0;
}

TradeRequest eurusd_buy(TerminalApi& api, unsigned long long) {
    return market(api, "EURUSDm", ORDER_TYPE_BUY, 0.1);
}

const RetcodeCase kRetcodeCases[] = {
    {"Done", kKestrelUsd, nothing, eurusd_buy, TRADE_RETCODE_DONE, "Request executed", false},
    // Instant execution: the price asked for is held to the deviation.
    {"RequoteWhenThePriceMovedAway", kAureliaUsd, nothing,
     [](TerminalApi& api, unsigned long long) {
         TradeRequest r = market(api, "EURUSD.a", ORDER_TYPE_BUY, 0.1);
         // The price asked for is 0.0050, or 500 points, above the ask, while the next line
         // tolerates only 10, so the deviation check must refuse it.
         r.price += 0.0050;
         r.deviation = 10;
         return r;
     },
     TRADE_RETCODE_REQUOTE, "Requote", true},
    {"RequoteScripted", kKestrelUsd,
     [](SimulatedTerminal& sim, ManualClock&) {
         // The scripted code waits for the next order_send. The request itself is an ordinary
         // valid buy, so order_check would not give the same answer and the row's last field is
         // false.
         sim.script_retcode(TRADE_RETCODE_REQUOTE);
         return 0ULL;
     },
     eurusd_buy, TRADE_RETCODE_REQUOTE, "Requote", false},
    {"PriceOffWithoutQuotes", kKestrelUsd,
     [](SimulatedTerminal& sim, ManualClock&) {
         sim.withhold_ticks("EURUSDm");
         return 0ULL;
     },
     [](TerminalApi& api, unsigned long long) {
         TradeRequest r = market(api, "EURUSDm", ORDER_TYPE_BUY, 0.1);
         // Clears whatever price the helper filled in, so the request brings no price of its own
         // and the answer rests on the withheld ticks.
         r.price = 0.0;
         return r;
     },
     TRADE_RETCODE_PRICE_OFF, "No prices", true},
    {"InvalidStopsInsideTheStopsLevel", kAureliaUsd, nothing,
     [](TerminalApi& api, unsigned long long) {
         TradeRequest r = market(api, "EURUSD.a", ORDER_TYPE_BUY, 0.1);
         r.sl =
             std::round((api.symbol_info_tick("EURUSD.a")->bid - 0.00005) * 1e5) / 1e5;  // 5 points, level 10
         return r;
     },
     TRADE_RETCODE_INVALID_STOPS, "Invalid stops", true},
    {"InvalidStopsOnTheWrongSide", kKestrelUsd, nothing,
     [](TerminalApi& api, unsigned long long) {
         TradeRequest r = market(api, "EURUSDm", ORDER_TYPE_SELL, 0.1);
         // A sell earns when the price falls, so a take-profit 20 pips above its opening price is
         // on the losing side.
         r.tp = r.price + 0.0020;
         return r;
     },
     TRADE_RETCODE_INVALID_STOPS, "Invalid stops", true},
    {"InvalidVolumeOffStep", kKestrelUsd, nothing,
     [](TerminalApi& api, unsigned long long) { return market(api, "EURUSDm", ORDER_TYPE_BUY, 0.015); },
     TRADE_RETCODE_INVALID_VOLUME, "Invalid volume", true},
    {"InvalidVolumeBelowMinimum", kHarborUsd, nothing,
     [](TerminalApi& api, unsigned long long) {
         return market(api, "US30", ORDER_TYPE_BUY, 0.05, ORDER_FILLING_IOC);  // minimum 0.1
     },
     TRADE_RETCODE_INVALID_VOLUME, "Invalid volume", true},
    {"InvalidVolumeAboveMaximum", kKestrelUsd, nothing,
     [](TerminalApi& api, unsigned long long) { return market(api, "EURUSDm", ORDER_TYPE_BUY, 150.0); },
     TRADE_RETCODE_INVALID_VOLUME, "Invalid volume", true},
    {"UnsupportedFilling", kHarborUsd, nothing,
     [](TerminalApi& api, unsigned long long) {
         return market(api, "EURUSD", ORDER_TYPE_BUY, 0.1, ORDER_FILLING_FOK);  // IOC only
     },
     TRADE_RETCODE_INVALID_FILL, "Unsupported filling mode", true},
    {"MarketClosedAtTheWeekend", kKestrelUsd,
     [](SimulatedTerminal&, ManualClock& clock) {
         // 10 January 2026 is a Saturday. The clock moves after the login and before the request
         // is built.
         clock.set(mvx::test::utc(2026, 1, 10, 12, 0));
         return 0ULL;
     },
     eurusd_buy, TRADE_RETCODE_MARKET_CLOSED, "Market closed", true},
    {"MarketClosedOutsideStockHours", kKestrelUsd,
     [](SimulatedTerminal& sim, ManualClock&) {
         // The clock is left alone here, so this row relies on the fixture's starting time falling
         // outside this symbol's trading hours.
         sim.symbol_select("AAPLm", true);
         return 0ULL;
     },
     [](TerminalApi& api, unsigned long long) { return market(api, "AAPLm", ORDER_TYPE_BUY, 1.0); },
     TRADE_RETCODE_MARKET_CLOSED, "Market closed", true},
    {"NoMoney", kKestrelSmall, nothing,
     [](TerminalApi& api, unsigned long long) { return market(api, "EURUSDm", ORDER_TYPE_BUY, 1.0); },
     TRADE_RETCODE_NO_MONEY, "No money", true},
    {"TradeDisabled", kKestrelUsd, nothing,
     [](TerminalApi& api, unsigned long long) { return market(api, "GBPNZDm", ORDER_TYPE_BUY, 0.1); },
     TRADE_RETCODE_TRADE_DISABLED, "Trade disabled", true},
    {"CloseOnly", kKestrelUsd, nothing,
     [](TerminalApi& api, unsigned long long) { return market(api, "CHFJPYm", ORDER_TYPE_SELL, 0.1); },
     TRADE_RETCODE_CLOSE_ONLY, "Only position closing is allowed", true},
    {"InvalidPrice", kKestrelUsd, nothing,
     [](TerminalApi& api, unsigned long long) {
         TradeRequest r = market(api, "EURUSDm", ORDER_TYPE_BUY, 0.1);
         r.price = -1.0;
         return r;
     },
     TRADE_RETCODE_INVALID_PRICE, "Invalid price", true},
    {"AutoTradingDisabled", kKestrelUsd,
     [](SimulatedTerminal& sim, ManualClock&) {
         sim.set_algo_trading(false);
         return 0ULL;
     },
     eurusd_buy, TRADE_RETCODE_CLIENT_DISABLES_AT, "AutoTrading disabled by client", true},
    {"NoConnectionWithoutAccount", kKestrelUsd,
     [](SimulatedTerminal& sim, ManualClock&) {
         // Runs after the login has succeeded. From here on there is no current login, which is
         // why the test body guards its balance and position reads.
         sim.set_account_lost(true);
         return 0ULL;
     },
     eurusd_buy, TRADE_RETCODE_CONNECTION, "No connection", true},
    {"UnknownSymbol", kKestrelUsd, nothing,
     [](TerminalApi& api, unsigned long long) {
         TradeRequest r = market(api, "EURUSDm", ORDER_TYPE_BUY, 0.1);
         // Replaced only after the helper has quoted the valid symbol, so the price is sound and
         // the name alone is wrong.
         r.symbol = "EURUSD";  // not this broker's name
         return r;
     },
     TRADE_RETCODE_INVALID, "Invalid request", true},
    {"CloseOfAnUnknownPosition", kKestrelUsd, nothing,
     [](TerminalApi& api, unsigned long long) {
         TradeRequest r = market(api, "EURUSDm", ORDER_TYPE_SELL, 0.1);
         // A nonzero position turns the deal into a close. No setup opened this ticket, and the
         // answer is the same as for a position that is already gone.
         r.position = 424242;
         return r;
     },
     TRADE_RETCODE_POSITION_CLOSED, "Position already closed", true},
    {"CloseInTheSameDirection", kKestrelUsd, open_eurusd,
     [](TerminalApi& api, unsigned long long ticket) {
         // Closing a buy takes a sell, so a buy that names the ticket of a buy is refused instead
         // of adding to it or opening another.
         TradeRequest r = market(api, "EURUSDm", ORDER_TYPE_BUY, 0.1);
         r.position = ticket;
         return r;
     },
     TRADE_RETCODE_INVALID, "Invalid request", true},
    {"StopsUnchanged", kKestrelUsd, open_eurusd,
     [](TerminalApi& api, unsigned long long ticket) {
         auto p = api.positions_get(ticket)->front();
         TradeRequest r;
         r.action = TRADE_ACTION_SLTP;
         r.symbol = p.symbol;
         r.position = ticket;
         // Both levels are copied from the open position, the take-profit included, because a
         // difference in either one would be a real change.
         r.sl = p.sl;
         r.tp = p.tp;
         return r;
     },
     TRADE_RETCODE_NO_CHANGES, "No changes", true},
    {"StopChangeInsideThePrice", kKestrelUsd, open_eurusd,
     [](TerminalApi& api, unsigned long long ticket) {
         auto p = api.positions_get(ticket)->front();
         TradeRequest r;
         r.action = TRADE_ACTION_SLTP;
         r.symbol = p.symbol;
         r.position = ticket;
         r.sl = p.price_current + 0.0010;  // a buy's stop-loss above the bid
         return r;
     },
     TRADE_RETCODE_INVALID_STOPS, "Invalid stops", true},
    {"ScriptedRejectWithTheBrokersComment", kKestrelUsd,
     [](SimulatedTerminal& sim, ManualClock&) {
         // The text given here replaces the standard comment for the code, and the answer must
         // carry it unchanged.
         sim.script_retcode(TRADE_RETCODE_REJECT, "Rejected by dealer");
         return 0ULL;
     },
     eurusd_buy, TRADE_RETCODE_REJECT, "Rejected by dealer", false},
    {"ScriptedPriceChanged", kKestrelUsd,
     [](SimulatedTerminal& sim, ManualClock&) {
         sim.script_retcode(TRADE_RETCODE_PRICE_CHANGED);
         return 0ULL;
     },
     eurusd_buy, TRADE_RETCODE_PRICE_CHANGED, "Prices changed", false},
};

class ReturnCodes : public SimTerminalTest, public ::testing::WithParamInterface<RetcodeCase> {};

// Runs one table row from login to answer. A request that succeeds must add exactly one position,
// and a refused one must leave positions and balance as they were.
TEST_P(ReturnCodes, AnswerWithTheCodeAndCommentAndExecuteOnlyWhenDone) {
    const RetcodeCase& c = GetParam();
    start();
    ASSERT_TRUE(api().login(c.account.login, c.account.password, c.account.server));
    unsigned long long ticket = c.setup(*sim, *clock);
    TradeRequest request = c.request(api(), ticket);
    // Counted after setup, so a position that setup opened is part of both counts and does not
    // look like the result of the request.
    const std::size_t before = sim->current_login() ? open_positions() : 0;
    const double balance_before = sim->current_login() ? balance() : 0.0;

    // The check comes before the send and after the counts were taken, so a check that executed
    // something would show up in the comparisons below.
    if (c.order_check_agrees) {
        auto check = api().order_check(request);
        ASSERT_TRUE(check);
        EXPECT_EQ(check->retcode, c.retcode == TRADE_RETCODE_DONE ? 0 : c.retcode);
        EXPECT_EQ(check->comment, c.retcode == TRADE_RETCODE_DONE ? "Done" : c.comment);
    }
    auto res = api().order_send(request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->retcode, c.retcode);
    EXPECT_EQ(res->comment, c.comment);
    // The answer echoes the request, also when it was refused.
    EXPECT_EQ(res->request.symbol, request.symbol);

    if (!sim->current_login()) return;  // the account is gone: nothing to count
    if (c.retcode == TRADE_RETCODE_DONE) {
        EXPECT_EQ(open_positions(), before + 1);
        EXPECT_GT(res->order, 0u);
        EXPECT_GT(res->deal, 0u);
        // The clock stands still between quote and send, so the fill must equal the price asked
        // for and the tolerance covers only floating-point noise.
        EXPECT_NEAR(res->price, request.price, 1e-9);
    } else {
        EXPECT_EQ(open_positions(), before);
        // Compared exactly, since a refused request must book nothing at all, not even a rounding
        // remainder.
        EXPECT_EQ(balance(), balance_before);
        EXPECT_EQ(res->order, 0u);
    }
}

// The row's name becomes part of the test name, so a new row needs a unique one made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(SimulatedTerminal, ReturnCodes, ::testing::ValuesIn(kRetcodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- floating profit in the deposit currency, checked by hand ----

struct ProfitCase {
    const char* name;
    Login account;
    const char* symbol;
    int type;
    // Already rounded to cents, as the terminal reports it: 50 USD / 1.10515 = 45.2427 is entered
    // as 45.24.
    double profit;  // after the move, in the deposit currency
    double margin;
};

const Login kKestrelEur{51000102, "Kestrel#Demo2", "KestrelTrade-MT5Trial"};

// 0.1 lots, opened at EURUSD 1.10000/1.10010, USDJPY 150.000/150.010, XAUUSD 2000.00/2000.30, then
// marked at EURUSD 1.10510/1.10520, USDJPY 151.010/151.020, XAUUSD 2010.30/2010.60, EURJPY
// 165.000/165.020 throughout. Conversions use mid prices: EURUSD 1.10515, USDJPY 151.015, EURJPY
// 165.010. The USD account has leverage 1:500, the EUR account 1:200.
const ProfitCase kProfitCases[] = {
    // (1.10510 - 1.10010) * 100000 * 0.1 = 50 USD; margin 10000 EUR / 500 = 20 EUR = 22.10 USD
    {"EurusdBuyUsdAccount", kKestrelUsd, "EURUSDm", ORDER_TYPE_BUY, 50.00, 22.10},
    // 50 USD / 1.10515; margin 10000 EUR / 200
    {"EurusdBuyEurAccount", kKestrelEur, "EURUSDm", ORDER_TYPE_BUY, 45.24, 50.00},
    // (151.010 - 150.010) * 100000 * 0.1 = 10000 JPY / 151.015; margin 10000 USD / 500
    {"UsdjpyBuyUsdAccount", kKestrelUsd, "USDJPYm", ORDER_TYPE_BUY, 66.22, 20.00},
    // 10000 JPY / 165.010 (EURJPY); margin 10000 USD / 200 / 1.10515
    {"UsdjpyBuyEurAccount", kKestrelEur, "USDJPYm", ORDER_TYPE_BUY, 60.60, 45.24},
    // (150.000 - 151.020) * 100000 * 0.1 = -10200 JPY / 151.015
    {"UsdjpySellUsdAccount", kKestrelUsd, "USDJPYm", ORDER_TYPE_SELL, -67.54, 20.00},
    // (2010.30 - 2000.30) * 100 oz * 0.1 = 100 USD; margin 10 oz * 2000.30 / 500
    {"GoldBuyUsdAccount", kKestrelUsd, "XAUUSDm", ORDER_TYPE_BUY, 100.00, 40.01},
    // 100 USD / 1.10515; margin 10 oz * 2000.30 / 200 / 1.10515
    {"GoldBuyEurAccount", kKestrelEur, "XAUUSDm", ORDER_TYPE_BUY, 90.49, 90.50},
    // (2000.00 - 2010.60) * 10 = -106 USD / 1.10515; margin 10 oz * 2000.00 / 200 / 1.10515
    {"GoldSellEurAccount", kKestrelEur, "XAUUSDm", ORDER_TYPE_SELL, -95.91, 90.49},
};

class FloatingProfit : public SimTerminalTest, public ::testing::WithParamInterface<ProfitCase> {};

// Opens at one set of pinned quotes, marks at another and closes there, so the floating profit,
// the account totals and the booked result can all be held to the same table row.
TEST_P(FloatingProfit, MatchesTheHandComputationAndMovesTheBalanceOnClose) {
    const ProfitCase& c = GetParam();
    start();
    ASSERT_TRUE(api().login(c.account.login, c.account.password, c.account.server));
    // All four quotes are pinned before the opening, including pairs the row does not trade,
    // because converting profit and margin to the deposit currency needs them.
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    sim->pin_price("USDJPY", 150.000, 150.010);
    sim->pin_price("XAUUSD", 2000.00, 2000.30);
    sim->pin_price("EURJPY", 165.000, 165.020);
    const double start_balance = balance();

    OrderSendResult opened = send_ok(deal(c.symbol, c.type, 0.1));
    sim->pin_price("EURUSD", 1.10510, 1.10520);
    sim->pin_price("USDJPY", 151.010, 151.020);
    sim->pin_price("XAUUSD", 2010.30, 2010.60);

    auto positions = api().positions_get(opened.order);
    ASSERT_TRUE(positions && positions->size() == 1);
    const PositionInfo& p = positions->front();
    // The tight tolerance requires the terminal to round to cents itself; an unrounded 45.2427
    // would fail against 45.24.
    EXPECT_NEAR(p.profit, c.profit, 1e-9);
    EXPECT_EQ(p.swap, 0.0);
    EXPECT_EQ(p.type, c.type == ORDER_TYPE_BUY ? POSITION_TYPE_BUY : POSITION_TYPE_SELL);

    auto account = api().account_info();
    ASSERT_TRUE(account);
    EXPECT_NEAR(account->profit, c.profit, 1e-9);
    EXPECT_NEAR(account->equity, start_balance + c.profit, 1e-6);
    // The table takes the opening price for the margin but the moved rate for its conversion: gold
    // on the EUR account gives 10 * 2000.30 / 200 / 1.10515 = 90.50.
    EXPECT_NEAR(account->margin, c.margin, 1e-9);
    EXPECT_NEAR(account->margin_free, account->equity - c.margin, 1e-6);
    // A percentage of equity over margin, with a wider tolerance because the quotient is large and
    // may be rounded.
    EXPECT_NEAR(account->margin_level, account->equity / c.margin * 100.0, 0.01);

    close(opened.order);
    EXPECT_EQ(open_positions(), 0u);
    // No quote changed since the marking, so closing turns exactly the floating profit into
    // balance.
    EXPECT_NEAR(balance(), start_balance + c.profit, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(SimulatedTerminal, FloatingProfit, ::testing::ValuesIn(kProfitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTerminalTest, SwapIsChargedEachNightAndThreefoldOnWednesday) {
    start();
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    OrderSendResult opened = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    // Long swap -7.0 points: 7 * 0.00001 * 100000 * 0.1 = 0.70 USD a night.
    clock->set(mvx::test::utc(2026, 1, 6, 21, 59));
    // One minute before the roll, which is at 22:00 UTC in winter (17:00 in New York), nothing has
    // been charged yet.
    EXPECT_EQ(api().positions_get(opened.order)->front().swap, 0.0);
    clock->set(mvx::test::utc(2026, 1, 7, 9, 0));  // past Tuesday's roll
    EXPECT_NEAR(api().positions_get(opened.order)->front().swap, -0.70, 1e-9);
    clock->set(mvx::test::utc(2026, 1, 8, 9, 0));  // past Wednesday's, which counts three times
    // One night for Tuesday and three for Wednesday make 4 * 0.70 = 2.80.
    EXPECT_NEAR(api().positions_get(opened.order)->front().swap, -2.80, 1e-9);
    const double before = balance();
    close(opened.order);
    // The swap stays out of the balance until the close. Closing at the bid also costs the spread
    // of 1.00, so the balance drops by 3.80 in total.
    EXPECT_NEAR(balance(), before - 2.80 + (1.10000 - 1.10010) * 10000, 1e-6);
}

TEST_F(SimTerminalTest, TheSwapRollFollowsNewYorkSummerTime) {
    // Set before the start and half an hour before the summer roll at 21:00 UTC, so the position
    // is open when it passes.
    clock->set(mvx::test::utc(2026, 7, 7, 20, 30));  // a Tuesday of the American summer
    start();
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    OrderSendResult opened = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    clock->set(mvx::test::utc(2026, 7, 7, 21, 30));  // past 17:00 in New York
    // With a roll fixed at 22:00 UTC the swap would still be zero at this time.
    EXPECT_NEAR(api().positions_get(opened.order)->front().swap, -0.70, 1e-9);
}

// ---- stop-loss and take-profit ----

TEST_F(SimTerminalTest, PinnedPriceBeyondTheTakeProfitClosesAtThatPrice) {
    start();
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    const double start_balance = balance();
    TradeRequest r = deal("EURUSDm", ORDER_TYPE_BUY, 0.2);
    r.sl = 1.09500;
    r.tp = 1.10300;
    OrderSendResult opened = send_ok(r);
    // A buy is judged by the bid, and 1.10250 is still below the take-profit of 1.10300.
    sim->pin_price("EURUSD", 1.10250, 1.10260);
    EXPECT_EQ(open_positions(), 1u);  // not there yet
    sim->pin_price("EURUSD", 1.10400, 1.10410);
    EXPECT_TRUE(api().positions_get(opened.order)->empty());
    // A pinned quote is a jump, so the fill is at the new bid and not at the level: 0.00390 *
    // 20000 = 78.00, where the level would give 58.00.
    EXPECT_NEAR(balance(), start_balance + (1.10400 - 1.10010) * 100000 * 0.2, 1e-6);
}

TEST_F(SimTerminalTest, PinnedPriceThroughTheStopLossOfASellClosesAtTheAsk) {
    start();
    sim->pin_price("XAUUSD", 2000.00, 2000.30);
    const double start_balance = balance();
    TradeRequest r = deal("XAUUSDm", ORDER_TYPE_SELL, 0.1);
    r.sl = 2010.00;
    OrderSendResult opened = send_ok(r);
    sim->pin_price("XAUUSD", 2012.00, 2012.30);
    EXPECT_TRUE(api().positions_get(opened.order)->empty());
    // The ask of 2012.30 closes the sell, a loss of 12.30 * 10 = 123.00, more than the 100.00 the
    // stop level would have cost.
    EXPECT_NEAR(balance(), start_balance + (2000.00 - 2012.30) * 100 * 0.1, 1e-6);
}

// As the market moves on its own, the first of the two levels the price reaches closes the
// position at exactly that level.
TEST_F(SimTerminalTest, MarketMovesHitStopLossOrTakeProfitAtTheLevel) {
    start();
    auto market = sim->market();
    int day = 6;
    for (int type : {ORDER_TYPE_BUY, ORDER_TYPE_SELL}) {
        clock->set(mvx::test::utc(2026, 1, day, 10, 0));
        // The increment gives the buy 6 January and the sell 7 January. Ending at the roll keeps
        // swap out of the expected balance.
        const SystemTime roll = mvx::test::utc(2026, 1, day++, 22, 0);
        const double start_balance = balance();
        TradeRequest r = deal("GBPUSDm", type, 0.1);
        // The sign lets one formula serve both types: a sell's stop-loss lies above its opening
        // price and its take-profit below.
        const double direction = type == ORDER_TYPE_BUY ? 1.0 : -1.0;
        r.sl = std::round((r.price - direction * 0.0015) * 1e5) / 1e5;
        r.tp = std::round((r.price + direction * 0.0015) * 1e5) / 1e5;
        OrderSendResult opened = send_ok(r);
        const SystemTime opened_at = clock->now();

        // Which level the model's own ticks reach first.
        std::optional<double> first_level;
        // Walks the model's ticks independently of the terminal, using the side that closes the
        // position. Returning false ends the walk, so the first level reached is the one kept.
        market->ticks("GBPUSD", opened_at, roll, [&](const Quote& q) {
            double price = type == ORDER_TYPE_BUY ? q.bid : q.ask;
            if (direction * (price - r.sl) <= 0)
                first_level = r.sl;
            else if (direction * (price - r.tp) >= 0)
                first_level = r.tp;
            return !first_level;
        });
        ASSERT_TRUE(first_level) << "no level reached before the roll";

        // Each step skips many ticks, so the terminal has to find a level crossed between two
        // calls and not only look at the latest quote. Steps of 15 minutes from 10:00 land exactly
        // on the roll.
        while (!api().positions_get(opened.order)->empty() && clock->now() < roll)
            clock->advance(std::chrono::minutes(15));
        EXPECT_TRUE(api().positions_get(opened.order)->empty());
        // The profit is measured from the actual fill to the level itself, so a close at the
        // tick's price beyond the level would fail.
        EXPECT_NEAR(balance(), start_balance + direction * (*first_level - opened.price) * 100000 * 0.1,
                    1e-6);
    }
}

// A stop the first tick after the opening crosses fills at its level, on either side of 1970 (the
// tick the opening was filled on is found by flooring its time, also before the epoch).
TEST_F(SimTerminalTest, AStopCrossedOnTheFirstTickAfterTheOpeningFillsAtItsLevel) {
    start();
    for (int year : {2026, 1969}) {
        SCOPED_TRACE(year);
        // Tuesdays 10:00 UTC, the market open; each opening 3 s into a 5 s tick.
        const SystemTime day = year == 2026 ? tuesday() : mvx::test::utc(1969, 12, 30, 10, 0);
        int crossed = 0;
        for (int k = 0; k < 60; ++k) {
            // Openings are a minute apart. The offset of 3 s places each one inside a tick, so
            // finding that tick means rounding its time down; before 1970 plain truncation would
            // round up instead.
            clock->set(day + std::chrono::seconds(k * 60 + 3));
            TradeRequest r = deal("EURUSDm", ORDER_TYPE_BUY, 0.1);
            const double bid = api().symbol_info_tick("EURUSDm")->bid;
            // One point below the bid, as close as five decimals allow, so a small fall on the
            // next tick is enough to cross it.
            r.sl = std::round((bid - 0.00001) * 1e5) / 1e5;
            OrderSendResult opened = send_ok(r);
            clock->advance(std::chrono::seconds(2));  // up to the next tick only
            if (!api().positions_get(opened.order)->empty()) {
                // The next tick did not cross the stop. The position is closed and left uncounted,
                // so nothing stays open when the clock moves on or jumps back to 1969.
                close(opened.order);
                continue;
            }
            ++crossed;
            auto deals = api().history_deals_get(opened.order).value();
            // The history holds the opening deal and then the closing one, so the last entry shows
            // the reason and price of the exit.
            ASSERT_EQ(deals.size(), 2u);
            EXPECT_EQ(deals.back().reason, DEAL_REASON_SL);
            // The clock has moved 2 s since the opening, which the message subtracts again to
            // report the opening time.
            EXPECT_DOUBLE_EQ(deals.back().price, r.sl) << "opened at " << to_epoch_seconds(clock->now()) - 2;
        }
        // Whether a tick falls depends on the price model, hence the 60 tries; without this check
        // a run in which no stop was crossed would pass without testing anything.
        EXPECT_GT(crossed, 0);
    }
}

// ---- a hedging account ----

TEST_F(SimTerminalTest, HedgingKeepsSeveralPositionsPerSymbolAndClosesTheOneNamed) {
    start();
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    OrderSendResult a = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    OrderSendResult b = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.3));
    OrderSendResult c = send_ok(deal("EURUSDm", ORDER_TYPE_SELL, 0.2));
    // A buy and a sell of the same symbol stay side by side instead of being netted against each
    // other.
    EXPECT_EQ(api().positions_get(std::string("EURUSDm"))->size(), 3u);
    EXPECT_NE(a.order, b.order);

    // A sell naming b closes part of b and nothing else; without a name it would open a fourth.
    TradeRequest partial = deal("EURUSDm", ORDER_TYPE_SELL, 0.1);
    partial.position = b.order;
    send_ok(partial);
    auto positions = api().positions_get().value();
    ASSERT_EQ(positions.size(), 3u);
    // 0.3 - 0.1 leaves 0.2 under the same ticket, while the other buy keeps its full volume.
    EXPECT_NEAR(api().positions_get(b.order)->front().volume, 0.2, 1e-9);
    EXPECT_NEAR(api().positions_get(a.order)->front().volume, 0.1, 1e-9);

    close(c.order);
    EXPECT_TRUE(api().positions_get(c.order)->empty());
    EXPECT_EQ(api().positions_get().value().size(), 2u);
    // The same kind of sell without a ticket opens a new position, which brings the count from two
    // back to three.
    send_ok(deal("EURUSDm", ORDER_TYPE_SELL, 0.1));
    EXPECT_EQ(api().positions_get().value().size(), 3u);
}

TEST_F(SimTerminalTest, StopChangesApplyToThePositionNamed) {
    start();
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    OrderSendResult a = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    OrderSendResult b = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    TradeRequest r;
    r.action = TRADE_ACTION_SLTP;
    r.symbol = "EURUSDm";
    r.position = b.order;
    r.sl = 1.09800;
    r.tp = 1.10500;
    auto res = api().order_send(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->retcode, TRADE_RETCODE_DONE);
    EXPECT_EQ(res->comment, "Request executed");
    EXPECT_EQ(api().positions_get(b.order)->front().sl, 1.09800);
    EXPECT_EQ(api().positions_get(b.order)->front().tp, 1.10500);
    // The other buy of the same symbol keeps 0.0, meaning no stop-loss, so the change went by
    // ticket and not by symbol.
    EXPECT_EQ(api().positions_get(a.order)->front().sl, 0.0);
}

// ---- a lost answer ----

TEST_F(SimTerminalTest, LostAnswerAfterExecutionLeavesThePositionOpen) {
    start();
    // True loses the answer after the order has been executed, so the caller gets nothing back
    // although the position exists.
    sim->script_lost_answer(true);
    auto res = api().order_send(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    EXPECT_FALSE(res);
    // The failure to receive, as opposed to a failure to send, is the caller's hint that the order
    // may have gone through; resending blindly could open a second position.
    EXPECT_EQ(api().last_error().first, RES_E_INTERNAL_FAIL_RECEIVE);
    EXPECT_EQ(open_positions(), 1u);
}

TEST_F(SimTerminalTest, LostRequestDoesNotExecute) {
    start();
    // False loses the request on its way out, so nothing is executed and trying again cannot
    // double the order.
    sim->script_lost_answer(false);
    auto res = api().order_send(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    EXPECT_FALSE(res);
    EXPECT_EQ(api().last_error().first, RES_E_INTERNAL_FAIL_SEND);
    EXPECT_EQ(open_positions(), 0u);
    // The script is used up: the next send goes through.
    send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    // A successful call also resets the last error, so the earlier failure does not linger.
    EXPECT_EQ(api().last_error(), (std::pair<int, std::string>{RES_S_OK, "Success"}));
}

TEST_F(SimTerminalTest, ScriptedAnswersAreUsedInOrder) {
    start();
    for (int i = 0; i < 5; ++i) sim->script_retcode(TRADE_RETCODE_REQUOTE);
    // A scripted success still executes the order, as the single open position below confirms.
    sim->script_retcode(TRADE_RETCODE_DONE);
    int attempt = 0;
    std::optional<OrderSendResult> res;
    do {
        ++attempt;
        res = api().order_send(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    } while (res && res->retcode == TRADE_RETCODE_REQUOTE && attempt < 10);
    EXPECT_EQ(attempt, 6);
    EXPECT_EQ(res->retcode, TRADE_RETCODE_DONE);
    EXPECT_EQ(open_positions(), 1u);
    // Refused sends count too, so the counter matches the attempts and not the positions.
    EXPECT_EQ(sim->order_send_count(), 6u);
}

}  // namespace
}  // namespace mvx::sim
