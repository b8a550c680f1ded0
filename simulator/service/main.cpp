// marovintex_service: the stand-in web service as a program.
//
//   marovintex_service --port 0 --port-file <file> [--config <json file>] [--seed N]
//                      [--volatility F] [--tls-cert <pem> --tls-key <pem>]
//
// The market seed is --seed, else MAROVINTEX_SIM_SEED (the simulated terminal reads it too, so both
// see the same prices), else the configuration's "seed". The market's volatility factor likewise:
// --volatility, else MAROVINTEX_SIM_VOLATILITY, else the configuration's "volatility" (default 1).
// The trending instruments come from MAROVINTEX_SIM_TRENDS, as the simulated terminal's do.
// Serves on 127.0.0.1 until SIGINT or SIGTERM. Once it listens, the bound port number is written to
// the port file (whole, in one step). Without --config it reads demo_config.json beside the
// executable when there is one, else it starts with no users.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "common/files.h"
#include "common/logging.h"
#include "simulator/service/web_service.h"

namespace {

void usage() {
    std::cerr << "usage: marovintex_service [--port N] [--port-file FILE] [--config FILE] [--seed N]\n"
                 "                          [--volatility F] [--tls-cert PEM --tls-key PEM]\n";
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

bool parse_number(const std::string& text, unsigned long long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
        return false;
    out = std::stoull(text);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string port_file, config_file, tls_cert, tls_key;
    std::optional<unsigned long long> seed;
    std::optional<double> volatility;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        unsigned long long n = 0;
        if (arg == "--port" && value(v) && parse_number(v, n) && n <= 65535) {
            port = static_cast<int>(n);
        } else if (arg == "--port-file" && value(port_file)) {
        } else if (arg == "--config" && value(config_file)) {
        } else if (arg == "--seed" && value(v) && parse_number(v, n)) {
            seed = n;
        } else if (arg == "--volatility" && value(v) && mvx::sim::parse_market_volatility(v)) {
            volatility = mvx::sim::parse_market_volatility(v);
        } else if (arg == "--tls-cert" && value(tls_cert)) {
        } else if (arg == "--tls-key" && value(tls_key)) {
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "marovintex_service: bad argument " << arg << "\n";
            usage();
            return 2;
        }
    }

    mvx::add_log_sink([](const mvx::LogRecord& r) { std::cout << r.line << std::endl; });

    mvx::sim::WebServiceConfig config;
    try {
        std::filesystem::path file = config_file;
        if (file.empty() && std::filesystem::exists(executable_dir() / "demo_config.json"))
            file = executable_dir() / "demo_config.json";
        if (!file.empty()) {
            config = mvx::sim::WebServiceConfig::load(file);
            std::cout << "Configuration: " << file.string() << " (" << config.users.size() << " users)"
                      << std::endl;
        } else {
            std::cout << "No configuration: no API token will be accepted" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "marovintex_service: " << e.what() << "\n";
        return 2;
    }
    if (!seed) {
        unsigned long long n = 0;
        if (const char* env = std::getenv("MAROVINTEX_SIM_SEED"); env && parse_number(env, n)) seed = n;
    }
    if (seed) config.seed = *seed;
    if (!volatility) {
        if (const char* env = std::getenv("MAROVINTEX_SIM_VOLATILITY"); env && *env) {
            volatility = mvx::sim::parse_market_volatility(env);
            if (!volatility) {
                std::cerr << "marovintex_service: MAROVINTEX_SIM_VOLATILITY '" << env
                          << "' is not a factor above 0 up to 100\n";
                return 2;
            }
        }
    }
    if (volatility) config.volatility = *volatility;
    if (const char* env = std::getenv("MAROVINTEX_SIM_TRENDS"); env && *env) {
        auto trends = mvx::sim::parse_market_trends(env);
        if (!trends) {
            std::cerr << "marovintex_service: MAROVINTEX_SIM_TRENDS '" << env
                      << "' names an instrument the market does not have\n";
            return 2;
        }
        config.trends = std::move(*trends);
    }
    if (!tls_cert.empty() || !tls_key.empty()) {
        if (tls_cert.empty() || tls_key.empty()) {
            std::cerr << "marovintex_service: --tls-cert and --tls-key go together\n";
            return 2;
        }
        config.tls_cert = tls_cert;
        config.tls_key = tls_key;
    }

    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    mvx::sim::WebService service(config);
    if (!service.start(port)) {
        std::cerr << "marovintex_service: " << service.error() << "\n";
        return 1;
    }
    if (!port_file.empty()) {
        auto written = mvx::write_file_atomic(port_file, std::to_string(service.port()) + "\n");
        if (!written.ok) {
            std::cerr << "marovintex_service: cannot write " << port_file << ": " << written.error << "\n";
            service.stop();
            return 1;
        }
    }
    std::cout << "Serving " << service.base_url() << " (seed " << config.seed;
    if (config.volatility != 1.0) std::cout << ", volatility " << config.volatility;
    for (std::size_t i = 0; i < config.trends.size(); ++i)
        std::cout << (i ? "," : ", trending ") << config.trends[i];
    std::cout << ")" << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    std::cout << "Stopping (signal " << received << ")" << std::endl;
    service.stop();
    return 0;
}
