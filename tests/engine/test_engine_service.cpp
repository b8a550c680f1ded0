// The engine against the stand-in web service: fetching the active signals, a failing service, and
// one whole batch from the service to the terminal.

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "simulator/service/web_service.h"

namespace mvx::engine_test {
namespace {

constexpr const char* kToken = "engine-test-token";

// Adds a running web service, a client signed in to it, and a second engine that fetches through
// that client. Both engines share the executor, guard and journal, so state set through one can
// matter to the other.
class WithService : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        sim::WebServiceConfig config;
        sim::ServiceUser user;
        user.token = kToken;
        user.user = Json{{"id", 7}, {"name", "Tester"}};
        config.users.push_back(user);
        service = std::make_unique<sim::WebService>(config);
        ASSERT_TRUE(service->start()) << service->error();
        client = std::make_unique<mvx::service::MarovintexAPIClient>(service->base_url());
        client->set_token(kToken);
        service_engine = std::make_unique<engine::SignalTradingManager>(
            *client, executor, std::nullopt, nullptr, engine::EngineServices{&guard, &db, nullptr});
        // The copied callbacks capture the fixture and not the first engine, so both engines write
        // to the same lines, executed and failed.
        service_engine->on_log = engine->on_log;
        service_engine->on_trade_executed = engine->on_trade_executed;
        service_engine->on_trade_failed = engine->on_trade_failed;
    }
    void TearDown() override { service->stop(); }

    // Reverse destruction matters here as well: service_engine was given the client, so it has to
    // go first, and the service goes last.
    std::unique_ptr<sim::WebService> service;
    std::unique_ptr<mvx::service::MarovintexAPIClient> client;
    std::unique_ptr<engine::SignalTradingManager> service_engine;
};

// The two records differ on purpose: one uses "direction", the other "signal" and a confidence
// held as text. Fetching must hand both over unchanged, while the log line finds SELL under
// "signal" and writes N/A for the absent grade.
TEST_F(WithService, FetchedRecordsArriveAsTheServiceSentThem) {
    Json signals = Json::array({
        {{"symbol", "EURUSD"},
         {"direction", "BUY"},
         {"confidence", 0.81},
         {"grade", "B+"},
         {"extra", {{"k", 1}}}},
        {{"symbol", "GBPUSD"}, {"signal", "SELL"}, {"confidence", "0.7"}},
    });
    service->set_fixed_signals(signals);
    auto fetched = service_engine->fetch_signals();
    ASSERT_EQ(fetched.size(), 2u) << all_lines();
    EXPECT_EQ(fetched[0], signals[0]);
    EXPECT_EQ(fetched[1], signals[1]);
    EXPECT_TRUE(logged("[DEBUG] fetch_signals() called", "DEBUG"));
    EXPECT_TRUE(logged("[DEBUG] API result: success=True, signals_count=2", "DEBUG"));
    EXPECT_TRUE(logged("Fetched 2 signals from server", "INFO"));
    EXPECT_TRUE(logged("[DEBUG] Signal: EURUSD BUY Grade:B+", "DEBUG"));
    EXPECT_TRUE(logged("[DEBUG] Signal: GBPUSD SELL Grade:N/A", "DEBUG"));
}

// A failed fetch returns an empty list instead of throwing, and the "error" text of the reply's
// body ends up in the log.
TEST_F(WithService, ServiceFailureGivesNoSignals) {
    sim::ServiceFault fault;
    fault.path = "/api/signals/active";
    fault.status = 500;
    fault.body = R"({"error": "Signal engine under maintenance"})";
    service->add_fault(fault);
    EXPECT_TRUE(service_engine->fetch_signals().empty());
    EXPECT_TRUE(logged("[DEBUG] API result: success=False, signals_count=0", "DEBUG")) << all_lines();
    EXPECT_TRUE(logged("Failed to fetch signals: Signal engine under maintenance", "ERROR")) << all_lines();

    // A signed-out client is refused by the service in the same way.
    service->clear_faults();
    client->clear_token();
    // The first failure left a line with this same prefix; without clearing, the check below would
    // pass even if the second fetch logged nothing.
    lines.clear();
    EXPECT_TRUE(service_engine->fetch_signals().empty());
    EXPECT_TRUE(logged_prefix("Failed to fetch signals: ")) << all_lines();
}

TEST_F(WithService, ListEntryThatIsNotARecordCostsOnlyItself) {
    // The middle entry is plain text. It is dropped without failing the fetch, so GBPUSD, third in
    // the list, comes back at index 1.
    service->set_fixed_signals(Json::array({{{"symbol", "EURUSD"}}, "not a record", {{"symbol", "GBPUSD"}}}));
    auto signals = service_engine->fetch_signals();
    ASSERT_EQ(signals.size(), 2u) << all_lines();
    EXPECT_EQ(signals[1]["symbol"], "GBPUSD");
    EXPECT_FALSE(logged_prefix("Failed to fetch signals: ")) << all_lines();
}

// Six signals become three trades. The filter removes US30, whose market is closed, and XAUUSD,
// already held as GOLD, which leaves four. AUDUSD is still listed as ready and is stopped by its
// loss block only when its turn comes.
TEST_F(WithService, OneBatchFromServiceToTerminal) {
    broker->set_equity(2000, "USD");
    broker->add_symbol("GOLD", 2650.10, 2650.45, 35, 2, 0.01);
    broker->open_position("GOLD", terminal::POSITION_TYPE_BUY, 2600.0);
    // The block is set through the first engine, yet service_engine must respect it; the two have
    // only the guard and journal in common to carry it.
    engine->block_symbol_for_loss("AUDUSD", -3.2);
    service->set_fixed_signals(Json::array({
        {{"symbol", "EURUSD"},
         {"direction", "BUY"},
         {"confidence", 0.78},
         {"grade", "B"},
         {"entry_price", 1.1},
         {"stop_loss", 1.095},
         {"take_profit", 1.11}},
        {{"symbol", "US30"}, {"direction", "BUY"}, {"confidence", 0.99}, {"grade", "A+"}},  // market closed
        {{"symbol", "GBPUSD"},
         {"signal", "SELL"},
         {"confidence", 0.92},
         {"grade", "A+"},
         {"stop_loss", 1.28},
         {"take_profit", 1.25}},
        {{"symbol", "XAUUSD"}, {"direction", "BUY"}, {"confidence", 0.95}},  // gold already open as GOLD
        {{"symbol", "USDJPY"},
         {"direction", "SELL"},
         {"confidence", 0.6},
         {"grade", "C"},
         {"stop_loss", 151.5},
         {"take_profit", 147.0}},
        {{"symbol", "AUDUSD"}, {"direction", "BUY"}, {"confidence", 0.7}},  // blocked after a loss
    }));

    auto fetched = service_engine->fetch_signals();
    ASSERT_EQ(fetched.size(), 6u);
    // Forgets any sleeps recorded so far, so the count at the end covers process_signals alone.
    clock->clear_sleeps();
    EXPECT_EQ(service_engine->process_signals(fetched), 3) << all_lines();

    EXPECT_TRUE(logged("Tradeable after filter: 4/6", "INFO")) << all_lines();
    EXPECT_TRUE(logged("  SKIP: Market closed for US30", "WARNING"));
    // The loss of -3.2 is logged without its sign, and the block outlasts the day of the test,
    // which starts on 7 January at 10:00.
    EXPECT_TRUE(
        logged("\u26d4 AUDUSD: Symbol blocked due to loss ($3.20). Resets at 2026-01-08T05:00", "WARNING"));

    // Highest confidence first.
    std::vector<std::string> ready;
    // Collects only the unbroken run of arrow lines right after the heading and stops at the first
    // other line, so similar lines logged later cannot slip in.
    bool in_ready = false;
    for (const auto& [message, level] : lines) {
        if (message == "Signals ready for execution:")
            in_ready = true;
        else if (in_ready && message.rfind("  -> ", 0) == 0)
            ready.push_back(message);
        else if (in_ready)
            break;
    }
    // The confidences behind this order are 0.92, 0.78, 0.7 and 0.6, while the service sent EURUSD
    // first.
    EXPECT_EQ(ready, (std::vector<std::string>{"  -> GBPUSD SELL", "  -> EURUSD BUY", "  -> AUDUSD BUY",
                                               "  -> USDJPY SELL"}));

    // Has to stop the test on failure, since the loop below indexes three entries of executed.
    ASSERT_EQ(executed.size(), 3u);
    struct Expected {
        const char* symbol;
        const char* direction;
        // At 2000 USD the volume without a bonus is 0.06, as USDJPY with confidence 0.6 and grade
        // C shows. EURUSD at 0.78 gets 0.01 more, and GBPUSD at 0.92 with A+ gets 0.02 more.
        double lot;
        // A sell fills at the bid and a buy at the ask, hence 1.27000 for GBPUSD but 1.10010 for
        // EURUSD.
        double price;
        Json sl, tp;
    } expected[] = {
        {"GBPUSD", "SELL", 0.08, 1.27000, 1.28, 1.25},  // 2000 USD, confidence and grade bonuses
        {"EURUSD", "BUY", 0.07, 1.10010, 1.095, 1.11},  // confidence bonus only
        {"USDJPY", "SELL", 0.06, 150.000, 151.5, 147.0},
    };
    // Trades and positions are matched by order: gold was opened before the batch and holds index
    // 0, so trade i belongs to position i + 1.
    auto positions = broker->open_positions();
    for (size_t i = 0; i < 3; ++i) {
        const auto& e = expected[i];
        const Json& trade = executed[i];
        EXPECT_EQ(trade["symbol"], e.symbol);
        EXPECT_EQ(trade["direction"], e.direction);
        EXPECT_DOUBLE_EQ(trade["lot_size"].get<double>(), e.lot) << e.symbol;
        EXPECT_DOUBLE_EQ(trade["price"].get<double>(), e.price) << e.symbol;
        EXPECT_EQ(trade["sl"], e.sl);
        EXPECT_EQ(trade["tp"], e.tp);
        EXPECT_EQ(trade["source"], "api");
        // The position on the terminal carries the same volume and stops.
        const auto& p = positions.at(i + 1);  // the first one is the gold position
        EXPECT_EQ(trade["ticket"], p.ticket);
        EXPECT_EQ(p.symbol, e.symbol);
        EXPECT_DOUBLE_EQ(p.volume, e.lot);
        EXPECT_DOUBLE_EQ(p.sl, e.sl.get<double>());
        EXPECT_DOUBLE_EQ(p.tp, e.tp.get<double>());
        // A filled order must also start the symbol's cooldown in the engine that placed it.
        EXPECT_TRUE(service_engine->cooldown_tracker.is_in_cooldown(e.symbol));
    }
    // The blocked AUDUSD signal is a skip and not a failed trade, so it must not reach
    // on_trade_failed.
    EXPECT_TRUE(failed.empty());
    // A pause between successive successes, none after the last record.
    EXPECT_EQ(two_second_pauses(), 2);
}

}  // namespace
}  // namespace mvx::engine_test
