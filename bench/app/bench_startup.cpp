// The program's start against a bare Qt Widgets window (bare_window.cpp, linked with the program's
// libraries and built with its flags, so both load the same shared libraries)
// on the same X display: the time from the start of the process to its first painted window, and
// its resident memory 10 s after the start. Each iteration starts, one after the other and each in
// a fresh home, the bare window as Qt makes it by default, the bare window with plain raster
// windows as the program has them (bare_window --raster), and the program (its first start: the
// start-up guide opens after 1.5 s), and ends each with SIGTERM. The counters give the three and the
// program's ratios to both bare windows. Beside the wall-clock time to the first paint, the
// processor time the process has used by then (all its threads, from /proc) is given too: on a
// busy machine it is the steadier figure. The program paints its home page first and builds its
// other pages right after: all_pages_ms is the time until it says they are all built.
// Needs a display: bench/app/run_app_benchmarks.sh runs it under Xvfb.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto MEMORY_AFTER = std::chrono::seconds(10);
constexpr auto PAINT_TIMEOUT = std::chrono::seconds(60);
const char* const PAINTED = "Main window painted";

struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output and error
    Clock::time_point started;
    std::string output;
    bool eof = false;
};

fs::path bench_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::optional<Child> spawn(const fs::path& program, const std::vector<std::string>& args,
                           const fs::path& home) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Child child;
    child.started = Clock::now();
    int rc = ::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    child.out = fds[0];
    return child;
}

// Reads what the child writes until `until` or until `stop` says enough; answers when it stopped.
template <class Stop>
Clock::time_point pump(Child& child, Clock::time_point until, Stop stop) {
    while (!child.eof && !stop()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{child.out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(child.out, buf, sizeof buf);
        if (n <= 0)
            child.eof = true;
        else
            child.output.append(buf, static_cast<size_t>(n));
    }
    return Clock::now();
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

void stop(Child& child) {
    ::kill(child.pid, SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(child.pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
            break;
        }
        pump(child, Clock::now() + std::chrono::milliseconds(50), [] { return false; });
    }
    ::close(child.out);
}

// The processor time all threads of `pid` have used so far, from the scheduler's statistics.
double cpu_ms(pid_t pid) {
    double ns = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream stat(task.path() / "schedstat");
        double on_cpu = 0;
        if (stat >> on_cpu) ns += on_cpu;
    }
    return ns / 1e6;
}

struct Start {
    double paint_ms = 0;
    double ready_ms = 0;  // to the program's "All pages built" (its other pages follow the first paint)
    double cpu_ms = 0;
    double rss_mib = 0;
    std::string error;
};

// One start of `program`: the time to its first painted window and, with `memory`, its resident
// memory MEMORY_AFTER after the start.
struct Program {
    fs::path path;
    std::vector<std::string> args;
    const char* ready = nullptr;  // a later line to time as well
};

Start measure(const Program& program, bool memory) {
    Start result;
    std::string tmpl = (fs::temp_directory_path() / "mvx_startup_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return {0, 0, 0, 0, "mkdtemp failed"};
    fs::path home = tmpl;
    auto child = spawn(program.path, program.args, home);
    if (!child) {
        fs::remove_all(home);
        return {0, 0, 0, 0, "cannot start " + program.path.string()};
    }
    auto painted = pump(*child, child->started + PAINT_TIMEOUT,
                        [&] { return child->output.find(PAINTED) != std::string::npos; });
    if (child->output.find(PAINTED) == std::string::npos) {
        result.error = program.path.filename().string() + " painted no window; its output:\n" + child->output;
    } else {
        result.paint_ms = std::chrono::duration<double, std::milli>(painted - child->started).count();
        result.cpu_ms = cpu_ms(child->pid);
        if (program.ready) {
            auto ready = pump(*child, child->started + PAINT_TIMEOUT,
                              [&] { return child->output.find(program.ready) != std::string::npos; });
            result.ready_ms = std::chrono::duration<double, std::milli>(ready - child->started).count();
        }
        if (memory) {
            pump(*child, child->started + MEMORY_AFTER, [] { return false; });
            result.rss_mib = static_cast<double>(rss_kib(child->pid)) / 1024.0;
        }
    }
    stop(*child);
    std::error_code ec;
    fs::remove_all(home, ec);
    return result;
}

void BM_StartAgainstBareWindow(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("needs an X display (bench/app/run_app_benchmarks.sh runs it under Xvfb)");
        return;
    }
    const fs::path dir = bench_dir();
    const Program bare{dir / "bench_bare_window", {}}, raster{dir / "bench_bare_window", {"--raster"}},
        program{dir / "marovintex", {}, "All pages built"};
    // One start of each first, so that both find their libraries in the page cache.
    for (const auto* p : {&bare, &program})
        if (auto warm = measure(*p, false); !warm.error.empty()) {
            state.SkipWithError(warm.error.c_str());
            return;
        }
    Start sums[3];
    for (auto _ : state) {
        Start runs[3] = {measure(bare, true), measure(raster, true), measure(program, true)};
        for (const auto& r : runs)
            if (!r.error.empty()) {
                state.SkipWithError(r.error.c_str());
                return;
            }
        state.SetIterationTime(runs[2].paint_ms / 1000.0);
        for (int i = 0; i < 3; ++i) {
            sums[i].paint_ms += runs[i].paint_ms;
            sums[i].ready_ms += runs[i].ready_ms;
            sums[i].cpu_ms += runs[i].cpu_ms;
            sums[i].rss_mib += runs[i].rss_mib;
        }
    }
    double n = static_cast<double>(state.iterations());
    const char* names[3] = {"bare_", "raster_bare_", ""};
    for (int i = 0; i < 3; ++i) {
        state.counters[std::string(names[i]) + "paint_ms"] = sums[i].paint_ms / n;
        state.counters[std::string(names[i]) + "paint_cpu_ms"] = sums[i].cpu_ms / n;
        state.counters[std::string(names[i]) + "rss_MiB"] = sums[i].rss_mib / n;
    }
    state.counters["all_pages_ms"] = sums[2].ready_ms / n;
    state.counters["paint_ratio"] = sums[2].paint_ms / sums[0].paint_ms;
    state.counters["paint_cpu_ratio"] = sums[2].cpu_ms / sums[0].cpu_ms;
    state.counters["rss_ratio"] = sums[2].rss_mib / sums[0].rss_mib;
    state.counters["raster_paint_ratio"] = sums[2].paint_ms / sums[1].paint_ms;
    state.counters["raster_paint_cpu_ratio"] = sums[2].cpu_ms / sums[1].cpu_ms;
    state.counters["raster_rss_ratio"] = sums[2].rss_mib / sums[1].rss_mib;
}
BENCHMARK(BM_StartAgainstBareWindow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
