// Listing, closing and modifying positions.

#include <limits>

#include "executor_fixture.h"

namespace mvx::test {
namespace {

using ::testing::_;

// Each test drives the executor against a scripted broker and checks both sides: what the executor
// returns, and which requests reached broker.sent.
class Positions : public ExecutorTest {
protected:
    // Bid comes first, then ask. The two differ for both symbols, so an expected price shows which
    // side of the quote was used.
    void SetUp() override {
        broker.add_symbol("EURUSD", 1.10000, 1.10020);
        broker.add_symbol("GBPUSD", 1.25000, 1.25030);
        attach();
    }
    // Reads the requests in the order they were sent, not the outcomes, so a close the terminal
    // refused is listed too. A deal whose position is zero names no position to close and is
    // skipped.
    std::vector<unsigned long long> closed_tickets() const {
        std::vector<unsigned long long> out;
        for (const auto& r : broker.sent)
            if (r.action == TRADE_ACTION_DEAL && r.position) out.push_back(r.position);
        return out;
    }
};

TEST_F(Positions, ListedInTerminalOrderWithCurrentPrices) {
    // The reference is used only until the next add_position, so nothing here depends on the
    // stored positions staying in place when another is added.
    auto& buy = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 5.0);
    buy.sl = 1.09;
    buy.swap = -0.3;
    buy.time = 1767607200;
    broker.add_position("GBPUSD", POSITION_TYPE_SELL, 0.2, -1.0, "");
    auto positions = executor->get_positions();
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[0].type, "BUY");
    EXPECT_DOUBLE_EQ(positions[0].current_price, 1.10020);  // ask for a buy
    EXPECT_DOUBLE_EQ(positions[0].sl, 1.09);
    EXPECT_DOUBLE_EQ(positions[0].swap, -0.3);
    EXPECT_EQ(positions[0].time, from_epoch_seconds(1767607200));
    EXPECT_EQ(positions[1].type, "SELL");
    EXPECT_DOUBLE_EQ(positions[1].current_price, 1.25000);  // bid for a sell
    // The sum is 5.0 - 1.0. The swap of -0.3 on the first position is not part of it, or the total
    // would be 3.7.
    EXPECT_DOUBLE_EQ(executor->get_total_profit(), 4.0);
}

TEST_F(Positions, FailedReadIsToldApartFromAnEmptyAccount) {
    // read_positions returns an optional: an engaged but empty list means the account holds
    // nothing, while nullopt means the question was not answered.
    auto empty = executor->read_positions();
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 5.0);
    // One position is open at this point, so an empty list from read_positions would be a false
    // statement. get_positions and close_all_positions have no way to signal the failure and give
    // an empty vector, so a caller that acts on "no positions" needs read_positions.
    broker.positions_readable = false;
    EXPECT_EQ(executor->read_positions(), std::nullopt);
    EXPECT_TRUE(executor->get_positions().empty());
    EXPECT_TRUE(executor->close_all_positions().empty());

    broker.positions_readable = true;
    // The broker's list is readable again, so the connection flag alone must produce the nullopt.
    executor->set_connected(false);
    EXPECT_EQ(executor->read_positions(), std::nullopt);
}

TEST_F(Positions, ExceptionWhileListingGivesNoList) {
    broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 5.0);
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which the mocked call cannot use.
    EXPECT_CALL(*api, positions_get()).WillOnce([]() -> std::optional<std::vector<PositionInfo>> {
        throw std::runtime_error("terminal busy");
    });
    EXPECT_EQ(executor->read_positions(), std::nullopt);
    EXPECT_TRUE(logs.contains("Error getting positions: terminal busy"));
}

TEST_F(Positions, OwnPositionsByComment) {
    broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 0, "Marovintex");
    broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 0, "");
    broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 0, "Marovintex_RoleBased");
    broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 0, "OtherBot v2");
    broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 0, "marovintex");  // the match is case-sensitive
    auto own = executor->get_marovintex_positions();
    // Three of five match: the plain name, the empty comment and the name with a suffix. A
    // position without a comment therefore counts as own, and matches keep the terminal's order.
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[1].comment, "");
    EXPECT_EQ(own[2].comment, "Marovintex_RoleBased");
}

TEST_F(Positions, SmartCloseOrderClosesTheLargestLossFirst) {
    // Only the ticket number is kept, because the closes further down remove the positions
    // themselves.
    auto a = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 5.0).ticket;
    auto b = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, -20.0).ticket;
    auto c = broker.add_position("GBPUSD", POSITION_TYPE_SELL, 0.1, -3.0).ticket;
    auto d = broker.add_position("GBPUSD", POSITION_TYPE_SELL, 0.1, -3.0).ticket;  // ties keep their order
    auto results = executor->close_all_positions(true);
    ASSERT_EQ(results.size(), 4u);
    // Profits of 5, -20, -3 and -3 rank as -20, -3, -3, 5. The equal pair stays c before d only if
    // the sort is stable.
    EXPECT_EQ(closed_tickets(), (std::vector<unsigned long long>{b, c, d, a}));
    EXPECT_EQ(results[0].ticket, b);
    EXPECT_TRUE(logs.contains("Smart close order: 4 positions (losers first)"));
    EXPECT_TRUE(broker.positions.empty());
}

// A profit the terminal gives as no number cannot be ranked: that position goes last, and the others
// keep losers first (a comparison with it would otherwise scramble their order).
TEST_F(Positions, SmartCloseOrderPutsAProfitThatIsNoNumberLast) {
    auto a = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 1.0).ticket;
    auto b = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 5.0).ticket;
    // The NaN sits between ordinary values on purpose. Every less-than with NaN is false, so it
    // would look equal to both neighbours although they differ from each other, which breaks the
    // ordering a sort relies on.
    auto c = broker.add_position("GBPUSD", POSITION_TYPE_SELL, 0.1, std::numeric_limits<double>::quiet_NaN())
                 .ticket;
    auto d = broker.add_position("GBPUSD", POSITION_TYPE_SELL, 0.1, -3.0).ticket;
    auto results = executor->close_all_positions(true);
    ASSERT_EQ(results.size(), 4u);
    // The numbers rank as -3, 1, 5, giving d, a, b. The unranked c follows and is still closed.
    EXPECT_EQ(closed_tickets(), (std::vector<unsigned long long>{d, a, b, c}));
    EXPECT_TRUE(broker.positions.empty());
}

// A list that names a ticket twice holds one position: it is listed once, as its first entry says,
// closed once, and no second close of it reads as a failure.
TEST_F(Positions, ATicketListedTwiceIsOnePosition) {
    auto a = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, -2.0).ticket;
    auto b = broker.add_position("GBPUSD", POSITION_TYPE_SELL, 0.1, 4.0).ticket;
    // The repeated entry gets a different profit, 99.0, so the check for -2.0 below proves that
    // the first entry was kept. WillOnce also fails the test if the list is read a second time.
    EXPECT_CALL(*api, positions_get()).WillOnce([&]() -> std::optional<std::vector<PositionInfo>> {
        auto listed = broker.positions_get();
        listed->push_back(listed->front());
        listed->back().profit = 99.0;
        return listed;
    });
    auto read = executor->read_positions();
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].ticket, a);
    EXPECT_DOUBLE_EQ((*read)[0].profit, -2.0);
    EXPECT_EQ((*read)[1].ticket, b);
    // The first pass uses the positions already open and closes them, so the second pass has to
    // open a new pair. The loss of -2.0 is also first in the terminal's order, so both modes
    // expect a before b.
    for (bool smart : {true, false}) {
        SCOPED_TRACE(smart ? "smart order" : "terminal's order");
        if (broker.positions.empty()) {
            a = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, -2.0).ticket;
            b = broker.add_position("GBPUSD", POSITION_TYPE_SELL, 0.1, 4.0).ticket;
        }
        // Without this, closed_tickets would still report the closes of the previous pass.
        broker.sent.clear();
        // Each pass needs its own expectation, as one WillOnce covers a single call.
        EXPECT_CALL(*api, positions_get()).WillOnce([&]() -> std::optional<std::vector<PositionInfo>> {
            auto listed = broker.positions_get();
            listed->push_back(listed->front());
            return listed;
        });
        auto results = executor->close_all_positions(smart);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[0].success && results[1].success) << results[1].error;
        EXPECT_EQ(closed_tickets(), (std::vector<unsigned long long>{a, b}));
        EXPECT_TRUE(broker.positions.empty());
    }
}

TEST_F(Positions, PlainCloseOrderKeepsTheTerminalsOrderAndGoesOnAfterFailures) {
    auto a = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 5.0).ticket;
    auto b = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, -20.0).ticket;
    auto c = broker.add_position("GBPUSD", POSITION_TYPE_SELL, 0.1, -3.0).ticket;
    // One scripted answer is used up by the first request. The closes of b and c find the script
    // empty and are filled normally.
    broker.script.push_back({SendScript::Answer, TRADE_RETCODE_MARKET_CLOSED, "Market closed"});
    auto results = executor->close_all_positions(false);
    // The refused ticket a appears here because the request was sent; its failure shows only in
    // results[0].
    EXPECT_EQ(closed_tickets(), (std::vector<unsigned long long>{a, b, c}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[0].success);
    EXPECT_TRUE(results[1].success);
    EXPECT_TRUE(results[2].success);
    EXPECT_FALSE(logs.contains("Smart close order"));
}

TEST_F(Positions, CloseSendsTheOppositeDealForTheFullVolume) {
    auto buy = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.37, 1.0).ticket;
    auto sell = broker.add_position("GBPUSD", POSITION_TYPE_SELL, 0.2, 1.0).ticket;
    auto r = executor->close_position(buy);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.ticket, buy);
    EXPECT_EQ(r.symbol, "EURUSD");
    EXPECT_DOUBLE_EQ(r.price, 1.10000);
    // This reference is last read before the next close, which appends another request to
    // broker.sent.
    const auto& req = broker.sent.back();
    EXPECT_EQ(req.type, ORDER_TYPE_SELL);
    EXPECT_DOUBLE_EQ(req.price, 1.10000);  // the bid
    EXPECT_DOUBLE_EQ(req.volume, 0.37);
    EXPECT_EQ(req.position, buy);
    EXPECT_EQ(req.deviation, 20);
    EXPECT_EQ(req.magic, 123456);
    EXPECT_EQ(req.comment, "Marovintex Close");
    // The price is logged without trailing zeros, so 1.10000 reads as 1.1.
    EXPECT_TRUE(logs.contains("Position " + std::to_string(buy) + " closed at 1.1"));

    ASSERT_TRUE(executor->close_position(sell).success);
    EXPECT_EQ(broker.sent.back().type, ORDER_TYPE_BUY);
    EXPECT_DOUBLE_EQ(broker.sent.back().price, 1.25030);  // the ask
}

TEST_F(Positions, CloseWhileTheMarketIsClosedPassesTheTerminalsComment) {
    auto t = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 1.0).ticket;
    broker.script.push_back({SendScript::Answer, TRADE_RETCODE_MARKET_CLOSED, "Market closed"});
    auto r = executor->close_position(t);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Close failed: Market closed");
    EXPECT_EQ(broker.positions.size(), 1u);
    EXPECT_EQ(broker.sent.size(), 1u);  // a single attempt
}

TEST_F(Positions, CloseWithoutAnswerReportsTheLibraryError) {
    auto t = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 1.0).ticket;
    // With no result there is no terminal comment to quote, so the error text is built from the
    // library's last error, its code and message.
    broker.script.push_back({SendScript::NoAnswer});
    EXPECT_EQ(executor->close_position(t).error, "Close failed: (-10002, 'IPC recv failed')");
}

TEST_F(Positions, UnreadableSymbolIsListedButCannotBeClosed) {
    // DELISTED was never added as a symbol, so it has no quote. Listing falls back to a price of
    // 0.0, while closing stops before any request is sent.
    auto t = broker.add_position("DELISTED", POSITION_TYPE_BUY, 0.1, -2.0).ticket;
    auto positions = executor->get_positions();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].current_price, 0.0);
    auto r = executor->close_position(t);
    EXPECT_EQ(r.error, "Symbol DELISTED not found");
    EXPECT_TRUE(broker.sent.empty());
}

TEST_F(Positions, CloseAndModifyRefuseUnknownTicketsAndDetachedTerminal) {
    EXPECT_EQ(executor->close_position(42).error, "Position 42 not found");
    EXPECT_EQ(executor->modify_position(42, 1.0, std::nullopt).error, "Position 42 not found");
    executor->set_connected(false);
    // The connection is checked before the ticket: 42 is still unknown, yet the error names the
    // connection.
    EXPECT_EQ(executor->close_position(42).error, "Not connected");
    EXPECT_EQ(executor->modify_position(42, 1.0, 2.0).error, "Not connected");
}

TEST_F(Positions, ModifyWithOnlyAStopLossKeepsTheTakeProfit) {
    auto& p = broker.add_position("EURUSD", POSITION_TYPE_BUY, 0.1, 1.0);
    p.sl = 1.09;
    p.tp = 1.12;
    // nullopt means "leave this level alone". The request carries both levels, so the missing one
    // is filled in from the position, here 1.12; sending zero would remove the take profit.
    auto r = executor->modify_position(p.ticket, 1.095, std::nullopt);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.ticket, broker.positions[0].ticket);
    const auto& req = broker.sent.back();
    EXPECT_EQ(req.action, TRADE_ACTION_SLTP);
    EXPECT_DOUBLE_EQ(req.sl, 1.095);
    EXPECT_DOUBLE_EQ(req.tp, 1.12);

    // A NO_CHANGES answer counts as a failure, so a caller that repeats the same levels must
    // expect an error.
    broker.script.push_back({SendScript::Answer, TRADE_RETCODE_NO_CHANGES, "No changes"});
    EXPECT_EQ(executor->modify_position(broker.positions[0].ticket, std::nullopt, 1.13).error,
              "Modify failed: No changes");
}

// Ticket, volume and times stay at their TradeDeal defaults. Deals built this way share one ticket
// and are still summed separately, so an unset ticket must not be taken for a duplicate.
TradeDeal deal(unsigned long long position, int entry, double price, double profit, double commission = 0,
               double swap = 0, int reason = DEAL_REASON_CLIENT) {
    TradeDeal d;
    d.position_id = position;
    d.entry = entry;
    d.price = price;
    d.profit = profit;
    d.commission = commission;
    d.swap = swap;
    d.reason = reason;
    return d;
}

TEST_F(Positions, ClosingDealSumsEveryDealOfThePositionAndTakesTheLastPrice) {
    // Position 8's deal sits among those of 7 to show that deals are matched by position. For 7
    // the profit is 25 + 40 = 65, the commission 3 x -0.35 = -1.05 and the swap -0.30, which nets
    // 63.65.
    broker.deals = {deal(7, DEAL_ENTRY_IN, 1.1000, 0.0, -0.35), deal(8, DEAL_ENTRY_IN, 1.2000, 0.0, -1.0),
                    deal(7, DEAL_ENTRY_OUT, 1.1050, 25.0, -0.35, -0.10, DEAL_REASON_CLIENT),
                    deal(7, DEAL_ENTRY_OUT, 1.1080, 40.0, -0.35, -0.20, DEAL_REASON_TP)};
    auto closed = executor->find_closing_deal(7);
    ASSERT_TRUE(closed.has_value());
    EXPECT_DOUBLE_EQ(closed->price, 1.1080);
    EXPECT_EQ(closed->reason, DEAL_REASON_TP);
    EXPECT_DOUBLE_EQ(closed->profit, 65.0);
    EXPECT_DOUBLE_EQ(closed->commission, -1.05) << "the opening deal's commission counts";
    EXPECT_DOUBLE_EQ(closed->net_profit(), 65.0 - 1.05 - 0.30);

    EXPECT_EQ(closed->time, std::nullopt) << "a deal without a time";

    // What the history answers, told apart from what it does not.
    EXPECT_EQ(executor->find_closing_deal(8), std::nullopt) << "still open: no closing deal";
    // read_closing_deal separates the two cases find_closing_deal folds into nullopt: answered
    // without a deal means the history was read and the position is still open.
    auto open = executor->read_closing_deal(8);
    EXPECT_TRUE(open.answered);
    EXPECT_FALSE(open.deal.has_value());
    // A NaN amount would turn the whole sum into NaN, so the history counts as not answered
    // instead of reporting a result.
    broker.deals.push_back(deal(9, DEAL_ENTRY_OUT, 1.1, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(executor->find_closing_deal(9), std::nullopt) << "an amount that is not a number";
    EXPECT_FALSE(executor->read_closing_deal(9).answered);

    // The close time, when it is one: a count of seconds past 2262 is none.
    broker.deals.push_back(deal(10, DEAL_ENTRY_OUT, 1.1, 5.0));
    broker.deals.back().time = 1767225600;  // 2026-01-01T00:00:00Z
    EXPECT_EQ(executor->find_closing_deal(10)->time, from_epoch_seconds(1767225600));
    // A signed 64-bit count of nanoseconds from 1970 ends in 2262, and this value would need 2e19
    // of them against a limit of about 9.2e18. Only the time is dropped; the deal and its amounts
    // stay usable.
    broker.deals.back().time = 20000000000;  // the year 2603
    auto far = executor->read_closing_deal(10);
    ASSERT_TRUE(far.deal.has_value());
    EXPECT_EQ(far.deal->time, std::nullopt);
    EXPECT_DOUBLE_EQ(far.deal->net_profit(), 5.0);

    // The deals of position 7 are still stored, so only the failed read can cause the missing
    // answer.
    broker.history_readable = false;
    EXPECT_EQ(executor->find_closing_deal(7), std::nullopt);
    EXPECT_FALSE(executor->read_closing_deal(7).answered);
}

// The terminal's history may come out of time order, or hold only part of a close made in parts
// (the last deal not synchronised yet): the close is the latest deal, and a close whose volume does
// not add up to what was opened is not taken for the whole one.
TEST_F(Positions, ClosingDealOfAnUnorderedOrIncompleteHistory) {
    auto timed = [](TradeDeal d, double volume, long long time) {
        d.volume = volume;
        d.time = time;
        d.time_msc = time * 1000;
        return d;
    };
    // The stop-loss deal is listed first but has the latest time, so its price and reason must
    // win. The volumes agree, 0.1 + 0.1 closed against 0.2 opened, and the net is 10 - 40 = -30.
    broker.deals = {timed(deal(11, DEAL_ENTRY_OUT, 1.1080, -40.0, 0, 0, DEAL_REASON_SL), 0.1, 1767225900),
                    timed(deal(11, DEAL_ENTRY_IN, 1.1000, 0.0), 0.2, 1767225600),
                    timed(deal(11, DEAL_ENTRY_OUT, 1.1050, 10.0), 0.1, 1767225700)};
    auto closed = executor->find_closing_deal(11);
    ASSERT_TRUE(closed.has_value());
    EXPECT_DOUBLE_EQ(closed->price, 1.1080);
    EXPECT_EQ(closed->reason, DEAL_REASON_SL);
    EXPECT_EQ(closed->time, from_epoch_seconds(1767225900));
    EXPECT_DOUBLE_EQ(closed->net_profit(), -30.0);

    // The first part of the close only: a profit of +10 where the position lost 30.
    broker.deals = {timed(deal(12, DEAL_ENTRY_IN, 1.1000, 0.0), 0.2, 1767225600),
                    timed(deal(12, DEAL_ENTRY_OUT, 1.1050, 10.0), 0.1, 1767225700)};
    // Only 0.1 of the 0.2 opened is closed so far, so the partial profit is withheld.
    EXPECT_EQ(executor->find_closing_deal(12), std::nullopt);
    EXPECT_FALSE(executor->read_closing_deal(12).answered) << "to be read again when the rest is there";
    // The missing 0.1 completes the volume, and the same query now answers with 10 - 40 = -30.
    broker.deals.push_back(timed(deal(12, DEAL_ENTRY_OUT, 1.0980, -40.0), 0.1, 1767225900));
    ASSERT_TRUE(executor->find_closing_deal(12).has_value());
    EXPECT_DOUBLE_EQ(executor->find_closing_deal(12)->net_profit(), -30.0);

    // A deal the history lists twice (the same deal ticket) is one deal: its profit, commission and
    // volume count once.
    auto numbered = [](TradeDeal d, unsigned long long ticket) {
        d.ticket = ticket;
        return d;
    };
    const TradeDeal out =
        numbered(timed(deal(13, DEAL_ENTRY_OUT, 1.0960, -40.0, -0.5), 0.1, 1767225900), 502);
    // Counted twice, the closing deal would give a profit of -80 and a closed volume of 0.2
    // against 0.1 opened.
    broker.deals = {numbered(timed(deal(13, DEAL_ENTRY_IN, 1.1000, 0.0, -0.5), 0.1, 1767225600), 501), out,
                    out};
    ASSERT_TRUE(executor->find_closing_deal(13).has_value());
    EXPECT_DOUBLE_EQ(executor->find_closing_deal(13)->profit, -40.0);
    // The profit of -40 plus a commission of -0.5 on each of the two distinct deals.
    EXPECT_DOUBLE_EQ(executor->find_closing_deal(13)->net_profit(), -41.0);
}

}  // namespace
}  // namespace mvx::test
