// The signals page's fetch with the window's own task runner and timers, on the offscreen
// platform: how long the GUI thread is kept from its event loop while the service answers with 20
// signals, is stopped (connection refused) or never answers (hung until the client's read time-out
// and its retries). "longest_stall_ms" is the longest gap between two turns of the event loop
// while one fetch is under way, from the click to its state on screen; "fetch_ms" how long that took.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "app/screens/signals_page.h"
#include "service/api_client.h"
#include "shell/task_runner.h"
#include "shell/timers.h"
#include "simulator/service/web_service.h"

using namespace mvx;
using Json = nlohmann::ordered_json;

namespace {

enum Scenario { ANSWERS = 0, STOPPED = 1, HUNG = 2 };

Json batch(int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
        list.push_back({{"symbol", i % 2 ? "EURUSD" : "XAUUSD"},
                        {"direction", i % 3 ? "BUY" : "SELL"},
                        {"grade", "A"},
                        {"confidence", 0.8},
                        {"entry_price", 1.1},
                        {"stop_loss", 1.09},
                        {"take_profit", 1.12},
                        {"created_at", "2026-01-05T09:41:07"}});
    return list;
}

void BM_FetchStall(benchmark::State& state) {
    const auto scenario = static_cast<Scenario>(state.range(0));
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "bench_signals_page";
    std::filesystem::create_directories(dir);

    sim::WebServiceConfig config;
    sim::ServiceUser user;
    user.token = "bench-token";
    config.users.push_back(user);
    config.fixed_signals = batch(20);
    sim::WebService web(config);
    if (!web.start()) {
        state.SkipWithError(web.error().c_str());
        return;
    }
    service::ApiClientOptions options;
    options.connect_timeout = Millis(500);
    options.read_timeout = Millis(300);  // the hung case waits this long per try
    service::MarovintexAPIClient client(web.base_url(), options);
    client.set_token("bench-token");
    client.get_active_signals();  // the service is up and serving before it is stopped or hung
    if (scenario == STOPPED) web.stop();
    if (scenario == HUNG) {
        sim::ServiceFault fault;
        fault.hang = true;
        web.add_fault(fault);
    }

    shell::ThreadPoolTaskRunner runner;
    shell::QtTimerFactory timers;
    app::SignalsPageServices services;
    services.api_client = &client;
    services.manual_file = dir / "manual_signals.json";
    app::SignalsPage page(services, runner, timers);
    page.resize(1300, 800);
    page.show();

    double longest = 0.0, fetch_ms = 0.0;
    for (auto _ : state) {
        QElapsedTimer since_turn, total;
        double stall = 0.0;
        QEventLoop loop;
        QTimer probe;  // a turn of the event loop every millisecond, unless something holds it
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(1);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            stall = std::max(stall, since_turn.nsecsElapsed() / 1e6);
            since_turn.restart();
            if (!page.is_fetching()) loop.quit();
        });
        total.start();
        since_turn.start();
        probe.start();
        page.fetch_signals();
        loop.exec();
        QApplication::processEvents();  // the rendering's deferred deletes and paint
        stall = std::max(stall, since_turn.nsecsElapsed() / 1e6);
        probe.stop();
        fetch_ms = total.nsecsElapsed() / 1e6;
        longest = std::max(longest, stall);
        if (scenario == HUNG) web.release_hung();
    }
    state.counters["longest_stall_ms"] = longest;
    state.counters["fetch_ms"] = fetch_ms;
    state.counters["cards"] = static_cast<double>(page.cards().size());
    state.SetLabel(page.status_label()->text().toStdString());
    web.stop();
}
BENCHMARK(BM_FetchStall)->Arg(ANSWERS)->Arg(STOPPED)->Arg(HUNG)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
