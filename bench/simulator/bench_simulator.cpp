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
    o.random_execution = false;  // every order fills: the loops below open and close in turn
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
struct RoundTrips {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kTuesday);
    std::shared_ptr<sim::SimulatedTerminal> terminal;
    unsigned long long ticket = 0;

    explicit RoundTrips(const std::filesystem::path& file) : terminal(make_terminal(clock, file)) {}

    // One order: opens a position, or closes the one it opened before. Each is one deal.
    void send() {
        clock->advance(std::chrono::seconds(1));
        TradeRequest r;
        r.symbol = "EURUSDm";
        r.volume = 0.01;
        r.type = ORDER_TYPE_BUY;
        r.type_filling = ORDER_FILLING_FOK;
        if (ticket) {
            r.type = ORDER_TYPE_SELL;
            r.position = ticket;
        }
        auto res = terminal->order_send(r);
        ticket = ticket ? 0 : res->order;
    }
};

void BM_OrderSendInMemory(benchmark::State& state) {
    RoundTrips trips({});
    for (auto _ : state) trips.send();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderSendInMemory);

// With the state file and a history of range(0) deals already booked: the cost of an order must
// not grow with the history.
void BM_OrderSendWithStateFile(benchmark::State& state) {
    auto dir = std::filesystem::temp_directory_path() / "mvx_bench_sim";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        RoundTrips trips(dir / "state.json");
        for (long long i = 0; i < state.range(0); ++i) trips.send();
        for (auto _ : state) trips.send();
        state.SetItemsProcessed(state.iterations());
        state.counters["deals"] = static_cast<double>(
            trips.terminal->history_deals_get(0LL, 1LL << 40).value_or(std::vector<TradeDeal>{}).size());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OrderSendWithStateFile)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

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
