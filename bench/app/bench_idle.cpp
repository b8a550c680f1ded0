// The program at rest with every timer running: the main window built on the long-lived components
// as the program builds them, signed in to the stand-in web service with the demo token, connected
// to the simulated terminal, the position monitor polling and automatic trading started. After a
// warm-up the event loop runs for 60 s (MVX_IDLE_SECONDS) and the counters give the processor time
// the process used in that span as a share of one core (goal: at most 1 %).
// The stand-in service runs as a process of its own (marovintex_service beside this program), so
// its time is not counted. Runs on the display it finds, else offscreen;
// bench/app/run_app_benchmarks.sh runs it on a private X server.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/app_services.h"
#include "app/config_manager.h"
#include "app/marovintex_app.h"
#include "common/logging.h"
#include "service/api_client.h"
#include "shell/session_flow.h"
#include "simulator/terminal/terminal_factory.h"
#include "terminal/mt5_executor.h"

extern char** environ;

using namespace mvx;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* DEMO_TOKEN = "mvx-demo-token-0001";
constexpr int WARM_UP_MS = 5000;

void run_events_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The stand-in web service on a free port of 127.0.0.1, ended with the object.
class StandInService {
public:
    explicit StandInService(const fs::path& port_file) {
        std::string program =
            (fs::read_symlink("/proc/self/exe").parent_path() / "marovintex_service").string();
        std::string port_arg = port_file.string();
        std::string a0 = program, a1 = "--port", a2 = "0", a3 = "--port-file";
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), port_arg.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        for (int i = 0; pid_ > 0 && i < 100 && port_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::ifstream in(port_file);
            std::getline(in, port_);
        }
    }
    ~StandInService() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

void BM_IdleSignedInAndConnected(benchmark::State& state) {
    const char* seconds_text = std::getenv("MVX_IDLE_SECONDS");
    const int seconds = seconds_text ? std::max(1, std::atoi(seconds_text)) : 60;
    std::string tmpl = (fs::temp_directory_path() / "mvx_idle_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path dir = tmpl;
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    init_logging(dir / "gui_debug.log", false);  // the program writes every line to its debug log
    {
        StandInService service(dir / "service_port");
        if (service.port().empty()) {
            state.SkipWithError("the stand-in web service did not start");
            return;
        }
        ::setenv("MAROVINTEX_API_URL", ("http://127.0.0.1:" + service.port()).c_str(), 1);
        terminal::install_terminal_api(sim::make_terminal_from_environment());

        auto config = std::make_unique<app::ConfigManager>((dir / "marovintex_config.json").string());
        config->set("hide_startup_guide", true);
        app::MarovintexApp window(std::make_unique<app::AppServices>(std::move(config)));
        window.show();
        QApplication::processEvents();

        auto login = window.services().api_client().login_with_token(DEMO_TOKEN);
        if (!login.value("success", false)) {
            state.SkipWithError(("sign-in failed: " + login.dump()).c_str());
            return;
        }
        window.session().on_login_success(login["user"]);
        auto credentials = window.services().api_client().mt5_credentials();
        auto connected = window.services().executor().connect(credentials.value("login", 0LL),
                                                              credentials.value("password", std::string()),
                                                              credentials.value("server", std::string()));
        if (!connected.value("success", false)) {
            state.SkipWithError(("terminal connection failed: " + connected.dump()).c_str());
            return;
        }
        window.on_mt5_connected(connected["account"]);
        window.start_trading();
        if (!window.is_logged_in() || !window.is_mt5_connected()) {
            state.SkipWithError("not signed in and connected");
            return;
        }
        run_events_for(WARM_UP_MS);

        for (auto _ : state) {
            double cpu_before = process_cpu_seconds();
            auto wall_before = Clock::now();
            run_events_for(seconds * 1000);
            double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
            double cpu = process_cpu_seconds() - cpu_before;
            state.SetIterationTime(wall);
            state.counters["cpu_ms"] = cpu * 1000.0;
            state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        }
        window.shutdown();
        QApplication::processEvents();
    }
    shutdown_logging();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_IdleSignedInAndConnected)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);  // as the program does
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
