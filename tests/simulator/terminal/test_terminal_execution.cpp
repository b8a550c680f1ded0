/*
 * Checks how the simulated broker fills, refuses and liquidates orders: stop-outs, margin on
 * hedges, slippage and requotes, seeded randomness, partial fills and commission. The tests pin a
 * price, build a request with deal(), send it, and compare the answer with the open positions, the
 * account and the deal history. The price has to be pinned before deal() runs, because deal()
 * copies the current quote into the request. The randomness test instead builds its own terminals
 * on the shared clock and sets that clock back between runs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sim_terminal_fixture.h"

namespace mvx::sim {
namespace {

using namespace test_support;

class SimTerminalExecution : public SimTerminalTest {
protected:
    // Relies on the history listing deals oldest first. EXPECT is used because the ASSERT macros
    // need a function returning void; without any deals the caller gets a default one, so no empty
    // vector is read.
    TradeDeal last_deal_of(unsigned long long position) {
        auto deals = api().history_deals_get(position);
        EXPECT_TRUE(deals && !deals->empty());
        return deals && !deals->empty() ? deals->back() : TradeDeal{};
    }
};

TEST_F(SimTerminalExecution, StopOutClosesTheWorstPositionFirstUntilTheLevelRecovers) {
    start();
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    sim->pin_price("GBPUSD", 1.27000, 1.27010);
    sim->pin_price("USDJPY", 150.000, 150.010);
    OrderSendResult eur = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 10.0));  // margin 2200
    OrderSendResult gbp = send_ok(deal("GBPUSDm", ORDER_TYPE_BUY, 5.0));   // margin 1270
    OrderSendResult jpy = send_ok(deal("USDJPYm", ORDER_TYPE_BUY, 1.0));   // margin 200
    auto account = api().account_info().value();
    EXPECT_EQ(account.margin_so_mode, ACCOUNT_STOPOUT_MODE_PERCENT);
    EXPECT_EQ(account.margin_so_call, 100.0);
    EXPECT_EQ(account.margin_so_so, 50.0);

    // Down to a margin level of about 80 %: a margin call, nothing closed.
    mvx::test::LogCapture logs;
    // The EURUSD loss is (1.10010 - 1.09300) * 1000000 = 7100 and the other two positions lose
    // about 57 to their spreads. From 10000 that leaves equity near 2843 on a margin of 3670, a
    // level of about 77 %.
    sim->pin_price("EURUSD", 1.09300, 1.09310);
    account = api().account_info().value();
    EXPECT_LT(account.margin_level, 100.0);
    EXPECT_GT(account.margin_level, 50.0);
    EXPECT_TRUE(logs.contains("Margin call on account 51000101"));
    EXPECT_EQ(open_positions(), 3u);

    // Below 50 %: the EURUSD loss goes first, and that alone brings the level back.
    sim->pin_price("EURUSD", 1.09200, 1.09210);
    // The EURUSD drop alone leaves the level just above 50 %; this move adds 500 to the GBPUSD
    // loss and takes it to about 37 %. Closing EURUSD frees 2200 of margin while equity stays near
    // 1343, so the level returns to 1343 / 1470, about 91 %, and the other two positions survive.
    sim->pin_price("GBPUSD", 1.26900, 1.26910);
    account = api().account_info().value();
    EXPECT_GT(account.margin_level, 50.0);
    auto left = api().positions_get().value();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].ticket, gbp.order);
    EXPECT_EQ(left[1].ticket, jpy.order);
    TradeDeal out = last_deal_of(eur.order);
    EXPECT_EQ(out.entry, DEAL_ENTRY_OUT);
    EXPECT_EQ(out.reason, DEAL_REASON_SO);
    EXPECT_DOUBLE_EQ(out.price, 1.09200);
    EXPECT_NEAR(out.profit, (1.09200 - 1.10010) * 100000 * 10, 1e-6);
    EXPECT_EQ(out.comment.rfind("[so ", 0), 0u) << out.comment;
    EXPECT_TRUE(logs.contains("Stop out on account 51000101"));
}

TEST_F(SimTerminalExecution, StopOutLeavesAClosedMarketAlone) {
    start();
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    OrderSendResult eur = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 20.0));
    clock->set(mvx::test::utc(2026, 1, 10, 12, 0, 0));  // Saturday
    // 20 lots lose (1.10010 - 1.06000) * 2000000 = 80200, far more than the margin level can bear,
    // so only the closed market keeps the position open.
    sim->pin_price("EURUSD", 1.06000, 1.06010);
    EXPECT_LT(api().account_info()->margin_level, 50.0);
    EXPECT_EQ(open_positions(), 1u);
    // No price is pinned after the clock moves: the opening of the market alone must let the
    // overdue stop-out run by the next query.
    clock->set(mvx::test::utc(2026, 1, 11, 22, 5, 0));  // the market opens
    EXPECT_EQ(open_positions(), 0u);
    EXPECT_EQ(last_deal_of(eur.order).reason, DEAL_REASON_SO);
}

TEST_F(SimTerminalExecution, FreeMarginFollowsHowTheBrokerChargesHedgedPositions) {
    start();
    ASSERT_TRUE(api().login(51000103, "Kestrel#Small", "KestrelTrade-MT5Trial"));  // 100 USD, 1:100
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.09));  // margin 99 USD
    const double margin = api().account_info()->margin;
    EXPECT_NEAR(margin, 99.0, 0.01);
    // Free margin is now about 100 - 99.01 - 0.90 of spread loss, under 0.10 USD, while another
    // 0.01 lot needs about 11 USD.
    EXPECT_EQ(api().order_send(deal("EURUSDm", ORDER_TYPE_BUY, 0.01))->retcode, TRADE_RETCODE_NO_MONEY);
    // The opposite side costs nothing more: this broker charges the larger leg.
    send_ok(deal("EURUSDm", ORDER_TYPE_SELL, 0.09));
    EXPECT_EQ(api().account_info()->margin, margin);
}

TEST_F(SimTerminalExecution, ABrokerChargingBothSidesDoublesTheMarginOfAHedge) {
    start("aurelia");
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    send_ok(deal("EURUSD.a", ORDER_TYPE_BUY, 0.1));
    const double margin = api().account_info()->margin;
    send_ok(deal("EURUSD.a", ORDER_TYPE_SELL, 0.1));
    EXPECT_NEAR(api().account_info()->margin, 2 * margin, 0.011);
}

struct SlipCase {
    const char* name;
    const char* profile;  // aurelia executes instantly, kestrel at the market
    int type;
    // Signed: a positive slip raises a buy's fill and lowers a sell's, a negative one improves the
    // price.
    double slip;  // points against the trader
    int deviation;
    int retcode;
};

// Uses WithParamInterface rather than TestWithParam because the fixture already derives from
// ::testing::Test, and a second Test base would make the class ambiguous.
class ScriptedSlippage : public SimTerminalExecution, public ::testing::WithParamInterface<SlipCase> {};

TEST_P(ScriptedSlippage, FillsWithinTheDeviationAndRequotesBeyondIt) {
    const SlipCase& c = GetParam();
    start(c.profile);
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    TradeRequest r = deal(std::string(c.profile) == "aurelia" ? "EURUSD.a" : "EURUSDm", c.type, 0.1);
    r.deviation = c.deviation;
    sim->script_slippage(c.slip);
    auto res = api().order_send(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->retcode, c.retcode) << res->comment;
    const double direction = c.type == ORDER_TYPE_BUY ? 1.0 : -1.0;
    if (c.retcode == TRADE_RETCODE_DONE) {
        // A point is 0.00001 here: a sell at 1.10000 with 8 points of slip fills at 1.09992, and a
        // buy at 1.10010 with -6 fills at 1.10004.
        EXPECT_NEAR(res->price, r.price + direction * c.slip * 0.00001, 1e-9);
        EXPECT_NEAR(api().positions_get(res->order)->front().price_open, res->price, 1e-12);
        EXPECT_NEAR(last_deal_of(res->order).price, res->price, 1e-12);
    } else {
        EXPECT_EQ(open_positions(), 0u);
        EXPECT_EQ(res->bid, 1.10000);  // the new prices come with the requote
    }
}

// The edge rows fix the comparison: 20 points at a deviation of 20 still fill, 21 are requoted.
// The same 21 points fill on kestrel, where market execution does not hold the price to the
// deviation, even one of 0.
INSTANTIATE_TEST_SUITE_P(
    SimulatedTerminal, ScriptedSlippage,
    ::testing::Values(
        SlipCase{"BuyWithin", "aurelia", ORDER_TYPE_BUY, 15, 20, TRADE_RETCODE_DONE},
        SlipCase{"BuyAtTheEdge", "aurelia", ORDER_TYPE_BUY, 20, 20, TRADE_RETCODE_DONE},
        SlipCase{"BuyBeyond", "aurelia", ORDER_TYPE_BUY, 21, 20, TRADE_RETCODE_REQUOTE},
        SlipCase{"SellWithin", "aurelia", ORDER_TYPE_SELL, 8, 10, TRADE_RETCODE_DONE},
        SlipCase{"SellBeyond", "aurelia", ORDER_TYPE_SELL, 11, 10, TRADE_RETCODE_REQUOTE},
        SlipCase{"InTheTradersFavour", "aurelia", ORDER_TYPE_BUY, -6, 20, TRADE_RETCODE_DONE},
        SlipCase{"NoDeviationAllowed", "aurelia", ORDER_TYPE_SELL, 1, 0, TRADE_RETCODE_REQUOTE},
        SlipCase{"MarketExecutionBeyond", "kestrel", ORDER_TYPE_BUY, 21, 20, TRADE_RETCODE_DONE},
        SlipCase{"MarketExecutionWithoutDeviation", "kestrel", ORDER_TYPE_SELL, 5, 0, TRADE_RETCODE_DONE}),
    [](const auto& info) { return std::string(info.param.name); });

// The answers to a run of market orders on the seeded broker.
std::vector<std::pair<int, double>> run_orders(SimulatedTerminal& sim, ManualClock& clock, int n) {
    std::vector<std::pair<int, double>> out;
    for (int i = 0; i < n; ++i) {
        auto tick = sim.symbol_info_tick("EURUSDm").value();
        TradeRequest r;
        r.symbol = "EURUSDm";
        r.volume = 0.01;
        r.type = i % 2 ? ORDER_TYPE_SELL : ORDER_TYPE_BUY;
        r.price = r.type == ORDER_TYPE_BUY ? tick.ask : tick.bid;
        r.deviation = 20;
        auto res = sim.order_send(r).value();
        // The slip is the raw price difference, not turned to the trader's side. An unfilled order
        // records 0.0, so a zero means a fill at the quote only together with a DONE retcode.
        out.emplace_back(res.retcode, res.retcode == TRADE_RETCODE_DONE ? res.price - r.price : 0.0);
        // 300 orders take 35 simulated minutes, so a caller that compares runs has to set the
        // clock back first.
        clock.advance(std::chrono::seconds(7));
    }
    return out;
}

TEST_F(SimTerminalExecution, RandomExecutionRepeatsOnTheSameSeedAndStaysWithinTheDeviation) {
    auto make = [&](bool random) {
        auto o = options(clock);
        o.random_execution = random;
        return std::make_shared<SimulatedTerminal>(o);
    };
    auto first = make(true);
    ASSERT_TRUE(first->initialize());
    const SystemTime t0 = clock->now();
    auto a = run_orders(*first, *clock, 300);
    // Both terminals get the default seed and no state file; with the clock put back as well, they
    // start from identical conditions.
    clock->set(t0);
    auto second = make(true);
    ASSERT_TRUE(second->initialize());
    auto b = run_orders(*second, *clock, 300);
    EXPECT_EQ(a, b);

    int requotes = 0, slipped = 0;
    for (const auto& [retcode, slip] : a) {
        if (retcode == TRADE_RETCODE_REQUOTE || retcode == TRADE_RETCODE_PRICE_CHANGED) ++requotes;
        if (retcode == TRADE_RETCODE_DONE && std::fabs(slip) > 1e-9) ++slipped;
        EXPECT_LE(std::fabs(slip), 20 * 0.00001 + 1e-9);
        EXPECT_TRUE(retcode == TRADE_RETCODE_DONE || retcode == TRADE_RETCODE_REQUOTE ||
                    retcode == TRADE_RETCODE_PRICE_CHANGED)
            << retcode;
    }
    EXPECT_GT(requotes, 0);
    EXPECT_LT(requotes, 30);  // a low rate
    EXPECT_GT(slipped, 30);

    clock->set(t0);
    auto calm = make(false);
    ASSERT_TRUE(calm->initialize());
    for (const auto& [retcode, slip] : run_orders(*calm, *clock, 100)) {
        EXPECT_EQ(retcode, TRADE_RETCODE_DONE);
        EXPECT_EQ(slip, 0.0);
    }

    // A script takes the randomness out: after the scripted answer every order fills at the quote.
    clock->set(t0);
    auto scripted = make(true);
    ASSERT_TRUE(scripted->initialize());
    scripted->script_retcode(TRADE_RETCODE_REQUOTE);
    auto answers = run_orders(*scripted, *clock, 100);
    EXPECT_EQ(answers.front().first, TRADE_RETCODE_REQUOTE);
    for (std::size_t i = 1; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].first, TRADE_RETCODE_DONE) << i;
        EXPECT_EQ(answers[i].second, 0.0) << i;
    }
}

TEST_F(SimTerminalExecution, AnIocOrderBeyondTheBookIsFilledInPart) {
    start("harbor");
    sim->pin_price("EURUSD", 1.10000);  // the usual spread: the whole book of 5 lots
    TradeRequest r = deal("EURUSD", ORDER_TYPE_BUY, 8.0, ORDER_FILLING_IOC);
    auto res = api().order_send(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->retcode, TRADE_RETCODE_DONE_PARTIAL);
    // The book gives 5 of the 8 lots and IOC cancels the other 3, which is why the order ends as
    // canceled with 3 left although it opened a position.
    EXPECT_DOUBLE_EQ(res->volume, 5.0);
    auto p = api().positions_get(res->order).value();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_DOUBLE_EQ(p.front().volume, 5.0);
    auto orders = api().history_orders_get(res->order).value();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_DOUBLE_EQ(orders.front().volume_initial, 8.0);
    EXPECT_DOUBLE_EQ(orders.front().volume_current, 3.0);
    EXPECT_EQ(orders.front().state, ORDER_STATE_CANCELED);
    EXPECT_DOUBLE_EQ(last_deal_of(res->order).volume, 5.0);

    // A wide spread thins the book; what fits is filled whole.
    sim->pin_price("EURUSD", 1.10000, 1.10040);
    res = api().order_send(deal("EURUSD", ORDER_TYPE_SELL, 2.0, ORDER_FILLING_IOC));
    EXPECT_EQ(res->retcode, TRADE_RETCODE_DONE_PARTIAL);
    EXPECT_LT(res->volume, 2.0);
    EXPECT_EQ(api().order_send(deal("EURUSD", ORDER_TYPE_SELL, 0.5, ORDER_FILLING_IOC))->retcode,
              TRADE_RETCODE_DONE);
}

// A close that the book fills in part: its order says what was left unfilled, like an opening's,
// and the deals out add up to the deal in.
TEST_F(SimTerminalExecution, AnIocCloseBeyondTheBookIsFilledInPartAndItsOrderSaysSo) {
    start("harbor");
    sim->pin_price("EURUSD", 1.10000);
    // Exactly the 5 lots of the book, so the opening fills whole and passes the DONE check in
    // send_ok.
    OrderSendResult opened = send_ok(deal("EURUSD", ORDER_TYPE_BUY, 5.0, ORDER_FILLING_IOC));
    sim->pin_price("EURUSD", 1.10000, 1.10040);  // four times the spread: a quarter of the book
    TradeRequest r = deal("EURUSD", ORDER_TYPE_SELL, 5.0, ORDER_FILLING_IOC);
    r.position = opened.order;
    auto part = api().order_send(r);
    ASSERT_TRUE(part);
    ASSERT_EQ(part->retcode, TRADE_RETCODE_DONE_PARTIAL);
    ASSERT_LT(part->volume, 5.0);
    // A partial close shrinks the position under the same ticket, so the rest can be closed by
    // naming it again. A quarter of the 5-lot book means 1.25 closed and 3.75 left.
    EXPECT_NEAR(api().positions_get(opened.order)->front().volume, 5.0 - part->volume, 1e-9);
    sim->pin_price("EURUSD", 1.10000);
    close(opened.order, ORDER_FILLING_IOC);
    EXPECT_TRUE(api().positions_get(opened.order)->empty());

    auto deals = api().history_deals_get(opened.order).value();
    auto orders = api().history_orders_get(opened.order).value();
    ASSERT_EQ(deals.size(), 3u);
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_NEAR(deals[1].volume + deals[2].volume, deals[0].volume, 1e-9);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deals[i].order, orders[i].ticket);
        // Initial minus current volume is what an order really executed: 5 - 0, then 5 - 3.75,
        // then 3.75 - 0.
        EXPECT_NEAR(orders[i].volume_initial - orders[i].volume_current, deals[i].volume, 1e-9);
    }
    EXPECT_EQ(orders[1].state, ORDER_STATE_CANCELED);
    EXPECT_EQ(orders[2].state, ORDER_STATE_FILLED);
}

TEST_F(SimTerminalExecution, CommissionIsBookedOnEachDealAndMovesTheBalance) {
    start("harbor");
    const double start_balance = balance();
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    OrderSendResult opened = send_ok(deal("EURUSD", ORDER_TYPE_BUY, 2.0, ORDER_FILLING_IOC));
    // Commission is 3.50 a lot on each deal, so 2 lots cost 7 at the opening already, before any
    // close.
    EXPECT_DOUBLE_EQ(balance(), start_balance - 7.0);
    sim->pin_price("EURUSD", 1.10110, 1.10120);
    close(opened.order, ORDER_FILLING_IOC);
    auto deals = api().history_deals_get(opened.order).value();
    ASSERT_EQ(deals.size(), 2u);
    EXPECT_DOUBLE_EQ(deals[0].commission, -7.0);
    EXPECT_DOUBLE_EQ(deals[1].commission, -7.0);
    EXPECT_NEAR(deals[1].profit, 200.0, 1e-6);
    // The profit is (1.10110 - 1.10010) * 200000 = 200 and the two deals charge 7 each, so the
    // balance ends 186 higher.
    EXPECT_NEAR(balance(), start_balance + 200.0 - 14.0, 1e-6);
}

}  // namespace
}  // namespace mvx::sim
