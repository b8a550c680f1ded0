// Requests per second against the stand-in web service on one kept connection, through the
// program's own HTTP client.

#include <benchmark/benchmark.h>

#include "service/http_session.h"
#include "simulator/service/web_service.h"

namespace {

using namespace mvx;
using namespace mvx::service;

// Runs the service and the client in one process and times only the request and its answer;
// starting the service, adding the user and stopping it lie outside the loop.
void request_loop(benchmark::State& state, const std::string& path) {
    sim::WebService service;
    sim::ServiceUser user;
    user.token = "mvx-bench-token";
    user.user = {{"id", 1}, {"name", "Bench"}, {"email", "bench@example.com"}};
    service.add_user(user);
    if (!service.start()) {
        state.SkipWithError(("the service did not start: " + service.error()).c_str());
        return;
    }
    // Lives across all iterations, so the connection can be reused instead of being opened for
    // each request.
    HttpSession session;
    HttpRequest request;
    request.url = service.base_url() + path;
    request.headers = {{"Authorization", "Bearer " + user.token}};
    for (auto _ : state) {
        HttpResponse response = session.perform(request);
        if (response.status != 200) {
            // An error answer ends the run as failed, since its time would not be comparable with
            // that of a real page. SkipWithError does not leave the loop by itself, hence the
            // break.
            state.SkipWithError(("answer " + std::to_string(response.status) + " " + response.error).c_str());
            break;
        }
        benchmark::DoNotOptimize(response.body.data());
    }
    state.SetItemsProcessed(state.iterations());
    service.stop();
}

void BM_ServiceHomePage(benchmark::State& state) { request_loop(state, "/"); }
// Wall-clock time, because the client spends part of each request waiting for the service, and its
// own CPU time would leave that out of the rate.
BENCHMARK(BM_ServiceHomePage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ServiceActiveSignals(benchmark::State& state) { request_loop(state, "/api/signals/active"); }
BENCHMARK(BM_ServiceActiveSignals)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
