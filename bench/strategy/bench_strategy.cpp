// The role-based strategy's costs: the indicator pass over 1000 bars against the floor of any full
// pass (one loop with only the two simple and the three exponential means of the closes), and the
// back-test gate of 30 symbols x 1000 M15 bars against the indicator pass over the same bars.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "simulator/terminal/simulated_terminal.h"
#include "strategy/entry_rules.h"
#include "strategy/role_based_trader.h"

namespace {

using namespace mvx;
using namespace mvx::strategy;

const SystemTime kTuesday = from_epoch_seconds(1767693600);  // 2026-01-06 10:00 UTC

struct Market {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kTuesday);
    std::shared_ptr<sim::SimulatedTerminal> terminal;
    std::vector<std::string> symbols;                 // the 30 cheapest tradeable ones
    std::vector<std::vector<terminal::Bar>> history;  // their 1000 M15 bars

    Market() {
        sim::SimulatedTerminal::Options o;
        o.clock = clock;
        terminal = std::make_shared<sim::SimulatedTerminal>(o);
        terminal->initialize();
        // The cheapest tradeable symbols first, then any other the broker lists, until 30 have a full
        // history (the simulated broker has fewer than 30 cheap ones).
        RoleBasedTrader trader([](const std::string&, const std::string&) {}, terminal);
        std::vector<std::string> names;
        for (const auto& s : trader.get_tradeable_symbols()) names.push_back(s.symbol);
        for (const auto& s : terminal->symbols_get().value_or(std::vector<terminal::SymbolInfo>{}))
            names.push_back(s.name);
        for (const auto& name : names) {
            if (symbols.size() == 30) break;
            if (std::find(symbols.begin(), symbols.end(), name) != symbols.end()) continue;
            auto bars = terminal->copy_rates_from_pos(name, terminal::TIMEFRAME_M15, 0, 1000);
            if (!bars || bars->size() < 1000) continue;
            symbols.push_back(name);
            history.push_back(std::move(*bars));
        }
    }
};

Market& market() {
    static Market m;
    return m;
}

RoleBasedTrader quiet_trader() {
    return RoleBasedTrader([](const std::string&, const std::string&) {}, market().terminal);
}

// ---- indicators of 1000 bars ----

void BM_IndicatorPass(benchmark::State& state) {
    const auto& bars = market().history.front();
    auto trader = quiet_trader();
    for (auto _ : state) benchmark::DoNotOptimize(trader._calculate_indicators_manual(bars));
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(bars.size()));
}
BENCHMARK(BM_IndicatorPass);

// The same pass into a table whose columns are already allocated: the arithmetic alone.
void BM_IndicatorPassInPlace(benchmark::State& state) {
    const auto& bars = market().history.front();
    BarTable table = BarTable::from_bars(bars);
    const auto periods = quiet_trader().indicator_periods();
    for (auto _ : state) {
        calculate_indicators_manual(table, periods);
        benchmark::DoNotOptimize(table.adx.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(bars.size()));
}
BENCHMARK(BM_IndicatorPassInPlace);

// The least any full pass does: SMA 10 and 50 and EMA 12, 26 and 9 (of their difference) of the
// closes, in one loop, into freshly allocated columns as the full pass returns them.
void BM_FloorTwoSmasThreeEmas(benchmark::State& state) {
    const auto& bars = market().history.front();
    const std::size_t n = bars.size();
    std::vector<double> close(n);
    for (std::size_t i = 0; i < n; ++i) close[i] = bars[i].close;
    for (auto _ : state) {
        std::vector<double> sma10(n), sma50(n), ema12(n), ema26(n), ema9(n);
        const double a12 = 2.0 / 13, a26 = 2.0 / 27, a9 = 2.0 / 10;
        double s10 = 0, s50 = 0, e12 = close[0], e26 = close[0], e9 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double c = close[i];
            s10 += c - (i >= 10 ? close[i - 10] : 0.0);
            s50 += c - (i >= 50 ? close[i - 50] : 0.0);
            sma10[i] = s10 / 10;
            sma50[i] = s50 / 50;
            e12 = a12 * c + (1 - a12) * e12;
            e26 = a26 * c + (1 - a26) * e26;
            e9 = i ? a9 * (e12 - e26) + (1 - a9) * e9 : e12 - e26;
            ema12[i] = e12;
            ema26[i] = e26;
            ema9[i] = e9;
        }
        benchmark::DoNotOptimize(sma10.data());
        benchmark::DoNotOptimize(sma50.data());
        benchmark::DoNotOptimize(ema12.data());
        benchmark::DoNotOptimize(ema26.data());
        benchmark::DoNotOptimize(ema9.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(n));
}
BENCHMARK(BM_FloorTwoSmasThreeEmas);

// The rules' decision on every row of one history after the warm-up, as the back-test asks for it.
void BM_RulesOnEveryRow(benchmark::State& state) {
    const auto& bars = market().history.front();
    const BarTable table = quiet_trader()._calculate_indicators_manual(bars);
    const BarWindow rows(table, RoleBasedTrader::BACKTEST_WARMUP, table.size());
    for (auto _ : state) benchmark::DoNotOptimize(firing_sides(rows));
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(rows.size()));
}
BENCHMARK(BM_RulesOnEveryRow);

// ---- back-test gate: 30 symbols x 1000 M15 bars ----

// The indicator pass alone over the 30 histories, each into a table of its own as the pass returns it.
void BM_Gate30_IndicatorsOnly(benchmark::State& state) {
    auto trader = quiet_trader();
    for (auto _ : state)
        for (const auto& bars : market().history)
            benchmark::DoNotOptimize(trader._calculate_indicators_manual(bars));
    state.counters["symbols"] = static_cast<double>(market().history.size());
}
BENCHMARK(BM_Gate30_IndicatorsOnly)->Unit(benchmark::kMicrosecond);

// The same pass as the back-test runs it: into one table whose columns keep their room from symbol to
// symbol. The back-test's own cost is what it takes beyond this.
void BM_Gate30_IndicatorsIntoOneTable(benchmark::State& state) {
    auto trader = quiet_trader();
    BarTable table;
    for (auto _ : state)
        for (const auto& bars : market().history) {
            trader.calculate_indicators_into(table, bars);
            benchmark::DoNotOptimize(table.adx.data());
        }
    state.counters["symbols"] = static_cast<double>(market().history.size());
}
BENCHMARK(BM_Gate30_IndicatorsIntoOneTable)->Unit(benchmark::kMicrosecond);

// The back-test of the same bars: the indicator pass, the rules on every row, the trades.
void BM_Gate30_Backtest(benchmark::State& state) {
    auto trader = quiet_trader();
    const auto& m = market();
    for (auto _ : state)
        for (std::size_t i = 0; i < m.symbols.size(); ++i)
            benchmark::DoNotOptimize(trader.backtest_bars(m.symbols[i], m.history[i]));
    state.counters["symbols"] = static_cast<double>(m.symbols.size());
    int trades = 0;
    for (std::size_t i = 0; i < m.symbols.size(); ++i)
        trades += trader.backtest_bars(m.symbols[i], m.history[i]).total_trades;
    state.counters["trades"] = trades;
}
BENCHMARK(BM_Gate30_Backtest)->Unit(benchmark::kMicrosecond);

// The whole gate as the selection runs it: the bars read from the simulated terminal, then the
// back-test (the terminal's pricing of the history is part of this figure).
void BM_Gate30_RunBacktestOnSimulatedTerminal(benchmark::State& state) {
    auto trader = quiet_trader();
    const auto& m = market();
    for (auto _ : state)
        for (const auto& symbol : m.symbols) benchmark::DoNotOptimize(trader.run_backtest(symbol));
    state.counters["symbols"] = static_cast<double>(m.symbols.size());
}
BENCHMARK(BM_Gate30_RunBacktestOnSimulatedTerminal)->Unit(benchmark::kMillisecond);

}  // namespace
