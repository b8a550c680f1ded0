#pragma once
// A simulated terminal on a manual clock, driven through the terminal interface.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "simulator/terminal/simulated_terminal.h"
#include "test_support.h"

namespace mvx::sim::test_support {

using namespace mvx::terminal;

// Tuesday 2026-01-06 10:00 UTC: every market but the stocks is open.
inline SystemTime tuesday() { return mvx::test::utc(2026, 1, 6, 10, 0, 0); }

inline SimulatedTerminal::Options options(std::shared_ptr<Clock> clock,
                                          const std::string& profile = "kestrel",
                                          const std::filesystem::path& state = {}, std::uint64_t seed = 7) {
    SimulatedTerminal::Options o;
    o.seed = seed;
    o.profile = profile;
    o.state_file = state;
    o.clock = std::move(clock);
    // Fills at the quote: the tests of exact prices and profits script any slippage they want; the
    // tests of the broker's randomness turn it on.
    o.random_execution = false;
    return o;
}

class SimTerminalTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(tuesday());
    std::shared_ptr<SimulatedTerminal> sim;

    TerminalApi& api() { return *sim; }

    void start(const std::string& profile = "kestrel", const std::filesystem::path& state = {}) {
        sim = std::make_shared<SimulatedTerminal>(options(clock, profile, state));
        ASSERT_TRUE(api().initialize());
    }

    // A market order at the current price.
    TradeRequest deal(const std::string& symbol, int type, double volume, int filling = ORDER_FILLING_FOK) {
        TradeRequest r;
        r.action = TRADE_ACTION_DEAL;
        r.symbol = symbol;
        r.volume = volume;
        r.type = type;
        auto tick = api().symbol_info_tick(symbol);
        r.price = tick ? (type == ORDER_TYPE_BUY ? tick->ask : tick->bid) : 0.0;
        r.deviation = 20;
        r.magic = 123456;
        r.comment = "test";
        r.type_filling = filling;
        return r;
    }

    OrderSendResult send_ok(const TradeRequest& r) {
        auto res = api().order_send(r);
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->retcode, TRADE_RETCODE_DONE) << res->comment;
        return *res;
    }

    // Closes a position by the opposite deal naming it.
    OrderSendResult close(unsigned long long ticket, int filling = ORDER_FILLING_FOK) {
        auto p = api().positions_get(ticket);
        EXPECT_TRUE(p && p->size() == 1);
        if (!p || p->empty()) return {};
        TradeRequest r =
            deal(p->front().symbol, p->front().type == POSITION_TYPE_BUY ? ORDER_TYPE_SELL : ORDER_TYPE_BUY,
                 p->front().volume, filling);
        r.position = ticket;
        return send_ok(r);
    }

    double balance() { return api().account_info().value().balance; }
    std::size_t open_positions() { return api().positions_get().value().size(); }
};

}  // namespace mvx::sim::test_support
