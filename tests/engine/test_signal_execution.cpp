// Executing one record and a batch: every check between a record and an order, the order itself,
// the trade callbacks and the trackers fed by a success.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "common/files.h"
#include "engine_fixture.h"
#include "journal/equity_monitor.h"
#include "simulator/terminal/faulty_terminal.h"

namespace mvx::engine_test {
namespace {

using namespace std::chrono_literals;

// Drives the engine from a signal record to an order at a scripted broker. A test prepares the
// broker, guard, journal or clock, calls execute_signal for one record or process_signals for a
// batch, then compares the result with the orders sent, the log lines and the maps collected from
// the success and failure callbacks. Orders, positions and log lines add up within a test, so
// counts include earlier steps unless the test clears them. This helper builds the plain service
// record; it names no source, which the engine treats as "api", and no entry price or stops.
SignalRecord api_record(const std::string& symbol, const std::string& direction = "BUY",
                        double confidence = 0.6) {
    return {{"symbol", symbol}, {"direction", direction}, {"confidence", confidence}, {"grade", "B"}};
}

class Execution : public EngineFixture {};

// Follows one record through the whole success path: sizing, order, log lines, callback map and
// trackers. The record is passed by reference and changed in place, so the text "1.0950" given as
// entry price becomes the number 1.10010, the ask at which the buy is filled.
TEST_F(Execution, ServiceRecordOpensAPositionWithItsStops) {
    broker->set_equity(2000, "USD");
    SignalRecord record = {{"symbol", "EURUSD"},     {"direction", "BUY"},      {"confidence", 0.8},
                           {"grade", "A"},           {"entry_price", "1.0950"}, {"stop_loss", 1.09500},
                           {"take_profit", 1.11000}, {"strategy", "breakout"}};
    ASSERT_TRUE(engine->execute_signal(record)) << all_lines();

    const auto positions = broker->open_positions();
    ASSERT_EQ(positions.size(), 1u);
    const auto& p = positions[0];
    EXPECT_EQ(p.symbol, "EURUSD");
    EXPECT_EQ(p.type, terminal::POSITION_TYPE_BUY);
    EXPECT_DOUBLE_EQ(p.volume, 0.08);
    EXPECT_DOUBLE_EQ(p.sl, 1.095);
    EXPECT_DOUBLE_EQ(p.tp, 1.11);
    // The record now carries the current price; its own fields stay.
    EXPECT_EQ(record["entry_price"], 1.10010);
    EXPECT_EQ(record["strategy"], "breakout");

    EXPECT_TRUE(logged("Executing: BUY EURUSD ", "TRADE"));
    EXPECT_TRUE(logged("Account: 2,000.00 USD = $2,000.00 USD", "INFO"));
    EXPECT_TRUE(
        logged("EURUSD: Dynamic lot - Equity=2,000.00 USD ($2,000.00 USD), Confidence=80%, Grade=A, Lot=0.08",
               "INFO"))
        << all_lines();
    EXPECT_TRUE(logged("TRADE OPENED: EURUSD BUY 0.08 lots @ 1.1001", "SUCCESS")) << all_lines();

    // The complete map is compared, so a key added or dropped fails here. The record named no
    // source and no grid place, yet the map still has those keys, filled with "api" and null.
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0], (Json{{"symbol", "EURUSD"},
                                 {"direction", "BUY"},
                                 {"lot_size", 0.08},
                                 {"price", 1.1001},
                                 {"ticket", p.ticket},
                                 {"sl", 1.095},
                                 {"tp", 1.11},
                                 {"source", "api"},
                                 {"grid_index", nullptr},
                                 {"grid_total", nullptr}}));
    EXPECT_TRUE(failed.empty());

    // A service record starts the instrument's cooldown and is tracked as running.
    EXPECT_TRUE(engine->cooldown_tracker.is_in_cooldown("EURUSD"));
    EXPECT_TRUE(engine->session_tracker.is_symbol_traded("EURUSD"));
}

// The calculator's lot is brought to the symbol's volume limits before it is sent: the line, the
// trade map (which the journal and the position monitor take up) carry what was sent.
TEST_F(Execution, TheLotReportedIsTheOneTheSymbolsLimitsLetThrough) {
    // find() gives the broker's own entry, so the edit changes the limits the executor reads for
    // the order. The calculated 0.05 lies below the new minimum of 0.1 and is raised to it.
    SymbolInfo* eurusd = broker->find("EURUSD");
    ASSERT_NE(eurusd, nullptr);
    eurusd->volume_min = 0.1;
    eurusd->volume_step = 0.1;
    SignalRecord record = api_record("EURUSD");
    ASSERT_TRUE(engine->execute_signal(record)) << all_lines();
    // The sizing line keeps the calculator's 0.05 while the opening line, the position and the
    // callback map must show 0.1. Reporting 0.05 there would make later bookkeeping disagree with
    // the broker.
    EXPECT_TRUE(
        logged_prefix("EURUSD: Dynamic lot - Equity=1,000.00 USD ($1,000.00 USD), Confidence=60%, "
                      "Grade=B, Lot=0.05"))
        << all_lines();
    EXPECT_TRUE(logged_prefix("TRADE OPENED: EURUSD BUY 0.1 lots @ ")) << all_lines();
    ASSERT_EQ(broker->open_positions().size(), 1u);
    EXPECT_DOUBLE_EQ(broker->open_positions()[0].volume, 0.1);
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_DOUBLE_EQ(executed[0]["lot_size"].get<double>(), 0.1);
}

// The record gives its side under "signal" instead of "direction" and has neither confidence nor
// grade. A sell is filled at the bid, so the reported price is 1.27000 and not the ask of 1.27012.
TEST_F(Execution, SellThroughTheSignalAliasAndTheBrokersName) {
    broker->add_symbol("GBPUSD.m", 1.27000, 1.27012, 12);
    SignalRecord record = {{"symbol", "GBPUSD.m"}, {"signal", "SELL"}};
    ASSERT_TRUE(engine->execute_signal(record)) << all_lines();
    ASSERT_EQ(broker->sent_orders().size(), 1u);
    EXPECT_EQ(broker->sent_orders()[0].type, terminal::ORDER_TYPE_SELL);
    EXPECT_EQ(executed.at(0)["direction"], "SELL");
    EXPECT_EQ(executed.at(0)["price"], 1.27);
}

// Cooldown and session tracking are separate: a manual trade marks the symbol as traded but leaves
// the cooldown alone, so it does not hold back later service signals.
TEST_F(Execution, ManualRecordStartsNoCooldown) {
    SignalRecord record = {{"symbol", "AUDUSD"},     {"direction", "BUY"}, {"source", "manual"},
                           {"entry_price", 0.66010}, {"stop_loss", 0.655}, {"take_profit", 0.67}};
    ASSERT_TRUE(engine->execute_signal(record)) << all_lines();
    EXPECT_TRUE(logged("Executing: BUY AUDUSD [MANUAL]", "TRADE"));
    EXPECT_FALSE(engine->cooldown_tracker.is_in_cooldown("AUDUSD"));
    EXPECT_TRUE(engine->session_tracker.is_symbol_traded("AUDUSD"));
    EXPECT_EQ(executed.at(0)["source"], "manual");
}

// All three entries are filled at the current ask of 1.27012, whatever level they ask for. The
// duplicate check compares the requested level with the open prices: 1.26500 is about 0.4 % away
// and 1.26000 about 0.8 %, both outside the 0.1 % band, so each adds a position.
TEST_F(Execution, GridEntriesAddToAnOpenInstrumentUnlessAtTheSamePriceLevel) {
    std::vector<SignalRecord> grid;
    const double levels[] = {1.27000, 1.26500, 1.26000};
    for (int i = 0; i < 3; ++i)
        grid.push_back({{"symbol", "GBPUSD"},
                        {"direction", "BUY"},
                        {"signal", "BUY"},
                        {"source", "grid"},
                        {"entry_price", levels[i]},
                        {"stop_loss", 1.25},
                        {"take_profit", 1.29},
                        {"grid_index", i + 1},
                        {"grid_total", 3}});
    for (auto& r : grid) EXPECT_TRUE(engine->execute_signal(r)) << all_lines();
    EXPECT_EQ(broker->open_positions().size(), 3u);
    EXPECT_TRUE(logged("Executing: BUY GBPUSD [GRID]", "TRADE"));
    EXPECT_TRUE(logged("GBPUSD: Adding entry #2 (grid trading)", "INFO")) << all_lines();
    EXPECT_TRUE(logged("GBPUSD: Adding entry #3 (grid trading)", "INFO"));
    EXPECT_TRUE(logged("TRADE OPENED: GBPUSD BUY 0.05 lots @ 1.27012 (Grid #2/3)", "SUCCESS")) << all_lines();
    // The third level lies 0.8 % below the price it is filled at.
    EXPECT_TRUE(logged("GBPUSD: Entry price 1.26000 differs from current 1.27012", "INFO")) << all_lines();
    // The notice about a differing price has a threshold of its own: the 0.4 % gap of the second
    // level stays silent, the 0.8 % gap of the third is reported.
    EXPECT_FALSE(logged_prefix("GBPUSD: Entry price 1.26500"));
    EXPECT_EQ(executed.at(1)["grid_index"], 2);
    EXPECT_EQ(executed.at(1)["grid_total"], 3);

    // An entry within 0.1 % of an open position of the instrument is refused.
    SignalRecord same_level = grid[0];
    // 1.27100 is about 0.07 % from the fills at 1.27012, inside the band. The level is set anew
    // because the copied record has already been through an execution.
    same_level["entry_price"] = 1.27100;
    EXPECT_FALSE(engine->execute_signal(same_level));
    EXPECT_TRUE(logged("GBPUSD: Position already exists at this price level", "WARNING"));
    EXPECT_EQ(broker->open_positions().size(), 3u);
    EXPECT_FALSE(engine->cooldown_tracker.is_in_cooldown("GBPUSD"));
}

// Without an entry price there is no level to compare with the open position, and the comparison
// fails. execute_signal catches that, logs it and returns false, so the exception neither reaches
// the caller nor lets an order through.
TEST_F(Execution, ManualRecordWithoutEntryPriceMeetingAnOpenPositionPlacesNothing) {
    broker->open_position("EURUSD", terminal::POSITION_TYPE_BUY, 1.1);
    SignalRecord record = {{"symbol", "EURUSD"}, {"direction", "BUY"}, {"source", "manual"}};
    EXPECT_FALSE(engine->execute_signal(record));
    EXPECT_TRUE(logged_prefix("Execution error: ")) << all_lines();
    EXPECT_TRUE(broker->sent_orders().empty());
}

// The price band does not apply to service records. The open position was made at 1.09, nearly 1 %
// from the market, and the instrument still counts as taken, also under the broker's suffixed
// name.
TEST_F(Execution, ServiceRecordForAnOpenInstrumentIsADuplicate) {
    broker->add_symbol("EURUSD.m", 1.10000, 1.10010, 10);
    broker->open_position("EURUSD.m", terminal::POSITION_TYPE_BUY, 1.09);
    SignalRecord record = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(record));
    EXPECT_TRUE(logged("EURUSD: Position already exists", "WARNING"));

    // In a batch it is already refused by the filter.
    std::vector<SignalRecord> batch = {api_record("EURUSD")};
    EXPECT_EQ(engine->process_signals(batch), 0);
    EXPECT_TRUE(logged("Tradeable after filter: 0/1", "INFO"));
    EXPECT_TRUE(logged("No tradeable signals after filtering", "WARNING"));
    EXPECT_TRUE(broker->sent_orders().empty());
}

// The limit for EURUSD is 25 points and is inclusive: 26 is refused, 25 passes. The same record is
// used again after the refusal, which must therefore leave nothing behind that blocks a second
// try.
TEST_F(Execution, SpreadAtTheLimitIsAcceptedAboveItRefused) {
    broker->set_spread("EURUSD", 26);
    SignalRecord record = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(record));
    EXPECT_TRUE(logged("\u26a0\ufe0f EURUSD: Spread too high (26 > 25 points). Skipping trade.", "WARNING"))
        << all_lines();
    broker->set_spread("EURUSD", 25);
    auto check = engine->check_spread("EURUSD");
    EXPECT_TRUE(check.acceptable);
    EXPECT_EQ(check.current, 25);
    EXPECT_EQ(check.maximum, 25);
    EXPECT_TRUE(engine->execute_signal(record)) << all_lines();
}

TEST_F(Execution, SpreadLimitFollowsTheSignalsName) {
    broker->add_symbol("USTEC", 21000.0, 21003.0, 300, 1, 0.1);
    broker->add_symbol("XAUUSDM", 2650.0, 2650.5, 50, 2, 0.01);
    broker->add_symbol("XAUUSD.m", 2650.0, 2651.0, 100, 2, 0.01);
    broker->add_symbol("ABCDEF", 10.0, 10.1, 100, 2, 0.01);
    struct {
        const char* symbol;
        int maximum;
    } cases[] = {{"USTECH", 300}, {"XAUUSDM", 50}, {"XAUUSD.m", 100}, {"ABCDEF", 100}};
    for (const auto& c : cases) {
        auto check = engine->check_spread(c.symbol);
        EXPECT_EQ(check.maximum, c.maximum) << c.symbol;
        EXPECT_TRUE(check.acceptable) << c.symbol;
    }
    broker->set_spread("XAUUSDM", 51);
    EXPECT_FALSE(engine->check_spread("XAUUSDM").acceptable);
    // A symbol the broker does not know cannot be judged: the check refuses it.
    auto unknown = engine->check_spread("NOSUCHTHING");
    EXPECT_FALSE(unknown.acceptable);
    EXPECT_FALSE(unknown.readable);
}

// The filler positions have names unrelated to the batch, so the refusal comes from the number of
// open positions and not from the duplicate check. The limit line appears once for each of the two
// records.
TEST_F(Execution, FifteenOpenPositionsRefuseEveryRecord) {
    for (int i = 0; i < 15; ++i)
        broker->open_position("STOCK" + std::to_string(i), terminal::POSITION_TYPE_BUY, 1.0);
    std::vector<SignalRecord> batch = {api_record("EURUSD"), api_record("GBPUSD")};
    EXPECT_EQ(engine->process_signals(batch), 0);
    EXPECT_EQ(count_logged("Trade limit: Max running trades (15/15)"), 2) << all_lines();
    EXPECT_TRUE(broker->sent_orders().empty());
}

TEST_F(Execution, AccountLimitBelowTheSessionLimit) {
    engine::TradingConfig config;
    // The session limit is kept far above the three open positions, so the refusal can come only
    // from max_concurrent_trades. The engine is rebuilt because it takes its configuration at
    // construction.
    config.max_trades_per_session = 20;
    config.max_concurrent_trades = 3;
    make_engine(nullptr, nullptr, config);
    for (int i = 0; i < 3; ++i)
        broker->open_position("STOCK" + std::to_string(i), terminal::POSITION_TYPE_BUY, 1.0);
    SignalRecord record = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(record));
    EXPECT_TRUE(logged("Max positions reached: 3", "WARNING")) << all_lines();
}

// A failed read must not be taken for an empty list. Counting it as zero positions would switch
// off both the limits and the duplicate check, so the trade is refused instead.
TEST_F(Execution, UnreadablePositionsRefuseTheTrade) {
    broker->fail_position_reads(true);
    SignalRecord record = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(record));
    EXPECT_TRUE(logged("Trade limit: open positions cannot be read", "WARNING")) << all_lines();
    EXPECT_TRUE(broker->sent_orders().empty());
}

// The duplicate check comes after the limit check and has to cope with reads that fail in between,
// by relying on positions already seen. For the manual record the entry of 1.09050 is about 0.05 %
// from the open 1.09, so the price band applies as well.
TEST_F(Execution, PositionsThatStopAnsweringAfterTheLimitCheckStillBlockADuplicate) {
    broker->add_symbol("EURUSD.m", 1.10000, 1.10010, 10);
    broker->open_position("EURUSD.m", terminal::POSITION_TYPE_BUY, 1.09);
    for (const char* source : {"api", "manual"}) {
        // The limit check reads the positions; the terminal stops answering right after.
        broker->fail_position_reads_after(1);
        SignalRecord record = api_record("EURUSD");
        record["source"] = source;
        record["entry_price"] = 1.09050;
        EXPECT_FALSE(engine->execute_signal(record)) << source;
    }
    EXPECT_TRUE(logged("EURUSD: Position already exists", "WARNING")) << all_lines();
    EXPECT_TRUE(logged("EURUSD: Position already exists at this price level", "WARNING")) << all_lines();
    EXPECT_TRUE(broker->sent_orders().empty());
    EXPECT_EQ(broker->open_positions().size(), 1u);
}

// The first trade uses up the limit of one, so the check made before the second record ends the
// batch. GBPUSD gets no execution line at all, which tells this stop apart from a refusal inside
// execute_signal.
TEST_F(Execution, SessionLimitStopsTheBatch) {
    engine::TradingConfig config;
    config.max_trades_per_session = 1;
    make_engine(nullptr, nullptr, config);
    std::vector<SignalRecord> batch = {api_record("EURUSD", "BUY", 0.9), api_record("GBPUSD", "BUY", 0.8)};
    EXPECT_EQ(engine->process_signals(batch), 1);
    EXPECT_TRUE(logged("Cannot trade more: Max running trades (1/1)", "WARNING")) << all_lines();
    EXPECT_FALSE(logged("Executing: GBPUSD BUY...", "TRADE"));
}

TEST_F(Execution, LockedEquityGuardRefusesEveryRecord) {
    // The lock is written to the state file and not set through the guard object, so the engine
    // must pick it up from disk when it checks. The third record shows that manual trades are held
    // back too.
    ASSERT_TRUE(mvx::write_file_atomic(
        guard.state_file(), R"({"is_trading_locked": true, "lock_reason": "Daily drawdown 5.2%"})"));
    std::vector<SignalRecord> batch = {api_record("EURUSD"),
                                       api_record("GBPUSD"),
                                       {{"symbol", "AUDUSD"}, {"source", "manual"}, {"entry_price", 0.66}}};
    EXPECT_EQ(engine->process_signals(batch), 0);
    EXPECT_EQ(count_logged("BLOCKED by Equity Guard: Daily drawdown 5.2%"), 3) << all_lines();
    EXPECT_TRUE(broker->sent_orders().empty());
}

TEST_F(Execution, TheEquityMonitorsDailyLockRefusesTheNextSignal) {
    journal::EquityMonitor monitor(guard);
    monitor.on_equity(20000);
    EXPECT_EQ(engine->process_signals({api_record("EURUSD")}), 1);
    // The two hours stay within the same trading day, so the second reading is measured against
    // the first one and does not start a new day.
    clock->advance(std::chrono::hours(2));
    ASSERT_EQ(monitor.on_equity(19000).outcome, journal::EquityReading::Outcome::Locked);
    EXPECT_EQ(engine->process_signals({api_record("GBPUSD")}), 0);
    EXPECT_TRUE(
        logged("BLOCKED by Equity Guard: Equity monitor: daily drawdown 5.00% reached the limit of 5.00% "
               "(day start 20000.00, equity 19000.00)",
               "ERROR"))
        << all_lines();
    EXPECT_EQ(broker->sent_orders().size(), 1u);
}

// The block is stored under one standard name, so a loss on XBRUSD also stops UKOIL and BRENT. The
// loss comes in as a negative amount and is shown without its sign.
TEST_F(Execution, LossBlockKeysTheStandardNameUntilFiveInTheMorning) {
    broker->add_symbol("UKOIL", 74.00, 74.05, 5, 2, 0.01);
    engine->block_symbol_for_loss("XBRUSD", -12.5);
    EXPECT_TRUE(logged("[BLOCK] XBRUSD -> UKOIL (normalized)", "DEBUG"));
    EXPECT_TRUE(logged("\u26d4 UKOIL BLOCKED until 5 AM due to loss ($12.50)", "WARNING")) << all_lines();

    auto check = engine->is_symbol_blocked_for_loss("UKOIL");
    EXPECT_TRUE(check.blocked);
    EXPECT_EQ(check.reason,
              std::optional<std::string>("Symbol blocked due to loss ($12.50). Resets at 2026-01-08T05:00"));
    EXPECT_TRUE(engine->is_symbol_blocked_for_loss("BRENT").blocked);

    SignalRecord record = api_record("UKOIL");
    EXPECT_FALSE(engine->execute_signal(record));
    EXPECT_TRUE(
        logged("\u26d4 UKOIL: Symbol blocked due to loss ($12.50). Resets at 2026-01-08T05:00", "WARNING"))
        << all_lines();

    // The end of the block is exclusive: at exactly 05:00 the symbol is free again, and the record
    // refused above can be executed.
    clock->set(mvx::test::utc(2026, 1, 8, 5, 0));
    EXPECT_FALSE(engine->is_symbol_blocked_for_loss("UKOIL").blocked);
    EXPECT_TRUE(engine->execute_signal(record)) << all_lines();
}

// Positions close under the broker's name while signals arrive under their own, so both must
// reduce to the same key. The rows cover eight different instruments, which means a block left by
// an earlier row cannot make a later one pass.
TEST_F(Execution, LossBlockOnABrokerNameStopsTheSignalsName) {
    struct {
        const char* broker_name;
        const char* signal_name;
    } cases[] = {
        {"AUDUSDm", "AUDUSD"}, {"EURUSD.m", "EURUSD"}, {"GBPUSD.a", "GBPUSD"}, {"USDJPY-ECN", "USDJPY"},
        {"SPX500.m", "US500"}, {"XBRUSD", "UKOIL"},    {"GOLDm", "XAUUSD"},    {"NAS100", "USTECH"},
    };
    for (const auto& c : cases) {
        engine->block_symbol_for_loss(c.broker_name, -1.0);
        EXPECT_TRUE(engine->is_symbol_blocked_for_loss(c.signal_name).blocked)
            << c.broker_name << " -> " << c.signal_name << " as " << engine::loss_block_key(c.broker_name);
    }
    EXPECT_TRUE(logged("[BLOCK] AUDUSDm -> AUDUSD (normalized)", "DEBUG"));
    EXPECT_TRUE(logged("[BLOCK CHECK] AUDUSD -> AUDUSD", "DEBUG"));
    // Silver stays free although gold was blocked through GOLDm, so the key must not lump metals
    // together. A name already in standard form keeps its key, and a short form such as "btc" is
    // expanded whatever its case.
    EXPECT_FALSE(engine->is_symbol_blocked_for_loss("NZDUSD").blocked);
    EXPECT_FALSE(engine->is_symbol_blocked_for_loss("XAGUSD").blocked);
    EXPECT_EQ(engine::loss_block_key("EURUSD"), "EURUSD");
    EXPECT_EQ(engine::loss_block_key("btc"), "BTCUSD");
}

// Dropping the table through a second connection makes the journal's write fail. The inner scope
// closes that connection before the engine uses the file. The log must then tell of the failure,
// because a line claiming a block would mislead whoever relies on it.
TEST_F(Execution, AFailedBlockIsNotReportedAsABlock) {
    {
        SQLite::Database other((dir / "trading_stats.db").string(), SQLite::OPEN_READWRITE);
        other.exec("DROP TABLE blocked_symbols");
    }
    engine->block_symbol_for_loss("EURUSD", -7.25);
    EXPECT_TRUE(logged("Failed to block EURUSD after a loss of $7.25", "ERROR")) << all_lines();
    EXPECT_FALSE(logged_prefix("\u26d4 EURUSD BLOCKED"));
}

// A block the journal cannot store (a full disk, a file another program holds) still stops the
// instrument until 05:00 in this run, while the journal's reads go on working.
TEST_F(Execution, ALossBlockTheJournalCannotStoreStillHoldsUntilFive) {
    {
        SQLite::Database other((dir / "trading_stats.db").string(), SQLite::OPEN_READWRITE);
        // A trigger that fails inserts leaves the table readable, unlike dropping it. The journal
        // can therefore truthfully answer "not blocked", and the engine must not let that answer
        // outweigh the block it holds itself.
        other.exec(
            "CREATE TRIGGER no_room BEFORE INSERT ON blocked_symbols "
            "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
    }
    // Standard output is captured around the two failing writes and thrown away; the checks use
    // the engine's log lines instead.
    testing::internal::CaptureStdout();
    engine->block_symbol_for_loss("EURUSD.m", -7.25);
    engine->block_symbol_for_loss("EURUSD", -9.0);  // a second loss before 05:00: the first one shows
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logged("Failed to block EURUSD after a loss of $7.25", "ERROR")) << all_lines();
    EXPECT_FALSE(logged_prefix("\u26d4 EURUSD BLOCKED"));
    // The journal knows of no block, so the refusal below can come only from what the engine keeps
    // in memory. Its reason shows 7.25 and not 9.00: a second loss does not replace a block that
    // still runs. The suffixed EURUSD.m and the plain EURUSD share that one block.
    EXPECT_FALSE(db.is_symbol_blocked("EURUSD").blocked);

    auto check = engine->is_symbol_blocked_for_loss("EURUSD");
    EXPECT_TRUE(check.blocked);
    EXPECT_EQ(check.reason,
              std::optional<std::string>("Symbol blocked due to loss ($7.25). Resets at 2026-01-08T05:00"));
    EXPECT_FALSE(engine->is_symbol_blocked_for_loss("GBPUSD").blocked);
    SignalRecord record = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(record));
    EXPECT_TRUE(broker->sent_orders().empty());

    clock->set(mvx::test::utc(2026, 1, 8, 5, 0));
    EXPECT_FALSE(engine->is_symbol_blocked_for_loss("EURUSD").blocked);
    EXPECT_TRUE(engine->execute_signal(record)) << all_lines();
}

// Null services without any error text mean the engine was meant to run without them. Recording a
// loss then does nothing and the check answers "not blocked" with no reason; the fixture's journal
// must stay untouched.
TEST_F(Execution, NoJournalMeansNoBlocks) {
    engine = std::make_unique<engine::SignalTradingManager>(
        api, executor, std::nullopt, nullptr, engine::EngineServices{nullptr, nullptr, nullptr});
    engine->block_symbol_for_loss("EURUSD", -5);
    auto check = engine->is_symbol_blocked_for_loss("EURUSD");
    EXPECT_FALSE(check.blocked);
    EXPECT_EQ(check.reason, std::nullopt);
    EXPECT_FALSE(db.is_symbol_blocked("EURUSD").blocked);
}

// A guard or journal that should be there but failed to start cannot make its check: every trade is
// refused with the reason, and a loss to block is reported as not blocked.
TEST_F(Execution, GuardOrJournalThatFailedToStartRefusesTrades) {
    struct Case {
        const char* name;
        bool guard_failed, journal_failed;
        const char* line;
        const char* level;
    };
    const Case cases[] = {
        {"guard", true, false, "BLOCKED by Equity Guard: its state cannot be read (disk gone)", "ERROR"},
        {"journal", false, true,
         "\u26d4 EURUSD: Loss protection unavailable (the trading journal did not open: disk gone)",
         "WARNING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer alone would mean "not wanted". The error text set next turns it into
        // "wanted but failed", and that difference makes the engine refuse trades instead of
        // skipping the check.
        engine::EngineServices services{c.guard_failed ? nullptr : &guard, c.journal_failed ? nullptr : &db,
                                        nullptr};
        (c.guard_failed ? services.equity_guard_error : services.db_error) = "disk gone";
        // This local engine hides the fixture's list of failed trades, which has the same name. It
        // borrows the fixture engine's log callback so that logged() sees its lines.
        engine::SignalTradingManager failed(api, executor, std::nullopt, nullptr, services);
        failed.on_log = engine->on_log;
        lines.clear();
        SignalRecord record = api_record("EURUSD");
        EXPECT_FALSE(failed.execute_signal(record));
        EXPECT_TRUE(logged(c.line, c.level)) << all_lines();
        EXPECT_TRUE(broker->sent_orders().empty());
        if (c.journal_failed) {
            failed.block_symbol_for_loss("EURUSD", -5);
            EXPECT_TRUE(logged("Failed to block EURUSD after a loss of $5.00", "ERROR")) << all_lines();
        }
    }
}

// Gold counts as a commodity, so its refusal adds a list of the commodities the broker does have.
// NZDCHF gets only the price error, which is why the count of that list stays at one.
TEST_F(Execution, SymbolTheBrokerLacks) {
    SignalRecord gold = api_record("XAUUSD");
    EXPECT_FALSE(engine->execute_signal(gold));
    EXPECT_TRUE(logged("XAUUSD: Cannot get price - symbol not available on broker.", "ERROR")) << all_lines();
    EXPECT_TRUE(logged("Available commodities on broker: XAGUSD, USOIL", "INFO")) << all_lines();

    SignalRecord other = api_record("NZDCHF");
    EXPECT_FALSE(engine->execute_signal(other));
    EXPECT_TRUE(logged("NZDCHF: Cannot get price - symbol not available on broker.", "ERROR"));
    EXPECT_EQ(count_logged("Available commodities on broker: XAGUSD, USOIL"), 1);
    EXPECT_TRUE(broker->sent_orders().empty());
}

// A second terminal is needed because the fixture's broker already has commodities. The first half
// has none to offer and must say so; the second half has more than fit.
TEST_F(Execution, CommodityListIsCutAtFifteenOrMissing) {
    auto bare = std::make_shared<ScriptedTerminal>();
    bare->add_symbol("EURUSD", 1.1, 1.1001, 10);
    terminal::MT5Executor bare_executor{bare};
    ASSERT_TRUE(bare_executor.connect(5001, "secret", "Scripted-Demo").value("success", false));
    engine::SignalTradingManager bare_engine(api, bare_executor, std::nullopt, nullptr,
                                             engine::EngineServices{});
    bare_engine.on_log = engine->on_log;
    SignalRecord silver = api_record("XAGUSD");
    EXPECT_FALSE(bare_engine.execute_signal(silver));
    EXPECT_TRUE(logged("No commodity symbols found. Enable them in MT5 Market Watch.", "WARNING"))
        << all_lines();

    // Seventeen names are added and fifteen are listed. They keep the order in which they were
    // added, so OIL10 follows OIL9 and is not sorted behind OIL1. The zero prices do not matter,
    // since the list is about names.
    for (int i = 1; i <= 17; ++i) bare->add_symbol("OIL" + std::to_string(i), 0, 0, 0);
    SignalRecord oil = api_record("UKOIL");
    lines.clear();
    EXPECT_FALSE(bare_engine.execute_signal(oil));
    EXPECT_TRUE(
        logged("Available commodities on broker: OIL1, OIL2, OIL3, OIL4, OIL5, OIL6, OIL7, OIL8, OIL9, "
               "OIL10, OIL11, OIL12, OIL13, OIL14, OIL15",
               "INFO"))
        << all_lines();
}

// The symbol is found under its broker name but quotes zero. The message names both symbols, so
// the reader can tell a missing quote from an unknown instrument, which gets a different line.
TEST_F(Execution, ResolvedSymbolWithoutAPrice) {
    broker->add_symbol("GOLD", 0.0, 0.0, 0, 2, 0.01);
    SignalRecord record = api_record("XAUUSD");
    EXPECT_FALSE(engine->execute_signal(record));
    EXPECT_TRUE(logged("XAUUSD: Symbol resolved to GOLD, but still cannot get price. Check MT5 Market Watch.",
                       "ERROR"))
        << all_lines();
}

// An ask that is not a price (a terminal answering garbage) prices nothing: no order goes out and
// the record keeps its entry price.
TEST_F(Execution, AskThatIsNotAPriceRefusesTheTrade) {
    const double garbage[] = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), -1.1};
    for (double ask : garbage) {
        lines.clear();
        broker->find("EURUSD")->ask = ask;
        SignalRecord record = {{"symbol", "EURUSD"}, {"direction", "BUY"}, {"entry_price", 1.1}};
        // A known symbol with an unusable ask gives 0.0, while an unknown one gives no value.
        // Callers must therefore test for zero as well as for an empty result before using the
        // price.
        EXPECT_EQ(engine->get_current_price("EURUSD"), std::optional<double>(0.0)) << ask;
        EXPECT_FALSE(engine->execute_signal(record)) << ask << "\n" << all_lines();
        EXPECT_TRUE(logged("EURUSD: Cannot get price - symbol not available on broker.", "ERROR"))
            << ask << "\n"
            << all_lines();
        // The entry price is overwritten only once a valid price is at hand, so a refused record
        // can be tried again with its original value.
        EXPECT_EQ(record["entry_price"], 1.1) << ask;
    }
    EXPECT_TRUE(broker->sent_orders().empty());
    EXPECT_TRUE(executed.empty());
}

// A rejection is a clear answer: nothing was opened. Neither tracker is touched, so the symbol is
// not held back by a trade that never took place, and the callback carries the broker's text.
TEST_F(Execution, RejectedOrderReachesTheFailureCallback) {
    broker->reject_orders(terminal::TRADE_RETCODE_NO_MONEY, "No money");
    SignalRecord record = api_record("EURUSD", "SELL");
    EXPECT_FALSE(engine->execute_signal(record));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["symbol"], "EURUSD");
    EXPECT_EQ(failed[0]["direction"], "SELL");
    const std::string error = failed[0]["error"].get<std::string>();
    EXPECT_NE(error.find("No money"), std::string::npos) << error;
    EXPECT_TRUE(logged("Trade failed: " + error, "ERROR"));
    EXPECT_TRUE(executed.empty());
    EXPECT_FALSE(engine->cooldown_tracker.is_in_cooldown("EURUSD"));
    EXPECT_FALSE(engine->session_tracker.is_symbol_traded("EURUSD"));
}

// The filter runs over the whole batch before any order, while nothing is open yet, so both
// records pass it. The second is stopped only by the check made again at execution, after the
// first has been filled.
TEST_F(Execution, TwoServiceRecordsForOneSymbolInOneBatch) {
    std::vector<SignalRecord> batch = {api_record("EURUSD", "BUY", 0.7), api_record("EURUSD", "BUY", 0.65)};
    EXPECT_EQ(engine->process_signals(batch), 1) << all_lines();
    EXPECT_TRUE(logged("Tradeable after filter: 2/2", "INFO"));
    EXPECT_TRUE(logged("EURUSD: Position already exists", "WARNING")) << all_lines();
    EXPECT_EQ(broker->open_positions().size(), 1u);
    // The pause after the first success gave the terminal time to list it.
    EXPECT_EQ(two_second_pauses(), 1);
}

// An engine on the test's broker whose fills the terminal lists only 5 s after they are made.
struct LateListing {
    // The order of these members matters, as they are built from top to bottom: the executor needs
    // the link and the engine needs the executor. Objects passed by reference or pointer belong to
    // the test and must outlive this one.
    std::shared_ptr<sim::FaultyTerminal> link;
    terminal::MT5Executor executor;
    engine::SignalTradingManager engine;

    LateListing(std::shared_ptr<ScriptedTerminal> broker, service::MarovintexAPIClient& api,
                journal::EquityGuardManager& guard, journal::DatabaseManager& db,
                const engine::SignalTradingManager& logging_like)
        : link(std::make_shared<sim::FaultyTerminal>(std::move(broker))),
          executor(link),
          engine(api, connected(executor), std::nullopt, nullptr,
                 engine::EngineServices{&guard, &db, nullptr}) {
        engine.on_log = logging_like.on_log;
        // The delay is set on the link and not on the broker. The broker's own list shows a fill
        // at once while the engine sees it five seconds later, so the tests can compare the two
        // views.
        link->delay_fills(std::chrono::milliseconds(5000));
    }
    // Connects the executor inside the initialiser list, so the engine is built on a live
    // connection. A failed login is reported as a test failure but does not stop the construction.
    static terminal::MT5Executor& connected(terminal::MT5Executor& e) {
        EXPECT_TRUE(e.connect(5001, "secret", "Scripted-Demo").value("success", false));
        return e;
    }
};

// A fill the terminal lists only after the pause: the engine knows it has just opened the
// instrument and does not open it again.
TEST_F(Execution, FillListedLateIsNotOpenedTwiceInABatch) {
    // The pause after the first fill is two seconds and the listing takes five, so the terminal
    // still reports no EURUSD position when the second record is checked. The engine's own memory
    // of the fill has to refuse it. GBPUSD must pass all the same, giving two trades.
    LateListing late(broker, api, guard, db, *engine);
    auto& late_engine = late.engine;

    std::vector<SignalRecord> batch = {api_record("EURUSD", "BUY", 0.7), api_record("EURUSD", "BUY", 0.65),
                                       api_record("GBPUSD", "BUY", 0.6)};
    EXPECT_EQ(late_engine.process_signals(batch), 2) << all_lines();
    EXPECT_TRUE(logged("EURUSD: Position already exists", "WARNING")) << all_lines();
    EXPECT_EQ(broker->open_positions().size(), 2u);

    // Once listed, the position is the one that holds the instrument.
    clock->advance(std::chrono::seconds(10));
    SignalRecord again = api_record("EURUSD");
    EXPECT_FALSE(late_engine.execute_signal(again));
    EXPECT_EQ(broker->open_positions().size(), 2u);
}

// A position that opened and closed before any list showed it does not keep its instrument from
// trading at the next signal cycle.
TEST_F(Execution, FillClosedBeforeItWasListedFreesItsInstrumentForTheNextCycle) {
    LateListing late(broker, api, guard, db, *engine);
    auto& link = late.link;
    auto& late_engine = late.engine;
    SignalRecord first = api_record("EURUSD");
    ASSERT_TRUE(late_engine.execute_signal(first)) << all_lines();
    // Clearing the broker's list and then removing the delay makes the terminal's answer both
    // current and empty. From here only the engine's memory of the fill can hold the instrument.
    broker->positions.clear();  // closed by the broker before it was ever listed
    link->delay_fills(std::chrono::milliseconds(0));

    // Tests both sides of the edge: one second before FILLED_HOLD has passed the record is
    // refused, and at exactly FILLED_HOLD it goes through. Refused tries must not extend the hold.
    clock->advance(engine::FILLED_HOLD - std::chrono::seconds(1));
    SignalRecord soon = api_record("EURUSD");
    EXPECT_FALSE(late_engine.execute_signal(soon)) << all_lines();
    clock->advance(std::chrono::seconds(1));
    SignalRecord next_cycle = api_record("EURUSD");
    EXPECT_TRUE(late_engine.execute_signal(next_cycle)) << all_lines();
    EXPECT_EQ(broker->sent_orders().size(), 2u);
}

// An empty batch returns before the filter, so not even the summary line of a filtered batch is
// written.
TEST_F(Execution, EmptyBatchDoesNothing) {
    std::vector<SignalRecord> none;
    EXPECT_EQ(engine->process_signals(none), 0);
    EXPECT_TRUE(lines.empty());
}

// Lot sizing as the engine runs it for a record, from the account the terminal reports.
struct LotCase {
    const char* name;
    double equity;
    const char* currency;
    // Missing keys are part of the test: a record without confidence is sized as 50 %, and one
    // without a grade as C.
    Json record;
    double lot;
    const char* line;  // one INFO or WARNING line expected
};

// Joins the engine fixture with the parameter interface. TestWithParam would not do, since it
// brings in a second testing::Test base next to the fixture's.
class LotSizing : public EngineFixture, public ::testing::WithParamInterface<LotCase> {};

TEST_P(LotSizing, FromTheAccountInDollars) {
    const auto& c = GetParam();
    broker->set_equity(c.equity, c.currency);
    EXPECT_DOUBLE_EQ(engine->calculate_lot_size(c.record), c.lot);
    EXPECT_TRUE(logged_prefix(c.line)) << all_lines();
}

// The rows cover conversion, reading of the record and fallback. 100,000 JPY becomes 670 USD and
// 600 EUR becomes 630 USD, while an unknown currency is taken one to one. A confidence of 75 is
// read as 75 %, but the text "0.9" is ignored and replaced by 50 %, which lowers the lot at 700
// USD from 0.05 to 0.04. Zero, negative and non-finite equity give the default lot of 0.01.
INSTANTIATE_TEST_SUITE_P(
    Cases, LotSizing,
    ::testing::Values(
        LotCase{
            "YenAccountOrdinary", 100000, "JPY",
            Json{{"symbol", "EURUSD"}, {"confidence", 0.8}, {"grade", "A"}}, 0.05,
            "EURUSD: Dynamic lot - Equity=100,000.00 JPY ($670.00 USD), Confidence=80%, Grade=A, Lot=0.05"},
        LotCase{"YenAccountGold", 100000, "JPY",
                Json{{"symbol", "XAUUSD"}, {"confidence", 0.8}, {"grade", "A"}}, 0.01,
                "Account: 100,000.00 JPY = $670.00 USD"},
        LotCase{
            "UnknownCurrencyAtPar", 1000, "XYZ", Json{{"symbol", "EURUSD"}}, 0.05,
            "EURUSD: Dynamic lot - Equity=1,000.00 XYZ ($1,000.00 USD), Confidence=50%, Grade=C, Lot=0.05"},
        LotCase{"ConfidenceAsPercentage", 700, "USD",
                Json{{"symbol", "EURUSD"}, {"confidence", 75}, {"grade", "B"}}, 0.05,
                "EURUSD: Dynamic lot - Equity=700.00 USD ($700.00 USD), Confidence=75%, Grade=B, Lot=0.05"},
        LotCase{"ConfidenceAsTextEarnsNoBonus", 700, "USD",
                Json{{"symbol", "EURUSD"}, {"confidence", "0.9"}, {"grade", "B"}}, 0.04,
                "EURUSD: Dynamic lot - Equity=700.00 USD ($700.00 USD), Confidence=50%, Grade=B, Lot=0.04"},
        LotCase{"MissingGradeIsC", 600, "EUR", Json{{"symbol", "GBPUSD"}, {"confidence", 0.5}}, 0.03,
                "GBPUSD: Dynamic lot - Equity=600.00 EUR ($630.00 USD), Confidence=50%, Grade=C, Lot=0.03"},
        LotCase{"ZeroEquity", 0, "USD", Json{{"symbol", "EURUSD"}}, 0.01,
                "Equity is 0 or negative, using default lot"},
        LotCase{"NegativeEquity", -50, "USD", Json{{"symbol", "EURUSD"}}, 0.01,
                "Equity is 0 or negative, using default lot"},
        LotCase{"NaNEquity", std::numeric_limits<double>::quiet_NaN(), "USD", Json{{"symbol", "EURUSD"}},
                0.01, "Equity is not a valid number, using default lot"},
        LotCase{"InfiniteEquity", std::numeric_limits<double>::infinity(), "USD", Json{{"symbol", "EURUSD"}},
                0.01, "Equity is not a valid number, using default lot"},
        LotCase{"MinusInfiniteEquity", -std::numeric_limits<double>::infinity(), "USD",
                Json{{"symbol", "EURUSD"}}, 0.01, "Equity is not a valid number, using default lot"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the symbol's information the spread cannot be checked: the check refuses.
TEST_F(Execution, UnreadableSymbolInformationRefusesTheSpreadCheck) {
    // The terminal is connected but cannot describe the symbol. That differs from having no
    // terminal, where the spread check passes: here an order could really go out, so an unknown
    // spread has to stop it.
    broker->fail_symbol_reads(true);
    auto check = engine->check_spread("EURUSD");
    EXPECT_FALSE(check.acceptable);
    EXPECT_FALSE(check.readable);
    SignalRecord record = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(record));
    EXPECT_TRUE(
        logged("\u26a0\ufe0f EURUSD: Cannot read the symbol information to check the spread. Skipping trade.",
               "WARNING"))
        << all_lines();
    EXPECT_TRUE(broker->sent_orders().empty());
}

// An order without answer whose fill is not found may be open: it holds its symbol and counts
// against the limits until its position shows or the hold runs out.
TEST_F(Execution, UnconfirmedOrderHoldsItsSymbol) {
    // The broker records the order but gives no answer. execute_signal returns false although one
    // order was sent, so false does not prove that nothing is open; the "unconfirmed" flag in the
    // failure map tells the two apart.
    broker->drop_orders(true);
    SignalRecord first = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(first));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["unconfirmed"], true);
    // The tag sent as the order's comment is the only link to a fill that may turn up later. It is
    // taken from the failure map so the refusal below can be checked to name the same order.
    const std::string tag = failed[0]["order_comment"].get<std::string>();
    EXPECT_TRUE(terminal::is_order_tag(tag)) << tag;
    EXPECT_EQ(broker->sent_orders().size(), 1u);

    // The broker answers normally again, so the next refusal can be caused only by the hold and
    // not by another lost order.
    broker->drop_orders(false);
    SignalRecord again = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(again));
    EXPECT_TRUE(logged("EURUSD: An unconfirmed order (" + tag + ") may already be open", "WARNING"))
        << all_lines();
    EXPECT_EQ(broker->sent_orders().size(), 1u);

    // The hold ends at exactly UNCONFIRMED_HOLD after the order. No position has appeared by then,
    // so the symbol is released and a new order is allowed.
    clock->advance(engine::UNCONFIRMED_HOLD);
    SignalRecord later = api_record("EURUSD");
    EXPECT_TRUE(engine->execute_signal(later)) << all_lines();
}

// The wall clock set back (by hand or by a time sync) says nothing about the order: it is held for
// a whole hold from the time the clock now shows, never dropped.
TEST_F(Execution, UnconfirmedOrderIsStillHeldAfterTheClockGoesBack) {
    broker->drop_orders(true);
    SignalRecord first = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(first));
    ASSERT_EQ(failed.size(), 1u);
    broker->drop_orders(false);

    // With the clock an hour back, the order seems to lie in the future and its age would be
    // negative. The hold is then counted afresh from the new time: still refused one second before
    // a full UNCONFIRMED_HOLD has passed from there, free one second later.
    clock->advance(-std::chrono::hours(1));
    SignalRecord again = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(again)) << all_lines();
    EXPECT_EQ(broker->sent_orders().size(), 1u);

    clock->advance(engine::UNCONFIRMED_HOLD - std::chrono::seconds(1));
    SignalRecord still = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(still)) << all_lines();
    EXPECT_EQ(broker->sent_orders().size(), 1u);

    clock->advance(std::chrono::seconds(1));
    SignalRecord later = api_record("EURUSD");
    EXPECT_TRUE(engine->execute_signal(later)) << all_lines();
    EXPECT_EQ(broker->sent_orders().size(), 2u);
}

// A manual record tried again after its order went unanswered: the first order may have filled at
// that price level, so the same level is refused as an open position there would be; another level
// may still add an entry.
TEST_F(Execution, UnconfirmedManualOrderHoldsItsPriceLevel) {
    // Builds a manual record that differs only in its entry price, so each outcome below depends
    // on the price level alone.
    auto manual = [](double entry) {
        return SignalRecord{{"symbol", "EURUSD"},   {"direction", "BUY"}, {"source", "manual"},
                            {"entry_price", entry}, {"stop_loss", 1.09},  {"take_profit", 1.12}};
    };
    broker->drop_orders(true);
    SignalRecord first = manual(1.10000);
    EXPECT_FALSE(engine->execute_signal(first));
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(failed[0]["unconfirmed"], true);
    const std::string tag = failed[0]["order_comment"].get<std::string>();
    broker->drop_orders(false);

    SignalRecord again = manual(1.10000);
    EXPECT_FALSE(engine->execute_signal(again)) << all_lines();
    EXPECT_TRUE(logged("EURUSD: An unconfirmed order (" + tag + ") may already be open", "WARNING"))
        << all_lines();
    // A price of zero cannot be placed relative to the pending order. It is refused like the same
    // level would be, since passing it might open the same trade twice.
    SignalRecord unpriced = manual(0.0);
    EXPECT_FALSE(engine->execute_signal(unpriced)) << all_lines();
    EXPECT_EQ(broker->sent_orders().size(), 1u);

    // 1.09 is about 0.9 % below the unanswered order's 1.10, well outside the 0.1 % band, so it
    // counts as a separate entry and is sent even though the first order is still unresolved.
    SignalRecord other_level = manual(1.09000);
    EXPECT_TRUE(engine->execute_signal(other_level)) << all_lines();
    EXPECT_EQ(broker->sent_orders().size(), 2u);
}

// With a limit of one, the unanswered order for EURUSD takes the only place, so even a different
// instrument is refused. Leaving it out of the count could exceed the limit once its fill appears.
TEST_F(Execution, UnconfirmedOrderCountsAgainstTheAccountLimit) {
    engine::TradingConfig config;
    config.max_concurrent_trades = 1;
    make_engine(nullptr, nullptr, config);
    broker->drop_orders(true);
    SignalRecord first = api_record("EURUSD");
    EXPECT_FALSE(engine->execute_signal(first));
    broker->drop_orders(false);
    SignalRecord other = api_record("GBPUSD");
    EXPECT_FALSE(engine->execute_signal(other));
    EXPECT_TRUE(logged("Max positions reached: 1", "WARNING")) << all_lines();
    EXPECT_EQ(broker->sent_orders().size(), 1u);
}

// When the account cannot be read there is no equity to size from, and the configured default is
// used unchanged: 0.01 by default, then 0.02 after the engine is rebuilt. The broker keeps failing
// its account reads throughout.
TEST_F(Execution, UnreadableAccountGivesTheDefaultLot) {
    broker->fail_account_reads(true);
    EXPECT_DOUBLE_EQ(engine->calculate_lot_size(api_record("EURUSD")), 0.01);
    EXPECT_TRUE(logged("Failed to get account info, using default lot", "WARNING"));
    engine::TradingConfig config;
    config.default_lot_size = 0.02;
    make_engine(nullptr, nullptr, config);
    EXPECT_DOUBLE_EQ(engine->calculate_lot_size(api_record("EURUSD")), 0.02);
}

// SUCCESS is the engine's own level, so it travels inside the text while the channel line is
// written as INFO. The callback gets the message and the level apart. A call without a level
// counts as INFO.
TEST_F(Execution, LogLinesGoToTheChannelWhateverTheLevel) {
    mvx::test::LogCapture capture;
    engine->log("Something happened", "SUCCESS");
    engine->log("Plain");
    EXPECT_TRUE(capture.contains("signal_trading_manager - INFO - [SUCCESS] Something happened"));
    EXPECT_TRUE(capture.contains("signal_trading_manager - INFO - [INFO] Plain"));
    EXPECT_TRUE(logged("Something happened", "SUCCESS"));
    EXPECT_TRUE(logged("Plain", "INFO"));
}

}  // namespace
}  // namespace mvx::engine_test

namespace mvx::engine_test {
namespace {

// Here the engine is built without services and sets up the process-wide ones itself, with its
// data under HOME. HOME must therefore point into the temporary folder before each construction,
// or the test would touch the user's real data.
TEST(EngineConstruction, ProcessWideGuardsAndFilter) {
    mvx::test::TempDir home;
    mvx::test::LogCapture capture;
    auto broker = std::make_shared<ScriptedTerminal>();
    terminal::MT5Executor executor{broker};
    mvx::service::MarovintexAPIClient api{"http://127.0.0.1:9"};
    {
        // An application data folder that cannot be made: the journal is left out.
        { std::ofstream(home / "not-a-folder") << "x"; }
        // HOME names an ordinary file, so no folder can be made below it and opening the journal
        // fails. The constructor must log that and carry on with a null journal instead of
        // throwing.
        mvx::test::ScopedEnv env("HOME", (home / "not-a-folder").string());
        engine::SignalTradingManager engine(api, executor);
        EXPECT_EQ(engine.db_manager, nullptr);
        EXPECT_TRUE(
            capture.contains("signal_trading_manager - ERROR - Failed to initialize Database Manager: "))
            << capture.all();
    }
    mvx::test::ScopedEnv env("HOME", home.path().string());
    // The second construction in the same process succeeds, so the earlier failure is not
    // remembered: the journal is tried again once HOME is usable.
    engine::SignalTradingManager engine(api, executor);
    EXPECT_NE(engine.db_manager, nullptr);
    EXPECT_TRUE(capture.contains("Database Manager initialized for loss protection"));
    // Nothing beside the test program: the engine runs without the loss filter.
    ASSERT_NE(engine.quellmark, nullptr);
    EXPECT_FALSE(engine.quellmark->available());
    // Pins the default limits, and checks that the session tracker was given the same 15 that the
    // configuration holds.
    EXPECT_EQ(engine.config.max_trades_per_session, 15);
    EXPECT_EQ(engine.session_tracker.max_trades(), 15);
    EXPECT_DOUBLE_EQ(engine.cooldown_tracker.cooldown_hours(), 2.0);
}

}  // namespace
}  // namespace mvx::engine_test
