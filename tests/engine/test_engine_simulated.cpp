// Whole signal cycles on the simulated broker terminal with signals from the stand-in web service,
// both on the same market model: fetch, filter, rank, size, place, and what a second cycle and a
// losing close change.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "journal/equity_guard_manager.h"
#include "service/api_client.h"
#include "simulator/service/web_service.h"
#include "simulator/terminal/simulated_terminal.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::engine_test {
namespace {

using Json = nlohmann::ordered_json;
using engine::SignalRecord;

// Runs the real engine, executor, API client and journals against an in-process broker and a local
// web service. The fixture builds them in dependency order and hooks the engine's callbacks, so
// that log lines, fills and failures collect in vectors. Each test then calls fetch_signals, hands
// the result to process_signals, and compares those vectors with the positions the executor reads
// back. A manual clock set before anything is built decides which markets are open, when a block
// ends, and which pauses are recorded.
constexpr const char* kToken = "sim-engine-token";

class SimulatedCycle : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimulatedTerminal::Options options;
        options.seed = sim::DEFAULT_SIM_SEED;
        options.profile = "kestrel";  // broker names with an "m" suffix
        terminal = std::make_shared<sim::SimulatedTerminal>(options);
        // The member named terminal does not hide the namespace here, because lookup of a name
        // before :: ignores variables. The executor shares the terminal with the fixture.
        executor = std::make_unique<terminal::MT5Executor>(terminal);
        auto connected = executor->connect(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
        ASSERT_TRUE(connected.value("success", false)) << connected.dump();

        sim::WebServiceConfig config;
        config.seed = sim::DEFAULT_SIM_SEED;
        // US30 is listed on purpose: at the fixture's hour its market is closed, so it exercises
        // the skip when the service sends it.
        config.signals.instruments = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD", "XAUUSD", "US30"};
        config.signals.min_confidence = 0.0;
        config.signals.max_signals = 8;
        sim::ServiceUser user;
        user.token = kToken;
        config.users.push_back(user);
        service = std::make_unique<sim::WebService>(config);
        // The service has to be running before the client is built, since the client takes its
        // base_url, and the user has to be in the config before the service is made from it.
        ASSERT_TRUE(service->start()) << service->error();
        client = std::make_unique<service::MarovintexAPIClient>(service->base_url());
        client->set_token(kToken);

        // The engine is given the client and executor by dereference and the journals by address,
        // so the fixture has to keep all four alive for as long as the engine exists.
        engine = std::make_unique<engine::SignalTradingManager>(
            *client, *executor, engine::TradingConfig{15, 15, 2.0, 0.1, 0.01}, nullptr,
            engine::EngineServices{&guard, &db, nullptr});
        engine->on_log = [this](const std::string& m, const std::string& level) {
            lines.emplace_back(m, level);
        };
        engine->on_trade_executed = [this](const Json& t) { executed.push_back(t); };
        engine->on_trade_failed = [this](const Json& f) { failed.push_back(f); };
    }
    void TearDown() override { service->stop(); }

    // Compares the whole message, leading spaces included, and ignores the level; a reworded log
    // line in the engine therefore breaks these tests.
    bool logged(const std::string& message) const {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.first == message; });
    }
    std::string all_lines() const {
        std::string s;
        for (const auto& l : lines) s += "[" + l.second + "] " + l.first + "\n";
        return s;
    }

    test::ScopedEnv tz{"TZ", std::string("UTC")};
    // 10:00 UTC in January is 05:00 in New York. The clock is declared ahead of the objects that
    // run on it, so it is also destroyed after them.
    test::ScopedManualClock clock{test::utc(2026, 1, 7, 10, 0)};  // Wednesday: New York still closed
    test::TempDir dir;
    std::shared_ptr<sim::SimulatedTerminal> terminal;
    std::unique_ptr<terminal::MT5Executor> executor;
    std::unique_ptr<sim::WebService> service;
    std::unique_ptr<service::MarovintexAPIClient> client;
    // The database lives in the temporary folder, so it is declared after dir and closes before
    // the folder goes.
    journal::DatabaseManager db{dir / "trading_stats.db"};
    journal::EquityGuardManager guard{dir.path()};
    // Declared after the client, executor and journals it uses: members are destroyed in reverse
    // order, so the engine goes before them.
    std::unique_ptr<engine::SignalTradingManager> engine;
    std::vector<std::pair<std::string, std::string>> lines;
    std::vector<Json> executed;
    std::vector<Json> failed;
};

TEST_F(SimulatedCycle, ServiceSignalsAreRankedSizedAndPlacedOnTheBroker) {
    auto signals = engine->fetch_signals();
    ASSERT_GE(signals.size(), 4u) << all_lines();
    // A set counts an instrument once however many signals name it, which matches the rule of one
    // position per instrument. US30 is left out because its market is closed.
    std::set<std::string> tradeable;
    for (const auto& s : signals)
        if (s["symbol"] != "US30") tradeable.insert(s["symbol"].get<std::string>());
    // Worst first, so the engine has to do the ranking itself.
    std::reverse(signals.begin(), signals.end());
    // The copy keeps the records as fetched, so the checks below do not depend on what
    // process_signals does to its argument.
    const std::vector<SignalRecord> as_sent = signals;

    // Forgets pauses made while fetching, so that the count of pauses below covers the orders
    // alone.
    clock->clear_sleeps();
    const int opened = engine->process_signals(signals);
    EXPECT_EQ(opened, static_cast<int>(tradeable.size())) << all_lines();
    EXPECT_TRUE(failed.empty()) << all_lines();
    if (std::any_of(as_sent.begin(), as_sent.end(), [](const auto& s) { return s["symbol"] == "US30"; })) {
        EXPECT_TRUE(logged("  SKIP: Market closed for US30"));
    }

    auto positions = executor->get_positions();
    ASSERT_EQ(positions.size(), executed.size());
    // Starts above a full confidence of 1.0, so the first trade passes; after that each trade may
    // equal the one before it but not exceed it.
    double last_confidence = 2.0;
    for (const auto& trade : executed) {
        const std::string symbol = trade["symbol"].get<std::string>();
        auto sent = std::find_if(as_sent.begin(), as_sent.end(),
                                 [&](const auto& s) { return s["symbol"] == symbol; });
        ASSERT_NE(sent, as_sent.end()) << symbol;
        // Highest confidence first.
        const double confidence = (*sent)["confidence"].get<double>();
        EXPECT_LE(confidence, last_confidence) << symbol;
        last_confidence = confidence;
        // A 10,000 USD account: the top lot, and the tight cap for gold.
        EXPECT_DOUBLE_EQ(trade["lot_size"].get<double>(), symbol == "XAUUSD" ? 0.03 : 0.1) << symbol;
        EXPECT_EQ(trade["direction"], (*sent)["direction"]);
        EXPECT_EQ(trade["sl"], (*sent)["stop_loss"]);
        EXPECT_EQ(trade["tp"], (*sent)["take_profit"]);

        // Matched by ticket, because the position carries the broker's symbol and the trade the
        // signal's.
        auto p = std::find_if(positions.begin(), positions.end(),
                              [&](const auto& pos) { return trade["ticket"] == pos.ticket; });
        ASSERT_NE(p, positions.end()) << symbol;
        EXPECT_EQ(p->symbol, symbol + "m");  // the broker's own name
        EXPECT_EQ(p->type, trade["direction"].get<std::string>());
        EXPECT_DOUBLE_EQ(p->volume, trade["lot_size"].get<double>());
        EXPECT_DOUBLE_EQ(p->sl, (*sent)["stop_loss"].get<double>()) << symbol;
        EXPECT_DOUBLE_EQ(p->tp, (*sent)["take_profit"].get<double>()) << symbol;
        EXPECT_DOUBLE_EQ(trade["price"].get<double>(), p->open_price) << symbol;
        EXPECT_TRUE(engine->cooldown_tracker.is_in_cooldown(symbol));
    }
    // One pause between two successive orders, none after the last.
    const auto sleeps = clock->sleeps();
    // Counts pauses of exactly two seconds and ignores other lengths: five orders would need four
    // of them.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(2000)), opened - 1);

    // The next cycle finds every instrument open already.
    lines.clear();
    auto again = engine->fetch_signals();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(engine->process_signals(again), 0);
    EXPECT_TRUE(logged("No tradeable signals after filtering")) << all_lines();
    EXPECT_EQ(executor->get_positions().size(), positions.size());
}

// Goes through a full first cycle, closes one position, reports a loss for it, and runs a second
// cycle in which nothing may open.
TEST_F(SimulatedCycle, LosingCloseBlocksTheInstrumentUntilFive) {
    auto signals = engine->fetch_signals();
    ASSERT_GT(engine->process_signals(signals), 0) << all_lines();
    auto positions = executor->get_positions();
    ASSERT_FALSE(positions.empty());

    // The position monitor's part: a position closes at a loss and its instrument is blocked.
    const auto closed = positions.front();
    // The position has to be gone first; otherwise the second cycle would drop the instrument for
    // being open and never show the block.
    ASSERT_TRUE(executor->close_position(closed.ticket).success);
    // The loss is handed in as a fixed figure, not read from the closed deal, so the expected text
    // does not depend on the simulated price.
    engine->block_symbol_for_loss(closed.symbol, -15.0);
    // The signal's own name, which the broker calls differently (EURUSD as EURUSDm).
    auto opened = std::find_if(executed.begin(), executed.end(),
                               [&](const Json& t) { return t["ticket"] == closed.ticket; });
    ASSERT_NE(opened, executed.end());
    const std::string standard = (*opened)["symbol"].get<std::string>();
    // Makes sure the two names really differ, without which the next check could not show that the
    // engine translated the broker's name.
    ASSERT_NE(closed.symbol, standard);
    EXPECT_TRUE(logged("\u26d4 " + standard + " BLOCKED until 5 AM due to loss ($15.00)")) << all_lines();

    lines.clear();
    auto next = engine->fetch_signals();
    // The other instruments are still open and the closed one is blocked, so nothing is left to
    // trade.
    EXPECT_EQ(engine->process_signals(next), 0);
    // The block comes after the filters: the instrument is logged as passing them and is then
    // refused.
    EXPECT_TRUE(logged("  OK: " + standard + " passed all filters")) << all_lines();
    // The clock stands at 10:00 on the 7th, past that day's 05:00, so the reset falls on the 8th.
    EXPECT_TRUE(
        logged("\u26d4 " + standard + ": Symbol blocked due to loss ($15.00). Resets at 2026-01-08T05:00"))
        << all_lines();
}

}  // namespace
}  // namespace mvx::engine_test
