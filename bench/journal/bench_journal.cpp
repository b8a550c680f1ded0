// The statistics page's journal queries on a year of data (year_journal.h).

#include <benchmark/benchmark.h>

#include "journal/database_manager.h"
#include "year_journal.h"

using namespace mvx;
using namespace mvx::journal;
using mvx::bench::ACCOUNT;

namespace {

// Hands out the shared journal. Each benchmark below fetches it before its timed loop, so the
// first one to run waits for the year of data to be built without that wait entering its figures.
mvx::bench::JournalData& data() { return mvx::bench::year_journal(); }

// Asks for a 30-day window of one account. The manual clock stands still, so each iteration covers
// the same rows.
void BM_get_statistics(benchmark::State& state) {
    auto& db = data().db();
    for (auto _ : state) benchmark::DoNotOptimize(db.get_statistics(30, ACCOUNT));
}
BENCHMARK(BM_get_statistics)->Unit(benchmark::kMillisecond);

void BM_get_equity_chart_data(benchmark::State& state) {
    auto& db = data().db();
    // Argument 0 leaves the account out of the call and 1 passes it. Every snapshot in this
    // journal belongs to ACCOUNT, so the filtered call has no other account's rows to drop.
    const bool by_account = state.range(0) != 0;
    size_t points = 0;
    for (auto _ : state) {
        auto chart = by_account ? db.get_equity_chart_data(30, ACCOUNT) : db.get_equity_chart_data(30);
        // Overwritten on each pass, so the counter set after the loop gives the size of the last
        // chart.
        points = chart.values.size();
        benchmark::DoNotOptimize(chart);
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_get_equity_chart_data)->ArgName("by_account")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The curve as the page reads it: the 30 days' snapshots reduced to 4,096 points.
void BM_get_equity_curve(benchmark::State& state) {
    auto& db = data().db();
    const int days = static_cast<int>(state.range(0));
    size_t points = 0;
    for (auto _ : state) {
        // Both windows hold far more than 4,096 snapshots: 30 days at one per 25 seconds are
        // 103,680 rows, 365 days about 1.26 million. The reduction therefore has work to do for
        // either argument.
        auto chart = db.get_equity_curve(days, ACCOUNT, 4096);
        points = chart.values.size();
        benchmark::DoNotOptimize(chart);
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_get_equity_curve)->ArgName("days")->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

void BM_get_equity_history(benchmark::State& state) {
    auto& db = data().db();
    const int days = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(db.get_equity_history(days, ACCOUNT));
}
BENCHMARK(BM_get_equity_history)->ArgName("days")->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

void BM_get_equity_snapshots(benchmark::State& state) {
    auto& db = data().db();
    const int days = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(db.get_equity_snapshots(days, ACCOUNT));
}
BENCHMARK(BM_get_equity_snapshots)->ArgName("days")->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

// The journal holds one summary row per local date with a closed trade, about 14 trades each
// (5,000 over 365 days), so this reads far fewer rows than the snapshot queries.
void BM_get_daily_summary(benchmark::State& state) {
    auto& db = data().db();
    for (auto _ : state) benchmark::DoNotOptimize(db.get_daily_summary(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_get_daily_summary)->ArgName("days")->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

void BM_get_weekly_summary(benchmark::State& state) {
    auto& db = data().db();
    for (auto _ : state) benchmark::DoNotOptimize(db.get_weekly_summary(static_cast<int>(state.range(0))));
}
// 52 weeks are 364 days, just inside the 365 days of data.
BENCHMARK(BM_get_weekly_summary)->ArgName("weeks")->Arg(12)->Arg(52)->Unit(benchmark::kMillisecond);

void BM_get_monthly_summary(benchmark::State& state) {
    auto& db = data().db();
    for (auto _ : state) benchmark::DoNotOptimize(db.get_monthly_summary(static_cast<int>(state.range(0))));
}
// 24 months reach back past the start of the data, so the larger argument asks for a longer period
// but finds at most the one year that was filled.
BENCHMARK(BM_get_monthly_summary)->ArgName("months")->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_get_daily_pnl_chart_data(benchmark::State& state) {
    auto& db = data().db();
    for (auto _ : state) benchmark::DoNotOptimize(db.get_daily_pnl_chart_data(30));
}
BENCHMARK(BM_get_daily_pnl_chart_data)->Unit(benchmark::kMillisecond);

void BM_get_latest_equity(benchmark::State& state) {
    auto& db = data().db();
    for (auto _ : state) benchmark::DoNotOptimize(db.get_latest_equity(ACCOUNT));
}
// Reported in microseconds, where the other queries here use milliseconds.
BENCHMARK(BM_get_latest_equity)->Unit(benchmark::kMicrosecond);

}  // namespace
