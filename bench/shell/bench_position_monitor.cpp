// One poll of the position monitor on the simulated broker with 200 open positions (the first poll,
// which journals them, is outside the measurement): the liveness check, the position list with a
// quote per position, the close detection, the trailing stop, the page's snapshots and the account
// read, with a journal in a temporary folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/settings.h"
#include "engine/signal_trading_manager.h"
#include "journal/database_manager.h"
#include "service/api_client.h"
#include "shell/position_monitor.h"
#include "shell/session_flow.h"
#include "shell/shell.h"
#include "shell/shell_view.h"
#include "shell/task_runner.h"
#include "shell/timers.h"
#include "simulator/terminal/simulated_terminal.h"
#include "support/memory_settings.h"
#include "terminal/mt5_executor.h"

using namespace mvx;

namespace {

// A view that draws nothing and answers no to the login dialog and to each confirmation, so no
// poll can wait for a user. Only show_positions() keeps something: the number of rows last shown,
// which the benchmark reads back.
class QuietView final : public shell::ShellView {
public:
    void add_log(const QString&, const QString&) override {}
    void show_status(const QString&) override {}
    void show_user(const QString&, bool) override {}
    void show_user_connecting() override {}
    bool run_login_dialog() override { return false; }
    void show_mt5_button_connected() override {}
    void show_account_badges(const QString&, const QString&) override {}
    void show_trading_running(bool) override {}
    void show_role_initializing(bool) override {}
    void show_role_status(int, double) override {}
    void warn(const QString&, const QString&) override {}
    bool confirm(const QString&, const QString&) override { return false; }
    void process_pending_events() override {}
    void show_positions(const std::vector<nlohmann::ordered_json>& snapshots) override {
        rows = snapshots.size();
    }
    void show_free_margin(double) override {}
    void show_position_stats(int, double) override {}
    void show_equity_snapshot(const nlohmann::ordered_json&) override {}
    void show_mt5_lost() override {}
    void show_update_dialog(const service::UpdateInfo&) override {}
    void update_stats(const nlohmann::ordered_json&) override {}
    bool is_role_based_mode() const override { return false; }
    void show_mt5_connected(bool, const QString&) override {}
    size_t rows = 0;
};

// Timers that never fire: the benchmark calls the poll itself.
class NoTimers final : public shell::TimerFactory {
    // Remembers the interval it was started with but reports itself inactive even after start(),
    // so code that asks is_active() sees a stopped timer.
    struct Idle final : shell::Timer {
        void start(int ms) override { interval = ms; }
        void stop() override {}
        bool is_active() const override { return false; }
        int interval_ms() const override { return interval; }
        int interval = 0;
    };

public:
    // The callback is dropped here and in single_shot(), so work that the shell puts on a timer
    // does not run in this benchmark.
    std::unique_ptr<shell::Timer> create(std::function<void()>) override { return std::make_unique<Idle>(); }
    void single_shot(int, std::function<void()>) override {}
};

void BM_PollWith200Positions(benchmark::State& state) {
    const int positions = static_cast<int>(state.range(0));
    auto clock = std::make_shared<ManualClock>(from_epoch_seconds(1767607200));  // Monday 10:00 UTC
    // The same clock object serves the process and the simulated terminal, so both agree on the
    // time. Nothing advances it, and every measured poll happens at the same instant.
    set_clock(clock);
    // Kept in a std::string because mkdtemp writes the final name into the buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mvx_bench_XXXXXX").string();
    std::filesystem::path dir = ::mkdtemp(tmpl.data());
    {
        // The inner block ends the life of the shell, the engine and the journal before the folder
        // is deleted. Within it, objects are declared before those that are handed references to
        // them, and so are destroyed after them; keep that order when adding one.
        sim::SimulatedTerminal::Options o;
        o.clock = clock;
        o.random_execution = false;  // every order fills: the account holds all of them
        auto sim = std::make_shared<sim::SimulatedTerminal>(o);
        terminal::MT5Executor executor(sim);
        journal::DatabaseManager journal(dir / "trading_stats.db");
        MemorySettings settings;
        service::MarovintexAPIClient api_client("http://127.0.0.1:9");
        // Of the three engine services only the journal is supplied; it is the same one the shell
        // gets below.
        engine::SignalTradingManager engine(api_client, executor, engine::TradingConfig{}, &settings,
                                            engine::EngineServices{nullptr, &journal, nullptr});
        QuietView view;
        shell::InlineTaskRunner runner;
        NoTimers timers;
        shell::Shell shell(shell::ShellServices{settings, api_client, executor, engine, &journal, nullptr},
                           view, runner, timers);
        executor.connect(51000101, "Kestrel#Demo1", "KestrelTrade-MT5Trial");
        const char* symbols[] = {"EURUSDm", "GBPUSDm", "USDJPYm", "XAUUSDm", "AUDUSDm"};
        for (int i = 0; i < positions; ++i) {
            terminal::TradeRequest r;
            // Five symbols against two alternating sides give ten combinations, so 200 positions
            // hold 40 of each symbol, half bought and half sold.
            r.symbol = symbols[i % 5];
            r.volume = 0.01;
            r.type = i % 2 ? terminal::ORDER_TYPE_SELL : terminal::ORDER_TYPE_BUY;
            auto tick = sim->symbol_info_tick(r.symbol);
            // A buy is priced at the ask and a sell at the bid. Without a quote the request goes
            // out with a price of 0.
            r.price = tick ? (r.type == terminal::ORDER_TYPE_BUY ? tick->ask : tick->bid) : 0.0;
            // Sent straight to the simulator, past engine and shell, so the positions are new to
            // the journal when the first poll finds them.
            sim->order_send(r);
        }
        // No login flow runs here, so the session is told of the connection by hand, after the
        // account has been filled.
        shell.session().on_mt5_connected({{"name", "Kestrel Demo"}});
        // Must stay ahead of the loop: the one-time cost of journalling 200 positions would
        // otherwise fall into the first iteration.
        shell.positions().poll();  // journals the positions
        for (auto _ : state) {
            shell.positions().poll();
            benchmark::DoNotOptimize(view.rows);
        }
        // Taken from what the view was shown, not from the number requested, so a figure below 200
        // reveals that some orders did not become positions.
        state.counters["positions"] = static_cast<double>(view.rows);
    }
    std::filesystem::remove_all(dir);
    // Takes the manual clock out of the process-wide setting once nothing in the block uses it any
    // more.
    set_clock(nullptr);
}
BENCHMARK(BM_PollWith200Positions)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
