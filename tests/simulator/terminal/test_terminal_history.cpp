/*
 * Checks the deal and order history of the simulated terminal, both as queries return it and as it
 * survives a restart. The first tests trade in memory and compare the history with the answers to
 * the orders and with the balance. The later ones start the terminal on a state file in a
 * temporary directory, where the history lives in a journal beside that file. They drop the
 * terminal, alter or delete one of the two files, and start again to see which entries are kept,
 * dropped or set aside. The terminal has to be released before its files are touched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/files.h"
#include "sim_terminal_fixture.h"

namespace mvx::sim {
namespace {

using namespace test_support;

class SimTerminalHistory : public SimTerminalTest {
protected:
    // Declared before the two paths because members are initialised in declaration order and both
    // initialisers use it.
    mvx::test::TempDir dir;
    std::filesystem::path file = dir / "sim_state.json";
    std::filesystem::path history = dir / "sim_state.json.history";

    void restart() {
        // Releases the old terminal first; start() alone would construct the new one on the same
        // files while the old one still existed. The clock is kept, so simulated time does not
        // jump back.
        sim.reset();
        start("kestrel", file);
    }

    std::vector<TradeDeal> deals_of(unsigned long long position) {
        auto deals = api().history_deals_get(position);
        EXPECT_TRUE(deals);
        return deals.value_or(std::vector<TradeDeal>{});
    }

    // Matches by prefix because the names of files set aside go on after it with a part the tests
    // do not predict.
    std::size_t aside_count(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
        return n;
    }

    // Adds no newline of its own, so a caller can leave a torn last line. The stream closes on
    // return, which puts the text in the file before the next start reads it.
    void append_line(const std::string& line) {
        std::ofstream out(history, std::ios::app);
        out << line;
    }
};

TEST_F(SimTerminalHistory, APositionsDealsShowItsOpeningItsPartialCloseAndItsClose) {
    start();
    const double start_balance = balance();
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    TradeRequest r = deal("EURUSDm", ORDER_TYPE_BUY, 0.3);
    r.comment = "Marovintex";
    OrderSendResult opened = send_ok(r);
    clock->advance(std::chrono::minutes(5));
    sim->pin_price("EURUSD", 1.10100, 1.10110);
    TradeRequest part = deal("EURUSDm", ORDER_TYPE_SELL, 0.1);
    part.position = opened.order;
    part.comment = "Marovintex Close";
    OrderSendResult first_out = send_ok(part);
    clock->advance(std::chrono::minutes(5));
    sim->pin_price("EURUSD", 1.09900, 1.09910);
    OrderSendResult last_out = close(opened.order);

    auto deals = deals_of(opened.order);
    ASSERT_EQ(deals.size(), 3u);
    const TradeDeal& in = deals[0];
    EXPECT_EQ(in.entry, DEAL_ENTRY_IN);
    EXPECT_EQ(in.type, DEAL_TYPE_BUY);
    EXPECT_EQ(in.ticket, opened.deal);
    EXPECT_EQ(in.order, opened.order);
    // The position takes its id from the opening order. Later closes have order tickets of their
    // own but keep this id, which is how one query finds all three deals.
    EXPECT_EQ(in.position_id, opened.order);
    EXPECT_DOUBLE_EQ(in.volume, 0.3);
    EXPECT_DOUBLE_EQ(in.price, 1.10010);
    EXPECT_EQ(in.profit, 0.0);
    EXPECT_EQ(in.magic, 123456);
    EXPECT_EQ(in.comment, "Marovintex");
    EXPECT_EQ(in.reason, DEAL_REASON_EXPERT);
    EXPECT_EQ(in.symbol, "EURUSDm");

    EXPECT_EQ(deals[1].entry, DEAL_ENTRY_OUT);
    EXPECT_EQ(deals[1].type, DEAL_TYPE_SELL);
    EXPECT_EQ(deals[1].ticket, first_out.deal);
    EXPECT_EQ(deals[1].order, first_out.order);
    EXPECT_DOUBLE_EQ(deals[1].volume, 0.1);
    EXPECT_DOUBLE_EQ(deals[1].price, 1.10100);
    EXPECT_NEAR(deals[1].profit, (1.10100 - 1.10010) * 100000 * 0.1, 1e-9);
    EXPECT_EQ(deals[1].comment, "Marovintex Close");
    EXPECT_EQ(deals[1].time, in.time + 300);

    EXPECT_EQ(deals[2].ticket, last_out.deal);
    EXPECT_DOUBLE_EQ(deals[2].volume, 0.2);
    EXPECT_NEAR(deals[2].profit, (1.09900 - 1.10010) * 100000 * 0.2, 1e-9);

    // The balance moved by exactly what the deals booked.
    double booked = 0.0;
    // The price gains are 9.00 on the 0.1 lot and -22.00 on the remaining 0.2, so profit alone
    // moves the balance by -13.00.
    for (const auto& d : deals) booked += d.profit + d.swap + d.commission;
    EXPECT_NEAR(balance(), start_balance + booked, 1e-9);

    // Orders: one per deal, filled.
    auto orders = api().history_orders_get(opened.order);
    ASSERT_TRUE(orders);
    ASSERT_EQ(orders->size(), 3u);
    EXPECT_EQ((*orders)[0].ticket, opened.order);
    EXPECT_EQ((*orders)[0].state, ORDER_STATE_FILLED);
    EXPECT_EQ((*orders)[2].ticket, last_out.order);
    EXPECT_DOUBLE_EQ((*orders)[2].price_current, 1.09900);
}

TEST_F(SimTerminalHistory, ATimeRangeHoldsTheDepositAndTheDealsWithinItsBounds) {
    start();
    const long long t0 = to_epoch_seconds(clock->now());
    OrderSendResult a = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    clock->advance(std::chrono::minutes(10));
    const long long t1 = to_epoch_seconds(clock->now());
    OrderSendResult b = send_ok(deal("GBPUSDm", ORDER_TYPE_SELL, 0.1));
    clock->advance(std::chrono::minutes(10));
    close(a.order);

    // Two signed arguments select the time range, a single unsigned one the position. The upper
    // bound takes in the close at t1 + 600, giving the deposit, two openings and one close.
    auto all = api().history_deals_get(0LL, t1 + 3600);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 4u);
    EXPECT_EQ(all->front().type, DEAL_TYPE_BALANCE);
    EXPECT_EQ(all->front().profit, 10000.0);
    EXPECT_EQ(all->front().position_id, 0u);

    // Starting at t0 + 1 leaves out the first deal, booked at t0, while the second one lies
    // exactly on the upper bound and must be included.
    auto middle = api().history_deals_get(t0 + 1, t1);  // bounds are inclusive
    ASSERT_TRUE(middle);
    ASSERT_EQ(middle->size(), 1u);
    EXPECT_EQ(middle->front().ticket, b.deal);

    auto orders = api().history_orders_get(t1, t1);
    ASSERT_TRUE(orders);
    ASSERT_EQ(orders->size(), 1u);
    EXPECT_EQ(orders->front().ticket, b.order);

    // A reversed range and an unknown position are not errors: both answer with an empty list.
    EXPECT_TRUE(api().history_deals_get(t1 + 1, t1 - 1)->empty());
    EXPECT_TRUE(api().history_deals_get(987654321ULL)->empty());
}

TEST_F(SimTerminalHistory, ACloseByTheBrokerBooksItsReasonAndLevel) {
    start();
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    TradeRequest r = deal("EURUSDm", ORDER_TYPE_BUY, 0.1);
    r.sl = 1.09500;
    r.tp = 1.11000;
    OrderSendResult opened = send_ok(r);
    // The long closes at the bid of 1.09400, not at its stop of 1.09500. The deal's price shows
    // the real fill, while its comment keeps the level that triggered it.
    sim->pin_price("EURUSD", 1.09400, 1.09410);  // a jump through the stop: filled beyond it
    auto deals = deals_of(opened.order);
    ASSERT_EQ(deals.size(), 2u);
    EXPECT_EQ(deals[1].reason, DEAL_REASON_SL);
    EXPECT_EQ(deals[1].entry, DEAL_ENTRY_OUT);
    EXPECT_DOUBLE_EQ(deals[1].price, 1.09400);
    EXPECT_EQ(deals[1].comment, "[sl 1.09500]");
    EXPECT_EQ(deals[1].magic, 123456);
    auto orders = api().history_orders_get(opened.order);
    ASSERT_EQ(orders->size(), 2u);
    EXPECT_EQ(orders->back().reason, ORDER_REASON_SL);
}

TEST_F(SimTerminalHistory, IsRefusedWithoutATerminalOrAnAccount) {
    start();
    sim->set_account_lost(true);
    // A refusal has no value at all, unlike an empty list. The bound 1LL << 40 is in seconds and
    // lies far beyond the simulated date.
    EXPECT_FALSE(api().history_deals_get(0LL, 1LL << 40));
    EXPECT_FALSE(api().history_orders_get(1ULL));
    EXPECT_EQ(api().last_error().first, RES_E_FAIL);
    sim->set_account_lost(false);
    sim->set_terminal_running(false);
    EXPECT_FALSE(api().history_deals_get(1ULL));
    EXPECT_EQ(api().last_error().first, RES_E_INTERNAL_FAIL_CONNECT);
}

TEST_F(SimTerminalHistory, ARestartFindsTheHistoryAndTicketsGoOnAfterIt) {
    start("kestrel", file);
    OrderSendResult opened = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.2));
    clock->advance(std::chrono::minutes(2));
    close(opened.order);
    const auto before = deals_of(opened.order);
    const auto all_before = api().history_deals_get(0LL, 1LL << 40).value();

    restart();
    const auto after = deals_of(opened.order);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].ticket, before[i].ticket);
        // Compared exactly: prices and profits must come back from the file as the same doubles.
        EXPECT_EQ(after[i].price, before[i].price);
        EXPECT_EQ(after[i].profit, before[i].profit);
        EXPECT_EQ(after[i].comment, before[i].comment);
    }
    EXPECT_EQ(api().history_deals_get(0LL, 1LL << 40)->size(), all_before.size());  // one deposit only
    EXPECT_EQ(api().history_orders_get(opened.order)->size(), 2u);
    OrderSendResult next = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    // The ticket counter must resume past the last stored deal, or new tickets could repeat old
    // ones.
    EXPECT_GT(next.order, before.back().ticket);
    // The state file itself does not carry the history.
    EXPECT_EQ(read_file(file)->find("\"deals\""), std::string::npos);
}

TEST_F(SimTerminalHistory, ACommentCutInTheMiddleOfACharacterIsKeptReadable) {
    start("kestrel", file);
    TradeRequest r = deal("EURUSDm", ORDER_TYPE_BUY, 0.1);
    // The text is 18 ASCII bytes plus seven characters of two bytes, 32 in all, so a cut at 31
    // splits the last character. The half left over must not make the journal unreadable at the
    // next start.
    r.comment =
        "Marovintex signal \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 31 bytes cut an é
    OrderSendResult opened = send_ok(r);
    restart();
    auto deals = deals_of(opened.order);
    ASSERT_EQ(deals.size(), 1u);
    EXPECT_EQ(deals.front().comment.rfind("Marovintex signal ", 0), 0u);
    EXPECT_EQ(aside_count("sim_state.json.history.corrupt-"), 0u);
}

TEST_F(SimTerminalHistory, LinesTheStateNeverCommittedAreDroppedOnRestart) {
    start("kestrel", file);
    OrderSendResult opened = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.2));
    sim.reset();
    // A deal appended by a terminal that stopped before saving its state, and a torn line after it.
    append_line(
        "{\"login\":51000101,\"deal\":{\"ticket\":99999999,\"order\":1,\"time\":1,\"time_msc\":1000,"
        "\"type\":1,\"entry\":1,\"magic\":0,\"position_id\":" +
        std::to_string(opened.order) +
        ",\"reason\":3,\"volume\":0.2,\"price\":1.1,\"commission\":0,\"swap\":0,\"profit\":5,"
        "\"fee\":0,\"symbol\":\"EURUSDm\",\"comment\":\"\",\"external_id\":\"\"}}\n");
    // The line before is well-formed and names the open position, so accepting it would make
    // deals_of return two deals. This one breaks off without a newline, as an interrupted write
    // would.
    append_line("{\"login\":51000101,\"deal\":{\"tick");
    mvx::test::LogCapture logs;
    start("kestrel", file);
    EXPECT_EQ(deals_of(opened.order).size(), 1u);
    EXPECT_EQ(aside_count("sim_state.json.history.corrupt-"), 0u);
    EXPECT_FALSE(logs.contains("damaged"));
    // The journal was rewritten without them: the next start finds the same.
    restart();
    EXPECT_EQ(deals_of(opened.order).size(), 1u);
    // Looks for the ticket in the file itself, since the query above would also pass if the line
    // were merely skipped at each start.
    EXPECT_EQ(read_file(history)->find("99999999"), std::string::npos);
}

TEST_F(SimTerminalHistory, ADamagedJournalIsKeptAsideAndItsReadableEntriesKept) {
    start("kestrel", file);
    OrderSendResult a = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.2));
    OrderSendResult b = send_ok(deal("GBPUSDm", ORDER_TYPE_BUY, 0.2));
    sim.reset();
    const std::string text = read_file(history).value();
    const auto second_line = text.find('\n') + 1;
    ASSERT_TRUE(write_file_atomic(
        history, text.substr(0, second_line) + "not json at all\n" + text.substr(second_line)));
    mvx::test::LogCapture logs;
    start("kestrel", file);
    EXPECT_TRUE(logs.contains("Simulated terminal history " + history.string() + " is damaged (line 2"));
    EXPECT_EQ(aside_count("sim_state.json.history.corrupt-"), 1u);
    EXPECT_EQ(deals_of(a.order).size(), 1u);
    EXPECT_EQ(deals_of(b.order).size(), 1u);
    restart();
    EXPECT_EQ(aside_count("sim_state.json.history.corrupt-"), 1u);  // the rewritten journal reads clean
    EXPECT_EQ(deals_of(b.order).size(), 1u);
}

TEST_F(SimTerminalHistory, AJournalWithoutItsStateIsKeptAside) {
    start("kestrel", file);
    send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.2));
    sim.reset();
    // Without the state file the account starts afresh, so the old journal's deals no longer
    // belong to it; they are set aside rather than mixed with the new deposit.
    std::filesystem::remove(file);
    start("kestrel", file);
    EXPECT_EQ(aside_count("sim_state.json.history.corrupt-"), 1u);
    auto deals = api().history_deals_get(0LL, 1LL << 40);
    ASSERT_EQ(deals->size(), 1u);  // the fresh account's deposit
    EXPECT_EQ(deals->front().type, DEAL_TYPE_BALANCE);
}

}  // namespace
}  // namespace mvx::sim
