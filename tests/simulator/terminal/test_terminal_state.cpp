/*
 * Checks that the simulated terminal's accounts survive in a JSON state file, and that trouble
 * with that file does not stop trading. The usual path is to trade, destroy the terminal, start a
 * new one on the same file and compare what it reports with what was there before. The order
 * matters: a terminal holds its file while it lives, and a second one opened meanwhile keeps its
 * accounts in memory. The remaining tests cover damaged, unwritable and unreachable files, where
 * the error has to show in the log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "common/files.h"
#include "sim_terminal_fixture.h"

namespace mvx::sim {
namespace {

using namespace test_support;

class SimTerminalState : public SimTerminalTest {
protected:
    // Declared before the path built from it, since members are initialised in order.
    mvx::test::TempDir dir;
    // The "accounts" folder is not created here, so tests that start straight away also show that
    // saving creates it.
    std::filesystem::path file = dir / "accounts" / "sim_state.json";

    // The old terminal is destroyed before the new one opens the file; otherwise the new one would
    // find it in use and stop saving. This relies on sim being the last owner of the terminal.
    void restart() {
        sim.reset();
        start("kestrel", file);
    }

    // Lists the damaged files that were set aside next to the state file. The folder has to exist
    // already, because directory_iterator throws if it does not. rfind with position 0 is a
    // starts-with test, so the state file itself is not counted.
    std::vector<std::filesystem::path> kept_aside() {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
            if (e.path().filename().string().rfind("sim_state.json.corrupt-", 0) == 0)
                out.push_back(e.path());
        return out;
    }
};

TEST_F(SimTerminalState, ARestartFindsTheAccountAndItsPositions) {
    start("kestrel", file);
    // The second account is chosen because start() logs in 51000101. A restart that ignored the
    // saved session would come up on that one and be caught.
    ASSERT_TRUE(api().login(51000102, "Kestrel#Demo2", "KestrelTrade-MT5Trial"));
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    TradeRequest r = deal("EURUSDm", ORDER_TYPE_BUY, 0.3);
    r.sl = 1.09000;
    r.tp = 1.12000;
    r.comment = "Marovintex";
    OrderSendResult kept = send_ok(r);
    // This trade is closed before the restart, so the balance has moved and a closed position
    // exists that must not come back.
    OrderSendResult closed = send_ok(deal("XAUUSDm", ORDER_TYPE_SELL, 0.05));
    clock->advance(std::chrono::minutes(3));
    close(closed.order);
    const auto before = api().positions_get().value();
    const double balance_before = balance();
    ASSERT_EQ(before.size(), 1u);

    restart();
    // Pinned again before the positions are read, so the position is judged at 1.10000, between
    // its stop at 1.09000 and its target at 1.12000.
    sim->pin_price("EURUSD", 1.10000, 1.10010);
    auto account = api().account_info();
    EXPECT_EQ(account->login, 51000102);
    EXPECT_EQ(account->balance, balance_before);
    auto after = api().positions_get().value();
    ASSERT_EQ(after.size(), 1u);
    const PositionInfo& p = after.front();
    EXPECT_EQ(p.ticket, kept.order);
    EXPECT_EQ(p.symbol, "EURUSDm");
    EXPECT_EQ(p.type, POSITION_TYPE_BUY);
    EXPECT_EQ(p.volume, 0.3);
    EXPECT_EQ(p.price_open, before.front().price_open);
    EXPECT_EQ(p.sl, 1.09000);
    EXPECT_EQ(p.tp, 1.12000);
    EXPECT_EQ(p.time, before.front().time);
    EXPECT_EQ(p.magic, 123456);
    EXPECT_EQ(p.comment, "Marovintex");
    // Tickets go on from where they were.
    OrderSendResult next = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    // Orders and deals draw on one series of numbers. Starting it over after a restart would hand
    // out tickets that the saved history already uses.
    EXPECT_GT(next.order, closed.deal);
    EXPECT_TRUE(kept_aside().empty());
}

TEST_F(SimTerminalState, StopsReachedWhileTheProgramWasAwayAreSettledOnRestart) {
    start("kestrel", file);
    const double start_balance = balance();
    TradeRequest r = deal("EURUSDm", ORDER_TYPE_BUY, 0.1);
    // The target is 80 points above the ask and the stop 1000 points below, so the near target is
    // the one expected to be hit. Rounding brings both to the symbol's five digits.
    r.tp = std::round((r.price + 0.0008) * 1e5) / 1e5;
    r.sl = std::round((r.price - 0.0100) * 1e5) / 1e5;
    OrderSendResult opened = send_ok(r);
    // Destroyed before the clock moves, so no terminal watches the 72 hours. The new one has to
    // work through the missed prices by itself.
    sim.reset();
    clock->advance(std::chrono::hours(72));
    start("kestrel", file);
    EXPECT_TRUE(api().positions_get(opened.order)->empty());
    // The position has to close at the target price, not at the price of the restart: about 0.0008
    // * 100000 * 0.1 = 8 USD when opened at the requested price.
    const double gain = (r.tp - opened.price) * 100000 * 0.1;
    // Held at most three nights, one of them a Wednesday (0.70 USD a night).
    EXPECT_GE(balance(), start_balance + gain - 0.70 * 5 - 1e-6);
    EXPECT_LE(balance(), start_balance + gain + 1e-6);
}

// A clock at either end of its range (a year past 2262 reads as its last second) writes times its
// own next start reads back.
TEST_F(SimTerminalState, StateSavedAtTheEdgesOfTheClockIsReadBack) {
    for (SystemTime edge : {SystemTime::max(), SystemTime::min()}) {
        SCOPED_TRACE(to_epoch_seconds(edge));
        // Each round starts from a new account. The clock goes back to an ordinary day first, so
        // the position opens at a normal time and only what follows happens at the edge.
        std::filesystem::remove_all(file.parent_path());
        clock->set(tuesday());
        start("kestrel", file);
        OrderSendResult opened = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
        clock->set(edge);
        // A second account opened now, and the first one's session, saved at the edge.
        ASSERT_TRUE(api().login(51000102, "Kestrel#Demo2", "KestrelTrade-MT5Trial"));
        ASSERT_TRUE(api().login(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial"));
        // Capturing starts after the logins, so the check covers what the restart logs while
        // reading the file back.
        mvx::test::LogCapture logs;
        restart();
        EXPECT_FALSE(logs.contains("damaged"));
        EXPECT_TRUE(kept_aside().empty());
        // The jump in time may or may not end the position, and both are accepted: one deal if it
        // is still open, two if it was closed. Other counts would mean that history was lost or
        // repeated.
        EXPECT_EQ(api().history_deals_get(opened.order)->size(),
                  api().positions_get(opened.order)->empty() ? 2u : 1u);
    }
}

// Reads the file while the terminal is still running, so the trade has to be saved by the time the
// order returns and not at shutdown.
TEST_F(SimTerminalState, TheFileIsPlainJsonOfTheAccounts) {
    start("kestrel", file);
    OrderSendResult opened = send_ok(deal("GBPUSDm", ORDER_TYPE_SELL, 0.2));
    auto text = read_file(file);
    ASSERT_TRUE(text);
    auto j = nlohmann::json::parse(*text);
    EXPECT_EQ(j["format"], 1);
    EXPECT_EQ(j["session"]["login"], 51000101);
    ASSERT_EQ(j["accounts"].size(), 1u);
    EXPECT_EQ(j["accounts"][0]["positions"][0]["ticket"], opened.order);
    EXPECT_EQ(j["accounts"][0]["positions"][0]["symbol"], "GBPUSDm");
    EXPECT_EQ(text->find("Kestrel#Demo1"), std::string::npos);  // no password in the file
}

// A second terminal on the same state file (the program started twice) keeps its accounts in
// memory: neither terminal's saves overwrite the other's positions, nor reuse its tickets.
TEST_F(SimTerminalState, ASecondTerminalOnTheSameFileNeverWritesOverTheFirst) {
    start("kestrel", file);
    OrderSendResult kept = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    mvx::test::LogCapture logs;
    // Opened while the first terminal is alive, so it cannot have the file. It still initialises
    // and trades, and the log is what warns that its accounts will be lost.
    auto second = std::make_shared<SimulatedTerminal>(options(clock, "kestrel", file));
    ASSERT_TRUE(second->initialize());
    EXPECT_TRUE(logs.contains("Simulated terminal state file " + file.string() +
                              " is in use by another terminal; accounts will not be saved"));
    // The first terminal trades again after the second has appeared, which shows that its own
    // saving is not disturbed.
    OrderSendResult more = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.3));
    TradeRequest r = deal("GBPUSDm", ORDER_TYPE_SELL, 0.2);
    auto other = second->order_send(r);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->retcode, TRADE_RETCODE_DONE);
    // The second terminal goes first, so a save on its way out would overwrite the file and show
    // up after the restart.
    second.reset();

    restart();
    auto positions = api().positions_get().value();
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[0].ticket, kept.order);
    EXPECT_EQ(positions[1].ticket, more.order);
    EXPECT_EQ(positions[1].symbol, "EURUSDm");
    EXPECT_EQ(positions[1].volume, 0.3);
    std::set<unsigned long long> tickets;
    // The range runs from the epoch to 2^40 seconds, far beyond the test's dates, so it takes in
    // the whole saved history.
    const auto deals = api().history_deals_get(0LL, 1LL << 40).value();
    // insert() reports false for a ticket already in the set, so one pass finds duplicates.
    for (const auto& d : deals)
        EXPECT_TRUE(tickets.insert(d.ticket).second) << "deal " << d.ticket << " twice";
    // Once the first terminal is gone, the file is the next one's.
    sim.reset();
    second = std::make_shared<SimulatedTerminal>(options(clock, "kestrel", file));
    ASSERT_TRUE(second->initialize());
    EXPECT_EQ(second->positions_get().value().size(), 2u);
}

// One unusable file; the content is written to disk exactly as given and later compared with the
// copy set aside.
struct DamagedCase {
    const char* name;
    const char* content;
};

class DamagedStateFile : public SimTerminalState, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedStateFile, IsKeptAsideWithAClearErrorAndTradingGoesOn) {
    // The inner scope closes the stream, so the text is on disk before the terminal opens the
    // file.
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file);
        out << GetParam().content;
    }
    mvx::test::LogCapture logs;
    start("kestrel", file);
    EXPECT_TRUE(logs.contains("Simulated terminal state file " + file.string() + " is damaged"));
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    // The damaged file is moved aside unchanged, so its contents can still be recovered by hand.
    EXPECT_EQ(read_file(aside.front()), std::string(GetParam().content));
    EXPECT_TRUE(logs.contains("kept aside as " + aside.front().string()));
    // A fresh account, saved anew.
    EXPECT_EQ(balance(), 10000.0);
    OrderSendResult opened = send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    restart();
    EXPECT_EQ(api().positions_get(opened.order)->size(), 1u);
}

// The first row is cut-off JSON; the others parse but break one rule each. EURUSD is refused
// because this broker calls it EURUSDm. The huge negative times fit a 64-bit integer, so they pass
// as numbers and have to be caught by a range check. A single bad field rejects the whole file,
// not just its entry.
INSTANTIATE_TEST_SUITE_P(
    SimulatedTerminal, DamagedStateFile,
    ::testing::Values(
        DamagedCase{"NotJson", "{\"format\": 1, \"next_ticket\": 5"}, DamagedCase{"NotAnObject", "[1, 2, 3]"},
        DamagedCase{"UnknownFormat", "{\"format\": 99, \"next_ticket\": 5, \"accounts\": []}"},
        DamagedCase{"UnknownAccount",
                    "{\"format\": 1, \"next_ticket\": 5, \"accounts\": [{\"login\": 1, \"balance\": 5, "
                    "\"checked_at\": 0, \"positions\": []}]}"},
        DamagedCase{
            "UnknownSymbol",
            "{\"format\": 1, \"next_ticket\": 5, \"accounts\": [{\"login\": 51000101, \"balance\": 5, "
            "\"checked_at\": 0, \"positions\": [{\"ticket\": 3, \"symbol\": \"EURUSD\", \"type\": 0, "
            "\"volume\": 0.1, \"price_open\": 1.1, \"sl\": 0, \"tp\": 0, \"time\": 0, \"magic\": 0, "
            "\"comment\": \"\"}]}]}"},
        DamagedCase{
            "NegativeVolume",
            "{\"format\": 1, \"next_ticket\": 5, \"accounts\": [{\"login\": 51000101, \"balance\": 5, "
            "\"checked_at\": 0, \"positions\": [{\"ticket\": 3, \"symbol\": \"EURUSDm\", \"type\": 0, "
            "\"volume\": -0.1, \"price_open\": 1.1, \"sl\": 0, \"tp\": 0, \"time\": 0, \"magic\": 0, "
            "\"comment\": \"\"}]}]}"},
        // Times no clock can hold: settling and swap would walk from them for ever.
        DamagedCase{
            "PositionTimeBeyondTheClock",
            "{\"format\": 1, \"next_ticket\": 5, \"accounts\": [{\"login\": 51000101, \"balance\": 5, "
            "\"checked_at\": 0, \"positions\": [{\"ticket\": 3, \"symbol\": \"EURUSDm\", \"type\": 0, "
            "\"volume\": 0.1, \"price_open\": 1.1, \"sl\": 0, \"tp\": 0, \"time\": -9000000000000000000, "
            "\"magic\": 0, \"comment\": \"\"}]}]}"},
        DamagedCase{
            "CheckedAtBeyondTheClock",
            "{\"format\": 1, \"next_ticket\": 5, \"accounts\": [{\"login\": 51000101, \"balance\": 5, "
            "\"checked_at\": -9000000000000000000, \"positions\": []}]}"},
        DamagedCase{
            "BalanceAsText",
            "{\"format\": 1, \"next_ticket\": 5, \"accounts\": [{\"login\": 51000101, \"balance\": \"5\", "
            "\"checked_at\": 0, \"positions\": []}]}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTerminalState, AFileThatCannotBeWrittenIsReportedAndTradingGoesOn) {
    std::filesystem::create_directories(dir.path());
    { std::ofstream(dir / "blocker") << "a file where a folder should be"; }
    mvx::test::LogCapture logs;
    // The parent of this path is a regular file, so neither creating the folder nor opening the
    // state file can succeed, whatever rights the test runs with.
    start("kestrel", dir / "blocker" / "state.json");
    send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    // The failed save is logged, while the order itself has already gone through and its position
    // stays open in memory.
    EXPECT_TRUE(logs.contains("Could not save the simulated terminal state to"));
    EXPECT_EQ(open_positions(), 1u);
}

// A state file whose presence could not be checked at start may be there: it is left as it is.
TEST_F(SimTerminalState, AFileThatCouldNotBeLookedForIsNeverWrittenOver) {
    std::filesystem::create_directories(dir.path());
    // The link points to itself, so looking up a path through it gives an error instead of "not
    // found". Treating that error as absence would let a later save replace a file that exists.
    std::filesystem::create_symlink("loop", dir / "loop");  // every look through it fails
    const std::filesystem::path state = dir / "loop" / "state.json";
    mvx::test::LogCapture logs;
    start("kestrel", state);

    // The obstacle is removed after the start and a valid state file put in its place. Saving
    // would now work, so only the decision taken at the start keeps the file from being replaced.
    std::filesystem::remove(dir / "loop");
    std::filesystem::create_directories(dir / "loop");
    const std::string kept = R"({"format": 1, "next_ticket": 5, "accounts": []})";
    ASSERT_TRUE(write_file_atomic(state, kept));
    // A trade is what normally triggers a save. It has to succeed in memory and leave the file
    // byte for byte as it was.
    send_ok(deal("EURUSDm", ORDER_TYPE_BUY, 0.1));
    EXPECT_EQ(open_positions(), 1u);
    EXPECT_TRUE(logs.contains("could not be looked for")) << state;
    EXPECT_EQ(read_file(state).value(), kept);
}

}  // namespace
}  // namespace mvx::sim
