// The stand-in service signals instruments by the names every simulated broker resolves: each
// instrument it can signal trades on each broker profile.

#include <gtest/gtest.h>

#include <set>

#include "engine/signal_trading_manager.h"
#include "simulator/market/market_model.h"
#include "simulator/service/signal_generator.h"
#include "simulator/terminal/broker_profiles.h"
#include "simulator/terminal/simulated_terminal.h"
#include "terminal/mt5_executor.h"
#include "test_support.h"

namespace mvx::engine_test {
namespace {

TEST(DemoInstruments, EverySignalledInstrumentResolvesOnEveryBroker) {
    test::ScopedManualClock clock;
    sim::MarketModel model(sim::DEFAULT_SIM_SEED);
    std::set<std::string> names;
    for (const auto& market_name : model.instruments()) names.insert(sim::signal_symbol_name(market_name));
    EXPECT_TRUE(names.count("DE30"));
    EXPECT_FALSE(names.count("GER40"));

    for (const auto& profile : sim::broker_profiles()) {
        SCOPED_TRACE(profile.key);
        sim::SimulatedTerminal::Options o;
        o.profile = profile.key;
        auto terminal = std::make_shared<sim::SimulatedTerminal>(o);
        terminal::MT5Executor executor(terminal, terminal::TerminalLocator{});
        const auto& account = profile.accounts.front();
        ASSERT_TRUE(executor.connect(account.login, account.password, account.server)["success"].get<bool>());
        for (const auto& name : names) {
            auto resolved = executor.resolve_symbol(name);
            ASSERT_TRUE(resolved) << name;
            // The broker's symbol is the same instrument, not a namesake.
            auto info = executor.get_symbol_info(name);
            ASSERT_TRUE(info) << name;
            EXPECT_EQ(engine::loss_block_key(*resolved), name) << name << " -> " << *resolved;
        }
    }

    // What the service sends at a time every market is open uses those names.
    sim::SignalOptions options;
    options.max_signals = -1;
    options.min_confidence = 0.0;
    for (const auto& s : sim::generate_active_signals(model, test::utc(2026, 1, 6, 15, 0), options))
        EXPECT_TRUE(names.count(s["symbol"].get<std::string>())) << s.dump();
}

}  // namespace
}  // namespace mvx::engine_test
