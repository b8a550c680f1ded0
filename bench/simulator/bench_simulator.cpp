// Throughput of the simulated terminal and of the market model's history.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "simulator/terminal/simulated_terminal.h"

namespace {

using namespace mvx;
using namespace mvx::terminal;

const SystemTime kTuesday = from_epoch_seconds(1767693600);  // 2026-01-06 10:00 UTC

std::shared_ptr<sim::SimulatedTerminal> make_terminal(std::shared_ptr<ManualClock> clock,
                                                      const std::filesystem::path& state = {}) {
    sim::SimulatedTerminal::Options o;
    o.clock = std::move(clock);
    o.state_file = state;
    auto t = std::make_shared<sim::SimulatedTerminal>(o);
    t->initialize();
    return t;
}

// symbol_info with the clock moving a second per call, so every call prices a fresh tick.
void BM_SymbolInfo(benchmark::State& state) {
    auto clock = std::make_shared<ManualClock>(kTuesday);
    auto terminal = make_terminal(clock);
    for (auto _ : state) {
        clock->advance(std::chrono::seconds(1));
        benchmark::DoNotOptimize(terminal->symbol_info("EURJPYm"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SymbolInfo);

// order_send, opening and closing in turn, with the account in memory or in a state file.
void order_send_loop(benchmark::State& state, const std::filesystem::path& file) {
    auto clock = std::make_shared<ManualClock>(kTuesday);
    auto terminal = make_terminal(clock, file);
    TradeRequest open;
    open.symbol = "EURUSDm";
    open.volume = 0.01;
    open.type = ORDER_TYPE_BUY;
    open.type_filling = ORDER_FILLING_FOK;
    unsigned long long ticket = 0;
    for (auto _ : state) {
        clock->advance(std::chrono::seconds(1));
        TradeRequest r = open;
        if (ticket) {
            r.type = ORDER_TYPE_SELL;
            r.position = ticket;
        }
        auto res = terminal->order_send(r);
        ticket = ticket ? 0 : res->order;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OrderSendInMemory(benchmark::State& state) { order_send_loop(state, {}); }
BENCHMARK(BM_OrderSendInMemory);

void BM_OrderSendWithStateFile(benchmark::State& state) {
    auto dir = std::filesystem::temp_directory_path() / "mvx_bench_sim";
    std::filesystem::create_directories(dir);
    order_send_loop(state, dir / "state.json");
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OrderSendWithStateFile);

// 1000 quarter-hour bars for 40 instruments from a new model (nothing cached), as a back-test of
// the whole symbol list asks for them, and again from a model that has them cached.
void BM_Bars1000M15x40Cold(benchmark::State& state) {
    for (auto _ : state) {
        sim::MarketModel model(7);
        auto names = model.instruments();
        for (std::size_t i = 0; i < 40 && i < names.size(); ++i)
            benchmark::DoNotOptimize(model.bars(names[i], TIMEFRAME_M15, kTuesday, 1000));
    }
}
BENCHMARK(BM_Bars1000M15x40Cold)->Unit(benchmark::kMillisecond);

void BM_Bars1000M15x40Cached(benchmark::State& state) {
    sim::MarketModel model(7);
    auto names = model.instruments();
    for (auto _ : state)
        for (std::size_t i = 0; i < 40 && i < names.size(); ++i)
            benchmark::DoNotOptimize(model.bars(names[i], TIMEFRAME_M15, kTuesday, 1000));
}
BENCHMARK(BM_Bars1000M15x40Cached)->Unit(benchmark::kMillisecond);

}  // namespace
