/*
 * Runs three trading threads, a polling thread and a thread that moves time and prices against one
 * simulated terminal, then compares its final state with what the traders counted. The traders end
 * after a fixed number of rounds, while the other two loop until the done flag is set. The
 * counters are atomic, and the checks start only once the threads have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim_terminal_fixture.h"

namespace mvx::sim {
namespace {

using namespace test_support;

// Traders, watchers and a clock-and-price driver at once, as the program's GUI thread, engine,
// position monitor and statistics sync call the terminal. Run under ThreadSanitizer as well.
TEST_F(SimTerminalTest, ManyThreadsAtOnceKeepTheAccountConsistent) {
    start();
    const double start_balance = balance();
    constexpr int kTraders = 3;
    constexpr int kRounds = 40;
    std::atomic<int> opened{0}, closed{0}, failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;

    for (int t = 0; t < kTraders; ++t) {
        threads.emplace_back([&, t] {
            const std::string symbol = t == 0 ? "EURUSDm" : t == 1 ? "XAUUSDm" : "USDJPYm";
            for (int i = 0; i < kRounds; ++i) {
                TradeRequest r;
                r.symbol = symbol;
                r.volume = 0.01;
                r.type = i % 2 ? ORDER_TYPE_SELL : ORDER_TYPE_BUY;
                r.type_filling = ORDER_FILLING_IOC;
                auto res = api().order_send(r);
                if (!res || res->retcode != TRADE_RETCODE_DONE) {
                    ++failures;
                    continue;
                }
                ++opened;
                // Rounds 0, 3, ..., 39 keep their position, 14 per trader, so with no failures at
                // least 42 positions remain for the equity check.
                if (i % 3 == 0) continue;  // leave some open
                auto p = api().positions_get(res->order);
                if (!p || p->empty()) continue;
                TradeRequest c = r;
                c.type = r.type == ORDER_TYPE_BUY ? ORDER_TYPE_SELL : ORDER_TYPE_BUY;
                c.position = res->order;
                auto cres = api().order_send(c);
                if (cres && cres->retcode == TRADE_RETCODE_DONE) ++closed;
            }
        });
    }
    threads.emplace_back([&] {
        while (!done) {
            api().account_info();
            api().positions_get();
            api().symbols_get();
            api().copy_rates_from_pos("GBPUSDm", TIMEFRAME_M15, 0, 50);
            api().last_error();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            clock->advance(std::chrono::seconds(5));
            // At round 0 both conditions hold, so the pin is dropped at once; the one set at round
            // 7 is 1.10007/1.10017 and lasts until round 11.
            if (i % 7 == 0) sim->pin_price("EURUSD", 1.1 + (i % 10) * 1e-5, 1.1001 + (i % 10) * 1e-5);
            if (i % 11 == 0) sim->unpin_price("EURUSD");
            api().symbol_info("EURUSDm");
            api().symbol_info_tick("XAUUSDm");
        }
    });
    for (int t = 0; t < kTraders; ++t) threads[static_cast<std::size_t>(t)].join();
    // Set only after the traders are joined, so the load lasts as long as they trade, and before
    // the next joins, which would otherwise wait forever.
    done = true;
    for (std::size_t t = kTraders; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(opened.load(), kTraders * kRounds);
    const auto positions = api().positions_get().value();
    EXPECT_EQ(static_cast<int>(positions.size()), opened.load() - closed.load());
    auto account = api().account_info().value();
    double floating = 0;
    for (const auto& p : positions) floating += p.profit + p.swap;
    // Cent rounding can add up, so the allowed gap grows with the count: 42 open positions allow
    // 0.43.
    EXPECT_NEAR(account.equity, account.balance + floating, 0.01 * (1 + positions.size()));
    EXPECT_NE(account.balance, start_balance);  // the closed round trips paid their spreads
}

}  // namespace
}  // namespace mvx::sim
